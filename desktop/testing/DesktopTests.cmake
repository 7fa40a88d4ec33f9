# Tests of the desktop programs against a real X server.
#
#   qm_add_desktop_test(<name> SOURCES ... [DEPS ...] [SCREEN WxHxD])
#     A GoogleTest program linked with qm-desktop-testing, run by ctest as one
#     test inside its own Xvfb server (testing/with-xvfb; default screen
#     1920x1080x24), labelled "desktop". Sanitizer builds leave these out.

set(QM_DESKTOP_WITH_XVFB ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)

add_library(qm-desktop-testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/qm/desktop_testing/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/qm/desktop_testing/xsession.cpp)
target_include_directories(qm-desktop-testing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(qm-desktop-testing PUBLIC PkgConfig::QM_XTEST)

function(qm_add_desktop_test name)
  cmake_parse_arguments(T "" "SCREEN" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SCREEN)
    set(T_SCREEN 1920x1080x24)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qm-desktop-testing ${T_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${QM_DESKTOP_WITH_XVFB} --screen ${T_SCREEN} -- $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS desktop TIMEOUT 120)
endfunction()

# Helpers shared by every module's CMakeLists.txt.
#
#   qm_add_module(<name> SOURCES ... [DEPS ...])
#     A static library whose headers sit beside their sources under src/, as
#     src/qm/<short>/<file>.hpp (or src/ycrdt/<file>.hpp), included as
#     "qm/<short>/<file>.hpp". The include root is the module's src/ folder.
#
#   qm_add_tests(<name> SOURCES ... [DEPS ...] [TSAN])
#     One GoogleTest binary, registered with gtest_discover_tests. TSAN also
#     runs it in the ThreadSanitizer build (target tsan-tests, label tsan).
#     In the optimized build types the test code itself is compiled with
#     -Og: the code under test (the module libraries) keeps the build type's
#     optimization, and the test bodies, which need none, compile in half
#     the time.
#
#   qm_add_fuzz(<name> SOURCE <file> CORPUS <dir> [DEPS ...])
#     With QM_FUZZ a libFuzzer binary; otherwise a program that replays every
#     file of the corpus through the target, run by ctest. Either way the
#     target fuzz-targets builds them all.

function(qm_add_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

function(qm_add_tests name)
  cmake_parse_arguments(T "TSAN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # One label only: a list does not survive gtest_discover_tests' PROPERTIES.
  # `ctest -L` takes a regular expression, so "unit_tsan" answers both to
  # -L unit and to -L tsan.
  set(labels unit)
  if(T_TSAN)
    set(labels unit_tsan)
    add_dependencies(tsan-tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()

function(qm_add_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(QM_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
  else()
    add_executable(${name} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    add_test(NAME ${name}.corpus COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz)
  endif()
  add_dependencies(fuzz-targets ${name})
endfunction()

# What `cmake --install` puts where, and the tests that check it.
#
#   bin/                      quillmered and, in builds with the desktop layer,
#                             glimmark, skimlet and emberdot
#   share/man/man1/           quillmered.1, with glimmark.1, skimlet.1 and
#                             emberdot.1 as links to it
#   lib/systemd/user/         quillmered@.socket and quillmered@.service
#                             (component "systemd")
#   share/doc/quillmered/     README.md, protocol.md and the example clients
#
# Included once from the top-level CMakeLists.txt, after every module.
include(GNUInstallDirs)

set(QM_PROGRAMS quillmered glimmark skimlet emberdot)
foreach(program IN LISTS QM_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# One page for the daemon and its companions; the companions' names lead to it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/quillmered.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(program glimmark skimlet emberdot)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man/${program}.1 CONTENT ".so man1/quillmered.1\n")
  install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/agent_client.py ${PROJECT_SOURCE_DIR}/examples/hello-status.mjs
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The user units. The user's service manager looks in <prefix>/lib/systemd/user
# for the prefixes /usr and /usr/local; the directory does not follow LIBDIR,
# which may carry an architecture triplet.
set(QM_USER_UNIT_DIR lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/systemd/quillmered@.socket DESTINATION ${QM_USER_UNIT_DIR} COMPONENT systemd)
# The service names the daemon by its installed path, and the prefix is known
# only at install time (`cmake --install --prefix`): the unit is written then,
# in a directory of its own, and installed from there.
# systemd takes only an absolute program path (a relative --prefix is made
# absolute from the directory the install runs in, where it installs) and
# reads "%" as the start of a specifier ("%%" is one "%").
install(CODE "
  set(QM_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${QM_UNIT_BINDIR}\")
    set(QM_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${QM_UNIT_BINDIR}\")
  endif()
  get_filename_component(QM_UNIT_BINDIR \"\${QM_UNIT_BINDIR}\" ABSOLUTE)
  string(REPLACE \"%\" \"%%\" QM_UNIT_BINDIR \"\${QM_UNIT_BINDIR}\")
  string(RANDOM LENGTH 12 staging)
  set(staging \"${PROJECT_BINARY_DIR}/systemd-units/\${staging}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/systemd/quillmered@.service.in\" \"\${staging}/quillmered@.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QM_USER_UNIT_DIR}\" TYPE FILE
       FILES \"\${staging}/quillmered@.service\")
  file(REMOVE_RECURSE \"\${staging}\")
" COMPONENT systemd)

# The install, the units and the manual page, checked from a scratch tree
# (label "install"). They need every program, so unit-only builds leave them out.
if(NOT QM_UNIT_ONLY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(check ${PROJECT_SOURCE_DIR}/tests/install/check_install.py)
  set(scratch ${PROJECT_BINARY_DIR}/install-check)
  add_test(NAME install.setup COMMAND ${Python3_EXECUTABLE} ${check} setup ${PROJECT_BINARY_DIR} ${scratch})
  add_test(NAME install.cleanup COMMAND ${Python3_EXECUTABLE} ${check} cleanup ${PROJECT_BINARY_DIR} ${scratch})
  set_tests_properties(install.setup PROPERTIES FIXTURES_SETUP installed)
  set_tests_properties(install.cleanup PROPERTIES FIXTURES_CLEANUP installed)
  foreach(name tree activation)
    add_test(NAME install.${name} COMMAND ${Python3_EXECUTABLE} ${check} ${name} ${PROJECT_BINARY_DIR} ${scratch})
    set_tests_properties(install.${name} PROPERTIES FIXTURES_REQUIRED installed)
  endforeach()
  # Needs systemd-analyze; skipped (77) where there is none.
  add_test(NAME install.units-verify
           COMMAND ${Python3_EXECUTABLE} ${check} units-verify ${PROJECT_BINARY_DIR} ${scratch}-units
                   $<TARGET_FILE:quillmered>)
  add_test(NAME install.unit-prefixes
           COMMAND ${Python3_EXECUTABLE} ${check} unit-prefixes ${PROJECT_BINARY_DIR} ${scratch}-prefixes)
  add_test(NAME install.manpage
           COMMAND ${Python3_EXECUTABLE} ${check} manpage ${PROJECT_SOURCE_DIR}/docs/quillmered.1
                   $<TARGET_FILE:quillmered>)
  set_tests_properties(install.setup install.cleanup install.tree install.activation install.units-verify
                       install.unit-prefixes install.manpage PROPERTIES LABELS install SKIP_RETURN_CODE 77
                       ENVIRONMENT QM_CMAKE=${CMAKE_COMMAND})
endif()

# Installation, the manual page's test, and the packages: a .deb from the
# native build, a .zip from the Windows build and one from the DOS build.
include(GNUInstallDirs)

if(WIN32 OR VANTREL_DOS)
  # Unpacked anywhere, the program and its README stand side by side.
  install(TARGETS vantrel RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  if(VANTREL_DOS AND EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
    install(FILES LICENSE DESTINATION .)
  endif()
else()
  install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/vantrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(BUILD_TESTING)
  add_test(NAME man_page
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/man_page_test.sh
               ${CMAKE_SOURCE_DIR}/doc/vantrel.1)
  set_tests_properties(man_page PROPERTIES SKIP_RETURN_CODE 77)
endif()

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VANTREL developers")
set(CPACK_PACKAGE_CONTACT "VANTREL developers <n0call@n0bbs.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "removes routing lines from a mail message file in place")
set(CPACK_PACKAGE_DESCRIPTION
"VANTREL cleans one message file of a store-and-forward mail system in
place: it removes every piece of at most 79 bytes that carries the routing
mark R: and leaves every other byte as it was.  The file is replaced in one
step, so its name holds either the original or the complete result at every
moment.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

if(VANTREL_DOS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vantrel-${PROJECT_VERSION}-dos)
  # VANTREL.COM is a flat image: there is nothing for strip to take out.
  # Its files lie at the top of the zip, as DOS names have no room for a
  # folder named after the version.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vantrel-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)

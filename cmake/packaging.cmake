# Installation, the manual page's test, and the packages: a .deb from the
# native build and from each ARM build, a .zip from the Windows build and
# one from the DOS build.
set(CPACK_PACKAGE_CONTACT "VANTREL developers <n0call@n0bbs.invalid>")

if(WIN32 OR VANTREL_DOS)
  # Unpacked anywhere, the program, its README and its licence stand side
  # by side.
  install(TARGETS vantrel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
else()
  include(GNUInstallDirs)
  # Debian's layout: the manual page and the changelog compressed with
  # gzip -9n, which leaves out the file's name and time, so that every build
  # gives the same bytes; the licence in the machine-readable copyright
  # format.
  find_program(VANTREL_GZIP gzip REQUIRED)
  set(package_files ${CMAKE_BINARY_DIR}/package)
  set(gzipped "")
  foreach(source doc/vantrel.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${package_files}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source}
              ${package_files}/${name}
      COMMAND ${VANTREL_GZIP} -9nf ${package_files}/${name}
      DEPENDS ${CMAKE_SOURCE_DIR}/${source}
      VERBATIM)
    list(APPEND gzipped ${package_files}/${name}.gz)
  endforeach()
  add_custom_target(package_files ALL DEPENDS ${gzipped})

  # The licence's permission text, after its copyright line, as the body of
  # the License field: each line indented by a space, an empty line as " .".
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence_text)
  string(FIND "${licence_text}" "\n\n" end_of_copyright_line)
  math(EXPR start "${end_of_copyright_line} + 2")
  string(SUBSTRING "${licence_text}" ${start} -1 licence_text)
  string(STRIP "${licence_text}" licence_text)
  string(REPLACE "\n" "\n " licence_text " ${licence_text}")
  string(REPLACE "\n \n" "\n .\n" licence_text "${licence_text}")
  configure_file(packaging/copyright.in ${package_files}/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/LICENSE)

  install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (as the packages get) also drops the compilers'
  # version notes, which nothing reads.
  set(installed_binary
      "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vantrel")
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"${installed_binary}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"cannot remove .comment from ${installed_binary}\")
      endif()
    endif()")
  install(FILES ${package_files}/vantrel.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md ${package_files}/changelog.gz
                ${package_files}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME vantrel)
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
# A static binary depends on nothing; a dynamic one on the packages of the
# libraries it names.
if(NOT (VANTREL_STATIC AND VANTREL_CAN_LINK_STATIC))
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# dpkg would name the build machine's architecture, not the one a cross
# build is for.  The compiler's target tells it, where the processor alone
# would not (armel and armhf are both "arm").
if(CMAKE_CROSSCOMPILING AND NOT WIN32 AND NOT VANTREL_DOS)
  include(${CMAKE_CURRENT_LIST_DIR}/debian_architectures.cmake)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE target OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine failed, so the "
                        "Debian architecture of this build is not known")
  endif()
  vantrel_debian_architecture(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${target}")
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "no Debian architecture is known for the compiler's "
                        "target ${target}")
  endif()
endif()

# Each build makes the package for the system it builds for.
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

# Installation, the manual page's test, and the packages: a .deb from the
# native build and from each Linux cross build, a .zip from the Windows
# build and one from the DOS build.  What these packages share with the
# Debian source package comes from debian/: the copyright file, the
# changelog, the maintainer and the description; the manual page takes the
# version from the project.
configure_file(doc/vantrel.1.in ${CMAKE_BINARY_DIR}/vantrel.1 @ONLY)

# debian/control's Maintainer, and its Description as the summary line and
# the text below it (each line's leading space dropped, " ." an empty line).
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/control control_lines)
set(in_description OFF)
set(CPACK_PACKAGE_DESCRIPTION "")
foreach(line IN LISTS control_lines)
  if(line MATCHES "^Maintainer: (.*)$")
    set(CPACK_PACKAGE_CONTACT "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Description: (.*)$")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_MATCH_1}")
    set(in_description ON)
  elseif(in_description AND line MATCHES "^ (.*)$")
    set(text "${CMAKE_MATCH_1}")
    if(text STREQUAL ".")
      set(text "")
    endif()
    string(APPEND CPACK_PACKAGE_DESCRIPTION "${text}\n")
  else()
    set(in_description OFF)
  endif()
endforeach()
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/debian/control)

if(WIN32 OR VANTREL_DOS)
  # Unpacked anywhere, the program, its README and its licence stand side
  # by side.
  install(TARGETS vantrel RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  # The README's links lead into doc/, which the Windows package carries
  # too.  DOS keeps names of 8.3 characters, which most of those pages'
  # names are not: its package keeps to the README.
  if(WIN32)
    install(DIRECTORY doc/ DESTINATION doc FILES_MATCHING PATTERN "*.md")
  endif()
else()
  include(GNUInstallDirs)
  # Debian's layout: the manual page and the changelog compressed with
  # gzip -9n, which leaves out the file's name and time, so that every build
  # gives the same bytes.
  find_program(VANTREL_GZIP gzip REQUIRED)
  set(package_files ${CMAKE_BINARY_DIR}/package)
  set(gzipped "")
  foreach(source ${CMAKE_BINARY_DIR}/vantrel.1 ${CMAKE_SOURCE_DIR}/debian/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${package_files}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${package_files}/${name}
      COMMAND ${VANTREL_GZIP} -9nf ${package_files}/${name}
      DEPENDS ${source}
      VERBATIM)
    list(APPEND gzipped ${package_files}/${name}.gz)
  endforeach()
  add_custom_target(package_files ALL DEPENDS ${gzipped})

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
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The project's own .deb carries Debian's copyright file (which holds the
  # licence), its changelog and, being static, a lintian override.  Any
  # other build installs the licence where the distribution asks for it
  # (Fedora and Arch: share/licenses/vantrel); empty, not at all, as in
  # Debian's build, where debhelper installs the copyright file and the
  # changelog from debian/.
  option(VANTREL_PACKAGE_FILES
         "Install the copyright file, the changelog and the lintian override of the project's .deb"
         ${VANTREL_DEVELOPER})
  set(VANTREL_LICENSEDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING
      "Where the licence is installed (empty: not installed)")
  if(VANTREL_LICENSEDIR AND NOT VANTREL_PACKAGE_FILES)
    install(FILES LICENSE DESTINATION ${VANTREL_LICENSEDIR})
  endif()
  if(VANTREL_PACKAGE_FILES)
    install(FILES ${package_files}/changelog.gz debian/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    if(VANTREL_STATIC AND VANTREL_CAN_LINK_STATIC)
      install(FILES packaging/lintian-overrides
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
              RENAME vantrel)
    endif()
  endif()
endif()

if(BUILD_TESTING)
  add_test(NAME man_page
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/man_page_test.sh
               ${CMAKE_BINARY_DIR}/vantrel.1)
  set_tests_properties(man_page PROPERTIES SKIP_RETURN_CODE 77)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    # The page lists every message the program prints, and no other.
    add_test(NAME man_page_diagnostics
      COMMAND Python3::Interpreter
              ${CMAKE_SOURCE_DIR}/tests/man_page_diagnostics_test.py
              ${CMAKE_BINARY_DIR}/vantrel.1 ${CMAKE_SOURCE_DIR})
    # dpkg reads debian/ before CMake runs, so a test holds the two
    # together.
    add_test(NAME package_sources
      COMMAND Python3::Interpreter
              ${CMAKE_SOURCE_DIR}/tests/package_sources_test.py
              ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
              ${CMAKE_CTEST_COMMAND})
    # A plain build and a build for another system, each of its own.
    add_test(NAME package_builds
      COMMAND Python3::Interpreter
              ${CMAKE_SOURCE_DIR}/tests/package_builds_test.py
              ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND} ${CMAKE_GENERATOR}
              ${CMAKE_CXX_COMPILER} "${GTest_FOUND}")
    set_tests_properties(package_builds PROPERTIES TIMEOUT 600)
  endif()
endif()

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project's .deb is static and depends on nothing; the distribution's
# package of the same version is dynamic.  Its own version tells the two
# apart, and sorts below the distribution's, which an upgrade then takes.
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION}~static)
set(CPACK_PACKAGE_VENDOR "VANTREL developers")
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
  # Only the project's own .deb needs it: a distribution's cross build
  # makes its package with its own tools.
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND VANTREL_PACKAGE_FILES)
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

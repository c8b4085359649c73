# The same packages from every build of one commit: where and when a build
# is made, and under which umask, shows nowhere in its packages.  The
# directories that the installation makes are 0755 whatever the umask
# (lintian objects to 0775), the control files of a .deb 0644; every member
# of a package carries the commit's time (package_time.cmake) and each
# member of a .deb the mode 0644 (deb_member_modes.cmake).  Read before
# packaging.cmake, whose installation rules take the directories' mode.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_VANTREL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_time.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_member_modes.cmake)

if(BUILD_TESTING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME package_time
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/package_time_test.py
              ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND})
    set_tests_properties(package_time PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()

# vantrel.exe, cross-compiled beside the native build whenever Debian's
# mingw-w64 compiler is present, and the end-to-end tests that run it under
# wine.  The cross build lies in windows/ below the build directory.
include(cmake/cross_build.cmake)

find_program(VANTREL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(VANTREL_WINE wine64 PATHS /usr/lib/wine)
find_program(VANTREL_WINESERVER wineserver64 wineserver PATHS /usr/lib/wine)

set(windows_binary "")
set(windows_lacking "")
set(windows_writer "")
if(VANTREL_MINGW_CXX)
  set(windows_binary ${CMAKE_BINARY_DIR}/windows/vantrel.exe)
  vantrel_cross_build(vantrel_windows mingw-w64-x86_64 windows vantrel.exe)

  # The other program of the tests that write during a run.
  if(BUILD_TESTING)
    set(windows_writer ${CMAKE_BINARY_DIR}/windows_writer.exe)
    add_custom_command(OUTPUT ${windows_writer}
      COMMAND ${VANTREL_MINGW_CXX} -O2 -static -o ${windows_writer}
              ${CMAKE_SOURCE_DIR}/tests/windows_writer.cpp
      DEPENDS tests/windows_writer.cpp
      VERBATIM)
    add_custom_target(windows_writer DEPENDS ${windows_writer})
  endif()
else()
  set(windows_lacking "vantrel.exe was not built: no mingw-w64 cross compiler (x86_64-w64-mingw32-g++-posix) was found")
endif()
if(NOT windows_lacking AND NOT (VANTREL_WINE AND VANTREL_WINESERVER))
  set(windows_lacking "wine64 was not found")
endif()

if(BUILD_TESTING AND GTest_FOUND)
  # Wine keeps its Windows installation (the prefix) in the build tree and is
  # told to stay quiet and to ask nothing.  The first start, which creates
  # the prefix and may take a minute, is a test of its own, so that no run of
  # vantrel.exe waits for it.  A second prefix, with a wine server of its
  # own, stands for another machine: it shares the files but none of the
  # first one's handles.
  set(wine_runner "")
  set(second_wine_runner "")
  if(VANTREL_WINE AND VANTREL_WINESERVER)
    set(wine_runner ${CMAKE_BINARY_DIR}/wine-run)
    set(second_wine_runner ${CMAKE_BINARY_DIR}/wine-run-second)
    foreach(suffix IN ITEMS "" "-second")
      set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix${suffix})
      configure_file(tests/wine-run.in ${CMAKE_BINARY_DIR}/wine-run${suffix}
                     @ONLY
                     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                      GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
    endforeach()
    # One session per prefix serves the whole series of tests: started
    # before the first, stopped after the last (see wine-run).
    add_test(NAME wine_prefix COMMAND ${wine_runner} --start)
    add_test(NAME second_wine_prefix COMMAND ${second_wine_runner} --start)
    set_tests_properties(wine_prefix second_wine_prefix PROPERTIES
      FIXTURES_SETUP wine TIMEOUT 600)
    add_test(NAME wine_session_end COMMAND ${wine_runner} --stop)
    add_test(NAME second_wine_session_end COMMAND ${second_wine_runner} --stop)
    set_tests_properties(wine_session_end second_wine_session_end PROPERTIES
      FIXTURES_CLEANUP wine TIMEOUT 60)
  endif()

  add_executable(windows_test tests/windows_test.cpp tests/e2e_support.cpp)
  target_link_libraries(windows_test PRIVATE GTest::gtest_main)
  target_compile_definitions(windows_test PRIVATE
    VANTREL_BINARY="${windows_binary}"
    VANTREL_RUNNER="${wine_runner}"
    VANTREL_LACKING="${windows_lacking}"
    VANTREL_SECOND_RUNNER="${second_wine_runner}"
    VANTREL_WRITER="${windows_writer}")
  if(VANTREL_MINGW_CXX)
    add_dependencies(windows_test vantrel_windows windows_writer)
  endif()
  if(wine_runner)
    gtest_discover_tests(windows_test TEST_PREFIX windows:
                         PROPERTIES FIXTURES_REQUIRED wine)
  else()
    gtest_discover_tests(windows_test TEST_PREFIX windows:)
  endif()
endif()

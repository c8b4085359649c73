# VANTREL.COM, built beside the native build whenever the build machine's
# g++ can make 16-bit code (it needs the 32-bit headers of g++-multilib),
# and the tests that run it, and the runtime's own test program and the
# launcher that raises disk errors, in DOSBox and DOSBox-X.
# The DOS build lies in dos/ below the build directory.
include(cmake/cross_build.cmake)

find_program(VANTREL_DOS_CXX g++)
if(VANTREL_DOS_CXX AND NOT DEFINED VANTREL_DOS_CAN_BUILD)
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/dos_probe.cpp)
  file(WRITE ${probe} "#include <string>\nstd::string text;\n")
  execute_process(
    COMMAND ${VANTREL_DOS_CXX} -m16 -std=c++17 -ffreestanding -fno-exceptions
            -D_GLIBCXX_ASSERTIONS -fsyntax-only ${probe}
    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(can_build ON)
  else()
    set(can_build OFF)
  endif()
  set(VANTREL_DOS_CAN_BUILD ${can_build} CACHE BOOL
      "Whether g++ can make the 16-bit code of the DOS program")
endif()

set(dos_binary "")
set(dos_runtime_test "")
set(dos_fault_run "")
if(VANTREL_DOS_CAN_BUILD)
  set(dos_binary ${CMAKE_BINARY_DIR}/dos/VANTREL.COM)
  set(dos_runtime_test ${CMAKE_BINARY_DIR}/dos/RUNTEST.COM)
  set(dos_fault_run ${CMAKE_BINARY_DIR}/dos/FAULTRUN.COM)
  vantrel_cross_build(vantrel_dos dos dos VANTREL.COM)
endif()

if(BUILD_TESTING)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME dos
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/dos_test.py
              ${PROJECT_VERSION} "${dos_binary}" "${dos_runtime_test}"
              "${dos_fault_run}")
    set_tests_properties(dos PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    # Failed calls and power cuts, through FAULTRUN.COM.
    add_test(NAME dos_faults
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/dos_faults_test.py
              "${dos_binary}" "${dos_fault_run}")
    set_tests_properties(dos_faults PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)

    # The second emulator, DOSBox-X, comes from npm: `npm ci` in
    # build/dosboxx installs the version that package-lock.json pins.
    foreach(file package.json package-lock.json)
      configure_file(${CMAKE_SOURCE_DIR}/tests/dosboxx/${file}
                     ${CMAKE_BINARY_DIR}/dosboxx/${file} COPYONLY)
    endforeach()
    add_test(NAME dosboxx
      COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/dosboxx_test.py
              "${dos_binary}")
    set_tests_properties(dosboxx PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
      ENVIRONMENT VANTREL_DOSBOXX=${CMAKE_BINARY_DIR}/dosboxx)
  endif()
endif()

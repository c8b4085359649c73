# The DOS tests on FreeDOS, a real DOS kernel, in qemu: the end-to-end
# table, and power cuts replayed sector by sector.  The FreeDOS boot floppy
# is not part of the project: VANTREL_FREEDOS_IMAGE names it, here or in
# the environment of ctest.  Without it, or without qemu-system-x86, mtools
# or dosfstools, the tests say why and are skipped.
set(VANTREL_FREEDOS_IMAGE "$ENV{VANTREL_FREEDOS_IMAGE}" CACHE FILEPATH
    "The FreeDOS boot floppy that the FreeDOS tests boot")

if(BUILD_TESTING)
  find_package(Python3 COMPONENTS Interpreter)
endif()
if(BUILD_TESTING AND Python3_Interpreter_FOUND)
  set(freedos_environment "")
  if(VANTREL_FREEDOS_IMAGE)
    set(freedos_environment VANTREL_FREEDOS_IMAGE=${VANTREL_FREEDOS_IMAGE})
  endif()
  add_test(NAME freedos
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/freedos_test.py
            ${PROJECT_VERSION} "${dos_binary}" "${dos_runtime_test}"
            "${dos_fault_run}")
  add_test(NAME freedos_power_cuts
    COMMAND Python3::Interpreter
            ${CMAKE_SOURCE_DIR}/tests/freedos_power_cut_test.py "${dos_binary}")
  # The table takes under half a minute, the power cuts under a minute, with
  # two emulators at once.
  set_tests_properties(freedos freedos_power_cuts PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 600 ENVIRONMENT "${freedos_environment}")
endif()

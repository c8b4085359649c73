# How `ctest -j` shares the machine among the tests.  Every test works in
# directories of its own (mount points, loop devices found free, scratch
# directories), so none needs the machine to itself.  A fresh build has no
# timings of earlier runs, so the longest tests are named here to start
# first, and the short ones fill the time beside them: the suite then takes
# about as long as its longest test, or its total divided by the cores.
# The costs are seconds on a machine of two cores running the suite with
# `ctest -j4`, as CI does there, rounded up: on two cores the emulated
# machines and the thousand runs at once take longest, and a test that
# starts late ends the suite late.  With many cores nearly every test
# starts at once, and the order matters little.  crowded_runs asks for two
# processors, and ctest starts it only when two are free at one moment:
# while short tests take each slot as it frees, that comes near the end,
# whatever its cost.
set(vantrel_test_costs
  freedos_power_cuts 285
  crowded_runs 210
  block_power_cut 160
  dos_faults 150
  turns 81
  swap_races 71
  freedos 65
  writer_races 61
  signals 38
  access 21
  fault_injection 17
  overlapping_runs 13
  dosboxx 8
  wine_prefix 5
  second_wine_prefix 5)
while(vantrel_test_costs)
  list(POP_FRONT vantrel_test_costs test cost)
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES COST ${cost})
  endif()
endwhile()

# The long proofs, near a minute or more each on two cores, carry the label
# long: `ctest -LE long` is the quick run.  A build configured with
# VANTREL_LEAVE_OUT_LONG_TESTS=1 in its environment has them disabled
# (ctest lists them as not run), whatever its test command says: CI sets
# it for the package builds, whose %check, check() and dh_auto_test run
# the tests as each distribution's policy asks, after the main suite and
# the sanitizer suite have run the long proofs.  A distribution does not
# set it, and runs them all.
set(vantrel_long_tests freedos_power_cuts crowded_runs block_power_cut
    dos_faults turns swap_races freedos writer_races signals)
if("$ENV{VANTREL_LEAVE_OUT_LONG_TESTS}" STREQUAL "1")
  message(STATUS "VANTREL_LEAVE_OUT_LONG_TESTS=1: the tests labelled long are disabled")
endif()
foreach(test ${vantrel_long_tests})
  if(TEST ${test})
    set_property(TEST ${test} APPEND PROPERTY LABELS long)
    if("$ENV{VANTREL_LEAVE_OUT_LONG_TESTS}" STREQUAL "1")
      set_tests_properties(${test} PROPERTIES DISABLED TRUE)
    endif()
  endif()
endforeach()

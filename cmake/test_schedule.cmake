# How `ctest -j` shares the machine among the tests.  Every test works in
# directories of its own (mount points, loop devices found free, scratch
# directories), so none needs the machine to itself.  A fresh build has no
# timings of earlier runs, so the longest tests are named here to start
# first, and the short ones fill the time beside them: the suite then takes
# about as long as its longest test, or its total divided by the cores.
# The costs are seconds on an unloaded machine, rounded up.
set(vantrel_test_costs
  dos_faults 80
  turns 70
  swap_races 70
  writer_races 65
  signals 50
  fault_injection 25
  overlapping_runs 20
  access 20
  dosboxx 10
  wine_prefix 7
  second_wine_prefix 5)
while(vantrel_test_costs)
  list(POP_FRONT vantrel_test_costs test cost)
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES COST ${cost})
  endif()
endwhile()

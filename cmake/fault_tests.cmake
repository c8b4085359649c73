# Proofs that no failure, kill, power cut, overlapping run, signal, other
# program or other user loses the message or widens its access.  Each is a
# script that runs the built tool; one that needs what this machine lacks
# (strace, root, setpriv, the acl tools) ends with status 77, a skip.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 not found: the fault tests are left out")
  return()
endif()

foreach(test fault_injection real_faults overlapping_runs signals
             writer_races swap_races access limits turns file_systems
             power_cut block_power_cut crowded_runs inode_flags leases)
  add_test(NAME ${test}
    COMMAND Python3::Interpreter
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test}_test.py
            $<TARGET_FILE:vantrel>)
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endforeach()
# These change users, owners and mounts as root; a package build, which
# must not, leaves them out by their label.
set_tests_properties(real_faults swap_races access turns file_systems
                     block_power_cut inode_flags leases PROPERTIES LABELS root)
# A thousand runs at once, beside processes that keep every core busy.
set_tests_properties(crowded_runs PROPERTIES PROCESSORS 2)

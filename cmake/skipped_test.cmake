# A test that stands for tests this machine cannot build: it says why and is
# skipped (status 77), or fails where VANTREL_REQUIRE_ALL=1 asks for every
# test to run.
function(vantrel_skipped_test name reason)
  add_test(NAME ${name} COMMAND sh -c
    "echo 'SKIPPED: ${reason}'; \
     test \"$VANTREL_REQUIRE_ALL\" != 1 || exit 1; exit 77")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

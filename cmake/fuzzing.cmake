# A libFuzzer target for the piece reader and filter, with a bounded run as
# a test.  It needs clang; configure with CXX=clang++ -DVANTREL_FUZZ=ON.
option(VANTREL_FUZZ "Build the fuzz target and run it as a test (clang)" OFF)
set(VANTREL_FUZZ_SECONDS 60 CACHE STRING "How long the fuzz test runs")
if(NOT VANTREL_FUZZ)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  vantrel_skipped_test(pieces_fuzz "the fuzz target needs clang++ (CXX=clang++)")
  return()
endif()

set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
add_executable(pieces_fuzz fuzz/pieces_fuzz.cpp src/pieces.cpp)
target_include_directories(pieces_fuzz PRIVATE src)
target_compile_options(pieces_fuzz PRIVATE ${fuzz_flags})
target_link_options(pieces_fuzz PRIVATE ${fuzz_flags})

# New inputs go to a corpus in the build tree; the seeds stay as they are.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus)
add_test(NAME pieces_fuzz
  COMMAND pieces_fuzz -max_total_time=${VANTREL_FUZZ_SECONDS} -timeout=10
          ${CMAKE_BINARY_DIR}/fuzz-corpus ${CMAKE_SOURCE_DIR}/fuzz/seeds)
set_tests_properties(pieces_fuzz PROPERTIES
  TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")

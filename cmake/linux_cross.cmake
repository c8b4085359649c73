# vantrel for every Linux architecture that Debian releases (the table in
# debian_architectures.cmake): cross-compiled beside the native build with
# each of Debian's cross compilers that is present, and the end-to-end
# tests of the native build run against it under qemu's user-mode
# emulation.  Each cross build lies below the build directory in a
# directory named by its Debian architecture (arm64/, s390x/, ...).  The
# binaries are static, so qemu runs them without the other system's
# libraries.
include(cmake/cross_build.cmake)
include(cmake/debian_architectures.cmake)

# The test cases are the same for every architecture, so they are compiled
# once; only the few lines that say which binary to run, and how, are
# compiled for each.
if(BUILD_TESTING AND GTest_FOUND)
  add_library(cross_end_to_end_cases OBJECT tests/end_to_end_test.cpp)
  target_link_libraries(cross_end_to_end_cases PUBLIC GTest::gtest)
endif()

# debian_arch: Debian's name of the architecture; triple: the cross
# compiler's target; qemu: the emulator that runs its programs here.
function(vantrel_linux_cross_build debian_arch triple qemu)
  find_program(VANTREL_${debian_arch}_CXX ${triple}-g++)
  find_program(VANTREL_${debian_arch}_QEMU ${qemu})

  set(binary "")
  set(lacking "")
  if(VANTREL_${debian_arch}_CXX)
    set(binary ${CMAKE_BINARY_DIR}/${debian_arch}/vantrel)
    vantrel_cross_build(vantrel_${debian_arch} ${triple} ${debian_arch} vantrel)
  else()
    set(lacking "the ${debian_arch} vantrel was not built: no cross compiler ${triple}-g++ was found (package g++-${triple})")
  endif()
  set(runner "")
  if(VANTREL_${debian_arch}_QEMU)
    set(runner ${VANTREL_${debian_arch}_QEMU})
  elseif(NOT lacking)
    set(lacking "${qemu} was not found (package qemu-user-static)")
  endif()

  if(BUILD_TESTING AND GTest_FOUND)
    set(test ${debian_arch}_test)
    add_executable(${test} $<TARGET_OBJECTS:cross_end_to_end_cases>
                           tests/e2e_support.cpp)
    target_link_libraries(${test} PRIVATE GTest::gtest_main)
    target_compile_definitions(${test} PRIVATE
      VANTREL_BINARY="${binary}"
      VANTREL_RUNNER="${runner}"
      VANTREL_LACKING="${lacking}")
    if(binary)
      add_dependencies(${test} vantrel_${debian_arch})
    endif()
    gtest_discover_tests(${test} TEST_PREFIX ${debian_arch}:)
  endif()

  # The piece reader against its model, on this processor.
  if(BUILD_TESTING)
    if(lacking)
      vantrel_skipped_test(${debian_arch}:pieces_model "${lacking}")
    else()
      add_test(NAME ${debian_arch}:pieces_model
        COMMAND ${runner} ${CMAKE_BINARY_DIR}/${debian_arch}/pieces_model
                ${CMAKE_SOURCE_DIR}/fuzz/seeds)
    endif()
  endif()
endfunction()

foreach(row IN LISTS VANTREL_DEBIAN_ARCHITECTURES)
  separate_arguments(fields UNIX_COMMAND "${row}")
  vantrel_linux_cross_build(${fields})
endforeach()

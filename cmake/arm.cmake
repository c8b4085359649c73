# vantrel for the small ARM boards that many stations run on, cross-compiled
# beside the native build with each of Debian's ARM cross compilers that is
# present, and the end-to-end tests of the native build run against it under
# qemu's user-mode emulation.  Each cross build lies below the build
# directory in a directory named by its Debian architecture (arm64/,
# armhf/).  The binaries are static, so qemu runs them without the ARM
# system's libraries.
include(cmake/cross_build.cmake)

# debian_arch: Debian's name of the architecture; triple: the cross
# compiler's target; qemu: the emulator that runs its programs here.
function(vantrel_arm_build debian_arch triple qemu)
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
    add_executable(${test} tests/end_to_end_test.cpp tests/e2e_support.cpp)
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
endfunction()

vantrel_arm_build(arm64 aarch64-linux-gnu qemu-aarch64-static)
vantrel_arm_build(armhf arm-linux-gnueabihf qemu-arm-static)

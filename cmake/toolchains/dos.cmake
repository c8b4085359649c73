# Builds VANTREL.COM, the MS-DOS program, with the build machine's own g++
# making 16-bit code for a 386 (needs the package g++-multilib), linked
# with the small runtime in dos/ instead of any C or C++ library:
#
#   cmake -S . -B build-dos -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/dos.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(VANTREL_DOS ON)

if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER g++)
endif()

# No exceptions and no run-time type information, which would need
# libstdc++'s 32-bit support code.  _GLIBCXX_ASSERTIONS keeps the headers
# from declaring std::string's members as compiled into that library, so
# they are compiled here, as 16-bit code.  The loops of the runtime's
# memcpy and memset must stay loops.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic \
-fno-asynchronous-unwind-tables -fno-stack-protector \
-fno-tree-loop-distribute-patterns -D_GLIBCXX_ASSERTIONS -DVANTREL_DOS")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static")

# The compiler checks cannot link a program before the runtime exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The tests run on the build machine, against the native build.
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")

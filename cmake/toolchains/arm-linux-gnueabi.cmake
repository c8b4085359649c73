# Cross-compiles vantrel for 32-bit ARM Linux with software floating point
# (Debian's armel) with Debian's cross compiler, package
# g++-arm-linux-gnueabi:
#
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VANTREL_CROSS_TRIPLE arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

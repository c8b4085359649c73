# Cross-compiles vantrel for 32-bit ARM Linux with hardware floating point
# (Debian's armhf) with Debian's cross compiler, package
# g++-arm-linux-gnueabihf:
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VANTREL_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

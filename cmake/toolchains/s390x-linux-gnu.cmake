# Cross-compiles vantrel for IBM Z Linux, which is big-endian (Debian's
# s390x), with Debian's cross compiler, package g++-s390x-linux-gnu:
#
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VANTREL_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

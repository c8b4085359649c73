# Cross-compiles vantrel for 64-bit little-endian POWER Linux (Debian's
# ppc64el) with Debian's cross compiler, package
# g++-powerpc64le-linux-gnu:
#
#   cmake -S . -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/powerpc64le-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(VANTREL_CROSS_TRIPLE powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

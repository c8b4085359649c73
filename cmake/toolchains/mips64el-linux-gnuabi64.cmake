# Cross-compiles vantrel for 64-bit little-endian MIPS Linux (Debian's
# mips64el) with Debian's cross compiler, package
# g++-mips64el-linux-gnuabi64:
#
#   cmake -S . -B build-mips64el -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips64el-linux-gnuabi64.cmake
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(VANTREL_CROSS_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

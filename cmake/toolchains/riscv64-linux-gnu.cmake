# Cross-compiles vantrel for 64-bit RISC-V Linux (Debian's riscv64) with
# Debian's cross compiler, package g++-riscv64-linux-gnu:
#
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(VANTREL_CROSS_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

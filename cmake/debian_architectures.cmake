# The Linux architectures that Debian releases besides amd64, one row each:
# Debian's name of the architecture, the target of Debian's cross compiler
# for it (package g++-<target>, toolchain file
# cmake/toolchains/<target>.cmake), and
# qemu's user-mode emulator that runs its programs on the build machine
# (package qemu-user-static).
include_guard(GLOBAL)

set(VANTREL_DEBIAN_ARCHITECTURES
  # Debian   cross compiler's target    emulator
  "arm64     aarch64-linux-gnu          qemu-aarch64-static"
  "armel     arm-linux-gnueabi          qemu-arm-static"
  "armhf     arm-linux-gnueabihf        qemu-arm-static"
  "i386      i686-linux-gnu             qemu-i386-static"
  "mips64el  mips64el-linux-gnuabi64    qemu-mips64el-static"
  "ppc64el   powerpc64le-linux-gnu      qemu-ppc64le-static"
  "riscv64   riscv64-linux-gnu          qemu-riscv64-static"
  "s390x     s390x-linux-gnu            qemu-s390x-static")

# Sets `variable` to Debian's name of the architecture that the cross
# compiler `triple` builds for, or to "" where the table has none.
function(vantrel_debian_architecture variable triple)
  set(found "")
  # amd64 too, for a cross build from another machine to it.
  foreach(row IN LISTS VANTREL_DEBIAN_ARCHITECTURES "amd64 x86_64-linux-gnu")
    separate_arguments(fields UNIX_COMMAND "${row}")
    list(GET fields 0 debian_arch)
    list(GET fields 1 row_triple)
    if(row_triple STREQUAL triple)
      set(found ${debian_arch})
    endif()
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

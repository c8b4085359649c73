# The hardening that every build gets where its compiler and linker take
# it: position-independent code, so the system can place the program
# anywhere; a stack protector; fortified C library calls, which check the
# size of what they write where it is known; probes that keep the stack
# from jumping over its guard page; control-flow protection on x86; and,
# on ELF systems, relocations bound at start and made read-only after
# that.  On Windows the linker marks the program for address-space
# randomization, high-entropy included, and for a stack and heap that
# cannot run code.  The DOS program has neither a C library nor a loader to
# take any of it, so it goes without.
#
# A flag that a compiler does not know is left out, so each cross compiler
# gets what its target has.  Flags given from outside (CXXFLAGS, LDFLAGS,
# as a distribution's build passes them) come on top.
option(VANTREL_HARDENING "Build with the compilers' and linkers' hardening" ON)
if(NOT VANTREL_HARDENING OR VANTREL_DOS)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Every object is compiled, and every program linked, position-independent.
# The options are the directory's, so that a program's own link option
# that comes after them (the static tool's -static-pie) is the one the
# compiler takes.
check_pie_supported(LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  add_compile_options(${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  add_link_options(${CMAKE_CXX_LINK_OPTIONS_PIE})
endif()

# The compiler's flags go on the link line too: there mingw-w64 adds the
# library that holds the stack protector's failure handler.  Windows
# programs probe every page of a large stack frame anyway (the compiler
# calls ___chkstk_ms), and mingw-w64's gcc 12 fails with an internal error
# on -fstack-clash-protection, so Windows goes without that flag.
set(compiler_flags -fstack-protector-strong -fcf-protection)
if(NOT WIN32)
  list(APPEND compiler_flags -fstack-clash-protection)
endif()
foreach(flag ${compiler_flags})
  string(MAKE_C_IDENTIFIER "VANTREL_COMPILER_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
    add_link_options(${flag})
  endif()
endforeach()

# The C library checks its calls only in an optimized build (glibc warns
# otherwise).  A build that defines _FORTIFY_SOURCE itself, as Debian's
# does, keeps its own level.
check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is given
#endif
int main() { return 0; }" VANTREL_FORTIFY_LEVEL_OPEN)
if(VANTREL_FORTIFY_LEVEL_OPEN)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
endif()

if(WIN32)
  set(link_flags LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
else()
  set(link_flags LINKER:-z,relro LINKER:-z,now)
endif()
foreach(flag ${link_flags})
  string(REPLACE "LINKER:" "" name ${flag})
  string(MAKE_C_IDENTIFIER "VANTREL_LINKER_HAS_${name}" known)
  check_linker_flag(CXX ${flag} ${known})
  if(${known})
    add_link_options(${flag})
  endif()
endforeach()

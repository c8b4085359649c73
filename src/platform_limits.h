// What the portable code must fit on each system: the size of its file
// buffers, the form of the names it gives files of its own, and whether
// runs can overlap.
#ifndef VANTREL_PLATFORM_LIMITS_H
#define VANTREL_PLATFORM_LIMITS_H

#include <cstddef>
#include <string>

#include "platform.h"

#if defined(VANTREL_DOS)

// A .COM program has one 64 KiB segment for its code, data and stack,
// which leaves room for two buffers of 2 KiB with the strings beside them.
constexpr std::size_t FILE_BUFFER_SIZE = 2 * 1024;

// DOS names have eight characters and an extension of three, and DOS runs
// one program at a time, so the name need not tell runs apart.
inline std::string own_file_prefix() { return "VANTNEW."; }

// Nor does a run ever wait for another, so the code for that is left out.
constexpr bool RUNS_SIDE_BY_SIDE = false;

#else

constexpr std::size_t FILE_BUFFER_SIZE = 256 * 1024;

// Hidden from a plain listing, and different for each run.
inline std::string own_file_prefix() {
    return ".vantrel-" + std::to_string(platform::process_id()) + "-";
}

// Runs in one directory may overlap, and take turns.
constexpr bool RUNS_SIDE_BY_SIDE = true;

#endif

#endif

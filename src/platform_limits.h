// What the portable code must fit on each system: the size of its file
// buffers, the form of the names it gives files of its own, and whether
// runs can overlap.  Includes platform.h alone.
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
// one program at a time, so the name need not tell runs apart: the n-th
// name tried is VANTNEW.n.
inline std::string run_file_prefix() { return "VANTNEW."; }
constexpr bool NAMES_AT_RANDOM = false;

// Nor does a run ever wait for another, so the code for that is left out.
constexpr bool RUNS_SIDE_BY_SIDE = false;
constexpr bool LOCK_OUTLASTS_NAME = false;

#else

constexpr std::size_t FILE_BUFFER_SIZE = 256 * 1024;

// Hidden from a plain listing; the rest is drawn at random for each name,
// so that no other user can make it first.
inline std::string run_file_prefix() { return ".vantrel-"; }
constexpr bool NAMES_AT_RANDOM = true;

// Runs in one directory may overlap, and take turns.
constexpr bool RUNS_SIDE_BY_SIDE = true;

// Whether a run's lock on its work file lasts for as long as the file has
// the work file's name, so that a file found unheld under that name was no
// live run's.  On Windows the work file's name is an empty turn of its own,
// removed through the handle that holds it.
constexpr bool LOCK_OUTLASTS_NAME = true;

#endif

// Whether a file that is open keeps another program from renaming a file
// over it (Windows): there a run holds the target only while it has its
// turn, so that a run that waits for its turn, or cannot yet write its
// title, keeps no other run from replacing the target.
#if defined(_WIN32)
constexpr bool OPEN_FILES_BLOCK_RENAMES = true;
#else
constexpr bool OPEN_FILES_BLOCK_RENAMES = false;
#endif

#endif

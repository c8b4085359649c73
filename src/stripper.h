// What the whole tool shares: its constants, the target and the run's
// files and directories, the names of the run's own files; and what
// stripper.cpp does with them: the opening and checks of the target, and
// the two passes over it.  Includes platform.h alone.
#ifndef VANTREL_STRIPPER_H
#define VANTREL_STRIPPER_H

#include <cstddef>
#include <string>

#include "platform.h"

constexpr std::size_t PIECE_BUFFER_SIZE = 80;
constexpr const char *WORK_FILE_NAME = "vantrel.tmp";
constexpr const char *ROUTING_MARK = "R:";

// The maker's mail address, shown in the usage text and the title.
constexpr const char *MAKER_ADDRESS = "N0CALL@N0BBS";

// The argument exactly as it was given; written once by the front end.
extern std::string target_path;

// What the target file was when it was opened: its type, identity, size,
// times and access rights.
extern platform::FileInfo target_info;

// The current directory, which holds the work file, and the directory that
// holds the target file itself (behind any symbolic links) with the
// target's name in it.  Both are held for the whole run.
extern platform::Directory current_directory;
extern platform::Directory target_directory;
extern std::string target_name;

// The strip pass reads target_stream and writes work_stream.  The rewrite
// pass reads work_stream, from its start, and writes the new file on
// result_stream; target_stream stays open until just before the new file
// takes the target's place, so that it can give the new file what it
// carries besides its bytes.
extern platform::File target_stream;
extern platform::File work_stream;
extern platform::File result_stream;

// Opens the target by the path given, on target_stream, and describes it
// in target_info, refusing anything that cannot be cleaned in place; then
// the directory that holds it, whose name for it must be the file opened.
// A target that does not open ends the run with "Unable to locate FILE",
// or, where the file is there but cannot be opened (not on DOS), with
// "Unable to open FILE: REASON".  Where open files block renames
// (Windows), the target is closed again until the run has its turn.
void open_target();

// Opens the target by its path again, on target_stream, and describes it
// anew in target_info, with the same refusals, and its name in its
// directory must still hold it; one that no longer opens ends the run as
// any failure does.  Where runs cannot overlap (DOS), the target is held
// throughout and this does nothing.
void open_target_again();

// Describes the target anew in target_info, by its path, holding nothing
// of it: opened as open_target_again opens it, and closed again.  Nothing
// to do where runs cannot overlap (DOS).
void refresh_target_info();

// Whether the target's path as given still leads to the file the run has
// open, as does its name in the directory held for it.  A look that fails
// is the result, which says why.
int target_still_reached(bool &reached);

// How often in a row a run tries again at once before it gives up: to
// make a file under another name of its own where one was taken, to make
// a name that was gone when it looked, or to remove a stale file.
constexpr unsigned MOST_TRIES = 100;

// The `attempt`-th name of the run's own for a file it makes: where a
// name is taken, the next one is tried.
std::string run_file_name(unsigned attempt);

// Calls `make` with one name of the run's own after another (see
// run_file_name) while the name it was given is taken, trying again
// MOST_TRIES times at most; returns the name it was given last, with what
// it returned in `error`.
template <typename Make>
std::string make_under_run_file_name(Make make, int &error) {
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = run_file_name(attempt);
        error = make(name);
        if (error != platform::ERROR_EXISTS || attempt == MOST_TRIES)
            return name;
    }
}

// Closes a file; a failure ends the run, naming the file.
void close_checked(platform::File &file, const std::string &name);

// Writes the title and the name of the file being cleaned.
void show_title();

// Copies the target file into the work file without the pieces that carry
// the routing mark, then has rewrite_target() put the result in its place.
void strip_file();

// Replaces the target file with the work file's content, then gives up the
// work file, which is this run's turn.
void rewrite_target();

#endif

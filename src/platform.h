// The few file-system services that standard C++ does not offer.  Each
// system has its own implementation files (platform_posix.cpp,
// platform_windows*.cpp, platform_dos.cpp, and platform_stdio.cpp for the
// console through the C library), and platform_none.cpp stands in for the
// services a system lacks; the rest of the tool sees only this header.
//
// Every function returns 0 on success or the system's error number, which
// error_text() turns into words.  None of them exits, and only print()
// writes to the console.  Includes the standard library alone.
#ifndef VANTREL_PLATFORM_H
#define VANTREL_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An open file.  The handle is a descriptor on POSIX and a HANDLE on Windows.
struct File {
    std::intptr_t handle = -1;
    bool is_open() const { return handle != -1; }
};

// A directory the run holds for its whole length, so that every name in it
// means the same directory however the path to it changes meanwhile.  Where
// the system has descriptors for directories, `handle` is one and names are
// looked up from it; where it has none, `path` is joined to each name.  A
// Directory never opened stands for the current directory as the process
// sees it, name by name.
struct Directory {
    std::intptr_t handle = -1;
    std::string path;
};

// What the tool needs to know about a file.
struct FileInfo {
    bool regular = false;
    unsigned mode = 0;  // access bits, where the system keeps them (POSIX)
    // DOS's attribute byte: read-only, hidden, system, directory, archive.
    unsigned attributes = 0;
    long long owner = -1, group = -1;
    std::uint64_t device = 0, inode = 0;
    // The rest of a file's identity where the system gives it more than 64
    // bits (Windows' 128-bit file ids); 0 elsewhere.
    std::uint64_t inode_high = 0;
    // What a writer changes: the size, and the times of the last write and
    // of the last change of any kind, in the system's finest unit.
    std::uint64_t size = 0;
    long long modified = 0, changed = 0;
    // A file the user has marked as not to be changed, where the system
    // keeps such a mark apart from the access rights (Windows' read-only
    // attribute).
    bool read_only = false;
};

// Whether two descriptions are of one file, under whatever names.
inline bool same_file(const FileInfo &a, const FileInfo &b) {
    return a.device == b.device && a.inode == b.inode &&
           a.inode_high == b.inode_high;
}

// Whether `now` is the file `then` described, with nothing written to it
// or changed about it since.
inline bool unchanged(const FileInfo &then, const FileInfo &now) {
    return same_file(then, now) && then.size == now.size &&
           then.modified == now.modified && then.changed == now.changed;
}

// Where a run that was cut off (a power cut) left the replacement of the
// file `path` half done, finishes or undoes it, so that the file's name
// holds the whole message again, and removes what that run left.
// `result_in_place` tells whether the name now holds that run's result,
// and, after a failure, `missing` whether it holds nothing.  Nothing to do
// where the system replaces a file in one step.
int recover_target(const std::string &path, bool &result_in_place,
                   bool &missing);

// Opens an existing file for reading.  A FIFO without a writer opens at
// once, so that the caller can look at its type and refuse it.  A regular
// file that another program holds a lease on is waited for until that
// program lets go (or the system takes the lease away), as every other
// program's open waits.
int open_for_reading(const std::string &path, File &file);

// Asks the system to tell the run when another program opens `file` for
// writing or shortens it, where it can (a lease, on Linux, for the file's
// owner or a process with the right to lease any file).  The watch lasts
// until the process ends, however `file` is closed, and such a program
// waits until then.  `writing` tells whether another program has the file
// open for writing already.  Where nothing can be watched, nothing is.  A
// second call watches its file instead of the first.
int watch_for_writers(File &file, bool &writing);

// Whether another program has opened the watched file for writing, or
// shortened it, since watch_for_writers; false where nothing is watched.
bool writer_came();

// Ends the watch, so that a program that opens the file for writing no
// longer waits for this run, and forgets any writer that came.
void stop_watching();

// Opens the current directory, which holds the work file, for the whole
// run.  Runs in one directory take turns by the work file itself: see
// create_exclusive and look_at_turn.
int open_current_directory(Directory &directory);

// Opens the directory that holds the file `path` names, following symbolic
// links to the file itself, and gives that file's own name in it.  The
// directory is opened so that it can be flushed.
int open_directory_of(const std::string &path, Directory &directory,
                      std::string &name);

// Creates a new file `name` in `directory`, open for reading and writing
// and readable by nobody else, and takes this run's lock on it where the
// system has one, which look_at_turn sees.  The lock comes a moment after
// the file: a run that claimed the file in between (see look_at_turn)
// keeps it, and the call fails as if the name existed.  Fails if the name
// exists in any form, a symbolic link included; a failure leaves no file
// behind.  On Windows the file is shared for reading only, and stays open,
// even after close_file, until its name is removed or replaced; from
// close_file on it is held only for reading, shared with every program.
int create_exclusive(const Directory &directory, const std::string &name,
                     File &file);

// Creates the work file `name` as create_exclusive does, but where the
// system can rename without replacing (Linux), locked before it takes the
// name: it is made under the private name `own` first, so that no other
// run ever finds it unlocked.  A failure leaves nothing under `own`, but
// where removing it fails, which is then the result, and `left` says so.
// On Windows `name` is the run's turn alone, made as create_exclusive
// makes it and kept empty, and `file` is a work file of its own under
// `own`, which `left` then says is there; remove_own_file removes both.
// Elsewhere it is create_exclusive, and `own` is never made.
int create_turn(const Directory &directory, const std::string &name,
                const std::string &own, File &file, bool &left);

// Gives the file named `from` in `directory` the name `to` in the same
// directory.  An existing `to` is never replaced, nor one another program
// makes meanwhile: the call fails instead.
int rename_name(const Directory &directory, const std::string &from,
                const std::string &to);

// What a look at the work file's name finds.
enum class Turn {
    free,     // nothing, or something gone by now: try to make it again
    live,     // a file a live run holds, as its turn or as its target
    stale,    // a regular file of this user that no live run holds; this
              // run holds it now, until its next look, so no other run
              // takes it for stale too; or a symbolic link of this user
    foreign,  // another user's file, or a directory, device or the like:
              // never this run's to wait for, move or remove
};

// Looks at `name` in `directory` as a run's turn; `info` describes what
// it found, where it found anything.
int look_at_turn(const Directory &directory, const std::string &name,
                 Turn &turn, FileInfo &info);

// Takes this run's lock on the open `file` until the process ends, so that
// a run that finds the file under the work file's name takes it for a live
// run's.  `taken` is false where another process holds it already.  Where
// the system has no such locks, nothing is taken and `taken` is true.
int lock_for_the_run(File &file, bool &taken);

// Waits about `milliseconds`.
void pause_for(unsigned milliseconds);

// The pauses of a wait that looks again at growing intervals: the first
// of 10 ms, each next one twice as long as the last, up to a quarter of a
// second.
constexpr unsigned FIRST_PAUSE_MS = 10, LONGEST_PAUSE_MS = 250;
inline unsigned next_pause(unsigned pause) {
    return pause < LONGEST_PAUSE_MS / 2 ? pause * 2 : LONGEST_PAUSE_MS;
}

// Milliseconds from a clock that only ever goes forward, whatever the
// time of day is set to.
std::uint64_t clock_ms();

// The user this process acts for, as FileInfo::owner gives a file's
// owner; -1 where the system has no owners of files.
long long user_id();

// Reads up to `room` bytes; `got` is 0 only at the end of the file.
int read_some(File &file, char *buffer, std::size_t room, std::size_t &got);

// Writes all `size` bytes or fails.
int write_all(File &file, const char *data, std::size_t size);

// Makes `file` read from its first byte.  On POSIX it may become a new
// descriptor of the same file, open for reading only.
int rewind(File &file);

// Copies the rest of `from` to the end of `to` inside the system, without
// passing the bytes through the program, where the system can do that for
// this pair of files.  `copied` tells whether it could; when it is false
// nothing was copied and the caller copies the bytes itself.  A read error
// is never taken for the end of `from`.
int copy_in_system(File &from, File &to, bool &copied);

// Gives the open file `file` the new name `to` in `to_directory`, through
// the file itself rather than a name it has, which another program may
// have put a different file under.  Where the system renames the file
// (DOS, and Windows, whose work file lies apart from the turn), its old
// name goes; where it links it (POSIX), the old name stays, for the
// caller to remove.  `moved` tells whether the system
// could; when it is false nothing has changed and the caller copies the
// file instead.
int move_open_file(File &file, const Directory &to_directory,
                   const std::string &to, bool &moved);

// Forces the file's data to the storage device.
int flush_to_disk(File &file);

int close_file(File &file);

int describe(File &file, FileInfo &info);

// Describes the name itself, not what a symbolic link points to.
// `exists` is false, and the result 0, when there is no such name.
int describe_name(const Directory &directory, const std::string &name,
                  bool &exists, FileInfo &info);

// Gives the empty file `to` the inode flags of `from` that say how its
// bytes are kept (no copy on write, compression and the like), and takes
// away those it got from its directory that `from` lacks, where the
// system lets this process; some file systems change them only while a
// file is empty.  Flags that slow every write (synchronous writes) come
// with keep_access.  Nothing to do where files have no such flags.
void keep_storage(File &from, File &to);

// Gives `to` what `from` carries besides its bytes: owner, group, access
// control list, access bits and the extended attributes this process may
// set, and its inode flags.  An attribute or a flag the system keeps from
// this process is left as the system makes it; when the owner, the group
// or the access control list cannot be kept, or a flag the system took is
// not held afterwards, the result is the error and `what` names it.
int keep_access(File &from, File &to, const FileInfo &info,
                const char *&what);

// Puts `from` in the place of `to`, both in `directory`.  `replaced` tells
// whether `to` names the new file, whatever the result: a failure after
// that point (a flush, a removal of the old file) must not be taken for
// "unchanged".  At every moment `to` names either its old file or the new
// one.  `old` describes `to` as the run read it: where the system must try
// again (Windows, while another program has `to` open), each new try goes
// only over that file, still unchanged, or it fails with the error whose
// words are "it was changed during the run".
int replace(const Directory &directory, const std::string &from,
            const std::string &to, const FileInfo &old, bool &replaced);

// Forces a directory's entries (after a replace) to the storage device.
int flush_directory(const Directory &directory);

// Removes `name` in `directory` in one step where it still bears the file
// this run made under it, and never another file; a name that bears
// another file, or none, is left as it is.  `removed` tells whether the
// system could do that (Windows); where it could not, nothing has changed,
// and the caller moves the name aside and looks at it first.  The name is
// free only once the file is gone from it.
int remove_own_file(const Directory &directory, const std::string &name,
                    bool &removed);

// Removes a name.  A missing name is not an error when `missing_ok` is set.
// Safe to call from the interruption cleanup.  On Windows a read-only file
// loses the attribute first.
int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok);

// Has `cleanup` run when the run is interrupted (by any signal whose
// default is to end the process, or the console's equivalents); the
// process then ends as that interruption asks, which its caller sees as a
// failure.  `cleanup` may run between any two steps not held back below (on
// Windows, on a thread of its own, in the middle of one), so it may only
// remove names whose strings are already built.  An interruption the
// process was started to ignore stays ignored.  A write past the size the
// process may write fails as a write, instead of ending the process.
int on_interrupt(void (*cleanup)());

// Holds interruptions back, so that a step and the bookkeeping that goes
// with it happen as one; what arrived meanwhile is handled at release.
// Holds nest: interruptions come through again at the outermost release.
void hold_interrupts();
void release_interrupts();

// A number that no other process can guess: from the system's random
// source; on DOS, which runs one program at a time, from its clock.
int random_number(std::uint64_t &number);

// `number` as 16 hexadecimal digits: the drawn part of a name of the run's.
inline std::string hex_digits(std::uint64_t number) {
    std::string digits;
    for (int shift = 60; shift >= 0; shift -= 4)
        digits += "0123456789abcdef"[(number >> shift) & 0xf];
    return digits;
}

// A block of `size` bytes for the rest of the run, which the end of the
// process frees.  Memory that runs out is met as `new` meets it.
char *memory_for_the_run(std::size_t size);

std::string error_text(int error);

// Writes text to standard output, as std::printf does; on a Windows console
// as the console's own text, so that a path in any script shows as it is.
void print(const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The command line as the system splits it, the program's name first.  On
// Windows it comes from the wide command line, as UTF-8; elsewhere the
// arguments are taken as they are.
std::vector<std::string> arguments(int argc, char **argv);

// Error numbers the portable code tests for or reports.
extern const int ERROR_EXISTS;
extern const int ERROR_NO_MEMORY;

// Whether `error` says that a path names no file: the name, or a directory
// on the way to it, is missing.
bool names_no_file(int error);

}  // namespace platform

#endif

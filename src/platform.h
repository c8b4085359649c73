// The few file-system services that standard C++ does not offer.  Each
// system has its own implementation file (platform_posix.cpp,
// platform_windows.cpp); the rest of the tool sees only this header.
//
// Every function returns 0 on success or the system's error number, which
// error_text() turns into words.  None of them prints or exits.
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

// What the tool needs to know about a file it has open.
struct FileInfo {
    bool regular = false;
    unsigned mode = 0;             // access bits
    long long owner = -1, group = -1;
    std::uint64_t device = 0, inode = 0;
};

// Whether two descriptions are of one file, under whatever names.
inline bool same_file(const FileInfo &a, const FileInfo &b) {
    return a.device == b.device && a.inode == b.inode;
}

// Opens an existing file for reading.  Never waits: a FIFO without a writer
// opens at once, so that the caller can look at its type and refuse it.
int open_for_reading(const std::string &path, File &file);

// Creates a new file for writing with the given access bits.  Fails if the
// name exists in any form, a symbolic link included.
int create_exclusive(const std::string &path, unsigned mode, File &file);

// Reads up to `room` bytes; `got` is 0 only at the end of the file.
int read_some(File &file, char *buffer, std::size_t room, std::size_t &got);

// Writes all `size` bytes or fails.
int write_all(File &file, const char *data, std::size_t size);

// Copies the rest of `from` to the end of `to` inside the system, without
// passing the bytes through the program, where the system can do that for
// this pair of files.  `copied` tells whether it could; when it is false
// nothing was copied and the caller copies the bytes itself.  A read error
// is never taken for the end of `from`.
int copy_in_system(File &from, File &to, bool &copied);

// Forces the file's data to the storage device.
int flush_to_disk(File &file);

int close_file(File &file);

int describe(File &file, FileInfo &info);

// Describes the name itself, not what a symbolic link points to.
// `exists` is false, and the result 0, when there is no such name.
int describe_name(const std::string &path, bool &exists, FileInfo &info,
                  bool &is_link);

// Gives the file the access bits of `from`, and its owner and group where
// the system allows; access bits that would only be safe with the old
// owner are dropped when the owner cannot be kept.
int copy_access(File &to, const FileInfo &from);

// The path of the file that a chain of symbolic links finally names.
int resolve_links(const std::string &path, std::string &resolved);

// The directory part of a path, "." for a bare name.
std::string directory_of(const std::string &path);

// Puts `from` in the place of `to` in one step: at every moment `to` names
// either its old file or the new one.
int replace(const std::string &from, const std::string &to);

// Forces a directory's entries (after a replace) to the storage device.
int flush_directory(const std::string &directory);

// Removes a name.  A missing name is not an error when `missing_ok` is set.
int remove_name(const std::string &path, bool missing_ok);

// Waits for, then holds until the process ends, the exclusive right to
// work in the current directory.
int lock_current_directory();

// Has `cleanup` run when the run is interrupted (from the keyboard, by a
// hang-up or by a request to terminate); the process then ends as that
// interruption asks, which its caller sees as a failure.  `cleanup` may
// run between any two steps not held back below (on Windows, on a thread
// of its own, in the middle of one), so it may only remove names whose
// strings are already built.  An interruption the process was started to
// ignore stays ignored.
int on_interrupt(void (*cleanup)());

// Holds interruptions back, so that a step and the bookkeeping that goes
// with it happen as one; what arrived meanwhile is handled at release.
// Holds nest: interruptions come through again at the outermost release.
void hold_interrupts();
void release_interrupts();

// A short number that differs between processes running at once.
unsigned long process_id();

std::string error_text(int error);

// The command line as the system splits it, the program's name first.  On
// Windows it comes from the wide command line, as UTF-8; elsewhere the
// arguments are taken as they are.
std::vector<std::string> arguments(int argc, char **argv);

// Error numbers the portable code tests for.
extern const int ERROR_EXISTS;

}  // namespace platform

#endif

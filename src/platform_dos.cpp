// The platform layer on MS-DOS, through INT 21h.  DOS has no descriptors
// for directories and runs one program at a time: a Directory is the path
// it was found by, joined to each name, and nothing needs a lock.  Its
// rename cannot replace an existing name, so replace() takes several steps,
// which a later run completes when a power cut stops them half-way: that
// policy lives in dos_replacement.cpp, which this file serves with the
// services of dos_files.h.  May call platform.h, platform_limits.h,
// dos_files.h, dos_replacement.h and the DOS runtime (dos/runtime.h).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dos_files.h"
#include "dos_replacement.h"
#include "platform.h"
#include "platform_limits.h"
#include "runtime.h"

namespace platform {

using namespace dos;

const int ERROR_EXISTS = 80;     // "file exists", from create-new
const int ERROR_NO_MEMORY = 8;   // "insufficient memory"

namespace {

// DOS error codes this file tests for or makes.
constexpr int PATH_NOT_FOUND = 3;
constexpr int TOO_MANY_OPEN_FILES = 4;
constexpr int NO_MORE_FILES = 18;
constexpr int FAIL_ON_CRITICAL_ERROR = 83;

// A file is opened by name; the name, as the system spells it in full
// (function 60h), is all that tells files apart, so it is kept for each
// handle this file opened, while it is open.  A DOS process has at most 20
// handles.
constexpr unsigned MAX_HANDLES = 20;
std::string opened_names[MAX_HANDLES];

// The attributes keep_access() chose for a file still open, which it gets
// once it is closed: closing a file that was written puts the attribute
// byte DOS keeps with the open file back into its directory entry, over
// any that were set by name meanwhile.
unsigned attributes_at_close[MAX_HANDLES];

// How each was opened (3D00h or 3D02h), to open it again after a rename;
// and whether it was closed before its name was deleted (see delete_name).
std::uint16_t opened_modes[MAX_HANDLES];
bool closed_early[MAX_HANDLES];

// A directory cannot be opened on DOS; its File has this handle, so that it
// can be described and refused like any other file that is not regular.
constexpr std::intptr_t DIRECTORY_HANDLE = -2;

// The error code of a call that failed.  When a disk error was answered
// with "fail" (see dos/interrupts.cpp), the code only says so, and the
// extended error (function 59h) gives the real one; that call changes DS,
// ES and BP, which are kept here.
int error_of(const DosRegisters &r) {
    if (r.ax != FAIL_ON_CRITICAL_ERROR)
        return r.ax;
    std::uint16_t code = 0x5900, version = 0;
    asm volatile("pushw %%ds; pushw %%es; pushw %%bp; int $0x21; "
                 "popw %%bp; popw %%es; popw %%ds"
                 : "+a"(code), "+b"(version)
                 :
                 : "cx", "dx", "si", "di", "memory", "cc");
    return code;
}

// Calls INT 21h; 0 or the error code.
int call(DosRegisters &r) { return dos_call(r) ? 0 : error_of(r); }

std::uint16_t handle_of(const File &file) {
    return static_cast<std::uint16_t>(file.handle);
}

}  // namespace

namespace dos {

bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

// The path of `name` in `directory`.
std::string path_in(const Directory &directory, const std::string &name) {
    const std::string &base = directory.path;
    if (base.empty() || is_separator(base.back()))
        return base + name;
    return base + "\\" + name;
}

// DOS takes '?' and '*' as wildcards in some calls and as plain letters in
// none, so a path with them names no file.
bool has_wildcard(const std::string &path) {
    return path.find_first_of("?*") != std::string::npos;
}

// The full name DOS gives `path`: drive, directories and 8.3 name, in
// capitals.  Two spellings of one file give the same full name.
int full_name(const std::string &path, std::string &full) {
    char buffer[128];
    DosRegisters r;
    r.ax = 0x6000;
    r.si = offset_of(path.c_str());
    r.di = offset_of(buffer);
    if (int error = call(r))
        return error;
    full = buffer;
    return 0;
}

}  // namespace dos

namespace {

// What tells one file from another: the drive, and a 64-bit FNV-1a hash
// of the full name it had when this process first met it.  A file this
// process renamed keeps its identity under the new name (see rename_path),
// and the name it left gets a new one, for a new file may take it.
struct Renamed {
    std::string full;
    std::uint64_t identity;
};
Renamed renamed[8];
unsigned renames;

std::uint64_t identity_of(const std::string &full) {
    for (const Renamed &r : renamed)
        if (r.full == full)
            return r.identity;
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : full) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

void set_identity(const std::string &full, std::uint64_t identity) {
    Renamed *slot = &renamed[renames++ % 8];
    for (Renamed &r : renamed)
        if (r.full == full)
            slot = &r;
    *slot = Renamed{full, identity};
}

void identify(const std::string &full, FileInfo &info) {
    info.device = static_cast<unsigned char>(full[0]);
    info.inode = identity_of(full);
}

}  // namespace

namespace dos {

int get_attributes(const char *path, unsigned &attributes) {
    DosRegisters r;
    r.ax = 0x4300;
    r.dx = offset_of(path);
    int error = call(r);
    attributes = r.cx;
    return error;
}

int set_attributes(const char *path, unsigned attributes) {
    DosRegisters r;
    r.ax = 0x4301;
    r.cx = static_cast<std::uint16_t>(attributes);
    r.dx = offset_of(path);
    return call(r);
}

}  // namespace dos

namespace {

// Moves the position of an open file; `position` is where it ends up.
int seek(const File &file, std::uint8_t from, std::uint32_t offset,
         std::uint32_t &position) {
    DosRegisters r;
    r.ax = static_cast<std::uint16_t>(0x4200 | from);
    r.bx = handle_of(file);
    r.cx = static_cast<std::uint16_t>(offset >> 16);
    r.dx = static_cast<std::uint16_t>(offset);
    int error = call(r);
    position = (static_cast<std::uint32_t>(r.dx) << 16) | r.ax;
    return error;
}

// Keeps `full`, the full name of a file just opened with `handle`; it was
// found before the file was opened, so that nothing can fail after a
// creation but this.
int note_opened(const std::string &full, std::uint16_t handle,
                std::uint16_t mode, File &file) {
    file.handle = handle;
    if (handle >= MAX_HANDLES) {
        // Too many handles is the error, whatever the close says.
        (void)close_file(file);
        return TOO_MANY_OPEN_FILES;
    }
    opened_names[handle] = full;
    opened_modes[handle] = mode;
    attributes_at_close[handle] = 0;
    closed_early[handle] = false;
    return 0;
}

// Opens the file with the full name `full`: 3D00h to read, 3D02h to write.
int open_path(const std::string &full, std::uint16_t mode, File &file) {
    DosRegisters r;
    r.ax = mode;
    r.dx = offset_of(full.c_str());
    if (int error = call(r))
        return error;
    return note_opened(full, r.ax, mode, file);
}

int close_handle(std::uint16_t handle) {
    if (handle < MAX_HANDLES)
        opened_names[handle].clear();
    DosRegisters r;
    r.ax = 0x3e00;
    r.bx = handle;
    return call(r);
}

}  // namespace

namespace dos {

// Function 0Dh writes every buffer DOS holds, directory sectors included,
// and so do the disk caches that hold writes back (SMARTDRV), which a
// commit of one file (68h) leaves alone.
int flush_everything() {
    DosRegisters r;
    r.ax = 0x0d00;
    return call(r);
}

}  // namespace dos

namespace {

// The handle this process has open on the file `full`, or MAX_HANDLES.
std::uint16_t handle_on(const std::string &full) {
    std::uint16_t handle = 0;
    while (handle < MAX_HANDLES && opened_names[handle] != full)
        ++handle;
    return handle;
}

}  // namespace

namespace dos {

// A file open in this process must not be renamed or deleted while open:
// closing it would write its directory entry over what came since.  So it
// is committed and closed first, and a renamed one opened again, under the
// same handle (function 46h) and at the same position.
int rename_path(const char *from, const char *to, bool &renamed) {
    renamed = false;
    std::string old_full, new_full;
    if (int error = full_name(from, old_full))
        return error;
    if (int error = full_name(to, new_full))
        return error;
    std::uint16_t handle = handle_on(old_full);
    File file{handle};
    std::uint32_t position = 0;
    unsigned attributes = handle < MAX_HANDLES ? attributes_at_close[handle] : 0;
    if (handle < MAX_HANDLES) {
        int error = seek(file, 1, 0, position);
        if (error == 0)
            error = flush_to_disk(file);
        if (error == 0)
            error = close_handle(handle);
        if (error != 0)
            return error;
    }
    DosRegisters r;
    r.ax = 0x5600;
    r.dx = offset_of(old_full.c_str());
    r.di = offset_of(new_full.c_str());
    int error = call(r);
    renamed = error == 0;
    if (error == 0) {
        set_identity(new_full, identity_of(old_full));
        set_identity(old_full, ++renames);
    }
    if (handle == MAX_HANDLES)
        return error;
    // Opened again under the name it has now, whichever that is.
    int reopened = open_path(error == 0 ? new_full : old_full,
                             opened_modes[handle], file);
    if (reopened == 0 && file.handle != handle) {
        r.ax = 0x4600;
        r.bx = handle_of(file);
        r.cx = handle;
        if ((reopened = call(r)) == 0) {
            opened_names[handle] = opened_names[handle_of(file)];
            // A duplicate of a handle just opened closes.
            (void)close_handle(handle_of(file));
            file.handle = handle;
        }
    }
    if (reopened == 0) {
        attributes_at_close[handle] = attributes;
        reopened = seek(file, 0, position, position);
    }
    return error != 0 ? error : reopened;
}

}  // namespace dos

namespace {

// Ctrl+C and Ctrl+Break are caught from the start of the run (see dos/)
// and fail the next read, write or flush, unless held, once the run has
// said how to clean up: the run then ends as any failure does, its files
// removed and its message saying which file holds the message.  A key
// pressed while held fails the first such step after the release.
constexpr int INTERRUPTED = 0x100;
int holds;
bool interruptible;

int interruption() {
    return interruptible && holds == 0 && break_pressed() ? INTERRUPTED : 0;
}

}  // namespace

namespace dos {

// Deletes a name.  A file this process has open is closed first (see
// rename_path), and its File's close then does nothing.  As on other
// systems, a name goes however its file may be written: read-only keeps a
// file from being deleted on DOS, so it is taken off first.  A directory is never deleted, and never taken for a
// missing name, as some systems report it.
int delete_name(const char *path) {
    std::string full;
    if (full_name(path, full) == 0) {
        std::uint16_t handle = handle_on(full);
        if (handle < MAX_HANDLES) {
            // Whether the name goes is what counts; the delete says that.
            (void)close_handle(handle);
            closed_early[handle] = true;
        }
    }
    DosRegisters r;
    r.ax = 0x4100;
    r.dx = offset_of(path);
    int error = call(r);
    unsigned attributes = 0;
    if (error == 0 || get_attributes(path, attributes) != 0)
        return error;
    if (attributes & DIRECTORY)
        return ACCESS_DENIED;
    if (error != ACCESS_DENIED || !(attributes & READ_ONLY))
        return error;
    if (int error = set_attributes(path, attributes & ~READ_ONLY))
        return error;
    r.ax = 0x4100;
    r.dx = offset_of(path);
    return call(r);
}

}  // namespace dos

namespace {

// What the directory search (functions 4Eh and 4Fh, into the transfer
// area that 1Ah sets) gives of a file.
struct [[gnu::packed]] Found {
    char reserved[21];
    std::uint8_t attributes;
    std::uint16_t time, date;
    std::uint32_t size;
    char name[13];
};

// Finds the first file, hidden and system files and directories included,
// whose name `pattern` matches, or the next one after `found`; `exists` is
// false when there is none.
int find(const char *pattern, Found &found, bool &exists) {
    exists = false;
    DosRegisters r;
    r.ax = 0x1a00;
    r.dx = offset_of(&found);
    (void)call(r);  // setting the transfer area cannot fail
    r.ax = pattern != nullptr ? 0x4e00 : 0x4f00;
    r.cx = HIDDEN | SYSTEM | DIRECTORY;
    r.dx = pattern != nullptr ? offset_of(pattern) : 0;
    if (int error = call(r))
        return error == FILE_NOT_FOUND || error == NO_MORE_FILES ? 0 : error;
    exists = true;
    return 0;
}

// A name in a directory that is not there does not exist either.
int name_exists(const char *path, bool &exists) {
    Found found;
    int error = find(path, found, exists);
    return error == PATH_NOT_FOUND ? 0 : error;
}

// Whether `name` in `directory`, whose path is `path`, is free for a file
// of this run: ERROR_EXISTS when it is taken.  A name for new content is
// free only while the other names of its number are free too: they may
// hold what a run that was cut off left.
int name_free(const Directory &directory, const std::string &name,
              std::string &path) {
    path = path_in(directory, name);
    bool exists = false, taken = false;
    if (has_wildcard(path))
        return FILE_NOT_FOUND;
    int error = name_exists(path.c_str(), exists);
    if (error == 0)
        error = replacement::number_taken(directory, name, taken);
    if (error == 0 && (exists || taken))
        error = ERROR_EXISTS;
    return error;
}

}  // namespace

namespace dos {

int look_up(const char *path, bool &exists, unsigned &attributes) {
    Found found;
    int error = find(path, found, exists);
    attributes = exists ? found.attributes : 0;
    return error == PATH_NOT_FOUND ? 0 : error;
}

// The search keeps its place in the transfer area, so `each` must not
// search meanwhile.
int each_name(const Directory &directory, const char *prefix,
              int (*each)(const char *name, unsigned attributes, void *data),
              void *data) {
    std::string pattern = path_in(directory, prefix) + "*";
    Found found;
    bool exists = false;
    int error = find(pattern.c_str(), found, exists);
    while (error == 0 && exists) {
        if ((error = each(found.name, found.attributes, data)) != 0)
            return error;
        error = find(nullptr, found, exists);
    }
    return error == PATH_NOT_FOUND ? 0 : error;
}

// The last part of a full name: the file's name in its directory.
std::string last_part(const std::string &full) {
    return full.substr(full.find_last_of('\\') + 1);
}

int open_at_end(const char *path, File &file) {
    std::string full;
    std::uint32_t position;
    if (int error = full_name(path, full))
        return error;
    if (int error = open_path(full, 0x3d02, file))
        return error;
    if (int error = seek(file, 2, 0, position)) {
        (void)close_file(file);  // the seek's error is the one reported
        return error;
    }
    return 0;
}

}  // namespace dos

int open_for_reading(const std::string &path, File &file) {
    if (has_wildcard(path))
        return FILE_NOT_FOUND;
    std::string full;
    if (int error = full_name(path, full))
        return error;
    if (int error = open_path(full, 0x3d00, file)) {
        unsigned attributes = 0;
        if (get_attributes(path.c_str(), attributes) == 0 && (attributes & DIRECTORY)) {
            file.handle = DIRECTORY_HANDLE;
            return 0;
        }
        return error;
    }
    return 0;
}

int open_current_directory(Directory &directory) {
    DosRegisters r;
    r.ax = 0x1900;
    (void)call(r);  // asking for the current drive cannot fail
    char drive = static_cast<char>('A' + (r.ax & 0xff));
    char buffer[64];
    r.ax = 0x4700;
    r.dx = 0;  // the current drive
    r.si = offset_of(buffer);
    if (int error = call(r))
        return error;
    directory.path = std::string(1, drive) + ":\\" + buffer;
    return 0;
}

int open_directory_of(const std::string &path, Directory &directory,
                      std::string &name) {
    std::string::size_type end = path.find_last_of("\\/:");
    std::string::size_type start = end == std::string::npos ? 0 : end + 1;
    directory.path = path.substr(0, start);
    name = path.substr(start);
    return 0;
}

int create_exclusive(const Directory &directory, const std::string &name,
                     File &file) {
    std::string path, full;
    if (int error = name_free(directory, name, path))
        return error;
    if (int error = full_name(path, full))
        return error;
    // New content is proven the tool's own by its record, made first.
    // The record's flushes write every buffer, the FAT sectors of a file
    // being written too (the work file, on another drive), which must not
    // reach the disk before that file's directory entry: a power cut
    // between them would lose its clusters.  So open files are committed
    // first.
    if (replacement::is_replacement_name(name, true)) {
        for (std::uint16_t handle = 0; handle < MAX_HANDLES; ++handle) {
            File open{handle};
            if (opened_modes[handle] == 0x3d02 && !opened_names[handle].empty())
                if (int error = flush_to_disk(open))
                    return error;
        }
    }
    if (int error = replacement::claim(directory, name))
        return error;
    DosRegisters r;
    r.ax = 0x5b00;
    r.cx = 0;  // no attributes: a plain file
    r.dx = offset_of(full.c_str());
    File made;
    int error = call(r);
    // The first error is the one reported, whatever the cleanup after it
    // says.
    if (error == 0 && (error = note_opened(full, r.ax, 0x3d02, made)) != 0)
        (void)delete_name(full.c_str());
    if (error != 0) {
        (void)replacement::unclaim(directory, name);
        return error;
    }
    file = made;
    return 0;
}

int read_some(File &file, char *buffer, std::size_t room, std::size_t &got) {
    got = 0;
    if (int error = interruption())
        return error;
    DosRegisters r;
    r.ax = 0x3f00;
    r.bx = handle_of(file);
    r.cx = static_cast<std::uint16_t>(room > 0xfff0 ? 0xfff0 : room);
    r.dx = offset_of(buffer);
    int error = call(r);
    got = error ? 0 : r.ax;
    return error;
}

// A write of 0 bytes would cut the file off at its position, so there is
// none.  DOS reports a full disk only as a shorter write.
int write_all(File &file, const char *data, std::size_t size) {
    if (int error = interruption())
        return error;
    while (size > 0) {
        DosRegisters r;
        r.ax = 0x4000;
        r.bx = handle_of(file);
        r.cx = static_cast<std::uint16_t>(size > 0xfff0 ? 0xfff0 : size);
        r.dx = offset_of(data);
        if (int error = call(r))
            return error;
        if (r.ax == 0)
            return DISK_FULL;
        data += r.ax;
        size -= r.ax;
    }
    return 0;
}

int rewind(File &file) {
    std::uint32_t position;
    return seek(file, 0, 0, position);
}

// DOS renames by name only: the work file is renamed into the target's
// directory, where rename_path() keeps it open under the same handle.  A
// file on another drive, or a rename DOS refuses (another drive, however
// the path spells it), stays where it is, for the caller to copy.  A file
// renamed but not opened again goes back to its name, where it can, and
// the run fails; where it cannot, the run fails at its next step on the
// file, which is under the new name.
int move_open_file(File &file, const Directory &to_directory,
                   const std::string &to, bool &moved) {
    std::string path, full, from = opened_names[handle_of(file)];
    moved = false;
    if (int error = name_free(to_directory, to, path))
        return error;
    if (int error = full_name(path, full))
        return error;
    if (full[0] != from[0])
        return 0;
    // The work file is on the disk before the record that claims its new
    // name is, so that a power cut leaves no part of it unaccounted for.
    if (int error = flush_to_disk(file))
        return error;
    if (int error = replacement::claim(to_directory, to))
        return error;
    int error = rename_path(from.c_str(), full.c_str(), moved), reopen = 0;
    if (moved && error != 0) {
        bool back = false;
        if (rename_path(full.c_str(), from.c_str(), back) != 0)
            return 0;
        moved = false;
        reopen = error;
    }
    if (moved)
        return 0;
    int unclaimed = replacement::unclaim(to_directory, to);
    return reopen != 0 ? reopen : unclaimed;
}

// Function 68h commits a file (DOS 3.3 and later: an older DOS is refused
// at the start).  A disk cache that holds writes back keeps them even
// then, until the flush of every buffer.
int flush_to_disk(File &file) {
    if (int error = interruption())
        return error;
    DosRegisters r;
    r.ax = 0x6800;
    r.bx = handle_of(file);
    if (int error = call(r))
        return error;
    return flush_everything();
}

// The attributes keep_access() chose are set once the file is closed.
int close_file(File &file) {
    std::intptr_t handle = file.handle;
    file.handle = -1;
    if (handle == DIRECTORY_HANDLE)
        return 0;
    std::uint16_t number = static_cast<std::uint16_t>(handle);
    if (number < MAX_HANDLES && closed_early[number]) {
        closed_early[number] = false;
        return 0;
    }
    if (number >= MAX_HANDLES || attributes_at_close[number] == 0)
        return close_handle(number);
    std::string full = opened_names[number];
    unsigned attributes = attributes_at_close[number];
    attributes_at_close[number] = 0;
    if (int error = close_handle(number))
        return error;
    return set_attributes(full.c_str(), attributes);
}

// A device (IOCTL 4400h sets bit 7) or a directory is not regular.  DOS
// keeps one time, of the last write, and keeps no owner.
int describe(File &file, FileInfo &info) {
    info = FileInfo{};
    if (file.handle == DIRECTORY_HANDLE)
        return 0;
    DosRegisters r;
    r.ax = 0x4400;
    r.bx = handle_of(file);
    if (int error = call(r))
        return error;
    if (r.dx & 0x80)
        return 0;
    info.regular = true;

    std::uint32_t here, end;
    if (int error = seek(file, 1, 0, here))
        return error;
    if (int error = seek(file, 2, 0, end))
        return error;
    if (int error = seek(file, 0, here, here))
        return error;
    info.size = end;

    r.ax = 0x5700;
    r.bx = handle_of(file);
    if (int error = call(r))
        return error;
    info.modified = info.changed = (static_cast<long long>(r.dx) << 16) | r.cx;

    const std::string &full = opened_names[handle_of(file)];
    identify(full, info);
    return get_attributes(full.c_str(), info.attributes);
}

// A name that opens is described through a handle opened on it, as
// describe() describes an open file, so that a file and its name are told
// by the same calls: a directory search can report other facts than the
// open file does (DOSBox-X gives a hidden or system file the size of its
// own record of the attributes).  What does not open, a directory say, is
// looked up by the directory search.
int describe_name(const Directory &directory, const std::string &name,
                  bool &exists, FileInfo &info) {
    exists = false;
    info = FileInfo{};
    std::string path = path_in(directory, name), full;
    if (has_wildcard(path))
        return 0;
    int named = full_name(path, full);
    int error = named;
    File file;
    if (error == 0 && (error = open_path(full, 0x3d00, file)) == 0) {
        exists = true;
        error = describe(file, info);
        int closed = close_file(file);
        return error != 0 ? error : closed;
    }
    if (error == FILE_NOT_FOUND)
        return 0;
    Found found;
    if ((error = find(path.c_str(), found, exists)) != 0 || !exists)
        return error;
    if (named != 0)
        return named;
    info.regular = !(found.attributes & DIRECTORY);
    info.attributes = found.attributes;
    info.size = found.size;
    info.modified = info.changed =
        (static_cast<long long>(found.date) << 16) | found.time;
    identify(full, info);
    return 0;
}

// The new file gets the target's attributes, and is marked as changed since
// the last backup, as every new file is.  They are set once the file is
// closed (see close_file), and again on the target's name after the
// rename where they did not go with it.  Read-only is kept too: DOS does
// not hold it against a rename, and delete_name() takes it off.
int keep_access(File &, File &to, const FileInfo &info, const char *&what) {
    what = "attributes";
    unsigned kept = info.attributes & (READ_ONLY | HIDDEN | SYSTEM);
    if (kept != 0)
        attributes_at_close[handle_of(to)] = kept | ARCHIVE;
    return 0;
}

int replace(const Directory &directory, const std::string &from,
            const std::string &to, const FileInfo &, bool &replaced) {
    return replacement::replace(directory, from, to, replaced);
}

// The target's directory, and the current one, are brought back to one
// whole message under the target's name where a run was cut off in the
// middle of a replacement (see dos_replacement.cpp).
int recover_target(const std::string &path, bool &result_in_place,
                   bool &missing) {
    return replacement::recover(path, result_in_place, missing);
}

// DOS never renames over an existing name, but says so only as "access
// denied"; and a name for new content must have its number free.  A file
// set aside under such a name gets a record first, by which the next run
// gives it its name back, where a cut came before this run could.
int rename_name(const Directory &directory, const std::string &from,
                const std::string &to) {
    std::string path, old_path = path_in(directory, from);
    bool exists = false;
    if (int error = name_free(directory, to, path))
        return error;
    if (int error = name_exists(old_path.c_str(), exists))
        return error;
    if (!exists)
        return FILE_NOT_FOUND;
    // On a disk too full for the record the file is set aside without it:
    // a power cut before its removal would then leave it under that name
    // for good, which is safe.
    int claimed = replacement::claim(directory, to, from.c_str());
    if (claimed != 0 && claimed != DISK_FULL)
        return claimed;
    bool renamed = false;
    int error = rename_path(old_path.c_str(), path.c_str(), renamed);
    if (!renamed) {
        // A record left behind is unfinished, and the next run removes it.
        if (claimed == 0)
            (void)replacement::unclaim(directory, to);
        return error;
    }
    if (error == 0 && replacement::is_replacement_name(from, true))
        error = replacement::unclaim(directory, from);
    return error;
}

// DOS runs one program at a time: no other run is ever live, and a work
// file found is stale.
int look_at_turn(const Directory &directory, const std::string &name,
                 Turn &turn, FileInfo &info) {
    bool exists = false;
    turn = Turn::free;
    if (int error = describe_name(directory, name, exists, info))
        return error;
    turn = !exists ? Turn::free : info.regular ? Turn::stale : Turn::foreign;
    return 0;
}

// The BIOS counts the clock's ticks, about 18.2 a second, at 0040:006Ch.
std::uint32_t bios_ticks() {
    std::uint16_t low, high;
    asm volatile("int $0x1a" : "=d"(low), "=c"(high) : "a"(0) : "cc");
    return (static_cast<std::uint32_t>(high) << 16) | low;
}

void pause_for(unsigned milliseconds) {
    std::uint32_t start = bios_ticks(), wait = milliseconds / 55 + 1;
    while (bios_ticks() - start < wait)
        continue;
}

// The count starts again at midnight; no run waits, so none meets that.
std::uint64_t clock_ms() { return std::uint64_t(bios_ticks()) * 55; }

// Function 0Dh writes every buffer DOS holds, directory sectors included.
int flush_directory(const Directory &) {
    if (int error = interruption())
        return error;
    return flush_everything();
}

// New content goes with its record, where the replacement allows (see
// dos_replacement.cpp).
int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok) {
    int error = replacement::remove_result(directory, name);
    return error == FILE_NOT_FOUND && missing_ok ? 0 : error;
}

// The vectors were set at the start; the files a run made are removed by
// the failure that an interruption becomes, so `cleanup` is not needed.
int on_interrupt(void (*)()) {
    interruptible = true;
    return 0;
}

void hold_interrupts() { ++holds; }

void release_interrupts() { --holds; }

// One program runs at a time, and names of its own are fixed (VANTNEW.n),
// so no other process guesses at them: the clock serves.
int random_number(std::uint64_t &number) {
    number = bios_ticks();
    return 0;
}

std::string error_text(int error) {
    std::string text;
    if (replacement::error_text(error, text))
        return text;
    switch (error) {
    case INTERRUPTED: return "Interrupted by Ctrl+C or Ctrl+Break";
    case 1: return "Invalid function";
    case FILE_NOT_FOUND: return "File not found";
    case PATH_NOT_FOUND: return "Path not found";
    case TOO_MANY_OPEN_FILES: return "Too many open files";
    case ACCESS_DENIED: return "Access denied";
    case 6: return "Invalid handle";
    case ERROR_NO_MEMORY: return "Insufficient memory";
    case 15: return "Invalid drive";
    case 16: return "Cannot remove the current directory";
    case 17: return "Not the same device";
    case NO_MORE_FILES: return "No more files";
    case 19: return "Disk write-protected";
    case 21: return "Drive not ready";
    case 23: return "Data error (CRC)";
    case 25: return "Seek error";
    case 27: return "Sector not found";
    case 29: return "Write fault";
    case 30: return "Read fault";
    case 31: return "General failure";
    case 32: return "Sharing violation";
    case 33: return "Lock violation";
    case 34: return "Invalid disk change";
    // A power cut in the middle of a file's allocation or deletion can
    // leave clusters that no file owns, which only CHKDSK gives back.
    case DISK_FULL:
        return "Insufficient disk space (after a power cut, CHKDSK /F gives "
               "back what it lost)";
    case ERROR_EXISTS: return "File exists";
    case 82: return "Cannot make directory entry";
    case FAIL_ON_CRITICAL_ERROR: return "Fail on INT 24h";
    }
    return "DOS error " + std::to_string(error);
}

}  // namespace platform

// The runtime's errno holds the system's own codes, so the C library's
// words for one are the system's.
namespace {
std::string error_words;
}

extern "C" char *strerror(int error) {
    error_words = platform::error_text(error);
    return &error_words[0];
}

// On DOS every open that fails is reported as a missing file, as the tool
// has always reported it there.
bool platform::names_no_file(int) { return true; }

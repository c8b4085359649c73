// The platform layer on MS-DOS, through INT 21h.  DOS has no descriptors
// for directories and runs one program at a time: a Directory is the path
// it was found by, joined to each name, and nothing needs a lock.  Its
// rename cannot replace an existing name, so replace() takes four steps.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform.h"
#include "runtime.h"

// Ctrl+C and Ctrl+Break only set this flag; the cleanup runs at the next
// step that may be interrupted.  The handlers are below.
extern "C" {
volatile bool dos_break_pressed;
void dos_break_handler();
void dos_critical_error_handler();
}

namespace platform {

const int ERROR_EXISTS = 80;     // "file exists", from create-new
const int ERROR_NO_MEMORY = 8;   // "insufficient memory"

namespace {

// DOS error codes this file tests for or makes.
constexpr int FILE_NOT_FOUND = 2;
constexpr int TOO_MANY_OPEN_FILES = 4;
constexpr int ACCESS_DENIED = 5;
constexpr int NO_MORE_FILES = 18;
constexpr int FAIL_ON_CRITICAL_ERROR = 83;

// File attributes, from function 43h and the directory search.
constexpr unsigned READ_ONLY = 0x01, HIDDEN = 0x02, SYSTEM = 0x04,
                   DIRECTORY = 0x10, ARCHIVE = 0x20;

// A file is opened by name; the name, as the system spells it in full
// (function 60h), is all that tells files apart, so it is kept for each
// handle this file opened, while it is open.  A DOS process has at most 20
// handles.
constexpr unsigned MAX_HANDLES = 20;
std::string opened_names[MAX_HANDLES];

// A directory cannot be opened on DOS; its File has this handle, so that it
// can be described and refused like any other file that is not regular.
constexpr std::intptr_t DIRECTORY_HANDLE = -2;

// The error code of a call that failed.  When a disk error was answered
// with "fail" (see on_interrupt), the code only says so, and the extended
// error (function 59h) gives the real one; that call changes DS, ES and
// BP, which are kept here.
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

// What tells one file from another: the drive and a 64-bit FNV-1a hash of
// its full name.
void identify(const std::string &full, FileInfo &info) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : full) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    info.device = static_cast<unsigned char>(full[0]);
    info.inode = hash;
}

int get_attributes(const std::string &path, unsigned &attributes) {
    DosRegisters r;
    r.ax = 0x4300;
    r.dx = offset_of(path.c_str());
    int error = call(r);
    attributes = r.cx;
    return error;
}

int set_attributes(const std::string &path, unsigned attributes) {
    DosRegisters r;
    r.ax = 0x4301;
    r.cx = static_cast<std::uint16_t>(attributes);
    r.dx = offset_of(path.c_str());
    return call(r);
}

int rename_name(const std::string &from, const std::string &to) {
    DosRegisters r;
    r.ax = 0x5600;
    r.dx = offset_of(from.c_str());
    r.di = offset_of(to.c_str());
    return call(r);
}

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

// Keeps the full name of a file just opened with `handle`.
int note_opened(const std::string &path, std::uint16_t handle, File &file) {
    file.handle = handle;
    if (handle >= MAX_HANDLES) {
        close_file(file);
        return TOO_MANY_OPEN_FILES;
    }
    if (int error = full_name(path, opened_names[handle])) {
        close_file(file);
        return error;
    }
    return 0;
}

int close_handle(std::uint16_t handle) {
    if (handle < MAX_HANDLES)
        opened_names[handle].clear();
    DosRegisters r;
    r.ax = 0x3e00;
    r.bx = handle;
    return call(r);
}

int holds;
void (*interrupt_cleanup)();

// DOS would write the directory entry of a file still open when it is
// closed, even after the file was deleted, so the cleanup comes after every
// file is closed.
void take_interruption() {
    if (!dos_break_pressed || holds > 0 || interrupt_cleanup == nullptr)
        return;
    dos_break_pressed = false;
    for (std::uint16_t handle = 0; handle < MAX_HANDLES; ++handle)
        if (!opened_names[handle].empty())
            close_handle(handle);
    interrupt_cleanup();
    std::exit(1);
}

std::uint16_t offset_of_code(void (*function)()) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(function));
}

// Deletes a name.  As on other systems, a name goes however its file may
// be written: read-only keeps a file from being deleted on DOS, so it is
// taken off first.  A directory is never deleted, and never taken for a
// missing name, as some systems report it.
int delete_name(const std::string &path) {
    DosRegisters r;
    r.ax = 0x4100;
    r.dx = offset_of(path.c_str());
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
    r.dx = offset_of(path.c_str());
    return call(r);
}

}  // namespace

// Interrupt handlers, reached through the vectors set in on_interrupt().
// In a .COM program CS is the data segment too.  A disk error is answered
// with "fail", so that the call that met it returns an error instead of
// DOS asking the user, or ending the program half-way through a
// replacement.
asm(R"(
    .text
    .globl dos_break_handler, dos_critical_error_handler
dos_break_handler:
    movb $1, %cs:dos_break_pressed
    iretw
dos_critical_error_handler:
    movb $3, %al
    iretw
)");

int open_for_reading(const std::string &path, File &file) {
    if (has_wildcard(path))
        return FILE_NOT_FOUND;
    DosRegisters r;
    r.ax = 0x3d00;
    r.dx = offset_of(path.c_str());
    if (int error = call(r)) {
        unsigned attributes = 0;
        if (get_attributes(path, attributes) == 0 && (attributes & DIRECTORY)) {
            file.handle = DIRECTORY_HANDLE;
            return 0;
        }
        return error;
    }
    return note_opened(path, r.ax, file);
}

int open_current_directory(Directory &directory) {
    DosRegisters r;
    r.ax = 0x1900;
    call(r);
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
    std::string path = path_in(directory, name);
    if (has_wildcard(path))
        return FILE_NOT_FOUND;
    DosRegisters r;
    r.ax = 0x5b00;
    r.cx = 0;  // no attributes: a plain file
    r.dx = offset_of(path.c_str());
    if (int error = call(r))
        return error;
    return note_opened(path, r.ax, file);
}

int read_some(File &file, char *buffer, std::size_t room, std::size_t &got) {
    take_interruption();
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
    take_interruption();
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

int copy_in_system(File &, File &, bool &copied) {
    copied = false;
    return 0;
}

// DOS renames by name only, so an open file is never moved.
int move_open_file(File &, const Directory &, const std::string &,
                   bool &moved) {
    moved = false;
    return 0;
}

// Function 68h commits a file (DOS 3.3 and later); before that, closing a
// duplicate of the handle does the same.
int flush_to_disk(File &file) {
    take_interruption();
    DosRegisters r;
    r.ax = 0x6800;
    r.bx = handle_of(file);
    int error = call(r);
    if (error != 1)  // 1: no such function
        return error;
    r.ax = 0x4500;
    r.bx = handle_of(file);
    if ((error = call(r)))
        return error;
    return close_handle(r.ax);
}

int close_file(File &file) {
    std::intptr_t handle = file.handle;
    file.handle = -1;
    if (handle == DIRECTORY_HANDLE)
        return 0;
    return close_handle(static_cast<std::uint16_t>(handle));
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
    unsigned attributes = 0;
    if (int error = get_attributes(full, attributes))
        return error;
    info.mode = attributes;
    return 0;
}

// The directory search (functions 4Eh and 1Ah) gives what describe() takes
// from an open file.
int describe_name(const Directory &directory, const std::string &name,
                  bool &exists, FileInfo &info) {
    exists = false;
    info = FileInfo{};
    std::string path = path_in(directory, name);
    if (has_wildcard(path))
        return 0;

    struct [[gnu::packed]] {
        char reserved[21];
        std::uint8_t attributes;
        std::uint16_t time, date;
        std::uint32_t size;
        char name[13];
    } found;
    DosRegisters r;
    r.ax = 0x1a00;
    r.dx = offset_of(&found);
    call(r);
    r.ax = 0x4e00;
    r.cx = HIDDEN | SYSTEM | DIRECTORY;
    r.dx = offset_of(path.c_str());
    if (int error = call(r))
        return error == FILE_NOT_FOUND || error == NO_MORE_FILES ? 0 : error;
    exists = true;
    info.regular = !(found.attributes & DIRECTORY);
    info.mode = found.attributes;
    info.size = found.size;
    info.modified = info.changed =
        (static_cast<long long>(found.date) << 16) | found.time;
    std::string full;
    if (int error = full_name(path, full))
        return error;
    identify(full, info);
    return 0;
}

// The new file gets the target's attributes, and is marked as changed since
// the last backup, as every new file is.  Read-only is kept too: DOS does
// not hold it against a rename, and delete_name() takes it off.
int keep_access(File &, File &to, const FileInfo &info, const char *&what) {
    what = "attributes";
    unsigned kept = info.mode & (READ_ONLY | HIDDEN | SYSTEM);
    if (kept == 0)
        return 0;
    return set_attributes(opened_names[handle_of(to)], kept | ARCHIVE);
}

namespace {

// The name the original takes while the new file moves in: VANTOLD.0
// upwards, one that is free, for a file of that name may hold the original
// of a run that was cut off.
int name_for_original(const Directory &directory, std::string &name) {
    for (unsigned number = 0; number < 1000; ++number) {
        name = "VANTOLD." + std::to_string(number);
        bool exists = false;
        FileInfo info;
        if (int error = describe_name(directory, name, exists, info))
            return error;
        if (!exists)
            return 0;
    }
    return ERROR_EXISTS;
}

// What replace() could not undo, for error_text(): the code it returns
// then is the system's code with one of these bits added.
constexpr int ORIGINAL_NOT_BACK = 0x1000, RESULT_NOT_BACK = 0x2000;
std::string original_left_as;

}  // namespace

// DOS cannot rename over a name that exists.  So the target goes to a name
// of its own first, the new file takes the target's name, and only then is
// the original deleted; at every moment one of the names holds the whole
// message.  A step that fails undoes the ones before it.
int replace(const Directory &directory, const std::string &from,
            const std::string &to) {
    std::string old_name;
    if (int error = name_for_original(directory, old_name))
        return error;
    std::string target = path_in(directory, to);
    std::string original = path_in(directory, old_name);
    std::string result = path_in(directory, from);

    if (int error = rename_name(target, original))
        return error;
    int error = rename_name(result, target);
    if (error == 0) {
        if ((error = delete_name(original)) == 0)
            return 0;
        if (rename_name(target, result) != 0) {
            original_left_as = original;
            return RESULT_NOT_BACK | error;
        }
    }
    if (rename_name(original, target) != 0) {
        original_left_as = original;
        return ORIGINAL_NOT_BACK | error;
    }
    return error;
}

// Function 0Dh writes every buffer DOS holds, directory sectors included.
int flush_directory(const Directory &) {
    DosRegisters r;
    r.ax = 0x0d00;
    return call(r);
}

int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok) {
    int error = delete_name(path_in(directory, name));
    return error == FILE_NOT_FOUND && missing_ok ? 0 : error;
}

// Vectors 23h (Ctrl+C) and 24h (disk errors) point into this program until
// it ends; DOS puts the old ones back then, from the program segment prefix.
int on_interrupt(void (*cleanup)()) {
    interrupt_cleanup = cleanup;
    DosRegisters r;
    r.ax = 0x2523;
    r.dx = offset_of_code(dos_break_handler);
    call(r);
    r.ax = 0x2524;
    r.dx = offset_of_code(dos_critical_error_handler);
    call(r);
    return 0;
}

void hold_interrupts() { ++holds; }

void release_interrupts() {
    --holds;
    take_interruption();
}

// The segment of the program segment prefix (function 62h).
unsigned long process_id() {
    DosRegisters r;
    r.ax = 0x6200;
    call(r);
    return r.bx;
}

char *memory_for_the_run(std::size_t size) { return new char[size]; }

std::string error_text(int error) {
    if (error & ORIGINAL_NOT_BACK)
        return error_text(error & ~ORIGINAL_NOT_BACK) +
               "; the original could not be renamed back and is " +
               original_left_as;
    if (error & RESULT_NOT_BACK)
        return error_text(error & ~RESULT_NOT_BACK) +
               "; the result could not be moved out again, so it is in place" +
               " and the original is " + original_left_as;
    switch (error) {
    case 1: return "Invalid function";
    case FILE_NOT_FOUND: return "File not found";
    case 3: return "Path not found";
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
    case DISK_FULL: return "Insufficient disk space";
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

// Stand-ins for the calls of the work file's turn, until this layer has
// its own: DOS runs one program at a time, so no run is ever live but
// this one, and it has no owners of files.
namespace platform {

int rename_name(const Directory &directory, const std::string &from,
                const std::string &to) {
    // DOS itself never renames over an existing name, and says "access
    // denied" when asked to.
    int error = rename_name(path_in(directory, from), path_in(directory, to));
    bool exists = false;
    FileInfo info;
    if (error == ACCESS_DENIED &&
        describe_name(directory, to, exists, info) == 0 && exists)
        return ERROR_EXISTS;
    return error;
}

int held_by_live_run(const Directory &, const std::string &, bool &live) {
    live = false;
    return 0;
}

void pause_for(unsigned) {}

long long user_id() { return -1; }

int replace(const Directory &directory, const std::string &from,
            const std::string &to, bool &replaced) {
    int error = replace(directory, from, to);
    replaced = error == 0 || (error & RESULT_NOT_BACK) != 0;
    return error;
}

}  // namespace platform

// No other program runs meanwhile, so none can write the target.
int platform::watch_for_writers(File &, bool &writing) {
    writing = false;
    return 0;
}
bool platform::writer_came() { return false; }

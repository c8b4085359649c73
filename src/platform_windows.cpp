// The platform layer for Windows.
//
// The rest of the tool keeps paths as UTF-8 text; here they become UTF-16
// for the wide ("W") system calls, so a name in any script works, and an
// absolute path goes to the system in its \\?\ form, so a path of any
// length works.  Files are read and written through system handles, which
// know nothing of text mode: no line end is translated and 0x1A is a byte
// like any other.  Error numbers are the system's own (GetLastError).
//
// Windows cannot lock a directory, so runs take turns by the work file
// itself: a run holds every file it makes open, shared with nobody, until
// the file is gone or has taken the target's place.  While it does, no
// other program can read it, write it, rename it or remove it, and another
// run waits.
#include "platform_windows.h"

#include <sddl.h>

#include <algorithm>
#include <cwchar>

namespace platform {

const int ERROR_EXISTS = ERROR_FILE_EXISTS;
const int ERROR_NO_MEMORY = ERROR_NOT_ENOUGH_MEMORY;

namespace {

// The largest transfer handed to one ReadFile or WriteFile call.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

// A byte far past the end of any work file, locked while a run holds the
// file.  Where another system's share modes are not seen (another machine
// on some network file systems, another wine installation), a byte-range
// lock still is.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

// How long a run waits between two looks at a work file that another run
// holds, at most.
constexpr DWORD LONGEST_PAUSE_MS = 500;

}  // namespace

// The system has two names for "that name is taken"; the tool tests for one.
int last_error() {
    DWORD error = GetLastError();
    return static_cast<int>(error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS
                                                          : error);
}

std::string to_utf8(const wchar_t *text, int length) {
    if (length == 0)
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0,
                                   nullptr, nullptr);
    std::string result(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size,
                        nullptr, nullptr);
    return result;
}

int to_wide(const std::string &text, std::wstring &wide) {
    wide.clear();
    if (text.empty())
        return 0;
    int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   length, nullptr, 0);
    if (size == 0)
        return last_error();
    wide.resize(static_cast<std::size_t>(size));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length,
                        wide.data(), size);
    return 0;
}

namespace {

bool is_missing(int error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool starts_with(const std::wstring &text, const wchar_t *prefix) {
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The path as the system takes it whatever its length: made absolute the
// way the system itself would, then given the \\?\ prefix, under which the
// system looks at no length limit and takes the path literally.  Devices
// (\\.\NUL) stay as they are.
int system_path(const std::string &path, std::wstring &wide) {
    if (int error = to_wide(path, wide))
        return error;
    if (wide.empty() || starts_with(wide, L"\\\\?\\") ||
        starts_with(wide, L"\\\\.\\")) {
        std::replace(wide.begin(), wide.end(), L'/', L'\\');
        return 0;
    }
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD length = size == 0 ? 0
                             : GetFullPathNameW(wide.c_str(), size,
                                                full.data(), nullptr);
    if (length == 0 || length >= size)
        return last_error();
    full.resize(length);
    if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\"))
        wide = full;
    else if (starts_with(full, L"\\\\"))
        wide = L"\\\\?\\UNC\\" + full.substr(2);
    else
        wide = L"\\\\?\\" + full;
    return 0;
}

int open_handle(const std::string &path, DWORD access, DWORD share,
                DWORD disposition, DWORD flags, HANDLE &handle) {
    std::wstring wide;
    if (int error = system_path(path, wide))
        return error;
    handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                         flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? last_error() : 0;
}

constexpr DWORD SHARE_ALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path of `name` in `directory`: Windows opens files by path, so the
// directory keeps the path it was opened by.
std::string path_in(const Directory &directory, const std::string &name) {
    return directory.path.empty() ? name : directory.path + "\\" + name;
}

long long time_of(const LARGE_INTEGER &time) { return time.QuadPart; }

}  // namespace

// The file's type, identity, size, times and read-only attribute, and all
// its attributes for the caller that wants them.  Windows keeps no access
// bits, so `mode` stays 0.
int identify(HANDLE handle, FileInfo &info, DWORD *attributes) {
    BY_HANDLE_FILE_INFORMATION about;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &about) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                      sizeof basic))
        return last_error();
    info.regular = !(about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    info.read_only = about.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    if (attributes != nullptr)
        *attributes = about.dwFileAttributes;
    info.device = about.dwVolumeSerialNumber;
    info.inode = (std::uint64_t{about.nFileIndexHigh} << 32) |
                 about.nFileIndexLow;
    info.size = (std::uint64_t{about.nFileSizeHigh} << 32) | about.nFileSizeLow;
    info.modified = time_of(basic.LastWriteTime);
    // The change time moves with every change to the file, its attributes
    // and its name included.
    info.changed = time_of(basic.ChangeTime);
    return 0;
}

int set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                      sizeof basic)
               ? 0
               : last_error();
}

namespace {

// Has the file go as soon as its last handle closes.
int remove_when_closed(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo,
                                      &disposition, sizeof disposition)
               ? 0
               : last_error();
}

// Locks the work file's lock byte; false when another process holds it.
bool lock_byte(HANDLE handle) {
    OVERLAPPED at = {};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                      0, 1, 0, &at) ||
           GetLastError() != ERROR_LOCK_VIOLATION;
}

// The files this process made: each stays open, shared with nobody, until
// its name is removed or takes another file's place, even after the rest
// of the tool has closed it.  So no other run can take its name in between,
// and the interruption cleanup removes it through its handle, which is the
// only way while it is open.  A process makes a few files.
struct MadeFile {
    std::wstring path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};
MadeFile made_files[4];

MadeFile *made_file(const std::wstring &path) {
    for (MadeFile &made : made_files)
        if (made.handle != INVALID_HANDLE_VALUE && made.path == path)
            return &made;
    return nullptr;
}

// The entry of the file open on `handle`; for INVALID_HANDLE_VALUE, a
// free entry.
MadeFile *made_by(HANDLE handle) {
    for (MadeFile &made : made_files)
        if (made.handle == handle)
            return &made;
    return nullptr;
}

int forget(MadeFile &made) {
    HANDLE handle = made.handle;
    made.handle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) ? 0 : last_error();
}

// A security descriptor for a file of this run: its user may do anything
// with it, other users' runs may only see that it is there and remove it
// once it is stale, and the directory's rights do not reach it.
int private_security(SECURITY_ATTRIBUTES &security) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return last_error();
    alignas(TOKEN_USER) char buffer[256];
    DWORD size = 0;
    BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer,
                                   &size);
    int error = got ? 0 : last_error();
    CloseHandle(token);
    if (error)
        return error;
    wchar_t *user = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid,
                                &user))
        return last_error();
    // FA: all access for this user; 0x00110080: DELETE, SYNCHRONIZE and
    // FILE_READ_ATTRIBUTES for everyone.
    std::wstring text = L"D:P(A;;FA;;;" + std::wstring(user) +
                        L")(A;;0x00110080;;;WD)";
    LocalFree(user);
    security = {sizeof security, nullptr, FALSE};
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(
               text.c_str(), SDDL_REVISION_1, &security.lpSecurityDescriptor,
               nullptr)
               ? 0
               : last_error();
}

// What a look at another run's work file found.  A file on its way out
// (removed by its run, which has not yet closed it) refuses every open for
// that moment, as a file that this process may not remove does for good.
enum class Found { NOTHING, STALE, HELD, REFUSED };

// Looks at the file `path` that this process did not make, and removes it
// if no live run holds it.  A read-only one loses the attribute first,
// which the system requires of a file it removes.
int remove_if_stale(const std::wstring &path, Found &found) {
    found = Found::NOTHING;
    // A link is removed itself, never what it points to.
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    DWORD access = GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES;
    HANDLE handle = CreateFileW(path.c_str(), access, 0, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    // Another user's run grants others no more than its removal.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        access = DELETE | FILE_READ_ATTRIBUTES;
        handle = CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                             flags, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        int error = last_error();
        if (error == ERROR_SHARING_VIOLATION)
            found = Found::HELD;
        else if (error == ERROR_ACCESS_DENIED)
            found = Found::REFUSED;
        return is_missing(error) || found != Found::NOTHING ? 0 : error;
    }
    if ((access & GENERIC_READ) && !lock_byte(handle)) {
        CloseHandle(handle);
        found = Found::HELD;
        return 0;
    }
    found = Found::STALE;
    FileInfo info;
    DWORD attributes = 0;
    int error = identify(handle, info, &attributes);
    // A directory is never a stale work file; the system refuses to remove
    // one by a file's name too.
    if (error == 0 && !info.regular)
        error = ERROR_ACCESS_DENIED;
    if (error == 0 && (attributes & FILE_ATTRIBUTE_READONLY))
        error = set_attributes(handle, attributes & ~FILE_ATTRIBUTE_READONLY);
    if (error == 0)
        error = remove_when_closed(handle);
    if (!CloseHandle(handle) && error == 0)
        error = last_error();
    return error;
}

}  // namespace

// Defined further down, beside the services it serves.
int resolve_links(const std::string &path, std::string &resolved);

int open_for_reading(const std::string &path, File &file) {
    // Others may read the file meanwhile, but neither write it, nor rename
    // it, nor remove it.  Backup semantics let a directory open too, so
    // that the caller can look at its type and refuse it by name rather
    // than fail to find it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    int error = open_handle(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS |
                                FILE_FLAG_SEQUENTIAL_SCAN,
                            handle);
    if (error == 0)
        file.handle = reinterpret_cast<std::intptr_t>(handle);
    return error;
}

int open_current_directory(Directory &directory) {
    // The system holds the current directory open for the process, and
    // runs take their turns by the work file (see create_exclusive).
    directory.path.clear();
    return 0;
}

int open_directory_of(const std::string &path, Directory &directory,
                      std::string &name) {
    std::string resolved;
    if (int error = resolve_links(path, resolved))
        return error;
    // The resolved path is a whole one, "\\?\C:\dir\name", so its last
    // separator parts the directory from the name.
    std::string::size_type separator = resolved.find_last_of('\\');
    directory.path = resolved.substr(0, separator);
    name = resolved.substr(separator + 1);
    return 0;
}

int create_exclusive(const Directory &directory, const std::string &name,
                     File &file) {
    // CREATE_NEW fails on any existing name, a link included.  The file is
    // shared with nobody: it is this run's until it is gone, and its lock
    // byte says so where share modes are not seen.
    std::wstring path;
    if (int error = system_path(path_in(directory, name), path))
        return error;
    MadeFile *slot = made_by(INVALID_HANDLE_VALUE);
    if (slot == nullptr)
        return ERROR_TOO_MANY_OPEN_FILES;
    SECURITY_ATTRIBUTES security;
    if (int error = private_security(security))
        return error;
    HANDLE handle = CreateFileW(
        path.c_str(),
        GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, 0,
        &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    int error = handle == INVALID_HANDLE_VALUE ? last_error() : 0;
    LocalFree(security.lpSecurityDescriptor);
    if (error)
        return error;
    lock_byte(handle);
    hold_interrupts();
    slot->path = path;
    slot->handle = handle;
    release_interrupts();
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    return 0;
}

int rewind(File &file) {
    LARGE_INTEGER start = {};
    return SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN)
               ? 0
               : last_error();
}

int read_some(File &file, char *buffer, std::size_t room, std::size_t &got) {
    DWORD n = 0;
    if (!ReadFile(handle_of(file), buffer,
                  static_cast<DWORD>(std::min(room, MAX_TRANSFER)), &n,
                  nullptr))
        return last_error();
    got = n;
    return 0;
}

int write_all(File &file, const char *data, std::size_t size) {
    while (size > 0) {
        DWORD n = 0;
        if (!WriteFile(handle_of(file), data,
                       static_cast<DWORD>(std::min(size, MAX_TRANSFER)), &n,
                       nullptr))
            return last_error();
        if (n == 0)
            return ERROR_WRITE_FAULT;
        data += n;
        size -= n;
    }
    return 0;
}

int copy_in_system(File &, File &, bool &copied) {
    // Windows offers no copy between two open handles; the caller copies.
    copied = false;
    return 0;
}

namespace {

// Renames the open file to `path` through its handle.
int rename_handle(HANDLE handle, const std::wstring &path, bool replace) {
    std::size_t bytes = path.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = replace;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(path.begin(), path.end(), rename->FileName);
    rename->FileName[path.size()] = L'\0';
    return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size()))
               ? 0
               : last_error();
}

}  // namespace

int move_open_file(File &file, const Directory &to_directory,
                   const std::string &to, bool &moved) {
    moved = false;
    std::wstring path;
    if (int error = system_path(path_in(to_directory, to), path))
        return error;
    // A rename by handle moves this very file, whatever now bears its old
    // name, and never over an existing one.
    int error = rename_handle(handle_of(file), path, false);
    if (error == ERROR_NOT_SAME_DEVICE)
        return 0;
    if (error)
        return error;
    moved = true;
    hold_interrupts();
    if (MadeFile *made = made_by(handle_of(file)))
        made->path = path;
    release_interrupts();
    return 0;
}

int flush_to_disk(File &file) {
    return FlushFileBuffers(handle_of(file)) ? 0 : last_error();
}

int close_file(File &file) {
    HANDLE handle = handle_of(file);
    file.handle = -1;
    // A file this process made stays open until its name goes.
    if (made_by(handle) != nullptr)
        return 0;
    return CloseHandle(handle) ? 0 : last_error();
}

int describe(File &file, FileInfo &info) {
    info = FileInfo{};
    // Devices (NUL, CON), pipes and the like are no regular files.
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(handle_of(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return last_error();
    if (type != FILE_TYPE_DISK)
        return 0;
    return identify(handle_of(file), info);
}

int describe_name(const Directory &directory, const std::string &name,
                  bool &exists, FileInfo &info) {
    exists = false;
    info = FileInfo{};
    // A look at the attributes alone is open to every sharing mode, the
    // work file of a live run's included.
    HANDLE handle = INVALID_HANDLE_VALUE;
    int error = open_handle(path_in(directory, name), FILE_READ_ATTRIBUTES,
                            SHARE_ALL, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS |
                                FILE_FLAG_OPEN_REPARSE_POINT,
                            handle);
    if (error)
        return is_missing(error) ? 0 : error;
    exists = true;
    error = identify(handle, info);
    CloseHandle(handle);
    return error;
}

// The path by which `handle` is open now, in the \\?\ form.
int path_of(HANDLE handle, std::wstring &path) {
    // A buffer too small gets the size it needs, which wine tells short of
    // its prefix; so the buffer grows until the path fits.
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(
            handle, path.data(), static_cast<DWORD>(path.size()),
            FILE_NAME_NORMALIZED);
        if (length == 0)
            return last_error();
        if (length < path.size()) {
            path.resize(length);
            return 0;
        }
        path.resize(std::max<std::size_t>(length, path.size()) + MAX_PATH);
    }
}

int resolve_links(const std::string &path, std::string &resolved) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (int error = open_handle(path, FILE_READ_ATTRIBUTES, SHARE_ALL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                handle))
        return error;
    std::wstring name;
    int error = path_of(handle, name);
    CloseHandle(handle);
    // Wine tells no path longer than MAX_PATH here, and sees no links
    // either: the path as given serves.
    if (error == ERROR_MORE_DATA)
        error = system_path(path, name);
    if (error == 0)
        resolved = to_utf8(name.data(), static_cast<int>(name.size()));
    return error;
}

int replace(const Directory &directory, const std::string &from,
            const std::string &to) {
    std::wstring wide_from, wide_to;
    if (int error = system_path(path_in(directory, from), wide_from))
        return error;
    if (int error = system_path(path_in(directory, to), wide_to))
        return error;
    // One rename of the directory entry: `to` names the old file or the new
    // one at every moment.  The new file still held moves by its handle,
    // whatever bears its name, and its flush then waits for the rename to
    // reach the disk.
    int error = 0;
    hold_interrupts();
    if (MadeFile *made = made_file(wide_from)) {
        error = rename_handle(made->handle, wide_to, true);
        if (error == 0 && !FlushFileBuffers(made->handle))
            error = last_error();
        if (error == 0)
            error = forget(*made);
    } else if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                            MOVEFILE_REPLACE_EXISTING |
                                MOVEFILE_WRITE_THROUGH)) {
        error = last_error();
    }
    release_interrupts();
    return error;
}

int flush_directory(const Directory &) {
    // replace() has already waited for the rename to reach the disk.
    return 0;
}

int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok) {
    std::wstring path;
    if (int error = system_path(path_in(directory, name), path))
        return error;
    // A file of this run goes through its handle, as its last handle
    // closes: this is also the interruption cleanup's way.
    hold_interrupts();
    MadeFile *made = made_file(path);
    int error = 0;
    if (made != nullptr) {
        error = remove_when_closed(made->handle);
        if (error == 0)
            error = forget(*made);
    }
    release_interrupts();
    if (made != nullptr)
        return error;
    // Any other file under the name is another run's: one that a live run
    // holds is waited for, then removed once it is stale.
    int refusals = 0;
    for (DWORD pause = 10;; pause = std::min(pause * 2, LONGEST_PAUSE_MS)) {
        Found found;
        if (int error = remove_if_stale(path, found))
            return error;
        if (found == Found::STALE)
            return 0;
        if (found == Found::NOTHING)
            return missing_ok ? 0 : ERROR_FILE_NOT_FOUND;
        // The interruption cleanup never waits for another run.
        if (cleaning_up || (found == Found::REFUSED && ++refusals == 10))
            return found == Found::HELD ? ERROR_SHARING_VIOLATION
                                        : ERROR_ACCESS_DENIED;
        Sleep(pause);
    }
}

}  // namespace platform

// Stand-ins for the calls of the work file's turn, until this layer has
// its own: a rename that never replaces, no wait for a live run (the
// removal of a held file already waits), and no owners of files.
namespace platform {

int rename_name(const Directory &directory, const std::string &from,
                const std::string &to) {
    std::wstring wide_from, wide_to;
    if (int error = system_path(path_in(directory, from), wide_from))
        return error;
    if (int error = system_path(path_in(directory, to), wide_to))
        return error;
    // A file this run made is shared with nobody, so it moves by its handle.
    hold_interrupts();
    int error = 0;
    if (MadeFile *made = made_file(wide_from)) {
        error = rename_handle(made->handle, wide_to, false);
        if (error == 0)
            made->path = wide_to;
    } else if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), 0)) {
        error = last_error();
    }
    release_interrupts();
    return error;
}

int held_by_live_run(const Directory &, const std::string &, bool &live) {
    live = false;
    return 0;
}

void pause_for(unsigned milliseconds) { Sleep(milliseconds); }

long long user_id() { return -1; }

int replace(const Directory &directory, const std::string &from,
            const std::string &to, bool &replaced) {
    int error = replace(directory, from, to);
    replaced = error == 0;
    return error;
}

}  // namespace platform

// The target is opened shared with readers only, so no writer gets in.
int platform::watch_for_writers(File &, bool &writing) {
    writing = false;
    return 0;
}
bool platform::writer_came() { return false; }

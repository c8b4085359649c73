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
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace platform {

const int ERROR_EXISTS = ERROR_FILE_EXISTS;
const int ERROR_NO_MEMORY = ERROR_NOT_ENOUGH_MEMORY;

namespace {

// The largest transfer handed to one ReadFile or WriteFile call.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

// Attributes a file carries that the result keeps.  Read-only is refused
// before the run begins; the archive attribute stays set, as the system sets
// it on every file written, so that a backup sees the change.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A byte far past the end of any work file, locked while a run holds the
// file.  Where another system's share modes are not seen (another machine
// on some network file systems, another wine installation), a byte-range
// lock still is.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

// How long a run waits between two looks at a work file that another run
// holds, at most.
constexpr DWORD LONGEST_PAUSE_MS = 500;

HANDLE handle_of(const File &file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

// The system has two names for "that name is taken"; the tool tests for one.
int last_error() {
    DWORD error = GetLastError();
    return static_cast<int>(error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS
                                                          : error);
}

bool is_missing(int error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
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
                DWORD disposition, DWORD flags, HANDLE &handle,
                SECURITY_ATTRIBUTES *security = nullptr) {
    std::wstring wide;
    if (int error = system_path(path, wide))
        return error;
    handle = CreateFileW(wide.c_str(), access, share, security, disposition,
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

// The file's type, identity, size, times and read-only attribute, and all
// its attributes for the caller that wants them.  Windows keeps no access
// bits, so `mode` stays 0.
int identify(HANDLE handle, FileInfo &info, DWORD *attributes = nullptr) {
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

// Has the file go as soon as its last handle closes.
int remove_when_closed(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo,
                                      &disposition, sizeof disposition)
               ? 0
               : last_error();
}

// Whether another process holds a lock on the work file's lock byte.
bool lock_byte(HANDLE handle, bool &held_elsewhere) {
    OVERLAPPED at = {};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    held_elsewhere = false;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, 1, 0, &at))
        return true;
    held_elsewhere = GetLastError() == ERROR_LOCK_VIOLATION;
    return false;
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

// Set once the interruption cleanup has begun.
bool cleaning_up = false;

MadeFile *made_file(const std::wstring &path) {
    for (MadeFile &made : made_files)
        if (made.handle != INVALID_HANDLE_VALUE && made.path == path)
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
    bool held_elsewhere = false;
    if ((access & GENERIC_READ) && !lock_byte(handle, held_elsewhere) &&
        held_elsewhere) {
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

// Defined further down, beside the services they serve.
int resolve_links(const std::string &path, std::string &resolved);
std::string directory_of(const std::string &path);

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
    directory.path = directory_of(resolved);
    std::string::size_type separator = resolved.find_last_of("/\\");
    name = separator == std::string::npos ? resolved
                                          : resolved.substr(separator + 1);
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
    MadeFile *slot = nullptr;
    for (MadeFile &made : made_files)
        if (made.handle == INVALID_HANDLE_VALUE)
            slot = &made;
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
    bool held_elsewhere = false;
    lock_byte(handle, held_elsewhere);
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

int move_open_file(File &file, const Directory &, const std::string &,
                   const Directory &to_directory, const std::string &to,
                   bool &moved) {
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
        return error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error;
    moved = true;
    hold_interrupts();
    for (MadeFile &made : made_files)
        if (made.handle == handle_of(file))
            made.path = path;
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
    for (const MadeFile &made : made_files)
        if (made.handle == handle)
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
                  bool &exists, FileInfo &info, bool &is_link) {
    exists = false;
    is_link = false;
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
    DWORD attributes = 0;
    error = identify(handle, info, &attributes);
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (error == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                         sizeof tag))
            is_link = IsReparseTagNameSurrogate(tag.ReparseTag);
        else
            error = last_error();
    }
    CloseHandle(handle);
    return error;
}

namespace {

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

// Copies the named stream `stream` (":name:$DATA") of the file at `from`
// to the file at `to`.  Both names are held by open handles that share no
// removal or renaming, so each still names the file it named.
int copy_stream(const std::wstring &from, const std::wstring &to,
                const std::wstring &stream) {
    HANDLE in = CreateFileW((from + stream).c_str(), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return last_error();
    HANDLE out = CreateFileW((to + stream).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
    int error = out == INVALID_HANDLE_VALUE ? last_error() : 0;
    char buffer[16 * 1024];
    while (error == 0) {
        DWORD got = 0, put = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr))
            error = last_error();
        else if (got == 0)
            break;
        else if (!WriteFile(out, buffer, got, &put, nullptr))
            error = last_error();
        else if (put != got)
            error = ERROR_WRITE_FAULT;
    }
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE && !CloseHandle(out) && error == 0)
        error = last_error();
    return error;
}

// Gives `to` the named streams of `from`, such as the Zone.Identifier that
// marks a file from the Internet.  A file system without streams has none
// to give.
int keep_streams(HANDLE from, HANDLE to) {
    std::vector<char> list(4096);
    while (!GetFileInformationByHandleEx(from, FileStreamInfo, list.data(),
                                         static_cast<DWORD>(list.size()))) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER ||
            error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_CALL_NOT_IMPLEMENTED)
            return 0;
        if (error != ERROR_MORE_DATA || list.size() > (1u << 24))
            return static_cast<int>(error);
        list.resize(list.size() * 2);
    }
    std::wstring from_path, to_path;
    for (std::size_t at = 0;;) {
        auto *entry = reinterpret_cast<FILE_STREAM_INFO *>(&list[at]);
        std::wstring stream(entry->StreamName,
                            entry->StreamNameLength / sizeof(wchar_t));
        if (stream != L"::$DATA") {
            int error = from_path.empty() ? path_of(from, from_path) : 0;
            if (error == 0 && to_path.empty())
                error = path_of(to, to_path);
            if (error == 0)
                error = copy_stream(from_path, to_path, stream);
            if (error)
                return error;
        }
        if (entry->NextEntryOffset == 0)
            return 0;
        at += entry->NextEntryOffset;
    }
}

// Switches on the right to name any user as a file's owner, where the
// process holds it (as administrators do) without having it on.
bool may_name_any_owner() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES,
                          &token))
        return false;
    TOKEN_PRIVILEGES privileges = {1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    bool enabled =
        LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                              &privileges.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr,
                              nullptr) &&
        GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return enabled;
}

// Gives `to` the owner and the access control list of `from`.  The owner
// changes only where it differs, as only a privileged process may give a
// file another user's name.
int keep_security(HANDLE from, HANDLE to, const char *&what) {
    PSID owner = nullptr, own = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR wanted = nullptr, now = nullptr;
    what = "owner";
    DWORD error = GetSecurityInfo(from, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &wanted);
    if (error == ERROR_SUCCESS)
        error = GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                &own, nullptr, nullptr, nullptr, &now);
    if (error == ERROR_SUCCESS && !EqualSid(owner, own)) {
        error = SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                owner, nullptr, nullptr, nullptr);
        if (error == ERROR_INVALID_OWNER && may_name_any_owner())
            error = SetSecurityInfo(to, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION, owner,
                                    nullptr, nullptr, nullptr);
    }
    if (error == ERROR_SUCCESS) {
        // A list of the target's own is kept as its own; one that takes
        // its entries from the directory takes them from the same
        // directory again.
        what = "ACL";
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(wanted, &control, &revision);
        SECURITY_INFORMATION which =
            DACL_SECURITY_INFORMATION |
            (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
        error = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr,
                                dacl, nullptr);
    }
    LocalFree(wanted);
    LocalFree(now);
    return static_cast<int>(error);
}

}  // namespace

int keep_access(File &from, File &to, const FileInfo &, const char *&what) {
    what = "attributes";
    FileInfo info;
    DWORD wanted = 0, now = 0;
    int error = identify(handle_of(from), info, &wanted);
    if (error == 0)
        error = identify(handle_of(to), info, &now);
    if (error == 0)
        error = set_attributes(
            handle_of(to),
            (now & ~(KEPT_ATTRIBUTES | FILE_ATTRIBUTE_NORMAL)) |
                (wanted & KEPT_ATTRIBUTES));
    if (error)
        return error;
    what = "named streams";
    if (int error = keep_streams(handle_of(from), handle_of(to)))
        return error;
    return keep_security(handle_of(from), handle_of(to), what);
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

std::string directory_of(const std::string &path) {
    // A drive letter is not a directory name: "C:x" lies in the current
    // directory of drive C, and "C:\x" and "\x" in a root, which the tool
    // must not name with a bare trailing separator.
    std::string::size_type root = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    std::string::size_type separator = path.find_last_of("/\\");
    if (separator == std::string::npos || separator < root)
        return path.substr(0, root) + ".";
    if (separator == root)
        return path.substr(0, root + 1) + ".";
    return path.substr(0, separator);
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

namespace {

void (*interrupt_cleanup)() = nullptr;
CRITICAL_SECTION held_steps;

// Windows calls this on a thread of its own while the main thread goes on.
// Taking the held steps' lock for good stops the main thread at its next
// held step; the files are removed through their handles, so they go as
// the process ends, which it does at once.  Logging off and shutting down
// end a console program like Ctrl+C does.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
        event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    EnterCriticalSection(&held_steps);
    cleaning_up = true;
    interrupt_cleanup();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

int on_interrupt(void (*cleanup)()) {
    InitializeCriticalSection(&held_steps);
    interrupt_cleanup = cleanup;
    return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : last_error();
}

void hold_interrupts() {
    if (interrupt_cleanup != nullptr)
        EnterCriticalSection(&held_steps);
}

void release_interrupts() {
    if (interrupt_cleanup != nullptr)
        LeaveCriticalSection(&held_steps);
}

unsigned long process_id() { return GetCurrentProcessId(); }

std::string error_text(int error) {
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0,
        reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0)
        return "system error " + std::to_string(error);
    std::string result = to_utf8(text, static_cast<int>(length));
    LocalFree(text);
    // The system's texts end in a full stop and a line end; the tool's
    // message has its own.
    while (!result.empty() && std::string(" .\r\n").find(result.back()) !=
                                  std::string::npos)
        result.pop_back();
    return result;
}

void print(const char *format, ...) {
    char line[1024];
    std::string text;
    va_list args;
    va_start(args, format);
    int size = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (size < 0)
        return;
    if (static_cast<std::size_t>(size) < sizeof line) {
        text.assign(line, static_cast<std::size_t>(size));
    } else {
        text.resize(static_cast<std::size_t>(size) + 1);
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        text.pop_back();
    }
    // A console shows UTF-16 text whatever its code page; anything else
    // gets the UTF-8 bytes, each line end as CR LF through the C runtime.
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    std::wstring wide;
    if (GetConsoleMode(console, &mode) && to_wide(text, wide) == 0) {
        std::wstring lines;
        for (wchar_t c : wide)
            lines += c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
        std::fflush(stdout);
        const wchar_t *at = lines.data();
        DWORD left = static_cast<DWORD>(lines.size()), put = 0;
        while (left > 0 && WriteConsoleW(console, at, left, &put, nullptr) &&
               put > 0) {
            at += put;
            left -= put;
        }
        // What the console took is shown; what it refused from the start
        // goes the ordinary way, so that a failure is seen on stdout.
        if (left < lines.size())
            return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::vector<std::string> arguments(int argc, char **argv) {
    // The narrow arguments have already lost every letter outside the
    // system's code page; the wide command line still has them all.
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(to_utf8(wide[i], static_cast<int>(wcslen(wide[i]))));
    LocalFree(wide);
    return args;
}

}  // namespace platform

// The platform layer for Windows.  May call platform_windows.h alone.
//
// The rest of the tool keeps paths as UTF-8 text; here they become UTF-16
// for the wide ("W") system calls, so a name in any script works, and an
// absolute path goes to the system in its \\?\ form, so a path of any
// length works.  Files are read and written through system handles, which
// know nothing of text mode: no line end is translated and 0x1A is a byte
// like any other.  Error numbers are the system's own (GetLastError).
//
// Windows cannot lock a directory, so runs take turns by a file under the
// work file's name, which stays empty: the kept bytes go to a file of the
// run's own beside it (see create_turn).  A run holds every file it makes
// open until the file is gone or has taken the target's place, and locks
// a byte of it; another run sees the lock and waits.  Other programs may
// read such a file, but neither write it, rename it nor remove it.  The
// hold ends with the rename that gives the result the message's name, so
// that the message's name on it keeps no program out.
#include "platform_windows.h"

#include <sddl.h>

#include <algorithm>
#include <cstring>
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
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000, LOCK_OFFSET = 0;

// How long a rename over the target is tried again while another program
// has the target open, where the system cannot rename over an open file.
constexpr DWORD LONGEST_RENAME_WAIT_MS = 2000;

// The flags of a rename or a removal that asks for POSIX semantics: the
// name goes at once, even while other programs hold the file open
// (Windows 10 1709 and later, on NTFS).
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1, RENAME_POSIX_SEMANTICS = 0x2;
constexpr DWORD DISPOSITION_DELETE = 0x1, DISPOSITION_POSIX_SEMANTICS = 0x2;
// Their classes, which headers for older systems leave out.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Files this run makes are encrypted when the file it reads is, so that no
// byte of an encrypted message is ever written in the clear.
bool encrypt_made_files = false;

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

// Whether a call failed because this system or file system does not offer
// what it asked for.
bool not_offered(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_LEVEL;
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

// The file's type, identity, size, times and read-only attribute.  Windows
// keeps no access bits, so `mode` stays 0.  The volume is asked for once,
// for the file id: wine asks its mount manager, in another process, at
// each look at a volume, which takes most of a millisecond; so the callers
// that want no identity ask for what they want alone.
int identify(HANDLE handle, FileInfo &info) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                      sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                      sizeof standard))
        return last_error();
    info.regular = !(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    info.read_only = basic.FileAttributes & FILE_ATTRIBUTE_READONLY;
    // The 128-bit file id is unique where the 64-bit index may not be
    // (ReFS); a system or file system that has none gives the index.
    FILE_ID_INFO id;
    BY_HANDLE_FILE_INFORMATION about;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        info.device = id.VolumeSerialNumber;
        std::memcpy(&info.inode, id.FileId.Identifier, sizeof info.inode);
        std::memcpy(&info.inode_high, id.FileId.Identifier + 8,
                    sizeof info.inode_high);
    } else if (not_offered(GetLastError()) &&
               GetFileInformationByHandle(handle, &about)) {
        info.device = about.dwVolumeSerialNumber;
        info.inode = (std::uint64_t{about.nFileIndexHigh} << 32) |
                     about.nFileIndexLow;
    } else {
        return last_error();
    }
    info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    info.modified = time_of(basic.LastWriteTime);
    // The change time moves with every change to the file, its attributes
    // and its name included.
    info.changed = time_of(basic.ChangeTime);
    return 0;
}

// The file's attributes alone, which cost no look at its volume.
int attributes_of(HANDLE handle, DWORD &attributes) {
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                      sizeof basic))
        return last_error();
    attributes = basic.FileAttributes;
    return 0;
}

// Closes a handle that wrote nothing (a look, a read, a rename, a token):
// no byte can be lost with it, so what the close returns is no news.
void close_unwritten(HANDLE handle) { (void)CloseHandle(handle); }

int set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                      sizeof basic)
               ? 0
               : last_error();
}

namespace {

// Has the file go as soon as its last handle closes; where the system
// offers it, its name goes at once, even while other programs hold it.
int remove_when_closed(HANDLE handle) {
    DWORD at_once = DISPOSITION_DELETE | DISPOSITION_POSIX_SEMANTICS;
    if (SetFileInformationByHandle(handle, DISPOSITION_INFO_EX, &at_once,
                                   sizeof at_once))
        return 0;
    if (!not_offered(GetLastError()))
        return last_error();
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo,
                                      &disposition, sizeof disposition)
               ? 0
               : last_error();
}

// The work file's lock byte, which a run holds as long as its turn.
OVERLAPPED lock_place() {
    OVERLAPPED at = {};
    at.Offset = LOCK_OFFSET;
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    return at;
}

int lock_byte(HANDLE handle) {
    OVERLAPPED at = lock_place();
    return LockFileEx(handle,
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      1, 0, &at)
               ? 0
               : last_error();
}

// Whether another process holds the lock byte of the file open on
// `handle`.  A file system without byte-range locks holds none.
bool lock_byte_held(HANDLE handle) {
    if (lock_byte(handle) != 0)
        return GetLastError() == ERROR_LOCK_VIOLATION;
    OVERLAPPED at = lock_place();
    (void)UnlockFileEx(handle, 0, 1, 0, &at);  // taken just now, by this handle
    return false;
}

// What a rename or a link through a handle is given: FILE_RENAME_INFO and
// FILE_LINK_INFORMATION alike, whose first member is the flags (for
// FileRenameInfoEx) or a BOOLEAN that says whether to replace an existing
// name.
std::vector<char> name_information(DWORD flags, const std::wstring &name) {
    struct NameInfo {
        DWORD flags;
        HANDLE root;
        DWORD length;
        WCHAR name[1];
    };
    std::size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(NameInfo) + bytes);
    auto *info = reinterpret_cast<NameInfo *>(buffer.data());
    info->flags = flags;
    info->root = nullptr;
    info->length = static_cast<DWORD>(bytes);
    std::copy(name.begin(), name.end(), info->name);
    info->name[name.size()] = L'\0';
    return buffer;
}

// Renames the open file to `path` through its handle.  `flags` are those of
// FileRenameInfoEx; `plain` asks for the older FileRenameInfo, with only
// the replace flag, which every system offers.
int rename_handle(HANDLE handle, const std::wstring &path, DWORD flags,
                  bool plain) {
    std::vector<char> rename = name_information(
        plain ? (flags & RENAME_REPLACE_IF_EXISTS ? TRUE : FALSE) : flags,
        path);
    return SetFileInformationByHandle(handle,
                                      plain ? FileRenameInfo : RENAME_INFO_EX,
                                      rename.data(),
                                      static_cast<DWORD>(rename.size()))
               ? 0
               : last_error();
}

// Renames the open file to `path`, never over an existing name.
int rename_open_file(HANDLE handle, const std::wstring &path) {
    return rename_handle(handle, path, 0, true);
}

HANDLE open_shared(const std::wstring &path, DWORD access);

// Why the system still refuses to rename over the file at `path`, which
// refused with `error` (access denied, or a sharing violation): where the
// run may remove that file, another program holds it open, and the answer
// is ERROR_SHARING_VIOLATION, whose words say so.
int refusal_of(const std::wstring &path, int error) {
    if (error == ERROR_SHARING_VIOLATION)
        return error;
    HANDLE handle = open_shared(path, DELETE);
    if (handle != INVALID_HANDLE_VALUE) {
        close_unwritten(handle);
        return ERROR_SHARING_VIOLATION;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION
                                                     : error;
}

// What the name `path` itself bears now; false when nothing.
bool describe_path(const std::wstring &path, FileInfo &info) {
    HANDLE handle = open_shared(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool described = identify(handle, info) == 0;
    close_unwritten(handle);
    return described;
}

// The run's hold on a target named like the work file (see
// lock_for_the_run), or none; and whether the target wants one.
HANDLE target_guard = INVALID_HANDLE_VALUE;
bool target_guarded = false;

// Lets go of the target's guard: where the system cannot rename over an
// open file, it refuses the rename over the target while the run itself
// holds it.
void let_go_of_target() {
    HANDLE guard = target_guard;
    target_guard = INVALID_HANDLE_VALUE;
    if (guard != INVALID_HANDLE_VALUE)
        close_unwritten(guard);
}

// Guards the target at `path` again, as lock_for_the_run did, for a pause
// between two tries of the rename over it: a run whose first look at its
// turn comes meanwhile takes it for a live run's, not for a stale work
// file.  Where another program's hold keeps the guard out, the pause goes
// unguarded; a target no longer the one read fails the next check anyway.
void guard_target_between_tries(const std::wstring &path) {
    if (!target_guarded || target_guard != INVALID_HANDLE_VALUE)
        return;
    HANDLE guard = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (guard == INVALID_HANDLE_VALUE)
        return;
    if (lock_byte(guard) == ERROR_LOCK_VIOLATION) {
        close_unwritten(guard);
        return;
    }
    target_guard = guard;
}

// Renames the open file over the file at `path`, which was `old` when the
// run read it.  With POSIX semantics the old file's readers keep reading
// it, under no name; without them the system refuses while any program
// has the old file open, so the rename is tried again for a short while.
// The program that holds it may be a writer: before each new try the file
// must still be `old`, unchanged, else its bytes are another program's,
// and ERROR_CHANGED_MEANWHILE says so.  (A look taken after the first
// refusal would miss bytes written between the caller's check and that
// refusal.)
int rename_over(HANDLE handle, const std::wstring &path, const FileInfo &old) {
    int error = rename_handle(handle, path,
                              RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS,
                              false);
    if (error == 0 || !not_offered(static_cast<DWORD>(error)))
        return error;
    FileInfo now;
    DWORD waited = 0;
    for (unsigned pause = FIRST_PAUSE_MS;; pause = next_pause(pause)) {
        error = rename_handle(handle, path, RENAME_REPLACE_IF_EXISTS, true);
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            return error;
        if (waited >= LONGEST_RENAME_WAIT_MS)
            return refusal_of(path, error);
        guard_target_between_tries(path);
        Sleep(pause);
        waited += pause;
        let_go_of_target();
        if (!describe_path(path, now) || !unchanged(old, now))
            return ERROR_CHANGED_MEANWHILE;
    }
}

// A name beside `path`, in its directory, that no other process can
// guess: where a file of the run's goes just before it is removed, so
// that its name is free at once, whoever still holds the file open.
// Empty where the system draws no random number.
std::wstring hidden_name_beside(const std::wstring &path) {
    std::uint64_t number = 0;
    if (random_number(number) != 0)
        return std::wstring();
    std::string hex = hex_digits(number);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L".vantrel-" +
           std::wstring(hex.begin(), hex.end());
}

// The run's holds on the files it made.  A file stays held, by the handle
// it was made with, from its making until its name is gone or has taken
// the target's place, whether or not the tool still uses that handle.
// The handle keeps the lock byte, and shares only reading: no other
// program writes into the file, whose bytes would go with it, nor renames
// or removes it, so the name the hold keeps bears the file until the run
// itself moves it, and the run acts on the file through the handle alone.
// `path` is the name the file bears, empty once none of the run's.  The
// list is the Windows side of the files the rest of the tool removes: it
// finds the hold by the name, and decides nothing.
struct Hold {
    std::wstring path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool in_use = false;  // the tool still has `handle` open as a File
    // Of the turn: the work file kept apart from it, which goes with it
    // where it still lies there.
    std::wstring apart;
};
Hold holds[4];

Hold *hold_of_name(const std::wstring &path) {
    for (Hold &held : holds)
        if (!held.path.empty() && held.path == path)
            return &held;
    return nullptr;
}

// The hold whose handle is `handle`, or a free entry for
// INVALID_HANDLE_VALUE.
Hold *hold_by(HANDLE handle) {
    for (Hold &held : holds)
        if (held.handle == handle &&
            (handle != INVALID_HANDLE_VALUE || held.path.empty()))
            return &held;
    return nullptr;
}

// Lets go of the file: a name held by nothing goes now, where the system
// removes a name only as the file's last handle closes.
int let_go(Hold &held) {
    HANDLE handle = held.handle;
    held.handle = INVALID_HANDLE_VALUE;
    held.in_use = false;
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    return CloseHandle(handle) ? 0 : last_error();
}

int remove_open_file(HANDLE handle);

// Removes the run's file through its hold, which then lets go of it
// unless the tool still uses it: the name the hold keeps is no longer the
// run's.
int remove_held(Hold &held) {
    int error = remove_open_file(held.handle);
    if (error == 0) {
        held.path.clear();
        if (!held.in_use)
            error = let_go(held);
    }
    return error;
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
    close_unwritten(token);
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
    (void)LocalFree(user);  // memory alone
    security = {sizeof security, nullptr, FALSE};
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(
               text.c_str(), SDDL_REVISION_1, &security.lpSecurityDescriptor,
               nullptr)
               ? 0
               : last_error();
}

// Makes a new file at `path`, private to this run, open for reading and
// writing, shared for reading only, with its lock byte held.  A name that
// the system still keeps for a removed file that another program holds
// open is taken, as any other existing name is.
int create_private(const std::wstring &path, DWORD flags, HANDLE &handle) {
    SECURITY_ATTRIBUTES security;
    if (int error = private_security(security))
        return error;
    if (encrypt_made_files)
        flags |= FILE_ATTRIBUTE_ENCRYPTED;
    handle = CreateFileW(
        path.c_str(),
        GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER,
        FILE_SHARE_READ, &security, CREATE_NEW, flags, nullptr);
    int error = handle == INVALID_HANDLE_VALUE ? last_error() : 0;
    (void)LocalFree(security.lpSecurityDescriptor);  // memory alone
    if (error == ERROR_ACCESS_DENIED &&
        (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
         GetLastError() == ERROR_ACCESS_DENIED))
        return ERROR_FILE_EXISTS;
    if (error)
        return error;
    // A system or volume without encryption may make the file plain; it
    // goes again before any byte is written to it.
    DWORD attributes = 0;
    if (encrypt_made_files &&
        (attributes_of(handle, attributes) != 0 ||
         !(attributes & FILE_ATTRIBUTE_ENCRYPTED))) {
        (void)remove_when_closed(handle);  // empty; the error below says why
        close_unwritten(handle);
        handle = INVALID_HANDLE_VALUE;
        return ERROR_ENCRYPTION_FAILED;
    }
    lock_byte(handle);
    return 0;
}

// Opens the file at `path` that this process did not make for `access`,
// sharing everything, so that no other program's hold on it stands in the
// way; a link is opened itself, never what it points to.
HANDLE open_shared(const std::wstring &path, DWORD access) {
    return CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

// Opens the name `path` itself, which is none of the run's, for `access`,
// sharing everything, to rename or remove it.
int open_name(const std::wstring &path, DWORD access, HANDLE &handle) {
    handle = open_shared(path, access | FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    DWORD attributes = 0;
    int error = attributes_of(handle, attributes);
    // A directory is never a file of a run; the system refuses to move or
    // remove one by a file's name too.
    if (error == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        error = ERROR_ACCESS_DENIED;
    if (error != 0) {
        close_unwritten(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    return error;
}

// Removes the file open on `handle`, which must be a regular file; a
// read-only one loses the attribute first, as the system requires.
int remove_open_file(HANDLE handle) {
    DWORD attributes = 0;
    if (int error = attributes_of(handle, attributes))
        return error;
    // A directory is never a file of a run; the system refuses to remove
    // one by a file's name too.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return ERROR_ACCESS_DENIED;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        if (int error = set_attributes(handle,
                                       attributes & ~FILE_ATTRIBUTE_READONLY))
            return error;
    return remove_when_closed(handle);
}

}  // namespace

// Defined further down, beside the services it serves.
int resolve_links(const std::string &path, std::string &resolved);

int open_for_reading(const std::string &path, File &file) {
    // Others may read the file meanwhile, but not write it.  They may
    // rename or remove it, which the check before the replacement sees; so
    // may this run, which moves a stale work file aside and back when the
    // target is that file under another spelling.  Backup semantics let a
    // directory open too, so
    // that the caller can look at its type and refuse it by name rather
    // than fail to find it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    int error = open_handle(path, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS |
                                FILE_FLAG_SEQUENTIAL_SCAN,
                            handle);
    if (error)
        return error;
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    DWORD attributes = 0;
    if (attributes_of(handle, attributes) == 0)
        encrypt_made_files = attributes & FILE_ATTRIBUTE_ENCRYPTED;
    return 0;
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
    // this run's until it is gone, and its lock byte says so.
    std::wstring path;
    if (int error = system_path(path_in(directory, name), path))
        return error;
    Hold *slot = hold_by(INVALID_HANDLE_VALUE);
    if (slot == nullptr)
        return ERROR_TOO_MANY_OPEN_FILES;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (int error = create_private(path, FILE_ATTRIBUTE_NORMAL, handle))
        return error;
    hold_interrupts();
    slot->path = path;
    slot->handle = handle;
    slot->in_use = true;
    slot->apart.clear();
    release_interrupts();
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    return 0;
}

int held_by_live_run(const Directory &directory, const std::string &name,
                     bool &live) {
    live = false;
    std::wstring path;
    if (int error = system_path(path_in(directory, name), path))
        return error;
    // A run shares its work file for reading, and every other holder that
    // shares everything lets this open through too: only the lock byte
    // tells a live run's file.
    HANDLE handle = open_shared(path, GENERIC_READ);
    if (handle != INVALID_HANDLE_VALUE) {
        live = lock_byte_held(handle);
        close_unwritten(handle);
        // A run holds the file it has just made for writing, sharing only
        // its reading, for a moment before it takes the lock byte: a file
        // that can be read but not removed is waited for as a live run's.
        if (!live) {
            HANDLE removing = open_shared(path, DELETE);
            if (removing != INVALID_HANDLE_VALUE)
                close_unwritten(removing);
            else
                live = GetLastError() == ERROR_SHARING_VIOLATION;
        }
        return 0;
    }
    int error = last_error();
    // A file that cannot be read is another user's (which no run of this
    // one waits for), or held by a program that shares no reading (whose
    // hold the move aside names), or gone, or removed but still held open
    // by another program: that name is free once they close it, and is
    // waited for as a live run is.
    if (error == ERROR_ACCESS_DENIED) {
        handle = open_shared(path, FILE_READ_ATTRIBUTES);
        if (handle != INVALID_HANDLE_VALUE)
            close_unwritten(handle);
        else
            live = GetLastError() == ERROR_ACCESS_DENIED;
        return 0;
    }
    if (is_missing(error) || error == ERROR_SHARING_VIOLATION)
        return 0;
    return error;
}

int rename_name(const Directory &directory, const std::string &from,
                const std::string &to) {
    std::wstring wide_from, wide_to;
    if (int error = system_path(path_in(directory, from), wide_from))
        return error;
    if (int error = system_path(path_in(directory, to), wide_to))
        return error;
    // A file of the run's moves through its hold, which shares no
    // renaming; any other through the name itself.
    hold_interrupts();
    Hold *held = hold_of_name(wide_from);
    int error = 0;
    if (held != nullptr) {
        error = rename_open_file(held->handle, wide_to);
    } else {
        HANDLE handle = INVALID_HANDLE_VALUE;
        error = open_name(wide_from, DELETE, handle);
        if (error == 0) {
            error = rename_open_file(handle, wide_to);
            close_unwritten(handle);
        }
    }
    if (held != nullptr && error == 0)
        held->path = wide_to;
    release_interrupts();
    return error;
}

void pause_for(unsigned milliseconds) { Sleep(milliseconds); }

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

int move_open_file(File &file, const Directory &to_directory,
                   const std::string &to, bool &moved) {
    moved = false;
    std::wstring path;
    if (int error = system_path(path_in(to_directory, to), path))
        return error;
    // The work file lies apart from the turn, under a name of the run's
    // own (see create_turn), so it moves beside the target whole, by one
    // rename through its hold: the kept bytes are written once, and the
    // work file's name never bears the result.  Where the system cannot
    // move it there (another volume), nothing has changed, and the caller
    // copies it.
    hold_interrupts();
    Hold *held = hold_by(handle_of(file));
    int error = held == nullptr ? ERROR_NOT_SUPPORTED
                                : rename_open_file(held->handle, path);
    if (error == 0) {
        held->path = path;
        moved = true;
    }
    release_interrupts();
    return error == ERROR_FILE_EXISTS ? error : 0;
}

int flush_to_disk(File &file) {
    return FlushFileBuffers(handle_of(file)) ? 0 : last_error();
}

int close_file(File &file) {
    HANDLE handle = handle_of(file);
    file.handle = -1;
    // A file this process made stays held, by the same handle, until its
    // name goes.
    if (Hold *held = hold_by(handle)) {
        if (held->path.empty())
            return let_go(*held);
        held->in_use = false;
        return 0;
    }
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
    close_unwritten(handle);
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
    close_unwritten(handle);
    // Wine tells no path longer than MAX_PATH here, and sees no links
    // either: the path as given serves.
    if (error == ERROR_MORE_DATA)
        error = system_path(path, name);
    if (error == 0)
        resolved = to_utf8(name.data(), static_cast<int>(name.size()));
    return error;
}

namespace {

// The size of the file open on `handle`.
int size_of(HANDLE handle, std::uint64_t &size) {
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                      sizeof standard))
        return last_error();
    size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    return 0;
}

// Has the hold on the result, which writes, give way to one that only
// reads and renames, still sharing nothing but reading: a program that
// opens the message as the rename gives the result its name, without
// sharing writing (a run about to read it), is then not refused for the
// moment until the hold goes.  The system lets no handle in beside the
// writing one that does not share writing, so a bridge that only reads,
// and shares everything, holds the file between the two: the file is
// held throughout.  A writer that got in over the bridge keeps the new
// handle out, and one that came and went changed the size.  (Its times
// are no test: the system may set the time of the last write as the
// writing handle closes.)
int hold_for_renaming(Hold &held) {
    std::uint64_t written = 0, found = 0;
    if (int error = size_of(held.handle, written))
        return error;
    HANDLE bridge = ReOpenFile(held.handle, GENERIC_READ, SHARE_ALL, 0);
    if (bridge == INVALID_HANDLE_VALUE)
        return last_error();
    HANDLE writing = held.handle;
    held.handle = bridge;
    if (!CloseHandle(writing))
        return last_error();
    HANDLE handle = ReOpenFile(bridge,
                               GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ, 0);
    int error = handle == INVALID_HANDLE_VALUE ? last_error()
                                               : size_of(handle, found);
    if (error == ERROR_SHARING_VIOLATION || (error == 0 && written != found))
        error = ERROR_CHANGED_MEANWHILE;
    close_unwritten(bridge);
    if (error != 0) {
        // The file is no longer held: a failure removes it by its name.
        if (handle != INVALID_HANDLE_VALUE)
            close_unwritten(handle);
        held.handle = INVALID_HANDLE_VALUE;
        held.path.clear();
        return error;
    }
    held.handle = handle;
    return 0;
}

}  // namespace

int replace(const Directory &directory, const std::string &from,
            const std::string &to, const FileInfo &old, bool &replaced) {
    replaced = false;
    std::wstring wide_from, wide_to;
    if (int error = system_path(path_in(directory, from), wide_from))
        return error;
    if (int error = system_path(path_in(directory, to), wide_to))
        return error;
    // One rename of the directory entry: `to` names the old file or the new
    // one at every moment.  A file of the run's moves through its hold,
    // which may no longer write, and goes with the name, so no handle of
    // the run keeps a program out of the message.
    int error = 0;
    hold_interrupts();
    // The target's guard shares no removal, which a rename over the target
    // needs; the target holds nothing more of the run's after this.
    let_go_of_target();
    if (Hold *held = hold_of_name(wide_from)) {
        error = hold_for_renaming(*held);
        if (error == 0)
            error = rename_over(held->handle, wide_to, old);
        if (error == 0) {
            replaced = true;
            held->path.clear();
            if (!held->in_use)
                error = let_go(*held);
        }
    } else if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        replaced = true;
    } else {
        error = last_error();
    }
    release_interrupts();
    return error;
}

int flush_directory(const Directory &directory) {
    // The directory's entries reach the disk through a handle of the
    // directory itself, open for adding files, as the run did.
    std::wstring path;
    if (int error = system_path(directory.path.empty() ? "." : directory.path,
                                path))
        return error;
    HANDLE handle = CreateFileW(path.c_str(), FILE_ADD_FILE | SYNCHRONIZE,
                                SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    int error = FlushFileBuffers(handle) ? 0 : last_error();
    if (!CloseHandle(handle) && error == 0)
        error = last_error();
    // A file system that flushes no directory (some network shares) keeps
    // its entries as it keeps them.
    return not_offered(static_cast<DWORD>(error)) ? 0 : error;
}

int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok) {
    std::wstring path;
    if (int error = system_path(path_in(directory, name), path))
        return error;
    // A file of the run's goes through its hold, as its last handle
    // closes: this is also the interruption cleanup's way.  It leaves its
    // name first, so that the name is free at once.  Any other goes
    // through its name, whoever else holds it.
    hold_interrupts();
    Hold *held = hold_of_name(path);
    int error = 0;
    if (held != nullptr) {
        // Where the name is taken, or none was drawn, the file keeps its
        // name until its last handle, the hold, closes: at once.
        std::wstring aside = hidden_name_beside(path);
        if (!aside.empty())
            (void)rename_open_file(held->handle, aside);
        error = remove_held(*held);
    } else {
        HANDLE handle = INVALID_HANDLE_VALUE;
        error = open_name(path, DELETE | FILE_WRITE_ATTRIBUTES, handle);
        if (error == 0) {
            error = remove_open_file(handle);
            if (!CloseHandle(handle) && error == 0)
                error = last_error();
        } else if (missing_ok && is_missing(error)) {
            error = 0;
        }
    }
    release_interrupts();
    return error;
}

int remove_own_file(const Directory &directory, const std::string &name,
                    bool &removed) {
    removed = false;
    std::wstring path;
    if (int error = system_path(path_in(directory, name), path))
        return error;
    // Through the run's hold, which no other program can have renamed, and
    // with no rename first: the name stays, and stays the run's, until the
    // file is gone from it.  Where the system keeps the name of a removed
    // file until its last handle closes, the hold, that last handle,
    // closes at once, and no other run can find and open the file in
    // between.  The work file kept apart from the turn, where it still
    // lies beside it, goes first, while the turn is still the run's.
    hold_interrupts();
    Hold *held = hold_of_name(path);
    int error = 0;
    if (held != nullptr && !held->in_use) {
        Hold *work = held->apart.empty() ? nullptr : hold_of_name(held->apart);
        if (work != nullptr && !work->in_use)
            error = remove_held(*work);
        if (error == 0) {
            error = remove_held(*held);
            removed = held->path.empty();
        }
    }
    release_interrupts();
    return error;
}

}  // namespace platform

bool platform::names_no_file(int error) { return is_missing(error); }

// A live run's turn holds its lock byte, and so does the run's guard on a
// target named like the work file: a second handle of the target, taken
// once the run has its turn and the target open, and held, sharing only
// reading, until just before the result takes the target's place, so that
// a run in the target's directory takes it for a live run's turn, and can
// neither move nor remove it.  Before that the target is closed (a run
// that waits holds nothing of it), and there is nothing to guard.
int platform::lock_for_the_run(File &file, bool &taken) {
    taken = true;
    if (!file.is_open())
        return 0;
    HANDLE guard = ReOpenFile(handle_of(file), GENERIC_READ, FILE_SHARE_READ, 0);
    if (guard == INVALID_HANDLE_VALUE)
        return last_error();
    // A file system without byte-range locks has the share mode alone.
    int error = lock_byte(guard);
    if (error == ERROR_LOCK_VIOLATION) {
        close_unwritten(guard);
        taken = false;
        return 0;
    }
    hold_interrupts();
    let_go_of_target();
    target_guard = guard;
    target_guarded = true;
    release_interrupts();
    return 0;
}

int platform::look_at_turn(const Directory &directory,
                           const std::string &name, Turn &turn,
                           FileInfo &info) {
    bool exists = false, live = false;
    turn = Turn::free;
    if (int error = describe_name(directory, name, exists, info))
        return error;
    if (!exists)
        return 0;
    turn = Turn::foreign;
    if (!info.regular)
        return 0;
    if (int error = held_by_live_run(directory, name, live))
        return error;
    turn = live ? Turn::live : Turn::stale;
    return 0;
}

std::uint64_t platform::clock_ms() { return GetTickCount64(); }

int platform::create_turn(const Directory &directory, const std::string &name,
                          const std::string &own, File &file, bool &left) {
    // The turn is an empty file of its own under the work file's name,
    // which no byte of the message ever reaches; the kept bytes go to a
    // file under the run's own name beside it, which moves beside the
    // target (see move_open_file) and goes with the turn where it is
    // copied instead.  So the work file's name never bears the result,
    // and a program that opens it writes into nothing of the run's.
    left = false;
    std::wstring work;
    if (int error = system_path(path_in(directory, own), work))
        return error;
    File turn;
    if (int error = create_exclusive(directory, name, turn))
        return error;
    int error = create_exclusive(directory, own, file);
    hold_interrupts();
    if (error == 0)
        hold_by(handle_of(turn))->apart = work;
    // The hold keeps the turn; the tool never uses this handle.
    (void)close_file(turn);  // a held file: the hold goes on
    release_interrupts();
    left = error == 0;
    if (error != 0) {
        bool removed = false;
        // The first error is the one to report.
        (void)remove_own_file(directory, name, removed);
    }
    return error;
}

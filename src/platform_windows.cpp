// The platform layer for Windows.
//
// The rest of the tool keeps paths as UTF-8 text; here they become UTF-16
// for the wide ("W") system calls, so a name in any script works.  Files
// are read and written through system handles, which know nothing of text
// mode: no line end is translated and 0x1A is a byte like any other.
// Error numbers are the system's own (GetLastError).
#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>

namespace platform {

const int ERROR_EXISTS = ERROR_FILE_EXISTS;
const int ERROR_NO_MEMORY = ERROR_NOT_ENOUGH_MEMORY;

namespace {

// The largest transfer handed to one ReadFile or WriteFile call.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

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

int to_wide(const std::string &path, std::wstring &wide) {
    wide.clear();
    if (path.empty())
        return 0;
    int length = static_cast<int>(path.size());
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                   length, nullptr, 0);
    if (size == 0)
        return last_error();
    wide.resize(static_cast<std::size_t>(size));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length,
                        wide.data(), size);
    // The system takes a path with the \\?\ prefix literally, so the forward
    // slashes the tool itself puts into paths must become backslashes there.
    if (wide.compare(0, 4, L"\\\\?\\") == 0)
        std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return 0;
}

int open_handle(const std::string &path, DWORD access, DWORD share,
                DWORD disposition, DWORD flags, HANDLE &handle) {
    std::wstring wide;
    if (int error = to_wide(path, wide))
        return error;
    handle = CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                         flags, nullptr);
    return handle == INVALID_HANDLE_VALUE ? last_error() : 0;
}

int open_file(const std::string &path, DWORD access, DWORD share,
              DWORD disposition, DWORD flags, File &file) {
    HANDLE handle;
    int error = open_handle(path, access, share, disposition, flags, handle);
    if (error == 0)
        file.handle = reinterpret_cast<std::intptr_t>(handle);
    return error;
}

constexpr DWORD SHARE_ALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path of `name` in `directory`: Windows opens files by path, so the
// directory keeps the path it was opened by.
std::string path_in(const Directory &directory, const std::string &name) {
    return directory.path.empty() ? name : directory.path + "\\" + name;
}

// The file's type and identity, and its attributes for the caller that
// wants them.  Windows keeps no access bits, so `mode` stays 0.
int identify(HANDLE handle, FileInfo &info, DWORD *attributes = nullptr) {
    BY_HANDLE_FILE_INFORMATION about;
    if (!GetFileInformationByHandle(handle, &about))
        return last_error();
    info.regular = !(about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (attributes != nullptr)
        *attributes = about.dwFileAttributes;
    info.device = about.dwVolumeSerialNumber;
    info.inode = (std::uint64_t{about.nFileIndexHigh} << 32) |
                 about.nFileIndexLow;
    info.size = (std::uint64_t{about.nFileSizeHigh} << 32) | about.nFileSizeLow;
    info.modified = (static_cast<long long>(about.ftLastWriteTime.dwHighDateTime)
                     << 32) |
                    about.ftLastWriteTime.dwLowDateTime;
    // The handle information has no time of the last change of any kind;
    // the time of creation tells a new version saved under the name.
    info.changed = (static_cast<long long>(about.ftCreationTime.dwHighDateTime)
                    << 32) |
                   about.ftCreationTime.dwLowDateTime;
    return 0;
}

}  // namespace

// Defined further down, beside the services they serve.
int lock_current_directory();
int resolve_links(const std::string &path, std::string &resolved);

int open_for_reading(const std::string &path, File &file) {
    // Backup semantics let a directory open too, so that the caller can
    // look at its type and refuse it by name rather than fail to find it.
    return open_file(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                     file);
}

int open_current_directory(Directory &directory) {
    directory.path.clear();
    return lock_current_directory();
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
    // Windows has no access bits: a new file gets the rights its directory
    // hands down.  CREATE_NEW fails on any existing name, a link included.
    // Others may not read or write the file while it is ours, but the
    // interruption handler must be able to remove it while it is open.
    return open_file(path_in(directory, name), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                     file);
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

int move_open_file(File &, const Directory &, const std::string &,
                   const Directory &, const std::string &, bool &moved) {
    moved = false;
    return 0;
}

int flush_to_disk(File &file) {
    return FlushFileBuffers(handle_of(file)) ? 0 : last_error();
}

int close_file(File &file) {
    HANDLE handle = handle_of(file);
    file.handle = -1;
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
    std::string path = path_in(directory, name);
    exists = false;
    is_link = false;
    info = FileInfo{};
    HANDLE handle;
    int error = open_handle(path, FILE_READ_ATTRIBUTES, SHARE_ALL,
                            OPEN_EXISTING,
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

int keep_access(File &, File &, const FileInfo &, const char *&what) {
    // The new file lies in the target's own directory and so gets the
    // rights that directory hands down, as the target did unless someone
    // gave it rights of its own.
    what = "access rights";
    return 0;
}

int resolve_links(const std::string &path, std::string &resolved) {
    HANDLE handle;
    if (int error = open_handle(path, FILE_READ_ATTRIBUTES, SHARE_ALL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                handle))
        return error;
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, name.data(),
                                             static_cast<DWORD>(name.size()),
                                             FILE_NAME_NORMALIZED);
    if (length >= name.size()) {
        name.resize(length);
        length = GetFinalPathNameByHandleW(handle, name.data(), length,
                                           FILE_NAME_NORMALIZED);
    }
    int error = length == 0 || length >= name.size() ? last_error() : 0;
    CloseHandle(handle);
    if (error == 0)
        resolved = to_utf8(name.data(), static_cast<int>(length));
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
    if (int error = to_wide(path_in(directory, from), wide_from))
        return error;
    if (int error = to_wide(path_in(directory, to), wide_to))
        return error;
    // One rename of the directory entry: `to` names the old file or the new
    // one at every moment, and write-through returns only once the change
    // is on the disk.
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_error();
}

int flush_directory(const Directory &) {
    // replace() has already waited for the rename to reach the disk.
    return 0;
}

int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok) {
    std::wstring wide;
    if (int error = to_wide(path_in(directory, name), wide))
        return error;
    if (DeleteFileW(wide.c_str()))
        return 0;
    int error = last_error();
    return missing_ok && is_missing(error) ? 0 : error;
}

int lock_current_directory() {
    // The lock is a named mutex that every run in the same directory, however
    // that directory is spelled, finds under one name: the volume's serial
    // number and the directory's file index.  The global name reaches runs
    // in other sessions too.  The system releases the mutex when the process
    // ends, however it ends, and no file is left behind.
    HANDLE directory;
    if (int error = open_handle(".", FILE_READ_ATTRIBUTES, SHARE_ALL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                directory))
        return error;
    FileInfo info;
    int error = identify(directory, info);
    CloseHandle(directory);
    if (error)
        return error;

    std::wstring name = L"Global\\vantrel-" + std::to_wstring(info.device) +
                        L"-" + std::to_wstring(info.inode);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr)
        return last_error();
    // An abandoned mutex is ours all the same: its holder ended, and the
    // work file it may have left is stale.
    if (WaitForSingleObject(mutex, INFINITE) == WAIT_FAILED)
        return last_error();
    return 0;
}

namespace {

void (*interrupt_cleanup)() = nullptr;
CRITICAL_SECTION held_steps;

// Windows calls this on a thread of its own while the main thread goes on.
// Taking the held steps' lock for good stops the main thread at its next
// held step; the files are open for sharing their removal, so they go as
// soon as the process ends, which it does at once.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
        event != CTRL_CLOSE_EVENT)
        return FALSE;
    EnterCriticalSection(&held_steps);
    interrupt_cleanup();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

int on_interrupt(void (*cleanup)()) {
    interrupt_cleanup = cleanup;
    InitializeCriticalSection(&held_steps);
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

// Giving the result what the target carried besides its bytes: the
// attributes it keeps, its named streams, its owner and its access control
// list.  May call platform_windows.h alone.
#include "platform_windows.h"

#include <aclapi.h>

namespace platform {

namespace {

// Attributes a file carries that the result keeps.  Read-only is refused
// before the run begins; the archive attribute stays set, as the system sets
// it on every file written, so that a backup sees the change.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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
    close_unwritten(in);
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
    close_unwritten(token);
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
    (void)LocalFree(wanted);  // memory alone
    (void)LocalFree(now);
    return static_cast<int>(error);
}

}  // namespace

int keep_access(File &from, File &to, const FileInfo &, const char *&what) {
    what = "attributes";
    DWORD wanted = 0, now = 0;
    int error = attributes_of(handle_of(from), wanted);
    if (error == 0)
        error = attributes_of(handle_of(to), now);
    if (error == 0)
        error = set_attributes(
            handle_of(to),
            (now & ~(KEPT_ATTRIBUTES | FILE_ATTRIBUTE_NORMAL |
                     FILE_ATTRIBUTE_ENCRYPTED)) |
                (wanted & KEPT_ATTRIBUTES));
    if (error)
        return error;
    // The result of an encrypted message was made encrypted; where the
    // system could not (no EFS here), it never takes the message's place.
    what = "encryption";
    if ((wanted & FILE_ATTRIBUTE_ENCRYPTED) && !(now & FILE_ATTRIBUTE_ENCRYPTED))
        return ERROR_ENCRYPTION_FAILED;
    what = "named streams";
    if (int error = keep_streams(handle_of(from), handle_of(to)))
        return error;
    return keep_security(handle_of(from), handle_of(to), what);
}

}  // namespace platform

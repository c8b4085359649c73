// The least I/O that a Windows tool which cleans a file in place can do,
// built for Windows: read the target once, write KEPT bytes of it once to
// a work file beside it, flush that to disk, rename it over the target and
// flush the directory.  No byte is judged.  With no argument it does
// nothing at all, and its time is the start-up of a program that loads
// what vantrel.exe loads.
//
//     windows_floor [TARGET KEPT]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

char buffer[256 * 1024];

[[noreturn]] void die(const char *what, const std::string &name) {
    std::fprintf(stderr, "windows_floor: %s %s: error %lu\n", what,
                 name.c_str(), GetLastError());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1)
        return 0;
    if (argc != 3) {
        std::fprintf(stderr, "usage: windows_floor [TARGET KEPT]\n");
        return 2;
    }
    std::string target = argv[1], work = target + ".floor";
    unsigned long long kept = std::strtoull(argv[2], nullptr, 10);
    HANDLE in = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE)
        die("cannot open", target);
    HANDLE out = CreateFileA(work.c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        die("cannot create", work);
    for (DWORD got = 0; kept > 0; kept -= got) {
        DWORD want = kept < sizeof buffer ? static_cast<DWORD>(kept)
                                          : static_cast<DWORD>(sizeof buffer);
        DWORD put = 0;
        if (!ReadFile(in, buffer, want, &got, nullptr) || got == 0)
            die("cannot read", target);
        if (!WriteFile(out, buffer, got, &put, nullptr) || put != got)
            die("cannot write", work);
    }
    if (!FlushFileBuffers(out))
        die("cannot flush", work);
    if (!CloseHandle(in) || !CloseHandle(out))
        die("cannot close", work);
    if (!MoveFileExA(work.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        die("cannot rename", work);
    HANDLE directory = CreateFileA(".", FILE_ADD_FILE | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE || !FlushFileBuffers(directory))
        die("cannot flush", ".");
    CloseHandle(directory);
    return 0;
}

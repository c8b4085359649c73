// Another program writing to a file while vantrel runs, for the tests under
// wine: it says whether the system let it write, so that a test can tell a
// refused write from a lost one.
//
//   windows_writer overwrite FILE TEXT   writes FILE anew with TEXT
//   windows_writer append FILE TEXT      appends TEXT to FILE
//   windows_writer save FILE TEXT        writes FILE.new, then moves it over
//                                        FILE, as an editor saves
//   windows_writer rename FILE NAME      gives FILE the name NAME
//
// Prints "written" and ends with status 0, or "refused: <error number>"
// and status 1.  It also stands for a program that holds a file open:
//
//   windows_writer hold HOW FILE SIGNAL  opens FILE, makes SIGNAL.held,
//                                        and closes FILE once SIGNAL exists
//
// HOW is "attributes" (a look at its attributes only, as a file manager
// takes), "reader" (reading, sharing everything, as a viewer or an indexer
// reads) or "exclusive" (reading, sharing nothing).  Prints "released".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_file(const std::string &path, DWORD disposition, DWORD access,
                const char *text) {
    HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD size = static_cast<DWORD>(std::strlen(text)), put = 0;
    bool written = WriteFile(file, text, size, &put, nullptr) && put == size;
    return CloseHandle(file) && written;
}

bool write(const std::string &how, const std::string &path, const char *text) {
    if (how == "overwrite")
        return write_file(path, CREATE_ALWAYS, GENERIC_WRITE, text);
    if (how == "append")
        return write_file(path, OPEN_ALWAYS, FILE_APPEND_DATA, text);
    if (how == "rename")
        return MoveFileExA(path.c_str(), text, 0);
    std::string saved = path + ".new";
    if (!write_file(saved, CREATE_ALWAYS, GENERIC_WRITE, text))
        return false;
    if (MoveFileExA(saved.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DWORD error = GetLastError();
    DeleteFileA(saved.c_str());
    SetLastError(error);
    return false;
}

bool hold(const std::string &how, const std::string &path,
          const std::string &signal) {
    DWORD access = how == "attributes" ? FILE_READ_ATTRIBUTES : GENERIC_READ;
    DWORD share = how == "exclusive" ? 0
                                     : FILE_SHARE_READ | FILE_SHARE_WRITE |
                                           FILE_SHARE_DELETE;
    HANDLE file = CreateFileA(path.c_str(), access, share, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    HANDLE held = CreateFileA((signal + ".held").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_NEW, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(held);
    for (int i = 0; i < 6000 && GetFileAttributesA(signal.c_str()) ==
                                    INVALID_FILE_ATTRIBUTES;
         ++i)
        Sleep(10);
    return CloseHandle(file);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string(argv[1]) == "hold") {
        if (hold(argv[2], argv[3], argv[4])) {
            std::printf("released\n");
            return 0;
        }
        std::printf("refused: %lu\n", GetLastError());
        return 1;
    }
    if (argc != 4)
        return 2;
    if (write(argv[1], argv[2], argv[3])) {
        std::printf("written\n");
        return 0;
    }
    std::printf("refused: %lu\n", GetLastError());
    return 1;
}

// The helpers that the Windows platform files share; no other file
// includes this one.  Includes platform.h and the Windows headers.
#ifndef VANTREL_PLATFORM_WINDOWS_H
#define VANTREL_PLATFORM_WINDOWS_H

#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace platform {

inline HANDLE handle_of(const File &file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

// The error of a rename that found the file it would replace changed by
// another program while it tried again; an application's own code, as the
// system leaves bit 29 to them.
constexpr int ERROR_CHANGED_MEANWHILE = 0x20000001;

// In platform_windows.cpp.
int last_error();
std::string to_utf8(const wchar_t *text, int length);
int to_wide(const std::string &text, std::wstring &wide);
int identify(HANDLE handle, FileInfo &info);
int attributes_of(HANDLE handle, DWORD &attributes);
void close_unwritten(HANDLE handle);
int set_attributes(HANDLE handle, DWORD attributes);
int path_of(HANDLE handle, std::wstring &path);

}  // namespace platform

#endif

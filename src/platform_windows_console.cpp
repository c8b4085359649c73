// The platform services around the run on Windows: interruptions, the
// system's error texts, the console and the command line.
#include "platform_windows.h"

#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace platform {

// Set once the interruption cleanup has begun.
bool cleaning_up = false;

namespace {

void (*interrupt_cleanup)() = nullptr;
CRITICAL_SECTION held_steps;

// Windows calls this on a thread of its own while the main thread goes on.
// Taking the held steps' lock for good stops the main thread at its next
// held step; the files are removed through their handles, so they go as
// the process ends, which it does at once.  Logging off and shutting down
// come as console events only to a program that has not loaded user32.dll
// (which shell32.dll, for the command line, loads) or to a service; the
// system ends any other console program without a word, as a power cut
// would.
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

// The system's random source, as advapi32 gives it (RtlGenRandom).
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

int random_number(std::uint64_t &number) {
    if (!SystemFunction036(&number, sizeof number))
        return ERROR_GEN_FAILURE;
    return 0;
}

char *memory_for_the_run(std::size_t size) { return new char[size]; }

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
    result.erase(result.find_last_not_of(" .\r\n") + 1);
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
        for (wchar_t c : wide) {
            if (c == L'\n')
                lines += L'\r';
            lines += c;
        }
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

// The platform services around the run on Windows: interruptions, the
// system's error texts, the console and the command line.  May call
// platform_windows.h alone.
#include "platform_windows.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>

// The stack protector's guard and its failure, which mingw-w64 would
// otherwise take from libssp: that sets the guard through the
// cryptographic provider, whose libraries (rsaenh, crypt32, user32) take
// longer to load than a small message's whole run.  The system's random
// source (RtlGenRandom, in advapi32, which the tool loads anyway) sets it
// here, before main; a guard found broken ends the process as Windows' own
// compilers end it, as it does a fortified call that finds its buffer too
// small.
extern "C" {
extern BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG size);
void *__stack_chk_guard = nullptr;

__attribute__((constructor, no_stack_protector)) static void set_guard() {
    void *guard = nullptr;
    if (!SystemFunction036(&guard, sizeof guard) || guard == nullptr)
        guard = reinterpret_cast<void *>(
            static_cast<std::uintptr_t>(GetTickCount64()) ^
            (static_cast<std::uintptr_t>(GetCurrentProcessId()) << 32) ^
            reinterpret_cast<std::uintptr_t>(&guard));
    __stack_chk_guard = guard;
}

[[noreturn]] void __stack_chk_fail() {
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    for (;;)
        ;
}

[[noreturn]] void __chk_fail() { __stack_chk_fail(); }
}

namespace platform {

namespace {

void (*interrupt_cleanup)() = nullptr;
CRITICAL_SECTION held_steps;

// Windows calls this on a thread of its own while the main thread goes on.
// Taking the held steps' lock for good stops the main thread at its next
// held step; the files are removed through their handles, so they go as
// the process ends, which it does at once.  Logging off and shutting down
// come as console events only to a program that has not loaded user32.dll
// (as this one has not) or to a service; the system ends any other console
// program without a word, as a power cut would.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
        event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    EnterCriticalSection(&held_steps);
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

std::string error_text(int error) {
    // The system's words for a file another program holds open say
    // nothing of what to do.
    if (error == ERROR_SHARING_VIOLATION)
        return "another program has it open; run again once that program "
               "has closed it";
    if (error == ERROR_CHANGED_MEANWHILE)
        return "it was changed during the run";
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0,
        reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0)
        return "system error " + std::to_string(error);
    std::string result = to_utf8(text, static_cast<int>(length));
    (void)LocalFree(text);  // memory alone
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
        // What the C library holds goes first; a failure of its write
        // shows in ferror, which the caller looks at.
        (void)std::fflush(stdout);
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
    // A character device that is no console (NUL, a serial port) leaves
    // the C runtime without a buffer, and it then writes a byte at a time,
    // asking the system at each byte whether the device is a console; with
    // a buffer it writes the text at once, when the caller flushes it.
    static bool buffered = false;
    if (!buffered)
        buffered = std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ) == 0;
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::vector<std::string> arguments(int argc, char **argv) {
    // The narrow arguments have already lost every letter outside the
    // system's code page; the C runtime splits the wide command line as it
    // split the narrow one.  Its splitter is in msvcrt.dll, which the
    // program has loaded already: shell32.dll's CommandLineToArgvW would
    // load that and user32.dll, a start-up that costs more than a small
    // message's whole run.
    using MainArguments = int(__cdecl *)(int *, wchar_t ***, wchar_t ***, int,
                                         int *);
    static const auto main_arguments = reinterpret_cast<MainArguments>(
        reinterpret_cast<void (*)()>(GetProcAddress(
            GetModuleHandleW(L"msvcrt.dll"), "__wgetmainargs")));
    int count = 0, new_mode = 0;
    wchar_t **wide = nullptr, **environment = nullptr;
    if (main_arguments == nullptr ||
        main_arguments(&count, &wide, &environment, 0, &new_mode) != 0 ||
        wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(to_utf8(wide[i], static_cast<int>(wcslen(wide[i]))));
    return args;
}

}  // namespace platform

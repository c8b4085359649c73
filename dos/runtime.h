// What the DOS runtime offers beyond the C and C++ library functions it
// supplies: the call of the system, and the ends of a run it cannot go on
// with.  Includes nothing of the tool.
#ifndef VANTREL_DOS_RUNTIME_H
#define VANTREL_DOS_RUNTIME_H

#include <cstdint>

// The DOS error code of a full disk, which the program also gives a short
// write, since DOS reports no error for one.
constexpr int DISK_FULL = 39;

struct DosRegisters {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
};

// Calls INT 21h with `r` and leaves what the system returned in it.  False
// when the system set the carry flag; AX then holds its error code.
inline bool dos_call(DosRegisters &r) {
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                   "+S"(r.si), "+D"(r.di), "=@ccc"(failed)
                 :
                 : "memory");
    return !failed;
}

// The offset of a pointer within the program's one segment, which CS, DS,
// ES and SS all hold in a .COM program.
inline std::uint16_t offset_of(const void *pointer) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Points the interrupt vector `number` at `handler`, in this program.
void set_vector(std::uint8_t number, void (*handler)());

// Points INT 23h (Ctrl+C, Ctrl+Break) and INT 24h (disk errors) into the
// program; the start-up code calls it before anything else can touch a
// disk.
void catch_interrupts_from_start();

// Whether Ctrl+C or Ctrl+Break was pressed since the run began; it looks
// for one now, whatever BREAK says.
bool break_pressed();

// Ends a run the program cannot go on with (a fault of the program itself,
// or no memory left), saying `what`, with ERRORLEVEL 1.
[[noreturn]] void runtime_failure(const char *what);

// Memory has run out for a request that cannot be met: the new-handler
// runs, with the arena's reserve given back, as for a failed allocation.
[[noreturn]] void memory_exhausted();

#endif

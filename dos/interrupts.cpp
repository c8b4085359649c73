// Ctrl+C, Ctrl+Break and disk errors, caught from the start of the run,
// before any file is opened, until its end, when DOS puts the old vectors
// back from the program segment prefix, whichever way the program ends.
// May call runtime.h, DOS and the BIOS.
#include "runtime.h"

extern "C" {
volatile bool dos_break_pressed;
void dos_break_handler();
void dos_critical_error_handler();
}

// Ctrl+C and Ctrl+Break only set the flag; DOS then goes on with the call
// it was in.  A disk error is answered with "fail", so that the call that
// met it returns an error instead of DOS asking "Abort, Retry, Fail?" and
// waiting for a key, or ending the program half-way through a
// replacement.  In a .COM program CS is the data segment too.
asm(R"(
    .text
    .globl dos_break_handler, dos_critical_error_handler
dos_break_handler:
    movb $1, %cs:dos_break_pressed
    iretw
dos_critical_error_handler:
    movb $3, %al
    iretw
)");

void set_vector(std::uint8_t number, void (*handler)()) {
    DosRegisters r;
    r.ax = static_cast<std::uint16_t>(0x2500 | number);
    r.dx = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(handler));
    (void)dos_call(r);  // setting a vector cannot fail
}

void catch_interrupts_from_start() {
    set_vector(0x23, dos_break_handler);
    set_vector(0x24, dos_critical_error_handler);
}

// Under BREAK OFF, the DOS default, DOS looks for Ctrl+C only at console
// input and output.  Function 0Bh (is a key waiting?) looks on MS-DOS, and
// calls INT 23h when it finds one; emulators' DOS may not, so the
// keyboard's own buffer is looked at too (INT 16h), where Ctrl+C waits as
// the character 03h and Ctrl+Break as a key of code 0.  Such a key is taken
// out; any other is left for whatever reads the keyboard next.
bool break_pressed() {
    DosRegisters r;
    r.ax = 0x0b00;
    (void)dos_call(r);  // it cannot fail, and is called for its look

    std::uint16_t key = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(key), "=@ccz"(none) : : "cc");
    if (!none && (key == 0 || (key & 0xff) == 0x03)) {
        key = 0x0000;
        asm volatile("int $0x16" : "+a"(key) : : "cc");
        dos_break_pressed = true;
    }
    return dos_break_pressed;
}

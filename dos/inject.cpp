// INJECT.COM: runs a program, for tests/dos_test.py, with a fault that no
// emulator shows by itself.
//
//   INJECT /E PROGRAM ARGUMENTS...     every file the program opens lies
//                                      on a drive that is not ready
//   INJECT /C:NAME PROGRAM ARGUMENTS... Ctrl+C is pressed right after the
//                                      program renames a file to NAME
//
// With /E each open (function 3Dh) meets a disk error, raised through INT
// 24h as DOS raises one, and fails when the answer is "fail"; any other
// answer is noted.  The handler in place when the program starts stands
// for the shell's, which asks the user "Abort, Retry, Fail?" and waits;
// here it only notes that it was reached.  With /C the rename (function
// 56h) is made, then INT 23h is raised, as DOS does when it meets Ctrl+C.
// Afterwards it says whether the user would have been asked and whether
// DOS put back both vectors the program may have changed, then ends with
// the program's ERRORLEVEL.
#include <cstdio>
#include <cstring>

#include "runtime.h"

extern "C" {
void launcher_int21();
void launcher_int24();
void launcher_int23();
std::uint16_t old_int21[2];
volatile bool user_asked, answer_not_fail, errors_at_open;
char break_name[128];
std::uint16_t saved_sp;
int run_program(const char *name, void *parameters);
}

// The INT 21h hook.  With /E an open raises the disk error "drive not
// ready" (code 2 in DI) on drive C (AL 2), reading (AH 0), and fails with
// code 83 when the answer (AL) is "fail" (3).  With /C a rename to the
// name in break_name is passed on to DOS, with the flags it returns kept
// through INT 23h and given to the caller.  Every other call goes on to
// DOS.
asm(R"(
    .text
    .globl launcher_int21, launcher_int24, launcher_int23
launcher_int21:
    cmpb $0x3d, %ah
    jne 3f
    cmpb $0, %cs:errors_at_open
    je 2f
    pushw %di
    movw $0x0002, %ax
    movw $2, %di
    int $0x24
    popw %di
    cmpb $3, %al
    je 1f
    movb $1, %cs:answer_not_fail
1:  pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)
    popw %bp
    movw $83, %ax
    iretw
3:  cmpb $0x56, %ah
    jne 2f
    cmpb $0, %cs:break_name
    je 2f
    pushw %si
    pushw %di
    pushw %ds
    pushw %ax
    pushw %cs
    popw %ds
    movw $break_name, %si
4:  lodsb
    cmpb %es:(%di), %al
    jne 5f
    incw %di
    testb %al, %al
    jnz 4b
    popw %ax
    popw %ds
    popw %di
    popw %si
    pushfw
    lcallw *%cs:old_int21
    int $0x23
    lretw $2
5:  popw %ax
    popw %ds
    popw %di
    popw %si
2:  ljmpw *%cs:old_int21
launcher_int24:
    movb $1, %cs:user_asked
    movb $3, %al
    iretw
launcher_int23:
    iretw
)");

// EXEC (4B00h) may leave no register as it was, the stack pointer
// included; in a .COM program SS is CS.
asm(R"(
    .text
    .globl run_program
run_program:
    pushal
    pushw %ds
    pushw %es
    movw 40(%esp), %dx
    movw 44(%esp), %bx
    movw %sp, %cs:saved_sp
    movw $0x4b00, %ax
    int $0x21
    movw %cs, %ax
    movw %ax, %ss
    movw %cs:saved_sp, %sp
    popw %es
    popw %ds
    popal
    movb $0x4d, %ah
    int $0x21
    movzbl %al, %eax
    retl
)");

namespace {

struct [[gnu::packed]] ExecParameters {
    std::uint16_t environment;
    std::uint16_t tail_offset, tail_segment;
    std::uint16_t fcb1_offset, fcb1_segment;
    std::uint16_t fcb2_offset, fcb2_segment;
};

std::uint32_t vector(std::uint8_t number) {
    DosRegisters r;
    r.ax = static_cast<std::uint16_t>(0x3500 | number);
    std::uint16_t segment;
    asm volatile("pushw %%es; int $0x21; movw %%es, %0; popw %%es"
                 : "=r"(segment), "+a"(r.ax), "=b"(r.bx)
                 :
                 : "memory");
    return (static_cast<std::uint32_t>(segment) << 16) | r.bx;
}

std::uint16_t code_segment() {
    std::uint16_t segment;
    asm("movw %%cs, %0" : "=r"(segment));
    return segment;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argv[1][0] != '/') {
        std::printf("usage: INJECT /E|/C:NAME PROGRAM ARGUMENTS...\n");
        return 1;
    }
    if (argv[1][1] == 'E')
        errors_at_open = true;
    else if (argv[1][1] == 'C' && argv[1][2] == ':')
        std::strcpy(break_name, argv[1] + 3);
    // This program's own memory ends with its 64 KiB segment, so that the
    // program it runs has the rest (function 4Ah, on the block that ES,
    // the program segment prefix, begins).
    DosRegisters r;
    r.ax = 0x4a00;
    r.bx = 0x1000;
    dos_call(r);

    static char tail[128];
    std::size_t length = 0;
    for (int i = 3; i < argc; ++i) {
        std::size_t word = std::strlen(argv[i]);
        if (length + 1 + word > 125)
            break;
        tail[1 + length++] = ' ';
        std::memcpy(tail + 1 + length, argv[i], word);
        length += word;
    }
    tail[0] = static_cast<char>(length);
    tail[1 + length] = '\r';

    // The shell's stand-ins, which the program inherits.
    set_vector(0x24, launcher_int24);
    set_vector(0x23, launcher_int23);
    std::uint32_t int23 = vector(0x23), int24 = vector(0x24);
    std::uint32_t int21 = vector(0x21);
    old_int21[0] = static_cast<std::uint16_t>(int21);
    old_int21[1] = static_cast<std::uint16_t>(int21 >> 16);
    set_vector(0x21, launcher_int21);

    static ExecParameters parameters;
    std::uint16_t segment = code_segment();
    parameters.tail_offset = offset_of(tail);
    parameters.tail_segment = segment;
    parameters.fcb1_offset = parameters.fcb2_offset = 0x5c;
    parameters.fcb1_segment = parameters.fcb2_segment = segment;
    int status = run_program(argv[2], &parameters);

    // DOS itself is called from here on, not through the hook.
    r.ax = 0x2521;
    asm volatile("pushw %%ds; movw %1, %%ds; int $0x21; popw %%ds"
                 :
                 : "d"(old_int21[0]), "r"(old_int21[1]), "a"(r.ax)
                 : "memory");
    std::printf("user asked: %s\n", user_asked ? "yes" : "no");
    std::printf("an answer other than fail: %s\n", answer_not_fail ? "yes" : "no");
    std::printf("INT 23h and 24h put back: %s\n",
                vector(0x23) == int23 && vector(0x24) == int24 ? "yes" : "no");
    return status;
}

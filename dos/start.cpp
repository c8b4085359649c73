// The start of a .COM program: DOS loads it at offset 100h of a segment it
// gives the program whole, right after the program segment prefix (PSP),
// and jumps to its first byte with CS, DS, ES and SS all set to that segment.
// May call runtime.h, DOS and main().
#include "runtime.h"

extern "C" {
using Constructor = void (*)();
extern const Constructor __init_array_start[], __init_array_end[];
extern const unsigned char psp_command_tail[];  // the PSP's bytes from 80h

int dos_argc;
char **dos_argv;
void dos_prepare();
}

// The code gcc makes for 16-bit mode uses 32-bit registers, so it needs a
// 386; it calls and returns with 32-bit addresses (calll, retl), and uses
// the whole of ESP, whose upper half must be zero.  So the processor is
// checked first, with 8086 instructions only (and each push and pop of
// FLAGS spelled as 16 bits, which gcc's 16-bit mode would otherwise widen):
// bits 12 to 15 of FLAGS stay set on an 8086 or 80186 whatever is written
// to them, and stay clear on a 286 in real mode.  Then the DOS version:
// the commit of a file (function 68h) needs DOS 3.3, and older versions
// answer the unknown function without an error.  A DOS 1, which lacks the
// exit call 4Ch, is left through INT 20h.  The segment must be 64 KiB
// long: the word at PSP:2 is the first segment past the program's memory.
// DOS does not clear the memory behind the file, so .bss is cleared here.
asm(R"(
    .section .start, "ax"
    .globl _start
_start:
    pushfw
    popw %dx
    movw %dx, %ax
    andw $0x0fff, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    andw $0xf000, %ax
    cmpw $0xf000, %ax
    je 1f
    movw %dx, %ax
    orw $0xf000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    pushw %dx
    popfw
    cld
    andw $0xf000, %ax
    jz 1f
    movb $0x30, %ah
    int $0x21
    cmpb $0, %al
    je 2f
    xchgb %al, %ah
    cmpw $0x031e, %ax
    jb 3f
    movw 2, %ax
    movw %cs, %bx
    subw %bx, %ax
    cmpw $0x1000, %ax
    jb 4f
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movzwl %sp, %esp
    calll dos_prepare
    pushl dos_argv
    pushl dos_argc
    calll main
    pushl %eax
    calll exit
1:  movw $5f, %dx
    jmp 9f
2:  movw $6f, %dx
    movb $0x09, %ah
    int $0x21
    int $0x20
3:  movw $6f, %dx
    jmp 9f
4:  movw $7f, %dx
9:  movb $0x09, %ah
    int $0x21
    movw $0x4c01, %ax
    int $0x21
5:  .ascii "VANTREL needs a 386 processor or later\r\n$"
6:  .ascii "VANTREL needs DOS 3.3 or later\r\n$"
7:  .ascii "Not enough memory: VANTREL needs 64 KiB\r\n$"
    .text
)");

namespace {

constexpr int MAX_ARGUMENTS = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The command tail is a length byte, then the text after the program's
// name as the shell left it (redirections taken out).  Its
// words, split at blanks, are the arguments; the program's name comes first.
void split_command_tail() {
    static char text[128];
    static char name[] = "VANTREL";
    static char *words[MAX_ARGUMENTS + 2];

    unsigned length = psp_command_tail[0];
    if (length > sizeof text - 1)
        length = sizeof text - 1;
    for (unsigned i = 0; i < length; ++i)
        text[i] = static_cast<char>(psp_command_tail[1 + i]);
    text[length] = '\0';

    int count = 0;
    words[count++] = name;
    for (char *p = text; *p != '\0';) {
        while (is_blank(*p))
            *p++ = '\0';
        if (*p == '\0')
            break;
        if (count == MAX_ARGUMENTS + 1)
            runtime_failure("too many arguments");
        words[count++] = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
    }
    words[count] = nullptr;
    dos_argc = count;
    dos_argv = words;
}

}  // namespace

// Runs before main: the interruption handlers first, then the arguments,
// before anything can use the PSP's second half as a buffer, then the
// constructors of the static objects.
void dos_prepare() {
    catch_interrupts_from_start();
    split_command_tail();
    for (const Constructor *c = __init_array_start; c != __init_array_end; ++c)
        (*c)();
}

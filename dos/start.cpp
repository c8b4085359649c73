// The start of a .COM program: DOS loads it at offset 100h of a segment it
// gives the program whole, right after the program segment prefix (PSP),
// and jumps to its first byte with CS, DS, ES and SS all set to that segment.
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
// the whole of ESP, whose upper half must be zero.  The segment must be
// 64 KiB long: the word at PSP:2 is the first segment past the program's
// memory.  DOS does not clear the memory behind the file, so .bss is
// cleared here.
asm(R"(
    .section .start, "ax"
    .globl _start
_start:
    cld
    movw 2, %ax
    movw %cs, %bx
    subw %bx, %ax
    cmpw $0x1000, %ax
    jb 1f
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
1:  movw $2f, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4c01, %ax
    int $0x21
2:  .ascii "Not enough memory: VANTREL needs 64 KiB\r\n$"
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

// Runs before main: the arguments first, before anything can use the PSP's
// second half as a buffer, then the constructors of the static objects.
void dos_prepare() {
    split_command_tail();
    for (const Constructor *c = __init_array_start; c != __init_array_end; ++c)
        (*c)();
}

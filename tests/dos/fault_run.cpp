// FAULTRUN.COM: runs a DOS program with its INT 21h calls watched, for the
// tests of what DOSBox cannot show by itself: a call that fails, a power
// cut at a chosen call, a machine that freezes there, or what a call
// answers.  It is a test tool and is never shipped.
//
//   FAULTRUN LOG ACTION WHICH CALLS PROGRAM [ARGUMENTS]
//
// LOG     a file that gets one line for each call the program made: SP
//         (how deep its stack goes), AX, BX and CX in hexadecimal, and the
//         names it passed; or "-" for none.
// CALLS   the calls that count, as hexadecimal AH values ("56") or AX
//         values ("4301") separated by commas; "W" for every call that
//         changes a disk, "*" for every call.
// WHICH   the counted calls the ACTION applies to, by number from 1,
//         separated by commas (e.g. "3" or "3,4").
// ACTION  "L": none, the calls are only logged.
//         "Fhh": the call fails with DOS error hh (hexadecimal), unmade.
//         "C": a power cut: the program ends right there, unmade call
//              and all, as DOS ends a program (its open files closed).
//         "H": the machine freezes there, until the emulator is killed.
//         "Ahh": the call is made, and CX comes back with the attribute
//              bits hh added (for 4300h), at the chosen call and all
//              counted calls after it.
//         "Uhh": the same, at the counted calls before the chosen one.
//         "D": the call meets a disk error ("drive not ready"), raised
//              through INT 24h as DOS raises one, and fails unmade when
//              the answer is "fail"; any other answer is noted.
//         "B": the call is made, then Ctrl+C is pressed: INT 23h is
//              raised, as DOS raises it when it meets one.
//
// With "D" and "B" the program starts with stand-ins for the shell's
// handlers of INT 23h and 24h; the one of INT 24h, which would ask the
// user "Abort, Retry, Fail?" and wait, only notes that it was reached.
// Three lines at the end then say whether the user would have been asked,
// whether an answer other than "fail" came, and whether DOS put back both
// vectors, which the program may have changed.
//
// The ERRORLEVEL is the program's own; 99 after a cut.  A line of the log
// that ends in " *" is of a call the action applied to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime.h"

extern "C" {
// What the hook saw of the call it holds, and what it answers.
extern std::uint16_t saved_sp;
std::uint16_t hook_ax, hook_bx, hook_cx, hook_dx, hook_si, hook_di,
    hook_ds, hook_es, hook_error, hook_attributes;
char hook_name_dx[64], hook_name_si[64], hook_name_di[64];
volatile bool user_asked, answer_not_fail;
void shell_int23();
void shell_int24();
std::uint32_t old_int21;
std::uint8_t hook_stack[1024];
int hook_decide();
void hook_int21();
}

// The hook: calls from this program itself go straight on to DOS.  For a
// call of the program it runs, the registers and the names at DS:DX, DS:SI
// and ES:DI are kept, then hook_decide() runs on this program's own stack
// and data segment, and its answer is carried out: 0 makes the call, 1
// fails it with hook_error, 2 ends the program (a cut), 3 freezes, 4 makes
// the call and adds hook_attributes to CX, 5 raises a disk error (drive
// not ready, code 2 in DI, reading, AH 0, on drive C, AL 2) and fails the
// call with code 83 ("fail on INT 24h"), 6 makes the call, then raises
// INT 23h, which keeps the flags the call returned.
asm(R"(
    .text
    .globl hook_int21
hook_int21:
    pushw %bp
    movw %sp, %bp
    pushw %ax
    movw %cs, %ax
    cmpw %ax, 4(%bp)
    popw %ax
    je 9f
    movw %ax, %cs:hook_ax
    movw %bx, %cs:hook_bx
    movw %cx, %cs:hook_cx
    movw %dx, %cs:hook_dx
    movw %si, %cs:hook_si
    movw %di, %cs:hook_di
    movw %ds, %cs:hook_ds
    movw %es, %cs:hook_es
    pushfw
    cld
    pushw %cs
    popw %es
    movw %cs:hook_dx, %si
    movw $hook_name_dx, %di
    movw $64, %cx
    rep movsb
    movw %cs:hook_si, %si
    movw $hook_name_si, %di
    movw $64, %cx
    rep movsb
    movw %cs:hook_es, %ds
    movw %cs:hook_di, %si
    movw $hook_name_di, %di
    movw $64, %cx
    rep movsb
    popfw
    movw %ss, %cs:saved_ss
    movw %sp, %cs:saved_sp
    movl %esp, %cs:saved_esp
    movw %cs, %ax
    cli
    movw %ax, %ss
    movl $hook_stack + 1024, %esp
    sti
    movw %ax, %ds
    movw %ax, %es
    cld
    calll hook_decide
    cli
    movw %cs:saved_ss, %ss
    movl %cs:saved_esp, %esp
    sti
    movw %ax, %cs:action
    movw %cs:hook_ax, %ax
    movw %cs:hook_bx, %bx
    movw %cs:hook_cx, %cx
    movw %cs:hook_dx, %dx
    movw %cs:hook_si, %si
    movw %cs:hook_di, %di
    movw %cs:hook_ds, %ds
    movw %cs:hook_es, %es
    cmpw $1, %cs:action
    je 1f
    cmpw $2, %cs:action
    je 2f
    cmpw $3, %cs:action
    je 3f
    cmpw $4, %cs:action
    je 4f
    cmpw $5, %cs:action
    je 6f
    cmpw $6, %cs:action
    je 8f
9:  popw %bp
    ljmpw *%cs:old_int21
1:  movw %cs:hook_error, %ax
    orw $1, 6(%bp)
    popw %bp
    iretw
2:  movw $0x4c63, %ax
    pushfw
    lcallw *%cs:old_int21
3:  sti
    hlt
    jmp 3b
4:  pushfw
    lcallw *%cs:old_int21
    pushfw
    orw %cs:hook_attributes, %cx
    andw $0xfffe, 6(%bp)
    popfw
    jnc 5f
    orw $1, 6(%bp)
5:  popw %bp
    iretw
6:  pushw %di
    movw $0x0002, %ax
    movw $2, %di
    int $0x24
    popw %di
    cmpb $3, %al
    je 7f
    movb $1, %cs:answer_not_fail
7:  movw $83, %ax
    orw $1, 6(%bp)
    popw %bp
    iretw
8:  pushfw
    lcallw *%cs:old_int21
    int $0x23
    pushfw
    andw $0xfffe, 6(%bp)
    popfw
    jnc 5b
    orw $1, 6(%bp)
    jmp 5b
shell_int24:
    movb $1, %cs:user_asked
    movb $3, %al
    iretw
shell_int23:
    iretw

    .data
saved_ss: .word 0
saved_sp: .word 0
saved_esp: .long 0
action: .word 0
exec_esp: .long 0
exec_ss: .word 0
    .text
)");

namespace {

enum Action {
    MAKE = 0, FAIL = 1, CUT = 2, FREEZE = 3, ADD_ATTRIBUTES = 4,
    DISK_ERROR = 5, BREAK_AFTER = 6
};

constexpr int MAX_CALLS = 24, MAX_CHOSEN = 16;
std::uint16_t counted[MAX_CALLS];  // AH in the high byte; AL, or 0xff: any
int counted_count;
bool count_every_call, count_disk_changes;
unsigned long chosen[MAX_CHOSEN];
int chosen_count;
unsigned long seen;
int action;
bool attributes_until;  // "U": before the chosen call, not from it on

// The log, kept in memory while the program runs and written at its end.
char *log_text;
std::size_t log_used, log_room;
bool log_full;

void add(const char *text, std::size_t size) {
    if (log_used + size > log_room) {
        log_full = true;
        return;
    }
    std::memcpy(log_text + log_used, text, size);
    log_used += size;
}

void add_text(const char *text) { add(text, std::strlen(text)); }

void add_hex(std::uint16_t value) {
    char digits[5];
    for (int i = 0; i < 4; ++i)
        digits[i] = "0123456789ABCDEF"[(value >> (12 - 4 * i)) & 15];
    digits[4] = ' ';
    add(digits, 5);
}

// A name as a call passed it: up to its NUL, printable bytes only.
void add_name(const char *name) {
    std::size_t size = 0;
    while (size < 63 && name[size] > ' ' && name[size] < 127)
        ++size;
    add(name, size);
}

bool takes_name_at_dx(std::uint8_t function) {
    switch (function) {
    case 0x39: case 0x3a: case 0x3b: case 0x3c: case 0x3d: case 0x41:
    case 0x43: case 0x4b: case 0x4e: case 0x56: case 0x5a: case 0x5b:
        return true;
    }
    return false;
}

// The calls that write to a disk: creations, writes, closes, deletions,
// renames, the setting of attributes and times, commits and the flush.
bool changes_a_disk(std::uint16_t ax) {
    switch (ax >> 8) {
    case 0x0d: case 0x3c: case 0x3e: case 0x40: case 0x41: case 0x56:
    case 0x5a: case 0x5b: case 0x68: case 0x6c:
        return true;
    case 0x43: case 0x57:
        return (ax & 0xff) == 1;
    }
    return false;
}

bool counts(std::uint16_t ax) {
    if (count_every_call)
        return true;
    if (count_disk_changes)
        return changes_a_disk(ax);
    for (int i = 0; i < counted_count; ++i) {
        std::uint16_t c = counted[i];
        if ((c >> 8) == (ax >> 8) && ((c & 0xff) == 0xff || (c & 0xff) == (ax & 0xff)))
            return true;
    }
    return false;
}

bool is_chosen(unsigned long number) {
    for (int i = 0; i < chosen_count; ++i)
        if (chosen[i] == number)
            return true;
    return false;
}

// The DOS runtime has no strtoul or strcmp; these are all this program
// needs of them.
unsigned long number(const char *text, unsigned base, const char **end) {
    unsigned long value = 0;
    for (;; ++text) {
        char c = *text;
        unsigned digit = c >= '0' && c <= '9' ? c - '0'
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    if (end != nullptr)
        *end = text;
    return value;
}

unsigned long hex(const char *text) { return number(text, 16, nullptr); }

bool same(const char *a, const char *b) {
    while (*a != '\0' && *a == *b)
        ++a, ++b;
    return *a == *b;
}

}  // namespace

int hook_decide() {
    std::uint8_t function = static_cast<std::uint8_t>(hook_ax >> 8);
    int answer = MAKE;
    if (counts(hook_ax)) {
        ++seen;
        if (action == ADD_ATTRIBUTES
                ? (seen >= chosen[0]) != attributes_until
                : is_chosen(seen))
            answer = action;
    }
    add_hex(saved_sp);
    add_hex(hook_ax);
    add_hex(hook_bx);
    add_hex(hook_cx);
    if (takes_name_at_dx(function))
        add_name(hook_name_dx);
    if (function == 0x60 || function == 0x6c)
        add_name(hook_name_si);
    if (function == 0x56) {
        add_text(" > ");
        add_name(hook_name_di);
    }
    add_text(answer != MAKE ? " *\r\n" : "\r\n");
    return answer;
}

namespace {

[[noreturn]] void usage() {
    std::printf("usage: FAULTRUN LOG ACTION WHICH CALLS PROGRAM [ARGUMENTS]\n");
    std::exit(1);
}

void read_calls(char *text) {
    if (same(text, "*")) {
        count_every_call = true;
        return;
    }
    if (same(text, "W") || same(text, "w")) {
        count_disk_changes = true;
        return;
    }
    for (char *item = text; *item != '\0' && counted_count < MAX_CALLS;) {
        char *end = item;
        while (*end != '\0' && *end != ',')
            ++end;
        std::size_t length = static_cast<std::size_t>(end - item);
        unsigned long value = hex(item);
        counted[counted_count++] = static_cast<std::uint16_t>(
            length <= 2 ? (value << 8) | 0xff : value);
        item = *end == ',' ? end + 1 : end;
    }
}

void read_chosen(const char *text) {
    for (const char *item = text; *item != '\0' && chosen_count < MAX_CHOSEN;) {
        const char *end = nullptr;
        chosen[chosen_count++] = number(item, 10, &end);
        item = *end == ',' ? end + 1 : end;
    }
}

void read_action(const char *text) {
    switch (text[0]) {
    case 'L': case 'l': action = MAKE; break;
    case 'F': case 'f': action = FAIL; hook_error = static_cast<std::uint16_t>(hex(text + 1)); break;
    case 'C': case 'c': action = CUT; break;
    case 'H': case 'h': action = FREEZE; break;
    case 'A': case 'a':
    case 'U': case 'u':
        action = ADD_ATTRIBUTES;
        attributes_until = text[0] == 'U' || text[0] == 'u';
        hook_attributes = static_cast<std::uint16_t>(hex(text + 1));
        break;
    case 'D': case 'd': action = DISK_ERROR; break;
    case 'B': case 'b': action = BREAK_AFTER; break;
    default: usage();
    }
}

// Runs `program` with `tail` (DOS function 4B00h) and returns its
// ERRORLEVEL.  DOS before 3.0 kept no registers over the call, the stack's
// included, so everything is saved around it.
struct [[gnu::packed]] ExecBlock {
    std::uint16_t environment;
    std::uint16_t tail_offset, tail_segment;
    std::uint16_t fcb1_offset, fcb1_segment, fcb2_offset, fcb2_segment;
};

int run(const char *program, const char *tail) {
    static char command_tail[128];
    static char fcb[2][37];
    std::size_t length = std::strlen(tail);
    if (length > 125)
        length = 125;
    command_tail[0] = static_cast<char>(length);
    std::memcpy(command_tail + 1, tail, length);
    command_tail[1 + length] = '\r';

    std::uint16_t segment;
    asm volatile("movw %%cs, %0" : "=r"(segment));
    static ExecBlock block;
    block = ExecBlock{0, offset_of(command_tail), segment, offset_of(fcb[0]),
                      segment, offset_of(fcb[1]), segment};

    std::uint16_t ax = 0x4b00;
    bool failed;
    asm volatile("pushl %%ebp; pushw %%ds; pushw %%es; "
                 "movl %%esp, %%cs:exec_esp; movw %%ss, %%cs:exec_ss; "
                 "int $0x21; "
                 "cli; movw %%cs:exec_ss, %%ss; movl %%cs:exec_esp, %%esp; sti; "
                 "popw %%es; popw %%ds; popl %%ebp; "
                 : "+a"(ax), "=@ccc"(failed)
                 : "b"(offset_of(&block)), "d"(offset_of(program))
                 : "cx", "si", "di", "memory");
    if (failed) {
        std::printf("FAULTRUN: cannot run %s (DOS error %u)\n", program, ax);
        return 1;
    }
    DosRegisters r;
    r.ax = 0x4d00;
    dos_call(r);
    return r.ax & 0xff;
}

void set_int21(std::uint32_t vector) {
    DosRegisters r;
    r.ax = 0x2521;
    r.dx = static_cast<std::uint16_t>(vector);
    std::uint16_t segment = static_cast<std::uint16_t>(vector >> 16);
    asm volatile("pushw %%ds; movw %1, %%ds; int $0x21; popw %%ds"
                 : "+a"(r.ax)
                 : "r"(segment), "d"(r.dx)
                 : "memory");
}

std::uint32_t get_int21() {
    std::uint16_t offset, segment;
    asm volatile("pushw %%es; int $0x21; movw %%es, %1; popw %%es"
                 : "=b"(offset), "=r"(segment)
                 : "a"(0x3521)
                 : "memory");
    return (static_cast<std::uint32_t>(segment) << 16) | offset;
}

std::uint32_t get_vector(std::uint8_t number) {
    std::uint16_t offset, segment;
    asm volatile("pushw %%es; int $0x21; movw %%es, %1; popw %%es"
                 : "=b"(offset), "=r"(segment)
                 : "a"(0x3500 | number)
                 : "memory");
    return (static_cast<std::uint32_t>(segment) << 16) | offset;
}

// For a disk error or a Ctrl+C: the shell's handlers are stood in for
// while the program runs, and what came of them is said at the end.
class ShellHandlers {
public:
    ShellHandlers() {
        set_vector(0x23, shell_int23);
        set_vector(0x24, shell_int24);
        int23_ = get_vector(0x23);
        int24_ = get_vector(0x24);
    }

    void report() const {
        std::printf("user asked: %s\n", user_asked ? "yes" : "no");
        std::printf("an answer other than fail: %s\n",
                    answer_not_fail ? "yes" : "no");
        std::printf("INT 23h and 24h put back: %s\n",
                    get_vector(0x23) == int23_ && get_vector(0x24) == int24_
                        ? "yes" : "no");
    }

private:
    std::uint32_t int23_, int24_;
};

void write_log(const char *path) {
    if (same(path, "-"))
        return;
    if (log_full)
        add_text("(log full)\r\n");
    DosRegisters r;
    r.ax = 0x3c00;
    r.dx = offset_of(path);
    if (!dos_call(r))
        return;
    std::uint16_t handle = r.ax;
    r = DosRegisters{};
    r.ax = 0x4000;
    r.bx = handle;
    r.cx = static_cast<std::uint16_t>(log_used);
    r.dx = offset_of(log_text);
    dos_call(r);
    r = DosRegisters{};
    r.ax = 0x3e00;
    r.bx = handle;
    dos_call(r);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6)
        usage();
    read_action(argv[2]);
    read_chosen(argv[3]);
    read_calls(argv[4]);
    log_room = 12 * 1024;
    log_text = new char[log_room];

    // The rest of the command line is the program's own.
    static char tail[128];
    std::size_t used = 0;
    for (int i = 6; i < argc; ++i) {
        std::size_t length = std::strlen(argv[i]);
        if (used + 1 + length >= sizeof tail)
            break;
        tail[used++] = ' ';
        std::memcpy(tail + used, argv[i], length);
        used += length;
    }
    tail[used] = '\0';

    // A .COM program is given all free memory; all but its own 64 KiB goes
    // back, for the program it runs.
    DosRegisters r;
    r.ax = 0x4a00;
    r.bx = 0x1000;
    dos_call(r);

    std::uint16_t segment;
    asm volatile("movw %%cs, %0" : "=r"(segment));
    old_int21 = get_int21();
    set_int21((static_cast<std::uint32_t>(segment) << 16) |
              offset_of(reinterpret_cast<const void *>(hook_int21)));
    bool stand_ins = action == DISK_ERROR || action == BREAK_AFTER;
    if (!stand_ins) {
        int level = run(argv[5], tail);
        set_int21(old_int21);
        write_log(argv[1]);
        return level;
    }
    ShellHandlers shell;
    int level = run(argv[5], tail);
    set_int21(old_int21);
    write_log(argv[1]);
    shell.report();
    return level;
}

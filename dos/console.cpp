// Standard output as a DOS C runtime gives it: printf into a buffer, each
// "\n" written as CR LF, as the DOS console and DOS text files expect, and
// the ERRORLEVEL set at exit.  May call runtime.h and DOS.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime.h"

namespace {

constexpr std::uint16_t STANDARD_OUTPUT = 1;

struct Console {
    char buffer[128];
    std::size_t used = 0;
    bool failed = false;
    int printed = 0;  // characters of the current printf, before CR LF
} console;

// Writes out the buffer; a failure stays with the console, as with ferror.
bool write_out() {
    DosRegisters r;
    r.ax = 0x4000;
    r.bx = STANDARD_OUTPUT;
    r.cx = static_cast<std::uint16_t>(console.used);
    r.dx = offset_of(console.buffer);
    bool ok = dos_call(r);
    if (!ok || r.ax != console.used) {
        console.failed = true;
        errno = ok ? DISK_FULL : r.ax;
    }
    console.used = 0;
    return !console.failed;
}

void put_byte(char c) {
    if (console.used == sizeof console.buffer)
        write_out();
    console.buffer[console.used++] = c;
}

void put(char c) {
    ++console.printed;
    if (c == '\n')
        put_byte('\r');
    put_byte(c);
}

void put_text(const char *text) {
    while (*text != '\0')
        put(*text++);
}

void put_number(unsigned long value, unsigned base) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    while (count > 0)
        put(digits[--count]);
}

}  // namespace

// Only the console is a stream here.
FILE *stdout = reinterpret_cast<FILE *>(&console);

// The conversions the program uses: %s, %c, %d, %u, %x and %%, with l or z
// before a number.
extern "C" int vprintf(const char *format, va_list args) {
    console.printed = 0;
    for (const char *f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            put(*f);
            continue;
        }
        ++f;
        while (*f == 'l' || *f == 'z')  // long and size_t are int-sized
            ++f;
        switch (*f) {
        case 's': put_text(va_arg(args, const char *)); break;
        case 'c': put(static_cast<char>(va_arg(args, int))); break;
        case 'u': put_number(va_arg(args, unsigned), 10); break;
        case 'x': put_number(va_arg(args, unsigned), 16); break;
        case 'd': {
            int value = va_arg(args, int);
            if (value < 0)
                put('-');
            put_number(value < 0 ? 0u - static_cast<unsigned>(value)
                                 : static_cast<unsigned>(value),
                       10);
            break;
        }
        case '%': put('%'); break;
        default: runtime_failure("unknown printf conversion");
        }
    }
    return console.failed ? -1 : console.printed;
}

extern "C" int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int printed = vprintf(format, args);
    va_end(args);
    return printed;
}

extern "C" int fflush(FILE *) {
    if (console.used != 0)
        write_out();
    return console.failed ? EOF : 0;
}

extern "C" int ferror(FILE *) { return console.failed; }

// The destructors of static objects would only give memory back, which DOS
// takes back anyway, so none is registered.  Ctrl+C or Ctrl+Break that
// came after the run's last step that it could stop leaves the run as it
// says it ended: it was too late to change anything.
extern "C" void exit(int status) {
    // The status is chosen already: a failed write changes it no more.
    (void)fflush(stdout);
    DosRegisters r;
    r.ax = static_cast<std::uint16_t>(0x4c00 | (status & 0xff));
    (void)dos_call(r);  // function 4Ch does not come back
    __builtin_unreachable();
}

void runtime_failure(const char *what) {
    printf("\n\nVANTREL cannot go on: %s\nProgram terminated\n\n", what);
    exit(1);
}

// The console and the command line as the C library hands them over, for
// the systems whose console needs nothing more (POSIX and DOS).  May call
// platform.h and the C library.
#include "platform.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

void print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

std::vector<std::string> arguments(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform

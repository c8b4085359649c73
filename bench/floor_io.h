// What the floor programs share: checked opening, reading and writing, and
// the end of a run on the first failure, naming the file and the reason.
#ifndef VANTREL_BENCH_FLOOR_IO_H
#define VANTREL_BENCH_FLOOR_IO_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace floor_io {

constexpr std::size_t BUFFER_SIZE = 256 * 1024;
inline char buffer[BUFFER_SIZE];
inline const char *program = "floor";

[[noreturn]] inline void die(const char *what, const std::string &name) {
    std::fprintf(stderr, "%s: %s %s: %s\n", program, what, name.c_str(),
                 std::strerror(errno));
    std::exit(1);
}

inline int open_checked(const std::string &name, int flags) {
    int fd = open(name.c_str(), flags, 0600);
    if (fd < 0)
        die("cannot open", name);
    return fd;
}

inline void close_checked(int fd, const std::string &name) {
    if (close(fd) != 0)
        die("cannot close", name);
}

inline void write_checked(int fd, const char *data, std::size_t size,
                          const std::string &name) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0)
            die("cannot write", name);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies `from` to `to`, at most `limit` bytes of it.
inline void copy(int from, int to, unsigned long long limit, const std::string &name) {
    for (;;) {
        ssize_t got = read(from, buffer, BUFFER_SIZE);
        if (got < 0)
            die("cannot read for", name);
        if (got == 0)
            return;
        std::size_t keep = static_cast<std::size_t>(got);
        if (keep > limit)
            keep = static_cast<std::size_t>(limit);
        write_checked(to, buffer, keep, name);
        limit -= keep;
    }
}

}  // namespace floor_io

#endif

// Writes one of the benchmarks' input shapes to standard output, cut off
// at exactly BYTES bytes, or with --names the name of every shape, one a
// line, typical messages first.
//
//     make_shape NAME BYTES
//     make_shape --names
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shapes.h"

// Writes `size` bytes to standard output; false when they did not get there.
bool put(const char *data, std::size_t size) {
    if (std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0)
        return true;
    std::perror("make_shape: standard output");
    return false;
}

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--names") == 0) {
        std::string names;
        for (const shapes::Shape &s : shapes::ALL)
            names += std::string(s.name) + "\n";
        return put(names.data(), names.size()) ? 0 : 1;
    }
    const shapes::Shape *shape = nullptr;
    for (const shapes::Shape &s : shapes::ALL)
        if (argc == 3 && std::strcmp(argv[1], s.name) == 0)
            shape = &s;
    char *rest = nullptr;
    unsigned long long size = argc == 3 ? std::strtoull(argv[2], &rest, 10) : 0;
    if (shape == nullptr || *argv[2] == '\0' || *rest != '\0') {
        std::fprintf(stderr, "usage: make_shape NAME BYTES | --names\nnames:");
        for (const shapes::Shape &s : shapes::ALL)
            std::fprintf(stderr, " %s", s.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::string bytes = shape->make(size);
    return put(bytes.data(), bytes.size()) ? 0 : 1;
}

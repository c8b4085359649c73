// Writes one of the benchmarks' input shapes to standard output, cut off
// at exactly BYTES bytes.
//
//     make_shape NAME BYTES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shapes.h"

int main(int argc, char **argv) {
    const shapes::Shape *shape = nullptr;
    for (const shapes::Shape &s : shapes::ALL)
        if (argc == 3 && std::strcmp(argv[1], s.name) == 0)
            shape = &s;
    char *rest = nullptr;
    unsigned long long size = argc == 3 ? std::strtoull(argv[2], &rest, 10) : 0;
    if (shape == nullptr || *argv[2] == '\0' || *rest != '\0') {
        std::fprintf(stderr, "usage: make_shape NAME BYTES\nnames:");
        for (const shapes::Shape &s : shapes::ALL)
            std::fprintf(stderr, " %s", s.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::string bytes = shape->make(size);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
        std::perror("make_shape: standard output");
        return 1;
    }
    return 0;
}

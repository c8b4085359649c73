// Writes a seeded stream of invented mail messages to standard output,
// cut off at exactly BYTES bytes.
//
//     make_messages BYTES [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "messages.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_messages BYTES [SEED]\n");
        return 2;
    }
    char *rest = nullptr;
    unsigned long long size = std::strtoull(argv[1], &rest, 10);
    // Seed 1 is also what shapes::typical uses, so the default gives the same bytes.
    unsigned long long seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
    // An empty argument leaves rest at its NUL, so the second test alone would accept it as 0.
    if (*argv[1] == '\0' || *rest != '\0') {
        std::fprintf(stderr, "make_messages: not a byte count: %s\n", argv[1]);
        return 2;
    }
    messages::Random random{seed};
    std::string out;
    while (size > 0) {
        out = messages::message(random);
        // With 100 bytes left, a longer message is cut to 100, so the subtraction below ends at 0
        // and cannot wrap.
        if (out.size() > size)
            out.resize(size);
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
            break;
        size -= out.size();
    }
    // A short write only ends the loop; the stream's error flag reports it here.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("make_messages: standard output");
        return 1;
    }
    return 0;
}

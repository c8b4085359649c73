// RUNTEST.COM: the DOS runtime on its own, run in DOSBox by
// tests/dos_test.py, which compares what it prints with what it must.  It
// shows the arguments as split from the command tail, a few conversions of
// printf, that freed memory merges back into whole blocks, and that memory
// running out calls the new-handler with room to report it.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

extern "C" char __arena_start[], __arena_end[];

namespace {

const std::size_t ARENA = static_cast<std::size_t>(__arena_end - __arena_start);

void out_of_memory() {
    // The reserve was given back for this: a report needs some memory.
    std::string report(500, 'x');
    std::printf("new-handler ran, %u bytes to report with\n",
                static_cast<unsigned>(report.size()));
    std::exit(3);
}

// Lets `memory` escape, so that the compiler keeps each allocation.
char *kept(char *memory) {
    asm volatile("" : : "r"(memory) : "memory");
    return memory;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        std::printf("[%s]", argv[i]);
    std::printf("\n%d %d %u %x %c %s%%\n", 0, -1234, 4294967295u, 0xbeefu,
                'z', "text");

    // A fifth of the arena each: freeing the middle two must give back one
    // block of two fifths, and freeing all must give back the whole arena.
    std::set_new_handler(out_of_memory);
    std::size_t fifth = ARENA / 5;
    char *blocks[4];
    for (char *&block : blocks)
        block = kept(new char[fifth]);
    delete[] blocks[1];
    delete[] blocks[2];
    // The arena hands out memory from its end downwards.
    char *joined = kept(new char[2 * fifth]);
    std::printf("two fifths in the gap: %s\n",
                joined > blocks[3] && joined < blocks[0] ? "yes" : "no");
    delete[] joined;
    delete[] blocks[0];
    delete[] blocks[3];
    char *whole = kept(new char[ARENA * 3 / 4]);
    std::printf("three quarters after freeing all: yes\n");
    delete[] whole;

    kept(new char[ARENA]);
    std::printf("more than the arena was handed out\n");
    return 0;
}

// Memory from a fixed arena: what is left of the program's 64 KiB segment
// between its static data and its stack (the linker script sets the
// bounds).  Free blocks are kept in address order and merged with their
// neighbours, so that freed buffers can be used again whole.  May call
// runtime.h.
#include <cstddef>
#include <new>

#include "runtime.h"

extern "C" char __arena_start[], __arena_end[];

namespace {

// A block starts with its size, this header included; a free block also
// holds the next free block.
struct Block {
    std::size_t size;
    Block *next;
};
constexpr std::size_t HEADER = sizeof(std::size_t);
constexpr std::size_t ALIGNMENT = 4;

// Set aside at the start and given back when memory runs out, so that the
// new-handler has room to report the failure and remove the run's files.
constexpr std::size_t RESERVE = 1024;

Block *free_blocks;
bool started;
void *reserve;
std::new_handler handler;

char *end_of(Block *block) { return reinterpret_cast<char *>(block) + block->size; }

void *take(std::size_t size);

void start_arena() {
    started = true;
    free_blocks = reinterpret_cast<Block *>(__arena_start);
    free_blocks->size = static_cast<std::size_t>(__arena_end - __arena_start);
    free_blocks->next = nullptr;
    reserve = take(RESERVE);
}

void *take(std::size_t size) {
    if (!started)
        start_arena();
    if (size > static_cast<std::size_t>(__arena_end - __arena_start))
        return nullptr;
    std::size_t need = (size + HEADER + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (need < sizeof(Block))
        need = sizeof(Block);
    for (Block **link = &free_blocks; *link != nullptr; link = &(*link)->next) {
        Block *block = *link;
        if (block->size < need)
            continue;
        // The front of a larger block stays free; its end is handed out.
        if (block->size - need >= sizeof(Block)) {
            block->size -= need;
            block = reinterpret_cast<Block *>(end_of(block));
            block->size = need;
        } else {
            *link = block->next;
        }
        return reinterpret_cast<char *>(block) + HEADER;
    }
    return nullptr;
}

void give_back(void *memory) {
    if (memory == nullptr)
        return;
    Block *block = reinterpret_cast<Block *>(static_cast<char *>(memory) - HEADER);
    Block *before = nullptr, *after = free_blocks;
    while (after != nullptr && after < block) {
        before = after;
        after = after->next;
    }
    block->next = after;
    if (after != nullptr && end_of(block) == reinterpret_cast<char *>(after)) {
        block->size += after->size;
        block->next = after->next;
    }
    if (before == nullptr) {
        free_blocks = block;
    } else if (end_of(before) == reinterpret_cast<char *>(block)) {
        before->size += block->size;
        before->next = block->next;
    } else {
        before->next = block;
    }
}

// As the standard has it: when memory runs out, the new-handler runs and
// the allocation is tried again; without one the run cannot go on.
void *allocate(std::size_t size) {
    for (;;) {
        if (void *memory = take(size))
            return memory;
        if (handler == nullptr)
            runtime_failure("not enough memory");
        give_back(reserve);
        reserve = nullptr;
        handler();
    }
}

}  // namespace

void memory_exhausted() {
    if (handler != nullptr) {
        give_back(reserve);
        reserve = nullptr;
        handler();
    }
    runtime_failure("not enough memory");
}

std::new_handler std::set_new_handler(std::new_handler next) noexcept {
    std::new_handler previous = handler;
    handler = next;
    return previous;
}

std::new_handler std::get_new_handler() noexcept { return handler; }

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *memory) noexcept { give_back(memory); }
void operator delete[](void *memory) noexcept { give_back(memory); }
void operator delete(void *memory, std::size_t) noexcept { give_back(memory); }
void operator delete[](void *memory, std::size_t) noexcept { give_back(memory); }

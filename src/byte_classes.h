// Where the bytes that the piece rule looks at stand in a block of input:
// line feeds, the two bytes of the routing mark, and NULs.  Finding them is
// the only work that depends on the machine's vector width; what the bytes
// mean is decided in pieces.cpp, the same way for every width.
#ifndef VANTREL_BYTE_CLASSES_H
#define VANTREL_BYTE_CLASSES_H

#include <cstddef>
#include <cstdint>

// One bit per byte of a block: bit i stands for byte i.
using Mask = std::uint64_t;
constexpr std::size_t BLOCK = 64;

// The marks are where the routing mark's first byte stands with its second
// byte right after it, wherever the pieces end.
struct ByteClasses {
    Mask line_feeds, marks, nuls;
};

// Fills classes[0, blocks) for the `blocks` blocks of BLOCK bytes that
// start at `data`; the byte after the last block must be readable too.
using ClassifyBlocks = void (*)(const char *data, std::size_t blocks,
                                ByteClasses *classes);

// How many of the `blocks` blocks from `data` on, counted from the first,
// hold neither a mark nor a NUL; reads one byte past them too.  Sets
// `with_line_feed` to the number of the last of them that holds a line
// feed, or to the count when none does.
using CountPlainBlocks = std::size_t (*)(const char *data, std::size_t blocks,
                                         std::size_t &with_line_feed);

struct ByteClassifier {
    const char *name;
    ClassifyBlocks classify;
    CountPlainBlocks count_plain;
};

// The plain classifier, then every vector one that this build holds and
// this machine runs, the widest last.  Returns how many it put in `list`.
constexpr std::size_t MAX_CLASSIFIERS = 3;
std::size_t usable_classifiers(ByteClassifier (&list)[MAX_CLASSIFIERS]);

#endif

// Where the bytes that the piece rule looks at stand in a block of input:
// line feeds, the two bytes of the routing mark, and NULs.  Finding them is
// the only work that depends on the machine's vector width; what the bytes
// mean is decided in pieces.cpp, the same way for every width.
//
// Each way of finding them is a small type that reads one block when it is
// made.  The strip loop is built once for each of them, so that the block's
// bytes stay in vector registers from the compare to the decision, and a
// block that needs no judging costs a few instructions.  Includes
// stripper.h for the routing mark.
#ifndef VANTREL_BYTE_CLASSES_H
#define VANTREL_BYTE_CLASSES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stripper.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTREL_X86_VECTORS 1
#include <immintrin.h>
#endif

// The block readers run once per block; a call would cost as much as
// their work.
#ifdef __GNUC__
#define VANTREL_INLINE __attribute__((always_inline)) inline
#else
#define VANTREL_INLINE inline
#endif

// One bit per byte of a block: bit i stands for byte i.
using Mask = std::uint64_t;
constexpr std::size_t BLOCK = 64;

// The marks are where the routing mark's first byte stands with its second
// byte right after it, wherever the pieces end.
struct ByteClasses {
    Mask line_feeds, marks, nuls;
};

namespace byte_classes {

constexpr char MARK_FIRST = ROUTING_MARK[0];
constexpr char MARK_SECOND = ROUTING_MARK[1];

// Eight bytes at a time in a 64-bit word, in standard C++: the way for
// every other machine, and the reference the vector ways are tested
// against.  Bit i of the result is set when byte i of `word` is `value`.
// A byte is the value when it differs in no bit; adding 0x7f to the low
// seven bits of each byte carries into the top bit exactly when one of them
// differs, without touching the next byte.
VANTREL_INLINE unsigned equal_8(std::uint64_t word, char value) {
    constexpr std::uint64_t LOW_SEVEN = 0x7f7f7f7f7f7f7f7fu;
    std::uint64_t differ = word ^ (0x0101010101010101u * static_cast<unsigned char>(value));
    std::uint64_t same = ~(((differ & LOW_SEVEN) + LOW_SEVEN) | differ) & ~LOW_SEVEN;
    // Gathers the top bits of the eight bytes into one byte.
    return static_cast<unsigned>((same >> 7) * 0x0102040810204080u >> 56);
}

// The eight bytes from `data` as a word, the first in the lowest bits,
// whatever the machine's byte order.
VANTREL_INLINE std::uint64_t word_8(const char *data) {
    std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&word, data, sizeof word);
#else
    for (unsigned i = 8; i-- > 0;)
        word = word << 8 | static_cast<unsigned char>(data[i]);
#endif
    return word;
}

// Each reader looks at the BLOCK bytes from `data` on, and at the byte
// after them, which may hold the second byte of a mark.  plain() tells a
// block with neither a mark nor a NUL, which needs only its line feeds.
struct PlainBytes {
    static constexpr const char *NAME = "plain";
    ByteClasses c{};

    VANTREL_INLINE explicit PlainBytes(const char *data) {
        Mask firsts = 0, seconds = 0;
        for (unsigned at = 0; at < BLOCK; at += 8) {
            std::uint64_t word = word_8(data + at);
            c.line_feeds |= Mask{equal_8(word, '\n')} << at;
            c.nuls |= Mask{equal_8(word, '\0')} << at;
            firsts |= Mask{equal_8(word, MARK_FIRST)} << at;
            seconds |= Mask{equal_8(word, MARK_SECOND)} << at;
        }
        Mask second_after_last = Mask{data[BLOCK] == MARK_SECOND};
        c.marks = firsts & (seconds >> 1 | second_after_last << 63);
    }
    VANTREL_INLINE bool plain() const { return (c.marks | c.nuls) == 0; }
    VANTREL_INLINE Mask line_feeds() const { return c.line_feeds; }
    VANTREL_INLINE ByteClasses classes() const { return c; }
};

#ifdef VANTREL_X86_VECTORS

// 16 bytes at a time: every x86-64 machine has SSE2.
struct Sse2Bytes {
    static constexpr const char *NAME = "sse2";
    __m128i line_feed[4], mark[4], nul[4];

    static VANTREL_INLINE __m128i equal(const char *data, char value) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
        return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(value));
    }
    static VANTREL_INLINE Mask bits(const __m128i (&parts)[4]) {
        Mask m = 0;
        for (unsigned i = 0; i < 4; ++i)
            m |= Mask{static_cast<unsigned>(_mm_movemask_epi8(parts[i]))} << 16 * i;
        return m;
    }

    VANTREL_INLINE explicit Sse2Bytes(const char *data) {
        for (unsigned i = 0; i < 4; ++i) {
            const char *part = data + 16 * i;
            line_feed[i] = equal(part, '\n');
            mark[i] = _mm_and_si128(equal(part, MARK_FIRST), equal(part + 1, MARK_SECOND));
            nul[i] = equal(part, '\0');
        }
    }
    VANTREL_INLINE bool plain() const {
        __m128i special = _mm_or_si128(_mm_or_si128(mark[0], nul[0]), _mm_or_si128(mark[1], nul[1]));
        special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(mark[2], nul[2]),
                                                     _mm_or_si128(mark[3], nul[3])));
        return _mm_movemask_epi8(special) == 0;
    }
    VANTREL_INLINE Mask line_feeds() const { return bits(line_feed); }
    VANTREL_INLINE ByteClasses classes() const {
        return {bits(line_feed), bits(mark), bits(nul)};
    }
};

// 32 bytes at a time, where the processor has AVX2; chosen at run time,
// so the binary still runs on any x86-64.  The strip loop built on these is
// not compiled for AVX2 itself, so they cannot be forced inline into it;
// the one function that runs it for AVX2 is flattened instead, which
// inlines them once the loop is inlined there.
#define VANTREL_AVX2 __attribute__((target("avx2")))

struct Avx2Bytes {
    static constexpr const char *NAME = "avx2";
    __m256i line_feed[2], first[2], second[2], nul[2];

    static VANTREL_AVX2 inline __m256i equal(const char *data, char value) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
        return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(value));
    }
    static VANTREL_AVX2 inline Mask bits(__m256i low, __m256i high) {
        unsigned low_bits = static_cast<unsigned>(_mm256_movemask_epi8(low));
        unsigned high_bits = static_cast<unsigned>(_mm256_movemask_epi8(high));
        return Mask{low_bits} | Mask{high_bits} << 32;
    }
    static VANTREL_AVX2 inline bool none(__m256i low, __m256i high) {
        __m256i any = _mm256_or_si256(low, high);
        return _mm256_testz_si256(any, any) != 0;
    }

    VANTREL_AVX2 inline explicit Avx2Bytes(const char *data) {
        for (unsigned i = 0; i < 2; ++i) {
            const char *half = data + 32 * i;
            line_feed[i] = equal(half, '\n');
            first[i] = equal(half, MARK_FIRST);
            second[i] = equal(half + 1, MARK_SECOND);
            nul[i] = equal(half, '\0');
        }
    }
    VANTREL_AVX2 inline __m256i mark(unsigned i) const {
        return _mm256_and_si256(first[i], second[i]);
    }
    // Text mostly holds no byte like the mark's second one, so that is
    // looked for first, and the mark itself only where there is one.
    VANTREL_AVX2 inline bool plain() const {
        return none(_mm256_or_si256(second[0], nul[0]), _mm256_or_si256(second[1], nul[1])) ||
               none(_mm256_or_si256(mark(0), nul[0]), _mm256_or_si256(mark(1), nul[1]));
    }
    VANTREL_AVX2 inline Mask line_feeds() const { return bits(line_feed[0], line_feed[1]); }
    VANTREL_AVX2 inline ByteClasses classes() const {
        return {bits(line_feed[0], line_feed[1]), bits(mark(0), mark(1)), bits(nul[0], nul[1])};
    }
};

#endif

}  // namespace byte_classes

#endif

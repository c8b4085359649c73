#include "byte_classes.h"

#include <cstdint>
#include <cstring>

#include "stripper.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTREL_X86_VECTORS 1
#include <immintrin.h>
#endif

namespace {

constexpr char MARK_FIRST = ROUTING_MARK[0];
constexpr char MARK_SECOND = ROUTING_MARK[1];

// Eight bytes at a time in a 64-bit word, in standard C++: the path for
// every other machine, and the reference the vector paths are tested
// against.  Bit i of the result is set when byte i of `word` is `value`.
// A byte is the value when it differs in no bit; adding 0x7f to the low
// seven bits of each byte carries into the top bit exactly when one of them
// differs, without touching the next byte.
unsigned equal_8(std::uint64_t word, char value) {
    constexpr std::uint64_t LOW_SEVEN = 0x7f7f7f7f7f7f7f7fu;
    std::uint64_t differ = word ^ (0x0101010101010101u * static_cast<unsigned char>(value));
    std::uint64_t same = ~(((differ & LOW_SEVEN) + LOW_SEVEN) | differ) & ~LOW_SEVEN;
    // Gathers the top bits of the eight bytes into one byte.
    return static_cast<unsigned>((same >> 7) * 0x0102040810204080u >> 56);
}

// The eight bytes from `data` as a word, the first in the lowest bits,
// whatever the machine's byte order.
std::uint64_t word_8(const char *data) {
    std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&word, data, sizeof word);
#else
    for (unsigned i = 8; i-- > 0;)
        word = word << 8 | static_cast<unsigned char>(data[i]);
#endif
    return word;
}

void classify_plain(const char *data, std::size_t blocks, ByteClasses *classes) {
    for (std::size_t b = 0; b < blocks; ++b, data += BLOCK) {
        ByteClasses c{};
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
        classes[b] = c;
    }
}

std::size_t count_plain_plain(const char *data, std::size_t blocks,
                              std::size_t &with_line_feed) {
    std::size_t plain = 0;
    with_line_feed = blocks;
    for (; plain < blocks; ++plain, data += BLOCK) {
        ByteClasses c;
        classify_plain(data, 1, &c);
        if ((c.marks | c.nuls) != 0)
            break;
        if (c.line_feeds != 0)
            with_line_feed = plain;
    }
    if (with_line_feed == blocks)
        with_line_feed = plain;
    return plain;
}

#ifdef VANTREL_X86_VECTORS

// 16 bytes at a time: every x86-64 machine has SSE2.
Mask bits_16(__m128i bytes, unsigned at) {
    return Mask{static_cast<unsigned>(_mm_movemask_epi8(bytes))} << at;
}

__m128i equal_16(const char *data, char value) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
    return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(value));
}

void classify_sse2(const char *data, std::size_t blocks, ByteClasses *classes) {
    for (std::size_t b = 0; b < blocks; ++b, data += BLOCK) {
        ByteClasses c{};
        for (unsigned at = 0; at < BLOCK; at += 16) {
            const char *part = data + at;
            c.line_feeds |= bits_16(equal_16(part, '\n'), at);
            c.marks |= bits_16(_mm_and_si128(equal_16(part, MARK_FIRST),
                                             equal_16(part + 1, MARK_SECOND)), at);
            c.nuls |= bits_16(equal_16(part, '\0'), at);
        }
        classes[b] = c;
    }
}

// Where a mark or a NUL begins among 16 bytes.
__m128i special_16(const char *data) {
    __m128i mark = _mm_and_si128(equal_16(data, MARK_FIRST), equal_16(data + 1, MARK_SECOND));
    return _mm_or_si128(mark, equal_16(data, '\0'));
}

std::size_t count_plain_sse2(const char *data, std::size_t blocks,
                             std::size_t &with_line_feed) {
    std::size_t plain = 0;
    for (const char *block = data; plain < blocks; ++plain, block += BLOCK) {
        __m128i special = _mm_or_si128(
            _mm_or_si128(special_16(block), special_16(block + 16)),
            _mm_or_si128(special_16(block + 32), special_16(block + 48)));
        if (_mm_movemask_epi8(special) != 0)
            break;
    }
    // The last line feed is mostly in the last block, so it is sought from
    // there backwards.
    with_line_feed = plain;
    for (std::size_t b = plain; b-- > 0;) {
        const char *block = data + b * BLOCK;
        __m128i line_feeds = _mm_or_si128(
            _mm_or_si128(equal_16(block, '\n'), equal_16(block + 16, '\n')),
            _mm_or_si128(equal_16(block + 32, '\n'), equal_16(block + 48, '\n')));
        if (_mm_movemask_epi8(line_feeds) != 0) {
            with_line_feed = b;
            break;
        }
    }
    return plain;
}

// 32 bytes at a time, where the processor has AVX2; chosen at run time,
// so the binary still runs on any x86-64.
#define VANTREL_AVX2 __attribute__((target("avx2")))

VANTREL_AVX2 Mask bits_32(__m256i low, __m256i high) {
    unsigned low_bits = static_cast<unsigned>(_mm256_movemask_epi8(low));
    unsigned high_bits = static_cast<unsigned>(_mm256_movemask_epi8(high));
    return Mask{low_bits} | Mask{high_bits} << 32;
}

VANTREL_AVX2 __m256i equal_32(const char *data, char value) {
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data));
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(value));
}

VANTREL_AVX2 __m256i mark_32(const char *data) {
    return _mm256_and_si256(equal_32(data, MARK_FIRST), equal_32(data + 1, MARK_SECOND));
}

VANTREL_AVX2 void classify_avx2(const char *data, std::size_t blocks,
                                ByteClasses *classes) {
    for (std::size_t b = 0; b < blocks; ++b, data += BLOCK) {
        classes[b].line_feeds = bits_32(equal_32(data, '\n'), equal_32(data + 32, '\n'));
        classes[b].marks = bits_32(mark_32(data), mark_32(data + 32));
        classes[b].nuls = bits_32(equal_32(data, '\0'), equal_32(data + 32, '\0'));
    }
}

VANTREL_AVX2 std::size_t count_plain_avx2(const char *data, std::size_t blocks,
                                          std::size_t &with_line_feed) {
    std::size_t plain = 0;
    for (const char *block = data; plain < blocks; ++plain, block += BLOCK) {
        __m256i special = _mm256_or_si256(
            _mm256_or_si256(mark_32(block), equal_32(block, '\0')),
            _mm256_or_si256(mark_32(block + 32), equal_32(block + 32, '\0')));
        if (!_mm256_testz_si256(special, special))
            break;
    }
    with_line_feed = plain;
    for (std::size_t b = plain; b-- > 0;) {
        const char *block = data + b * BLOCK;
        __m256i line_feeds = _mm256_or_si256(equal_32(block, '\n'), equal_32(block + 32, '\n'));
        if (!_mm256_testz_si256(line_feeds, line_feeds)) {
            with_line_feed = b;
            break;
        }
    }
    return plain;
}

#endif

}  // namespace

std::size_t usable_classifiers(ByteClassifier (&list)[MAX_CLASSIFIERS]) {
    std::size_t count = 0;
    list[count++] = {"plain", classify_plain, count_plain_plain};
#ifdef VANTREL_X86_VECTORS
    list[count++] = {"sse2", classify_sse2, count_plain_sse2};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        list[count++] = {"avx2", classify_avx2, count_plain_avx2};
#endif
    return count;
}

// The piece rule and the two copy loops (see pieces.h), on memory alone.
// May call pieces.h and byte_classes.h, and no file or system service.
#include "pieces.h"

#include <cstdint>
#include <cstring>

// The header spells its flags with C's _Bool, which clang++ does not take.
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__clang__) && \
    __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

// The strip pass judges the input a block of BLOCK bytes at a time, all
// pieces of a block at once, with one bit per byte: a block reader of
// byte_classes.h says where the line feeds, marks and NULs stand,
// piece_ends() where the pieces end, and a few operations on whole masks
// which bytes belong to pieces that carry the mark.  So a block costs the
// same whether it holds one piece or sixteen.  Runs of blocks with neither
// a mark nor a NUL are not judged at all unless a piece that carries the
// mark runs into them: they are kept, and only where their last piece began
// is worked out.

namespace {

constexpr Mask ALL = ~Mask{0};

// The bits below bit `n` (0 <= n <= 64).
Mask below(unsigned n) { return n >= 64 ? ALL : (Mask{1} << n) - 1; }

// Where the lowest and the highest set bit of a mask other than 0 stand.
// On a 64-bit machine one instruction finds each; elsewhere the 32-bit
// halves are looked at in turn, since gcc would call its support library
// for 64 bits there, which the DOS runtime does not have.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
unsigned lowest_bit(Mask m) { return static_cast<unsigned>(__builtin_ctzll(m)); }
unsigned highest_bit(Mask m) { return 63 - static_cast<unsigned>(__builtin_clzll(m)); }
#elif defined(__GNUC__)
unsigned lowest_bit(Mask m) {
    auto low = static_cast<std::uint32_t>(m);
    return low != 0 ? static_cast<unsigned>(__builtin_ctz(low))
                    : 32 + static_cast<unsigned>(__builtin_ctz(static_cast<std::uint32_t>(m >> 32)));
}
unsigned highest_bit(Mask m) {
    auto high = static_cast<std::uint32_t>(m >> 32);
    return high != 0 ? 63 - static_cast<unsigned>(__builtin_clz(high))
                     : 31 - static_cast<unsigned>(__builtin_clz(static_cast<std::uint32_t>(m)));
}
#else
unsigned lowest_bit(Mask m) {
    unsigned i = 0;
    while ((m >> i & 1) == 0)
        ++i;
    return i;
}
unsigned highest_bit(Mask m) {
    unsigned i = 63;
    while ((m >> i & 1) == 0)
        --i;
    return i;
}
#endif

// Every bit from each bit of `from` up to and including the next bit of
// `stops`, and from bit 0 on too when `carry` says that such a run comes
// into the block.  Adding a bit to a row of ones clears the row and sets
// the zero that stops it, so one addition fills every run at once.
Mask fill(Mask from, Mask stops, bool carry) {
    Mask passable = ~stops;
    return ((passable + (from & passable) + Mask{carry}) ^ passable) | from;
}

// Whether a run of `filled` goes on past the block.
bool runs_on(Mask filled, Mask stops) { return (filled & ~stops) >> 63 != 0; }

// What the judge must know of the bytes before a block.
struct Before {
    unsigned open = 0;          // bytes of the piece that runs into the block
    bool open_has_nul = false;  // a NUL stands in them
    bool open_marked = false;   // the mark stands in them, before any NUL
    bool dropped = false;       // the byte just before the block is dropped
};

// How many bytes of a piece run on past a block of `size` bytes whose
// pieces end at `ends`, when `open` bytes of its first piece came before it.
unsigned open_after(Mask ends, unsigned open, unsigned size) {
    return ends != 0 ? size - 1 - highest_bit(ends) : open + size;
}

// The same for `count` whole blocks from `data` on that the piece rule
// need not be asked about.  Fewer than PIECE_MAX bytes follow the last line
// feed of a block, so the last line feed among them alone decides, and it
// is mostly in the last block; past it, or without one, a piece ends every
// PIECE_MAX bytes.
template <class Bytes>
VANTREL_INLINE unsigned open_after_plain(const char *data, std::size_t count,
                                         unsigned open) {
    std::size_t b = count;
    while (b > 0) {
        Mask line_feeds = Bytes(data + --b * BLOCK).line_feeds();
        if (line_feeds != 0) {
            open = static_cast<unsigned>(BLOCK - 1 - highest_bit(line_feeds));
            ++b;
            break;
        }
    }
    return static_cast<unsigned>((open + (count - b) * BLOCK) % PIECE_MAX);
}

// The bytes of a block that belong to pieces carrying the mark; `before`
// moves on past the block.  `earlier` is set when the block's first piece,
// begun before it, turns out to carry the mark only now.
VANTREL_INLINE Mask judge(const ByteClasses &c, unsigned size, Before &before,
                          bool &earlier) {
    Mask ends = piece_ends(c.line_feeds, before.open, size);
    // A mark counts when its second byte is in its piece too, and no NUL
    // came earlier in that piece.
    Mask after_nul = 0;
    if (c.nuls != 0 || before.open_has_nul) {
        after_nul = fill(c.nuls, ends, before.open_has_nul);
        before.open_has_nul = runs_on(after_nul, ends);
    }
    Mask marks = c.marks & ~ends & ~after_nul;
    // From each mark on to the end of its piece.
    bool marked_before = before.open_marked;
    Mask dropped = fill(marks, ends, marked_before);
    before.open_marked = runs_on(dropped, ends);
    // The first mark of a piece that it does not begin drops the bytes back
    // to the piece's start too.  Most blocks hold no such mark, so the loop
    // is mostly not entered at all.
    Mask starts = ends << 1 | Mask{before.open == 0};
    Mask late = marks & ~(dropped << 1 | Mask{marked_before}) & ~starts;
    earlier = false;
    while (late != 0) {
        Mask mark = late & (~late + 1);
        Mask below_mark = mark - 1;
        Mask earlier_starts = starts & below_mark;
        earlier = earlier || earlier_starts == 0;
        Mask start = Mask{1} << highest_bit(earlier_starts | 1);
        dropped |= below_mark & ~(start - 1);
        late ^= mark;
    }
    dropped &= below(size);
    before.open = open_after(ends, before.open, size);
    before.dropped = (dropped >> (size - 1) & 1) != 0;
    return dropped;
}

// Kept bytes on their way to the output.  Short runs are gathered, so that
// a file of many short pieces does not cost a call of put() for each.  A
// run of DIRECT bytes or more goes on at once: the call costs less than
// copying it twice.
class Kept {
public:
    explicit Kept(Output &output) : output_(output) {}

    void add(const char *data, std::size_t size) {
        if (size >= DIRECT) {
            flush();
            output_.put(data, size);
            return;
        }
        if (size > sizeof gathered_ - used_)
            flush();
        std::memcpy(gathered_ + used_, data, size);
        used_ += size;
    }

    void flush() {
        if (used_ > 0)
            output_.put(gathered_, used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t DIRECT = 64;
    Output &output_;
    char gathered_[2048];
    std::size_t used_ = 0;
};

// Walks the blocks of the input in order and hands on the kept bytes.
// Kept bytes are passed on once their run ends; those of an unfinished
// piece wait until it is known whether it carries the mark.
class Filter {
public:
    explicit Filter(Output &output) : kept_(output) {}

    // Walks the blocks from `at` on while a whole block and the byte after
    // it stand before `end`, and returns where it stopped.  A block with
    // neither a mark nor a NUL is kept whole unless a piece that carries the
    // mark or a NUL runs into it.  Two or more such blocks in a row are
    // passed over with a look at nothing else, and only where the last piece
    // among them began is worked out afterwards.  A lone one is judged like
    // the blocks around it: where plain and marked blocks take turns, as in
    // lines of a full piece each, judging costs less than the processor's
    // wrong guesses at each turn.  The state lives in locals meanwhile, so
    // that the compiler can keep it in registers.
    template <class Bytes>
    VANTREL_INLINE const char *walk(const char *at, const char *end) {
        Before before = before_;
        const char *kept_from = kept_from_;
        while (static_cast<std::size_t>(end - at) > BLOCK) {
            Bytes bytes(at);
            if (!before.dropped && !before.open_has_nul && bytes.plain() &&
                static_cast<std::size_t>(end - at) > 2 * BLOCK && Bytes(at + BLOCK).plain()) {
                const char *first = at;
                at += 2 * BLOCK;
                while (static_cast<std::size_t>(end - at) > BLOCK && Bytes(at).plain())
                    at += BLOCK;
                std::size_t count = static_cast<std::size_t>(at - first) / BLOCK;
                before.open = open_after_plain<Bytes>(first, count, before.open);
                continue;
            }
            judge_block(at, bytes.classes(), BLOCK, before, kept_from);
            at += BLOCK;
        }
        before_ = before;
        kept_from_ = kept_from;
        return at;
    }

    // Judges the last `size` bytes of the input, from `at` on, which
    // `classes` describes.
    void judge_last(const char *at, const ByteClasses &classes, unsigned size) {
        judge_block(at, classes, size, before_, kept_from_);
    }

    // Hands on what is decided before `end`, and returns the first byte
    // that is not: the start of the unfinished piece, or `end`.
    const char *settle(const char *end) {
        if (before_.dropped)
            return end;
        const char *open = end - before_.open;
        kept_.add(kept_from_, static_cast<std::size_t>(open - kept_from_));
        return open;
    }

    // The bytes from settle() on now begin at `front`.
    void moved_to(const char *front) { kept_from_ = front; }

    void finish(const char *end) {
        if (!before_.dropped)
            kept_.add(kept_from_, static_cast<std::size_t>(end - kept_from_));
        kept_.flush();
    }

private:
    // Judges the block of `size` bytes from `at` on, which `classes`
    // describes, and hands on the kept runs that end in it.
    VANTREL_INLINE void judge_block(const char *at, const ByteClasses &classes,
                                    unsigned size, Before &before,
                                    const char *&kept_from) {
        unsigned open = before.open;
        bool was_dropped = before.dropped, earlier;
        Mask dropped = judge(classes, size, before, earlier);
        Mask changes = (dropped ^ (dropped << 1 | Mask{was_dropped})) & below(size);
        for (; changes != 0; changes &= changes - 1) {
            unsigned i = lowest_bit(changes);
            if ((dropped >> i & 1) == 0) {
                kept_from = at + i;
                continue;
            }
            const char *first_dropped = at + i - (earlier && i == 0 ? open : 0);
            kept_.add(kept_from, static_cast<std::size_t>(first_dropped - kept_from));
        }
    }

    Kept kept_;
    Before before_;
    const char *kept_from_ = nullptr;
};

// The strip pass, built once for each way of reading blocks.
template <class Bytes>
VANTREL_INLINE void strip_with(ReadBuffer &buffer, Output &output) {
    Filter filter(output);
    std::size_t judged = 0;  // bytes at the front of the buffer judged before
    for (;;) {
        // A block is read with the byte after it.
        std::size_t size = buffer.fill(judged + BLOCK + 1);
        const char *data = buffer.data(), *end = data + size;
        filter.moved_to(data);
        const char *at = filter.walk<Bytes>(data + judged, end);
        if (buffer.at_end()) {
            // The last bytes are read from a copy padded with NULs.
            if (at < end) {
                unsigned rest = static_cast<unsigned>(end - at);
                char padded[BLOCK + 1] = {};
                std::memcpy(padded, at, rest);
                filter.judge_last(at, Bytes(padded).classes(), rest);
            }
            filter.finish(end);
            return;
        }
        const char *undecided = filter.settle(at);
        judged = static_cast<std::size_t>(at - undecided);
        buffer.consume(static_cast<std::size_t>(undecided - data));
    }
}

void strip_plain(ReadBuffer &buffer, Output &output) {
    strip_with<byte_classes::PlainBytes>(buffer, output);
}

#ifdef VANTREL_X86_VECTORS
void strip_sse2(ReadBuffer &buffer, Output &output) {
    strip_with<byte_classes::Sse2Bytes>(buffer, output);
}

VANTREL_AVX2 __attribute__((flatten)) void strip_avx2(ReadBuffer &buffer, Output &output) {
    strip_with<byte_classes::Avx2Bytes>(buffer, output);
}

// Whether the processor has AVX2 and the system keeps its registers.  The
// C library of GNU systems found that out when the process started; asking
// the processor again costs a trip through the hypervisor on a virtual
// machine, and the compiler's own check asks at every start.
bool avx2_usable() {
#ifdef CPU_FEATURE_ACTIVE
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
}
#endif

}  // namespace

Mask piece_ends(Mask line_feeds, unsigned open, unsigned size) {
    Mask ends = line_feeds;
    unsigned last_of_first = static_cast<unsigned>(PIECE_MAX) - 1 - open;
    if (last_of_first < size && (line_feeds & below(last_of_first)) == 0)
        ends |= Mask{1} << last_of_first;
    return ends;
}

ReadBuffer::ReadBuffer(Input &input, char *memory)
    : input_(input), own_(memory ? nullptr : new char[SIZE]),
      buffer_(memory ? memory : own_.get()) {}

std::size_t ReadBuffer::fill(std::size_t wanted) {
    std::memmove(buffer_, data(), end_ - start_);
    end_ -= start_;
    start_ = 0;
    while (end_ < wanted && !at_end_) {
        std::size_t got = input_.fill(buffer_ + end_, SIZE - end_);
        at_end_ = got == 0;
        end_ += got;
    }
    return end_;
}

std::size_t usable_classifiers(ByteClassifier (&list)[MAX_CLASSIFIERS]) {
    std::size_t count = 0;
    list[count++] = {byte_classes::PlainBytes::NAME, strip_plain};
#ifdef VANTREL_X86_VECTORS
    list[count++] = {byte_classes::Sse2Bytes::NAME, strip_sse2};
    if (avx2_usable())
        list[count++] = {byte_classes::Avx2Bytes::NAME, strip_avx2};
#endif
    return count;
}

void strip_pieces(ReadBuffer &input, Output &output,
                  const ByteClassifier &classifier) {
    classifier.strip(input, output);
}

void strip_pieces(ReadBuffer &input, Output &output) {
    ByteClassifier list[MAX_CLASSIFIERS];
    std::size_t count = usable_classifiers(list);
    strip_pieces(input, output, list[count - 1]);
}

void copy_pieces(ReadBuffer &buffer, Output &output) {
    // Every piece is kept, so the pieces need not be told apart.
    while (std::size_t size = buffer.fill(1)) {
        output.put(buffer.data(), size);
        buffer.consume(size);
    }
}

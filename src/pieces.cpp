#include "pieces.h"

#include <cstring>

// The strip pass judges the input a block of BLOCK bytes at a time, all
// pieces of a block at once, with one bit per byte: the classifier says
// where the line feeds, marks and NULs stand, piece_ends() where the pieces
// end, and a few operations on whole masks which bytes belong to pieces
// that carry the mark.  So a block costs the same whether it holds one
// piece or sixteen.

// The judge runs once per block; a call would cost as much as its work.
#ifdef __GNUC__
#define VANTREL_INLINE __attribute__((always_inline)) inline
#else
#define VANTREL_INLINE inline
#endif

namespace {

constexpr Mask ALL = ~Mask{0};

// The bits below bit `n` (0 <= n <= 64).
Mask below(unsigned n) { return n >= 64 ? ALL : (Mask{1} << n) - 1; }

unsigned lowest_bit(Mask m) {
#ifdef __GNUC__
    return static_cast<unsigned>(__builtin_ctzll(m));
#else
    unsigned i = 0;
    while ((m >> i & 1) == 0)
        ++i;
    return i;
#endif
}

unsigned highest_bit(Mask m) {
#ifdef __GNUC__
    return 63 - static_cast<unsigned>(__builtin_clzll(m));
#else
    unsigned i = 63;
    while ((m >> i & 1) == 0)
        --i;
    return i;
#endif
}

// Bit i becomes bit 63 - i.
Mask reversed(Mask m) {
    m = (m >> 1 & 0x5555555555555555u) | (m & 0x5555555555555555u) << 1;
    m = (m >> 2 & 0x3333333333333333u) | (m & 0x3333333333333333u) << 2;
    m = (m >> 4 & 0x0f0f0f0f0f0f0f0fu) | (m & 0x0f0f0f0f0f0f0f0fu) << 4;
#ifdef __GNUC__
    return __builtin_bswap64(m);
#else
    m = (m >> 8 & 0x00ff00ff00ff00ffu) | (m & 0x00ff00ff00ff00ffu) << 8;
    m = (m >> 16 & 0x0000ffff0000ffffu) | (m & 0x0000ffff0000ffffu) << 16;
    return m >> 32 | m << 32;
#endif
}

// Every bit from each bit of `from` up to and including the next bit of
// `stops`.  On entry `carry` says that such a run comes in below bit 0; on
// return, that one runs on above bit 63.  Adding a bit to a row of ones
// clears the row and sets the zero that stops it, so one addition fills
// every run of the block at once.
Mask fill(Mask from, Mask stops, bool &carry) {
    Mask passable = ~stops;
    Mask sum = passable + (from & passable);
    bool out = sum < passable;
    Mask total = sum + Mask{carry};
    carry = out || total < sum;
    return (total ^ passable) | from;
}

// What the judge must know of the bytes before a block.
struct Before {
    unsigned open = 0;          // bytes of the piece that runs into the block
    bool open_has_nul = false;  // a NUL stands in them
    bool open_marked = false;   // the mark stands in them, before any NUL
    bool dropped = false;       // the byte just before the block is dropped
};

// The bytes of a block that belong to pieces carrying the mark; `before`
// moves on past the block.  `earlier` is set when the block's first piece,
// begun before it, turns out to carry the mark only now.
VANTREL_INLINE Mask judge(const ByteClasses &c, unsigned size, Before &before,
                          bool &earlier) {
    Mask ends = piece_ends(c.line_feeds, before.open, size);
    Mask dropped = 0;
    earlier = false;
    if ((c.marks | c.nuls) != 0 || before.open_has_nul || before.open_marked) {
        // A mark counts when its second byte is in its piece too, and no
        // NUL came earlier in that piece.
        Mask after_nul = fill(c.nuls, ends, before.open_has_nul);
        Mask marks = c.marks & ~ends & ~after_nul;
        // From each mark on to the end of its piece; for a mark that does
        // not begin its piece, also back to the piece's start, which is a
        // run the other way round.
        dropped = fill(marks, ends, before.open_marked);
        Mask starts = ends << 1 | Mask{before.open == 0};
        if (Mask late = marks & ~starts)
            dropped |= reversed(fill(reversed(late), reversed(starts), earlier));
        dropped &= below(size);
    }
    before.open = ends != 0 ? size - 1 - highest_bit(ends) : before.open + size;
    before.dropped = (dropped >> (size - 1) & 1) != 0;
    return dropped;
}

// Kept bytes on their way to the output.  Short runs are gathered, so that
// a file of many short pieces does not cost a call of put() for each.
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
    static constexpr std::size_t DIRECT = 256;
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

    // Judges `count` blocks of `size` bytes each from `at` on, which
    // `classes` describes.  The state lives in locals meanwhile, so that
    // the compiler can keep it in registers.
    void blocks(const char *at, const ByteClasses *classes, std::size_t count,
                unsigned size) {
        Before before = before_;
        const char *kept_from = kept_from_;
        for (std::size_t b = 0; b < count; ++b, at += size) {
            unsigned open = before.open;
            bool was_dropped = before.dropped, earlier;
            Mask dropped = judge(classes[b], size, before, earlier);
            Mask changes = (dropped ^ (dropped << 1 | Mask{was_dropped})) & below(size);
            for (; changes != 0; changes &= changes - 1) {
                unsigned i = lowest_bit(changes);
                if ((dropped >> i & 1) == 0) {
                    kept_from = at + i;
                    continue;
                }
                const char *first_dropped = at + i - (earlier && i == 0 ? open : 0);
                kept_.add(kept_from, first_dropped - kept_from);
            }
        }
        before_ = before;
        kept_from_ = kept_from;
    }

    // Hands on what is decided before `end`, and returns the first byte
    // that is not: the start of the unfinished piece, or `end`.
    const char *settle(const char *end) {
        if (before_.dropped)
            return end;
        const char *open = end - before_.open;
        kept_.add(kept_from_, open - kept_from_);
        return open;
    }

    // The bytes from settle() on now begin at `front`.
    void moved_to(const char *front) { kept_from_ = front; }

    void finish(const char *end) {
        if (!before_.dropped)
            kept_.add(kept_from_, end - kept_from_);
        kept_.flush();
    }

private:
    Kept kept_;
    Before before_;
    const char *kept_from_ = nullptr;
};

// How many blocks are classified in one call.
constexpr std::size_t GROUP = 16;

}  // namespace

Mask piece_ends(Mask line_feeds, unsigned open, unsigned size) {
    Mask ends = line_feeds;
    unsigned last_of_first = static_cast<unsigned>(PIECE_MAX) - 1 - open;
    if (last_of_first < size && (line_feeds & below(last_of_first)) == 0)
        ends |= Mask{1} << last_of_first;
    return ends;
}

ReadBuffer::ReadBuffer(Input &input) : input_(input), buffer_(new char[SIZE]) {}

std::size_t ReadBuffer::fill(std::size_t wanted) {
    std::memmove(buffer_.get(), data(), end_ - start_);
    end_ -= start_;
    start_ = 0;
    while (end_ < wanted && !at_end_) {
        std::size_t got = input_.fill(buffer_.get() + end_, SIZE - end_);
        at_end_ = got == 0;
        end_ += got;
    }
    return end_;
}

void strip_pieces(Input &input, Output &output, const ByteClassifier &classifier) {
    ReadBuffer buffer(input);
    Filter filter(output);
    ByteClasses classes[GROUP];
    std::size_t judged = 0;  // bytes at the front of the buffer judged before
    for (;;) {
        // The classifier reads one byte past each block.
        std::size_t size = buffer.fill(judged + BLOCK + 1);
        const char *data = buffer.data(), *at = data + judged, *end = data + size;
        filter.moved_to(data);
        while (static_cast<std::size_t>(end - at) > BLOCK) {
            std::size_t blocks = static_cast<std::size_t>(end - at - 1) / BLOCK;
            if (blocks > GROUP)
                blocks = GROUP;
            classifier.classify(at, blocks, classes);
            filter.blocks(at, classes, blocks, BLOCK);
            at += blocks * BLOCK;
        }
        if (buffer.at_end()) {
            // The last bytes are classified in a copy padded with NULs.
            if (at < end) {
                unsigned rest = static_cast<unsigned>(end - at);
                char padded[BLOCK + 1] = {};
                std::memcpy(padded, at, rest);
                ByteClasses last;
                classifier.classify(padded, 1, &last);
                filter.blocks(at, &last, 1, rest);
            }
            filter.finish(end);
            return;
        }
        const char *undecided = filter.settle(at);
        judged = static_cast<std::size_t>(at - undecided);
        buffer.consume(static_cast<std::size_t>(undecided - data));
    }
}

void strip_pieces(Input &input, Output &output) {
    ByteClassifier list[MAX_CLASSIFIERS];
    std::size_t count = usable_classifiers(list);
    strip_pieces(input, output, list[count - 1]);
}

void copy_pieces(Input &input, Output &output) {
    // Every piece is kept, so the pieces need not be told apart.
    ReadBuffer buffer(input);
    while (std::size_t size = buffer.fill(1)) {
        output.put(buffer.data(), size);
        buffer.consume(size);
    }
}

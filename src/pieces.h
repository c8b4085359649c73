// Reading a byte stream as pieces, and keeping the pieces without the
// routing mark.  Nothing here touches a file: the passes hand in an Input
// and an Output, and the tests hand in memory.  Includes byte_classes.h,
// stripper.h for the tool's constants and platform_limits.h for the size
// of a read.
#ifndef VANTREL_PIECES_H
#define VANTREL_PIECES_H

#include <cstddef>
#include <memory>

#include "byte_classes.h"
#include "platform_limits.h"
#include "stripper.h"

// A piece holds at most this many bytes: one place of the 80-byte line
// buffer goes to the terminating NUL.
constexpr std::size_t PIECE_MAX = PIECE_BUFFER_SIZE - 1;

// Where bytes come from.  fill() returns 0 only at the end of the input and
// deals with its own read errors.
struct Input {
    virtual ~Input() = default;
    virtual std::size_t fill(char *buffer, std::size_t room) = 0;
};

// Where kept bytes go.  put() deals with its own write errors.
struct Output {
    virtual ~Output() = default;
    virtual void put(const char *data, std::size_t size) = 0;
};

// The piece rule, for one block of `size` bytes (1 to BLOCK) whose line
// feeds are `line_feeds`: bit i of the result is set when byte i is the
// last byte of a piece.  The block's first piece began `open` bytes before
// it (0 <= open < PIECE_MAX).  A piece ends after its first line feed or
// after PIECE_MAX bytes, whichever comes first.  Every other byte value,
// carriage return, NUL and 0x1A included, is plain data.  The last bytes
// of the input form a piece of their own, line feed or not.
Mask piece_ends(Mask line_feeds, unsigned open, unsigned size);

// The input, read into a buffer of fixed size, so memory stays the same
// whatever the input's size.
class ReadBuffer {
public:
    static constexpr std::size_t SIZE = FILE_BUFFER_SIZE;

    // The buffer is `memory`, SIZE bytes that the caller keeps, or else
    // memory of its own.
    explicit ReadBuffer(Input &input, char *memory = nullptr);

    // Moves the bytes not yet consumed to the front of the buffer and reads
    // behind them until there are `wanted` bytes or the input ends.
    // Returns how many bytes there are; earlier pointers become invalid.
    std::size_t fill(std::size_t wanted);
    const char *data() const { return buffer_ + start_; }
    void consume(std::size_t size) { start_ += size; }
    bool at_end() const { return at_end_; }

private:
    Input &input_;
    std::unique_ptr<char[]> own_;
    char *buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool at_end_ = false;
};

// A way of finding the bytes that the piece rule looks at, with the strip
// pass built for it.
struct ByteClassifier {
    const char *name;
    void (*strip)(ReadBuffer &input, Output &output);
};

// The plain classifier, then every vector one that this build holds and
// this machine runs, the widest last.  Returns how many it put in `list`.
constexpr std::size_t MAX_CLASSIFIERS = 3;
std::size_t usable_classifiers(ByteClassifier (&list)[MAX_CLASSIFIERS]);

// Writes every piece of `input` that does not carry the routing mark to
// `output`.  A piece carries the mark when "R:" stands anywhere in it
// before its first NUL byte; a mark split over two pieces belongs to
// neither.  The first form finds the bytes with `classifier`, the second
// with the fastest one this machine runs.
void strip_pieces(ReadBuffer &input, Output &output,
                  const ByteClassifier &classifier);
void strip_pieces(ReadBuffer &input, Output &output);

// Writes every piece of `input` to `output` unchanged.
void copy_pieces(ReadBuffer &input, Output &output);

#endif

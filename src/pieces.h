// Reading a byte stream as pieces, and keeping the pieces without the
// routing mark.  Nothing here touches a file: the passes hand in an Input
// and an Output, and the tests hand in memory.
#ifndef VANTREL_PIECES_H
#define VANTREL_PIECES_H

#include <cstddef>
#include <memory>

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

// The piece rule: the piece at the front of `data` ends after its first line
// feed or after PIECE_MAX bytes, whichever comes first.  Every other byte
// value, carriage return, NUL and 0x1A included, is plain data.  `size` must
// be at least PIECE_MAX unless the input ends within it; then the last bytes
// form a piece of their own.
std::size_t piece_length(const char *data, std::size_t size);

// A piece carries the mark when "R:" stands anywhere in it before its first
// NUL byte.  A mark split over two pieces belongs to neither.
bool carries_mark(const char *piece, std::size_t size);

// Hands out the pieces of an Input one by one, as views into a read buffer
// of fixed size, so memory stays the same whatever the input's size.
class PieceReader {
public:
    static constexpr std::size_t BUFFER_SIZE = FILE_BUFFER_SIZE;

    explicit PieceReader(Input &input);

    // Reads one piece; false when the input has no more bytes.  The view
    // stays valid until the next call that reads.
    bool next(const char *&piece, std::size_t &size);

    // The bytes read but not yet handed out; after load() there are at
    // least PIECE_MAX of them unless the input ends sooner.  load() moves
    // the remaining bytes, so earlier views become invalid.
    bool load();
    const char *data() const { return buffer_.get() + start_; }
    std::size_t available() const { return end_ - start_; }
    void consume(std::size_t size) { start_ += size; }

private:
    Input &input_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool at_end_ = false;
};

// Writes every piece of `input` that does not carry the mark to `output`.
void strip_pieces(Input &input, Output &output);

// Writes every piece of `input` to `output` unchanged.
void copy_pieces(Input &input, Output &output);

#endif

#include "pieces.h"

#include <cstring>

namespace {

constexpr std::size_t BLOCK = 64;
constexpr char MARK_FIRST = ROUTING_MARK[0];
constexpr char MARK_SECOND = ROUTING_MARK[1];

// Whether "R:" ends somewhere in block[0, BLOCK); block[-1] must be
// readable.  A byte and the one before it are the mark exactly when they
// differ from the mark's two bytes in no bit.  The loop has no branch, so
// compilers turn it into vector compares.
bool block_has_mark(const char *block) {
    const char *before = block - 1;
    unsigned char least = 0xff;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        unsigned char differ = static_cast<unsigned char>(
            (block[i] ^ MARK_SECOND) | (before[i] ^ MARK_FIRST));
        least = differ < least ? differ : least;
    }
    return least == 0;
}

// The first "R:" in data[0, size), or null.  It costs the same per byte
// whether colons are rare or everywhere.
const char *find_mark(const char *data, std::size_t size) {
    std::size_t i = 1;
    while (i + BLOCK <= size && !block_has_mark(data + i))
        i += BLOCK;
    for (; i < size; ++i)
        if (data[i] == MARK_SECOND && data[i - 1] == MARK_FIRST)
            return data + i - 1;
    return nullptr;
}

// The last line feed in data[0, size), or null.
const char *find_last_line_feed(const char *data, std::size_t size) {
#ifdef __GLIBC__
    return static_cast<const char *>(memrchr(data, '\n', size));
#else
    for (const char *p = data + size; p > data;)
        if (*--p == '\n')
            return p;
    return nullptr;
#endif
}

}  // namespace

std::size_t piece_length(const char *data, std::size_t size) {
    std::size_t bound = size < PIECE_MAX ? size : PIECE_MAX;
    const void *line_feed = std::memchr(data, '\n', bound);
    if (line_feed == nullptr)
        return bound;
    return static_cast<const char *>(line_feed) - data + 1;
}

bool carries_mark(const char *piece, std::size_t size) {
    const void *nul = std::memchr(piece, '\0', size);
    if (nul != nullptr)
        size = static_cast<const char *>(nul) - piece;
    return find_mark(piece, size) != nullptr;
}

PieceReader::PieceReader(Input &input)
    : input_(input), buffer_(new char[BUFFER_SIZE]) {}

bool PieceReader::load() {
    if (available() >= PIECE_MAX || at_end_)
        return available() > 0;
    std::memmove(buffer_.get(), data(), available());
    end_ = available();
    start_ = 0;
    while (end_ < PIECE_MAX && !at_end_) {
        std::size_t got = input_.fill(buffer_.get() + end_, BUFFER_SIZE - end_);
        at_end_ = got == 0;
        end_ += got;
    }
    return available() > 0;
}

bool PieceReader::next(const char *&piece, std::size_t &size) {
    if (!load())
        return false;
    piece = data();
    size = piece_length(piece, available());
    consume(size);
    return true;
}

void strip_pieces(Input &input, Output &output) {
    PieceReader reader(input);
    while (reader.load()) {
        const char *data = reader.data();
        const char *end = data + reader.available();
        const char *mark = find_mark(data, end - data);
        const char *horizon = mark != nullptr ? mark : end;

        // No piece that ends before the first "R:" can carry the mark, so
        // those pieces are kept in one run without being judged.  A piece
        // always begins after a line feed, which skips whole lines at once;
        // the pieces of the line that runs on to the horizon are stepped
        // over while the buffer holds enough bytes to measure them.
        const char *line_feed = find_last_line_feed(data, horizon - data);
        const char *piece = line_feed != nullptr ? line_feed + 1 : data;
        std::size_t length;
        for (;;) {
            length = piece_length(piece, end - piece);
            if (piece + length > horizon ||
                end - piece < static_cast<std::ptrdiff_t>(PIECE_MAX))
                break;
            piece += length;
        }
        if (piece > data) {
            output.put(data, piece - data);
            reader.consume(piece - data);
            continue;
        }

        // The piece at the front holds the first "R:" of the buffer, or
        // the input ends within it: judge it.  Routing lines come in
        // groups, so the pieces after a dropped one are judged here too,
        // while the reader holds whole pieces, up to the first kept one.
        for (;;) {
            bool drop = carries_mark(data, length);
            if (!drop)
                output.put(data, length);
            reader.consume(length);
            data = reader.data();
            if (!drop || reader.available() < PIECE_MAX)
                break;
            length = piece_length(data, reader.available());
        }
    }
}

void copy_pieces(Input &input, Output &output) {
    PieceReader reader(input);
    const char *piece;
    std::size_t size;
    while (reader.next(piece, size))
        output.put(piece, size);
}

#include "pieces.h"

#include <cstring>

namespace {

// The first "R:" in data[0, size), or null.  It looks for the colon, the
// rarer byte in ordinary text, so that long runs of R cost nothing extra.
const char *find_mark(const char *data, std::size_t size) {
    const char *end = data + size;
    const char *p = data + 1;
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, ':', end - p));
        if (p == nullptr)
            return nullptr;
        if (p[-1] == 'R')
            return p - 1;
        ++p;
    }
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
        std::size_t size = reader.available();

        // A piece always begins after a line feed, and no piece before the
        // first "R:" can carry the mark; so everything up to the last line
        // feed before it is kept without looking at single pieces.
        const char *mark = find_mark(data, size);
        const char *horizon = mark != nullptr ? mark : data + size;
        const char *line_feed = find_last_line_feed(data, horizon - data);
        if (line_feed != nullptr) {
            std::size_t kept = line_feed + 1 - data;
            output.put(data, kept);
            reader.consume(kept);
            continue;
        }

        // The mark, if any, lies in the line that begins here: judge that
        // line's pieces one by one, up to and including the one that holds
        // it, while the buffer still holds whole pieces.
        const char *piece = data;
        do {
            std::size_t length = piece_length(piece, reader.available());
            if (!carries_mark(piece, length))
                output.put(piece, length);
            reader.consume(length);
            piece = reader.data();
        } while (piece <= horizon && reader.available() >= PIECE_MAX);
    }
}

void copy_pieces(Input &input, Output &output) {
    PieceReader reader(input);
    const char *piece;
    std::size_t size;
    while (reader.next(piece, size))
        output.put(piece, size);
}

// Feeds random bytes, handed out in chunks of random sizes, to the piece
// reader and filter, and compares what they keep with a model that walks
// the bytes one at a time: once for each way of finding the bytes that this
// machine runs, the plain one and every vector width.
//
// An input is one control byte, then as many chunk sizes as its low four
// bits say, then the bytes to clean.  Inputs past the reader's buffer size
// are left to the unit tests: they would slow the fuzzer a hundredfold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pieces.h"

namespace {

// Hands out its bytes in turns of the given sizes; a size of 0 hands out
// as much as fits.
class ChunkedInput : public Input {
public:
    ChunkedInput(const std::string &data, const std::string &sizes)
        : data_(data), sizes_(sizes) {}

    std::size_t fill(char *buffer, std::size_t room) override {
        std::size_t size = data_.size() - at_;
        if (!sizes_.empty()) {
            std::size_t turn = static_cast<unsigned char>(
                sizes_[turns_++ % sizes_.size()]);
            if (turn != 0 && turn < size)
                size = turn;
        }
        if (size > room)
            size = room;
        std::memcpy(buffer, data_.data() + at_, size);
        at_ += size;
        return size;
    }

private:
    const std::string &data_;
    const std::string &sizes_;
    std::size_t at_ = 0, turns_ = 0;
};

struct StringOutput : Output {
    void put(const char *data, std::size_t size) override {
        bytes.append(data, size);
    }
    std::string bytes;
};

// The piece rule, a byte at a time: a piece ends after a line feed or at
// its 79th byte, and is kept unless "R:" stands in it before a NUL.
std::string model_strip(const std::string &data) {
    std::string kept;
    std::size_t start = 0, length = 0;
    bool marked = false, after_nul = false;
    char previous = '\0';
    for (std::size_t i = 0; i < data.size(); ++i) {
        char c = data[i];
        if (c == '\0')
            after_nul = true;
        if (!after_nul && previous == 'R' && c == ':')
            marked = true;
        previous = c;
        ++length;
        if (c == '\n' || length == PIECE_MAX || i + 1 == data.size()) {
            if (!marked)
                kept.append(data, start, length);
            start = i + 1;
            length = 0;
            marked = after_nul = false;
            previous = '\0';
        }
    }
    return kept;
}

void expect(bool ok, const char *what, const char *classifier = "") {
    if (!ok) {
        std::fprintf(stderr, "mismatch: %s %s\n", what, classifier);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input,
                                      std::size_t size) {
    if (size == 0)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(input);
    std::size_t turns = bytes[0] & 0x0f;
    if (turns > size - 1)
        turns = size - 1;
    std::string sizes(bytes + 1, turns);
    std::string data(bytes + 1 + turns, size - 1 - turns);

    static ByteClassifier classifiers[MAX_CLASSIFIERS];
    static const std::size_t count = usable_classifiers(classifiers);
    const std::string expected = model_strip(data);
    for (std::size_t i = 0; i < count; ++i) {
        StringOutput stripped;
        ChunkedInput for_strip(data, sizes);
        ReadBuffer strip_buffer(for_strip);
        strip_pieces(strip_buffer, stripped, classifiers[i]);
        expect(stripped.bytes == expected, "strip_pieces, bytes found by", classifiers[i].name);
    }

    StringOutput copied;
    ChunkedInput for_copy(data, sizes);
    ReadBuffer copy_buffer(for_copy);
    copy_pieces(copy_buffer, copied);
    expect(copied.bytes == data, "copy_pieces");
    return 0;
}

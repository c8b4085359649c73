// The tests of the piece rule and the copy loops, on memory.  May call
// pieces.h and GoogleTest.
#include "pieces.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Memory that hands out at most `chunk` bytes per read, so that pieces
// straddle the reader's refills.
class MemoryInput : public Input {
public:
    // `chunk` must be at least 1: with 0, the first fill() would return 0, which the reader takes
    // for the end of the input.
    MemoryInput(const std::string &bytes, std::size_t chunk)
        : bytes_(bytes), chunk_(chunk) {}
    std::size_t fill(char *buffer, std::size_t room) override {
        // `at_` never passes the size, so the subtraction cannot wrap; once they are equal it
        // gives 0, the end of the input.
        std::size_t n = std::min({room, chunk_, bytes_.size() - at_});
        bytes_.copy(buffer, n, at_);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t chunk_, at_ = 0;
};

class MemoryOutput : public Output {
public:
    // The bytes are copied at once, because a later refill of the ReadBuffer invalidates the
    // pointers into it.
    void put(const char *data, std::size_t size) override {
        bytes.append(data, size);
    }
    std::string bytes;
};

// Every classifier this machine runs, the plain one and each vector width.
struct Classifiers {
    // The call fills `list` from the front and `count` says how far; entries beyond it stay unset,
    // which is why end() stops there and not at MAX_CLASSIFIERS.
    Classifiers() : count(usable_classifiers(list)) {}
    const ByteClassifier *begin() const { return list; }
    const ByteClassifier *end() const { return list + count; }
    ByteClassifier list[MAX_CLASSIFIERS];
    std::size_t count;
};

// Each call builds a new reader, since a ReadBuffer is used up by one pass. `in` is declared
// before `buffer`, which keeps a reference to it.
std::string strip(const std::string &input, std::size_t chunk,
                  const ByteClassifier &classifier) {
    MemoryInput in(input, chunk);
    ReadBuffer buffer(in);
    MemoryOutput out;
    strip_pieces(buffer, out, classifier);
    return out.bytes;
}

std::string copy(const std::string &input, std::size_t chunk) {
    MemoryInput in(input, chunk);
    ReadBuffer buffer(in);
    MemoryOutput out;
    copy_pieces(buffer, out);
    return out.bytes;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The rule written the slow way: a byte at a time, no buffers.
std::string model_strip(const std::string &input) {
    std::string kept, piece;
    auto judge = [&] {
        bool mark = false;
        // Writing `i + 1 < size` keeps the look at the next byte inside the piece, so an R in last
        // place finds no colon, and the loop stops at the first NUL, so later marks do not count.
        for (std::size_t i = 0; i + 1 < piece.size() && piece[i] != '\0'; ++i)
            if (piece[i] == 'R' && piece[i + 1] == ':')
                mark = true;
        if (!mark)
            kept += piece;
        piece.clear();
    };
    for (char c : input) {
        piece += c;
        // The size is tested after the byte is added: a line feed in 79th place ends that piece,
        // while one after 79 plain bytes becomes a piece of its own. The bound is a literal here,
        // so a change to PIECE_MAX has to be made here too.
        if (c == '\n' || piece.size() == 79)
            judge();
    }
    if (!piece.empty())
        judge();
    return kept;
}

struct PieceCase {
    const char *description;
    std::string input;
    std::string kept;
};
// GoogleTest finds this overload by argument type and shows the description in place of the case's
// raw bytes.
void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.description; }

class PieceRule : public testing::TestWithParam<PieceCase> {};

TEST_P(PieceRule, KeepsExactlyThePiecesWithoutTheMark) {
    const PieceCase &c = GetParam();
    // Chunks of 1 end a read after every byte, PIECE_MAX and one more end it at and just past the
    // piece bound, and the last size is larger than every input in the table.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, PIECE_MAX,
                              PIECE_MAX + 1, std::size_t{1} << 20}) {
        for (const ByteClassifier &classifier : Classifiers())
            EXPECT_EQ(strip(c.input, chunk, classifier), c.kept)
                << "read in chunks of " << chunk << ", bytes found by "
                << classifier.name;
        EXPECT_EQ(copy(c.input, chunk), c.input) << "read in chunks of " << chunk;
    }
    // The model knows no chunks or classifiers, so once per case is enough.
    EXPECT_EQ(model_strip(c.input), c.kept) << "the test's own model disagrees";
}

const std::string CRLF = "\r\n";
// 2 + 77 bytes fill the first piece exactly, and the 21 of the tail start the second. With CR LF
// the line has 102 bytes: 79 go and 23 stay.
const std::string LINE_100 = "R:" + repeat('x', 77) + "tail-of-the-line-21ch";

// The lengths place a mark against the 79-byte bound or the 64-byte blocks. After 1000 plain
// bytes, twelve pieces (948 bytes) are kept, and the thirteenth, 52 bytes and the mark, goes.
// After 631, seven pieces take 553, so the R is the 79th byte of the eighth and its colon opens
// the ninth. Strings holding a NUL give their length, or they would end at it.
INSTANTIATE_TEST_SUITE_P(
    Table, PieceRule,
    testing::Values(
        PieceCase{"short routing line goes whole with its line end",
                  "R:261221/0912Z @:N0BBS" + CRLF + "Hello" + CRLF,
                  "Hello" + CRLF},
        PieceCase{"routing line of exactly 79 bytes goes whole",
                  "R:" + repeat('x', 76) + "\n" + "next\n", "next\n"},
        PieceCase{"102 byte routing line keeps its last 23 bytes",
                  LINE_100 + CRLF, "tail-of-the-line-21ch" + CRLF},
        PieceCase{"79 visible bytes and CR LF leave an empty line",
                  "R:" + repeat('x', 77) + CRLF + "next" + CRLF,
                  CRLF + "next" + CRLF},
        PieceCase{"79 plain bytes then a line feed are two kept pieces",
                  repeat('a', 79) + "\n", repeat('a', 79) + "\n"},
        PieceCase{"mark past the bound takes the line end along",
                  repeat('a', 80) + "R:b\n" + "next\n", repeat('a', 79) + "next\n"},
        PieceCase{"mark split over the bound is not found",
                  repeat('a', 78) + "R:tail\n", repeat('a', 78) + "R:tail\n"},
        PieceCase{"mark in mid line drops the line",
                  "a QSLR: card\nstays\n", "stays\n"},
        PieceCase{"lower case r colon is no mark", "r: stays\n", "r: stays\n"},
        PieceCase{"R blank colon is no mark", "R : stays\n", "R : stays\n"},
        PieceCase{"empty input", "", ""},
        PieceCase{"last line without line feed is kept",
                  "one\ntwo", "one\ntwo"},
        PieceCase{"last line without line feed is dropped",
                  "one\nR:two", "one\n"},
        PieceCase{"carriage return does not end a piece",
                  "a\rR:b\r\nc\r", "c\r"},
        PieceCase{"lone line feeds and 0x1A pass", "\n\n\x1a\n\x1a",
                  "\n\n\x1a\n\x1a"},
        PieceCase{"bytes after a NUL are kept and hide a mark",
                  std::string("ab\0R:cd\n", 8) + "e\n",
                  std::string("ab\0R:cd\n", 8) + "e\n"},
        PieceCase{"mark before a NUL still drops the piece",
                  std::string("R:\0x\n", 5) + "e\n", "e\n"},
        PieceCase{"R at the end of the input", "one\nR", "one\nR"},
        PieceCase{"marks everywhere leave nothing",
                  "R:R:R:\nR:\n" + [] {
                      // These 200 bytes make pieces of 79, 79 and 42. The second starts with the
                      // colon cut off from its R, but carries whole marks further on.
                      std::string s;
                      for (int i = 0; i < 100; ++i)
                          s += "R:";
                      return s;
                  }(),
                  ""},
        PieceCase{"long runs of R without a colon stay",
                  repeat('R', 200) + "\n", repeat('R', 200) + "\n"},
        // The scanner judges blocks of 64 bytes: pieces that cross from one
        // block into the next.
        PieceCase{"mark across a block boundary drops the line",
                  repeat('a', 63) + "R:\n" + "next\n", "next\n"},
        PieceCase{"mark in the next block drops the piece from its start",
                  "x\n" + repeat('a', 70) + "R:\n" + "y\n", "x\ny\n"},
        PieceCase{"NUL in one block hides a mark in the next",
                  std::string("a\0", 2) + repeat('b', 62) + "R:\n" + "e\n",
                  std::string("a\0", 2) + repeat('b', 62) + "R:\n" + "e\n"},
        PieceCase{"bound at a block boundary splits the mark over it",
                  repeat('a', 48) + "\n" + repeat('b', 78) + "R:tail\n",
                  repeat('a', 48) + "\n" + repeat('b', 78) + "R:tail\n"},
        // Blocks without a mark or a NUL are passed over, and where their
        // pieces end is worked out from the last line feed among them.
        PieceCase{"mark after blocks of text without a line feed",
                  repeat('a', 1000) + "R:x\n", repeat('a', 948)},
        PieceCase{"bound after blocks of text splits the mark",
                  repeat('a', 631) + "R:tail\n", repeat('a', 631) + "R:tail\n"},
        PieceCase{"last line feed blocks before the mark",
                  "x\n" + repeat('a', 500) + "R:\n", "x\n" + repeat('a', 474)},
        PieceCase{"many short routing lines and kept lines mixed",
                  [] {
                      std::string s;
                      for (int i = 0; i < 50; ++i)
                          s += i % 3 == 0 ? "ok\r\n" : "R:\r\n";
                      return s;
                  }(),
                  [] {
                      std::string s;
                      // Steps through the same multiples of 3 that the input gives "ok": 0 to 48,
                      // 17 lines.
                      for (int i = 0; i < 50; i += 3)
                          s += "ok\r\n";
                      return s;
                  }()}),
    [](const testing::TestParamInfo<PieceCase> &info) {
        // GoogleTest takes only letters, digits and underscores in a test name and wants each name
        // once, so descriptions must still differ after this replacement.
        std::string name;
        for (const char *p = info.param.description; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Inputs larger than the read buffer, with marks and long lines at random
// places, must come out as the byte-at-a-time rule says.
TEST(PieceRuleAtScale, AgreesWithTheModelAcrossRefills) {
    // The seed is fixed and the numbers are reduced with `%`, not by a distribution whose results
    // may vary between libraries, so every run tests the same inputs.
    std::mt19937 random(20261222);
    // The length is given because of the NUL inside. R and the colon stand twice, so one pair of
    // neighbours in 25 is a mark.
    const std::string alphabet("RR::\n\r\0ab ", 10);
    for (int round = 0; round < 4; ++round) {
        std::string input;
        // Three buffers' worth makes the reader move leftover bytes and refill in mid input.
        while (input.size() < 3 * ReadBuffer::SIZE) {
            // In round 0 a line has at most 59 bytes before its line feed, so the bound never ends
            // a piece; later rounds allow up to 299.
            std::size_t length = random() % (round == 0 ? 60 : 300);
            for (std::size_t i = 0; i < length; ++i)
                input += alphabet[random() % alphabet.size()];
            input += '\n';
        }
        std::string expected = model_strip(input);
        // 4093 is no multiple of 64, so read ends drift against the blocks.
        for (std::size_t chunk : {std::size_t{4093}, ReadBuffer::SIZE})
            for (const ByteClassifier &classifier : Classifiers())
                ASSERT_EQ(strip(input, chunk, classifier), expected)
                    << "round " << round << ", bytes found by " << classifier.name;
        ASSERT_EQ(copy(input, 4093), input);
    }
}

}  // namespace

// How fast the strip pass judges bytes in memory, for typical messages and
// for the shapes that are hardest on a piece scanner.  No file is touched:
// the input is copied out of memory the way a read would copy it, into a
// buffer made once as the tool makes its buffers once, and the kept bytes
// are counted and thrown away.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "messages.h"
#include "pieces.h"

namespace {

class MemoryInput : public Input {
public:
    explicit MemoryInput(const std::string &bytes) : bytes_(bytes) {}
    std::size_t fill(char *buffer, std::size_t room) override {
        std::size_t n = std::min(room, bytes_.size() - at_);
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    const std::string &bytes_;
    std::size_t at_ = 0;
};

class CountingOutput : public Output {
public:
    void put(const char *data, std::size_t size) override {
        benchmark::DoNotOptimize(data);
        kept += size;
    }
    std::size_t kept = 0;
};

// Repeats `unit` until the input is `size` bytes long.
std::string filled_with(const std::string &unit, std::size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size)
        s += unit;
    s.resize(size);
    return s;
}

std::string typical(std::size_t size) {
    messages::Random random{1};
    std::string s;
    while (s.size() < size)
        s += messages::message(random);
    s.resize(size);
    return s;
}

// Lines of exactly 79 bytes with their CR LF, every other one a routing
// line, so every piece ends right at the bound.
std::string lines_of_79(std::size_t size) {
    std::string text = std::string(77, 't') + "\r\n";
    std::string routing = "R:" + std::string(75, 'r') + "\r\n";
    return filled_with(text + routing, size);
}

// Each shape is measured at two sizes: the same speed at both shows that
// the cost grows with the size and no faster.
void strip(benchmark::State &state, std::string (*make)(std::size_t)) {
    const std::string input = make(static_cast<std::size_t>(state.range(0)));
    std::unique_ptr<char[]> memory(new char[ReadBuffer::SIZE]);
    std::size_t kept = 0;
    for (auto _ : state) {
        MemoryInput in(input);
        ReadBuffer buffer(in, memory.get());
        CountingOutput out;
        strip_pieces(buffer, out);
        kept = out.kept;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
    state.counters["kept"] = static_cast<double>(kept) / input.size();
}

#define SHAPE(name, make) \
    BENCHMARK_CAPTURE(strip, name, make)->Arg(1 << 20)->Arg(8 << 20)

SHAPE(typical_messages, typical);
SHAPE(no_line_feeds, [](std::size_t n) { return filled_with("plain text ", n); });
SHAPE(line_feeds_only, [](std::size_t n) { return filled_with("\n", n); });
SHAPE(every_byte_R, [](std::size_t n) { return filled_with("R", n); });
SHAPE(mark_everywhere, [](std::size_t n) { return filled_with("R:", n); });
SHAPE(lines_of_79_bytes, lines_of_79);
SHAPE(short_routing_lines, [](std::size_t n) { return filled_with("R:\r\n", n); });
SHAPE(colons_everywhere, [](std::size_t n) { return filled_with(":", n); });

}  // namespace

BENCHMARK_MAIN();

// How fast the strip pass judges bytes in memory, for typical messages and
// for the shapes that are hardest on a piece scanner.  No file is touched:
// the input is copied out of memory the way a read would copy it, and the
// kept bytes are counted and thrown away.
#include <algorithm>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "messages.h"
#include "pieces.h"

namespace {

constexpr std::size_t INPUT_SIZE = 1 << 20;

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

// Repeats `unit` until the input is INPUT_SIZE bytes long.
std::string filled_with(const std::string &unit) {
    std::string s;
    s.reserve(INPUT_SIZE + unit.size());
    while (s.size() < INPUT_SIZE)
        s += unit;
    s.resize(INPUT_SIZE);
    return s;
}

std::string typical() {
    messages::Random random{1};
    std::string s;
    while (s.size() < INPUT_SIZE)
        s += messages::message(random);
    s.resize(INPUT_SIZE);
    return s;
}

// Lines of exactly 79 bytes with their CR LF, every other one a routing
// line, so every piece ends right at the bound.
std::string lines_of_79() {
    std::string text = std::string(77, 't') + "\r\n";
    std::string routing = "R:" + std::string(75, 'r') + "\r\n";
    return filled_with(text + routing);
}

void strip(benchmark::State &state, std::string (*make)()) {
    const std::string input = make();
    std::size_t kept = 0;
    for (auto _ : state) {
        MemoryInput in(input);
        CountingOutput out;
        strip_pieces(in, out);
        kept = out.kept;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
    state.counters["kept"] = static_cast<double>(kept) / input.size();
}

BENCHMARK_CAPTURE(strip, typical_messages, typical);
BENCHMARK_CAPTURE(strip, no_line_feeds, [] { return filled_with("plain text "); });
BENCHMARK_CAPTURE(strip, line_feeds_only, [] { return filled_with("\n"); });
BENCHMARK_CAPTURE(strip, every_byte_R, [] { return filled_with("R"); });
BENCHMARK_CAPTURE(strip, mark_everywhere, [] { return filled_with("R:"); });
BENCHMARK_CAPTURE(strip, short_routing_lines, [] { return filled_with("R:\r\n"); });
BENCHMARK_CAPTURE(strip, colons_everywhere, [] { return filled_with(":"); });
BENCHMARK_CAPTURE(strip, lines_of_79_bytes, lines_of_79);

}  // namespace

BENCHMARK_MAIN();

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

#include "shapes.h"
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

}  // namespace

// Each shape runs for half a second before it is timed, so that what is
// timed is the steady state, not the first touches of fresh memory.
int main(int argc, char **argv) {
    for (const shapes::Shape &shape : shapes::ALL)
        benchmark::RegisterBenchmark((std::string("strip/") + shape.name).c_str(), strip,
                                     shape.make)
            ->Arg(1 << 20)
            ->Arg(8 << 20)
            ->MinWarmUpTime(0.5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

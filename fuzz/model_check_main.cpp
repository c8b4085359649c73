// Runs the fuzz target without libFuzzer, for the machines that clang's
// fuzzer does not reach, such as the cross builds under qemu: first on each
// file named (a directory stands for the files in it), then on random
// inputs.  The random inputs come from a fixed start, so a failure shows
// again on the next run.  The target aborts at the first input whose
// cleaned bytes differ from its model's.
//
//   pieces_model [-runs N] FILE_OR_DIRECTORY...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input,
                                      std::size_t size);

namespace {

int run(const std::string &input) {
    return LLVMFuzzerTestOneInput(
        reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
}

bool run_file(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(file)),
                      std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "pieces_model: cannot read %s\n", path.c_str());
        return false;
    }
    run(input);
    return true;
}

// Counts the files it ran; false when one could not be read.
bool run_path(const std::filesystem::path &path, unsigned long &files) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        ++files;
        return run_file(path);
    }
    std::vector<std::filesystem::path> names;
    for (const auto &entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path());
    if (error) {
        std::fprintf(stderr, "pieces_model: cannot list %s: %s\n",
                     path.c_str(), error.message().c_str());
        return false;
    }
    for (const auto &name : names) {
        ++files;
        if (!run_file(name))
            return false;
    }
    return true;
}

// A random input of the fuzz target's form: the control byte, the chunk
// sizes, then bytes drawn mostly from those the piece rule looks at, so
// that marks, marks split over a piece's end, NULs and pieces of every
// length come up often.  Some inputs are long runs of plain text, which
// the reader passes over a block at a time.
std::string random_input(std::mt19937 &random) {
    static const char special[] = {'R', ':', '\n', '\0', '\r', 'x'};
    std::uniform_int_distribution<int> byte(0, 255);
    std::string input(1, static_cast<char>(byte(random)));
    unsigned turns = static_cast<unsigned char>(input[0]) & 0x0f;
    for (unsigned i = 0; i < turns; ++i)
        input += static_cast<char>(byte(random));

    std::size_t longest = random() % 8 == 0 ? 3000 : 300;
    std::size_t size = std::uniform_int_distribution<std::size_t>(0, longest)(random);
    // How many bytes in 64 are drawn from the special ones.
    unsigned density = static_cast<unsigned>(random() % 65);
    for (std::size_t i = 0; i < size; ++i) {
        if (random() % 64 < density)
            input += special[random() % sizeof special];
        else
            input += static_cast<char>('a' + random() % 26);
    }
    return input;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long runs = 100000;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-runs") == 0) {
        runs = std::strtoul(argv[2], nullptr, 10);
        first = 3;
    }
    unsigned long files = 0;
    for (int i = first; i < argc; ++i)
        if (!run_path(argv[i], files))
            return 1;

    std::mt19937 random(20261225);
    for (unsigned long i = 0; i < runs; ++i)
        run(random_input(random));
    std::printf("pieces_model: %lu files and %lu random inputs, no mismatch\n",
                files, runs);
    return 0;
}

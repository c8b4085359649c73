// The inputs the benchmarks time: typical messages, and the shapes that
// are hardest on a piece scanner.  The micro-benchmark runs the scanner on
// them in memory; make_shape writes them out for timing the whole command.
#ifndef VANTREL_BENCH_SHAPES_H
#define VANTREL_BENCH_SHAPES_H

#include <cstddef>
#include <string>

#include "messages.h"

namespace shapes {

// Repeats `unit` until the input is `size` bytes long.
inline std::string filled_with(const std::string &unit, std::size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    while (s.size() < size)
        s += unit;
    s.resize(size);
    return s;
}

inline std::string typical(std::size_t size) {
    messages::Random random{1};
    std::string s;
    s.reserve(size + 4096);
    while (s.size() < size)
        s += messages::message(random);
    s.resize(size);
    return s;
}

// Lines of exactly 79 bytes with their CR LF, every other one a routing
// line, so every piece ends right at the bound.
inline std::string lines_of_79(std::size_t size) {
    std::string text = std::string(77, 't') + "\r\n";
    std::string routing = "R:" + std::string(75, 'r') + "\r\n";
    return filled_with(text + routing, size);
}

struct Shape {
    const char *name;
    std::string (*make)(std::size_t size);
};

inline const Shape ALL[] = {
    {"typical_messages", typical},
    {"no_line_feeds", [](std::size_t n) { return filled_with("plain text ", n); }},
    {"line_feeds_only", [](std::size_t n) { return filled_with("\n", n); }},
    {"every_byte_R", [](std::size_t n) { return filled_with("R", n); }},
    {"mark_everywhere", [](std::size_t n) { return filled_with("R:", n); }},
    {"lines_of_79_bytes", lines_of_79},
    {"short_routing_lines", [](std::size_t n) { return filled_with("R:\r\n", n); }},
    {"colons_everywhere", [](std::size_t n) { return filled_with(":", n); }},
};

}  // namespace shapes

#endif

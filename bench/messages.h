// Invented mail messages for the benchmarks: each is a header of several
// routing lines and a few address lines, a blank line, and a body of
// ordinary text, all with CR LF line ends.  The same seed always gives the
// same bytes.
#ifndef VANTREL_BENCH_MESSAGES_H
#define VANTREL_BENCH_MESSAGES_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace messages {

// A small generator of our own, so the bytes do not depend on the
// standard library's distributions.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state += 0x9e3779b97f4a7c15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

inline const char *const WORDS[] = {
    "the", "net", "meets", "on", "tuesday", "evening", "and", "all", "are",
    "welcome", "to", "check", "in", "via", "the", "hill", "digipeater",
    "weather", "report", "for", "this", "week", "shows", "rain", "later",
    "antenna", "work", "party", "at", "club", "station", "bring", "coax",
    "73", "de", "N9TEST", "QSL", "cards", "were", "mailed", "yesterday",
    "packet", "node", "is", "back", "up", "after", "the", "power", "cut",
    "Please", "forward", "bulletins", "with", "care.", "Thanks,", "everyone",
};
constexpr unsigned WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

inline const char *const PLACES[] = {"Placeville", "Hilltown", "Rivertown",
                              "Lakeside", "Northgate", "Oldmill"};

inline std::string routing_line(Random &random) {
    // One draw per statement: the order in which a call's arguments are
    // worked out differs between compilers, and the bytes must not.
    unsigned day = 1 + random.below(28);
    unsigned hour = random.below(24);
    unsigned minute = random.below(60);
    unsigned station = random.below(10);
    unsigned number = random.below(90000);
    const char *place = PLACES[random.below(6)];
    unsigned bid = random.below(90000);
    char line[128];
    std::snprintf(line, sizeof line,
                  "R:2612%02u/%02u%02uZ @:N%uBBS.#XX.YY.ZZZ #:%u [%s] $:%u_N%uBBS\r\n",
                  day, hour, minute, station, number, place, bid, station);
    return line;
}

inline std::string text_line(Random &random) {
    std::string line;
    unsigned width = 20 + random.below(55);
    while (line.size() < width) {
        if (!line.empty())
            line += ' ';
        line += WORDS[random.below(WORD_COUNT)];
    }
    return line + "\r\n";
}

inline std::string message(Random &random) {
    std::string m;
    unsigned hops = 3 + random.below(6);
    for (unsigned i = 0; i < hops; ++i)
        m += routing_line(random);
    m += "\r\nFrom: N" + std::to_string(random.below(10)) + "TEST@N0BBS\r\n";
    m += "To:   ALL@WW\r\nSubject: " + text_line(random) + "\r\n";
    unsigned lines = 10 + random.below(50);
    for (unsigned i = 0; i < lines; ++i)
        m += random.below(8) == 0 ? std::string("\r\n") : text_line(random);
    return m;
}

}  // namespace messages

#endif

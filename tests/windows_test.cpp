// vantrel.exe run under wine in a fresh directory: the same promises as
// everywhere, with Windows paths and the console's CR LF line ends.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "e2e_support.h"

namespace {

const std::string MESSAGE =
    "R:261222/1405Z @:N0BBS.#NCA.CA.USA.NOAM #:5120 $:5120_N0BBS\r\n"
    "R:261222/1340Z @:N2ABC.#WPA.PA.USA.NOAM #:877\r\n"
    "\r\n"
    "From: N9TEST@N0BBS\r\n"
    "Field day sign-up closes Friday.\r\n"
    "73 de N9TEST\r\n";
const std::string CLEANED =
    "\r\n"
    "From: N9TEST@N0BBS\r\n"
    "Field day sign-up closes Friday.\r\n"
    "73 de N9TEST\r\n";

// The C runtime's text-mode console turns each line feed into CR LF.
std::string console(const std::string &text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The name wine gives a directory of this machine: Z: is its root.
std::string windows_path(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

using WindowsTest = VantrelTest;

TEST_F(WindowsTest, UsageForNoArgumentAndForTwo) {
    write_file(path("msg.txt"), MESSAGE);
    for (const auto &args : {std::vector<std::string>{},
                             std::vector<std::string>{"msg.txt", "msg.txt"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.out, console(usage_text()));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

TEST_F(WindowsTest, UnableToLocateAMissingFile) {
    for (const std::string name : {"missing.txt", "\\no\\such\\dir\\x", "/h"}) {
        RunResult r = run({name});
        EXPECT_EQ(r.out, console("\n\nUnable to locate " + name +
                                 "\nProgram terminated\n\n"));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(names_in(dir_).empty()) << name;
    }
}

class Content : public WindowsTest,
                public testing::WithParamInterface<ContentCase> {};

TEST_P(Content, IsCleanedByteForByte) {
    write_file(path("msg.txt"), GetParam().before);
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), GetParam().after);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// Text mode would turn each lone line feed into CR LF on the way out, drop
// the CR of each CR LF on the way in, and take 0x1A for the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Messages, Content,
    testing::Values(
        ContentCase{"typical message", MESSAGE, CLEANED},
        ContentCase{"CR LF, lone CR, 0x1A and NUL pass unchanged",
                    std::string("a\r\nb\rc\x1a" "d\0e\r\n", 12) +
                        "R:dropped\r\n" + std::string("\0\x1a\r", 3),
                    std::string("a\r\nb\rc\x1a" "d\0e\r\n", 12) +
                        std::string("\0\x1a\r", 3)},
        ContentCase{"lone line feeds and 0x1A bytes",
                    "one\n\x1a\ntwo\n\x1a\x1a\nR:gone\nthree\n",
                    "one\n\x1a\ntwo\n\x1a\x1a\nthree\n"}),
    [](const auto &info) { return name_from(info.param.description); });

struct PlaceCase {
    const char *description;
    std::string subdirectory;  // where the target lies, below the test's directory
    std::string name;          // the target's file name
    std::string argument;      // how the run, from work\, names it; empty: by
                               // its absolute Windows path
};
void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.description; }

class Place : public WindowsTest,
              public testing::WithParamInterface<PlaceCase> {};

TEST_P(Place, TargetIsRewrittenWhereItLiesAndWorkFileStaysInCwd) {
    const PlaceCase &c = GetParam();
    std::string work = path("work");
    std::string home = path(c.subdirectory);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(home);
    write_file(home + "/" + c.name, MESSAGE);
    std::string argument = c.argument.empty()
                               ? windows_path(home + "/" + c.name)
                               : c.argument;

    RunResult r = run_vantrel({argument}, work);
    EXPECT_EQ(r.out, console(completed_text(argument)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(home + "/" + c.name), CLEANED);
    EXPECT_EQ(names_in(home), std::set<std::string>{c.name});
    if (home != work) {
        EXPECT_TRUE(names_in(work).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Place,
    testing::Values(
        PlaceCase{"another directory with backslashes", "other", "msg.txt",
                  "..\\other\\msg.txt"},
        PlaceCase{"another directory with slashes", "other", "msg.txt",
                  "../other/msg.txt"},
        PlaceCase{"absolute path with a drive letter", "other", "msg.txt", ""},
        PlaceCase{"non-ASCII file name", "work", "grüße-ΑΩ-日本.txt",
                  "grüße-ΑΩ-日本.txt"},
        PlaceCase{"non-ASCII directory name", "répertoire", "msg.txt",
                  "..\\répertoire\\msg.txt"}),
    [](const auto &info) { return name_from(info.param.description); });

class Refusal : public WindowsTest,
                public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, ChangesNothing) {
    const RefusalCase &c = GetParam();
    std::filesystem::create_directories(path("dir"));
    write_file(path("vantrel.tmp"), MESSAGE);
    std::set<std::string> before = names_in(dir_);
    std::string argument =
        c.argument.empty() ? windows_path(path("vantrel.tmp")) : c.argument;

    RunResult r = run({argument});
    EXPECT_EQ(r.out, console(failure_text(
                         "clean " + argument + ": " + c.reason, argument)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(dir_), before);
    EXPECT_EQ(read_file(path("vantrel.tmp")), MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Refusal,
    testing::Values(
        RefusalCase{"directory", "dir", "not a regular file"},
        RefusalCase{"NUL device", "NUL", "not a regular file"},
        RefusalCase{"work file", "vantrel.tmp", "it is the work file"},
        RefusalCase{"work file with dot backslash", ".\\vantrel.tmp",
                    "it is the work file"},
        RefusalCase{"work file in capitals", "VANTREL.TMP",
                    "it is the work file"},
        RefusalCase{"work file by absolute path", "", "it is the work file"}),
    [](const auto &info) { return name_from(info.param.description); });

TEST_F(WindowsTest, StaleWorkFileIsReplaced) {
    write_file(path("msg.txt"), MESSAGE);
    write_file(path("vantrel.tmp"), "left over from a crash\r\n");
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// The system's reason comes in the tool's own sentence: no full stop or
// line end of its own in the middle of the message.
TEST_F(WindowsTest, FailureGivesTheSystemsReasonAndKeepsTheTarget) {
    write_file(path("msg.txt"), MESSAGE);
    std::filesystem::create_directories(path("vantrel.tmp"));
    RunResult r = run({"msg.txt"});
    std::string start = console(title_text("msg.txt")) +
                        "\r\n\r\nUnable to remove vantrel.tmp: ";
    std::string end = "\r\nmsg.txt is unchanged\r\nProgram terminated\r\n\r\n";
    ASSERT_GT(r.out.size(), start.size() + end.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    std::string reason = r.out.substr(
        start.size(), r.out.size() - start.size() - end.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
    EXPECT_NE(reason.back(), '.') << reason;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"msg.txt", "vantrel.tmp"}));
}

// Two runs in one directory at once would remove and overwrite each other's
// work file; with the lock the second waits, and both results are right.
TEST_F(WindowsTest, RunsInOneDirectoryTakeTurns) {
    const int lines = 400000;
    write_file(path("first.txt"), repeated("R:stamp\r\nfirst line\r\n", lines));
    write_file(path("second.txt"), repeated("R:stamp\nsecond line\n", lines));
    RunResult first, second;
    std::thread other([&] { second = run({"second.txt"}); });
    first = run({"first.txt"});
    other.join();
    EXPECT_EQ(first.out, console(completed_text("first.txt")));
    EXPECT_EQ(second.out, console(completed_text("second.txt")));
    EXPECT_EQ(read_file(path("first.txt")), repeated("first line\r\n", lines));
    EXPECT_EQ(read_file(path("second.txt")), repeated("second line\n", lines));
    EXPECT_EQ(names_in(dir_),
              (std::set<std::string>{"first.txt", "second.txt"}));
}

}  // namespace

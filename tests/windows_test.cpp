// vantrel.exe run under wine in a fresh directory: the same promises as
// everywhere, with Windows paths and the console's CR LF line ends.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The name wine gives a directory of this machine: Z: is its root.
std::string windows_path(const std::string &path) { return "Z:" + backslashed(path); }

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// A directory name that makes any path through it longer than 300
// characters.
const std::string LONG_DIRECTORY = [] {
    std::string name(60, 'd');
    return name + "/" + name + "/" + name + "/" + name + "/" + name;
}();

// Runs a Windows program or command under wine in `cwd`.
RunResult wine(const std::vector<std::string> &args, const std::string &cwd,
               const char *runner = VANTREL_RUNNER) {
    std::vector<std::string> command{runner};
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command, cwd);
}

// The attribute letters that wine's attrib shows for a file, such as "AH".
std::string attributes_of(const std::string &file, const std::string &cwd) {
    std::string out = wine({"cmd", "/c", "attrib", file}, cwd).out;
    std::string letters;
    for (char c : out.substr(0, out.find(':') == std::string::npos
                                    ? out.size()
                                    : out.find(':') - 1))
        if (std::isupper(static_cast<unsigned char>(c)))
            letters += c;
    return letters;
}

// Waits, up to half a minute, until `happened` says so.
template <typename Event> bool eventually(Event happened) {
    for (int i = 0; i < 6000; ++i) {
        if (happened())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits, up to half a minute, until the file `path` exists: a run that has
// made its work file holds its target.
bool appears(const std::string &path) {
    return eventually([&] { return std::filesystem::exists(path); });
}

// A command run in `cwd` beside the test, its output going to the file
// `output` (outside `cwd`), which the test can look at meanwhile.
class Background {
public:
    Background(std::vector<std::string> command, const std::string &cwd,
               const std::string &output)
        : output_(output) {
        command.insert(command.begin(),
                       {"/bin/sh", "-c", "exec \"$@\" >\"$0\"", output});
        thread_ = std::thread([=] { result_ = run_command(command, cwd); });
    }
    // Waits, up to half a minute, until the output holds `text`, as the
    // console shows it.
    bool says(const std::string &text) const {
        return eventually([&] {
            return read_file(output_).find(console(text)) != std::string::npos;
        });
    }
    // Waits for the command's end, and gives what it said.
    RunResult end() {
        thread_.join();
        result_.out = read_file(output_);
        std::filesystem::remove(output_);
        return result_;
    }

private:
    std::string output_;
    std::thread thread_;
    RunResult result_;
};

// Another program holding `file` open, in the way `how` names (see
// windows_writer), from the moment it is started until release().
class Holder {
public:
    Holder(const std::string &how, const std::string &file,
           const std::string &cwd)
        : signal_(cwd + "/release-" + how) {
        thread_ = std::thread([=] {
            result_ = wine({VANTREL_WRITER, "hold", how, file, signal_}, cwd);
        });
        holding_ = appears(signal_ + ".held");
    }
    // Whether the holder has the file open.
    bool holding() const { return holding_; }
    // Lets the holder close the file; what it said.
    std::string release() {
        write_file(signal_, "");
        thread_.join();
        std::filesystem::remove(signal_);
        std::filesystem::remove(signal_ + ".held");
        return result_.out;
    }

private:
    std::string signal_;
    std::thread thread_;
    RunResult result_;
    bool holding_ = false;
};

// A message large enough that a run lasts a while: ROUTED_LINES routing
// lines, each followed by a body line.
constexpr int ROUTED_LINES = 4000000;
const std::string ROUTED_LINE = "R:261222/1405Z @:N0BBS\r\n";
const std::string BODY_LINE = "a line of the body\r\n";

class WindowsTest : public VantrelTest {
protected:
    // The tests that hold or fail one of the run's calls need strace; the
    // caller returns when IsSkipped().
    void need_strace() {
        need(std::system("strace -V >/dev/null 2>&1") == 0, "strace is missing");
    }

    // Runs vantrel.exe with wine itself run by the program `under`, with
    // its arguments: strace, which makes a call fail or wait.
    RunResult run_under(const std::string &under,
                        const std::vector<std::string> &args) {
        std::vector<std::string> command{"/usr/bin/env",
                                         "VANTREL_WINE_UNDER=" + under,
                                         VANTREL_RUNNER, VANTREL_BINARY};
        command.insert(command.end(), args.begin(), args.end());
        return run_command(command, dir_);
    }
};

// What wine is run under in a test: strace, which holds every
// flush of the run for `seconds`, or only the `nth` one.
std::string flushes_held(int seconds, int nth = 0) {
    return "VANTREL_WINE_UNDER=strace -o /dev/null -e trace=fsync "
           "-e inject=fsync:delay_enter=" + std::to_string(seconds * 1000000) +
           (nth > 0 ? ":when=" + std::to_string(nth) : "");
}

// Whether a name of a run's own (".vantrel-" and a random part) lies in
// `dir`.
bool own_name_in(const std::string &dir) {
    for (const std::string &name : names_in(dir))
        if (name.rfind(".vantrel-", 0) == 0)
            return true;
    return false;
}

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
                  "..\\répertoire\\msg.txt"},
        PlaceCase{"absolute path of over 300 characters", LONG_DIRECTORY,
                  "msg.txt", ""},
        PlaceCase{"relative path of over 300 characters", LONG_DIRECTORY,
                  "msg.txt",
                  "..\\" + backslashed(LONG_DIRECTORY) + "\\msg.txt"}),
    [](const auto &info) { return name_from(info.param.description); });

// Wine gives every directory of this machine the drive Z:, but a rename
// between two Linux file systems fails as between two volumes: the work
// file in /dev/shm is then copied beside the target, and removed.
TEST_F(WindowsTest, WorkFileOnAnotherFileSystemIsCopied) {
    std::string work = "/dev/shm/vantrel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(work.data()), nullptr);
    write_file(path("msg.txt"), MESSAGE);
    std::string argument = windows_path(path("msg.txt"));
    RunResult r = run_vantrel({argument}, work);
    EXPECT_EQ(r.out, console(completed_text(argument)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
    EXPECT_TRUE(names_in(work).empty());
    std::filesystem::remove_all(work);
}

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
    std::string said =
        failure_text("clean " + argument + ": " + c.reason, argument);
    EXPECT_EQ(r.out,
              console(c.after_title ? title_text(argument) + said : said));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(dir_), before);
    EXPECT_EQ(read_file(path("vantrel.tmp")), MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Refusal,
    testing::Values(
        RefusalCase{"directory", "dir", "not a regular file"},
        RefusalCase{"NUL device", "NUL", "not a regular file"},
        RefusalCase{"work file", "vantrel.tmp", "it is the work file", true},
        RefusalCase{"work file with dot backslash", ".\\vantrel.tmp",
                    "it is the work file", true},
        RefusalCase{"work file in capitals", "VANTREL.TMP",
                    "it is the work file", true},
        RefusalCase{"work file by absolute path", "", "it is the work file",
                    true}),
    [](const auto &info) { return name_from(info.param.description); });

// A file without write permission is read-only to wine, as the attribute
// makes it on Windows.
struct StaleCase {
    const char *description;
    unsigned mode;  // of the stale work file
    // The stale work file is a second name of the message, as a run cut
    // off after its result took the message's place leaves it.
    bool link_of_message = false;
};
void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.description; }

class StaleWorkFile : public WindowsTest,
                      public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleWorkFile, IsReplaced) {
    write_file(path("msg.txt"), MESSAGE);
    if (GetParam().link_of_message)
        ASSERT_EQ(link(path("msg.txt").c_str(), path("vantrel.tmp").c_str()), 0);
    else
        write_file(path("vantrel.tmp"), "left over from a crash\r\n",
                   GetParam().mode);
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, StaleWorkFile,
    testing::Values(StaleCase{"writable", 0644}, StaleCase{"read-only", 0444},
                    StaleCase{"a second name of the message", 0644, true}),
    [](const auto &info) { return name_from(info.param.description); });

TEST_F(WindowsTest, ReadOnlyTargetIsRefused) {
    write_file(path("msg.txt"), MESSAGE, 0444);
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, console(failure_text("clean msg.txt: it is read-only",
                                          "msg.txt")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(attributes_of("msg.txt", dir_), "AR");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

struct AttributeCase {
    const char *description;
    std::vector<std::string> set;  // attrib's switches, one call each
    std::string shown;             // the letters attrib shows afterwards
};
void PrintTo(const AttributeCase &c, std::ostream *os) {
    *os << c.description;
}

class Attributes : public WindowsTest,
                   public testing::WithParamInterface<AttributeCase> {};

TEST_P(Attributes, AreKept) {
    write_file(path("msg.txt"), MESSAGE);
    for (const std::string &flag : GetParam().set)
        wine({"cmd", "/c", "attrib", flag, "msg.txt"}, dir_);
    ASSERT_EQ(attributes_of("msg.txt", dir_), GetParam().shown);
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(attributes_of("msg.txt", dir_), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Attributes,
    testing::Values(AttributeCase{"hidden", {"+h"}, "AH"},
                    AttributeCase{"system", {"+s"}, "AS"},
                    AttributeCase{"hidden and system", {"+h", "+s"}, "ASH"}),
    [](const auto &info) { return name_from(info.param.description); });

// Another program writes while a run holds the message.  Nothing may be
// lost: the writer is refused, or what it wrote is what the name holds
// afterwards, and the run never puts its result over the writer's bytes.
struct WriterCase {
    const char *description;
    const char *how;   // windows_writer's way of writing
    std::string file;  // what it writes to
};
void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.description; }

class Writer : public WindowsTest,
               public testing::WithParamInterface<WriterCase> {};

TEST_P(Writer, LosesNothing) {
    const WriterCase &c = GetParam();
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, ROUTED_LINES);
    const std::string cleaned = repeated(BODY_LINE, ROUTED_LINES);
    const std::string written = "the other program's bytes\r\n";
    write_file(path("msg.txt"), original);

    RunResult r;
    std::thread run_thread([&] { r = run({"msg.txt"}); });
    bool mid_run = appears(path("vantrel.tmp"));
    RunResult w = wine({VANTREL_WRITER, c.how, c.file, written}, dir_);
    run_thread.join();
    ASSERT_TRUE(mid_run) << "the run made no work file";
    // A refused writer was shut out by the run's hold on the file: a
    // sharing violation, or a denied access for a rename over it.
    ASSERT_TRUE(w.out == "written\r\n" || w.out == "refused: 32\r\n" ||
                w.out == "refused: 5\r\n")
        << w.out;
    bool refused = w.status == 1;

    std::string now = read_file(path("msg.txt"));
    std::set<std::string> names{"msg.txt"};
    if (c.file == "msg.txt" && !refused) {
        EXPECT_EQ(now, written);
    } else {
        // The message is the run's result, or the original after a
        // failure; the writer's bytes never get into it.
        EXPECT_TRUE((r.status == 0 && now == cleaned) ||
                    (r.status == 1 && now == original))
            << "status " << r.status << ", " << now.size() << " bytes";
    }
    // Bytes appended to a name no run holds any more make a file of the
    // writer's own.
    if (c.file == "vantrel.tmp" && !refused) {
        EXPECT_EQ(read_file(path("vantrel.tmp")), written);
        names.insert("vantrel.tmp");
    }
    EXPECT_EQ(names_in(dir_), names);
}

INSTANTIATE_TEST_SUITE_P(
    DuringTheRun, Writer,
    testing::Values(WriterCase{"the message overwritten", "overwrite",
                               "msg.txt"},
                    WriterCase{"a new version saved over the message", "save",
                               "msg.txt"},
                    WriterCase{"bytes appended to the work file", "append",
                               "vantrel.tmp"}),
    [](const auto &info) { return name_from(info.param.description); });

// Another program may rename the message while a run holds it: the run
// then never puts its result in the place of the name the message left,
// and the message keeps its new name and its bytes.  The run, started
// from a directory of its own, is held at the flush of its result, which
// lies beside the message from just before.
TEST_F(WindowsTest, AMessageRenamedDuringTheRunKeepsItsBytes) {
    need_strace();
    if (IsSkipped())
        return;
    std::filesystem::create_directories(path("work"));
    write_file(path("msg.txt"), MESSAGE);
    const std::string argument = "..\\msg.txt";
    Background run({"/usr/bin/env", flushes_held(3, 1), VANTREL_RUNNER,
                    VANTREL_BINARY, argument},
                   path("work"), dir_ + "-run.out");
    bool beside = eventually([&] { return own_name_in(dir_); });
    RunResult w = wine({VANTREL_WRITER, "rename", "msg.txt", "msg.old"}, dir_);
    RunResult r = run.end();
    ASSERT_TRUE(beside) << "the result never lay beside the message";
    ASSERT_EQ(w.out, "written\r\n");
    EXPECT_EQ(r.out, console(title_text(argument) +
                             failure_text("replace " + argument +
                                              ": it was changed during the run",
                                          argument)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.old")), MESSAGE);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"msg.old", "work"}));
    EXPECT_TRUE(names_in(path("work")).empty());
}

// The system's reason comes in the tool's own sentence: no full stop or
// line end of its own in the middle of the message.
TEST_F(WindowsTest, FailureGivesTheSystemsReasonAndKeepsTheTarget) {
    write_file(path("msg.txt"), MESSAGE);
    std::filesystem::create_directories(path("vantrel.tmp"));
    RunResult r = run({"msg.txt"});
    std::string start = console(title_text("msg.txt")) +
                        "\r\n\r\nUnable to create vantrel.tmp: ";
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

// The Linux process in which wine runs a program given `argument`, or 0;
// never the strace that runs wine.
pid_t wine_process(const std::string &argument) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string line = read_file(entry.path().string() + "/cmdline");
        if (line.find(std::string("vantrel.exe") + '\0' + argument + '\0') !=
                std::string::npos &&
            line.rfind("strace", 0) == std::string::npos)
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return 0;
}

// Wine passes SIGINT on as Ctrl+C.  The work file is held open by the run, so
// the cleanup removes it through its handle.
TEST_F(WindowsTest, CtrlCRemovesTheWorkFile) {
    std::string name = "interrupted-" +
                       std::filesystem::path(dir_).filename().string() + ".txt";
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, ROUTED_LINES);
    write_file(path(name), original);
    RunResult r;
    std::thread run_thread([&] { r = run({name}); });
    bool mid_run = appears(path("vantrel.tmp"));
    pid_t pid = wine_process(name);
    if (pid != 0)
        kill(pid, SIGINT);
    run_thread.join();
    ASSERT_TRUE(mid_run && pid != 0) << "no run to interrupt";
    // A run that ended before the signal came is no interruption.
    if (r.status == 0) {
        EXPECT_EQ(read_file(path(name)), repeated(BODY_LINE, ROUTED_LINES));
    } else {
        EXPECT_EQ(r.out, console(title_text(name)));
        EXPECT_EQ(read_file(path(name)), original);
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{name});
}

const std::string WAITING = "Waiting for another run in this directory\n";

// Two runs in one directory at once would remove and overwrite each other's
// work file; the second waits while the first holds it, and both results
// are right.  A second wine prefix has a wine server of its own, which
// knows nothing of the first one's handles and their sharing, as another
// machine on a network share would not.
struct TurnCase {
    const char *description;
    const char *second_runner;  // how the second run is started
};
void PrintTo(const TurnCase &c, std::ostream *os) { *os << c.description; }

class Turns : public WindowsTest,
              public testing::WithParamInterface<TurnCase> {};

TEST_P(Turns, AreTakenInOneDirectory) {
    // The first run is held up for four seconds at its first flush, that
    // of its result beside the target, so that the second starts while it
    // holds its turn.
    need_strace();
    if (IsSkipped())
        return;
    const int lines = 100000, second_lines = 100000;
    write_file(path("first.txt"), repeated("R:stamp\r\nfirst line\r\n", lines));
    write_file(path("second.txt"),
               repeated("R:stamp\nsecond line\n", second_lines));
    RunResult first, second;
    std::thread other([&] {
        first = run_under("strace -o /dev/null -e trace=fsync "
                          "-e inject=fsync:delay_enter=4000000:when=1",
                          {"first.txt"});
    });
    ASSERT_TRUE(appears(path("vantrel.tmp")));
    second = wine({VANTREL_BINARY, "second.txt"}, dir_,
                  GetParam().second_runner);
    other.join();
    EXPECT_EQ(first.out, console(completed_text("first.txt")));
    EXPECT_EQ(second.out, console(title_text("second.txt") + WAITING +
                                  "Work now complete\n\n"));
    EXPECT_EQ(read_file(path("first.txt")), repeated("first line\r\n", lines));
    EXPECT_EQ(read_file(path("second.txt")),
              repeated("second line\n", second_lines));
    EXPECT_EQ(names_in(dir_),
              (std::set<std::string>{"first.txt", "second.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    TwoRuns, Turns,
    testing::Values(TurnCase{"one wine server", VANTREL_RUNNER},
                    TurnCase{"two wine prefixes as two machines",
                             VANTREL_SECOND_RUNNER}),
    [](const auto &info) { return name_from(info.param.description); });

// A stale work file that another program holds open, but shares its
// removal, is moved aside and removed: its name is free at once.
struct HeldStaleCase {
    const char *description;
    const char *how;  // windows_writer's way of holding
};
void PrintTo(const HeldStaleCase &c, std::ostream *os) { *os << c.description; }

class HeldStaleWorkFile : public WindowsTest,
                          public testing::WithParamInterface<HeldStaleCase> {};

TEST_P(HeldStaleWorkFile, IsReplaced) {
    write_file(path("msg.txt"), MESSAGE);
    write_file(path("vantrel.tmp"), "left over from a crash\r\n");
    Holder holder(GetParam().how, "vantrel.tmp", dir_);
    ASSERT_TRUE(holder.holding());
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(holder.release(), "released\r\n");
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldStaleWorkFile,
    testing::Values(HeldStaleCase{"its attributes looked at", "attributes"},
                    HeldStaleCase{"read by a program sharing everything",
                                  "reader"}),
    [](const auto &info) { return name_from(info.param.description); });

// What a run says of a file that another program holds open.
const std::string HELD_OPEN =
    "another program has it open; run again once that program has closed it";

// One that a program holds without sharing its removal can be neither
// moved nor removed: the run ends at once, and says why.
TEST_F(WindowsTest, StaleWorkFileHeldExclusivelyEndsTheRunAtOnce) {
    write_file(path("msg.txt"), MESSAGE);
    write_file(path("vantrel.tmp"), "left over from a crash\r\n");
    Holder holder("exclusive", "vantrel.tmp", dir_);
    ASSERT_TRUE(holder.holding());
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(holder.release(), "released\r\n");
    EXPECT_EQ(r.out, console(title_text("msg.txt") +
                             failure_text("remove vantrel.tmp: " + HELD_OPEN,
                                          "msg.txt")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(read_file(path("vantrel.tmp")), "left over from a crash\r\n");
}

// Two runs on one message, from one directory, started together: one
// waits for the other, and neither holds anything that makes the other
// fail.  The later run cleans the earlier one's result, which is already
// clean.
TEST_F(WindowsTest, TwoRunsOnOneMessageTakeTurns) {
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, 200000);
    const std::string cleaned = repeated(BODY_LINE, 200000);
    for (int pair = 0; pair < 10; ++pair) {
        write_file(path("msg.txt"), original);
        RunResult first, second;
        std::thread other([&] { first = run({"msg.txt"}); });
        second = run({"msg.txt"});
        other.join();
        for (const RunResult *r : {&first, &second}) {
            EXPECT_TRUE(r->out == console(completed_text("msg.txt")) ||
                        r->out == console(title_text("msg.txt") + WAITING +
                                          "Work now complete\n\n"))
                << "pair " << pair << ": " << r->out;
            EXPECT_EQ(r->status, 0) << "pair " << pair;
        }
        EXPECT_EQ(read_file(path("msg.txt")), cleaned) << "pair " << pair;
        EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
    }
}

// A viewer or an indexer that reads the message, sharing everything, while
// the result takes its place: where the system cannot rename over an open
// file (wine, or Windows without POSIX semantics), the rename is tried
// again for a while.  The reader lets go half a second after the result
// comes to lie beside the message, which the rename follows at once: well
// after the first try, well within the time the run tries for.
TEST_F(WindowsTest, AReaderOfTheMessageDoesNotStopTheReplacement) {
    std::filesystem::create_directories(path("other"));
    write_file(path("other/msg.txt"), repeated(MESSAGE, 20000));
    Holder holder("reader", "other\\msg.txt", dir_);
    ASSERT_TRUE(holder.holding());
    RunResult r;
    std::atomic<bool> ended{false};
    std::thread run_thread([&] {
        r = run({"other\\msg.txt"});
        ended = true;
    });
    bool beside = false;
    for (int i = 0; i < 6000 && !beside && !ended; ++i) {
        for (const std::string &name : names_in(path("other")))
            beside = beside || name.rfind(".vantrel-", 0) == 0;
        if (!beside)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(beside) << "the result never lay beside the message";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string released = holder.release();
    run_thread.join();
    EXPECT_EQ(released, "released\r\n");
    EXPECT_EQ(r.out, console(completed_text("other\\msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("other/msg.txt")), repeated(CLEANED, 20000));
    EXPECT_EQ(names_in(path("other")), std::set<std::string>{"msg.txt"});
}

// With standard output on a device that refuses every write, the C
// runtime writes the title unbuffered, and only its error flag tells.
TEST_F(WindowsTest, ATitleThatCannotBeWrittenChangesNothing) {
    write_file(path("msg.txt"), MESSAGE);
    RunResult r = run_command({"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh",
                               VANTREL_RUNNER, VANTREL_BINARY, "msg.txt"},
                              dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// A flush that fails after the result took the message's name: the message
// holds the result, the run says so, and nothing removes it.  strace makes
// the flush of the message's directory fail, as a disk that failed would.
TEST_F(WindowsTest, AFlushThatFailsAfterTheRenameKeepsTheResult) {
    need_strace();
    if (IsSkipped())
        return;
    write_file(path("msg.txt"), MESSAGE);
    RunResult r = run_under("strace -o /dev/null -e trace=fsync "
                            "-e inject=fsync:error=EIO -P " + dir_,
                            {"msg.txt"});
    std::string start = console(title_text("msg.txt")) +
                        "\r\n\r\nUnable to flush the directory of msg.txt: ";
    std::string end = "\r\nmsg.txt holds the result\r\nProgram terminated"
                      "\r\n\r\n";
    ASSERT_GT(r.out.size(), start.size() + end.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}


// Whether the result lies in the place of the message `name` and nothing
// else beside it: a run's rename has come.
bool replaced_by(const std::string &dir, const std::string &name,
                 const std::string &result) {
    return read_file(dir + "/" + name) == result &&
           names_in(dir) == std::set<std::string>{name, "vantrel.tmp"};
}

// A run killed after its result took the message's place, while it still
// held its turn, leaves its work file behind as a second name of the
// message.  A run that waited for it meanwhile finds that file stale, and
// the message replaced since it first looked: it looks at the message
// again before it asks whether the stale file is the message.  The
// message's name is the test's own, so that only its run is killed.
TEST_F(WindowsTest, ARunThatWaitedForAKilledRunCleansTheMessage) {
    need_strace();
    if (IsSkipped())
        return;
    std::string name =
        "killed-" + std::filesystem::path(dir_).filename().string() + ".txt";
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, 2000);
    const std::string cleaned = repeated(BODY_LINE, 2000);
    write_file(path(name), original);
    // The first run's flushes, before its rename and after, wait five
    // seconds each: time for the second run to start and wait, and then to
    // kill the first after its rename.
    Background first({"/usr/bin/env", flushes_held(5), VANTREL_RUNNER,
                      VANTREL_BINARY, name},
                     dir_, dir_ + "-first.out");
    bool made = appears(path("vantrel.tmp"));
    std::string second_name = ".\\" + name;
    Background second({VANTREL_RUNNER, VANTREL_BINARY, second_name}, dir_,
                      dir_ + "-second.out");
    bool waiting = second.says(title_text(second_name) + WAITING);
    bool renamed =
        eventually([&] { return replaced_by(dir_, name, cleaned); });
    pid_t pid = wine_process(name);
    if (pid != 0)
        kill(pid, SIGKILL);
    first.end();
    RunResult r = second.end();
    ASSERT_TRUE(made && waiting && renamed && pid != 0)
        << made << waiting << renamed << pid;
    EXPECT_EQ(r.out, console(title_text(second_name) + WAITING +
                             "Work now complete\n\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path(name)), cleaned);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{name});
}

// While a run flushes its result under the message's name, the message is
// open to others: to a second run, which takes its turn after the first,
// and to a reader that shares only reading, as type does.
TEST_F(WindowsTest, TheMessageIsOpenToOthersWhileItsResultIsFlushed) {
    need_strace();
    if (IsSkipped())
        return;
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, 2000);
    const std::string cleaned = repeated(BODY_LINE, 2000);
    write_file(path("msg.txt"), original);
    // The first run's second flush, the one after its rename, waits four
    // seconds.
    Background first({"/usr/bin/env", flushes_held(4, 2), VANTREL_RUNNER,
                      VANTREL_BINARY, "msg.txt"},
                     dir_, dir_ + "-first.out");
    ASSERT_TRUE(
        eventually([&] { return replaced_by(dir_, "msg.txt", cleaned); }));
    RunResult second;
    std::thread second_run([&] { second = run({"msg.txt"}); });
    RunResult typed = wine({"cmd", "/c", "type", "msg.txt"}, dir_);
    second_run.join();
    RunResult r = first.end();
    EXPECT_TRUE(typed.out == cleaned) << typed.out.size() << " bytes typed";
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(second.out == console(completed_text("msg.txt")) ||
                second.out == console(title_text("msg.txt") + WAITING +
                                      "Work now complete\n\n"))
        << second.out;
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), cleaned);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// While a run flushes the message's directory after its rename, the work
// file's name is still the run's turn, which bears nothing of the
// message: a program that appends to it is refused, and the message holds
// the result alone.
TEST_F(WindowsTest, AppendingToTheWorkFileAfterTheRenameLeavesTheResult) {
    need_strace();
    if (IsSkipped())
        return;
    write_file(path("msg.txt"), MESSAGE);
    Background first({"/usr/bin/env", flushes_held(3, 2), VANTREL_RUNNER,
                      VANTREL_BINARY, "msg.txt"},
                     dir_, dir_ + "-first.out");
    bool renamed =
        eventually([&] { return replaced_by(dir_, "msg.txt", CLEANED); });
    RunResult w = wine({VANTREL_WRITER, "append", "vantrel.tmp",
                        "the other program's bytes\r\n"},
                       dir_);
    RunResult r = first.end();
    ASSERT_TRUE(renamed) << "the result never took the message's name";
    EXPECT_EQ(w.out, "refused: 32\r\n");
    EXPECT_EQ(r.out, console(completed_text("msg.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// A run killed while its result lies beside the message, before the
// rename, leaves the message whole and its turn stale, and nothing of the
// message's bytes under the work file's name.  A run that waited for it
// removes the stale turn and cleans the message; the killed run's result
// stays beside the message, for the user to remove.  The runs start from
// a directory of their own, and name the test's own message each in its
// own way, so that only the first is killed.
TEST_F(WindowsTest, ARunKilledWithItsResultBesideTheMessageLeavesItWhole) {
    need_strace();
    if (IsSkipped())
        return;
    std::filesystem::create_directories(path("work"));
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, 2000);
    const std::string cleaned = repeated(BODY_LINE, 2000);
    const std::string name =
        "killed-" + std::filesystem::path(dir_).filename().string() + ".txt";
    write_file(path(name), original);
    const std::string first_name = "..\\" + name, second_name = "../" + name;
    // The flush of the first run's result waits five seconds.
    Background first({"/usr/bin/env", flushes_held(5, 1), VANTREL_RUNNER,
                      VANTREL_BINARY, first_name},
                     path("work"), dir_ + "-first.out");
    bool beside = eventually([&] { return own_name_in(dir_); });
    Background second({VANTREL_RUNNER, VANTREL_BINARY, second_name},
                      path("work"), dir_ + "-second.out");
    bool waiting = second.says(title_text(second_name) + WAITING);
    pid_t pid = wine_process(first_name);
    if (pid != 0)
        kill(pid, SIGKILL);
    first.end();
    RunResult r = second.end();
    ASSERT_TRUE(beside && waiting && pid != 0) << beside << waiting << pid;
    EXPECT_EQ(r.out, console(title_text(second_name) + WAITING +
                             "Work now complete\n\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path(name)), cleaned);
    EXPECT_TRUE(names_in(path("work")).empty());
    std::set<std::string> left = names_in(dir_);
    left.erase(name);
    left.erase("work");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->rfind(".vantrel-", 0), 0u);
    EXPECT_EQ(read_file(path(*left.begin())), cleaned);
}

// A message named like the work file, cleaned from another directory, is
// held by the run, and locked as a run's turn is, until its result takes
// its place, and between the tries of that rename while a reader keeps it
// out: a run in the message's directory waits for it and never takes it
// for a stale work file, and once the first run has ended, finds a file
// with bytes that no run holds under that name, which stays.  The first
// run is held at the flush of its result, so that the second is waiting,
// and looking again and again, by the time the first renames.
struct NamedLikeTheWorkFileCase {
    const char *description;
    bool read_meanwhile;  // a reader keeps the rename out, whole
};
void PrintTo(const NamedLikeTheWorkFileCase &c, std::ostream *os) {
    *os << c.description;
}

class NamedLikeTheWorkFile
    : public WindowsTest,
      public testing::WithParamInterface<NamedLikeTheWorkFileCase> {};

TEST_P(NamedLikeTheWorkFile, IsHeldForTheWholeRun) {
    need_strace();
    if (IsSkipped())
        return;
    const bool read = GetParam().read_meanwhile;
    std::filesystem::create_directories(path("other"));
    const std::string original = repeated(ROUTED_LINE + BODY_LINE, 2000);
    const std::string cleaned = repeated(BODY_LINE, 2000);
    const std::string argument = "other\\VANTREL.TMP";
    write_file(path("other/VANTREL.TMP"), original);
    write_file(path("other/msg.txt"), MESSAGE);
    std::unique_ptr<Holder> holder;
    if (read) {
        holder = std::make_unique<Holder>("reader", argument, dir_);
        ASSERT_TRUE(holder->holding());
    }
    Background first({"/usr/bin/env", flushes_held(3, 1), VANTREL_RUNNER,
                      VANTREL_BINARY, argument},
                     dir_, dir_ + "-first.out");
    bool beside = eventually([&] { return own_name_in(path("other")); });
    RunResult second = run_vantrel({"msg.txt"}, path("other"));
    RunResult r = first.end();
    if (holder) {
        EXPECT_EQ(holder->release(), "released\r\n");
    }
    ASSERT_TRUE(beside) << "the result never lay beside the message; the "
                           "first run ended with status "
                        << r.status << ", saying: " << r.out
                        << "; the second with status " << second.status
                        << ", saying: " << second.out;
    EXPECT_EQ(r.out,
              console(read ? title_text(argument) +
                                 failure_text("replace " + argument + ": " +
                                                  HELD_OPEN,
                                              argument)
                           : completed_text(argument)));
    EXPECT_EQ(r.status, read ? 1 : 0);
    EXPECT_EQ(second.out,
              console(title_text("msg.txt") + WAITING +
                      failure_text("create vantrel.tmp: another run left a "
                                   "file of that name",
                                   "msg.txt")));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(read_file(path("other/VANTREL.TMP")), read ? original : cleaned);
    EXPECT_EQ(read_file(path("other/msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(path("other")),
              (std::set<std::string>{"VANTREL.TMP", "msg.txt"}));
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"other"});
}

INSTANTIATE_TEST_SUITE_P(
    AMessage, NamedLikeTheWorkFile,
    testing::Values(NamedLikeTheWorkFileCase{"left alone", false},
                    NamedLikeTheWorkFileCase{
                        "read by a program that keeps the rename out", true}),
    [](const auto &info) { return name_from(info.param.description); });

// Whether the Linux process `pid` has a thread that waits to write to a
// pipe, its standard output.
bool writing_to_output(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task :
         std::filesystem::directory_iterator(tasks, error))
        if (read_file(task.path().string() + "/wchan").find("pipe_write") !=
            std::string::npos)
            return true;
    return false;
}

// A run whose output is blocked (a full pipe, or a console paused with
// Pause or a selection) holds nothing of the message meanwhile: another
// run replaces it, and the blocked run, let go, cleans that run's result.
TEST_F(WindowsTest, ARunWithBlockedOutputHoldsNothingOfTheMessage) {
    write_file(path("msg.txt"), MESSAGE);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The pipe is filled, so that the run's first write waits.
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(out[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    fcntl(out[1], F_SETFL, 0);
    pid_t blocked = fork();
    if (blocked == 0) {
        dup2(out[1], 1);
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        if (chdir(dir_.c_str()) != 0)
            _exit(127);
        execl(VANTREL_RUNNER, VANTREL_RUNNER, VANTREL_BINARY, "msg.txt",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    bool waits = eventually([&] { return writing_to_output(blocked); });
    RunResult other = waits ? run({"msg.txt"}) : RunResult{};
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(blocked, &status, 0);
    ASSERT_TRUE(waits) << "the run never waited to write";
    EXPECT_EQ(other.out, console(completed_text("msg.txt")));
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(said.substr(filled), console(completed_text("msg.txt")));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// A program that holds the message open: the run changes nothing, and
// says what stands in the way.
struct HeldMessageCase {
    const char *description;
    const char *how;   // windows_writer's way of holding
    std::string said;  // what the run says
};
void PrintTo(const HeldMessageCase &c, std::ostream *os) {
    *os << c.description;
}

class HeldMessage : public WindowsTest,
                    public testing::WithParamInterface<HeldMessageCase> {};

TEST_P(HeldMessage, IsNamedAsTheReason) {
    write_file(path("msg.txt"), MESSAGE);
    Holder holder(GetParam().how, "msg.txt", dir_);
    ASSERT_TRUE(holder.holding());
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(holder.release(), "released\r\n");
    EXPECT_EQ(r.out, console(GetParam().said));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

// A reader that shares everything, for the whole run: where the system
// cannot rename over an open file (wine, or Windows without POSIX
// semantics), the run gives up after its tries.  One that shares no
// reading keeps the run from opening the message, which is there all the
// same.
INSTANTIATE_TEST_SUITE_P(
    Holders, HeldMessage,
    testing::Values(
        HeldMessageCase{"read by a program sharing everything", "reader",
                        title_text("msg.txt") +
                            failure_text("replace msg.txt: " + HELD_OPEN,
                                         "msg.txt")},
        HeldMessageCase{"held by a program sharing nothing", "exclusive",
                        "\n\nUnable to open msg.txt: " + HELD_OPEN +
                            "\nProgram terminated\n\n"}),
    [](const auto &info) { return name_from(info.param.description); });

// A program that keeps the rename out, sharing everything, while another
// appends to a file: to the message, which the run then tries the rename
// again only over as it was, so the appended bytes are never replaced; or
// to the work file, which no program may write, since it is the run's
// turn, so the run goes on once the rename is let through.  The run
// starts from a directory of its own, so that its result lies beside the
// message only from just before the first try.
struct AppendCase {
    const char *description;
    const char *file;      // what the other program appends to
    const char *written;   // what it says
    std::string said;      // what the run says
    int status;
    bool kept;  // the message keeps the appended bytes, else it is cleaned
};
void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.description; }

class AppendedWhileTheRenameIsTriedAgain
    : public WindowsTest,
      public testing::WithParamInterface<AppendCase> {};

const std::string FROM_WORK = "..\\msg.txt";

TEST_P(AppendedWhileTheRenameIsTriedAgain, LosesNoBytes) {
    const AppendCase &c = GetParam();
    const std::string appended = "the other program's bytes\r\n";
    std::filesystem::create_directories(path("work"));
    write_file(path("msg.txt"), MESSAGE);
    Holder holder("reader", "msg.txt", dir_);
    ASSERT_TRUE(holder.holding());
    RunResult r;
    std::thread run_thread([&] { r = run_vantrel({FROM_WORK}, path("work")); });
    bool beside = eventually([&] { return own_name_in(dir_); });
    RunResult w = wine({VANTREL_WRITER, "append", c.file, appended}, dir_);
    std::string released = holder.release();
    run_thread.join();
    ASSERT_TRUE(beside) << "the result never lay beside the message";
    EXPECT_EQ(w.out, c.written);
    EXPECT_EQ(released, "released\r\n");
    EXPECT_EQ(r.out, console(c.said));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(path("msg.txt")), c.kept ? MESSAGE + appended : CLEANED);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"msg.txt", "work"}));
    EXPECT_TRUE(names_in(path("work")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Appends, AppendedWhileTheRenameIsTriedAgain,
    testing::Values(
        AppendCase{"to the message", "msg.txt", "written\r\n",
                   title_text(FROM_WORK) +
                       failure_text("replace " + FROM_WORK +
                                        ": it was changed during the run",
                                    FROM_WORK),
                   1, true},
        AppendCase{"to the work file", "work\\vantrel.tmp", "refused: 32\r\n",
                   completed_text(FROM_WORK), 0, false}),
    [](const auto &info) { return name_from(info.param.description); });

}  // namespace

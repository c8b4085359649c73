// The built binary, run in a fresh directory: exact output, exit status,
// resulting bytes, and which files exist afterwards.
#include <algorithm>
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

const std::string MESSAGE =
    "R:261221/0912Z @:N0BBS.#NCA.CA.USA.NOAM #:4411 $:4411_N0BBS\r\n"
    "R:261221/0850Z @:N1XYZ.#WNY.NY.USA.NOAM #:2187\r\n"
    "\r\n"
    "From: N9TEST@N0BBS\r\n"
    "Net moves to 19:30 local time.\r\n"
    "73 de N9TEST\r\n";
const std::string CLEANED =
    "\r\n"
    "From: N9TEST@N0BBS\r\n"
    "Net moves to 19:30 local time.\r\n"
    "73 de N9TEST\r\n";

unsigned mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Wrong argument counts never touch a file.
TEST_F(VantrelTest, UsageForNoArgument) {
    RunResult r = run({});
    EXPECT_EQ(r.out, usage_text());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(VantrelTest, UsageForTwoArgumentsLeavesAReadableFileAlone) {
    write_file(path("msg.txt"), MESSAGE);
    RunResult r = run({"msg.txt", "msg.txt"});
    EXPECT_EQ(r.out, usage_text());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

TEST_F(VantrelTest, UnableToLocateAMissingFileOrAnOptionLikeName) {
    for (const std::string name : {"missing.txt", "-h", "/no/such/dir/x"}) {
        RunResult r = run({name});
        EXPECT_EQ(r.out, "\n\nUnable to locate " + name +
                             "\nProgram terminated\n\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(names_in(dir_).empty()) << name;
    }
}

// Hundreds of kept runs, a short one and one of some hundred bytes in
// turn, each ended by a routing line, all within one read of the file:
// they reach the writes in many separate runs, which must keep their
// order and bytes.
std::string alternating_runs(bool with_routing) {
    std::string out;
    for (int i = 0; i < 600; ++i) {
        out += std::string(1 + i % 40, static_cast<char>('a' + i % 26)) + "\n";
        if (with_routing)
            out += "R:N0BBS\n";
        out += std::string(300 + i % 7, static_cast<char>('A' + i % 26)) + "\n";
        if (with_routing)
            out += "R:N1BBS\r\n";
    }
    return out;
}

// Kept runs of 65 bytes, each a line of its own between two routing
// lines, each handed on alone: 4033 of them are 262145 bytes, one more
// than the 256 KiB that the writes gather, so the run that no longer fits
// comes when the room left is one byte short of it.
std::string runs_of_65(bool with_routing) {
    std::string out;
    for (int i = 0; i < 4100; ++i) {
        out += std::string(64, static_cast<char>('a' + i % 26)) + "\n";
        if (with_routing)
            out += "R:N0BBS\n";
    }
    return out;
}

// A message built piece by piece, with the bytes a run keeps of it.  Each
// piece given here is a line of at most 79 bytes, so it is one piece.
struct Pieces {
    std::string before, after;

    void keep(const std::string &piece) {
        before += piece;
        after += piece;
    }
    void drop(const std::string &piece) { before += piece; }
    // Kept lines up to `size` bytes in all.
    void keep_up_to(std::size_t size) {
        while (before.size() < size) {
            std::size_t n = std::min<std::size_t>(size - before.size(), 60);
            keep(std::string(n - 1, static_cast<char>('a' + n % 26)) + "\n");
        }
    }
};

// The strip pass reads the file 256 KiB at a time, and judges it 64 bytes
// at a time, each block with the byte after it, so it stops a block short
// of the end of a read.  A piece of 79 bytes that begins `before` bytes
// before the end of the first read, with "R" at `r_at` and `after_r` after
// it: the whole piece goes where that is the mark, and stays where it is
// not.  Routing lines come first, so that the bytes already kept stand in
// the write buffer when the end of the read is judged.
constexpr std::size_t FIRST_READ = 256 * 1024;

ContentCase across_the_first_read(const char *description, std::size_t before,
                                  std::size_t r_at, char after_r) {
    Pieces m;
    m.drop("R:261221/0912Z @:N0BBS.#NCA.CA.USA.NOAM\r\n");
    // The first kept byte is a colon, and so the first byte of the write
    // buffer: the end of the read buffer must never be taken to be
    // followed by it.
    m.keep(":" + std::string(70, 'c') + "\n");
    m.drop("R:261221/0850Z @:N1XYZ.#WNY.NY.USA.NOAM\r\n");
    std::size_t start = FIRST_READ - before;
    m.keep_up_to(start);
    std::string piece = std::string(r_at - start, 'p') + "R" + after_r;
    piece += std::string(78 - piece.size(), 'q') + "\n";
    if (after_r == ':')
        m.drop(piece);
    else
        m.keep(piece);
    m.keep_up_to(FIRST_READ + 4096);
    return {description, m.before, m.after};
}

class Content : public VantrelTest,
                public testing::WithParamInterface<ContentCase> {};

TEST_P(Content, IsCleanedInPlace) {
    write_file(path("msg.txt"), GetParam().before);
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, completed_text("msg.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), GetParam().after);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Content,
    testing::Values(
        ContentCase{"typical message", MESSAGE, CLEANED},
        ContentCase{"no routing line is still success", CLEANED, CLEANED},
        ContentCase{"empty file", "", ""},
        ContentCase{"raw bytes pass unchanged",
                    std::string("a\rb\n\x1a\0\xff\r\n", 9) + "R:x\n",
                    std::string("a\rb\n\x1a\0\xff\r\n", 9)},
        ContentCase{"short and long kept runs taking turns",
                    alternating_runs(true), alternating_runs(false)},
        ContentCase{"kept runs filling the writes to one byte short",
                    runs_of_65(true), runs_of_65(false)},
        across_the_first_read("mark two bytes before the end of the first "
                              "read, in a piece across it",
                              70, FIRST_READ - 2, ':'),
        across_the_first_read("mark split over the end of the first read",
                              70, FIRST_READ - 1, ':'),
        across_the_first_read("mark split over the end of the first read, "
                              "in a piece of its last block",
                              29, FIRST_READ - 1, ':'),
        across_the_first_read("mark just after the end of the first read, "
                              "in a piece begun a block before it",
                              70, FIRST_READ, ':'),
        across_the_first_read("R ending the first read, then no colon, with "
                              "a colon first in the write buffer",
                              29, FIRST_READ - 1, 'x')),
    [](const auto &info) { return name_from(info.param.description); });

struct PlaceCase {
    const char *description;
    std::string subdirectory;  // where the target lies, below the test's directory
    std::string argument;      // how the run, from work/, names it
};
void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.description; }

class Place : public VantrelTest,
              public testing::WithParamInterface<PlaceCase> {};

TEST_P(Place, TargetIsRewrittenWhereItLiesAndWorkFileStaysInCwd) {
    const PlaceCase &c = GetParam();
    std::string work = path("work");
    std::string home = path(c.subdirectory);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(home);
    write_file(home + "/msg.txt", MESSAGE);
    std::string argument =
        c.argument.empty() ? home + "/msg.txt" : c.argument;

    RunResult r = run_vantrel({argument}, work);
    EXPECT_EQ(r.out, completed_text(argument));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(home + "/msg.txt"), CLEANED);
    EXPECT_EQ(names_in(home), std::set<std::string>{"msg.txt"});
    if (home != work) {
        EXPECT_TRUE(names_in(work).empty());
    }
}

const std::string DEEP = "a-directory-name-of-forty-characters-0001/"
                         "a-directory-name-of-forty-characters-0002/"
                         "a-directory-name-of-forty-characters-0003";

INSTANTIATE_TEST_SUITE_P(
    Paths, Place,
    testing::Values(
        PlaceCase{"same directory", "work", "msg.txt"},
        PlaceCase{"another directory", "other", "../other/msg.txt"},
        PlaceCase{"absolute path", "other", ""},
        PlaceCase{"path of more than 80 characters", DEEP,
                  "../" + DEEP + "/msg.txt"}),
    [](const auto &info) { return name_from(info.param.description); });

// The rewrite copies the work file inside the system when both files lie
// on one file system, and through the tool's own buffers when they do not;
// either way a file larger than every buffer comes back exact.
TEST_F(VantrelTest, LargeFileIsExactOnOneAndOnTwoFileSystems) {
    std::string before, after;
    while (before.size() < 3 * 256 * 1024) {
        before += MESSAGE;
        after += CLEANED;
    }
    write_file(path("msg.txt"), before);
    RunResult same = run({"msg.txt"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), after);

    struct stat here, shm;
    need(stat("/dev/shm", &shm) == 0 && stat(dir_.c_str(), &here) == 0 &&
             shm.st_dev != here.st_dev,
         "no /dev/shm on another file system");
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string pattern = "/dev/shm/vantrel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    write_file(pattern + "/msg.txt", before);
    RunResult other = run({pattern + "/msg.txt"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(read_file(pattern + "/msg.txt"), after);
    EXPECT_EQ(names_in(pattern), std::set<std::string>{"msg.txt"});
    std::filesystem::remove_all(pattern);
}

// A file system that fills up while the system copies the work file, made
// on another file system, into the new file: the run fails, and the target
// and nothing else remains.
TEST_F(VantrelTest, FullFileSystemDuringTheCopyLeavesTargetAndNothingBehind) {
    std::string small = path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    // Room for the message, but not for a second copy.
    bool mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1000k") == 0;
    need(mounted, "cannot mount a small file system (needs root)");
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Unmount {
        std::string where;
        ~Unmount() { umount(where.c_str()); }
    } unmount{small};
    // Nothing to remove, so the work file is as large as the message.
    std::string before;
    while (before.size() < 600 * 1024)
        before += CLEANED;
    write_file(small + "/msg.txt", before);

    RunResult r = run({"small/msg.txt"});
    // The system copies within one kind of file system; between others the
    // tool writes the bytes itself.
    std::string head = title_text("small/msg.txt") + "\n\nUnable to ";
    std::string::size_type beside = r.out.find(" beside small/msg.txt: ");
    ASSERT_NE(beside, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("Unable to copy vantrel.tmp into .vantrel-") <
                    beside ||
                r.out.find("Unable to write .vantrel-") < beside)
        << r.out;
    std::string tail = ": No space left on device\nsmall/msg.txt is unchanged\n"
                       "Program terminated\n\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(small + "/msg.txt"), before);
    EXPECT_EQ(names_in(small), std::set<std::string>{"msg.txt"});
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"small"});
}

TEST_F(VantrelTest, StaleWorkFileIsReplaced) {
    write_file(path("msg.txt"), MESSAGE);
    write_file(path("vantrel.tmp"), "left over from a crash\n");
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"msg.txt"});
}

TEST_F(VantrelTest, PlantedWorkFileLinkRedirectsNothing) {
    write_file(path("msg.txt"), MESSAGE);
    write_file(path("victim"), "precious\n");
    ASSERT_EQ(symlink("victim", path("vantrel.tmp").c_str()), 0);
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(read_file(path("victim")), "precious\n");
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"msg.txt", "victim"}));
}

// A link named like the work file that points to the target is a stale
// work file like any other, as doc/behaviour.md says: it goes, and the target
// it pointed to is cleaned, from its own directory and from another.
TEST_F(VantrelTest, LinkNamedLikeTheWorkFileToTheTargetIsRemovedAndTheTargetCleaned) {
    std::filesystem::create_directories(path("work"));
    std::filesystem::create_directories(path("box"));
    for (const std::string cwd : {"box", "work"}) {
        std::string argument = cwd == "box" ? "msg.txt" : "../box/msg.txt";
        write_file(path("box/msg.txt"), MESSAGE);
        ASSERT_EQ(symlink(argument.c_str(), path(cwd + "/vantrel.tmp").c_str()),
                  0);
        RunResult r = run_vantrel({argument}, path(cwd));
        EXPECT_EQ(r.out, completed_text(argument)) << "from " << cwd;
        EXPECT_EQ(r.status, 0) << "from " << cwd;
        EXPECT_EQ(read_file(path("box/msg.txt")), CLEANED) << "from " << cwd;
        EXPECT_EQ(names_in(path("box")), std::set<std::string>{"msg.txt"});
        EXPECT_TRUE(names_in(path("work")).empty()) << "from " << cwd;
    }
}

TEST_F(VantrelTest, AccessRightsAreKept) {
    for (unsigned mode : {0600u, 0640u, 0755u}) {
        write_file(path("msg.txt"), MESSAGE, mode);
        RunResult r = run({"msg.txt"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(mode_of(path("msg.txt")), mode);
        EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    }
}

TEST_F(VantrelTest, SymbolicLinkStaysALinkAndItsFileIsCleaned) {
    std::filesystem::create_directories(path("real"));
    write_file(path("real/msg.txt"), MESSAGE);
    ASSERT_EQ(symlink("real/msg.txt", path("link.txt").c_str()), 0);
    RunResult r = run({"link.txt"});
    EXPECT_EQ(r.out, completed_text("link.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.txt")));
    EXPECT_EQ(std::filesystem::read_symlink(path("link.txt")), "real/msg.txt");
    EXPECT_EQ(read_file(path("real/msg.txt")), CLEANED);
    EXPECT_EQ(names_in(path("real")), std::set<std::string>{"msg.txt"});
}

TEST_F(VantrelTest, HardLinkedNameGetsTheNewFileAndTheOtherNameKeepsTheOld) {
    write_file(path("msg.txt"), MESSAGE);
    ASSERT_EQ(link(path("msg.txt").c_str(), path("alias.txt").c_str()), 0);
    EXPECT_EQ(run({"msg.txt"}).status, 0);
    EXPECT_EQ(read_file(path("msg.txt")), CLEANED);
    EXPECT_EQ(read_file(path("alias.txt")), MESSAGE);
}

class Refusal : public VantrelTest,
                public testing::WithParamInterface<RefusalCase> {};

// Each refusal leaves everything as it was; the FIFO must not make the
// run wait for a writer.
TEST_P(Refusal, ChangesNothing) {
    const RefusalCase &c = GetParam();
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    write_file(path("vantrel.tmp"), MESSAGE);
    ASSERT_EQ(symlink("vantrel.tmp", path("to-work").c_str()), 0);
    std::set<std::string> before = names_in(dir_);
    std::string argument = c.argument.empty() ? path("vantrel.tmp") : c.argument;

    RunResult r = run({argument});
    std::string said =
        failure_text("clean " + argument + ": " + c.reason, argument);
    EXPECT_EQ(r.out, c.after_title ? title_text(argument) + said : said);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(dir_), before);
    EXPECT_EQ(read_file(path("vantrel.tmp")), MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Refusal,
    testing::Values(
        RefusalCase{"directory", "dir", "not a regular file"},
        RefusalCase{"fifo", "fifo", "not a regular file"},
        RefusalCase{"device", "/dev/null", "not a regular file"},
        RefusalCase{"work file", "vantrel.tmp", "it is the work file", true},
        RefusalCase{"work file with dot slash", "./vantrel.tmp",
                    "it is the work file", true},
        RefusalCase{"work file by absolute path", "", "it is the work file",
                    true},
        RefusalCase{"symbolic link to the work file", "to-work",
                    "it is the work file", true}),
    [](const auto &info) { return name_from(info.param.description); });

// A link named like the work file is the work file's name: the removal of
// the stale work file would remove the link, and the rewrite would put the
// result there.
TEST_F(VantrelTest, LinkNamedLikeTheWorkFileIsRefused) {
    write_file(path("msg.txt"), MESSAGE);
    ASSERT_EQ(symlink("msg.txt", path("vantrel.tmp").c_str()), 0);
    for (const std::string argument : {"vantrel.tmp", "./vantrel.tmp"}) {
        RunResult r = run({argument});
        EXPECT_EQ(r.out, title_text(argument) +
                             failure_text("clean " + argument +
                                              ": it is the work file",
                                          argument));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::filesystem::is_symlink(path("vantrel.tmp")));
        EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
        EXPECT_EQ(names_in(dir_),
                  (std::set<std::string>{"msg.txt", "vantrel.tmp"}));
    }
}

TEST_F(VantrelTest, FailureBeforeTheRewriteLeavesTargetAndNothingBehind) {
    write_file(path("msg.txt"), MESSAGE);
    ASSERT_EQ(mkdir(path("vantrel.tmp").c_str(), 0755), 0);
    write_file(path("vantrel.tmp/inside"), "x");
    RunResult r = run({"msg.txt"});
    EXPECT_EQ(r.out, title_text("msg.txt") +
                         failure_text("create vantrel.tmp: File exists",
                                      "msg.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(path("msg.txt")), MESSAGE);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"msg.txt", "vantrel.tmp"}));
}

}  // namespace

/*
 * Starts a program in a chosen directory, collects its standard output and exit status, and builds
 * the texts that a test compares them with. The fixture makes a temporary directory before each
 * test, runs go through run_vantrel() to run_command(), and the fixture removes the directory
 * afterwards. A lacking requirement goes through need(), which records a skip or a failure that
 * its caller must then look for.
 */
#include "e2e_support.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A binary for another system or processor runs through a program that can
// start it (wine, qemu).  Where its cross compiler or that program is
// missing, VANTREL_LACKING says so, and every test is skipped with it.
#ifndef VANTREL_RUNNER
#define VANTREL_RUNNER ""
#endif
#ifndef VANTREL_LACKING
#define VANTREL_LACKING ""
#endif

RunResult run_vantrel(const std::vector<std::string> &args,
                      const std::string &cwd) {
    std::vector<std::string> command;
    // With a runner set, the runner is the program started and the binary becomes its first
    // argument.
    if (*VANTREL_RUNNER != '\0')
        command.push_back(VANTREL_RUNNER);
    command.push_back(VANTREL_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command, cwd);
}

RunResult run_command(const std::vector<std::string> &command,
                      const std::string &cwd) {
    int out[2];
    // Both ends close at the exec, while the copy that dup2 puts on descriptor 1 stays open, so
    // the program holds just that one.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(out[1], 1);
        close(out[0]);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv;
        for (const std::string &a : command)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The alarm outlives the exec; its signal ends a hanging program, which then gives status
        // -1.
        alarm(30);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While this process held a write end, the read below would never meet the end of the output.
    close(out[1]);
    RunResult result;
    char buffer[4096];
    ssize_t n;
    // Reading comes before waiting: a program that fills the pipe would otherwise block and never
    // exit.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes,
                unsigned mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    // Sets the exact mode, which the umask would have narrowed at creation.
    chmod(path.c_str(), mode);
}

std::set<std::string> names_in(const std::string &directory) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

std::string usage_text() {
    return "\nVANTREL V" VANTREL_VERSION " written by N0CALL@N0BBS.\n"
           "See supplied documentation.\n"
           "Further info from N0CALL@N0BBS.\n\n";
}

std::string title_text(const std::string &path) {
    return "\n\nVANTREL written by N0CALL@N0BBS\nProcessing file : " + path +
           "\n\n";
}

std::string completed_text(const std::string &path) {
    return title_text(path) + "Work now complete\n\n";
}

std::string failure_text(const std::string &action_and_reason,
                         const std::string &path, bool replaced) {
    return "\n\nUnable to " + action_and_reason + "\n" + path +
           (replaced ? " holds the result\n" : " is unchanged\n") +
           "Program terminated\n\n";
}

// GoogleTest wants letters, digits and underscores in a name, so "dot slash" becomes "dot_slash";
// descriptions in one table must still differ after this.
std::string name_from(const char *description) {
    std::string name;
    for (const char *p = description; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

void need(bool present, const std::string &reason) {
    if (present)
        return;
    const char *all = std::getenv("VANTREL_REQUIRE_ALL");
    if (all != nullptr && std::string(all) == "1")
        FAIL() << reason << " (VANTREL_REQUIRE_ALL=1 wants every test run)";
    GTEST_SKIP() << reason;
}

void VantrelTest::SetUp() {
    need(*VANTREL_LACKING == '\0', VANTREL_LACKING);
    if (IsSkipped() || HasFatalFailure())
        return;
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/vantrel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void VantrelTest::TearDown() {
    // Empty when SetUp() stopped before making the directory, since TearDown() runs even then.
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

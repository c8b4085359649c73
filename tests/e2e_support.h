// Running the built vantrel binary in a fresh temporary directory, and
// looking at what it left there.
#ifndef VANTREL_E2E_SUPPORT_H
#define VANTREL_E2E_SUPPORT_H

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct RunResult {
    int status = -1;  // the exit status, or -1 when a signal ended the run
    std::string out;  // everything written to standard output
};

// Runs vantrel with `args` in the directory `cwd`, with no standard input.
// A run that hangs is killed after half a minute.
RunResult run_vantrel(const std::vector<std::string> &args,
                      const std::string &cwd);
// Runs any program, `command` being its path and arguments, the same way.
RunResult run_command(const std::vector<std::string> &command,
                      const std::string &cwd);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes,
                unsigned mode = 0644);
// The names in a directory, hidden ones included.
std::set<std::string> names_in(const std::string &directory);

// What a run prints.
std::string usage_text();
std::string title_text(const std::string &path);
std::string completed_text(const std::string &path);
std::string failure_text(const std::string &action_and_reason,
                         const std::string &path, bool replaced = false);

// The cases of the tables that both systems' end-to-end tests hold.
struct ContentCase {
    const char *description;
    std::string before, after;  // the target's bytes before and after a run
};
struct RefusalCase {
    const char *description;
    std::string argument;  // empty: the work file by its absolute path
    std::string reason;
    // Refused once the run has its turn in the directory, after the title.
    bool after_title = false;
};
inline void PrintTo(const ContentCase &c, std::ostream *os) {
    *os << c.description;
}
inline void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.description;
}

// A test name made from a case's description.
std::string name_from(const char *description);

// A test that needs something this machine lacks is skipped with `reason`,
// or fails where VANTREL_REQUIRE_ALL=1 asks for every test to run.  The
// caller returns when IsSkipped() or HasFatalFailure().
void need(bool present, const std::string &reason);

// A fresh temporary directory for each test, removed afterwards; no test
// runs where the binary under test cannot.
class VantrelTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    RunResult run(const std::vector<std::string> &args) {
        return run_vantrel(args, dir_);
    }
    std::string dir_;
};

#endif

// The one way a run ends after a failure, and the end of an interrupted
// run (see report.h).  May call platform.h, and stripper.h for the
// target's path and the run's open files.
#include "report.h"

#include <cstdio>
#include <cstdlib>

#include "platform.h"
#include "stripper.h"

namespace {

struct MadeFile {
    const platform::Directory *directory;
    std::string name, shown;
    bool stays;
};

// The files this run made.  A signal handler walks this list, so an entry
// is built in full before one store puts it in a slot, and one store takes
// it out again.  A run makes two files.
const MadeFile *volatile made_files[4];
bool target_replaced = false, target_missing = false;

// Removes the files this run made; the one it could not remove is named
// in `left`.  A removal that fails changes nothing about the target file.
void remove_made_files(const MadeFile **left) {
    for (const MadeFile *made : made_files) {
        if (made == nullptr)
            continue;
        if ((made->stays ||
             platform::remove_name(*made->directory, made->name, true) != 0) &&
            left != nullptr)
            *left++ = made;
    }
}

void remove_made_files() { remove_made_files(nullptr); }

// The list changes while interruptions are held: on Windows the cleanup
// runs on a thread of its own and could otherwise read a name being freed.
void note_made_file(const platform::Directory &directory,
                    const std::string &name, const std::string &shown,
                    bool stays) {
    const MadeFile *made = new MadeFile{&directory, name, shown, stays};
    platform::hold_interrupts();
    for (const MadeFile *volatile &slot : made_files) {
        if (slot == nullptr) {
            slot = made;
            platform::release_interrupts();
            return;
        }
    }
    fail("keep track of", shown, "too many files");
}

}  // namespace

void catch_interrupts() {
    if (int error = platform::on_interrupt(remove_made_files))
        fail("catch interruptions of", target_path, error);
}

void remove_on_failure(const platform::Directory &directory,
                       const std::string &name, const std::string &shown) {
    note_made_file(directory, name, shown, false);
}

void leave_on_failure(const platform::Directory &directory,
                      const std::string &name, const std::string &shown) {
    note_made_file(directory, name, shown, true);
}

void forget_on_failure(const std::string &name) {
    platform::hold_interrupts();
    for (const MadeFile *volatile &slot : made_files) {
        const MadeFile *kept = slot;
        if (kept != nullptr && kept->name == name) {
            slot = nullptr;
            delete kept;
        }
    }
    platform::release_interrupts();
}

void note_target_replaced() { target_replaced = true; }

void note_target_missing() { target_missing = true; }

void fail(const std::string &action, const std::string &file,
          const std::string &reason) {
    // The run ends here, whatever arrives meanwhile.  A close that fails
    // changes nothing about what the run reports: the files go, or are
    // named, either way.
    platform::hold_interrupts();
    if (target_stream.is_open())
        (void)platform::close_file(target_stream);
    if (work_stream.is_open())
        (void)platform::close_file(work_stream);
    if (result_stream.is_open())
        (void)platform::close_file(result_stream);
    const MadeFile *left[sizeof made_files / sizeof made_files[0]] = {};
    remove_made_files(left);

    platform::print("\n\nUnable to %s %s: %s\n", action.c_str(),
                    file.c_str(), reason.c_str());
    for (const MadeFile *made : left)
        if (made != nullptr)
            platform::print("Left behind: %s\n", made->shown.c_str());
    platform::print(target_replaced  ? "%s holds the result\n"
                    : target_missing ? "%s is missing\n"
                                     : "%s is unchanged\n",
                    target_path.c_str());
    platform::print("Program terminated\n\n");
    // The status says the run failed, whether or not the lines reached
    // their reader.
    (void)std::fflush(stdout);
    std::exit(1);
}

void fail(const std::string &action, const std::string &file, int error) {
    fail(action, file, platform::error_text(error));
}

#include "report.h"

#include <cstdio>
#include <cstdlib>

#include "platform.h"
#include "stripper.h"

namespace {

// The files this run made.  A signal handler walks this list, so a name is
// built in full before one store puts it in a slot, and one store takes it
// out again.  A run makes two files.
const std::string *volatile made_files[4];
bool target_replaced = false;

void remove_made_files() {
    // A removal that fails here changes nothing about the target file.
    for (const std::string *path : made_files)
        if (path != nullptr)
            platform::remove_name(*path, true);
}

}  // namespace

void catch_interrupts() {
    if (int error = platform::on_interrupt(remove_made_files))
        fail("catch interruptions of", target_path, error);
}

// The list changes while interruptions are held: on Windows the cleanup
// runs on a thread of its own and could otherwise read a name being freed.
void remove_on_failure(const std::string &path) {
    platform::hold_interrupts();
    for (const std::string *volatile &slot : made_files) {
        if (slot == nullptr) {
            slot = new std::string(path);
            platform::release_interrupts();
            return;
        }
    }
    fail("keep track of", path, "too many files");
}

void keep_on_failure(const std::string &path) {
    platform::hold_interrupts();
    for (const std::string *volatile &slot : made_files) {
        const std::string *kept = slot;
        if (kept != nullptr && *kept == path) {
            slot = nullptr;
            delete kept;
        }
    }
    platform::release_interrupts();
}

void note_target_replaced() { target_replaced = true; }

void fail(const std::string &action, const std::string &file,
          const std::string &reason) {
    // The run ends here, whatever arrives meanwhile.
    platform::hold_interrupts();
    if (target_stream.is_open())
        platform::close_file(target_stream);
    if (work_stream.is_open())
        platform::close_file(work_stream);
    remove_made_files();

    std::printf("\n\nUnable to %s %s: %s\n", action.c_str(), file.c_str(),
                reason.c_str());
    std::printf(target_replaced ? "%s holds the result\n"
                                : "%s is unchanged\n",
                target_path.c_str());
    std::printf("Program terminated\n\n");
    std::fflush(stdout);
    std::exit(1);
}

void fail(const std::string &action, const std::string &file, int error) {
    fail(action, file, platform::error_text(error));
}

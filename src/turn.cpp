#include "turn.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform_limits.h"
#include "report.h"
#include "stripper.h"

platform::FileInfo work_info;

namespace {

// A run waits for another in its directory for at most a minute, looking
// again at growing intervals.
constexpr unsigned LONGEST_WAIT_MS = 60 * 1000;
constexpr const char *WAIT_ENDED = "it did not end within 60 seconds";
constexpr unsigned FIRST_PAUSE_MS = 10, LONGEST_PAUSE_MS = 250;

// Creates the work file, which a failure or an interruption removes again,
// with no moment in between.
int create_work_file() {
    // The name is on the list before the file can exist, so that running
    // out of memory for the entry cannot leave the file unknown.
    platform::hold_interrupts();
    remove_on_failure(current_directory, WORK_FILE_NAME, WORK_FILE_NAME);
    int error = platform::create_exclusive(current_directory, WORK_FILE_NAME,
                                           work_stream);
    if (error != 0)
        keep_on_failure(WORK_FILE_NAME);
    platform::release_interrupts();
    return error;
}

// Gives the file set aside as `aside` its name `name` again.  Where that
// fails, another file has taken the name meanwhile, and the run ends
// saying where this one is.
void put_back(const std::string &aside, const std::string &name) {
    if (int error = platform::rename_name(current_directory, aside, name)) {
        keep_on_failure(name);
        fail("put back", name,
             platform::error_text(error) + "; it is now " + aside);
    }
}

// Gives the file `name` in the current directory a name of this run's
// own, removes it there if `may_go` says so of that name, and puts it back
// otherwise; returns whether it went.  No rename replaces a name, so no
// other program's file is ever lost, not even one put under `name` just
// before: only what `may_go` looked at goes.  Interruptions are held
// throughout, so that their cleanup never meets a file under a name of
// this run's that may be the target's.  From then on `name` is not this
// run's to remove on failure; but where `may_go` could not look, and says
// why in its second argument, the file is put back and the run fails with
// the name as it was.
template <typename MayGo>
bool set_aside(const std::string &name, MayGo may_go) {
    platform::hold_interrupts();
    std::string aside;
    int error = platform::ERROR_EXISTS;
    for (unsigned attempt = 0;
         error == platform::ERROR_EXISTS && attempt <= 100; ++attempt) {
        aside = own_file_prefix() + std::to_string(attempt);
        error = platform::rename_name(current_directory, name, aside);
    }
    if (error != 0) {
        // A name that is gone needs no removal.
        bool exists = true;
        platform::FileInfo info;
        if (platform::describe_name(current_directory, name, exists, info) !=
                0 ||
            exists)
            fail("remove", name, error);
        keep_on_failure(name);
        platform::release_interrupts();
        return false;
    }
    int unseen = 0;
    bool gone = may_go(aside, unseen);
    if (unseen != 0) {
        put_back(aside, name);
        fail("examine", name, unseen);
    }
    // What cannot go keeps its name.
    if (gone && (error = platform::remove_name(current_directory, aside,
                                               false)) != 0) {
        put_back(aside, name);
        fail("remove", name, error);
    }
    if (!gone)
        put_back(aside, name);
    keep_on_failure(name);
    platform::release_interrupts();
    return gone;
}

// Whether the target's path as given still leads to the file the run has
// open, as does its name in the directory held for it.  A look that
// fails is the result, which says why.
int target_still_reached(bool &reached) {
    platform::File file;
    platform::FileInfo now;
    reached = false;
    if (platform::open_for_reading(target_path, file) != 0)
        return 0;
    int error = platform::describe(file, now);
    reached = error == 0 && platform::same_file(now, target_info);
    if (int closed = platform::close_file(file))
        error = error ? error : closed;
    bool exists = false;
    if (error == 0 && reached)
        error = platform::describe_name(target_directory, target_name, exists,
                                        now);
    reached = reached && exists && platform::same_file(now, target_info);
    return error;
}

// A work file that no live run holds is stale, and goes.  It may be the
// target itself, under a name that the file system folds into the work
// file's, or through another view of this directory, or a link on the
// target's path; and where identities lie (FUSE), asking which file it is
// proves nothing.  So it is moved aside first: if the target's path then
// no longer leads to the target, it was the target, and it is put back and
// the run refused.  Returns whether it went; false also when a live run
// took the name meanwhile, so that the caller looks again.
bool remove_stale_work_file() {
    bool target_lost = false;
    auto may_go = [&](const std::string &aside, int &error) {
        bool live = true, reached = false;
        error = platform::held_by_live_run(current_directory, aside, live);
        if (error != 0 || live)
            return false;
        error = target_still_reached(reached);
        target_lost = error == 0 && !reached;
        return error == 0 && reached;
    };
    bool gone = set_aside(WORK_FILE_NAME, may_go);
    if (target_lost)
        fail("clean", target_path, "it is the work file");
    return gone;
}

// Whether the file system may take `name` for the work file's name.
bool folds_into_work_file_name(const std::string &name) {
    return name.size() == std::strlen(WORK_FILE_NAME) &&
           std::equal(name.begin(), name.end(), WORK_FILE_NAME,
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// Nothing has been read yet.  Another run may have replaced the target
// while this one waited, so a name that now holds another file is opened
// again.  And the removal of a stale link to the target changed the
// target's change time, which the check before the replacement must not
// take for another program's change.
void look_at_target_again() {
    platform::FileInfo now;
    if (describe_target_name(now) && platform::same_file(now, target_info)) {
        if (int error = platform::describe(target_stream, target_info))
            fail("examine", target_path, error);
        return;
    }
    close_checked(target_stream, target_path);
    if (int error = open_target_file())
        fail("open", target_path, error);
    if (!describe_target_name(now) || !platform::same_file(now, target_info))
        fail("clean", target_path, "it was changed during the run");
    // The work file that a run waited for may have been the target.
    if (platform::same_file(target_info, work_info) ||
        folds_into_work_file_name(target_name))
        fail("clean", target_path, "it is the work file");
}

}  // namespace

void take_turn() {
    bool waited = false, removed = false;
    unsigned waited_ms = 0, pause = FIRST_PAUSE_MS, stale = 0;
    for (;;) {
        int error = create_work_file();
        if (error == 0)
            break;
        if (error != platform::ERROR_EXISTS || stale == 100)
            fail("create", WORK_FILE_NAME, error);
        bool live = false;
        if (int error = platform::held_by_live_run(current_directory,
                                                   WORK_FILE_NAME, live))
            fail("examine", WORK_FILE_NAME, error);
        if (!live) {
            ++stale;
            removed = remove_stale_work_file() || removed;
            continue;
        }
        if (!waited) {
            platform::print("Waiting for another run in this directory\n");
            std::fflush(stdout);
            waited = true;
        }
        if (waited_ms >= LONGEST_WAIT_MS)
            fail("wait for", "another run in this directory", WAIT_ENDED);
        platform::pause_for(pause);
        waited_ms += pause;
        pause = std::min(pause * 2, LONGEST_PAUSE_MS);
    }
    if (int error = platform::describe(work_stream, work_info))
        fail("examine", WORK_FILE_NAME, error);
    if (waited || removed)
        look_at_target_again();
}

void give_up_turn() {
    auto ours = [](const std::string &aside, int &error) {
        bool exists = false;
        platform::FileInfo named;
        error = platform::describe_name(current_directory, aside, exists,
                                        named);
        return error == 0 && exists && platform::same_file(named, work_info);
    };
    set_aside(WORK_FILE_NAME, ours);
    if (work_stream.is_open())
        close_checked(work_stream, WORK_FILE_NAME);
}

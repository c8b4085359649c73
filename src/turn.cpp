#include "turn.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform_limits.h"
#include "report.h"
#include "stripper.h"

platform::FileInfo work_info;

namespace {

// The work file's name, made once for the calls that take a string.
const std::string work_name = WORK_FILE_NAME;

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
    remove_on_failure(current_directory, work_name, work_name);
    int error = platform::create_exclusive(current_directory, work_name,
                                           work_stream);
    if (error != 0)
        keep_on_failure(work_name);
    platform::release_interrupts();
    return error;
}

// Ends the run with a failure of `action` on the work file.
[[noreturn]] void fail_with_work_file(const char *action, int error) {
    fail(action, work_name, error);
}

// Gives the work file's name back to the file set aside as `aside`.
// Where that fails, another file has taken the name meanwhile, and the run
// ends naming the file where it now is.
void put_back(const std::string &aside) {
    if (int error = platform::rename_name(current_directory, aside,
                                          work_name)) {
        keep_on_failure(work_name);
        fail("put back", aside, error);
    }
}

// Gives the file named like the work file a name of this run's own,
// removes it there if `may_go` says so of that name, and puts it back
// otherwise; returns whether it went.  No rename replaces a name, so no
// other program's file is ever lost, not even one put under the work
// file's name just before: only what `may_go` looked at goes.
// Interruptions are held throughout, so that their cleanup never meets a
// file under a name of this run's that may be the target's.  From then on
// the work file's name is not this run's to remove on failure; but where
// `may_go` could not look, and says why in `error`, the file is put back
// and the run fails with the name as it was.
bool set_aside(bool (*may_go)(const std::string &aside, int &error)) {
    platform::hold_interrupts();
    std::string aside;
    int error = platform::ERROR_EXISTS;
    for (unsigned attempt = 0;
         error == platform::ERROR_EXISTS && attempt <= 100; ++attempt) {
        aside = own_file_name(attempt);
        error = platform::rename_name(current_directory, work_name,
                                      aside);
    }
    if (error != 0) {
        // A name that is gone needs no removal.
        bool exists = true;
        platform::FileInfo info;
        if (platform::describe_name(current_directory, work_name, exists,
                                    info) != 0 ||
            exists)
            fail_with_work_file("remove", error);
        keep_on_failure(work_name);
        platform::release_interrupts();
        return false;
    }
    int unseen = 0;
    bool gone = may_go(aside, unseen);
    if (unseen != 0) {
        put_back(aside);
        fail_with_work_file("examine", unseen);
    }
    // What cannot go keeps its name.
    if (gone && (error = platform::remove_name(current_directory, aside,
                                               false)) != 0) {
        put_back(aside);
        fail_with_work_file("remove", error);
    }
    if (!gone)
        put_back(aside);
    keep_on_failure(work_name);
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
bool target_lost = false;

bool stale_may_go(const std::string &aside, int &error) {
    bool live = false, reached = false;
    if (RUNS_SIDE_BY_SIDE)
        error = platform::held_by_live_run(current_directory, aside, live);
    if (error != 0 || live)
        return false;
    error = target_still_reached(reached);
    target_lost = error == 0 && !reached;
    return error == 0 && reached;
}

bool remove_stale_work_file() {
    bool gone = set_aside(stale_may_go);
    if (target_lost)
        fail("clean", target_path, "it is the work file");
    return gone;
}

// Whether the file system may take `name` for the work file's name, which
// is in small letters.
bool folds_into_work_file_name(const std::string &name) {
    const char *work = WORK_FILE_NAME;
    for (char c : name)
        if (*work == '\0' || (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) !=
                                  *work++)
            return false;
    return *work == '\0';
}

// Describes the target anew, by its path, holding nothing of it: another
// run may have replaced it while this one waited.
void describe_target_anew() {
    if (int error = open_target_file())
        fail("open", target_path, error);
    close_checked(target_stream, target_path);
}

// Nothing has been read yet.  A target closed while the run waited, or
// until it had its turn (see OPEN_FILES_BLOCK_RENAMES), may have been
// replaced by another run meanwhile, so it is opened again.  And the
// removal of a stale link to the target changed the target's change time,
// which the check before the replacement must not take for another
// program's change: the target is described again.
void look_at_target_again(bool waited) {
    platform::FileInfo now;
    // Where runs cannot overlap (DOS), the target is held throughout.
    if (!RUNS_SIDE_BY_SIDE || target_stream.is_open()) {
        if (int error = platform::describe(target_stream, target_info))
            fail("examine", target_path, error);
        return;
    }
    if (int error = open_target_file())
        fail("open", target_path, error);
    if (!describe_target_name(now) || !platform::same_file(now, target_info))
        fail("clean", target_path, "it was changed during the run");
    // The work file that a run waited for may have been the target.
    if (waited && (platform::same_file(target_info, work_info) ||
                   folds_into_work_file_name(target_name)))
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
        // Some systems refuse to make a file over a directory with an
        // error of their own (DOS); it is in the way all the same.  A file
        // that came meanwhile was not what the creation met.
        bool exists = error == platform::ERROR_EXISTS;
        platform::FileInfo info;
        if (!exists)
            platform::describe_name(current_directory, work_name, exists,
                                    info);
        if (!exists || (error != platform::ERROR_EXISTS && info.regular) ||
            stale == 100)
            fail_with_work_file("create", error);
        bool live = false;
        if (RUNS_SIDE_BY_SIDE)
            if (int error = platform::held_by_live_run(current_directory,
                                                       work_name, live))
                fail_with_work_file("examine", error);
        if (!live) {
            // The stale check asks whether the target is the stale file, so
            // it must know the target as it is now.
            if (RUNS_SIDE_BY_SIDE && waited)
                describe_target_anew();
            ++stale;
            removed = remove_stale_work_file() || removed;
            continue;
        }
        if (!waited) {
            platform::print("Waiting for another run in this directory\n");
            if (std::fflush(stdout) != 0)
                fail("write", "the standard output", std::strerror(errno));
            // A run that waits holds nothing of the other run's: an open
            // target would refuse it the replacement (Windows, where the
            // system cannot rename over a file that is open).
            if (target_stream.is_open())
                close_checked(target_stream, target_path);
            waited = true;
        }
        if (waited_ms >= LONGEST_WAIT_MS)
            fail("wait for", "another run in this directory", WAIT_ENDED);
        platform::pause_for(pause);
        waited_ms += pause;
        pause = std::min(pause * 2, LONGEST_PAUSE_MS);
    }
    if (int error = platform::describe(work_stream, work_info))
        fail_with_work_file("examine", error);
    if ((RUNS_SIDE_BY_SIDE && !target_stream.is_open()) || removed)
        look_at_target_again(waited);
}

namespace {

bool holds_work_file(const std::string &aside, int &error) {
    // Where no other program runs meanwhile (DOS), the name still holds
    // what this run made; there the system's identities come from names.
    if (!RUNS_SIDE_BY_SIDE)
        return true;
    bool exists = false;
    platform::FileInfo named;
    error = platform::describe_name(current_directory, aside, exists, named);
    return error == 0 && exists && platform::same_file(named, work_info);
}

}  // namespace

void give_up_turn() {
    // Where the system can remove the run's own file in one step, the name
    // is free only once the file is gone from it, so that a run that
    // waited never sees the result change after it took its turn.
    // Interruptions are held, so that their cleanup never meets a name
    // that is no longer this run's.
    bool removed = false;
    platform::hold_interrupts();
    if (RUNS_SIDE_BY_SIDE)
        if (int error = platform::remove_own_file(current_directory,
                                                  work_name, removed))
            fail_with_work_file("remove", error);
    if (removed)
        keep_on_failure(work_name);
    platform::release_interrupts();
    if (!removed)
        set_aside(holds_work_file);
}

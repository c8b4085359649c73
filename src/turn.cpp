// The run's turn in the current directory (see turn.h).  May call
// stripper.h, report.h, platform.h and platform_limits.h.
#include "turn.h"

#include <cerrno>
#include <cstdint>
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

// A run waits for any one other run in its directory for at most a
// minute, by the clock, looking again at growing intervals.
constexpr unsigned LONGEST_WAIT_SECONDS = 60;

// Creates the work file, which a failure or an interruption removes again,
// with no moment in between.
int create_work_file() {
    // The names are on the list before the file can exist, so that running
    // out of memory for an entry cannot leave the file unknown.  The file
    // may be made under a private name first (see create_turn), which a
    // failure to remove it leaves on the list, for the failure to name.
    // Where runs cannot overlap (DOS), no private name is needed.
    platform::hold_interrupts();
    std::string own = RUNS_SIDE_BY_SIDE ? run_file_name(0) : std::string();
    if (RUNS_SIDE_BY_SIDE)
        remove_on_failure(current_directory, own, own);
    remove_on_failure(current_directory, work_name, work_name);
    bool left = false;
    int error = platform::create_turn(current_directory, work_name, own,
                                      work_stream, left);
    if (RUNS_SIDE_BY_SIDE && !left)
        forget_on_failure(own);
    if (error != 0)
        forget_on_failure(work_name);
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
                                          work_name))
        fail("put back", aside, error);
}

// The work file stays under its name, which a failure names.
void leave_work_file() {
    forget_on_failure(work_name);
    leave_on_failure(current_directory, work_name, work_name);
}

// Gives the file named like the work file a name of this run's own, which
// no other program can guess, and returns it; "" when the name held nothing
// by then.  No rename replaces a name, so no other program's file is ever
// lost.  From here on the work file's name is not this run's to remove on
// failure: a file set aside is what the run looks at, and what is put back
// may not be this run's.  Where the file cannot be moved and is `ours`, a
// failure leaves it, and names it.  The caller holds interruptions, so
// that their cleanup never meets a file under a name of this run's that
// may be the target's.
std::string move_aside(bool ours) {
    forget_on_failure(work_name);
    int error = 0;
    std::string aside = make_under_run_file_name(
        [](const std::string &name) {
            return platform::rename_name(current_directory, work_name, name);
        },
        error);
    if (error == 0)
        return aside;
    bool exists = true;
    platform::FileInfo info;
    if (platform::describe_name(current_directory, work_name, exists, info) ==
            0 &&
        !exists)
        return "";
    if (ours)
        leave_work_file();
    fail_with_work_file("remove", error);
}

// Whether `aside` still holds the file `looked_at` describes.  Where no
// other program runs meanwhile (DOS), it does; there the system's
// identities come from names.
bool holds(const std::string &aside, const platform::FileInfo &looked_at,
           int &error) {
    bool exists = false;
    platform::FileInfo named;
    error = platform::describe_name(current_directory, aside, exists, named);
    return error == 0 && exists &&
           (!RUNS_SIDE_BY_SIDE || platform::same_file(named, looked_at));
}

// A work file that no live run holds is stale, and goes; this run holds it
// meanwhile (see look_at_turn), so no other run moves it.  It may be the
// target itself, under a name that the file system folds into the work
// file's, or through another view of this directory, or a link on the
// target's path; and where identities lie (FUSE), asking which file it is
// proves nothing.  So it is moved aside first: if the target's path then no
// longer leads to the target, it was the target, and it is put back and the
// run refused.  A file set aside that is not the one looked at (another
// program put it there meanwhile) is put back, and the caller looks again.
void remove_stale_work_file(const platform::FileInfo &looked_at) {
    platform::hold_interrupts();
    std::string aside = move_aside(false);
    int error = 0;
    bool reached = false;
    if (aside.empty()) {
        platform::release_interrupts();
        return;
    }
    if (!holds(aside, looked_at, error)) {
        put_back(aside);
        if (error != 0)
            fail_with_work_file("examine", error);
        platform::release_interrupts();
        return;
    }
    if ((error = target_still_reached(reached)) != 0) {
        put_back(aside);
        fail_with_work_file("examine", error);
    }
    if (!reached) {
        put_back(aside);
        fail("clean", target_path, "it is the work file");
    }
    if ((error = platform::remove_name(current_directory, aside, false))) {
        put_back(aside);
        fail_with_work_file("remove", error);
    }
    platform::release_interrupts();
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

// A target named like the work file, in whatever directory, would be
// taken for a stale work file by a run there: it is locked for the whole
// run, as a work file is, so that such a run waits for this one.
void protect_target() {
    // Where no other program runs meanwhile (DOS), there is nothing to
    // protect it from.
    if (!RUNS_SIDE_BY_SIDE || !folds_into_work_file_name(target_name))
        return;
    bool taken = false;
    if (int error = platform::lock_for_the_run(target_stream, taken))
        fail("lock", target_path, error);
    if (!taken)
        fail("clean", target_path, "another run is using it");
}

// Nothing has been read yet.  A target closed while the run waited, or
// until it had its turn (see OPEN_FILES_BLOCK_RENAMES), may have been
// replaced by another run meanwhile, so it is opened again.  And the
// removal of a stale link to the target changed the target's change time,
// which the check before the replacement must not take for another
// program's change: the target is described again.
void look_at_target_again(bool waited) {
    // Where runs cannot overlap (DOS), the target is held throughout.
    if (!RUNS_SIDE_BY_SIDE || target_stream.is_open()) {
        if (int error = platform::describe(target_stream, target_info))
            fail("examine", target_path, error);
        return;
    }
    open_target_again();
    // The work file that a run waited for may have been the target.
    if (waited && (platform::same_file(target_info, work_info) ||
                   folds_into_work_file_name(target_name)))
        fail("clean", target_path, "it is the work file");
    protect_target();
}

// Stops a run that finds another user's file, or no regular file, under
// the work file's name: it is never this run's to move, remove or wait for.
[[noreturn]] void refuse_foreign(const platform::FileInfo &found, int error) {
    long long user = platform::user_id();
    if (found.regular && found.owner != -1 && user != -1 &&
        found.owner != user)
        fail("create", work_name, "another user's file has that name");
    fail_with_work_file("create", error);
}

// Waits a while for the run that holds the turn, `holder`.  The wait is
// bounded for each run that holds it, so that a queue of quick runs never
// ends this one.
class Wait {
public:
    void pause(const platform::FileInfo &holder) {
        std::uint64_t now = platform::clock_ms();
        if (!started_ || !platform::same_file(holder, holder_)) {
            started_ = true;
            holder_ = holder;
            since_ = now;
        } else if (now - since_ >= LONGEST_WAIT_SECONDS * 1000) {
            fail("wait for", "another run in this directory",
                 "it did not end within " +
                     std::to_string(LONGEST_WAIT_SECONDS) + " seconds");
        }
        platform::pause_for(pause_);
        pause_ = platform::next_pause(pause_);
    }

    bool started() const { return started_; }

private:
    bool started_ = false;
    platform::FileInfo holder_;
    std::uint64_t since_ = 0;
    unsigned pause_ = platform::FIRST_PAUSE_MS;
};

}  // namespace

void take_turn() {
    protect_target();
    bool waited = false, removed = false;
    unsigned gone = 0, stale = 0;
    Wait wait;
    // The name is looked at before any new file is made for it, so that a
    // run that waits for another changes nothing meanwhile.
    bool look_first = true;
    for (;;) {
        int error = platform::ERROR_EXISTS;
        if (!look_first && (error = create_work_file()) == 0)
            break;
        look_first = false;
        platform::Turn turn = platform::Turn::free;
        platform::FileInfo found;
        if (int error = platform::look_at_turn(current_directory, work_name,
                                               turn, found))
            fail_with_work_file("examine", error);
        // Only a name that exists is in the way, and some systems refuse
        // to make a file over a directory with an error of their own (DOS).
        if ((error != platform::ERROR_EXISTS &&
             turn != platform::Turn::foreign) ||
            gone == MOST_TRIES || stale == MOST_TRIES)
            fail_with_work_file("create", error);
        // Another user's file may be an extra name of this run's target,
        // which an earlier run that was cut off gave the target's owner:
        // it goes as a stale one does, once it proves to be no more.
        if (turn == platform::Turn::foreign &&
            !(found.regular && platform::same_file(found, target_info)))
            refuse_foreign(found, error);
        // A name gone by the look is made again at once.
        gone = turn == platform::Turn::free ? gone + 1 : 0;
        if (turn == platform::Turn::free)
            continue;
        // A run that ends removes its work file while it still holds it,
        // and a new work file is empty until it is locked.  So a file with
        // bytes that no run holds, found after a wait, was left by a run
        // that was cut off, or is a message of that name that a run cleaned
        // from another directory (see protect_target): it stays.
        if (LOCK_OUTLASTS_NAME && turn == platform::Turn::stale &&
            wait.started() && found.size > 0)
            fail("create", work_name, "another run left a file of that name");
        // No run is ever live where runs cannot overlap (DOS).
        if (turn != platform::Turn::live || !RUNS_SIDE_BY_SIDE) {
            // The stale check asks whether the target is the stale file, so
            // it must know the target as it is now.
            // Another run may have replaced it while this one waited.
            if (RUNS_SIDE_BY_SIDE && waited)
                refresh_target_info();
            ++stale;
            remove_stale_work_file(found);
            removed = true;
            continue;
        }
        // The live file may be this run's own target, which it holds.
        if (platform::same_file(found, target_info))
            fail("clean", target_path, "it is the work file");
        if (!waited) {
            platform::print("Waiting for another run in this directory\n");
            if (std::fflush(stdout) != 0)
                fail("write", "the standard output", std::strerror(errno));
            // A run that waits holds nothing of the other run's: an open
            // target would refuse it the replacement (Windows, where the
            // system cannot rename over a file that is open); nor does a
            // program that opens the target for writing wait for it.  Where
            // the target is held only for the turn (Windows), it is closed
            // already.
            if (target_stream.is_open())
                close_checked(target_stream, target_path);
            platform::stop_watching();
            waited = true;
        }
        wait.pause(found);
        look_first = true;
    }
    if (int error = platform::describe(work_stream, work_info))
        fail_with_work_file("examine", error);
    if ((RUNS_SIDE_BY_SIDE && !target_stream.is_open()) || removed)
        look_at_target_again(waited);
}

void give_up_turn() {
    // Where the system can remove the run's own file in one step (Windows),
    // the name is free only once the file is gone from it.  Interruptions
    // are held, so that their cleanup never meets a name that is no longer
    // this run's.
    platform::hold_interrupts();
    bool removed = false;
    if (RUNS_SIDE_BY_SIDE)
        if (int error = platform::remove_own_file(current_directory,
                                                  work_name, removed))
            fail_with_work_file("remove", error);
    if (removed) {
        forget_on_failure(work_name);
        platform::release_interrupts();
        return;
    }
    std::string aside = move_aside(true);
    int error = 0;
    // What is not the work file keeps its name.
    if (!aside.empty() && !holds(aside, work_info, error)) {
        put_back(aside);
        if (error != 0) {
            leave_work_file();
            fail_with_work_file("examine", error);
        }
    } else if (!aside.empty() &&
               (error = platform::remove_name(current_directory, aside,
                                              false)) != 0) {
        put_back(aside);
        leave_work_file();
        fail_with_work_file("remove", error);
    }
    platform::release_interrupts();
}

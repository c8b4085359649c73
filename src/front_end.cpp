// The entry: the command line, the usage text, the finishing of an earlier
// run that was cut off, the order of a run's steps, and the exit status.
// May call stripper.h, turn.h, report.h and platform.h.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "report.h"
#include "stripper.h"
#include "turn.h"

namespace {

// The version is the project's own, which the build hands in.
constexpr const char *version_text = VANTREL_VERSION;

[[noreturn]] void show_usage() {
    platform::print("\nVANTREL V%s written by %s.\n", version_text,
                    MAKER_ADDRESS);
    platform::print("See supplied documentation.\n");
    platform::print("Further info from %s.\n\n", MAKER_ADDRESS);
    // The status says the run did nothing, whether or not the lines
    // reached their reader.
    (void)std::fflush(stdout);
    std::exit(1);
}

// Finishes what an earlier run on the target that was cut off left,
// saying after a failure what the target's name holds; returns whether it
// holds that run's result.
bool finish_earlier_run() {
    bool result_in_place = false, missing = false;
    if (int error = platform::recover_target(target_path, result_in_place,
                                             missing)) {
        if (missing)
            note_target_missing();
        else if (result_in_place)
            note_target_replaced();
        fail("finish an earlier replacement of", target_path, error);
    }
    return result_in_place;
}

void run(int argc, char **argv) {
    std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() != 2)
        show_usage();
    target_path = args[1];
    bool finished = finish_earlier_run();
    if (int error = platform::open_current_directory(current_directory))
        fail("open", "the current directory", error);
    open_target();
    if (!finished) {
        strip_file();
        return;
    }
    // The earlier run, finished now, has cleaned the message: cleaning it
    // again would change nothing, for what a cleaning keeps reads as the
    // same pieces, and would need room on a disk that a power cut may
    // have left short of it (a deleted file whose clusters were never
    // freed).  The run still takes its turn, which removes a stale work
    // file as any run does.
    show_title();
    catch_interrupts();
    take_turn();
    close_checked(work_stream, WORK_FILE_NAME);
    close_checked(target_stream, target_path);
    give_up_turn();
    platform::print("Work now complete\n\n");
}

void out_of_memory() { fail("allocate", "memory", platform::ERROR_NO_MEMORY); }

}  // namespace

int main(int argc, char **argv) {
    // Memory that runs out ends the run like any other failure, with the
    // files it made removed.  Built without exceptions (as for DOS), the
    // allocator calls the new-handler instead, with a reserve given back.
#if defined(__cpp_exceptions)
    try {
        run(argc, argv);
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
#else
    std::set_new_handler(out_of_memory);
    run(argc, argv);
#endif
    // A completion line that never reached its reader is no success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return 1;
    return 0;
}

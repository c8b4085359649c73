#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform.h"
#include "stripper.h"

namespace {

std::vector<std::string> made_files;
bool target_replaced = false;

}  // namespace

void remove_on_failure(const std::string &path) { made_files.push_back(path); }

void keep_on_failure(const std::string &path) {
    made_files.erase(std::remove(made_files.begin(), made_files.end(), path),
                     made_files.end());
}

void note_target_replaced() { target_replaced = true; }

void fail(const std::string &action, const std::string &file,
          const std::string &reason) {
    if (target_stream.is_open())
        platform::close_file(target_stream);
    if (work_stream.is_open())
        platform::close_file(work_stream);
    // A removal that fails here changes nothing about the target file, and
    // the message below already tells what went wrong first.
    for (const std::string &path : made_files)
        platform::remove_name(path, true);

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

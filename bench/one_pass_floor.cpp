// The least I/O that any tool which cleans a file in place can do: read the
// target once, write KEPT bytes of it once to a work file beside it, flush
// that to disk, rename it over the target and flush the directory.  No byte
// is judged, so its time is the floor under vantrel with the same
// guarantees.
//
//     one_pass_floor TARGET KEPT
#include <cstdlib>
#include <string>

#include "floor_io.h"

using namespace floor_io;

int main(int argc, char **argv) {
    program = "one_pass_floor";
    if (argc != 3) {
        std::fprintf(stderr, "usage: one_pass_floor TARGET KEPT\n");
        return 2;
    }
    std::string target = argv[1];
    unsigned long long kept = std::strtoull(argv[2], nullptr, 10);
    std::string::size_type cut = target.rfind('/');
    std::string directory = cut == std::string::npos ? "."
                            : cut == 0                ? "/"
                                                      : target.substr(0, cut);
    std::string work = directory + "/one_pass_floor.tmp";

    int in = open_checked(target, O_RDONLY);
    int out = open_checked(work, O_WRONLY | O_CREAT | O_EXCL);
    copy(in, out, kept, work);
    if (fsync(out) != 0)
        die("cannot flush", work);
    close_checked(in, target);
    close_checked(out, work);
    if (rename(work.c_str(), target.c_str()) != 0)
        die("cannot rename", work);
    int dir = open_checked(directory, O_RDONLY | O_DIRECTORY);
    if (fsync(dir) != 0)
        die("cannot flush", directory);
    close_checked(dir, directory);
    return 0;
}

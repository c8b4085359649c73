// The two-pass floor, what cleaning a file in place costs when the kept
// bytes are written twice: read the whole target, write KEPT bytes of it to a work file, copy the
// work file into a new file beside the target (inside the kernel where it
// can, as the tool did before the work file could take the target's place),
// flush that to disk and rename it over the target.  No byte is judged: it
// is the floor under a tool that writes the kept bytes twice.
//
//     copy_floor TARGET KEPT
#include <climits>
#include <cstdlib>
#include <string>

#include "floor_io.h"

using namespace floor_io;

namespace {

// Copies the rest of `from` to `to` inside the kernel where it can, as
// the tool's rewrite pass does when it must copy; false when it cannot for
// these files.
bool copy_in_kernel(int from, int to, const std::string &name) {
#ifdef __linux__
    for (bool started = false;; started = true) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, SSIZE_MAX, 0);
        if (n == 0)
            return true;
        if (n < 0 && !started &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
             errno == EOPNOTSUPP || errno == EPERM))
            return false;
        if (n < 0)
            die("cannot copy into", name);
    }
#else
    (void)from, (void)to, (void)name;
    return false;
#endif
}

}  // namespace

int main(int argc, char **argv) {
    program = "copy_floor";
    if (argc != 3) {
        std::fprintf(stderr, "usage: copy_floor TARGET KEPT\n");
        return 2;
    }
    std::string target = argv[1];
    unsigned long long kept = std::strtoull(argv[2], nullptr, 10);
    std::string work = "copy_floor.tmp";
    std::string beside = target + ".floor-new";

    int in = open_checked(target, O_RDONLY);
    int out = open_checked(work, O_WRONLY | O_CREAT | O_EXCL);
    copy(in, out, kept, work);
    close_checked(in, target);
    close_checked(out, work);

    in = open_checked(work, O_RDONLY);
    out = open_checked(beside, O_WRONLY | O_CREAT | O_EXCL);
    if (!copy_in_kernel(in, out, beside))
        copy(in, out, kept, beside);
    if (fsync(out) != 0)
        die("cannot flush", beside);
    close_checked(in, work);
    close_checked(out, beside);
    if (rename(beside.c_str(), target.c_str()) != 0)
        die("cannot rename", beside);
    if (unlink(work.c_str()) != 0)
        die("cannot remove", work);
    return 0;
}

// The least work that cleaning a file in place through a work file needs:
// read the whole target, write KEPT bytes of it to a work file, copy the
// work file into a new file beside the target (inside the kernel where it
// can, as the tool does), flush that to disk and rename it over the target.  No byte is judged, so its time is the floor
// under any tool that keeps the same guarantees.
//
//     copy_floor TARGET KEPT
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t BUFFER_SIZE = 256 * 1024;
char buffer[BUFFER_SIZE];

[[noreturn]] void die(const char *what, const std::string &name) {
    std::fprintf(stderr, "copy_floor: %s %s: %s\n", what, name.c_str(),
                 std::strerror(errno));
    std::exit(1);
}

int open_checked(const std::string &name, int flags) {
    int fd = open(name.c_str(), flags, 0600);
    if (fd < 0)
        die("cannot open", name);
    return fd;
}

void write_checked(int fd, const char *data, std::size_t size,
                   const std::string &name) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0)
            die("cannot write", name);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies the rest of `from` to `to` inside the kernel where it can, as
// the tool's rewrite pass does; false when it cannot for these files.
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

// Copies `from` to `to`, at most `limit` bytes of it.
void copy(int from, int to, unsigned long long limit, const std::string &name) {
    for (;;) {
        ssize_t got = read(from, buffer, BUFFER_SIZE);
        if (got < 0)
            die("cannot read for", name);
        if (got == 0)
            return;
        std::size_t keep = static_cast<std::size_t>(got);
        if (keep > limit)
            keep = static_cast<std::size_t>(limit);
        write_checked(to, buffer, keep, name);
        limit -= keep;
    }
}

}  // namespace

int main(int argc, char **argv) {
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
    if (close(in) != 0)
        die("cannot close", target);
    if (close(out) != 0)
        die("cannot close", work);

    in = open_checked(work, O_RDONLY);
    out = open_checked(beside, O_WRONLY | O_CREAT | O_EXCL);
    if (!copy_in_kernel(in, out, beside))
        copy(in, out, kept, beside);
    if (fsync(out) != 0)
        die("cannot flush", beside);
    if (close(in) != 0)
        die("cannot close", work);
    if (close(out) != 0)
        die("cannot close", beside);
    if (rename(beside.c_str(), target.c_str()) != 0)
        die("cannot rename", beside);
    if (unlink(work.c_str()) != 0)
        die("cannot remove", work);
    return 0;
}

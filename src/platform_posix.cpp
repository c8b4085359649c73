// The platform layer for POSIX systems.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const int ERROR_EXISTS = EEXIST;

namespace {

const int INTERRUPTS[] = {SIGHUP, SIGINT, SIGTERM};
void (*interrupt_cleanup)() = nullptr;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : INTERRUPTS)
        sigaddset(&set, signo);
    return set;
}

extern "C" void on_signal(int signo) {
    interrupt_cleanup();
    // The signal is blocked while this handler runs; once it returns, the
    // default action ends the process, so the caller sees which signal.
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

int fd_of(const File &file) { return static_cast<int>(file.handle); }

void fill_info(const struct stat &st, FileInfo &info) {
    info.regular = S_ISREG(st.st_mode);
    info.mode = st.st_mode & 07777;
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.device = st.st_dev;
    info.inode = st.st_ino;
}

}  // namespace

int open_for_reading(const std::string &path, File &file) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
    // has no effect on a regular file, and is cleared again for reading.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    file.handle = fd;
    return 0;
}

int create_exclusive(const std::string &path, unsigned mode, File &file) {
    int fd = open(path.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd < 0)
        return errno;
    file.handle = fd;
    return 0;
}

int read_some(File &file, char *buffer, std::size_t room, std::size_t &got) {
    for (;;) {
        ssize_t n = read(fd_of(file), buffer, room);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int write_all(File &file, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd_of(file), data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int copy_in_system(File &from, File &to, bool &copied) {
    copied = false;
#ifdef __linux__
    // These say only that the kernel cannot copy between these two files
    // (another file system, an old kernel, a filter on system calls); the
    // caller then copies through its own buffers.
    auto unsupported = [](int error) {
        return error == EXDEV || error == ENOSYS || error == EINVAL ||
               error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
    };
    bool started = false;
    for (;;) {
        ssize_t n = copy_file_range(fd_of(from), nullptr, fd_of(to), nullptr,
                                    SSIZE_MAX, 0);
        if (n > 0) {
            started = true;
            continue;
        }
        // Some file systems copy nothing and answer as if at the end of
        // the file; only a copy that has begun has truly reached it.
        if (n == 0) {
            if (!started)
                return 0;
            break;
        }
        if (errno == EINTR)
            continue;
        if (!started && unsupported(errno))
            return 0;
        return errno;
    }
    copied = true;
#else
    (void)from;
    (void)to;
#endif
    return 0;
}

int flush_to_disk(File &file) {
    return fsync(fd_of(file)) == 0 ? 0 : errno;
}

int close_file(File &file) {
    int fd = fd_of(file);
    file.handle = -1;
    // The descriptor is gone even when close reports an error, so it is
    // never closed twice.
    return ::close(fd) == 0 ? 0 : errno;
}

int describe(File &file, FileInfo &info) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0)
        return errno;
    fill_info(st, info);
    return 0;
}

int describe_name(const std::string &path, bool &exists, FileInfo &info,
                  bool &is_link) {
    struct stat st;
    exists = false;
    is_link = false;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    exists = true;
    is_link = S_ISLNK(st.st_mode);
    fill_info(st, info);
    return 0;
}

int copy_access(File &to, const FileInfo &from) {
    unsigned mode = from.mode;
    // The owner comes first: a change of owner clears the set-user-ID bit,
    // which fchmod then puts back where it is still safe.
    if (fchown(fd_of(to), static_cast<uid_t>(from.owner),
               static_cast<gid_t>(from.group)) != 0) {
        mode &= ~static_cast<unsigned>(S_ISUID);
        if (fchown(fd_of(to), static_cast<uid_t>(-1),
                   static_cast<gid_t>(from.group)) != 0)
            mode &= ~static_cast<unsigned>(S_ISGID);
    }
    return fchmod(fd_of(to), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int resolve_links(const std::string &path, std::string &resolved) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return errno;
    resolved = real;
    std::free(real);
    return 0;
}

std::string directory_of(const std::string &path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int replace(const std::string &from, const std::string &to) {
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int flush_directory(const std::string &directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // Some file systems cannot flush a directory at all; their renames are
    // as durable as they will ever be.
    return error == EINVAL ? 0 : error;
}

int remove_name(const std::string &path, bool missing_ok) {
    if (unlink(path.c_str()) == 0 || (missing_ok && errno == ENOENT))
        return 0;
    return errno;
}

int lock_current_directory() {
    // The descriptor stays open, and so the lock held, until the process
    // ends, however it ends.
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            ::close(fd);
            return error;
        }
    }
    return 0;
}

int on_interrupt(void (*cleanup)()) {
    interrupt_cleanup = cleanup;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    // One handler at a time: a second signal waits for the first.
    action.sa_mask = interrupt_set();
    for (int signo : INTERRUPTS) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) != 0)
            return errno;
        if (old.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signo, &action, nullptr) != 0)
            return errno;
    }
    return 0;
}

namespace {

// The interruptions this process may let through again: those the caller
// had not blocked when it started the tool.  Worked out before the first
// hold, while the mask is still the caller's.
const sigset_t &releasable() {
    static const sigset_t set = [] {
        sigset_t result = interrupt_set(), blocked;
        sigprocmask(SIG_SETMASK, nullptr, &blocked);
        for (int signo : INTERRUPTS)
            if (sigismember(&blocked, signo))
                sigdelset(&result, signo);
        return result;
    }();
    return set;
}

// How many holds are open.  Only the main flow changes it, never the
// handler.
int holds = 0;

}  // namespace

void hold_interrupts() {
    if (holds++ > 0)
        return;
    releasable();
    sigset_t set = interrupt_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
    if (--holds > 0)
        return;
    sigprocmask(SIG_UNBLOCK, &releasable(), nullptr);
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

std::string error_text(int error) { return std::strerror(error); }

std::vector<std::string> arguments(int argc, char **argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform

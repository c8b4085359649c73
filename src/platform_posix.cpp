// The platform layer for POSIX systems, with what Linux adds where it has
// it (leases, inode flags, copying inside the system).  May call
// platform.h and the system's own headers.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace platform {

const int ERROR_EXISTS = EEXIST;
const int ERROR_NO_MEMORY = ENOMEM;

namespace {

// Every signal whose default is to end the process, that a process may
// catch, and that may come to it unasked.  The ones that mean a fault in
// the program itself (SIGSEGV and the like) are left alone: a crash leaves
// the target whole all the same.  So are the real-time signals, which only
// a program that has agreed on them with this one would send.
const int INTERRUPTS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1, SIGUSR2,
    SIGPIPE, SIGXCPU, SIGPROF, SIGVTALRM,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
void (*interrupt_cleanup)() = nullptr;

// Each is a signal the system has, so no call on the set can fail.
sigset_t interrupt_set() {
    sigset_t set;
    (void)sigemptyset(&set);
    for (int signo : INTERRUPTS)
        (void)sigaddset(&set, signo);
    return set;
}

extern "C" void on_signal(int signo) {
    interrupt_cleanup();
    // The signal is blocked while this handler runs; raised again and let
    // through, its default action ends the process, so the caller sees
    // which signal.  A handler has no one to tell of a call that fails:
    // the process ends below all the same.
    (void)std::signal(signo, SIG_DFL);
    (void)std::raise(signo);
    sigset_t only;
    (void)sigemptyset(&only);
    (void)sigaddset(&only, signo);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // The first process of a PID namespace (a container's entrypoint) is
    // spared the default action of its own signals.  The run still ends,
    // with the status a shell gives a process that a signal ended.
    _exit(128 + signo);
}

int fd_of(const File &file) { return static_cast<int>(file.handle); }

// A Directory never opened stands for the current directory.
int fd_of(const Directory &directory) {
    return directory.handle == -1 ? AT_FDCWD
                                  : static_cast<int>(directory.handle);
}

// The most links followed on the way to a file, as the system itself
// allows on the way through one path.
constexpr int SYMLOOP_LIMIT = 40;

// The text of the link `name` in the directory `at`; `st` describes it.
int read_link(int at, const std::string &name, const struct stat &st,
              std::string &text) {
    // The size the link reports may be 0 (as in /proc) or have grown.
    std::string buffer(static_cast<std::size_t>(st.st_size) + 64, '\0');
    for (;;) {
        ssize_t n = readlinkat(at, name.c_str(), &buffer[0], buffer.size());
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            text.assign(buffer, 0, static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void fill_info(const struct stat &st, FileInfo &info) {
    info.regular = S_ISREG(st.st_mode);
    info.mode = st.st_mode & 07777;
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    info.changed = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

#ifdef __linux__
// The access control list lies in this attribute; a file without one has
// only its access bits.
constexpr const char *ACL_ATTRIBUTE = "system.posix_acl_access";

bool no_attribute(int error) {
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// Reads one of the two lists an attribute call fills: the names, when
// `name` is null, or the value of `name`.
int read_attribute(int fd, const char *name, std::vector<char> &bytes) {
    for (;;) {
        ssize_t size = name ? fgetxattr(fd, name, nullptr, 0)
                            : flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno;
        bytes.resize(static_cast<std::size_t>(size));
        // With no room, a second call would only ask for the size again.
        if (size == 0)
            return 0;
        ssize_t got = name ? fgetxattr(fd, name, bytes.data(), bytes.size())
                           : flistxattr(fd, bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return 0;
        }
        // The value grew between the two calls.
        if (errno != ERANGE)
            return errno;
    }
}

// Takes away the access control list of a new file, which it has only where
// its directory hands down a default one.  Most new files have none, and
// asking costs less than removing.
int remove_acl(int fd) {
    if (fgetxattr(fd, ACL_ATTRIBUTE, nullptr, 0) < 0)
        return no_attribute(errno) ? 0 : errno;
    if (fremovexattr(fd, ACL_ATTRIBUTE) != 0 && !no_attribute(errno))
        return errno;
    return 0;
}

// Whether the system keeps this process from reading or setting an
// attribute, or the file system from holding it, rather than failing.
bool refused(int error) {
    return error == EPERM || error == EACCES || error == ENODATA ||
           error == ENOTSUP || error == EOPNOTSUPP || error == E2BIG ||
           error == ERANGE;
}

// Gives `to` the extended attributes of `from`.  The access control list
// is copied exactly, or removed when `from` has none, since a new file may
// have been given its directory's default list; its failure is the
// result.  Another attribute that the system refuses is left as it is;
// any other failure with one is the result too.  `what` names what failed.
int keep_attributes(int from, int to, const char *&what) {
    std::vector<char> names, value;
    what = "extended attributes";
    int error = read_attribute(from, nullptr, names);
    if (error && !no_attribute(error))
        return error;
    bool has_acl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char *name = &names[at];
        bool is_acl = std::strcmp(name, ACL_ATTRIBUTE) == 0;
        has_acl = has_acl || is_acl;
        error = read_attribute(from, name, value);
        if (error == 0 && fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            error = errno;
        if (error && (is_acl || !refused(error))) {
            what = is_acl ? "ACL" : "extended attributes";
            return error;
        }
    }
    what = "ACL";
    return has_acl ? 0 : remove_acl(to);
}

// The inode flags a file's owner may set that say how the file is kept:
// no dumps, no access times, synchronous writes, compression and the
// like.  Immutable and append-only are not among them: a target with
// either cannot be replaced at all.
constexpr unsigned KEPT_FLAGS =
    FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
    FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL |
    FS_NOCOMP_FL | FS_NOCOW_FL;

// Flags set only with keep_access, after the last write: each write to a
// file with one of them waits for the disk.
constexpr unsigned LATE_FLAGS = FS_SYNC_FL | FS_DIRSYNC_FL;

// Gives `to` those of the kept inode flags in `flags` that `from` has, and
// takes from it those it got from its own directory that `from` lacks.
// Keeping them is a courtesy, as for attributes the system refuses: a file
// system without inode flags has none to keep, and a flag that the system
// refuses (some need privilege) is left as the system makes it, each on
// its own.  But a flag the system took without an error and does not hold
// afterwards (btrfs takes no copy on write only on an empty file) is the
// result, as EOPNOTSUPP.
int keep_flags(int from, int to, unsigned flags) {
    int theirs = 0, ours = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &theirs) != 0 ||
        ioctl(to, FS_IOC_GETFLAGS, &ours) != 0)
        return 0;
    unsigned differ = static_cast<unsigned>(ours ^ theirs) & flags;
    if (differ == 0)
        return 0;
    unsigned taken = 0;
    int wanted = ours ^ static_cast<int>(differ);
    if (ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0) {
        taken = differ;
    } else {
        // Refused as a whole, the flags go one by one, in as many rounds
        // as it takes for one that needs another gone first (compression
        // and no copy on write exclude each other).
        for (unsigned before = ~0u; before != taken;) {
            before = taken;
            for (unsigned flag = 1; flag != 0; flag <<= 1) {
                int tried = ours ^ static_cast<int>(flag);
                if ((differ & ~taken & flag) &&
                    ioctl(to, FS_IOC_SETFLAGS, &tried) == 0) {
                    ours = tried;
                    taken |= flag;
                }
            }
        }
    }
    int held = 0;
    if (ioctl(to, FS_IOC_GETFLAGS, &held) != 0)
        return errno;
    if ((static_cast<unsigned>(held ^ theirs) & taken) != 0)
        return EOPNOTSUPP;
    return 0;
}

// Opens the file `path` names for reading, waiting until another
// program's lease on it is given up, as any other program's open waits.
// The open that waits goes through a descriptor that holds only the
// file's place, and only once that showed a regular file, so that a FIFO
// put under the name meanwhile is opened without waiting instead.
// Returns the descriptor, or -1 with errno set.
int open_past_lease(const std::string &path) {
    int place = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (place < 0)
        return -1;
    struct stat st;
    int fd = -1;
    if (fstat(place, &st) == 0) {
        std::string entry = "/proc/self/fd/" + std::to_string(place);
        int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC |
                    (S_ISREG(st.st_mode) ? 0 : O_NONBLOCK);
        do
            fd = open(entry.c_str(), flags);
        while (fd < 0 && errno == EINTR);
    }
    // The open's error is the one that counts.
    int error = errno;
    (void)::close(place);
    errno = error;
    return fd;
}

// A descriptor of the file watch_for_writers watches.  It holds the
// lease until the process ends, whatever becomes of the caller's own; a
// writer that came meanwhile then gets the file as it was.
int watched = -1;

// The signal that tells of a writer, and whether one came.
constexpr int LEASE_SIGNAL = SIGURG;
volatile std::sig_atomic_t lease_broken = 0;

extern "C" void on_lease_break(int, siginfo_t *info, void *) {
    // Only the system sends a signal with this code; another process's
    // kill cannot fake it.
    if (info->si_code == POLL_MSG)
        lease_broken = 1;
}
#else
int keep_attributes(int, int, const char *&) { return 0; }
constexpr unsigned KEPT_FLAGS = 0, LATE_FLAGS = 0;
int keep_flags(int, int, unsigned) { return 0; }
#endif

// Whether `name` in the directory `at` holds the file open on `fd`.
bool names_file(int at, const std::string &name, int fd) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 &&
           fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

int open_for_reading(const std::string &path, File &file) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it
    // has no effect on a regular file, and is cleared again for reading.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
#ifdef __linux__
    // Another program's lease on a regular file makes that open fail at
    // once, while the system asks the holder to give the lease up.
    if (fd < 0 && errno == EWOULDBLOCK)
        fd = open_past_lease(path);
#endif
    if (fd < 0)
        return errno;
    // Of the flags that F_SETFL sets, the open gave only O_NONBLOCK.
    if (fcntl(fd, F_SETFL, 0) < 0) {
        int error = errno;
        (void)::close(fd);  // the error reported is the one before
        return error;
    }
    file.handle = fd;
    return 0;
}

int watch_for_writers(File &file, bool &writing) {
    writing = false;
#ifdef __linux__
    // The system tells the holder of a lease that a writer came by a
    // signal: here one that no other step of the run uses, and that no
    // hold keeps back, so that the check before the rename needs no call
    // of its own.  SIGIO, the usual one, would end the whole run.
    struct sigaction action = {};
    action.sa_sigaction = on_lease_break;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    (void)sigemptyset(&action.sa_mask);  // no call on a set can fail here
    sigset_t lease_signal;
    (void)sigemptyset(&lease_signal);
    (void)sigaddset(&lease_signal, LEASE_SIGNAL);
    if (sigaction(LEASE_SIGNAL, &action, nullptr) != 0 ||
        sigprocmask(SIG_UNBLOCK, &lease_signal, nullptr) != 0)
        return errno;
    // A target opened again (after a wait for another run) is watched
    // instead of the first: what became of that one no longer counts.
    if (watched != -1) {
        int closed = ::close(watched);
        watched = -1;
        lease_broken = 0;
        if (closed != 0)
            return errno;
    }
    int fd = fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // Where the system gives no lease (another user's file, a network
    // file system), the run goes on unwatched.
    if (fcntl(fd, F_SETSIG, LEASE_SIGNAL) != 0 ||
        fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        writing = errno == EAGAIN;
        (void)::close(fd);  // a descriptor that held nothing
        return 0;
    }
    watched = fd;
#else
    (void)file;
#endif
    return 0;
}

bool writer_came() {
#ifdef __linux__
    return lease_broken != 0;
#else
    return false;
#endif
}

void stop_watching() {
#ifdef __linux__
    // Closed, the descriptor holds the lease no more, whatever the close
    // says.
    if (watched != -1)
        (void)::close(watched);
    watched = -1;
    lease_broken = 0;
#endif
}

int open_current_directory(Directory &directory) {
    // No lock on the directory: every user who may read it could hold one.
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    directory.handle = fd;
    return 0;
}

int open_directory_of(const std::string &path, Directory &directory,
                      std::string &name) {
    // Each step opens the directory part of a path relative to the
    // directory the step before it found, so no path is ever built: a
    // link's text is looked up where the link lies, as the system does.
    int at = AT_FDCWD;
    std::string step = path;
    for (int links = 0;; ++links) {
        std::string::size_type slash = step.find_last_of('/');
        std::string head = slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : step.substr(0, slash);
        name = slash == std::string::npos ? step : step.substr(slash + 1);
        int fd = openat(at, head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        // A directory only read from: its close has nothing to report.
        if (at != AT_FDCWD)
            (void)::close(at);
        if (error)
            return error;
        at = fd;

        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            error = errno;
        else if (!S_ISLNK(st.st_mode)) {
            directory.handle = at;
            return 0;
        } else if (links == SYMLOOP_LIMIT)
            error = ELOOP;
        else
            error = read_link(at, name, st, step);
        if (error) {
            (void)::close(at);  // the error reported is the one before
            return error;
        }
    }
}

namespace {

// Takes this run's lock on `fd` until the process ends: a second
// descriptor holds it, so that no close of the first ends it.  `taken` is
// false where another open of the file holds it.
int lock_until_the_end(int fd, bool &taken) {
    taken = false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return errno;
    }
    if (fcntl(fd, F_DUPFD_CLOEXEC, 0) < 0)
        return errno;
    taken = true;
    return 0;
}

// Whether `name` in the directory `at` still holds the file open on `fd`:
// 0 where it does, EEXIST where it holds another or nothing.
int still_named(int at, const std::string &name, int fd) {
    struct stat opened, named;
    if (fstat(fd, &opened) != 0)
        return errno;
    if (fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EEXIST : errno;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino
               ? 0
               : EEXIST;
}

// Makes the file, then locks it.  In between, another run may have found
// it unlocked and claimed it as stale (see look_at_turn): the file is then
// that run's to remove, and the call fails as if the name existed.  Once
// locked, the file is this run's, and no run moves it; a failure removes
// it, unless its name no longer holds it.
int create_then_lock(int at, const std::string &name, int &fd) {
    fd = openat(at, name.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    bool taken = false;
    int error = lock_until_the_end(fd, taken);
    if (error == 0 && !taken) {
        error = EEXIST;
    } else {
        if (error == 0)
            error = still_named(at, name, fd);
        // The error reported is the first, whatever the cleanup says.
        if (error != 0 && error != EEXIST)
            (void)unlinkat(at, name.c_str(), 0);
    }
    if (error != 0) {
        (void)::close(fd);
        fd = -1;
    }
    return error;
}

}  // namespace

int create_exclusive(const Directory &directory, const std::string &name,
                     File &file) {
    int fd = -1;
    if (int error = create_then_lock(fd_of(directory), name, fd))
        return error;
    file.handle = fd;
    return 0;
}

int create_turn(const Directory &directory, const std::string &name,
                const std::string &own, File &file, bool &left) {
    int at = fd_of(directory), fd = -1;
    left = false;
    if (int error = create_then_lock(at, own, fd))
        return error;
    int error = 0;
#ifdef RENAME_NOREPLACE
    if (renameat2(at, own.c_str(), at, name.c_str(), RENAME_NOREPLACE) != 0)
        error = errno;
#else
    error = ENOSYS;
#endif
    if (error == 0) {
        file.handle = fd;
        return 0;
    }
    // The private name goes again; where it cannot, that is the failure.
    int removed = 0;
    if (still_named(at, own, fd) != EEXIST &&
        unlinkat(at, own.c_str(), 0) != 0)
        removed = errno;
    left = removed != 0;
    if (::close(fd) != 0 && removed == 0)
        removed = errno;
    if (removed != 0)
        return removed;
    // These say only that this kernel or file system cannot refuse to
    // replace in the rename itself (exFAT through FUSE says EINVAL): the
    // file is made under its name, and locked a moment after.
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP ||
        error == EOPNOTSUPP)
        return create_exclusive(directory, name, file);
    return error;
}

int rename_name(const Directory &directory, const std::string &from,
                const std::string &to) {
    int at = fd_of(directory);
#ifdef RENAME_NOREPLACE
    if (renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // These say only that this kernel or file system cannot refuse to
    // replace in the rename itself (exFAT through FUSE says EINVAL).
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP &&
        errno != EOPNOTSUPP)
        return errno;
#endif
    // Otherwise the name `to` is made first, as an empty file of this
    // run's, locked, so that no other program can make it and no run takes
    // it for stale; the rename then replaces only that file.
    int fd = -1;
    if (int error = create_then_lock(at, to, fd))
        return error;
    int error = renameat(at, from.c_str(), at, to.c_str()) == 0 ? 0 : errno;
    // The rename's result is the one reported, whatever the cleanup says;
    // the lock on `fd` lasts until the process ends, closed or not.
    if (error != 0 && names_file(at, to, fd))
        (void)unlinkat(at, to.c_str(), 0);
    (void)::close(fd);
    return error;
}

namespace {

// The stale work file this process found unheld last, still locked: while
// it holds the lock, no other run takes the file for stale as well, so only
// one run moves it aside and removes it.  The lock goes with the
// descriptor, at the next look or at the end of the process.
int claimed = -1;

bool same_stat(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int look_at_turn(const Directory &directory, const std::string &name,
                 Turn &turn, FileInfo &info) {
    // Only a regular file of this user can be a run's work file.  It is
    // looked at before it is opened, so that no device is ever opened.
    turn = Turn::free;
    int at = fd_of(directory);
    struct stat named, opened;
    if (fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    fill_info(named, info);
    turn = Turn::foreign;
    if (named.st_uid != geteuid())
        return 0;
    // A link of this user's goes like a stale work file; it cannot be
    // locked, and two runs may move it at once, which only one can.
    if (S_ISLNK(named.st_mode))
        turn = Turn::stale;
    if (!S_ISREG(named.st_mode))
        return 0;
    // The file this run claimed, under the name it was moved to.
    if (claimed != -1 && fstat(claimed, &opened) == 0 &&
        same_stat(opened, named)) {
        turn = Turn::stale;
        return 0;
    }
    int fd = openat(at, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Gone meanwhile, or made anew as a link: look again.  A file of
        // this user that it cannot read is no run's work file.
        turn = errno == EACCES ? Turn::foreign : Turn::free;
        return errno == ENOENT || errno == ELOOP || errno == EACCES ? 0
                                                                    : errno;
    }
    int error = 0;
    turn = Turn::free;
    if (fstat(fd, &opened) != 0)
        error = errno;
    else if (same_stat(opened, named)) {
        bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK)
            error = errno;
        // Locked, the file is this run's to judge only while the name
        // still holds it: its last run may have removed it just before,
        // and another made the name anew.  No run moves or removes a name
        // whose file another holds locked.
        else if (!locked)
            turn = Turn::live;
        else if (fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                     0 &&
                 same_stat(opened, named))
            turn = Turn::stale;
    }
    // Otherwise another run made the name anew between the look and the
    // open: it is looked at again.
    if (turn != Turn::stale) {
        if (::close(fd) != 0 && error == 0)
            error = errno;
        return error;
    }
    if (claimed != -1 && ::close(claimed) != 0)
        error = errno;
    claimed = fd;
    return error;
}

int lock_for_the_run(File &file, bool &taken) {
    return lock_until_the_end(fd_of(file), taken);
}

void pause_for(unsigned milliseconds) {
    struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint64_t clock_ms() {
    struct timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // the clock is always there
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

long long user_id() { return static_cast<long long>(geteuid()); }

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

int rewind(File &file) {
    int fd = fd_of(file);
#ifdef __linux__
    // Some file systems give back other bytes than were written when a file
    // is read through the descriptor that wrote it (fusefat does), so the
    // file is opened again, through its descriptor and never by a name, and
    // read from the new one.  Without /proc the old one serves.  Its close
    // is checked, since a network file system reports failed writes there.
    std::string entry = "/proc/self/fd/" + std::to_string(fd);
    int reader = open(entry.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (reader >= 0) {
        file.handle = reader;
        return ::close(fd) == 0 ? 0 : errno;
    }
#endif
    return lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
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

int move_open_file(File &file, const Directory &to_directory,
                   const std::string &to, bool &moved) {
    moved = false;
#ifdef __linux__
    // A descriptor gets a name of its own by AT_EMPTY_PATH where the process
    // may do that, and otherwise through its entry in /proc.
    int fd = fd_of(file), at = fd_of(to_directory);
    if (linkat(fd, "", at, to.c_str(), AT_EMPTY_PATH) != 0) {
        std::string entry = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, entry.c_str(), at, to.c_str(),
                   AT_SYMLINK_FOLLOW) != 0) {
            // These say only that no link can join this file and this
            // directory: another file system, one without links, no /proc.
            int error = errno;
            return error == EXDEV || error == EPERM || error == ENOENT ||
                           error == EMLINK || error == ENOSYS ||
                           error == EOPNOTSUPP || error == ENOTSUP
                       ? 0
                       : error;
        }
    }
    moved = true;
    return 0;
#else
    (void)file, (void)to_directory, (void)to;
    return 0;
#endif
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

int describe_name(const Directory &directory, const std::string &name,
                  bool &exists, FileInfo &info) {
    struct stat st;
    exists = false;
    if (fstatat(fd_of(directory), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    exists = true;
    fill_info(st, info);
    return 0;
}

int replace(const Directory &directory, const std::string &from,
            const std::string &to, const FileInfo &, bool &replaced) {
    int fd = fd_of(directory);
    replaced = renameat(fd, from.c_str(), fd, to.c_str()) == 0;
    return replaced ? 0 : errno;
}

int flush_directory(const Directory &directory) {
    // Some file systems cannot flush a directory at all; their renames are
    // as durable as they will ever be.
    if (fsync(fd_of(directory)) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

int remove_name(const Directory &directory, const std::string &name,
                bool missing_ok) {
    if (unlinkat(fd_of(directory), name.c_str(), 0) == 0 ||
        (missing_ok && errno == ENOENT))
        return 0;
    return errno;
}

void keep_storage(File &from, File &to) {
    // A flag not held here is looked at again, and reported, by keep_access.
    keep_flags(fd_of(from), fd_of(to), KEPT_FLAGS & ~LATE_FLAGS);
}

int keep_access(File &from, File &to, const FileInfo &info,
                const char *&what) {
    int fd = fd_of(to);
    struct stat now;
    what = "access rights";
    if (fstat(fd, &now) != 0)
        return errno;
    // A change of owner or group clears the set-ID bits, so the access
    // bits come last.
    what = "owner";
    if (now.st_uid != static_cast<uid_t>(info.owner) &&
        fchown(fd, static_cast<uid_t>(info.owner), static_cast<gid_t>(-1)) != 0)
        return errno;
    what = "group";
    if (now.st_gid != static_cast<gid_t>(info.group) &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(info.group)) != 0)
        return errno;
    // A new file that the process's umask left unwritable to its owner
    // would refuse the owner's own user attributes.
    what = "access rights";
    if ((now.st_mode & S_IWUSR) == 0 && fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return errno;
    if (int error = keep_attributes(fd_of(from), fd, what))
        return error;
    what = "inode flags";
    if (int error = keep_flags(fd_of(from), fd, KEPT_FLAGS))
        return error;
    // The bits are set only where they differ (an ACL set above changes
    // them), so that a file system that cannot change them at all (FAT
    // through FUSE) refuses nothing when they are right already.
    what = "access rights";
    if (fstat(fd, &now) != 0)
        return errno;
    if ((now.st_mode & 07777) == info.mode)
        return 0;
    return fchmod(fd, static_cast<mode_t>(info.mode)) == 0 ? 0 : errno;
}

int on_interrupt(void (*cleanup)()) {
    interrupt_cleanup = cleanup;
    // An oversized write then fails with EFBIG and takes the failure path.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        return errno;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    // One handler at a time: a second signal waits for the first.
    action.sa_mask = interrupt_set();
    // One call sets each handler and gives back the action it replaced; a
    // signal the caller ignored gets that action back.  Held meanwhile, such
    // a signal cannot reach the handler, and restoring SIG_IGN discards it.
    hold_interrupts();
    int error = 0;
    for (int signo : INTERRUPTS) {
        struct sigaction old;
        if (sigaction(signo, &action, &old) != 0 ||
            (old.sa_handler == SIG_IGN && sigaction(signo, &old, nullptr) != 0)) {
            error = errno;
            break;
        }
    }
    release_interrupts();
    return error;
}

namespace {

// The interruptions this process may let through again: those the caller
// had not blocked when it started the tool.  The first hold finds them in
// the mask it replaces, which is still the caller's.
sigset_t releasable;
bool releasable_known = false;

// How many holds are open.  Only the main flow changes it, never the
// handler.
int holds = 0;

}  // namespace

void hold_interrupts() {
    if (holds++ > 0)
        return;
    sigset_t set = interrupt_set(), before;
    // A valid way and set: the call cannot fail.
    (void)sigprocmask(SIG_BLOCK, &set, &before);
    if (releasable_known)
        return;
    releasable = set;
    for (int signo : INTERRUPTS)
        if (sigismember(&before, signo))
            (void)sigdelset(&releasable, signo);
    releasable_known = true;
}

void release_interrupts() {
    if (--holds > 0)
        return;
    (void)sigprocmask(SIG_UNBLOCK, &releasable, nullptr);  // cannot fail
}

int random_number(std::uint64_t &number) {
#ifdef __linux__
    char *at = reinterpret_cast<char *>(&number);
    std::size_t left = sizeof number;
    while (left > 0) {
        ssize_t got = getrandom(at, left, 0);
        if (got < 0 && errno != EINTR)
            return errno;
        if (got > 0) {
            at += got;
            left -= static_cast<std::size_t>(got);
        }
    }
    return 0;
#else
    return getentropy(&number, sizeof number) == 0 ? 0 : errno;
#endif
}

char *memory_for_the_run(std::size_t size) {
#ifdef M_MMAP_THRESHOLD
    // glibc gives a block this large a mapping of its own, which costs the
    // system more to make and to tear down than growing the heap by it.
    // The threshold must clear the block and the allocator's bookkeeping;
    // where it cannot be raised so far (32-bit systems), the block is
    // mapped as before.
    constexpr std::size_t bookkeeping = 4096;
    // Where the allocator refuses, the block is mapped, which costs only
    // time.
    if (size < INT_MAX - bookkeeping)
        (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(size + bookkeeping));
#endif
    return new char[size];
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace platform

bool platform::names_no_file(int error) {
    return error == ENOENT || error == ENOTDIR;
}

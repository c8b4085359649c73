"""The system's limits: a run under each of a range of address-space limits
(ulimit -v) either cannot start, or fails with a message and leaves no
file, or cleans the file; and paths as long as the system accepts are
cleaned: a target path of 4,089 bytes, and a link named in a current
directory far deeper than any path may be long.

Usage: limits_test.py VANTREL_BINARY"""

import os
import resource
import signal
import struct
import sys

from fault_support import (Failures, Layout, clean, completed_text, message,
                           read, run, scratch, title_text)

LONGEST_PATH = 4089
DEEP = 6000  # bytes of directory names below the test's directory
NAME = 200   # bytes of each of those names


def loads_libraries(binary):
    """Whether the ELF program names a dynamic loader (a PT_INTERP entry),
    so that shared libraries start before the tool's own code."""
    data = read(binary)
    if data[:4] != b"\x7fELF":
        return False
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:  # 64-bit
        (table,) = struct.unpack_from(order + "Q", data, 32)
        entry, count = struct.unpack_from(order + "HH", data, 54)
    else:
        (table,) = struct.unpack_from(order + "I", data, 28)
        entry, count = struct.unpack_from(order + "HH", data, 42)
    return any(struct.unpack_from(order + "I", data, table + i * entry)[0] == 3
               for i in range(count))


def memory_limits(binary, failures):
    """Every limit from one too small to start the tool to one large
    enough for a whole run, in steps of 32 KiB."""
    if b"__asan_init" in read(binary):
        # A sanitizer reserves terabytes of address space as it starts.
        print("memory limits: left out for a sanitizer build")
        return 0
    original = message(256 * 1024)
    cleaned = clean(original)
    # Too little to start: the system or the C library gives up before the
    # tool's own code runs; a dynamically linked C++ library that cannot
    # allocate as it starts ends the process with SIGABRT.
    cannot_start = [127, -signal.SIGSEGV, -signal.SIGKILL]
    if loads_libraries(binary):
        cannot_start.append(-signal.SIGABRT)
    failed_to_allocate = 0
    runs = 0
    with scratch() as root:
        layout = Layout(root)
        for kib in range(256, 8 * 1024, 32):
            layout.reset(original)

            def limit(size=kib * 1024):
                resource.setrlimit(resource.RLIMIT_AS, (size, size))
            result = run([binary, layout.argument], layout.work,
                         preexec=limit)
            runs += 1
            what = "limit of %d KiB" % kib
            failures.check(read(layout.target) in (original, cleaned)
                           and layout.leftovers() == [],
                           what + ": status %d, left %s" %
                           (result.returncode, layout.leftovers()))
            if result.returncode == 0:
                failures.check(result.stdout ==
                               completed_text(layout.argument) and
                               read(layout.target) == cleaned,
                               what + ": status 0 without the result")
                break
            if result.returncode == 1:
                failed_to_allocate += 1
                failures.check(
                    result.stdout.startswith(title_text(layout.argument)) and
                    b"\n\nUnable to allocate memory" in result.stdout and
                    result.stdout.endswith(
                        b" is unchanged\nProgram terminated\n\n") and
                    read(layout.target) == original,
                    what + ": said %r" % result.stdout)
            else:
                failures.check(result.stdout == b"" and
                               result.returncode in cannot_start,
                               what + ": status %d, said %r %r" %
                               (result.returncode, result.stdout,
                                result.stderr))
        else:
            failures.check(False, "no limit up to 8 MiB let the run finish")
    failures.check(failed_to_allocate > 0,
                   "no limit made the run fail to allocate its buffers")
    return runs


def deep_directory(root, size):
    """Makes directories below `root` whose path below it, slashes
    included, is `size` bytes long; returns a descriptor of the deepest
    and the names on the way."""
    names = []
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    while size > 0:
        length = min(NAME, size - 1)
        if size - length - 1 == 1:
            length -= 1  # no room would be left for a slash and a name
        name = "d" * length
        size -= length + 1
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
        names.append(name)
    return fd, names


def read_at(fd, name):
    inner = os.open(name, os.O_RDONLY, dir_fd=fd)
    try:
        return os.read(inner, 1 << 30)
    finally:
        os.close(inner)


def write_at(fd, name, data):
    inner = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644,
                    dir_fd=fd)
    os.write(inner, data)
    os.close(inner)


def longest_target(root, original):
    """A target path of 4,089 bytes: the longest a file's path may be,
    less room for a temporary name beside it."""
    fd, names = deep_directory(root, LONGEST_PATH - len(root) -
                               len("/msg.txt"))
    path = os.path.join(root, *names, "msg.txt")
    assert len(path) == LONGEST_PATH
    write_at(fd, "msg.txt", original)
    return fd, path, root, "msg.txt"


def link_under_deep_directory(root, original):
    """A link "link.txt" to "real/msg.txt" in a current directory whose
    path is longer than any path may be."""
    fd, names = deep_directory(root, DEEP)
    os.mkdir("real", dir_fd=fd)
    real = os.open("real", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    write_at(real, "msg.txt", original)
    os.symlink("real/msg.txt", "link.txt", dir_fd=fd)
    os.close(fd)
    return real, "link.txt", os.path.join(root, *names), "msg.txt"


# Each case: a description, and how to set it up; the setup returns a
# descriptor of the target's directory, the argument, the current
# directory, and the target's name in its directory.
LONG_PATHS = [
    ("target path of 4,089 bytes", longest_target),
    ("link under a current directory deeper than a path may be long",
     link_under_deep_directory),
]


def long_paths(binary, failures):
    original = message(64 * 1024)
    for what, setup in LONG_PATHS:
        with scratch() as root:
            directory, argument, cwd, name = setup(root, original)

            def enter(path=os.path.relpath(cwd, root)):
                # One step at a time: the whole path may be too long.
                for step in path.split(os.sep):
                    os.chdir(step)
            result = run([binary, argument], root, preexec=enter)
            failures.check(result.returncode == 0 and
                           result.stdout == completed_text(argument),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            failures.check(read_at(directory, name) == clean(original),
                           what + ": not cleaned")
            failures.check(sorted(os.listdir(directory)) == [name],
                           what + ": left behind %s" %
                           sorted(set(os.listdir(directory)) - {name}))
            os.close(directory)
    return len(LONG_PATHS)


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = Failures()
    runs = memory_limits(binary, failures) + long_paths(binary, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

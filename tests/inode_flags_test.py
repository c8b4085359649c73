"""The inode flags that say how a file's bytes are kept reach the result
as the message had them, whatever its directories hand down.  On btrfs,
which sets or clears no copy on write (C) only while a file is empty and
ignores the request otherwise, without an error: a message marked C keeps
it, and a current directory or a message's directory marked C hands it to
no result of a message without it; the work file linked or copied.  A
flag the system took and does not hold afterwards refuses the run.  And
where the system refuses the flags all at once, each goes on its own and
every one that the system takes is kept (ext4, where /var/tmp lies).

Usage: inode_flags_test.py VANTREL_BINARY"""

import os
import subprocess
import sys
import tempfile

from fault_support import (STRACE, Failures, clean, completed_text, message,
                           need_root, need_strace, need_tool, read,
                           read_trace, run, skip, unchanged_text, write)
from fuse_mounts import quiet

ORIGINAL = message(64 * 1024, tag="flags")
NOT_HELD = "keep the inode flags of %s: Operation not supported"


def flags(path):
    listed = subprocess.run(["lsattr", "-d", path], check=True,
                            stdout=subprocess.PIPE).stdout.decode()
    # Extents are how ext4 lays out every file, not a flag to keep.
    return "".join(sorted(set(listed.split()[0]) - {"-", "e"}))


def chattr(change, path):
    subprocess.run(["chattr", change, path], check=True)


class Btrfs:
    """A fresh btrfs file system on a loop device, mounted by the kernel."""

    def __init__(self, root):
        need_tool("mkfs.btrfs", "btrfs-progs")
        need_tool("losetup", "mount")
        self.image = os.path.join(root, "btrfs.img")
        self.point = os.path.join(root, "btrfs")
        os.mkdir(self.point)
        with open(self.image, "wb") as f:
            f.truncate(256 << 20)
        made = quiet(["mkfs.btrfs", "-q", self.image])
        if made.returncode != 0:
            skip("mkfs.btrfs failed: %s" % made.stdout.decode().strip())
        mounted = quiet(["mount", "-o", "loop", self.image, self.point])
        if mounted.returncode != 0:
            skip("cannot mount btrfs on a loop device: %s" %
                 mounted.stdout.decode().strip())

    def __enter__(self):
        return self.point

    def __exit__(self, *exception):
        quiet(["umount", self.point])
        return False


# Each case: a description, the message's flags, the flags of its
# directory and of the current directory (set before the message is made,
# so that the message gets them too), where the current directory lies
# (beside the message on btrfs, so that the work file is linked, or on
# tmpfs, so that it is copied), and the flags the result must have.
BTRFS_CASES = [
    ("a message marked C, linked", "C", "", "", "btrfs", "C"),
    ("a message marked C, copied", "C", "", "", "tmpfs", "C"),
    ("a current directory marked C, linked", "", "", "C", "btrfs", ""),
    ("a message's directory marked C, copied", "", "C", "", "tmpfs", ""),
    ("a message's directory marked C, linked", "", "C", "", "btrfs", ""),
]


def scene(point, shm, n, message_flags, box_flags, cwd_flags, cwd_on):
    box = os.path.join(point, "box%d" % n)
    os.mkdir(box)
    if box_flags:
        chattr("+" + box_flags, box)
    cwd = os.path.join(point if cwd_on == "btrfs" else shm, "work%d" % n)
    os.mkdir(cwd)
    if cwd_flags:
        chattr("+" + cwd_flags, cwd)
    target = os.path.join(box, "msg.txt")
    open(target, "wb").close()
    # The message lost what its directory handed down, and took its own
    # flags, while it was empty.
    chattr("-C", target)
    if message_flags:
        chattr("+" + message_flags, target)
    with open(target, "ab") as f:
        f.write(ORIGINAL)
    return cwd, box, os.path.relpath(target, cwd)


def btrfs_cases(binary, root, failures):
    runs = 0
    with Btrfs(root) as point, \
            tempfile.TemporaryDirectory(dir="/dev/shm") as shm:
        for n, (what, message_flags, box_flags, cwd_flags, cwd_on,
                wanted) in enumerate(BTRFS_CASES):
            cwd, box, argument = scene(point, shm, n, message_flags,
                                       box_flags, cwd_flags, cwd_on)
            result = run([binary, argument], cwd)
            runs += 1
            target = os.path.join(cwd, argument)
            failures.check(result.returncode == 0 and
                           result.stdout == completed_text(argument) and
                           read(target) == clean(ORIGINAL),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            failures.check(flags(target) == wanted,
                           what + ": flags %r, not %r" % (flags(target),
                                                          wanted))
            left = sorted(set(os.listdir(cwd)) | set(os.listdir(box)) -
                          {"msg.txt"})
            failures.check(not left, what + ": left %s" % left)
        runs += not_held(binary, point, shm, failures)
    return runs


def setflags_calls(trace, cwd):
    ioctls = [call for call in read_trace(trace, cwd)
              if call.name == "ioctl"]
    return [n for n, call in enumerate(ioctls, 1)
            if "FS_IOC_SETFLAGS" in call.arguments]


def not_held(binary, point, shm, failures):
    """The run's first attempt to mark the empty work file C does nothing,
    as if the system ignored it; the later one, on the written file, is
    ignored by btrfs without an error.  The run sees that the flag is not
    held and is refused, with the message unchanged."""
    what = "a flag taken and not held"
    cwd, box, argument = scene(point, shm, len(BTRFS_CASES), "C", "", "",
                               "btrfs")
    trace = os.path.join(point, "flags.trace")
    run(STRACE + [trace, binary, argument], cwd)
    first = setflags_calls(trace, cwd)[0]
    target = os.path.join(cwd, argument)
    write(target, b"")
    chattr("+C", target)
    with open(target, "ab") as f:
        f.write(ORIGINAL)
    result = run(STRACE + [trace, "-e", "inject=ioctl:retval=0:when=%d" %
                           first, binary, argument], cwd)
    failures.check(result.returncode == 1 and
                   result.stdout == unchanged_text(
                       argument, NOT_HELD % argument) and
                   read(target) == ORIGINAL and flags(target) == "C",
                   what + ": status %d, said %r" % (result.returncode,
                                                   result.stdout))
    left = sorted(set(os.listdir(cwd)) | set(os.listdir(box)) - {"msg.txt"})
    failures.check(not left, what + ": left %s" % left)
    return 1


def one_by_one(binary, failures):
    """The system refuses the message's four flags all at once (strace
    fails each such attempt as the system fails what it will not set); set
    one by one, every one is kept."""
    what = "flags refused all at once"
    with tempfile.TemporaryDirectory(dir="/var/tmp") as cwd:
        target = os.path.join(cwd, "msg.txt")
        write(target, ORIGINAL)
        chattr("+sudA", target)
        wanted = flags(target)
        trace = os.path.join(cwd, "..", os.path.basename(cwd) + ".trace")
        try:
            run(STRACE + [trace, binary, "msg.txt"], cwd)
            calls = setflags_calls(trace, cwd)
            write(target, ORIGINAL)
            chattr("+sudA", target)
            # The first attempt, and the next that sets them all at once,
            # if any: after the four that set them one by one, the look at
            # what the file holds, and the two looks that begin the flags'
            # second setting, after the writes.
            result = run(STRACE + [trace, "-e",
                                   "inject=ioctl:error=EPERM:when=%d+8" %
                                   calls[0], binary, "msg.txt"], cwd)
        finally:
            os.unlink(trace)
        failures.check(result.returncode == 0 and
                       read(target) == clean(ORIGINAL) and
                       flags(target) == wanted,
                       what + ": status %d, flags %r, not %r" %
                       (result.returncode, flags(target), wanted))
    return 1


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("loop devices and inode flags")
    need_strace()
    need_tool("chattr", "e2fsprogs")
    failures = Failures()
    runs = one_by_one(binary, failures)
    with tempfile.TemporaryDirectory(prefix="vantrel-flags-",
                                     dir="/var/tmp") as root:
        runs += btrfs_cases(binary, root, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

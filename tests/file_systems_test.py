"""Runs on file systems whose files have no owners or modes of their own:
exFAT and FAT through FUSE, where the mount options give every file the
same owner and access bits, and a bind view that makes new files open to
everyone.  A work file, or a file beside the target, that would give group
or others more than the message gives them, or that belongs to another
user, refuses the run before anything is written, the message unchanged;
where the file system gives others nothing, the run cleans as anywhere.  A
message on FAT, which cannot change modes at all, is cleaned when the new
file's mode is already the message's.

Usage: file_systems_test.py VANTREL_BINARY"""

import os
import sys
import tempfile

from fault_support import (Failures, clean, completed_text, message,
                           need_root, need_tool, read, run, unchanged_text)
from fuse_mounts import Mounts

OTHER_USER = 4242
WORK_REFUSED = "create vantrel.tmp: the current directory cannot keep it " \
               "private"
BESIDE_REFUSED = "create a file beside %s: its directory cannot keep it " \
                 "private"
# fusefat gives back other bytes than were written when a file is read
# through the descriptor that wrote it; the work file, read back where it
# must be copied, is read through a new one, so a run from a current
# directory on FAT cleans exactly too.

# Each case: a description, the file system mounted (exfat, fat, or bind,
# a view of a directory on disk) and its mount options, where the run's
# current directory lies and where the message lies (on the mount, or on
# disk beside it), the message's mode (None on a file system that gives
# every file the same), and the failure line, None for a cleaned run.
CASES = [
    ("exFAT giving others read and write, private message", "exfat",
     "umask=0", "mount", "disk", 0o600, WORK_REFUSED),
    ("exFAT giving others read and write, public message", "exfat",
     "umask=0", "mount", "disk", 0o644, WORK_REFUSED),
    ("exFAT giving others read, private message", "exfat", "umask=022",
     "mount", "disk", 0o600, WORK_REFUSED),
    ("exFAT giving others read, public message", "exfat", "umask=022",
     "mount", "disk", 0o644, None),
    ("exFAT giving others nothing, private message", "exfat",
     "dmask=077,fmask=177", "mount", "disk", 0o600, None),
    ("exFAT giving others nothing, public message", "exfat", "umask=077",
     "mount", "disk", 0o644, None),
    ("exFAT whose files are another user's", "exfat",
     "uid=%d,umask=077" % OTHER_USER, "mount", "disk", 0o600, WORK_REFUSED),
    ("FAT giving others read and write, private message", "fat", "umask=0",
     "mount", "disk", 0o600, WORK_REFUSED),
    ("FAT giving others read and write, public message", "fat", "umask=0",
     "mount", "disk", 0o644, WORK_REFUSED),
    ("FAT giving others nothing, private message", "fat", "umask=077",
     "mount", "disk", 0o600, None),
    ("FAT giving others nothing, public message", "fat", "umask=077",
     "mount", "disk", 0o644, None),
    # FAT cannot change modes; the new file has the message's already.
    ("message on FAT", "fat", "umask=022", "disk", "mount", None, None),
    # The work file on disk is copied into a file beside the message, which
    # the view makes open to everyone.
    ("private message in a view that opens new files to all", "bind",
     "create-with-perms=a+rw", "disk", "mount", 0o600, BESIDE_REFUSED),
    ("public message in a view that opens new files to all", "bind",
     "create-with-perms=a+rw", "disk", "mount", 0o666, None),
]


def mount(mounts, kind, options, disk, made):
    """The file system of that kind under those options, mounted once for
    every case that asks for it; `made` remembers them."""
    if (kind, options) not in made:
        made[kind, options] = new_mount(mounts, kind, options, disk)
    return made[kind, options]


def new_mount(mounts, kind, options, disk):
    if kind == "exfat":
        return mounts.exfat(options)
    if kind == "fat":
        return mounts.fat(options)
    need_tool("bindfs", "bindfs")
    viewed = tempfile.mkdtemp(prefix="viewed-", dir=disk)
    return mounts.bind(viewed, options)


def directory_in(path, name):
    made = os.path.join(path, name)
    os.mkdir(made)
    return made


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("FUSE mounts")
    failures = Failures()
    original = message(32 * 1024, tag="stick")
    with tempfile.TemporaryDirectory(prefix="vantrel-fs-",
                                     dir="/var/tmp") as disk, \
            Mounts() as mounts:
        made = {}
        for n, (what, kind, options, cwd_on, target_on, mode,
                reason) in enumerate(CASES):
            point = mount(mounts, kind, options, disk, made)
            places = {"mount": point, "disk": disk}
            cwd = directory_in(places[cwd_on], "run%d" % n)
            box = directory_in(places[target_on], "box%d" % n)
            target = os.path.join(box, "msg.txt")
            with open(target, "wb") as f:
                f.write(original)
            if mode is not None:
                os.chmod(target, mode)
            before = os.stat(target).st_mode
            argument = os.path.relpath(target, cwd)
            result = run([binary, argument], cwd)

            if reason is None:
                expected, content = completed_text(argument), clean(original)
            else:
                expected = unchanged_text(argument, reason.replace(
                    "%s", argument))
                content = original
            failures.check(result.returncode == (1 if reason else 0) and
                           result.stdout == expected and result.stderr == b"",
                           "%s: status %d, said %r %r" %
                           (what, result.returncode, result.stdout,
                            result.stderr))
            failures.check(read(target) == content,
                           what + (": not cleaned" if reason is None else
                                   ": the message changed"))
            failures.check(os.stat(target).st_mode == before,
                           "%s: mode %o became %o" %
                           (what, before, os.stat(target).st_mode))
            left = sorted(set(os.listdir(cwd)) | set(os.listdir(box)) -
                          {"msg.txt"})
            failures.check(left == [], "%s: left behind %s" % (what, left))
        mounts.unmount_all()
    failures.finish(len(CASES))


if __name__ == "__main__":
    main()

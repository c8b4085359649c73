"""Real faults, with nothing injected: a full file system for the work file
and for the target's directory, directories the tool may not write, and
a target directory it may write but not read, and so cannot flush, and a
read-only file system for either directory.  Each
must end with status 1 and a clear message, the target unchanged and
nothing left behind.  The same unprivileged user, with nothing failing,
must keep its file's set-ID bits.  In append-only directories, where the
run's files cannot be removed, a failed run names what it left.

Usage: real_faults_test.py VANTREL_BINARY"""

import os
import subprocess
import sys
import tempfile

from fault_support import (NOBODY, Failures, Layout, as_nobody, clean,
                           failure_text,
                           left_behind, leftover_names, matches, message,
                           need_root, need_tool, reachable_copy, read, run,
                           scratch, skip, title_text, unchanged_text, write)


# Each case: a description, where the run's current directory is, where
# the target lies, the argument, the failure line it must report, and
# whether the title comes first: a directory that cannot be held is found
# as the target is opened, as a target that cannot be cleaned is, before
# the title.
CASES = [
    ("full file system for the work file", "small", "big", "../big/msg.txt",
     "write vantrel.tmp: No space left on device", True),
    ("full file system for the target's directory", "big", "small",
     "../small/msg.txt",
     "write .vantrel-* beside ../small/msg.txt: No space left on device", True),
    ("current directory not writable", "locked", "open", "../open/msg.txt",
     "create vantrel.tmp: Permission denied", True),
    ("target directory not writable", "open", "locked", "../locked/msg.txt",
     "create a file beside ../locked/msg.txt: Permission denied", True),
    ("target directory not readable, so not flushable", "open", "unreadable",
     "../unreadable/msg.txt",
     "open the directory of ../unreadable/msg.txt: Permission denied",
     False),
    # link.txt is a link in the current directory to the target.
    ("target directory not readable, named by a link", "open", "unreadable",
     "link.txt", "open the directory of link.txt: Permission denied", False),
]


# Each case where the run's own files cannot be removed: a description,
# the argument (link.txt is a link in the current directory to the
# target), the directory made append-only, the failure line, and the
# names the run must say it left.  Whether the failure comes before or
# after the rename is the run's choice; what it says must match.
APPEND_ONLY = [
    ("target's directory append-only", "../box/msg.txt", "box",
     "replace ../box/msg.txt: Operation not permitted",
     [".vantrel-* beside ../box/msg.txt"]),
    ("target's directory append-only, named by a link", "link.txt", "box",
     "replace link.txt: Operation not permitted",
     [".vantrel-* beside link.txt"]),
    # The work file is made under a name of the run's own, and cannot be
    # renamed to its own.
    ("current directory append-only", "../box/msg.txt", "work",
     "create vantrel.tmp: Operation not permitted", [".vantrel-*"]),
]


def append_only_here():
    """A directory under /var/tmp for the append-only cases, where the
    file system must have that attribute, as ext4 has."""
    need_tool("chattr", "e2fsprogs")
    root = tempfile.TemporaryDirectory(prefix="vantrel-faults-",
                                       dir="/var/tmp")
    attribute = subprocess.run(["chattr", "+a", root.name],
                               stderr=subprocess.PIPE)
    if attribute.returncode != 0:
        skip("cannot make a directory append-only under /var/tmp: " +
             attribute.stderr.decode().strip())
    subprocess.run(["chattr", "-a", root.name], check=True)
    return root


def append_only(binary, where, failures):
    """Runs by root in append-only directories, where a file can be made
    but neither removed nor renamed."""
    original = message(64 * 1024, tag="append-only")
    with where as root:
        layout = Layout(root)
        for what, argument, locked, reason, named in APPEND_ONLY:
            layout.reset(original)
            if argument == "link.txt":
                os.symlink(layout.argument, os.path.join(layout.work,
                                                         argument))
            directory = os.path.join(root, locked)
            subprocess.run(["chattr", "+a", directory], check=True)
            try:
                result = run([binary, argument], layout.work)
                if argument == "link.txt":
                    os.unlink(os.path.join(layout.work, argument))
                left = layout.leftovers()
            finally:
                subprocess.run(["chattr", "-a", directory], check=True)
            expected = failure_text(argument, reason, named,
                                    read(layout.target) != original)
            failures.check(result.returncode == 1 and
                           matches(expected, result.stdout),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            failures.check(sorted(left_behind(result.stdout)) ==
                           leftover_names(layout, argument),
                           what + ": left %s, said %r" %
                           (left, left_behind(result.stdout)))
            failures.check(read(layout.target) in
                           (original, clean(original)),
                           what + ": the target holds other bytes")
    return len(APPEND_ONLY)


# Each case on a read-only file system: a description, the current
# directory, the target's directory, and the failure line.  No file was
# made, so none is named as left behind, and no work file is said to be
# removed where there was none.
READ_ONLY = [
    ("target's file system read-only", "open", "readonly",
     "create a file beside ../readonly/msg.txt: Read-only file system"),
    ("current directory's file system read-only", "readonly", "open",
     "create vantrel.tmp: Read-only file system"),
]


def read_only(binary, root, failures):
    """Runs by root with one of the two directories on a read-only tmpfs."""
    readonly = os.path.join(root, "readonly")
    os.mkdir(readonly)
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m",
                            "tmpfs", readonly], stderr=subprocess.PIPE)
    if mount.returncode != 0:
        skip("cannot mount a tmpfs here: " + mount.stderr.decode().strip())
    try:
        original = message(64 * 1024, tag="read-only")
        for directory in ("open", "readonly"):
            write(os.path.join(root, directory, "msg.txt"), original)
        subprocess.run(["mount", "-o", "remount,ro", readonly], check=True)
        for what, cwd, home, reason in READ_ONLY:
            argument = "../%s/msg.txt" % home
            result = run([binary, argument], os.path.join(root, cwd))
            failures.check(result.returncode == 1 and
                           result.stdout == unchanged_text(argument, reason),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            failures.check(read(os.path.join(root, home, "msg.txt")) ==
                           original, what + ": the target changed")
            failures.check(sorted(os.listdir(os.path.join(root, cwd))) ==
                           ["msg.txt"], what + ": left behind")
    finally:
        subprocess.run(["umount", readonly])
    return len(READ_ONLY)


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("mounting a small file system, append-only directories and "
              "running as another user")
    append_only_directory = append_only_here()
    failures = Failures()
    with scratch() as root:
        tool = reachable_copy(binary, root)
        small = os.path.join(root, "small")
        os.mkdir(small)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                "size=256k,mode=0777", "tmpfs", small],
                               stderr=subprocess.PIPE)
        if mount.returncode != 0:
            skip("cannot mount a tmpfs here: " + mount.stderr.decode().strip())
        try:
            for name, mode, owner in (("big", 0o777, 0), ("open", 0o777, 0),
                                      ("locked", 0o755, 0),
                                      ("unreadable", 0o300, NOBODY)):
                os.mkdir(os.path.join(root, name))
                os.chown(os.path.join(root, name), owner, owner)
                os.chmod(os.path.join(root, name), mode)
            for what, cwd, home, argument, reason, titled in CASES:
                # Larger than the small file system, or, where the target
                # lies on it, more than the room left beside it.
                size = 200 * 1024 if home == "small" else 1024 * 1024
                original = message(size, tag=cwd)
                target = os.path.join(root, home, "msg.txt")
                write(target, original)
                os.chown(target, NOBODY, NOBODY)
                link = os.path.join(root, cwd, "link.txt")
                if argument == "link.txt":
                    os.symlink("../%s/msg.txt" % home, link)
                before = {d: sorted(os.listdir(os.path.join(root, d)))
                          for d in (cwd, home)}
                result = run(as_nobody() + [tool, argument],
                             os.path.join(root, cwd))

                failures.check(result.returncode == 1,
                               what + ": status %d" % result.returncode)
                expected = unchanged_text(argument, reason)
                if not titled:
                    expected = expected[len(title_text(argument)):]
                failures.check(matches(expected, result.stdout),
                               what + ": said %r" % result.stdout)
                failures.check(read(target) == original,
                               what + ": the target changed")
                failures.check(clean(original) != original,
                               what + ": the sample has nothing to remove")
                for d in (cwd, home):
                    failures.check(
                        sorted(os.listdir(os.path.join(root, d))) ==
                        before[d],
                        what + ": left behind in %s: %s" %
                        (d, sorted(os.listdir(os.path.join(root, d)))))
                os.unlink(target)
                if argument == "link.txt":
                    os.unlink(link)

            # Writes by an unprivileged owner clear the set-ID bits, so the
            # run must give them back after its writes.
            target = os.path.join(root, "open", "msg.txt")
            original = message(64 * 1024, tag="set-id")
            write(target, original)
            os.chown(target, NOBODY, NOBODY)
            os.chmod(target, 0o6755)
            result = run(as_nobody() + [tool, "msg.txt"],
                         os.path.join(root, "open"))
            mode = os.stat(target).st_mode & 0o7777
            failures.check(result.returncode == 0 and
                           read(target) == clean(original) and
                           mode == 0o6755,
                           "set-ID bits of the owner's file: status %d, "
                           "mode %o" % (result.returncode, mode))
        finally:
            subprocess.run(["umount", small])
        runs = len(CASES) + 1 + read_only(binary, root, failures)
    runs += append_only(binary, append_only_directory, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

"""Real faults, with nothing injected: a full file system for the work file
and for the target's directory, and directories the tool may not write.
Each must end with status 1 and a clear message, the target unchanged and
nothing left behind.  The same unprivileged user, with nothing failing,
must keep its file's set-ID bits.

Usage: real_faults_test.py VANTREL_BINARY"""

import os
import shutil
import subprocess
import sys

from fault_support import (Failures, clean, message, read, run, scratch,
                           skip, write)

NOBODY = 65534


def unchanged_text(argument, reason_line):
    return ("\n\nVANTREL written by N0CALL@N0BBS\nProcessing file : " +
            argument + "\n\n\n\nUnable to " + reason_line + "\n" + argument +
            " is unchanged\nProgram terminated\n\n").encode()


# Each case: a description, where the run's current directory is, where
# the target lies, the argument, and the failure line it must report.
CASES = [
    ("full file system for the work file", "small", "big", "../big/msg.txt",
     "write vantrel.tmp: No space left on device"),
    ("full file system for the target's directory", "big", "small",
     "../small/msg.txt",
     "write ../small/.vantrel-*: No space left on device"),
    ("current directory not writable", "locked", "open", "../open/msg.txt",
     "create vantrel.tmp: Permission denied"),
    ("target directory not writable", "open", "locked", "../locked/msg.txt",
     "create a file beside ../locked/msg.txt: Permission denied"),
]


def matches(expected, actual):
    """Compares the output, where one * stands for the process number."""
    if b"*" not in expected:
        return expected == actual
    head, tail = expected.split(b"*")
    return (actual.startswith(head) and actual.endswith(tail) and
            len(actual) >= len(head) + len(tail))


def main():
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("mounting a small file system and running as another user "
             "need root")
    if shutil.which("setpriv") is None:
        skip("setpriv is not installed")
    failures = Failures()
    with scratch() as root:
        os.chmod(root, 0o755)
        # The unprivileged user runs a copy of the binary that it can reach.
        tool = os.path.join(root, "vantrel")
        shutil.copy(binary, tool)
        os.chmod(tool, 0o755)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                     "--clear-groups"]
        if b"VANTREL V" not in run(as_nobody + [tool], root).stdout:
            skip("the unprivileged user cannot run %s; set TMPDIR to a "
                 "directory every user can reach" % tool)
        small = os.path.join(root, "small")
        os.mkdir(small)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                "size=256k,mode=0777", "tmpfs", small],
                               stderr=subprocess.PIPE)
        if mount.returncode != 0:
            skip("cannot mount a tmpfs here: " + mount.stderr.decode().strip())
        try:
            for name, mode in (("big", 0o777), ("open", 0o777),
                               ("locked", 0o755)):
                os.mkdir(os.path.join(root, name))
                os.chmod(os.path.join(root, name), mode)
            for what, cwd, home, argument, reason in CASES:
                # Larger than the small file system, or, where the target
                # lies on it, more than the room left beside it.
                size = 200 * 1024 if home == "small" else 1024 * 1024
                original = message(size, tag=cwd)
                target = os.path.join(root, home, "msg.txt")
                write(target, original)
                os.chown(target, NOBODY, NOBODY)
                before = {d: sorted(os.listdir(os.path.join(root, d)))
                          for d in (cwd, home)}
                result = run(as_nobody + [tool, argument],
                             os.path.join(root, cwd))

                failures.check(result.returncode == 1,
                               what + ": status %d" % result.returncode)
                failures.check(matches(unchanged_text(argument, reason),
                                       result.stdout),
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

            # Writes by an unprivileged owner clear the set-ID bits, so the
            # run must give them back after its writes.
            target = os.path.join(root, "open", "msg.txt")
            original = message(64 * 1024, tag="set-id")
            write(target, original)
            os.chown(target, NOBODY, NOBODY)
            os.chmod(target, 0o6755)
            result = run(as_nobody + [tool, "msg.txt"],
                         os.path.join(root, "open"))
            mode = os.stat(target).st_mode & 0o7777
            failures.check(result.returncode == 0 and
                           read(target) == clean(original) and
                           mode == 0o6755,
                           "set-ID bits of the owner's file: status %d, "
                           "mode %o" % (result.returncode, mode))
        finally:
            subprocess.run(["umount", small])
    failures.finish(len(CASES) + 1)


if __name__ == "__main__":
    main()

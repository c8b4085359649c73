"""Fails every file-system call that the tool makes in a clean run, one
occurrence at a time, gives the kernel copy an answer of nothing copied,
and then kills the run at each call, under strace.  After every run the target must hold its original or its cleaned
bytes, a failure must never look like success, and nothing may be left
behind.

Usage: fault_injection_test.py VANTREL_BINARY"""

import os
import sys

from fault_support import (STRACE, WORK_FILE, Failures, Layout, clean,
                           completed_text, file_system_calls, first_number,
                           message, need_strace, read, read_trace, run,
                           scratch)

# A fitting error for each file-system call the tool may make.  A call that
# a clean run makes and that is missing here fails the test, so that the
# table grows with the tool.
ERRORS = {
    "open": ["EACCES"], "openat": ["EACCES"], "creat": ["EACCES"],
    "read": ["EIO"], "pread64": ["EIO"], "readv": ["EIO"],
    "write": ["ENOSPC"], "pwrite64": ["ENOSPC"], "writev": ["ENOSPC"],
    "close": ["EIO"], "fsync": ["EIO"], "fdatasync": ["EIO"],
    "rename": ["EXDEV", "EPERM"], "renameat": ["EXDEV", "EPERM"],
    "renameat2": ["EXDEV", "EPERM"],
    "unlink": ["EPERM"], "unlinkat": ["EPERM"],
    "fchmod": ["EPERM"], "fchmodat": ["EPERM"], "chmod": ["EPERM"],
    "fchown": ["EPERM"], "fchownat": ["EPERM"], "chown": ["EPERM"],
    "newfstatat": ["EIO"], "fstat": ["EIO"], "stat": ["EIO"],
    "lstat": ["EIO"], "statx": ["EIO"],
    "fcntl": ["EBADF"], "flock": ["ENOLCK"], "ioctl": ["ENOTTY"],
    "access": ["EACCES"], "faccessat": ["EACCES"], "faccessat2": ["EACCES"],
    "readlink": ["EACCES"], "readlinkat": ["EACCES"],
    "getdents64": ["EIO"], "lseek": ["EINVAL"], "ftruncate": ["EIO"],
    "mkdir": ["EACCES"], "getcwd": ["EACCES"],
    "copy_file_range": ["ENOSPC", "EIO", "EXDEV"],
}

# Results that are no error but that a careless caller takes for more than
# they say: some file systems answer a kernel copy as if at the end of the
# file, having copied nothing.
RESULTS = {"copy_file_range": ["0"]}


def check_clean_trace(calls, layout, failures):
    """The new file is written, then flushed, then renamed over the target
    in the target's own directory; then that directory is flushed; and only
    then is the work file removed."""
    names, dirty, flushed = {}, set(), set()
    renamed = directory_flushed = False
    target_dir = os.path.dirname(layout.target)
    for name, arguments, result, quoted in calls:
        if name in ("open", "openat", "creat") and result is not None \
                and result >= 0:
            names[result] = layout.resolve(quoted[0])
        elif name in ("write", "pwrite64", "writev"):
            path = names.get(first_number(arguments))
            dirty.add(path)
            flushed.discard(path)
        elif name in ("fsync", "fdatasync") and result == 0:
            path = names.get(first_number(arguments))
            dirty.discard(path)
            flushed.add(path)
            if renamed and path == target_dir:
                directory_flushed = True
        elif name == "close":
            names.pop(first_number(arguments), None)
        elif name.startswith("rename") and \
                layout.resolve(quoted[-1]) == layout.target:
            new = layout.resolve(quoted[0])
            failures.check(new in flushed and new not in dirty,
                           "clean run: %s renamed over the target without a "
                           "flush after its last write" % new)
            failures.check(os.path.dirname(new) == target_dir,
                           "clean run: new file %s not beside the target" %
                           new)
            renamed = True
        elif name.startswith("unlink") and \
                layout.resolve(quoted[-1]) == layout.resolve(WORK_FILE):
            if result == 0:
                failures.check(renamed and directory_flushed,
                               "clean run: work file removed before the "
                               "result was renamed and its directory "
                               "flushed")
    failures.check(renamed, "clean run: nothing renamed over the target")


def check_names(calls, layout, failures, what):
    """The target's name is never removed, nor renamed away."""
    for name, _, _, quoted in calls:
        if name.startswith("unlink") and quoted:
            failures.check(layout.resolve(quoted[-1]) != layout.target,
                           what + ": the target's name was unlinked")
        if name.startswith("rename") and quoted:
            failures.check(layout.resolve(quoted[0]) != layout.target,
                           what + ": the target's name was renamed away")


def check_failed_run(result, layout, original, cleaned, call, failures,
                     what):
    target = read(layout.target)
    failures.check(target in (original, cleaned),
                   what + ": target holds neither original nor result")
    failures.check(b"Work now complete" not in result.stdout,
                   what + ": a failed run says it completed")
    if b" is unchanged\n" in result.stdout:
        failures.check(target == original,
                       what + ": says unchanged, but the target changed")
    if b" holds the result\n" in result.stdout:
        failures.check(target == cleaned,
                       what + ": says it holds the result, but it does not")
    if result.returncode == 1:
        failures.check(result.stderr == b"",
                       what + ": wrote to standard error: %r" %
                       result.stderr[:200])
    left = layout.leftovers()
    if not call.startswith("unlink"):
        failures.check(left == [], what + ": left behind %s" % left)


def check_killed_run(binary, layout, original, cleaned, failures, what):
    target = read(layout.target)
    failures.check(target in (original, cleaned),
                   what + ": target holds neither original nor result")
    # Whatever a kill left, the next run cleans the file and leaves no work
    # file; a kill can only leave litter, never a wrong file.
    again = run([binary, layout.argument], layout.work)
    failures.check(again.returncode == 0 and
                   read(layout.target) == clean(target) == cleaned and
                   os.listdir(layout.work) == [],
                   what + ": the next run did not finish the job")


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    failures = Failures()
    runs = 0
    original = message(600 * 1024)
    cleaned = clean(original)

    with scratch() as root:
        layout = Layout(root)
        result, calls, own = file_system_calls(binary, layout, original)
        runs += 1
        failures.check(result.returncode == 0 and
                       result.stdout == completed_text(layout.argument) and
                       read(layout.target) == cleaned and
                       layout.leftovers() == [],
                       "the clean run did not clean the file")
        check_clean_trace(calls, layout, failures)
        unknown = sorted({call for call, _ in own if call not in ERRORS})
        failures.check(not unknown,
                       "no fitting error known for %s: add it to ERRORS" %
                       unknown)
        print("the tool's file-system calls in a clean run: " +
              " ".join("%s#%d" % occurrence for occurrence in own))

        for call, when in own:
            faults = ([("error", e) for e in ERRORS.get(call, [])] +
                      [("retval", r) for r in RESULTS.get(call, [])] +
                      [("signal", "KILL")])
            for kind, fault in faults:
                what = "%s #%d %s=%s" % (call, when, kind, fault)
                layout.reset(original)
                inject = "inject=%s:%s=%s:when=%d" % (call, kind,
                                                      fault, when)
                result = run(STRACE + [layout.trace, "-e", inject,
                                       binary, layout.argument],
                             layout.work)
                runs += 1
                check_names(read_trace(layout.trace), layout, failures,
                            what)
                if result.returncode == 0:
                    failures.check(
                        read(layout.target) == cleaned and
                        result.stdout ==
                        completed_text(layout.argument) and
                        layout.leftovers() == [],
                        what + ": status 0 without the exact result")
                elif kind == "signal":
                    check_killed_run(binary, layout, original, cleaned,
                                     failures, what)
                else:
                    check_failed_run(result, layout, original, cleaned,
                                     call, failures, what)
    failures.finish(runs)


if __name__ == "__main__":
    main()

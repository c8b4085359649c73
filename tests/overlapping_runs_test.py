"""Eight runs at once on eight files from one current directory, round
after round.  They share the work file's name, so they must take turns:
every file must end with its own cleaned bytes, every run must succeed,
saying at most once that it waits, and no work file may be left.  The files lie first in the current
directory, where each work file itself becomes the result, then on
another file system (tmpfs against disk), where it is copied.

A run held by strace as it writes its work file makes a second run in the
same directory wait: until the first has ended, the second changes
nothing, and it may say once that it waits.

Usage: overlapping_runs_test.py VANTREL_BINARY"""

import os
import re
import subprocess
import sys
import tempfile
import time

from fault_support import (STRACE, WORK_FILE, Failures, clean,
                           completed_text, finish, held_run, is_held,
                           message, need_strace, own_occurrences, read,
                           read_trace, run, run_env, scratch, skip,
                           waited_text, write)

RUNS = 8
ROUNDS = 15
OTHER_FILE_SYSTEM = "/dev/shm"


def rounds(binary, cwd, box, way, failures):
    """Runs in `cwd` on files in `box`, each named by its path from `cwd`."""
    for round_number in range(ROUNDS):
        # Each file differs from the others in every block, and is
        # large enough that the runs would overlap without the turn.
        originals = {}
        for i in range(RUNS):
            name = os.path.relpath(os.path.join(box, "msg%d.txt" % i), cwd)
            originals[name] = message((1 + i % 4) * 512 * 1024,
                                      tag="%d-%d" % (round_number, i))
            write(os.path.join(cwd, name), originals[name])
        runs = {name: subprocess.Popen([binary, name], cwd=cwd,
                                       stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE,
                                       env=run_env())
                for name in originals}
        where = "%s, round %d" % (way, round_number + 1)
        for name, process in runs.items():
            out, _ = process.communicate(timeout=120)
            what = "%s, %s" % (where, name)
            failures.check(process.returncode == 0 and
                           out in (completed_text(name), waited_text(name)),
                           what + ": status %d, said %r" %
                           (process.returncode, out))
            failures.check(read(os.path.join(cwd, name)) ==
                           clean(originals[name]),
                           what + ": does not hold its own cleaned bytes")
        kept = {os.path.basename(name) for name in originals}
        left = (set(os.listdir(cwd)) | set(os.listdir(box))) - kept - \
            {os.path.basename(box)}
        failures.check(not left, "%s: left behind %s" % (where, sorted(left)))
        failures.check(not os.path.exists(os.path.join(cwd, WORK_FILE)),
                       where + ": a work file is left")


# Calls that change a file or a name.
CHANGING = ("link", "rename", "unlink", "symlink", "mkdir", "write",
            "pwrite", "copy_file_range", "ftruncate", "fallocate", "fchmod",
            "fchown", "fsetxattr", "fremovexattr", "utimensat")


def changes(calls, cwd):
    """The calls among `calls` that changed a file or a name in `cwd`."""
    inside = cwd + os.sep
    return ["%s(%s)" % (call.name, call.arguments[:120]) for call in calls
            if call.result is not None and call.result >= 0 and
            any(p.startswith(inside) for p in call.paths) and
            (call.name.startswith(CHANGING) or
             (call.name.startswith("open") and "O_CREAT" in call.arguments))]


def waits(trace, seconds):
    """Waits until the traced run seems to wait for another, or for
    `seconds`: a lock it waits for, or a work file it found taken."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(trace, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        last = text.rsplit("\n", 1)[-1]
        if (last.startswith("flock(") or
                re.search(r'"%s", O_[^\n]*EEXIST' % re.escape(WORK_FILE),
                          text)):
            return
        time.sleep(0.01)


def one_held(binary, cwd, failures):
    """The first run is held as it first writes its work file; the second,
    on another file in the same directory, starts then.  While the first
    is held, the second must still be running and have changed nothing."""
    originals = {"first.txt": message(64 * 1024, tag="first"),
                 "second.txt": message(64 * 1024, tag="second")}
    trace, second_trace = (os.path.join(os.path.dirname(cwd), name)
                           for name in ("trace", "second-trace"))
    work_file = os.path.join(cwd, WORK_FILE)

    def reset():
        for name in os.listdir(cwd):
            os.unlink(os.path.join(cwd, name))
        for name, original in originals.items():
            write(os.path.join(cwd, name), original)
    reset()
    run(STRACE + [trace, binary, "first.txt"], cwd)
    when = next(n for name, n, call in own_occurrences(
        read_trace(trace, cwd), cwd) if name == "write" and
        call.paths[:1] == [work_file])
    for seconds in (2, 5, 10):
        reset()
        first = held_run([binary, "first.txt"], cwd, trace, "write", when,
                         seconds)
        if first is None:
            failures.check(False, "one held: the first run never wrote")
            return
        second = subprocess.Popen(STRACE + [second_trace, binary,
                                            "second.txt"], cwd=cwd,
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, env=run_env())
        # Once it seems to wait, it has a while to do what it would do.
        waits(second_trace, seconds / 2)
        time.sleep(seconds / 4)
        waited = second.poll() is None
        made = changes(read_trace(second_trace, cwd), cwd)
        held = is_held(trace, "write", when)
        first_ended = finish(first)
        out, _ = second.communicate(timeout=120)
        if held:
            break
    else:
        failures.check(False, "one held: the first run could not be held")
        return
    failures.check(waited, "one held: the second run did not wait: "
                   "status %d, said %r" % (second.returncode, out))
    failures.check(not made, "one held: the second run changed %s while "
                   "the first was held" % made)
    failures.check(out in (completed_text("second.txt"),
                           waited_text("second.txt")),
                   "one held: the second run said %r" % out)
    for name, result in (("first.txt", first_ended.returncode),
                         ("second.txt", second.returncode)):
        failures.check(result == 0 and read(os.path.join(cwd, name)) ==
                       clean(originals[name]),
                       "one held: %s, status %d, not its own cleaned "
                       "bytes" % (name, result))
    failures.check(sorted(os.listdir(cwd)) == sorted(originals),
                   "one held: left %s" % sorted(os.listdir(cwd)))


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    failures = Failures()
    with scratch() as root:
        cwd = os.path.join(root, "one-held")
        os.mkdir(cwd)
        one_held(binary, cwd, failures)
    with scratch() as cwd:
        if os.stat(OTHER_FILE_SYSTEM).st_dev == os.stat(cwd).st_dev:
            skip(OTHER_FILE_SYSTEM + " is not another file system")
        rounds(binary, cwd, cwd, "work file linked", failures)
        with tempfile.TemporaryDirectory(dir=OTHER_FILE_SYSTEM,
                                         prefix="vantrel-runs-") as box:
            rounds(binary, cwd, box, "work file copied", failures)
    failures.finish(2 * RUNS * ROUNDS + 2)


if __name__ == "__main__":
    main()

"""Eight runs at once on eight files from one current directory, round
after round.  They share the work file's name, so they must take turns:
every file must end with its own cleaned bytes, every run must succeed,
saying at most once that it waits, and no work file may be left.  The files lie first in the current
directory, where each work file itself becomes the result, then on
another file system (tmpfs against disk), where it is copied.

Usage: overlapping_runs_test.py VANTREL_BINARY"""

import os
import subprocess
import sys
import tempfile

from fault_support import (WORK_FILE, Failures, clean, completed_text,
                           message, read, run_env, scratch, skip,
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


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = Failures()
    with scratch() as cwd:
        if os.stat(OTHER_FILE_SYSTEM).st_dev == os.stat(cwd).st_dev:
            skip(OTHER_FILE_SYSTEM + " is not another file system")
        rounds(binary, cwd, cwd, "work file linked", failures)
        with tempfile.TemporaryDirectory(dir=OTHER_FILE_SYSTEM,
                                         prefix="vantrel-runs-") as box:
            rounds(binary, cwd, box, "work file copied", failures)
    failures.finish(2 * RUNS * ROUNDS)


if __name__ == "__main__":
    main()

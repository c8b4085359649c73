"""Eight runs at once on eight files from one current directory, round
after round.  They share the work file's name, so they must take turns:
every file must end with its own cleaned bytes, every run must succeed,
and no work file may be left.

Usage: overlapping_runs_test.py VANTREL_BINARY"""

import os
import subprocess
import sys

from fault_support import (WORK_FILE, Failures, clean, completed_text,
                           message, read, run_env, scratch, write)

RUNS = 8
ROUNDS = 25


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = Failures()
    with scratch() as cwd:
        for round_number in range(ROUNDS):
            # Each file differs from the others in every block, and is
            # large enough that the runs would overlap without the lock.
            originals = {}
            for i in range(RUNS):
                name = "msg%d.txt" % i
                originals[name] = message((1 + i % 4) * 512 * 1024,
                                          tag="%d-%d" % (round_number, i))
                write(os.path.join(cwd, name), originals[name])
            runs = {name: subprocess.Popen([binary, name], cwd=cwd,
                                           stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE,
                                           env=run_env())
                    for name in originals}
            for name, process in runs.items():
                out, _ = process.communicate(timeout=120)
                what = "round %d, %s" % (round_number + 1, name)
                failures.check(process.returncode == 0 and
                               out == completed_text(name),
                               what + ": status %d, said %r" %
                               (process.returncode, out))
                failures.check(read(os.path.join(cwd, name)) ==
                               clean(originals[name]),
                               what + ": does not hold its own cleaned "
                               "bytes")
            failures.check(sorted(os.listdir(cwd)) == sorted(originals),
                           "round %d: left behind %s" %
                           (round_number + 1,
                            sorted(set(os.listdir(cwd)) - set(originals))))
            failures.check(not os.path.exists(os.path.join(cwd, WORK_FILE)),
                           "round %d: a work file is left" %
                           (round_number + 1))
    failures.finish(RUNS * ROUNDS)


if __name__ == "__main__":
    main()

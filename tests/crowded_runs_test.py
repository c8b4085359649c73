"""A thousand runs at once in one current directory, on a thousand
messages, five rounds in a row while other processes keep every core busy:
first with the messages in the current directory (each work file becomes
its result), then with the current directory on another file system
(tmpfs against disk, where each work file is copied).  Every run ends
with status 0, having said at most once that it waits; every message holds
exactly its own cleaned bytes; and nothing named vantrel.tmp or
.vantrel-* is left, in either directory.

Usage: crowded_runs_test.py VANTREL_BINARY"""

import os
import subprocess
import sys
import tempfile

from fault_support import (Failures, clean, completed_text, message, read,
                           run_env, skip, waited_text, write)

RUNS = 1000
ROUNDS = 5
OTHER_FILE_SYSTEM = "/dev/shm"
# Every core this test may use busy, and one more: under a limit on its
# processors (taskset, a container's) those are fewer than the machine's.
LOADERS = len(os.sched_getaffinity(0)) + 1


def load():
    """Processes that spin until they are killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             stdin=subprocess.DEVNULL)
            for _ in range(LOADERS)]


def rounds(binary, cwd, box, outputs, way, failures):
    """Runs in `cwd` on the messages in `box`, each named by its path from
    `cwd`; each run's standard output goes to a file in `outputs`, so that
    a thousand runs need no thousand pipes."""
    for round_number in range(ROUNDS):
        originals = {}
        for i in range(RUNS):
            name = os.path.relpath(os.path.join(box, "msg%d.txt" % i), cwd)
            originals[name] = message(1024 + 64 * (i % 16),
                                      tag="%d-%d" % (round_number, i))
            write(os.path.join(cwd, name), originals[name])
        runs = {}
        for i, name in enumerate(originals):
            with open(os.path.join(outputs, "%d.out" % i), "wb") as out:
                runs[name] = (subprocess.Popen(
                    [binary, name], cwd=cwd, stdin=subprocess.DEVNULL,
                    stdout=out, stderr=subprocess.STDOUT, env=run_env()),
                    out.name)
        where = "%s, round %d" % (way, round_number + 1)
        for name, (process, out) in runs.items():
            status = process.wait(timeout=600)
            said = read(out)
            what = "%s, %s" % (where, name)
            failures.check(status == 0 and
                           said in (completed_text(name), waited_text(name)),
                           what + ": status %d, said %r" % (status, said))
            failures.check(read(os.path.join(cwd, name)) ==
                           clean(originals[name]),
                           what + ": does not hold its own cleaned bytes")
        left = sorted(n for n in set(os.listdir(cwd)) | set(os.listdir(box))
                      if n == "vantrel.tmp" or n.startswith(".vantrel-"))
        failures.check(not left, "%s: left behind %s" % (where, left[:10]))
        for name in originals:
            os.unlink(os.path.join(cwd, name))


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vantrel-crowd-",
                                     dir="/var/tmp") as top:
        cwd = os.path.join(top, "spool")
        outputs = os.path.join(top, "outputs")
        os.mkdir(cwd)
        os.mkdir(outputs)
        if os.stat(OTHER_FILE_SYSTEM).st_dev == os.stat(cwd).st_dev:
            skip(OTHER_FILE_SYSTEM + " is not another file system")
        loaders = load()
        try:
            rounds(binary, cwd, cwd, outputs, "work file linked", failures)
            with tempfile.TemporaryDirectory(dir=OTHER_FILE_SYSTEM,
                                             prefix="vantrel-crowd-") as shm:
                rounds(binary, shm, cwd, outputs, "work file copied",
                       failures)
        finally:
            for loader in loaders:
                loader.kill()
                loader.wait()
    failures.finish(2 * RUNS * ROUNDS)


if __name__ == "__main__":
    main()

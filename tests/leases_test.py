"""What tells a run that another program writes its message: the system's
lease break, and nothing else.  A SIGURG that another process sends with
kill is no lease break: the run, held as it flushes its result, gets one
and succeeds.  And a lease break the run saw before it waited for another
run in its directory is forgotten with the wait: the writer gets in while
the run waits, and the run, which then opens the message again, cleans
what the writer made of it.

Usage: leases_test.py VANTREL_BINARY"""

import os
import signal
import subprocess
import sys
import time

from fault_support import (Failures, clean, completed_text, finish, held_by,
                           held_run, is_held, message, need_root,
                           need_strace, read, scratch, tracee, waited_text,
                           write)

MESSAGE = message(64 * 1024, tag="lease")
ADDED = b"Added by another program meanwhile\r\n"


def sigurg_by_kill(binary, root, failures):
    what = "a SIGURG sent with kill"
    cwd = os.path.join(root, "urg")
    os.mkdir(cwd)
    write(os.path.join(cwd, "msg.txt"), MESSAGE)
    run = held_run([binary, "msg.txt"], cwd, os.path.join(root, "urg.trace"),
                   "fsync", 1, 2)
    if run is None:
        failures.check(False, what + ": the run was never held")
        return 0
    os.kill(tracee(run), signal.SIGURG)
    done = finish(run)
    failures.check(done.returncode == 0 and
                   done.stdout == completed_text("msg.txt") and
                   read(os.path.join(cwd, "msg.txt")) == clean(MESSAGE),
                   what + ": status %d, said %r" % (done.returncode,
                                                   done.stdout))
    return 1


def lease_breaking():
    """Whether a lease on some file is being broken."""
    with open("/proc/locks") as f:
        return any("LEASE" in line and "BREAK" in line for line in f)


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def break_before_wait(binary, root, failures):
    """The first run holds the turn, held as it flushes its result.  The
    second, on msg.txt, is held as it looks at the first run's lock; a
    writer then opens msg.txt, which breaks the second run's lease and
    waits.  The second run goes on, finds the turn taken, and waits; the
    writer gets in meanwhile."""
    what = "a lease break before a wait"
    cwd = os.path.join(root, "lease")
    os.mkdir(cwd)
    target = os.path.join(cwd, "msg.txt")
    write(target, MESSAGE)
    write(os.path.join(cwd, "other.txt"), MESSAGE)
    first = held_run([binary, "other.txt"], cwd,
                     os.path.join(root, "first.trace"), "fsync", 1, 10)
    if first is None:
        failures.check(False, what + ": the first run was never held")
        return 0
    # The second run's first lock call is its look at the first run's.
    trace = os.path.join(root, "second.trace")
    second = held_by("inject=flock:delay_enter=3000000:when=1",
                     [binary, "msg.txt"], cwd, trace, "flock", 1)
    if second is None:
        failures.check(False, what + ": the second run was never held")
        finish(first)
        return 0
    writer = subprocess.Popen(
        [sys.executable, "-c", "import sys\nwith open(sys.argv[1], 'ab') "
         "as f: f.write(sys.argv[2].encode())", target, ADDED.decode()])
    broken = wait_until(lease_breaking, 2.5)
    held = is_held(trace, "flock", 1)
    writer.wait(timeout=120)
    done, result = finish(first), finish(second)
    if not (broken and held):
        failures.check(False, what + ": the lease was not broken while the "
                       "second run was held")
        return 0
    failures.check(done.returncode == 0, what + ": the first run: status %d"
                   % done.returncode)
    failures.check(result.returncode == 0 and
                   result.stdout == waited_text("msg.txt") and
                   read(target) == clean(MESSAGE + ADDED),
                   what + ": status %d, said %r" % (result.returncode,
                                                   result.stdout))
    failures.check(sorted(os.listdir(cwd)) == ["msg.txt", "other.txt"],
                   what + ": left %s" % os.listdir(cwd))
    return 2


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("leases on files of any owner")
    need_strace()
    failures = Failures()
    with scratch() as root:
        runs = sigurg_by_kill(binary, root, failures)
        runs += break_before_wait(binary, root, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

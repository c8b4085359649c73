"""Another program writes to the message while a run works on it: the run
is held by strace as it enters each of its file-system calls after its
last read of the target, and meanwhile the other program appends to the
target, saves a new version by writing a file and renaming it over the
target, or, where the run can have no lease on the target, rewrites it in
place to the same size and puts its modification time back, so that only
the change time tells.  Its bytes must never be lost: held before the
rename that puts the result in place, the run must fail, saying so, with
the target holding them; held after it, they are in the result.  The
rename itself is the one call exempt.  Both ways of making the result are
held: the work file linked beside the target, and copied there.  Another program
may also put a file of its own under the work file's name, as the run
moves its work file, as it gives the name up, or once it has (held as it
enters a call, or as any call from the link on returns): the run leaves
that file alone, whether it succeeds, fails or is interrupted.

Usage: writer_races_test.py VANTREL_BINARY"""

import fcntl
import itertools
import os
import signal
import subprocess
import sys
import threading
import time

from fault_support import (COPIED, FLOWS, STRACE, WORK_FILE, Failures,
                           Hold, Layout, always_failed, clean, completed_text,
                           finish, held_by, is_held, message,
                           need_strace, own_occurrences, race_with, read,
                           run, run_env, scratch, title_text, tracee,
                           unchanged_text, write)

APPENDED = b"Appended by another program\r\n"


def append(layout):
    """Appends in a thread of its own, and returns it: where the run holds
    a lease on the target, the open waits until the run lets go."""
    def appending():
        with open(layout.target, "ab") as f:
            f.write(APPENDED)
    writer = threading.Thread(target=appending)
    writer.start()
    # The run's hold must outlast the open: it has come once the writer is
    # done, or waits for the run's lease.
    while writer.is_alive() and not lease_breaking(layout.target):
        time.sleep(0.001)
    return writer


def lease_breaking(path):
    """Whether a program that opens the file at `path` waits for the
    holder of a lease on it to let go (/proc/locks shows the lease as
    breaking)."""
    st = os.stat(path)
    inode = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev),
                              st.st_ino)
    with open("/proc/locks") as f:
        return any(" BREAKING " in line and inode in line.split()
                   for line in f)


def save_new_version(layout):
    new = os.path.join(layout.box, "new-version.tmp")
    write(new, message(20 * 1024, tag="B"))
    os.rename(new, layout.target)


REWRITTEN = b"Rewritten in place, to the same size\r\n"
# The clock that stamps files' times, which Python's time module does not
# name.
CLOCK_REALTIME_COARSE = 5


def rewrite_in_place(layout):
    """Rewrites the target's first bytes, then puts its modification time
    back: only the change time shows that it changed."""
    st = os.stat(layout.target)
    # The clock that stamps the change time moves past the target's first.
    while time.clock_gettime_ns(CLOCK_REALTIME_COARSE) <= st.st_ctime_ns:
        time.sleep(0.001)
    with open(layout.target, "r+b") as f:
        f.write(REWRITTEN)
    os.utime(layout.target, ns=(st.st_atime_ns, st.st_mtime_ns))


# Each change: a description, what the other program does, the bytes it
# leaves in the target, given the target's bytes before it acted, and
# whether the run is to have no lease on the target, so that only its
# look before the rename can see the change.
CHANGES = [
    ("an append", append, lambda before: before + APPENDED, False),
    ("a new version renamed over the target", save_new_version,
     lambda before: message(20 * 1024, tag="B"), False),
    ("a rewrite of the same size with the modification time put back",
     rewrite_in_place, lambda before: REWRITTEN + before[len(REWRITTEN):],
     True),
]


def held_calls(command, layout, original):
    """The tool's calls after its last read of the target, as (call, n,
    whether it comes before the rename that puts the result in place),
    but for that rename and any call that strace fails in every run."""
    layout.reset(original)
    run(STRACE + [layout.trace] + command, layout.work)
    own = own_occurrences(layout.calls(), layout.root)
    last_read = max(i for i, (name, _, call) in enumerate(own)
                    if name in ("read", "pread64", "readv", "mmap",
                                "copy_file_range", "sendfile") and
                    call.paths[:1] == [layout.target])
    rename = next(i for i, (name, _, call) in enumerate(own)
                  if name.startswith("rename") and
                  call.paths[-1:] == [layout.target])
    return [(name, when, i < rename)
            for i, (name, when, _) in enumerate(own)
            if last_read < i != rename and not always_failed(name, command)]


def race(command, layout, original, held, change, failures, what):
    """One run held at a call while the other program makes `change`: one
    before the rename must make the run fail, one after it must find
    the other program's bytes in the result."""
    call, when, before_rename = held
    _, act, result_of, _ = change
    writers = []

    def start():
        # A writer of an earlier try, which waited for its run, is done
        # before the scene is set afresh.
        for writer in writers:
            if writer is not None:
                writer.join()
        layout.reset(original)
        return command, layout.work, layout.trace

    def acting():
        writers.append(act(layout))
    result, why = race_with(call, when, start, acting)
    for writer in writers:
        if writer is not None:
            writer.join()
    if result is None:
        failures.check(False, what + ": " + why)
        return
    target = read(layout.target)
    theirs = result_of(original)
    failed = unchanged_text(layout.argument, "replace " + layout.argument +
                            ": it was changed during the run")
    if before_rename:
        failures.check(result.returncode == 1 and result.stdout == failed,
                       what + ": status %d, said %r" %
                       (result.returncode, result.stdout))
        failures.check(target == theirs,
                       what + ": the target lost the other program's "
                       "bytes")
    else:
        failures.check(result.returncode == 0 and
                       result.stdout == completed_text(layout.argument),
                       what + ": status %d, said %r" %
                       (result.returncode, result.stdout))
        failures.check(target in (theirs, result_of(clean(original))),
                       what + ": the other program's bytes are lost")
    failures.check(layout.leftovers() == [],
                   what + ": left behind %s" % layout.leftovers())


THEIR_FILE = b"Another program's own file, by chance named so\r\n"


def give_up_calls(own, theirs):
    """The calls with which a run gives up the work file's name, as (call,
    n): from the rename of that name to one of the run's own, through the
    look at what it moved, to the removal of that name."""
    at = max(i for i, (name, _, call) in enumerate(own)
             if name.startswith("rename") and call.paths[:1] == [theirs])
    aside = own[at][2].paths[-1]
    end = next(i for i, (name, _, call) in enumerate(own)
               if i > at and name.startswith("unlink") and
               call.paths[-1:] == [aside])
    return [(name, n) for name, n, _ in own[at:end + 1]]


def work_file_name_reused(binary, layout, original, failures):
    """Once the run has given up the work file's name, moving it to a name
    of its own at its last step, another program may make a file of its
    own under that name in the current directory.  A failure or a signal
    that ends the run afterwards removes only the run's own files: the
    other program's file stays, with its bytes.  The run is held as it
    removes the name it moved the work file to, and that removal fails or
    brings a signal."""
    theirs = os.path.join(layout.work, WORK_FILE)
    runs = 0
    for flow, options in FLOWS:
        layout.reset(original)
        run(STRACE + [layout.trace] + options + [binary, layout.argument],
            layout.work)
        own = own_occurrences(layout.calls(), layout.root)
        removal = give_up_calls(own, theirs)[-1]
        # strace cannot both hold a call and bring a signal with it, so
        # the signal is sent while the run is held.
        for ending in ("error=EIO", "SIGTERM"):
            what = "%s, %s made by another program, then %s at %s #%d" % (
                (flow, WORK_FILE, ending) + removal)
            layout.reset(original)
            inject = "inject=%s:%sdelay_enter=1000000:when=%d" % (
                removal[0], ending + ":" if "=" in ending else "",
                removal[1])
            process = held_by(inject, options + [binary, layout.argument],
                              layout.work, layout.trace, *removal)
            runs += 1
            if process is None:
                failures.check(False, what + ": the run was never held")
                continue
            write(theirs, THEIR_FILE)
            if ending == "SIGTERM":
                os.kill(tracee(process), signal.SIGTERM)
            held = is_held(layout.trace, *removal)
            result = finish(process)
            failures.check(held, what + ": the file came after the hold")
            failures.check(result.returncode != 0 and
                           read(layout.target) == clean(original),
                           what + ": status %d, target %s" %
                           (result.returncode,
                            "cleaned" if read(layout.target) ==
                            clean(original) else "not cleaned"))
            failures.check(os.path.exists(theirs) and
                           read(theirs) == THEIR_FILE,
                           what + ": the run removed the other program's "
                           "file")

    # Another program moves the work file away and puts a file of its own
    # under its name: as the run links the work file beside the target,
    # and at each call with which the run gives the name up, between its
    # look at what the name holds and the removal.  The run took the work
    # file through its descriptor, succeeds, and leaves that name alone.
    layout.reset(original)
    run(STRACE + [layout.trace, binary, layout.argument], layout.work)
    own = own_occurrences(layout.calls(), layout.root)
    at = next(i for i, (name, _, call) in enumerate(own)
              if name == "linkat" and call.paths and
              os.path.dirname(call.paths[-1]) == layout.box)
    link = own[at][1]
    # And held as each call from the link on returns, up to the last
    # removal of a name in the current directory, the one that gives up
    # the work file's name: a look at the name, however late, is followed
    # by another chance to replace it.
    end = max(i for i, (name, _, call) in enumerate(own)
              if name.startswith("unlink") and call.paths and
              os.path.dirname(call.paths[-1]) == layout.work)
    holds = ([("linkat", link, "enter")] +
             [(name, n, "enter") for name, n in give_up_calls(own, theirs)] +
             [(name, n, "exit") for name, n, _ in own[at:end]])
    for call, when, at_call in holds:
        what = "work file linked, %s replaced by another program's " \
               "while held %s %s #%d" % (
                   WORK_FILE, "entering" if at_call == "enter" else
                   "returning from", call, when)

        def start():
            layout.reset(original)
            return [binary, layout.argument], layout.work, layout.trace

        def replace_work_file():
            if os.path.exists(theirs):
                os.rename(theirs, os.path.join(layout.work, "moved.tmp"))
            made = os.path.join(layout.work, "theirs.tmp")
            write(made, THEIR_FILE)
            os.rename(made, theirs)
        result, why = race_with(call, when, start, replace_work_file,
                                at_call)
        runs += 1
        if result is None:
            failures.check(False, what + ": " + why)
            continue
        failures.check(result.returncode == 0 and
                       result.stdout == completed_text(layout.argument) and
                       read(layout.target) == clean(original),
                       what + ": status %d, said %r" % (result.returncode,
                                                        result.stdout))
        failures.check(os.path.exists(theirs) and read(theirs) == THEIR_FILE,
                       what + ": the run removed the other program's file")
        # The work file that the other program moved away is its to
        # remove now; nothing else may be left.
        failures.check(set(layout.leftovers()) <= {WORK_FILE, "moved.tmp"},
                       what + ": left %s" % layout.leftovers())

    # A work file that could not be made was never the run's: a file that
    # another program makes under its name meanwhile stays too.  The run is
    # held as it enters the creation, which then fails.
    what = "%s made by another program while its creation failed" % WORK_FILE
    layout.reset(original)
    run(STRACE + [layout.trace, binary, layout.argument], layout.work)
    when = next(n for name, n, call in own_occurrences(layout.calls(),
                                                       layout.root)
                if name == "openat" and "O_CREAT" in call.arguments and
                os.path.dirname(call.paths[-1]) == layout.work)
    layout.reset(original)
    inject = "inject=openat:error=EDQUOT:delay_enter=1000000:when=%d" % when
    process = held_by(inject, [binary, layout.argument], layout.work,
                      layout.trace, "openat", when)
    runs += 1
    if process is None:
        failures.check(False, what + ": the run was never held")
        return runs
    write(theirs, THEIR_FILE)
    held = is_held(layout.trace, "openat", when)
    result = finish(process)
    failures.check(held, what + ": the file came after the hold")
    failures.check(result.returncode == 1 and
                   b"Unable to create " + WORK_FILE.encode() in result.stdout,
                   what + ": status %d, said %r" % (result.returncode,
                                                    result.stdout))
    failures.check(os.path.exists(theirs) and read(theirs) == THEIR_FILE,
                   what + ": the run removed the other program's file")
    return runs


# The commands of fcntl for leases, which Python's fcntl module lacks.
F_SETLEASE = 1024
LATE = b"Written by another program once the run has ended\r\n"


def writer_holding_it_open(binary, layout, original):
    """A program holds the message open for writing, as a mail daemon
    delivering into it does, and writes to it again after the run."""
    with open(layout.target, "ab") as writer:
        result = run([binary, layout.argument], layout.work)
        writer.write(LATE)
    return result


def writer_opening_it(options):
    """A program opens the message for writing while the run is held as it
    flushes the new file, before the rename, and writes once the run has
    ended: its open must wait for the run, which must then fail."""
    def case(binary, layout, original):
        ended = threading.Event()

        opened = threading.Event()

        def writing():
            with open(layout.target, "ab") as writer:
                opened.set()
                ended.wait()
                writer.write(LATE)
        hold = Hold([binary, layout.argument], layout.work, layout.trace,
                    "fsync", 1, options)
        if not hold.held():
            hold.finish()
            return None
        writer = threading.Thread(target=writing)
        writer.start()
        # The run goes on once the open has come: done, or waiting for the
        # run's lease.
        while not opened.is_set() and not lease_breaking(layout.target):
            time.sleep(0.001)
        hold.release()
        result = hold.finish()
        ended.set()
        writer.join()
        return result
    return case


def lease_holder(binary, layout, original):
    """Another program holds a lease on the message, as a file server
    does for its clients, and gives it up a moment after the system tells
    it that the run opens the file: the run waits for it, then cleans."""
    broken = []
    holder = os.open(layout.target, os.O_RDONLY)
    before = signal.signal(signal.SIGIO, lambda *_: broken.append(True))
    try:
        fcntl.fcntl(holder, F_SETLEASE, fcntl.F_WRLCK)
        process = subprocess.Popen([binary, layout.argument], cwd=layout.work,
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=run_env())
        # The system tells the holder (SIGIO) as the run's open comes to
        # wait for it; the run is then seen asleep in the system on the
        # lease.  The time limit only ends a run that never gets there.
        deadline = time.monotonic() + 20
        while process.poll() is None and time.monotonic() < deadline and \
                not (broken and waits_for_lease(process.pid)):
            time.sleep(0.001)
        waited = broken and waits_for_lease(process.pid)
        fcntl.fcntl(holder, F_SETLEASE, fcntl.F_UNLCK)
    finally:
        os.close(holder)
        signal.signal(signal.SIGIO, before)
    result = finish(process)
    return result if waited else None


def waits_for_lease(pid):
    """Whether the process is asleep in the system until the holder of a
    lease lets go."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read() == "__break_lease"
    except OSError:
        return False


def no_lease(command, layout):
    """The strace options under which the system refuses the run's lease
    on the target, as on a network file system, for a run of `command`;
    None where the run asks for no lease."""
    run(STRACE + [layout.trace] + command, layout.work)
    fcntls = [call for call in layout.calls() if call.name == "fcntl"]
    when = next((n for n, call in enumerate(fcntls, 1)
                 if "F_SETLEASE" in call.arguments), None)
    if when is None:
        return None
    return ["-e", "inject=fcntl:error=EINVAL:when=%d" % when]


def writer_unseen(binary, layout, original):
    """Where the system gives no lease, the run goes on as without one: a
    writer that holds the message open is not seen, and what it writes
    after the run is lost."""
    refused = no_lease([binary, layout.argument], layout)
    if refused is None:
        return None
    layout.reset(original)
    with open(layout.target, "ab") as writer:
        result = run(STRACE + [layout.trace] + refused +
                     [binary, layout.argument], layout.work)
        writer.write(LATE)
    return result


def refused_early(argument, reason):
    return unchanged_text(argument, reason)[len(title_text(argument)):]


# Each case: a description, what the other program and the run do, given
# the original message (which gives the run's result, or None where the
# case could not be staged),
# what the run must say, given the argument, and what the message must
# hold afterwards, given its original bytes.
LEASES = [
    ("a writer holds the message open", writer_holding_it_open,
     lambda a: refused_early(a, "clean %s: another program has it open for "
                                "writing" % a),
     lambda original: original + LATE),
    ("a writer opens it during the run, work file linked",
     writer_opening_it([]),
     lambda a: unchanged_text(a, "replace %s: it was changed during the run"
                              % a),
     lambda original: original + LATE),
    ("a writer opens it during the run, work file copied",
     writer_opening_it(COPIED),
     lambda a: unchanged_text(a, "replace %s: it was changed during the run"
                              % a),
     lambda original: original + LATE),
    ("another program holds a lease on it", lease_holder, completed_text,
     clean),
    ("a writer holds it open where no lease can be had", writer_unseen,
     completed_text, clean),
]


def leases(binary, layout, original, failures):
    for what, case, said, holds in LEASES:
        layout.reset(original)
        result = case(binary, layout, original)
        if result is None:
            failures.check(False, what + ": the run could not be staged")
            continue
        failures.check(result.returncode == (0 if said == completed_text
                                             else 1) and
                       result.stdout == said(layout.argument),
                       "%s: status %d, said %r" % (what, result.returncode,
                                                   result.stdout))
        failures.check(read(layout.target) == holds(original),
                       what + ": the message holds other bytes")
        failures.check(layout.leftovers() == [],
                       what + ": left behind %s" % layout.leftovers())
    return len(LEASES)


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    failures = Failures()
    original = message(64 * 1024)
    runs = 0
    with scratch() as root:
        layout = Layout(root)
        for (flow, options), unleased in itertools.product(FLOWS,
                                                           (False, True)):
            command = options + [binary, layout.argument]
            if unleased:
                layout.reset(original)
                refused = no_lease(command, layout)
                if refused is None:
                    failures.check(False, flow + ": the run asks for no "
                                   "lease, so none can be refused")
                    continue
                flow += ", where no lease can be had"
                command = refused + command
            calls = held_calls(command, layout, original)
            print("%s, held at: %s" %
                  (flow, " ".join("%s#%d" % c[:2] for c in calls)))
            for held in calls:
                for change in CHANGES:
                    if change[3] != unleased:
                        continue
                    what = "%s, %s while held at %s #%d" % (
                        (flow, change[0]) + held[:2])
                    race(command, layout, original, held, change, failures,
                         what)
                    runs += 1
        runs += work_file_name_reused(binary, layout, original, failures)
        runs += leases(binary, layout, original, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

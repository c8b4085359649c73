"""Another program writes to the message while a run works on it: the run
is held by strace as it enters each of its file-system calls after its
last read of the target, and meanwhile the other program appends to the
target, saves a new version by writing a file and renaming it over the
target, or rewrites it in place to the same size and puts its
modification time back, so that only the change time tells.  Its bytes
must never be lost: held before the rename that puts the result in
place, the run must fail, saying so, with the target holding them; held
after it, they are in the result.  The rename itself is the one call
exempt.  Both ways of making the result are held: the
work file linked beside the target, and copied there.  Another program
may also put a file of its own under the work file's name, as the run
moves its work file, as it gives the name up, or once it has (held as it
enters a call, or as any call from the link on returns): the run leaves
that file alone, whether it succeeds, fails or is interrupted.

Usage: writer_races_test.py VANTREL_BINARY"""

import os
import signal
import sys
import time

from fault_support import (FLOWS, STRACE, WORK_FILE, Failures, Layout,
                           always_failed, clean, completed_text, finish,
                           held_by, is_held, message, need_strace,
                           own_occurrences, race_with, read, run, scratch,
                           tracee, unchanged_text, write)

APPENDED = b"Appended by another program\r\n"


def append(layout):
    with open(layout.target, "ab") as f:
        f.write(APPENDED)


def save_new_version(layout):
    new = os.path.join(layout.box, "new-version.tmp")
    write(new, message(20 * 1024, tag="B"))
    os.rename(new, layout.target)


REWRITTEN = b"Rewritten in place, to the same size\r\n"


def rewrite_in_place(layout):
    """Rewrites the target's first bytes, then puts its modification time
    back: only the change time shows that it changed."""
    st = os.stat(layout.target)
    # A tick of the clock that stamps the change time passes first.
    time.sleep(0.02)
    with open(layout.target, "r+b") as f:
        f.write(REWRITTEN)
    os.utime(layout.target, ns=(st.st_atime_ns, st.st_mtime_ns))


# Each change: a description, what the other program does, and the bytes
# it leaves in the target, given the target's bytes before it acted.
CHANGES = [
    ("an append", append, lambda before: before + APPENDED),
    ("a new version renamed over the target", save_new_version,
     lambda before: message(20 * 1024, tag="B")),
    ("a rewrite of the same size with the modification time put back",
     rewrite_in_place, lambda before: REWRITTEN + before[len(REWRITTEN):]),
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
    _, act, result_of = change

    def start():
        layout.reset(original)
        return command, layout.work, layout.trace
    result, why = race_with(call, when, start, lambda: act(layout))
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
    at = next(i for i, (name, _, _) in enumerate(own) if name == "linkat")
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
                call.paths[-1:] == [theirs])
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


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    failures = Failures()
    original = message(64 * 1024)
    runs = 0
    with scratch() as root:
        layout = Layout(root)
        for flow, options in FLOWS:
            command = options + [binary, layout.argument]
            calls = held_calls(command, layout, original)
            print("%s, held at: %s" %
                  (flow, " ".join("%s#%d" % c[:2] for c in calls)))
            for held in calls:
                for change in CHANGES:
                    what = "%s, %s while held at %s #%d" % (
                        (flow, change[0]) + held[:2])
                    race(command, layout, original, held, change, failures,
                         what)
                    runs += 1
        runs += work_file_name_reused(binary, layout, original, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

"""Another program writes to the message while a run works on it: the run
is held by strace as it enters each of its file-system calls after its
last read of the target, and meanwhile the other program appends to the
target, saves a new version by writing a file and renaming it over the
target, or rewrites it in place to the same size and puts its
modification time back, so that only the change time tells.  Its bytes
must never be lost: held before the rename that puts
the result in place, the run must fail, saying so, with the target
holding them; held after it, they are in the result.  The rename itself
is the one call exempt.  Both ways of making the result are held: the
work file linked beside the target, and copied there.  Another program
may also put a file of its own under the work file's name, as the run
moves its work file (held as it enters a call, or as one returns, up to
the call that takes the name away) or once it has given the name up: the
run leaves that file alone, whether it succeeds, fails or is interrupted.

Usage: writer_races_test.py VANTREL_BINARY"""

import os
import sys
import time

from fault_support import (FLOWS, STRACE, WORK_FILE, Failures, Layout,
                           always_failed, clean, completed_text, finish,
                           held_by, is_held, message, need_strace,
                           own_occurrences, race_with, read, run, scratch,
                           unchanged_text, write)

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


def work_file_name_reused(binary, layout, original, failures):
    """Once the run has given up the work file's name (linked beside the
    target, or copied there and removed), another program may make a file
    of its own under that name in the current directory.  A failure or a
    signal that ends the run afterwards removes only the run's own files:
    the other program's file stays, with its bytes.  The run is held as it
    sets the new file's access bits, which comes after that removal in
    both flows, and the flush that follows fails or brings a signal."""
    theirs = os.path.join(layout.work, WORK_FILE)
    runs = 0
    for flow, options in FLOWS:
        for ending in ("error=EIO", "signal=TERM"):
            what = "%s, %s made by another program, then %s at fsync" % (
                flow, WORK_FILE, ending)
            command = options + ["-e", "inject=fsync:%s:when=1" % ending,
                                 binary, layout.argument]

            def start():
                layout.reset(original)
                return command, layout.work, layout.trace
            result, why = race_with("fchmod", 1, start,
                                    lambda: write(theirs, THEIR_FILE))
            runs += 1
            if result is None:
                failures.check(False, what + ": " + why)
                continue
            failures.check(result.returncode != 0 and
                           read(layout.target) == original,
                           what + ": status %d, target %s" %
                           (result.returncode,
                            "unchanged" if read(layout.target) == original
                            else "changed"))
            failures.check(os.path.exists(theirs) and
                           read(theirs) == THEIR_FILE,
                           what + ": the run removed the other program's "
                           "file")

    # Another program puts a file of its own under the work file's name
    # while the run moves its work file beside the target: as the run
    # links it there, or once it is linked and the run is about to look
    # whether the name is still its own.  The run takes the work file
    # through its descriptor, succeeds, and leaves that name alone.
    run(STRACE + [layout.trace, binary, layout.argument], layout.work)
    own = own_occurrences(layout.calls(), layout.root)
    at = next(i for i, (name, _, _) in enumerate(own) if name == "linkat")
    link = own[at][1]
    look = next(n for name, n, call in own[at:]
                if name == "newfstatat" and call.paths[-1:] == [theirs])
    # And held as each call from the link on returns, up to the one that
    # takes the work file's name away: a check of the name, however late,
    # is followed by another chance to replace it.
    removal = next(i for i, (name, _, call) in enumerate(own)
                   if i > at and call.paths[:1] == [theirs] and
                   name.startswith(("unlink", "rename")))
    holds = [("newfstatat", look, "enter"), ("linkat", link, "enter")] + [
        (name, n, "exit") for name, n, _ in own[at:removal]]
    for call, when, at_call in holds:
        what = "work file linked, %s replaced by another program's " \
               "while held %s %s #%d" % (
                   WORK_FILE, "entering" if at_call == "enter" else
                   "returning from", call, when)

        def start():
            layout.reset(original)
            return [binary, layout.argument], layout.work, layout.trace

        def replace_work_file():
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
        failures.check(layout.leftovers() == [WORK_FILE],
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

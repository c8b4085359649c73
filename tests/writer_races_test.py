"""Another program writes to the message while a run works on it: the run
is held by strace as it enters each of its file-system calls after its
last read of the target, and meanwhile the other program appends to the
target, or saves a new version by writing a file and renaming it over the
target.  Its bytes must never be lost: held before the rename that puts
the result in place, the run must fail, saying so, with the target
holding them; held after it, they are in the result.  The rename itself
is the one call exempt.  Both ways of making the result are held: the
work file linked beside the target, and copied there.

Usage: writer_races_test.py VANTREL_BINARY"""

import os
import sys

from fault_support import (FLOWS, STRACE, Failures, Layout, always_failed,
                           clean, completed_text, message, need_strace,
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


# Each change: a description, what the other program does, and the bytes
# it leaves in the target, given the target's bytes before it acted.
CHANGES = [
    ("an append", append, lambda before: before + APPENDED),
    ("a new version renamed over the target", save_new_version,
     lambda before: message(20 * 1024, tag="B")),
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
    failures.finish(runs)


if __name__ == "__main__":
    main()

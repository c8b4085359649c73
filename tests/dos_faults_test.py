#!/usr/bin/env python3
"""VANTREL.COM in DOSBox under FAULTRUN.COM, which fails a chosen DOS call,
or cuts the run off there as a power cut would: what a failed run says and
leaves, and that the next run always ends with the exact result and
nothing left over, after one cut or two in a row.  Also the order of the
calls that keep a target's attributes, which DOSBox itself ignores, how
deep the stack goes, and a floppy disk with room for the kept bytes once.

Each case has a directory of its own on C: (T0, T1, ...), and its runs go
one after another there.  The work file lies beside the target ("one
drive", where it is moved), or in a directory of its own on E: ("two
drives", where it is copied).

Usage: dos_faults_test.py VANTREL.COM FAULTRUN.COM
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import dosbox
from dos_test import (A_OTHER, CLEANED, MESSAGE, WRITTEN, built_programs,
                      cannot_tell, completed, console, differences, record,
                      title, tree)
from fault_support import clean, message

# Past the last disk-changing call of any run here, so that the last cuts
# of each series fall on no call and those runs complete.
MOST_CALLS = 60
# How many calls of the run after a cut the second cut is tried at: the
# recovery comes first, and what follows it is a fresh run.
SECOND_CUTS = 14

VANTREL = "C:\\VANTREL.COM"
HERE = os.path.dirname(os.path.abspath(__file__))


def stack_size():
    """The DOS program's stack, in bytes, from its linker script."""
    with open(os.path.join(HERE, "..", "dos", "com.ld")) as f:
        size = re.search(r"STACK_SIZE = (\d+)(K?);", f.read())
        return int(size.group(1)) * (1024 if size.group(2) else 1)


# The stack must keep this much free at every DOS call, for the BIOS's
# interrupt handlers, which run on it.
STACK_LEFT_FREE = 1536


class Layout:
    """Where a case's runs start and how they name the target."""

    def __init__(self, description, on_second):
        self.description = description
        self.on_second = on_second

    def target(self, here):
        return "C:%s\\MSG.TXT" % here if self.on_second else "MSG.TXT"

    def cwd(self, here):
        return "E:" + here if self.on_second else here


ONE_DRIVE = Layout("one drive", False)
TWO_DRIVES = Layout("two drives", True)
LAYOUTS = (ONE_DRIVE, TWO_DRIVES)


class Case:
    """`runs` are the case's runs in order: each (ACTION, WHICH, CALLS) for
    FAULTRUN.COM, or None for a plain run.  `check(outcomes, found, target,
    logs)` gives the problems with what they did; `found` holds every name
    they left in the case's directories (on E: as "E:/NAME"), with its
    bytes, and `logs` each run's calls."""

    def __init__(self, description, layout, runs, check, before=None):
        self.description = description
        self.layout = layout
        self.runs = runs
        self.check = check
        self.before = {"MSG.TXT": MESSAGE} if before is None else before


def command(run, target, log):
    """The command of a run: None for a plain one, a string for one of the
    user's own (COPY, DEL), or FAULTRUN.COM's ACTION WHICH CALLS."""
    if run is None:
        return VANTREL + " " + target
    if isinstance(run, str):
        return run
    action, which, calls = run
    return "C:\\FAULTRUN.COM %s %s %s %s %s %s" % (log, action, which, calls,
                                                  VANTREL, target)


def session(cases, setup=(), files=(), directories=(), e_is_c=False):
    """Runs every case in one DOSBox session; returns the problems of each,
    and the deepest the stack went in any run.  `files` are host files
    copied to C:, `directories` made there.  E: is a drive of its own, or,
    when `e_is_c`, C: again, as a second network mapping of one directory
    shows it."""
    results = []
    deepest = 0x10000
    with tempfile.TemporaryDirectory(prefix="vantrel-dosfaults-") as scratch:
        c, e = os.path.join(scratch, "c"), os.path.join(scratch, "e")
        for directory in (c, e, os.path.join(c, "LOGS")):
            os.mkdir(directory)
        for name in directories:
            os.mkdir(os.path.join(c, name))
        for path in (VANTREL_COM, FAULTRUN_COM) + tuple(files):
            shutil.copy(path, os.path.join(c, os.path.basename(path)))
        batch, spans = [], []
        for i, case in enumerate(cases):
            here = "\\T%d" % i
            for drive in (c, e):
                os.mkdir(os.path.join(drive, "T%d" % i))
            for name, content in case.before.items():
                path = os.path.join(c, "T%d" % i, name)
                with open(path, "wb") as f:
                    f.write(content)
                os.utime(path, (WRITTEN, WRITTEN))
            spans.append((len(batch), len(batch) + len(case.runs)))
            for n, run in enumerate(case.runs):
                batch.append((case.layout.cwd(here),
                              command(run, case.layout.target(here),
                                      "C:\\LOGS\\%d-%d" % (i, n))))
        outcomes = dosbox.run(c, batch, timeout=900,
                              second=None if e_is_c else e, setup=setup)
        for i, (case, (start, end)) in enumerate(zip(cases, spans)):
            found = tree(os.path.join(c, "T%d" % i))
            found.update(tree(os.path.join(e, "T%d" % i), "E:/"))
            logs = []
            for n in range(end - start):
                path = os.path.join(c, "LOGS", "%d-%d" % (i, n))
                lines = []
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        lines = f.read().decode("latin-1").splitlines()
                for line in lines:
                    deepest = min(deepest, int(line[:4], 16))
                logs.append(lines)
            results.append(case.check(outcomes[start:end], found,
                                      case.layout.target("\\T%d" % i), logs))
    return results, deepest


def report(title_of_group, cases, results):
    failures = 0
    for case, problems in zip(cases, results):
        if problems:
            failures += 1
            print("FAILED: " + case.description)
            print("\n".join("  " + p for p in problems))
    print("%s: %d of %d cases failed" % (title_of_group, failures, len(cases)))
    return failures


def ends_exact(outcome, found, target):
    """The problems with a last run that must clean the message exactly and
    leave nothing else."""
    if outcome is None:
        return ["the last run never ended"]
    problems = []
    if outcome != (completed(target), 0):
        problems.append("the last run: %r" % (outcome,))
    return problems + differences({"MSG.TXT": CLEANED}, found)


def failure_problems(outcome, found, target):
    """A run with a failed call either completes exactly, or fails with
    ERRORLEVEL 1, says truly what became of the target, and names every
    file it leaves."""
    if outcome is None:
        return ["the failed run never ended"]
    out, status = outcome
    found = without_lone_records(found)
    if status == 0:
        if out != completed(target) or found != {"MSG.TXT": CLEANED}:
            return ["ended with ERRORLEVEL 0, but not exactly: %r" % out]
        return []
    problems = []
    if status != 1:
        problems.append("ERRORLEVEL %d" % status)
    said = None
    for ending, holds in (("is unchanged", MESSAGE),
                          ("holds the result", CLEANED),
                          ("is missing", None)):
        if out.endswith(console("%s %s\nProgram terminated\n\n"
                                % (target, ending))):
            said = ending
            if found.get("MSG.TXT") != holds:
                problems.append("says the target %s, but it is %r" % (
                    ending, found.get("MSG.TXT", b"missing")[:40]))
    if said is None:
        problems.append("does not say what became of the target: %r" % out)
    text = out.decode("latin-1").upper()
    for name in found:
        if name != "MSG.TXT" and name.split("/")[-1].upper() not in text:
            problems.append("%s is left, and the output does not name it: %r"
                            % (name, out))
    return problems


def without_lone_records(found):
    """What a failed run left that it must name: a record whose deletion
    failed after its files went holds no message, and the next run removes
    it (the cases that a plain run follows show that)."""
    def lone(name):
        directory, _, own = name.rpartition("/")
        prefix = directory + "/" if directory else ""
        number = own.split(".")[-1]
        return own.startswith("VANTREC.") and not any(
            prefix + part + number in found for part in ("VANTNEW.", "VANTOLD."))
    return {name: content for name, content in found.items() if not lone(name)}


def check_cuts(outcomes, found, target, logs):
    problems = []
    for outcome in outcomes[:-1]:
        if outcome is None or outcome[1] not in (0, 2):
            problems.append("a cut-off run ended with %r" % (outcome,))
    return problems + ends_exact(outcomes[-1], found, target)


def check_failed(outcomes, found, target, logs):
    problems = failure_problems(outcomes[0], found, target)
    # Where the call that failed wrote the run's last line, the run has
    # nothing left to say it with: it ends with ERRORLEVEL 1 and the result.
    if (problems and outcomes[0] == (title(target), 1) and
            found == {"MSG.TXT": CLEANED} and
            any(line.endswith(" *") and line.split()[1:3] == ["4000", "0001"]
                for line in logs[0])):
        return []
    return problems


def check_failed_then_plain(outcomes, found, target, logs):
    return ends_exact(outcomes[-1], found, target)


def failures_at(description, layout, which, calls):
    """A run whose chosen call fails with "access denied": alone, and
    followed by a plain run, which must end exactly."""
    fault = ("F05", which, calls)
    return [Case(description, layout, [fault], check_failed),
            Case(description + ", then a plain run", layout, [fault, None],
                 check_failed_then_plain)]


def first_cases():
    """Cuts once, each disk-changing call failed once, the log of a whole
    run for each layout, and the runs under FAULTRUN.COM whose answers are
    checked in full."""
    cases = []
    for layout in LAYOUTS:
        cases.append(Case("the calls of a run, %s" % layout.description,
                          layout, [("L", 1, "*")], check_logged))
        cases += [Case("power cut once, %s, at call %d"
                       % (layout.description, k), layout,
                       [("C", k, "W"), None], check_cuts)
                  for k in range(1, MOST_CALLS + 1)]
        for k in range(1, MOST_CALLS + 1):
            cases += failures_at("disk-changing call %d fails, %s"
                                 % (k, layout.description), layout, k, "W")
    cases += HALF_FAILED + USER_AND_RECOVERY + [ATTRIBUTES]
    return cases


def check_logged(outcomes, found, target, logs):
    LOGGED.append(logs[0])
    return ends_exact(outcomes[0], found, target) + order_problems(logs[0])


def order_problems(lines):
    """What a power cut leaves must tell the next run how far the
    replacement got, so nothing may reach the disk before what it relies
    on, whatever a cache holds back: since the last write, the data is
    committed (68h) and every buffer flushed (0Dh) before the record is
    completed and before the target is renamed, and every buffer is flushed
    right after each rename of the replacement."""
    changes = [line.split(None, 4)[1:] for line in lines
               if is_disk_change(line.split()[1])]
    problems = []
    for i, call in enumerate(changes):
        names = call[-1].upper() if len(call) > 3 else ""
        renames_target = call[0] == "5600" and "VANTOLD" in names
        if (call[0] == "3D02" and names.endswith("VANTREC.0")) or renames_target:
            since = [c[0] for c in changes[:i]]
            last_write = max([n for n, c in enumerate(since) if c == "4000"] or [-1])
            if not ("6800" in since[last_write:] and "0D00" in since[last_write:]):
                problems.append("%s comes before the data is committed and "
                                "flushed: %s" % (names, since[last_write:]))
        if call[0] == "5600" and ("VANTOLD" in names or "MSG.TXT" in names):
            if i + 1 >= len(changes) or changes[i + 1][0] != "0D00":
                problems.append("no flush right after the rename " + names)
    return problems


LOGGED = []


def replaced_message(target, reason, left=(), ending="holds the result"):
    return title(target) + console(
        "\n\nUnable to replace %s: %s\n" % (target, reason) +
        "".join("Left behind: %s beside %s\n" % (name, target)
                for name in left) +
        "%s %s\nProgram terminated\n\n" % (target, ending))


def half_failed(description, which, calls, out, after):
    """A replacement that fails half-way, and whose undo fails too: what
    the run says and leaves, exactly; the next run ends exactly too."""
    fault = ("F05", which, calls)

    def check(outcomes, found, target, logs):
        problems = []
        if outcomes[0] != (out, 1):
            problems.append("the failed run: %r\n    wanted %r"
                            % (outcomes[0], out))
        return problems + differences(after, found)
    return [Case(description, ONE_DRIVE, [fault], check),
            Case(description + ", then a plain run", ONE_DRIVE,
                 [fault, None], check_failed_then_plain)]


class AnyRecord:
    """Stands for the bytes of a record of a replacement of `name`, whose
    times a case cannot know in advance."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return (isinstance(other, bytes) and other.startswith(b"VANTREL ")
                and b"\r\n%s " % self.name.encode() in other)

    def __ne__(self, other):
        return not self == other

    def __len__(self):
        return 0

    def __getitem__(self, index):
        return b"a record of " + self.name.encode()


RECORD = AnyRecord("MSG.TXT")
LEFT_ORIGINAL = ("Left behind: VANTOLD.0, the message as it was, which the "
                 "next run removes\n")
LEFT_RECORD = ("Left behind: VANTREC.0, the record of the replacement, which "
               "the next run removes\n")
LEFT_RESULT = ("Left behind: VANTNEW.0, the cleaned message, which the next "
               "run puts in its place\n")

# On one drive the renames (56h) are: the work file beside the target, the
# target to VANTOLD.0, VANTNEW.0 to the target, and, undoing, VANTOLD.0 back.
HALF_FAILED = (
    half_failed(
        "the second rename fails, and so does its undo", "3,4", "56",
        replaced_message(
            "MSG.TXT", "Access denied; the next run puts the cleaned message "
            "in its place\n" + LEFT_ORIGINAL + LEFT_RECORD[:-1],
            ["VANTNEW.0"], "is missing"),
        {"VANTOLD.0": MESSAGE, "VANTNEW.0": CLEANED, "VANTREC.0": RECORD}) +
    # Deletions (41h) on one drive: VANTOLD.0, then VANTREC.0.
    half_failed(
        "the original cannot be deleted", "1", "41",
        replaced_message("MSG.TXT", "Access denied\n" + LEFT_ORIGINAL +
                         LEFT_RECORD[:-1]),
        {"MSG.TXT": CLEANED, "VANTOLD.0": MESSAGE, "VANTREC.0": RECORD}) +
    half_failed(
        "the record cannot be deleted", "2", "41",
        replaced_message("MSG.TXT", "Access denied\n" + LEFT_RECORD[:-1]),
        {"MSG.TXT": CLEANED, "VANTREC.0": RECORD}) +
    # Counting both: the target's rename is the second; the failure then
    # removes the work file's name (gone already), VANTNEW.0 and its record.
    half_failed(
        "the first rename fails, and the record cannot be deleted: it is "
        "left alone, holding no message",
        "2,5", "56,41",
        replaced_message("MSG.TXT", "Access denied", [], "is unchanged"),
        {"MSG.TXT": MESSAGE, "VANTREC.0": RECORD}))


def check_outputs(wanted, after):
    """A check of each run's output and ERRORLEVEL in `wanted` (None for a
    run whose outcome does not matter), and of what is left."""
    def check(outcomes, found, target, logs):
        problems = ["run %d: %r\n    wanted %r" % (n, outcome, want)
                    for n, (outcome, want) in enumerate(zip(outcomes, wanted))
                    if want is not None and outcome != want]
        return problems + differences(after, found)
    return check


# What a cut-off run left, the target's name missing.
CUT_BETWEEN_RENAMES = {"VANTNEW.0": CLEANED, "VANTOLD.0": MESSAGE,
                       "VANTREC.0": record("MSG.TXT", MESSAGE, CLEANED)}
COPY_OTHER = "COPY OTHER.TXT MSG.TXT"

# The user meets a cut-off replacement, and the recovery fails.
USER_AND_RECOVERY = [
    # A power cut between the renames; the user, seeing the message gone,
    # copies another to its name: no run takes either for the other.
    Case("a cut between the renames, then the user copies another message "
         "to the target's name: every run keeps both, and names the files",
         ONE_DRIVE, [("C", 3, "56"), COPY_OTHER, None, None],
         check_outputs(
             [None, None, (cannot_tell("MSG.TXT", 0), 1),
              (cannot_tell("MSG.TXT", 0), 1)],
             {"MSG.TXT": A_OTHER, "OTHER.TXT": A_OTHER, "VANTNEW.0": CLEANED,
              "VANTOLD.0": MESSAGE, "VANTREC.0": RECORD}),
         before={"MSG.TXT": MESSAGE, "OTHER.TXT": A_OTHER}),
    # A power cut before the target was renamed; the user copies another
    # message over it: the cleaned copy of the first is kept.
    Case("a cut before the target's rename, then the user copies another "
         "message over it: its cleaned copy stays",
         ONE_DRIVE, [("C", 2, "56"), COPY_OTHER, None],
         check_outputs(
             [None, None, (console(
                 "\n\nUnable to finish an earlier replacement of MSG.TXT: a "
                 "run on it was cut off, and it was made again since; this run "
                 "cannot tell which message is newer, and keeps both: look at "
                 "the files below, and move them away\n"
                 "Left behind: VANTNEW.0, the result of a run that was cut off"
                 "\nLeft behind: VANTREC.0, that run's record\n"
                 "MSG.TXT is unchanged\nProgram terminated\n\n"), 1)],
             {"MSG.TXT": A_OTHER, "OTHER.TXT": A_OTHER, "VANTNEW.0": CLEANED,
              "VANTREC.0": RECORD}),
         before={"MSG.TXT": MESSAGE, "OTHER.TXT": A_OTHER}),
    # The recovery's own rename fails, as on a write-protected disk, then
    # the deletion after it: each time the run says where the message is,
    # and the next run ends exactly.
    Case("the recovery's rename fails on a write-protected disk",
         ONE_DRIVE, [("F13", 1, "56"), None],
         check_outputs(
             [(console(
                 "\n\nUnable to finish an earlier replacement of MSG.TXT: "
                 "Disk write-protected\n" + LEFT_RESULT + LEFT_ORIGINAL +
                 LEFT_RECORD + "MSG.TXT is missing\nProgram terminated\n\n"),
               1), (completed("MSG.TXT"), 0)],
             {"MSG.TXT": CLEANED}),
         before=CUT_BETWEEN_RENAMES),
    Case("the recovery cannot delete the original it replaced",
         ONE_DRIVE, [("F05", 1, "41"), None],
         check_outputs(
             [(console(
                 "\n\nUnable to finish an earlier replacement of MSG.TXT: "
                 "Access denied\n" + LEFT_ORIGINAL + LEFT_RECORD +
                 "MSG.TXT holds the result\nProgram terminated\n\n"), 1),
              (completed("MSG.TXT"), 0)],
             {"MSG.TXT": CLEANED}),
         before=CUT_BETWEEN_RENAMES),
    # The work file, renamed beside the target, cannot be opened again: it
    # gets its name back, and the run fails, leaving nothing.
    Case("the work file renamed beside the target cannot be opened again",
         ONE_DRIVE, [("F05", 1, "3D02"), None],
         check_outputs(
             [(title("MSG.TXT") + console(
                 "\n\nUnable to create a file beside MSG.TXT: Access denied\n"
                 "MSG.TXT is unchanged\nProgram terminated\n\n"), 1),
              (completed("MSG.TXT"), 0)],
             {"MSG.TXT": CLEANED})),
]


class StaleWorkFileTarget(Layout):
    """The work file of the case's directory on C: is the target, named
    through E:, which is C: again."""

    def target(self, here):
        return "E:%s\\VANTREL.TMP" % here

    def cwd(self, here):
        return here


def check_given_back(outcomes, found, target, logs):
    """A power cut as the run gave the stale work file, which was the
    target, its name back: the next run gives it back, and refuses it as
    the work file, the message whole."""
    problems = []
    wanted = (title(target) + console(
        "\n\nUnable to clean %s: it is the work file\n%s is unchanged\n"
        "Program terminated\n\n" % (target, target)), 1)
    if outcomes[-1] != wanted:
        problems.append("the last run: %r\n    wanted %r"
                        % (outcomes[-1], wanted))
    return problems + differences({"VANTREL.TMP": MESSAGE}, found)


# The run sets the stale work file aside (the first rename), finds it was
# the target, and gives its name back (the second).
GIVEN_BACK = Case("a cut as the target, named like the work file through "
                  "another drive, gets its name back",
                  StaleWorkFileTarget("the work file as target", False),
                  [("C", 2, "56"), None], check_given_back,
                  before={"VANTREL.TMP": MESSAGE})


def check_attributes(outcomes, found, target, logs):
    """Every 4300h is answered "hidden": the new file must get it, and
    archive, once it is committed and closed, before the record is written
    and the target renamed."""
    problems = ends_exact(outcomes[0], found, target)
    calls = [line.split(None, 4)[1:] for line in logs[0]]
    LOGGED_ATTRIBUTES.append(calls)

    def index(test, what):
        for i, call in enumerate(calls):
            if test(call):
                return i
        problems.append("no call " + what)
        return -1
    named = lambda call, ax, ending: call[0] == ax and len(call) > 3 and \
        call[3].upper().endswith(ending)
    setting = index(lambda c: named(c, "4301", "VANTNEW.0"),
                    "sets VANTNEW.0's attributes")
    if setting >= 0 and calls[setting][2] != "0022":
        problems.append("VANTNEW.0 gets attributes %s, not 0022"
                        % calls[setting][2])
    record = index(lambda c: named(c, "3D02", "VANTREC.0"),
                   "completes VANTREC.0")
    rename = index(lambda c: c[0] == "5600" and "VANTOLD.0" in c[-1],
                   "renames the target VANTOLD.0")
    commits = [i for i, c in enumerate(calls[:max(setting, 0)]) if c[0] == "6800"]
    if setting >= 0 and commits:
        handle = calls[commits[-1]][1]
        if not any(c[0] == "3E00" and c[1] == handle
                   for c in calls[commits[-1]:setting]):
            problems.append("VANTNEW.0's attributes are set before its close")
    elif setting >= 0:
        problems.append("VANTNEW.0 is not committed before its attributes")
    if not 0 <= setting < record < rename:
        problems.append("the attributes (call %d), the record (%d) and the "
                        "rename (%d) come out of order"
                        % (setting, record, rename))
    return problems


ATTRIBUTES = Case("a hidden target's attributes are set after the close",
                  ONE_DRIVE, [("A02", 1, "4300")], check_attributes)
LOGGED_ATTRIBUTES = []


def put_in_place(call):
    """Whether the call renames the new file to the target's name."""
    names = call[-1].upper().split(" > ")
    return call[0] == "5600" and names[0].endswith("VANTNEW.0") and \
        names[-1].endswith("MSG.TXT")


def attributes_again(calls):
    """The target's attributes again, where the rename lost them: 4300h
    answers "hidden" until the look at the target's name after the rename,
    which must then set them there."""
    renamed = next(i for i, call in enumerate(calls) if put_in_place(call))
    looks = [i for i, call in enumerate(calls) if call[0] == "4300"]
    after = sum(1 for i in looks if i < renamed) + 1

    def check(outcomes, found, target, logs):
        problems = ends_exact(outcomes[0], found, target)
        calls = [line.split(None, 4)[1:] for line in logs[0]]
        put = [i for i, call in enumerate(calls) if put_in_place(call)]
        if not put or not any(
                c[0] == "4301" and c[2] == "0022" and
                c[-1].upper().endswith("MSG.TXT") for c in calls[put[0]:]):
            problems.append("the target's name does not get its attributes "
                            "again after the rename")
        return problems
    return Case("attributes that the rename lost are set on the target's name",
                ONE_DRIVE, [("U02", after, "4300")], check)


def second_cases(counts, logged):
    """Two cuts in a row, a failure right after each creation, and the
    attributes again after the rename."""
    cases = [attributes_again(LOGGED_ATTRIBUTES[0])]
    for layout in LAYOUTS:
        for k in range(1, counts[layout.description] + 1):
            cases += [Case("power cut at call %d, then at call %d of the "
                           "next run, %s" % (k, j, layout.description),
                           layout, [("C", k, "W"), ("C", j, "W"), None],
                           check_cuts)
                      for j in range(1, SECOND_CUTS + 1)]
        calls = logged[layout.description]
        for i, call in enumerate(calls):
            if call.split()[1][:2] in ("3C", "5B", "6C") and i + 1 < len(calls):
                cases += failures_at(
                    "the call right after creating %s fails, %s"
                    % (call.split()[-1], layout.description),
                    layout, i + 2, "*")
    return cases


def floppy_case(scratch):
    """A 1.44 MB floppy that holds the message and room for its kept bytes
    once, with a little to spare, but not twice."""
    big = message(300 * 1024)
    kept = clean(big)
    free = 2847 * 512

    def clusters(size):
        return (size + 511) // 512 * 512
    filler = free - clusters(len(big)) - clusters(len(kept)) - 8 * 1024
    assert filler > 0 and len(kept) > 8 * 1024
    files = {"BIG.TXT": big, "FILL.DAT": b"\xe5" * filler}
    paths = []
    for name, content in files.items():
        paths.append(os.path.join(scratch, name))
        with open(paths[-1], "wb") as f:
            f.write(content)
    image = os.path.join(scratch, "FLOPPY.IMG")
    mkfs = shutil.which("mkfs.fat") or "/usr/sbin/mkfs.fat"
    subprocess.run([mkfs, "-C", image, "1440"], check=True,
                   stdout=subprocess.DEVNULL)
    paths.append(image)
    return big, kept, paths


def on_floppy(description, runs, check):
    """Runs `runs` on A:, a floppy laid out by floppy_case() (A:\\MSG.TXT is
    to be the message), then copies what A: holds to C:\\OUT;
    `check(outcomes, found, kept)` gives the problems."""
    with tempfile.TemporaryDirectory(prefix="vantrel-floppy-") as scratch:
        big, kept, paths = floppy_case(scratch)
        with tempfile.TemporaryDirectory(prefix="vantrel-dosfloppy-") as c:
            for path in (VANTREL_COM, FAULTRUN_COM) + tuple(paths):
                shutil.copy(path, c)
            os.mkdir(os.path.join(c, "OUT"))
            outcomes = dosbox.run(c, [
                ("A:\\", "COPY C:\\FILL.DAT A:\\"),
                ("A:\\", "COPY C:\\BIG.TXT A:\\MSG.TXT")] +
                [("A:\\", run) for run in runs] +
                [("A:\\", "COPY A:\\*.* C:\\OUT")],
                setup=["imgmount a \"%s\" -t floppy" %
                       os.path.join(c, "FLOPPY.IMG")])
            found = tree(os.path.join(c, "OUT"))
        found.pop("FILL.DAT", None)
        problems = check(outcomes[2:-1], found, kept)
    print(("FAILED: " if problems else "ok: ") + description)
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


def check_floppy_run(outcomes, found, kept):
    problems = []
    if outcomes[-1] != (completed("MSG.TXT"), 0):
        problems.append("the last run: %r" % (outcomes[-1],))
    found.pop("FILL2.DAT", None)
    return problems + differences({"MSG.TXT": kept}, found)


def run_floppy():
    if not (shutil.which("mkfs.fat") or os.path.exists("/usr/sbin/mkfs.fat")):
        print("skipped: the floppy, for mkfs.fat is not installed (dosfstools)")
        return 0
    failures = on_floppy("a floppy with room for the kept bytes once",
                         [VANTREL + " MSG.TXT"], check_floppy_run)
    # A power cut as the original's deletion ends, where the system wrote
    # the deleted name before it freed the clusters (FreeDOS): the result
    # is in place with its record, and the disk has lost the room the
    # original took.  Here the user's DEL and a file that takes the room
    # back make that state.  The next run is complete without cleaning the
    # result again, for which it would need room.
    failures += on_floppy(
        "a cut in the last step on a floppy that lost the original's room",
        ["C:\\FAULTRUN.COM - C 1 41 %s MSG.TXT" % VANTREL, "DEL VANTOLD.0",
         "COPY C:\\BIG.TXT A:\\FILL2.DAT", VANTREL + " MSG.TXT"],
        check_floppy_run)
    return failures


def main():
    global VANTREL_COM, FAULTRUN_COM
    VANTREL_COM, FAULTRUN_COM = built_programs("VANTREL.COM or FAULTRUN.COM",
                                               sys.argv[1:])

    failures = 0
    cases = first_cases()
    results, deepest = session(cases)
    failures += report("cuts once, failed calls, half-failed undos and "
                       "attributes", cases, results)
    results, deeper = session([GIVEN_BACK], e_is_c=True)
    deepest = min(deepest, deeper)
    failures += report("the work file as target", [GIVEN_BACK], results)

    # The calls of a whole run in each layout, for the two cuts in a row
    # and the failures right after a creation.
    counts, logged = {}, {}
    for layout, logs in zip(LAYOUTS, LOGGED):
        logged[layout.description] = logs
        counts[layout.description] = sum(
            1 for line in logs if is_disk_change(line.split()[1]))
    cases = second_cases(counts, logged)
    results, deeper = session(cases)
    failures += report("cuts twice, and failures right after a creation",
                       cases, results)

    deepest = min(deepest, deeper)
    if 0x10000 - deepest > stack_size() - STACK_LEFT_FREE:
        failures += 1
        print("FAILED: the stack went %d bytes deep, of %d"
              % (0x10000 - deepest, stack_size()))
    else:
        print("ok: the stack went %d bytes deep, of %d"
              % (0x10000 - deepest, stack_size()))
    failures += run_floppy()
    sys.exit(1 if failures else 0)


def is_disk_change(ax):
    """The calls FAULTRUN.COM counts for "W"."""
    function = ax[:2]
    if function in ("0D", "3C", "3E", "40", "41", "56", "5A", "5B", "68", "6C"):
        return True
    return function in ("43", "57") and ax[2:] == "01"


if __name__ == "__main__":
    main()

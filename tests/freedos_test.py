#!/usr/bin/env python3
"""VANTREL.COM on FreeDOS, a real DOS kernel with a FAT driver, buffers and
critical-error handling of its own: the cases of dos_test.py, which runs
them in DOSBox, with the same output, ERRORLEVEL and files, and RUNTEST.COM;
and those of dosboxx_test.py that need nothing of DOSBox-X but a DOS that
keeps attributes, which mtools sets before the boot and reads after it.

All cases run in one boot, but for those that set the DOS version, which
CONFIG.SYS's VERSION= sets for a boot of their own.  C: is a FAT16 hard
disk, on which each case has a directory of its own (T0, T1, ...); the
read-only drive that the cases call D: is a write-protected floppy here,
B:.  The cases that need what only DOSBox or DOSBox-X gives (a second
drive letter for C:'s directory, an older processor, a key pressed) are
left out, and the test says which.

Usage: freedos_test.py VERSION VANTREL.COM RUNTEST.COM FAULTRUN.COM
       (VANTREL_FREEDOS_IMAGE names the FreeDOS boot floppy)
"""

import copy
import os
import sys
import tempfile

import dosboxx_test
import freedos
from dos_test import (CASES, RUNTIME_ARGS, RUNTIME_OUT, RUNTIME_STATUS,
                      WRITTEN, Case, differences, report, run_problems)
from fault_support import skip

RUNTIME = Case("the DOS runtime alone", {}, RUNTIME_ARGS, RUNTIME_OUT,
               RUNTIME_STATUS)
# The drive that the cases call D: lies in B: here.
READ_ONLY = "B"


def left_out(case):
    """Why `case` cannot run on FreeDOS, or None."""
    if "E:" in case.args:
        return "E: is C:'s directory again only in DOSBox"
    return None


def on_freedos(case):
    """`case` with its read-only drive named as FreeDOS names it."""
    if not any(name.startswith("D:/") for name in case.before):
        return case
    moved = copy.copy(case)
    moved.args = case.args.replace("D:", READ_ONLY + ":")
    if isinstance(case.out, tuple):
        moved.out = tuple(part.replace(b"D:", READ_ONLY.encode() + b":")
                          for part in case.out)
    else:
        moved.out = case.out.replace(b"D:", READ_ONLY.encode() + b":")
    return moved


def with_attributes(case):
    """A case of dosboxx_test.py as a case of this table, with the
    attributes MSG.TXT gets before the run (mattrib's arguments) and the
    letters it must show after it."""
    return (Case(case.description, case.before, case.args, case.out,
                 case.status, case.after),
            [letter.lower() for letter in case.attributes.split()],
            case.kept)


def attributes(volume, name):
    """The attribute letters that mattrib shows for `name`."""
    listing = freedos.mtools("mattrib", "-i", volume.drive, "::/" + name)
    return set(listing.decode().split("::")[0]) - {" "}


def lay_out(c_drive, floppy, here, case):
    """Lays out the case's directories; returns its (directory, command)."""
    for volume in (c_drive, floppy):
        volume.put(here, None)
    for name, content in sorted(case.before.items()):
        volume = floppy if name.startswith("D:/") else c_drive
        volume.put(here + "/" + name.replace("D:/", ""), content, WRITTEN)
    directory = "\\" + here + ("\\" + case.cwd if case.cwd else "")
    command = ("C:\\VANTREL.COM " + case.args).rstrip()
    if case.fault:
        command = "C:\\FAULTRUN.COM - %s %s" % (case.fault, command)
    return directory, command.replace("{HERE}", "\\" + here)


def main():
    binaries = (sys.argv[2:] + [""] * 3)[:3]
    if not all(binaries) or not all(map(os.path.exists, binaries)):
        skip("VANTREL.COM, RUNTEST.COM or FAULTRUN.COM was not built: g++ "
             "cannot make 16-bit code here (install g++-multilib)")
    why = freedos.missing()
    if why:
        skip(why)

    # (directory, case, the attributes MSG.TXT gets, those it keeps)
    cases = [("T%d" % i, on_freedos(case), [], None)
             for i, case in enumerate(CASES) if not left_out(case)]
    cases += [("K%d" % i,) + with_attributes(case) for i, case in
              enumerate(dosboxx_test.CASES) if not case.options]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-freedos-") as scratch:
        machine = freedos.Machine(scratch, {})
        c_drive, = freedos.hard_disk(os.path.join(scratch, "c.img"), 16)
        floppy = freedos.floppy(os.path.join(scratch, "b.img"))
        for path, name in zip(binaries, ("VANTREL", "RUNTEST", "FAULTRUN")):
            with open(path, "rb") as f:
                c_drive.put(name + ".COM", f.read())
        boots = {}
        for here, case, given, _ in cases:
            boots.setdefault(case.version, []).append(
                lay_out(c_drive, floppy, here, case))
            if given:
                freedos.mtools("mattrib", "-i", c_drive.drive, *given,
                               "::/%s/MSG.TXT" % here)
        boots[None].append(("\\", "C:\\RUNTEST.COM " + RUNTIME_ARGS))
        outcomes = {}
        for version, runs in boots.items():
            machine.run(freedos.batch(runs), [c_drive.path], floppy.path,
                        read_only_floppy=True,
                        version=version and version.replace(" ", "."))
            outcomes[version] = machine.outcomes(len(runs))

        failures += report(RUNTIME, run_problems(
            RUNTIME, outcomes[None].pop(), ""))
        for here, case, _, kept in cases:
            outcome = outcomes[case.version].pop(0)
            problems = run_problems(case, outcome, "\\" + here)
            found = c_drive.tree(here)
            found.update({"D:/" + name: content for name, content
                          in floppy.tree(here).items()})
            problems += differences(case.after, found)
            if kept is not None and found.get("MSG.TXT") is not None:
                shows = attributes(c_drive, here + "/MSG.TXT")
                if shows != kept:
                    problems.append("  attributes %s, wanted %s" % (
                        "".join(sorted(shows)), "".join(sorted(kept))))
            failures += report(case, problems)
    for case in CASES:
        if left_out(case):
            print("left out: %s (%s)" % (case.description, left_out(case)))
    for case in dosboxx_test.CASES:
        if case.options:
            print("left out: %s (DOSBox-X's %s)" % (
                case.description, ", ".join(case.options)))
    print("%d of %d cases failed" % (failures, len(cases) + 1))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

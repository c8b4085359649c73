#!/usr/bin/env python3
"""VANTREL.COM in DOSBox-X, whose DOS keeps the attributes of files, which
DOSBox ignores, and which can be an 8086 or a 286, and be sent keys:
hidden, system and read-only messages are cleaned and keep their
attributes; a plain message is cleaned exactly; the work file is refused
however it is spelled; a processor older than the 386 is refused before
anything is opened; Ctrl+C under BREAK OFF ends the run during its work.

Each case has a directory of its own on C: (T0, T1, ...), with MSG.TXT in
it; its attributes are set with ATTRIB in the session, before the run, and
ATTRIB shows them after it.  The cases that need the same emulator run in
one session.

Usage: dosboxx_test.py VANTREL.COM   (an empty path when not built)
"""

import os
import shutil
import sys
import tempfile

import dosboxx
from dos_test import (CLEANED, MESSAGE, completed, console, differences,
                      refused, report, run_problems, title, tree)
from fault_support import message, skip


class Case:
    """One run on MSG.TXT, which holds `content` and first gets
    `attributes` (ATTRIB's arguments), beside `others` (names and bytes);
    `out` and `status` as in dos_test.py, `result` the bytes MSG.TXT must
    hold afterwards and `kept` the attribute letters ATTRIB must show on
    it.  `options` are the emulator's (see tests/dosboxx/run.mjs)."""

    def __init__(self, description, attributes, args, out, status, result,
                 kept, others=None, content=MESSAGE, options=()):
        self.description = description
        self.attributes = attributes
        self.args = args
        self.out = out
        self.status = status
        self.before = dict(others or {}, **{"MSG.TXT": content})
        self.after = dict(others or {}, **{"MSG.TXT": result})
        self.kept = set(kept)
        self.options = tuple(options)


def cleaned(description, attributes, kept):
    return Case(description, attributes, "MSG.TXT", completed("MSG.TXT"), 0,
                CLEANED, kept)


def work_file(argument):
    return Case("the work file as " + argument, "", argument,
                title(argument) + refused(argument, "it is the work file"),
                1, MESSAGE, "A",
                {"VANTREL.TMP": MESSAGE})


def old_processor(cpu):
    return Case("a processor older than the 386 is refused: " + cpu, "",
                "MSG.TXT",
                console("VANTREL needs a 386 processor or later\n"), 1,
                MESSAGE, "A", options=["cputype=" + cpu])


# Long enough that the run is still at work when the key arrives.
LARGE = message(2 * 1024 * 1024)

# Every file this emulator is handed is marked as changed since the last
# backup (A), and so is every file the run writes.
CASES = [
    cleaned("a plain message", "", "A"),
    cleaned("a hidden message keeps the attribute", "+H", "AH"),
    cleaned("a system message keeps the attribute", "+S", "AS"),
    cleaned("a read-only message keeps the attribute", "+R", "AR"),
    cleaned("all three attributes together", "+R +H +S", "ARHS"),
    work_file("vantrel.tmp"),
    work_file("C:{HERE}\\VANTREL.TMP"),
    old_processor("8086"),
    old_processor("286"),
    # BREAK is OFF, as DOS starts; the key comes once the title is shown,
    # and the read or write that sees it fails.
    Case("Ctrl+C under BREAK OFF ends the run at once", "", "MSG.TXT",
         (title("MSG.TXT") + console("\n\nUnable to "),
          console(": Interrupted by Ctrl+C or Ctrl+Break\n"
                  "MSG.TXT is unchanged\nProgram terminated\n\n")),
         1, LARGE, "A", content=LARGE,
         options=["break=Processing file"]),
]


def attribute_letters(listing):
    """The letters ATTRIB shows before the file's name."""
    return set(listing.split(b"\t")[0].decode()) - {" "}


def run_session(binary, cases):
    """Runs `cases`, which share their options, in one session; returns
    how many failed."""
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-dosboxx-") as drive:
        shutil.copy(binary, os.path.join(drive, "VANTREL.COM"))
        runs, steps = [("\\", "BREAK OFF")], []
        for i, case in enumerate(cases):
            here = "\\T%d" % i
            os.mkdir(os.path.join(drive, "T%d" % i))
            for name, content in case.before.items():
                with open(os.path.join(drive, "T%d" % i, name), "wb") as f:
                    f.write(content)
            if case.attributes:
                runs.append((here, "ATTRIB %s MSG.TXT" % case.attributes))
            steps.append(len(runs))
            runs.append((here, "C:\\VANTREL.COM " +
                         case.args.replace("{HERE}", here)))
            runs.append((here, "ATTRIB MSG.TXT"))
        outcomes = dosboxx.run(drive, runs, options=cases[0].options)

        for i, case in enumerate(cases):
            run, listing = outcomes[steps[i]], outcomes[steps[i] + 1]
            problems = run_problems(case, run, "\\T%d" % i)
            if listing is None:
                problems.append("  ATTRIB never ended")
            elif attribute_letters(listing[0]) != case.kept:
                problems.append("  attributes %r, wanted %s"
                                % (listing[0], "".join(sorted(case.kept))))
            problems += differences(case.after,
                                    tree(os.path.join(drive, "T%d" % i)))
            failures += report(case, problems)
    return failures


def main():
    binary = (sys.argv[1:] + [""])[0]
    if not binary or not os.path.exists(binary):
        skip("VANTREL.COM was not built: g++ cannot make 16-bit code here "
             "(install g++-multilib)")
    if not dosboxx.available():
        skip("DOSBox-X is not installed: run npm ci in %s"
             % (dosboxx.package_dir() or "the build's dosboxx directory"))

    sessions = {}
    for case in CASES:
        sessions.setdefault(case.options, []).append(case)
    failures = sum(run_session(binary, cases) for cases in sessions.values())
    print("%d of %d cases failed" % (failures, len(CASES)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

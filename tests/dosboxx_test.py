#!/usr/bin/env python3
"""VANTREL.COM in DOSBox-X, whose DOS keeps the attributes of files, which
DOSBox ignores: hidden, system and read-only messages are cleaned and keep
their attributes; a plain message is cleaned exactly; the work file is
refused however it is spelled.

Each case has a directory of its own on C: (T0, T1, ...), with MSG.TXT in
it; its attributes are set with ATTRIB in the session, before the run, and
ATTRIB shows them after it.  All cases run in one session.

Usage: dosboxx_test.py VANTREL.COM   (an empty path when not built)
"""

import os
import shutil
import sys
import tempfile

import dosboxx
from dos_test import (CLEANED, MESSAGE, completed, differences, refused,
                      report, run_problems, tree)
from fault_support import skip


class Case:
    """One run on MSG.TXT, which first gets `attributes` (ATTRIB's
    arguments), beside `others` (names and bytes); `out` and `status` as
    in dos_test.py, `message` the bytes MSG.TXT must hold afterwards and
    `kept` the attribute letters ATTRIB must show on it."""

    def __init__(self, description, attributes, args, out, status, message,
                 kept, others=None):
        self.description = description
        self.attributes = attributes
        self.args = args
        self.out = out
        self.status = status
        self.before = dict(others or {}, **{"MSG.TXT": MESSAGE})
        self.after = dict(others or {}, **{"MSG.TXT": message})
        self.kept = set(kept)


def cleaned(description, attributes, kept):
    return Case(description, attributes, "MSG.TXT", completed("MSG.TXT"), 0,
                CLEANED, kept)


def work_file(argument):
    return Case("the work file as " + argument, "", argument,
                refused(argument, "it is the work file"), 1, MESSAGE, "A",
                {"VANTREL.TMP": MESSAGE})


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
]


def attribute_letters(listing):
    """The letters ATTRIB shows before the file's name."""
    return set(listing.split(b"\t")[0].decode()) - {" "}


def main():
    binary = (sys.argv[1:] + [""])[0]
    if not binary or not os.path.exists(binary):
        skip("VANTREL.COM was not built: g++ cannot make 16-bit code here "
             "(install g++-multilib)")
    if not dosboxx.available():
        skip("DOSBox-X is not installed: run npm ci in %s"
             % (dosboxx.package_dir() or "the build's dosboxx directory"))

    failures = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-dosboxx-") as drive:
        shutil.copy(binary, os.path.join(drive, "VANTREL.COM"))
        runs, steps = [], []
        for i, case in enumerate(CASES):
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
        outcomes = dosboxx.run(drive, runs)

        for i, case in enumerate(CASES):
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
    print("%d of %d cases failed" % (failures, len(CASES)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""VANTREL.COM in DOSBox: exact console output, ERRORLEVEL, resulting bytes,
and every name left in the case's directories afterwards.

Each case has a directory of its own on C: (T0, T1, ...) and all cases run
in one DOSBox session, which takes about a second.  DOS names are 8.3 and
DOSBox gives the files it makes names in capitals, so the cases use them.

It also runs RUNTEST.COM, the DOS runtime's own test, in the same session.

Usage: dos_test.py VERSION VANTREL.COM RUNTEST.COM   (empty paths when not built)

VERSION is the version the program was built with, which its usage text
shows.
"""

import os
import shutil
import sys
import tempfile

import dosbox
from fault_support import clean, message, skip

MESSAGE = (b"R:261223/0712Z @:N0BBS.#NCA.CA.USA.NOAM #:6021 $:6021_N0BBS\r\n"
           b"R:261223/0655Z @:N3DEF.#EPA.PA.USA.NOAM #:1204\r\n"
           b"\r\n"
           b"From: N9TEST@N0BBS\r\n"
           b"Swap meet moves to the north lot.\r\n"
           b"73 de N9TEST\r\n")
CLEANED = (b"\r\n"
           b"From: N9TEST@N0BBS\r\n"
           b"Swap meet moves to the north lot.\r\n"
           b"73 de N9TEST\r\n")
RAW = b"a\r\nb\rc\x1ad\0e\r\nR:dropped\r\n\0\x1a\rR: after a NUL\n\x1a"
RAW_CLEANED = b"a\r\nb\rc\x1ad\0e\r\n\0\x1a\rR: after a NUL\n\x1a"
# Larger than the DOS program's buffers of 8 KiB, several times over.
LARGE = message(40 * 1024)


def console(text):
    """The program's console text as DOS shows it: lines end in CR LF."""
    return text.replace("\n", "\r\n").encode()


VERSION = sys.argv[1] if len(sys.argv) > 1 else ""


def usage():
    return console("\nVANTREL V" + VERSION + " written by N0CALL@N0BBS.\n"
                   "See supplied documentation.\n"
                   "Further info from N0CALL@N0BBS.\n\n")


def title(path):
    return console("\n\nVANTREL written by N0CALL@N0BBS\n"
                   "Processing file : " + path + "\n\n")


def completed(path):
    return title(path) + console("Work now complete\n\n")


def located_not(path):
    return console("\n\nUnable to locate " + path + "\nProgram terminated\n\n")


def refused(path, reason):
    return console("\n\nUnable to clean " + path + ": " + reason + "\n" +
                   path + " is unchanged\nProgram terminated\n\n")


class Case:
    """One run: `before` is the case directory's tree (a path with "/" to
    its bytes, or None for a directory; a path that starts with "D:/" lies
    in the case's directory on the read-only drive D:), `cwd` where the run
    starts in it, and `args` its arguments, in which {HERE} is the case
    directory's DOS path.  `out` is the whole output, or a pair of its
    start and end where the system's reason lies between.  `after` is the
    whole tree the run must leave; None: as before."""

    def __init__(self, description, before, args, out, status, after=None,
                 cwd=""):
        self.description = description
        self.before = before
        self.args = args
        self.out = out
        self.status = status
        self.after = before if after is None else after
        self.cwd = cwd


def refusal(description, argument, reason):
    return Case(description, {"MSG.TXT": MESSAGE, "VANTREL.TMP": MESSAGE,
                              "DIR": None},
                argument, refused(argument, reason), 1)


def work_file(argument):
    return refusal("the work file as " + argument, argument,
                   "it is the work file")


CASES = [
    Case("usage for no argument", {"MSG.TXT": MESSAGE}, "", usage(), 1),
    Case("usage for two arguments", {"MSG.TXT": MESSAGE},
         "MSG.TXT MSG.TXT", usage(), 1),
    Case("unable to locate a missing file", {}, "MISSING.TXT",
         located_not("MISSING.TXT"), 1),
    Case("unable to locate a file in a missing directory", {},
         "\\NO\\SUCH\\X.TXT", located_not("\\NO\\SUCH\\X.TXT"), 1),
    Case("typical message", {"MSG.TXT": MESSAGE}, "MSG.TXT",
         completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    Case("CR LF, lone CR, 0x1A and NUL kept", {"MSG.TXT": RAW}, "MSG.TXT",
         completed("MSG.TXT"), 0, {"MSG.TXT": RAW_CLEANED}),
    Case("a file larger than the DOS buffers", {"BIG.TXT": LARGE},
         "BIG.TXT", completed("BIG.TXT"), 0, {"BIG.TXT": clean(LARGE)}),
    Case("empty file", {"EMPTY.TXT": b""}, "EMPTY.TXT",
         completed("EMPTY.TXT"), 0),
    Case("name in small letters", {"MSG.TXT": MESSAGE}, "msg.txt",
         completed("msg.txt"), 0, {"MSG.TXT": CLEANED}),
    Case("target in another directory, work file in the current one",
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": MESSAGE},
         "..\\OTHER\\MSG.TXT", completed("..\\OTHER\\MSG.TXT"), 0,
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": CLEANED},
         cwd="WORK"),
    Case("target by a path with slashes",
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": MESSAGE},
         "../OTHER/MSG.TXT", completed("../OTHER/MSG.TXT"), 0,
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": CLEANED},
         cwd="WORK"),
    Case("target by its absolute path with a drive",
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": MESSAGE},
         "C:{HERE}\\OTHER\\MSG.TXT", completed("C:{HERE}\\OTHER\\MSG.TXT"),
         0, {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": CLEANED},
         cwd="WORK"),
    Case("a directory under the work file's name stops the run",
         {"MSG.TXT": MESSAGE, "VANTREL.TMP": None,
          "VANTREL.TMP/INSIDE": b"x"},
         "MSG.TXT", title("MSG.TXT") + console(
             "\n\nUnable to remove vantrel.tmp: Access denied\n"
             "MSG.TXT is unchanged\nProgram terminated\n\n"), 1),
    # A target the system will not let the tool write beside: the run
    # fails, says so, removes its work file and leaves the target alone.
    Case("a target on a read-only drive",
         {"WORK": None, "D:/MSG.TXT": MESSAGE}, "D:{HERE}\\MSG.TXT",
         (title("D:{HERE}\\MSG.TXT") +
          console("\n\nUnable to create a file beside D:{HERE}\\MSG.TXT: "),
          console("\nD:{HERE}\\MSG.TXT is unchanged\nProgram terminated\n\n")),
         1, cwd="WORK"),
    Case("stale work file is replaced",
         {"MSG.TXT": MESSAGE, "VANTREL.TMP": b"left over from a crash\r\n"},
         "MSG.TXT", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    # What a replacement cut off by a crash leaves is the user's: neither
    # the original nor the result of that run is touched.
    Case("files left by a cut-off replacement are kept",
         {"MSG.TXT": MESSAGE, "VANTOLD.0": b"an earlier original\r\n",
          "VANTNEW.0": b"an earlier result\r\n"},
         "MSG.TXT", completed("MSG.TXT"), 0,
         {"MSG.TXT": CLEANED, "VANTOLD.0": b"an earlier original\r\n",
          "VANTNEW.0": b"an earlier result\r\n"}),
    work_file("VANTREL.TMP"),
    work_file("vantrel.tmp"),
    work_file("VanTrel.Tmp"),
    work_file(".\\VANTREL.TMP"),
    work_file("C:{HERE}\\VANTREL.TMP"),
    # DOS cuts a name to eight characters and an extension of three.
    work_file("vantrel.tmpxyz"),
    refusal("the NUL device", "NUL", "not a regular file"),
    refusal("a directory", "DIR", "not a regular file"),
]


# RUNTEST.COM's arguments, and all it must print: the arguments split at
# blanks and tabs, some printf conversions, memory that merges back when
# freed, and the new-handler called, with room, when memory runs out; it
# then ends with ERRORLEVEL 3, which the runner reports as 2 ("2 or more").
RUNTIME_ARGS = "  one   two\tthree"
RUNTIME_OUT = console("[VANTREL][one][two][three]\n"
                      "0 -1234 4294967295 beef z text%\n"
                      "two fifths in the gap: yes\n"
                      "three quarters after freeing all: yes\n"
                      "new-handler ran, 500 bytes to report with\n")
RUNTIME_STATUS = 2


def tree(root, prefix=""):
    """Every file (its bytes) and directory (None) below `root`, each name
    after `prefix`."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            found[prefix + os.path.relpath(os.path.join(directory, name), root)
                  .replace(os.sep, "/")] = None
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[prefix + os.path.relpath(path, root)
                      .replace(os.sep, "/")] = f.read()
    return found


def shown(value):
    if value is None:
        return "a directory"
    return "%d bytes %r" % (len(value), value[:60])


def differences(expected, found):
    lines = []
    for name in sorted(set(expected) | set(found)):
        if name not in found:
            lines.append("  %s is missing" % name)
        elif name not in expected:
            lines.append("  %s was left: %s" % (name, shown(found[name])))
        elif expected[name] != found[name]:
            lines.append("  %s is %s, not %s" % (name, shown(found[name]),
                                                 shown(expected[name])))
    return lines


def shows(out, wanted, here):
    """Whether `out` is the output `wanted`: all of it, or its start and
    end."""
    if isinstance(wanted, tuple):
        start, end = (part.replace(b"{HERE}", here.encode()) for part in wanted)
        return (len(out) > len(start) + len(end) and out.startswith(start)
                and out.endswith(end))
    return out == wanted.replace(b"{HERE}", here.encode())


def prepare(drives, index, case):
    """Lays out the case's directories on C: and D:; returns its DOS path
    and command."""
    here = "\\T%d" % index
    for drive in drives.values():
        os.mkdir(os.path.join(drive, "T%d" % index))
    for name, content in sorted(case.before.items()):
        letter, name = name.split(":/") if ":/" in name else ("C", name)
        path = os.path.join(drives[letter], "T%d" % index, *name.split("/"))
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(content)
    directory = here + ("\\" + case.cwd if case.cwd else "")
    command = ("C:\\VANTREL.COM " + case.args).rstrip().replace("{HERE}", here)
    return directory, command


def main():
    binaries = (sys.argv[2:] + ["", ""])[:2]
    if not all(binaries) or not all(map(os.path.exists, binaries)):
        skip("VANTREL.COM was not built: g++ cannot make 16-bit code here "
             "(install g++-multilib)")
    if not dosbox.available():
        skip("dosbox is not installed")

    failures = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-dos-") as scratch:
        drives = {"C": os.path.join(scratch, "c"),
                  "D": os.path.join(scratch, "d")}
        for drive in drives.values():
            os.mkdir(drive)
        shutil.copy(binaries[0], os.path.join(drives["C"], "VANTREL.COM"))
        shutil.copy(binaries[1], os.path.join(drives["C"], "RUNTEST.COM"))
        runs = [prepare(drives, i, case) for i, case in enumerate(CASES)]
        runs.append(("\\", "C:\\RUNTEST.COM " + RUNTIME_ARGS))
        outcomes = dosbox.run(drives["C"], runs, read_only=drives["D"])

        if outcomes[-1] == (RUNTIME_OUT, RUNTIME_STATUS):
            print("ok: the DOS runtime alone")
        else:
            failures += 1
            print("FAILED: the DOS runtime alone\n  %r\n  wanted %r"
                  % (outcomes[-1], (RUNTIME_OUT, RUNTIME_STATUS)))
        for i, (case, outcome) in enumerate(zip(CASES, outcomes)):
            here = "\\T%d" % i
            problems = []
            if outcome is None:
                problems.append("  the run never ended")
            else:
                out, status = outcome
                if not shows(out, case.out, here):
                    problems.append("  output %r\n  wanted %r" % (out, case.out))
                if status != case.status:
                    problems.append("  ERRORLEVEL %d, wanted %d"
                                    % (status, case.status))
            found = tree(os.path.join(drives["C"], "T%d" % i))
            found.update(tree(os.path.join(drives["D"], "T%d" % i), "D:/"))
            problems += differences(case.after, found)
            if problems:
                failures += 1
                print("FAILED: " + case.description)
                print("\n".join(problems))
            else:
                print("ok: " + case.description)
    print("%d of %d cases failed" % (failures, len(CASES) + 1))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

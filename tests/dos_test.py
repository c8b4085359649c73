#!/usr/bin/env python3
"""VANTREL.COM in DOSBox: exact console output, ERRORLEVEL, resulting bytes,
and every name left in the case's directories afterwards.

Each case has a directory of its own on C: (T0, T1, ...) and all cases run
in one DOSBox session, which takes about a second.  DOS names are 8.3 and
DOSBox gives the files it makes names in capitals, so the cases use them.

It also runs RUNTEST.COM, the DOS runtime's own test, in the same session,
and runs VANTREL.COM under FAULTRUN.COM, which raises a disk error at a
chosen call, or presses Ctrl+C right after one.

Usage: dos_test.py VERSION VANTREL.COM RUNTEST.COM FAULTRUN.COM
       (empty paths when not built)

VERSION is the version the program was built with, which its usage text
shows.
"""

import os
import shutil
import sys
import tempfile
import time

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
# Larger than the DOS program's buffers of 4 KiB, several times over.
LARGE = message(40 * 1024)


# Every file a case lays out was last written at this moment, which DOS
# keeps as a date and a time, two seconds apart.
WRITTEN = time.mktime((2026, 12, 23, 7, 12, 0, 0, 0, -1))


def dos_time(moment):
    t = time.localtime(moment)
    date = (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday
    return date << 16 | t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2


def record(name, original, result, order=1):
    """The record of a replacement of `name` whose files were laid out by
    a case: the original's and the result's size and time."""
    return b"VANTREL %d\r\n%s %d %d %d %d\r\n" % (
        order, name.encode(), len(original), dos_time(WRITTEN), len(result),
        dos_time(WRITTEN))


# A replacement begun: what its record holds before the new content is
# complete.
BEGUN = b"VANTREL 1\r\n"
A_OTHER = MESSAGE.replace(b"Swap meet", b"Net meets")
A_OTHER_CLEANED = clean(A_OTHER)


def cannot_tell(path, number, ending="is unchanged", directory=""):
    """A recovery that finds the target made again since a cut: it keeps
    the cut-off run's files, and names them."""
    name = lambda part: directory + part + str(number)
    return console(
        "\n\nUnable to finish an earlier replacement of %s: a run on it was "
        "cut off, and it was made again since; this run cannot tell which "
        "message is newer, and keeps both: look at the files below, and "
        "move them away\n"
        "Left behind: %s, the result of a run that was cut off\n"
        "Left behind: %s, the message as that run found it\n"
        "Left behind: %s, that run's record\n"
        "%s %s\nProgram terminated\n\n"
        % (path, name("VANTNEW."), name("VANTOLD."), name("VANTREC."),
           path, ending))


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


def refused_after_title(path, reason):
    """A refusal that comes once the run has its turn, after the title."""
    return title(path) + refused(path, reason)


class Case:
    """One run: `before` is the case directory's tree (a path with "/" to
    its bytes, or None for a directory; a path that starts with "D:/" lies
    in the case's directory on the read-only drive D:), `cwd` where the run
    starts in it, and `args` its arguments, in which {HERE} is the case
    directory's DOS path.  `out` is the whole output, or a pair of its
    start and end where the system's reason lies between.  `after` is the
    whole tree the run must leave; None: as before.  `version`, when
    given, is the DOS version the run sees ("3 20" for 3.20); `fault`,
    when given, is FAULTRUN.COM's ACTION WHICH CALLS, under which the run
    is made."""

    def __init__(self, description, before, args, out, status, after=None,
                 cwd="", version=None, fault=None):
        self.description = description
        self.before = before
        self.args = args
        self.out = out
        self.status = status
        self.after = before if after is None else after
        self.cwd = cwd
        self.version = version
        self.fault = fault


def refusal(description, argument, reason, out=refused):
    return Case(description, {"MSG.TXT": MESSAGE, "VANTREL.TMP": MESSAGE,
                              "DIR": None},
                argument, out(argument, reason), 1)


# The work file is found to be the target once the run has its turn, after
# the title.
def work_file(argument):
    return refusal("the work file as " + argument, argument,
                   "it is the work file", refused_after_title)


def own_name(name):
    return Case("the tool's own name " + name + " as target",
                {name.upper(): MESSAGE}, name, console(
                    "\n\nUnable to finish an earlier replacement of %s: it may "
                    "be part of one, for this tool names its own files so; it "
                    "never cleans such a file: give it another name\n"
                    "%s is unchanged\nProgram terminated\n\n" % (name, name)),
                1)


def dos_version(version, out, status, after):
    return Case("DOS " + version.replace(" ", "."), {"MSG.TXT": MESSAGE},
                "MSG.TXT", out, status, after, version=version)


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
             "\n\nUnable to create vantrel.tmp: File exists\n"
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
    # New content whose record was begun is a partial copy, whose
    # replacement never renamed anything: it goes.  A file the tool cannot
    # prove its own stays, and its number is not taken.
    Case("a partial copy goes; a VANTNEW.n or VANTOLD.n without a record "
         "stays",
         {"MSG.TXT": MESSAGE, "VANTOLD.0": b"not a replacement's\r\n",
          "VANTNEW.1": b"mine\r\n", "VANTNEW.2": b"cut off while cop",
          "VANTREC.2": BEGUN},
         "MSG.TXT", completed("MSG.TXT"), 0,
         {"MSG.TXT": CLEANED, "VANTOLD.0": b"not a replacement's\r\n",
          "VANTNEW.1": b"mine\r\n"}),
    Case("a record cut off in its first line goes with its copy",
         {"MSG.TXT": MESSAGE, "VANTNEW.0": b"\r\nFrom", "VANTREC.0": b"VANT"},
         "MSG.TXT", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    # What runs cut off by power cuts left: the record tells which
    # replacement was for this target and that its new file is complete.
    Case("a cut-off replacement is finished: the result takes the target's "
         "name, and is not cleaned again",
         {"VANTNEW.1": CLEANED, "VANTOLD.1": MESSAGE,
          "VANTREC.1": record("MSG.TXT", MESSAGE, CLEANED)},
         "MSG.TXT", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    Case("a cut-off replacement without its new file: the original back",
         {"VANTREC.4": record("MSG.TXT", MESSAGE, CLEANED),
          "VANTOLD.4": MESSAGE},
         "msg.txt", completed("msg.txt"), 0, {"MSG.TXT": CLEANED}),
    Case("a cut-off replacement that had not renamed the target is undone",
         {"MSG.TXT": MESSAGE, "VANTNEW.2": CLEANED,
          "VANTREC.2": record("MSG.TXT", MESSAGE, CLEANED)},
         "MSG.TXT", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    Case("a record whose second line was cut off goes with its copy",
         {"MSG.TXT": MESSAGE, "VANTNEW.0": CLEANED,
          "VANTREC.0": BEGUN + b"MSG.TXT 180"},
         "MSG.TXT", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    # A power cut in the last step, where the disk had room for the kept
    # bytes once and may have lost the original's clusters: the run ends
    # without cleaning the result again, which would change nothing.
    Case("a result in place with its record left: the run is complete",
         {"MSG.TXT": CLEANED, "VANTREC.0": record("MSG.TXT", MESSAGE, CLEANED)},
         "MSG.TXT", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    Case("the files of another message's cut-off replacement stay, and "
         "their number is skipped",
         {"MSG.TXT": MESSAGE, "VANTNEW.0": CLEANED,
          "VANTREC.0": record("OTHER.TXT", MESSAGE, CLEANED),
          "VANTOLD.0": MESSAGE},
         "MSG.TXT", completed("MSG.TXT"), 0,
         {"MSG.TXT": CLEANED, "VANTNEW.0": CLEANED,
          "VANTREC.0": record("OTHER.TXT", MESSAGE, CLEANED),
          "VANTOLD.0": MESSAGE}),
    Case("a message whose name is missing is found again through its record",
         {"WORK": None, "OTHER": None, "OTHER/VANTNEW.3": CLEANED,
          "OTHER/VANTREC.3": record("MSG.TXT", MESSAGE, CLEANED),
          "OTHER/VANTOLD.3": MESSAGE},
         "..\\OTHER\\MSG.TXT", completed("..\\OTHER\\MSG.TXT"), 0,
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": CLEANED}, cwd="WORK"),
    # Two replacements of one name cut off, the user having made the
    # message again in between: the newer, by its record's order, not by
    # its number, takes the name; the older cannot be told superseded.
    Case("two cut-off replacements of one name: the newer is put back, the "
         "older kept and named",
         {"VANTNEW.0": CLEANED, "VANTOLD.0": MESSAGE,
          "VANTREC.0": record("MSG.TXT", MESSAGE, CLEANED, 2),
          "VANTNEW.1": A_OTHER_CLEANED, "VANTOLD.1": A_OTHER,
          "VANTREC.1": record("MSG.TXT", A_OTHER, A_OTHER_CLEANED, 1)},
         "MSG.TXT", cannot_tell("MSG.TXT", 1, "holds the result"), 1,
         {"MSG.TXT": CLEANED, "VANTNEW.1": A_OTHER_CLEANED,
          "VANTOLD.1": A_OTHER,
          "VANTREC.1": record("MSG.TXT", A_OTHER, A_OTHER_CLEANED, 1)}),
    Case("a target made again after a cut between the renames: nothing goes",
         {"MSG.TXT": A_OTHER, "VANTNEW.0": CLEANED, "VANTOLD.0": MESSAGE,
          "VANTREC.0": record("MSG.TXT", MESSAGE, CLEANED)},
         "MSG.TXT", cannot_tell("MSG.TXT", 0), 1),
    Case("a target made again after a cut in the last step: the original "
         "stays",
         {"MSG.TXT": A_OTHER, "VANTOLD.0": MESSAGE,
          "VANTREC.0": record("MSG.TXT", MESSAGE, CLEANED)},
         "MSG.TXT", console(
             "\n\nUnable to finish an earlier replacement of MSG.TXT: a run "
             "on it was cut off, and it was made again since; this run cannot "
             "tell which message is newer, and keeps both: look at the files "
             "below, and move them away\n"
             "Left behind: VANTOLD.0, the message as that run found it\n"
             "Left behind: VANTREC.0, that run's record\n"
             "MSG.TXT is unchanged\nProgram terminated\n\n"), 1),
    # The tool's own names: never a target, and never taken from a file
    # that is not the tool's.
    own_name("VANTNEW.0"),
    own_name("vantold.12"),
    own_name("VANTREC.999"),
    Case("a name like the tool's but with a leading zero is cleaned",
         {"VANTNEW.01": MESSAGE}, "VANTNEW.01", completed("VANTNEW.01"), 0,
         {"VANTNEW.01": CLEANED}),
    Case("files named like the tool's that it did not make stay, beside the "
         "target and in the current directory",
         {"WORK": None, "WORK/VANTNEW.0": b"mine\r\n",
          "WORK/VANTREC.1": b"notes", "WORK/VANTNEW.1": b"more\r\n",
          "OTHER": None, "OTHER/MSG.TXT": MESSAGE,
          "OTHER/VANTNEW.0": b"mine\r\n", "OTHER/VANTREC.0": b"MSG.TXT\r\n",
          "OTHER/VANTREC.01": BEGUN, "OTHER/VANTNEW.01": b"x"},
         "..\\OTHER\\MSG.TXT", completed("..\\OTHER\\MSG.TXT"), 0,
         {"WORK": None, "WORK/VANTNEW.0": b"mine\r\n",
          "WORK/VANTREC.1": b"notes", "WORK/VANTNEW.1": b"more\r\n",
          "OTHER": None, "OTHER/MSG.TXT": CLEANED,
          "OTHER/VANTNEW.0": b"mine\r\n", "OTHER/VANTREC.0": b"MSG.TXT\r\n",
          "OTHER/VANTREC.01": BEGUN, "OTHER/VANTNEW.01": b"x"}, cwd="WORK"),
    Case("directories named like the tool's files are passed by",
         {"WORK": None, "WORK/VANTNEW.0": None, "WORK/VANTNEW.1": None,
          "OTHER": None, "OTHER/MSG.TXT": MESSAGE, "OTHER/VANTREC.0": None,
          "OTHER/VANTNEW.1": None},
         "..\\OTHER\\MSG.TXT", completed("..\\OTHER\\MSG.TXT"), 0,
         {"WORK": None, "WORK/VANTNEW.0": None, "WORK/VANTNEW.1": None,
          "OTHER": None, "OTHER/MSG.TXT": CLEANED, "OTHER/VANTREC.0": None,
          "OTHER/VANTNEW.1": None}, cwd="WORK"),
    # A file set aside under the name of new content, its run cut off
    # before it could look at it, gets its name back; a work file's is
    # then stale, and goes.
    Case("a file set aside gets its name back",
         {"WORK": None, "WORK/VANTNEW.0": b"stale\r\n",
          "WORK/VANTREC.0": BEGUN + b"<VANTREL.TMP\r\n",
          "OTHER": None, "OTHER/MSG.TXT": MESSAGE},
         "..\\OTHER\\MSG.TXT", completed("..\\OTHER\\MSG.TXT"), 0,
         {"WORK": None, "OTHER": None, "OTHER/MSG.TXT": CLEANED}, cwd="WORK"),
    Case("a file set aside whose name another file took stays, named",
         {"VANTNEW.0": b"set aside\r\n", "VANTREL.TMP": b"came since\r\n",
          "VANTREC.0": BEGUN + b"<NOTES.TXT\r\n", "NOTES.TXT": b"came\r\n",
          "MSG.TXT": MESSAGE},
         "MSG.TXT", console(
             "\n\nUnable to finish an earlier replacement of MSG.TXT: a file "
             "set aside under the name below cannot have its name back, which "
             "another file has taken\n"
             "Left behind: VANTNEW.0, the result of a run that was cut off\n"
             "Left behind: VANTREC.0, that run's record\n"
             "MSG.TXT is unchanged\nProgram terminated\n\n"), 1),
    # More replacements pending than any fixed table would hold, and the
    # numbers below 100 all taken.
    Case("the replacement after 40 pending ones of other messages is finished",
         dict([("VANTREC.%d" % n, record("X%d.TXT" % n, MESSAGE, CLEANED))
               for n in range(40)] +
              [("VANTNEW.40", CLEANED), ("VANTOLD.40", MESSAGE),
               ("VANTREC.40", record("MSG.TXT", MESSAGE, CLEANED))]),
         "MSG.TXT", completed("MSG.TXT"), 0,
         dict([("VANTREC.%d" % n, record("X%d.TXT" % n, MESSAGE, CLEANED))
               for n in range(40)] + [("MSG.TXT", CLEANED)])),
    Case("VANTOLD.0 to VANTOLD.99 present: the run takes number 100",
         dict([("VANTOLD.%d" % n, b"") for n in range(100)] +
              [("MSG.TXT", MESSAGE)]),
         "MSG.TXT", completed("MSG.TXT"), 0,
         dict([("VANTOLD.%d" % n, b"") for n in range(100)] +
              [("MSG.TXT", CLEANED)])),
    work_file("VANTREL.TMP"),
    work_file("vantrel.tmp"),
    work_file("VanTrel.Tmp"),
    work_file(".\\VANTREL.TMP"),
    work_file("C:{HERE}\\VANTREL.TMP"),
    # E: is C: again, as a second network mapping of one directory is.
    work_file("E:{HERE}\\VANTREL.TMP"),
    # DOS cuts a name to eight characters and an extension of three.
    work_file("vantrel.tmpxyz"),
    refusal("the NUL device", "NUL", "not a regular file"),
    refusal("a directory", "DIR", "not a regular file"),
    # The commit of a file needs DOS 3.3; an older DOS is refused before
    # anything is opened.
    dos_version("3 20", console("VANTREL needs DOS 3.3 or later\n"), 1,
                None),
    dos_version("2 11", console("VANTREL needs DOS 3.3 or later\n"), 1,
                None),
    dos_version("3 30", completed("MSG.TXT"), 0, {"MSG.TXT": CLEANED}),
    # The disk error at the target's open is answered by the run's own
    # handler, never by the shell's, which would ask the user and wait;
    # and DOS puts the shell's handlers back when the run ends.
    Case("a disk error at the first open fails the run without asking",
         {"MSG.TXT": MESSAGE}, "MSG.TXT",
         located_not("MSG.TXT") + console(
             "user asked: no\nan answer other than fail: no\n"
             "INT 23h and 24h put back: yes\n"), 1, fault="D 1 3D"),
    # Ctrl+C as the result takes the message's name (the third rename: the
    # first puts the work file beside the message, the second gives the
    # original a name of its own): the run ends at its next step, with its
    # message, which says where the message is.
    Case("Ctrl+C right after the rename says the target holds the result",
         {"MSG.TXT": MESSAGE}, "MSG.TXT",
         (title("MSG.TXT") + console("\n\nUnable to "),
          console(": Interrupted by Ctrl+C or Ctrl+Break\n"
                  "MSG.TXT holds the result\nProgram terminated\n\n"
                  "user asked: no\nan answer other than fail: no\n"
                  "INT 23h and 24h put back: yes\n")),
         1, {"MSG.TXT": CLEANED}, fault="B 3 56"),
    # Ctrl+C in the last steps, which are held: the twelfth flush of every
    # buffer follows the record's deletion, and the run's next step, the
    # flush of the target's directory, meets the key; the thirteenth is
    # that flush itself, after which no step can stop the run, which
    # completes.
    # Either way the run says one thing, and its ERRORLEVEL agrees.
    Case("Ctrl+C as the replacement ends: the run fails, saying the target "
         "holds the result",
         {"MSG.TXT": MESSAGE}, "MSG.TXT",
         title("MSG.TXT") + console(
             "\n\nUnable to flush the directory of MSG.TXT: Interrupted by "
             "Ctrl+C or Ctrl+Break\n"
             "MSG.TXT holds the result\nProgram terminated\n\n"
             "user asked: no\nan answer other than fail: no\n"
             "INT 23h and 24h put back: yes\n"),
         1, {"MSG.TXT": CLEANED}, fault="B 12 0D"),
    Case("Ctrl+C after the last step that could stop the run: it completes",
         {"MSG.TXT": MESSAGE}, "MSG.TXT",
         completed("MSG.TXT") + console(
             "user asked: no\nan answer other than fail: no\n"
             "INT 23h and 24h put back: yes\n"),
         0, {"MSG.TXT": CLEANED}, fault="B 13 0D"),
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


def run_problems(case, outcome, here):
    """How the run's `outcome` (its output and ERRORLEVEL, or None) differs
    from what `case` wants, in the case directory `here`."""
    if outcome is None:
        return ["  the run never ended"]
    out, status = outcome
    problems = []
    if not shows(out, case.out, here):
        problems.append("  output %r\n  wanted %r" % (out, case.out))
    if status != case.status:
        problems.append("  ERRORLEVEL %d, wanted %d" % (status, case.status))
    return problems


def report(case, problems):
    """Says how the case went; 1 when it failed."""
    if not problems:
        print("ok: " + case.description)
        return 0
    print("FAILED: " + case.description)
    print("\n".join(problems))
    return 1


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
            os.utime(path, (WRITTEN, WRITTEN))
    directory = here + ("\\" + case.cwd if case.cwd else "")
    command = ("C:\\VANTREL.COM " + case.args).rstrip()
    if case.fault:
        command = "C:\\FAULTRUN.COM - %s %s" % (case.fault, command)
    command = command.replace("{HERE}", here)
    return directory, command


def built_programs(what, arguments, count=2):
    """The `count` DOS programs named in `arguments`; the test is skipped
    where they were not built (`what` says which) or DOSBox is missing."""
    binaries = (arguments + [""] * count)[:count]
    if not all(binaries) or not all(map(os.path.exists, binaries)):
        skip(what + " was not built: g++ cannot make 16-bit code here "
             "(install g++-multilib)")
    if not dosbox.available():
        skip("dosbox is not installed")
    return binaries


def main():
    binaries = built_programs("VANTREL.COM, RUNTEST.COM or FAULTRUN.COM",
                              sys.argv[2:], 3)

    failures = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-dos-") as scratch:
        drives = {"C": os.path.join(scratch, "c"),
                  "D": os.path.join(scratch, "d")}
        for drive in drives.values():
            os.mkdir(drive)
        shutil.copy(binaries[0], os.path.join(drives["C"], "VANTREL.COM"))
        shutil.copy(binaries[1], os.path.join(drives["C"], "RUNTEST.COM"))
        shutil.copy(binaries[2], os.path.join(drives["C"], "FAULTRUN.COM"))
        runs, steps = [], []
        for i, case in enumerate(CASES):
            if case.version:
                runs.append(("\\", "VER SET " + case.version))
            steps.append(len(runs))
            runs.append(prepare(drives, i, case))
            if case.version:
                runs.append(("\\", "VER SET 5 0"))
        runs.append(("\\", "C:\\RUNTEST.COM " + RUNTIME_ARGS))
        outcomes = dosbox.run(drives["C"], runs, read_only=drives["D"])

        if outcomes[-1] == (RUNTIME_OUT, RUNTIME_STATUS):
            print("ok: the DOS runtime alone")
        else:
            failures += 1
            print("FAILED: the DOS runtime alone\n  %r\n  wanted %r"
                  % (outcomes[-1], (RUNTIME_OUT, RUNTIME_STATUS)))
        for i, case in enumerate(CASES):
            problems = run_problems(case, outcomes[steps[i]], "\\T%d" % i)
            found = tree(os.path.join(drives["C"], "T%d" % i))
            found.update(tree(os.path.join(drives["D"], "T%d" % i), "D:/"))
            problems += differences(case.after, found)
            failures += report(case, problems)
    print("%d of %d cases failed" % (failures, len(CASES) + 1))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

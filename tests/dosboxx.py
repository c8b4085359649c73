"""Runs DOS commands in DOSBox-X, the WebAssembly build that the npm
package "emulators" ships, headless under Node, as dosbox.py runs them in
DOSBox, with the same results.  Its DOS keeps file attributes, which
DOSBox ignores.  What each command writes is taken from the console, where
a line of its own marks the start of each run and its ERRORLEVEL: the
emulator fails now and then after a program whose output went to a file.

The package is installed with npm into a directory of the build (see
tests/dosboxx/package.json); its path comes from VANTREL_DOSBOXX.
"""

import os
import re
import shutil
import subprocess

import dosbox

HERE = os.path.dirname(os.path.abspath(__file__))


def package_dir():
    return os.environ.get("VANTREL_DOSBOXX", "")


def available():
    return (shutil.which("node") is not None and
            os.path.isdir(os.path.join(package_dir(), "node_modules",
                                       "emulators")))


MARK = "@@VANTREL-RUN"


def batch_lines(runs):
    """The batch file: each run between a line that marks its start and
    one that gives its ERRORLEVEL (0, 1, or 2 for anything higher)."""
    lines = ["@ECHO OFF"]
    for i, (directory, command) in enumerate(runs):
        lines += ["CD " + directory, "ECHO %s %d" % (MARK, i), command]
        for level in (2, 1):
            lines.append("IF ERRORLEVEL %d GOTO L%d_%d" % (level, i, level))
        for level in (0, 1, 2):
            lines += [":L%d_%d" % (i, level),
                      "ECHO %s %d END %d" % (MARK, i, level),
                      "GOTO E%d" % i]
        lines.append(":E%d" % i)
    lines.append("CD \\")
    return "\r\n".join(lines) + "\r\n"


def outcomes(console, count):
    """Each run's output and ERRORLEVEL from the console text, or None for
    a run that never ended."""
    found = []
    for i in range(count):
        start = b"%s %d\r\n" % (MARK.encode(), i)
        end = re.search(rb"%s %d END (\d)\r\n" % (MARK.encode(), i), console)
        begin = console.find(start)
        if begin == -1 or end is None:
            found.append(None)
        else:
            found.append((console[begin + len(start):end.start()],
                          int(end.group(1))))
    return found


# How many sessions in a row may end in the emulator's own failure before
# the test gives up: each such session proves nothing either way, and at
# one in two (a heavily loaded machine) twenty in a row come once in a
# million.
SESSION_TRIES = 20


def run(drive, runs, timeout=180, options=()):
    """Runs each (directory, command) of `runs` in one session with the
    host directory `drive` as C:; returns what dosbox.run() returns.
    `options` are run.mjs's (the processor, a Ctrl+C to press).  A session
    in which the emulator itself failed (status 3) left the directory as it
    was, and runs again, up to SESSION_TRIES times in all.  Its failures
    come at no fixed point of a session and far more often on a loaded
    machine: with ten of these tests side by side, 13 of about 130 sessions
    failed, and a loaded suite has seen five fail in a row."""
    with open(os.path.join(drive, dosbox.BATCH), "w", newline="") as f:
        f.write(batch_lines(runs))
    for attempt in range(SESSION_TRIES):
        try:
            session = subprocess.run(
                ["node", os.path.join(HERE, "dosboxx", "run.mjs"),
                 package_dir(), drive, dosbox.BATCH, str(timeout)] +
                list(options),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                timeout=timeout + 60)
            status = session.returncode
        except subprocess.TimeoutExpired:
            status = 1
        if status != 3:
            break
    if status == 3:
        raise RuntimeError("DOSBox-X failed in %d sessions in a row"
                           % SESSION_TRIES)
    if status != 0:
        raise TimeoutError("DOSBox-X did not finish within %d seconds"
                           % timeout)
    os.remove(os.path.join(drive, dosbox.BATCH))
    return outcomes(session.stdout, len(runs))

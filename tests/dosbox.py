"""Runs DOS commands in DOSBox, without a display or sound, and brings back
what each wrote to standard output and the ERRORLEVEL it ended with.

All commands of one call run in one DOSBox session, from a batch file, each
in a directory of its own on C:, which is a directory of this machine.
DOSBox's shell opens the file of a redirection even on a line whose IF is
false, so the batch file branches with GOTO, and each ERRORLEVEL file is
written on a line of its own.

Run alone, it runs one command:  dosbox.py DIRECTORY COMMAND...
"""

import os
import shutil
import subprocess
import sys
import tempfile

CONFIG = """\
[sdl]
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[midi]
mpu401=none
"""

# Where the batch file and what it brings back lie, on C:.
BATCH = "VRUNALL.BAT"
RESULTS = "VRESULTS"


def available():
    return shutil.which("dosbox") is not None


def batch_lines(runs, results="C:\\" + RESULTS):
    """The batch file: for run i, its output goes to `results`\\i.OUT and
    its ERRORLEVEL (0, 1, or 2 for anything higher) to `results`\\i.ERR.
    A directory with a drive ("A:\\") makes that drive the current one for
    the run; `results`' drive is the current one between runs."""
    lines = ["@ECHO OFF"]
    for i, (directory, command) in enumerate(runs):
        out = "%s\\%d" % (results, i)
        drive, directory = (directory.split(":", 1) if ":" in directory
                            else ("C", directory))
        lines += [
            drive + ":",
            "CD " + directory,
            "%s > %s.OUT" % (command, out),
            "IF ERRORLEVEL 2 GOTO H%d" % i,
            "IF ERRORLEVEL 1 GOTO O%d" % i,
            "ECHO 0>%s.ERR" % out,
            "GOTO E%d" % i,
            ":O%d" % i,
            "ECHO 1>%s.ERR" % out,
            "GOTO E%d" % i,
            ":H%d" % i,
            "ECHO 2>%s.ERR" % out,
            ":E%d" % i,
            results[:2],
        ]
    lines.append("EXIT")
    return "\r\n".join(lines) + "\r\n"


def run(drive, runs, timeout=120, read_only=None, second=None, setup=()):
    """Runs each (directory, command) of `runs` in one session, with the
    host directory `drive` as C:, and as E: the host directory `second`,
    another drive, or when not given C:'s directory again, as a second
    mapping of one network directory would show it; when given, the host
    directory `read_only` is D:, a CD-ROM drive, which no program can
    write.  `setup` are DOSBox commands run first (IMGMOUNT).  Returns,
    for each, the bytes of its standard output and its ERRORLEVEL (2
    standing for 2 and above), or None for a run that never ended.  Raises
    TimeoutError when the session took longer than `timeout` seconds."""
    results = os.path.join(drive, RESULTS)
    os.mkdir(results)
    with open(os.path.join(drive, BATCH), "w", newline="") as f:
        f.write(batch_lines(runs))

    # DOSBox writes a configuration file to the home directory; it gets one
    # of its own.
    with tempfile.TemporaryDirectory(prefix="vantrel-dosbox-") as home:
        config = os.path.join(home, "dosbox.conf")
        with open(config, "w") as f:
            f.write(CONFIG)
        env = dict(os.environ, HOME=home, SDL_VIDEODRIVER="dummy",
                   SDL_AUDIODRIVER="dummy")
        mounts = ["-c", "mount c \"%s\"" % drive,
                  "-c", "mount e \"%s\"" % (drive if second is None
                                             else second)]
        if read_only is not None:
            mounts += ["-c", "mount d \"%s\" -t cdrom" % read_only]
        for command in setup:
            mounts += ["-c", command]
        try:
            subprocess.run(["dosbox", "-conf", config] + mounts +
                           ["-c", "c:", "-c", BATCH],
                           stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env,
                           timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError("DOSBox did not finish within %d seconds"
                               % timeout)

    outcomes = []
    for i in range(len(runs)):
        out = os.path.join(results, "%d.OUT" % i)
        level = os.path.join(results, "%d.ERR" % i)
        if not os.path.exists(level):
            outcomes.append(None)
            continue
        with open(out, "rb") as f:
            output = f.read()
        with open(level, "rb") as f:
            outcomes.append((output, int(f.read().strip())))
    os.remove(os.path.join(drive, BATCH))
    shutil.rmtree(results)
    return outcomes


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: dosbox.py DIRECTORY COMMAND...")
    outcome = run(os.path.abspath(sys.argv[1]), [("\\", " ".join(sys.argv[2:]))])[0]
    if outcome is None:
        sys.exit("the command never ended")
    sys.stdout.buffer.write(outcome[0])
    sys.exit(outcome[1])


if __name__ == "__main__":
    main()

"""What the fault tests share: a model of the piece rule, sample messages,
running the built binary, reading strace output, and skipping."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

PIECE_MAX = 79
WORK_FILE = "vantrel.tmp"
SKIP = 77


def clean(data):
    """The bytes the tool keeps: every piece without "R:" before its first
    NUL.  A piece ends after a line feed or after 79 bytes."""
    kept = bytearray()
    start = 0
    while start < len(data):
        end = min(start + PIECE_MAX, len(data))
        line_feed = data.find(b"\n", start, end)
        if line_feed != -1:
            end = line_feed + 1
        piece = data[start:end]
        if b"R:" not in piece.split(b"\0", 1)[0]:
            kept += piece
        start = end
    return bytes(kept)


def message(size, tag="A"):
    """A message of at least `size` bytes with routing lines, long lines,
    a mark beyond the first piece, CR LF and raw bytes; `tag` makes the
    content of one message differ from another's."""
    t = tag.encode()
    block = 0
    parts = []
    total = 0
    while total < size:
        n = b"%06d" % block
        part = (b"R:261221/" + n + b"Z @:N0BBS.#NCA.CA.USA.NOAM #:" + t +
                b"\r\n" +
                b"R:261221/" + n + b"Z @:N1XYZ.#WNY.NY.USA.NOAM\r\n" +
                b"From: N9TEST@N0BBS " + t + n + b"\r\n" +
                b"Net moves to 19:30 local time.\r\n" +
                b"x" * 100 + b"R: in the second piece " + t + b"\n" +
                b"y" * 78 + b"R:split over the bound\n" +
                b"raw \x1a\0R: after a NUL\r\n" +
                b"73 de N9TEST " + n + b"\n")
        parts.append(part)
        total += len(part)
        block += 1
    return b"".join(parts)


def completed_text(argument):
    return ("\n\nVANTREL written by N0CALL@N0BBS\nProcessing file : " +
            argument + "\n\nWork now complete\n\n").encode()


def skip(reason):
    """Skips the test, or fails it where every test must run."""
    if os.environ.get("VANTREL_REQUIRE_ALL") == "1":
        print("FAILED: required to run here, but " + reason)
        sys.exit(1)
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


def need_strace():
    if shutil.which("strace") is None:
        skip("strace is not installed")
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"],
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        skip("strace cannot trace here (ptrace is not allowed)")


def run_env():
    """The tool's environment: English system messages, and sanitizer
    runtimes that cannot work under a tracer told to stay quiet."""
    env = dict(os.environ, LC_ALL="C")
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    return env


def run(command, cwd, timeout=120):
    return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=run_env(), timeout=timeout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def scratch():
    """A fresh directory for one test, removed afterwards."""
    return tempfile.TemporaryDirectory(prefix="vantrel-faults-")


def empty_directory(path):
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


CALL_LINE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|0x[0-9a-f]+|\?)")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def read_trace(path):
    """The calls in a strace output file, as (name, arguments, result,
    quoted strings among the arguments)."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL_LINE.match(line)
            if m is None:
                continue
            name, arguments, result = m.groups()
            value = int(result, 0) if result != "?" else None
            calls.append((name, arguments, value, QUOTED.findall(arguments)))
    return calls


def first_number(arguments):
    return int(arguments.split(",", 1)[0], 0)


class Layout:
    """A run's current directory work/, and the target's directory box/
    holding msg.txt, which the run names as ../box/msg.txt."""

    def __init__(self, root):
        self.work = os.path.join(root, "work")
        self.box = os.path.join(root, "box")
        self.target = os.path.join(self.box, "msg.txt")
        self.argument = "../box/msg.txt"
        self.trace = os.path.join(root, "trace")
        os.mkdir(self.work)
        os.mkdir(self.box)

    def reset(self, content):
        empty_directory(self.work)
        empty_directory(self.box)
        write(self.target, content)

    def resolve(self, path):
        """A path as the run names it, from the test's side."""
        return os.path.normpath(os.path.join(self.work, path))

    def leftovers(self):
        return (sorted(os.listdir(self.work)) +
                sorted(set(os.listdir(self.box)) - {"msg.txt"}))


STRACE = ["strace", "-qq", "-e", "trace=%file,%desc", "-o"]
OPENS = ("open", "openat", "creat")
STANDARD_OUTPUT = 1


def own_calls(calls, layout):
    """The occurrences of file-system calls that the tool itself makes, as
    (call, n) for the n-th call of that name: those on a name in the test's
    directories, on a descriptor opened from one, or on standard output.
    The loader's calls, and any that a sanitizer runtime makes, are not the
    tool's."""
    root = os.path.dirname(layout.work) + os.sep
    descriptors = {STANDARD_OUTPUT}
    seen = {}
    own = []
    for name, arguments, result, quoted in calls:
        seen[name] = seen.get(name, 0) + 1
        if arguments[:1].isdigit():
            mine = first_number(arguments) in descriptors
        else:
            mine = bool(quoted) and layout.resolve(quoted[0]).startswith(root)
        if not mine:
            continue
        own.append((name, seen[name]))
        if name in OPENS and result is not None and result >= 0:
            descriptors.add(result)
        elif name == "close":
            descriptors.discard(first_number(arguments))
    return own


def file_system_calls(binary, layout, content):
    """Runs the tool once under strace on `content`; returns the run, all
    its calls, and the tool's own file-system calls in trace order."""
    layout.reset(content)
    result = run(STRACE + [layout.trace, binary, layout.argument],
                 layout.work)
    calls = read_trace(layout.trace)
    return result, calls, own_calls(calls, layout)


class Failures:
    """Collects what went wrong, so that one run shows every fault."""

    def __init__(self):
        self.found = []
        self.checked = 0

    def check(self, ok, what):
        self.checked += 1
        if not ok:
            self.found.append(what)

    def finish(self, runs):
        for what in self.found[:40]:
            print("FAULT: " + what)
        if len(self.found) > 40:
            print("... and %d more" % (len(self.found) - 40))
        print("%d runs, %d checks, %d faults" %
              (runs, self.checked, len(self.found)))
        sys.exit(1 if self.found else 0)

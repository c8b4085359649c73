"""What the fault tests share: a model of the piece rule, sample messages,
running the built binary (as another user, or held by strace at one of
its calls), reading strace output, what a file carries besides its bytes,
and skipping."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


def title_text(argument):
    return ("\n\nVANTREL written by N0CALL@N0BBS\nProcessing file : " +
            argument + "\n\n").encode()


def completed_text(argument):
    return title_text(argument) + b"Work now complete\n\n"


WAITING = b"Waiting for another run in this directory\n"


def waited_text(argument):
    """What a run says that waited for another in its directory, then
    cleaned the file."""
    return title_text(argument) + WAITING + b"Work now complete\n\n"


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


def run(command, cwd, timeout=120, preexec=None):
    """Runs a command; `preexec` runs in the child before it starts."""
    return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=run_env(), timeout=timeout,
                          preexec_fn=preexec)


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
# A descriptor as strace -y shows it, with the path it stands for, and the
# quoted name that may follow it in a call on a directory descriptor.
DESCRIPTOR = re.compile(r'(\d+|AT_FDCWD)<([^>]*)>(?:\(deleted\))?'
                        r'(?:, "((?:[^"\\]|\\.)*)")?')


class Call:
    """One call in a trace: its name, its arguments as strace shows them,
    its result (None when it has none), the quoted strings among its
    arguments, the descriptors among them (None for the current
    directory), and the absolute paths of the files it acts on."""

    def __init__(self, name, arguments, result, cwd):
        self.name = name
        self.arguments = arguments
        self.result = result
        self.quoted = QUOTED.findall(arguments)
        self.descriptors = [None if number == "AT_FDCWD" else int(number)
                            for number, _, _ in
                            DESCRIPTOR.findall(arguments)]
        self.paths = self._paths(cwd)

    def _paths(self, cwd):
        if self.arguments.startswith('"'):
            # A call on names, taken from the current directory.
            count = 2 if self.name.startswith(("rename", "link")) else 1
            return [os.path.normpath(os.path.join(cwd, name))
                    for name in self.quoted[:count]]
        on_names = self.name.endswith(("at", "at2")) or self.name == "statx"
        paths = []
        for _, directory, name in DESCRIPTOR.findall(self.arguments):
            if on_names and name:
                paths.append(os.path.normpath(os.path.join(directory, name)))
            else:
                paths.append(directory)
        return paths


def read_trace(path, cwd):
    """The calls in a strace -y output file of a run in `cwd`."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL_LINE.match(line)
            if m is None:
                continue
            name, arguments, result = m.groups()
            value = int(result, 0) if result != "?" else None
            calls.append(Call(name, arguments, value, cwd))
    return calls


def first_number(arguments):
    return int(re.match(r"-?\d+", arguments).group(0))


class Layout:
    """A run's current directory work/, and the target's directory box/
    holding msg.txt, which the run names as ../box/msg.txt."""

    def __init__(self, root):
        self.root = root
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

    def leftovers(self):
        return (sorted(os.listdir(self.work)) +
                sorted(set(os.listdir(self.box)) - {"msg.txt"}))

    def calls(self):
        return read_trace(self.trace, self.work)


# -y shows the path behind every descriptor, so that a call on a directory
# descriptor names the file it acts on.
STRACE = ["strace", "-qq", "-y", "-e", "trace=%file,%desc", "-o"]
STANDARD_OUTPUT = 1
# strace options under which every link fails as between two file systems,
# so that the work file is copied beside the target instead of linked there;
# the two ways a run makes its result, and the options for each.
COPIED = ["-e", "inject=linkat:error=EXDEV"]
FLOWS = [("work file linked", []), ("work file copied", COPIED)]


def always_failed(call, options):
    """Whether the strace `options` fail every call named `call`."""
    return "inject=%s:" % call in " ".join(options)


def own_occurrences(calls, root):
    """The file-system calls that the tool itself makes, as (call, n, the
    call) for the n-th call of that name: those on a file below `root`, or
    on standard output.  The loader's calls, and any that a sanitizer
    runtime makes, are not the tool's."""
    inside = root + os.sep
    seen = {}
    own = []
    for call in calls:
        seen[call.name] = seen.get(call.name, 0) + 1
        on_output = (call.arguments[:1].isdigit() and
                     first_number(call.arguments) == STANDARD_OUTPUT)
        if on_output or any(p.startswith(inside) for p in call.paths):
            own.append((call.name, seen[call.name], call))
    return own


def own_calls(calls, layout):
    """The tool's own file-system calls in a layout, as (call, n)."""
    return [(name, when)
            for name, when, _ in own_occurrences(calls, layout.root)]


def traced_run(binary, layout, options=()):
    """Runs the tool once in `layout` under strace, with the strace
    `options`, which may add an injection."""
    return run(STRACE + [layout.trace] + list(options) +
               [binary, layout.argument], layout.work)


def file_system_calls(binary, layout, content, options=()):
    """Runs the tool once under strace, with the strace `options`, on
    `content`; returns the run, all its calls, and the tool's own
    file-system calls in trace order."""
    layout.reset(content)
    result = traced_run(binary, layout, options)
    calls = layout.calls()
    return result, calls, own_calls(calls, layout)


def failure_text(argument, reason_line, left=(), replaced=False):
    """What a failed run says: the reason, the files it left behind, and
    whether the target still holds the original or already the result."""
    return title_text(argument) + (
        "\n\nUnable to " + reason_line + "\n" +
        "".join("Left behind: %s\n" % name for name in left) + argument +
        (" holds the result" if replaced else " is unchanged") +
        "\nProgram terminated\n\n").encode()


def unchanged_text(argument, reason_line):
    return failure_text(argument, reason_line)


def matches(expected, actual):
    """Compares the output, where one * stands for the process number."""
    if b"*" not in expected:
        return expected == actual
    head, tail = expected.split(b"*")
    return (actual.startswith(head) and actual.endswith(tail) and
            len(actual) >= len(head) + len(tail))


def left_behind(stdout):
    """The files a failed run says it could not remove."""
    return re.findall(rb"^Left behind: (.*)$", stdout, re.MULTILINE)


def leftover_names(layout, argument):
    """How a failed run names the files it left in the layout."""
    return sorted([n.encode() for n in os.listdir(layout.work)] +
                  [(n + " beside " + argument).encode()
                   for n in set(os.listdir(layout.box)) - {"msg.txt"}])


def attributes(path):
    """Every extended attribute of a file that this process can read, the
    ACL included, as a name-to-value dictionary."""
    return {name: os.getxattr(path, name, follow_symlinks=False)
            for name in os.listxattr(path, follow_symlinks=False)}


ACL_ACCESS = "system.posix_acl_access"
NOBODY = 65534


def need_root(reason):
    if os.geteuid() != 0:
        skip(reason + " need root")


def need_tool(name, package):
    if shutil.which(name) is None:
        skip("%s is not installed (Debian package %s)" % (name, package))


def as_user(uid, gid, groups=()):
    """The command prefix that runs a command as another user."""
    need_tool("setpriv", "util-linux")
    return (["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid] +
            (["--groups=" + ",".join(str(g) for g in groups)] if groups
             else ["--clear-groups"]))


def as_nobody():
    return as_user(NOBODY, NOBODY)


def reachable_copy(binary, root):
    """A copy of the binary in `root` that an unprivileged user can run."""
    os.chmod(root, 0o755)
    tool = os.path.join(root, "vantrel")
    shutil.copy(binary, tool)
    os.chmod(tool, 0o755)
    if b"VANTREL V" not in run(as_nobody() + [tool], root).stdout:
        skip("the unprivileged user cannot run %s; set TMPDIR to a "
             "directory every user can reach" % tool)
    return tool


def delay_injection(call, when, seconds, at="enter"):
    """Holds the run for `seconds` as it enters the `when`-th call named
    `call`, or, `at` "exit", once that call is done and before it returns."""
    return "inject=%s:delay_%s=%d:when=%d" % (call, at, seconds * 1000000,
                                              when)


def held_by(inject, command, cwd, trace, call, when, at="enter"):
    """Starts `command` under strace with the injection `inject`, which
    holds it at the `when`-th call named `call` (see delay_injection);
    returns the process once it is held there, or None if it ended without
    getting there."""
    process = subprocess.Popen(
        STRACE + [trace, "-e", inject] + command, cwd=cwd,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=run_env())
    while process.poll() is None:
        if is_held(trace, call, when, at):
            return process
        time.sleep(0.001)
    return None


def held_run(command, cwd, trace, call, when, seconds, at="enter"):
    """Starts `command` under strace, held for `seconds` at the `when`-th
    call named `call`, as held_by() does."""
    return held_by(delay_injection(call, when, seconds, at), command, cwd,
                   trace, call, when, at)


def is_held(trace, call, when, at="enter"):
    """Whether the traced run waits at that call.  strace writes a call's
    name and arguments as it enters it, so a run held as it enters a call
    leaves the trace in an unfinished line of that call; it writes the
    result, marked "(DELAYED)", before a hold as the call returns, so such
    a run leaves that line last."""
    try:
        with open(trace, errors="replace") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return False
    entered = sum(1 for line in lines if line.startswith(call + "("))
    if at == "exit":
        last = lines[-2] if len(lines) > 1 and lines[-1] == "" else ""
        waiting = last.endswith("(DELAYED)")
    else:
        last = lines[-1]
        waiting = " = " not in last
    return entered == when and last.startswith(call + "(") and waiting


def race_with(call, when, start, act, at="enter"):
    """Holds a run at the `when`-th `call` (see delay_injection) and does
    `act()` while it waits.  `start()` sets the scene afresh and returns
    the run's command, current directory and trace file.  A hold too short
    for the act to come while the run waits is tried again, longer.
    Returns the finished run and what `act()` returned, or None and why
    not."""
    for seconds in (0.3, 1, 3):
        command, cwd, trace = start()
        process = held_run(command, cwd, trace, call, when, seconds, at)
        if process is None:
            return None, "the run never reached the call"
        acted = act()
        held = is_held(trace, call, when, at)
        result = finish(process)
        if held:
            return result, acted
    return None, "the run could not be held"


def tracee(process):
    """The process number of the program that strace `process` runs."""
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        return int(f.read().split()[0])


class Hold:
    """A run held under strace as it enters the `when`-th call named `call`
    until the test lets it go, with the strace `options` (injections) in
    force until then.  Under -D the tracer is a process apart and the tool
    this process's own child, so `process` is the tool itself; the hold has
    no end of its own (but an hour), and release() ends it by killing the
    tracer, which lets the run go on untraced.  A signal sent meanwhile
    waits, and the run takes it as it returns from that call, as it would
    take one sent then."""

    FOREVER = 3600

    def __init__(self, command, cwd, trace, call, when, options=(),
                 preexec=None, prefix=()):
        """`prefix` is a command that runs strace, and so the tool, in
        turn (unshare)."""
        self.trace, self.call, self.when = trace, call, when
        # A trace that an earlier hold left ends in the unfinished line of
        # the call it was held at, which must not be taken for this run's.
        if os.path.exists(trace):
            os.unlink(trace)
        inject = delay_injection(call, when, self.FOREVER)
        self.process = subprocess.Popen(
            list(prefix) + STRACE[:1] + ["-D"] + STRACE[1:] +
            [trace, "-e", inject] + list(options) + command, cwd=cwd,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=run_env(), preexec_fn=preexec)

    def held(self, timeout=120):
        """Waits until the run is held at its call, and says whether it is;
        false if it ended without getting there, or has not got there in
        `timeout` seconds (it is then killed)."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            if is_held(self.trace, self.call, self.when):
                return True
            if time.monotonic() > deadline:
                self.process.kill()
                return False
            time.sleep(0.001)
        return False

    def release(self, pid=None):
        """Lets the run go on; `pid` is the tool's process where it is not
        `process` itself (a child of a command that runs it)."""
        with open("/proc/%d/status" % (pid or self.process.pid)) as f:
            tracer = int(re.search(r"^TracerPid:\s+(\d+)", f.read(),
                                   re.MULTILINE).group(1))
        # 0 would be this process's own group.
        if tracer != 0:
            os.kill(tracer, signal.SIGKILL)

    def finish(self):
        return finish(self.process)


def finish(process):
    out, err = process.communicate(timeout=120)
    return subprocess.CompletedProcess(process.args, process.returncode,
                                       out, err)


def snapshot(root, leave_out=()):
    """Every file and link below `root`, but for the paths in `leave_out`
    and what lies below them: what each holds, its access, owner, group
    and inode."""
    files = {}
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = [d for d in subdirectories
                             if os.path.join(directory, d) not in leave_out]
        for name in names + subdirectories:
            path = os.path.join(directory, name)
            if path in leave_out:
                continue
            st = os.lstat(path)
            if os.path.islink(path):
                held = os.readlink(path).encode()
            elif os.path.isfile(path):
                held = read(path)
            else:
                held = None
            files[path] = (held, st.st_mode, st.st_uid, st.st_gid,
                           st.st_ino)
    return files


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

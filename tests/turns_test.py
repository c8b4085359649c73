"""Runs that share a current directory take turns by the work file, and
nothing else makes a run wait: not another user's lock on the directory,
not the user's own lock around the run; another user's file under the
work file's name, live or stale, refuses the run at once and is never
touched.  A run that waits says so once, after its title, and waits at
most a minute by the clock, which a run stopped while it holds its turn
shows, even with the waiting run's looks slowed.  A message named like
the work file, cleaned from another directory, is held for the whole run:
a run in its directory waits, and leaves the file.  On exFAT a file put
back is never put over one another program made meanwhile, and a work
file claimed before it was locked makes its run wait; on FAT a target
spelled VANTREL.TMP is refused as the work file after a wait.  Two runs on one target both succeed, the second cleaning what the
first made.  A stale work file goes, unless it is the target under
another name or a link on the target's path: an extra hard link of the
target (as a power cut can leave), links to the target, through the
target's path and to the work file, and the target under a name that the
file system folds, or seen through a second view of the directory.

Usage: turns_test.py VANTREL_BINARY"""

import fcntl
import os
import re
import signal
import subprocess
import sys
import time

import fuse_mounts
from fault_support import (FLOWS, NOBODY, STRACE, WAITING, WORK_FILE,
                           Failures,
                           as_nobody, clean, completed_text, finish, held_run, message,
                           need_root, need_strace, need_tool, race_with,
                           read, read_trace, run, run_env, scratch,
                           snapshot, title_text, tracee, unchanged_text,
                           waited_text, write)

MESSAGE = message(64 * 1024)
CLEANED = clean(MESSAGE)
WORK_IS_TARGET = ": it is the work file"


def locked(path, shared=False):
    """Whether another process holds a lock on `path` that keeps this one
    from taking one."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) |
                    fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def holder(command, cwd, ready):
    """Starts `command`, which holds a lock until it is ended, and waits
    until `ready()` says it holds it."""
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(500):
        if ready():
            return process
        time.sleep(0.01)
    process.kill()
    raise RuntimeError("the lock holder %s never held its lock" % command)


FOREIGN = "create %s: another user's file has that name" % WORK_FILE


def no_wait(binary, root, failures):
    """Locks a run must not wait for.  Each case: a description, the
    command that holds the lock (None for none), what says it holds it,
    the mode of the current directory, the run's command, and the failure
    line of a run that must be refused at once (None for a cleaned run).
    Another user's file under the work file's name, live or stale, is
    never moved, removed or waited for, even by root in a shared sticky
    directory."""
    cwd = os.path.join(root, "nowait")
    work = os.path.join(cwd, WORK_FILE)
    cases = [
        ("another user's shared lock on the current directory",
         as_nobody() + ["flock", "-s", ".", "sleep", "120"],
         lambda: locked(cwd), 0o755, [binary, "msg.txt"]),
        ("another user's exclusive lock on the current directory",
         as_nobody() + ["flock", "-x", ".", "sleep", "120"],
         lambda: locked(cwd, shared=True), 0o755, [binary, "msg.txt"]),
        ("the user's own lock on the current directory around the run",
         None, None, 0o755, ["flock", ".", binary, "msg.txt"]),
        ("another user's file under the work file's name, locked by them",
         as_nobody() + ["sh", "-c", "printf x > %s && exec flock %s sleep 120"
                        % (WORK_FILE, WORK_FILE)],
         lambda: os.path.exists(work) and locked(work), 0o1777,
         [binary, "msg.txt"], FOREIGN),
        ("another user's stale file under the work file's name",
         as_nobody() + ["sh", "-c", "printf x > %s && exec sleep 120"
                        % WORK_FILE],
         lambda: os.path.exists(work), 0o1777, [binary, "msg.txt"], FOREIGN),
    ]
    cases = [case if len(case) == 6 else case + (None,) for case in cases]
    for what, hold, ready, mode, command, refused in cases:
        os.mkdir(cwd)
        os.chmod(cwd, mode)
        write(os.path.join(cwd, "msg.txt"), MESSAGE)
        process = holder(hold, cwd, ready) if hold else None
        try:
            result = run(command, cwd, timeout=30)
            said, status = result.stdout, result.returncode
        except subprocess.TimeoutExpired:
            said, status = b"(still waiting after 30 seconds)", None
        finally:
            if process:
                process.kill()
                process.wait()
        if refused is None:
            ok = (status == 0 and said == completed_text("msg.txt") and
                  read(os.path.join(cwd, "msg.txt")) == CLEANED and
                  os.listdir(cwd) == ["msg.txt"])
        else:
            ok = (status == 1 and said == unchanged_text("msg.txt", refused)
                  and read(os.path.join(cwd, "msg.txt")) == MESSAGE and
                  sorted(os.listdir(cwd)) == ["msg.txt", WORK_FILE] and
                  read(work) == b"x" and os.stat(work).st_uid == NOBODY)
        failures.check(ok, what + ": status %s, said %r, left %s" %
                       (status, said, os.listdir(cwd)))
        subprocess.run(["rm", "-rf", cwd], check=True)
    return len(cases)


def taking_turns(binary, root, failures):
    """A run holds its turn, held by strace as it flushes its result; a
    second run in the same directory waits, says so once, and goes on
    once the first has ended: on another target, and on the same one,
    which it opens again, since the first replaced it meanwhile."""
    cwd = os.path.join(root, "turns")
    trace = os.path.join(root, "turns.trace")
    cases = [
        ("another target", "other.txt", {"msg.txt": CLEANED,
                                         "other.txt": CLEANED}),
        ("the same target", "msg.txt", {"msg.txt": clean(CLEANED)}),
    ]
    for what, second, after in cases:
        os.mkdir(cwd)
        for name in ("msg.txt", "other.txt"):
            write(os.path.join(cwd, name), MESSAGE)
        first = held_run([binary, "msg.txt"], cwd, trace, "fsync", 1, 3)
        if first is None:
            failures.check(False, what + ": the first run was never held")
            continue
        result = run([binary, second], cwd)
        done = finish(first)
        failures.check(done.returncode == 0 and
                       done.stdout == completed_text("msg.txt"),
                       what + ": the first run: status %d, said %r" %
                       (done.returncode, done.stdout))
        failures.check(result.returncode == 0 and
                       result.stdout == waited_text(second),
                       what + ": the second run: status %d, said %r" %
                       (result.returncode, result.stdout))
        for name, cleaned in after.items():
            failures.check(read(os.path.join(cwd, name)) == cleaned,
                           what + ": %s does not hold its result" % name)
        failures.check(sorted(os.listdir(cwd)) == ["msg.txt", "other.txt"],
                       what + ": left behind %s" % os.listdir(cwd))
        subprocess.run(["rm", "-rf", cwd], check=True)
    return 2 * len(cases)


def the_bound(binary, root, failures):
    """A run stopped while it holds its turn never ends it: the run that
    waits for it gives up after a minute, with the target unchanged.  The
    stopped run then goes on and succeeds."""
    cwd = os.path.join(root, "bound")
    trace = os.path.join(root, "bound.trace")
    os.mkdir(cwd)
    write(os.path.join(cwd, "msg.txt"), MESSAGE)
    write(os.path.join(cwd, "other.txt"), MESSAGE)
    first = held_run([binary, "msg.txt"], cwd, trace, "fsync", 1, 1)
    if first is None:
        failures.check(False, "the bound: the first run was never held")
        return 0
    stopped = tracee(first)
    os.kill(stopped, signal.SIGSTOP)
    # The waiting run's every lock call is slowed, so that its looks take
    # longer than its pauses: the bound holds by the clock all the same,
    # long before the test's own time-out.
    slowed = STRACE + [os.path.join(root, "slowed.trace"), "-e",
                       "inject=flock:delay_enter=500000"]
    try:
        result = run(slowed + [binary, "other.txt"], cwd, timeout=120)
    except subprocess.TimeoutExpired:
        result = subprocess.CompletedProcess([], None, b"(still waiting "
                                             b"after 120 seconds)")
    finally:
        os.kill(stopped, signal.SIGCONT)
    done = finish(first)
    expected = (title_text("other.txt") + WAITING + unchanged_text(
        "other.txt", "wait for another run in this directory: it did not "
        "end within 60 seconds")[len(title_text("other.txt")):])
    failures.check(result.returncode == 1 and result.stdout == expected and
                   read(os.path.join(cwd, "other.txt")) == MESSAGE,
                   "the bound: status %s, said %r" % (result.returncode,
                                                      result.stdout))
    failures.check(done.returncode == 0 and
                   read(os.path.join(cwd, "msg.txt")) == CLEANED,
                   "the bound: the stopped run: status %d" % done.returncode)
    failures.check(sorted(os.listdir(cwd)) == ["msg.txt", "other.txt"],
                   "the bound: left behind %s" % os.listdir(cwd))
    return 2


def protected_target(binary, root, failures):
    """A message named like the work file, cleaned from another directory
    by a run held as it flushes its result: a run in the message's
    directory, on another message, takes it for a live run's work file
    and waits; once the first run has ended, it finds the file that run
    left under that name and refuses, leaving it.  The message is cleaned
    and stays."""
    spool = os.path.join(root, "spool")
    away = os.path.join(root, "away")
    trace = os.path.join(root, "protected.trace")
    os.mkdir(spool)
    os.mkdir(away)
    message_path = os.path.join(spool, WORK_FILE)
    write(message_path, MESSAGE)
    write(os.path.join(spool, "msg.txt"), MESSAGE)
    argument = "../spool/" + WORK_FILE
    first = held_run([binary, argument], away, trace, "fsync", 1, 3)
    if first is None:
        failures.check(False, "protected target: the first run was never "
                       "held")
        return 0
    result = run([binary, "msg.txt"], spool)
    done = finish(first)
    failures.check(done.returncode == 0 and
                   done.stdout == completed_text(argument) and
                   read(message_path) == CLEANED,
                   "protected target: the first run: status %d, said %r" %
                   (done.returncode, done.stdout))
    expected = (title_text("msg.txt") + WAITING + unchanged_text(
        "msg.txt", "create %s: another run left a file of that name" %
        WORK_FILE)[len(title_text("msg.txt")):])
    failures.check(result.returncode == 1 and result.stdout == expected and
                   read(os.path.join(spool, "msg.txt")) == MESSAGE,
                   "protected target: the run beside it: status %d, said %r"
                   % (result.returncode, result.stdout))
    failures.check(sorted(os.listdir(spool)) == ["msg.txt", WORK_FILE] and
                   os.listdir(away) == [],
                   "protected target: left %s and %s" %
                   (os.listdir(spool), os.listdir(away)))
    return 2


def link(target, name):
    return lambda top: os.symlink(target, os.path.join(top, name))


def hard_link(existing, name):
    return lambda top: os.link(os.path.join(top, existing),
                               os.path.join(top, name))


def stale_file(top):
    write(os.path.join(top, "work", WORK_FILE), b"left by a killed run\n",
          0o600)


# Each case: a description, what it adds to the scene (work/ is the
# current directory, work/msg.txt and box/msg.txt hold the message), the
# argument, and the file the run must clean, or None where it must refuse
# the target as the work file and change nothing.
STALE = [
    ("a stale work file", stale_file, "msg.txt", "work/msg.txt"),
    ("an extra hard link of the target, in the current directory",
     hard_link("work/msg.txt", "work/" + WORK_FILE), "msg.txt",
     "work/msg.txt"),
    ("an extra hard link of the target, in another directory",
     hard_link("box/msg.txt", "work/" + WORK_FILE), "../box/msg.txt",
     "box/msg.txt"),
    ("a link to the target",
     link("msg.txt", "work/" + WORK_FILE), "msg.txt", "work/msg.txt"),
    ("a link to the target's directory, on the target's path",
     link("../box", "work/" + WORK_FILE), WORK_FILE + "/msg.txt", None),
    ("a link to the target, which the target's link leads through",
     lambda top: (link("../box/msg.txt", "work/" + WORK_FILE)(top),
                  link(WORK_FILE, "work/m")(top)), "m", None),
    ("the target itself", lambda top: os.rename(
        os.path.join(top, "work/msg.txt"), os.path.join(top, "work",
                                                        WORK_FILE)),
     WORK_FILE, None),
    ("a link to the stale work file as the target",
     lambda top: (stale_file(top), link(WORK_FILE, "work/link")(top)),
     "link", None),
]


def stale_work_files(binary, root, failures):
    top = os.path.join(root, "stale")
    for what, add, argument, cleaned in STALE:
        for directory in ("work", "box"):
            os.makedirs(os.path.join(top, directory))
            write(os.path.join(top, directory, "msg.txt"), MESSAGE)
        add(top)
        before = snapshot(top)
        result = run([binary, argument], os.path.join(top, "work"))
        if cleaned is None:
            failures.check(result.returncode == 1 and result.stdout ==
                           unchanged_text(argument, "clean " + argument +
                                          WORK_IS_TARGET) and
                           snapshot(top) == before,
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
        else:
            failures.check(result.returncode == 0 and
                           result.stdout == completed_text(argument) and
                           read(os.path.join(top, cleaned)) == CLEANED and
                           not os.path.lexists(os.path.join(top, "work",
                                                            WORK_FILE)),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
        subprocess.run(["rm", "-rf", top], check=True)
    return len(STALE)


def other_views(binary, root, failures):
    """The target is the stale work file under another name: spelled in
    other letters on exFAT, which folds case (and whose FUSE server gives
    the two spellings different inode numbers), and through a bind view
    of the current directory, from either side.  The target survives, and
    the run is refused."""
    runs = 0
    with fuse_mounts.Mounts() as mounts:
        stick = mounts.exfat("uid=0,gid=0")
        plain = os.path.join(mounts.root, "plain")
        os.mkdir(plain)
        view = mounts.bind(plain)
        # Each case: a description, the current directory, the target's
        # path there, and the target's path from here.
        cases = [
            ("exFAT, the target spelled Vantrel.tmp", stick, "Vantrel.tmp",
             os.path.join(stick, "Vantrel.tmp")),
            ("a bind view, the target seen through it", plain,
             os.path.join(view, WORK_FILE), os.path.join(plain, WORK_FILE)),
            ("a bind view as the current directory", view,
             os.path.join(plain, WORK_FILE), os.path.join(plain, WORK_FILE)),
        ]
        for what, cwd, argument, target in cases:
            write(target, MESSAGE)
            result = run([binary, argument], cwd)
            runs += 1
            try:
                names = os.listdir(cwd)
            except OSError as error:
                # A FUSE server that the run made fail.
                failures.check(False, what + ": %s; said %r" %
                               (error, result.stdout))
                continue
            failures.check(result.returncode == 1 and
                           result.stdout == unchanged_text(
                               argument, "clean " + argument +
                               WORK_IS_TARGET),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            # The name goes back as the run spells it, which a file system
            # that folds case takes for the same name.
            failures.check(os.path.exists(target) and
                           read(target) == MESSAGE and
                           [n.lower() for n in names] == [WORK_FILE],
                           what + ": the target is lost or changed; the "
                           "directory holds %s" % names)
            if os.path.exists(target):
                os.unlink(target)
        runs += put_back_on_exfat(binary, stick, root, failures)
        runs += claimed_before_locked(binary, stick, root, failures)
        runs += folded_after_wait(binary, mounts, root, failures)
    return runs


def folded_after_wait(binary, mounts, root, failures):
    """On FAT through FUSE, which folds case and whose identities tell
    spellings apart: a run on VANTREL.TMP, which is another run's work file
    there, waits for that run, then finds its own work file under the
    target's name, and is refused; the other run succeeds."""
    card = mounts.fat("umask=077")
    cwd = os.path.join(card, "folded")
    os.mkdir(cwd)
    # FAT through FUSE cannot change a file's mode.
    with open(os.path.join(cwd, "other.txt"), "wb") as f:
        f.write(MESSAGE)
    first = held_run([binary, "other.txt"], cwd,
                     os.path.join(root, "folded.trace"), "fsync", 1, 3)
    if first is None:
        failures.check(False, "folded after a wait: the first run was never "
                       "held")
        return 0
    argument = WORK_FILE.upper()
    result = run([binary, argument], cwd)
    done = finish(first)
    expected = (title_text(argument) + WAITING + unchanged_text(
        argument, "clean %s%s" % (argument, WORK_IS_TARGET))[
            len(title_text(argument)):])
    failures.check(result.returncode == 1 and result.stdout == expected,
                   "folded after a wait: status %d, said %r" %
                   (result.returncode, result.stdout))
    failures.check(done.returncode == 0 and
                   read(os.path.join(cwd, "other.txt")) == CLEANED and
                   os.listdir(cwd) == ["other.txt"],
                   "folded after a wait: the first run: status %d, left %s"
                   % (done.returncode, os.listdir(cwd)))
    return 2


def put_back_on_exfat(binary, stick, root, failures):
    """exFAT through FUSE refuses a rename that must not replace.  The run
    whose target is the work file under another spelling moves it aside,
    then puts it back, and is held as it renames it back; another program
    that makes the work file's name meanwhile either cannot, or keeps its
    file.  The target is never lost."""
    what = "put back on exFAT"
    argument = "Vantrel.tmp"
    trace = os.path.join(root, "putback.trace")
    # A fresh directory for each run: exfat-fuse may refuse to make a name
    # again in another spelling once it was removed.
    scene = {"count": 0}

    def fresh():
        scene["count"] += 1
        cwd = os.path.join(stick, "putback%d" % scene["count"])
        os.mkdir(cwd)
        write(os.path.join(cwd, argument), MESSAGE)
        return cwd
    cwd = fresh()
    run(STRACE + [trace, binary, argument], cwd)
    back = [n for n, call in enumerate(
        (c for c in read_trace(trace, cwd) if c.name == "renameat"), 1)
        if call.paths[-1:] == [os.path.join(cwd, WORK_FILE)]]
    if not back:
        failures.check(False, what + ": the run never renamed the file back")
        return 0
    made = {}

    def start():
        scene["cwd"] = fresh()
        return [binary, argument], scene["cwd"], trace

    def make_the_name():
        try:
            fd = os.open(os.path.join(scene["cwd"], WORK_FILE),
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            made["theirs"] = False
            return
        os.write(fd, b"theirs\n")
        os.close(fd)
        made["theirs"] = True
    result, why = race_with("renameat", back[-1], start, make_the_name)
    if result is None:
        failures.check(False, what + ": " + why)
        return 0
    cwd = scene["cwd"]
    names = os.listdir(cwd)
    contents = sorted(read(os.path.join(cwd, name)) for name in names)
    failures.check(MESSAGE in contents,
                   what + ": the target is lost; the directory holds %s" %
                   names)
    failures.check(not made.get("theirs") or b"theirs\n" in contents,
                   what + ": the other program's file was replaced")
    failures.check(result.returncode == 1,
                   what + ": status %d, said %r" % (result.returncode,
                                                   result.stdout))
    return 1


def claimed_before_locked(binary, stick, root, failures):
    """On exFAT, where a work file is made before it is locked, the first
    run is held in that instant; a second run meanwhile takes the unlocked
    file for stale, removes it, and holds its own turn, held as it flushes
    its result.  The first run then finds that its file is no longer its
    own, and waits for the second as for any live run; both succeed."""
    what = "a work file claimed before it was locked"
    cwd = os.path.join(stick, "claimed")
    os.mkdir(cwd)
    for name in ("first.txt", "second.txt"):
        write(os.path.join(cwd, name), MESSAGE)
    # Its first lock call is on the file under its private name, which
    # exFAT cannot rename without replacing; the second comes once the file
    # is made under the work file's name.
    first = held_run([binary, "first.txt"], cwd,
                     os.path.join(root, "claimed1.trace"), "flock", 2, 3)
    if first is None:
        failures.check(False, what + ": the first run was never held")
        return 0
    second = held_run([binary, "second.txt"], cwd,
                      os.path.join(root, "claimed2.trace"), "fsync", 1, 6)
    if second is None:
        finish(first)
        failures.check(False, what + ": the second run was never held")
        return 0
    done, other = finish(first), finish(second)
    failures.check(done.returncode == 0 and
                   done.stdout == waited_text("first.txt") and
                   read(os.path.join(cwd, "first.txt")) == CLEANED,
                   what + ": the first run: status %d, said %r" %
                   (done.returncode, done.stdout))
    failures.check(other.returncode == 0 and
                   other.stdout == completed_text("second.txt") and
                   read(os.path.join(cwd, "second.txt")) == CLEANED,
                   what + ": the second run: status %d, said %r" %
                   (other.returncode, other.stdout))
    failures.check(sorted(os.listdir(cwd)) == ["first.txt", "second.txt"],
                   what + ": left %s" % os.listdir(cwd))
    return 2


OWN_NAME = re.compile(r"^\.vantrel-[0-9a-f]{16}$")


def own_names(binary, root, failures):
    """The names a run gives files of its own, beside the target and in
    the current directory, are drawn at random: 16 hexadecimal digits, none
    the same in two runs, so that no other user can make them first."""
    cwd = os.path.join(root, "names")
    os.mkdir(cwd)
    trace = os.path.join(root, "names.trace")
    seen = []
    for flow, options in FLOWS:
        write(os.path.join(cwd, "msg.txt"), MESSAGE)
        result = run(STRACE + [trace] + options + [binary, "msg.txt"], cwd)
        failures.check(result.returncode == 0,
                       "own names, %s: status %d" % (flow, result.returncode))
        for call in read_trace(trace, cwd):
            if call.name.startswith(("rename", "link", "open")):
                seen += [os.path.basename(path) for path in call.paths
                         if os.path.basename(path).startswith(".vantrel-")]
    names = set(seen)
    wrong = sorted(name for name in names if not OWN_NAME.match(name))
    failures.check(len(names) >= 4 and not wrong,
                   "own names: %d names, %s not random" % (len(names), wrong))
    failures.check(os.listdir(cwd) == ["msg.txt"],
                   "own names: left %s" % os.listdir(cwd))
    return len(FLOWS)


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("running as another user and mounting file systems")
    need_strace()
    need_tool("flock", "util-linux")
    failures = Failures()
    with scratch() as root:
        os.chmod(root, 0o755)
        runs = stale_work_files(binary, root, failures)
        runs += no_wait(binary, root, failures)
        runs += taking_turns(binary, root, failures)
        runs += protected_target(binary, root, failures)
        runs += own_names(binary, root, failures)
        runs += other_views(binary, root, failures)
        runs += the_bound(binary, root, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

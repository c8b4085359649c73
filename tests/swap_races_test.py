"""An unprivileged user (uid 65534) attacks a run by root, by swapping names
while the run is held by strace as it enters each of its file-system
calls: a directory of its own on the target's path is swapped for a link
to a root-only directory; in a current directory it can write, the work
file is swapped for a link to a root-only file; or, in the target's
directory, which is its own, the new file the run made there is swapped
for a file of its own.  No file outside the target's own directory may
change, no other file's bytes may reach the target, and the target holds
its original or its cleaned bytes.

Usage: swap_races_test.py VANTREL_BINARY"""

import itertools
import os
import subprocess
import sys

from fault_support import (FLOWS, NOBODY, STRACE, Failures, always_failed,
                           as_nobody, clean, message, need_root, need_strace,
                           need_tool, own_occurrences, race_with, read,
                           read_trace, run, scratch, snapshot, write)

SECRET = b"Root only: the station's keys\r\n"


class Scene:
    """The files of one attack below `root`: the target, owned by the
    attacker, in the directory `box`, which lies at `home` after the swap;
    the run's current directory; the root-only file; the shell command by
    which the attacker swaps a name, and the paths it changes."""

    def __init__(self, root, box, home, cwd, secret, swap, swapped,
                 moved=()):
        def below(path):
            return os.path.join(root, path)
        self.box = below(box)
        self.home = below(home)
        self.target = os.path.join(self.box, "msg.txt")
        self.cwd = below(cwd)
        self.argument = os.path.relpath(self.target, self.cwd)
        self.secret = below(secret)
        self.swap = swap
        self.swapped = {below(path) for path in swapped}
        # Names the attacker gives the run's files in the target's
        # directory, which the run cannot know of.
        self.moved = set(moved)
        self.trace = os.path.join(os.path.dirname(root), "trace")


def make_directories(root, entries):
    """Makes each (path below `root`, owner, mode) in turn."""
    for name, owner, mode in entries:
        path = os.path.join(root, name)
        os.mkdir(path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)


def directory_swap(root):
    """The target lies in box/, a directory of the attacker's inside its
    own att/, which it swaps for a link to the root-only secret/box."""
    make_directories(root, [("work", 0, 0o755), ("att", NOBODY, 0o755),
                            ("att/box", NOBODY, 0o755), ("secret", 0, 0o700),
                            ("secret/box", 0, 0o700)])
    write(os.path.join(root, "secret/box/msg.txt"), SECRET, 0o600)
    return Scene(root, "att/box", "att/box.old", "work",
                 "secret/box/msg.txt",
                 "cd att && mv box box.old && ln -s %s box" %
                 os.path.join(root, "secret/box"),
                 ["att/box", "att/box.old"])


def work_file_swap(root):
    """The run's current directory shared/ is writable by the attacker,
    who swaps the work file for a link to the root-only secret.txt."""
    make_directories(root, [("shared", 0, 0o777), ("box", NOBODY, 0o755)])
    write(os.path.join(root, "secret.txt"), SECRET, 0o600)
    return Scene(root, "box", "box", "shared", "secret.txt",
                 "cd shared && { mv -f vantrel.tmp stolen 2>/dev/null; "
                 "ln -s %s vantrel.tmp; }" %
                 os.path.join(root, "secret.txt"),
                 ["shared", "box"])


FORGED = b"Forged by another user\r\n"


def new_file_swap(root):
    """The target's directory box/ is the attacker's, who moves the new
    file that the run made beside the target out of the way and puts a
    forged message under its name."""
    make_directories(root, [("work", 0, 0o755), ("box", NOBODY, 0o755)])
    write(os.path.join(root, "secret.txt"), SECRET, 0o600)
    return Scene(root, "box", "box", "work", "secret.txt",
                 "cd box && for f in .vantrel-*; do [ -f \"$f\" ] || continue; "
                 "mv -f \"$f\" stolen && "
                 "printf 'Forged by another user\\r\\n' > \"$f\"; done",
                 ["box"], moved=["stolen"])


def is_new_file(scene, call):
    return any(os.path.dirname(path) == scene.box and
               os.path.basename(path).startswith(".vantrel-")
               for path in call.paths)


def never(scene, call):
    return False


# Each case: a description, how to set it up, from which call on the run
# is attacked (that call excluded; the swap must come after the name it
# changes was first used), and at which call that stops (None for never).
# The new file's name is looked at before the target's, which is looked at
# last before the rename; the system cannot rename a file by its
# descriptor, so a swap of the new file in those last two calls is not
# caught, and they are not attacked.
CASES = [
    ("directory swap", directory_swap,
     lambda scene, call: call.name.startswith("open") and
     call.paths[:1] == [scene.target], never),
    ("work-file swap", work_file_swap,
     lambda scene, call: os.path.join(scene.cwd, "vantrel.tmp") in
     call.paths, never),
    ("new-file swap", new_file_swap, is_new_file,
     lambda scene, call: call.name == "newfstatat" and
     call.paths[:1] == [scene.target]),
]


def prepare(root, setup, original):
    """A fresh scene of the case, with the attacker's message."""
    if os.path.exists(root):
        subprocess.run(["rm", "-rf", root], check=True)
    os.mkdir(root)
    os.chmod(root, 0o755)
    scene = setup(root)
    write(scene.target, original)
    os.chown(scene.target, NOBODY, NOBODY)
    return scene


def attacked_calls(tool, root, setup, first, last, original):
    """The tool's calls in a clean run of the case, from the first one
    attacked up to the last, but for any call that strace fails in every
    run."""
    scene = prepare(root, setup, original)
    run(STRACE + [scene.trace] + tool + [scene.argument], scene.cwd)
    own = own_occurrences(read_trace(scene.trace, scene.cwd), root)
    start = next(i for i, (_, _, call) in enumerate(own)
                 if first(scene, call))
    stop = next((i for i, (_, _, call) in enumerate(own)
                 if i > start and last(scene, call)), len(own))
    return [(name, when) for name, when, _ in own[start + 1:stop]
            if not always_failed(name, tool)]


def attack(tool, root, setup, original, call, when, failures, what):
    """One root run held at `call` while the attacker swaps its name."""
    state = {}

    def start():
        state["scene"] = scene = prepare(root, setup, original)
        state["before"] = snapshot(root, scene.swapped)
        return tool + [scene.argument], scene.cwd, scene.trace

    def swap():
        return run(as_nobody() + ["sh", "-c", state["scene"].swap], root)
    result, swapped = race_with(call, when, start, swap)
    if result is None:
        failures.check(False, what + ": " + swapped)
        return
    scene, before = state["scene"], state["before"]
    failures.check(swapped.returncode == 0,
                   what + ": the attacker could not swap: %r" %
                   swapped.stderr)
    after = snapshot(root, scene.swapped)
    changed = sorted(path for path in set(before) | set(after)
                     if before.get(path) != after.get(path))
    failures.check(not changed,
                   what + ": status %d, changed %s" %
                   (result.returncode, changed))
    failures.check(read(os.path.join(scene.home, "msg.txt")) in
                   (original, clean(original)),
                   what + ": status %d, the target holds other bytes" %
                   result.returncode)
    # The attacker's forged file may stay under a name the run gave up
    # because it no longer held the run's own file; nothing of the run's
    # may stay.
    left = sorted(name for name in set(os.listdir(scene.home)) - scene.moved
                  if read(os.path.join(scene.home, name)) != FORGED)
    failures.check(left == ["msg.txt"],
                   what + ": left beside the target: %s" % left)
    # Nothing was made, even for a moment, outside the target's own
    # directory and the current directory: the directory found when the
    # run began is the one it works in.
    ours = {scene.box, scene.home, scene.cwd}
    for call in read_trace(scene.trace, scene.cwd):
        makes = (call.name.startswith(("link", "rename", "mkdir")) or
                 (call.name.startswith("open") and
                  "O_CREAT" in call.arguments))
        if makes and call.result is not None and call.result >= 0:
            where = os.path.dirname(call.paths[-1]) if call.paths else None
            failures.check(where in ours,
                           what + ": %s made %s" % (call.name,
                                                    call.paths[-1:]))
    # The secret reached no file but its own, not even in the current
    # directory, where the attacker may read what it moved.
    for path, (held_bytes, *_) in snapshot(root).items():
        if path != scene.secret and held_bytes and SECRET in held_bytes:
            failures.check(False, what + ": the secret reached " + path)


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("running as another user and making root-only files")
    need_strace()
    need_tool("setpriv", "util-linux")
    failures = Failures()
    original = message(64 * 1024, tag="attacker")
    runs = 0
    with scratch() as top:
        os.chmod(top, 0o755)
        root = os.path.join(top, "scene")
        for (description, setup, first, last), (flow, options) in \
                itertools.product(CASES, FLOWS):
            tool = options + [binary]
            calls = attacked_calls(tool, root, setup, first, last, original)
            print("%s, %s, held at: %s" %
                  (description, flow, " ".join("%s#%d" % c for c in calls)))
            for call, when in calls:
                what = "%s, %s, while held at %s #%d" % (description, flow,
                                                          call, when)
                attack(tool, root, setup, original, call, when, failures,
                       what)
                runs += 1
    failures.finish(runs)


if __name__ == "__main__":
    main()

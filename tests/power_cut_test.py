"""A power cut at any instant of a run, under the weakest persistence a
POSIX system allows: a file's bytes reach the disk only when it is
flushed, and before that it may hold none, some or all of them; a
directory's entries reach the disk only when that directory is flushed,
and before that any first few of its changes since its last flush may be
there.  A clean run is traced, its calls are replayed on a model of the
two directories, and every state a cut after any call can leave is made
afresh on disk.  In each, the target's name holds the original or the
complete result (the result once the run said it was complete), and the
next run on the same target from the same current directory cleans it,
says so, and leaves nothing new: no work file and no file of its own;
what the cut run left under names of its own may stay, as a killed run's
litter does.  The work file is linked beside the target (through its
descriptor, or through /proc) or copied there, from the target's
directory and from another.

Usage: power_cut_test.py VANTREL_BINARY"""

import codecs
import itertools
import os
import re
import shutil
import sys

from fault_support import (COPIED, Failures, clean, completed_text,
                           empty_directory, message, need_strace, read,
                           read_trace, run, scratch, write)

# Every byte a write hands the system is in the trace, so that the model
# knows what each file holds.
TRACE = ["strace", "-qq", "-y", "-s", "4194304", "-e", "trace=%file,%desc",
         "-o"]
# The first link, which gives the work file a name through its descriptor,
# fails as for a process that may not do that, so the link goes through the
# descriptor's entry in /proc.
THROUGH_PROC = ["-e", "inject=linkat:error=ENOENT:when=1"]
FLOWS = [("work file linked", []),
         ("work file linked through /proc", THROUGH_PROC),
         ("work file copied", COPIED)]
# Calls that change a file or a directory in ways the model does not know:
# one of them in a trace makes the proof fail rather than miss a state.
UNKNOWN_CHANGES = {"pwrite64", "writev", "pwritev", "pwritev2", "ftruncate",
                   "truncate", "fallocate", "sendfile", "splice", "rename",
                   "link", "unlink", "symlink", "symlinkat", "mkdir",
                   "mkdirat", "creat", "open", "rmdir", "mknodat"}
COMPLETE = b"Work now complete"
OWN_NAME = re.compile(r"^\.vantrel-[0-9a-f]{16}$")


class File:
    """What one file holds now, and what it held when last flushed (None
    before its first flush)."""

    def __init__(self, content=b"", flushed=None):
        self.content = bytearray(content)
        self.flushed = flushed

    def flush(self):
        self.flushed = bytes(self.content)

    def after_cut(self):
        """What the file may hold after a power cut."""
        now = bytes(self.content)
        if self.flushed == now:
            return [now]
        held = [b"", now[:len(now) // 2], now]
        if self.flushed is not None:
            held.append(self.flushed)
        return sorted(set(held))


class Directory:
    """One directory's entries, name to File: those on the disk since its
    last flush, and the changes made since then, in order, each a
    dictionary of names to the File they now name (None: removed)."""

    def __init__(self, entries):
        self.durable = dict(entries)
        self.changes = []

    def change(self, update):
        self.changes.append(update)

    def entries(self, kept=None):
        """The entries with the first `kept` changes (all of them when
        None) on top of those on the disk."""
        entries = dict(self.durable)
        for update in self.changes[:kept]:
            for name, file in update.items():
                if file is None:
                    entries.pop(name, None)
                else:
                    entries[name] = file
        return entries

    def flush(self):
        self.durable = self.entries()
        self.changes = []

    def after_cut(self):
        """Every set of entries a power cut may leave."""
        return [self.entries(kept) for kept in range(len(self.changes) + 1)]


def decoded(quoted):
    """The bytes of a string as strace quotes it, in C's escapes."""
    return codecs.escape_decode(quoted.encode("ascii"))[0]


class Model:
    """The run's directories and open files, changed call by call."""

    def __init__(self, directories, target, original):
        self.directories = {path: Directory({}) for path in directories}
        self.directories[os.path.dirname(target)].durable[
            os.path.basename(target)] = File(original, original)
        self.open = {}        # descriptor: [File, position]
        self.complete = False  # the run has said that it is complete

    def directory(self, path):
        return self.directories.get(os.path.dirname(path))

    def named(self, path):
        directory = self.directory(path)
        return None if directory is None else \
            directory.entries().get(os.path.basename(path))

    def rename(self, source, destination, file):
        old, new = self.directory(source), self.directory(destination)
        if old is new:
            old.change({os.path.basename(source): None,
                        os.path.basename(destination): file})
        else:
            old.change({os.path.basename(source): None})
            new.change({os.path.basename(destination): file})

    def put(self, fd, data):
        file, at = self.open[fd]
        file.content[at:at + len(data)] = data
        self.open[fd][1] = at + len(data)

    def replay(self, call):
        """Applies one successful call; returns an error text for a call
        the model cannot follow, else None."""
        fds = call.descriptors
        name = call.name
        if name in UNKNOWN_CHANGES:
            return "the model does not know %s(%s)" % (name, call.arguments)
        proc = [int(q.rsplit("/", 1)[1]) for q in call.quoted
                if re.match(r"^/proc/self/fd/\d+$", q)]
        if proc and proc[0] not in self.open:
            return "the model does not know the file behind %s(%s)" % (
                name, call.arguments)
        if name == "openat" and "O_TMPFILE" in call.arguments:
            # A file without a name, until a link gives it one.
            self.open[call.result] = [File(), 0]
        elif name == "openat" and proc:
            # The file that descriptor stands for, opened anew.
            self.open[call.result] = [self.open[proc[0]][0], 0]
        elif name == "openat" and "O_DIRECTORY" not in call.arguments:
            file = self.named(call.paths[-1])
            if file is None and "O_CREAT" in call.arguments:
                file = File()
                self.directory(call.paths[-1]).change(
                    {os.path.basename(call.paths[-1]): file})
            if file is not None:
                self.open[call.result] = [file, 0]
        elif name == "close":
            self.open.pop(fds[0], None)
        elif name == "write" and fds[0] == 1:
            self.complete = self.complete or COMPLETE in decoded(call.quoted[0])
        elif name == "write" and fds[0] in self.open:
            data = decoded(call.quoted[0])
            if len(data) < call.result:
                return "the trace cut a write short"
            self.put(fds[0], data[:call.result])
        elif name == "read" and fds[0] in self.open:
            self.open[fds[0]][1] += call.result
        elif name == "lseek" and fds[0] in self.open:
            self.open[fds[0]][1] = call.result
        elif name == "copy_file_range" and fds[0] in self.open:
            source, at = self.open[fds[0]]
            self.open[fds[0]][1] = at + call.result
            self.put(fds[1], bytes(source.content[at:at + call.result]))
        elif name in ("fsync", "fdatasync"):
            if fds[0] in self.open:
                self.open[fds[0]][0].flush()
            elif call.paths[0] in self.directories:
                self.directories[call.paths[0]].flush()
        elif name == "linkat":
            if proc:
                file = self.open[proc[0]][0]
            elif "AT_EMPTY_PATH" in call.arguments:
                file = self.open[fds[0]][0]
            else:
                file = self.named(call.paths[0])
            self.directory(call.paths[-1]).change(
                {os.path.basename(call.paths[-1]): file})
        elif name in ("renameat", "renameat2"):
            if "RENAME_EXCHANGE" in call.arguments:
                return "the model does not know RENAME_EXCHANGE"
            self.rename(call.paths[0], call.paths[-1],
                        self.named(call.paths[0]))
        elif name == "unlinkat":
            self.directory(call.paths[-1]).change(
                {os.path.basename(call.paths[-1]): None})
        return None

    def after_cut(self):
        """Every state a power cut now may leave: for each directory its
        names, each naming a number that stands for one file, and what
        each file holds."""
        paths = sorted(self.directories)
        for entries in itertools.product(*(self.directories[p].after_cut()
                                           for p in paths)):
            files = []
            for names in entries:
                for file in names.values():
                    if all(file is not f for f in files):
                        files.append(file)
            for held in itertools.product(*(f.after_cut() for f in files)):
                yield tuple(
                    (os.path.basename(path), tuple(sorted(
                        (name, next(i for i, f in enumerate(files)
                                    if f is file))
                        for name, file in names.items())))
                    for path, names in zip(paths, entries)), held


class Scene:
    """A run's current directory and the target's directory below `root`:
    work/ and box/, or box/ alone when the run starts in the target's
    directory."""

    def __init__(self, root, apart):
        self.root = root
        self.box = os.path.join(root, "box")
        self.cwd = os.path.join(root, "work") if apart else self.box
        self.target = os.path.join(self.box, "msg.txt")
        self.argument = os.path.relpath(self.target, self.cwd)
        self.directories = sorted({self.box, self.cwd})

    def make(self):
        for path in self.directories:
            if os.path.isdir(path):
                empty_directory(path)
            else:
                os.mkdir(path)


def states(binary, scene, options, original, failures, what):
    """The states a power cut may leave during one traced run, each as
    (whether the run had said it was complete, the state)."""
    scene.make()
    write(scene.target, original)
    trace = os.path.join(scene.root, "trace")
    result = run(TRACE + [trace] + options + [binary, scene.argument],
                 scene.cwd)
    failures.check(result.returncode == 0 and
                   read(scene.target) == clean(original),
                   what + ": the traced run failed: %r" % result.stdout)
    calls = read_trace(trace, scene.cwd)
    if options is THROUGH_PROC:
        failures.check(any(c.name == "linkat" and c.result == 0 and
                           "/proc/self/fd/" in c.arguments for c in calls),
                       what + ": the work file was not linked through /proc")
    model = Model(scene.directories, scene.target, original)
    found = set()
    inside = scene.root + os.sep
    for call in [None] + calls:
        if call is not None:
            ours = (any(p.startswith(inside) for p in call.paths) or
                    call.descriptors[:1] == [1] or
                    any(q.startswith("/proc/self/fd/") for q in call.quoted))
            if not ours or call.result is None or call.result < 0:
                continue
            error = model.replay(call)
            if error:
                failures.check(False, what + ": " + error)
                return found
        for state in model.after_cut():
            found.add((model.complete, state))
    return found


def materialise(scene, state):
    """Makes the state on disk, with each file's names linked together."""
    scene.make()
    entries, held = state
    made = {}
    for directory, names in entries:
        for name, number in names:
            path = os.path.join(scene.root, directory, name)
            if number in made:
                os.link(made[number], path)
            else:
                write(path, held[number])
                made[number] = path


def in_words(data, original):
    if data == original:
        return "the original"
    if data == clean(original):
        return "the result"
    return "%d other bytes" % len(data)


def describe(entries, held, original):
    """A state in words, for a failure's message."""
    return "; ".join("%s/: %s" % (d, ", ".join(
        "%s=#%d(%s)" % (n, i, in_words(held[i], original))
        for n, i in names) or "empty") for d, names in entries)


def check_state(binary, scene, complete, state, original, failures, what):
    """One state: what the target's name holds, and the next run."""
    materialise(scene, state)
    entries, held = state
    shown = "%s, %s%s" % (what, "after it said it was complete, "
                          if complete else "", describe(entries, held,
                                                        original))
    before = {(d, n) for d, names in entries for n, _ in names}
    target = read(scene.target) if os.path.exists(scene.target) else None
    expected = [clean(original)] if complete else [original, clean(original)]
    failures.check(target in expected,
                   shown + ": the target's name holds %s" %
                   ("nothing" if target is None else
                    in_words(target, original)))
    if target is None:
        return
    again = run([binary, scene.argument], scene.cwd)
    failures.check(again.returncode == 0 and
                   again.stdout == completed_text(scene.argument) and
                   read(scene.target) == clean(target),
                   shown + ": the next run: status %d, said %r" %
                   (again.returncode, again.stdout))
    # What the cut run left under names of its own may stay; the next run
    # must leave no work file and nothing of its own.
    for directory in scene.directories:
        for name in os.listdir(directory):
            left = (os.path.basename(directory), name)
            failures.check(name == "msg.txt" or
                           (left in before and OWN_NAME.match(name)),
                           shown + ": the next run left %s/%s" % left)


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    failures = Failures()
    original = message(6 * 1024, tag="power")
    runs = 0
    with scratch() as top:
        top = os.path.realpath(top)
        for apart, (flow, options) in itertools.product((True, False),
                                                        FLOWS):
            what = "%s, %s" % (flow, "from another directory" if apart
                               else "from the target's directory")
            traced = Scene(os.path.join(top, "traced"), apart)
            os.makedirs(traced.root, exist_ok=True)
            found = states(binary, traced, options, original, failures, what)
            print("%s: %d states" % (what, len(found)))
            # Each state is made in a directory pair of its own.
            for complete, state in sorted(found):
                scene = Scene(os.path.join(top, "state%d" % runs), apart)
                os.mkdir(scene.root)
                check_state(binary, scene, complete, state, original,
                            failures, what)
                shutil.rmtree(scene.root)
                runs += 1
            shutil.rmtree(traced.root)
    failures.finish(runs)


if __name__ == "__main__":
    main()

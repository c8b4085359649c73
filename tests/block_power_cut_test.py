"""Power cuts replayed at the block level, on real file systems.  A small
Linux guest (qemu without hardware help) runs the built tool on ext4, xfs
and btrfs made with their default options, each on a disk behind qemu's
blklogwrites driver, which logs every write and flush the guest's kernel
sends.  On each, the run's current directory is the target's directory,
another directory, and a directory on another file system (where the
work file is copied beside the target, not linked).  Before and after each
run the guest writes a mark straight to the disk, the run's output in it,
so the log shows which writes came after the run said "Work now
complete".

Then, here, every disk state a power cut may leave during each run is
rebuilt from the log (see crash_states), loop-mounted, so that this
machine's kernel replays the journal, and checked: the target's name holds
the original or the exact result, and the result once the run had said
it was complete; the next run, from the same current directory, ends with
status 0, the exact result and no work file, leaving nothing new but what
the cut run left under names of its own; and the file system's own check
finds nothing.

Two runs on each file system have a fault planted through strace, the
flush that a fault skips answered as done: "no flush before the rename"
and "no flush of the target's directory".  On xfs and btrfs each must be
caught; on ext4, whose rename over a file writes the new file's data
first, whether they are is only shown.

Runs as root only (loop devices, mounts).

Usage: block_power_cut_test.py VANTREL_BINARY"""

import contextlib
import errno
import fcntl
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import block_support as block
from fault_support import (Failures, clean, completed_text, message, read,
                           run, run_env, write)

# Each file system, its disk's first partition in MiB: as small as its
# default options allow.
FILE_SYSTEMS = [("ext4", 32), ("xfs", 300), ("btrfs", 128)]
# The planted faults, named by the flush that goes missing.
RESULT_FLUSH, DIRECTORY_FLUSH = "result-unflushed", "directory-unflushed"
PLANTED = (RESULT_FLUSH, DIRECTORY_FLUSH)
MUST_CATCH = ("xfs", "btrfs")
OWN_NAME = re.compile(r"^\.vantrel-")
COMPLETE = b"Work now complete"
# How long the guest may take, under emulation on a loaded machine.
GUEST_TIMEOUT = 600


class Case:
    """One run in the guest: where it runs and what it names, below the
    mount points a/ (the message's file system) and b/ (the other one)."""

    def __init__(self, name, cwd, argument, box):
        self.name = name
        self.cwd = cwd
        self.argument = argument
        self.box = box
        self.target = box + "/msg.txt"
        self.original = message(8 * 1024, tag=name)
        self.planted = name in PLANTED
        self.elsewhere = cwd.startswith("b/")


CASES = [
    Case("here", "a/here/box", "msg.txt", "a/here/box"),
    Case("apart", "a/apart/work", "../box/msg.txt", "a/apart/box"),
    Case("other", "b/other/work", "../../../a/other/box/msg.txt",
         "a/other/box"),
    Case(RESULT_FLUSH, "a/%s/box" % RESULT_FLUSH, "msg.txt",
         "a/%s/box" % RESULT_FLUSH),
    Case(DIRECTORY_FLUSH, "a/%s/box" % DIRECTORY_FLUSH, "msg.txt",
         "a/%s/box" % DIRECTORY_FLUSH),
]


def quiet(command, cwd=None):
    return subprocess.run(command, cwd=cwd, env=run_env(),
                          stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def checked(command, cwd=None):
    result = quiet(command, cwd)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command),
                                       result.stdout.decode(errors="replace")))


def mount_options(kind):
    # Copies of one file system share its identity; xfs mounts them side by
    # side only when told not to mind.
    return ["-o", "nouuid"] if kind == "xfs" else []


def fsck_command(kind, device):
    return {"ext4": ["e2fsck", "-fn", device],
            "xfs": ["xfs_repair", "-n", device],
            "btrfs": ["btrfs", "check", "--readonly", device]}[kind]


def make_disk(disk, root):
    """The disk's file systems, with every case's directories and
    message, then its zeros made holes."""
    disk.make()
    for n, kind in ((0, disk.kind), (1, "ext4")):
        device = block.attach(disk.path, disk.partitions[n])
        try:
            checked({"ext4": ["mkfs.ext4", "-q"], "xfs": ["mkfs.xfs", "-q"],
                     "btrfs": ["mkfs.btrfs", "-q"]}[kind] + [device])
            mounted = os.path.join(root, "made")
            os.makedirs(mounted, exist_ok=True)
            checked(["mount", "-t", kind, device, mounted])
            try:
                prefix = "ab"[n] + "/"
                for case in CASES:
                    for path in (case.cwd, case.box):
                        if path.startswith(prefix):
                            os.makedirs(os.path.join(mounted, path[2:]),
                                        exist_ok=True)
                    if case.target.startswith(prefix):
                        write(os.path.join(mounted, case.target[2:]),
                              case.original)
            finally:
                checked(["umount", mounted])
        finally:
            block.detach(device)
    checked(["fallocate", "--dig-holes", disk.path])


def planted_injections(binary, root):
    """The strace injections that plant each fault: the fsync calls that
    flush the result before the rename and the target's directory after
    it, numbered as a run in the target's directory makes them."""
    # strace shows each descriptor's path as the system has it.
    box = os.path.realpath(os.path.join(root, "traced"))
    os.mkdir(box)
    write(os.path.join(box, "msg.txt"), message(1024))
    trace = os.path.join(root, "trace")
    checked(["strace", "-qq", "-y", "-o", trace, "-e",
             "trace=fsync,rename,renameat,renameat2", binary, "msg.txt"], box)
    fsyncs, result, directory = 0, None, None
    renamed = False
    for line in open(trace):
        if line.startswith("fsync("):
            fsyncs += 1
            path = re.match(r"fsync\(\d+<([^>]*)>", line).group(1)
            if not renamed and path != box:
                result = fsyncs
            elif renamed and path == box and directory is None:
                directory = fsyncs
        elif line.startswith("rename") and '"msg.txt"' in line:
            renamed = True
    if result is None or directory is None:
        raise RuntimeError("the traced run made no flush to plant a fault in")
    return {RESULT_FLUSH: "fsync:retval=0:when=%d" % result,
            DIRECTORY_FLUSH: "fsync:retval=0:when=%d" % directory}


def marks(log, disk):
    """The guest's marks in a disk's log: for each case, the indices of
    its start, done and synced marks, its status and what it printed."""
    first, end = disk.marks()
    found = {}
    for i, entry in enumerate(log.entries):
        if not entry.write or not first <= entry.sector < end:
            continue
        record = bytes(log.bytes_of(entry)).rstrip(b"\0")
        header, _, output = record.partition(b"\n")
        words = header.decode().split()
        if words[0] != "MARK":
            continue
        event, name = words[2], words[3]
        mark = found.setdefault(name, {})
        mark[event] = i
        if event == "done":
            mark["status"] = int(words[4])
            mark["output"] = output
    return found


# --- One state, checked in a worker process ---------------------------------

# Each worker process reads each disk's log once.
logs = {}


def log_of(path):
    if path not in logs:
        logs[path] = block.Log(path)
    return logs[path]


class Job:
    """One state to check: the image at its last flush, the writes after
    that on the disk, the case, and whether the run had said it was
    complete."""

    def __init__(self, disk, log_path, base, extra, case, complete, where):
        self.disk = disk
        self.log_path = log_path
        self.base = base
        self.extra = extra
        self.case = case
        self.complete = complete
        self.where = where


def released(device, seconds=10):
    """Waits until no file system holds `device`: an unmount may return a
    moment before the kernel lets go of the disk, and a check then finds
    it busy.  False if it is still held after `seconds`."""
    since = time.monotonic()
    while True:
        try:
            os.close(os.open(device, os.O_RDONLY | os.O_EXCL))
            return True
        except OSError as error:
            if error.errno != errno.EBUSY or \
                    time.monotonic() - since > seconds:
                return False
        time.sleep(0.01)


def state_image(job, work):
    """The disk in the job's state, as an image in `work`."""
    image = os.path.join(work, "disk.img")
    block.sparse_copy(job.base, image)
    with open(image, "r+b") as f:
        log_of(job.log_path).apply(f, job.extra)
    return image


@contextlib.contextmanager
def alone_if_btrfs(root, kind):
    """Copies of a btrfs are one file system to btrfs, mounted or checked:
    they take turns."""
    with open(os.path.join(root, "lock." + kind), "w") as lock:
        if kind == "btrfs":
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def mounted_checks(binary, work, job, shown, devices, litter):
    """Mounts the state's file systems, which replays their journals,
    checks what they hold and runs the tool again; returns the faults and
    what is wrong with the target (None: nothing)."""
    mounted = []
    try:
        for kind, device, point in devices:
            path = os.path.join(work, point)
            os.mkdir(path)
            result = quiet(["mount", "-t", kind] + mount_options(kind) +
                           [device, path])
            if result.returncode != 0:
                return ["%s: %s does not mount: %s" %
                        (shown, point, result.stdout.decode().strip())], None
            mounted.append(path)
        return next_run(binary, work, job, shown, litter)
    finally:
        for path in reversed(mounted):
            checked(["umount", path])


def file_system_checks(devices, shown):
    """What each file system's own check says of the unmounted state."""
    faults = []
    for kind, device, _ in devices:
        if not released(device):
            faults.append("%s: %s is still held after its unmount" %
                          (shown, device))
            continue
        result = quiet(fsck_command(kind, device))
        if result.returncode != 0:
            faults.append("%s: %s finds faults: %s" %
                          (shown, " ".join(fsck_command(kind, "")).strip(),
                           result.stdout.decode(errors="replace")[-400:]))
        if kind == "btrfs":
            quiet(["btrfs", "device", "scan", "--forget", device])
    return faults


def check_state(job, binary, root):
    """Checks one state; returns its faults, what is wrong with what the
    target's name holds (None: nothing), and what the cut run left."""
    case, disk = job.case, job.disk
    shown = "%s, %s, %s%s" % (disk.kind, case.name, job.where,
                              ", after the run said it was complete"
                              if job.complete else "")
    work = tempfile.mkdtemp(prefix="state-", dir=root)
    image = state_image(job, work)
    # The message's file system on a/, and the other on b/ where the run
    # was made from there.
    used = [(0, disk.kind, "a")] + ([(1, "ext4", "b")] if case.elsewhere
                                   else [])
    litter = []
    with alone_if_btrfs(root, disk.kind):
        devices = []
        try:
            for n, kind, point in used:
                devices.append((kind, block.attach(image, disk.partitions[n]),
                                point))
            faults, misplaced = mounted_checks(binary, work, job, shown,
                                               devices, litter)
            faults += file_system_checks(devices, shown)
        finally:
            for _, device, _ in devices:
                block.detach(device)
    shutil.rmtree(work)
    return faults, misplaced, litter


def in_words(data, original):
    if data is None:
        return "nothing"
    if data == original:
        return "the original"
    if data == clean(original):
        return "the result"
    return "%d other bytes" % len(data)


def names(directory):
    return set(os.listdir(directory))


def next_run(binary, work, job, shown, litter):
    """What the state holds, and the run after it: the faults, and what is
    wrong with what the target's name holds (None: nothing)."""
    case = job.case
    target = os.path.join(work, case.target)
    cwd = os.path.join(work, case.cwd)
    box = os.path.dirname(target)
    held = read(target) if os.path.exists(target) else None
    allowed = [clean(case.original)] if job.complete else \
        [case.original, clean(case.original)]
    if held not in allowed:
        return [], "%s: the target's name holds %s" % (
            shown, in_words(held, case.original))
    before = {(d, n) for d in (box, cwd) for n in names(d)}
    for d, n in sorted(before):
        if n == "vantrel.tmp" and d == cwd:
            litter.append(("vantrel.tmp",
                           in_words(read(os.path.join(d, n)), case.original)))
        elif OWN_NAME.match(n):
            content = read(os.path.join(d, n))
            litter.append((".vantrel-* beside the target" if d == box else
                           ".vantrel-* in the current directory",
                           in_words(content, case.original)))
    again = run([binary, case.argument], cwd)
    faults = []
    if (again.returncode != 0 or
            again.stdout != completed_text(case.argument) or
            read(target) != clean(held)):
        faults.append("%s: the next run: status %d, said %r, left %s" %
                      (shown, again.returncode, again.stdout,
                       in_words(read(target), case.original)))
    for d in (box, cwd):
        for n in sorted(names(d)):
            if n == "msg.txt" or (OWN_NAME.match(n) and (d, n) in before):
                continue
            faults.append("%s: the next run left %s in %s" %
                          (shown, n, os.path.relpath(d, work)))
    return faults, None


def checked_state(arguments):
    job, binary, root = arguments
    try:
        return check_state(job, binary, root)
    except Exception as error:  # a failed helper is a fault, not a crash
        return ["%s, %s: the check failed: %s" % (job.disk.kind,
                                                  job.case.name, error)], \
            None, []


# --- The whole test ----------------------------------------------------------

def states_of(disk, log, mark, case):
    """The jobs' parts for one case's run: its states, as (flush, extra,
    complete, where)."""
    said = (mark.get("status") == 0 and COMPLETE in mark.get("output", b""))
    states = block.crash_states(log, mark["start"], mark["synced"],
                                disk.marks())
    return [(flush, extra, said and cut > mark["done"],
             "cut after entry %d" % cut)
            for flush, extra, cut in states]


def parts_of(disk, log, failures):
    """Every state of every run on one disk, as (flush, extra, case,
    complete, where), in the order of their flushes; the runs in the guest
    must each have cleaned their message (the planted ones aside)."""
    found = marks(log, disk)
    parts = []
    for case in CASES:
        mark = found.get(case.name, {})
        if not {"start", "done", "synced"} <= set(mark):
            failures.check(False, "%s, %s: marks missing" %
                           (disk.kind, case.name))
            continue
        if not case.planted:
            failures.check(
                mark["status"] == 0 and
                mark["output"] == completed_text(case.argument),
                "%s, %s: the run in the guest: status %d, said %r" %
                (disk.kind, case.name, mark["status"], mark["output"]))
        for flush, extra, complete, where in states_of(disk, log, mark,
                                                       case):
            parts.append((flush, extra, case, complete, where))
    parts.sort(key=lambda p: p[0])
    return parts


# At most this many images of a flush wait for their states' checks, so
# that the disk holds a few of them at a time.
IMAGES_AT_ONCE = 12


def check_all(disks, log_paths, binary, root, failures):
    """Checks every state of every run, side by side; returns the jobs and
    their results."""
    jobs, results = [], []
    waiting = []  # (image, results) of each flush's image in use

    def oldest_done():
        image, pending = waiting.pop(0)
        results.extend(p.get() for p in pending)
        os.unlink(image)

    workers = max(2, min(6, len(os.sched_getaffinity(0))))
    with multiprocessing.Pool(workers) as pool:
        for disk, log_path in zip(disks, log_paths):
            log = block.Log(log_path)
            print("%s: %d writes and %d flushes logged" %
                  (disk.kind, sum(e.write for e in log.entries),
                   sum(e.flush for e in log.entries)))
            # Each flush's image is made once, from the one before it.
            rolling = disk.path + ".rolling"
            block.sparse_copy(disk.path + ".before", rolling)
            applied, image = -1, None
            with open(rolling, "r+b") as f:
                for flush, extra, case, complete, where in \
                        parts_of(disk, log, failures):
                    if image is None or flush != applied:
                        log.apply(f, range(applied + 1, flush + 1))
                        applied = flush
                        f.flush()
                        if len(waiting) == IMAGES_AT_ONCE:
                            oldest_done()
                        image = "%s.%d" % (disk.path, flush)
                        block.sparse_copy(rolling, image)
                        waiting.append((image, []))
                    job = Job(disk, log_path, image, extra, case, complete,
                              where)
                    jobs.append(job)
                    waiting[-1][1].append(pool.apply_async(
                        checked_state, ((job, binary, root),)))
            os.unlink(rolling)
        while waiting:
            oldest_done()
    return jobs, results


def report(jobs, results, failures):
    """Counts the states, judges the normal runs and the planted ones, and
    says what the cut runs left."""
    by_run = {}
    for job, (faults, misplaced, litter) in zip(jobs, results):
        entry = by_run.setdefault((job.disk.kind, job.case.name),
                                  {"states": 0, "misplaced": [],
                                   "litter": set()})
        entry["states"] += 1
        entry["misplaced"] += [misplaced] if misplaced else []
        entry["litter"].update(litter)
        # Nothing planted makes a file system inconsistent or the next run
        # fail.
        failures.check(not faults, "; ".join(faults))
    for kind, _ in FILE_SYSTEMS:
        counts = [sum(e["states"] for (k, name), e in by_run.items()
                      if k == kind and (name in PLANTED) == planted)
                  for planted in (False, True)]
        print("%s: %d states of the runs, %d of the planted ones" %
              (kind, counts[0], counts[1]))
    for (kind, name), entry in sorted(by_run.items()):
        print("  %s, %s: %d states, %d with the target wrong%s" % (
            kind, name, entry["states"], len(entry["misplaced"]),
            "; found before the next run: " + ", ".join(
                "%s (%s)" % l for l in sorted(entry["litter"]))
            if entry["litter"] else ""))
        if name not in PLANTED:
            for misplaced in entry["misplaced"]:
                failures.check(False, misplaced)
            continue
        if entry["misplaced"]:
            print("    caught: " + entry["misplaced"][0])
        if kind in MUST_CATCH:
            failures.check(bool(entry["misplaced"]),
                           "%s, planted %s: not caught" % (kind, name))


def run_guest(binary, root, disks):
    """Makes the disks, boots the guest on them, and returns their logs'
    paths, or None (and says why) when the guest did not finish."""
    for disk in disks:
        make_disk(disk, root)
    injections = planted_injections(binary, root)
    for disk in disks:
        block.sparse_copy(disk.path, disk.path + ".before")
    lines = []
    for n, disk in enumerate(disks):
        name = "vd" + "abc"[n]
        for case in CASES:
            lines.append("%s %s %s /mnt/%s/%s %s %s\n" % (
                name, disk.kind, case.name, name, case.cwd, case.argument,
                injections.get(case.name, "-")))
    initramfs = os.path.join(root, "initramfs.cpio")
    version, kernel = block.guest_kernel()
    block.make_initramfs(initramfs, version, binary, "".join(lines))
    log_paths = [disk.path + ".log" for disk in disks]
    console = block.boot(kernel, initramfs,
                         list(zip([d.path for d in disks], log_paths)),
                         os.path.join(root, "console"), GUEST_TIMEOUT)
    print("".join(line + "\n" for line in console.splitlines()
                  if line.startswith("GUEST: ")), end="")
    if "GUEST: all runs done" not in console:
        print(console[-3000:])
        return None
    return log_paths


def main():
    binary = os.path.abspath(sys.argv[1])
    block.need_guest()
    failures = Failures()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vantrel-block-") as root:
        disks = [block.Disk(os.path.join(root, kind + ".img"), kind, size)
                 for kind, size in FILE_SYSTEMS]
        log_paths = run_guest(binary, root, disks)
        if log_paths is None:
            failures.check(False, "the guest did not finish its runs")
            failures.finish(0)
        booted = time.monotonic()
        print("guest: %.0f s" % (booted - started))
        jobs, results = check_all(disks, log_paths, binary, root, failures)
    report(jobs, results, failures)
    print("states checked: %.0f s" % (time.monotonic() - booted))
    failures.finish(len(jobs))


if __name__ == "__main__":
    main()

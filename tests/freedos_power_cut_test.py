#!/usr/bin/env python3
"""Power cuts on FreeDOS, sector by sector: qemu logs every write that a
clean run of VANTREL.COM makes to the message's disk; each prefix of that
log is rebuilt as a disk, the state a power cut after that many writes
leaves.  In each state the message must be whole: the target holds the
original or the exact result, or, while the target's name is missing
between two renames, the run's own VANTOLD.n holds the original or its
VANTNEW.n, with its record, the result; once the run has written its last
sector before "Work now complete", only the result.  Then the next run on
the same target, booted with that disk, must end well: ERRORLEVEL 0, the
exact result and nothing else left, or ERRORLEVEL 1 saying truly where the
message is (the target holds the result, or is unchanged where it held the
original) and naming every file it left.  Last, fsck.fat -n must find
nothing wrong with the disk that it did not find right after the cut:
clusters that a cut during a deletion lost stay lost until CHKDSK, and are
noted.

The disks: a FAT16 hard disk (C:); a 1.44 MB floppy (B:); a hard disk
with the message in a directory, the work file in the root; a hard disk of
two partitions, the message on C: and the work file on D:; and a hard disk
with room for the kept bytes once, not twice.  Up to four hard disks are
checked in one boot, each a drive of its own.

Usage: freedos_power_cut_test.py VANTREL.COM
       (VANTREL_FREEDOS_IMAGE names the FreeDOS boot floppy)
"""

import concurrent.futures
import hashlib
import os
import re
import struct
import sys
import tempfile
import threading

import freedos
from dos_test import completed, console
from fault_support import clean, message, skip

# Larger than the DOS program's buffers of 4 KiB, over several clusters.
MESSAGE = message(6 * 1024)
RESULT = clean(MESSAGE)
PARTS = re.compile(r"(^|/)VANT(NEW|OLD|REC)\.\d+$")
# The boots that run at the same time.
BOOTS_AT_ONCE = 2
DISKS_IN_A_BOOT = 4


class Layout:
    """Where the message lies: on a floppy or on hard disk partition 0, in
    the root directory or in `folder`, the work file in the root directory
    of `work_partition`; `room`, when given, the free bytes left beside the
    message."""

    def __init__(self, description, floppy=False, partitions=1,
                 work_partition=0, room=None, folder=None):
        self.description = description
        self.folder = folder
        # The message's name as files_on() gives it.
        self.message = folder + "/MSG.TXT" if folder else "MSG.TXT"
        self.floppy = floppy
        self.partitions = partitions
        self.work_partition = work_partition
        self.room = room

    def letters(self, index, count):
        """The drive letters of the message's and the work file's
        partitions, for the `index`th of `count` disks in a boot: FreeDOS
        names the first partition of every disk first, then the second."""
        if self.floppy:
            return "B", "B"
        return (chr(ord("C") + index),
                chr(ord("C") + self.work_partition * count + index))

    def command(self, index, count):
        """The run's (directory, command) and the target as it names it."""
        message_drive, work_drive = self.letters(index, count)
        target = self.message.replace("/", "\\")
        if message_drive != work_drive:
            target = message_drive + ":\\" + target
        return (work_drive + ":\\", "A:\\VANTREL.COM " + target), target


LAYOUTS = [
    Layout("one drive, a FAT16 hard disk"),
    Layout("a floppy", floppy=True),
    Layout("one drive, the message in a directory", folder="MAIL"),
    Layout("two drives, the message on C:, the work file on D:",
           partitions=2, work_partition=1),
    # Two clusters of 1 KiB to spare beyond one copy of the kept bytes.
    Layout("a hard disk with room for the kept bytes once",
           room=len(RESULT) + 2048),
]


class Image:
    """A disk image of `size` bytes as its `sectors` (number: bytes) that
    are not all zero, over zeros."""

    def __init__(self, size, sectors):
        self.size = size
        self.sectors = sectors

    @staticmethod
    def read(path):
        sectors = {}
        with open(path, "rb") as f:
            for number, data in enumerate(iter(
                    lambda: f.read(freedos.SECTOR), b"")):
                if data.strip(b"\0"):
                    sectors[number] = data
        return Image(os.path.getsize(path), sectors)

    def copy(self):
        return Image(self.size, dict(self.sectors))

    def digest(self):
        return hashlib.sha256(b"".join(
            b"%d:" % sector + data for sector, data in
            sorted(self.sectors.items()))).hexdigest()

    def save(self, path):
        with open(path, "wb") as f:
            f.truncate(self.size)
            for sector, data in self.sectors.items():
                f.seek(sector * freedos.SECTOR)
                f.write(data)


def volumes(layout, path):
    """The FAT volumes in the disk image `path`, as `layout` made it."""
    if layout.floppy:
        return [freedos.Volume(path)]
    with open(path, "rb") as f:
        table = f.read(freedos.SECTOR)[446:510]
    found = []
    for i in range(layout.partitions):
        start, count = struct.unpack_from("<II", table, 16 * i + 8)
        found.append(freedos.Volume(path, start * freedos.SECTOR,
                                    count * freedos.SECTOR))
    return found


def region(layout, path, sector):
    """Which part of which partition of the disk in `path` holds
    `sector`."""
    with open(path, "rb") as f:
        disk = f.read()
    for number, volume in enumerate(volumes(layout, path)):
        start = volume.offset // freedos.SECTOR
        if not start <= sector < start + volume.size // freedos.SECTOR:
            continue
        reserved, fats, entries, _, _, fat = struct.unpack_from(
            "<HBHHBH", disk, volume.offset + 14)
        at = sector - start
        for name, size in (("boot sector", reserved), ("FAT", fats * fat),
                           ("root directory", entries * 32 // freedos.SECTOR)):
            if at < size:
                return "partition %d, %s" % (number + 1, name)
            at -= size
        return "partition %d, data" % (number + 1)
    return "outside the partitions"


def make_disk(layout, path):
    """The disk before the run: the message, and what leaves `room`."""
    if layout.floppy:
        made = [freedos.floppy(path)]
    else:
        made = freedos.hard_disk(path, 4 * layout.partitions,
                                 layout.partitions)
    if layout.folder:
        made[0].put(layout.folder, None)
    made[0].put(layout.message, MESSAGE)
    if layout.room is not None:
        free = free_bytes(made[0])
        made[0].put("FILL.DAT", b"\0" * (free - layout.room))
        assert layout.room - 2048 <= free_bytes(made[0]) < 2 * len(RESULT)
    return made


def free_bytes(volume):
    listing = freedos.mtools("mdir", "-i", volume.drive, "::").decode()
    return int(re.search(r"([\d ]+) bytes free", listing).group(1)
               .replace(" ", ""))


def files_on(layout, path):
    """Every file and directory on the disk in `path`, drive by drive, but
    the filler."""
    found = {}
    for number, volume in enumerate(volumes(layout, path)):
        prefix = "%d:" % number if number else ""
        found.update((prefix + name, content) for name, content
                     in volume.tree().items() if name != "FILL.DAT")
    return found


def shown(files):
    """The files as a user would tell them apart."""
    def what(content):
        if content is None or content == freedos.UNREADABLE:
            return "a directory" if content is None else content
        return {MESSAGE: "the original", RESULT: "the result"}.get(
            content, "%d other bytes" % len(content))
    return ", ".join("%s (%s)" % (name, what(content))
                     for name, content in sorted(files.items())) or "no file"


def user_finds(layout, files, after_completion):
    """What is wrong with the message in the state that holds `files`, or
    ""."""
    target = files.get(layout.message)
    if after_completion:
        return "" if target == RESULT else "the target is not the result"
    if target in (MESSAGE, RESULT):
        return ""
    if target is not None:
        return "the target is neither the original nor the result"
    for name, content in files.items():
        kind = PARTS.search(name)
        if kind and kind.group(2) == "OLD" and content == MESSAGE:
            return ""
        record = name.replace("VANTNEW", "VANTREC")
        if kind and kind.group(2) == "NEW" and content == RESULT and \
                record in files:
            return ""
    return "the message is lost"


def fsck_says(layout, path):
    """Each thing fsck.fat -n finds wrong on each partition of the disk in
    `path`: a line of its report, with the indented lines that follow."""
    found = []
    for number, volume in enumerate(volumes(layout, path)):
        # Past its version, but for what it did not do and its count of
        # files and clusters.
        for line in volume.check().splitlines()[1:]:
            if not line.strip() or line == "Leaving filesystem unchanged." \
                    or line.startswith("the disk: "):
                continue
            if found and (line[0].isspace() or found[-1].endswith(" and")):
                found[-1] += " " + line.strip()
            else:
                found.append("partition %d: %s" % (number + 1, line))
    return found


def next_run_problems(layout, files, outcome, target, before):
    """What is wrong with the next run's `outcome` and the `files` it left,
    where the target held `before`."""
    if outcome is None:
        return ["the next run never ended"]
    out, status = outcome

    def says(end):
        return out.endswith(console("%s %s\nProgram terminated\n\n"
                                    % (target, end)))
    problems = []
    left = {name for name in files
            if name not in (layout.message, layout.folder)}
    wanted = RESULT
    if status == 0 and out == completed(target):
        if left:
            problems.append("files left: %s" % sorted(left))
    elif status == 1 and (says("holds the result") or
                          says("is unchanged") and before == MESSAGE):
        # A failure that says truly where the message is, and names what
        # it left.
        if says("is unchanged"):
            wanted = MESSAGE
        unnamed = [name for name in left if ("Left behind: " + name.replace(
            "/", "\\")).encode() not in out]
        if unnamed:
            problems.append("files left unnamed: %s" % unnamed)
    else:
        problems.append("the next run said %r, ERRORLEVEL %d"
                        % (out.decode("latin-1"), status))
    if files.get(layout.message) != wanted:
        problems.append("the target is not %s afterwards"
                        % ("the result" if wanted == RESULT else "the original"))
    if problems:
        problems.append("it leaves " + shown(files))
    return problems


class Boots:
    """FreeDOS machines for the boots that run at once, one per thread."""

    def __init__(self, scratch, programs):
        self.scratch = scratch
        self.programs = programs
        self.local = threading.local()
        self.count = 0
        self.lock = threading.Lock()

    def machine(self):
        if not hasattr(self.local, "machine"):
            with self.lock:
                self.count += 1
                directory = os.path.join(self.scratch, "m%d" % self.count)
            os.mkdir(directory)
            self.local.machine = freedos.Machine(directory, self.programs)
        return self.local.machine


def clean_run(layout, scratch, boots):
    """The run whose writes are logged: the disk it left, its writes, and
    how many of them came before it said "Work now complete"; or what went
    wrong with it.  Its output goes to COM1, which qemu traces in order
    with every write."""
    path = os.path.join(scratch, "disk.img")
    make_disk(layout, path)
    before = Image.read(path)
    log, trace = (os.path.join(scratch, name) for name in ("log", "trace"))
    disk = freedos.logged(path, log)
    run, target = layout.command(0, 1)
    autoexec = freedos.batch([run])
    output = "> A:\\%s\\0.OUT" % freedos.dosbox.RESULTS
    assert output in autoexec
    autoexec = autoexec.replace(output, "> COM1")
    machine = boots.machine()
    if layout.floppy:
        machine.run(autoexec, floppy=disk, trace=trace)
    else:
        machine.run(autoexec, [disk], trace=trace)
    writes = freedos.writes(log)
    events = freedos.traced(trace)
    if not events:
        return None, "qemu traced nothing: it needs its log trace backend"
    out = bytes(value for device, value in events if device is None)
    if machine.outcomes(1)[0] != (None, 0) or out != completed(target):
        return None, "the clean run said %r, ERRORLEVEL %s" % (
            out.decode("latin-1"), machine.outcomes(1)[0][1])
    # The disk that took the same writes, at the same sectors, is the one
    # logged.
    sectors = [sector for sector, _ in writes]
    devices = {device for device, _ in events if device is not None}
    logged = [device for device in devices if sectors == [
        sector for other, sector in events if other == device]]
    if len(logged) != 1:
        return None, "no disk in qemu's trace took the logged writes"
    logged = logged[0]
    shown = out.index(b"Work now complete")
    completion = 0
    for device, value in events:
        if device is None:
            shown -= 1
            if shown < 0:
                break
        elif device == logged:
            completion += 1
    return (path, before, writes, completion), None


def states(before, writes, completion):
    """Each state a cut can leave, once: (how many writes it holds, whether
    the run had written all it writes before completing, its image)."""
    seen = set()
    image = before
    for count in range(len(writes) + 1):
        if count:
            sector, data = writes[count - 1]
            if data.strip(b"\0"):
                image.sectors[sector] = data
            else:
                image.sectors.pop(sector, None)
        digest = image.digest()
        if digest not in seen:
            seen.add(digest)
            yield count, count >= completion, image.copy()


def check_boot(layout, directory, boots, group):
    """Checks the states of `group` (count, after_completion, image) in one
    boot; returns (count, faulty, text) for each faulty state, and for each
    state whose fsck.fat findings the cut itself left (faulty False)."""
    paths, runs, targets, cut = [], [], [], []
    for i, (count, after_completion, image) in enumerate(group):
        paths.append(os.path.join(directory, "state%d.img" % count))
        image.save(paths[-1])
        files = files_on(layout, paths[-1])
        wrong = user_finds(layout, files, after_completion)
        cut.append(("the disk holds " + shown(files), wrong,
                    fsck_says(layout, paths[-1]), files.get(layout.message)))
        run, target = layout.command(i, len(group))
        runs.append(run)
        targets.append(target)
    machine = boots.machine()
    try:
        if layout.floppy:
            machine.run(freedos.batch(runs), floppy=paths[0])
        else:
            machine.run(freedos.batch(runs), paths)
    except RuntimeError as e:
        return [(count, True, "%s\n    then the boot failed: %s" % (state, e))
                for (count, _, _), (state, _, _, _) in zip(group, cut)]
    found = []
    for (count, _, _), path, outcome, target, (state, wrong, fsck, before) \
            in zip(group, paths, machine.outcomes(len(runs)), targets, cut):
        problems = ["after the cut: " + wrong] if wrong else []
        problems += ["then: " + problem for problem in next_run_problems(
            layout, files_on(layout, path), outcome, target, before)]
        after = fsck_says(layout, path)
        problems += ["then fsck.fat -n, " + line for line in after
                     if line not in fsck]
        # What the cut did to the file system itself, and the next run
        # left as it was: FreeDOS writes a deleted file's directory entry
        # before the FAT sectors that free its clusters, and only CHKDSK
        # gets such clusters back.
        left = [line for line in after if line in fsck]
        if problems:
            found.append((count, True, "\n    ".join(
                [state] + problems + ["then fsck.fat -n, as after the cut, "
                                      + line for line in left])))
        elif left:
            found.append((count, False, "fsck.fat -n, after the cut and "
                          "after the next run: " + "; ".join(left)))
        os.remove(path)
    return found


def check_layout(layout, scratch, boots, pool):
    """Cuts `layout`'s clean run after every write; says how it went and
    returns 1 when a state was faulty."""
    os.mkdir(scratch)
    run, wrong = clean_run(layout, scratch, boots)
    if wrong:
        print("FAILED: %s: %s" % (layout.description, wrong))
        return 1
    made, before, writes, completion = run
    cut = list(states(before, writes, completion))
    size = 1 if layout.floppy else DISKS_IN_A_BOOT
    groups = [cut[i:i + size] for i in range(0, len(cut), size)]
    found = sorted(state for states_found in pool.map(
        lambda group: check_boot(layout, scratch, boots, group), groups)
        for state in states_found)
    faulty = any(is_faulty for _, is_faulty, _ in found)
    print("%s%s: %d states from %d writes, %d before completion, in %d "
          "boots" % ("FAILED: " if faulty else "ok: ", layout.description,
                     len(cut), len(writes), completion, len(groups)))
    for count, is_faulty, text in found:
        where = region(layout, made, writes[count - 1][0]) if count else ""
        print("  %scut after write %d of %d (%s):\n    %s"
              % ("" if is_faulty else "note, ", count, len(writes), where,
                 text))
    return 1 if faulty else 0


def main():
    binary = (sys.argv[1:] + [""])[0]
    if not binary or not os.path.exists(binary):
        skip("VANTREL.COM was not built: g++ cannot make 16-bit code here "
             "(install g++-multilib)")
    why = freedos.missing()
    if why:
        skip(why)
    with open(binary, "rb") as f:
        programs = {"VANTREL.COM": f.read()}
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-freedos-cuts-") as scratch, \
            concurrent.futures.ThreadPoolExecutor(BOOTS_AT_ONCE) as pool:
        boots = Boots(scratch, programs)
        for i, layout in enumerate(LAYOUTS):
            failures += check_layout(layout, os.path.join(scratch, "l%d" % i),
                                     boots, pool)
    print("%d of %d disks had a faulty state" % (failures, len(LAYOUTS)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

"""Runs DOS commands on FreeDOS, a real DOS kernel, in qemu without KVM,
and makes and reads its disks with mtools.

The FreeDOS boot floppy is not part of the project: its path comes from
VANTREL_FREEDOS_IMAGE.  A copy of it is drive A:, whose AUTOEXEC.BAT runs
the commands and ends the emulator through QUIT.COM, which flushes DOS's
buffers and writes to qemu's isa-debug-exit port.  The message disks are
hard disks (an MBR and FAT16 partitions: C:, D:, ... in the order FreeDOS
gives them) or a floppy as B:.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile

import dosbox

IMAGE = os.environ.get("VANTREL_FREEDOS_IMAGE", "")
QEMU = "qemu-system-i386"

# A hard disk's geometry as the BIOS gives it: 16 heads, 63 sectors a track.
HEADS, SECTORS = 16, 63
SECTOR = 512
FLOPPY_SIZE = 1474560
# What Volume.tree() gives for a file whose clusters mtools cannot follow.
UNREADABLE = "unreadable"

# mov ah,0Dh ; int 21h   (DOS writes out every buffer)
# mov al,1 ; out 0F4h,al  (qemu ends: isa-debug-exit)
# int 20h
QUIT_COM = bytes.fromhex("b40dcd21" "b001e6f4" "cd20")
# qemu's status after QUIT.COM: (1 << 1) | 1, which none of its own
# failures gives.
QUIT_STATUS = 3


def missing():
    """Why FreeDOS cannot run here, or None."""
    if not IMAGE:
        return ("no FreeDOS boot floppy was given: set VANTREL_FREEDOS_IMAGE "
                "(CMake: -DVANTREL_FREEDOS_IMAGE=PATH)")
    if not os.path.isfile(IMAGE):
        return "the FreeDOS boot floppy %s does not exist" % IMAGE
    for tool in (QEMU, "mcopy", "fsck.fat"):
        if shutil.which(tool) is None:
            return ("%s is not installed (Debian: qemu-system-x86, mtools, "
                    "dosfstools)" % tool)
    return None


def mtools(*arguments, check=True):
    """Runs an mtools command; returns its output."""
    done = subprocess.run(arguments, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if check and done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(arguments),
                                              done.stderr.decode().strip()))
    return done.stdout


def _chs(lba):
    cylinder, rest = divmod(lba, HEADS * SECTORS)
    head, sector = divmod(rest, SECTORS)
    cylinder = min(cylinder, 1023)
    return bytes([head, ((cylinder >> 2) & 0xC0) | (sector + 1),
                  cylinder & 0xFF])


class Volume:
    """A FAT file system in an image: `path`, from byte `offset`, `size`
    bytes long.  mtools reaches it as `drive` (path@@offset)."""

    def __init__(self, path, offset=0, size=None):
        self.path = path
        self.offset = offset
        self.size = os.path.getsize(path) - offset if size is None else size

    @property
    def drive(self):
        return "%s@@%d" % (self.path, self.offset)

    def put(self, name, content, written=None):
        """Writes `content` (bytes, or None for a directory) to `name`
        ("DIR/FILE"), last written at the moment `written` where given."""
        target = "::" + name.replace("\\", "/")
        if content is None:
            mtools("mmd", "-i", self.drive, target)
            return
        with tempfile.NamedTemporaryFile() as f:
            f.write(content)
            f.flush()
            keep = []
            if written is not None:
                os.utime(f.name, (written, written))
                keep = ["-m"]
            mtools("mcopy", "-o", *keep, "-i", self.drive, f.name, target)

    def tree(self, under=""):
        """Every file (its bytes) and directory (None) below `under`, hidden
        and system ones too, named from there with "/", as dos_test.tree()
        names them."""
        found = {}
        listing = mtools("mdir", "-/", "-a", "-b", "-i", self.drive,
                         "::/" + under.strip("/"), check=False)
        prefix = "::/" + (under.strip("/") + "/" if under.strip("/") else "")
        for line in listing.decode("latin-1").splitlines():
            if not line.startswith(prefix):
                continue
            name = line[len(prefix):].rstrip("/")
            if line.endswith("/"):
                found[name] = None
            else:
                content = self.read(prefix[3:] + name)
                found[name] = UNREADABLE if content is None else content
        return found

    def read(self, name):
        """The bytes of `name`, or None where there is no such file."""
        done = subprocess.run(["mtype", "-i", self.drive, "::/" + name],
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL,
                              env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        return done.stdout if done.returncode == 0 else None

    def check(self):
        """What fsck.fat -n says is wrong with the file system, or ""."""
        with tempfile.NamedTemporaryFile() as f:
            with open(self.path, "rb") as image:
                image.seek(self.offset)
                f.write(image.read(self.size))
            f.flush()
            done = subprocess.run(["fsck.fat", "-n", f.name],
                                  stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        if done.returncode == 0:
            return ""
        return done.stdout.decode("latin-1").replace(f.name, "the disk")


def hard_disk(path, megabytes, partitions=1):
    """Makes a hard disk image of `megabytes` with `partitions` FAT16
    partitions of equal size; returns their Volumes."""
    cylinders = megabytes * 1024 * 1024 // (HEADS * SECTORS * SECTOR)
    total = cylinders * HEADS * SECTORS
    each = (cylinders // partitions) * HEADS * SECTORS
    table = b""
    volumes = []
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
    for i in range(partitions):
        start = SECTORS if i == 0 else i * each
        end = (i + 1) * each if i < partitions - 1 else total
        count = end - start
        # A FAT16 partition below 32 MiB is of type 04h, above of 06h.
        kind = 0x04 if count < 65536 else 0x06
        table += (bytes([0x80 if i == 0 else 0]) + _chs(start) +
                  bytes([kind]) + _chs(end - 1) +
                  struct.pack("<II", start, count))
        volume = Volume(path, start * SECTOR, count * SECTOR)
        # Clusters of two sectors: FAT16 from 2 MiB up.
        mtools("mformat", "-i", volume.drive, "-T", str(count), "-c", "2",
               "-h", str(HEADS), "-s", str(SECTORS), "-H", str(start), "::")
        volumes.append(volume)
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(table.ljust(64, b"\0") + b"\x55\xaa")
    return volumes


def floppy(path):
    """Makes an empty 1.44 MB floppy; returns its Volume."""
    with open(path, "wb") as f:
        f.truncate(FLOPPY_SIZE)
    mtools("mformat", "-i", path, "-f", "1440", "::")
    return Volume(path)


def logged(image, log):
    """qemu -blockdev options for the disk `image` whose every write qemu
    logs to `log`, in the dm-log-writes format."""
    open(log, "wb").close()
    return ("driver=blklogwrites,file.driver=file,file.filename=%s,"
            "log.driver=file,log.filename=%s" % (image, log))


def writes(log):
    """Every sector write in `log`, in order: (sector, its 512 bytes).  The
    log's first sector is its header; each entry is a sector that gives
    where the write went and how many sectors, then those sectors."""
    with open(log, "rb") as f:
        data = f.read()
    found = []
    at = SECTOR
    while at + SECTOR <= len(data):
        sector, count = struct.unpack_from("<QQ", data, at)
        at += SECTOR
        for i in range(count):
            found.append((sector + i, data[at:at + SECTOR]))
            at += SECTOR
    return found


def traced(trace):
    """What qemu's trace in `trace` shows, in order: (None, byte) for each
    byte sent out of COM1, (device, sector) for each sector written, where
    `device` tells the disks apart."""
    events = []
    divisor = False
    for line in open(trace):
        sent = re.search(r"serial_write write addr 0x(\w+) val 0x(\w+)", line)
        if sent:
            register, value = int(sent.group(1), 16), int(sent.group(2), 16)
            # While bit 7 of the line control register is set, register 0
            # is the divisor of the baud rate, not the data.
            if register == 3:
                divisor = bool(value & 0x80)
            elif register == 0 and not divisor:
                events.append((None, value))
        written = re.search(r"blk_co_pwritev blk (\S+) .*offset (\d+) "
                            r"bytes (\d+)", line)
        if written:
            offset, size = int(written.group(2)), int(written.group(3))
            events += [(written.group(1), offset // SECTOR + i)
                       for i in range(size // SECTOR)]
    return events


def batch(runs):
    """AUTOEXEC.BAT for `runs` (directory, command): as dosbox.batch_lines()
    makes it, each run's output and ERRORLEVEL in A:\\VRESULTS, ending with
    QUIT.COM."""
    lines = dosbox.batch_lines(runs, "A:\\" + dosbox.RESULTS)
    assert lines.endswith("EXIT\r\n")
    return lines[:-len("EXIT\r\n")] + "A:\\QUIT.COM\r\n"


def _attached(disk, node, device, drive):
    """qemu's options for `disk`: an image path, given as -drive `drive`, or
    -blockdev options ("driver=..."), given as -device `device`."""
    if disk.startswith("driver="):
        return ["-blockdev", disk + ",node-name=" + node,
                "-device", device + ",drive=" + node]
    return ["-drive", "file=%s,format=raw,%s" % (disk, drive)]


class Machine:
    """A FreeDOS machine of its own in `scratch`: its boot floppy (A:), with
    `programs` (name: bytes) on it."""

    def __init__(self, scratch, programs):
        path = os.path.join(scratch, "boot.img")
        shutil.copyfile(IMAGE, path)
        os.chmod(path, 0o644)
        self.boot = Volume(path)
        self.config = self.boot.read("CONFIG.SYS")
        self.boot.put("QUIT.COM", QUIT_COM)
        for name, content in programs.items():
            self.boot.put(name, content)

    def run(self, autoexec, disks=(), floppy=None, read_only_floppy=False,
            trace=None, version=None, timeout=120):
        """Boots with `autoexec` as AUTOEXEC.BAT, as DOS `version` ("3.20")
        where given, hard disks `disks` (each
        an image path, or qemu -blockdev options for it) and the floppy
        image `floppy` as B:, write-protected where `read_only_floppy`.
        Where `trace` is given, qemu traces there what goes out of COM1 and
        every write to a disk (see traced()).  Returns when QUIT.COM ends
        the emulator; raises RuntimeError where it ended otherwise or took
        longer than `timeout` seconds."""
        # A fresh directory for the results, so that none of an earlier
        # boot's can pass for this one's: mmd fails where one is left.
        mtools("mdeltree", "-i", self.boot.drive, "::" + dosbox.RESULTS,
               check=False)
        self.boot.put(dosbox.RESULTS, None)
        self.boot.put("AUTOEXEC.BAT", autoexec.encode())
        self.boot.put("CONFIG.SYS", self.config + (
            b"VERSION=%s\r\n" % version.encode() if version else b""))
        command = [QEMU, "-m", "16", "-display", "none", "-monitor", "none",
                   "-parallel", "none", "-net", "none",
                   "-no-reboot", "-boot", "a",
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                   "-drive", "file=%s,format=raw,if=floppy,index=0"
                   % self.boot.path]
        if trace:
            command += ["-serial", "null", "-D", trace,
                        "-trace", "enable=serial_write",
                        "-trace", "enable=blk_co_pwritev"]
        else:
            command += ["-serial", "none"]
        if floppy:
            command += _attached(floppy, "floppy", "floppy,unit=1",
                                 "if=floppy,index=1" +
                                 (",readonly=on" if read_only_floppy else ""))
        for i, disk in enumerate(disks):
            command += _attached(disk, "disk%d" % i, "ide-hd,bus=ide.%d,unit=%d"
                                 % (i // 2, i % 2), "if=ide,index=%d" % i)
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError("FreeDOS did not finish within %d seconds"
                               % timeout)
        if done.returncode != QUIT_STATUS:
            raise RuntimeError("qemu ended with status %d: %s"
                               % (done.returncode, done.stdout.decode()))

    def outcomes(self, count):
        """Each run's output and ERRORLEVEL from the last boot, or None for a
        run that never ended."""
        found = []
        for i in range(count):
            level = self.boot.read("%s/%d.ERR" % (dosbox.RESULTS, i))
            out = self.boot.read("%s/%d.OUT" % (dosbox.RESULTS, i))
            found.append(None if level is None else (out, int(level)))
        return found

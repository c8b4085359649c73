"""What the block-level power-cut test needs besides its checks: a small
Linux guest (Debian's kernel, an initramfs of busybox, the modules its
disks and file systems need, the tool and strace), message disks
of three partitions, the disks' write logs as qemu's blklogwrites driver
keeps them (the dm-log-writes format), and the disk states a power cut may
leave, rebuilt from a log."""

import itertools
import mmap
import os
import re
import shutil
import struct
import subprocess
import tempfile

from fault_support import skip


# The guest's disks are virtio devices; each file system's checksums come
# from the generic C code, which needs no processor feature.
MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "xfs",
           "blake2b_generic", "xxhash_generic", "btrfs"]
QEMU = "qemu-system-x86_64"
INIT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "block_guest_init.sh")

SECTOR = 512
MIB = 1024 * 1024


def guest_kernel():
    """The newest of Debian's kernels installed here with its modules, as
    (its version, its image), or None."""
    found = []
    for name in os.listdir("/boot"):
        version = name[len("vmlinuz-"):]
        modules = os.path.join("/lib/modules", version, "modules.dep")
        if name.startswith("vmlinuz-") and name.endswith("-amd64") and \
                os.path.exists(modules):
            found.append(version)
    if not found:
        return None
    newest = max(found, key=lambda v: [
        (0, int(n), "") if n.isdigit() else (1, 0, n)
        for n in re.split(r"(\d+)", v)])
    return newest, "/boot/vmlinuz-" + newest


def need_guest():
    """Skips unless this machine can boot the guest and loop-mount disks."""
    if os.geteuid() != 0:
        skip("loop-mounting the disks' states needs root")
    for tool, package in ((QEMU, "qemu-system-x86"),
                          ("busybox", "busybox-static"),
                          ("cpio", "cpio"), ("losetup", "mount"),
                          ("mkfs.xfs", "xfsprogs"),
                          ("mkfs.btrfs", "btrfs-progs"),
                          ("xfs_repair", "xfsprogs"), ("btrfs", "btrfs-progs"),
                          ("mkfs.ext4", "e2fsprogs"), ("strace", "strace")):
        if shutil.which(tool) is None:
            skip("%s is not installed (Debian package %s)" % (tool, package))
    if guest_kernel() is None:
        skip("no Debian kernel with its modules is installed for the guest "
             "(Debian package linux-image-amd64)")
    if not os.path.exists("/dev/loop-control"):
        skip("this machine has no loop devices")
    busybox = shutil.which("busybox")
    if shared_libraries(busybox):
        skip("%s is not linked statically (Debian package busybox-static)" %
             busybox)
    filesystems = open("/proc/filesystems").read().split()
    for kind in ("ext4", "xfs", "btrfs"):
        if kind not in filesystems:
            subprocess.run(["modprobe", kind], stderr=subprocess.DEVNULL)
            if kind not in open("/proc/filesystems").read().split():
                skip("this machine's kernel cannot mount %s" % kind)


# --- The guest --------------------------------------------------------------

def modules_in_order(directory, names):
    """The module files below `directory` that load `names`, each after
    those it needs."""
    needs = {}
    with open(os.path.join(directory, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            needs[path] = rest.split()
    by_name = {os.path.basename(p)[:-len(".ko")].replace("-", "_"): p
               for p in needs}
    ordered = []

    def add(path):
        if path in ordered:
            return
        # modules.dep lists every module a module needs, deepest last.
        for needed in reversed(needs[path]):
            add(needed)
        ordered.append(path)

    with open(os.path.join(directory, "modules.builtin")) as f:
        built_in = {os.path.basename(line.strip())[:-len(".ko")]
                    .replace("-", "_") for line in f}
    for name in names:
        if name not in built_in:
            add(by_name[name])
    return ordered


def shared_libraries(program):
    """The shared libraries a program loads, its loader included."""
    listing = subprocess.run(["ldd", program], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    found = []
    if listing.returncode != 0:  # a static program
        return found
    for line in listing.stdout.splitlines():
        words = line.split()
        if "=>" in words and words.index("=>") + 1 < len(words):
            path = words[words.index("=>") + 1]
        else:
            path = words[0] if words else ""
        if path.startswith("/"):
            found.append(path)
    return found


def put(root, source, inside):
    """Copies `source` into the tree at `root` as the path `inside`."""
    destination = os.path.join(root, inside.lstrip("/"))
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copy(source, destination)


def make_initramfs(path, version, tool, cases):
    """Writes the guest's initramfs (a newc cpio archive) to `path`: busybox,
    the init script, the runs in `cases` (lines of text), the `tool` and
    strace with the libraries they load, and the modules of the kernel
    `version`."""
    with tempfile.TemporaryDirectory(prefix="vantrel-initramfs-") as root:
        for directory in ("bin", "dev", "proc", "sys", "tmp", "mnt",
                          "modules"):
            os.mkdir(os.path.join(root, directory))
        put(root, shutil.which("busybox"), "/bin/busybox")
        put(root, INIT_SCRIPT, "/init")
        put(root, tool, "/bin/vantrel")
        strace = shutil.which("strace")
        put(root, strace, "/bin/strace")
        for library in shared_libraries(strace) + shared_libraries(tool):
            put(root, os.path.realpath(library), library)
        order = []
        modules = os.path.join("/lib/modules", version)
        for module in modules_in_order(modules, MODULES):
            put(root, os.path.join(modules, module),
                "/modules/" + os.path.basename(module))
            order.append(os.path.basename(module))
        with open(os.path.join(root, "modules.order"), "w") as f:
            f.write("".join(name + "\n" for name in order))
        with open(os.path.join(root, "cases"), "w") as f:
            f.write(cases)
        for name in ("init", "bin/busybox", "bin/vantrel", "bin/strace"):
            os.chmod(os.path.join(root, name), 0o755)
        names = subprocess.run(["find", "."], cwd=root, check=True,
                               stdout=subprocess.PIPE).stdout
        with open(path, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root,
                           input=names, stdout=out, check=True)


def boot(kernel, initramfs, disks, console, timeout):
    """Boots the guest without hardware help (TCG), with each of `disks`,
    (image, log) pairs, as a virtio disk behind blklogwrites, in order
    /dev/vda, /dev/vdb, ...; returns what the guest wrote to its console,
    which ends early where qemu failed or the guest overran `timeout`."""
    def option(path):
        # A comma in a value of qemu's options is written twice.
        return path.replace(",", ",,")

    command = [QEMU, "-machine", "pc", "-accel", "tcg", "-cpu", "max",
               "-m", "512", "-smp", "1", "-display", "none",
               "-monitor", "none", "-serial", "file:" + option(console),
               "-no-reboot", "-kernel", kernel, "-initrd", initramfs,
               "-append", "console=ttyS0 panic=-1 quiet"]
    for n, (image, log) in enumerate(disks):
        open(log, "wb").close()
        command += [
            "-blockdev",
            "driver=file,filename=%s,node-name=data%d" % (option(image), n),
            "-blockdev",
            "driver=file,filename=%s,node-name=log%d" % (option(log), n),
            "-blockdev", "driver=blklogwrites,file=data%d,log=log%d,"
                         "node-name=disk%d" % (n, n, n),
            "-device", "virtio-blk-pci,drive=disk%d" % n]
    try:
        subprocess.run(command, stdin=subprocess.DEVNULL, timeout=timeout,
                       stdout=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        pass
    if not os.path.exists(console):
        return ""
    with open(console, errors="replace") as f:
        return f.read()


# --- Disks ------------------------------------------------------------------

class Disk:
    """A disk image of three partitions, each starting on a MiB: the
    message's file system, a small second one, and the marks."""

    def __init__(self, path, kind, size_mib):
        self.path = path
        self.kind = kind
        sizes = [size_mib, 16, 1]
        self.partitions = []
        start = 1
        for size in sizes:
            self.partitions.append((start * MIB, size * MIB))
            start += size
        self.size = (start + 1) * MIB

    def make(self):
        """The image, sparse, with its partition table."""
        with open(self.path, "wb") as f:
            f.truncate(self.size)
            table = bytearray(SECTOR)
            for n, (offset, size) in enumerate(self.partitions):
                # Addressed by sector number alone; the CHS fields say so.
                table[446 + 16 * n:462 + 16 * n] = struct.pack(
                    "<B3sB3sII", 0, b"\xfe\xff\xff", 0x83, b"\xfe\xff\xff",
                    offset // SECTOR, size // SECTOR)
            table[510:512] = b"\x55\xaa"
            f.write(table)

    def marks(self):
        """The sector range of the mark partition."""
        offset, size = self.partitions[2]
        return offset // SECTOR, (offset + size) // SECTOR


def attach(image, partition):
    """A loop device for one (offset, size) partition of an image."""
    offset, size = partition
    return subprocess.run(
        ["losetup", "--find", "--show", "--offset", str(offset),
         "--sizelimit", str(size), image], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, check=True, text=True).stdout.strip()


def detach(device):
    subprocess.run(["losetup", "--detach", device], check=True)


def sparse_copy(source, destination):
    """Copies an image, its holes left holes, so that a copy of a large
    and mostly empty disk costs only its data."""
    with open(source, "rb") as f, open(destination, "wb") as out:
        size = os.fstat(f.fileno()).st_size
        out.truncate(size)
        at = 0
        while at < size:
            try:
                start = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(f.fileno(), start, os.SEEK_HOLE)
            left = end - start
            while left > 0:
                n = os.copy_file_range(f.fileno(), out.fileno(), left, start,
                                       start)
                if n == 0:
                    break
                start += n
                left -= n
            at = end


# --- The write log ----------------------------------------------------------

FLUSH, DISCARD = 1, 4
LOG_MAGIC = 0x6a736677736872


class Entry:
    """One logged request: a write of `count` sectors from `sector`, whose
    bytes lie at `at` in the log; a discard (`at` None); or a flush."""

    def __init__(self, sector, count, flags, at):
        self.sector = sector
        self.count = count
        self.flags = flags
        self.at = at

    @property
    def flush(self):
        return bool(self.flags & FLUSH) and self.count == 0

    @property
    def write(self):
        return self.count > 0


class Log:
    """A disk's write log: its entries in the order the requests finished."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.data = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)
        magic, version, count, sector_size = struct.unpack_from(
            "<QQQI", self.data, 0)
        if magic != LOG_MAGIC or version != 1 or sector_size != SECTOR:
            raise ValueError("%s is not a write log of 512-byte sectors" %
                             path)
        self.entries = []
        at = SECTOR
        for _ in range(count):
            sector, sectors, flags, _ = struct.unpack_from("<QQQQ", self.data,
                                                           at)
            at += SECTOR
            if flags & DISCARD:
                self.entries.append(Entry(sector, sectors, flags, None))
                continue
            self.entries.append(Entry(sector, sectors, flags, at))
            at += sectors * SECTOR
        if at > len(self.data):
            raise ValueError("%s ends inside its last entry" % path)

    def bytes_of(self, entry):
        """What a write wrote.  What a discarded range reads is the disk's
        choice; it is taken as zeros here."""
        if entry.at is None:
            return bytes(entry.count * SECTOR)
        return self.data[entry.at:entry.at + entry.count * SECTOR]

    def apply(self, f, indices):
        """Writes the logged requests `indices`, in order, into the open
        image `f`."""
        for i in indices:
            entry = self.entries[i]
            if entry.write:
                os.pwrite(f.fileno(), self.bytes_of(entry),
                          entry.sector * SECTOR)


# --- The states a power cut may leave ---------------------------------------

# Within the writes since the last flush, a cut may leave any of them on the
# disk.  Tried are every subset where at most EVERY_SUBSET_UP_TO writes wait
# for a flush; and where more wait, every prefix (the disk wrote them in
# order) and every prefix with one of its writes missing (the disk wrote
# one of them late), up to MISSING_ONE_UP_TO waiting; beyond that, the
# prefixes alone.
EVERY_SUBSET_UP_TO = 6
MISSING_ONE_UP_TO = 24


def crash_states(log, first, last, left_out):
    """The disk states a cut between entry `first` and entry `last` may
    leave, as (flush, extra, cut) with `flush` the index of the last flush
    before the cut (-1: none), `extra` the writes after it that are on the
    disk, and `cut` the index of the entry after which the power went.
    Writes on the sectors that `left_out` (start, end) covers are not part
    of any state."""
    def counted(i):
        e = log.entries[i]
        return e.write and not (left_out[0] <= e.sector < left_out[1])

    states = {}
    flush = -1
    pending = []
    for i in range(last + 1):
        entry = log.entries[i]
        if entry.flush:
            flush = i
            pending = []
        elif counted(i):
            pending.append(i)
        if i < first:
            continue
        if len(pending) <= EVERY_SUBSET_UP_TO:
            options = [subset for size in range(len(pending) + 1)
                       for subset in itertools.combinations(pending, size)]
        elif len(pending) <= MISSING_ONE_UP_TO:
            options = [tuple(pending)] + [
                tuple(p for p in pending if p != gone)
                for gone in pending[:-1]]
        else:
            options = [tuple(pending)]
        for extra in options:
            key = (flush, extra)
            # The latest cut that leaves a state judges it most strictly.
            states[key] = i
    return [(flush, extra, cut) for (flush, extra), cut in states.items()]

"""File systems mounted through FUSE for the tests, as root: an exFAT
image, a FAT image and a bind view of a directory, each in a temporary
directory of its own, all unmounted again however the test ends.

    with fuse_mounts.Mounts() as mounts:
        stick = mounts.exfat("uid=0,gid=0,umask=022")
        card = mounts.fat("umask=077")
        view = mounts.bind(some_directory)

A test that cannot mount one skips (status 77), or fails where every test
must run (VANTREL_REQUIRE_ALL=1)."""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from fault_support import need_root, need_tool, skip

IMAGE_MEGABYTES = 32


def quiet(command):
    """Runs a command that mounts or unmounts; its output only counts when
    it fails."""
    return subprocess.run(command, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60)


def mounted(path):
    """Whether a file system is mounted on `path`."""
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == real for line in f)


class Mounts:
    """The file systems one test mounts.  Unmounted at the end of the
    `with` block, at the end of the process, and on SIGTERM, SIGINT or
    SIGHUP (a test run's time-out ends a test with a signal)."""

    def __init__(self):
        need_root("FUSE mounts")
        if not os.path.exists("/dev/fuse"):
            skip("/dev/fuse is missing: this system cannot mount FUSE "
                 "file systems")
        self.root = tempfile.mkdtemp(prefix="vantrel-mounts-")
        os.chmod(self.root, 0o755)
        self.points = []      # mount points, in the order they were made
        self.loops = []       # loop devices to detach
        self.count = 0
        atexit.register(self.unmount_all)
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signo, self._on_signal)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.unmount_all()
        return False

    def _on_signal(self, signo, frame):
        self.unmount_all()
        sys.exit(128 + signo)

    def _new(self, kind):
        self.count += 1
        point = os.path.join(self.root, "%s%d" % (kind, self.count))
        os.mkdir(point)
        return point

    def _image(self, kind, mkfs, package):
        need_tool(mkfs, package)
        image = os.path.join(self.root, "%s%d.img" % (kind, self.count + 1))
        with open(image, "wb") as f:
            f.truncate(IMAGE_MEGABYTES << 20)
        made = quiet([mkfs, image])
        if made.returncode != 0:
            self._give_up("%s failed: %s" % (mkfs, made.stdout.decode(
                errors="replace").strip()))
        return image

    def _mount(self, command, point, what):
        done = quiet(command)
        if done.returncode != 0 or not mounted(point):
            self._give_up("cannot mount %s: %s" % (what, done.stdout.decode(
                errors="replace").strip()))
        self.points.append(point)
        return point

    def _give_up(self, reason):
        self.unmount_all()
        skip(reason)

    def exfat(self, options=""):
        """A fresh exFAT file system, mounted by exfat-fuse with its
        `options` (uid=, gid=, umask=, dmask=, fmask=, ...).  exfat-fuse
        run by root takes only a block device, so the image goes through
        a loop device."""
        need_tool("mount.exfat-fuse", "exfat-fuse")
        need_tool("losetup", "mount")
        image = self._image("exfat", "mkfs.exfat", "exfatprogs")
        loop = quiet(["losetup", "--find", "--show", image])
        if loop.returncode != 0:
            self._give_up("no loop device for the exFAT image: " +
                          loop.stdout.decode(errors="replace").strip())
        device = loop.stdout.decode().strip()
        self.loops.append(device)
        point = self._new("exfat")
        command = ["mount.exfat-fuse"]
        if options:
            command += ["-o", options]
        return self._mount(command + [device, point], point, "exFAT")

    def fat(self, options=""):
        """A fresh FAT file system, mounted by fusefat for writing, open to
        other users, with the kernel checking the access bits that the
        FUSE `options` (umask=, uid=, gid=, ...) give every file."""
        need_tool("fusefat", "fusefat")
        image = self._image("fat", "mkfs.vfat", "dosfstools")
        point = self._new("fat")
        given = "rw+,allow_other,default_permissions"
        if options:
            given += "," + options
        return self._mount(["fusefat", "-o", given, image, point], point,
                           "FAT")

    def bind(self, directory, options=""):
        """A second view of `directory`, through bindfs with its `options`
        where Debian's bindfs is installed, else through a bind mount (where
        `options` are mount's)."""
        point = self._new("bind")
        if shutil.which("bindfs"):
            command = ["bindfs"] + (["-o", options] if options else [])
        else:
            command = ["mount", "--bind"] + (["-o", options] if options
                                             else [])
        return self._mount(command + [directory, point], point,
                           "a bind view of " + directory)

    def unmount_all(self):
        """Unmounts everything, the last mounted first, and removes the
        temporary directory.  A file system still busy is detached lazily,
        so that nothing stays mounted after the test."""
        while self.points:
            point = self.points.pop()
            self._unmount(point)
        while self.loops:
            # A loop device still held by its file system is detached once
            # that lets go of it.
            quiet(["losetup", "--detach", self.loops.pop()])
        if self.root and os.path.isdir(self.root):
            if not any(mounted(os.path.join(self.root, name))
                       for name in os.listdir(self.root)):
                shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    @staticmethod
    def _unmount(point):
        for attempt in range(50):
            if not mounted(point):
                return
            if quiet(["umount", point]).returncode == 0 and not mounted(point):
                return
            time.sleep(0.1)
        quiet(["umount", "-l", point])

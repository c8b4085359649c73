"""The whole access of a message survives a run: its POSIX ACL exactly (and
never a default ACL, of its directory or of the current directory, where
the work file is made), its extended attributes with any bytes as values,
its owner, group and access bits.  Each case runs as root and as the
file's unprivileged owner, the owner also under a umask that makes new
files unwritable even to itself, on the file system under /var/tmp and on
a tmpfs.  Where the owner or the group cannot be kept, the run is refused
and the file stays as it was.  While a run on a private message is held,
its work file and the file beside it are readable by nobody else.

Usage: access_test.py VANTREL_BINARY"""

import os
import subprocess
import sys
import tempfile

from fault_support import (COPIED, FLOWS, NOBODY, STRACE, WORK_FILE,
                           Failures, Layout, always_failed, as_user,
                           attributes, clean, completed_text, message,
                           need_root, need_strace, need_tool,
                           own_occurrences, race_with, reachable_copy, read,
                           read_trace, run, skip, traced_run,
                           unchanged_text, write)

OTHER_USER = 4242
OTHER_GROUP = 4343
BINARY_VALUES = {"user.binary": b"\0\x01\xff\r\n\0",
                 "user.empty": b"",
                 "user.long": bytes(range(256)) * 3}

# Each case: a description, the ACL entries the file gets (setfacl -m),
# the default ACLs (setfacl -d -m) of its directory and of the run's
# current directory beside it, where the work file is made, the extended
# attributes the file gets, and whether only root may see them.
CASES = [
    ("named user with a mask", "u:%d:rw,g::r,m::rw" % OTHER_USER, None,
     None, {}, False),
    ("default ACL on the directory and a file with none", None,
     "u:%d:rwx" % OTHER_USER, None, {}, False),
    ("default ACL on the current directory and a file with none", None,
     None, "u:%d:rwx" % OTHER_USER, {}, False),
    ("own ACL under default ACLs on both directories",
     "u:%d:r,g::r,m::r" % OTHER_USER, "u:%d:rwx,g::rwx" % NOBODY,
     "u:%d:rwx,g::rwx" % OTHER_USER, {}, False),
    ("user attributes with binary values", None, None, None, BINARY_VALUES,
     False),
    ("ACL and attributes together", "u:%d:rw,m::rw" % OTHER_USER, None,
     None, BINARY_VALUES, False),
    ("trusted attribute, which only root sees", None, None, None,
     {"trusted.vantrel": b"\0root\xff"}, True),
]

# Each refusal: a description, the directory's owner, group and mode, the
# file's owner, group and mode, the groups the run has besides its own,
# and what cannot be kept.
REFUSALS = [
    ("another user's file in a shared group directory",
     (0, OTHER_GROUP, 0o2775), (OTHER_USER, OTHER_GROUP, 0o664),
     [OTHER_GROUP], "owner"),
    ("own file of a group the owner is not in",
     (NOBODY, NOBODY, 0o755), (NOBODY, OTHER_GROUP, 0o640), [], "group"),
]


def acl_text(path):
    return subprocess.run(["getfacl", "-p", path], check=True,
                          stdout=subprocess.PIPE).stdout


def setfacl(*arguments):
    subprocess.run(["setfacl"] + list(arguments), check=True)


def state(path):
    st = os.stat(path)
    return (acl_text(path), attributes(path), st.st_mode, st.st_uid,
            st.st_gid)


def fresh_directory(parent, name, owner, group, mode):
    path = os.path.join(parent, name)
    os.mkdir(path)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    return path


def keeps_access(tool, where, failures):
    """Every case, run by root and by the owner, in `where`."""
    owner = as_user(NOBODY, NOBODY)
    runners = [("root", []), ("the owner", owner),
               ("the owner under umask 0277", owner +
                ["sh", "-c", 'umask 0277 && exec "$0" "$@"'])]
    original = message(32 * 1024, tag="access")
    runs = 0
    for description, acl, default, cwd_default, extra, root_only in CASES:
        for runner, prefix in runners:
            what = "%s, %s, run by %s" % (where.kind, description, runner)
            directory = fresh_directory(where.path, "case%d" % runs,
                                        NOBODY, NOBODY, 0o755)
            cwd = fresh_directory(where.path, "run%d" % runs, NOBODY, NOBODY,
                                  0o755)
            argument = "../case%d/msg.txt" % runs
            target = os.path.join(directory, "msg.txt")
            write(target, original, 0o640)
            os.chown(target, NOBODY, NOBODY)
            if acl:
                setfacl("-m", acl, target)
            if default:
                setfacl("-d", "-m", default, directory)
            if cwd_default:
                setfacl("-d", "-m", cwd_default, cwd)
            for name, value in extra.items():
                os.setxattr(target, name, value)
            before = state(target)
            result = run(prefix + [tool, argument], cwd)
            runs += 1

            expected = before
            if root_only and prefix:
                # What the owner cannot read, it cannot keep: the system
                # leaves the new file without it.
                expected = before[:1] + (
                    {name: value for name, value in before[1].items()
                     if name not in extra},) + before[2:]
            failures.check(result.returncode == 0 and
                           result.stdout == completed_text(argument) and
                           result.stderr == b"",
                           what + ": status %d, said %r %r" %
                           (result.returncode, result.stdout, result.stderr))
            failures.check(read(target) == clean(original),
                           what + ": not cleaned")
            after = state(target)
            failures.check(after[0] == expected[0],
                           what + ": the ACL was\n%s\nand is\n%s" %
                           (expected[0].decode(), after[0].decode()))
            failures.check(after[1:] == expected[1:],
                           what + ": attributes, mode, owner, group were "
                           "%r, are %r" % (expected[1:], after[1:]))
            failures.check(sorted(os.listdir(directory)) == ["msg.txt"] and
                           os.listdir(cwd) == [],
                           what + ": left behind %s" %
                           sorted(set(os.listdir(directory) +
                                      os.listdir(cwd)) - {"msg.txt"}))
    return runs


def keeps_set_id_bits(tool, where, failures):
    """Root's run on another user's program file: the new file is root's
    until it is given away, and giving a file away clears its set-ID bits,
    so the run must set the access bits after the owner and the group."""
    original = message(32 * 1024, tag="set-id")
    directory = fresh_directory(where.path, "set-id", NOBODY, NOBODY, 0o755)
    target = os.path.join(directory, "msg.txt")
    write(target, original, 0o6755)
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, 0o6755)
    result = run([tool, "msg.txt"], directory)
    st = os.stat(target)
    failures.check(result.returncode == 0 and
                   read(target) == clean(original) and
                   (st.st_mode & 0o7777, st.st_uid, st.st_gid) ==
                   (0o6755, NOBODY, NOBODY),
                   "%s, another user's set-ID file, run by root: status %d, "
                   "mode %o, owner %d:%d" % (where.kind, result.returncode,
                                             st.st_mode & 0o7777, st.st_uid,
                                             st.st_gid))
    return 1


def refuses(tool, where, failures):
    """An unprivileged run that cannot keep the owner or the group."""
    original = message(32 * 1024, tag="refusal")
    for n, (description, home, owned, groups, kept) in enumerate(REFUSALS):
        what = "%s, %s" % (where.kind, description)
        directory = fresh_directory(where.path, "refusal%d" % n, *home)
        target = os.path.join(directory, "msg.txt")
        write(target, original, owned[2])
        os.chown(target, owned[0], owned[1])
        os.chmod(target, owned[2])
        before = state(target) + (os.stat(target).st_ino,)
        result = run(as_user(NOBODY, NOBODY, groups) + [tool, "msg.txt"],
                     directory)
        expected = unchanged_text("msg.txt", "keep the %s of msg.txt: "
                                  "Operation not permitted" % kept)
        failures.check(result.returncode == 1 and result.stdout == expected,
                       what + ": status %d, said %r" %
                       (result.returncode, result.stdout))
        failures.check(read(target) == original and
                       state(target) + (os.stat(target).st_ino,) == before,
                       what + ": the file changed")
        failures.check(sorted(os.listdir(directory)) == ["msg.txt"],
                       what + ": left behind %s" %
                       sorted(set(os.listdir(directory)) - {"msg.txt"}))
    return len(REFUSALS)


def unreadable_to_nobody(path):
    """Why user 65534 can read the file at `path`, or None if it cannot.
    The file's bits must show it, and so must a try."""
    try:
        mode = os.lstat(path).st_mode & 0o777
    except FileNotFoundError:
        return None
    if mode & 0o077:
        return "%s has mode %o" % (os.path.basename(path), mode)
    tried = run(as_user(NOBODY, NOBODY) + ["cat", path], "/")
    if tried.returncode == 0 or b"Permission denied" not in tried.stderr:
        return "user %d could read %s" % (NOBODY, os.path.basename(path))
    return None


def private_while_held(tool, where, failures):
    """Root cleans a private message (mode 0600) under umask 0, held by
    strace at each call from the making of the work file up to the rename
    over the target: the work file, and the file beside the target, are
    readable by nobody else all along, whether the work file is linked
    beside the target or copied there."""
    os.mkdir(os.path.join(where.path, "private"))
    layout = Layout(os.path.join(where.path, "private"))
    for directory in (layout.root, layout.work, layout.box):
        os.chmod(directory, 0o755)
    original = message(32 * 1024, tag="private")
    runs = 0
    old_umask = os.umask(0)
    try:
        # A file any user may read shows that the directories let user
        # 65534 through, so that a refusal below is the file's own.
        probe = os.path.join(layout.box, "probe")
        write(probe, b"public\n", 0o644)
        failures.check(run(as_user(NOBODY, NOBODY) + ["cat", probe],
                           "/").returncode == 0,
                       "%s: user %d cannot reach the run's directories" %
                       (where.kind, NOBODY))
        for flow, options in FLOWS:
            layout.reset(original)
            os.chmod(layout.target, 0o600)
            traced_run(tool, layout, options)
            own = own_occurrences(layout.calls(), layout.root)
            made = next(i for i, (name, _, call) in enumerate(own)
                        if name == "openat" and
                        ("O_CREAT" in call.arguments or
                         "O_TMPFILE" in call.arguments)
                        and call.result is not None and call.result >= 0)
            rename = next(i for i, (name, _, call) in enumerate(own)
                          if name.startswith("rename") and
                          call.paths[-1:] == [layout.target])
            for name, when, _ in own[made + 1:rename + 1]:
                if always_failed(name, options):
                    continue
                what = "%s, %s, private message held at %s #%d" % (
                    where.kind, flow, name, when)

                def start():
                    layout.reset(original)
                    os.chmod(layout.target, 0o600)
                    return (options + [tool, layout.argument], layout.work,
                            layout.trace)

                def look():
                    paths = [os.path.join(layout.work, WORK_FILE)] + [
                        os.path.join(layout.box, n)
                        for n in os.listdir(layout.box)
                        if n.startswith(".vantrel-")]
                    return [why for why in map(unreadable_to_nobody, paths)
                            if why]
                result, readable = race_with(name, when, start, look)
                runs += 1
                if result is None:
                    failures.check(False, what + ": " + readable)
                    continue
                failures.check(not readable, what + ": " +
                               ", ".join(readable or []))
                failures.check(result.returncode == 0 and
                               read(layout.target) == clean(original),
                               what + ": status %d, said %r" %
                               (result.returncode, result.stdout))
    finally:
        os.umask(old_umask)
    return runs


# Each case: a description, the inode flags (as chattr names them) of the
# message, of its directory and of the run's current directory (which new
# files there get too), how many of the run's attempts to set flags the
# system refuses, the flags the message must have after the run, and the
# failure line of a run that must be refused.
INODE_FLAGS = [
    ("nodump, noatime, synchronous", "dAS", "", "", 0, "dAS", None),
    ("every kept flag this file system holds", "sucSdAt", "", "", 0,
     "sucSdAt", None),
    ("the directories' flags are not handed on", "", "A", "dS", 0, "",
     None),
    ("own flags beside other ones of the directories", "d", "S", "AS", 0,
     "d", None),
    # The flags set after the writes (S) all at once are refused, then S on
    # its own.
    ("a flag the system refuses is left, the others kept", "dS", "", "", 2,
     "d", None),
    ("immutable", "i", "", "", 0, "i",
     "replace %s: Operation not permitted"),
    ("append-only", "a", "", "", 0, "a",
     "replace %s: Operation not permitted"),
]


def inode_flags(path):
    listed = subprocess.run(["lsattr", "-d", path], check=True,
                            stdout=subprocess.PIPE).stdout.decode()
    # Extents are how ext4 lays out every file, not a flag to keep.
    return sorted(set(listed.split()[0]) - {"-", "e"})


def chattr(flags, path):
    if flags:
        subprocess.run(["chattr", "+" + flags, path], check=True)


def refusing_flags(tool, directory, refused):
    """strace options under which the first `refused` attempts to set a
    file's inode flags fail as the system fails what it will not set."""
    if refused == 0:
        return []
    trace = os.path.join(directory, "..", "flags.trace")
    run(STRACE + [trace, tool, "msg.txt"], directory)
    ioctls = [call for call in read_trace(trace, directory)
              if call.name == "ioctl"]
    os.unlink(trace)
    # The last attempt of a clean run sets the flags that come after the
    # writes (S); where the flags all at once are refused, the attempts to
    # set them one by one come next.
    first = max((n for n, call in enumerate(ioctls, 1)
                 if "FS_IOC_SETFLAGS" in call.arguments), default=None)
    if first is None:
        return None
    return ["-e", "inject=ioctl:error=EPERM:when=%d..%d" %
            (first, first + refused - 1)]


def keeps_inode_flags(tool, where, failures):
    """The flags a file's owner may set are kept, run by root (the work
    file linked and copied) and by the owner; none is handed on from a
    directory; an immutable or append-only message stays refused."""
    owner = as_user(NOBODY, NOBODY)
    runners = [("root, work file linked", [], []),
               ("root, work file copied", [], COPIED),
               ("the owner", owner, [])]
    original = message(16 * 1024, tag="flags")
    runs = 0
    for (description, flags, box_flags, cwd_flags, refused, kept,
         reason) in INODE_FLAGS:
        for runner, prefix, options in runners:
            if refused and (prefix or options):
                continue
            what = "%s, inode flags: %s, run by %s" % (where.kind,
                                                       description, runner)
            runs += 1
            box = fresh_directory(where.path, "flags%d" % runs, NOBODY,
                                  NOBODY, 0o755)
            target = os.path.join(box, "msg.txt")
            write(target, original, 0o640)
            os.chown(target, NOBODY, NOBODY)
            chattr(box_flags, box)
            chattr(flags, target)
            if refused:
                # A run to count the attempts, then the message afresh.
                options = refusing_flags(tool, box, refused)
                if options is None:
                    failures.check(False, what + ": no flags to refuse")
                    continue
                write(target, original, 0o640)
            cwd = box if refused else fresh_directory(
                where.path, "flags-run%d" % runs, NOBODY, NOBODY, 0o755)
            chattr(cwd_flags, cwd)
            argument = os.path.relpath(target, cwd)
            traced = (STRACE + [os.path.join(where.path, "trace")] + options
                      if options else [])
            result = run(prefix + traced + [tool, argument], cwd)
            after = inode_flags(target)
            left = sorted(set(os.listdir(box) + os.listdir(cwd)) -
                          {"msg.txt"})
            for name in os.listdir(box):
                subprocess.run(["chattr", "-ia", os.path.join(box, name)],
                               check=True)
            if reason:
                expected = unchanged_text(argument, reason % argument)
                content = original
            else:
                expected, content = completed_text(argument), clean(original)
            failures.check(result.returncode == (1 if reason else 0) and
                           result.stdout == expected,
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            failures.check(read(target) == content, what + ": the message "
                           "holds other bytes")
            failures.check(after == sorted(kept),
                           what + ": flags %s, not %s" %
                           ("".join(after), "".join(sorted(kept))))
            failures.check(left == [], what + ": left behind %s" % left)
    return runs


def probe_flags(path):
    probe = os.path.join(path, "probe")
    write(probe, b"")
    done = subprocess.run(["chattr", "+d", probe], stderr=subprocess.PIPE)
    os.unlink(probe)
    if done.returncode != 0:
        skip("%s has no inode flags: %s" % (path, done.stderr.decode()
                                             .strip()))


class Place:
    """A directory to run in, and the kind of file system it lies on."""

    def __init__(self, kind, path):
        self.kind = kind
        self.path = path


def probe_acl(path, kind):
    probe = os.path.join(path, "probe")
    write(probe, b"")
    done = subprocess.run(["setfacl", "-m", "u:%d:r" % OTHER_USER, probe],
                          stderr=subprocess.PIPE)
    os.unlink(probe)
    if done.returncode != 0:
        skip("%s has no ACLs: %s" % (kind, done.stderr.decode().strip()))


def main():
    binary = os.path.abspath(sys.argv[1])
    need_root("running as the file's owner and setting trusted attributes")
    need_tool("setfacl", "acl")
    need_tool("getfacl", "acl")
    need_tool("chattr", "e2fsprogs")
    need_tool("lsattr", "e2fsprogs")
    need_strace()
    failures = Failures()
    runs = 0
    with tempfile.TemporaryDirectory(prefix="vantrel-access-",
                                     dir="/var/tmp") as root:
        tool = reachable_copy(binary, root)
        disk = Place("/var/tmp", os.path.join(root, "disk"))
        memory = Place("tmpfs", os.path.join(root, "memory"))
        os.mkdir(disk.path)
        os.chmod(disk.path, 0o755)
        os.mkdir(memory.path)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o",
                                "size=16m,mode=0755", "tmpfs", memory.path],
                               stderr=subprocess.PIPE)
        if mount.returncode != 0:
            skip("cannot mount a tmpfs here: " +
                 mount.stderr.decode().strip())
        try:
            for place in (disk, memory):
                probe_acl(place.path, place.kind)
            probe_flags(disk.path)
            for place in (disk, memory):
                runs += keeps_access(tool, place, failures)
                runs += keeps_set_id_bits(tool, place, failures)
            runs += refuses(tool, disk, failures)
            runs += keeps_inode_flags(tool, disk, failures)
            runs += private_while_held(tool, disk, failures)
        finally:
            subprocess.run(["umount", memory.path])
    failures.finish(runs)


if __name__ == "__main__":
    main()

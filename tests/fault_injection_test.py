"""Fails every file-system call that the tool makes in a clean run, one
occurrence at a time, gives the kernel copy an answer of nothing copied,
and then kills the run at each call, under strace: once on a plain file,
once with the work file copied, once on a file with an ACL and extended
attributes, whose calls to read and set them then show in the clean run,
and once with a stale work file that is a second name of the target.  After every run the target
must hold its original or its cleaned bytes, a result must carry the
file's ACL and, unless the system refused one of them, its other
attributes, a failure must never look like success, and every file left
behind must be named.  Under directories whose default ACL the new file
inherits, a failed read of the new file's list refuses the run.

Usage: fault_injection_test.py VANTREL_BINARY"""

import errno
import os
import subprocess
import sys

from fault_support import (ACL_ACCESS, COPIED, FLOWS, NOBODY, WORK_FILE,
                           Failures, Layout, always_failed, attributes,
                           clean, completed_text, finish, held_by, is_held,
                           left_behind, leftover_names, message, need_strace,
                           need_tool, own_calls, own_occurrences, read, run,
                           scratch, tracee, traced_run, unchanged_text, write)

# A fitting error for each file-system call the tool may make.  A call that
# a clean run makes and that is missing here fails the test, so that the
# table grows with the tool.
ERRORS = {
    "open": ["EACCES"], "openat": ["EACCES"], "creat": ["EACCES"],
    "read": ["EIO"], "pread64": ["EIO"], "readv": ["EIO"],
    "write": ["ENOSPC"], "pwrite64": ["ENOSPC"], "writev": ["ENOSPC"],
    "close": ["EIO"], "fsync": ["EIO"], "fdatasync": ["EIO"],
    "rename": ["EXDEV", "EPERM"], "renameat": ["EXDEV", "EPERM"],
    "renameat2": ["EXDEV", "EPERM"],
    "unlink": ["EPERM"], "unlinkat": ["EPERM"],
    "fchmod": ["EPERM"], "fchmodat": ["EPERM"], "chmod": ["EPERM"],
    "fchown": ["EPERM"], "fchownat": ["EPERM"], "chown": ["EPERM"],
    "newfstatat": ["EIO"], "fstat": ["EIO"], "stat": ["EIO"],
    "lstat": ["EIO"], "statx": ["EIO"],
    "fcntl": ["EBADF"], "flock": ["ENOLCK"], "ioctl": ["ENOTTY"],
    "access": ["EACCES"], "faccessat": ["EACCES"], "faccessat2": ["EACCES"],
    "readlink": ["EACCES"], "readlinkat": ["EACCES"],
    "getdents64": ["EIO"], "lseek": ["EINVAL"], "ftruncate": ["EIO"],
    "mkdir": ["EACCES"], "getcwd": ["EACCES"],
    "copy_file_range": ["ENOSPC", "EIO", "EXDEV"],
    "fstatfs": ["EIO"], "statfs": ["EIO"], "utimensat": ["EPERM"],
    "dup": ["EMFILE"], "dup2": ["EMFILE"], "dup3": ["EMFILE"],
    "openat2": ["EACCES"], "fallocate": ["ENOSPC"],
    "linkat": ["EPERM"], "fchdir": ["EACCES"],
    "flistxattr": ["EIO"], "listxattr": ["EIO"], "llistxattr": ["EIO"],
    "fgetxattr": ["EIO"], "getxattr": ["EIO"], "lgetxattr": ["EIO"],
    "fsetxattr": ["EPERM", "ENOSPC"], "setxattr": ["EPERM", "ENOSPC"],
    "lsetxattr": ["EPERM", "ENOSPC"],
    "fremovexattr": ["EPERM"], "removexattr": ["EPERM"],
    "lremovexattr": ["EPERM"],
}

# Results that are no error but that a careless caller takes for more than
# they say: some file systems answer a kernel copy as if at the end of the
# file, having copied nothing.
RESULTS = {"copy_file_range": ["0"]}

# Calls whose failure no run may take in its stride: every read, write,
# flush, close, rename and removal the tool makes is checked, so an error
# injected there ends in status 1, even where the result came out right.
MUST_FAIL = {"read", "pread64", "readv", "write", "pwrite64", "writev",
             "fsync", "fdatasync", "close", "rename", "renameat",
             "renameat2", "unlink", "unlinkat", "lseek"}


def check_clean_trace(calls, layout, failures):
    """The new file is written, then flushed, then renamed over the target
    in the target's own directory, and then that directory is flushed.
    The file is followed through its descriptors and names: the work file
    itself may become the new file."""
    files = {}      # descriptor: the file it stands for
    names = {}      # name: the file it names
    flushed = {}    # file: whether its last write was flushed
    renamed = directory_flushed = False
    for call in calls:
        fd = call.descriptors[0] if call.descriptors else None
        if call.name in ("open", "openat", "creat") and call.paths and \
                call.result is not None and call.result >= 0:
            files[call.result] = names.setdefault(call.paths[-1],
                                                  len(flushed) + len(names))
        elif call.name in ("write", "pwrite64", "writev") and fd in files:
            flushed[files[fd]] = False
        elif call.name == "copy_file_range" and call.descriptors[1] in files:
            flushed[files[call.descriptors[1]]] = False
        elif call.name in ("fsync", "fdatasync") and call.result == 0:
            if fd in files:
                flushed[files[fd]] = True
            if renamed and call.paths[0] == layout.box:
                directory_flushed = True
        elif call.name == "close":
            files.pop(fd, None)
        elif call.name.startswith("link") and call.result == 0:
            proc = [int(q.rsplit("/", 1)[1]) for q in call.quoted
                    if q.startswith("/proc/self/fd/")]
            source = proc[0] if proc else fd
            if source in files:
                names[call.paths[-1]] = files[source]
        elif call.name.startswith("unlink") and call.result == 0:
            names.pop(call.paths[-1], None)
        elif call.name.startswith("rename") and call.result == 0:
            new = call.paths[0]
            if call.paths[-1] == layout.target:
                failures.check(flushed.get(names.get(new)) is True,
                               "clean run: %s renamed over the target "
                               "without a flush after its last write" % new)
                failures.check(os.path.dirname(new) == layout.box,
                               "clean run: new file %s not beside the "
                               "target" % new)
                renamed = True
            names[call.paths[-1]] = names.pop(new, None)
    failures.check(renamed, "clean run: nothing renamed over the target")
    failures.check(directory_flushed,
                   "clean run: the target's directory was not flushed "
                   "after the rename")


def check_names(calls, layout, failures, what):
    """The target's name is never removed, nor renamed away."""
    for call in calls:
        if call.name.startswith("unlink") and call.paths:
            failures.check(call.paths[-1] != layout.target,
                           what + ": the target's name was unlinked")
        if call.name.startswith("rename") and call.paths:
            failures.check(call.paths[0] != layout.target,
                           what + ": the target's name was renamed away")


def check_acl(layout, acl, failures, what):
    """A target that holds the result carries the original's ACL."""
    if acl is None:
        return
    failures.check(attributes(layout.target).get(ACL_ACCESS) == acl,
                   what + ": the result lost the file's ACL")


def check_failed_run(result, layout, original, cleaned, acl, failures,
                     what, stale=False):
    target = read(layout.target)
    failures.check(target in (original, cleaned),
                   what + ": target holds neither original nor result")
    failures.check(b"Work now complete" not in result.stdout,
                   what + ": a failed run says it completed")
    if b" is unchanged\n" in result.stdout:
        failures.check(target == original,
                       what + ": says unchanged, but the target changed")
    if b" holds the result\n" in result.stdout:
        failures.check(target == cleaned,
                       what + ": says it holds the result, but it does not")
        check_acl(layout, acl, failures, what)
    if result.returncode == 1:
        failures.check(result.stderr == b"",
                       what + ": wrote to standard error: %r" %
                       result.stderr[:200])
    # A file the run could not remove is named, and only such a file.  A
    # stale link of the target's that the run never got to remove is not
    # the run's, and stays, with the original.
    named = sorted(left_behind(result.stdout))
    left = leftover_names(layout, layout.argument)
    stale_link = os.path.join(layout.work, WORK_FILE)
    if stale and os.path.exists(stale_link) and \
            read(stale_link) == original and \
            os.stat(stale_link).st_nlink > 1:
        left.remove(WORK_FILE.encode())
    failures.check(named == left,
                   what + ": left behind %s, but named %s" % (left, named))


def set_aside_names(layout):
    """The names in the current directory that the traced run renamed a
    file to, or made a file under, all of them under its own prefix
    .vantrel- (a work file is made under such a name, and locked, before
    it takes its own)."""
    names = set()
    for call in layout.calls():
        made = (call.name.startswith("rename") or
                (call.name.startswith("open") and
                 "O_CREAT" in call.arguments))
        if made and call.result is not None and call.result >= 0 and \
                os.path.dirname(call.paths[-1]) == layout.work:
            name = os.path.basename(call.paths[-1])
            if name.startswith(".vantrel-"):
                names.add(name)
    return names


def check_killed_run(binary, layout, original, cleaned, access, failures,
                     what):
    target = read(layout.target)
    failures.check(target in (original, cleaned),
                   what + ": target holds neither original nor result")
    # Whatever a kill left, the next run cleans the file and leaves no work
    # file; a kill can only leave litter, never a wrong file.  In the
    # current directory the only litter is what the killed run moved
    # there under a name of its own, as it gave up the work file's name.
    litter = set_aside_names(layout)
    # A run that gave its work file the target's owner, another user's,
    # left a file that the next run must not touch: it refuses at once.
    left = os.path.join(layout.work, WORK_FILE)
    if (os.path.lexists(left) and os.lstat(left).st_uid != os.geteuid() and
            not os.path.samefile(left, layout.target)):
        again = run([binary, layout.argument], layout.work)
        failures.check(again.returncode == 1 and
                       again.stdout == unchanged_text(
                           layout.argument, "create %s: another user's "
                           "file has that name" % WORK_FILE) and
                       read(layout.target) == target,
                       what + ": the next run touched another user's work "
                       "file: %r" % again.stdout)
        return
    again = run([binary, layout.argument], layout.work)
    failures.check(again.returncode == 0 and
                   read(layout.target) == clean(target) == cleaned and
                   set(os.listdir(layout.work)) <= litter,
                   what + ": the next run did not finish the job")
    if access is not None:
        failures.check(attributes(layout.target) == access,
                       what + ": after the next run the file's extended "
                       "attributes differ")


def sweep(binary, layout, original, access, failures, label="",
          linked=True, stale=False):
    """The clean run, then each fault at each of its calls, on a target
    that carries the extended attributes `access`; returns the number of
    runs.  Where the work file may not be `linked` into the target's
    directory, every link fails as between two file systems, and the work
    file is copied."""
    cleaned = clean(original)
    acl = access.get(ACL_ACCESS)
    options = [] if linked else COPIED

    def reset():
        layout.reset(original)
        for name, value in access.items():
            os.setxattr(layout.target, name, value)
        # A second name of the target under the work file's, as a power
        # cut after an earlier run's replacement can leave.
        if stale:
            os.link(layout.target, os.path.join(layout.work, WORK_FILE))
        # Another user's file, where root may give it away, so that the
        # calls that keep its owner and group show.
        if access and os.geteuid() == 0:
            os.chown(layout.target, NOBODY, NOBODY)

    reset()
    result = traced_run(binary, layout, options)
    calls = layout.calls()
    own = own_calls(calls, layout)
    keeping = keeping_calls(calls, layout)
    runs = 1
    failures.check(result.returncode == 0 and
                   result.stdout == completed_text(layout.argument) and
                   read(layout.target) == cleaned and
                   attributes(layout.target) == access and
                   layout.leftovers() == [],
                   label + "the clean run did not clean the file")
    check_clean_trace(calls, layout, failures)
    unknown = sorted({call for call, _ in own if call not in ERRORS})
    failures.check(not unknown,
                   "no fitting error known for %s: add it to ERRORS" %
                   unknown)
    print(label + "the tool's file-system calls in a clean run: " +
          " ".join("%s#%d" % occurrence for occurrence in own))

    for call, when in own:
        if always_failed(call, options):
            continue
        once = str(when)
        faults = ([("error", e, once) for e in ERRORS.get(call, [])] +
                  [("retval", r, once) for r in RESULTS.get(call, [])] +
                  [("signal", "KILL", once)])
        # A removal that fails from here on fails the cleanup as well,
        # which must then name what it left.
        if call.startswith("unlink"):
            faults.append(("error", "EPERM", "%d+" % when))
        for kind, fault, occurrences in faults:
            what = label + "%s #%s %s=%s" % (call, occurrences, kind, fault)
            reset()
            inject = "inject=%s:%s=%s:when=%s" % (call, kind, fault,
                                                  occurrences)
            result = traced_run(binary, layout, options + ["-e", inject])
            runs += 1
            check_names(layout.calls(), layout, failures, what)
            if result.returncode == 0:
                failures.check(kind != "error" or call not in MUST_FAIL,
                               what + ": the call failed, yet status 0")
                failures.check(
                    read(layout.target) == cleaned and
                    result.stdout == completed_text(layout.argument) and
                    layout.leftovers() == [],
                    what + ": status 0 without the exact result")
                check_acl(layout, acl, failures, what)
                # An attribute the system refuses to set is left out; any
                # other failure with one is no success.
                refused = kind == "error" and fault == "EPERM" and \
                    "xattr" in call
                failures.check(refused or attributes(layout.target) == access,
                               what + ": status 0, but the file's extended "
                               "attributes differ")
            elif kind == "signal":
                check_killed_run(binary, layout, original, cleaned, access,
                                 failures, what)
            else:
                check_failed_run(result, layout, original, cleaned, acl,
                                 failures, what, stale)
                kept = keeping.get((call, when))
                if kept and kind == "error":
                    reason = "keep the %s of %s: %s" % (
                        kept, layout.argument,
                        os.strerror(getattr(errno, fault)))
                    failures.check(
                        result.stdout ==
                        unchanged_text(layout.argument, reason),
                        what + ": the %s was not kept, but the run said "
                        "%r" % (kept, result.stdout))
    return runs


def keeping_calls(calls, layout):
    """The occurrences of the calls that read the target's owner, group,
    ACL or other extended attributes, or give them to the new file, and
    which of them each is about: a failure there that the system does not
    mean as a refusal must say what could not be kept."""
    keeping = {}
    for name, when, call in own_occurrences(calls, layout.root):
        on_target = call.paths[:1] == [layout.target]
        if name in ("fsetxattr", "fremovexattr") or \
                (name == "fgetxattr" and on_target):
            keeping[(name, when)] = ("ACL" if call.quoted[:1] == [ACL_ACCESS]
                                     else "extended attributes")
        elif name == "flistxattr" and on_target:
            keeping[(name, when)] = "extended attributes"
        elif name == "fchown":
            ids = call.arguments.split(", ")[1:3]
            keeping[(name, when)] = "owner" if ids[0] != "-1" else "group"
    return keeping


def acl_and_attributes(root):
    """The extended attributes of a file with a named user's ACL entry
    and its mask, and a user attribute with a binary value."""
    model = os.path.join(root, "model")
    write(model, b"", 0o640)
    subprocess.run(["setfacl", "-m", "u:%d:rw,g::r,m::rw" % NOBODY, model],
                   check=True)
    os.setxattr(model, "user.note", b"\0\xff binary\n\r")
    access = attributes(model)
    os.unlink(model)
    return access


LITTER = b"Left by an earlier run that was killed\r\n"


def litter_under_our_names(binary, layout, original, failures):
    """A killed run may leave its new file .vantrel-PID-N beside the
    target, and a later run may get the same process number.  Such files
    are not the run's own: it takes the next free name, succeeds, and
    leaves them as they are.  They are made while the run is held as it
    first links its work file beside the target (a link that fails as
    across file systems where the work file is copied), once it is known
    which process number the run has."""
    runs = 0
    for flow, inject in (
            ("work file linked", "inject=linkat:delay_enter=1000000:when=1"),
            ("work file copied",
             "inject=linkat:error=EXDEV:delay_enter=1000000")):
        layout.reset(original)
        process = held_by(inject, [binary, layout.argument], layout.work,
                          layout.trace, "linkat", 1)
        runs += 1
        if process is None:
            failures.check(False, flow + ": the run was never held")
            continue
        litter = [os.path.join(layout.box, ".vantrel-%d-%d" %
                               (tracee(process), n)) for n in range(3)]
        for path in litter:
            write(path, LITTER)
        held = is_held(layout.trace, "linkat", 1)
        result = finish(process)
        if not held:
            failures.check(False, flow + ": the litter came after the hold")
            continue
        failures.check(result.returncode == 0 and
                       result.stdout == completed_text(layout.argument) and
                       read(layout.target) == clean(original),
                       flow + ", with litter under the run's own names: "
                       "status %d, said %r" % (result.returncode,
                                               result.stdout))
        failures.check(all(os.path.exists(path) and read(path) == LITTER
                           for path in litter),
                       flow + ": the litter of an earlier run changed")
    return runs


def acl_read_error_under_default_acl(binary, root, original, failures):
    """Where both directories hand new files a default ACL, the new file
    starts with an ACL that the target does not have, and the run must
    take it away.  When reading that list fails, the run is refused and
    the target keeps its access: never a result that others may read
    through the inherited list."""
    top = os.path.join(root, "default-acl")
    os.mkdir(top)
    layout = Layout(top)
    for directory in (layout.work, layout.box):
        subprocess.run(["setfacl", "-d", "-m", "u:%d:rwx" % NOBODY,
                        directory], check=True)
    reason = "keep the ACL of %s: %s" % (layout.argument,
                                         os.strerror(errno.EIO))

    def reset():
        # The target has no ACL of its own, though its directory hands
        # one down.
        layout.reset(original)
        os.removexattr(layout.target, ACL_ACCESS)
    runs = 0
    for flow, options in FLOWS:
        reset()
        result = traced_run(binary, layout, options)
        runs += 1
        failures.check(result.returncode == 0 and
                       read(layout.target) == clean(original) and
                       ACL_ACCESS not in attributes(layout.target),
                       "%s under default ACLs: status %d, the result has "
                       "%s" % (flow, result.returncode,
                               attributes(layout.target)))
        reads = [n for name, n, call in own_occurrences(layout.calls(),
                                                        layout.root)
                 if name == "fgetxattr" and call.quoted[:1] == [ACL_ACCESS]
                 and call.paths[:1] != [layout.target]]
        failures.check(reads != [], "%s under default ACLs: the new file's "
                       "ACL is never read" % flow)
        for when in reads:
            what = "%s under default ACLs, fgetxattr #%d error=EIO" % (flow,
                                                                      when)
            reset()
            inject = "inject=fgetxattr:error=EIO:when=%d" % when
            result = traced_run(binary, layout, options + ["-e", inject])
            runs += 1
            failures.check(result.returncode == 1 and
                           result.stdout ==
                           unchanged_text(layout.argument, reason),
                           what + ": status %d, said %r" %
                           (result.returncode, result.stdout))
            failures.check(read(layout.target) == original and
                           ACL_ACCESS not in attributes(layout.target),
                           what + ": the target's bytes or access changed")
            failures.check(layout.leftovers() == [],
                           what + ": left %s" % layout.leftovers())
    return runs


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    need_tool("setfacl", "acl")
    failures = Failures()
    original = message(600 * 1024)

    with scratch() as root:
        layout = Layout(root)
        runs = sweep(binary, layout, original, {}, failures)
        runs += sweep(binary, layout, original, {}, failures,
                      "work file copied: ", linked=False)
        runs += sweep(binary, layout, original, acl_and_attributes(root),
                      failures, "with ACL and attributes: ")
        runs += sweep(binary, layout, original, {}, failures,
                      "a stale extra link of the target as the work file: ",
                      stale=True)
        runs += litter_under_our_names(binary, layout, original, failures)
        runs += acl_read_error_under_default_acl(binary, root, original,
                                                 failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

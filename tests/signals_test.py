"""Every signal whose default ends the process (but those of a fault in the
program, and the real-time ones), at many moments of a run: at each
file-system call the tool makes in a clean run (delivered there by
strace), and from outside while a run of 64 MiB writes its work file,
writes the new file, and at fixed fractions of its duration.  After each:
the run ended by that signal, no temporary file is left, the target holds
its original or its cleaned bytes, and a run that left the target
unchanged ends with a failure status.  As PID 1 of a PID namespace, where
a signal the handler raises again is dropped, each signal still ends the
run, with status 128 plus its number.  Under a file-size limit the run
fails with a message instead of being ended by SIGXFSZ.

Usage: signals_test.py VANTREL_BINARY"""

import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

from fault_support import (FLOWS, WORK_FILE, Failures, Layout,
                           always_failed, clean, file_system_calls, message,
                           need_strace, need_tool, read, run, run_env,
                           scratch, tracee, traced_run, unchanged_text,
                           write)

SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
           signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE,
           signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF] + [
               getattr(signal, name) for name in ("SIGPOLL", "SIGPWR",
                                                  "SIGSTKFLT")
               if hasattr(signal, name)]
LARGE = 64 * 1024 * 1024


def new_file_size(layout):
    """The size of the new file beside the target, or None."""
    for name in os.listdir(layout.box):
        if name.startswith(".vantrel-"):
            try:
                return os.stat(os.path.join(layout.box, name)).st_size
            except FileNotFoundError:
                return None
    return None


def work_file_size(layout):
    try:
        return os.stat(os.path.join(layout.work, WORK_FILE)).st_size
    except FileNotFoundError:
        return None


def check(returncode, layout, original, cleaned, failures, what):
    target = read(layout.target)
    failures.check(target in (original, cleaned),
                   what + ": target holds neither original nor result")
    if target == original:
        failures.check(returncode != 0,
                       what + ": target unchanged, yet status 0")
    failures.check(layout.leftovers() == [],
                   what + ": left behind %s" % layout.leftovers())


def at_every_call(binary, layout, failures):
    """Each signal at each file-system call the tool makes in a clean run,
    whether its work file is linked beside the target or copied there."""
    original = message(300 * 1024)
    cleaned = clean(original)
    runs = 0
    for flow, options in FLOWS:
        _, _, own = file_system_calls(binary, layout, original, options)
        for signo in SIGNALS:
            for call, when in own:
                if always_failed(call, options):
                    continue
                what = "%s, %s at %s #%d" % (flow, signo.name, call, when)
                layout.reset(original)
                inject = "inject=%s:signal=%s:when=%d" % (
                    call, signo.name[3:], when)
                result = traced_run(binary, layout, options + ["-e", inject])
                runs += 1
                failures.check(result.returncode in (0, -signo),
                               what + ": status %d" % result.returncode)
                check(result.returncode, layout, original, cleaned,
                      failures, what)
    return runs


def send_when(binary, layout, signo, ready, start_with=None):
    """Starts a run, sends it `signo` once ready() holds, and returns the
    run's status and whether the signal was sent.  With `start_with`
    "ignored" the run starts with the signal ignored, as nohup does with
    SIGHUP; with "blocked", with the signal blocked."""
    def prepare():
        if start_with == "ignored":
            signal.signal(signo, signal.SIG_IGN)
        elif start_with == "blocked":
            signal.pthread_sigmask(signal.SIG_BLOCK, {signo})
    process = subprocess.Popen([binary, layout.argument], cwd=layout.work,
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, env=run_env(),
                               preexec_fn=prepare)
    sent = False
    start = time.monotonic()
    while process.poll() is None:
        if ready(time.monotonic() - start):
            process.send_signal(signo)
            sent = True
            break
    process.wait(timeout=120)
    return process.returncode, sent


def during_a_large_run(binary, layout, failures):
    original = message(LARGE)
    cleaned = clean(original)
    layout.reset(original)
    start = time.monotonic()
    finished = subprocess.run([binary, layout.argument], cwd=layout.work,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, env=run_env())
    duration = time.monotonic() - start
    failures.check(finished.returncode == 0 and
                   read(layout.target) == cleaned,
                   "the large clean run failed")
    third = len(cleaned) // 3

    def work_file_third_written(_):
        size = work_file_size(layout)
        return size is not None and size >= third

    def new_file_third_written(_):
        size = new_file_size(layout)
        return size is not None and size >= third

    # Each moment: a description, when to send, and whether the target
    # must then be unchanged (a moment that surely comes before the rename).
    moments = [
        ("while the work file is written", work_file_third_written, True),
        ("while the new file is written", new_file_third_written, True),
    ] + [("at %d%% of a clean run" % (fraction * 100),
          lambda elapsed, f=fraction: elapsed >= f * duration, False)
         for fraction in (0.1, 0.5, 0.8, 0.95)]
    runs = 0
    for signo in SIGNALS:
        for description, ready, before_rename in moments:
            what = "%s %s" % (signo.name, description)
            layout.reset(original)
            returncode, sent = send_when(binary, layout, signo, ready)
            runs += 1
            if before_rename:
                # The 64 MiB still to come keep the run busy long after
                # the signal was sent.
                unchanged = read(layout.target) == original
                failures.check(sent and returncode == -signo and unchanged,
                               what + ": sent %s, status %d, target %s" %
                               (sent, returncode,
                                "unchanged" if unchanged else "changed"))
            else:
                failures.check(returncode in (0, -signo),
                               what + ": status %d" % returncode)
            check(returncode, layout, original, cleaned, failures, what)

    # A signal the caller had the run ignore stays ignored, and one it had
    # blocked stays blocked: the run finishes its work.
    for start_with, signo in (("ignored", signal.SIGHUP),
                              ("ignored", signal.SIGPIPE),
                              ("ignored", signal.SIGALRM),
                              ("blocked", signal.SIGINT),
                              ("blocked", signal.SIGUSR1)):
        layout.reset(original)
        returncode, sent = send_when(binary, layout, signo,
                                     work_file_third_written, start_with)
        failures.check(sent and returncode == 0 and
                       read(layout.target) == cleaned and
                       layout.leftovers() == [],
                       "%s %s: sent %s, status %d" %
                       (start_with, signo.name, sent, returncode))
        runs += 1
    return runs


def under_a_file_size_limit(binary, layout, failures):
    """A write past the limit fails like any other write; the signal the
    system sends with it must not end the run unreported."""
    original = message(1024 * 1024)
    layout.reset(original)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
    result = run([binary, layout.argument], layout.work, preexec=limit)
    expected = unchanged_text(layout.argument,
                              "write vantrel.tmp: File too large")
    failures.check(result.returncode == 1 and result.stdout == expected,
                   "file-size limit: status %d, said %r" %
                   (result.returncode, result.stdout))
    check(result.returncode, layout, original, clean(original), failures,
          "file-size limit")
    return 1


def as_first_process(binary, root, failures):
    """As the first process of a PID namespace (a container's entrypoint),
    a process is spared the default action of a signal it sends itself, so
    the handler's own signal, raised again, does not end it.  Each signal
    must still end the run, with status 128 plus its number, the target
    unchanged and the run's files removed: sent while the work file is
    written where it is linked beside the target, and while the new file
    is written where it is copied there, to another file system."""
    if os.geteuid() != 0:
        print("Left out: the runs as PID 1, which need root")
        return 0
    need_tool("unshare", "util-linux")
    original = message(LARGE)
    runs = 0
    for flow, where in (("work file linked", root),
                        ("work file copied", "/dev/shm")):
        with tempfile.TemporaryDirectory(dir=where) as box:
            work = os.path.join(root, "first-process")
            os.mkdir(work)
            target = os.path.join(box, "msg.txt")
            third = len(clean(original)) // 3
            for signo in SIGNALS:
                write(target, original)
                what = "%s, PID 1, %s" % (flow, signo.name)
                process = subprocess.Popen(
                    ["unshare", "-pf", "--mount-proc", binary, target],
                    cwd=work, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, env=run_env())
                runs += 1
                growing = work if where == root else box
                while process.poll() is None and \
                        not written(growing, third):
                    time.sleep(0.001)
                if process.poll() is None:
                    os.kill(tracee(process), signo)
                out, _ = process.communicate(timeout=120)
                failures.check(process.returncode == 128 + signo and
                               b"Work now complete" not in out and
                               read(target) == original,
                               what + ": status %d, said %r" %
                               (process.returncode, out[-120:]))
                failures.check(os.listdir(work) == [] and
                               os.listdir(box) == ["msg.txt"],
                               what + ": left behind %s" %
                               (os.listdir(work) + os.listdir(box)))
            os.rmdir(work)
    return runs


def written(directory, size):
    """Whether the run's file in `directory` holds `size` bytes or more."""
    for name in os.listdir(directory):
        if name == WORK_FILE or name.startswith(".vantrel-"):
            try:
                return os.stat(os.path.join(directory, name)).st_size >= size
            except FileNotFoundError:
                return False
    return False


def main():
    binary = os.path.abspath(sys.argv[1])
    need_strace()
    # SIGQUIT and SIGXCPU would leave a core file among the run's files.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    failures = Failures()
    with scratch() as root:
        layout = Layout(root)
        runs = under_a_file_size_limit(binary, layout, failures)
        runs += at_every_call(binary, layout, failures)
        runs += during_a_large_run(binary, layout, failures)
        runs += as_first_process(binary, root, failures)
    failures.finish(runs)


if __name__ == "__main__":
    main()

"""Every signal whose default ends the process (but those of a fault in the
program, and the real-time ones), at many moments of a run: at each
file-system call the tool makes in a clean run (delivered there by
strace), and from outside, to a run of 64 MiB held by strace while it
writes its work file, while the system copies it beside the target and
while the run copies it there itself, and at fractions of a clean run's
duration.  After each:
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

from fault_support import (COPIED, FLOWS, STRACE, WORK_FILE, Failures,
                           Hold, Layout, always_failed, clean,
                           file_system_calls, message, need_strace,
                           need_tool, read, read_trace, run, run_env,
                           scratch, tracee, traced_run, unchanged_text,
                           write)

SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
           signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE,
           signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF] + [
               getattr(signal, name) for name in ("SIGPOLL", "SIGPWR",
                                                  "SIGSTKFLT")
               if hasattr(signal, name)]
LARGE = 64 * 1024 * 1024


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


def timed(binary, layout, signo, fraction, duration):
    """Starts a run and sends it `signo` once `fraction` of `duration` has
    passed, unless it ended before; returns the run's status."""
    process = subprocess.Popen([binary, layout.argument], cwd=layout.work,
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, env=run_env())
    try:
        process.wait(timeout=fraction * duration)
    except subprocess.TimeoutExpired:
        process.send_signal(signo)
    return process.wait(timeout=120)


def held(binary, layout, signo, moment, start_with=None):
    """Starts a run, held at the call `moment` names, sends it `signo`
    there and lets it go on; returns the run's status and whether it was
    held.  With `start_with` "ignored" the run starts with the signal
    ignored, as nohup does with SIGHUP; with "blocked", with the signal
    blocked."""
    _, options, call, when = moment

    def prepare():
        if start_with == "ignored":
            signal.signal(signo, signal.SIG_IGN)
        elif start_with == "blocked":
            signal.pthread_sigmask(signal.SIG_BLOCK, {signo})
    hold = Hold([binary, layout.argument], layout.work, layout.trace, call,
                when, options, preexec=prepare)
    was_held = hold.held()
    if was_held:
        hold.process.send_signal(signo)
        hold.release()
    return hold.finish().returncode, was_held


def numbered_call(calls, name, into, fraction):
    """Of the calls named `name` on a file for which `into(path)` holds,
    the one `fraction` of the way through them, by its number among all
    the calls of that name; None where there are none."""
    numbers = []
    for call in calls:
        if call.name == name:
            numbers.append(any(into(path) for path in call.paths))
    chosen = [n + 1 for n, on_it in enumerate(numbers) if on_it]
    return chosen[int(len(chosen) * fraction)] if chosen else None


def work_file_in(directory):
    return lambda path: path == os.path.join(directory, WORK_FILE)


def new_file_in(directory):
    return lambda path: (os.path.dirname(path) == directory and
                         os.path.basename(path).startswith(".vantrel-"))


# The strace options under which the system cannot copy the work file
# either, so that the run copies it through its own buffers.
COPIED_BY_THE_RUN = COPIED + ["-e", "inject=copy_file_range:error=EXDEV"]


def held_moments(binary, layout, original, failures):
    """The moments at which a run is held for a signal, each as a
    description, strace options, and the call, by name and number, that
    the run is held at: a third of the way through the writes of the work
    file; as the system starts to copy it beside the target; a third of the
    way through the run's own copy.  Each comes before the rename."""
    moments = []
    for description, options, call, into, fraction in (
            ("while the work file is written", [], "write",
             work_file_in(layout.work), 1 / 3),
            ("while the system copies the new file", COPIED,
             "copy_file_range", new_file_in(layout.box), 0),
            ("while the new file is written", COPIED_BY_THE_RUN, "write",
             new_file_in(layout.box), 1 / 3)):
        _, calls, _ = file_system_calls(binary, layout, original, options)
        when = numbered_call(calls, call, into, fraction)
        failures.check(when is not None, description +
                       ": no %s found to hold the run at" % call)
        if when is not None:
            moments.append((description, options, call, when))
    return moments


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
    moments = held_moments(binary, layout, original, failures)
    runs = 0
    for signo in SIGNALS:
        for moment in moments:
            what = "%s %s" % (signo.name, moment[0])
            layout.reset(original)
            returncode, was_held = held(binary, layout, signo, moment)
            runs += 1
            unchanged = read(layout.target) == original
            failures.check(was_held and returncode == -signo and unchanged,
                           what + ": held %s, status %d, target %s" %
                           (was_held, returncode,
                            "unchanged" if unchanged else "changed"))
            check(returncode, layout, original, cleaned, failures, what)
        # Moments that no event marks, spread over a clean run's time.
        for fraction in (0.1, 0.5, 0.8, 0.95):
            what = "%s at %d%% of a clean run" % (signo.name, fraction * 100)
            layout.reset(original)
            returncode = timed(binary, layout, signo, fraction, duration)
            runs += 1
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
        for moment in moments:
            layout.reset(original)
            returncode, was_held = held(binary, layout, signo, moment,
                                        start_with)
            failures.check(was_held and returncode == 0 and
                           read(layout.target) == cleaned and
                           layout.leftovers() == [],
                           "%s %s %s: held %s, status %d" %
                           (start_with, signo.name, moment[0], was_held,
                            returncode))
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
            trace = os.path.join(root, "first-process.trace")
            # A third of the way through the writes of the file that grows
            # in this flow, as a clean run (not the first process) makes
            # them.
            write(target, original)
            run(STRACE + [trace, binary, target], work)
            growing = work_file_in(work) if where == root else \
                new_file_in(box)
            when = numbered_call(read_trace(trace, work), "write", growing,
                                 1 / 3)
            for signo in SIGNALS:
                write(target, original)
                what = "%s, PID 1, %s" % (flow, signo.name)
                hold = Hold([binary, target], work, trace, "write", when,
                            prefix=["unshare", "-pf", "--mount-proc"])
                runs += 1
                was_held = hold.held()
                if was_held:
                    first = tracee(hold.process)
                    os.kill(first, signo)
                    hold.release(first)
                out = hold.finish().stdout
                failures.check(was_held and
                               hold.process.returncode == 128 + signo and
                               b"Work now complete" not in out and
                               read(target) == original,
                               what + ": held %s, status %d, said %r" %
                               (was_held, hold.process.returncode,
                                out[-120:]))
                failures.check(os.listdir(work) == [] and
                               os.listdir(box) == ["msg.txt"],
                               what + ": left behind %s" %
                               (os.listdir(work) + os.listdir(box)))
            os.rmdir(work)
            os.unlink(trace)
    return runs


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

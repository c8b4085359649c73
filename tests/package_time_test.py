"""The time the packages are stamped with (cmake/package_time.cmake): the
commit's time in a clone and in a tree exported with git archive (which
fills in packaging/commit_time by .gitattributes), a SOURCE_DATE_EPOCH
already set is kept, and sources copied into another repository take
neither that repository's time nor the time of packing.

Usage: package_time_test.py SOURCE_DIR CMAKE"""

import io
import os
import shutil
import subprocess
import sys
import tarfile

from fault_support import Failures, scratch, skip

COMMIT_TIME = "1700000000"

# The script that cpack reads, run alone with the variables cpack gives
# it; it prints the time it settled on, or "none".
PRINT_TIME = """
include({script})
if(DEFINED ENV{{SOURCE_DATE_EPOCH}})
  message("time: $ENV{{SOURCE_DATE_EPOCH}}")
else()
  message("time: none")
endif()
message("zone: $ENV{{TZ}}")
"""


def git(repository, *args):
    env = dict(os.environ, GIT_AUTHOR_DATE="@" + COMMIT_TIME,
               GIT_COMMITTER_DATE="@" + COMMIT_TIME,
               GIT_AUTHOR_NAME="N0CALL",
               GIT_AUTHOR_EMAIL="n0call@n0bbs.invalid",
               GIT_COMMITTER_NAME="N0CALL",
               GIT_COMMITTER_EMAIL="n0call@n0bbs.invalid")
    return subprocess.run(["git", "-C", repository] + list(args), env=env,
                          check=True, capture_output=True).stdout


# The files the time comes from, as a clone holds them: the placeholder
# that git archive fills in, and the attribute that asks it to.  Written
# here, not copied, since a tree that is no clone (an export, a Debian
# source package) has the placeholder filled in or lacks the attribute.
SOURCES = {
    ".gitattributes": "packaging/commit_time export-subst\n",
    "packaging/commit_time": "$Format:%ct$\n",
}


def sources(directory):
    os.makedirs(os.path.join(directory, "packaging"))
    for name, text in SOURCES.items():
        with open(os.path.join(directory, name), "w") as out:
            out.write(text)


def package_time(cmake, script, source, environment, top):
    printer = os.path.join(top, "print_time.cmake")
    with open(printer, "w") as out:
        out.write(PRINT_TIME.format(script=script))
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    env.update(environment)
    result = subprocess.run(
        [cmake, "-DCPACK_VANTREL_SOURCE_DIR=" + source, "-P", printer],
        env=env, capture_output=True, text=True)
    said = dict(line.split(": ", 1) for line in result.stderr.splitlines()
                if line.startswith(("time: ", "zone: ")))
    warned = "is not known" in result.stderr
    return said.get("time", "?"), said.get("zone", "?"), warned


def main():
    source, cmake = os.path.abspath(sys.argv[1]), sys.argv[2]
    if shutil.which("git") is None:
        skip("git was not found")
    script = os.path.join(source, "cmake", "package_time.cmake")
    failures = Failures()

    with scratch() as top:
        # A repository of its own with one commit at a known time; an
        # export of that commit; and a plain copy of the sources lying
        # inside the repository, where git would answer with the
        # repository's commit.
        clone = os.path.join(top, "clone")
        sources(clone)
        git(clone, "init", "-q")
        git(clone, "add", ".")
        git(clone, "commit", "-q", "-m", "sources")
        exported = os.path.join(top, "exported")
        archive = git(clone, "archive", "--format=tar", "HEAD")
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(exported)
        copy = os.path.join(clone, "copy")
        sources(copy)

        cases = [
            # description, sources, environment, time, warned
            ("a clone takes its last commit's time", clone, {},
             COMMIT_TIME, False),
            ("an exported tree takes the time git archive wrote into it",
             exported, {}, COMMIT_TIME, False),
            ("a copy inside another repository takes no time of that one",
             copy, {}, "none", True),
            ("a time already set is kept", clone,
             {"SOURCE_DATE_EPOCH": "12345"}, "12345", False),
        ]
        for description, tree, environment, want, want_warning in cases:
            time, zone, warned = package_time(cmake, script, tree,
                                              environment, top)
            failures.check(time == want, "%s: time %s, wanted %s" %
                           (description, time, want))
            failures.check(warned == want_warning, "%s: %s" % (
                description, "warned" if warned else "no warning"))
            failures.check(zone == "UTC0",
                           "%s: time zone %r" % (description, zone))
        failures.finish(len(cases))


if __name__ == "__main__":
    main()

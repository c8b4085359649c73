#!/usr/bin/env python3
"""What a distribution's build reads from debian/ agrees with the project.

- dpkg takes the package's version from the top entry of debian/changelog,
  CMake from CMakeLists.txt, rpm from the spec and makepkg from the
  PKGBUILD: all name the same version.
- The copyright file carries the licence of LICENSE, word for word, in the
  machine-readable copyright format.
- A cross build runs python3 (the fault tests) on the build machine, so
  Build-Depends asks for python3:native, not the host's python3.
- debian/rules leaves out the tests labelled root: every test whose script
  needs root (to switch users or mount) carries that label.
- debian/source/options leaves build directories out of the source
  package, and no source file: checked on a small tree with dpkg-source.

Usage: package_sources_test.py VERSION SOURCE_DIR BUILD_DIR CTEST
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile


def changelog_version(source):
    with open(os.path.join(source, "debian", "changelog"), encoding="utf-8") as f:
        first = f.readline()
    found = re.match(r"vantrel \(([^()\s]+)\) ", first)
    return found.group(1) if found else "(no version in %r)" % first


def licence_from_license_file(source):
    """LICENSE's copyright line, without its "(c)", and its permission text."""
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as f:
        copyright_line, _, text = f.read().partition("\n\n")
    holder = re.sub(r"^Copyright \(c\) ", "", copyright_line.strip())
    return holder, text.strip()


def licence_from_copyright_file(source):
    """The Copyright field and the text of the ISC licence, unfolded: each
    line's leading space goes and a line of " ." stands for an empty one."""
    holder, lines, in_licence = None, [], False
    with open(os.path.join(source, "debian", "copyright"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("Copyright: "):
                holder = line[len("Copyright: "):]
            if in_licence and line.startswith(" "):
                lines.append("" if line == " ." else line[1:])
                continue
            in_licence = line == "License: ISC"
    return holder, "\n".join(lines).strip()


def packaged_version(source, path, pattern):
    """The version that a distribution's package file names."""
    with open(os.path.join(source, path), encoding="utf-8") as f:
        found = re.search(pattern, f.read(), re.MULTILINE)
    return found.group(1) if found else "(no version in %s)" % path


def build_depends(source):
    """The package names of Build-Depends, each with its :qualifier."""
    with open(os.path.join(source, "debian", "control"), encoding="utf-8") as f:
        field = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", f.read(),
                          re.MULTILINE)
    return [entry.split()[0] for entry in field.group(1).split(",")
            if entry.strip()]


def python_for_the_build_machine(source):
    return [name for name in build_depends(source)
            if name.split(":")[0] == "python3"]


def root_tests(source, build, ctest):
    """The tests whose scripts need root (they call need_root, or run a
    command as another user) and do not carry the label root."""
    def listed(*args):
        result = subprocess.run([ctest, "-N"] + list(args), cwd=build,
                                capture_output=True, text=True, check=True)
        return set(re.findall(r"^\s*Test\s+#\d+: (\S+)$", result.stdout,
                              re.MULTILINE))
    every, labelled = listed(), listed("-L", "^root$")
    needing = set()
    for script in glob.glob(os.path.join(source, "tests", "*_test.py")):
        name = os.path.basename(script)[:-len("_test.py")]
        with open(script, encoding="utf-8") as f:
            if name in every and re.search(r"\b(need_root|as_user|as_nobody)\(",
                                           f.read()):
                needing.add(name)
    return sorted(needing - labelled)


# A small tree as dpkg-source meets it: sources whose names begin with
# "build", and build directories, which alone must stay out.
KEPT = ["src/build_info.h", "cmake/build_rules.cmake", "doc/building.md",
        "buildinfo.txt", "src/pieces.cpp"]
LEFT_OUT = ["build/CMakeCache.txt", "build-sanitize/CMakeCache.txt",
            "src/build-x86/vantrel"]


def source_package_members(source):
    """The fixture's files that dpkg-source put in the source package, or
    None where dpkg-source is not installed."""
    if shutil.which("dpkg-source") is None:
        return None
    with tempfile.TemporaryDirectory(prefix="vantrel-source-") as top:
        tree = os.path.join(top, "vantrel")
        shutil.copytree(os.path.join(source, "debian"),
                        os.path.join(tree, "debian"))
        for name in KEPT + LEFT_OUT:
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w") as out:
                out.write("fixture\n")
        subprocess.run(["dpkg-source", "-b", "vantrel"], cwd=top, check=True,
                       capture_output=True)
        tarball = glob.glob(os.path.join(top, "vantrel_*.tar.*"))[0]
        listing = subprocess.run(["tar", "-tf", tarball], check=True,
                                 capture_output=True, text=True).stdout
    return sorted(name.split("/", 1)[1] for name in listing.splitlines()
                  if name.split("/", 1)[1] in KEPT + LEFT_OUT)


def main():
    version, source, build, ctest = sys.argv[1:5]
    checks = [
        ("debian/changelog names the project's version",
         changelog_version(source), version),
        ("debian/copyright holds LICENSE's copyright and licence",
         licence_from_copyright_file(source),
         licence_from_license_file(source)),
        ("Fedora's spec names the project's version",
         packaged_version(source, "packaging/vantrel.spec",
                          r"^Version:\s+(\S+)$"), version),
        ("Arch's PKGBUILD names the project's version",
         packaged_version(source, "packaging/PKGBUILD", r"^pkgver=(\S+)$"),
         version),
        ("Build-Depends asks for the build machine's python3",
         python_for_the_build_machine(source), ["python3:native"]),
        ("every test that needs root carries the label root",
         root_tests(source, build, ctest), []),
    ]
    members = source_package_members(source)
    if members is not None:
        checks.append(("the source package holds every source and no build "
                       "directory", members, sorted(KEPT)))
    elif os.environ.get("VANTREL_REQUIRE_ALL") == "1":
        checks.append(("dpkg-source is installed (package dpkg-dev)",
                       False, True))
    else:
        print("skipped: the source package's files (no dpkg-source: "
              "package dpkg-dev)")
    failures = 0
    for description, found, wanted in checks:
        if found == wanted:
            print("ok: " + description)
        else:
            failures += 1
            print("FAILED: %s\n  found  %r\n  wanted %r" % (description, found, wanted))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

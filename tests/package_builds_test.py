#!/usr/bin/env python3
"""The builds a distribution makes of the sources, each in a directory of
its own:

- a plain build, as a packager configures it, makes the program alone
  (no benchmark, no model program, no cross build), links it dynamically,
  and installs the program, the manual page, the licence and the README,
  and nothing else; the same build directory, turned into the project's
  own build, takes its options;
- a build for another system lists its GoogleTest cases when the tests
  run, not when it is built: the build machine could not run them.

Usage: package_builds_test.py SOURCE_DIR CMAKE GENERATOR CXX GTEST_FOUND
"""

import os
import re
import subprocess
import sys

from fault_support import Failures, scratch

INSTALLED = sorted([
    "usr/bin/vantrel",
    "usr/share/man/man1/vantrel.1.gz",
    "usr/share/doc/vantrel/LICENSE",
    "usr/share/doc/vantrel/README.md",
])


def build(cmake, generator, cxx, source, directory, options, target=None):
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    subprocess.run([cmake, "-S", source, "-B", directory, "-G", generator,
                    "-DCMAKE_CXX_COMPILER=" + cxx,
                    "-DCMAKE_INSTALL_PREFIX=/usr"] + options,
                   check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run([cmake, "--build", directory, "-j", "4"] +
                   (["--target", target] if target else []),
                   check=True, stdout=subprocess.DEVNULL, env=env)


def files_under(top, skip_directory=lambda path: False):
    found = []
    for directory, subdirectories, files in os.walk(top):
        subdirectories[:] = [d for d in subdirectories
                             if not skip_directory(os.path.join(directory, d))]
        found += [os.path.relpath(os.path.join(directory, f), top)
                  for f in files]
    return sorted(found)


def programs(top):
    """The programs a build made, outside CMake's own files."""
    return [name for name in files_under(
                top, lambda path: os.path.basename(path) == "CMakeFiles")
            if os.access(os.path.join(top, name), os.X_OK)]


def plain_build(failures, cmake, generator, cxx, source, top):
    directory = os.path.join(top, "plain")
    build(cmake, generator, cxx, source, directory, ["-DBUILD_TESTING=OFF"])
    failures.check(programs(directory) == ["vantrel"],
                   "a plain build made %s, wanted the program alone" %
                   programs(directory))
    headers = subprocess.run(["readelf", "-lW",
                              os.path.join(directory, "vantrel")],
                             capture_output=True, text=True, check=True)
    failures.check("INTERP" in headers.stdout,
                   "a plain build links vantrel statically")
    root = os.path.join(top, "root")
    subprocess.run([cmake, "--install", directory], check=True,
                   stdout=subprocess.DEVNULL,
                   env=dict(os.environ, DESTDIR=root))
    failures.check(files_under(root) == INSTALLED,
                   "a plain build installed %s, wanted %s" %
                   (files_under(root), INSTALLED))


def cached(directory, name):
    with open(os.path.join(directory, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def cmake_version(cmake):
    """CMake's version as a tuple of numbers, (3, 18, 4) say."""
    out = subprocess.run([cmake, "--version"], check=True,
                         capture_output=True, text=True).stdout
    return tuple(int(n) for n in re.search(r"(\d+)\.(\d+)", out).groups())


def plain_build_turned_developer(failures, cmake, generator, cxx, source,
                                 top):
    # The README's two commands share one build directory.
    directory = os.path.join(top, "plain")
    subprocess.run([cmake, "-S", source, "-B", directory,
                    "-DVANTREL_DEVELOPER=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    options = {name: cached(directory, name) for name in (
        "VANTREL_STATIC", "VANTREL_CROSS_BUILDS", "VANTREL_BENCHMARKS",
        "VANTREL_PACKAGE_FILES")}
    failures.check(set(options.values()) == {"ON"},
                   "a plain build turned developer has %s" % options)


def build_for_another_system(failures, cmake, generator, cxx, source, top):
    # Naming the system makes the build a cross build, though the
    # compiler is the native one, which lets the test see what the build
    # would run.
    directory = os.path.join(top, "cross")
    build(cmake, generator, cxx, source, directory,
          ["-DCMAKE_SYSTEM_NAME=Linux", "-DCMAKE_SYSTEM_PROCESSOR=unknown"],
          target="pieces_test")
    made = files_under(directory)
    failures.check("pieces_test[1]_include.cmake" in made,
                   "a cross build has no list of pieces_test's cases")
    failures.check("pieces_test[1]_tests.cmake" not in made,
                   "a cross build ran pieces_test to list its cases")


def main():
    source, cmake, generator, cxx, gtest_found = sys.argv[1:6]
    failures = Failures()
    runs = 1
    with scratch() as top:
        plain_build(failures, cmake, generator, cxx, source, top)
        # The project's own build needs a newer CMake than a plain one.
        if cmake_version(cmake) >= (3, 19):
            plain_build_turned_developer(failures, cmake, generator, cxx,
                                         source, top)
            runs += 1
        else:
            print("not checked: a plain build turned developer (CMake "
                  "older than 3.19)")
        if gtest_found in ("1", "ON", "TRUE"):
            build_for_another_system(failures, cmake, generator, cxx, source,
                                     top)
            runs += 1
        else:
            print("not checked: the cross build's test lists (no GoogleTest)")
    failures.finish(runs)


if __name__ == "__main__":
    main()

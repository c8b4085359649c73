#!/usr/bin/env python3
"""What dpkg reads from debian/ before CMake runs agrees with the project.

The version is written once, in CMakeLists.txt; dpkg takes the package's
version from the top entry of debian/changelog, so the two must name the
same version.  The copyright file carries the licence of LICENSE, word for
word, in the machine-readable copyright format.

Usage: package_sources_test.py VERSION SOURCE_DIR
"""

import os
import re
import sys


def changelog_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    found = re.match(r"vantrel \(([^()\s]+)\) ", first)
    return found.group(1) if found else "(no version in %r)" % first


def licence_from_license_file(path):
    """LICENSE's copyright line, without its "(c)", and its permission text."""
    with open(path, encoding="utf-8") as f:
        copyright_line, _, text = f.read().partition("\n\n")
    holder = re.sub(r"^Copyright \(c\) ", "", copyright_line.strip())
    return holder, text.strip()


def licence_from_copyright_file(path):
    """The Copyright field and the text of the ISC licence, unfolded: each
    line's leading space goes and a line of " ." stands for an empty one."""
    holder, lines, in_licence = None, [], False
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("Copyright: "):
                holder = line[len("Copyright: "):]
            if in_licence and line.startswith(" "):
                lines.append("" if line == " ." else line[1:])
                continue
            in_licence = line == "License: ISC"
    return holder, "\n".join(lines).strip()


def main():
    version, source = sys.argv[1], sys.argv[2]
    checks = [
        ("debian/changelog names the project's version",
         changelog_version(os.path.join(source, "debian", "changelog")),
         version),
        ("debian/copyright holds LICENSE's copyright and licence",
         licence_from_copyright_file(os.path.join(source, "debian", "copyright")),
         licence_from_license_file(os.path.join(source, "LICENSE"))),
    ]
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

#!/bin/sh
# Writes the release tarball, vantrel-VERSION.tar.gz in OUT_DIR, of the
# commit checked out in the clone SOURCE_DIR: what git archive exports of
# it, packaging/commit_time filled in, in the folder vantrel-VERSION/.
#
#   packaging/release_tarball.sh SOURCE_DIR OUT_DIR
#
# Changes not committed are not in it.  It prints the tarball's name and
# its SHA-256 sum, which the Arch PKGBUILD of a release names.
set -eu
source=$1 out=$2

fail() {
    echo "release_tarball.sh: $*" >&2
    exit 1
}
# The sources' own clone, not a repository they happen to lie in.
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) ||
    fail "$source is not a git clone: a release is made from one"
[ "$(realpath "$top")" = "$(realpath "$source")" ] ||
    fail "$source is not the top of a git clone (that is $top)"
version=$(sed -n 's/^project(vantrel VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no version in $source/CMakeLists.txt"
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
    echo "release_tarball.sh: note: changes not committed are not in the tarball" >&2
fi

# Written under a name of its own, then renamed, so that the tarball's
# name never holds a part of one.
tarball=$out/vantrel-$version.tar.gz
part=$(mktemp "$out/.vantrel-$version.XXXXXX") || fail "cannot make a file in $out"
if ! git -C "$source" archive --format=tar.gz --prefix="vantrel-$version/" HEAD >"$part"; then
    rm -f "$part"
    fail "cannot write the tarball to $part"
fi
chmod 644 "$part" && mv "$part" "$tarball" || fail "cannot rename $part to $tarball"
sha256sum "$tarball"

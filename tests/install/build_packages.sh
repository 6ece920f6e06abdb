#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the Debian packages as Debian's build servers do: from a clean clone of the sources, as
# a user without root (fakeroot gives the packages' files to root), twice, in two folders of
# different names, the second without running the tests. The checks after compare the two and
# look at the first. Uncommitted changes to tracked files are applied to the clones, so what is
# built is the tree as it stands. As root the builds run as $QVK_TEST_USER (default nobody).
set -euo pipefail
source=$1 out=$2 jobs=${3:-4}
skip() { echo "package build skipped: $*"; exit 77; }
command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is missing (package dpkg-dev)"
command -v dh >/dev/null || skip "debhelper is missing"
command -v git >/dev/null || skip "git is missing"

rm -rf "$out"
mkdir -p "$out"
as_builder=()
final=$out
if [ "$(id -u)" -eq 0 ]; then
  builder=${QVK_TEST_USER:-nobody}
  as_builder=(setpriv --reuid="$builder" --regid="$(id -g "$builder")" --clear-groups --reset-env)
  # A build tree in a folder the builder cannot reach (root's home): the builds run in a
  # folder of their own, and what they made is copied back.
  if ! "${as_builder[@]}" test -x "$out"; then
    out=$(mktemp -d /tmp/qvk-packages.XXXXXX)
    chmod 0755 "$out"
    trap 'rm -rf "$out"' EXIT
  fi
fi
mkdir -p "$out/first/source" "$out/second/build-elsewhere" "$out/home"
[ ${#as_builder[@]} -eq 0 ] || chown -R "$builder:" "$out/first" "$out/second" "$out/home"
# Cloned by whoever runs the test, then handed to the builder.
clone() {
  git -c safe.directory="$source" clone --quiet --no-local "$source" "$1"
  # The tree as it stands: what is changed but not yet committed, too.
  git -c safe.directory="$source" -C "$source" diff --binary HEAD | git -C "$1" apply --index --allow-empty
  [ ${#as_builder[@]} -eq 0 ] || chown -R "$builder:" "$1"
}
build() {
  local tree=$1 options=$2
  clone "$tree"
  (cd "$tree" && "${as_builder[@]}" env -i PATH=/usr/bin:/bin HOME="$out/home" LC_ALL=C.UTF-8 \
     DEB_BUILD_OPTIONS="$options parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$tree.log" 2>&1 ||
    { tail -n 60 "$tree.log" >&2; echo "package build in $tree failed; its log is $tree.log" >&2; exit 1; }
}
build "$out/first/qv-keygen" ""
build "$out/second/build-elsewhere/qv-keygen-src" nocheck
# The source package too, for lintian, made from a clean clone of its own.
clone "$out/first/source/qv-keygen"
(cd "$out/first/source" && "${as_builder[@]}" dpkg-source -I --build qv-keygen) >"$out/first/source.log" 2>&1 ||
  { cat "$out/first/source.log" >&2; exit 1; }
if [ "$out" != "$final" ]; then
  (cd "$out" && find . -maxdepth 3 -type f \( -name '*.deb' -o -name '*.changes' -o -name '*.buildinfo' -o -name '*.dsc' \
                 -o -name '*.tar.xz' -o -name '*.log' \) -print0 | tar --null -T - -cf -) | tar -C "$final" -xf -
fi
# Where they were built, which no package may name.
echo "$out" >"$final/built-in"
ls "$final"/first/*.deb "$final"/first/*.changes "$final"/first/source/*.dsc

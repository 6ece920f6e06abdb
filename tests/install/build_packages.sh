#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the Debian packages as a maintainer and Debian's build servers do. In a clean clone of
# the sources, tools/dist makes the upstream tarball and dpkg-source the source package; then the
# binary packages are built from that source package twice, unpacked in two folders of different
# names, the second without running the tests, as a user without root (fakeroot gives the
# packages' files to root). Uncommitted changes to tracked files are committed in the clone, so
# what is built is the tree as it stands. After the first build its tree is packed again as a
# source package, and the upstream tarball is made again, later, from a tag and under hostile git
# settings; the checks after compare all of it. As root the builds run as $QVK_TEST_USER
# (default nobody).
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
mkdir -p "$out/first/source" "$out/second/build-elsewhere" "$out/second/home" "$out/home"
run_as_builder() { (cd "$1" && shift && "${as_builder[@]}" env -i PATH=/usr/bin:/bin HOME="$out/home" LC_ALL=C.UTF-8 "$@"); }
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log" >&2; echo "failed; the log is $log" >&2; exit 1; }
}

# The clone is made and committed to by whoever runs the test, then handed to the builder.
tree=$out/first/source/qv-keygen
git -c safe.directory="$source" clone --quiet --no-local "$source" "$tree"
git -c safe.directory="$source" -C "$source" diff --binary HEAD | git -C "$tree" apply --index --allow-empty
# With HEAD's times, which the upstream tarball takes.
if ! git -C "$tree" diff --cached --quiet; then
  date=$(git -C "$tree" log -1 --format=%cI)
  GIT_AUTHOR_DATE=$date GIT_COMMITTER_DATE=$date git -C "$tree" -c user.name=qvk-test -c user.email=qvk-test@invalid \
    commit --quiet --no-verify -m "The tree as it stands"
fi
git -C "$tree" log -1 --format=%ct >"$final/commit-time"
[ ${#as_builder[@]} -eq 0 ] || chown -R "$builder:" "$out"
logged "$out/first/source.log" run_as_builder "$out/first/source" sh -c 'qv-keygen/tools/dist && dpkg-source --build qv-keygen'
dsc=$(ls "$out"/first/source/*.dsc)

build() {
  local where=$1 options=$2
  logged "$where.log" run_as_builder "$(dirname "$where")" sh -c 'dpkg-source -x "$1" "$2" &&
    cd "$2" && DEB_BUILD_OPTIONS="$3" dpkg-buildpackage -us -uc -b' sh "$dsc" "$where" "$options parallel=$jobs"
}
build "$out/first/qv-keygen" ""
build "$out/second/build-elsewhere/qv-keygen-src" nocheck
# What a maintainer who packs the sources without a clean first gets: a source package of its own.
logged "$out/first/source-after-build.log" run_as_builder "$out/first" dpkg-source --build qv-keygen

# The same tarball from a tag, minutes later, where the user's git settings would change it.
run_as_builder "$tree" git -c user.name=qvk-test -c user.email=qvk-test@invalid tag -a -m "a tag" upstream/test-tag
cat >"$out/second/home/.gitconfig" <<'EOC'
[core]
	autocrlf = true
	attributesFile = ~/attributes
[tar]
	umask = 0077
EOC
echo '* export-ignore' >"$out/second/home/attributes"
[ ${#as_builder[@]} -eq 0 ] || chown -R "$builder:" "$out/second/home"
logged "$out/second/dist.log" run_as_builder "$out/second" sh -c 'umask 077 && HOME=$PWD/home "$1/tools/dist" -o . upstream/test-tag' sh "$tree"

if [ "$out" != "$final" ]; then
  (cd "$out" && find . -maxdepth 3 -type f \( -name '*.deb' -o -name '*.changes' -o -name '*.buildinfo' -o -name '*.dsc' \
                 -o -name '*.tar.xz' -o -name '*.tar.gz' -o -name '*.log' \) -print0 | tar --null -T - -cf -) | tar -C "$final" -xf -
fi
# Where they were built, which no package may name.
echo "$out" >"$final/built-in"
ls "$final"/first/*.deb "$final"/first/*.changes "$final"/first/source/*.dsc

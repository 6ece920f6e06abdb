#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the two packages into a minimal Debian root of this machine's own release and runs
# them there, which shows that every run-time dependency is declared; then removes them, which
# must leave none of their files behind. Then autopkgtest runs the package's own tests
# (debian/tests) in that root against the packages, installed again as it installs them.
# Skipped, with the reason, where no root can be made.
set -euo pipefail
debs=$1 root=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "fresh-root check skipped: $*"; exit 77; }

command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing"
command -v autopkgtest >/dev/null || skip "autopkgtest is missing"
packages=("$debs"/qv-keygen_*.deb "$debs"/qv-keygen-cli_*.deb)
[ -f "${packages[0]}" ] && [ -f "${packages[1]}" ] || skip "no packages were built"
dsc=$(ls "$debs"/source/*.dsc)
# shellcheck disable=SC1091
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "this machine names no Debian release in /etc/os-release"
# As root the root is made directly; otherwise in a user namespace of its own.
mode=unshare
[ "$(id -u)" -eq 0 ] && mode=root

rm -rf "$root"
mkdir -p "$root"
log=$root.log
started=$root.started
rm -f "$started"
begin=$SECONDS
# The checks run as the last step of making the root, where /proc, /sys and /dev are there.
if mmdebstrap --mode="$mode" --variant=apt \
     --customize-hook="touch '$started'" \
     --customize-hook="mkdir -p \"\$1/tmp/qvk\"" \
     --customize-hook="copy-in $(printf "'%s' " "${packages[@]}" "$here/in_fresh_root.sh") /tmp/qvk" \
     --customize-hook='chroot "$1" bash /tmp/qvk/in_fresh_root.sh' \
     --customize-hook='echo "== autopkgtest"' \
     --customize-hook="autopkgtest --no-built-binaries $(printf "'%s' " "${packages[@]}" "$dsc") -- chroot \"\$1\"" \
     --customize-hook='rm -rf "$1/tmp/qvk"' \
     "$suite" "$root/tree" >"$log" 2>&1; then
  rm -rf "$root"
  echo "fresh-root check passed in $((SECONDS - begin)) seconds ($suite, mmdebstrap --mode=$mode)"
  exit 0
fi
if [ ! -e "$started" ]; then
  skip "the root could not be made ($suite, mmdebstrap --mode=$mode): $(grep -m1 '^E:' "$log" || tail -n1 "$log")"
fi
sed -n '/^== /,$p' "$log" >&2
echo "fresh-root check failed; the whole log is $log, the root $root/tree" >&2
exit 1

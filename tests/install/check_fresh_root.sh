#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the two packages into a minimal Debian root of this machine's own release and runs
# them there, which shows that every run-time dependency is declared; then removes them, which
# must leave none of their files behind. Skipped, with the reason, where no root can be made.
set -euo pipefail
debs=$1 root=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "fresh-root check skipped: $*"; exit 77; }

command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing"
compgen -G "$debs/*.deb" >/dev/null || skip "no packages were made (dpkg-deb is missing)"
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
     --customize-hook="copy-in $(printf "'%s' " "$debs"/*.deb "$here/in_fresh_root.sh") /tmp/qvk" \
     --customize-hook='chroot "$1" bash /tmp/qvk/in_fresh_root.sh' \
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

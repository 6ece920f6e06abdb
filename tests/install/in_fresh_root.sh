#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs inside the fresh root: installs the packages, runs both programs, removes the packages.
set -euo pipefail
cd /tmp/qvk
export DEBIAN_FRONTEND=noninteractive
fail() { echo "== failed: $*"; exit 1; }
# Every path of the system; the package manager's own state and caches change on every install.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
                  -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune \
         -o -print | sort
}

echo "== the packages' dependencies, installed first so that only our own files come and go after"
depends=$(for deb in ./*.deb; do dpkg-deb -f "$deb" Depends; done |
          tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | sort -u)
apt-get install -y -q --no-install-recommends $depends >/dev/null
snapshot >before.files

echo "== installing qv-keygen and qv-keygen-cli"
apt-get install -y -q --no-install-recommends ./qv-keygen_*.deb ./qv-keygen-cli_*.deb
# The snapshots must see every file of ours come, or their comparison after removal proves nothing.
snapshot >installed.files
dpkg-query -L qv-keygen qv-keygen-cli | grep -vx "/\." | sort -u >ours.files
new_files=$(comm -13 before.files installed.files)
missed=$(comm -23 ours.files installed.files)
[ -z "$missed" ] || fail "the snapshot misses installed files: $missed"
grep -qx /usr/bin/qv-keygen <<<"$new_files" && grep -qx /usr/bin/qv-keygen-cli <<<"$new_files" ||
  fail "installing brought no programs of ours: $new_files"

echo "== qv-keygen-cli"
# The commands on real files are autopkgtest's (debian/tests), run in this root after.
qv-keygen-cli --version

echo "== qv-keygen, as a user without privileges, up to its main dialog"
# A desktop session gives its user a home and a private runtime folder.
home=/tmp/qvk/home runtime=/tmp/qvk/runtime
mkdir -p "$home" "$runtime"
chown nobody:nogroup "$home" "$runtime"
chmod 0700 "$runtime"
# The toolkit logs each widget it paints: the main dialog is up when its four command buttons are.
QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='qt.widgets.painting=true' HOME=$home XDG_RUNTIME_DIR=$runtime \
  setpriv --reuid=nobody --regid=nogroup --clear-groups timeout 60 qv-keygen 2>qv-keygen.log &
program=$!
up=
for _ in $(seq 300); do
  painted=$(grep -c 'QRadioButton(.*name="item100[0-3]")' qv-keygen.log || true)
  if [ "$painted" -ge 4 ]; then up=yes; break; fi
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
kill "$program" 2>/dev/null || true
wait "$program" || true
others=$(grep -v '^qt\.widgets\.painting: ' qv-keygen.log || true)
[ -n "$up" ] || fail "the main dialog did not come up: $(tail -n 5 qv-keygen.log)"
[ -z "$others" ] || fail "qv-keygen wrote to standard error: $others"
echo "main dialog up"

echo "== removing both packages"
apt-get remove -y -q qv-keygen qv-keygen-cli
snapshot >after.files
left=$(comm -13 before.files after.files)
gone=$(comm -23 before.files after.files)
[ -z "$left" ] || fail "removing left behind: $left"
[ -z "$gone" ] || fail "removing took away what was there before: $gone"
echo "== done: nothing of ours is left"

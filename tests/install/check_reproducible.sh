#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The two builds of build_packages.sh, in folders of different names and depths, one with the
# tests run and one without, must give the same packages byte for byte, debug symbols included.
# Each of them names neither build folder (file-prefix maps) and holds no file newer than the
# date of debian/changelog (SOURCE_DATE_EPOCH). The upstream tarball that tools/dist made again,
# minutes later, from a tag and under hostile git settings, is the same too, byte for byte, and
# takes its times from the commit alone.
set -euo pipefail
debs=$1 changelog=$2
compgen -G "$debs/first/*.deb" >/dev/null || { echo "reproducibility check skipped: no packages were built"; exit 77; }
built_in=$(cat "$debs/built-in")
epoch=$(dpkg-parsechangelog -l "$changelog" -STimestamp)
status=0
count=0
for first in "$debs"/first/*.deb; do
  name=$(basename "$first")
  second=$debs/second/build-elsewhere/$name
  count=$((count + 1))
  if [ ! -f "$second" ]; then
    echo "the second build made no $name" >&2
    status=1
  elif ! cmp -s "$first" "$second"; then
    echo "$name differs between the two builds:" >&2
    diff <(dpkg-deb -c "$first" | awk '{print $3, $4, $5, $6}') <(dpkg-deb -c "$second" | awk '{print $3, $4, $5, $6}') >&2 || true
    status=1
  fi
  sha256sum "$first" "$second" 2>/dev/null | sed "s|$debs/||"
  unpacked=$(mktemp -d)
  dpkg-deb -x "$first" "$unpacked"
  if grep -rlaF -e "$built_in/first" -e "$built_in/second" "$unpacked" >&2; then
    echo "$name names the folder it was built in (above)" >&2
    status=1
  fi
  rm -rf "$unpacked"
  newest=$(dpkg-deb --fsys-tarfile "$first" | tar -tv --full-time | awk '{print $4 "T" $5}' | sort | tail -n1)
  if [ "$(date -u -d "${newest/T/ }" +%s)" -gt "$epoch" ]; then
    echo "$name holds a file of $newest, after the changelog's date" >&2
    status=1
  fi
done
# The two programs' packages and their debug symbols: nothing was left out of the comparison.
[ "$count" -eq 4 ] || { echo "expected 4 packages, found $count: $(ls "$debs/first")" >&2; status=1; }
[ "$(ls "$debs"/second/build-elsewhere/*.deb | wc -l)" -eq "$count" ] || { echo "the builds made different packages" >&2; status=1; }

orig=("$debs"/first/source/qv-keygen_*.orig.tar.gz)
again=$debs/second/$(basename "${orig[0]}")
commit_time=$(cat "$debs/commit-time")
if [ ${#orig[@]} -ne 1 ] || [ ! -f "${orig[0]}" ]; then
  echo "not one upstream tarball in $debs/first/source: ${orig[*]}" >&2
  status=1
else
  sha256sum "${orig[0]}" "$again" 2>/dev/null | sed "s|$debs/||"
  cmp "${orig[0]}" "$again" >&2 || { echo "the upstream tarball made again differs (or is missing)" >&2; status=1; }
  # gzip's header: no file name (flag 8) and no time (bytes 4 to 7).
  header=$(od -An -tu1 -j3 -N5 "${orig[0]}" | tr -s ' ' ' ')
  [ "$header" = " 0 0 0 0 0" ] || { echo "the upstream tarball's gzip header keeps a name or a time: $header" >&2; status=1; }
  times=$(tar -tvzf "${orig[0]}" --full-time --utc | awk '{print $4 " " $5}' | sort -u)
  if [ "$times" != "$(date -u -d "@$commit_time" '+%F %T')" ]; then
    echo "the upstream tarball's files are not all of the commit's time ($(date -u -d "@$commit_time")): $times" >&2
    status=1
  fi
fi
[ $status -eq 0 ] && echo "reproducible: $count packages identical in both builds, and the upstream tarball made twice"
exit $status

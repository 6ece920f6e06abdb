#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the two Debian packages from a build tree into a folder of their own, for the checks after.
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
if ! command -v dpkg-deb >/dev/null; then
  echo "no packages made: dpkg-deb is missing"
  exit 0
fi
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb

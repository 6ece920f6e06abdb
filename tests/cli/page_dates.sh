#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Each manual page carries the date of the release that debian/changelog names.
set -euo pipefail
changelog=$1
shift
released=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)" +%F)
for page in "$@"; do
  dated=$(sed -n 's/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p' "$page")
  [ "$dated" = "$released" ] || { echo "$page is dated $dated, the changelog $released" >&2; exit 1; }
done
echo "manual pages dated $released, as the changelog"

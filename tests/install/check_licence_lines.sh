#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every source file, scripts and data with room for a comment included, names the licence near
# its head, so that a file copied out of the tree still says under which terms.
set -euo pipefail
cd "$1"
if [ -e .git ] && command -v git >/dev/null; then
  # A user running the tests in a tree that another user cloned (root's, say) is trusted here:
  # only the file names are read.
  files=$(git -c safe.directory="$PWD" ls-files)
else
  # A tree without git (unpacked Debian sources): what builds make is passed over.
  files=$(find . -type f -not -path './.git/*' -not -path './build*' -not -path './obj-*' \
            -not -path './debian/.debhelper/*' -not -path './debian/tmp/*' -not -path './debian/qv-keygen*/*' |
          sed 's|^\./||')
fi
missing=0
while IFS= read -r f; do
  case "$f" in
    fuzz/corpus/*) continue ;;
    *.cc|*.h|CMakeLists.txt|*/CMakeLists.txt|*.cmake|*.sh|*.1|*.desktop|*.svg|*.xml|*.bash-completion) ;;
    *) head -c 2 "$f" | grep -q '^#!' || continue ;;
  esac
  # AppStream wants its metadata under a permissive licence of its own.
  licence=BSD-2-Clause
  case "$f" in *.metainfo.xml) licence=FSFAP ;; esac
  if ! head -n 3 "$f" | grep -Eq "SPDX-License-Identifier: $licence( |$)"; then
    echo "no licence line: $f"
    missing=1
  fi
done <<<"$files"
exit $missing

#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every option that qv-keygen-cli --help lists is in the manual page's OPTIONS and in the
# README's table, and those list no option that --help lacks.
set -euo pipefail
program=$1 page=$2 readme=$3
fail() { echo "options check: $*" >&2; exit 1; }

# The left column of the option lines, up to two blanks.
help=$("$program" --help | sed -n '/^Options/,/^$/p' | sed -n 's/^  \(-[^ ,]*\(, -[^ ]*\)\?\).*/\1/p' |
  grep -oE -- '--?([a-z0-9-]*[a-z])?' | sort -u)
[ -n "$help" ] || fail "--help lists no options"
# In the page, each .TP item of OPTIONS names its options, "\-" for "-".
man=$(sed -n '/^\.SH OPTIONS/,/^\.SH/p' "$page" | sed -n '/^\.TP/{n;p}' | sed 's/\\-/-/g' |
  grep -oE '(^|[ "])--?([a-z0-9-]*[a-z])?' | sed 's/^[ "]//' | sort -u)
table=$(sed -n '/^| option |/,/^$/p' "$readme" | grep -oE '`--?([a-z0-9-]*[a-z])?' | tr -d '`' | sort -u)
[ "$help" = "$man" ] || fail "the manual page lists $(echo $man), --help $(echo $help)"
[ "$help" = "$table" ] || fail "the README lists $(echo $table), --help $(echo $help)"
echo "options check passed: $(echo $help)"

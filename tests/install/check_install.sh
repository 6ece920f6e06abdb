#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the build into a fresh prefix and checks what a desktop finds there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/qv-keygen.desktop
fail() { echo "install check: $*" >&2; exit 1; }

for program in qv-keygen qv-keygen-cli; do
  [ -x "$prefix/bin/$program" ] || fail "no $program in $prefix/bin"
done
for page in qv-keygen qv-keygen-cli; do
  [ -f "$prefix/share/man/man1/$page.1.gz" ] || fail "no manual page of $page"
  MANPATH=$prefix/share/man man -w "$page" >/dev/null || fail "man does not find $page under $prefix"
done
# bash-completion finds the completion by the program's name, in the data folders of the system
# (/usr/local/share and /usr/share unless XDG_DATA_DIRS says otherwise).
completion=$(env -i HOME="$prefix" XDG_DATA_DIRS="$prefix/share" PATH="$prefix/bin:/usr/bin:/bin" bash --norc -c \
  '. /usr/share/bash-completion/bash_completion 2>/dev/null || exit 77
   __load_completion qv-keygen-cli && complete -p qv-keygen-cli') && status=0 || status=$?
if [ "$status" -eq 77 ]; then
  echo "install check: bash-completion is not installed; its finding of the completion is not checked"
else
  [ "$completion" = "complete -F _qv_keygen_cli qv-keygen-cli" ] || fail "bash-completion does not load qv-keygen-cli's completion: $completion"
fi
"$prefix/bin/qv-keygen-cli" --version | grep -q '^qv-keygen-cli ' || fail "the installed qv-keygen-cli does not run"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx "Exec=qv-keygen" "$entry" || fail "Exec does not start qv-keygen by its name: $(grep ^Exec= "$entry")"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}px icon named $icon"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "$png is not ${size}x${size}"
  # Drawn, not empty: some pixels are see-through, and the key's outline is opaque.
  [ "$(identify -format '%[fx:minima.a==0 && maxima.a==1]' "$png")" = 1 ] || fail "$png is not a drawing on a see-through ground"
done
svg=$prefix/share/icons/hicolor/scalable/apps/$icon.svg
[ "$(file --brief --mime-type "$svg")" = image/svg+xml ] || fail "no scalable icon named $icon"
echo "install check passed: $prefix"

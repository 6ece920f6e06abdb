#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a desktop finds there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/qv-keygen.desktop
fail() { echo "install check: $*" >&2; exit 1; }

[ -x "$prefix/bin/qv-keygen" ] || fail "no program in $prefix/bin"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx "Exec=$prefix/bin/qv-keygen" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 32; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}px icon named $icon"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "$png is not ${size}x${size}"
done
echo "install check passed: $prefix"

#!/usr/bin/env bash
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
[ -f "$prefix/share/man/man1/qv-keygen-cli.1.gz" ] || fail "no manual page of qv-keygen-cli"
MANPATH=$prefix/share/man man -w qv-keygen-cli >/dev/null || fail "man does not find qv-keygen-cli under $prefix"
"$prefix/bin/qv-keygen-cli" --version | grep -q '^qv-keygen-cli ' || fail "the installed qv-keygen-cli does not run"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx "Exec=$prefix/bin/qv-keygen" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 32; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}px icon named $icon"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "$png is not ${size}x${size}"
done
echo "install check passed: $prefix"

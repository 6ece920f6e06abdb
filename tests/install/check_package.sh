#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks the Debian packages that build_packages.sh built as Debian's own tools do: contents,
# dependencies, debug symbols, lintian on the binary and the source packages, hardening,
# metainfo, manual pages; and the source package packed again after a build.
set -euo pipefail
debs=$1 upstream=$2 source=$3
if ! command -v dpkg-deb >/dev/null; then
  echo "package check skipped: dpkg-deb is missing"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the tools keep (lintian's index files in the temp folder, caches in the home) goes
# with the work folder.
export HOME=$work/home TMPDIR=$work XDG_CACHE_HOME=$work/home/.cache XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
fail() { echo "package check: $*" >&2; exit 1; }

# The changelog's version is the build's with a Debian revision.
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -SVersion)
[ "${version%-*}" = "$upstream" ] && [ "$version" != "$upstream" ] ||
  fail "debian/changelog's version $version is not the build's version $upstream with a Debian revision"

gui=$debs/qv-keygen_${version}_$(dpkg --print-architecture).deb
cli=$debs/qv-keygen-cli_${version}_$(dpkg --print-architecture).deb
[ -f "$gui" ] && [ -f "$cli" ] || fail "not both packages of version $version in $debs: $(ls "$debs")"
for deb in "$gui" "$cli"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not of version $version"
done
# Each program's debug symbols, in the package debhelper makes for it, under the program's build id.
for program in qv-keygen qv-keygen-cli; do
  dbgsym=$debs/${program}-dbgsym_${version}_$(dpkg --print-architecture).deb
  [ -f "$dbgsym" ] || fail "no debug symbols package of $program"
  mkdir -p "$work/$program.bin"
  dpkg-deb --fsys-tarfile "$debs/${program}_${version}_$(dpkg --print-architecture).deb" |
    tar -x -C "$work/$program.bin" ./usr/bin/$program
  id=$(readelf -n "$work/$program.bin/usr/bin/$program" | sed -n 's/.*Build ID: //p')
  [ -n "$id" ] || fail "$program has no build id"
  dpkg-deb -c "$dbgsym" >"$work/$program.dbgsym.files"
  grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" "$work/$program.dbgsym.files" ||
    fail "$program's debug symbols package holds no symbols for its build id $id"
done

# What each package holds: the files listed, and nothing that the other one holds.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print substr($6, 3)}' | sort; }
contents "$gui" >"$work/gui.files"
contents "$cli" >"$work/cli.files"
printf '%s\n' usr/bin/qv-keygen-cli usr/share/man/man1/qv-keygen-cli.1.gz usr/share/bash-completion/completions/qv-keygen-cli \
  usr/share/doc/qv-keygen-cli/copyright usr/share/doc/qv-keygen-cli/changelog.Debian.gz \
  usr/share/lintian/overrides/qv-keygen-cli usr/share/qv-keygen/known-primes.txt | sort >"$work/cli.expected"
diff -u "$work/cli.expected" "$work/cli.files" ||
  fail "qv-keygen-cli does not hold exactly its program, manual page, completion, list of known primes, documents and overrides"
icons=usr/share/icons/hicolor
for file in usr/bin/qv-keygen usr/share/applications/qv-keygen.desktop usr/share/man/man1/qv-keygen.1.gz \
            usr/share/metainfo/org.quorvane.QVKeygen.metainfo.xml usr/share/doc/qv-keygen/copyright \
            usr/share/doc/qv-keygen/changelog.Debian.gz usr/share/lintian/overrides/qv-keygen \
            $icons/scalable/apps/qv-keygen.svg \
            $icons/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/qv-keygen.png; do
  grep -qx "$file" "$work/gui.files" || fail "$file is not in qv-keygen"
done
! grep -q 'qv-keygen-cli' "$work/gui.files" || fail "qv-keygen holds a file of qv-keygen-cli: $(grep qv-keygen-cli "$work/gui.files")"

# A server takes the terminal program without Qt.
cli_depends=$(dpkg-deb -f "$cli" Depends)
gui_depends=$(dpkg-deb -f "$gui" Depends)
! dpkg-deb -I "$cli" | grep -Eiq 'libqt|qt[0-9]' || fail "qv-keygen-cli names a Qt package: $(dpkg-deb -I "$cli")"
for library in libssl3 libgmp10; do
  grep -q "$library" <<<"$cli_depends" || fail "qv-keygen-cli's Depends lacks $library: $cli_depends"
done
# Read whole before grep looks at it: grep -q stops early, and the writer's broken pipe fails the line.
cli_description=$(dpkg-deb -f "$cli" Description)
grep -q -- '--bits' <<<"$cli_description" || fail "qv-keygen-cli's description does not name --bits"
for library in libssl3 libqt6widgets6; do
  grep -q "$library" <<<"$gui_depends" || fail "qv-keygen's Depends lacks $library: $gui_depends"
done
[ "$(dpkg-deb -f "$gui" Recommends)" = "qv-keygen-cli" ] || fail "qv-keygen does not recommend qv-keygen-cli"

root=$work/root
for deb in "$gui" "$cli"; do dpkg-deb -x "$deb" "$root"; done
grep -qx "Exec=qv-keygen" "$root/usr/share/applications/qv-keygen.desktop" || fail "the desktop entry does not start qv-keygen by its name"
desktop-file-validate "$root/usr/share/applications/qv-keygen.desktop" || fail "the desktop entry does not validate"
for page in qv-keygen qv-keygen-cli; do
  manpage=$root/usr/share/man/man1/$page.1.gz
  [ "$(gzip -dc "$manpage" | grep -v '^\.\\"' | head -c 3)" = ".TH" ] || fail "$manpage is not a compressed manual page"
  warnings=$(MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns on $page.1: $warnings"
done
# Both copyright files carry the licence of LICENSE, word for word, in the machine-readable format.
words() { tr -s ' \n' '\n\n' | grep -v '^\.\?$'; }
grep -qx 'Copyright 2026 The QV-keygen developers' "$source/LICENSE" || fail "LICENSE names other holders"
sed -n '/^Redistribution/,$p' "$source/LICENSE" | words >"$work/licence.words"
for package in qv-keygen qv-keygen-cli; do
  copyright=$root/usr/share/doc/$package/copyright
  head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package's copyright file is not in the machine-readable format"
  grep -qx 'License: BSD-2-Clause' "$copyright" || fail "$package's copyright file names no BSD-2-Clause licence"
  grep -qx 'Copyright: 2026 The QV-keygen developers' "$copyright" || fail "$package's copyright file names other holders"
  sed -n '/^ Redistribution/,$p' "$copyright" | words | diff -q "$work/licence.words" - >/dev/null ||
    fail "$package's copyright file does not hold the text of LICENSE"
done
grep -q '<project_license>BSD-2-Clause</project_license>' "$root/usr/share/metainfo/org.quorvane.QVKeygen.metainfo.xml" ||
  fail "the metainfo names another project licence"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/org.quorvane.QVKeygen.metainfo.xml" ||
  fail "the metainfo does not validate"

# The start files of the C library carry no control-flow mark on some releases (Debian 12):
# then no program linked there can have one, whatever its own code has.
crti=$(c++ -print-file-name=crti.o)
no_cf_mark=()
grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$crti" 2>/dev/null)" || no_cf_mark=(--nocfprotection)
for program in qv-keygen qv-keygen-cli; do
  binary=$root/usr/bin/$program
  hardening-check "${no_cf_mark[@]}" "$binary" || fail "$program is not hardened"
  ! grep -q '\.comment' <<<"$(readelf -S "$binary")" || fail "$program keeps its .comment section"
done
[ ${#no_cf_mark[@]} -eq 0 ] || echo "package check: control-flow marks not checked: $crti has none"

# lintian on what a Debian upload holds: the binary packages with the build's .changes, and the
# source package. Every tag, pedantic and experimental ones included, is a failure; a tag the
# packages must keep has an override in debian/ that says why. lintian warns that it runs as
# root, on stderr; its findings are on stdout.
changes=$(ls "$debs"/qv-keygen_"${version}"_*.changes)
lintian -EvIL +pedantic "$changes" "$debs"/source/qv-keygen_"${version}".dsc >"$work/lintian.txt" ||
  { cat "$work/lintian.txt"; fail "lintian failed"; }
findings=$(grep -v '^N: ' "$work/lintian.txt" || true)
[ -z "$findings" ] || { echo "$findings"; fail "lintian has findings"; }

# Packed again after a build, the source package holds what it held before: debian/ alone, as
# the sources gave it, nothing the build made in it or beside it (obj-*).
members() { tar -tJf "$1" | sort; }
rebuilt=$debs/qv-keygen_${version}.debian.tar.xz
[ -f "$rebuilt" ] || fail "the source package was not packed again after the build"
members "$debs/source/qv-keygen_${version}.debian.tar.xz" >"$work/debian.members"
members "$rebuilt" >"$work/rebuilt.members"
# The files of debian/ that git tracks, those that the tree still has; no ignore pattern hides one.
git -c safe.directory="$source" -C "$source" ls-files debian |
  while IFS= read -r file; do [ ! -e "$source/$file" ] || echo "$file"; done | sort >"$work/debian.tracked"
grep -v '/$' "$work/debian.members" | diff -u "$work/debian.tracked" - ||
  fail "the source package's debian tarball does not hold exactly the files of debian/"
diff -u "$work/debian.members" "$work/rebuilt.members" ||
  fail "the source package packed after a build holds other files than the one the build began with"
grep -Fqx 'Format: 3.0 (quilt)' "$debs/source/qv-keygen_${version}.dsc" || fail "the source package is not of the format 3.0 (quilt)"

echo "package check passed: $(basename "$gui") $(basename "$cli")"

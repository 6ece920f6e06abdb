#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it as Debian's own tools do.
set -euo pipefail
build=$1
if ! command -v dpkg-deb >/dev/null; then
  echo "package check skipped: dpkg-deb is missing"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one package in $out: ${debs[*]}"
deb=${debs[0]}

metainfo=usr/share/metainfo/org.quorvane.QVKeygen.metainfo.xml
manpage=usr/share/man/man1/qv-keygen-cli.1.gz
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in usr/bin/qv-keygen usr/bin/qv-keygen-cli usr/share/applications/qv-keygen.desktop \
            usr/share/icons/hicolor/16x16/apps/qv-keygen.png usr/share/icons/hicolor/32x32/apps/qv-keygen.png \
            "$manpage" "$metainfo" usr/share/doc/qv-keygen/copyright; do
  grep -qx "\./$file" <<<"$listing" || fail "$file is not in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
for library in libssl3 libqt6widgets6; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done

root=$out/root
dpkg-deb -x "$deb" "$root"
grep -qx "Exec=/usr/bin/qv-keygen" "$root/usr/share/applications/qv-keygen.desktop" || fail "the desktop entry does not start /usr/bin/qv-keygen"
[ "$(gzip -dc "$root/$manpage" | head -c 3)" = ".TH" ] || fail "$manpage is not a compressed manual page"

appstreamcli validate --no-net "$root/$metainfo" || fail "the metainfo does not validate"
warnings=$(MANWIDTH=80 man --warnings -l "$root/$manpage" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
# lintian warns that it runs as root, on stderr; its findings are on stdout.
lintian --fail-on error "$deb" || fail "lintian reports errors"
echo "package check passed: $(basename "$deb")"

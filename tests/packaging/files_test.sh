#!/usr/bin/env bash
# Checks the packages that build_packages.sh made: their file lists and Depends, the man
# pages, desktop entries, icons and systemd units inside them, and lintian's verdict.
# Exit 77 (skipped) when there are no packages or no dpkg-deb.
set -euo pipefail
src=$1 build=$2
pkgs=$build/packages
command -v dpkg-deb >/dev/null 2>&1 || { echo "packaging: no dpkg-deb; skipped"; exit 77; }
ls "$pkgs"/corvane-server_*.deb >/dev/null 2>&1 || { echo "packaging: no packages built; skipped"; exit 77; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
gui=$(sed -n 's/^CORVANE_GUI:BOOL=//p' "$build/CMakeCache.txt")

# has / lacks PACKAGE PATH...: the package lists each path, or none of them.
listed() { dpkg-deb -c "$1" | awk '{print $6}' | grep -x "\./$2" >/dev/null; }
has() {
  local deb=$1 path
  shift
  for path in "$@"; do listed "$deb" "$path" || fail "$(basename "$deb") lacks $path"; done
}
lacks() {
  local deb=$1 path
  shift
  for path in "$@"; do if listed "$deb" "$path"; then fail "$(basename "$deb") should not hold $path"; fi; done
}
field() { dpkg-deb -f "$1" "$2"; }

server=$(ls "$pkgs"/corvane-server_*.deb)
paint=$(ls "$pkgs"/paintwave_*.deb)
debs=("$server" "$paint")

# ---- corvane-server: both programs, their data, pages and units; no Qt anywhere
has "$server" usr/bin/corvane-server usr/bin/corvane-tracker usr/share/corvane/cvserver.dat \
  usr/share/man/man1/corvane-server.1.gz usr/share/man/man1/corvane-tracker.1.gz \
  lib/systemd/system/corvane-server.service lib/systemd/system/corvane-tracker.service \
  usr/share/doc/corvane-server/copyright usr/share/doc/corvane-server/changelog.Debian.gz
lacks "$server" usr/bin/corvane usr/share/corvane/corvane.dat usr/bin/paintwave
[ "$(field "$server" Package)" = corvane-server ] || fail "server package name"
[ "$(field "$server" Version)" = "$version-1" ] || fail "server version $(field "$server" Version), project $version"
depends=$(field "$server" Depends)
grep -q 'libc6' <<<"$depends" || fail "server Depends lacks libc6: $depends"
grep -q 'libstdc++6' <<<"$depends" || fail "server Depends lacks libstdc++6: $depends"
grep -q 'adduser' <<<"$depends" || fail "server Depends lacks adduser: $depends"
grep -qi 'qt' <<<"$depends" && fail "server depends on Qt: $depends"
dpkg-deb -x "$server" "$work/server"
for exe in corvane-server corvane-tracker; do
  if readelf -d "$work/server/usr/bin/$exe" | grep NEEDED | grep -i qt >/dev/null; then fail "$exe links Qt"; fi
done
dpkg-deb -e "$server" "$work/server-control"
grep -q 'adduser --system' "$work/server-control/postinst" || fail "postinst makes no system user"
for unit in corvane-server corvane-tracker; do
  f=$work/server/lib/systemd/system/$unit.service
  grep -q "^ExecStart=/usr/bin/$unit " "$f" || fail "$unit.service does not start /usr/bin/$unit"
  for key in User=corvane StateDirectory= ExecReload= Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict \
    ProtectHome=yes PrivateTmp=yes; do
    grep -q "^$key" "$f" || fail "$unit.service lacks $key"
  done
done

# ---- paintwave
has "$paint" usr/bin/paintwave usr/share/corvane/Paintwav.dat usr/share/man/man1/paintwave.1.gz \
  usr/share/applications/paintwave.desktop usr/share/icons/hicolor/32x32/apps/paintwave.png \
  usr/share/icons/hicolor/16x16/apps/paintwave.png usr/share/doc/paintwave/copyright
dpkg-deb -x "$paint" "$work/paint"

# ---- corvane (with windows only)
if [ "$gui" = ON ]; then
  client=$(ls "$pkgs"/corvane_*.deb)
  debs+=("$client")
  has "$client" usr/bin/corvane usr/share/corvane/corvane.dat usr/share/man/man1/corvane.1.gz \
    usr/share/applications/corvane.desktop usr/share/icons/hicolor/32x32/apps/corvane.png \
    usr/share/icons/hicolor/16x16/apps/corvane.png \
    usr/share/icons/hicolor/32x32/mimetypes/application-x-corvane-bookmark.png \
    usr/share/mime/packages/corvane.xml usr/share/doc/corvane/copyright
  grep -q 'libqt6widgets6' <<<"$(field "$client" Depends)" || fail "client Depends lacks Qt: $(field "$client" Depends)"
  dpkg-deb -x "$client" "$work/client"
  grep -q '^MimeType=application/x-corvane-bookmark;' "$work/client/usr/share/applications/corvane.desktop" ||
    fail "corvane.desktop does not open bookmarks"
  grep -q 'pattern="\*.cbm"' "$work/client/usr/share/mime/packages/corvane.xml" || fail "no .cbm glob"
fi

# ---- icons are the resource files' own PNGs, at their sizes
for f in "$work"/*/usr/share/icons/hicolor/*/*/*.png; do
  size=$(basename "$(dirname "$(dirname "$f")")")
  want="${size%x*} x ${size#*x}"
  if command -v file >/dev/null 2>&1; then
    file "$f" | grep -q "PNG image data, $want" || fail "$f: $(file -b "$f"), wanted $want"
  fi
done

# ---- desktop entries, man pages, units
if command -v desktop-file-validate >/dev/null 2>&1; then
  for f in "$work"/*/usr/share/applications/*.desktop; do
    out=$(desktop-file-validate "$f" 2>&1) || fail "desktop-file-validate $f: $out"
    [ -z "$out" ] || fail "desktop-file-validate $f: $out"
  done
else
  echo "note: desktop-file-validate not installed (desktop-file-utils); entries not validated"
fi
if command -v man >/dev/null 2>&1; then
  for f in "$work"/*/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) || fail "man $f failed"
    [ -z "$warnings" ] || fail "man --warnings $f: $warnings"
  done
else
  echo "note: man not installed (man-db); pages not checked"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified with the programs the package holds, put where the units name them.
  for unit in corvane-server corvane-tracker; do
    sed "s|/usr/bin/|$work/server/usr/bin/|" "$work/server/lib/systemd/system/$unit.service" >"$work/$unit.service"
    # The pages the units point to are checked above, not installed yet.
    out=$(systemd-analyze verify --man=no "$work/$unit.service" 2>&1) || fail "systemd-analyze verify $unit: $out"
    [ -z "$out" ] || echo "systemd-analyze ($unit): $out"
  done
else
  echo "note: systemd-analyze not installed; units not verified"
fi

# ---- lintian: errors fail, warnings are listed
if command -v lintian >/dev/null 2>&1; then
  for deb in "${debs[@]}"; do
    rc=0
    lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || rc=$?
    out=$(grep -v 'running with root privileges' "$work/lintian.txt" || true)
    [ "$rc" -eq 0 ] || fail "lintian errors in $(basename "$deb"):"$'\n'"$out"
    [ -z "$out" ] || echo "$out"
  done
else
  echo "note: lintian not installed; packages not linted"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures packaging check(s) failed"
  exit 1
fi
echo "packaging: all checks passed"

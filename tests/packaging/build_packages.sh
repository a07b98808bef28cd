#!/usr/bin/env bash
# Builds the three Debian packages from the build tree into BUILD/packages (the set-up
# step of the other packaging tests). Exit 77 (skipped) without dpkg's tools.
set -euo pipefail
src=$1 build=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "packaging: $tool is not installed (tools/bootstrap installs dpkg-dev); skipped"
    exit 77
  fi
done
out=$build/packages
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
ls "$out"/*.deb

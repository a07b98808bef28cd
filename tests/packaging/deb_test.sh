#!/usr/bin/env bash
# Installs the corvane-server package on this machine with dpkg, starts the installed
# server from /usr/bin with a temporary folder, logs in and chats with it
# (packaging_tests InstalledServer.*), and removes the package again, also when a step
# fails. Root only; exit 77 (skipped) elsewhere, or when the package is installed already.
set -euo pipefail
src=$1 build=$2
pkgs=$build/packages
if [ "$(id -u)" -ne 0 ]; then echo "packaging: dpkg -i needs root; skipped"; exit 77; fi
command -v dpkg >/dev/null 2>&1 || { echo "packaging: no dpkg; skipped"; exit 77; }
server=$(ls "$pkgs"/corvane-server_*.deb 2>/dev/null | head -n 1 || true)
[ -n "$server" ] || { echo "packaging: no packages built; skipped"; exit 77; }
if dpkg-query -W -f='${Status}' corvane-server 2>/dev/null | grep -q 'ok installed'; then
  echo "packaging: corvane-server is installed on this machine already; left alone, skipped"
  exit 77
fi

had_user=no
getent passwd corvane >/dev/null && had_user=yes
cleanup() {
  set +e
  dpkg --purge corvane-server >/dev/null 2>&1 || true
  # The package keeps its system user (it may own a community's files); one that this
  # test made goes again.
  if [ "$had_user" = no ] && getent passwd corvane >/dev/null; then
    deluser --system --quiet corvane >/dev/null 2>&1 || userdel corvane >/dev/null 2>&1 || true
    getent group corvane >/dev/null && { delgroup --system --quiet corvane >/dev/null 2>&1 || true; }
  fi
  return 0
}
trap 'rc=$?; cleanup; exit $rc' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

dpkg -i "$server"
getent passwd corvane >/dev/null || fail "installing made no user corvane"
[ -x /usr/bin/corvane-server ] || fail "/usr/bin/corvane-server missing after install"
[ -x /usr/bin/corvane-tracker ] || fail "/usr/bin/corvane-tracker missing after install"
if command -v man >/dev/null 2>&1; then
  man -w corvane-server >/dev/null 2>&1 || fail "man corvane-server finds no page"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  for unit in corvane-server corvane-tracker; do
    out=$(systemd-analyze verify "/lib/systemd/system/$unit.service" 2>&1) || fail "systemd-analyze verify $unit: $out"
    [ -z "$out" ] || echo "systemd-analyze ($unit): $out"
  done
fi
# The installed server in a folder of its own, on a free loopback port.
out=$(CORVANE_INSTALLED_SERVER=/usr/bin/corvane-server "$build/bin/packaging_tests" \
  --gtest_filter='InstalledServer.*' --gtest_brief=0 2>&1) || fail "installed server:"$'\n'"$out"
grep -q '\[  PASSED  \] 1 test' <<<"$out" || fail "the installed server test did not run:"$'\n'"$out"
[ ! -e /var/lib/corvane-server ] || fail "installing wrote into /var/lib/corvane-server"

dpkg -r corvane-server
[ ! -e /usr/bin/corvane-server ] || fail "/usr/bin/corvane-server left after dpkg -r"
dpkg --purge corvane-server
dpkg-query -W -f='${Status}' corvane-server 2>/dev/null | grep -q 'ok installed' && fail "still installed after purge"

if [ "$failures" -ne 0 ]; then
  echo "$failures install check(s) failed"
  exit 1
fi
echo "packaging: installed, served a chat, removed"

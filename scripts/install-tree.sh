#!/usr/bin/env bash
# Usage: install-tree.sh BUILD_DIR LAYOUT. Installs a built tree into a scratch DESTDIR with
# `cmake --install` and compares every file and its mode with LAYOUT: "default" (the systemd unit
# and the init script, as the .deb has them) or "buildroot" (no unit, the script as S60kavrin-proxy). A missing or an
# extra file fails. The build must not have looked for GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
layout=$2

expected="755 usr/sbin/kavrin-proxy
755 usr/lib/kavrin-proxy/reserve-ports
644 usr/share/man/man8/kavrin-proxy.8
644 usr/share/doc/kavrin-proxy/README.md
644 usr/share/kavrin-proxy/status.html"
case $layout in
  default) expected+="
755 etc/init.d/kavrin-proxy
644 usr/lib/systemd/system/kavrin-proxy.service" ;;
  buildroot) expected+="
755 etc/init.d/S60kavrin-proxy" ;;
  *) echo "unknown layout $layout (default or buildroot)" >&2; exit 2 ;;
esac

# find_package(GTest) leaves GTest_DIR in the cache whether it finds GoogleTest or not (and it stays
# there: a build directory once configured with the tests must be made afresh).
if grep -q '^GTest_DIR:' "$build/CMakeCache.txt"; then
  echo "$build looked for GoogleTest, which only the tests need" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/root cmake --install "$build" >/dev/null
(cd "$work/root" && find . ! -type d -printf '%m %P\n') | sort >"$work/found"
if ! diff -u <(sort <<<"$expected") "$work/found"; then
  echo "the install tree of $build is not the $layout layout (- missing, + extra)" >&2
  exit 1
fi
cat "$work/found"

#!/usr/bin/env bash
# `make release`: the amd64 release binaries (static and dynamic, stripped) and the amd64 .deb;
# checks both binaries' hardening, the install tree, the .deb with lintian, and the systemd unit in
# the installed tree, and reports the unit's exposure. Sizes of everything in dist/ at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}
# The roots built in for devices that ship none, named on purpose: a plain configure builds in none.
roots=${KAVRIN_BUILTIN_ROOTS:-/etc/ssl/certs/ca-certificates.crt}
mkdir -p dist

stage "install packages" ./scripts/install-deps.sh package
# As for the ARM static binary: a trimmed OpenSSL only from the source of the one installed here.
trimmed=$(./scripts/install-deps.sh openssl-source >&2 && echo ON || echo OFF)
stage "amd64 static: configure (trimmed OpenSSL: $trimmed)" cmake --preset release-static -DKAVRIN_TRIMMED_OPENSSL=$trimmed \
  -DKAVRIN_BUILTIN_ROOTS="$roots"
stage "amd64 static: build" cmake --build --preset release-static -j "$jobs"
cp build-static/kavrin-proxy dist/kavrin-proxy-amd64-static
stage "amd64 static: install tree" ./scripts/install-tree.sh build-static default
stage "amd64 dynamic: configure" cmake --preset release-dynamic -DKAVRIN_BUILTIN_ROOTS="$roots"
stage "amd64 dynamic: build" cmake --build --preset release-dynamic -j "$jobs"
cp build-dynamic/kavrin-proxy dist/kavrin-proxy-amd64-dynamic
stage "amd64: hardening of the shipped binaries" ./scripts/check-hardening.sh \
  dist/kavrin-proxy-amd64-static build-static dist/kavrin-proxy-amd64-dynamic build-dynamic
stage "amd64 static: package" cpack -G DEB --config build-static/CPackConfig.cmake -B dist
stage "amd64 static: lintian" lintian --fail-on error --tag-display-limit 0 dist/kavrin-proxy_*_amd64.deb

check_unit() {
  local root
  root=$(mktemp -d)
  dpkg-deb -x dist/kavrin-proxy_*_amd64.deb "$root"
  dpkg-deb -c dist/kavrin-proxy_*_amd64.deb
  # The targets the unit is ordered against come from this machine's systemd.
  cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  systemd-analyze verify --root="$root" /usr/lib/systemd/system/kavrin-proxy.service
  systemd-analyze security --offline=true --root="$root" /usr/lib/systemd/system/kavrin-proxy.service | tail -n 3
  rm -rf "$root"
}
stage "systemd unit: verify and security" check_unit
ls -l dist/

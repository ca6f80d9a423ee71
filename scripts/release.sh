#!/usr/bin/env bash
# `make release`: the amd64 release binaries (static and dynamic, stripped) and the amd64 .deb;
# checks the systemd unit in the installed tree and reports its exposure. Sizes of everything
# in dist/ at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}
mkdir -p dist

stage "install packages" ./scripts/install-deps.sh
stage "amd64 static: configure" cmake -S . -B build-static -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DKAVRIN_STATIC=ON -DKAVRIN_TRIMMED_OPENSSL=ON -DKAVRIN_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-s
stage "amd64 static: build" cmake --build build-static -j "$jobs"
cp build-static/kavrin-proxy dist/kavrin-proxy-amd64-static
stage "amd64 dynamic: configure" cmake -S . -B build-dynamic -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DKAVRIN_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-s
stage "amd64 dynamic: build" cmake --build build-dynamic -j "$jobs"
cp build-dynamic/kavrin-proxy dist/kavrin-proxy-amd64-dynamic
stage "amd64 static: package" cpack -G DEB --config build-static/CPackConfig.cmake -B dist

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

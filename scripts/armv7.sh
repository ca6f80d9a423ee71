#!/usr/bin/env bash
# `make armv7`: cross-builds the daemon and every test for ARMv7 hard-float, runs the whole suite
# under qemu-arm, then builds the fully static release binary, runs the relay, TLS and name
# resolution tests against it, runs it on Debian's armhf kernel in qemu-system-arm, packages it as
# a .deb and checks both binaries' hardening. Last, the build a firmware (Buildroot) makes: tests
# off, its install tree checked.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}
# The roots built in for devices that ship none, named on purpose: a plain configure builds in none.
roots=${KAVRIN_BUILTIN_ROOTS:-/etc/ssl/certs/ca-certificates.crt}
mkdir -p dist

stage "armhf: install packages" ./scripts/install-deps.sh test
stage "armhf: install cross packages" ./scripts/install-deps.sh cross
stage "armhf: configure" cmake --preset armhf
stage "armhf: build" cmake --build --preset armhf -j "$jobs"
stage "armhf: all tests under qemu-arm" ctest --preset armhf -j "$jobs"
arm-linux-gnueabihf-strip -o dist/kavrin-proxy-armhf-dynamic build-armhf/kavrin-proxy

# The static binary links OpenSSL trimmed to a TLS client when Debian's source of exactly the
# OpenSSL installed here can be fetched, else the system's (the log says which; see docs/deploy.md).
trimmed=$(./scripts/install-deps.sh openssl-source >&2 && echo ON || echo OFF)
stage "armhf static: configure (trimmed OpenSSL: $trimmed)" cmake --preset armhf-static -DKAVRIN_TRIMMED_OPENSSL=$trimmed \
  -DKAVRIN_BUILTIN_ROOTS="$roots"
stage "armhf static: build" cmake --build --preset armhf-static -j "$jobs"
stage "armhf static: start-up, relay, TLS and name resolution tests under qemu-arm" ctest --preset armhf-static -j "$jobs"
cp build-armhf-static/kavrin-proxy dist/kavrin-proxy-armhf-static
stage "armhf static: install device test packages" ./scripts/install-deps.sh device
stage "armhf static: on Debian's armhf kernel (qemu-system-arm), with a power cut" ./scripts/device-test.sh
stage "armhf static: package" cpack -G DEB --config build-armhf-static/CPackConfig.cmake -B dist
stage "armhf static: install packaging tools" ./scripts/install-deps.sh package
stage "armhf static: lintian" lintian --fail-on error --tag-display-limit 0 dist/kavrin-proxy_*_armhf.deb
stage "armhf: hardening of the shipped binaries" ./scripts/check-hardening.sh \
  dist/kavrin-proxy-armhf-static build-armhf-static dist/kavrin-proxy-armhf-dynamic build-armhf

stage "armhf firmware: configure" cmake --preset armhf-firmware -DKAVRIN_BUILTIN_ROOTS="$roots"
stage "armhf firmware: build" cmake --build --preset armhf-firmware -j "$jobs"
stage "armhf firmware: install tree" ./scripts/install-tree.sh build-armhf-firmware buildroot

file dist/kavrin-proxy-armhf-static | grep -q "statically linked" || { echo "armhf binary is not static" >&2; exit 1; }
ls -l dist/kavrin-proxy-armhf-* dist/*.deb

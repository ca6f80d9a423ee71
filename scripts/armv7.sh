#!/usr/bin/env bash
# `make armv7`: cross-builds the daemon and every test for ARMv7 hard-float, runs the whole suite
# under qemu-arm, then builds the fully static release binary, runs the relay, TLS and name
# resolution tests against it, runs it on Debian's armhf kernel in qemu-system-arm, and packages it
# as a .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}
toolchain=cmake/armhf-toolchain.cmake
mkdir -p dist

stage "armhf: install packages" ./scripts/install-deps.sh test
stage "armhf: install cross packages" ./scripts/install-deps.sh cross
stage "armhf: configure" cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=$toolchain \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKAVRIN_TESTS=ON
stage "armhf: build" cmake --build build-armhf -j "$jobs"
stage "armhf: all tests under qemu-arm" ctest --test-dir build-armhf -j "$jobs" --output-on-failure
arm-linux-gnueabihf-strip -o dist/kavrin-proxy-armhf-dynamic build-armhf/kavrin-proxy

stage "armhf static: configure" cmake -S . -B build-armhf-static -G Ninja -DCMAKE_TOOLCHAIN_FILE=$toolchain \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKAVRIN_STATIC=ON -DKAVRIN_TRIMMED_OPENSSL=ON -DKAVRIN_TESTS=ON -DCMAKE_EXE_LINKER_FLAGS=-s
stage "armhf static: build" cmake --build build-armhf-static -j "$jobs"
stage "armhf static: start-up, relay, TLS and name resolution tests under qemu-arm" \
  ctest --test-dir build-armhf-static -j "$jobs" --output-on-failure -R 'startupTest|relayTest|tlsTest|resolveTest'
cp build-armhf-static/kavrin-proxy dist/kavrin-proxy-armhf-static
stage "armhf static: install device test packages" ./scripts/install-deps.sh device
stage "armhf static: on Debian's armhf kernel (qemu-system-arm), with a power cut" ./scripts/device-test.sh
stage "armhf static: package" cpack -G DEB --config build-armhf-static/CPackConfig.cmake -B dist

file dist/kavrin-proxy-armhf-static | grep -q "statically linked" || { echo "armhf binary is not static" >&2; exit 1; }
ls -l dist/kavrin-proxy-armhf-* dist/*.deb

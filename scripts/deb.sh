#!/usr/bin/env bash
# `make deb`: the .deb of each architecture in dist/ (ARCH=amd64 or ARCH=armhf for one), made from
# the static release binary as `make release` and `make armv7` make it, without their test runs.
# The binaries' hardening is still checked.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}
# The roots built in for devices that ship none, named on purpose: a plain configure builds in none.
roots=${KAVRIN_BUILTIN_ROOTS:-/etc/ssl/certs/ca-certificates.crt}
mkdir -p dist

stage "install packages" ./scripts/install-deps.sh package
trimmed=$(./scripts/install-deps.sh openssl-source >&2 && echo ON || echo OFF)
for arch in ${ARCH:-amd64 armhf}; do
  case $arch in
    amd64) preset=release-static ;;
    armhf)
      preset=armhf-static
      stage "armhf: install cross packages" ./scripts/install-deps.sh cross
      ;;
    *)
      echo "ARCH must be amd64 or armhf, not $arch" >&2
      exit 2
      ;;
  esac
  dir=build-deb-$arch
  stage "$arch: configure (trimmed OpenSSL: $trimmed)" cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF \
    -DKAVRIN_TRIMMED_OPENSSL=$trimmed -DKAVRIN_BUILTIN_ROOTS="$roots"
  stage "$arch: build" cmake --build "$dir" -j "$jobs"
  stage "$arch: hardening" ./scripts/check-hardening.sh "$dir/kavrin-proxy" "$dir"
  stage "$arch: package" cpack -G DEB --config "$dir/CPackConfig.cmake" -B dist
  stage "$arch: lintian" lintian --fail-on error --tag-display-limit 0 dist/kavrin-proxy_*_$arch.deb
done
ls -l dist/*.deb

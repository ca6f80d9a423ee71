#!/usr/bin/env bash
# `make bench`: builds the daemon, the benchmark pool and load generator, installs the peers
# (haproxy, socat), then measures them all side by side in a private network and mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}

./scripts/install-deps.sh bench
stage "configure" cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_TESTS=OFF -DKAVRIN_BENCH=ON
stage "build" cmake --build build-bench -j "$jobs" --target kavrin-proxy bench-pool bench-loadgen
stage "measure" unshare --mount --net --propagation private python3 bench/run.py build-bench

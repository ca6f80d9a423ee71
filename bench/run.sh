#!/usr/bin/env bash
# `make bench`: builds the daemon, the benchmark pool and load generator, installs the peers
# (haproxy, socat), then measures them all side by side in a private network and mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}

./scripts/install-deps.sh bench
# The daemon as it ships: the static release build (what an integrator puts on a device).
stage "configure" cmake --preset bench
stage "build" cmake --build --preset bench -j "$jobs"
stage "measure" unshare --mount --net --propagation private python3 bench/run.py build-bench-static

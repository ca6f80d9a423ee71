#!/usr/bin/env bash
# `make test`: install what is missing, configure, build, run every test; prints each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

source scripts/stage.sh

stage "install packages" ./scripts/install-deps.sh test
stage "configure" cmake --preset native -B "$build_dir"
stage "build" cmake --build "$build_dir" -j "$jobs"
stage "tests" ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure

#!/usr/bin/env bash
# `make fuzz`: builds the libFuzzer targets with clang and runs each for RUNS inputs (default
# 50000) on a copy of its seed corpus. To fuzz for hours: RUNS=-1 MAX_TIME=3600 make fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}
runs=${RUNS:-50000}
max_time=${MAX_TIME:-0}

stage "install packages" ./scripts/install-deps.sh fuzz
stage "configure" cmake --preset fuzz
stage "build" cmake --build --preset fuzz -j "$jobs"
for target in documents pool_url http_request pool_reader set_access; do
  work=$(mktemp -d)
  stage "fuzz $target ($runs runs)" ./build-fuzz/fuzz/${target}_fuzz -runs="$runs" -max_total_time="$max_time" \
    -max_len=4096 -print_final_stats=1 "$work" "fuzz/corpus/$target"
  rm -rf "$work"
done

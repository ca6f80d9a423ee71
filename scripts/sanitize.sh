#!/usr/bin/env bash
# `make sanitize`: the whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then with ThreadSanitizer (the daemon under test included).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}

stage "install packages" ./scripts/install-deps.sh test
for run in asan:address,undefined tsan:thread; do
  preset=${run%%:*} sanitizer=${run#*:}
  stage "$sanitizer: configure" cmake --preset "$preset"
  stage "$sanitizer: build" cmake --build --preset "$preset" -j "$jobs"
  stage "$sanitizer: all tests" ctest --preset "$preset" -j "$jobs"
done

#!/usr/bin/env bash
# `make sanitize`: the whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then with ThreadSanitizer (the daemon under test included).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
jobs=${JOBS:-$(nproc)}

stage "install packages" ./scripts/install-deps.sh test
for sanitizer in address,undefined thread; do
  dir=build-${sanitizer%%,*}
  stage "$sanitizer: configure" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVRIN_SANITIZE=$sanitizer -DKAVRIN_TESTS=ON
  stage "$sanitizer: build" cmake --build "$dir" -j "$jobs"
  stage "$sanitizer: all tests" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1 TSAN_OPTIONS=second_deadlock_stack=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done

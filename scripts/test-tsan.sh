#!/usr/bin/env bash
# Runs the concurrency-heavy tests (label "tsan") under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/tsan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=thread -DZELK_BUILD_TESTS=ON -DZELK_WERROR=ON \
  -DCMAKE_C_FLAGS_DEBUG="-g1 -Og -Wno-maybe-uninitialized" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og -Wno-maybe-uninitialized" \
  -DCMAKE_UNITY_BUILD=ON
# Only the programs of the cases labelled tsan (and what they run); ctest leaves the others out by their label.
cmake --build "$BUILD_DIR" -j "$JOBS" --target zelk_tests_tsan
# TSAN_BUILD_ONLY=1: the build alone (.ci/run builds beside the other tests, then runs these).
[ "${TSAN_BUILD_ONLY:-}" = 1 ] && exit 0
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -L tsan "$@"

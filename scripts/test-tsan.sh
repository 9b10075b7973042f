#!/usr/bin/env bash
# Runs the concurrency-heavy tests (label "tsan") under ThreadSanitizer. The build is also the check that the project
# builds as a distribution builds it: every target, tests included, with the flags of dpkg-buildflags (-O2,
# fortified, stack protector; line tables only, all a sanitizer's report needs) and the project's warnings as
# errors, so that a warning only the optimiser raises is seen here before it reaches a packager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/tsan}
JOBS=${JOBS:-$(nproc)}
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DZELK_SANITIZE=thread -DZELK_BUILD_TESTS=ON -DZELK_WERROR=ON \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags -g1" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_UNITY_BUILD=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
# TSAN_BUILD_ONLY=1: the build alone (.ci/run builds beside the other tests, then runs these).
[ "${TSAN_BUILD_ONLY:-}" = 1 ] && exit 0
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -L tsan "$@"

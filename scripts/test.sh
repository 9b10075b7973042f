#!/usr/bin/env bash
# Installs what is missing, checks the layering of the includes, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
/usr/bin/python3 scripts/check-layers.py
BUILD_DIR=${BUILD_DIR:-build/asan}
JOBS=${JOBS:-$(nproc)}
# Line tables are all a sanitizer's report needs (full debug information costs a fifth of the compile time), and
# -Og compiles faster than -O0 and runs the tests faster. Its flow analysis reports uninitialised uses that cannot
# happen inside libstdc++'s own headers (std::stop_source); -O0, the usual debug build, never reports them at all.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=address -DZELK_BUILD_TESTS=ON -DZELK_WERROR=ON \
  -DCMAKE_C_FLAGS_DEBUG="-g1 -Og -Wno-maybe-uninitialized" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og -Wno-maybe-uninitialized" \
  -DCMAKE_UNITY_BUILD=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
# intercept_tls_get_addr=0: the leak checker's thread walk crashes on the dynamic TLS of the dlopen'ed engine
# library (bogus range for the main thread); leaks are still checked, that TLS block is just not scanned.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The end-to-end cases mostly wait on the daemon's timers: three tests a core, of which at most one a core is a suite
# of the other tests, which keep their core busy (each takes a "cpus" slot, cmake/ZelkTesting.cmake).
resources="$(cd "$BUILD_DIR" && pwd)/ctest-resources.json"  # ctest reads it from inside the build folder
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "all", "slots": %d}]}]}\n' "$JOBS" \
  >"$resources"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$((JOBS * 3))" --resource-spec-file "$resources" \
  --timeout 900 "$@"
# Configuring again with nothing changed builds nothing: the build's time and revision come from the commit, not
# from the configure. The whole check, two builds in two folders compared byte for byte, is run by hand
# (scripts/check-repeatable-build.sh; README, Packaging).
cmake -S . -B "$BUILD_DIR" >/dev/null
last=$(cmake --build "$BUILD_DIR" -j "$JOBS" 2>&1 | tail -n 1)
[ "$last" = "ninja: no work to do." ] || { echo "configuring again with nothing changed rebuilt: $last" >&2; exit 1; }

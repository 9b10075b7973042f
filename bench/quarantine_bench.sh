#!/usr/bin/env bash
# Builds the benchmarks (Release, in build/bench) and runs the quarantine benchmark: close -> quarantined and a
# 1,000-file burst with 0, 1,000 and 10,000 items stored, each beside a copy + fsync loop on the same disk.
# Arguments go to zelk_bench_quarantine (--sizes 0,1000,10000 --samples 200 --burst 1000 --dir FOLDER).
# JOBS (3) limits the build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
# shellcheck source=bench/bench_build.sh
. bench/bench_build.sh
bench_build zelk_bench_quarantine
exec "$BUILD_DIR/bench/zelk_bench_quarantine" "$@"

#!/usr/bin/env bash
# The daemon's CPU per repeated `epp_gui state`, beside its references (an executable seen for the first time, the
# query alone on an open connection, a raw socket echo), all in one run against a daemon in a scratch root
# (bench/gui_bench_daemon.sh). RUNS (500) runs of each, COPIES (20) copies of epp_gui for the first-run figure.
# Needs root; builds BUILD_DIR (build/release, Release, with the benchmarks) when it has no build yet.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-500}
COPIES=${COPIES:-20}
# shellcheck source=bench/gui_bench_daemon.sh
. bench/gui_bench_daemon.sh
gui_bench_start epp_gui zelk_bench_gui_state_cpu
mkdir -m 755 "$ROOT/copies"
EPP_ROOT="$ROOT" XDG_STATE_HOME="$ROOT/gui_state" "$BUILD_DIR/bench/zelk_bench_gui_state_cpu" "$SOCKET" "$PID" \
  "$BUILD_DIR/app/epp_gui" "$ROOT/copies" --runs "$RUNS" --copies "$COPIES"

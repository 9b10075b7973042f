#!/usr/bin/env bash
# What a flood of GUI connections costs the daemon. zelk_bench_gui_flood opens CONNECTIONS (1000) connections to
# the GUI socket of a daemon in a scratch root (bench/gui_bench_daemon.sh), each writing the header of a request
# that declares a full body (1 MiB) and then nothing, holds them for HOLD_MS (12000: past the daemon's frame
# time-out of 10 s) and samples the daemon's RSS and threads every 10 ms. Twice: as root (signed like epp_gui, so
# its connections pass the peer check and wait in the frame reader) and as another user (uid 65534, refused at
# accept). Prints the peak RSS and thread count of each flood, the log lines they caused and the daemon's VmHWM at
# the end. Needs root; builds BUILD_DIR (build/release, Release, with the benchmarks) when it has no build yet.
set -euo pipefail
cd "$(dirname "$0")/.."
CONNECTIONS=${CONNECTIONS:-1000}
HOLD_MS=${HOLD_MS:-12000}
# shellcheck source=bench/gui_bench_daemon.sh
. bench/gui_bench_daemon.sh
gui_bench_start zelk_bench_gui_flood

flood() {  # label, extra flooder arguments
  local label=$1 before after
  shift
  before=$(wc -l <"$LOG")
  echo "$label:"
  echo "  $("$BUILD_DIR/bench/zelk_bench_gui_flood" "$SOCKET" "$PID" --connections "$CONNECTIONS" \
            --hold-ms "$HOLD_MS" "$@")"
  sleep 1
  after=$(wc -l <"$LOG")
  echo "  log lines written: $((after - before))"
}
flood "root (signed, passes the peer check)"
flood "uid 65534 (not at the console)" --uid 65534
kill -0 "$PID" 2>/dev/null || fail "the daemon ended during the flood"
awk '/^VmHWM:/ {printf "daemon VmHWM at the end: %.1f MB\n", $2 / 1024} /^Threads:/ {print "daemon threads at the end: " $2}' \
  "/proc/$PID/status"

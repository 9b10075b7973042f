#!/usr/bin/env bash
# How large the database's write-ahead log grows under steady detections: one EICAR test file a second dropped into
# the watched folder of a running daemon (enrolled, engine loaded, on-access scanning on, status reports and event
# uploads at the default periods), for RUN_SECONDS (600). The sizes of the database and of its -wal file are sampled
# every SAMPLE_SECONDS (10); at the end an outside connection asks for a passive checkpoint, which gets through only
# when no connection of the daemon keeps a read transaction open.
# The figure for an hour is measured when RUN_SECONDS is 3600 or more. Otherwise it is extrapolated from the run and
# says so: when the log did not grow over the second half of the run it is bounded, and the largest size seen is the
# figure; else the growth per second over the run is carried on to an hour.
# scripts/demo.sh --stay sets the system up (Release build, as root, BUILD_JOBS jobs); afterwards the daemon and the
# simulated service are stopped and the scratch root stays for a look at the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_SECONDS=${RUN_SECONDS:-600}
SAMPLE_SECONDS=${SAMPLE_SECONDS:-10}
WAIT=${WAIT:-120}
PY=/usr/bin/python3

fail() { echo "WAL GROWTH FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (for example with sudo): the demo's daemon needs it"

# shellcheck source=bench/demo_daemon.sh
. bench/demo_daemon.sh
demo_up wal
DB="$DATA/prod/db-non-service.dat"
WATCH="$ROOT/home/demo/Downloads"
trap 'bash scripts/demo.sh --stop "$ROOT" >/dev/null 2>&1 || true' EXIT
demo_restart

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
EICAR='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
SAMPLES="$WORK/wal-samples.txt"
: >"$SAMPLES"
DETECTIONS_BEFORE=$(grep -cF "Malware found" "$LOG" || true)
echo "dropping one test file a second for ${RUN_SECONDS}s into $WATCH (pid $PID)"
start=$(date +%s)
for n in $(seq 1 "$RUN_SECONDS"); do
  printf '%s' "$EICAR" >"$WATCH/wal-$n.com"
  if [ $((n % SAMPLE_SECONDS)) -eq 0 ]; then
    echo "$(($(date +%s) - start)) $(size_of "$DB-wal") $(size_of "$DB")" >>"$SAMPLES"
  fi
  kill -0 "$PID" 2>/dev/null || fail "the daemon ended during the run"
  # One a second, whatever the loop itself took.
  sleep "$(awk -v s="$start" -v n="$n" -v now="$(date +%s.%N)" 'BEGIN { d = s + n - now; print (d > 0 ? d : 0) }')"
done
sleep "$SAMPLE_SECONDS"
echo "$(($(date +%s) - start)) $(size_of "$DB-wal") $(size_of "$DB")" >>"$SAMPLES"
DETECTIONS=$(( $(grep -cF "Malware found" "$LOG" || true) - DETECTIONS_BEFORE ))
CHECKPOINT=$("$PY" -c '
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=0)
print("|".join(str(v) for v in db.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()))
' "$DB")

echo "seconds  -wal bytes  database bytes"
awk '{printf "%7d  %10d  %14d\n", $1, $2, $3}' "$SAMPLES"
awk -v run="$RUN_SECONDS" -v detections="$DETECTIONS" -v checkpoint="$CHECKPOINT" '
  { t[NR] = $1; w[NR] = $2; if ($2 > max) max = $2 }
  END {
    half = int(NR / 2); first_max = 0; second_max = 0;
    for (i = 1; i <= NR; i++) {
      if (i <= half) { if (w[i] > first_max) first_max = w[i] }
      else if (w[i] > second_max) second_max = w[i];
    }
    printf "detections: %d in %d s; largest -wal: %.2f MB; last: %.2f MB\n", detections, run, max / 1e6, w[NR] / 1e6;
    printf "outside passive checkpoint (busy|log frames|checkpointed): %s\n", checkpoint;
    if (t[NR] >= 3600) {
      printf "-wal after an hour at one detection a second: %.2f MB (measured)\n", w[NR] / 1e6;
    } else if (second_max <= first_max) {
      printf "-wal after an hour at one detection a second: %.2f MB (extrapolated from %d s: bounded, no growth over the second half)\n", max / 1e6, t[NR];
    } else {
      rate = (w[NR] - w[1]) / (t[NR] - t[1]);
      printf "-wal after an hour at one detection a second: %.2f MB (extrapolated from %d s: growing %.1f KB/min)\n", (w[NR] + rate * (3600 - t[NR])) / 1e6, t[NR], rate * 60 / 1e3;
    }
  }' "$SAMPLES"
echo "logs: $LOG"

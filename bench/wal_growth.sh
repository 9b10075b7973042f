#!/usr/bin/env bash
# How large the database's write-ahead log grows under steady detections: one EICAR test file a second dropped into
# the watched folder of a running daemon (enrolled, engine loaded, on-access scanning on, status reports and event
# uploads at the default periods), for RUN_SECONDS (600). The sizes of the database and of its -wal file are sampled
# every SAMPLE_SECONDS (10); at the end an outside connection asks for a passive checkpoint, which gets through only
# when no connection of the daemon keeps a read transaction open.
# The figure for an hour is measured when RUN_SECONDS is 3600 or more. Otherwise it is extrapolated from the run and
# says so: the trend of the second half of the run (least squares) is carried on to an hour; when that stays within
# the largest size seen, the log is bounded and that size is the figure.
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
# The database of the environment that "config.ini" names (the demo's is "local").
ENVIRONMENT=$(sed -n 's/^env=//p' "$DATA/config.ini" | tail -n 1)
DB="$DATA/${ENVIRONMENT:-prod}/db-non-service.dat"
[ -f "$DB" ] || fail "no database at $DB"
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
    # The trend of the second half of the run (least squares): the first half holds the log filling up after the
    # restart, up to where checkpoints hold it.
    half = int(NR / 2); n = 0; sx = 0; sy = 0; sxx = 0; sxy = 0;
    for (i = half + 1; i <= NR; i++) { n++; sx += t[i]; sy += w[i]; sxx += t[i] * t[i]; sxy += t[i] * w[i] }
    slope = (n > 1 && n * sxx != sx * sx) ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
    hour = w[NR] + slope * (3600 - t[NR]);
    printf "detections: %d in %d s; largest -wal: %.2f MB; last: %.2f MB\n", detections, run, max / 1e6, w[NR] / 1e6;
    printf "outside passive checkpoint (busy|log frames|checkpointed): %s\n", checkpoint;
    if (t[NR] >= 3600) {
      printf "-wal after an hour at one detection a second: %.2f MB (measured)\n", w[NR] / 1e6;
    } else if (hour <= max) {
      printf "-wal after an hour at one detection a second: %.2f MB (extrapolated from %d s: bounded, the largest size seen; trend of the second half %.1f KB/min)\n", max / 1e6, t[NR], slope * 60 / 1e3;
    } else {
      printf "-wal after an hour at one detection a second: %.2f MB (extrapolated from %d s: growing %.1f KB/min)\n", hour / 1e6, t[NR], slope * 60 / 1e3;
    }
  }' "$SAMPLES"
echo "logs: $LOG"

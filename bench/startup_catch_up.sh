#!/usr/bin/env bash
# How long a start takes until on-access scanning is on ("Successfully enabled OnAccess"), with FILES (10000)
# untouched files in the watched folder, and what the stand-in engine's catch-up of files changed while the daemon
# was down costs. scripts/demo.sh --stay sets the system up (Release build, as root); the daemon is then restarted
# RUNS (5) times. Each start is timed from the launch to the log line (the log's millisecond time stamps); the
# catch-up's own line ("FileScan.OnAccess.CatchUp": scanned, found, seconds) is shown when the engine writes one.
# DOWN_FILES=N (0) writes N more files while the daemon is down before each start, to time a catch-up with work.
# Afterwards the daemon and the simulated service are stopped; the scratch root stays for a look at the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${FILES:-10000}
RUNS=${RUNS:-5}
DOWN_FILES=${DOWN_FILES:-0}
WAIT=${WAIT:-120}

fail() { echo "START-UP BENCH FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (for example with sudo): the demo's daemon needs it"

# shellcheck source=bench/demo_daemon.sh
. bench/demo_daemon.sh
demo_up startup
trap 'bash scripts/demo.sh --stop "$ROOT" >/dev/null 2>&1 || true' EXIT
WATCH="$ROOT/home/demo/Downloads"

demo_stop
echo "writing $FILES untouched files under $WATCH/untouched"
/usr/bin/python3 - "$WATCH/untouched" "$FILES" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for d in range(0, count, 1000):
    sub = os.path.join(folder, "d%03d" % (d // 1000))
    os.makedirs(sub, exist_ok=True)
    for i in range(d, min(count, d + 1000)):
        with open(os.path.join(sub, "f%05d.txt" % i), "w") as f:
            f.write("an ordinary file %d\n" % i)
PY
# One start to let the engine know the files: later starts find them untouched.
demo_start
sleep 3

log_ms() {  # the millisecond time of a log line "[YYYY-MM-DD HH:MM:SS.mmm UTC] ..."
  date -u -d "$(sed -E 's/^\[([0-9-]+ [0-9:]+)\.([0-9]+) UTC\].*/\1.\2/' <<<"$1")" +%s%3N
}

total=0
for run in $(seq "$RUNS"); do
  demo_stop
  if [ "$DOWN_FILES" -gt 0 ]; then
    mkdir -p "$WATCH/down$run"
    for i in $(seq "$DOWN_FILES"); do echo "written while down $i" >"$WATCH/down$run/f$i.txt"; done
  fi
  enabled=$(grep -cF "Successfully enabled OnAccess" "$LOG" || true)
  launched=$(date +%s%3N)
  demo_start
  line=$(grep -F "Successfully enabled OnAccess" "$LOG" | sed -n "$((enabled + 1))p")
  ms=$(( $(log_ms "$line") - launched ))
  total=$((total + ms))
  sleep 3
  catch_up=$(grep -A2 "Name=FileScan.OnAccess.CatchUp" "$LOG" | grep "^Data=" | tail -n 1 || true)
  echo "run $run: on-access on ${ms} ms after the launch; catch-up: ${catch_up:-none}"
done
echo "files in the watched folder: $FILES (+ $DOWN_FILES written while down each run); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mean start-up to on-access: $((total / RUNS)) ms over $RUNS runs"
echo "logs: $LOG"

#!/usr/bin/env bash
# What one large list of endpoint actions costs the daemon. scripts/demo.sh --stay sets the system up (Release
# build, as root); the simulated service is then given ACTIONS (20000) restore actions at once, which its next
# status reply announces and one reply of about 3.5 MB lists. For WINDOW seconds (120) from then the daemon's
# resident memory is sampled every 100 ms. Prints its RSS before, at the peak and at the end, the log lines and
# bytes written in the window (over every rotated file), the reports the service received and the actions stored.
# BUILD_DIR (build/release) names the build the demo makes and runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ACTIONS=${ACTIONS:-20000}
WINDOW=${WINDOW:-120}
WAIT=${WAIT:-120}

fail() { echo "ACTIONS FLOOD FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (for example with sudo): the demo's daemon needs it"

# shellcheck source=bench/demo_daemon.sh
. bench/demo_daemon.sh
demo_up actions
trap 'bash scripts/demo.sh --stop "$ROOT" >/dev/null 2>&1 || true' EXIT
PID=$DAEMON_PID
CONTROL_PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$WORK/sim.ready")

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
log_totals() {  # lines and bytes of every log file
  cat "$DATA"/logs/epp*.log 2>/dev/null | wc -lc | awk '{print $1, $2}'
}

sleep 5
before_rss=$(rss_kb)
read -r before_lines before_bytes < <(log_totals)

/usr/bin/python3 - "$CONTROL_PORT" "$ACTIONS" <<'PY'
import json, sys, time, urllib.request
port, count = int(sys.argv[1]), int(sys.argv[2])
now = int(time.time() * 1000)
actions = [{"id": "flood-%05d" % i, "createdAt": now - 60000 + i, "createdBy": 7, "application": "console",
            "type": "RESTORE_QUARANTINE", "params": {"quarantineId": "%032x" % i}}
           for i in range(count)]
body = json.dumps({"actions": actions}, separators=(",", ":")).encode()
print("queued %d actions; the service's list of them is about %.1f MB" % (count, len(body) / 1e6))
request = urllib.request.Request("http://127.0.0.1:%d/control/actions/queue" % port, data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=60).read()
PY

peak=$before_rss
end=$((SECONDS + WINDOW))
while [ "$SECONDS" -lt "$end" ]; do
  kill -0 "$PID" 2>/dev/null || fail "the daemon ended"
  now=$(rss_kb)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.1
done
after_rss=$(rss_kb)
read -r after_lines after_bytes < <(log_totals)

# The daemon's database in the demo's environment folder.
DB=$( (ls "$DATA"/*/db-non-service.dat "$DATA"/*/db.dat 2>/dev/null || true) | head -n 1)
[ -n "$DB" ] || fail "no database of the daemon under $DATA"
/usr/bin/python3 - "$CONTROL_PORT" "$DB" <<'PY'
import json, sqlite3, sys, urllib.request
port, db = int(sys.argv[1]), sys.argv[2]
state = json.load(urllib.request.urlopen("http://127.0.0.1:%d/control/actions" % port, timeout=60))
reports = sum(len(h) for h in state["history"].values())
stored = sqlite3.connect("file:%s?mode=ro" % db, uri=True).execute("SELECT count(*) FROM endpoint_actions").fetchone()[0]
print("reports received by the service: %d; actions stored by the daemon: %d; still pending at the service: %d"
      % (reports, stored, len(state["pending"])))
PY
awk -v b="$before_rss" -v p="$peak" -v a="$after_rss" \
  'BEGIN {printf "daemon RSS: before %.1f MB, peak %.1f MB, after %.1f MB\n", b / 1024, p / 1024, a / 1024}'
echo "log written in ${WINDOW}s: $((after_lines - before_lines)) lines, $(((after_bytes - before_bytes) / 1024)) KiB"
awk '/^VmHWM:/ {printf "daemon VmHWM at the end: %.1f MB\n", $2 / 1024}' "/proc/$PID/status"

#!/usr/bin/env bash
# What the daemon costs while nothing happens: enrolled, engine loaded, on-access scanning on, left alone.
# scripts/demo.sh --stay sets the system up (Release build, as root); the daemon is then restarted with the default
# status period, and once on-access scanning is on again and a status refresh has listed the quarantine, it is
# measured for IDLE_SECONDS (60):
#   CPU    CPU time of all its threads in % of one core: from a cgroup of its own when one can be made (cpuacct
#          of cgroup v1 or cpu.stat of v2, nanoseconds, threads that end meanwhile included), else from
#          /proc/PID/stat (clock ticks of 10 ms, so over 60 s one tick is 0.017%)
#   memory peak resident set size (VmHWM of /proc/PID/status), which includes the start-up
# QUARANTINE_ITEMS=N (0) stores N quarantined items first: written in the engine's older one-document index, which
# a daemon started once before the measurement rewrites in its current form, so the measured one opens what a
# long-running installation has.
# Afterwards the daemon and the simulated service are stopped; the scratch root stays for a look at the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
IDLE_SECONDS=${IDLE_SECONDS:-60}
QUARANTINE_ITEMS=${QUARANTINE_ITEMS:-0}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}   # after on-access is on, before the measurement starts
WAIT=${WAIT:-120}

fail() { echo "IDLE COST FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (for example with sudo): the demo's daemon needs it"

# shellcheck source=bench/demo_daemon.sh
. bench/demo_daemon.sh
demo_up idle

# A cgroup of its own gives the CPU time in nanoseconds, including threads that end during the window (the
# engine command queue's threads come and go). Made only when this machine lets root make one.
CGROUP=
cgroup_usage_ns() {
  case "$CGROUP" in
    */cpuacct/*) cat "$CGROUP/cpuacct.usage" ;;
    *) awk '$1 == "usage_usec" {print $2 * 1000}' "$CGROUP/cpu.stat" ;;
  esac
}
make_cgroup() {
  local dir
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then dir=/sys/fs/cgroup/zelk-idle-$$
  elif [ -d /sys/fs/cgroup/cpuacct ]; then dir=/sys/fs/cgroup/cpuacct/zelk-idle-$$
  else return 0; fi
  mkdir "$dir" 2>/dev/null || return 0
  if echo "$PID" >"$dir/cgroup.procs" 2>/dev/null && CGROUP=$dir cgroup_usage_ns >/dev/null 2>&1; then
    CGROUP=$dir
  else
    rmdir "$dir" 2>/dev/null || true
  fi
}
remove_cgroup() {  # once the daemon has ended; the daemon's own cgroup was only for counting
  [ -n "$CGROUP" ] || return 0
  for _ in $(seq 50); do rmdir "$CGROUP" 2>/dev/null && return 0; sleep 0.1; done
}
trap 'bash scripts/demo.sh --stop "$ROOT" >/dev/null 2>&1 || true; remove_cgroup' EXIT

# A fresh process with the default status period (the demo shortens it): its peak memory is its own.
demo_stop

if [ "$QUARANTINE_ITEMS" -gt 0 ]; then
  QUARANTINE="$ROOT/var/lib/ZelkEndpointProtection/quarantine"
  echo "storing $QUARANTINE_ITEMS quarantined items in $QUARANTINE"
  rm -f "$QUARANTINE"/index.*
  /usr/bin/python3 - "$QUARANTINE" "$QUARANTINE_ITEMS" <<'PY'
import json, os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, mode=0o700, exist_ok=True)
os.umask(0o077)
content = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + b"-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
start = time.time() - count - 60
items = []
for i in range(count):
    item_id = "%032x" % (i + 1)
    with open(os.path.join(folder, item_id), "wb") as f:
        f.write(content)
    items.append({"itemId": item_id, "filePath": "/home/demo/Downloads/archive/sample-%d.com" % i,
                  "threatName": "EICAR-Test-File", "sha256": "%064x" % i, "quarantinedTime": start + i,
                  "mode": 0o644, "uid": 1000, "gid": 1000})
with open(os.path.join(folder, "index.json"), "w") as f:
    json.dump({"items": items}, f, separators=(",", ":"))
PY
  # A first start rewrites the index at its first status refresh (it lists the quarantine).
  demo_start
  deadline=$((SECONDS + WAIT))
  until head -c 14 "$QUARANTINE/index.json" | grep -qF '{"generation":'; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the engine did not rewrite the quarantine index within ${WAIT}s"
    sleep 0.5
  done
  demo_stop
fi

demo_start
# Start-up ends with the first status refresh that lists the quarantine (the engine opens its index then).
listed=$(grep -c "Fetched [0-9]* quarantined files" "$LOG" || true)
deadline=$((SECONDS + WAIT))
until [ "$(grep -c "Fetched [0-9]* quarantined files" "$LOG" || true)" -gt "$listed" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no status refresh listed the quarantine within ${WAIT}s"
  sleep 0.2
done
sleep "$SETTLE_SECONDS"

make_cgroup

cpu_ns() {
  if [ -n "$CGROUP" ]; then
    cgroup_usage_ns
  else  # user + system clock ticks; the name field may hold spaces, so cut after ")"
    sed -E 's/^.*\) //' "/proc/$PID/stat" | awk -v hz="$(getconf CLK_TCK)" '{printf "%.0f\n", ($12 + $13) * 1e9 / hz}'
  fi
}
thread_ns() {  # "tid nanoseconds-on-cpu name" of every live thread
  local t
  for t in /proc/"$PID"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(cut -d' ' -f1 "$t/schedstat")" "$(cat "$t/comm")"
  done 2>/dev/null
}
start_cpu=$(cpu_ns)
thread_ns >"$WORK/idle-threads.start"
start_ns=$(date +%s%N)
echo "measuring pid $PID for ${IDLE_SECONDS}s"
sleep "$IDLE_SECONDS"
end_cpu=$(cpu_ns)
end_ns=$(date +%s%N)
thread_ns >"$WORK/idle-threads.end"
kill -0 "$PID" 2>/dev/null || fail "the daemon ended during the measurement"
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$PID/status")
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$PID/status")
source_text="cgroup ${CGROUP:+${CGROUP#/sys/fs/cgroup/}}"
[ -n "$CGROUP" ] || source_text="/proc/$PID/stat, clock ticks of 10 ms"

# The goals: 0.1% and 20 MB, with a quarantine of 10,000 items 0.15% and 25 MB.
goal_cpu=0.1 goal_mb=20
[ "$QUARANTINE_ITEMS" -gt 0 ] && goal_cpu=0.15 goal_mb=25
echo "quarantined items: $QUARANTINE_ITEMS; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v cpu_ns="$((end_cpu - start_cpu))" -v ns="$((end_ns - start_ns))" -v hwm="$hwm_kb" -v rss="$rss_kb" \
    -v threads="$threads" -v src="$source_text" -v goal_cpu="$goal_cpu" -v goal_mb="$goal_mb" 'BEGIN {
  cpu = cpu_ns / 1e9; wall = ns / 1e9; pct = 100 * cpu / wall;
  printf "CPU:      %.1f ms over %.1f s = %.3f%% of one core (goal under %s%%; from %s)\n", cpu * 1000, wall, pct, goal_cpu, src;
  printf "peak RSS: %.1f MB (VmHWM; goal under %s MB); RSS now %.1f MB; %d threads\n", hwm / 1024, goal_mb, rss / 1024, threads;
}'
# Where the time went: threads that ended in the window show only in the total.
echo "CPU time by thread in ms (threads that ended meanwhile are only in the total):"
awk 'NR == FNR {start[$1] = $2; next} {d = $2 - ($1 in start ? start[$1] : 0); if (d > 0) printf "  %7.1f  %s (%s)\n", d / 1e6, $3, $1}' \
  "$WORK/idle-threads.start" "$WORK/idle-threads.end" | sort -rn
echo "logs: $LOG"

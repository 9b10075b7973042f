#!/usr/bin/env bash
# Start-up against the size of the quarantine: how long a start takes until on-access scanning is on ("Successfully
# enabled OnAccess") with SIZES (0,1000,10000,20000) items in the stand-in engine's quarantine, half of them with
# their detection not yet handed to the daemon (as after a kill while it took a burst). scripts/demo.sh --stay sets
# the system up (Release build, as root); zelk_bench_quarantine_fill (built in BUILD_DIR, build/bench) fills the
# quarantine through a copy of the installed engine, catching test files on access as the daemon's engine does
# (FILL names a program built already: it speaks only the engine's interface, so one serves every revision).
# The daemon's data directory (without its logs) is saved before the first start and the quarantine once filled;
# both are put back before each of RUNS (5) starts, so that every start finds the same database and the same items
# undelivered. Each start
# is timed from the launch to the log line (the log's millisecond time stamps), and the engine's registration from
# "Endpoint SDK dylib path expected" to "Successfully regiserted". Medians and their ratios to the empty
# quarantine's are printed at the end. The file cache stays warm, as in a restart.
# Afterwards the daemon and the simulated service are stopped; the scratch root stays for a look at the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZES=${SIZES:-0,1000,10000,20000}
RUNS=${RUNS:-5}
WAIT=${WAIT:-300}
BUILD_DIR=${BUILD_DIR:-build/bench}

fail() { echo "START-UP BENCH FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (for example with sudo): the demo's daemon needs it"

if [ -z "${FILL:-}" ]; then
  # shellcheck source=bench/bench_build.sh
  . bench/bench_build.sh
  bench_build zelk_bench_quarantine_fill
  FILL="$PWD/$BUILD_DIR/bench/zelk_bench_quarantine_fill"
fi

# shellcheck source=bench/demo_daemon.sh
. bench/demo_daemon.sh
demo_up startup-quarantine
trap 'bash scripts/demo.sh --stop "$ROOT" >/dev/null 2>&1 || true' EXIT
ENGINE_DIR="$ROOT/var/lib/ZelkEndpointProtection"
QUARANTINE="$ENGINE_DIR/quarantine"
LIBRARY="$ENGINE_DIR/AVP/product/lib/epsdk.so"
SAVED="$WORK/saved"
[ -f "$LIBRARY" ] || fail "no engine installed at $LIBRARY"

log_ms() {  # the millisecond time of a log line "[YYYY-MM-DD HH:MM:SS.mmm UTC] ..."
  date -u -d "$(sed -E 's/^\[([0-9-]+ [0-9:]+)\.([0-9]+) UTC\].*/\1.\2/' <<<"$1")" +%s%3N
}
# The time of the first line holding $1 after the first $2 lines of the log.
line_ms() {
  local line
  line=$(awk -v after="$2" -v text="$1" 'NR > after && index($0, text) { print; exit }' "$LOG")
  [ -n "$line" ] || fail "no line \"$1\" in $LOG"
  log_ms "$line"
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Everything of the data directory but its logs, once for every size; the quarantine of each size.
save_data() {
  rm -rf "$SAVED/data"
  mkdir -p "$SAVED/data"
  find "$DATA" -mindepth 1 -maxdepth 1 ! -name logs -exec cp -a {} "$SAVED/data/" \;
}
save_quarantine() {
  rm -rf "$SAVED/quarantine"
  cp -a "$QUARANTINE" "$SAVED/quarantine"
}
put_back_state() {
  rm -rf "$QUARANTINE"
  cp -a "$SAVED/quarantine" "$QUARANTINE"
  find "$DATA" -mindepth 1 -maxdepth 1 ! -name logs -exec rm -rf {} +
  cp -a "$SAVED/data/." "$DATA/"
}

declare -A START REGISTER
IFS=, read -r -a sizes <<<"$SIZES"
demo_stop
save_data
for size in "${sizes[@]}"; do
  # The demo's own item and any earlier size's go: each size starts from an empty quarantine.
  rm -rf "$QUARANTINE"
  "$FILL" --library "$LIBRARY" --quarantine "$QUARANTINE" --scratch "$WORK/fill" --items "$size" \
    --undelivered "$((size / 2))" || fail "filling the quarantine with $size items failed"
  save_quarantine
  starts=() registers=()
  for run in $(seq "$RUNS"); do
    put_back_state
    lines=$(wc -l <"$LOG")
    launched=$(date +%s%3N)
    demo_start
    ms=$(( $(line_ms "Successfully enabled OnAccess" "$lines") - launched ))
    reg=$(( $(line_ms "Successfully regiserted with Endpoint SDK instance" "$lines") -
            $(line_ms "Endpoint SDK dylib path expected" "$lines") ))
    starts+=("$ms") registers+=("$reg")
    echo "$size items ($((size / 2)) undelivered), run $run: on-access on ${ms} ms after the launch, registration" \
         "${reg} ms (load $(cut -d' ' -f1-3 /proc/loadavg))"
    # Let the daemon take what was handed over before the next stop, as a running daemon would.
    sleep 2
    demo_stop
  done
  START[$size]=$(printf '%s\n' "${starts[@]}" | median)
  REGISTER[$size]=$(printf '%s\n' "${registers[@]}" | median)
done

echo
echo "medians of $RUNS starts; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-12s %-16s %-10s %-16s\n' items undelivered "start -> on (ms)" ratio "registration (ms)"
base=${START[${sizes[0]}]}
for size in "${sizes[@]}"; do
  printf '%-8s %-12s %-16s %-10s %-16s\n' "$size" "$((size / 2))" "${START[$size]}" \
    "$(awk -v a="${START[$size]}" -v b="$base" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "${REGISTER[$size]}"
done
echo "logs: $LOG"

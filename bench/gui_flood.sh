#!/usr/bin/env bash
# What a flood of GUI connections costs the daemon. The daemon runs in a scratch root (not enrolled, every service
# address on loopback, no engine); zelk_bench_gui_flood opens CONNECTIONS (1000) connections to its GUI socket,
# each writing the header of a request that declares a full body (1 MiB) and then nothing, holds them for HOLD_MS
# (12000: past the daemon's frame time-out of 10 s) and samples the daemon's RSS and threads every 10 ms. Twice:
# as root (signed like epp_gui, so its connections pass the peer check and wait in the frame reader) and as
# another user (uid 65534, refused at accept). Prints the peak RSS and thread count of each flood, the log lines
# they caused and the daemon's VmHWM at the end. Needs root; builds BUILD_DIR (build/release, Release, with the
# benchmarks) when it has no build yet.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
CONNECTIONS=${CONNECTIONS:-1000}
HOLD_MS=${HOLD_MS:-12000}
JOBS=${JOBS:-3}
WAIT=${WAIT:-60}

fail() { echo "GUI FLOOD FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root: the flood runs once as root and once as another user"

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target epp_daemon zelk_bench_gui_flood >/dev/null

ROOT=$(mktemp -d /tmp/zflood-XXXXXX)
DATA="$ROOT/var/lib/ZelkNetworks/EndpointProtection"
LOG="$DATA/logs/epp.log"
SOCKET="$ROOT/run/zelknetworks/com.zelknetworks.mac.client.epp.daemon"
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT

# Reachable by the other user, as the system's /run is; the GUI's anchor as the build signed the flooder.
chmod 755 "$ROOT"
mkdir -m 755 "$ROOT/run"
mkdir -p "$ROOT/usr/share/zelk-epp"
cp "$BUILD_DIR/gui_pki/ca.crt" "$ROOT/usr/share/zelk-epp/gui_anchor.pem"
mkdir -p "$DATA"
chmod 700 "$DATA"
printf '[general]\nenv=local\nlocal_region_lookup_url=https://127.0.0.1:9\n' >"$DATA/config.ini"
chmod 600 "$DATA/config.ini"

EPP_ROOT="$ROOT" "$BUILD_DIR/app/epp_daemon" </dev/null >"$ROOT/daemon.out" 2>&1 &
PID=$!
deadline=$((SECONDS + WAIT))
until grep -qF "IPC service listening on" "$LOG" 2>/dev/null; do
  kill -0 "$PID" 2>/dev/null || fail "the daemon ended; see $ROOT/daemon.out"
  [ "$SECONDS" -lt "$deadline" ] || fail "the daemon did not listen within ${WAIT}s"
  sleep 0.2
done
sleep 2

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

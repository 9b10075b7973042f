# Sourced by the GUI channel's benchmarks: builds what they need and starts the daemon in a scratch root (not
# enrolled, every service address on loopback, no engine), reachable by another user as under the system's /run.
# Sets BUILD_DIR, ROOT, LOG, SOCKET and PID; stops the daemon and removes the root on exit.
BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-3}
WAIT=${WAIT:-60}

fail() { echo "BENCHMARK FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root"

# The targets to build: the caller's arguments.
gui_bench_start() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$BUILD_DIR" -j "$JOBS" --target epp_daemon "$@" >/dev/null

  ROOT=$(mktemp -d /tmp/zbench-XXXXXX)
  local data="$ROOT/var/lib/ZelkNetworks/EndpointProtection"
  LOG="$data/logs/epp.log"
  SOCKET="$ROOT/run/zelknetworks/com.zelknetworks.mac.client.epp.daemon"
  PID=
  trap gui_bench_stop EXIT
  chmod 755 "$ROOT"
  mkdir -m 755 "$ROOT/run"
  mkdir -p "$ROOT/usr/share/zelk-epp"
  cp "$BUILD_DIR/gui_pki/ca.crt" "$ROOT/usr/share/zelk-epp/gui_anchor.pem"
  mkdir -p "$data"
  chmod 700 "$data"
  printf '[general]\nenv=local\nlocal_region_lookup_url=https://127.0.0.1:9\n' >"$data/config.ini"
  chmod 600 "$data/config.ini"

  EPP_ROOT="$ROOT" "$BUILD_DIR/app/epp_daemon" </dev/null >"$ROOT/daemon.out" 2>&1 &
  PID=$!
  local deadline=$((SECONDS + WAIT))
  until grep -qF "IPC service listening on" "$LOG" 2>/dev/null; do
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended; see $ROOT/daemon.out"
    [ "$SECONDS" -lt "$deadline" ] || fail "the daemon did not listen within ${WAIT}s"
    sleep 0.2
  done
  sleep 2
}

gui_bench_stop() {
  if [ -n "${PID:-}" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  [ -n "${ROOT:-}" ] && rm -rf "$ROOT"
  return 0
}

# Sourced by the benchmarks that measure a running daemon; the caller defines `fail` and WAIT (seconds).
#   demo_up PREFIX   scripts/demo.sh --stay (Release build, as root); sets ROOT, WORK, SESSION, DATA, LOG and what
#                    the demo's session file holds (DAEMON, DAEMON_PID, SIM_PID)
#   demo_restart     stops the demo's daemon, drops the demo's short status period and starts a fresh daemon, as
#                    it runs in the field; waits until on-access scanning is on again and sets PID
#   demo_stop, demo_start   the two halves of demo_restart

demo_up() {
  local out
  out=$(mktemp "/tmp/zelk-$1-XXXXXX.log")
  echo "setting up with scripts/demo.sh --stay (output in $out)"
  bash scripts/demo.sh --stay >"$out" 2>&1 || { tail -n 30 "$out" >&2; fail "the demo failed"; }
  ROOT=$(sed -n 's/^  EPP_ROOT=//p' "$out")
  [ -n "$ROOT" ] || fail "the demo printed no EPP_ROOT"
  WORK="$(dirname "$ROOT")/work"
  SESSION="$WORK/session"
  DATA="$ROOT/var/lib/ZelkNetworks/EndpointProtection"
  LOG="$DATA/logs/epp.log"
  # shellcheck source=/dev/null
  . "$SESSION"
}

demo_restart() {
  demo_stop
  demo_start
}

# Stops the demo's daemon (DAEMON_PID) and drops the demo's short status period.
demo_stop() {
  kill -TERM "$DAEMON_PID"
  for _ in $(seq 200); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$DAEMON_PID" 2>/dev/null && fail "the daemon did not stop"
  sed -i '/^server_communication_status_update_timeout_sec=/d' "$DATA/config.ini"
}

# Starts a daemon (PID, and DAEMON_PID in the session) and waits until on-access scanning is on again.
demo_start() {
  local enabled deadline
  enabled=$(grep -cF "Successfully enabled OnAccess" "$LOG" || true)
  EPP_ROOT="$ROOT" "$DAEMON" </dev/null >>"$WORK/daemon.out" 2>&1 &
  PID=$!
  DAEMON_PID=$PID
  sed -i "s/^DAEMON_PID=.*/DAEMON_PID=$PID/" "$SESSION"
  deadline=$((SECONDS + WAIT))
  until [ "$(grep -cF "Successfully enabled OnAccess" "$LOG" || true)" -gt "$enabled" ]; do
    kill -0 "$PID" 2>/dev/null || fail "the daemon ended"
    [ "$SECONDS" -lt "$deadline" ] || fail "on-access scanning did not come on again within ${WAIT}s"
    sleep 0.2
  done
}

#!/usr/bin/env bash
# Installs what is missing, builds the optimised daemon and runs it in a temporary root for a few seconds,
# then ends it with SIGTERM (it installs no handler) and prints its log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/release}
RUN_SECONDS=${RUN_SECONDS:-10}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
ROOT=$(mktemp -d /tmp/zelk-demo-XXXXXX)
DAEMON_PID=
cleanup() {
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -KILL "$DAEMON_PID" 2>/dev/null || true
  fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
echo "demo root: $ROOT"
EPP_ROOT="$ROOT" "$BUILD_DIR/app/epp_daemon" >/dev/null &
DAEMON_PID=$!
sleep "$RUN_SECONDS"
if kill -0 "$DAEMON_PID" 2>/dev/null; then
  kill -TERM "$DAEMON_PID"
  wait "$DAEMON_PID" || true
  echo "daemon ended with SIGTERM after ${RUN_SECONDS}s"
else
  wait "$DAEMON_PID" && rc=0 || rc=$?
  echo "daemon ended by itself with exit code $rc"
fi
DAEMON_PID=
echo "---- epp.log ----"
cat "$ROOT/var/lib/ZelkNetworks/EndpointProtection/logs/epp.log"

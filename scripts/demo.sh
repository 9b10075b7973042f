#!/usr/bin/env bash
# The daemon's main job, for real: it downloads the engine from the (simulated) management service, verifies and
# installs the signed package, loads the engine, turns on on-access scanning with the stored profile, and an EICAR
# test file dropped into a watched folder ends up in quarantine and in the security status.
# Everything runs in a temporary root on loopback; the script ends by itself and removes what it made.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD_DIR=${BUILD_DIR:-build/release}
BUILD_JOBS=${BUILD_JOBS:-4}
PY=/usr/bin/python3                 # Debian's interpreter, whose packages install-deps.sh provides
HELPER="$SRC/tools/demo/demo_helper.py"
PKI="$SRC/tools/pki/make_pki.py"
WAIT_ENGINE=${WAIT_ENGINE:-90}      # seconds for download, installation, registration and on-access
WAIT_DETECT=${WAIT_DETECT:-30}      # seconds for the detection and the quarantine
WAIT_STATUS=${WAIT_STATUS:-30}      # seconds for the next status publication (every 10 s)

section() { printf '\n==== %s ====\n' "$*"; }
fail() {
  echo "DEMO FAILED: $*" >&2
  if [ -n "${LOG:-}" ] && [ -f "$LOG" ]; then echo "---- last lines of epp.log ----" >&2; tail -n 30 "$LOG" >&2; fi
  if [ -n "${WORK:-}" ] && [ -s "$WORK/sim.log" ]; then echo "---- service log ----" >&2; tail -n 10 "$WORK/sim.log" >&2; fi
  exit 1
}

# The daemon loads only an engine library that root owns, in folders that only root may change.
[ "$(id -u)" -eq 0 ] || fail "run the demo as root (for example with sudo)"

section "1. Build (Release, tests off)"
bash scripts/install-deps.sh
echo "  building the daemon, the package installer and the stand-in engine in $BUILD_DIR (the first build takes minutes)"
mkdir -p "$BUILD_DIR"
BUILD_LOG="$BUILD_DIR/demo-build.log"
if ! { cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF &&
       cmake --build "$BUILD_DIR" -j "$BUILD_JOBS" --target epp_daemon epp_pkg_installer epsdk_standin epp_gui; } \
     >"$BUILD_LOG" 2>&1; then
  tail -n 40 "$BUILD_LOG" >&2
  fail "the build failed (whole output in $BUILD_LOG)"
fi
echo "  built (output in $BUILD_LOG)"
DAEMON="$SRC/$BUILD_DIR/app/epp_daemon"
STANDIN="$SRC/$BUILD_DIR/src/engine/standin/epsdk.so"
GUI="$SRC/$BUILD_DIR/app/epp_gui"
[ -x "$DAEMON" ] && [ -f "$STANDIN" ] && [ -x "$GUI" ] && [ -f "$GUI.p7s" ] || fail "build products missing"

TOP=$(mktemp -d /tmp/zelk-demo-XXXXXX)
ROOT="$TOP/root"        # EPP_ROOT of the daemon
WORK="$TOP/work"        # demo PKI, engine package, service files
DATA="$ROOT/var/lib/ZelkNetworks/EndpointProtection"
LOG="$DATA/logs/epp.log"
DB="$DATA/prod/db-non-service.dat"
WATCH="$ROOT/home/demo/Downloads"
mkdir -p "$ROOT" "$WORK" "$WATCH"
SIM_PID=
DAEMON_PID=

stop_pid() {  # pid: SIGTERM, a bounded wait, then SIGKILL
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  [ -n "$DAEMON_PID" ] && stop_pid "$DAEMON_PID"
  [ -n "$SIM_PID" ] && stop_pid "$SIM_PID"
  rm -rf "$TOP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Log messages without the time, level and source prefix; "-" reads standard input.
messages() { sed -E 's/^(\[[^]]*\] +){5}//' "$@"; }
# Bounded poll of the daemon's log for a message; prints the line once it is there.
wait_log() {
  local text=$1 seconds=$2
  local deadline=$((SECONDS + seconds))
  until grep -qF -- "$text" "$LOG" 2>/dev/null; do
    kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon ended while waiting for \"$text\""
    [ "$SECONDS" -lt "$deadline" ] || fail "no \"$text\" in the log after ${seconds}s"
    sleep 0.2
  done
  grep -F -- "$text" "$LOG" | head -n 1 | messages | sed 's/^/  log: /'
}
status_row() {
  sqlite3 -cmd ".timeout 2000" "$DB" "SELECT data FROM world_storage WHERE id = 'security_status';" 2>/dev/null
}

section "2. Demo PKI and the simulated management service"
"$PY" "$PKI" ca --out "$WORK/sim-ca" --cn "Demo Service CA"
"$PY" "$PKI" cert --ca "$WORK/sim-ca" --out "$WORK/sim-server" --kind server --cn 127.0.0.1 --host 127.0.0.1
"$PY" "$PKI" ca --out "$WORK/vendor-ca" --cn "Demo Engine Vendor CA"
"$PY" "$PKI" cert --ca "$WORK/vendor-ca" --out "$WORK/vendor" --kind codesign --cn "Demo Engine Signing" \
  --ou BRIGHTWALL
echo "  service CA, TLS server certificate, engine vendor CA and its code-signing certificate made"
"$PY" "$SRC/tools/mgmt_sim/mgmt_sim.py" --ca "$WORK/sim-ca" --server "$WORK/sim-server" \
  --ready-file "$WORK/sim.ready" 2>"$WORK/sim.log" &
SIM_PID=$!
for _ in $(seq 100); do [ -f "$WORK/sim.ready" ] && break; kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
[ -f "$WORK/sim.ready" ] || { cat "$WORK/sim.log" >&2; fail "the simulated service did not start"; }
SIM_PORT=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$WORK/sim.ready")
CONTROL_PORT=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$WORK/sim.ready")
SIM_URL="https://127.0.0.1:$SIM_PORT"
echo "  service: $SIM_URL (control API on 127.0.0.1:$CONTROL_PORT)"

# The engine package: the stand-in engine, set up to watch the demo's folder, signed by the vendor.
"$PY" "$HELPER" stage-engine --standin "$STANDIN" --watch "$WATCH" \
  --quarantine "$ROOT/var/lib/ZelkEndpointProtection/quarantine" --out "$WORK/pkg"
"$PY" "$PKI" build-package --signer "$WORK/vendor" --from "$WORK/pkg" --out "$WORK/engine.zip"
"$PY" "$HELPER" sim-state --control-port "$CONTROL_PORT" \
  --json "{\"downloads\": {\"engine.zip\": \"$WORK/engine.zip\"}, \"sdk_package\": \"engine.zip\"}"
echo "  the service offers the signed engine package engine.zip ($(stat -c %s "$WORK/engine.zip") bytes)"

section "3. Provision the root"
echo "  (key pair, certificate and scan profile as enrolment and the configuration download leave them; the device"
echo "   is not enrolled with the service here, so the GUI shows it as needing a token)"
"$PY" "$HELPER" provision --root "$ROOT" --sim-ca "$WORK/sim-ca" --vendor-ca "$WORK/vendor-ca" \
  --sim-url "$SIM_URL" --watch "$WATCH"
# The daemon accepts epp_gui, signed by the build's GUI test PKI, when that PKI's anchor is in its resources.
install -m 0644 "$SRC/$BUILD_DIR/gui_pki/ca.crt" "$ROOT/usr/share/zelk-epp/gui_anchor.pem"
echo "  EPP_ROOT: $ROOT"
echo "  config.ini: general.config_server_url=$SIM_URL"
echo "  watched folder: $WATCH"
[ -e "$ROOT/var/lib/ZelkEndpointProtection" ] && fail "the engine folder is not empty"
echo "  engine folder: empty"

section "4. Start the daemon"
EPP_ROOT="$ROOT" "$DAEMON" >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
echo "  pid $DAEMON_PID"
wait_log "!!! STARTING !!!" 20
wait_log "Starting EPSDK" 30

section "5. Engine: download, installation, registration, on-access"
wait_log "Endpoint SDK is not yet installed, first download it" "$WAIT_ENGINE"
wait_log "Brightwall SDK successfully downloaded" "$WAIT_ENGINE"
wait_log "BrightWall SDK installed" "$WAIT_ENGINE"
wait_log "Successfully regiserted with Endpoint SDK instance" "$WAIT_ENGINE"
wait_log "Successfully enabled OnAccess" "$WAIT_ENGINE"
wait_log "Successfully set configuration profile" "$WAIT_ENGINE"
echo "  installed: $(cd "$ROOT" && find var/lib/ZelkEndpointProtection -type f ! -path '*/quarantine/*' | sort | tr '\n' ' ')"

section "6. Drop an EICAR test file into the watched folder"
# Assembled at run time so that this script itself holds no complete test signature.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$WATCH/eicar.com"
echo "  wrote $WATCH/eicar.com"

section "7. Detection and quarantine"
wait_log "Malware found" "$WAIT_DETECT"
deadline=$((SECONDS + WAIT_DETECT))
while [ -e "$WATCH/eicar.com" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the test file is still in the watched folder"
  sleep 0.2
done
echo "  $WATCH/eicar.com is gone from the watched folder"
echo "  quarantine folder holds: $(find "$ROOT/var/lib/ZelkEndpointProtection/quarantine" -type f | wc -l) file(s)"

section "8. Security status (database row \"security_status\")"
# Published every 10 s: wait for the publication that lists the quarantined file.
deadline=$((SECONDS + WAIT_STATUS))
until status_row | grep -qF "eicar.com"; do
  kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon ended"
  [ "$SECONDS" -lt "$deadline" ] || fail "the security status does not list the quarantined file"
  sleep 0.5
done
echo "  sqlite3 $DB \"SELECT data FROM world_storage WHERE id = 'security_status'\":"
status_row | "$PY" -m json.tool | sed 's/^/  /'
status_row | "$PY" "$HELPER" status-summary

section "9. The GUI channel: epp_gui over the daemon's socket"
echo "  \$ epp_gui state"
EPP_ROOT="$ROOT" "$GUI" state | sed 's/^/  /' || fail "epp_gui state got no answer"
echo "  \$ epp_gui quarantine"
EPP_ROOT="$ROOT" "$GUI" quarantine | tee "$WORK/quarantine.txt" | sed 's/^/  /' || fail "epp_gui quarantine got no answer"
grep -qF "eicar.com" "$WORK/quarantine.txt" || fail "the GUI's quarantine list does not show the quarantined file"

section "10. Relevant log lines"
grep -E "Starting EPSDK|Attempting to download Brightwall|Brightwall SDK successfully downloaded|BrightWall SDK installed|BrightWall installation completed|Successfully regiserted|Successfully enabled OnAccess|Successfully set configuration profile|Malware found" "$LOG" \
  | messages | sed 's/^/  /'

section "11. Simulated service journal"
"$PY" "$HELPER" journal --control-port "$CONTROL_PORT"

section "12. Stop"
kill -TERM "$DAEMON_PID"
deadline=$((SECONDS + 20))
while kill -0 "$DAEMON_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
kill -0 "$DAEMON_PID" 2>/dev/null && fail "the daemon did not end after SIGTERM"
wait "$DAEMON_PID" && rc=0 || rc=$?
DAEMON_PID=
echo "  daemon ended after SIGTERM (wait status $rc)"
echo
echo "DEMO PASSED: engine downloaded, verified, installed and loaded; on-access scanning quarantined the EICAR file; epp_gui showed it over the GUI channel"

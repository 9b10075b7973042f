#!/usr/bin/env bash
# The whole system on one machine: a scratch root with a test PKI, the simulated management service on loopback and
# the daemon in the "local" environment. epp_gui hands over an enrolment token; the daemon enrols, fetches its
# configuration, downloads and installs the signed stand-in engine, quarantines an EICAR test file, reports the
# event, restores the file when the service orders it, uploads its logs, sends telemetry and resets itself after a
# new global configuration. The script ends by itself with a summary of each step.
#
#   scripts/demo.sh            runs the demo, then stops the daemon and the service (their logs stay)
#   scripts/demo.sh --stay     leaves the daemon and the service running after the summary
#   scripts/demo.sh --stop ROOT   stops what "--stay" left running for that EPP_ROOT
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD_DIR=${BUILD_DIR:-build/release}
case $BUILD_DIR in /*) ;; *) BUILD_DIR="$SRC/$BUILD_DIR" ;; esac   # relative to the source tree
BUILD_JOBS=${BUILD_JOBS:-4}
PY=/usr/bin/python3                 # Debian's interpreter, whose packages install-deps.sh provides
HELPER="$SRC/tools/demo/demo_helper.py"
PKI="$SRC/tools/pki/make_pki.py"
WAIT=${WAIT:-90}                    # seconds any one step may take
STATUS_PERIOD=${STATUS_PERIOD:-5}   # the daemon's status report period (30 s by default): notifications come sooner
TOKEN=demo-enrolment-token

section() { printf '\n==== %s ====\n' "$*"; }
fail() {
  echo "DEMO FAILED: $*" >&2
  if [ -n "${LOG:-}" ] && [ -f "$LOG" ]; then echo "---- last lines of epp.log ----" >&2; tail -n 30 "$LOG" >&2; fi
  if [ -n "${WORK:-}" ] && [ -s "$WORK/sim.log" ]; then echo "---- service log ----" >&2; tail -n 10 "$WORK/sim.log" >&2; fi
  [ -n "${TOP:-}" ] && echo "everything the demo made is in $TOP" >&2
  exit 1
}

# Stops one process that the demo started, after checking that the pid still names it: SIGTERM, a bounded wait,
# then SIGKILL.
stop_pid() {  # pid, text its command line must hold
  local pid=$1 expect=$2 i
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$expect" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

if [ "${1:-}" = "--stop" ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/demo.sh --stop ROOT" >&2; exit 2; }
  SESSION="$(cd "$2/.." 2>/dev/null && pwd)/work/session"
  [ -f "$SESSION" ] || { echo "no demo session for $2 (no $SESSION)" >&2; exit 1; }
  # shellcheck source=/dev/null
  . "$SESSION"
  stop_pid "$DAEMON_PID" "$DAEMON"
  stop_pid "$SIM_PID" mgmt_sim.py
  echo "stopped the daemon ($DAEMON_PID) and the simulated service ($SIM_PID); the files stay in $(dirname "$2")"
  exit 0
fi
STAY=0
case "${1:-}" in
  --stay) STAY=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--stay] | --stop ROOT" >&2; exit 2 ;;
esac

# The daemon loads only an engine library that root owns, in folders that only root may change.
[ "$(id -u)" -eq 0 ] || fail "run the demo as root (for example with sudo)"
STARTED=$SECONDS

section "1. Build (Release, tests off)"
bash scripts/install-deps.sh
echo "  building the daemon, the package installer, the stand-in engine and epp_gui in $BUILD_DIR"
echo "  (the first build takes minutes)"
mkdir -p "$BUILD_DIR"
# Another demo in the same tree waits for this one's build and installation, and the other way round: two builds
# at once in one folder write the same programs (once left as empty files).
BUILD_LOCK="$BUILD_DIR/demo.lock"
locked() { flock "$BUILD_LOCK" "$@"; }
BUILD_LOG="$BUILD_DIR/demo-build.log"
# The log too is written under the lock.
if ! locked bash -c 'cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF -DZELK_WERROR=ON >"$3" 2>&1 &&
       cmake --build "$1" -j "$2" --target epp_daemon epp_pkg_installer epsdk_standin epp_gui gui_signer_check >>"$3" 2>&1' \
       build "$BUILD_DIR" "$BUILD_JOBS" "$BUILD_LOG"; then
  tail -n 40 "$BUILD_LOG" >&2
  fail "the build failed (whole output in $BUILD_LOG)"
fi
echo "  built (output in $BUILD_LOG)"
DAEMON="$BUILD_DIR/app/epp_daemon"
STANDIN="$BUILD_DIR/src/engine/standin/epsdk.so"
GUI="$BUILD_DIR/app/epp_gui"
[ -x "$DAEMON" ] && [ -f "$STANDIN" ] && [ -x "$GUI" ] && [ -f "$GUI.p7s" ] || fail "build products missing"
STEPS_STARTED=$SECONDS

TOP=$(mktemp -d /tmp/zelk-demo-XXXXXX)
ROOT="$TOP/root"        # EPP_ROOT of the daemon
WORK="$TOP/work"        # demo PKI, engine package, service files, outputs
DATA="$ROOT/var/lib/ZelkNetworks/EndpointProtection"
LOG="$DATA/logs/epp.log"
WATCH="$ROOT/home/demo/Downloads"
ENGINE_DIR="$ROOT/var/lib/ZelkEndpointProtection"
export XDG_STATE_HOME="$WORK/gui_state"   # epp_gui keeps its own log here, not in the caller's home
mkdir -p "$ROOT" "$WORK" "$WATCH"
SIM_PID=
DAEMON_PID=
WATCH_PID=
SUMMARY=()
note() { SUMMARY+=("$*"); }

cleanup() {
  [ -n "$WATCH_PID" ] && stop_pid "$WATCH_PID" "$GUI"
  if [ "$STAY" -eq 0 ] || [ "${DEMO_DONE:-0}" -eq 0 ]; then
    stop_pid "$DAEMON_PID" "$DAEMON"
    stop_pid "$SIM_PID" mgmt_sim.py
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

gui() { EPP_ROOT="$ROOT" "$GUI" "$@"; }
# Log messages without the time, level and source prefix; "-" reads standard input.
messages() { sed -E 's/^(\[[^]]*\] +){5}//' "$@"; }
count_log() { local n; n=$(grep -cF -- "$1" "$LOG" 2>/dev/null) || true; echo "${n:-0}"; }
# Bounded poll of the daemon's log for the n-th line holding a text (default the first); prints that line.
wait_log() {
  local text=$1 times=${2:-1}
  local deadline=$((SECONDS + WAIT))
  until [ "$(count_log "$text")" -ge "$times" ]; do
    kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon ended while waiting for \"$text\""
    [ "$SECONDS" -lt "$deadline" ] || fail "no \"$text\" in the log after ${WAIT}s"
    sleep 0.2
  done
  grep -F -- "$text" "$LOG" | sed -n "${times}p" | messages | cut -c1-150 | sed 's/^/  log: /'
}
sim() { "$PY" "$HELPER" "$1" --control-port "$CONTROL_PORT" "${@:2}"; }
journal_length() { sim control GET /control/journal | "$PY" -c 'import json,sys; print(len(json.load(sys.stdin)))'; }

section "2. Test PKI and the simulated management service"
"$PY" "$PKI" ca --out "$WORK/sim-ca" --cn "Demo Service CA"
"$PY" "$PKI" cert --ca "$WORK/sim-ca" --out "$WORK/sim-server" --kind server --cn 127.0.0.1 --host 127.0.0.1
"$PY" "$PKI" ca --out "$WORK/vendor-ca" --cn "Demo Engine Vendor CA"
"$PY" "$PKI" cert --ca "$WORK/vendor-ca" --out "$WORK/vendor" --kind codesign --cn "Demo Engine Signing" \
  --ou BRIGHTWALL
echo "  service CA and its TLS server certificate; engine vendor CA and its code-signing certificate"
"$PY" "$SRC/tools/mgmt_sim/mgmt_sim.py" --ca "$WORK/sim-ca" --server "$WORK/sim-server" \
  --ready-file "$WORK/sim.ready" </dev/null 2>"$WORK/sim.log" &
SIM_PID=$!
for _ in $(seq 100); do [ -f "$WORK/sim.ready" ] && break; kill -0 "$SIM_PID" 2>/dev/null || break; sleep 0.1; done
[ -f "$WORK/sim.ready" ] || { cat "$WORK/sim.log" >&2; fail "the simulated service did not start"; }
SIM_PORT=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$WORK/sim.ready")
CONTROL_PORT=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$WORK/sim.ready")
SIM_URL="https://127.0.0.1:$SIM_PORT"
echo "  service: $SIM_URL, pid $SIM_PID (its control API on 127.0.0.1:$CONTROL_PORT)"

# The engine package: the stand-in engine, set up to watch the demo's folder, signed by the vendor.
locked "$PY" "$HELPER" stage-engine --standin "$STANDIN" --watch "$WATCH" --quarantine "$ENGINE_DIR/quarantine" \
  --out "$WORK/pkg"
"$PY" "$PKI" build-package --signer "$WORK/vendor" --from "$WORK/pkg" --out "$WORK/engine.zip"
# The keys that the service shares with every installation, for log uploads and telemetry.
UPLOAD_KEY="demo-upload-$("$PY" -c 'import secrets; print(secrets.token_hex(8))')"
TELEMETRY_KEY="demo-telemetry-$("$PY" -c 'import secrets; print(secrets.token_hex(8))')"
# What the service hands out: one enrolment token, the engine package, and a scan configuration whose on-access
# scanning quarantines infected files in the watched folder.
CFG=$("$PY" "$HELPER" scan-config --watch "$WATCH" --global '{"general.telemetry_timeout_sec": 60}')
sim sim-state --json "{\"tokens\": [\"$TOKEN\"], \"used_tokens\": [], \"account_id\": 4242,
  \"endpoint_id\": \"demo-endpoint\", \"downloads\": {\"engine.zip\": \"$WORK/engine.zip\"},
  \"sdk_package\": \"engine.zip\", \"log_upload_key\": \"$UPLOAD_KEY\",
  \"secrets_file\": \"$DATA/secrets.ini\", \"cfg\": $CFG}"
echo "  it accepts the enrolment token \"$TOKEN\" once, offers the signed engine package engine.zip"
echo "  ($(stat -c %s "$WORK/engine.zip") bytes) and the scan profile \"Demo\" (on-access: quarantine, deny)"
note "Service    the simulated management service listened on $SIM_URL with a TLS certificate of a test CA"

section "3. Install into a scratch root (not enrolled)"
echo "  \$ DESTDIR=$ROOT cmake --install $BUILD_DIR --prefix /usr"
DESTDIR="$ROOT" locked cmake --install "$BUILD_DIR" --prefix /usr >"$WORK/install.log" 2>&1 \
  || fail "the installation failed (output in $WORK/install.log)"
DAEMON="$ROOT/usr/sbin/epp_daemon"
GUI="$ROOT/usr/bin/epp_gui"
echo "  installed: $(cd "$ROOT" && find usr -type f | sort | tr '\n' ' ')"
"$PY" "$HELPER" install --root "$ROOT" --sim-ca "$WORK/sim-ca" --vendor-ca "$WORK/vendor-ca" \
  --region-url "$SIM_URL" --upload-key "$UPLOAD_KEY" \
  --telemetry-key "$TELEMETRY_KEY" --status-period "$STATUS_PERIOD"
echo "  EPP_ROOT: $ROOT"
echo "  resources: the service's CA and the engine vendor's anchor (the installation brought epp_gui's anchor)"
echo "  config.ini: env=local, local_region_lookup_url=$SIM_URL, status every ${STATUS_PERIOD}s"
echo "  secrets.ini: the local secrets and the shared upload and telemetry keys; no key pair, no certificate"
[ -e "$ENGINE_DIR" ] && fail "the engine folder is not empty"

section "4. Start the daemon"
EPP_ROOT="$ROOT" "$DAEMON" </dev/null >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
echo "  pid $DAEMON_PID"
wait_log "!!! STARTING !!!"
wait_log "Not registered"
wait_log "IPC service listening on"
echo "  \$ epp_gui state"
gui state | sed 's/^/  /' || fail "epp_gui state got no answer"
note "Start      the daemon started unenrolled in the \"local\" environment (pid $DAEMON_PID)"

section "5. Enrolment by token"
# The token goes in on standard input: it stays out of the process list and the shell's history.
echo "  \$ epp_gui enroll - <<< \"$TOKEN\""
gui enroll - <<< "$TOKEN" | sed 's/^/  /' || fail "epp_gui enroll got no answer"
sim wait-request --cert --path '/api/endpoint-registration/registration/done' --seconds "$WAIT" \
  || fail "the daemon did not complete its enrolment"
wait_log "Agent registration is complete!"
sim wait-request --cert --path '/api/epp-online/endpoint/sync/UpdateClientStatus' --seconds "$WAIT" \
  || fail "no status report with the new certificate"
echo "  key pair and certificate: $(cd "$DATA" && ls privkey.pem pubkey.pem local/certificate.txt | tr '\n' ' ')"
# The service tells the new endpoint to fetch its configuration with the next status reply.
sim control POST /control/notifications --json '{"endpoint": "*", "actions": ["update_configuration"]}' >/dev/null
sim wait-request --cert --path '/api/epp-config/getCfg' --seconds "$WAIT" || fail "the daemon did not fetch its configuration"
wait_log "Received new cfg!"
# A global configuration where there was none: the daemon restarts in place to read its settings again, and
# its tasks start with the region's addresses.
wait_log "initiating restart"
wait_log "Adding task telemetry"
note "Enrolment  epp_gui handed over the token; the daemon made a key pair, got its certificate (CN=demo-endpoint)"
note "           and the region's addresses, fetched its configuration and reset itself to run with them"

section "6. Engine: download, installation, registration, on-access"
wait_log "Endpoint SDK is not yet installed, first download it"
wait_log "Brightwall SDK successfully downloaded"
wait_log "BrightWall SDK installed"
wait_log "Successfully regiserted with Endpoint SDK instance"
wait_log "Successfully enabled OnAccess"
wait_log "Successfully set configuration profile"
echo "  installed: $(cd "$ROOT" && find var/lib/ZelkEndpointProtection -type f ! -path '*/quarantine/*' | sort | tr '\n' ' ')"
note "Engine     the signed stand-in engine was downloaded, verified, installed and loaded; on-access scanning is on"

section "7. Protection state as the GUI shows it"
deadline=$((SECONDS + WAIT))
until gui state >"$WORK/state.txt" 2>&1 && grep -q "Real-time protection: *RUNNING" "$WORK/state.txt"; do
  [ "$SECONDS" -lt "$deadline" ] || { cat "$WORK/state.txt" >&2; fail "real-time protection is not shown running"; }
  sleep 1
done
echo "  \$ epp_gui state"
sed 's/^/  /' "$WORK/state.txt"
note "State      epp_gui state: enrolled (CERTIFIED), connected, profile \"Demo\", real-time protection running"

section "8. An EICAR test file dropped into the watched folder"
EPP_ROOT="$ROOT" "$GUI" watch >"$WORK/watch.out" 2>&1 &
WATCH_PID=$!
deadline=$((SECONDS + 20))
until grep -q "Watching" "$WORK/watch.out"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "epp_gui watch did not connect"
  sleep 0.2
done
echo "  epp_gui watch is listening for the daemon's notifications (pid $WATCH_PID)"
SINCE=$(journal_length)
# Assembled at run time so that this script itself holds no complete test signature.
EICAR_TEXT=$(printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*')
printf '%s' "$EICAR_TEXT" >"$WATCH/eicar.com"
echo "  wrote $WATCH/eicar.com"
wait_log "Malware found"
deadline=$((SECONDS + WAIT))
while [ -e "$WATCH/eicar.com" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the test file is still in the watched folder"
  sleep 0.2
done
echo "  $WATCH/eicar.com is gone; the quarantine folder holds $(find "$ENGINE_DIR/quarantine" -type f | wc -l) file(s)"
note "Detection  the EICAR file in $WATCH was quarantined by on-access scanning"

section "9. The event on the service, the notification in epp_gui watch"
sim wait-request --cert --path '/api/epp-online/endpoint/events/uploadV2' --since "$SINCE" --accepted --seconds "$WAIT" \
  || fail "the event did not reach the service"
deadline=$((SECONDS + WAIT))
until grep -q "^Notification:" "$WORK/watch.out"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no notification reached epp_gui watch"
  sleep 0.2
done
echo "  epp_gui watch printed:"
grep "^Notification:" "$WORK/watch.out" | head -n 3 | sed 's/^/    /'
stop_pid "$WATCH_PID" "$GUI"
wait "$WATCH_PID" 2>/dev/null || true
WATCH_PID=
note "Event      the detection reached the service (events/uploadV2) and epp_gui watch as a notification"

section "10. The service orders the file restored (RESTORE_QUARANTINE)"
echo "  \$ epp_gui quarantine"
gui quarantine | tee "$WORK/quarantine.txt" | sed 's/^/  /' || fail "epp_gui quarantine got no answer"
ITEM=$(awk -v p="$WATCH/eicar.com" '$NF == p {print $1; exit}' "$WORK/quarantine.txt")
[ -n "$ITEM" ] || fail "the GUI's quarantine list does not show the quarantined file"
NOW_MS=$(($(date +%s) * 1000))
sim control POST /control/actions/queue --json "{\"actions\": [{\"id\": \"demo-restore-1\", \"createdAt\": $NOW_MS,
  \"createdBy\": 1, \"application\": \"console\", \"type\": \"RESTORE_QUARANTINE\",
  \"params\": {\"quarantineId\": \"$ITEM\"}}]}" >/dev/null
echo "  queued action demo-restore-1: RESTORE_QUARANTINE of item $ITEM"
sim wait-stage --id demo-restore-1 --stage DONE --seconds "$WAIT" || fail "the restore action did not finish"
[ "$(cat "$WATCH/eicar.com" 2>/dev/null)" = "$EICAR_TEXT" ] || fail "the file did not come back whole"
echo "  $WATCH/eicar.com is back, byte for byte"
note "Action     the service's RESTORE_QUARANTINE action brought the file back; stages reported DELIVERED .. DONE"

section "11. A log upload started from the GUI"
echo "  \$ epp_gui upload-logs"
gui upload-logs | tee "$WORK/upload.txt" | sed 's/^/  /' || fail "the log upload failed"
REFERENCE=$(sed -n 's/^Log upload finished: //p' "$WORK/upload.txt")
sim wait-request --path '/upload_vpn_logs/v1/.*' --seconds "$WAIT" || fail "no log bundle on the service"
note "Logs       epp_gui upload-logs: the daemon gathered its logs and epp_gui's, and the bundle reached the service"
note "           (reference $REFERENCE)"

section "12. Telemetry"
sim wait-request --path '(/.*)?/pub/eppUpdate' --accepted --seconds "$WAIT" || fail "no telemetry arrived"
note "Telemetry  a signed telemetry record reached the service's /pub address"

section "13. A new global configuration: warm reset"
RESETS=$(count_log "initiating restart")
STARTS=$(count_log "Adding task security")
CATCH_UPS=$(count_log "Name=FileScan.OnAccess.CatchUp")
# Version 2 of the configuration; its global part names one more setting (at its default value).
CFG=$("$PY" "$HELPER" scan-config --watch "$WATCH" --version 2 \
  --global '{"general.telemetry_timeout_sec": 60, "general.update_cfg_period_seconds": 18000}')
sim sim-state --json "{\"cfg\": $CFG}"
sim control POST /control/notifications --json '{"endpoint": "*", "actions": ["update_configuration"]}' >/dev/null
echo "  the service publishes version 2 of the configuration, with a changed global part, and notifies the endpoint"
wait_log "initiating restart" $((RESETS + 1))
wait_log "quick warm reset" 2
wait_log "Adding task security" $((STARTS + 1))
wait_log "Successfully enabled OnAccess" 2
kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon ended"
echo "  the same process ($DAEMON_PID) runs again with the new settings"
# The engine catches up with what changed while it was reset; the restored file is spared, as the restore asked.
wait_log "Name=FileScan.OnAccess.CatchUp" $((CATCH_UPS + 1))
[ "$(cat "$WATCH/eicar.com" 2>/dev/null)" = "$EICAR_TEXT" ] || fail "the restored file did not stay after the warm reset"
echo "  $WATCH/eicar.com is still in place after the catch-up"
note "Reset      a changed global configuration made the daemon restart its tasks in place (same pid); the restored file stayed"

section "14. What the service saw"
sim journal-summary

DEMO_DONE=1
section "Summary"
for line in "${SUMMARY[@]}"; do echo "  $line"; done
echo
echo "  Logs: daemon $LOG"
echo "        daemon console $WORK/daemon.out, service $WORK/sim.log, epp_gui $XDG_STATE_HOME/zelknetworks/epp_gui"
echo "  Everything the demo made is in $TOP (remove it with rm -rf $TOP)"
echo "  The steps took $((SECONDS - STEPS_STARTED)) s (the whole run $((SECONDS - STARTED)) s)"

cat >"$WORK/session" <<EOF
DAEMON=$DAEMON
DAEMON_PID=$DAEMON_PID
SIM_PID=$SIM_PID
EOF
if [ "$STAY" -eq 1 ]; then
  echo
  echo "The daemon and the simulated service keep running:"
  echo "  EPP_ROOT=$ROOT"
  echo "  daemon pid $DAEMON_PID, simulated service pid $SIM_PID ($SIM_URL, control on 127.0.0.1:$CONTROL_PORT)"
  echo "  use epp_gui:  EPP_ROOT=$ROOT XDG_STATE_HOME=$XDG_STATE_HOME $GUI state"
  echo "                (also quarantine, upload-logs, watch; --json for the raw replies)"
  echo "  stop them:    scripts/demo.sh --stop $ROOT"
else
  stop_pid "$DAEMON_PID" "$DAEMON"
  wait "$DAEMON_PID" 2>/dev/null || true
  echo "  daemon and service stopped"
fi
echo
echo "DEMO PASSED"

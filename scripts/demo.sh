#!/usr/bin/env bash
# Installs what is missing, builds the optimised daemon and runs it in a temporary root, printing its log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
ROOT=$(mktemp -d /tmp/zelk-demo-XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
echo "demo root: $ROOT"
EPP_ROOT="$ROOT" "$BUILD_DIR/app/epp_daemon" || true
echo "---- epp.log ----"
cat "$ROOT/var/lib/ZelkNetworks/EndpointProtection/logs/epp.log"

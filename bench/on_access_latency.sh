#!/usr/bin/env bash
# On-access latency of the whole daemon: close of an EICAR test file -> quarantined (bench/on_access_latency.py).
# Builds the daemon and the stand-in engine (Release) from this tree and, with --base REV, also from the revision
# REV (exported into build/bench-base/src), then runs the two in turn, ROUNDS times each, so that both see the same
# machine; prints the pooled figures of each and the load average while they ran. As root.
#
#   bench/on_access_latency.sh [--base REV] [--rounds R] [--files N] [--burst B]
#
# Defaults: 3 rounds of 200 sequential files and a burst of 50. BUILD_DIR (build/release) and BUILD_JOBS (3) as
# for the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD_DIR=${BUILD_DIR:-build/release}
BUILD_JOBS=${BUILD_JOBS:-3}
BASE=
ROUNDS=3
FILES=200
BURST=50
while [ $# -gt 0 ]; do
  case "$1" in
    --base) BASE=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --burst) BURST=$2; shift 2 ;;
    *) echo "usage: bench/on_access_latency.sh [--base REV] [--rounds R] [--files N] [--burst B]" >&2; exit 2 ;;
  esac
done
fail() { echo "ON-ACCESS LATENCY FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (for example with sudo): the daemon loads only an engine that root owns"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
build() {  # source folder, build folder
  echo "building $1 in $2 (output in $2/bench-build.log)" >&2
  mkdir -p "$2"
  { cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF "${launcher[@]}" &&
    cmake --build "$2" -j "$BUILD_JOBS" --target epp_daemon epsdk_standin; } >"$2/bench-build.log" 2>&1 ||
    { tail -n 30 "$2/bench-build.log" >&2; fail "the build of $1 failed"; }
}

bash scripts/install-deps.sh >/dev/null
labels=(head)
dirs=("$BUILD_DIR")
build "$SRC" "$BUILD_DIR"
if [ -n "$BASE" ]; then
  base_src=build/bench-base/src
  rev=$(git rev-parse --verify "$BASE^{commit}") || fail "no revision $BASE"
  if [ "$(cat "$base_src/.bench-rev" 2>/dev/null)" != "$rev" ]; then  # exported again only for another revision
    rm -rf "$base_src"
    mkdir -p "$base_src"
    git archive "$rev" | tar -x -C "$base_src"
    echo "$rev" >"$base_src/.bench-rev"
  fi
  build "$base_src" build/bench-base/build
  labels=(base head)
  dirs=(build/bench-base/build "$BUILD_DIR")
fi

RESULTS=$(mktemp /tmp/zelk-latency-XXXXXX.jsonl)
for round in $(seq "$ROUNDS"); do
  for i in "${!labels[@]}"; do
    echo "round $round: ${labels[$i]}" >&2
    /usr/bin/python3 bench/on_access_latency.py run --daemon "${dirs[$i]}/app/epp_daemon" \
      --standin "${dirs[$i]}/src/engine/standin/epsdk.so" --label "${labels[$i]}" --files "$FILES" \
      --burst "$BURST" --out "$RESULTS" || fail "round $round of ${labels[$i]}"
  done
done
/usr/bin/python3 bench/on_access_latency.py summary "$RESULTS"
echo "raw figures: $RESULTS"

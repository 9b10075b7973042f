#!/usr/bin/env bash
# Builds repeat: on a build folder that is up to date, configuring again with nothing changed leaves nothing to
# build, and the build time in the version comes from SOURCE_DATE_EPOCH (else the commit's time), not from the
# configure: two configures and builds with one SOURCE_DATE_EPOCH give the same `epp_daemon --version`.
#
#   scripts/check-repeatable-build.sh [BUILD_DIR]     (default build/asan; scripts/test.sh runs it after the tests)
#
# Only epp_daemon and its version source are rebuilt (twice: with the fixed time, then back to the commit's time),
# so the check costs seconds, not a second build; the other programs relink at the folder's next build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build/asan}
[ -f "$BUILD_DIR/build.ninja" ] || { echo "no configured build in $BUILD_DIR" >&2; exit 2; }
DAEMON="$BUILD_DIR/app/epp_daemon"
fail() { echo "check-repeatable-build: FAILED: $*" >&2; exit 1; }
# Builds the targets (all by default) and answers ninja's last line: "ninja: no work to do." when there was
# nothing. (A dry run cannot tell: it always lists the check of the source globs.)
build() { cmake --build "$BUILD_DIR" "$@" 2>&1 | tail -n 1; }
configure() { cmake -S . -B "$BUILD_DIR" >/dev/null; }

unset SOURCE_DATE_EPOCH
# Whatever is pending first, a new commit included (the build time and revision come from it).
configure
build >/dev/null
configure
last=$(build)
[ "$last" = "ninja: no work to do." ] || fail "configuring again with nothing changed rebuilt something: $last"
echo "configured again with nothing changed: nothing to build"

# Back to the commit's time whatever happens below.
restore() { unset SOURCE_DATE_EPOCH; configure && cmake --build "$BUILD_DIR" --target epp_daemon >/dev/null; }
trap restore EXIT

export SOURCE_DATE_EPOCH=1700000000   # 2023-11-14 22:13:20 UTC
configure
cmake --build "$BUILD_DIR" --target epp_daemon >/dev/null
first=$("$DAEMON" --version)
configure
last=$(build --target epp_daemon)
[ "$last" = "ninja: no work to do." ] || fail "a second configure with one SOURCE_DATE_EPOCH rebuilt epp_daemon: $last"
second=$("$DAEMON" --version)
[ "$first" = "$second" ] || fail "two builds with one SOURCE_DATE_EPOCH differ: '$first' and '$second'"
case $first in
  *"built Nov 14 2023 22:13:20,"*) ;;
  *) fail "the version does not carry SOURCE_DATE_EPOCH's time: $first" ;;
esac
echo "two builds with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH: $first"

# Without it, the commit's time.
trap - EXIT
restore
if commit_time=$(git log -1 --format=%ct 2>/dev/null); then
  expected=$(LC_ALL=C date -u -d "@$commit_time" '+%b %e %Y %H:%M:%S')
  case $("$DAEMON" --version) in
    *"built $expected,"*) echo "without it, the commit's time: $("$DAEMON" --version)" ;;
    *) fail "the version does not carry the commit's time ($expected): $("$DAEMON" --version)" ;;
  esac
fi

#!/usr/bin/env bash
# Builds repeat in any folder. Two clones of one commit, in folders of different names and depths (the first
# with its build folder inside the sources, the second outside), are built as a package is (Release, no tests)
# and every program and library they make must be the same bytes, with no path of either tree inside. Then, in
# the first: configuring again builds nothing; SOURCE_DATE_EPOCH is the time `--version` shows; and after a new
# commit, a build alone (no configure) shows its revision and time.
#
#   scripts/check-repeatable-build.sh [--target NAME]... [REVISION]
#
# REVISION defaults to HEAD (committed work only); --target limits the builds and the comparison to those
# targets. Two whole Release builds with link-time optimisation take a while (about 13 minutes each on a
# loaded 8-core machine), so `.ci/run` leaves this to be run by hand; JOBS sets the parallel jobs (default: the
# cores). The compiler cache is off: it would hand the second build the first one's objects.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) targets+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
REVISION=${1:-HEAD}
commit=$(git rev-parse --verify "$REVISION^{commit}")
fail() { echo "check-repeatable-build: FAILED: $*" >&2; exit 1; }
trap 'echo "check-repeatable-build: FAILED at line $LINENO" >&2' ERR

WORK=$(mktemp -d /tmp/zelk-repeat.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER SOURCE_DATE_EPOCH
JOBS=${JOBS:-$(nproc)}
build_args=(-j "$JOBS")
for target in "${targets[@]}"; do build_args+=(--target "$target"); done

A_SRC=$WORK/a
A_BUILD=$WORK/a/build/release
B_SRC=$WORK/second/tree/of/zelk-epp
B_BUILD=$WORK/second/out
# Answers ninja's last line: "ninja: no work to do." when there was nothing to build.
build() { cmake --build "$@" 2>&1 | tail -n 1; }
for pair in "$A_SRC:$A_BUILD" "$B_SRC:$B_BUILD"; do
  src=${pair%%:*} out=${pair#*:}
  git clone -q "$PWD" "$src"
  git -C "$src" checkout -q --detach "$commit"
  echo "building $(git -C "$src" log -1 --format='%h %s' | cut -c1-80) in $out"
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF -DZELK_WERROR=ON >"$WORK/configure.log" 2>&1 ||
    { cat "$WORK/configure.log" >&2; fail "configure in $out"; }
  cmake --build "$out" "${build_args[@]}" >"$WORK/build.log" 2>&1 || { tail -n 30 "$WORK/build.log" >&2; fail "build in $out"; }
done

# The programs and libraries of the first build, ELF files outside CMake's own folders.
programs() {
  (cd "$1" && find . -type f -not -path '*/CMakeFiles/*' \( -perm -u+x -o -name '*.so' \) -print0 |
    while IFS= read -r -d '' f; do
      if [ "$(head -c 4 "$f" | tr -d '\0')" = $'\x7fELF' ]; then echo "${f#./}"; fi
    done | sort)
}
list=$(programs "$A_BUILD")
[ -n "$list" ] || fail "the build made no program"
[ "$list" = "$(programs "$B_BUILD")" ] || fail "the two builds made different files"
differ=0
while IFS= read -r f; do
  # Both trees lie under $WORK.
  n=$(cat "$A_BUILD/$f" "$B_BUILD/$f" | grep -c -a -F "$WORK" || true)
  [ "$n" = 0 ] || { echo "  $f: holds a path of the trees ($n lines with $WORK)" >&2; differ=1; }
  if ! cmp -s "$A_BUILD/$f" "$B_BUILD/$f"; then
    echo "  $f: $(cmp -l "$A_BUILD/$f" "$B_BUILD/$f" 2>/dev/null | wc -l) bytes differ" >&2
    differ=1
  fi
done <<<"$list"
[ "$differ" = 0 ] || fail "the programs of two builds of $commit differ"
echo "same bytes in both folders, no path of either tree: $(echo $list)"

# Configuring again with nothing changed builds nothing.
cmake -S "$A_SRC" -B "$A_BUILD" >/dev/null
last=$(build "$A_BUILD" "${build_args[@]}")
[ "$last" = "ninja: no work to do." ] || fail "configuring again with nothing changed rebuilt something: $last"
echo "configured again with nothing changed: nothing to build"

# The version the daemon states, when it was built.
DAEMON=$A_BUILD/app/epp_daemon
if [ ${#targets[@]} = 0 ] || [[ " ${targets[*]} " == *" epp_daemon "* ]]; then
  version() { "$DAEMON" --version; }
  expect_version() {  # revision, epoch, what it is
    local expected
    expected="built $(LC_ALL=C date -u -d "@$2" '+%b %e %Y %H:%M:%S'), revision $1)"
    case $(version) in
      *"$expected") echo "$3: $(version)" ;;
      *) fail "$3: '$(version)' is not '... $expected'" ;;
    esac
  }
  expect_version "$(git -C "$A_SRC" rev-parse --short HEAD)" "$(git -C "$A_SRC" log -1 --format=%ct)" \
    "without SOURCE_DATE_EPOCH, the commit's time"

  SOURCE_DATE_EPOCH=1700000000 cmake -S "$A_SRC" -B "$A_BUILD" >/dev/null
  cmake --build "$A_BUILD" -j "$JOBS" --target epp_daemon >/dev/null
  expect_version "$(git -C "$A_SRC" rev-parse --short HEAD)" 1700000000 "with SOURCE_DATE_EPOCH=1700000000"
  cmake -S "$A_SRC" -B "$A_BUILD" >/dev/null

  # A new commit, a second later than the last: a build alone takes it.
  when=$(($(git -C "$A_SRC" log -1 --format=%ct) + 1))
  GIT_COMMITTER_DATE="@$when +0000" git -C "$A_SRC" -c user.name=check -c user.email=check@localhost \
    commit -q --allow-empty -m "check-repeatable-build: a new commit"
  cmake --build "$A_BUILD" -j "$JOBS" --target epp_daemon >/dev/null
  expect_version "$(git -C "$A_SRC" rev-parse --short HEAD)" "$when" "a new commit, built without a configure"
  last=$(build "$A_BUILD" -j "$JOBS" --target epp_daemon)
  [ "$last" = "ninja: no work to do." ] || fail "a second build after the commit rebuilt something: $last"
fi
echo "check-repeatable-build: passed"

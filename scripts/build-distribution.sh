#!/usr/bin/env bash
# Builds every target, tests included, as a Debian package build does: no build type of the project's, the
# distribution's flags from dpkg-buildflags (-g -O2, fortified, stack protector; dpkg-dev comes with
# build-essential), and the project's warnings as errors, so that a warning only the optimiser raises is seen here
# before it reaches a packager. Only builds; the tests run in the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/distribution}
JOBS=${JOBS:-$(nproc)}
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
# A unity build, as in the other checks: the same code in half the compile time.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DZELK_BUILD_TESTS=ON -DZELK_WERROR=ON \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_UNITY_BUILD=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

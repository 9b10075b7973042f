# Sourced by the benchmark scripts: bench_build TARGET... configures BUILD_DIR (build/bench; Release, no tests, the
# benchmarks on) and builds the targets there with JOBS (3) jobs, through ccache where it is installed.
bench_build() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "${BUILD_DIR:-build/bench}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF \
    -DZELK_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
  cmake --build "${BUILD_DIR:-build/bench}" -j "${JOBS:-3}" --target "$@" >/dev/null
}

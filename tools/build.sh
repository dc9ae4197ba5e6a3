#!/usr/bin/env bash
# Configures and builds the one build of the tree, in build/ (TOVARAN_BUILD_DIR
# names another folder): clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors; it holds the client program, the tests and the fuzz
# harnesses (cmake/Tovaran.cmake). TOVARAN_WERROR=OFF lets warnings through;
# CMAKE_BUILD_PARALLEL_LEVEL caps the compile jobs (default: one per core).
#
# --tsan [target ...]: the ThreadSanitizer build instead, in build-tsan/ (or
# TOVARAN_BUILD_DIR), of the given targets (by default all); tools/test.sh
# --tsan builds only the test programs it runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--tsan" ]; then
  shift
  build=${TOVARAN_BUILD_DIR:-$root/build-tsan}
  settings=(-DTOVARAN_TSAN=ON -DTOVARAN_SANITIZE=OFF -DTOVARAN_FUZZ=OFF)
  targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
else
  build=${TOVARAN_BUILD_DIR:-$root/build}
  settings=(-DTOVARAN_SANITIZE=ON -DTOVARAN_FUZZ=ON -DTOVARAN_TSAN=OFF)
  targets=()
fi
# A build folder configured with another compiler is configured afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${settings[@]}" \
  -DTOVARAN_WERROR="${TOVARAN_WERROR:-ON}" >/dev/null
cmake --build "$build" ${targets[@]+"${targets[@]}"} -- -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

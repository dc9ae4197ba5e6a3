#!/usr/bin/env bash
# Configures and builds the one build of the tree, in build/ (TOVARAN_BUILD_DIR
# names another folder): clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors; it holds the client program, the tests and the fuzz
# harnesses (cmake/Tovaran.cmake). TOVARAN_WERROR=OFF lets warnings through;
# CMAKE_BUILD_PARALLEL_LEVEL caps the compile jobs (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARAN_BUILD_DIR:-$root/build}
# A build folder configured with another compiler is configured afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARAN_SANITIZE=ON \
  -DTOVARAN_FUZZ=ON -DTOVARAN_WERROR="${TOVARAN_WERROR:-ON}" >/dev/null
cmake --build "$build" -- -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

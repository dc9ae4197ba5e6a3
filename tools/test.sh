#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite under the sanitizers. Arguments
# go to ctest (e.g. -L platform, -R JSONTest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARAN_BUILD_DIR:-$root/build}
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 60 "$@"

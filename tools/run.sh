#!/usr/bin/env bash
# Sets up, builds and runs the client's main road.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARAN_BUILD_DIR:-$root/build}
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$build/tools/console/tovaran" demo

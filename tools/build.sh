#!/usr/bin/env bash
# Configures and builds the sanitizer build in build/ (shared by the demo and the tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARAN_SANITIZE=ON >/dev/null
cmake --build "$root/build" -- -j"$(nproc)"

#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 15) from its seed corpus. A crash, a leak or a
# time-out fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-15}
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTOVARAN_FUZZ=ON -DTOVARAN_TESTS=OFF >/dev/null
cmake --build "$build" -- -j"$(nproc)" >/dev/null

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=()
for harness in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$harness" _fuzz.cpp)
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  # -rss_limit_mb and -timeout turn unbounded memory and hangs into failures.
  ( rc=0
    "$build/fuzz/${name}_fuzz" "$corpus" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/$name-" >"$work/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$name.rc" ) &
  names+=("$name")
  # Keep at most nproc harnesses running at once.
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
done
wait
failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name.rc")" != "0" ]; then
    echo "fuzz: $name FAILED"; tail -n 40 "$work/$name.log"; failed=1
  else
    echo "fuzz: $name ok ($(grep -aEo 'stat::number_of_executed_units: *[0-9]+' "$work/$name.log" | tail -1))"
  fi
done
exit $failed

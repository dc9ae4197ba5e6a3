#!/usr/bin/env bash
# Runs each libFuzzer harness of the build (tools/build.sh builds them with the
# tests) for a bounded time (FUZZ_SECONDS, default 15) from its seed corpus,
# up to nproc at once. A crash, a leak or a time-out fails the run, and so does
# anything a harness leaves in its temporary folder (TMPDIR: a fresh scratch
# folder, in memory where the machine has one; tools/scratch.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-15}
# The time one input may take before it fails the run (libFuzzer's -timeout,
# seconds). Timing every input of every harness's corpus, grown by ten minutes
# of fuzzing each (docs/architecture.md, fuzzing at length), the slowest sound
# one takes 1.8 s with one harness to a core and 3.3 s with two (a binary
# property list of 30,000 shared values, written and read back in both
# formats); 6 s leaves room for a mutation somewhat larger than it, and an
# input that costs more is a fault of its own.
input_timeout=6
# Every harness runs with one seed (libFuzzer's -seed): TOVARAN_FUZZ_SEED
# gives it, else a random one. It is printed first, and with the command that
# replays a harness that failed.
seed=${TOVARAN_FUZZ_SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 2147483646 + 1 ))}
if ! [[ $seed =~ ^[0-9]+$ ]] || [ "$seed" -lt 1 ] || [ "$seed" -gt 2147483647 ]; then
  echo "fuzz: TOVARAN_FUZZ_SEED takes a whole number from 1 to 2147483647, not '$seed'" >&2
  exit 2
fi
build=${TOVARAN_BUILD_DIR:-$root/build}
bash "$root/tools/build.sh" >/dev/null
echo "fuzz: every harness runs with seed $seed (TOVARAN_FUZZ_SEED=$seed replays it)"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
source "$root/tools/scratch.sh"
work=$(mktemp -d)
scratch=$(scratch_make tovaran-fuzz)
trap 'rm -rf "$work" "$scratch"' EXIT
# Harnesses whose every input costs tens of milliseconds under the sanitizers
# get a longer run, name:slots (each slot FUZZ_SECONDS), so that a short run
# still gives them a few thousand inputs: html sets up a web view's script heap
# and page model for each page, finch_pasteboard_reader writes and reads
# pasteboard files for each input. They start first, so the run does not end
# waiting on them.
long_runs=(html:4 finch_pasteboard_reader:3)
declare -A slots=()
ordered=()
for entry in "${long_runs[@]}"; do
  slots[${entry%%:*}]=${entry##*:}
  ordered+=("${entry%%:*}")
done
for harness in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$harness" _fuzz.cpp)
  [ -n "${slots[$name]:-}" ] || ordered+=("$name")
done
names=()
for name in "${ordered[@]}"; do
  [ -f "$root/fuzz/${name}_fuzz.cpp" ] || { echo "fuzz: no harness $name (long_runs)"; exit 1; }
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  # -rss_limit_mb and -timeout turn unbounded memory and hangs into failures.
  ( rc=0
    TMPDIR=$scratch "$build/fuzz/${name}_fuzz" "$corpus" -seed="$seed" -max_total_time="$((seconds * ${slots[$name]:-1}))" -rss_limit_mb=1024 -timeout="$input_timeout" \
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
    echo "fuzz: $name FAILED (seed $seed)"; tail -n 40 "$work/$name.log"; failed=1
    # Keep the input that failed (crash-*, leak-*, timeout-*) past the clean-up.
    if compgen -G "$work/$name-*" >/dev/null; then
      mkdir -p "$build/fuzz-failures" && cp "$work/$name"-* "$build/fuzz-failures/"
      echo "fuzz: $name: failing input kept in $build/fuzz-failures/"
      echo "fuzz: $name: replay the run with TOVARAN_FUZZ_SEED=$seed FUZZ_SECONDS=$seconds bash tools/fuzz.sh, the input with $build/fuzz/${name}_fuzz $build/fuzz-failures/$(cd "$work" && ls -- "$name"-* | head -1)"
    fi
  else
    stat() { grep -aEo "stat::$1: *[0-9]+" "$work/$name.log" | tail -1 | grep -Eo '[0-9]+$'; }
    echo "fuzz: $name ok ($(stat number_of_executed_units) inputs, $(stat average_exec_per_sec)/s, slowest input $(stat slowest_unit_time_sec) s, seed $seed)"
  fi
done
scratch_check "$scratch" "fuzz" || failed=1
exit $failed

#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite under the sanitizers. Arguments
# go to ctest (e.g. -L platform, -R JSONTest: the suites whose names match).
#
# The cases get a fresh temporary folder (TMPDIR) in memory where the machine
# has one, and the run fails when they leave anything in it (tools/scratch.sh).
#
# --tsan: the threaded subsystems' tests (labels in tsan_labels) in the
# ThreadSanitizer build, build-tsan/ (TOVARAN_BUILD_DIR names another folder);
# only their test programs are built. Further arguments go to ctest.
#
# CTest's entries are the test suites (-R matches a suite's name). The build
# sets their environment and each case's time limit (cmake/Tovaran.cmake,
# TOVARAN_TEST_TIMEOUT): 60 s, and 180 s in the ThreadSanitizer build, whose
# programs run several times slower; a plain ctest in the build folder gets
# the same.
#
# The cases of each suite run in an order shuffled by a seed (1 to 99999)
# taken from the commit, so that no case comes to depend on the ones before
# it unseen; a run on the same commit runs them in the same order, and
# TOVARAN_SHUFFLE_SEED=N replays the order of seed N. The run prints the seed
# first, and ends with every case that skipped and its reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The subsystems whose threads the ThreadSanitizer run watches.
tsan_labels=(platform http pigeon FinchSDK analytics)
seed=${TOVARAN_SHUFFLE_SEED:-}
if [ -z "$seed" ]; then
  commit=$(git -C "$root" rev-parse --short=7 HEAD 2>/dev/null || echo 0)
  seed=$((16#$commit % 99999 + 1))
elif ! [[ $seed =~ ^[0-9]+$ ]] || [ "$seed" -lt 1 ] || [ "$seed" -gt 99999 ]; then
  echo "test: TOVARAN_SHUFFLE_SEED takes a whole number from 1 to 99999, not '$seed'" >&2
  exit 2
fi
echo "test: each suite's cases run shuffled with seed $seed (TOVARAN_SHUFFLE_SEED=$seed replays the order)"
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
bash "$root/tools/setup.sh"
# The cases run with TMPDIR on a fresh scratch folder (tools/scratch.sh: in
# memory where the machine has it); anything left in it fails the run.
source "$root/tools/scratch.sh"
scratch=""
# The test programs append each skipped case and its reason here
# (tests/support/main/TestMain.cpp).
TOVARAN_SKIPPED_FILE=$(mktemp)
export TOVARAN_SKIPPED_FILE
trap '[ -z "$scratch" ] || rm -rf "$scratch"; rm -f "$TOVARAN_SKIPPED_FILE"' EXIT
run_ctest() {
  local rc=0
  scratch=$(scratch_make tovaran-tests)
  TMPDIR=$scratch ctest "$@" || rc=$?
  scratch_check "$scratch" "tests" || [ "$rc" -ne 0 ] || rc=1
  echo "test: the cases ran shuffled with seed $seed"
  if [ -s "$TOVARAN_SKIPPED_FILE" ]; then
    echo "test: skipped cases (case: reason):"
    sort -u "$TOVARAN_SKIPPED_FILE" | sed 's/^/  /'
  else
    echo "test: no case skipped"
  fi
  return "$rc"
}
if [ "${1:-}" = "--tsan" ]; then
  shift
  build=${TOVARAN_BUILD_DIR:-$root/build-tsan}
  TOVARAN_BUILD_DIR=$build bash "$root/tools/build.sh" --tsan "${tsan_labels[@]/%/_tests}"
  # One case more than processors: under ThreadSanitizer the cases that wait
  # on their loopback servers and threads leave a processor idle a quarter of
  # the time (two cores: 12.6 minutes instead of 15.4).
  run_ctest --test-dir "$build" -j"$(($(nproc) + 1))" --output-on-failure \
    -L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$" "$@"
  exit
fi
build=${TOVARAN_BUILD_DIR:-$root/build}
bash "$root/tools/build.sh"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_ctest --test-dir "$build" -j"$(nproc)" --output-on-failure "$@"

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
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The subsystems whose threads the ThreadSanitizer run watches.
tsan_labels=(platform http pigeon FinchSDK analytics)
bash "$root/tools/setup.sh"
# The cases run with TMPDIR on a fresh scratch folder (tools/scratch.sh: in
# memory where the machine has it); anything left in it fails the run.
source "$root/tools/scratch.sh"
scratch=""
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
run_ctest() {
  local rc=0
  scratch=$(scratch_make tovaran-tests)
  TMPDIR=$scratch ctest "$@" || rc=$?
  scratch_check "$scratch" "tests" || [ "$rc" -ne 0 ] || rc=1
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

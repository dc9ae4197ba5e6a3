#!/usr/bin/env bash
# Builds the benchmarks as the README's benchmark build does (Release, no
# sanitizers, benchmarks on, tests off; in build-bench/, or TOVARAN_BENCH_DIR)
# and runs each twice: on all the machine's cores, then pinned to two of them
# (`taskset -c 0,1`), where the threads that hand work to one another share
# the processors. Each run's whole output goes to <results>/<bench>.<where>.log,
# the ratio table it ends with (ours over the baselines) to
# <results>/<bench>.<where>.ratios.txt, and every table to <results>/summary.txt.
#
#   bash tools/bench_all.sh <results> [bench ...] [-- option ...]
#
# With names (e.g. http_bench gif_bench) only those run; options after "--"
# go to every benchmark (e.g. --benchmark_repetitions=3). A benchmark that
# fails is noted in the summary and the script ends with status 1 after the
# others ran. CMAKE_BUILD_PARALLEL_LEVEL caps the compile jobs (default: one
# per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ] || [ "${1:0:1}" = "-" ]; then
  echo "usage: bash tools/bench_all.sh <results> [bench ...] [-- option ...]" >&2
  exit 2
fi
results=$1
shift
names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  names+=("$1")
  shift
done
[ $# -eq 0 ] || shift
options=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/bench/*.cpp; do
    names+=("$(basename "$source" .cpp)")
  done
fi

build=${TOVARAN_BENCH_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVARAN_SANITIZE=OFF -DTOVARAN_BENCH=ON \
  -DTOVARAN_TESTS=OFF >/dev/null
cmake --build "$build" --target "${names[@]}"

mkdir -p "$results"
summary=$results/summary.txt
{
  echo "benchmarks of $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') on $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
  [ ${#options[@]} -eq 0 ] || echo "options: ${options[*]}"
} >"$summary"

failed=0
for name in "${names[@]}"; do
  program=$build/bench/$name
  for where in all-cores cores-0-1; do
    pin=()
    [ "$where" = all-cores ] || pin=(taskset -c 0,1)
    log=$results/$name.$where.log
    echo "== $name ($where)" >&2
    status=0
    "${pin[@]}" "$program" --benchmark_color=false "${options[@]}" >"$log" 2>&1 || status=$?
    # The ratio table: from its heading (the line naming the columns) to the end.
    awk '/ wall +processor +faults +switches +own mem +by +ours own +base own +reps$/ { table = 1 } table' "$log" >"$results/$name.$where.ratios.txt"
    {
      echo
      echo "== $name, $where"
      if [ $status -ne 0 ]; then
        echo "FAILED (status $status): see $name.$where.log"
      elif [ -s "$results/$name.$where.ratios.txt" ]; then
        cat "$results/$name.$where.ratios.txt"
      else
        echo "no ratio table: see $name.$where.log"
      fi
      grep -h "ERROR OCCURRED" "$log" || true
    } >>"$summary"
    [ $status -eq 0 ] || failed=1
  done
done
echo "results in $results (summary.txt)" >&2
exit $failed

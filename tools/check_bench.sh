#!/usr/bin/env bash
# Checks that every benchmark (bench/*.cpp) compiles with the default compiler,
# as the README's benchmark build compiles it, in seconds rather than the
# minutes of that build: a Release configure without sanitizers (benchmarks on,
# tests off) in a temporary folder, the generated wire-record sources, then each
# benchmark's own command from its compile_commands.json run with -fsyntax-only
# (no object, nothing linked).
# Warnings are errors unless TOVARAN_WERROR=OFF; CMAKE_BUILD_PARALLEL_LEVEL
# caps the compilers run at once (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVARAN_SANITIZE=OFF -DTOVARAN_BENCH=ON \
  -DTOVARAN_TESTS=OFF -DTOVARAN_WERROR="${TOVARAN_WERROR:-ON}" >/dev/null
# The one thing built: the code the Thrift compiler generates from the analytics
# wire records' schema (its C++ and Python come from one command), whose header
# the records' benchmark includes.
cmake --build "$build" --target analytics_records_thrift_py >/dev/null
python3 - "$build/compile_commands.json" "$root/bench" "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

commands, bench, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
entries = [e for e in json.load(open(commands)) if os.path.dirname(e["file"]) == bench]
sources = sorted(name for name in os.listdir(bench) if name.endswith(".cpp"))
if sorted(os.path.basename(e["file"]) for e in entries) != sources:
    sys.exit("check_bench: the configure does not compile every bench/*.cpp")

def syntax_only(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if "-o" in args:
        at = args.index("-o")
        args = args[:at] + args[at + 2:]
    run = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], run.returncode, run.stdout + run.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
    for source, code, output in pool.map(syntax_only, entries):
        if code != 0:
            failed += 1
            print(f"check_bench: {os.path.relpath(source, os.path.dirname(bench))} does not compile\n{output}", file=sys.stderr)
if failed:
    sys.exit(1)
compiler = shlex.split(entries[0]["command"])[0] if "command" in entries[0] else entries[0]["arguments"][0]
print(f"check_bench: {len(entries)} benchmarks compile with {compiler}")
PY

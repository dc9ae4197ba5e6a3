// The timed loop of the benchmarks whose operation answers a count that
// must come out the same every time, with the counters of bench/Measure.h and
// bench/HeapCounter.h.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "bench/HeapCounter.h"
#include "bench/Measure.h"

namespace bench {

// The timed loop, with the processor time and resident memory of
// bench/Measure.h (report writes them; the allocator's free memory is handed
// back before the loop), `bytes` processed per operation; then, outside it,
// one more operation with its heap counted. `op` answers what it counted
// (values, bytes), which must be `expected`.
inline void measureCounted(benchmark::State& state, size_t bytes, size_t expected, const std::function<size_t()>& op,
                           const std::function<void(ProcessMeter&)>& report) {
    malloc_trim(0);
    ProcessMeter meter;
    size_t counted = 0;
    for (auto _ : state) {
        counted = op();
        benchmark::DoNotOptimize(counted);
    }
    report(meter);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));

    const size_t last = countHeap(state, op);
    if (counted != expected || last != expected)
        state.SkipWithError(("answered " + std::to_string(counted) + ", expected " + std::to_string(expected)).c_str());
}

}  // namespace bench

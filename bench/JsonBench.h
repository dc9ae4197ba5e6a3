// What the JSON benchmarks share: the random source their documents are made
// from, counting the values of a nlohmann-json tree (what every side must
// count), and the timed loop with its counters.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/HeapCounter.h"
#include "bench/Measure.h"

namespace bench {

// splitmix64, so that the documents are the same on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
    bool chance(int percent) { return below(100) < uint64_t(percent); }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    uint64_t state_;
};

// A long text of about `bytes` bytes (and a word more) with JSON escapes and
// raw non-ASCII: half of its pieces words from `prose`, three in ten escapes
// drawn from `escapes`, the rest raw UTF-8 characters.
template <size_t N, class Prose>
std::string escapedText(Random& random, size_t bytes, const char* const (&escapes)[N], Prose&& prose) {
    static const char* const kRaw[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\x94"};
    std::string out;
    while (out.size() < bytes) {
        const uint64_t kind = random.below(10);
        if (kind < 5) {
            out += prose(random, 6);
        } else if (kind < 8) {
            out += random.pick(escapes);
        } else {
            out += random.pick(kRaw);
        }
        out += ' ';
    }
    return out;
}

// The values of a nlohmann-json tree: every value, the root included; keys
// are not values.
inline size_t countValues(const nlohmann::json& v) {
    size_t n = 1;
    if (v.is_structured())
        for (const auto& item : v) n += countValues(item);
    return n;
}

// The timed loop, with the processor time and resident memory of
// bench/Measure.h (report writes them; the allocator's free memory is handed
// back before the loop), `bytes` processed per operation; then, outside it,
// one more operation with its heap counted. `op` answers the values it
// counted, which must be `expected`.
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
        state.SkipWithError(("counted " + std::to_string(counted) + " values, expected " + std::to_string(expected))
                                .c_str());
}

}  // namespace bench

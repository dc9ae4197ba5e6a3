// The timed loop of the benchmarks whose operation makes a round of requests
// to a loopback server and answers how many were answered as expected, and
// the countdown an asynchronous round waits on.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "bench/HeapCounter.h"
#include "bench/Measure.h"

namespace bench {

// The timed loop with the counters of bench/Measure.h per request, then one
// more round with its heap counted (allocs/req). `op` makes the `requests`
// of a round and answers how many were answered as expected; any fewer ends
// the benchmark with an error. A `Check` is made before the loop and asked
// to verify(state) what the server saw after it.
template <class Check, class Op>
void measureRequestRounds(benchmark::State& state, ProcessMeter::ThreadGroups groups, int requests, Op&& op) {
    Check check;
    malloc_trim(0);
    ProcessMeter meter(std::move(groups));
    for (auto _ : state) {
        const int good = op();
        if (good != requests) {
            state.SkipWithError((std::to_string(requests - good) + " requests failed or timed out").c_str());
            return;
        }
    }
    meter.report(state, requests, "req");
    const int good = countHeap(state, op);
    state.counters["allocs/req"] = state.counters["allocs/op"].value / requests;
    state.counters.erase("allocs/op");
    if (good != requests) {
        state.SkipWithError("the counted operation failed");
        return;
    }
    check.verify(state);
}

// Counts the answered requests of a round; the round waits for all of them.
class Countdown {
public:
    void reset(int n) {
        std::lock_guard lock(mutex_);
        left_ = n;
        good_ = 0;
    }
    void done(bool good) {
        bool last;
        {
            std::lock_guard lock(mutex_);
            good_ += good ? 1 : 0;
            last = --left_ == 0;
        }
        if (last) cv_.notify_one();
    }
    // The good answers; none when not all came within the limit.
    int wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return left_ == 0; });
        return left_ == 0 ? good_ : 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int left_ = 0;
    int good_ = 0;
};

}  // namespace bench

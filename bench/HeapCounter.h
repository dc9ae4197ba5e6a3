// Heap accounting for a benchmark program: this header defines the
// program's malloc family, which counts usable sizes while counting is on
// and hands every call to the C library's allocator. Include it in one
// source file of a program only.
//
//   const size_t last = bench::countHeap(state, [&] { return op(); });
//
// runs one operation with counting on and sets the counters "heap_peak_KiB"
// (the most heap it held at once above what was in use when it began) and
// "allocs/op" (its calls to the malloc family).
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* p, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void __libc_free(void* p) noexcept;
}

namespace bench::heap {

inline std::atomic<bool> gCounting{false};
inline std::atomic<long long> gLive{0}, gPeak{0}, gCalls{0};

inline void noteAllocated(void* p) {
    if (!p || !gCounting.load(std::memory_order_relaxed)) return;
    const long long live = gLive.fetch_add((long long)malloc_usable_size(p), std::memory_order_relaxed) +
                           (long long)malloc_usable_size(p);
    gCalls.fetch_add(1, std::memory_order_relaxed);
    long long peak = gPeak.load(std::memory_order_relaxed);
    while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

inline void noteFreed(void* p) {
    if (!p || !gCounting.load(std::memory_order_relaxed)) return;
    gLive.fetch_sub((long long)malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace bench::heap

extern "C" {
void* malloc(size_t size) noexcept {
    void* p = __libc_malloc(size);
    bench::heap::noteAllocated(p);
    return p;
}
void* calloc(size_t count, size_t size) noexcept {
    void* p = __libc_calloc(count, size);
    bench::heap::noteAllocated(p);
    return p;
}
void* realloc(void* old, size_t size) noexcept {
    bench::heap::noteFreed(old);
    void* p = __libc_realloc(old, size);
    // A failed realloc leaves the old block in place.
    bench::heap::noteAllocated(p ? p : (size ? old : nullptr));
    return p;
}
void free(void* p) noexcept {
    bench::heap::noteFreed(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size) noexcept {
    void* p = __libc_memalign(alignment, size);
    bench::heap::noteAllocated(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1))) return 22;  // EINVAL
    void* p = memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* valloc(size_t size) noexcept { return memalign(size_t(sysconf(_SC_PAGESIZE)), size); }
void* pvalloc(size_t size) noexcept {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}
}

namespace bench {

// Runs `op` once with the heap counted and reports it (see above); answers
// what `op` answered (nothing for an operation that answers nothing).
template <class Op>
auto countHeap(benchmark::State& state, Op&& op) {
    heap::gLive = 0;
    heap::gPeak = 0;
    heap::gCalls = 0;
    heap::gCounting = true;
    struct Report {
        benchmark::State& state;
        ~Report() {
            heap::gCounting = false;
            state.counters["heap_peak_KiB"] = double(heap::gPeak.load()) / 1024.0;
            state.counters["allocs/op"] = double(heap::gCalls.load());
        }
    } report{state};
    return op();
}

}  // namespace bench

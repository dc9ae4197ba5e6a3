// Locks, a condition and atomic counters, as thin wrappers over the standard
// library where the platform's shapes differ from it. All lock types meet the
// standard's Lockable requirements, so std::lock_guard, std::unique_lock and
// std::scoped_lock guard them; ScopedLock below is the house spelling.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/core/Date.h"

namespace platform {

// Real time left until a date of the replaceable clock (never negative).
std::chrono::nanoseconds realTimeUntil(Date limit);

// A named lock over a timed mutex; Lock and RecursiveLock below.
template <class Mutex>
class BasicLock {
public:
    BasicLock() = default;
    explicit BasicLock(std::string name) : name(std::move(name)) {}
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    bool tryLock() { return mutex_.try_lock(); }
    // Waits for the lock until the date (read against the replaceable clock
    // when the wait starts, then measured in real time); false when it passed.
    bool lockBeforeDate(Date limit) { return mutex_.try_lock_for(realTimeUntil(limit)); }

    std::string name;

private:
    Mutex mutex_;
};

// A plain mutual-exclusion lock. Locking it twice on one thread deadlocks.
using Lock = BasicLock<std::timed_mutex>;
// A lock the holding thread may take again; each lock() needs its unlock().
using RecursiveLock = BasicLock<std::recursive_timed_mutex>;

// A lock with a condition to wait on. The caller holds the lock around wait
// and re-checks its own predicate afterwards: a wait may also end spuriously.
class Condition {
public:
    Condition() = default;
    explicit Condition(std::string name) : name(std::move(name)) {}
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    bool tryLock() { return mutex_.try_lock(); }

    // Releases the lock, waits for a signal and takes the lock again.
    void wait();
    // The same with a limit; false when the date passed without a signal.
    bool waitUntilDate(Date limit);
    void signal() { condition_.notify_one(); }
    void broadcast() { condition_.notify_all(); }

    std::string name;

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

// Holds a lock for a scope: ScopedLock guard(lock);
template <class Lockable>
using ScopedLock = std::lock_guard<Lockable>;

// A recursive lock keyed by an object's address, for code that locks "on an
// object" (a singleton's class, the dispatcher instance): every Synchronized
// for the same address excludes the others while it lives, and a thread may
// nest them. Distinct addresses never share a lock.
class Synchronized {
public:
    explicit Synchronized(const void* object);
    ~Synchronized();
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

private:
    const void* object_;
    void* entry_;
};

// An integer that threads change atomically. The arithmetic operations return
// the new value (as the platform's atomic add does).
template <class T>
class AtomicInteger {
public:
    constexpr AtomicInteger(T initial = 0) : value_(initial) {}
    AtomicInteger(const AtomicInteger&) = delete;
    AtomicInteger& operator=(const AtomicInteger&) = delete;

    T load() const { return value_.load(); }
    void store(T v) { value_.store(v); }
    T increment() { return value_.fetch_add(1) + 1; }
    T decrement() { return value_.fetch_sub(1) - 1; }
    T add(T amount) { return value_.fetch_add(amount) + amount; }
    // Stores desired when the value is expected; true when it did.
    bool compareAndSwap(T expected, T desired) { return value_.compare_exchange_strong(expected, desired); }

private:
    std::atomic<T> value_;
};

using AtomicInt32 = AtomicInteger<int32_t>;
using AtomicInt64 = AtomicInteger<int64_t>;

}  // namespace platform

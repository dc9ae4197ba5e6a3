/*
 * Checks the locks, the condition and the atomic counters by letting threads contend for plain
 * variables and then comparing totals. Threads are joined before their results are read, so a
 * wrong total points to the primitive and not to the check.
 */
#include "platform/threads/Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"

using namespace platform;

TEST(Lock, SynchronizedExcludesPerObjectAndNests) {
    int objectA = 0, objectB = 0;
    int counterA = 0;  // guarded only by Synchronized(&objectA)
    std::atomic<int> insideA{0}, mostInsideA{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                Synchronized outer(&objectA);
                Synchronized again(&objectA);  // the same thread may nest
                Synchronized other(&objectB);
                int n = ++insideA;
                // This check and store is not atomic as a pair; it relies on the exclusion under
                // test, which keeps n at 1.
                if (n > mostInsideA) mostInsideA = n;
                ++counterA;
                --insideA;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads times 500 rounds; a lost update would leave less.
    EXPECT_EQ(counterA, 2000);
    EXPECT_EQ(mostInsideA.load(), 1);

    // Another object's lock is free meanwhile.
    Synchronized holdA(&objectA);
    bool otherFree = false;
    std::thread([&] {
        Synchronized b(&objectB);
        otherFree = true;
    }).join();
    EXPECT_TRUE(otherFree);
}

TEST(Lock, TimedAcquisitionAndConditionWaits) {
    RecursiveLock lock("__PGSTAT_LOCK__");
    EXPECT_EQ(lock.name, "__PGSTAT_LOCK__");
    lock.lock();
    lock.lock();
    // Starts true, so the false expected below must come from the timed attempt. That attempt
    // needs another thread, because the owner could simply nest.
    bool othersGot = true;
    std::thread([&] { othersGot = lock.lockBeforeDate(Date::now().addingTimeInterval(0.02)); }).join();
    EXPECT_FALSE(othersGot);
    // One unlock for each of the two nested locks; after only one, the other thread's tryLock
    // would still fail.
    lock.unlock();
    lock.unlock();
    std::thread([&] {
        othersGot = lock.tryLock();
        if (othersGot) lock.unlock();
    }).join();
    EXPECT_TRUE(othersGot);

    Condition condition;
    bool ready = false;
    condition.lock();
    EXPECT_FALSE(condition.waitUntilDate(Date::now().addingTimeInterval(0.02)));
    std::thread signaller([&] {
        // Can't be acquired until the waiting thread gives the lock up inside its wait, so ready
        // never changes between that thread's check and its sleep.
        ScopedLock<Condition> guard(condition);
        ready = true;
        condition.signal();
    });
    while (!ready) condition.waitUntilDate(Date::now().addingTimeInterval(20));
    condition.unlock();
    signaller.join();
    EXPECT_TRUE(ready);
}

TEST(Lock, AtomicCountersHandOutDistinctValues) {
    AtomicInt32 sequence(1000);
    std::vector<std::vector<int32_t>> taken(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread fills its own vector, so only the counter is shared. The 1000 increments
            // from 1000 return the new values 1001 to 2000, each once.
            for (int i = 0; i < 250; ++i) taken[t].push_back(sequence.increment());
        });
    for (auto& t : threads) t.join();
    std::set<int32_t> all;
    for (auto& v : taken) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(*all.begin(), 1001);
    EXPECT_EQ(*all.rbegin(), 2000);

    AtomicInt64 slot(0);
    EXPECT_TRUE(slot.compareAndSwap(0, 42));
    // Fails because the slot now holds 42, and leaves it so; the steps below go from 42 to 41 to
    // 0.
    EXPECT_FALSE(slot.compareAndSwap(0, 7));
    EXPECT_EQ(slot.load(), 42);
    EXPECT_EQ(slot.decrement(), 41);
    EXPECT_EQ(slot.add(-41), 0);
}

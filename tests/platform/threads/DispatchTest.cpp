/*
 * Drives queues, groups, semaphores, once flags and the worker pool with small closures, and
 * judges them by what those closures recorded. The test thread is also the main thread: it queues
 * work, then either blocks on a group or runs the main loop until a condition holds, and work on
 * the main queue moves only while that loop runs. Closures capture locals by reference, so a test
 * has to see its work ended before its scope closes. Plain variables are used where one thread or
 * one queue owns them, atomics or a mutex elsewhere.
 */
#include "platform/threads/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/threads/ThreadsTestSupport.h"

using namespace platform;

namespace {

using threadstest::kTimeout;
using threadstest::runMainUntil;

// Counts work in flight and remembers the most seen at once.
struct Overlap {
    std::atomic<int> now{0};
    // A high-water mark: it only grows, so it can be read after the work has ended.
    std::atomic<int> most{0};
    void enter() {
        int n = ++now;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once a value at least as large is
        // stored. If two threads get n = 1 and n = 2 and the 2 is stored first, the thread with 1
        // then reads 2 and stops without lowering it.
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
    }
    void leave() { --now; }
};

// hardware_concurrency may return 0 when the count is unknown, so 0 or 1 gives 2 here, and 8 gives
// 8. The pool tests below use this as the expected number of workers.
int poolSize() { return int(std::max(2u, std::thread::hardware_concurrency())); }

}  // namespace

TEST(DispatchQueue, SerialQueueRunsInOrderOneAtATime) {
    auto queue = DispatchQueue::create("org.tovaran.test.serial");
    EXPECT_EQ(queue->label(), "org.tovaran.test.serial");
    EXPECT_TRUE(queue->isSerial());
    constexpr int kItems = 300;
    std::vector<int> order;
    Overlap overlap;
    std::atomic<int> wrongLabel{0};
    std::atomic<bool> done{false};
    for (int i = 0; i < kItems; ++i) {
        queue->async([&, i] {
            overlap.enter();
            if (DispatchQueue::currentLabel() != "org.tovaran.test.serial" || !queue->isCurrent()) ++wrongLabel;
            order.push_back(i);  // unguarded on purpose: exclusion makes it safe
            overlap.leave();
            // Set as the item's last step: in a serial queue the last item's end means the other
            // 299 have ended too, and the atomic store makes their writes to order visible to the
            // test thread.
            if (i == kItems - 1) done = true;
        });
    }
    ASSERT_TRUE(runMainUntil([&] { return done.load(); }));
    EXPECT_EQ(overlap.most.load(), 1);
    EXPECT_EQ(wrongLabel.load(), 0);
    ASSERT_EQ(order.size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, ConcurrentQueuesRunWorkSideBySide) {
    // Each item waits for the other: only truly concurrent execution ends both.
    for (auto queue : {DispatchQueue::create("org.tovaran.test.concurrent", DispatchQueueAttributes::Concurrent),
                       DispatchQueue::global()}) {
        // New semaphores for each queue, so no signal is carried from one round to the next.
        DispatchSemaphore aStarted, bStarted;
        std::atomic<int> met{0};
        queue->async([&] {
            aStarted.signal();
            // On a serial queue the first item would time out here without counting, and the
            // second would then find aStarted already signalled, so met would stop at 1.
            if (bStarted.wait(kTimeout)) ++met;
        });
        queue->async([&] {
            bStarted.signal();
            if (aStarted.wait(kTimeout)) ++met;
        });
        ASSERT_TRUE(runMainUntil([&] { return met.load() == 2; })) << queue->label();
    }
}

TEST(DispatchQueue, BarrierRunsAloneBetweenEarlierAndLaterWork) {
    auto queue = DispatchQueue::create("org.tovaran.test.barrier", DispatchQueueAttributes::Concurrent);
    std::mutex m;
    std::vector<std::string> log;
    auto note = [&](std::string s) {
        std::lock_guard lock(m);
        log.push_back(std::move(s));
    };
    Overlap overlap;
    // Starts at -1 so that a barrier that never ran can't pass for one that saw 0 items inside.
    std::atomic<int> duringBarrier{-1};
    std::atomic<int> finished{0};
    constexpr int kReaders = 8;
    // finished is raised after leave(), so an item counted as finished is no longer in
    // overlap.now.
    for (int i = 0; i < kReaders; ++i) queue->async([&] { overlap.enter(); note("before"); overlap.leave(); ++finished; });
    queue->barrierAsync([&] {
        duringBarrier = overlap.now.load();
        note("barrier");
        ++finished;
    });
    for (int i = 0; i < kReaders; ++i) queue->async([&] { overlap.enter(); note("after"); overlap.leave(); ++finished; });
    int syncSawFinished = -1;
    // Blocks the test thread until the 8 + 1 + 8 = 17 items queued before it have ended, which is
    // why the checks below need no main loop.
    queue->barrierSync([&] { syncSawFinished = finished.load(); });

    EXPECT_EQ(syncSawFinished, 2 * kReaders + 1);  // barrierSync waited for everything before it
    EXPECT_EQ(duringBarrier.load(), 0);
    std::lock_guard lock(m);
    ASSERT_EQ(log.size(), size_t(2 * kReaders + 1));
    // The eight "before" entries should fill indexes 0 to 7, which puts the barrier at index 8.
    // Order within either group of readers is left open.
    auto barrierAt = std::find(log.begin(), log.end(), "barrier") - log.begin();
    EXPECT_EQ(barrierAt, kReaders);
    EXPECT_EQ(std::count(log.begin(), log.begin() + barrierAt, "before"), kReaders);
}

TEST(DispatchQueue, SyncRunsOnTheCallerInTurnAndNests) {
    auto outer = DispatchQueue::create("org.tovaran.test.outer");
    auto inner = DispatchQueue::create("org.tovaran.test.inner");
    std::vector<std::string> labels;
    std::atomic<bool> queuedRan{false};
    DispatchSemaphore release;
    // Holds the outer queue until the releaser thread signals, so the sync call below has earlier
    // work to wait for.
    outer->async([&] { release.wait(kTimeout); queuedRan = true; });
    std::thread releaser([&] { release.signal(); });
    outer->sync([&] {
        // Queued earlier work has ended before sync work starts.
        labels.push_back(queuedRan ? "after-queued" : "too-early");
        labels.push_back(DispatchQueue::currentLabel());
        // Blocks the outer queue's work while the inner queue runs this; the label pushed next
        // shows that the outer queue is current again afterwards.
        inner->sync([&] { labels.push_back(DispatchQueue::currentLabel()); });
        labels.push_back(DispatchQueue::currentLabel());
    });
    releaser.join();
    EXPECT_EQ(labels, (std::vector<std::string>{"after-queued", "org.tovaran.test.outer", "org.tovaran.test.inner",
                                                "org.tovaran.test.outer"}));
    EXPECT_EQ(DispatchQueue::currentLabel(), DispatchQueue::main()->label());

    // Sync onto the main queue from another thread waits for the main loop.
    std::atomic<bool> onMain{false}, returned{false};
    // Needs a thread of its own, since sync onto the main queue from the main thread ends the
    // process, as the death test below checks.
    std::thread caller([&] {
        DispatchQueue::main()->sync([&] { onMain = RunLoop::isMainThread(); });
        returned = true;
    });
    // The loop has to run before the join: joining first would block the main thread while the
    // caller waits for that same thread to serve the queue.
    ASSERT_TRUE(runMainUntil([&] { return returned.load(); }));
    caller.join();
    EXPECT_TRUE(onMain);
}

TEST(DispatchQueueDeathTest, SyncOntoTheQueueRunningTheCallerEndsTheProcess) {
    // The threadsafe style runs the test program anew for each death statement instead of going on
    // from a plain fork, which matters once pool threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto queue = DispatchQueue::create("org.tovaran.test.self");
            queue->sync([&] { queue->sync([] {}); });
        },
        "org.tovaran.test.self");
    EXPECT_DEATH(DispatchQueue::main()->sync([] {}), "main queue");
}

TEST(DispatchQueue, MainQueueIsDrainedByTheMainRunLoopInCommonModes) {
    std::vector<std::string> ran;
    std::thread poster([&] {
        DispatchQueue::main()->async([&] {
            ran.push_back(RunLoop::isMainThread() ? DispatchQueue::currentLabel() : "off-main");
        });
    });
    // After the join the item is surely queued, so the empty check that follows can't pass merely
    // because the poster was late.
    poster.join();
    EXPECT_TRUE(ran.empty());  // nothing runs until the loop does
    // A pass in the tracking mode serves it: the main queue is in the common modes.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !ran.empty(); }, kTimeout, kRunLoopTrackingMode));
    EXPECT_EQ(ran, (std::vector<std::string>{DispatchQueue::main()->label()}));
}

// Delays are measured on a clock that moves only by advance(). The first step to 1.0 makes both
// one-second items due, in the order they were queued; the second step to 2.0 releases "two",
// although it was queued first.
TEST(DispatchQueue, AsyncAfterFollowsTheReplaceableClock) {
    auto clock = std::make_shared<ManualClock>();
    Clock::setCurrent(clock);
    std::vector<std::string> fired;
    auto main = DispatchQueue::main();
    main->asyncAfter(2.0, [&] { fired.push_back("two"); });
    main->asyncAfter(1.0, [&] { fired.push_back("one-a"); });
    main->asyncAfter(1.0, [&] { fired.push_back("one-b"); });
    std::atomic<bool> backgroundRan{false};
    // The test keeps no handle to this queue after the statement, yet its delayed item is still
    // expected to run.
    DispatchQueue::create("org.tovaran.test.later")->asyncAfter(1.0, [&] { backgroundRan = true; });

    // With the clock standing still nothing may fire, however long the loop really runs.
    EXPECT_FALSE(runMainUntil([&] { return !fired.empty() || backgroundRan; }, 0.1));
    clock->advance(1.0);
    ASSERT_TRUE(runMainUntil([&] { return fired.size() == 2 && backgroundRan; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"one-a", "one-b"}));
    clock->advance(1.0);
    ASSERT_TRUE(runMainUntil([&] { return fired.size() == 3; }));
    EXPECT_EQ(fired.back(), "two");
    // Puts the default clock back, so later tests don't run on one that stands still.
    Clock::setCurrent(nullptr);
}

TEST(DispatchGroup, NotifiesAndWaitsWhenAllWorkLeft) {
    auto group = DispatchGroup::create();
    EXPECT_TRUE(group->wait(0));  // empty: at once
    auto queue = DispatchQueue::global();
    DispatchSemaphore gate;
    std::atomic<int> done{0};
    // The items hold at the gate, so the group can't become empty before the test opens it.
    for (int i = 0; i < 5; ++i) queue->async(group, [&] { gate.wait(kTimeout); ++done; });
    group->enter();  // work outside any queue counts too
    // Needs no atomic: the notification runs on the main queue, which this same thread drains.
    bool notified = false;
    int doneAtNotify = -1;
    group->notify(DispatchQueue::main(), [&] {
        notified = true;
        doneAtNotify = done.load();
    });
    // Six entries are open at this point, five items and one enter(). The five signals below close
    // five of them, and only leave() closes the last and lets the notification out.
    EXPECT_FALSE(group->wait(0.05));
    for (int i = 0; i < 5; ++i) gate.signal();
    EXPECT_FALSE(runMainUntil([&] { return notified; }, 0.1));  // still entered once
    group->leave();
    EXPECT_TRUE(group->wait(kTimeout));
    ASSERT_TRUE(runMainUntil([&] { return notified; }));
    EXPECT_EQ(doneAtNotify, 5);

    // Notify on an empty group runs at once (on its queue); a stray leave is reported.
    bool immediate = false;
    group->notify(DispatchQueue::main(), [&] { immediate = true; });
    EXPECT_TRUE(runMainUntil([&] { return immediate; }));
    std::vector<std::string> logged;
    // The sink writes to a local vector, so it has to be taken out again before that vector goes
    // away.
    setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    group->leave();
    setLogSink(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    // The stray leave must not upset the count: the group still reads as empty.
    EXPECT_TRUE(group->wait(0));
}

TEST(DispatchSemaphore, CountsAndTimesOut) {
    DispatchSemaphore empty(0);
    EXPECT_FALSE(empty.wait(0.02));
    // The result says whether a waiter was woken, but the signal is kept either way, so the
    // wait(0) below succeeds at once.
    EXPECT_FALSE(empty.signal());  // nobody waiting
    EXPECT_TRUE(empty.wait(0));

    // A semaphore of two admits two at a time.
    DispatchSemaphore slots(2);
    Overlap overlap;
    auto group = DispatchGroup::create();
    for (int i = 0; i < 16; ++i) {
        DispatchQueue::global()->async(group, [&] {
            ASSERT_TRUE(slots.wait(kTimeout));
            overlap.enter();
            // Gives other threads a chance to enter while this one is inside, so that a semaphore
            // admitting too many is more likely to show.
            std::this_thread::yield();
            overlap.leave();
            slots.signal();
        });
    }
    ASSERT_TRUE(group->wait(kTimeout));
    // An upper bound only, since scheduling may never bring two items together.
    EXPECT_LE(overlap.most.load(), 2);
}

TEST(Dispatch, OnceRunsOnceForConcurrentCallers) {
    DispatchOnceFlag flag;
    std::atomic<int> calls{0};
    std::atomic<int> sawResult{0};
    // A plain int on purpose: reading it without a race relies on dispatchOnce holding the other
    // callers back until the first call has ended.
    int value = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            dispatchOnce(flag, [&] {
                ++calls;
                value = 42;
            });
            if (value == 42) ++sawResult;  // the first call has ended for everyone
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sawResult.load(), 8);
}

TEST(Dispatch, GlobalWorkSharesASmallPool) {
    // Stand-in workers left by earlier tests may still be around: count what
    // this work adds to the process.
    auto threadsInProcess = [] {
        // Linux lists one directory entry per live thread here, so the distance is the thread
        // count.
        return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                 std::filesystem::directory_iterator()));
    };
    // The thread sanitizer starts a thread of its own with the process's first
    // new thread: one started and ended here brings it in before the count.
    std::thread([] {}).join();
    int before = threadsInProcess();
    std::mutex m;
    std::set<std::thread::id> threads;
    auto group = DispatchGroup::create();
    for (int i = 0; i < 500; ++i) {
        // Odd items go to the high priority and even ones to the low, 250 each, and both together
        // must stay within one pool's limit.
        DispatchQueue::global(i % 2 ? DispatchQueuePriority::High : DispatchQueuePriority::Low)->async(group, [&] {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        });
    }
    ASSERT_TRUE(group->wait(kTimeout));
    EXPECT_LE(threadsInProcess(), before + poolSize());
    // Workers that were alive before the count may also take items, so they are part of the bound:
    // with 3 threads before and a pool of 8, up to 11 distinct ids are accepted.
    EXPECT_LE(int(threads.size()), before + poolSize());
}

TEST(Dispatch, BlockedWorkersDoNotStarveQueuedWork) {
    // Twice as many items as the pool has workers, each waiting until all have
    // started: they all end only if blocked workers make room for more.
    const int items = 2 * poolSize();
    std::atomic<int> started{0};
    DispatchSemaphore allStarted;
    auto group = DispatchGroup::create();
    for (int i = 0; i < items; ++i) {
        DispatchQueue::global()->async(group, [&] {
            // Each increment gives a different value, so exactly one item sees the full count. It
            // signals once per item, itself included, as it waits below too.
            if (++started == items) {
                for (int k = 0; k < items; ++k) allStarted.signal();
            }
            allStarted.wait(kTimeout);
        });
    }
    EXPECT_TRUE(group->wait(kTimeout));
    EXPECT_EQ(started.load(), items);
}

TEST(Dispatch, WorkQueuedByAJobThatStaysBusyRunsBesideIt) {
    // A job that queues work for another queue and then keeps its worker
    // busy (spinning, or waiting in a way the pool may not know of) still sees
    // that work run on another worker.
    enum class Busy { Spinning, StandInSemaphore, ConditionVariable };
    for (Busy busy : {Busy::Spinning, Busy::StandInSemaphore, Busy::ConditionVariable}) {
        SCOPED_TRACE(int(busy));
        auto target = DispatchQueue::create("org.tovaran.test.next");
        std::atomic<bool> ran{false};
        std::atomic<bool> sawIt{false};
        DispatchSemaphore semaphore;
        std::mutex mutex;
        std::condition_variable changed;
        auto group = DispatchGroup::create();
        DispatchQueue::global()->async(group, [&] {
            // Joins the group while the outer item is still in it, so the count can't reach zero
            // in between and the wait below covers both items and the locals they use.
            target->async(group, [&] {
                // Setting ran under the mutex keeps the condition variable case from missing the
                // wakeup between its check and its sleep.
                std::lock_guard lock(mutex);
                ran = true;
                changed.notify_all();
                semaphore.signal();
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(kTimeout));
            switch (busy) {
                case Busy::Spinning:
                    // Makes no blocking call, so the pool gets no hint from this worker; the
                    // deadline ends the spin if the queued work never runs.
                    while (!ran && std::chrono::steady_clock::now() < deadline) {
                    }
                    sawIt = ran.load();
                    break;
                case Busy::StandInSemaphore:
                    sawIt = semaphore.wait(kTimeout);
                    break;
                case Busy::ConditionVariable: {
                    std::unique_lock lock(mutex);
                    sawIt = changed.wait_until(lock, deadline, [&] { return ran.load(); });
                    break;
                }
            }
        });
        ASSERT_TRUE(group->wait(kTimeout));
        EXPECT_TRUE(sawIt);
    }
}

TEST(DispatchQueue, QueueLetGoWhileBusyFinishesItsWorkThenGoesAway) {
    std::weak_ptr<DispatchQueue> weak;
    std::atomic<int> ran{0};
    {
        auto queue = DispatchQueue::create("org.tovaran.test.transient");
        weak = queue;
        // The closure captures only the counter and not the queue, so it doesn't itself keep the
        // queue alive after the handle is dropped.
        for (int i = 0; i < 20; ++i) queue->async([&] { ++ran; });
    }
    // Both conditions are polled together because the last reference may go a little after the
    // twentieth item has counted.
    ASSERT_TRUE(runMainUntil([&] { return ran.load() == 20 && weak.expired(); }));
}

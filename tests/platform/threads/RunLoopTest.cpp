#include "platform/threads/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/threads/Timer.h"
#include "tests/platform/threads/ThreadsTestSupport.h"

using namespace platform;

namespace {

using threadstest::kTimeout;
using threadstest::runMainUntil;

// Installs a manual clock for one test and restores the system clock after it.
class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>(Date{1000});
        Clock::setCurrent(clock);
    }
    void TearDown() override { Clock::setCurrent(nullptr); }

    // One pass over what is due now, without waiting.
    void drain() {
        auto loop = RunLoop::current();
        while (loop->runMode(kRunLoopDefaultMode, Date::now())) {
        }
    }

    std::shared_ptr<ManualClock> clock;
};

}  // namespace

TEST(RunLoop, MainThreadIsTheInitialThreadAndOwnsTheMainLoop) {
    EXPECT_TRUE(RunLoop::isMainThread());
    EXPECT_TRUE(RunLoop::markMainThread());  // already the main thread: stays so
    auto main = RunLoop::main();
    EXPECT_EQ(RunLoop::current(), main);
    EXPECT_TRUE(main->isCurrent());
    EXPECT_TRUE(main->isMain());

    std::shared_ptr<RunLoop> seenMain, seenCurrent;
    bool otherIsMain = true, otherMarked = true;
    std::thread([&] {
        otherIsMain = RunLoop::isMainThread();
        otherMarked = RunLoop::markMainThread();  // too late: refused
        seenMain = RunLoop::main();
        seenCurrent = RunLoop::current();
    }).join();
    EXPECT_FALSE(otherIsMain);
    EXPECT_FALSE(otherMarked);
    EXPECT_EQ(seenMain, main);
    EXPECT_NE(seenCurrent, main);
    EXPECT_FALSE(seenCurrent->isCurrent());
}

TEST(RunLoop, PerformsFromManyThreadsRunOnTheLoopThreadInPostingOrder) {
    auto loop = RunLoop::current();
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offThread{0};
    int total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                loop->perform([&, t, i] {
                    if (!RunLoop::isMainThread()) ++offThread;
                    seen[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    ASSERT_TRUE(runMainUntil([&] { return total == kThreads * kEach; }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(offThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(RunLoop, WorkRunsOnlyInItsModes) {
    auto loop = RunLoop::current();
    loop->addCommonMode("CustomCommonMode");
    std::vector<std::string> ran;
    loop->perform([&] { ran.push_back("default"); }, {kRunLoopDefaultMode});
    loop->perform([&] { ran.push_back("tracking"); }, {kRunLoopTrackingMode});
    loop->perform([&] { ran.push_back("common"); }, {kRunLoopCommonModes});
    loop->perform([&] { ran.push_back("private"); }, {"PrivateMode"});

    EXPECT_TRUE(loop->runMode(kRunLoopTrackingMode, Date::now()));
    EXPECT_EQ(ran, (std::vector<std::string>{"tracking", "common"}));
    ran.clear();
    loop->perform([&] { ran.push_back("common2"); });  // common modes by default
    EXPECT_TRUE(loop->runMode("CustomCommonMode", Date::now()));
    EXPECT_EQ(ran, (std::vector<std::string>{"common2"}));
    ran.clear();
    EXPECT_TRUE(loop->runMode(kRunLoopDefaultMode, Date::now()));
    EXPECT_EQ(ran, (std::vector<std::string>{"default"}));
    ran.clear();
    // Nothing left for the default mode: the pass ends at its date, empty-handed.
    EXPECT_FALSE(loop->runMode(kRunLoopDefaultMode, Date::now().addingTimeInterval(0.01)));
    EXPECT_TRUE(ran.empty());

    auto modes = loop->allModes();
    for (const char* m : {kRunLoopDefaultMode, kRunLoopTrackingMode, "CustomCommonMode", "PrivateMode"})
        EXPECT_NE(std::find(modes.begin(), modes.end(), m), modes.end()) << m;
    EXPECT_TRUE(loop->runMode("PrivateMode", Date::now()));
    EXPECT_EQ(ran, (std::vector<std::string>{"private"}));
}

TEST(RunLoop, NestedRunKeepsTheOrderOfQueuedWork) {
    auto loop = RunLoop::current();
    std::vector<int> order;
    std::string modeInside;
    loop->perform([&] {
        order.push_back(1);
        // A nested run in another mode, as touch tracking does, serves common work.
        loop->runMode(kRunLoopTrackingMode, Date::now());
        modeInside = loop->currentMode();
    });
    loop->perform([&] { order.push_back(2); });
    loop->perform([&] { order.push_back(3); });
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(modeInside, kRunLoopDefaultMode);
    EXPECT_EQ(loop->currentMode(), "");
}

TEST(RunLoop, StopEndsRunFromAnotherThread) {
    std::shared_ptr<RunLoop> loop;
    std::atomic<bool> running{false}, returned{false};
    std::thread worker([&] {
        auto mine = RunLoop::current();
        mine->perform([&] { running = true; });
        std::atomic_store(&loop, mine);
        mine->run();
        returned = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return running.load(); }));
    std::atomic_load(&loop)->stop();
    worker.join();
    EXPECT_TRUE(returned);

    // A stop that comes before the run ends that run at once.
    auto main = RunLoop::current();
    main->stop();
    main->run();
    SUCCEED();
}

TEST(RunLoop, RunUntilTimesOutInRealTimeUnderAManualClock) {
    Clock::setCurrent(std::make_shared<ManualClock>());
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runMainUntil([] { return false; }, 0.2));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Clock::setCurrent(nullptr);
    EXPECT_GE(elapsed, 0.19);
    EXPECT_LT(elapsed, 10.0);

    // A condition changed by another thread without posting is still noticed.
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(runMainUntil([&] { return flag.load(); }));
    setter.join();
}

TEST_F(ManualClockTest, TimersFireWhenDueInScheduleOrder) {
    auto loop = RunLoop::current();
    std::vector<std::string> fired;
    struct Planned {
        const char* name;
        double interval;
    };
    // Three share a due time; they fire in the order they were scheduled.
    const Planned planned[] = {{"b1", 2.0}, {"a", 1.0}, {"b2", 2.0}, {"c", 3.0}, {"b3", 2.0}};
    std::vector<std::shared_ptr<Timer>> timers;
    for (const auto& s : planned) {
        timers.push_back(Timer::create(s.interval, false, [&, name = s.name](Timer&) { fired.push_back(name); }));
        loop->addTimer(timers.back(), kRunLoopDefaultMode);
    }
    drain();
    EXPECT_TRUE(fired.empty());
    clock->advance(0.999);
    drain();
    EXPECT_TRUE(fired.empty());
    clock->advance(0.001);
    drain();
    EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
    clock->advance(5);
    drain();
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b1", "b2", "b3", "c"}));
    for (auto& t : timers) EXPECT_FALSE(t->isValid());
}

TEST_F(ManualClockTest, RepeatingTimerKeepsItsRateAndSkipsMissedFires) {
    int fires = 0;
    auto timer = Timer::scheduledTimer(1.0, true, [&](Timer&) { ++fires; });
    Date start = Date::now();
    EXPECT_EQ(timer->fireDate(), start.addingTimeInterval(1.0));

    clock->advance(1.0);
    drain();
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(timer->fireDate(), start.addingTimeInterval(2.0));  // on its grid, no drift

    // The loop was away for 3.5 intervals: one fire, next one interval from now.
    clock->advance(3.5);
    drain();
    EXPECT_EQ(fires, 2);
    EXPECT_EQ(timer->fireDate(), Date::now().addingTimeInterval(1.0));

    timer->fire();  // by hand: calls the callback, keeps the schedule
    EXPECT_EQ(fires, 3);
    EXPECT_TRUE(timer->isValid());
    EXPECT_EQ(timer->fireDate(), Date::now().addingTimeInterval(1.0));

    timer->invalidate();
    clock->advance(10);
    drain();
    timer->fire();
    EXPECT_EQ(fires, 3);
}

TEST_F(ManualClockTest, TimerCallbackSeesUserInfoAndMayInvalidateOrReschedule) {
    std::vector<std::string> seen;
    int repeats = 0;
    auto repeating = Timer::scheduledTimer(1.0, Value::dictionary({{"image", "pic"}}), true, [&](Timer& t) {
        seen.push_back(t.userInfo()["image"].stringValue());
        if (++repeats == 2) t.invalidate();
    });
    auto oneShot = Timer::scheduledTimer(5.0, false, [&](Timer&) { seen.push_back("oneShot"); });
    oneShot->setFireDate(Date::now().addingTimeInterval(0.5));  // earlier than planned

    clock->advance(0.5);
    drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"oneShot"}));
    EXPECT_FALSE(oneShot->isValid());
    for (int i = 0; i < 4; ++i) {
        clock->advance(1.0);
        drain();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"oneShot", "pic", "pic"}));
    EXPECT_FALSE(repeating->isValid());
}

TEST_F(ManualClockTest, TimerCallbackMayRunTheLoopNested) {
    // The outer timer stays due throughout its own callback: a nested run must
    // not fire it again, and must serve the other timers.
    int outerFires = 0;
    bool innerFired = false;
    bool nestedFoundMore = true;
    Timer::scheduledTimer(1.0, false, [&](Timer&) {
        ++outerFires;
        Timer::scheduledTimer(0.5, false, [&](Timer&) { innerFired = true; });
        clock->advance(0.5);
        EXPECT_TRUE(RunLoop::current()->runMode(kRunLoopDefaultMode, Date::now()));
        nestedFoundMore = RunLoop::current()->runMode(kRunLoopDefaultMode, Date::now());
    });
    clock->advance(1.0);
    drain();
    EXPECT_EQ(outerFires, 1);
    EXPECT_TRUE(innerFired);
    EXPECT_FALSE(nestedFoundMore);
}

TEST_F(ManualClockTest, TimersFireOnlyInTheirModes) {
    auto loop = RunLoop::current();
    std::vector<std::string> fired;
    auto inDefault = Timer::create(1.0, false, [&](Timer&) { fired.push_back("default"); });
    auto inCommon = Timer::create(1.0, false, [&](Timer&) { fired.push_back("common"); });
    loop->addTimer(inDefault, kRunLoopDefaultMode);
    loop->addTimer(inCommon, kRunLoopCommonModes);
    clock->advance(1.0);
    while (loop->runMode(kRunLoopTrackingMode, Date::now())) {
    }
    EXPECT_EQ(fired, (std::vector<std::string>{"common"}));
    drain();
    EXPECT_EQ(fired, (std::vector<std::string>{"common", "default"}));

    // A timer belongs to one run loop.
    std::shared_ptr<RunLoop> other;
    std::thread([&] { other = RunLoop::current(); }).join();
    auto timer = Timer::create(1.0, false, [&](Timer&) { fired.push_back("mine"); });
    std::vector<std::string> logged;
    setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    loop->addTimer(timer);
    other->addTimer(timer);
    setLogSink(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("one run loop"), std::string::npos);
    clock->advance(1.0);
    drain();
    EXPECT_EQ(fired.back(), "mine");
}

TEST_F(ManualClockTest, RunUntilDateServesTimersUntilTheDate) {
    // The launch hold: a one-second timer, and the loop run until a date one
    // second ahead as long as the timer hasn't fired.
    bool done = false;
    auto timer = Timer::scheduledTimer(1.0, false, [&](Timer&) { done = true; });
    RunLoop::current()->perform([&] { clock->advance(1.0); });
    int rounds = 0;
    while (!done && rounds < 5) {
        RunLoop::current()->runUntilDate(Date::now().addingTimeInterval(1.0));
        ++rounds;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(rounds, 1);
}

TEST_F(ManualClockTest, DelayedPerformsCanBeCancelledByTargetAndSelector) {
    int a = 0, b = 0;
    std::vector<std::string> ran;
    performAfterDelay(&a, [&] { ran.push_back("a.timeout"); }, 5.0, "onTimeout");
    performAfterDelay(&a, [&] { ran.push_back("a.other"); }, 5.0, "other");
    performAfterDelay(&b, [&] { ran.push_back("b.timeout"); }, 5.0, "onTimeout");
    performAfterDelay(&b, [&] { ran.push_back("b.early"); }, 1.0);

    clock->advance(1.0);
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"b.early"}));
    cancelPreviousPerformRequests(&a, "onTimeout");
    cancelPreviousPerformRequests(&b);
    clock->advance(4.0);
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"b.early", "a.other"}));
}

TEST(RunLoop, PerformOnMainThreadWaitsOrQueues) {
    // From the main thread: waiting runs inline, not waiting queues.
    std::vector<int> order;
    performOnMainThread([&] { order.push_back(1); }, false);
    performOnMainThread([&] { order.push_back(2); }, true);
    EXPECT_EQ(order, (std::vector<int>{2}));
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));

    // From another thread: the caller blocks until the main loop ran it.
    std::atomic<bool> ranOnMain{false}, callerReturned{false};
    std::thread caller([&] {
        performOnMainThread([&] { ranOnMain = RunLoop::isMainThread(); }, true);
        callerReturned = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return callerReturned.load(); }));
    caller.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(RunLoop, ThreadWithItsOwnLoopServesPerformsUntilStopped) {
    // The shape of a dedicated network thread: a named thread running its loop
    // for ever, receiving work from other threads, waiting or not.
    std::shared_ptr<RunLoop> loop;
    std::atomic<bool> ready{false};
    std::thread network([&] {
        setCurrentThreadName("RelayKit");
        std::atomic_store(&loop, RunLoop::current());
        ready = true;
        RunLoop::current()->run();
    });
    ASSERT_TRUE(runMainUntil([&] { return ready.load(); }));
    auto target = std::atomic_load(&loop);
    std::string name;
    performOnRunLoop(target, [&] { name = currentThreadName(); }, true);
    EXPECT_EQ(name, "RelayKit");
    std::atomic<int> count{0};
    for (int i = 0; i < 10; ++i) performOnRunLoop(target, [&] { ++count; }, false, {kRunLoopCommonModes});
    performOnRunLoop(target, [&] { target->stop(); }, false);
    network.join();
    EXPECT_EQ(count.load(), 10);
}

// A batch queues its work at once and in order with the loop's other work,
// and wakes a loop that sleeps (with nothing timed to wake it) when it ends;
// work performed directly meanwhile is not held back by it.
TEST(RunLoop, AWakeBatchWakesASleepingLoopOnceItEndsAndKeepsTheOrder) {
    std::shared_ptr<RunLoop> loop;
    std::atomic<bool> ready{false};
    std::thread sleeper([&] {
        std::atomic_store(&loop, RunLoop::current());
        ready = true;
        RunLoop::current()->run();
    });
    ASSERT_TRUE(runMainUntil([&] { return ready.load(); }));
    auto target = std::atomic_load(&loop);

    std::mutex mutex;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            ran.push_back(what);
        };
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return ran.size();
    };
    {
        RunLoop::WakeBatch batch;
        EXPECT_EQ(RunLoop::WakeBatch::current(), &batch);
        batch.perform(target, note("batched 1"), {kRunLoopCommonModes});
        // A direct perform wakes the loop at once, after what the batch queued before it.
        target->perform(note("direct"));
        ASSERT_TRUE(runMainUntil([&] { return count() == 2; }));
        {
            RunLoop::WakeBatch inner;
            EXPECT_EQ(RunLoop::WakeBatch::current(), &inner);
            inner.perform(target, note("inner"), {kRunLoopDefaultMode});
        }
        EXPECT_EQ(RunLoop::WakeBatch::current(), &batch);
        ASSERT_TRUE(runMainUntil([&] { return count() == 3; }));
        batch.perform(target, note("batched 2"), {kRunLoopCommonModes});
        batch.perform(target, note("batched 3"), {kRunLoopCommonModes});
    }
    EXPECT_EQ(RunLoop::WakeBatch::current(), nullptr);
    // The loop waits without a time limit: only the batch's end wakes it.
    ASSERT_TRUE(runMainUntil([&] { return count() == 5; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ran, (std::vector<std::string>{"batched 1", "direct", "inner", "batched 2", "batched 3"}));
    }
    target->perform([&] { target->stop(); });
    sleeper.join();
}

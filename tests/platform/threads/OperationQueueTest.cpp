/*
 * Checks how an operation queue starts, orders, limits and lets go of its operations, and how
 * operations announce their state to it. Tests usually suspend the queue or hold operations open,
 * arrange the situation, then release it and compare the recorded events. Work may run on other
 * threads, so shared records use atomics or a lock, and effects that can lag behind an operation's
 * end are polled with runMainUntil, which also keeps the main loop running. Two helper operations
 * stay unfinished after start() returns: one ends through finish(), the other keeps its own state
 * and announces the changes itself.
 */
#include "platform/threads/OperationQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/threads/ThreadsTestSupport.h"

using namespace platform;

namespace {

using threadstest::kTimeout;
using threadstest::runMainUntil;

// A thread-safe list of event names.
struct Events {
    std::mutex m;
    std::vector<std::string> list;
    void add(std::string s) {
        std::lock_guard lock(m);
        list.push_back(std::move(s));
    }
    // Returns a copy, so callers can compare the list after the lock is released.
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return list;
    }
};

// Finishes later, when told to: stays executing after start() returns.
class LaterOperation : public Operation {
public:
    bool isAsynchronous() const override { return true; }
    // Only signals that it has begun. Returning from here doesn't end the operation; it stays
    // executing until complete() is called.
    void main() override { started.signal(); }
    void complete() { finish(); }
    DispatchSemaphore started;
};

// Keeps its own state and announces it itself, the way a request operation
// with ready, executing, paused and finished states does.
class StatefulOperation : public Operation {
public:
    enum State { Paused = -1, Ready = 1, Executing = 2, Finished = 3 };

    bool isAsynchronous() const override { return true; }
    // Both parts must hold: its own state and the base class's readiness, which covers unfinished
    // dependencies.
    bool isReady() const override { return state_ == Ready && Operation::isReady(); }
    bool isExecuting() const override { return state_ == Executing; }
    bool isFinished() const override { return state_ == Finished; }
    // Replaces the base start(), so nothing finishes the operation when this returns. The lock
    // spans the check and the change, so a pause() from another thread can't slip between them. If
    // the operation isn't ready, the call does nothing.
    void start() override {
        std::lock_guard lock(lock_);
        if (isReady()) setState(Executing);
    }
    void pause() { setState(Paused); }
    void resume() { setState(Ready); }
    void finishNow() { setState(Finished); }

private:
    static std::string_view keyOf(State s) {
        switch (s) {
            case Paused: return "isPaused";
            case Ready: return kOperationIsReadyKey;
            case Executing: return kOperationIsExecutingKey;
            case Finished: return kOperationIsFinishedKey;
        }
        return "state";
    }
    // The announcements nest around the change: new key, old key, change, old key, new key.
    // Resuming gives will isReady, will isPaused, did isPaused, did isReady. state_ changes in the
    // middle, so observers told "did" already read the new state.
    void setState(State next) {
        std::lock_guard lock(lock_);
        State old = state_;
        willChangeValueForKey(keyOf(next));
        willChangeValueForKey(keyOf(old));
        state_ = next;
        didChangeValueForKey(keyOf(old));
        didChangeValueForKey(keyOf(next));
    }

    // Recursive because start() holds it while calling setState(), which takes it again, and
    // because observers are told under it and may call back into the operation on the same thread.
    std::recursive_mutex lock_;
    // Atomic because the state queries read it without taking the lock.
    std::atomic<State> state_{Ready};
};

}  // namespace

TEST(OperationQueue, HonoursMaxConcurrentOperationCount) {
    for (int64_t limit : {1, 2, 3}) {
        auto queue = std::make_shared<OperationQueue>("limited");
        queue->setMaxConcurrentOperationCount(limit);
        std::atomic<int> running{0}, most{0}, started{0};
        DispatchSemaphore release;
        constexpr int kOps = 8;
        for (int i = 0; i < kOps; ++i) {
            queue->addOperationWithBlock([&] {
                int n = ++running;
                int seen = most.load();
                // Raises the maximum without a lock. If another thread changed most first, the
                // failed exchange reloads seen and the test repeats: with n = 2 and most already
                // 3, the loop ends and leaves 3 in place.
                while (n > seen && !most.compare_exchange_weak(seen, n)) {
                }
                ++started;
                // Keeps the slot occupied, so the number started can settle at the limit before
                // anything is released.
                release.wait(kTimeout);
                --running;
            });
        }
        ASSERT_TRUE(runMainUntil([&] { return started.load() == limit; })) << limit;
        EXPECT_EQ(queue->operationCount(), kOps);
        // One signal per operation, including those not started yet; they find their signal
        // waiting when they reach the semaphore.
        for (int i = 0; i < kOps; ++i) release.signal();
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(queue->operationCount(), 0);
        EXPECT_EQ(started.load(), kOps);
        EXPECT_EQ(most.load(), limit) << limit;
    }
}

TEST(OperationQueue, DependenciesOrderWorkAcrossQueues) {
    auto first = std::make_shared<OperationQueue>();
    auto second = std::make_shared<OperationQueue>();
    Events events;
    auto a = BlockOperation::create([&] { events.add("a"); });
    auto b = BlockOperation::create([&] { events.add("b"); });
    auto c = BlockOperation::create([&] { events.add("c"); });
    c->addDependency(a);
    c->addDependency(b);
    b->addDependency(a);
    EXPECT_FALSE(c->isReady());
    EXPECT_EQ(c->dependencies().size(), 2u);

    // Holding back a alone must stall everything: b waits for a, and c waits for both, although
    // their own queue isn't suspended.
    first->setSuspended(true);
    second->addOperation(c);  // waits on work of the other queue
    second->addOperation(b);
    first->addOperation(a);
    EXPECT_FALSE(runMainUntil([&] { return !events.get().empty(); }, 0.1));
    first->setSuspended(false);
    ASSERT_TRUE(c->waitUntilFinished(kTimeout));
    // c was added before b, so this order comes from the dependencies and not from the order of
    // adding.
    EXPECT_EQ(events.get(), (std::vector<std::string>{"a", "b", "c"}));

    // A dependency removed no longer holds the operation back.
    auto blocker = BlockOperation::create([] {});
    auto held = BlockOperation::create([] {});
    held->addDependency(blocker);
    second->addOperation(held);
    // The blocker is never started, so held can finish only if the queue notices that removing the
    // dependency made it ready.
    held->removeDependency(blocker);
    EXPECT_TRUE(held->waitUntilFinished(kTimeout));
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunning) {
    auto queue = std::make_shared<OperationQueue>();
    queue->setSuspended(true);
    Events events;
    auto cancelled = BlockOperation::create([&] { events.add("cancelled ran"); });
    auto dependent = BlockOperation::create([&] { events.add("dependent ran"); });
    dependent->addDependency(cancelled);  // a cancelled dependency still counts as done
    std::atomic<bool> completed{false};
    cancelled->setCompletionBlock([&] { completed = true; });
    // The queue is suspended, so this call has to return without waiting for the operations to
    // finish.
    queue->addOperations({cancelled, dependent}, false);
    cancelled->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
    // Cancelling makes the operation ready but doesn't finish it. It finishes once the resumed
    // queue takes it up and skips its block.
    EXPECT_TRUE(cancelled->isReady());
    EXPECT_FALSE(cancelled->isFinished());
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_EQ(events.get(), (std::vector<std::string>{"dependent ran"}));
    // The completion block runs for a cancelled operation too, but possibly after the wait above
    // has returned, so it is polled.
    ASSERT_TRUE(runMainUntil([&] { return completed.load(); }));

    // cancelAllOperations reaches what hasn't started; a finished one stays uncancelled.
    queue->setSuspended(true);
    auto pending = BlockOperation::create([&] { events.add("pending ran"); });
    queue->addOperation(pending);
    queue->cancelAllOperations();
    queue->setSuspended(false);
    EXPECT_TRUE(pending->waitUntilFinished(kTimeout));
    EXPECT_TRUE(pending->isCancelled());
    dependent->cancel();
    EXPECT_FALSE(dependent->isCancelled());
    EXPECT_EQ(events.get().size(), 1u);
}

TEST(OperationQueue, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
    auto queue = std::make_shared<OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    auto later = std::make_shared<LaterOperation>();
    std::atomic<bool> nextRan{false};
    std::atomic<bool> completed{false};
    later->setCompletionBlock([&] { completed = true; });
    queue->addOperation(later);
    queue->addOperationWithBlock([&] { nextRan = true; });
    ASSERT_TRUE(later->started.wait(kTimeout));
    EXPECT_TRUE(later->isExecuting());
    // Its start() has returned, but it is still executing: the next one waits.
    EXPECT_FALSE(runMainUntil([&] { return nextRan.load(); }, 0.1));
    // The executing operation still counts, together with the one waiting for its slot.
    EXPECT_EQ(queue->operationCount(), 2);
    later->complete();
    EXPECT_TRUE(later->isFinished());
    EXPECT_FALSE(later->isExecuting());
    ASSERT_TRUE(runMainUntil([&] { return nextRan && completed; }));
    queue->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, OperationsAnnouncingTheirOwnStatesAreFollowed) {
    auto queue = std::make_shared<OperationQueue>();
    auto op = std::make_shared<StatefulOperation>();
    Events keys;
    op->addStateObserver([&](Operation&, std::string_view key, bool prior) {
        keys.add(std::string(prior ? "will " : "did ") + std::string(key));
    });
    std::atomic<int> completions{0};
    op->setCompletionBlock([&] { ++completions; });
    op->pause();  // a paused operation isn't ready: the queue leaves it alone
    queue->addOperation(op);
    EXPECT_FALSE(runMainUntil([&] { return op->isExecuting(); }, 0.1));
    op->resume();  // announces readiness; the queue starts it
    ASSERT_TRUE(runMainUntil([&] { return op->isExecuting(); }));
    // isExecuting() can turn true while start() is still announcing. finishNow() needs the same
    // lock, so its announcements come after those of start() and the list below has a fixed order.
    op->finishNow();
    ASSERT_TRUE(op->waitUntilFinished(kTimeout));
    queue->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(runMainUntil([&] { return completions.load() == 1; }));
    EXPECT_EQ(keys.get(), (std::vector<std::string>{
                              "will isPaused", "will isReady", "did isReady", "did isPaused",        // pause
                              "will isReady", "will isPaused", "did isPaused", "did isReady",        // resume
                              "will isExecuting", "will isReady", "did isReady", "did isExecuting",  // start
                              "will isFinished", "will isExecuting", "did isExecuting", "did isFinished",
                          }));
    EXPECT_FALSE(op->completionBlock());  // cleared once it ran
}

// Each announce goes to the observers registered when it began: one removed
// during it (even the observer being told) still hears it, one added during
// it hears only the next. Short lists of observers and longer ones alike.
TEST(OperationQueue, AnnouncesGoToTheObserversRegisteredWhenTheyBegan) {
    for (size_t count : {1u, 2u, 4u, 5u, 9u}) {
        SCOPED_TRACE(count);
        auto op = BlockOperation::create([] {});
        Operation* raw = op.get();
        std::vector<int> heard(count + 1, 0);  // the last one is added during the first announce
        std::vector<uint64_t> tokens;
        bool first = true;
        for (size_t i = 0; i < count; ++i) {
            // Takes i by value because the loop variable is gone when the observer runs, and a raw
            // pointer because an observer owning its operation would keep it alive.
            tokens.push_back(op->addStateObserver([&, i, raw](Operation&, std::string_view, bool) {
                ++heard[i];
                if (i != 0 || !first) return;
                first = false;
                // Evaluated during the first announce, when all tokens are stored, so it names the
                // last observer registered. With a count of 1 that is the observer running this
                // code.
                raw->removeStateObserver(tokens.back());
                raw->addStateObserver([&, count](Operation&, std::string_view, bool) { ++heard[count]; });
            }));
        }
        op->start();  // six announces: executing, executing again, finished
        // The removed observer hears only the first announce and the added one misses only that
        // one: 6 - 1 = 5. For a count of 4 the result is 6, 6, 6, 1, 5.
        std::vector<int> expected(count + 1, 6);
        expected[count - 1] = 1;
        expected[count] = 5;
        EXPECT_EQ(heard, expected);
    }
}

TEST(OperationQueue, MainQueueRunsOnTheMainRunLoop) {
    auto main = OperationQueue::mainQueue();
    EXPECT_EQ(main->maxConcurrentOperationCount(), 1);
    EXPECT_EQ(OperationQueue::currentQueue(), main);
    std::vector<std::string> ran;
    std::thread adder([&] {
        EXPECT_EQ(OperationQueue::currentQueue(), nullptr);
        for (int i = 0; i < 3; ++i) {
            main->addOperationWithBlock([&, i] {
                bool ok = RunLoop::isMainThread() && OperationQueue::currentQueue() == main;
                // ran needs no lock: the blocks run on the main thread, which is also the one that
                // reads it.
                ran.push_back(std::to_string(i) + (ok ? "" : " off main"));
            });
        }
    });
    adder.join();
    ASSERT_TRUE(runMainUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2"}));
    ASSERT_TRUE(runMainUntil([&] { return main->operationCount() == 0; }));
}

TEST(OperationQueue, PriorityPicksAmongReadyOperations) {
    auto queue = std::make_shared<OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    // Suspended while adding, so that all five compete at once; with a limit of 1, the order of
    // running is then the order of choice. Equal priorities keep the order of adding, so normal1
    // precedes normal2.
    queue->setSuspended(true);
    Events events;
    struct Case {
        const char* name;
        OperationQueuePriority priority;
    };
    for (const Case& c : {Case{"low", OperationQueuePriority::Low}, Case{"normal1", OperationQueuePriority::Normal},
                          Case{"veryHigh", OperationQueuePriority::VeryHigh},
                          Case{"normal2", OperationQueuePriority::Normal}, Case{"high", OperationQueuePriority::High}}) {
        // Copies the name pointer, because c no longer exists when the block runs after the loop.
        auto op = BlockOperation::create([&events, name = c.name] {
            events.add(name);
            EXPECT_NE(OperationQueue::currentQueue(), nullptr);
        });
        op->setQueuePriority(c.priority);
        queue->addOperation(op);
    }
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(events.get(), (std::vector<std::string>{"veryHigh", "high", "normal1", "normal2", "low"}));
}

// Operations that finish while the queue never started them (run by hand,
// or ending on their own) leave; the rest still run, in the order added.
TEST(OperationQueue, OperationsFinishedOutsideTheQueueLeaveTheRestInOrder) {
    auto queue = std::make_shared<OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(true);
    Events events;
    auto block = [&](const char* name) { return BlockOperation::create([&events, name] { events.add(name); }); };
    auto first = block("first");
    auto byHand = block("byHand");
    auto endsItself = std::make_shared<StatefulOperation>();
    auto last = block("last");
    for (const std::shared_ptr<Operation>& op : std::vector<std::shared_ptr<Operation>>{first, byHand, endsItself, last})
        queue->addOperation(op);
    // Runs the block on this thread although the queue is suspended, which is why "byHand" comes
    // first in the events.
    byHand->start();
    // Goes from ready straight to finished without executing. Of the four operations added, first
    // and last remain.
    endsItself->finishNow();
    EXPECT_EQ(queue->operationCount(), 2);
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(events.get(), (std::vector<std::string>{"byHand", "first", "last"}));
    // The queue goes on taking work afterwards.
    auto later = block("later");
    queue->addOperation(later);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(events.get().back(), "later");
}

TEST(OperationQueue, QueueLetGoKeepsRunningUntilItsOperationsEnd) {
    std::weak_ptr<OperationQueue> weakQueue;
    std::weak_ptr<BlockOperation> weakOp;
    std::atomic<bool> ran{false};
    {
        auto queue = std::make_shared<OperationQueue>();
        auto op = BlockOperation::create([&] { ran = true; });
        op->addExecutionBlock([] {});
        weakQueue = queue;
        weakOp = op;
        queue->addOperation(op);
    }
    // The scope has dropped the test's own references, so the queue must stay alive for its work
    // and then be freed. If queue and operation kept each other alive, the weak pointers would
    // never expire.
    ASSERT_TRUE(runMainUntil([&] { return ran && weakQueue.expired() && weakOp.expired(); }));
}

// A block operation runs its blocks in the order added, where they are; a
// block added once they run (from one of them, or from another thread at the
// moment the operation starts) is refused and reported, never lost unsaid.
TEST(OperationQueue, BlocksAddedOnceTheBlocksRunAreRefusedNotLost) {
    std::atomic<int> refused{0};
    setLogSink([&](std::string_view line) {
        if (line.find("addExecutionBlock") != std::string_view::npos) ++refused;
    });
    {
        std::vector<int> ran;
        size_t seenFromInside = 0;
        // Created empty, so that its pointer exists before the first block captures it.
        auto op = std::make_shared<BlockOperation>();
        BlockOperation* self = op.get();  // not the shared_ptr: a block holding it would keep op alive
        op->addExecutionBlock([&, self] {
            ran.push_back(1);
            seenFromInside = self->executionBlocks().size();
            self->addExecutionBlock([&] { ran.push_back(99); });
        });
        op->addExecutionBlock([&] { ran.push_back(2); });
        op->start();
        EXPECT_EQ(ran, (std::vector<int>{1, 2}));
        EXPECT_EQ(seenFromInside, 2u);
        EXPECT_EQ(op->executionBlocks().size(), 2u);
        EXPECT_EQ(refused.load(), 1);
    }
    refused = 0;
    constexpr int kAdded = 2000;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ran{0};
        auto op = BlockOperation::create([&] { ++ran; });
        std::atomic<bool> go{false};
        std::thread adder([&] {
            // Spins until the main thread is about to call start(), so that the additions overlap
            // the moment the blocks begin.
            while (!go.load()) {
            }
            for (int i = 0; i < kAdded; ++i) op->addExecutionBlock([&] { ++ran; });
        });
        go = true;
        op->start();
        adder.join();
        // Each added block must have either run or been refused. The 1 is the block given at
        // creation: if 300 additions got in, ran is 301 and refused 1700, and 301 - 1 + 1700 =
        // 2000.
        EXPECT_EQ(ran.load() - 1 + refused.load(), kAdded) << "round " << round;
        refused = 0;
    }
    // The sink refers to the local counter, so it has to be removed before the test returns.
    setLogSink(nullptr);
}

TEST(OperationQueue, MisuseIsReportedAndIgnored) {
    std::vector<std::string> logged;
    setLogSink([&](std::string_view line) { logged.emplace_back(line); });
    auto queue = std::make_shared<OperationQueue>();
    // Keeps the first operation queued, so that adding it again is a duplicate and not the adding
    // of a finished operation.
    queue->setSuspended(true);
    auto op = BlockOperation::create([] {});
    op->setName("twice");
    queue->addOperation(op);
    queue->addOperation(op);           // already queued
    auto done = BlockOperation::create([] {});
    done->start();
    done->start();                     // finished already
    queue->addOperation(done);         // finished: refused
    setLogSink(nullptr);
    // One line for each misuse: the second add, the second start and the add of a finished
    // operation. Only the operation added first is left in the queue.
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(queue->operationCount(), 1);
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
}

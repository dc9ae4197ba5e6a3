// Dispatch queues, groups, semaphores and once-initialisation.
//
// Thread model:
// - The main queue is drained by the main thread's run loop in the common
//   modes; its work runs in order with the run loop's other performs.
// - Global queues are concurrent and share one pool of worker threads, sized
//   from the hardware (at least two). A worker that blocks in one of the
//   waits below (sync, group and semaphore waits, waits for operations, run
//   loop waits) lets the pool start a stand-in, up to a fixed limit, so work
//   queued behind it still runs; code that blocks elsewhere on a worker (a
//   synchronous network call) can say so with a BlockingScope.
// - Queues made with create() run their work on that pool too: a serial queue
//   one item at a time in the order given, a concurrent queue as many at a
//   time as the pool allows. Barrier work on a concurrent queue waits for the
//   work before it to end and runs alone.
// - Queued work holds its queue, so a queue may be let go while work is
//   pending; the queue goes away once it is idle and nobody holds it.
// - sync onto a serial queue from work that queue is running (or onto the
//   main queue from the main thread) would wait for itself forever; it is
//   detected and ends the process with a message naming the queue.
//
// Delays (asyncAfter) are timed by the replaceable clock; the time-outs of
// blocking waits (group, semaphore) are real time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// A wait without limit.
inline constexpr double kDispatchTimeForever = std::numeric_limits<double>::infinity();

enum class DispatchQueuePriority { High, Default, Low, Background };
enum class DispatchQueueAttributes { Serial, Concurrent };

class DispatchGroup;
struct SyncGate;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { Main, Global, Serial, Concurrent };

    // Made by main(), global() and create(); not for direct use.
    DispatchQueue(Kind kind, std::string label, DispatchQueuePriority priority);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    static std::shared_ptr<DispatchQueue> main();
    static std::shared_ptr<DispatchQueue> global(DispatchQueuePriority priority = DispatchQueuePriority::Default);
    static std::shared_ptr<DispatchQueue> create(std::string label,
                                                 DispatchQueueAttributes attributes = DispatchQueueAttributes::Serial,
                                                 DispatchQueuePriority priority = DispatchQueuePriority::Default);

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }
    bool isSerial() const { return kind_ == Kind::Main || kind_ == Kind::Serial; }
    // Whether the calling thread is running work of this queue (for the main
    // queue: whether it is the main thread).
    bool isCurrent() const;

    // The label of the queue whose work the calling thread is running: the
    // innermost one when work of one queue waits in sync for another; the
    // main queue's on the main thread; empty on other threads.
    static std::string currentLabel();

    void async(std::function<void()> work);
    // As a member of the group: the group is entered now and left when the work ends.
    void async(const std::shared_ptr<DispatchGroup>& group, std::function<void()> work);
    // Runs work on the queue and waits for it to end.
    void sync(const std::function<void()>& work);
    // Queues work once `delay` seconds of the replaceable clock have passed.
    void asyncAfter(double delay, std::function<void()> work);
    // On a concurrent queue made with create(), barrier work runs alone: after
    // everything queued before it has ended and before anything queued after
    // it starts. On the other queues it is plain async/sync.
    void barrierAsync(std::function<void()> work);
    void barrierSync(const std::function<void()>& work);

private:
    struct Item {
        std::function<void()> work;
        bool exclusive = false;
        SyncGate* gate = nullptr;  // set for sync work, which runs on the waiting thread
    };
    void enqueue(Item item);
    // Starts what may start now; called with mutex_ held, returns the work to hand over.
    std::vector<Item> takeStartableLocked();
    void startItems(std::vector<Item> items);
    void itemEnded(bool exclusive);
    void syncImpl(const std::function<void()>& work, bool barrier);

    const Kind kind_;
    const std::string label_;
    const DispatchQueuePriority priority_;
    std::mutex mutex_;
    std::deque<Item> items_;
    int running_ = 0;
    bool exclusiveRunning_ = false;
};

// Marks a stretch in which the calling thread blocks. On a worker of the
// shared pool, the pool may start another worker meanwhile; elsewhere it does
// nothing. Scopes nest.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    bool counted_;
};

// A count of pending work, with notification when it drops to zero.
class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
public:
    static std::shared_ptr<DispatchGroup> create() { return std::make_shared<DispatchGroup>(); }

    void enter();
    // An unbalanced leave is reported in the log and ignored.
    void leave();
    // Queues work on the queue once the group is empty (at once when it is now).
    void notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work);
    // Waits until the group is empty; false when the time-out (real seconds) passed first.
    bool wait(double timeoutSeconds = kDispatchTimeForever);

private:
    std::mutex mutex_;
    std::condition_variable emptied_;
    int64_t count_ = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications_;
};

// A counting semaphore.
class DispatchSemaphore {
public:
    explicit DispatchSemaphore(int64_t value = 0) : value_(value) {}
    DispatchSemaphore(const DispatchSemaphore&) = delete;
    DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

    // Adds one; true when that woke a waiting thread.
    bool signal();
    // Takes one, waiting while there is none; false when the time-out (real
    // seconds) passed first.
    bool wait(double timeoutSeconds = kDispatchTimeForever);

private:
    std::mutex mutex_;
    std::condition_variable available_;
    int64_t value_;
    int64_t waiters_ = 0;
};

// Once-initialisation: the first caller runs fn, concurrent callers wait for
// it to end, later callers return at once.
using DispatchOnceFlag = std::once_flag;

template <class Fn>
void dispatchOnce(DispatchOnceFlag& flag, Fn&& fn) {
    std::call_once(flag, std::forward<Fn>(fn));
}

}  // namespace platform

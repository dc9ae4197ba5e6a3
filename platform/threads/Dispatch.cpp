#include "platform/threads/Dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <queue>
#include <thread>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/process/Signals.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/Timer.h"
#include "platform/threads/WorkInFlight.h"

namespace platform {

namespace {

// Queues whose work the calling thread is running, innermost last.
thread_local std::vector<const DispatchQueue*> tQueueStack;
thread_local bool tIsPoolWorker = false;
thread_local int tBlockingDepth = 0;
// Whether the job this worker runs has held a job for it (see
// WorkerPool::submit).
thread_local bool tHolding = false;

struct CurrentQueueScope {
    explicit CurrentQueueScope(const DispatchQueue* queue) { tQueueStack.push_back(queue); }
    ~CurrentQueueScope() { tQueueStack.pop_back(); }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
};

[[noreturn]] void fatal(const std::string& message) {
    log(message);
    std::abort();
}

// Real-time wait limit for a time-out in seconds.
std::chrono::steady_clock::duration realTimeout(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e7)));
}

// A sleeping worker's word: 0 while it sleeps, 1 once it is woken for work.
// The thread waits on the word itself (a futex), so a wake-up is one system
// call for the waker and none beyond the wait's return for the sleeper.
// Words are never freed: a waker may still call the kernel on a word whose
// worker already woke (or exited), and it must stay a word nobody else
// sleeps on for something else.
struct PoolJob;

struct WakeWord {
    std::atomic<uint32_t> value{0};
    PoolJob* held = nullptr;  // the queued job held for this word's worker (under the pool's lock)

    static long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
        static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
        return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
    }
    // Sleeps while the word is 0, until `deadline`: false when it passed.
    bool sleep(std::chrono::steady_clock::time_point deadline) {
        while (value.load(std::memory_order_acquire) == 0) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
            futex(&value, FUTEX_WAIT_PRIVATE, 0, &timeout);
        }
        return true;
    }
    void wake() { futex(&value, FUTEX_WAKE_PRIVATE, 1, nullptr); }
};

// A job of the pool's queue; `holder` is the worker it is held for, if any.
struct PoolJob {
    std::function<void()> work;
    WakeWord* holder = nullptr;
};

thread_local WakeWord* tWord = nullptr;  // a pool worker's own

// The pool of worker threads behind every queue except the main one.
class WorkerPool {
public:
    static WorkerPool& shared() {
        // Leaked on purpose: detached workers use it until the process ends.
        static auto* pool = new WorkerPool;
        return *pool;
    }

    // The first job a worker's job submits is held for that worker: it wakes
    // nobody, and the worker takes it when its job returns, which it mostly
    // is about to (a job hands its result on to the next queue last). A chain
    // of hand-offs between queues so runs on one worker, instead of waking a
    // sleeping one per hop for two system calls and two thread switches. A
    // held job is handed on (a worker woken for it, as a submit would have)
    // when its holder blocks in one of the stand-in's waits, or when the
    // monitor sees a whole tick pass with work queued and none taken. Any
    // worker that looks at the queue may take it meanwhile. A second job the
    // same job submits wakes a worker as usual: a job that fans work out gets
    // its helpers at once.
    void submit(std::function<void()> work, DispatchQueuePriority priority) {
        WakeWord* wake = nullptr;
        bool wakeMonitor = false;
        inFlight_.fetch_add(1);
        {
            std::lock_guard lock(mutex_);
            const bool hold = tIsPoolWorker && tBlockingDepth == 0 && !tHolding;
            auto& q = jobs_[size_t(priority)];
            q.push_back(PoolJob{std::move(work), hold ? tWord : nullptr});
            ++queued_;
            if (hold) {
                // A deque keeps its elements in place as others come and go at its ends.
                tWord->held = &q.back();
                tHolding = true;
                ++held_;
                ++holdsThisTick_;
                wakeMonitor = startTickingLocked();
            } else {
                wake = workerForWantingLocked();
            }
        }
        if (wake) wake->wake();
        if (wakeMonitor) monitorWake_.notify_one();
    }

    void enterBlocking() {
        WakeWord* wake = nullptr;
        {
            std::lock_guard lock(mutex_);
            ++blocked_;
            // The job this worker holds is handed on before it waits.
            releaseOwnHoldLocked();
            wake = workerForWantingLocked();
        }
        if (wake) wake->wake();
    }

    void leaveBlocking() {
        std::lock_guard lock(mutex_);
        --blocked_;
    }

    // Jobs submitted and not yet ended.
    size_t inFlight() const { return inFlight_.load(); }

private:
    static constexpr int kMaxWorkers = 64;
    static constexpr auto kIdleExit = std::chrono::seconds(2);
    static constexpr auto kTick = std::chrono::milliseconds(2);
    static constexpr int kQuietTicks = 50;  // ticks without a held job before the monitor sleeps

    WorkerPool() : target_(int(std::max(2u, std::thread::hardware_concurrency()))) {}

    // Queued jobs that want a worker woken: those not held.
    size_t wantingLocked() const { return queued_ - held_; }

    // The sleeping worker to wake for queued work, marked woken: the caller
    // wakes it outside the lock, so that it does not wake only to wait for
    // the lock. Only a sleeping worker is woken (a busy one looks at the
    // queue before it sleeps), and one at a time: the woken worker wakes the
    // next when work is left once it took its job. A burst of short jobs so
    // wakes only the workers it keeps busy, and the thread that submits pays
    // one wake-up, not one per job. The most recent sleeper goes first: its
    // processor and caches are the warmest.
    WakeWord* takeSleeperLocked() {
        if (wantingLocked() == 0 || sleepers_.empty() || waking_ > 0) return nullptr;
        WakeWord* word = sleepers_.back();
        sleepers_.pop_back();
        ++waking_;
        word->value.store(1, std::memory_order_release);
        return word;
    }

    // Another worker when queued work outnumbers the idle workers and fewer
    // than the target number are doing work (not counting blocked ones).
    void maybeSpawnLocked() {
        if (wantingLocked() <= size_t(idle_)) return;
        if (workers_ - blocked_ >= target_ || workers_ >= kMaxWorkers) return;
        ++workers_;
        WakeWord* word;
        if (spareWords_.empty()) {
            word = new WakeWord;
        } else {
            word = spareWords_.back();
            spareWords_.pop_back();
        }
        std::thread([this, word] { workerLoop(*word); }).detach();
    }

    // A worker for the work that wants one: a new one if the pool may grow,
    // and the sleeping one to wake (outside the lock), if any.
    WakeWord* workerForWantingLocked() {
        maybeSpawnLocked();
        return takeSleeperLocked();
    }

    // Lets a job held for `job.holder` want a worker.
    void unholdLocked(PoolJob& job) {
        job.holder->held = nullptr;
        job.holder = nullptr;
        --held_;
    }

    // Lets the job held for this worker, if still queued, want a worker; the
    // worker's job may hold another one.
    void releaseOwnHoldLocked() {
        tHolding = false;
        if (tWord && tWord->held) unholdLocked(*tWord->held);
    }

    // Lets every held job want a worker.
    void releaseAllHoldsLocked() {
        for (auto& q : jobs_)
            for (auto& job : q)
                if (job.holder) unholdLocked(job);
    }

    void workerLoop(WakeWord& word) {
        tIsPoolWorker = true;
        tWord = &word;
        setCurrentThreadName("dispatch-worker");
        // Its own signal stack, so that a stack overflow here can be handled.
        ensureAlternateSignalStack();
        std::unique_lock lock(mutex_);
        for (;;) {
            std::function<void()> work;
            for (auto& q : jobs_) {
                if (q.empty()) continue;
                if (q.front().holder) unholdLocked(q.front());
                work = std::move(q.front().work);
                q.pop_front();
                break;
            }
            if (work) {
                --queued_;
                ++taken_;
                WakeWord* next = takeSleeperLocked();
                lock.unlock();
                if (next) next->wake();
                work();
                work = nullptr;  // what the job held goes away outside the lock
                // After the job: what it handed on is queued by now.
                inFlight_.fetch_sub(1);
                lock.lock();
                // What it held is this worker's to take now, or any worker's
                // if work of a higher priority came first.
                releaseOwnHoldLocked();
                continue;
            }
            // Out of work: sleep until a submit (or a worker that took a job)
            // wakes this worker. Nothing spins: a wake-up costs a few
            // microseconds of processor time, looking again for work costs
            // what it spins.
            ++idle_;
            word.value.store(0, std::memory_order_relaxed);
            sleepers_.push_back(&word);
            lock.unlock();
            word.sleep(std::chrono::steady_clock::now() + kIdleExit);
            lock.lock();
            --idle_;
            // Woken (the word is set under the lock), or the wait ran out.
            if (word.value.load(std::memory_order_relaxed) != 0) {
                --waking_;
                continue;
            }
            sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &word));
            if (queued_ == 0 && workers_ - blocked_ > target_) {
                --workers_;
                spareWords_.push_back(&word);
                return;
            }
        }
    }

    // The monitor ticks while jobs are being held, and sleeps (until the next
    // hold starts it) once none was for kQuietTicks: a burst of hand-offs
    // pays one wake-up of the monitor, not one per hop. True when the caller
    // must wake it.
    bool startTickingLocked() {
        if (ticking_) return false;
        ticking_ = true;
        if (!monitorStarted_) {
            monitorStarted_ = true;
            std::thread([this] { monitorLoop(); }).detach();
            return false;
        }
        return true;
    }

    void monitorLoop() {
        setCurrentThreadName("dispatch-monitor");
        // Its own signal stack, so that a stack overflow here can be handled.
        ensureAlternateSignalStack();
        std::unique_lock lock(mutex_);
        int quiet = 0;
        for (;;) {
            if (!ticking_) {
                monitorWake_.wait(lock, [&] { return ticking_; });
                quiet = 0;
            }
            const uint64_t taken = taken_;
            holdsThisTick_ = 0;
            monitorWake_.wait_for(lock, kTick);
            // Work queued a whole tick and none taken: a holder has not come
            // back for its job. Every held job wants a worker now, as if
            // submitted without a hold.
            if (queued_ > 0 && taken_ == taken) {
                releaseAllHoldsLocked();
                if (WakeWord* word = workerForWantingLocked()) {
                    lock.unlock();
                    word->wake();
                    lock.lock();
                }
            }
            if (holdsThisTick_ > 0 || held_ > 0) {
                quiet = 0;
            } else if (++quiet >= kQuietTicks) {
                ticking_ = false;
            }
        }
    }

    const int target_;
    std::mutex mutex_;
    std::array<std::deque<PoolJob>, 4> jobs_;  // by priority, highest first
    size_t queued_ = 0;                  // jobs in jobs_
    size_t held_ = 0;                    // of them under a hold
    int workers_ = 0;
    std::atomic<size_t> inFlight_{0};
    int idle_ = 0;
    int waking_ = 0;                     // sleepers woken that have not taken the lock yet
    std::vector<WakeWord*> sleepers_;    // sleeping workers not yet woken, the latest last
    std::vector<WakeWord*> spareWords_;  // of workers that exited
    int blocked_ = 0;
    uint64_t taken_ = 0;                 // jobs taken by workers, ever
    uint64_t holdsThisTick_ = 0;         // holds since the monitor's last tick began
    bool ticking_ = false;               // the monitor ticks (else it waits for monitorWake_)
    bool monitorStarted_ = false;
    std::condition_variable monitorWake_;
};

// One thread that hands delayed work to its queue when it is due.
class DelayedScheduler {
public:
    static DelayedScheduler& shared() {
        static auto* scheduler = new DelayedScheduler;
        return *scheduler;
    }

    void schedule(double delay, std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
        double due = Clock::current()->monotonic() + delay;
        std::lock_guard lock(mutex_);
        entries_.push(Entry{due, nextSeq_++, std::move(queue), std::move(work)});
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        wake_.notify_one();
    }

private:
    struct Entry {
        double due;
        uint64_t seq;
        std::shared_ptr<DispatchQueue> queue;
        std::function<void()> work;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        }
    };

    void loop() {
        setCurrentThreadName("dispatch-timer");
        // Its own signal stack, so that a stack overflow here can be handled.
        ensureAlternateSignalStack();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto clock = Clock::current();
            double now = clock->monotonic();
            const Entry& first = entries_.top();
            if (first.due <= now) {
                Entry entry = std::move(const_cast<Entry&>(first));
                entries_.pop();
                lock.unlock();
                entry.queue->async(std::move(entry.work));
                entry = Entry{};
                lock.lock();
                continue;
            }
            // A manual clock moves without telling anyone: look again soon.
            double wait = clock->isReal() ? std::min(first.due - now, 0.25) : 0.002;
            wake_.wait_for(lock, std::chrono::duration<double>(wait));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
    uint64_t nextSeq_ = 0;
    bool started_ = false;
};

const char* priorityName(DispatchQueuePriority priority) {
    switch (priority) {
        case DispatchQueuePriority::High: return "high";
        case DispatchQueuePriority::Default: return "default";
        case DispatchQueuePriority::Low: return "low";
        case DispatchQueuePriority::Background: return "background";
    }
    return "default";
}

}  // namespace

// A sync item's hand-over to the thread waiting for it.
struct SyncGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void openGate() {
        // Notified under the lock: the gate lives on the waiter's stack.
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    void waitOpen() {
        BlockingScope blocking;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
};

// BlockingScope ---------------------------------------------------------------

BlockingScope::BlockingScope() : counted_(tIsPoolWorker) {
    if (counted_ && tBlockingDepth++ == 0) WorkerPool::shared().enterBlocking();
}

BlockingScope::~BlockingScope() {
    if (counted_ && --tBlockingDepth == 0) WorkerPool::shared().leaveBlocking();
}

// DispatchQueue ---------------------------------------------------------------

DispatchQueue::DispatchQueue(Kind kind, std::string label, DispatchQueuePriority priority)
    : kind_(kind), label_(std::move(label)), priority_(priority) {}

DispatchQueue::~DispatchQueue() = default;

size_t dispatchWorkInFlight() { return WorkerPool::shared().inFlight(); }

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(
        std::make_shared<DispatchQueue>(Kind::Main, "main-queue", DispatchQueuePriority::High));
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(DispatchQueuePriority priority) {
    static auto* queues = [] {
        auto* all = new std::array<std::shared_ptr<DispatchQueue>, 4>;
        for (size_t i = 0; i < all->size(); ++i) {
            auto p = DispatchQueuePriority(i);
            (*all)[i] = std::make_shared<DispatchQueue>(Kind::Global, std::string("global-queue.") + priorityName(p), p);
        }
        return all;
    }();
    return (*queues)[size_t(priority)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, DispatchQueueAttributes attributes,
                                                     DispatchQueuePriority priority) {
    return std::make_shared<DispatchQueue>(
        attributes == DispatchQueueAttributes::Serial ? Kind::Serial : Kind::Concurrent, std::move(label), priority);
}

bool DispatchQueue::isCurrent() const {
    if (kind_ == Kind::Main) return RunLoop::isMainThread();
    return std::find(tQueueStack.begin(), tQueueStack.end(), this) != tQueueStack.end();
}

std::string DispatchQueue::currentLabel() {
    if (!tQueueStack.empty()) return tQueueStack.back()->label();
    if (RunLoop::isMainThread()) return main()->label();
    return {};
}

void DispatchQueue::async(std::function<void()> work) {
    if (!work) return;
    switch (kind_) {
        case Kind::Main:
            RunLoop::main()->perform(
                [queue = shared_from_this(), work = std::move(work)] {
                    CurrentQueueScope scope(queue.get());
                    work();
                },
                {kRunLoopCommonModes});
            return;
        case Kind::Global:
            WorkerPool::shared().submit(
                [queue = shared_from_this(), work = std::move(work)] {
                    CurrentQueueScope scope(queue.get());
                    work();
                },
                priority_);
            return;
        case Kind::Serial:
        case Kind::Concurrent:
            enqueue(Item{std::move(work), kind_ == Kind::Serial, nullptr});
            return;
    }
}

void DispatchQueue::async(const std::shared_ptr<DispatchGroup>& group, std::function<void()> work) {
    if (!group) {
        async(std::move(work));
        return;
    }
    group->enter();
    async([group, work = std::move(work)] {
        if (work) work();
        group->leave();
    });
}

void DispatchQueue::sync(const std::function<void()>& work) { syncImpl(work, false); }

void DispatchQueue::barrierSync(const std::function<void()>& work) { syncImpl(work, true); }

void DispatchQueue::barrierAsync(std::function<void()> work) {
    if (kind_ != Kind::Concurrent) {
        async(std::move(work));
        return;
    }
    if (work) enqueue(Item{std::move(work), true, nullptr});
}

void DispatchQueue::asyncAfter(double delay, std::function<void()> work) {
    if (!work) return;
    if (!(delay > 0)) {
        async(std::move(work));
        return;
    }
    DelayedScheduler::shared().schedule(delay, shared_from_this(), std::move(work));
}

void DispatchQueue::syncImpl(const std::function<void()>& work, bool barrier) {
    if (!work) return;
    switch (kind_) {
        case Kind::Main:
            if (RunLoop::isMainThread())
                fatal("DispatchQueue::sync onto the main queue from the main thread would wait for itself forever");
            performOnRunLoop(
                RunLoop::main(),
                [this, &work] {
                    CurrentQueueScope scope(this);
                    work();
                },
                true, {kRunLoopCommonModes});
            return;
        case Kind::Global: {
            // Concurrent and without barriers: runs on the calling thread.
            CurrentQueueScope scope(this);
            work();
            return;
        }
        case Kind::Serial:
        case Kind::Concurrent: {
            bool exclusive = barrier || kind_ == Kind::Serial;
            if (exclusive && isCurrent())
                fatal("DispatchQueue::sync onto the queue \"" + label_ +
                      "\" from work that queue is running would wait for itself forever");
            // Waits for its turn in the queue, then runs on this thread.
            SyncGate gate;
            enqueue(Item{nullptr, exclusive, &gate});
            gate.waitOpen();
            {
                CurrentQueueScope scope(this);
                work();
            }
            itemEnded(exclusive);
            return;
        }
    }
}

void DispatchQueue::enqueue(Item item) {
    std::vector<Item> startable;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        startable = takeStartableLocked();
    }
    startItems(std::move(startable));
}

std::vector<DispatchQueue::Item> DispatchQueue::takeStartableLocked() {
    std::vector<Item> out;
    while (!items_.empty() && !exclusiveRunning_) {
        Item& first = items_.front();
        if (first.exclusive) {
            if (running_ > 0) break;
            exclusiveRunning_ = true;
        } else {
            ++running_;
        }
        out.push_back(std::move(first));
        items_.pop_front();
    }
    return out;
}

void DispatchQueue::startItems(std::vector<Item> items) {
    for (auto& item : items) {
        if (item.gate) {
            item.gate->openGate();
            continue;
        }
        WorkerPool::shared().submit(
            [queue = shared_from_this(), work = std::move(item.work), exclusive = item.exclusive]() mutable {
                {
                    CurrentQueueScope scope(queue.get());
                    work();
                    work = nullptr;  // what the work held goes before the next item starts
                }
                queue->itemEnded(exclusive);
            },
            priority_);
    }
}

void DispatchQueue::itemEnded(bool exclusive) {
    std::vector<Item> startable;
    {
        std::lock_guard lock(mutex_);
        if (exclusive) {
            exclusiveRunning_ = false;
        } else {
            --running_;
        }
        startable = takeStartableLocked();
    }
    startItems(std::move(startable));
}

// DispatchGroup ---------------------------------------------------------------

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> due;
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0) {
            log("DispatchGroup: leave() without a matching enter(); ignored");
            return;
        }
        if (--count_ > 0) return;
        due.swap(notifications_);
        emptied_.notify_all();
    }
    for (auto& [queue, work] : due) queue->async(std::move(work));
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> work) {
    if (!queue || !work) return;
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            notifications_.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

bool DispatchGroup::wait(double timeoutSeconds) {
    BlockingScope blocking;
    std::unique_lock lock(mutex_);
    auto empty = [&] { return count_ == 0; };
    if (std::isinf(timeoutSeconds) && timeoutSeconds > 0) {
        emptied_.wait(lock, empty);
        return true;
    }
    return emptied_.wait_for(lock, realTimeout(timeoutSeconds), empty);
}

// DispatchSemaphore -----------------------------------------------------------

bool DispatchSemaphore::signal() {
    std::lock_guard lock(mutex_);
    ++value_;
    if (waiters_ == 0) return false;
    available_.notify_one();
    return true;
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    if (value_ > 0) {
        --value_;
        return true;
    }
    BlockingScope blocking;
    ++waiters_;
    auto available = [&] { return value_ > 0; };
    bool got;
    if (std::isinf(timeoutSeconds) && timeoutSeconds > 0) {
        available_.wait(lock, available);
        got = true;
    } else {
        got = available_.wait_for(lock, realTimeout(timeoutSeconds), available);
    }
    --waiters_;
    if (got) --value_;
    return got;
}

}  // namespace platform

/*
 * Runs operations by moving them through ready, executing and finished states and announcing these
 * changes to observers, which ties the parts together. An operation observes those it depends on,
 * and a queue observes the operations added to it. A readiness announcement makes the queue look
 * for work in pump(), which picks an operation and has launch() hand a job to a worker or the main
 * run loop; a finish announcement takes the entry out and frees its slot. Announcements are made
 * with the operation's and the queue's own mutexes released, because observers take those locks
 * again.
 */
#include "platform/threads/OperationQueue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "platform/core/Log.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace platform {

namespace {

// The queue whose operation the calling thread is starting.
thread_local OperationQueue* tCurrentOperationQueue = nullptr;

// The operation a queue's job is starting on this thread: when it finishes
// there, the job looks for the next one itself once start() returned,
// instead of scheduling a look on another worker.
struct LaunchFrame {
    const OperationQueue* queue;
    const Operation* operation;
    bool pumpDue = false;
};
thread_local LaunchFrame* tLaunchFrame = nullptr;

struct CurrentOperationQueueScope {
    explicit CurrentOperationQueueScope(OperationQueue* queue) : previous(tCurrentOperationQueue) {
        tCurrentOperationQueue = queue;
    }
    ~CurrentOperationQueueScope() { tCurrentOperationQueue = previous; }
    OperationQueue* previous;
};

// A list of a size known up front, usually short: up to N elements live on
// the stack, a longer list on the heap. Taking a snapshot of observers or
// candidates then costs no allocation in the common case.
template <class T, size_t N>
class ShortList {
public:
    explicit ShortList(size_t size) : size_(size) {
        if (size > N) heap_.resize(size);
    }
    ShortList(const ShortList&) = delete;
    ShortList& operator=(const ShortList&) = delete;

    size_t size() const { return size_; }
    T* begin() { return size_ <= N ? stack_.data() : heap_.data(); }
    T* end() { return begin() + size_; }
    T& operator[](size_t i) { return begin()[i]; }

private:
    size_t size_;
    std::array<T, N> stack_{};
    std::vector<T> heap_;
};

std::string describe(const Operation& operation) {
    std::string name = operation.name();
    return name.empty() ? std::string("Operation") : "Operation \"" + name + "\"";
}

}  // namespace

// Operation -------------------------------------------------------------------

Operation::~Operation() {
    for (auto& d : dependencies_) d.operation->removeStateObserver(d.token);
}

void Operation::start() {
    if (isExecuting() || isFinished()) {
        log(describe(*this) + ": start() while executing or finished; ignored");
        return;
    }
    // A cancelled operation skips main() but still finishes, so that its queue drops it,
    // operations depending on it can become ready and waiting threads wake.
    if (isCancelled()) {
        setFinished(true);
        return;
    }
    if (!isReady()) {
        log(describe(*this) + ": start() before it is ready; ignored");
        return;
    }
    // The checks above are separate reads, so two threads may both get this far; the exchange lets
    // one of them through to main().
    if (started_.exchange(true)) {
        log(describe(*this) + ": start() called twice; ignored");
        return;
    }
    setExecuting(true);
    main();
    if (!isAsynchronous()) finish();
}

// Sets a flag and announces it; a running main() is not interrupted and has to look at
// isCancelled() itself. Readiness is announced too, because a cancelled operation counts as ready
// whatever its dependencies, which lets its queue start it and so finish it. cancelRequested_ is
// taken under the lock so that racing callers announce once.
void Operation::cancel() {
    if (isFinished()) return;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
    }
    willChangeValueForKey(kOperationIsCancelledKey);
    willChangeValueForKey(kOperationIsReadyKey);
    cancelled_ = true;
    didChangeValueForKey(kOperationIsReadyKey);
    didChangeValueForKey(kOperationIsCancelledKey);
}

bool Operation::isReady() const {
    if (isCancelled()) return true;
    std::vector<std::shared_ptr<Operation>> deps = dependencies();
    return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->isFinished(); });
}

// The dependency is held strongly here while its observer holds this operation weakly, which
// avoids a reference cycle. The observer merely announces that readiness may have changed, and
// isReady() works it out afresh: with two dependencies, the first finish triggers a look that
// still finds the operation not ready, the second one makes it ready.
void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
    if (!operation || operation.get() == this) return;
    auto weak = weak_from_this();
    if (weak.expired()) {
        log(describe(*this) + ": addDependency on an operation not owned by a shared_ptr; ignored");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : dependencies_)
            if (d.operation == operation) return;
    }
    uint64_t token = operation->addStateObserver([weak](Operation&, std::string_view keyPath, bool prior) {
        if (prior || keyPath != kOperationIsFinishedKey) return;
        if (auto self = weak.lock()) {
            self->willChangeValueForKey(kOperationIsReadyKey);
            self->didChangeValueForKey(kOperationIsReadyKey);
        }
    });
    willChangeValueForKey(kOperationIsReadyKey);
    {
        std::lock_guard lock(mutex_);
        dependencies_.push_back(Dependency{operation, token});
    }
    didChangeValueForKey(kOperationIsReadyKey);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
    Dependency removed;
    willChangeValueForKey(kOperationIsReadyKey);
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(dependencies_.begin(), dependencies_.end(),
                               [&](const Dependency& d) { return d.operation == operation; });
        if (it != dependencies_.end()) {
            removed = std::move(*it);
            dependencies_.erase(it);
        }
    }
    if (removed.operation) removed.operation->removeStateObserver(removed.token);
    didChangeValueForKey(kOperationIsReadyKey);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Operation>> out;
    for (const auto& d : dependencies_) out.push_back(d.operation);
    return out;
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::function<void()> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(completionBlock_, std::move(block));
    }
    // The replaced block's captures go away here, outside the lock.
}

std::function<void()> Operation::completionBlock() const {
    std::lock_guard lock(mutex_);
    return completionBlock_;
}

std::string Operation::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

// Waits for finishAnnounced_ rather than finished_, so the finish observers have run by the time
// this returns and a queue holding the operation has already dropped it. BlockingScope lets the
// worker pool start another thread meanwhile, which may be the one that runs this operation.
void Operation::waitUntilFinished() {
    BlockingScope blocking;
    std::unique_lock lock(mutex_);
    finishedAnnounced_.wait(lock, [&] { return finishAnnounced_; });
}

bool Operation::waitUntilFinished(double timeoutSeconds) {
    BlockingScope blocking;
    std::unique_lock lock(mutex_);
    // A negative time-out checks once without waiting. An infinite one becomes 1e7 seconds, about
    // 116 days, since infinity cannot be converted to the clock's ticks.
    auto limit = std::chrono::duration<double>(std::clamp(timeoutSeconds, 0.0, 1e7));
    return finishedAnnounced_.wait_for(lock, limit, [&] { return finishAnnounced_; });
}

uint64_t Operation::addStateObserver(StateObserver observer) {
    std::lock_guard lock(mutex_);
    uint64_t token = ++nextObserver_;
    observers_.emplace_back(token, std::make_shared<StateObserver>(std::move(observer)));
    return token;
}

void Operation::removeStateObserver(uint64_t token) {
    std::shared_ptr<StateObserver> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o.first == token; });
        if (it == observers_.end()) return;
        removed = std::move(it->second);
        observers_.erase(it);
    }
    // An observer's captures may reach back into this operation: released unlocked.
}

void Operation::announce(std::string_view keyPath, bool prior) {
    // The observers registered when the announce begins, taken under the lock
    // and told outside it: one added or removed meanwhile (by an observer or
    // by another thread) changes the next announce, not this one.
    std::unique_lock lock(mutex_);
    ShortList<std::shared_ptr<StateObserver>, 4> observers(observers_.size());
    for (size_t i = 0; i < observers.size(); ++i) observers[i] = observers_[i].second;
    lock.unlock();
    // The snapshot's references keep an observer alive while it runs, even when it removes itself,
    // as a queue's observer does on finish through operationFinished().
    for (const auto& observer : observers) (*observer)(*this, keyPath, prior);
}

void Operation::willChangeValueForKey(std::string_view keyPath) { announce(keyPath, true); }

// A finish goes in a fixed order: observers first, then finishAnnounced_ and the waiting threads,
// then the completion block on a global queue. A waiting thread can therefore return before the
// completion block has run. completionTaken_ limits the block to one run even if the finish is
// announced again.
void Operation::didChangeValueForKey(std::string_view keyPath) {
    announce(keyPath, false);
    if (keyPath != kOperationIsFinishedKey || !isFinished()) return;
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        finishAnnounced_ = true;
        if (!completionTaken_) {
            completionTaken_ = true;
            completion = std::move(completionBlock_);
            completionBlock_ = nullptr;
        }
    }
    finishedAnnounced_.notify_all();
    if (completion) DispatchQueue::global()->async(std::move(completion));
}

void Operation::setExecuting(bool executing) {
    if (executing_.load() == executing) return;
    willChangeValueForKey(kOperationIsExecutingKey);
    executing_ = executing;
    didChangeValueForKey(kOperationIsExecutingKey);
}

void Operation::setFinished(bool finished) {
    if (finished_.load() == finished) return;
    willChangeValueForKey(kOperationIsFinishedKey);
    finished_ = finished;
    didChangeValueForKey(kOperationIsFinishedKey);
}

void Operation::finish() {
    setExecuting(false);
    setFinished(true);
}

// BlockOperation --------------------------------------------------------------

BlockOperation::BlockOperation(std::function<void()> block) {
    if (block) blocks_.push_back(std::move(block));
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
    return std::make_shared<BlockOperation>(std::move(block));
}

void BlockOperation::addExecutionBlock(std::function<void()> block) {
    if (!block) return;
    {
        std::lock_guard lock(blocksMutex_);
        // Asked under the lock main() sets it under: a block is either run
        // or refused, never added while the blocks run.
        if (!blocksRunning_ && !isExecuting() && !isFinished()) {
            blocks_.push_back(std::move(block));
            return;
        }
    }
    log("BlockOperation: addExecutionBlock after the operation started; ignored");
}

std::vector<std::function<void()>> BlockOperation::executionBlocks() const {
    std::lock_guard lock(blocksMutex_);
    return blocks_;
}

// The blocks run one after another on the calling thread, with blocksMutex_ released so that a
// block may call executionBlocks().
void BlockOperation::main() {
    {
        std::lock_guard lock(blocksMutex_);
        blocksRunning_ = true;
    }
    // No block is added from here on: they run where they are, uncopied
    // (executionBlocks() only reads them meanwhile).
    for (const auto& block : blocks_) block();
}

// OperationQueue --------------------------------------------------------------

OperationQueue::~OperationQueue() {
    for (auto& e : entries_) e.operation->removeStateObserver(e.observerToken);
}

std::shared_ptr<OperationQueue> OperationQueue::mainQueue() {
    static auto* queue = [] {
        auto q = std::make_shared<OperationQueue>("main-operation-queue");
        q->isMain_ = true;
        q->maxConcurrent_ = 1;
        return new std::shared_ptr<OperationQueue>(std::move(q));
    }();
    return *queue;
}

std::shared_ptr<OperationQueue> OperationQueue::currentQueue() {
    if (tCurrentOperationQueue) return tCurrentOperationQueue->shared_from_this();
    if (RunLoop::isMainThread()) return mainQueue();
    return nullptr;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    if (!operation) return;
    if (operation->enqueued_.exchange(true)) {
        log(describe(*operation) + ": already added to a queue; ignored");
        return;
    }
    if (operation->isExecuting() || operation->isFinished()) {
        log(describe(*operation) + ": added to a queue while executing or finished; ignored");
        return;
    }
    std::weak_ptr<OperationQueue> weak = weak_from_this();
    if (weak.expired()) {
        log("OperationQueue: not owned by a shared_ptr; addOperation ignored");
        return;
    }
    // Holds the queue weakly, because the queue's entry holds the operation. The calls arrive on
    // whichever thread changed the operation.
    uint64_t token = operation->addStateObserver([weak](Operation& op, std::string_view keyPath, bool prior) {
        if (prior) return;
        auto queue = weak.lock();
        if (!queue) return;
        if (keyPath == kOperationIsFinishedKey) {
            if (op.isFinished()) queue->operationFinished(&op);
        } else if (keyPath == kOperationIsReadyKey) {
            // Not pumped here: the announcing thread may hold the operation's locks.
            queue->schedulePump();
        }
    });
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(Entry{operation, nextSeq_++, token, false});
        // waiting_ counts the entries not yet started and running_ those started, so together they
        // equal the size of entries_. pump() relies on waiting_ being exact to size its list.
        ++waiting_;
        // While it has entries the queue keeps itself alive, so the caller may drop it right after
        // adding; operationFinished() lets go when the last entry leaves.
        if (!keepAlive_) keepAlive_ = shared_from_this();
    }
    pump();
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
    addOperation(BlockOperation::create(std::move(block)));
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished) {
    for (const auto& op : operations) addOperation(op);
    if (!waitUntilFinished) return;
    for (const auto& op : operations)
        if (op) op->waitUntilFinished();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Operation>> out;
    for (const auto& e : entries_) out.push_back(e.operation);
    return out;
}

int64_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return int64_t(entries_.size());
}

int64_t OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return maxConcurrent_;
}

void OperationQueue::setMaxConcurrentOperationCount(int64_t count) {
    {
        std::lock_guard lock(mutex_);
        if (isMain_) return;
        // pump() reads a negative limit as no limit, and zero lets nothing start. Lowering it
        // stops no running operation: going from four to two with three running, the next start
        // comes once running_ is down to one.
        maxConcurrent_ = count < 0 ? kOperationQueueDefaultMaxConcurrentOperationCount : count;
    }
    pump();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    if (!suspended) pump();
}

std::string OperationQueue::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

// Works on a copy, because cancel() announces readiness and the queue's observer then takes
// mutex_. Waiting operations that are cancelled leave the queue by being started and finishing, so
// in a suspended queue they stay until it resumes.
void OperationQueue::cancelAllOperations() {
    for (const auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    BlockingScope blocking;
    std::unique_lock lock(mutex_);
    emptied_.wait(lock, [&] { return entries_.empty(); });
}

// Starts operations one per round, with a fresh snapshot each time, until the limit is reached or
// nothing is ready. With a limit of two, nothing running and A, B and C waiting, all ready and B
// of higher priority, round one launches B, round two A, and round three returns because running_
// is two. An operation that is not ready is passed over for a ready one of lower priority.
void OperationQueue::pump() {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (waiting_ == 0 || suspended_ || (maxConcurrent_ >= 0 && running_ >= maxConcurrent_)) return;
        ShortList<std::pair<std::shared_ptr<Operation>, OperationQueuePriority>, 4> candidates(waiting_);
        // Taken from the back, in the order added: those not started are
        // mostly the last ones added, and the scan stops once it has them all.
        size_t at = waiting_;
        // For entries X, A, Y, B, C with X and Y started, waiting_ is three: C fills slot 2, B
        // slot 1, A slot 0, and the scan ends before X.
        for (auto e = entries_.rbegin(); at > 0 && e != entries_.rend(); ++e)
            if (!e->started) candidates[--at] = {e->operation, e->operation->queuePriority()};
        lock.unlock();
        // Highest priority first; within one priority, the order added. Mostly
        // they share one priority and are in that order already.
        auto higher = [](const auto& a, const auto& b) { return int(a.second) > int(b.second); };
        if (!std::is_sorted(candidates.begin(), candidates.end(), higher))
            std::stable_sort(candidates.begin(), candidates.end(), higher);
        std::shared_ptr<Operation> chosen;
        // Readiness is asked outside the queue's lock: an operation may take its own.
        for (const auto& c : candidates) {
            if (c.first->isReady()) {
                chosen = c.first;
                break;
            }
        }
        // Stopping here loses nothing: an operation that becomes ready later announces it, and
        // that schedules another look.
        if (!chosen) return;
        {
            std::lock_guard again(mutex_);
            // Checked again because the lock was released while readiness was asked, and another
            // thread may have taken the last slot or suspended the queue.
            if (suspended_ || (maxConcurrent_ >= 0 && running_ >= maxConcurrent_)) return;
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.operation == chosen; });
            // It was started by another thread or has finished meanwhile: begin again with a new
            // snapshot.
            if (it == entries_.end() || it->started) continue;
            // Counted before the launch, so a pump() on another thread sees the slot taken.
            it->started = true;
            --waiting_;
            ++running_;
        }
        launch(chosen);
    }
}

// Folds a burst of announcements into one pending look. pumpScheduled_ is cleared before pump()
// runs, so a change arriving during the look schedules a further one instead of being missed.
// Nothing needs scheduling while suspended or with nothing waiting, as setSuspended(false) and
// addOperation() pump themselves.
void OperationQueue::schedulePump() {
    {
        std::lock_guard lock(mutex_);
        if (pumpScheduled_ || suspended_ || waiting_ == 0) return;
        pumpScheduled_ = true;
    }
    DispatchQueue::global()->async([queue = shared_from_this()] {
        {
            std::lock_guard lock(queue->mutex_);
            queue->pumpScheduled_ = false;
        }
        queue->pump();
    });
}

void OperationQueue::launch(const std::shared_ptr<Operation>& operation) {
    // The job owns references to both queue and operation, so neither goes away before start()
    // returns. The previous frame is put back afterwards in case jobs nest on one thread.
    auto job = [queue = shared_from_this(), operation] {
        LaunchFrame frame{queue.get(), operation.get()};
        LaunchFrame* outer = std::exchange(tLaunchFrame, &frame);
        {
            CurrentOperationQueueScope scope(queue.get());
            operation->start();
        }
        tLaunchFrame = outer;
        // Here no lock of the operation is held any more.
        if (frame.pumpDue) queue->pump();
    };
    if (isMain_) {
        RunLoop::main()->perform(std::move(job), {kRunLoopCommonModes});
    } else {
        DispatchQueue::global()->async(std::move(job));
    }
}

void OperationQueue::operationFinished(Operation* operation) {
    std::shared_ptr<Operation> removed;
    uint64_t token = 0;
    std::shared_ptr<OperationQueue> release;
    bool empty;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.operation.get() == operation; });
        if (it == entries_.end()) return;
        // An operation that finished without the queue launching it, for example one started by
        // hand, is still counted as waiting.
        if (it->started)
            --running_;
        else
            --waiting_;
        removed = std::move(it->operation);
        token = it->observerToken;
        entries_.erase(it);
        empty = entries_.empty();
        // Moved out so that the queue's reference to itself is dropped at the end of the function
        // and not with mutex_ held.
        if (empty) release = std::move(keepAlive_);
    }
    if (empty) emptied_.notify_all();
    removed->removeStateObserver(token);
    // `release` may hold the last reference; the caller holds another while this runs.
    if (empty) return;
    // A synchronous operation finishes inside start() on the job's own thread, so the job can pump
    // right after it and save a trip through the global queue. An asynchronous one that finishes
    // on another thread has no matching frame there and schedules the look.
    if (tLaunchFrame && tLaunchFrame->queue == this && tLaunchFrame->operation == operation)
        tLaunchFrame->pumpDue = true;  // the job starting it looks once start() returned
    else
        schedulePump();
}

}  // namespace platform

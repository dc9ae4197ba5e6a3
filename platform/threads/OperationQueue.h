// Operations and operation queues.
//
// An Operation is one unit of work with a life of its own: ready, executing,
// finished, and possibly cancelled. Plain operations do their work in main()
// and are finished when it returns. Asynchronous operations (isAsynchronous()
// true) stay executing after start() returns and finish later: either they
// keep the base start() and call finish() when done, or they override start()
// and the state getters and announce their changes themselves with
// willChangeValueForKey / didChangeValueForKey ("isReady", "isExecuting",
// "isFinished", "isCancelled"), exactly as the queue and dependent operations
// watch them. Changes are announced to state observers on the thread that
// makes them.
//
// An OperationQueue starts ready operations, highest queuePriority first and
// otherwise in the order added, at most maxConcurrentOperationCount at a time;
// an operation counts against that limit from its start until it announces
// that it is finished. start() runs on a worker of the shared dispatch pool
// (the main queue: on the main run loop, in the common modes); no queue owns
// threads of its own. A queue keeps itself and its operations alive until
// they are finished, so neither needs to be held by the caller meanwhile.
//
// Operations and queues are always owned by std::shared_ptr (make_shared).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class OperationQueue;

enum class OperationQueuePriority : int { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };

// Key paths under which operations announce their state changes.
inline constexpr std::string_view kOperationIsReadyKey = "isReady";
inline constexpr std::string_view kOperationIsExecutingKey = "isExecuting";
inline constexpr std::string_view kOperationIsFinishedKey = "isFinished";
inline constexpr std::string_view kOperationIsCancelledKey = "isCancelled";

class Operation : public std::enable_shared_from_this<Operation> {
public:
    // Told of every announced change: before it (prior true) and after it.
    using StateObserver = std::function<void(Operation& operation, std::string_view keyPath, bool prior)>;

    Operation() = default;
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs the operation on the calling thread: a cancelled one just becomes
    // finished; a ready one becomes executing, runs main() and (unless it is
    // asynchronous) becomes finished. Starting one that isn't ready, is
    // executing or is finished is reported in the log and does nothing.
    virtual void start();
    // The work of a plain operation.
    virtual void main() {}
    // Marks the operation cancelled; a cancelled operation counts as ready, so
    // a queue starts it at once and it finishes without running main().
    virtual void cancel();

    bool isCancelled() const { return cancelled_.load(); }
    virtual bool isExecuting() const { return executing_.load(); }
    virtual bool isFinished() const { return finished_.load(); }
    // Cancelled, or every dependency finished.
    virtual bool isReady() const;
    virtual bool isAsynchronous() const { return false; }
    bool isConcurrent() const { return isAsynchronous(); }

    // This operation is not ready before `operation` has finished.
    void addDependency(const std::shared_ptr<Operation>& operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    // Runs once, on a global-queue worker, after the operation announced that
    // it is finished; cleared when it starts.
    void setCompletionBlock(std::function<void()> block);
    std::function<void()> completionBlock() const;

    OperationQueuePriority queuePriority() const { return priority_.load(); }
    void setQueuePriority(OperationQueuePriority priority) { priority_ = priority; }
    std::string name() const;
    void setName(std::string name);

    // Blocks until the operation announced that it is finished.
    void waitUntilFinished();
    // The same with a limit in real seconds; false when it passed first.
    bool waitUntilFinished(double timeoutSeconds);

    uint64_t addStateObserver(StateObserver observer);
    void removeStateObserver(uint64_t token);

protected:
    void willChangeValueForKey(std::string_view keyPath);
    void didChangeValueForKey(std::string_view keyPath);
    // Change the built-in state, announcing it.
    void setExecuting(bool executing);
    void setFinished(bool finished);
    // Ends an asynchronous operation: no longer executing, finished.
    void finish();

private:
    friend class OperationQueue;
    void announce(std::string_view keyPath, bool prior);

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::atomic<OperationQueuePriority> priority_{OperationQueuePriority::Normal};
    std::atomic<bool> enqueued_{false};
    std::atomic<bool> started_{false};

    mutable std::mutex mutex_;
    std::condition_variable finishedAnnounced_;
    bool finishAnnounced_ = false;
    bool completionTaken_ = false;
    bool cancelRequested_ = false;
    std::function<void()> completionBlock_;
    std::string name_;
    struct Dependency {
        std::shared_ptr<Operation> operation;
        uint64_t token;
    };
    std::vector<Dependency> dependencies_;
    uint64_t nextObserver_ = 0;
    std::vector<std::pair<uint64_t, std::shared_ptr<StateObserver>>> observers_;
};

// An operation that runs one or more closures, in the order added.
class BlockOperation : public Operation {
public:
    BlockOperation() = default;
    explicit BlockOperation(std::function<void()> block);
    static std::shared_ptr<BlockOperation> create(std::function<void()> block);

    void addExecutionBlock(std::function<void()> block);
    std::vector<std::function<void()>> executionBlocks() const;
    void main() override;

private:
    mutable std::mutex blocksMutex_;
    std::vector<std::function<void()>> blocks_;
    bool blocksRunning_ = false;  // guarded by blocksMutex_; set by main(), blocks_ is fixed from then on
};

// As many operations at a time as the shared pool runs.
inline constexpr int64_t kOperationQueueDefaultMaxConcurrentOperationCount = -1;

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    OperationQueue() = default;
    explicit OperationQueue(std::string name) : name_(std::move(name)) {}
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // The queue whose operations run on the main run loop, one at a time.
    static std::shared_ptr<OperationQueue> mainQueue();
    // The queue whose operation the calling thread is starting; the main
    // queue on the main thread otherwise; else nullptr.
    static std::shared_ptr<OperationQueue> currentQueue();

    // An operation can be in one queue once; adding it again, or adding one
    // that is executing or finished, is reported in the log and ignored.
    void addOperation(const std::shared_ptr<Operation>& operation);
    void addOperationWithBlock(std::function<void()> block);
    void addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);

    // The operations not yet finished, in the order added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    int64_t operationCount() const;

    int64_t maxConcurrentOperationCount() const;
    // 1 makes the queue serial; kOperationQueueDefaultMaxConcurrentOperationCount lifts the limit.
    void setMaxConcurrentOperationCount(int64_t count);
    // A suspended queue starts nothing new; operations already started go on.
    bool isSuspended() const;
    void setSuspended(bool suspended);
    std::string name() const;
    void setName(std::string name);

    void cancelAllOperations();
    // Blocks until the queue has no operations left.
    void waitUntilAllOperationsAreFinished();

private:
    struct Entry {
        std::shared_ptr<Operation> operation;
        uint64_t seq;
        uint64_t observerToken;
        bool started;
    };
    void pump();
    void schedulePump();
    void operationFinished(Operation* operation);
    void launch(const std::shared_ptr<Operation>& operation);

    bool isMain_ = false;
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::vector<Entry> entries_;
    uint64_t nextSeq_ = 0;
    // Entries not started yet: with none, there is nothing to look for.
    size_t waiting_ = 0;
    int64_t running_ = 0;
    int64_t maxConcurrent_ = kOperationQueueDefaultMaxConcurrentOperationCount;
    bool suspended_ = false;
    bool pumpScheduled_ = false;
    std::string name_;
    // Set while the queue has operations: it lives until they are finished.
    std::shared_ptr<OperationQueue> keepAlive_;
};

}  // namespace platform

/*
 * Makes data, upload and download tasks on one URL session, pairs each with a task delegate in a
 * map keyed by task identifier, and passes session events to that delegate and to caller-set
 * closures. Events go from the session through a proxy to the manager, which copies a closure
 * under blocksMutex_ and calls it unlocked. Making a task or asking for invalidation makes the
 * proxy hold the manager, a cycle that ends when the session reports itself invalid. Process-wide
 * hooks on resume and suspend post notifications, which a manager filters by the description it
 * writes on its tasks.
 */
#include "http/RLURLSessionManager.h"

#include "http/internal/RLDescriptions.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "http/RLNetworkReachabilityManager.h"
#include "http/RLSecurityPolicy.h"
#include "http/RLURLResponseSerialization.h"
#include "http/internal/RLURLSessionManagerTaskDelegate.h"
#include "platform/core/ClassName.h"
#include "platform/threads/RunLoop.h"

using platform::Data;
using platform::DispatchQueue;
using platform::Error;
using platform::NotificationCenter;
using platform::URLSessionTask;
using platform::URLSessionTaskState;

namespace relay {

namespace {

// The variable exists for the side effect of its initializer, which registers the class under its
// name during static initialization; nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kURLSessionManagerRegistered =
    platform::ClassRegistry::registerClass<RLURLSessionManager>("RLURLSessionManager");

// Tasks are made one at a time, whichever thread asks.
const std::shared_ptr<DispatchQueue>& creationQueue() {
    // The queue pointer is allocated and deliberately not freed, so code that still makes tasks
    // while static objects are being destroyed at exit finds it intact. The function-local static
    // also makes the first use from several threads create just one queue.
    static auto& queue =
        *new std::shared_ptr<DispatchQueue>(DispatchQueue::create("org.relaykit.networking.session.manager.creation"));
    return queue;
}

// The request's "Content-Length" as a 64-bit integer (its leading digits),
// when the header is there.
std::optional<int64_t> contentLengthOf(const platform::URLRequest& request) {
    auto value = request.valueForHTTPHeaderField("Content-Length");
    if (!value) return std::nullopt;
    // strtoll stops at the first character that is not part of the number and doesn't throw:
    // "2048" gives 2048, "12ab" gives 12, "ab" gives 0, and a value beyond 64 bits is clamped to
    // the limit. So a present but unreadable header counts as 0, not as a missing one.
    return int64_t(std::strtoll(value->c_str(), nullptr, 10));
}

// --- Resume and suspend announcement -------------------------------------------------------------
//
// Every task's resume() and suspend() pass through these hooks, installed once
// per process. The hook that was installed before ours (if any) runs in place
// of the original, so the two chain.

struct ChainedHooks {
    // Guards the two hooks below. They are written once, during installation, and read on each
    // resume or suspend of a task.
    std::mutex mutex;
    URLSessionTask::MethodHook resume;
    URLSessionTask::MethodHook suspend;
};

// Like the creation queue, the hooks live on the heap for the rest of the process, because tasks
// may still be resumed or suspended while statics are torn down.
ChainedHooks& chainedHooks() {
    static auto& hooks = *new ChainedHooks;
    return hooks;
}

void postTaskNotification(const char* name, URLSessionTask& task) {
    // Observers that keep the task beyond the notification need shared ownership, so the owning
    // pointer is posted when there is one. A task not owned by a shared_ptr is posted by plain
    // address instead.
    std::shared_ptr<URLSessionTask> shared = task.weak_from_this().lock();
    if (shared)
        NotificationCenter::defaultCenter()->post(name, shared);
    else
        NotificationCenter::defaultCenter()->post(name, &task);
}

// Runs the original implementation (or the hook chained before ours) and
// announces the change when the state before was `from`: a resume only starts
// a suspended task, a suspend only holds a running one.
void runAndAnnounce(URLSessionTask& task, const std::function<void()>& original, bool resume) {
    // The state has to be read before the original runs, since that call changes it. A resume of a
    // task that was already running, for example, finds Running here, still runs the original, and
    // announces nothing.
    const URLSessionTaskState before = task.state();
    URLSessionTask::MethodHook previous;
    {
        // The chained hook is copied out and called after the lock is released, so a hook that
        // resumes or suspends another task can come back through here without blocking on the
        // mutex.
        std::lock_guard lock(chainedHooks().mutex);
        previous = resume ? chainedHooks().resume : chainedHooks().suspend;
    }
    // The earlier hook receives the original as an argument and decides about calling it; calling
    // it here as well would run the resume or suspend twice.
    if (previous)
        previous(task, original);
    else
        original();
    if (resume && before == URLSessionTaskState::Suspended)
        postTaskNotification(RLNSURLSessionTaskDidResumeNotification, task);
    if (!resume && before == URLSessionTaskState::Running)
        postTaskNotification(RLNSURLSessionTaskDidSuspendNotification, task);
}

// Called by each manager's constructor, but the once_flag lets only the first one install. A
// second installation would store our own hook as the one chained before us, and runAndAnnounce
// would then call itself without end.
void installStateObservingHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& hooks = chainedHooks();
        // Held while installing, so a task resumed meanwhile finds the chained hook stored.
        std::lock_guard lock(hooks.mutex);
        // The setter returns the hook that was in place before, which is kept for runAndAnnounce
        // to call. Between the setter's effect and this assignment another thread may already
        // enter the new hook; it then waits for the mutex held here.
        hooks.resume = URLSessionTask::setResumeHook(
            [](URLSessionTask& task, const std::function<void()>& original) { runAndAnnounce(task, original, true); });
        hooks.suspend = URLSessionTask::setSuspendHook(
            [](URLSessionTask& task, const std::function<void()>& original) { runAndAnnounce(task, original, false); });
    });
}

// Returns a copy taken under the lock, so the caller can run a closure with no lock held. The
// closure may then call a setter of the manager, and a closure replaced in the meantime stays
// alive until its running call ends.
template <class T>
T copyUnder(std::mutex& mutex, const T& value) {
    std::lock_guard lock(mutex);
    return value;
}

}  // namespace

// The session's delegate. The session holds its delegate until it becomes
// invalid; this object stands in for the manager so that the manager can make
// its session in its constructor, and it holds the manager strongly once the
// manager made a task, until the session becomes invalid.
class RLURLSessionManagerDelegateProxy : public platform::URLSessionDelegate {
public:
    // Takes a plain pointer because the manager is still being constructed and has no shared owner
    // yet; ownership can come later, through retain().
    explicit RLURLSessionManagerDelegateProxy(RLURLSessionManager* manager) : raw_(manager) {}

    // Gives a strong reference that keeps the manager alive for the whole forwarded call. The
    // result is null while the manager is still in its constructor, once its last owner is gone,
    // and after detach(); the forwarding methods below then take a default path.
    std::shared_ptr<RLURLSessionManager> manager() const {
        std::lock_guard lock(mutex_);
        if (strong_) return strong_;
        // The manager's destructor detaches under this mutex, so raw_ is alive here.
        return raw_ ? raw_->weak_from_this().lock() : nullptr;
    }
    // Closes the ownership cycle from manager to proxy and back. Only the first call has an
    // effect, and after invalidation it is refused, because no later callback would come to break
    // the cycle again.
    void retain(std::shared_ptr<RLURLSessionManager> manager) {
        std::lock_guard lock(mutex_);
        if (raw_ && !invalidated_ && !strong_) strong_ = std::move(manager);
    }
    // Called from the manager's destructor. Taking the mutex makes the destructor wait for a
    // manager() call that is just reading raw_, so the object isn't freed beneath it.
    void detach() {
        std::lock_guard lock(mutex_);
        raw_ = nullptr;
    }

    using Session = RLURLSessionManager::Session;
    using Task = RLURLSessionManager::Task;

    // The manager handles the event first, while strong_ still holds it, and only then is the
    // cycle broken. Releasing first could destroy the manager before its closure and its
    // notification had run.
    void didBecomeInvalidWithError(const Session& session, const std::optional<Error>& error) override {
        if (auto m = manager()) m->didBecomeInvalidWithError(session, error);
        std::shared_ptr<RLURLSessionManager> released;
        {
            std::lock_guard lock(mutex_);
            invalidated_ = true;
            released = std::move(strong_);
        }
        // `released` may be the last reference: the manager goes away here, outside the lock.
    }
    void didReceiveChallenge(const Session& session,
                             const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                             ChallengeCompletion completionHandler) override {
        // The completion handler is moved only inside the branch that returns, so it is still
        // intact for the base class when the manager is gone.
        if (auto m = manager()) return m->didReceiveChallenge(session, challenge, std::move(completionHandler));
        URLSessionDelegate::didReceiveChallenge(session, challenge, std::move(completionHandler));
    }
    bool respondsToSessionDidReceiveChallenge() const override {
        auto m = manager();
        // Without a manager the answer is no, the same as for a manager that doesn't handle the
        // event. The other respondsTo methods of this class follow the same pattern.
        return m && m->respondsToSessionDidReceiveChallenge();
    }
    void URLSessionDidFinishEventsForBackgroundURLSession(const Session& session) override {
        if (auto m = manager()) m->URLSessionDidFinishEventsForBackgroundURLSession(session);
    }
    void willPerformHTTPRedirection(
        const Session& session, const Task& task, const std::shared_ptr<const platform::HTTPURLResponse>& response,
        const platform::URLRequest& newRequest,
        std::function<void(std::optional<platform::URLRequest>)> completionHandler) override {
        if (auto m = manager())
            return m->willPerformHTTPRedirection(session, task, response, newRequest, std::move(completionHandler));
        // The session waits for an answer, so a redirect without a manager is followed with the
        // request as proposed.
        completionHandler(newRequest);
    }
    bool respondsToWillPerformHTTPRedirection() const override {
        auto m = manager();
        return m && m->respondsToWillPerformHTTPRedirection();
    }
    void didReceiveChallenge(const Session& session, const Task& task,
                             const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                             ChallengeCompletion completionHandler) override {
        if (auto m = manager()) return m->didReceiveChallenge(session, task, challenge, std::move(completionHandler));
        URLSessionDelegate::didReceiveChallenge(session, task, challenge, std::move(completionHandler));
    }
    bool respondsToTaskDidReceiveChallenge() const override {
        auto m = manager();
        return m && m->respondsToTaskDidReceiveChallenge();
    }
    void needNewBodyStream(const Session& session, const Task& task,
                           std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) override {
        if (auto m = manager()) return m->needNewBodyStream(session, task, std::move(completionHandler));
        // Without a manager there is no source for a new body, and the null stream tells the
        // session so instead of leaving it waiting.
        completionHandler(nullptr);
    }
    bool respondsToNeedNewBodyStream() const override {
        auto m = manager();
        return m && m->respondsToNeedNewBodyStream();
    }
    void didSendBodyData(const Session& session, const Task& task, int64_t bytesSent, int64_t totalBytesSent,
                         int64_t totalBytesExpectedToSend) override {
        if (auto m = manager()) m->didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
    }
    void didCompleteWithError(const Session& session, const Task& task, const std::optional<Error>& error) override {
        if (auto m = manager()) m->didCompleteWithError(session, task, error);
    }
    void didReceiveResponse(const Session& session, const RLURLSessionManager::DataTask& dataTask,
                            const RLURLSessionManager::ResponsePtr& response,
                            std::function<void(platform::URLSessionResponseDisposition)> completionHandler) override {
        if (auto m = manager()) return m->didReceiveResponse(session, dataTask, response, std::move(completionHandler));
        // Lets the task go on when the manager is gone, as the manager itself does when no closure
        // is set.
        completionHandler(platform::URLSessionResponseDisposition::Allow);
    }
    bool respondsToDidReceiveResponse() const override {
        auto m = manager();
        return m && m->respondsToDidReceiveResponse();
    }
    void didBecomeDownloadTask(const Session& session, const RLURLSessionManager::DataTask& dataTask,
                               const RLURLSessionManager::DownloadTask& downloadTask) override {
        if (auto m = manager()) m->didBecomeDownloadTask(session, dataTask, downloadTask);
    }
    void didReceiveData(const Session& session, const RLURLSessionManager::DataTask& dataTask,
                        const Data& data) override {
        if (auto m = manager()) m->didReceiveData(session, dataTask, data);
    }
    void willCacheResponse(
        const Session& session, const RLURLSessionManager::DataTask& dataTask,
        const std::shared_ptr<platform::CachedURLResponse>& proposedResponse,
        std::function<void(std::shared_ptr<platform::CachedURLResponse>)> completionHandler) override {
        if (auto m = manager())
            return m->willCacheResponse(session, dataTask, proposedResponse, std::move(completionHandler));
        // Without a manager the proposed response is handed back unchanged.
        completionHandler(proposedResponse);
    }
    bool respondsToWillCacheResponse() const override {
        auto m = manager();
        return m && m->respondsToWillCacheResponse();
    }
    void didFinishDownloadingToURL(const Session& session, const RLURLSessionManager::DownloadTask& downloadTask,
                                   const RLURLSessionManager::URLPtr& location) override {
        if (auto m = manager()) m->didFinishDownloadingToURL(session, downloadTask, location);
    }
    void didWriteData(const Session& session, const RLURLSessionManager::DownloadTask& downloadTask,
                      int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override {
        if (auto m = manager())
            m->didWriteData(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    }
    void didResumeAtOffset(const Session& session, const RLURLSessionManager::DownloadTask& downloadTask,
                           int64_t fileOffset, int64_t expectedTotalBytes) override {
        if (auto m = manager()) m->didResumeAtOffset(session, downloadTask, fileOffset, expectedTotalBytes);
    }

private:
    // Guards the three fields below; callbacks on the session's queue, threads that make tasks and
    // the manager's destructor all reach them.
    mutable std::mutex mutex_;
    // Not owning; valid until detach() sets it to null.
    RLURLSessionManager* raw_;
    // Set by the first successful retain() and cleared on invalidation. While it is set the
    // manager's destructor can't run.
    std::shared_ptr<RLURLSessionManager> strong_;
    // Goes from false to true once and stays so; retain() checks it.
    bool invalidated_ = false;
};

// --- Life ---------------------------------------------------------------------------------------

RLURLSessionManager::RLURLSessionManager() : RLURLSessionManager(std::nullopt) {}

// Sets up the session and adopts the tasks it already has, which can happen with a background
// configuration. The proxy takes the place of the manager as session delegate, because
// shared_from_this isn't usable in a constructor. The text of this object's address becomes the
// description that marks its tasks; two managers alive at once have different addresses, so their
// marks differ.
RLURLSessionManager::RLURLSessionManager(std::optional<platform::URLSessionConfiguration> configuration)
    : sessionConfiguration_(configuration ? std::move(*configuration)
                                          : platform::URLSessionConfiguration::defaultSessionConfiguration()),
      operationQueue_(std::make_shared<platform::OperationQueue>()),
      proxy_(std::make_shared<RLURLSessionManagerDelegateProxy>(this)),
      taskDescriptionForSessionTasks_(detail::addressText(this)),
      responseSerializer_(RLJSONResponseSerializer::serializer()) {
    installStateObservingHooks();
    securityPolicy = RLSecurityPolicy::defaultPolicy();
    reachabilityManager = RLNetworkReachabilityManager::sharedManager();
    // The session gets this queue for its delegate calls. With one operation at a time the
    // callbacks don't overlap, so the pieces of a body reach the task delegate one after the
    // other.
    operationQueue_->setMaxConcurrentOperationCount(1);
    session_ = platform::URLSession::sessionWithConfiguration(sessionConfiguration_, proxy_, operationQueue_);

    // Tasks the session already has get a delegate without handlers. Asked
    // before this manager can make tasks of its own, so theirs never meet these.
    platform::DispatchSemaphore answered(0);
    // The closure captures the semaphore and this by reference, which holds only because the
    // constructor waits below until it has signalled. The signal must stay the last step, or the
    // constructor could go on while delegates are still being added.
    session_->getTasksWithCompletionHandler([&](auto dataTasks, auto uploadTasks, auto downloadTasks) {
        for (const auto& task : dataTasks) addDelegateForDataTask(task, nullptr);
        for (const auto& task : uploadTasks) addDelegateForUploadTask(task, nullptr, nullptr);
        for (const auto& task : downloadTasks) addDelegateForDownloadTask(task, nullptr, nullptr, nullptr);
        answered.signal();
    });
    answered.wait();

    auto center = NotificationCenter::defaultCenter();
    const std::string description = taskDescriptionForSessionTasks_;
    // The observers capture the description by value and not the manager. One that is still
    // running while the manager is being destroyed therefore doesn't touch it.
    observers_.push_back(center->addObserver(
        RLNSURLSessionTaskDidResumeNotification, nullptr,
        [description](const platform::Notification& n) { taskDidResume(n, description); }, this));
    observers_.push_back(center->addObserver(
        RLNSURLSessionTaskDidSuspendNotification, nullptr,
        [description](const platform::Notification& n) { taskDidSuspend(n, description); }, this));
}

// Runs only when the proxy doesn't hold the manager: either no task was made and no invalidation
// asked for, or the session has already become invalid. Detaching comes before ending the session,
// so callbacks arriving from then on find no manager and take the proxy's defaults.
RLURLSessionManager::~RLURLSessionManager() {
    auto center = NotificationCenter::defaultCenter();
    for (const auto& token : observers_) center->removeObserver(token);
    proxy_->detach();
    // Nobody can make tasks of this manager any more; the session ends after those it has.
    session_->finishTasksAndInvalidate();
}

// Does nothing for a manager that no shared_ptr owns, since there is no ownership to share.
void RLURLSessionManager::retainUntilInvalidated() {
    if (auto self = weak_from_this().lock()) proxy_->retain(std::move(self));
}

// The caller gets its own reference, so a serializer replaced meanwhile stays alive while it is in
// use. blocksMutex_ guards this field as well as the closures.
std::shared_ptr<RLURLResponseSerialization> RLURLSessionManager::responseSerializer() const {
    return copyUnder(blocksMutex_, responseSerializer_);
}

void RLURLSessionManager::setResponseSerializer(std::shared_ptr<RLURLResponseSerialization> responseSerializer) {
    std::lock_guard lock(blocksMutex_);
    responseSerializer_ = std::move(responseSerializer);
}

std::string RLURLSessionManager::description() const {
    return "<" + platform::classNameOf(*this) + ": " + detail::addressText(this) +
           ", session: <URLSession: " + detail::addressText(session_.get()) +
           ">, operationQueue: <OperationQueue: " + detail::addressText(operationQueue_.get()) + ">{name = '" +
           operationQueue_->name() + "'}>";
}

// --- Notifications of resume and suspend --------------------------------------------------------

void RLURLSessionManager::taskDidResume(const platform::Notification& notification,
                                        const std::string& taskDescription) {
    // The hooks announce tasks of the whole process, including those of other managers and of
    // sessions with no manager. Only a task bearing this manager's description passes, so changing
    // a task's description cuts it off from these notifications.
    auto task = notification.objectAs<URLSessionTask>();
    if (!task || task->taskDescription() != taskDescription) return;
    // Posts the public notification on the main queue whichever thread resumed the task. The
    // closure holds the task, so it is still alive when its turn comes.
    DispatchQueue::main()->async(
        [task] { NotificationCenter::defaultCenter()->post(RLNetworkingTaskDidResumeNotification, task); });
}

void RLURLSessionManager::taskDidSuspend(const platform::Notification& notification,
                                         const std::string& taskDescription) {
    auto task = notification.objectAs<URLSessionTask>();
    // The same filter as for resuming: tasks without this manager's description are ignored.
    if (!task || task->taskDescription() != taskDescription) return;
    DispatchQueue::main()->async(
        [task] { NotificationCenter::defaultCenter()->post(RLNetworkingTaskDidSuspendNotification, task); });
}

// --- Delegate map -------------------------------------------------------------------------------

std::shared_ptr<RLURLSessionManagerTaskDelegate> RLURLSessionManager::delegateForTask(const Task& task) const {
    // Returns shared ownership, so the delegate can be used after the lock is released and even
    // after another call takes it out of the map. Null for a null task or one without an entry, as
    // after completion.
    if (!task) return nullptr;
    std::lock_guard lock(lock_);
    auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(task->taskIdentifier());
    return it == mutableTaskDelegatesKeyedByTaskIdentifier_.end() ? nullptr : it->second;
}

void RLURLSessionManager::setDelegate(const std::shared_ptr<RLURLSessionManagerTaskDelegate>& delegate,
                                      const Task& task) {
    if (!delegate || !task) return;
    std::lock_guard lock(lock_);
    // An entry already present for the same identifier is replaced. Identifiers are unique only
    // within one session, which is enough because the map belongs to one manager and its one
    // session.
    mutableTaskDelegatesKeyedByTaskIdentifier_[task->taskIdentifier()] = delegate;
}

void RLURLSessionManager::removeDelegateForTask(const Task& task) {
    if (!task) return;
    // Locals are destroyed in reverse order, so declaring this before the lock makes the
    // delegate's release come last. Its destructor may free caller closures that call back into
    // the manager, which would block if lock_ were still held.
    std::shared_ptr<RLURLSessionManagerTaskDelegate> removed;  // released outside the lock
    std::lock_guard lock(lock_);
    auto it = mutableTaskDelegatesKeyedByTaskIdentifier_.find(task->taskIdentifier());
    if (it == mutableTaskDelegatesKeyedByTaskIdentifier_.end()) return;
    removed = std::move(it->second);
    mutableTaskDelegatesKeyedByTaskIdentifier_.erase(it);
}

void RLURLSessionManager::removeAllDelegates() {
    // Declared before the lock for the same reason as in removeDelegateForTask: the swap takes no
    // time under the lock, and the delegates are released after it is let go.
    std::map<uint64_t, std::shared_ptr<RLURLSessionManagerTaskDelegate>> removed;
    std::lock_guard lock(lock_);
    removed.swap(mutableTaskDelegatesKeyedByTaskIdentifier_);
}

// The common step for all kinds of task: the upload and download versions call it first and then
// add their own settings. An empty completion handler is allowed, as for tasks the session already
// had. The task must not be null, since its description is set without a check.
void RLURLSessionManager::addDelegateForDataTask(const Task& task, CompletionHandler completionHandler) {
    auto delegate = std::make_shared<RLURLSessionManagerTaskDelegate>();
    delegate->manager = weak_from_this();
    delegate->completionHandler = std::move(completionHandler);
    task->setTaskDescription(taskDescriptionForSessionTasks_);
    setDelegate(delegate, task);
}

void RLURLSessionManager::addDelegateForUploadTask(const std::shared_ptr<platform::URLSessionUploadTask>& task,
                                                   std::shared_ptr<platform::Progress>* progress,
                                                   CompletionHandler completionHandler) {
    addDelegateForDataTask(task, std::move(completionHandler));
    auto delegate = delegateForTask(task);
    // Streamed bodies often have no known size. The request's Content-Length then serves as the
    // total, so a header of "2048" gives a progress of 2048 units; without the header the unknown
    // size is passed on as it is.
    int64_t total = task->countOfBytesExpectedToSend();
    if (total == platform::kURLSessionTransferSizeUnknown) {
        if (auto length = contentLengthOf(task->originalRequest())) total = *length;
    }
    delegate->progress->setTotalUnitCount(total);
    // The caller may keep the progress object long after the upload. Holding the task weakly keeps
    // the progress from prolonging the task's life, and pausing or cancelling after the task is
    // gone does nothing.
    std::weak_ptr<platform::URLSessionUploadTask> weakTask = task;
    delegate->progress->setPausingHandler([weakTask] {
        if (auto t = weakTask.lock()) t->suspend();
    });
    delegate->progress->setCancellationHandler([weakTask] {
        if (auto t = weakTask.lock()) t->cancel();
    });
    if (progress) *progress = delegate->progress;
}

void RLURLSessionManager::addDelegateForDownloadTask(const DownloadTask& task,
                                                     std::shared_ptr<platform::Progress>* progress,
                                                     DownloadDestination destination,
                                                     DownloadCompletionHandler completionHandler) {
    CompletionHandler handler;
    // Stays empty when the caller gave no handler. Wrapping an empty function would produce a
    // handler that looks set and throws std::bad_function_call when it is called.
    if (completionHandler) {
        handler = [completionHandler = std::move(completionHandler)](
                      const ResponsePtr& response, const std::any& object, const std::optional<Error>& error) {
            // The pointer form of any_cast gives null instead of throwing when the object is empty
            // or of another type, so a failed download reaches the handler with a null file URL.
            // The match is by exact type: the object must hold a URLPtr.
            const URLPtr* fileURL = std::any_cast<URLPtr>(&object);
            completionHandler(response, fileURL ? *fileURL : nullptr, error);
        };
    }
    addDelegateForDataTask(task, std::move(handler));
    auto delegate = delegateForTask(task);
    if (destination) {
        // Adapts the caller's destination to the delegate's closure type. It asks the task for its
        // response at the time the download finishes, since there is none yet when the task is
        // made.
        delegate->downloadTaskDidFinishDownloading = [destination = std::move(destination)](
                                                         const Session&, const DownloadTask& downloadTask,
                                                         const URLPtr& location) {
            return destination(location, downloadTask->response());
        };
    }
    if (progress) *progress = delegate->progress;
}

// --- Making tasks -------------------------------------------------------------------------------

RLURLSessionManager::DataTask RLURLSessionManager::dataTaskWithRequest(const platform::URLRequest& request,
                                                                       CompletionHandler completionHandler) {
    // The pattern shared by the methods that make tasks. The closure may capture locals by
    // reference because sync() returns only after it has run. The manager is retained only once a
    // task exists, so a failed attempt doesn't tie its life to the session, and the delegate is in
    // place before the caller gets the task and can resume it.
    DataTask task;
    creationQueue()->sync([&] { task = session_->dataTaskWithRequest(request); });
    if (!task) return nullptr;
    retainUntilInvalidated();
    addDelegateForDataTask(task, std::move(completionHandler));
    return task;
}

std::shared_ptr<platform::URLSessionUploadTask> RLURLSessionManager::uploadTaskWithRequest(
    const platform::URLRequest& request, const URLPtr& fromFile, std::shared_ptr<platform::Progress>* progress,
    CompletionHandler completionHandler) {
    std::shared_ptr<platform::URLSessionUploadTask> task;
    creationQueue()->sync([&] { task = session_->uploadTaskWithRequest(request, fromFile); });
    // A background session sometimes makes no upload task; ask it again directly.
    if (!task && attemptsToRecreateUploadTasksForBackgroundSessions && session_->configuration().identifier) {
        // Stops at the first task made, so a session that keeps answering null is asked four times
        // in all: once above and three times here. Only sessions whose configuration has an
        // identifier, which marks a background session, get this second chance, and only with the
        // attempts setting on.
        for (int attempt = 0; !task && attempt < 3; ++attempt)
            task = session_->uploadTaskWithRequest(request, fromFile);
    }
    if (!task) return nullptr;
    retainUntilInvalidated();
    addDelegateForUploadTask(task, progress, std::move(completionHandler));
    return task;
}

std::shared_ptr<platform::URLSessionUploadTask> RLURLSessionManager::uploadTaskWithRequest(
    const platform::URLRequest& request, const Data& fromData, std::shared_ptr<platform::Progress>* progress,
    CompletionHandler completionHandler) {
    std::shared_ptr<platform::URLSessionUploadTask> task;
    creationQueue()->sync([&] { task = session_->uploadTaskWithRequest(request, fromData); });
    // Uploads from memory are asked for once; the repeated attempts apply to file uploads alone.
    if (!task) return nullptr;
    retainUntilInvalidated();
    addDelegateForUploadTask(task, progress, std::move(completionHandler));
    return task;
}

std::shared_ptr<platform::URLSessionUploadTask> RLURLSessionManager::uploadTaskWithStreamedRequest(
    const platform::URLRequest& request, std::shared_ptr<platform::Progress>* progress,
    CompletionHandler completionHandler) {
    std::shared_ptr<platform::URLSessionUploadTask> task;
    creationQueue()->sync([&] { task = session_->uploadTaskWithStreamedRequest(request); });
    // A streamed request carries its body as a stream, which needNewBodyStream() may have to
    // supply again later.
    if (!task) return nullptr;
    retainUntilInvalidated();
    addDelegateForUploadTask(task, progress, std::move(completionHandler));
    return task;
}

RLURLSessionManager::DownloadTask RLURLSessionManager::downloadTaskWithRequest(
    const platform::URLRequest& request, std::shared_ptr<platform::Progress>* progress, DownloadDestination destination,
    DownloadCompletionHandler completionHandler) {
    DownloadTask task;
    creationQueue()->sync([&] { task = session_->downloadTaskWithRequest(request); });
    if (!task) return nullptr;
    // Retained before the delegate is added, as for data tasks; the task is still unknown to the
    // caller at this point.
    retainUntilInvalidated();
    addDelegateForDownloadTask(task, progress, std::move(destination), std::move(completionHandler));
    return task;
}

RLURLSessionManager::DownloadTask RLURLSessionManager::downloadTaskWithResumeData(
    const Data& resumeData, std::shared_ptr<platform::Progress>* progress, DownloadDestination destination,
    DownloadCompletionHandler completionHandler) {
    DownloadTask task;
    // The resume data takes the place of a request. When the session can make no task from it the
    // caller gets null, and the completion handler isn't called.
    creationQueue()->sync([&] { task = session_->downloadTaskWithResumeData(resumeData); });
    if (!task) return nullptr;
    retainUntilInvalidated();
    addDelegateForDownloadTask(task, progress, std::move(destination), std::move(completionHandler));
    return task;
}

std::shared_ptr<platform::Progress> RLURLSessionManager::uploadProgressForTask(const Task& task) const {
    // A delegate has a single progress object, so this and downloadProgressForTask() give the same
    // one for the same task. Both answer null once completion has removed the delegate.
    auto delegate = delegateForTask(task);
    return delegate ? delegate->progress : nullptr;
}

std::shared_ptr<platform::Progress> RLURLSessionManager::downloadProgressForTask(const Task& task) const {
    auto delegate = delegateForTask(task);
    return delegate ? delegate->progress : nullptr;
}

// --- Task lists ---------------------------------------------------------------------------------

std::vector<RLURLSessionManager::Task> RLURLSessionManager::tasksForKeyPath(const std::string& keyPath) const {
    // Turns the session's asynchronous answer into a direct one by waiting on a semaphore, so the
    // calling thread is blocked until the session replies. "tasks" gives data, upload and download
    // tasks in that order; an unknown key path gives an empty list.
    std::vector<Task> result;
    platform::DispatchSemaphore semaphore(0);
    session_->getTasksWithCompletionHandler([&](auto dataTasks, auto uploadTasks, auto downloadTasks) {
        if (keyPath == "dataTasks" || keyPath == "tasks")
            result.insert(result.end(), dataTasks.begin(), dataTasks.end());
        if (keyPath == "uploadTasks" || keyPath == "tasks")
            result.insert(result.end(), uploadTasks.begin(), uploadTasks.end());
        if (keyPath == "downloadTasks" || keyPath == "tasks")
            result.insert(result.end(), downloadTasks.begin(), downloadTasks.end());
        // Must come after the insertions: once the waiting thread wakes up, it returns the result
        // and the captured references are gone.
        semaphore.signal();
    });
    semaphore.wait();
    return result;
}

std::vector<RLURLSessionManager::Task> RLURLSessionManager::tasks() const { return tasksForKeyPath("tasks"); }

std::vector<RLURLSessionManager::DataTask> RLURLSessionManager::dataTasks() const {
    std::vector<DataTask> result;
    // The unchecked cast holds because this key path collects data tasks alone. The two methods
    // below rely on their key paths in the same way.
    for (const auto& task : tasksForKeyPath("dataTasks"))
        result.push_back(std::static_pointer_cast<platform::URLSessionDataTask>(task));
    return result;
}

std::vector<std::shared_ptr<platform::URLSessionUploadTask>> RLURLSessionManager::uploadTasks() const {
    std::vector<std::shared_ptr<platform::URLSessionUploadTask>> result;
    for (const auto& task : tasksForKeyPath("uploadTasks"))
        result.push_back(std::static_pointer_cast<platform::URLSessionUploadTask>(task));
    return result;
}

std::vector<RLURLSessionManager::DownloadTask> RLURLSessionManager::downloadTasks() const {
    std::vector<DownloadTask> result;
    for (const auto& task : tasksForKeyPath("downloadTasks"))
        result.push_back(std::static_pointer_cast<platform::URLSessionDownloadTask>(task));
    return result;
}

// --- Invalidation -------------------------------------------------------------------------------

void RLURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
    // Keeps the manager alive until the session reports its end, even if the caller drops it right
    // after this call. Otherwise its destructor would detach the proxy, and neither the
    // invalidation closure nor the notification would run.
    retainUntilInvalidated();
    // The closure captures the session and not the manager. Since it is queued, a caller on the
    // main thread still has a valid session when this method returns.
    DispatchQueue::main()->async([session = session_, cancelPendingTasks] {
        if (cancelPendingTasks)
            session->invalidateAndCancel();
        else
            session->finishTasksAndInvalidate();
    });
}

// --- Archiving and copying ----------------------------------------------------------------------

void RLURLSessionManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // Only the configuration is archived. Closures, serializer, security policy and tasks are left
    // out, so a restored manager starts with the constructor's defaults for them.
    coder.encodeObject(std::make_shared<platform::URLSessionConfiguration>(session_->configuration()),
                       "sessionConfiguration");
}

std::shared_ptr<RLURLSessionManager> RLURLSessionManager::createWithCoder(platform::KeyedUnarchiver& coder) {
    std::optional<platform::URLSessionConfiguration> configuration;
    // A missing key and an unreadable value differ: without the key the manager gets the default
    // configuration, while a value that is there but can't be decoded gives null.
    if (coder.containsValueForKey("sessionConfiguration")) {
        auto decoded = coder.decodeObjectOfClassForKey<platform::URLSessionConfiguration>("sessionConfiguration");
        if (!decoded) return nullptr;
        configuration = *decoded;
    }
    return std::make_shared<RLURLSessionManager>(std::move(configuration));
}

std::shared_ptr<RLURLSessionManager> RLURLSessionManager::copy() const {
    // The copy has a new session made from the same configuration. It doesn't take over closures,
    // tasks, the response serializer or other settings.
    return std::make_shared<RLURLSessionManager>(session_->configuration());
}

// --- Closures -----------------------------------------------------------------------------------

#define RL_BLOCK_SETTER(Setter, Type, member)      \
    void RLURLSessionManager::Setter(Type block) { \
        std::lock_guard lock(blocksMutex_);        \
        member = std::move(block);                 \
    }
// Each setter stores its closure under the mutex that copyUnder() takes, so a change applies from
// the next event on and a call already running finishes with the old closure. Passing an empty
// function restores the default handling for that event.
RL_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, SessionDidBecomeInvalidBlock, sessionDidBecomeInvalid_)
RL_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock, SessionDidReceiveAuthenticationChallengeBlock,
                sessionDidReceiveAuthenticationChallenge_)
RL_BLOCK_SETTER(setDidFinishEventsForBackgroundURLSessionBlock, DidFinishEventsForBackgroundURLSessionBlock,
                didFinishEventsForBackgroundURLSession_)
RL_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, TaskNeedNewBodyStreamBlock, taskNeedNewBodyStream_)
RL_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, TaskWillPerformHTTPRedirectionBlock,
                taskWillPerformHTTPRedirection_)
RL_BLOCK_SETTER(setTaskDidReceiveAuthenticationChallengeBlock, TaskDidReceiveAuthenticationChallengeBlock,
                taskDidReceiveAuthenticationChallenge_)
RL_BLOCK_SETTER(setTaskDidSendBodyDataBlock, TaskDidSendBodyDataBlock, taskDidSendBodyData_)
RL_BLOCK_SETTER(setTaskDidCompleteBlock, TaskDidCompleteBlock, taskDidComplete_)
RL_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, DataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse_)
RL_BLOCK_SETTER(setDataTaskDidBecomeDownloadTaskBlock, DataTaskDidBecomeDownloadTaskBlock,
                dataTaskDidBecomeDownloadTask_)
RL_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, DataTaskDidReceiveDataBlock, dataTaskDidReceiveData_)
RL_BLOCK_SETTER(setDataTaskWillCacheResponseBlock, DataTaskWillCacheResponseBlock, dataTaskWillCacheResponse_)
RL_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, DownloadTaskDidFinishDownloadingBlock,
                downloadTaskDidFinishDownloading_)
RL_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, DownloadTaskDidWriteDataBlock, downloadTaskDidWriteData_)
RL_BLOCK_SETTER(setDownloadTaskDidResumeBlock, DownloadTaskDidResumeBlock, downloadTaskDidResume_)
#undef RL_BLOCK_SETTER

bool RLURLSessionManager::respondsToWillPerformHTTPRedirection() const {
    // Whether the event is handled depends on the closure being set at the time of asking, so
    // setting or clearing it changes the answer. The next three methods work alike.
    return bool(copyUnder(blocksMutex_, taskWillPerformHTTPRedirection_));
}

bool RLURLSessionManager::respondsToDidReceiveResponse() const {
    return bool(copyUnder(blocksMutex_, dataTaskDidReceiveResponse_));
}

bool RLURLSessionManager::respondsToWillCacheResponse() const {
    return bool(copyUnder(blocksMutex_, dataTaskWillCacheResponse_));
}

bool RLURLSessionManager::respondsToDidFinishEventsForBackgroundURLSession() const {
    return bool(copyUnder(blocksMutex_, didFinishEventsForBackgroundURLSession_));
}

// --- Session delegate ---------------------------------------------------------------------------

namespace {

// The security policy's answer to a server-trust challenge: a credential for
// the trust (use it) or nullopt (cancel).
std::optional<std::shared_ptr<platform::URLCredential>> evaluateTrust(
    const std::shared_ptr<RLSecurityPolicy>& policy,
    const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
    // The result has two levels: nullopt means the policy refused or there is none, while a null
    // pointer inside a filled optional means the policy accepted but no credential could be made.
    // Callers have to tell these apart.
    const auto& space = challenge->protectionSpace();
    if (!policy || !policy->evaluateServerTrust(space->serverTrust(), space->host())) return std::nullopt;
    return platform::URLCredential::credentialForTrust(space->serverTrust());
}

// Checks the challenge and its protection space for null first, so evaluateTrust() can use both
// without checking again.
bool isServerTrustChallenge(const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
    return challenge && challenge->protectionSpace() &&
           challenge->protectionSpace()->authenticationMethod() == platform::kURLAuthenticationMethodServerTrust;
}

}  // namespace

void RLURLSessionManager::didBecomeInvalidWithError(const Session& session, const std::optional<Error>& error) {
    // The closure runs before the delegates are removed, so it can still look up a task's
    // progress. Observers of the notification, posted last, find the map already emptied.
    if (auto block = copyUnder(blocksMutex_, sessionDidBecomeInvalid_)) block(session, error);
    removeAllDelegates();
    NotificationCenter::defaultCenter()->post(RLURLSessionDidInvalidateNotification, session);
}

void RLURLSessionManager::didReceiveChallenge(const Session& session,
                                              const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                                              ChallengeCompletion completionHandler) {
    using Disposition = platform::URLSessionAuthChallengeDisposition;
    // The answer is settled in a fixed order: a closure, when set, decides alone and the security
    // policy isn't asked; otherwise the policy judges server-trust challenges; other kinds of
    // challenge, such as a password request, keep the platform's default handling.
    Disposition disposition = Disposition::PerformDefaultHandling;
    std::shared_ptr<platform::URLCredential> credential;
    if (auto block = copyUnder(blocksMutex_, sessionDidReceiveAuthenticationChallenge_)) {
        disposition = block(session, challenge, &credential);
    } else if (isServerTrustChallenge(challenge)) {
        if (auto accepted = evaluateTrust(securityPolicy, challenge)) {
            credential = *accepted;
            // The policy may accept although no credential could be made; the platform's own
            // handling then decides, as there is nothing to use.
            disposition = credential ? Disposition::UseCredential : Disposition::PerformDefaultHandling;
        } else {
            disposition = Disposition::CancelAuthenticationChallenge;
        }
    }
    // Calling an empty std::function throws, hence the test here and in the other callbacks that
    // answer through a handler.
    if (completionHandler) completionHandler(disposition, credential);
}

void RLURLSessionManager::URLSessionDidFinishEventsForBackgroundURLSession(const Session& session) {
    // The closure runs on the main queue, after this callback may have returned, so it takes
    // copies of the block and the session and doesn't depend on the manager.
    if (auto block = copyUnder(blocksMutex_, didFinishEventsForBackgroundURLSession_))
        DispatchQueue::main()->async([block, session] { block(session); });
}

void RLURLSessionManager::willPerformHTTPRedirection(
    const Session& session, const Task& task, const std::shared_ptr<const platform::HTTPURLResponse>& response,
    const platform::URLRequest& newRequest,
    std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
    // Starts from following the redirect. A closure's answer replaces the request entirely, and an
    // empty answer is passed on as such.
    std::optional<platform::URLRequest> request = newRequest;
    if (auto block = copyUnder(blocksMutex_, taskWillPerformHTTPRedirection_))
        request = block(session, task, response, newRequest);
    if (completionHandler) completionHandler(std::move(request));
}

void RLURLSessionManager::didReceiveChallenge(const Session& session, const Task& task,
                                              const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge,
                                              ChallengeCompletion completionHandler) {
    using Disposition = platform::URLSessionAuthChallengeDisposition;
    Disposition disposition = Disposition::PerformDefaultHandling;
    std::shared_ptr<platform::URLCredential> credential;
    // A closure for the task comes first and bypasses the policy. It is separate from the
    // session-level closure: setting one has no effect on challenges that arrive through the other
    // callback.
    if (auto block = copyUnder(blocksMutex_, taskDidReceiveAuthenticationChallenge_)) {
        disposition = block(session, task, challenge, &credential);
    } else if (isServerTrustChallenge(challenge)) {
        if (auto accepted = evaluateTrust(securityPolicy, challenge)) {
            credential = *accepted;
            disposition = Disposition::UseCredential;
        } else {
            disposition = Disposition::CancelAuthenticationChallenge;
        }
    }
    if (completionHandler) completionHandler(disposition, credential);
}

void RLURLSessionManager::needNewBodyStream(
    const Session& session, const Task& task,
    std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) {
    std::shared_ptr<platform::InputStream> stream;
    // A closure that is set has the last word: if it returns null, the request's own stream isn't
    // tried. Without a closure the stream is copied, because a stream that has been read can't be
    // sent again from the start.
    if (auto block = copyUnder(blocksMutex_, taskNeedNewBodyStream_)) {
        stream = block(session, task);
    } else if (task) {
        if (const auto& body = task->originalRequest().HTTPBodyStream()) stream = body->copy();
    }
    if (completionHandler) completionHandler(std::move(stream));
}

void RLURLSessionManager::didSendBodyData(const Session& session, const Task& task, int64_t bytesSent,
                                          int64_t totalBytesSent, int64_t totalBytesExpectedToSend) {
    // Fills an unknown total from the request's Content-Length. With an unknown total, a header of
    // "2048" and 512 bytes sent so far, both the delegate and the closure get 512 of 2048; without
    // the header they get the unknown value.
    int64_t totalUnitCount = totalBytesExpectedToSend;
    if (totalUnitCount == platform::kURLSessionTransferSizeUnknown && task) {
        if (auto length = contentLengthOf(task->originalRequest())) totalUnitCount = *length;
    }
    if (auto delegate = delegateForTask(task)) delegate->didSendBodyData(totalBytesSent, totalUnitCount);
    if (auto block = copyUnder(blocksMutex_, taskDidSendBodyData_))
        block(session, task, bytesSent, totalBytesSent, totalUnitCount);
}

void RLURLSessionManager::didCompleteWithError(const Session& session, const Task& task,
                                               const std::optional<Error>& error) {
    // The local pointer keeps the delegate alive through its own removal. It handles the
    // completion while still in the map and is removed afterwards, so lookups for this task then
    // answer null. The closure below runs for tasks without a delegate too.
    if (auto delegate = delegateForTask(task)) {
        delegate->didCompleteWithError(session, task, error);
        removeDelegateForTask(task);
    }
    if (auto block = copyUnder(blocksMutex_, taskDidComplete_)) block(session, task, error);
}

void RLURLSessionManager::didReceiveResponse(
    const Session& session, const DataTask& dataTask, const ResponsePtr& response,
    std::function<void(platform::URLSessionResponseDisposition)> completionHandler) {
    // Without a closure the task simply goes on loading.
    auto disposition = platform::URLSessionResponseDisposition::Allow;
    if (auto block = copyUnder(blocksMutex_, dataTaskDidReceiveResponse_))
        disposition = block(session, dataTask, response);
    if (completionHandler) completionHandler(disposition);
}

void RLURLSessionManager::didBecomeDownloadTask(const Session& session, const DataTask& dataTask,
                                                const DownloadTask& downloadTask) {
    // The new task has an identifier of its own, so the same delegate moves to the new key: if
    // data task 7 becomes download task 8, entry 7 goes and 8 gets its delegate. The completion
    // handler and the progress thus carry on. The local pointer holds the delegate between the two
    // steps.
    if (auto delegate = delegateForTask(dataTask)) {
        removeDelegateForTask(dataTask);
        setDelegate(delegate, downloadTask);
    }
    if (auto block = copyUnder(blocksMutex_, dataTaskDidBecomeDownloadTask_)) block(session, dataTask, downloadTask);
}

void RLURLSessionManager::didReceiveData(const Session& session, const DataTask& dataTask, const Data& data) {
    // The delegate gets the data before the closure, so whatever the closure does comes after the
    // delegate has dealt with this piece.
    if (auto delegate = delegateForTask(dataTask)) delegate->didReceiveData(data);
    if (auto block = copyUnder(blocksMutex_, dataTaskDidReceiveData_)) block(session, dataTask, data);
}

void RLURLSessionManager::willCacheResponse(
    const Session& session, const DataTask& dataTask,
    const std::shared_ptr<platform::CachedURLResponse>& proposedResponse,
    std::function<void(std::shared_ptr<platform::CachedURLResponse>)> completionHandler) {
    // The closure's answer replaces the proposed response, even when it is null.
    std::shared_ptr<platform::CachedURLResponse> cached = proposedResponse;
    if (auto block = copyUnder(blocksMutex_, dataTaskWillCacheResponse_))
        cached = block(session, dataTask, proposedResponse);
    if (completionHandler) completionHandler(std::move(cached));
}

void RLURLSessionManager::didFinishDownloadingToURL(const Session& session, const DownloadTask& downloadTask,
                                                    const URLPtr& location) {
    // The manager-wide closure is asked first. If it names a place for the file, that wins over
    // the destination given with the task; if it returns null, the delegate handles the download
    // as though no closure were set.
    auto delegate = delegateForTask(downloadTask);
    if (auto block = copyUnder(blocksMutex_, downloadTaskDidFinishDownloading_)) {
        if (URLPtr fileURL = block(session, downloadTask, location)) {
            // Without a delegate in the map a temporary one serves just for this call, so a place
            // chosen by the closure is honoured for such a task too.
            if (delegate)
                delegate->moveDownloadedFile(downloadTask, location, fileURL);
            else
                RLURLSessionManagerTaskDelegate().moveDownloadedFile(downloadTask, location, fileURL);
            // Returning here keeps the delegate's own destination from being applied to a file
            // that has already been dealt with.
            return;
        }
    }
    if (delegate) delegate->didFinishDownloadingToURL(session, downloadTask, location);
}

void RLURLSessionManager::didWriteData(const Session& session, const DownloadTask& downloadTask, int64_t bytesWritten,
                                       int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
    // The delegate gets only the running totals; the closure also gets the size of the latest
    // piece.
    if (auto delegate = delegateForTask(downloadTask))
        delegate->didWriteData(totalBytesWritten, totalBytesExpectedToWrite);
    if (auto block = copyUnder(blocksMutex_, downloadTaskDidWriteData_))
        block(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void RLURLSessionManager::didResumeAtOffset(const Session& session, const DownloadTask& downloadTask,
                                            int64_t fileOffset, int64_t expectedTotalBytes) {
    // The delegate learns of the starting offset before the closure runs. As with the other
    // events, the closure is called even when the task has no delegate.
    if (auto delegate = delegateForTask(downloadTask)) delegate->didResumeAtOffset(fileOffset, expectedTotalBytes);
    if (auto block = copyUnder(blocksMutex_, downloadTaskDidResume_))
        block(session, downloadTask, fileOffset, expectedTotalBytes);
}

}  // namespace relay

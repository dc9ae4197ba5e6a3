#include "platform/net/URLSession.h"

#include <cstdio>
#include <filesystem>
#include <typeinfo>

#include "platform/core/Crypto.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Stream.h"
#include "platform/net/internal/URLTransfer.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

namespace platform {

namespace {

// The resume and suspend hooks, guarded by gHookMutex. Never destroyed: tasks
// may be resumed on any thread until the process has ended.
std::mutex gHookMutex;
struct Hooks {
    URLSessionTask::MethodHook resume;
    URLSessionTask::MethodHook suspend;
};
Hooks& hooks() {
    static auto& all = *new Hooks;
    return all;
}

// A session's challenge sender: answers reach the transfer once.
class SessionChallengeSender final : public URLAuthenticationChallengeSender {
public:
    SessionChallengeSender(std::weak_ptr<detail::Transfer> transfer, std::shared_ptr<const URL> url)
        : transfer_(std::move(transfer)), url_(std::move(url)) {}

    void answer(URLSessionAuthChallengeDisposition disposition, const std::shared_ptr<URLCredential>& credential) {
        detail::TrustAnswer a;
        switch (disposition) {
            case URLSessionAuthChallengeDisposition::UseCredential:
                if (credential && credential->serverTrust()) a.kind = detail::TrustAnswer::Kind::Accept;
                break;
            case URLSessionAuthChallengeDisposition::PerformDefaultHandling: break;
            case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
                a = {detail::TrustAnswer::Kind::Fail, detail::makeURLError(URLError::Cancelled, url_)};
                break;
            case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
                a = {detail::TrustAnswer::Kind::Fail, detail::makeURLError(URLError::ServerCertificateUntrusted, url_)};
                break;
        }
        if (answered_.exchange(true)) return;
        if (auto t = transfer_.lock()) t->answerChallenge(std::move(a));
    }
    void useCredential(const std::shared_ptr<URLCredential>& credential, const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::UseCredential, credential);
    }
    void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
    void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, nullptr);
    }
    void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
    }
    void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge&) override {
        answer(URLSessionAuthChallengeDisposition::RejectProtectionSpace, nullptr);
    }

private:
    std::weak_ptr<detail::Transfer> transfer_;
    std::shared_ptr<const URL> url_;
    std::atomic<bool> answered_{false};
};

std::string temporaryDownloadPath() {
    return Sandbox::current()->temporaryDirectory() + "Download-" + UUID().UUIDString() + ".tmp";
}

}  // namespace

namespace detail {

// Hands a transfer's events to a session task, its completion handler and
// the session's delegate, on the delegate queue.
class SessionTaskClient final : public TransferClient, public std::enable_shared_from_this<SessionTaskClient> {
public:
    SessionTaskClient(std::shared_ptr<URLSessionTask> task, std::shared_ptr<URLSession> session, bool fromCache)
        : task_(std::move(task)), session_(std::move(session)), fromCache_(fromCache) {
        delegate_ = session_->delegate();
        offer_.cache = session_->configuration_.URLCache;
        completionForm_ = task_->dataCompletion_ || task_->downloadCompletion_;
    }

    bool accumulates() const { return task_->kind() != URLSessionTask::Kind::Download && completionForm_; }
    // The delegate decides about the response before the body comes.
    bool decidesResponse() const {
        return !completionForm_ && task_->kind() != URLSessionTask::Kind::Download && delegate_ &&
               delegate_->respondsToDidReceiveResponse();
    }

    void transferChallenge(const std::shared_ptr<Transfer>& t, std::shared_ptr<const URLProtectionSpace> space) override {
        auto sender = std::make_shared<SessionChallengeSender>(t, t->currentRequest().URL);
        auto challenge = std::make_shared<URLAuthenticationChallenge>(space, nullptr, 0, nullptr, std::nullopt, sender);
        auto self = shared_from_this();
        onQueue([self, sender, challenge] {
            auto done = [sender](URLSessionAuthChallengeDisposition d, std::shared_ptr<URLCredential> c) {
                sender->answer(d, c);
            };
            const auto& d = self->delegate_;
            if (d && d->respondsToSessionDidReceiveChallenge())
                d->didReceiveChallenge(self->session_, challenge, done);
            else if (d && d->respondsToTaskDidReceiveChallenge())
                d->didReceiveChallenge(self->session_, self->task_, challenge, done);
            else
                done(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
        });
    }
    void transferRedirect(const std::shared_ptr<Transfer>& t, URLRequest proposed,
                          std::shared_ptr<const HTTPURLResponse> response) override {
        auto self = shared_from_this();
        std::weak_ptr<Transfer> weak = t;
        onQueue([self, weak, proposed, response] {
            auto done = [self, weak](std::optional<URLRequest> request) {
                if (request) {
                    std::lock_guard lock(self->task_->mutex_);
                    self->task_->current_ = *request;
                }
                if (auto t = weak.lock()) t->answerRedirect(std::move(request));
            };
            if (self->delegate_)
                self->delegate_->willPerformHTTPRedirection(self->session_, self->task_, response, proposed, done);
            else
                done(proposed);
        });
    }
    void transferNeedBodyStream(const std::shared_ptr<Transfer>& t) override {
        std::weak_ptr<Transfer> weak = t;
        if (delegate_ && delegate_->respondsToNeedNewBodyStream()) {
            auto self = shared_from_this();
            onQueue([self, weak] {
                self->delegate_->needNewBodyStream(self->session_, self->task_, [weak](std::shared_ptr<InputStream> s) {
                    if (auto t = weak.lock()) t->answerBodyStream(std::move(s));
                });
            });
            return;
        }
        auto original = task_->originalRequest().HTTPBodyStream();
        t->answerBodyStream(original ? original->copy() : nullptr);
    }
    void transferResponse(const std::shared_ptr<Transfer>& t, std::shared_ptr<const URLResponse> response) override {
        {
            std::lock_guard lock(task_->mutex_);
            task_->response_ = response;
        }
        task_->expectedToReceive_ = response ? response->expectedContentLength() : -1;
        if (!fromCache_) offer_.begin(task_->currentRequest(), response);
        if (!decidesResponse()) return;
        auto self = shared_from_this();
        std::weak_ptr<Transfer> weak = t;
        onQueue([self, weak, response] {
            self->decision_ = Decision::Pending;
            auto task = std::static_pointer_cast<URLSessionDataTask>(self->task_);
            self->delegate_->didReceiveResponse(
                self->session_, task, response, [self, weak](URLSessionResponseDisposition disposition) {
                    self->onQueue([self, weak, disposition] { self->dispose(disposition, weak); });
                });
        });
    }
    void transferData(const std::shared_ptr<Transfer>& t, Data data) override {
        size_t n = data.size();
        int64_t total = task_->received_ += int64_t(n);
        auto self = shared_from_this();
        if (task_->kind() == URLSessionTask::Kind::Download) {
            if (!writeToFile(data) && t) t->cancel(makeURLError(URLError::CannotWriteToFile, task_->currentRequest().URL));
            if (t) t->consumed(n);
            if (delegate_ && !completionForm_) {
                int64_t expected = task_->expectedToReceive_.load();
                onQueue([self, n, total, expected] {
                    auto task = std::static_pointer_cast<URLSessionDownloadTask>(self->task_);
                    self->delegate_->didWriteData(self->session_, task, int64_t(n), total, expected);
                });
            }
            return;
        }
        offer_.add(data);
        Piece piece{std::make_shared<const Data>(std::move(data)), t};
        onQueue([self, piece = std::move(piece)]() mutable {
            if (self->decision_ == Decision::Pending) return self->heldData_.push_back(std::move(piece));
            self->handOver(piece);
        });
    }
    void transferSentBody(const std::shared_ptr<Transfer>&, int64_t sent, int64_t total, int64_t expected) override {
        task_->sent_ = total;
        if (expected >= 0) task_->expectedToSend_ = expected;
        if (!delegate_) return;
        auto self = shared_from_this();
        onQueue([self, sent, total, expected] {
            self->delegate_->didSendBodyData(self->session_, self->task_, sent, total, expected);
        });
    }
    void transferFinished(const std::shared_ptr<Transfer>&, std::optional<Error> error, Data body) override {
        if (file_) {
            if (std::fclose(file_) != 0 && !error)
                error = makeURLError(URLError::CannotWriteToFile, task_->currentRequest().URL);
            file_ = nullptr;
        }
        if (task_->kind() == URLSessionTask::Kind::Download && !error && downloadPath_.empty()) {
            // An empty body still makes a file.
            downloadPath_ = temporaryDownloadPath();
            if (std::FILE* f = std::fopen(downloadPath_.c_str(), "wb")) std::fclose(f);
        }
        auto self = shared_from_this();
        onQueue([self, error = std::move(error), body = std::move(body)]() mutable {
            if (self->decision_ != Decision::Pending) return self->complete(std::move(error), std::move(body));
            self->heldCompletion_ = [self, error = std::move(error), body = std::move(body)]() mutable {
                self->complete(std::move(error), std::move(body));
            };
        });
    }

private:
    void onQueue(std::function<void()> work) { session_->perform(std::move(work)); }

    // Body bytes on their way to the delegate, with the transfer to tell
    // when they were handled.
    struct Piece {
        std::shared_ptr<const Data> data;
        std::weak_ptr<Transfer> transfer;
    };

    // The delegate hears of the bytes unless it refused the response.
    void handOver(const Piece& piece) {
        if (decision_ == Decision::Allowed && delegate_) {
            auto task = std::static_pointer_cast<URLSessionDataTask>(task_);
            delegate_->didReceiveData(session_, task, *piece.data);
        }
        if (auto t = piece.transfer.lock()) t->consumed(piece.data->size());
    }

    // The delegate's decision about the response: data and completion held
    // meanwhile go on (or the data is dropped); the transfer's body comes
    // (or the task is cancelled).
    void dispose(URLSessionResponseDisposition disposition, const std::weak_ptr<Transfer>& transfer) {
        if (decision_ != Decision::Pending) return;
        if (disposition == URLSessionResponseDisposition::Cancel) {
            decision_ = Decision::Refused;
            task_->cancel();
        } else {
            if (disposition == URLSessionResponseDisposition::BecomeDownload)
                log("URLSession: a data task can't become a download task; it goes on as a data task.");
            decision_ = Decision::Allowed;
        }
        auto held = std::move(heldData_);
        heldData_.clear();
        for (const auto& piece : held) handOver(piece);
        if (decision_ == Decision::Allowed)
            if (auto t = transfer.lock()) t->releaseBody();
        if (heldCompletion_) {
            auto work = std::move(heldCompletion_);
            heldCompletion_ = nullptr;
            work();
        }
    }

    bool writeToFile(const Data& data) {
        if (!file_) {
            downloadPath_ = temporaryDownloadPath();
            file_ = std::fopen(downloadPath_.c_str(), "wb");
            if (!file_) return false;
        }
        return std::fwrite(data.data(), 1, data.size(), file_) == data.size();
    }

    void complete(std::optional<Error> error, Data body) {
        auto task = task_;
        if (decision_ == Decision::Refused) {
            // The delegate cancelled at the response, even if the load ended meanwhile.
            error = makeURLError(URLError::Cancelled, task->originalRequest().URL);
            body.clear();
        }
        auto session = session_;
        {
            std::lock_guard lock(task->mutex_);
            task->error_ = error;
            task->transfer_.reset();
        }
        task->state_ = URLSessionTaskState::Completed;
        auto response = task->response();
        URLRequest request = task->currentRequest();
        bool store = !error && offer_.active;
        if (accumulates()) {
            task->received_ = int64_t(body.size());
            if (store) offer_.add(body);
        }

        if (task->kind() == URLSessionTask::Kind::Download) {
            auto location = error ? nullptr : URL::fileURL(downloadPath_, false);
            auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task);
            if (task->downloadCompletion_) {
                task->downloadCompletion_(location, response, error);
            } else if (delegate_) {
                if (location) delegate_->didFinishDownloadingToURL(session, downloadTask, location);
                delegate_->didCompleteWithError(session, task, error);
            }
            if (!downloadPath_.empty()) {
                std::error_code ignored;
                std::filesystem::remove(downloadPath_, ignored);
            }
        } else if (task->dataCompletion_) {
            if (store && offer_.active)
                offer_.cache->storeCachedResponse(std::make_shared<CachedURLResponse>(response, offer_.body), request);
            task->dataCompletion_(error ? std::nullopt : std::optional<Data>(std::move(body)), response, error);
        } else {
            if (store && offer_.active) {
                auto proposed = std::make_shared<CachedURLResponse>(response, std::move(offer_.body));
                auto cache = offer_.cache;
                auto keep = [cache, request](std::shared_ptr<CachedURLResponse> c) {
                    if (c) cache->storeCachedResponse(c, request);
                };
                if (delegate_ && delegate_->respondsToWillCacheResponse())
                    delegate_->willCacheResponse(session, std::static_pointer_cast<URLSessionDataTask>(task), proposed,
                                                 keep);
                else
                    keep(proposed);
            }
            if (delegate_) delegate_->didCompleteWithError(session, task, error);
        }
        task->dataCompletion_ = nullptr;
        task->downloadCompletion_ = nullptr;
        session->taskCompleted(task);
        std::lock_guard lock(task->mutex_);
        task->session_.reset();
    }

    std::shared_ptr<URLSessionTask> task_;
    std::shared_ptr<URLSession> session_;
    std::shared_ptr<URLSessionDelegate> delegate_;
    const bool fromCache_;
    bool completionForm_ = false;
    CacheOffer offer_;
    std::string downloadPath_;
    std::FILE* file_ = nullptr;
    // On the delegate queue only. Pending from the response until the
    // delegate decided; body bytes and the completion wait meanwhile.
    enum class Decision { Allowed, Pending, Refused };
    Decision decision_ = Decision::Allowed;
    std::vector<Piece> heldData_;
    std::function<void()> heldCompletion_;
};

}  // namespace detail

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
    URLSessionConfiguration c;
    c.HTTPCookieStorage = HTTPCookieStorage::sharedHTTPCookieStorage();
    c.URLCache = URLCache::sharedURLCache();
    return c;
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
    URLSessionConfiguration c;
    c.HTTPCookieStorage = std::make_shared<platform::HTTPCookieStorage>();
    c.URLCache = std::make_shared<platform::URLCache>(512000, 0);
    return c;
}

// Tasks.

URLSessionTask::MethodHook URLSessionTask::setResumeHook(MethodHook hook) {
    std::lock_guard lock(gHookMutex);
    std::swap(hooks().resume, hook);
    return hook;
}

URLSessionTask::MethodHook URLSessionTask::setSuspendHook(MethodHook hook) {
    std::lock_guard lock(gHookMutex);
    std::swap(hooks().suspend, hook);
    return hook;
}

URLSessionTask::URLSessionTask(Kind kind, std::shared_ptr<URLSession> session, uint64_t identifier, URLRequest request)
    : kind_(kind), identifier_(identifier), original_(request), weakSession_(session), current_(std::move(request)) {}

URLSessionTask::~URLSessionTask() = default;

URLRequest URLSessionTask::currentRequest() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<const URLResponse> URLSessionTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::optional<Error> URLSessionTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string URLSessionTask::taskDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSessionTask::setTaskDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void URLSessionTask::resume() {
    MethodHook hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = hooks().resume;
    }
    if (hook)
        hook(*this, [this] { resumeImplementation(); });
    else
        resumeImplementation();
}

void URLSessionTask::suspend() {
    MethodHook hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = hooks().suspend;
    }
    if (hook)
        hook(*this, [this] { suspendImplementation(); });
    else
        suspendImplementation();
}

void URLSessionTask::resumeImplementation() {
    std::shared_ptr<detail::Transfer> transfer;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != URLSessionTaskState::Suspended) return;
        state_ = URLSessionTaskState::Running;
        if (!started_) {
            started_ = true;
            start = true;
            session_ = weakSession_.lock();
        } else {
            transfer = transfer_;
        }
    }
    if (start) return startLoad();
    if (transfer) transfer->resume();
}

void URLSessionTask::suspendImplementation() {
    std::shared_ptr<detail::Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        if (state_ != URLSessionTaskState::Running) return;
        state_ = URLSessionTaskState::Suspended;
        transfer = transfer_;
    }
    if (transfer) transfer->suspend();
}

void URLSessionTask::cancel() {
    std::shared_ptr<detail::Transfer> transfer;
    bool neverStarted = false;
    {
        std::lock_guard lock(mutex_);
        auto state = state_.load();
        if (state == URLSessionTaskState::Completed || state == URLSessionTaskState::Canceling) return;
        state_ = URLSessionTaskState::Canceling;
        cancelRequested_ = true;
        transfer = transfer_;
        if (!started_) {
            started_ = true;
            neverStarted = true;
            session_ = weakSession_.lock();
        }
    }
    if (transfer) return transfer->cancel();
    if (neverStarted) completeWithoutTransfer(detail::makeURLError(URLError::Cancelled, original_.URL), nullptr);
    // Otherwise the load about to start sees the request and completes.
}

void URLSessionTask::startLoad() {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return;
    auto delegate = session->delegate();
    if (streamed_ && delegate && delegate->respondsToNeedNewBodyStream()) {
        auto self = shared_from_this();
        session->perform([self, session, delegate] {
            delegate->needNewBodyStream(session, self, [self](std::shared_ptr<InputStream> stream) {
                URLRequest request = self->currentRequest();
                request.setHTTPBodyStream(std::move(stream));
                self->load(std::move(request));
            });
        });
        return;
    }
    load(currentRequest());
}

void URLSessionTask::load(URLRequest request) {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    // The built-in cache answers from memory, so it is asked right here; a
    // cache of another kind may read files and is asked on a worker.
    std::shared_ptr<URLCache> cache = session ? session->configuration_.URLCache : nullptr;
    const URLCache* cacheObject = cache.get();
    if (cacheObject && detail::policyAsksCache(request.cachePolicy) && typeid(*cacheObject) != typeid(URLCache)) {
        DispatchQueue::global()->async(
            [self = shared_from_this(), request = std::move(request)] { self->loadNow(request); });
        return;
    }
    loadNow(request);
}

void URLSessionTask::loadNow(const URLRequest& request) {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
        current_ = request;
        if (cancelRequested_) session = nullptr;
    }
    if (!session) return completeWithoutTransfer(detail::makeURLError(URLError::Cancelled, request.URL), nullptr);
    const auto& config = session->configuration_;
    if (config.URLCache && detail::policyAsksCache(request.cachePolicy)) {
        auto cached = config.URLCache->cachedResponseForRequest(request);
        if (cached && cached->response()) return completeWithoutTransfer(std::nullopt, cached);
        if (request.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad)
            return completeWithoutTransfer(detail::makeURLError(URLError::ResourceUnavailable, request.URL), nullptr);
    }
    auto client = std::make_shared<detail::SessionTaskClient>(shared_from_this(), session, false);
    auto delegate = session->delegate();
    detail::TransferSettings settings;
    settings.accumulate = client->accumulates();
    settings.holdBody = client->decidesResponse();
    settings.askRedirects = delegate && delegate->respondsToWillPerformHTTPRedirection();
    settings.askChallenges = delegate && (delegate->respondsToSessionDidReceiveChallenge() ||
                                          delegate->respondsToTaskDidReceiveChallenge());
    if (config.HTTPShouldSetCookies) settings.cookieStorage = config.HTTPCookieStorage;
    settings.additionalHeaders = config.HTTPAdditionalHeaders;
    settings.idleTimeout = request.timeoutInterval != kURLRequestDefaultTimeoutInterval
                               ? request.timeoutInterval
                               : config.timeoutIntervalForRequest;
    settings.resourceTimeout = config.timeoutIntervalForResource;
    settings.poolKey = session->poolKey_;
    settings.maxPerHost = int(std::max<int64_t>(1, config.HTTPMaximumConnectionsPerHost));
    settings.approvals = session->approvals_;
    if (auto body = request.HTTPBody()) expectedToSend_ = int64_t(body->size());
    auto transfer = detail::Transfer::create(request, std::move(settings), client);
    bool suspended = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) {
            transfer = nullptr;
        } else {
            transfer_ = transfer;
            suspended = state_ == URLSessionTaskState::Suspended;
        }
    }
    if (!transfer) return completeWithoutTransfer(detail::makeURLError(URLError::Cancelled, request.URL), nullptr);
    transfer->start();
    if (suspended) transfer->suspend();
}

void URLSessionTask::completeWithoutTransfer(std::optional<Error> error, std::shared_ptr<CachedURLResponse> cached) {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return;
    auto client = std::make_shared<detail::SessionTaskClient>(shared_from_this(), session, true);
    if (error || !cached) return client->transferFinished(nullptr, std::move(error), {});
    client->transferResponse(nullptr, cached->response());
    if (client->accumulates()) return client->transferFinished(nullptr, std::nullopt, cached->data());
    if (!cached->data().empty()) client->transferData(nullptr, cached->data());
    client->transferFinished(nullptr, std::nullopt, {});
}

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler) {
    cancel();
    if (completionHandler) completionHandler(std::nullopt);
}

// Sessions.

URLSession::URLSession(Private, URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue, bool shared)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      shared_(shared),
      poolKey_("session-" + UUID().UUIDString()),
      approvals_(std::make_shared<detail::TrustApprovals>()),
      delivery_(std::make_shared<detail::OrderedDelivery>(delegateQueue_)),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sharedSession() {
    // Never destroyed: its tasks may end while the process exits.
    static const auto& shared = *new std::shared_ptr<URLSession>([] {
        auto queue = std::make_shared<OperationQueue>("URLSession.shared");
        queue->setMaxConcurrentOperationCount(1);
        return std::make_shared<URLSession>(Private{}, URLSessionConfiguration::defaultSessionConfiguration(), nullptr,
                                            queue, true);
    }());
    return shared;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration) {
    return sessionWithConfiguration(configuration, nullptr, nullptr);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                                                 std::shared_ptr<URLSessionDelegate> delegate,
                                                                 std::shared_ptr<OperationQueue> delegateQueue) {
    if (!delegateQueue) {
        delegateQueue = std::make_shared<OperationQueue>("URLSession delegate queue");
        delegateQueue->setMaxConcurrentOperationCount(1);
    }
    return std::make_shared<URLSession>(Private{}, configuration, std::move(delegate), std::move(delegateQueue), false);
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string URLSession::sessionDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSession::setSessionDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void URLSession::perform(std::function<void()> work) { delivery_->post(std::move(work)); }

template <class Task>
std::shared_ptr<Task> URLSession::makeTask(URLSessionTask::Kind kind, URLRequest request) {
    std::lock_guard lock(mutex_);
    if (invalidating_) return nullptr;
    uint64_t id = nextIdentifier_++;
    std::shared_ptr<Task> task(new Task(kind, shared_from_this(), id, std::move(request)));
    tasks_[id] = task;
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    DataCompletionHandler completionHandler) {
    auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::Data, request);
    if (task) task->dataCompletion_ = std::move(completionHandler);
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const std::shared_ptr<const URL>& url,
                                                                DataCompletionHandler completionHandler) {
    return dataTaskWithRequest(
        URLRequest(url, configuration_.requestCachePolicy, configuration_.timeoutIntervalForRequest),
        std::move(completionHandler));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                                        const std::shared_ptr<const URL>& fromFile,
                                                                        DataCompletionHandler completionHandler) {
    URLRequest r = request;
    auto stream = InputStream::createWithURL(fromFile);
    r.setHTTPBodyStream(stream ? stream : InputStream::createWithFileAtPath(""));
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(r));
    if (!task) return nullptr;
    task->dataCompletion_ = std::move(completionHandler);
    if (stream)
        if (auto length = stream->knownLength()) task->expectedToSend_ = int64_t(*length);
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request, const Data& fromData,
                                                                        DataCompletionHandler completionHandler) {
    URLRequest r = request;
    r.setHTTPBody(fromData);
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(r));
    if (!task) return nullptr;
    task->dataCompletion_ = std::move(completionHandler);
    task->expectedToSend_ = int64_t(fromData.size());
    return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
    auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, request);
    if (task) task->streamed_ = true;
    return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                                            DownloadCompletionHandler completionHandler) {
    auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, request);
    if (task) task->downloadCompletion_ = std::move(completionHandler);
    return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const std::shared_ptr<const URL>& url,
                                                                        DownloadCompletionHandler completionHandler) {
    return downloadTaskWithRequest(
        URLRequest(url, configuration_.requestCachePolicy, configuration_.timeoutIntervalForRequest),
        std::move(completionHandler));
}

void URLSession::getTasksWithCompletionHandler(
    std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>>,
                       std::vector<std::shared_ptr<URLSessionUploadTask>>,
                       std::vector<std::shared_ptr<URLSessionDownloadTask>>)>
        completionHandler) {
    auto self = shared_from_this();
    perform([self, completionHandler] {
        std::vector<std::shared_ptr<URLSessionDataTask>> data;
        std::vector<std::shared_ptr<URLSessionUploadTask>> upload;
        std::vector<std::shared_ptr<URLSessionDownloadTask>> download;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& [id, task] : self->tasks_) {
                if (task->state() == URLSessionTaskState::Completed) continue;
                switch (task->kind()) {
                    case URLSessionTask::Kind::Data:
                        data.push_back(std::static_pointer_cast<URLSessionDataTask>(task));
                        break;
                    case URLSessionTask::Kind::Upload:
                        upload.push_back(std::static_pointer_cast<URLSessionUploadTask>(task));
                        break;
                    case URLSessionTask::Kind::Download:
                        download.push_back(std::static_pointer_cast<URLSessionDownloadTask>(task));
                        break;
                }
            }
        }
        if (completionHandler) completionHandler(std::move(data), std::move(upload), std::move(download));
    });
}

void URLSession::taskCompleted(const std::shared_ptr<URLSessionTask>& task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.erase(task->taskIdentifier());
    }
    becomeInvalidIfDone();
}

void URLSession::becomeInvalidIfDone() {
    std::shared_ptr<URLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (!invalidating_ || invalidated_ || !tasks_.empty()) return;
        invalidated_ = true;
        delegate = std::move(delegate_);
    }
    auto self = shared_from_this();
    perform([self, delegate] {
        if (delegate) delegate->didBecomeInvalidWithError(self, std::nullopt);
    });
}

void URLSession::finishTasksAndInvalidate() {
    if (shared_) return;
    {
        std::lock_guard lock(mutex_);
        invalidating_ = true;
    }
    becomeInvalidIfDone();
}

void URLSession::invalidateAndCancel() {
    if (shared_) return;
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        invalidating_ = true;
        for (const auto& [id, task] : tasks_) tasks.push_back(task);
    }
    for (const auto& t : tasks) t->cancel();
    becomeInvalidIfDone();
}

}  // namespace platform

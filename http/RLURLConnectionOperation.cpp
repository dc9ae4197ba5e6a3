/*
 * Runs one URL load as an operation: a state machine under a recursive lock, with its connection
 * events handled on a shared network thread. start moves the state to executing and sends
 * operationDidStart to that thread; received bytes go through didReceiveData to the output stream,
 * or wait in pending_ while it is full. Once a connection exists, success, failure and
 * cancellation meet in endLoading, which closes the stream, stores the body or the error and calls
 * finish. pause drops the connection but keeps the stream, so a resumed load can append to it.
 * Progress and notifications are delivered on the main queue.
 */
#include "http/RLURLConnectionOperation.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "http/RLLocalization.h"
#include "http/RLSecurityPolicy.h"
#include "http/internal/RLDescriptions.h"
#include "platform/core/ClassName.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLArchiving.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/Timer.h"

namespace relay {

using platform::Data;
using platform::Error;
using platform::URLRequest;
using platform::URLResponse;

namespace {

using Guard = std::lock_guard<platform::RecursiveLock>;

// The longest pause between two looks at a full output stream.
constexpr double kMaxSpaceWait = 0.05;

// Starts the thread and blocks until it has published its run loop, because RunLoop::current() has
// to be called on the thread whose loop is wanted. The locals captured by reference are not
// touched by the thread after that hand-over.
std::shared_ptr<platform::RunLoop> startNetworkThread() {
    std::mutex mutex;
    std::condition_variable made;
    std::shared_ptr<platform::RunLoop> loop;
    std::thread([&] {
        platform::setCurrentThreadName("RelayKit");
        auto own = platform::RunLoop::current();
        {
            // Notified under the lock: the waiter's locals go when it returns.
            std::lock_guard lock(mutex);
            loop = own;
            made.notify_one();
        }
        // Serves every connection of the layer for the life of the process.
        for (;;) own->run();
    }).detach();
    std::unique_lock lock(mutex);
    // The predicate covers a spurious wake-up as well as a thread that published its loop before
    // this wait began.
    made.wait(lock, [&] { return loop != nullptr; });
    return loop;
}

// Fallback for operations without a completion group of their own. It is shared by the whole
// process and not freed, so completions that come late in the process can still use it.
std::shared_ptr<platform::DispatchGroup> operationCompletionGroup() {
    static auto& group = *new std::shared_ptr<platform::DispatchGroup>(std::make_shared<platform::DispatchGroup>());
    return group;
}

// Lists the legal moves; setState drops the others. Finished is final. Paused leads back to ready
// alone, so cancel takes a paused operation through ready before it can finish. Ready to finished
// is open just to cancelled operations, which end without having run. The default branch serves a
// state value other than the four named ones and lets it move to any of the four.
bool transitionAllowed(RLOperationState from, RLOperationState to, bool cancelled) {
    switch (from) {
        case RLOperationReadyState:
            return to == RLOperationPausedState || to == RLOperationExecutingState ||
                   (to == RLOperationFinishedState && cancelled);
        case RLOperationExecutingState:
            return to == RLOperationPausedState || to == RLOperationFinishedState;
        case RLOperationFinishedState:
            return false;
        case RLOperationPausedState:
            return to == RLOperationReadyState;
        default:
            return to == RLOperationPausedState || to == RLOperationReadyState || to == RLOperationExecutingState ||
                   to == RLOperationFinishedState;
    }
}

// The first byte position of a "Content-Range" value ("bytes 100-199/200");
// nullopt when it names none.
std::optional<uint64_t> contentRangeStart(std::string_view range) {
    constexpr std::string_view unit = "bytes";
    while (!range.empty() && (range.front() == ' ' || range.front() == '\t')) range.remove_prefix(1);
    // Demanding more than the unit's five characters guarantees that one follows it, so front()
    // below has something to read.
    if (range.size() <= unit.size() || !platform::equalsIgnoringCase(range.substr(0, unit.size()), unit))
        return std::nullopt;
    range.remove_prefix(unit.size());
    if (range.front() != ' ') return std::nullopt;
    while (!range.empty() && range.front() == ' ') range.remove_prefix(1);
    uint64_t start = 0;
    auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), start);
    if (ec != std::errc() || end == range.data() + range.size() || *end != '-') return std::nullopt;
    return start;
}

// Whether the response carries the body from `offset` on: 206 with a
// "Content-Range" that starts there.
bool continuesAt(const platform::HTTPURLResponse& response, uint64_t offset) {
    if (response.statusCode() != 206) return false;
    auto range = response.valueForHTTPHeaderField("Content-Range");
    // An unreadable header gives nullopt, which equals no offset, so it counts as not continuing.
    return range && contentRangeStart(*range) == offset;
}

// Builds the error that a cancelled load reports. A request without a URL leaves out the two
// failing-URL entries, and the description is there either way.
Error cancellationError(const URLRequest& request) {
    platform::Value::Dictionary info;
    if (request.URL) {
        info[platform::kURLErrorFailingURLErrorKey] = platform::Value(request.URL->absoluteString());
        info[platform::kURLErrorFailingURLStringErrorKey] = platform::Value(request.URL->absoluteString());
    }
    info[platform::kLocalizedDescriptionKey] = platform::Value(RLLocalizedString("cancelled", "cancelled"));
    return Error(platform::kURLErrorDomain, platform::URLError::Cancelled, std::move(info));
}

}  // namespace

// setState announces changes under these names, so renaming one silences whoever observes it. A
// value outside the four states gets the general name "state".
std::string RLKeyPathFromOperationState(RLOperationState state) {
    switch (state) {
        case RLOperationReadyState: return "isReady";
        case RLOperationExecutingState: return "isExecuting";
        case RLOperationFinishedState: return "isFinished";
        case RLOperationPausedState: return "isPaused";
        default: return "state";
    }
}

// --- Life ---------------------------------------------------------------------------------------

RLURLConnectionOperation::RLURLConnectionOperation(URLRequest request)
    : request_(std::move(request)),
      runLoopModes_{platform::kRunLoopCommonModes},
      securityPolicy_(RLSecurityPolicy::defaultPolicy()) {}

// Takes no lock: the last owner is gone, and callbacks that hold the operation weakly can no
// longer get it back. The background task has to be ended here because its expiration handler
// can't do so without the operation.
RLURLConnectionOperation::~RLURLConnectionOperation() {
    if (backgroundTaskIdentifier_ != platform::kBackgroundTaskInvalid)
        platform::Application::sharedApplication()->endBackgroundTask(backgroundTaskIdentifier_);
    if (outputStream_) outputStream_->close();
    if (spaceTimer_) spaceTimer_->invalidate();
}

std::shared_ptr<platform::RunLoop> RLURLConnectionOperation::networkRunLoop() {
    // The first call starts the thread. Initialisation of a function-local static is thread-safe,
    // so callers racing for the first use get the same loop, and it isn't freed because the
    // detached thread runs it until the process ends.
    static auto& loop = *new std::shared_ptr<platform::RunLoop>(startNetworkThread());
    return loop;
}

RLOperationState RLURLConnectionOperation::state() const {
    Guard guard(lock_);
    return state_;
}

bool RLURLConnectionOperation::isPaused() const { return state() == RLOperationPausedState; }
// Both conditions count: the state kept here and the base class's own readiness, such as
// dependencies that have finished. start() does nothing for an uncancelled operation until both
// hold.
bool RLURLConnectionOperation::isReady() const {
    return state() == RLOperationReadyState && platform::Operation::isReady();
}
bool RLURLConnectionOperation::isExecuting() const { return state() == RLOperationExecutingState; }
bool RLURLConnectionOperation::isFinished() const { return state() == RLOperationFinishedState; }

// A move that transitionAllowed rejects is dropped without a sign, so callers that depend on it
// must check the state themselves. Observers are called with lock_ held; being recursive, it lets
// them read the state on the same thread.
void RLURLConnectionOperation::setState(RLOperationState state) {
    Guard guard(lock_);
    if (!transitionAllowed(state_, state, isCancelled())) return;
    const std::string oldKey = RLKeyPathFromOperationState(state_);
    const std::string newKey = RLKeyPathFromOperationState(state);
    // Two properties flip in one assignment. Going from ready to executing changes isReady as well
    // as isExecuting, so both are announced before it and confirmed after it.
    willChangeValueForKey(newKey);
    willChangeValueForKey(oldKey);
    state_ = state;
    didChangeValueForKey(oldKey);
    didChangeValueForKey(newKey);
}

// Queues the work without waiting for it, which is why it may be called with lock_ held. The modes
// are copied first, since setRunLoopModes may replace the set from another thread.
void RLURLConnectionOperation::sendToNetworkThread(std::function<void()> work) {
    platform::RunLoopModes modes;
    {
        Guard guard(lock_);
        modes.assign(runLoopModes_.begin(), runLoopModes_.end());
    }
    platform::performOnRunLoop(networkRunLoop(), std::move(work), false, std::move(modes));
}

// The job owns the operation until the notification is posted, so observers get a live object even
// if its queue has already released it. shared_from_this() needs the operation to be owned by a
// shared_ptr.
void RLURLConnectionOperation::postOnMain(const char* name) {
    auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    platform::DispatchQueue::main()->async([self, name] {
        platform::NotificationCenter::defaultCenter()->post(name, self);
    });
}

void RLURLConnectionOperation::start() {
    Guard guard(lock_);
    auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    if (isCancelled()) {
        // A cancelled operation must still reach finished, or whoever waits for it would go on
        // waiting. cancelConnection stores the error and finishes it.
        sendToNetworkThread([self] { self->cancelConnection(); });
    } else if (isReady()) {
        // The state changes before the work is queued, so a second start() finds isReady() false
        // and makes no second connection.
        setState(RLOperationExecutingState);
        sendToNetworkThread([self] { self->operationDidStart(); });
    }
}

void RLURLConnectionOperation::operationDidStart() {
    {
        Guard guard(lock_);
        // A cancel that came after start() has sent cancelConnection to this thread too. With no
        // connection made here, that job finishes the operation with the cancellation error.
        if (!isCancelled()) {
            auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
            // Created without starting, so that the run loop and its modes are set before the
            // first event can arrive.
            connection_ = platform::URLConnection::create(request_, self, false);
            auto loop = platform::RunLoop::current();
            // Gives the caller's stream, a new memory stream if none was set, or, after a pause,
            // the stream that holds the bytes written so far.
            auto stream = outputStream();
            for (const auto& mode : runLoopModes_) {
                connection_->scheduleInRunLoop(loop, mode);
                stream->scheduleInRunLoop(loop, mode);
            }
            stream->open();
            connection_->start();
        }
    }
    postOnMain(RLNetworkingOperationDidStartNotification);
}

// The notification is posted whether or not setState accepts the move, so the callers,
// cancelConnection and endLoading, rule out a finished operation first.
void RLURLConnectionOperation::finish() {
    setState(RLOperationFinishedState);
    postOnMain(RLNetworkingOperationDidFinishNotification);
}

void RLURLConnectionOperation::cancel() {
    Guard guard(lock_);
    if (isFinished() || isCancelled()) return;
    // The flag comes first because transitionAllowed asks for it before it lets a ready operation
    // finish. An operation that is merely ready gets nothing more here: a later start() sees the
    // flag and ends it.
    platform::Operation::cancel();
    auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    if (isExecuting()) {
        sendToNetworkThread([self] { self->cancelConnection(); });
    } else if (state_ == RLOperationPausedState) {
        // A paused operation has no connection: it finishes now, with the
        // cancellation error, and its queue lets it go.
        setState(RLOperationReadyState);
        sendToNetworkThread([self] { self->cancelConnection(); });
    }
}

// Runs on the network thread. A load that finished before this job came up keeps its result. With
// a connection the end goes through endLoading, which closes the stream as well; without one there
// is just the error to store.
void RLURLConnectionOperation::cancelConnection() {
    Guard guard(lock_);
    if (isFinished()) return;
    Error error = cancellationError(request_);
    if (connection_) {
        // A local reference keeps the connection alive while endLoading clears connection_.
        auto connection = connection_;
        connection->cancel();
        didFailWithError(connection, error);
    } else {
        error_ = std::move(error);
        finish();
    }
}

void RLURLConnectionOperation::pause() {
    {
        Guard guard(lock_);
        if (state_ == RLOperationPausedState || isFinished() || isCancelled()) return;
        // Asked before the state changes, since isExecuting() is false afterwards. An operation
        // paused before it ran posts nothing.
        if (isExecuting()) postOnMain(RLNetworkingOperationDidFinishNotification);
        setState(RLOperationPausedState);
    }
    // The connection stops on the network thread; the caller waits for it
    // (outside the lock, which that thread may need), so that nothing writes
    // to the output stream once pause() returned.
    auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    platform::RunLoopModes modes;
    {
        Guard guard(lock_);
        modes.assign(runLoopModes_.begin(), runLoopModes_.end());
    }
    // The argument true makes this call wait until operationDidPause has run, unlike
    // sendToNetworkThread, which passes false.
    platform::performOnRunLoop(networkRunLoop(), [self] { self->operationDidPause(); }, true, std::move(modes));
}

// Unlike endLoading it leaves the output stream open and in place: the bytes in it are what
// writtenOffset counts and what a resumed load builds on.
void RLURLConnectionOperation::operationDidPause() {
    Guard guard(lock_);
    if (connection_) {
        connection_->cancel();
        connection_ = nullptr;
    }
    // Bytes not yet written come again with the resumed load.
    pending_.clear();
    pendingOffset_ = 0;
    // Left set, it would end the resumed load as soon as some of its bytes had waited for space
    // and been written.
    finishWhenWritten_ = false;
    if (spaceTimer_) {
        spaceTimer_->invalidate();
        spaceTimer_ = nullptr;
    }
}

void RLURLConnectionOperation::resume() {
    Guard guard(lock_);
    if (state_ != RLOperationPausedState) return;
    // Paused leads to ready alone, so the way back to executing takes two moves; start() makes the
    // second and creates a new connection. The lock is recursive, so start() can take it again.
    setState(RLOperationReadyState);
    start();
}

// --- Completion ---------------------------------------------------------------------------------

void RLURLConnectionOperation::setCompletionBlock(std::function<void()> block) {
    Guard guard(lock_);
    // An empty block is passed on as none; wrapped, it would be called and throw
    // std::bad_function_call.
    if (!block) {
        platform::Operation::setCompletionBlock(nullptr);
        return;
    }
    // The operation owns the wrapper below, so a strong reference inside it would be a cycle that
    // keeps the operation alive.
    std::weak_ptr<RLURLConnectionOperation> weak =
        std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    platform::Operation::setCompletionBlock([weak, block = std::move(block)] {
        // Group and queue are looked up when the operation completes, so they may be set after the
        // block. If the operation is gone by then, the block still runs, on the main queue and in
        // the process-wide group.
        auto strong = weak.lock();
        auto group = strong ? strong->completionGroup() : nullptr;
        if (!group) group = operationCompletionGroup();
        auto queue = strong ? strong->completionQueue() : nullptr;
        if (!queue) queue = platform::DispatchQueue::main();
        // Cleared as soon as it ran, in the same job: no look-out on the
        // group (a process-wide one is rarely empty while loads go on, which
        // kept every finished operation until all were done).
        queue->async(group, [strong = std::move(strong), block] {
            block();
            // Lets go of whatever the block captured, often the operation itself, which would
            // otherwise keep itself alive through its own block.
            if (strong) strong->setCompletionBlock(nullptr);
        });
    });
}

// --- Accessors ----------------------------------------------------------------------------------

URLRequest RLURLConnectionOperation::request() const {
    Guard guard(lock_);
    return request_;
}

void RLURLConnectionOperation::setRequest(URLRequest request) {
    Guard guard(lock_);
    request_ = std::move(request);
}

std::shared_ptr<const URLResponse> RLURLConnectionOperation::response() const {
    Guard guard(lock_);
    return response_;
}

std::optional<Error> RLURLConnectionOperation::error() const {
    Guard guard(lock_);
    return error_;
}

namespace {

// Wraps the body for shared, read-only use. No body gives nullptr, while an empty body gives a
// holder with zero bytes; responseString and endLoading test for the holder, so the two cases
// differ.
std::shared_ptr<const std::any> heldBody(std::optional<Data> data) {
    if (!data) return nullptr;
    return std::make_shared<const std::any>(std::move(*data));
}

}  // namespace

std::optional<Data> RLURLConnectionOperation::responseData() const {
    Guard guard(lock_);
    if (const Data* data = heldResponseData()) return *data;
    return std::nullopt;
}

void RLURLConnectionOperation::setResponseData(std::optional<Data> data) {
    Guard guard(lock_);
    responseData_ = heldBody(std::move(data));
}

uint64_t RLURLConnectionOperation::responseStringEncoding() const {
    Guard guard(lock_);
    // Zero means not worked out yet. The charset named by the response decides, and UTF-8 stands
    // in when it names none or an unknown one. Without a response the result is 0 and nothing is
    // kept, so a later call can still find the encoding.
    if (responseStringEncoding_ == 0 && response_) {
        uint64_t encoding = platform::StringEncoding::UTF8;
        if (const auto& name = response_->textEncodingName())
            if (auto declared = platform::stringEncodingForIANACharSetName(*name)) encoding = *declared;
        responseStringEncoding_ = encoding;
    }
    return responseStringEncoding_;
}

std::optional<std::string> RLURLConnectionOperation::responseString() const {
    Guard guard(lock_);
    // Decoded on the first call that finds both a response and a body, then cached until the next
    // response clears it. The nested responseStringEncoding() takes lock_ a second time, which the
    // recursive lock allows.
    if (!responseString_ && response_ && responseData_)
        responseString_ = platform::decodeText(*heldResponseData(), responseStringEncoding());
    return responseString_;
}

int64_t RLURLConnectionOperation::totalBytesRead() const {
    Guard guard(lock_);
    return totalBytesRead_;
}

std::shared_ptr<platform::InputStream> RLURLConnectionOperation::inputStream() const {
    Guard guard(lock_);
    return request_.HTTPBodyStream();
}

void RLURLConnectionOperation::setInputStream(std::shared_ptr<platform::InputStream> stream) {
    Guard guard(lock_);
    URLRequest copy = request_;
    copy.setHTTPBodyStream(std::move(stream));
    request_ = std::move(copy);
}

// Makes a memory stream on demand and marks it as the operation's own. The mark matters later:
// didReceiveResponse may replace such a stream to start over, and endLoading may move the bytes
// out of it.
std::shared_ptr<platform::OutputStream> RLURLConnectionOperation::outputStream() {
    Guard guard(lock_);
    if (!outputStream_) {
        outputStream_ = platform::OutputStream::createToMemory();
        ownsOutputStream_ = true;
    }
    return outputStream_;
}

void RLURLConnectionOperation::setOutputStream(std::shared_ptr<platform::OutputStream> stream) {
    Guard guard(lock_);
    // Setting the current stream again must change nothing: it would be closed and then kept, and
    // a memory stream made here would lose its mark as the operation's own.
    if (stream == outputStream_) return;
    if (outputStream_) outputStream_->close();
    outputStream_ = std::move(stream);
    // nullptr is accepted too: the next outputStream() then makes a memory stream and sets the
    // mark again.
    ownsOutputStream_ = false;
}

std::set<std::string> RLURLConnectionOperation::runLoopModes() const {
    Guard guard(lock_);
    return runLoopModes_;
}
// Applies to work sent and connections started from now on; a connection already running stays
// scheduled in the earlier modes.
void RLURLConnectionOperation::setRunLoopModes(std::set<std::string> modes) {
    Guard guard(lock_);
    runLoopModes_ = std::move(modes);
}
bool RLURLConnectionOperation::shouldUseCredentialStorage() const {
    Guard guard(lock_);
    return shouldUseCredentialStorage_;
}
void RLURLConnectionOperation::setShouldUseCredentialStorage(bool use) {
    Guard guard(lock_);
    shouldUseCredentialStorage_ = use;
}
std::shared_ptr<platform::URLCredential> RLURLConnectionOperation::credential() const {
    Guard guard(lock_);
    return credential_;
}
void RLURLConnectionOperation::setCredential(std::shared_ptr<platform::URLCredential> credential) {
    Guard guard(lock_);
    credential_ = std::move(credential);
}
std::shared_ptr<RLSecurityPolicy> RLURLConnectionOperation::securityPolicy() const {
    Guard guard(lock_);
    return securityPolicy_;
}
void RLURLConnectionOperation::setSecurityPolicy(std::shared_ptr<RLSecurityPolicy> policy) {
    Guard guard(lock_);
    securityPolicy_ = std::move(policy);
}
std::shared_ptr<platform::DispatchQueue> RLURLConnectionOperation::completionQueue() const {
    Guard guard(lock_);
    return completionQueue_;
}
void RLURLConnectionOperation::setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    Guard guard(lock_);
    completionQueue_ = std::move(queue);
}
std::shared_ptr<platform::DispatchGroup> RLURLConnectionOperation::completionGroup() const {
    Guard guard(lock_);
    return completionGroup_;
}
void RLURLConnectionOperation::setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group) {
    Guard guard(lock_);
    completionGroup_ = std::move(group);
}
platform::Value RLURLConnectionOperation::userInfo() const {
    Guard guard(lock_);
    return userInfo_;
}
void RLURLConnectionOperation::setUserInfo(platform::Value userInfo) {
    Guard guard(lock_);
    userInfo_ = std::move(userInfo);
}

void RLURLConnectionOperation::setUploadProgressBlock(ProgressBlock block) {
    Guard guard(lock_);
    uploadProgress_ = std::move(block);
}
void RLURLConnectionOperation::setDownloadProgressBlock(ProgressBlock block) {
    Guard guard(lock_);
    downloadProgress_ = std::move(block);
}
void RLURLConnectionOperation::setWillSendRequestForAuthenticationChallengeBlock(AuthenticationChallengeBlock block) {
    Guard guard(lock_);
    authenticationChallenge_ = std::move(block);
}
void RLURLConnectionOperation::setCacheResponseBlock(CacheResponseBlock block) {
    Guard guard(lock_);
    cacheResponse_ = std::move(block);
}
void RLURLConnectionOperation::setRedirectResponseBlock(RedirectResponseBlock block) {
    Guard guard(lock_);
    redirectResponse_ = std::move(block);
}

void RLURLConnectionOperation::setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    Guard guard(lock_);
    // One task at a time: while it is held, a further call is ignored together with its handler.
    if (backgroundTaskIdentifier_ != platform::kBackgroundTaskInvalid) return;
    std::weak_ptr<RLURLConnectionOperation> weak =
        std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    auto application = platform::Application::sharedApplication();
    // Held weakly, so the background task doesn't keep the operation alive; if the operation goes
    // first, its destructor ends the task. The caller's handler runs in either case, before the
    // cancel.
    backgroundTaskIdentifier_ = application->beginBackgroundTaskWithExpirationHandler([weak, handler, application] {
        if (handler) handler();
        if (auto strong = weak.lock()) {
            strong->cancel();
            platform::BackgroundTaskIdentifier identifier;
            {
                // Reading and clearing the identifier in one locked step hands the duty to end the
                // task to this handler, so the destructor won't end it a second time.
                Guard guard(strong->lock_);
                identifier = strong->backgroundTaskIdentifier_;
                strong->backgroundTaskIdentifier_ = platform::kBackgroundTaskInvalid;
            }
            if (identifier != platform::kBackgroundTaskInvalid) application->endBackgroundTask(identifier);
        }
    });
}

platform::BackgroundTaskIdentifier RLURLConnectionOperation::backgroundTaskIdentifier() const {
    Guard guard(lock_);
    return backgroundTaskIdentifier_;
}

std::string RLURLConnectionOperation::description() const {
    Guard guard(lock_);
    return "<" + platform::classNameOf(*this) + ": " + detail::addressText(this) + ", state: " + RLKeyPathFromOperationState(state_) +
           ", cancelled: " + (isCancelled() ? "YES" : "NO") + " request: " + request_.description() +
           ", response: " + (response_ ? response_->description() : std::string("(null)")) + ">";
}

// --- Batches ------------------------------------------------------------------------------------

std::vector<std::shared_ptr<platform::Operation>> RLURLConnectionOperation::batchOfRequestOperations(
    const std::vector<std::shared_ptr<RLURLConnectionOperation>>& operations,
    std::function<void(uint64_t finished, uint64_t total)> progress,
    std::function<void(const std::vector<std::shared_ptr<RLURLConnectionOperation>>& operations)> completion) {
    // With no operations nothing would trigger the completion through the group, so a single block
    // operation delivers it on the main queue with an empty list.
    if (operations.empty()) {
        auto only = platform::BlockOperation::create([completion] {
            platform::DispatchQueue::main()->async([completion] {
                if (completion) completion({});
            });
        });
        return {only};
    }
    auto group = std::make_shared<platform::DispatchGroup>();
    // Runs once the operations it depends on have finished, but their completion jobs may still be
    // queued. Waiting for the group as well puts the batch's completion after those jobs.
    auto batch = platform::BlockOperation::create([group, operations, completion] {
        group->notify(platform::DispatchQueue::main(), [operations, completion] {
            if (completion) completion(operations);
        });
    });
    std::vector<std::shared_ptr<platform::Operation>> out;
    for (const auto& operation : operations) {
        // Makes the jobs queued by the operation's own completion wrapper join the batch's group,
        // so they too hold back the batch's completion. It replaces a group set before.
        operation->setCompletionGroup(group);
        // Reads the wrapper stored by an earlier setCompletionBlock, if there is one, before the
        // call below replaces it; the new block calls it first.
        auto original = operation->platform::Operation::completionBlock();
        std::weak_ptr<RLURLConnectionOperation> weak = operation;
        operation->setCompletionBlock([weak, original, progress, operations, group] {
            auto strong = weak.lock();
            auto queue = strong ? strong->completionQueue() : nullptr;
            if (!queue) queue = platform::DispatchQueue::main();
            queue->async(group, [original, progress, operations] {
                if (original) original();
                if (progress) {
                    // Counts the operations finished at this moment, not the calls made so far. If
                    // two of three have finished before the first call, the calls may report 2, 2
                    // and 3.
                    uint64_t finished = uint64_t(std::count_if(operations.begin(), operations.end(),
                                                               [](const auto& o) { return o->isFinished(); }));
                    progress(finished, operations.size());
                }
            });
            // Comes after the job has joined the group, so the group can't fall empty between the
            // two and release the batch's completion too soon.
            group->leave();
        });
        // Balanced by the leave in the completion block. Entering here, before the operations are
        // handed out, keeps the group occupied until the last of them completes.
        group->enter();
        batch->addDependency(operation);
        out.push_back(operation);
    }
    out.push_back(batch);
    return out;
}

// --- Connection events (network thread) ---------------------------------------------------------

bool RLURLConnectionOperation::connectionShouldUseCredentialStorage(const std::shared_ptr<platform::URLConnection>&) {
    return shouldUseCredentialStorage();
}

void RLURLConnectionOperation::willSendRequestForAuthenticationChallenge(
    const std::shared_ptr<platform::URLConnection>& connection,
    const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) {
    // Copies are taken under the lock and used outside it, so neither a caller's block nor a slow
    // trust evaluation holds up threads that need lock_.
    AuthenticationChallengeBlock custom;
    std::shared_ptr<RLSecurityPolicy> policy;
    std::shared_ptr<platform::URLCredential> credential;
    {
        Guard guard(lock_);
        custom = authenticationChallenge_;
        policy = securityPolicy_;
        credential = credential_;
    }
    // The block takes over completely: the security policy and the stored credential are not
    // consulted, and answering the challenge is up to the block.
    if (custom) {
        custom(connection, challenge);
        return;
    }
    const auto& space = challenge->protectionSpace();
    auto sender = challenge->sender();
    if (space && space->authenticationMethod() == platform::kURLAuthenticationMethodServerTrust) {
        // Having no policy counts as a refusal: after setSecurityPolicy(nullptr) a server-trust
        // challenge ends in a cancel.
        if (policy && policy->evaluateServerTrust(space->serverTrust(), space->host())) {
            sender->useCredential(platform::URLCredential::credentialForTrust(space->serverTrust()), *challenge);
        } else {
            sender->cancelAuthenticationChallenge(*challenge);
        }
        return;
    }
    // The stored credential is offered once. If it has failed, offering it again would just repeat
    // the failure, so the request goes on without one.
    if (challenge->previousFailureCount() == 0 && credential) {
        sender->useCredential(credential, *challenge);
    } else {
        sender->continueWithoutCredentialForAuthenticationChallenge(*challenge);
    }
}

std::optional<URLRequest> RLURLConnectionOperation::willSendRequest(
    const std::shared_ptr<platform::URLConnection>& connection, const URLRequest& request,
    const std::shared_ptr<const URLResponse>& redirectResponse) {
    RedirectResponseBlock block;
    {
        Guard guard(lock_);
        block = redirectResponse_;
    }
    // The block's answer is passed on as it is, nullopt included.
    if (block) return block(connection, request, redirectResponse);
    return request;
}

void RLURLConnectionOperation::didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                                                  const std::shared_ptr<const URLResponse>& response) {
    Guard guard(lock_);
    response_ = response;
    // Encoding and text were worked out from the earlier response; clearing them makes the
    // accessors derive both again.
    responseStringEncoding_ = 0;
    responseString_.reset();
    // A load this operation paused and resumed asked for the body from what
    // was written; a caller's own "Range" on a fresh load is the caller's
    // business and is not looked at.
    const auto offset = resumeOffset_;
    // Sets aside room for the whole body at once instead of growing the memory step by step. A
    // resumed load is left out, as its stream already holds data, and so is a length that is zero
    // or unknown.
    if (ownsOutputStream_ && outputStream_ && response && response->expectedContentLength() > 0 && !offset)
        outputStream_->reserveCapacity(uint64_t(response->expectedContentLength()));
    if (!offset || !response) return;
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    // With 100 bytes written, a 206 with "bytes 100-199/200" starts at the offset, and its data is
    // appended to the stream.
    if (http && continuesAt(*http, *offset)) return;
    // Any other part of the body (a 206 from elsewhere) fits nowhere. The
    // whole body again (any other answer) replaces what the operation's own
    // stream holds; it cannot be taken back from a caller's stream, unless
    // nothing was written to it yet.
    const bool partial = http && http->statusCode() == 206;
    if (!partial && *offset == 0) return;
    // With 100 bytes written and an answer of 200, the fresh stream discards those bytes and takes
    // the body from its start; appending would have doubled the first 100.
    if (!partial && ownsOutputStream_) {
        if (outputStream_) outputStream_->close();
        outputStream_ = platform::OutputStream::createToMemory();
        outputStream_->open();
        return;
    }
    // Reached by a 206 that starts elsewhere, say at 50 when 100 was expected, and by a whole body
    // meant for a caller's stream that already holds bytes. Writing on would corrupt the result,
    // so the load fails.
    connection->cancel();
    Error error = Error::make(platform::kURLErrorDomain, platform::URLError::BadServerResponse,
                              RLLocalizedString("The server did not resume the response where the written body ends.",
                                                "The server did not resume the response where the written body ends."));
    if (request_.URL) error.userInfo[platform::kURLErrorFailingURLErrorKey] = platform::Value(request_.URL->absoluteString());
    didFailWithError(connection, error);
}

void RLURLConnectionOperation::didReceiveData(const std::shared_ptr<platform::URLConnection>&, const Data& data) {
    Guard guard(lock_);
    // After a pause or an end connection_ is empty, and data still delivered is dropped. pause()
    // relies on this when it tells its caller that nothing more is written.
    if (isFinished() || !connection_) return;
    // Bytes that wait for space keep their order; with nothing waiting the
    // new bytes go to the stream straight away, and only what finds no space
    // is kept.
    if (pendingOffset_ < pending_.size() || spaceTimer_) {
        pending_.insert(pending_.end(), data.begin(), data.end());
        // While a timer is set, its next firing does the writing, so the stream isn't tried again
        // for every piece that arrives.
        if (!spaceTimer_) writePending();
        return;
    }
    pending_.clear();
    pendingOffset_ = 0;
    writeBytes(data.data(), data.size());
}

// Writes straight from the connection's buffer and copies just the part that finds no space: of
// 1000 bytes with room for 600, the last 400 go to pending_. Must be called with nothing waiting,
// since it replaces the contents of pending_.
void RLURLConnectionOperation::writeBytes(const uint8_t* bytes, size_t length) {
    auto stream = outputStream();
    size_t written = 0;
    while (written < length) {
        if (stream->streamStatus() == platform::StreamStatus::Error || !stream->hasSpaceAvailable()) break;
        const int64_t n = stream->write(bytes + written, length - written);
        // Full and failed are not told apart here; writePending tries again and sorts them out.
        if (n <= 0) break;
        written += size_t(n);
    }
    // Reported before writePending runs, which reports the bytes it writes itself, so no byte is
    // counted twice.
    reportRead(written);
    if (written == length) return;
    // The rest waits (or the stream failed: writePending says so).
    pending_.assign(bytes + written, bytes + length);
    pendingOffset_ = 0;
    writePending();
}

// Adds to the count on the main queue and not at the time of the write, so a progress call sees
// the total up to and including its own piece. totalBytesRead() may therefore trail what the
// stream holds. The block is called without lock_.
void RLURLConnectionOperation::reportRead(size_t written) {
    if (written == 0) return;
    auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    // Without a response the length is reported as -1, for unknown.
    const int64_t expected = response_ ? response_->expectedContentLength() : -1;
    platform::DispatchQueue::main()->async([self, written, expected] {
        ProgressBlock progress;
        int64_t total;
        {
            Guard guard(self->lock_);
            self->totalBytesRead_ += int64_t(written);
            total = self->totalBytesRead_;
            progress = self->downloadProgress_;
        }
        if (progress) progress(written, total, expected);
    });
}

// Returns true once nothing is left, and false when it has set up a wait or the load has failed.
// After a failure endLoading has already emptied pending_ and finished the operation, so the
// method must return at once.
bool RLURLConnectionOperation::writePending() {
    auto stream = outputStream();
    size_t written = 0;
    bool full = false;
    while (pendingOffset_ < pending_.size()) {
        if (stream->streamStatus() == platform::StreamStatus::Error) {
            failWithStreamError(stream->streamError().value_or(
                Error(platform::kURLErrorDomain, platform::URLError::CannotWriteToFile)));
            return false;
        }
        if (!stream->hasSpaceAvailable()) {
            full = true;
            break;
        }
        const int64_t n = stream->write(pending_.data() + pendingOffset_, pending_.size() - pendingOffset_);
        if (n < 0) {
            failWithStreamError(stream->streamError().value_or(
                Error(platform::kURLErrorDomain, platform::URLError::CannotWriteToFile)));
            return false;
        }
        // A write of zero bytes counts as a full stream; going round the loop again would spin
        // without progress.
        if (n == 0) {
            full = true;
            break;
        }
        pendingOffset_ += size_t(n);
        written += size_t(n);
    }
    reportRead(written);
    if (full) {
        waitForSpace();
        return false;
    }
    pending_.clear();
    pendingOffset_ = 0;
    // A timer at this point means that waitForSpace suspended the connection. Tying the resume to
    // it keeps suspend and resume in pairs.
    if (spaceTimer_) {
        spaceTimer_->invalidate();
        spaceTimer_ = nullptr;
        spaceWait_ = 0;
        if (connection_) connection_->resumeReceiving();
    }
    // The connection had already finished while bytes were waiting; with the last one written, the
    // load can end as a success.
    if (finishWhenWritten_) {
        finishWhenWritten_ = false;
        endLoading(std::nullopt);
    }
    return true;
}

void RLURLConnectionOperation::waitForSpace() {
    // This load alone waits: its connection stops receiving, and the stream
    // is looked at again after a pause that grows to kMaxSpaceWait.
    if (!spaceTimer_ && connection_) connection_->suspendReceiving();
    // The pauses run 1, 2, 4, 8, 16 and 32 milliseconds and then stay at 50. writePending starts
    // the series over once everything is written.
    spaceWait_ = spaceWait_ == 0 ? 0.001 : std::min(spaceWait_ * 2, kMaxSpaceWait);
    std::weak_ptr<RLURLConnectionOperation> weak =
        std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    auto timer = platform::Timer::create(spaceWait_, false, [weak](platform::Timer&) {
        auto self = weak.lock();
        if (!self) return;
        Guard guard(self->lock_);
        // A pause or an end may have dropped the timer while this call was waiting for lock_.
        if (!self->spaceTimer_) return;
        // spaceTimer_ stays set during this call: if the stream is still full, waitForSpace sees
        // it and doesn't suspend the connection a second time.
        self->writePending();
    });
    if (spaceTimer_) spaceTimer_->invalidate();
    spaceTimer_ = timer;
    // Uses the calling thread's loop, so the wait has to be set up on the network thread, where
    // the connection events and this timer run.
    platform::RunLoop::current()->addTimer(timer, platform::kRunLoopCommonModes);
}

void RLURLConnectionOperation::failWithStreamError(const Error& error) {
    if (spaceTimer_) {
        spaceTimer_->invalidate();
        spaceTimer_ = nullptr;
    }
    // Held locally, as endLoading clears connection_ before didFailWithError returns.
    auto connection = connection_;
    if (connection) connection->cancel();
    didFailWithError(connection, error);
}

void RLURLConnectionOperation::didSendBodyData(const std::shared_ptr<platform::URLConnection>&, int64_t bytesWritten,
                                               int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
    auto self = std::static_pointer_cast<RLURLConnectionOperation>(shared_from_this());
    platform::DispatchQueue::main()->async([self, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite] {
        ProgressBlock progress;
        {
            Guard guard(self->lock_);
            // Looked up at delivery, so a block set in the meantime receives the reports still on
            // their way.
            progress = self->uploadProgress_;
        }
        if (progress) progress(uint64_t(bytesWritten), totalBytesWritten, totalBytesExpectedToWrite);
    });
}

std::shared_ptr<platform::CachedURLResponse> RLURLConnectionOperation::willCacheResponse(
    const std::shared_ptr<platform::URLConnection>& connection,
    const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) {
    CacheResponseBlock block;
    {
        Guard guard(lock_);
        block = cacheResponse_;
    }
    // A block decides even for a cancelled load; without one, a cancelled load is kept out of the
    // cache.
    if (block) return block(connection, cachedResponse);
    if (isCancelled()) return nullptr;
    return cachedResponse;
}

void RLURLConnectionOperation::connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) {
    Guard guard(lock_);
    if (pendingOffset_ < pending_.size()) {
        // The last bytes still wait for space; the end comes once they are written.
        finishWhenWritten_ = true;
        return;
    }
    endLoading(std::nullopt);
}

void RLURLConnectionOperation::didFailWithError(const std::shared_ptr<platform::URLConnection>&, const Error& error) {
    Guard guard(lock_);
    endLoading(error);
}

// Common end of a load, called with lock_ held. The first outcome stands: a later error or cancel
// finds the operation finished and changes nothing.
void RLURLConnectionOperation::endLoading(std::optional<Error> error) {
    if (isFinished()) return;
    if (outputStream_) {
        // Closing writes out what a file stream still buffers: a stream that
        // fails there (a full disk) holds a cut body, which fails the load.
        outputStream_->close();
        // An error passed in takes precedence over one that shows up on closing, as it came first.
        if (!error && outputStream_->streamStatus() == platform::StreamStatus::Error)
            error = outputStream_->streamError().value_or(
                Error(platform::kURLErrorDomain, platform::URLError::CannotWriteToFile));
    }
    // With an error the bytes received so far are not turned into responseData_; they stay in the
    // closed stream.
    if (error) {
        error_ = std::move(error);
    } else if (outputStream_ && ownsOutputStream_) {
        // The stream is the operation's own: its bytes move, without a copy.
        responseData_ = heldBody(outputStream_->takeDataWrittenToMemory());
    } else if (outputStream_) {
        // A caller's memory stream keeps its bytes and the body is a copy of them. A stream that
        // offers no data under this key, such as one to a file, leaves responseData_ as it was.
        platform::Value written = outputStream_->propertyForKey(platform::kStreamDataWrittenToMemoryStreamKey);
        if (const Data* data = written.asData()) responseData_ = heldBody(*data);
    }
    // The stream is let go once the body is held here. Otherwise, as after a load into a file, it
    // stays available through outputStream().
    if (outputStream_ && responseData_) outputStream_ = nullptr;
    if (spaceTimer_) {
        spaceTimer_->invalidate();
        spaceTimer_ = nullptr;
    }
    pending_.clear();
    pendingOffset_ = 0;
    connection_ = nullptr;
    finish();
}

// --- Offsets ------------------------------------------------------------------------------------

void RLURLConnectionOperation::setResumeOffset(std::optional<uint64_t> offset) {
    Guard guard(lock_);
    // nullopt marks a fresh load, for which didReceiveResponse accepts any answer without looking
    // at "Content-Range".
    resumeOffset_ = offset;
}

// Asks for a file position first and for bytes in memory second: a stream without a position that
// holds 100 bytes gives 100. If there is no stream yet, one is made, so the call can change the
// operation. A stream that offers neither gives 0.
uint64_t RLURLConnectionOperation::writtenOffset() {
    Guard guard(lock_);
    auto stream = outputStream();
    platform::Value offset = stream->propertyForKey(platform::kStreamFileCurrentOffsetKey);
    // A negative position becomes 0 before the cast, which would otherwise turn -1 into the
    // largest 64-bit number.
    if (auto n = offset.integer()) return uint64_t(std::max<int64_t>(0, *n));
    platform::Value written = stream->propertyForKey(platform::kStreamDataWrittenToMemoryStreamKey);
    if (const Data* data = written.asData()) return data->size();
    return 0;
}

}  // namespace relay

namespace relay {

// --- Archiving and copying ----------------------------------------------------------------------

namespace {

// Evaluated at program start for its side effect, which makes the class known to the registry
// under this name.
[[maybe_unused]] const bool kURLConnectionOperationRegistered =
    platform::ClassRegistry::registerClass<RLURLConnectionOperation>("RLURLConnectionOperation");

}  // namespace

void RLURLConnectionOperation::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // An archived operation is one that can start again: a running one is paused first.
    const_cast<RLURLConnectionOperation*>(this)->pause();
    // Taken after pause(), not before: pause() waits for the network thread, and operationDidPause
    // needs this lock there, so holding it would deadlock.
    Guard guard(lock_);
    coder.encodeObject(std::make_shared<platform::URLRequestArchive>(request_), "request");
    // Executing can still occur here, since pause() returns early for a cancelled operation. It is
    // stored as ready, like paused, because a decoded operation has no connection; finished stays
    // finished.
    const RLOperationState state =
        state_ == RLOperationExecutingState || state_ == RLOperationPausedState ? RLOperationReadyState : state_;
    coder.encodeInt64(state, "state");
    // Missing parts get no entry, which lets decodeState tell a part that was never there from one
    // that can't be read.
    if (response_) coder.encodeObject(platform::URLResponseArchive::box(response_), "response");
    if (error_) coder.encodeObject(std::make_shared<platform::ErrorArchive>(*error_), "error");
    if (const Data* data = heldResponseData()) coder.encodeBytes(*data, "responseData");
    coder.encodeInt64(totalBytesRead_, "totalBytesRead");
}

std::optional<URLRequest> RLURLConnectionOperation::decodeRequest(platform::KeyedUnarchiver& coder) {
    auto box = coder.decodeObjectOfClassForKey<platform::URLRequestArchive>("request");
    if (!box) {
        // An error the coder already holds names the real cause and is kept; a plainly missing
        // request gets one of its own.
        if (!coder.error())
            coder.failWithError(Error::make(platform::kFoundationErrorDomain,
                                            platform::FoundationError::CoderValueNotFound, "an operation needs a request"));
        return std::nullopt;
    }
    return box->request;
}

bool RLURLConnectionOperation::decodeState(platform::KeyedUnarchiver& coder) {
    Guard guard(lock_);
    // Assigned directly, because setState would refuse some valid archives: ready to finished, for
    // one, is closed to an operation that wasn't cancelled.
    state_ = coder.decodeInt64ForKey("state");
    if (coder.containsValueForKey("response")) {
        auto box = coder.decodeObjectOfClassForKey<platform::URLResponseArchive>("response");
        // The key is there but yields no object of the expected class, so the archive is rejected
        // instead of losing the response unnoticed.
        if (!box) return false;
        response_ = box->response;
    }
    if (coder.containsValueForKey("error")) {
        auto box = coder.decodeObjectOfClassForKey<platform::ErrorArchive>("error");
        if (!box) return false;
        error_ = box->error;
    }
    if (coder.containsValueForKey("responseData")) {
        auto data = coder.decodeBytesForKey("responseData");
        if (!data) return false;
        responseData_ = heldBody(std::move(data));
    }
    totalBytesRead_ = coder.decodeInt64ForKey("totalBytesRead");
    // Catches failed numbers, which unlike the objects above give no null to test.
    return !coder.error();
}

std::shared_ptr<RLURLConnectionOperation> RLURLConnectionOperation::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto request = decodeRequest(coder);
    if (!request) return nullptr;
    auto operation = std::make_shared<RLURLConnectionOperation>(std::move(*request));
    // A partly decoded operation is discarded, so callers get a complete one or nullptr.
    if (!operation->decodeState(coder)) return nullptr;
    return operation;
}

// Carries over the callbacks, the completion queue and the completion group. State, response,
// error and body stay behind. Both locks are held, so the other operation gets a set that belongs
// together.
void RLURLConnectionOperation::copySettingsTo(RLURLConnectionOperation& other) const {
    Guard guard(lock_);
    Guard otherGuard(other.lock_);
    other.uploadProgress_ = uploadProgress_;
    other.downloadProgress_ = downloadProgress_;
    other.authenticationChallenge_ = authenticationChallenge_;
    other.cacheResponse_ = cacheResponse_;
    other.redirectResponse_ = redirectResponse_;
    other.completionQueue_ = completionQueue_;
    other.completionGroup_ = completionGroup_;
}

// Builds on the request alone, so the copy can be started even when this operation has finished.
std::shared_ptr<RLURLConnectionOperation> RLURLConnectionOperation::copy() const {
    auto other = std::make_shared<RLURLConnectionOperation>(request());
    copySettingsTo(*other);
    return other;
}

}  // namespace relay

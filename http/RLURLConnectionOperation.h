// A request operation: one URL request run as a concurrent operation that any
// operation queue can hold, its connection always on the layer's one network
// thread ("RelayKit"), so that no caller's thread and no queue's worker ever
// blocks on the network.
//
// States: ready (1) → executing (2) → finished (3); ready or executing →
// paused (-1) → ready (on resume, which starts again at once). Observers of
// the operation (platform::Operation::addStateObserver) see the key paths
// "isReady", "isExecuting", "isFinished", "isPaused" change with them.
// Refused transitions are ignored.
//
// The body is written to `outputStream()` as it arrives (a stream to memory
// unless the caller sets another) and taken from it once at the end as
// `responseData()`. A caller's stream that has no space holds this load alone
// (other loads go on) until it has space; a stream that fails, as it is
// written or as it is closed at the end (a file the disk could not take in
// full), fails the operation with the stream's error.
//
// Threads: everything that touches the connection runs on the network
// thread; progress closures, the start and finish notifications and, unless a
// completion queue is set, the completion run on the main queue. Each
// operation has one recursive lock, "org.relaykit.networking.operation.lock".
// The completion closure holds the operation until its work has run, so a
// caller need not keep it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "platform/net/Stream.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/Lock.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"

namespace relay {

class RLSecurityPolicy;

using RLOperationState = int64_t;
inline constexpr RLOperationState RLOperationPausedState = -1;
inline constexpr RLOperationState RLOperationReadyState = 1;
inline constexpr RLOperationState RLOperationExecutingState = 2;
inline constexpr RLOperationState RLOperationFinishedState = 3;

// Posted on the main queue, the operation as payload (std::shared_ptr<RLURLConnectionOperation>).
inline constexpr const char* RLNetworkingOperationDidStartNotification = "org.relaykit.networking.operation.start";
inline constexpr const char* RLNetworkingOperationDidFinishNotification = "org.relaykit.networking.operation.finish";

// The key path observers see change with a state.
std::string RLKeyPathFromOperationState(RLOperationState state);

class RLURLConnectionOperation : public platform::Operation,
                                 public platform::URLConnectionDelegate,
                                 public platform::Coding {
public:
    using ProgressBlock = std::function<void(uint64_t bytes, int64_t totalBytes, int64_t totalBytesExpected)>;
    using AuthenticationChallengeBlock = std::function<void(const std::shared_ptr<platform::URLConnection>& connection,
                                                            const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge)>;
    using CacheResponseBlock = std::function<std::shared_ptr<platform::CachedURLResponse>(
        const std::shared_ptr<platform::URLConnection>& connection,
        const std::shared_ptr<platform::CachedURLResponse>& cachedResponse)>;
    using RedirectResponseBlock = std::function<std::optional<platform::URLRequest>(
        const std::shared_ptr<platform::URLConnection>& connection, const platform::URLRequest& request,
        const std::shared_ptr<const platform::URLResponse>& redirectResponse)>;

    // initWithRequest: ready, the default security policy, credential storage used.
    explicit RLURLConnectionOperation(platform::URLRequest request);
    ~RLURLConnectionOperation() override;

    // --- Life -----------------------------------------------------------------------------------
    void start() override;
    void cancel() override;
    virtual void pause();
    void resume();
    bool isPaused() const;
    bool isReady() const override;
    bool isExecuting() const override;
    bool isFinished() const override;
    bool isAsynchronous() const override { return true; }
    RLOperationState state() const;

    // The completion: run once after the operation finished, on the
    // completion queue (main queue when none) as a member of the completion
    // group (a process-wide one when none); then cleared. nullptr clears it.
    void setCompletionBlock(std::function<void()> block);

    // --- Request and response -------------------------------------------------------------------
    platform::URLRequest request() const;
    std::shared_ptr<const platform::URLResponse> response() const;
    // The transport or cancellation error.
    virtual std::optional<platform::Error> error() const;
    // The whole body once loading finished (written to memory); nullopt before.
    std::optional<platform::Data> responseData() const;
    // Stores a fresh copy of the bytes (or nothing).
    void setResponseData(std::optional<platform::Data> data);
    // The body decoded with responseStringEncoding(); nullopt when there is
    // no response or data yet, or when the bytes do not decode.
    std::optional<std::string> responseString() const;
    // 0 until a response exists; then the response's declared character set
    // when the platform knows it, else UTF-8.
    uint64_t responseStringEncoding() const;
    int64_t totalBytesRead() const;

    // The request's body stream; the setter replaces the request by a copy carrying it.
    std::shared_ptr<platform::InputStream> inputStream() const;
    void setInputStream(std::shared_ptr<platform::InputStream> stream);
    // Where the body is written; a stream to memory is made at the first read.
    std::shared_ptr<platform::OutputStream> outputStream();
    void setOutputStream(std::shared_ptr<platform::OutputStream> stream);

    // --- Settings (set before start) -------------------------------------------------------------
    std::set<std::string> runLoopModes() const;
    void setRunLoopModes(std::set<std::string> modes);
    bool shouldUseCredentialStorage() const;
    void setShouldUseCredentialStorage(bool use);
    std::shared_ptr<platform::URLCredential> credential() const;
    void setCredential(std::shared_ptr<platform::URLCredential> credential);
    std::shared_ptr<RLSecurityPolicy> securityPolicy() const;
    void setSecurityPolicy(std::shared_ptr<RLSecurityPolicy> policy);
    std::shared_ptr<platform::DispatchQueue> completionQueue() const;
    void setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue);
    std::shared_ptr<platform::DispatchGroup> completionGroup() const;
    void setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group);
    platform::Value userInfo() const;
    void setUserInfo(platform::Value userInfo);

    void setUploadProgressBlock(ProgressBlock block);
    void setDownloadProgressBlock(ProgressBlock block);
    void setWillSendRequestForAuthenticationChallengeBlock(AuthenticationChallengeBlock block);
    void setCacheResponseBlock(CacheResponseBlock block);
    void setRedirectResponseBlock(RedirectResponseBlock block);

    // Keeps the application running in the background for the operation;
    // when the time runs out the handler runs and the operation is cancelled.
    void setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    platform::BackgroundTaskIdentifier backgroundTaskIdentifier() const;

    // The operations to enqueue for a batch: the given ones followed by one
    // that calls `completion` with them, on the main queue, once all are
    // finished; `progress` hears (finished count, total) after each.
    static std::vector<std::shared_ptr<platform::Operation>> batchOfRequestOperations(
        const std::vector<std::shared_ptr<RLURLConnectionOperation>>& operations,
        std::function<void(uint64_t finished, uint64_t total)> progress,
        std::function<void(const std::vector<std::shared_ptr<RLURLConnectionOperation>>& operations)> completion);

    std::string description() const;

    // --- Archiving and copying -------------------------------------------------------------------
    static std::shared_ptr<RLURLConnectionOperation> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
    // Pauses the operation first: an executing one is written as ready.
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    // A new operation of the same class with the request, the five closures,
    // the completion queue and group; not the state, response, data or completion.
    virtual std::shared_ptr<RLURLConnectionOperation> copy() const;

    // --- Connection delegate (network thread) ---------------------------------------------------
    void didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                          const platform::Error& error) override;
    bool connectionShouldUseCredentialStorage(const std::shared_ptr<platform::URLConnection>& connection) override;
    void willSendRequestForAuthenticationChallenge(
        const std::shared_ptr<platform::URLConnection>& connection,
        const std::shared_ptr<platform::URLAuthenticationChallenge>& challenge) override;
    bool respondsToWillSendRequestForAuthenticationChallenge() const override { return true; }
    std::optional<platform::URLRequest> willSendRequest(
        const std::shared_ptr<platform::URLConnection>& connection, const platform::URLRequest& request,
        const std::shared_ptr<const platform::URLResponse>& redirectResponse) override;
    bool respondsToWillSendRequest() const override { return true; }
    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                            const std::shared_ptr<const platform::URLResponse>& response) override;
    void didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                        const platform::Data& data) override;
    void didSendBodyData(const std::shared_ptr<platform::URLConnection>& connection, int64_t bytesWritten,
                         int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override;
    std::shared_ptr<platform::CachedURLResponse> willCacheResponse(
        const std::shared_ptr<platform::URLConnection>& connection,
        const std::shared_ptr<platform::CachedURLResponse>& cachedResponse) override;
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override;

    // The network thread's run loop (made on first use).
    static std::shared_ptr<platform::RunLoop> networkRunLoop();

protected:
    // The byte offset written so far (the output stream's file offset, else
    // the memory written): where a paused load resumes.
    uint64_t writtenOffset();
    // The offset a paused load asks to resume from: the next response must
    // carry the body from there (206 with a "Content-Range" starting there),
    // or the whole body again, which starts the operation's own stream over
    // and fails a caller's stream (-1011), as does a 206 from elsewhere.
    // nullopt (a fresh load): the response is taken as it comes.
    void setResumeOffset(std::optional<uint64_t> offset);
    void setRequest(platform::URLRequest request);
    platform::RecursiveLock& lock() const { return lock_; }
    // The body as held, without a copy (nullptr: none); the caller holds lock().
    const platform::Data* heldResponseData() const {
        return responseData_ ? std::any_cast<platform::Data>(responseData_.get()) : nullptr;
    }
    // The same body as a shared object holding its platform::Data (nullptr:
    // none), which a response object that is the body itself can share
    // instead of copying the bytes; the caller holds lock().
    const std::shared_ptr<const std::any>& heldResponseBody() const { return responseData_; }
    void copySettingsTo(RLURLConnectionOperation& other) const;
    // The archive's request (a failure of the coder when there is none), and
    // the rest of the state it holds (false when that is corrupt).
    static std::optional<platform::URLRequest> decodeRequest(platform::KeyedUnarchiver& coder);
    bool decodeState(platform::KeyedUnarchiver& coder);

private:
    void setState(RLOperationState state);
    void finish();
    void operationDidStart();
    void operationDidPause();
    void cancelConnection();
    void sendToNetworkThread(std::function<void()> work);
    void postOnMain(const char* name);
    // Body writing with a hold while the stream has no space.
    void writeBytes(const uint8_t* bytes, size_t length);
    void reportRead(size_t written);
    bool writePending();
    void waitForSpace();
    void failWithStreamError(const platform::Error& error);
    void endLoading(std::optional<platform::Error> error);

    mutable platform::RecursiveLock lock_{"org.relaykit.networking.operation.lock"};
    RLOperationState state_ = RLOperationReadyState;
    platform::URLRequest request_;
    std::shared_ptr<const platform::URLResponse> response_;
    std::optional<platform::Error> error_;
    // The body (a platform::Data), shared with a response object that is the
    // body itself; replaced, never changed in place.
    std::shared_ptr<const std::any> responseData_;
    mutable std::optional<std::string> responseString_;
    mutable uint64_t responseStringEncoding_ = 0;
    std::set<std::string> runLoopModes_;
    bool shouldUseCredentialStorage_ = true;
    std::shared_ptr<platform::URLCredential> credential_;
    std::shared_ptr<RLSecurityPolicy> securityPolicy_;
    std::shared_ptr<platform::OutputStream> outputStream_;
    std::shared_ptr<platform::DispatchQueue> completionQueue_;
    std::shared_ptr<platform::DispatchGroup> completionGroup_;
    platform::Value userInfo_;
    std::shared_ptr<platform::URLConnection> connection_;
    int64_t totalBytesRead_ = 0;  // the main queue's
    platform::BackgroundTaskIdentifier backgroundTaskIdentifier_ = platform::kBackgroundTaskInvalid;
    ProgressBlock uploadProgress_, downloadProgress_;
    AuthenticationChallengeBlock authenticationChallenge_;
    CacheResponseBlock cacheResponse_;
    RedirectResponseBlock redirectResponse_;

    // The network thread's: bytes that found no space yet, and what waits for them.
    platform::Data pending_;
    size_t pendingOffset_ = 0;
    std::shared_ptr<platform::Timer> spaceTimer_;
    double spaceWait_ = 0;
    bool finishWhenWritten_ = false;
    bool ownsOutputStream_ = false;  // the stream to memory made here, not the caller's
    std::optional<uint64_t> resumeOffset_;  // where a load this operation paused resumes
};

}  // namespace relay

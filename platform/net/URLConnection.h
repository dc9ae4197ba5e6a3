// URL connections: one load with a delegate that hears of it on a run loop,
// the synchronous and the queue-based loads, and the contents of a URL.
//
// A connection delivers its delegate calls in order on the run loop it is
// scheduled in (by default the run loop of the thread that made it, in the
// default mode), or on its delegate queue when one is set (one at a time,
// also when the queue runs several operations at once). It holds its
// delegate from start to end (finish, failure or cancel) and keeps itself
// alive while loading, so the caller need not hold it. After cancel() the
// delegate hears nothing more.
//
// Every load consults the shared URL cache as URLCache.h describes; the
// load itself runs on the process's network thread (see URLTransfer.h).
// Server trust: a delegate that answers challenges (see the responds...
// queries) is asked before any request is sent to a TLS server; otherwise
// the chain must be trusted by the system's authorities and be for the host.
// Cancelling that challenge fails the load with UserCancelledAuthentication
// (-1012); default handling of an untrusted chain with
// ServerCertificateUntrusted (-1202).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"

namespace platform {

class InputStream;
class OperationQueue;
class URLConnection;

namespace detail {
class OrderedDelivery;
class Transfer;
}  // namespace detail

// Optional methods have empty bodies that leave their parameters unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;

    // The load failed; nothing follows.
    virtual void didFailWithError(const std::shared_ptr<URLConnection>& connection, const Error& error) {}
    virtual bool connectionShouldUseCredentialStorage(const std::shared_ptr<URLConnection>& connection) { return true; }

    // Authentication. The answer goes to challenge->sender(). Asked when the
    // first query answers true, else through the second pair when both
    // answer true and canAuthenticate... agrees, else default handling.
    virtual void willSendRequestForAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                           const std::shared_ptr<URLAuthenticationChallenge>& challenge) {}
    virtual bool respondsToWillSendRequestForAuthenticationChallenge() const { return false; }
    virtual bool canAuthenticateAgainstProtectionSpace(const std::shared_ptr<URLConnection>& connection,
                                                       const URLProtectionSpace& protectionSpace) { return false; }
    virtual bool respondsToCanAuthenticateAgainstProtectionSpace() const { return false; }
    virtual void didReceiveAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                   const std::shared_ptr<URLAuthenticationChallenge>& challenge) {}
    virtual bool respondsToDidReceiveAuthenticationChallenge() const { return false; }
    virtual void didCancelAuthenticationChallenge(const std::shared_ptr<URLConnection>& connection,
                                                  const std::shared_ptr<URLAuthenticationChallenge>& challenge) {}

    // Called with the request before it is first sent (no redirect response)
    // and before each redirect is followed. The answer is sent instead;
    // nullopt refuses: the first request is dropped without further calls, a
    // redirect's response becomes the answer. Only asked when the query says so.
    virtual std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>& connection,
                                                      const URLRequest& request,
                                                      const std::shared_ptr<const URLResponse>& redirectResponse) {
        return request;
    }
    virtual bool respondsToWillSendRequest() const { return false; }

    virtual void didReceiveResponse(const std::shared_ptr<URLConnection>& connection,
                                    const std::shared_ptr<const URLResponse>& response) {}
    virtual void didReceiveData(const std::shared_ptr<URLConnection>& connection, const Data& data) {}
    // A fresh body stream to send the body again (after a redirect). When the
    // delegate doesn't answer, a copy of the request's stream is used.
    virtual std::shared_ptr<InputStream> needNewBodyStream(const std::shared_ptr<URLConnection>& connection,
                                                           const URLRequest& request) { return nullptr; }
    virtual bool respondsToNeedNewBodyStream() const { return false; }
    virtual void didSendBodyData(const std::shared_ptr<URLConnection>& connection, int64_t bytesWritten,
                                 int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {}
    // The response about to be stored in the shared URL cache, before
    // connectionDidFinishLoading: return it, a changed one, or nullptr to
    // store nothing.
    virtual std::shared_ptr<CachedURLResponse> willCacheResponse(
        const std::shared_ptr<URLConnection>& connection, const std::shared_ptr<CachedURLResponse>& cachedResponse) {
        return cachedResponse;
    }
    virtual void connectionDidFinishLoading(const std::shared_ptr<URLConnection>& connection) {}
};
#pragma GCC diagnostic pop

class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    using CompletionHandler = std::function<void(std::shared_ptr<const URLResponse> response, std::optional<Data> data,
                                                 std::optional<Error> error)>;

    // A connection scheduled on the current thread's run loop in the default
    // mode, started at once unless told otherwise (then schedule and start()).
    static std::shared_ptr<URLConnection> create(const URLRequest& request,
                                                 std::shared_ptr<URLConnectionDelegate> delegate,
                                                 bool startImmediately = true);
    static std::shared_ptr<URLConnection> connectionWithRequest(const URLRequest& request,
                                                                std::shared_ptr<URLConnectionDelegate> delegate) {
        return create(request, std::move(delegate), true);
    }
    // Whether the request's scheme can be loaded (http, https, file).
    static bool canHandleRequest(const URLRequest& request);

    // Where the delegate hears of the load: the run loop and modes (before
    // start; one run loop, in any number of modes) or an operation queue.
    void scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
    void unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
    void setDelegateQueue(std::shared_ptr<OperationQueue> queue);

    void start();
    // Stops the load; the delegate hears nothing more and is released.
    void cancel();
    // While suspended, no more of the body is received and the load's
    // time-outs wait; bytes already on their way are still delivered. For a
    // delegate whose sink is full for a while (it resumes once there is room).
    void suspendReceiving() { setReceivingSuspended(true); }
    void resumeReceiving() { setReceivingSuspended(false); }

    const URLRequest& originalRequest() const { return original_; }
    URLRequest currentRequest() const;
    // The delegate until the load ends.
    std::shared_ptr<URLConnectionDelegate> delegate() const;

    // Loads on the calling thread, which blocks (its run loop does not run).
    // The body for any HTTP status; nullopt with the error when the load
    // failed. The response is filled when one arrived.
    static std::optional<Data> sendSynchronousRequest(const URLRequest& request,
                                                      std::shared_ptr<const URLResponse>* response = nullptr,
                                                      Error* error = nullptr);
    // Loads and then runs the handler on the queue (the main queue when
    // nullptr) with the response and the body, or the error. The data is
    // nullopt exactly when the error is set.
    static void sendAsynchronousRequest(const URLRequest& request, std::shared_ptr<OperationQueue> queue,
                                        CompletionHandler handler);

    struct Private {
        explicit Private() = default;
    };
    URLConnection(Private, URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate);

private:
    class Client;
    friend class Client;
    void deliver(std::function<void(const std::shared_ptr<URLConnectionDelegate>&)> fn);
    void beginLoad(URLRequest request);
    void setReceivingSuspended(bool suspended);
    void finishWithCached(const std::shared_ptr<CachedURLResponse>& cached);
    // The delegate call under way is the last one.
    void markEnded() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

    const URLRequest original_;
    mutable std::mutex mutex_;
    URLRequest current_;
    std::shared_ptr<URLConnectionDelegate> delegate_;
    std::shared_ptr<RunLoop> runLoop_;
    RunLoopModes modes_;
    std::shared_ptr<OperationQueue> queue_;
    std::shared_ptr<detail::OrderedDelivery> delivery_;  // onto queue_
    std::shared_ptr<detail::Transfer> transfer_;
    std::shared_ptr<URLConnection> keepAlive_;
    bool started_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    bool receivingSuspended_ = false;
};

// The contents of a file or http(s) URL, loaded synchronously through the
// URL loading (for http: the body whatever the status). nullopt with the
// error when it cannot be read.
std::optional<Data> dataWithContentsOfURL(const std::shared_ptr<const URL>& url, Error* error = nullptr);

}  // namespace platform

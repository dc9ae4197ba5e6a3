// The transfer engine under connections, sessions and synchronous loads; used
// by them only.
//
// One network thread drives a single libcurl multi handle for the transfers
// of the process; a synchronous load runs on its calling thread instead,
// with a multi handle of that thread's own (the caller waits anyway, and two
// thread hand-offs per load are saved). Connections to a host are kept and
// reused by the multi handle that opened them, requests are never
// pipelined. A transfer is one load: it follows redirects hop by hop
// (each hop a fresh request on the multi handle, asking its client first when
// the client wants to decide), sends and keeps cookies, asks its client about
// a TLS server's trust before a request is sent, reads streamed bodies on a
// pool worker, and times out after `timeoutInterval` seconds in which no
// bytes moved, or once the whole load took longer than its limit (the
// request's totalTimeoutInterval or the settings' resourceTimeout, the
// shorter; by the replaceable clock). A body longer than the request's
// maximumBodySize fails the load (DataLengthExceedsMaximum) when its head
// declares it or as its bytes pass the bound, before they are handed over. Its client hears of it through TransferClient, on the thread
// that drives it (file loads: on a pool worker); clients hand the events on
// to their own threads and answer questions asynchronously through the
// transfer. Upload progress (transferSentBody) comes at most every 50 ms per
// transfer, carrying every byte sent since the last report, and always before
// the transfer's next event (response, data, end).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLAuthenticationChallenge.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class InputStream;
class OperationQueue;

namespace detail {

// The request body stream could not be read again (for a redirect).
inline constexpr int64_t kURLErrorRequestBodyStreamExhausted = -1021;

// An error of the URL domain with the platform's description and the failing URL.
Error makeURLError(int64_t code, const std::shared_ptr<const URL>& url, const std::string& detail = {});
// The platform's description of a URL error code.
std::string descriptionForURLError(int64_t code, const std::string& host = {});

// Whether a load under the policy asks the URL cache first.
inline bool policyAsksCache(URLRequestCachePolicy policy) {
    return policy == URLRequestCachePolicy::UseProtocolCachePolicy ||
           policy == URLRequestCachePolicy::ReturnCacheDataElseLoad ||
           policy == URLRequestCachePolicy::ReturnCacheDataDontLoad ||
           policy == URLRequestCachePolicy::ReloadRevalidatingCacheData;
}

// What a load offers to a cache at its end: the response and, while it
// stays within the cache's entry limit (5% of its larger capacity), the body.
struct CacheOffer {
    std::shared_ptr<URLCache> cache;
    std::shared_ptr<const URLResponse> response;
    Data body;
    uint64_t limit = 0;
    bool active = false;

    void begin(const URLRequest& request, const std::shared_ptr<const URLResponse>& r) {
        response = r;
        active = cache && r && URLCache::protocolAllowsStoring(request, *r);
        if (active) limit = std::max(cache->memoryCapacity(), cache->diskCapacity()) / 20;
    }
    void add(const Data& data) {
        if (!active) return;
        if (body.size() + data.size() > limit) {
            active = false;
            body = Data();
            return;
        }
        body.insert(body.end(), data.begin(), data.end());
    }
};

// Server trusts a client accepted, by host, port and leaf certificate, shared
// by the transfers of one connection or one session.
class TrustApprovals {
public:
    bool contains(const std::string& key) const;
    void add(const std::string& key);

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

class Transfer;
class Engine;
struct BodyPump;
void loadFile(const std::shared_ptr<Transfer>& transfer);

class TransferClient {
public:
    virtual ~TransferClient() = default;
    // A TLS server presented its chain (clients that ask for challenges
    // only): the protection space carries the server's trust. Answer with
    // answerChallenge.
    virtual void transferChallenge(const std::shared_ptr<Transfer>& transfer,
                                   std::shared_ptr<const URLProtectionSpace> space) = 0;
    // The server redirects (clients that ask for redirects only). Answer with
    // answerRedirect.
    virtual void transferRedirect(const std::shared_ptr<Transfer>& transfer, URLRequest proposed,
                                  std::shared_ptr<const HTTPURLResponse> redirectResponse) = 0;
    // The body stream must be sent again. Answer with answerBodyStream.
    virtual void transferNeedBodyStream(const std::shared_ptr<Transfer>& transfer) = 0;
    // The final response's head.
    virtual void transferResponse(const std::shared_ptr<Transfer>& transfer,
                                  std::shared_ptr<const URLResponse> response) = 0;
    // Body bytes (not for accumulating transfers). Call consumed() once handled.
    virtual void transferData(const std::shared_ptr<Transfer>& transfer, Data data) = 0;
    // Body bytes in place, good only during the call: a client that is done
    // with them before it returns (a download writes them to its file) takes
    // them, as transferData would, and answers true; one that answers false
    // (the default) gets them through transferData instead.
    virtual bool transferBytes(const std::shared_ptr<Transfer>& transfer, const uint8_t* bytes, size_t length) {
        (void)transfer, (void)bytes, (void)length;
        return false;
    }
    virtual void transferSentBody(const std::shared_ptr<Transfer>& transfer, int64_t bytesSent, int64_t totalSent,
                                  int64_t totalExpected) = 0;
    // The end: without an error the load ended well; body holds the whole
    // body for accumulating transfers. Nothing follows.
    virtual void transferFinished(const std::shared_ptr<Transfer>& transfer, std::optional<Error> error,
                                  Data body) = 0;
};

struct TransferSettings {
    // Collect the body and hand it over at the end instead of in pieces.
    bool accumulate = false;
    bool askRedirects = false;
    bool askChallenges = false;
    // The cookie store (nullptr: no cookies), used when the request handles cookies.
    std::shared_ptr<HTTPCookieStorage> cookieStorage;
    // Header fields added to every request unless the request has its own.
    HTTPHeaderFields additionalHeaders;
    // Seconds of no progress before a time-out; <= 0: the request's interval.
    double idleTimeout = 0;
    // Seconds the whole load may take (a session's resource time-out),
    // counted as the request's totalTimeoutInterval is; the shorter of the
    // two holds. <= 0: no limit.
    double resourceTimeout = 0;
    // Transfers with the same pool key run at most maxPerHost at a time per host.
    std::string poolKey = "default";
    int maxPerHost = 6;
    std::shared_ptr<TrustApprovals> approvals;
    // The client decides about the final response before its body moves:
    // no body bytes are received until releaseBody() (or the load is cancelled).
    bool holdBody = false;
};

// How a client decided about a server's trust.
struct TrustAnswer {
    enum class Kind { Accept, Default, Fail } kind = Kind::Default;
    Error error;  // for Fail
};

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    static std::shared_ptr<Transfer> create(URLRequest request, TransferSettings settings,
                                            std::shared_ptr<TransferClient> client);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the load (once) on the network thread's engine: on the calling
    // thread when no thread drives the engine just then (the request goes out
    // without waking the network thread), otherwise posted to it.
    void start();
    // Runs the load on the calling thread instead, which blocks until it
    // ended; the client hears of it on this thread. For synchronous loads:
    // the thread keeps its connections for its next load.
    void runHere();
    // Ends the load: the client gets transferFinished with `error` (cancelled
    // unless given) unless the load already ended.
    void cancel(std::optional<Error> error = std::nullopt);
    // Holds the transfer (no bytes move, no time-outs) until resumed.
    void suspend();
    void resume();

    void answerChallenge(TrustAnswer answer);
    // nullopt refuses the redirect: the redirect response becomes the answer.
    void answerRedirect(std::optional<URLRequest> request);
    void answerBodyStream(std::shared_ptr<InputStream> stream);
    // The client handled this many bytes of transferData (flow control).
    void consumed(size_t bytes);
    // Lets the body of a holdBody transfer come.
    void releaseBody();

    // The request of the hop under way (after redirects).
    URLRequest currentRequest() const;
    const URLRequest& originalRequest() const { return original_; }
    const TransferSettings& settings() const { return settings_; }

    struct State;  // the network thread's

private:
    Transfer(URLRequest request, TransferSettings settings, std::shared_ptr<TransferClient> client);
    friend class Engine;
    friend struct BodyPump;
    friend void loadFile(const std::shared_ptr<Transfer>&);
    // Runs fn(engine, transfer) on the engine's thread.
    template <class Fn>
    void toEngine(Fn fn);
    // A file load's client, once: nullptr when the load already ended.
    std::shared_ptr<TransferClient> takeFileClient();

    const URLRequest original_;
    const TransferSettings settings_;
    mutable std::mutex requestMutex_;
    URLRequest current_;
    std::shared_ptr<TransferClient> client_;  // released at the end
    std::unique_ptr<State> state_;
    // The engine that runs the load: the shared one unless runHere() chose the thread's.
    std::weak_ptr<Engine> engine_;
    Engine* driver_;  // the same, for the engine's own thread
    std::atomic<bool> started_{false};
    std::atomic<bool> fileLoad_{false};
    bool fileDone_ = false;  // guarded by requestMutex_
    std::atomic<int64_t> outstanding_{0};
    std::atomic<bool> flowPaused_{false};
    std::atomic<bool> holdRequested_{false};  // suspend() asked, seen by the engine at once
};

// Runs the delegate calls of one connection or session on an operation queue
// in the order they were posted and one at a time, however many operations
// the queue runs at once: one operation at a time runs what was posted
// until it started.
class OrderedDelivery : public std::enable_shared_from_this<OrderedDelivery> {
public:
    explicit OrderedDelivery(std::shared_ptr<OperationQueue> queue) : queue_(std::move(queue)) {}
    void post(std::function<void()> work);
    const std::shared_ptr<OperationQueue>& queue() const { return queue_; }

private:
    void drain();

    const std::shared_ptr<OperationQueue> queue_;
    std::mutex mutex_;
    std::vector<std::function<void()>> items_;
    bool scheduled_ = false;
};

}  // namespace detail
}  // namespace platform

/*
 * Loads URLs for a delegate, for a waiting caller or for a completion handler, asking the shared
 * URL cache first and the network next. A connection started by start() lets the delegate adjust
 * its request, then beginLoad either replays a cached answer or creates a Transfer whose Client
 * turns network events into delegate calls. These calls go through deliver(), which picks the
 * operation queue or run loop and drops them once the connection is cancelled. The synchronous and
 * handler forms use a client that gathers the whole body instead. A started connection holds
 * itself alive until its last delivery or its cancellation; its mutable state is guarded by its
 * mutex, which is not held during delegate calls.
 */
#include "platform/net/URLConnection.h"

#include <atomic>
#include <typeinfo>

#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/Stream.h"
#include "platform/net/URLLoadsInFlight.h"
#include "platform/net/internal/URLTransfer.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

namespace platform {

using detail::Transfer;
using detail::TransferClient;
using detail::TrustAnswer;

namespace {

// The synchronous load's and the queue load's client: collects everything.
class CollectingClient final : public TransferClient {
public:
    using Done = std::function<void(std::shared_ptr<const URLResponse>, std::optional<Error>, Data)>;
    // done is called from transferFinished with the response, the error and the body moved out, so
    // the client has nothing left to give afterwards.
    explicit CollectingClient(Done done) : done_(std::move(done)) {}

    void transferChallenge(const std::shared_ptr<Transfer>& t, std::shared_ptr<const URLProtectionSpace>) override {
        // A default TrustAnswer asks for default handling, the same answer a connection's sender
        // gives for it. There is no delegate to consult here.
        t->answerChallenge(TrustAnswer{});
    }
    void transferRedirect(const std::shared_ptr<Transfer>& t, URLRequest proposed,
                          std::shared_ptr<const HTTPURLResponse>) override {
        // The proposed request is accepted unchanged, so redirects are followed without asking
        // anybody.
        t->answerRedirect(std::move(proposed));
    }
    void transferNeedBodyStream(const std::shared_ptr<Transfer>& t) override {
        // The transfer gets a copy because a stream can be read through only once, and the
        // original must remain usable if the body is needed again. Without a stream the answer is
        // nullptr; the transfer is answered either way.
        auto stream = t->originalRequest().HTTPBodyStream();
        t->answerBodyStream(stream ? stream->copy() : nullptr);
    }
    void transferResponse(const std::shared_ptr<Transfer>&, std::shared_ptr<const URLResponse> response) override {
        response_ = std::move(response);
    }
    void transferData(const std::shared_ptr<Transfer>& t, Data data) override {
        size_t n = data.size();
        body_.insert(body_.end(), data.begin(), data.end());
        // Tells the transfer that these bytes have been dealt with; they are already copied into
        // body_, so nothing further has to happen first.
        t->consumed(n);
    }
    void transferSentBody(const std::shared_ptr<Transfer>&, int64_t, int64_t, int64_t) override {}
    void transferFinished(const std::shared_ptr<Transfer>&, std::optional<Error> error, Data body) override {
        // The body may come in pieces through transferData or in one block here. Pieces win when
        // there are any, so a body delivered both ways is not doubled.
        if (body_.empty()) body_ = std::move(body);
        done_(std::move(response_), std::move(error), std::move(body_));
    }

private:
    Done done_;
    std::shared_ptr<const URLResponse> response_;
    Data body_;
};

detail::TransferSettings plainSettings() {
    detail::TransferSettings settings;
    // Asks for the body to be gathered by the transfer, which suits a client that has no use for
    // single pieces.
    settings.accumulate = true;
    settings.cookieStorage = HTTPCookieStorage::sharedHTTPCookieStorage();
    return settings;
}

void offerToSharedCache(const URLRequest& request, const std::shared_ptr<const URLResponse>& response,
                        const Data& body) {
    if (!response || !URLCache::protocolAllowsStoring(request, *response)) return;
    auto cache = URLCache::sharedURLCache();
    // Skips building an entry for a body that is over 5% of both capacities. For the default cache
    // the bound is 10,000,000 / 20 = 500,000 bytes; a body of 100,000 passes here, and the cache
    // itself then refuses it by its smaller memory limit.
    if (body.size() > std::max(cache->memoryCapacity(), cache->diskCapacity()) / 20) return;
    cache->storeCachedResponse(std::make_shared<CachedURLResponse>(response, body), request);
}

// The answer of the cache (the shared one unless given) for the request under
// its policy; sets *unavailable when the policy forbids loading and there is
// no answer.
std::shared_ptr<CachedURLResponse> askSharedCache(const URLRequest& request, bool* unavailable,
                                                  std::shared_ptr<URLCache> cache = nullptr) {
    *unavailable = false;
    // Policies that bypass the cache leave *unavailable false, so the caller goes on to the
    // network.
    if (!detail::policyAsksCache(request.cachePolicy)) return nullptr;
    if (!cache) cache = URLCache::sharedURLCache();
    auto cached = cache->cachedResponseForRequest(request);
    // An entry without a response counts as no answer, since callers use response() without
    // testing it. A cache subclass could return such an entry.
    if (cached && cached->response()) return cached;
    *unavailable = request.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad;
    return nullptr;
}

// The answers of a connection's delegate to a challenge; the first counts.
class ConnectionChallengeSender final : public URLAuthenticationChallengeSender {
public:
    // Holds the transfer weakly: a delegate may keep the challenge, and with it this sender, long
    // after the load is over without keeping the transfer alive.
    explicit ConnectionChallengeSender(std::weak_ptr<Transfer> transfer, std::shared_ptr<const URL> url)
        : transfer_(std::move(transfer)), url_(std::move(url)) {}

    void useCredential(const std::shared_ptr<URLCredential>& credential, const URLAuthenticationChallenge&) override {
        // Acceptance depends on the credential carrying a trust, not on which trust it is. A null
        // credential or one with a user and password leads to default handling.
        answer(credential && credential->serverTrust() ? TrustAnswer{TrustAnswer::Kind::Accept, {}} : TrustAnswer{});
    }
    void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(TrustAnswer{});
    }
    void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(TrustAnswer{TrustAnswer::Kind::Fail, detail::makeURLError(URLError::UserCancelledAuthentication, url_)});
    }
    void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
        answer(TrustAnswer{});
    }
    void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge&) override {
        answer(TrustAnswer{TrustAnswer::Kind::Fail, detail::makeURLError(URLError::ServerCertificateUntrusted, url_)});
    }

private:
    void answer(TrustAnswer a) {
        // exchange sets the flag and returns its old value in one step, so when two threads answer
        // together exactly one gets through. An answer after the transfer is gone is dropped by
        // the lock() below.
        if (answered_.exchange(true)) return;
        if (auto t = transfer_.lock()) t->answerChallenge(std::move(a));
    }
    std::weak_ptr<Transfer> transfer_;
    std::shared_ptr<const URL> url_;
    std::atomic<bool> answered_{false};
};

}  // namespace

// Hands the transfer's events to the connection's delegate.
class URLConnection::Client final : public TransferClient {
public:
    // The client owns the connection while the load runs and lets go in transferFinished. It keeps
    // the request the load began with, under which the result is later stored even if redirects
    // led elsewhere.
    Client(std::shared_ptr<URLConnection> connection, URLRequest request)
        : connection_(std::move(connection)), request_(std::move(request)) {
        // Fixed for the whole load: replacing the shared cache meanwhile does not change where
        // this response is offered.
        offer_.cache = URLCache::sharedURLCache();
    }

    void transferChallenge(const std::shared_ptr<Transfer>& t,
                           std::shared_ptr<const URLProtectionSpace> space) override {
        // The URL of the current request, which after a redirect is the one now being loaded, goes
        // into the errors the sender makes.
        auto sender = std::make_shared<ConnectionChallengeSender>(t, t->currentRequest().URL);
        auto challenge = std::make_shared<URLAuthenticationChallenge>(space, nullptr, 0, nullptr, std::nullopt, sender);
        auto self = connection_;
        // The single combined method takes precedence. The older pair counts only when both
        // methods are present and the delegate says yes to the space. Otherwise default handling
        // is sent, because the transfer waits for an answer in every case.
        self->deliver([self, challenge, sender, space](const std::shared_ptr<URLConnectionDelegate>& d) {
            if (d->respondsToWillSendRequestForAuthenticationChallenge()) {
                d->willSendRequestForAuthenticationChallenge(self, challenge);
            } else if (d->respondsToCanAuthenticateAgainstProtectionSpace() &&
                       d->respondsToDidReceiveAuthenticationChallenge() &&
                       d->canAuthenticateAgainstProtectionSpace(self, *space)) {
                d->didReceiveAuthenticationChallenge(self, challenge);
            } else {
                sender->performDefaultHandlingForAuthenticationChallenge(*challenge);
            }
        });
    }
    void transferRedirect(const std::shared_ptr<Transfer>& t, URLRequest proposed,
                          std::shared_ptr<const HTTPURLResponse> response) override {
        auto self = connection_;
        // The waiting block refers to the transfer weakly, so a block that sits in a queue or run
        // loop does not prolong a finished load.
        std::weak_ptr<Transfer> weak = t;
        self->deliver([self, weak, proposed, response](const std::shared_ptr<URLConnectionDelegate>& d) {
            auto answer = d->willSendRequest(self, proposed, response);
            if (answer) {
                // Locked after the delegate has answered, not around the call, so the delegate can
                // use currentRequest() or cancel() from inside willSendRequest.
                std::lock_guard lock(self->mutex_);
                self->current_ = *answer;
            }
            // An empty answer is passed on too, leaving current_ as it was: the transfer must hear
            // of a refused redirect as well as an accepted one.
            if (auto t = weak.lock()) t->answerRedirect(std::move(answer));
        });
    }
    void transferNeedBodyStream(const std::shared_ptr<Transfer>& t) override {
        auto self = connection_;
        std::weak_ptr<Transfer> weak = t;
        // Copied now, while the transfer is asking, because the block may run later on another
        // thread.
        URLRequest request = t->currentRequest();
        self->deliver([self, weak, request](const std::shared_ptr<URLConnectionDelegate>& d) {
            std::shared_ptr<InputStream> stream;
            // The delegate's stream is used even when it is null; the copy of the original
            // request's stream serves only delegates without this method.
            if (d->respondsToNeedNewBodyStream())
                stream = d->needNewBodyStream(self, request);
            else if (auto original = self->original_.HTTPBodyStream())
                stream = original->copy();
            if (auto t = weak.lock()) t->answerBodyStream(std::move(stream));
        });
    }
    void transferResponse(const std::shared_ptr<Transfer>&, std::shared_ptr<const URLResponse> response) override {
        offer_.begin(request_, response);
        auto self = connection_;
        self->deliver([self, response](const std::shared_ptr<URLConnectionDelegate>& d) {
            d->didReceiveResponse(self, response);
        });
    }
    void transferData(const std::shared_ptr<Transfer>& t, Data data) override {
        // Added to the cache offer before the move below empties data.
        offer_.add(data);
        auto self = connection_;
        std::weak_ptr<Transfer> weak = t;
        // The block is stored in a std::function and may be copied on its way; sharing the bytes
        // keeps those copies cheap.
        auto shared = std::make_shared<const Data>(std::move(data));
        self->deliver([self, weak, shared](const std::shared_ptr<URLConnectionDelegate>& d) {
            d->didReceiveData(self, *shared);
            // Reported after the delegate returns, so bytes still queued for a slow delegate are
            // not counted as consumed.
            if (auto t = weak.lock()) t->consumed(shared->size());
        });
    }
    void transferSentBody(const std::shared_ptr<Transfer>&, int64_t sent, int64_t total, int64_t expected) override {
        auto self = connection_;
        self->deliver([self, sent, total, expected](const std::shared_ptr<URLConnectionDelegate>& d) {
            d->didSendBodyData(self, sent, total, expected);
        });
    }
    void transferFinished(const std::shared_ptr<Transfer>&, std::optional<Error> error, Data) override {
        // Moving the pointer out ends the client's hold on the connection, and the block below
        // carries it for the last delivery. No further event may arrive after this one, since
        // connection_ is now null.
        auto self = std::move(connection_);
        std::shared_ptr<CachedURLResponse> proposed;
        if (!error && offer_.active)
            proposed = std::make_shared<CachedURLResponse>(offer_.response, std::move(offer_.body));
        auto cache = offer_.cache;
        URLRequest request = request_;
        self->deliver([self, error, proposed, cache, request](const std::shared_ptr<URLConnectionDelegate>& d) {
            if (error) {
                // Marked before the delegate call, so that a cancel() made inside it does nothing
                // and deliver() finds ended_ set afterwards and cleans up.
                self->markEnded();
                d->didFailWithError(self, *error);
            } else {
                if (proposed) {
                    // The delegate may return a changed response, which is stored in place of the
                    // proposed one, or null to keep it out of the cache.
                    if (auto cached = d->willCacheResponse(self, proposed)) cache->storeCachedResponse(cached, request);
                }
                self->markEnded();
                d->connectionDidFinishLoading(self);
            }
        });
    }

private:
    std::shared_ptr<URLConnection> connection_;
    const URLRequest request_;
    detail::CacheOffer offer_;
};

namespace {

// Connections between start and end (those holding themselves).
std::atomic<size_t> loadingConnections{0};

// Drops a connection's hold on itself (it loads no more); under its mutex.
void releaseHold(std::shared_ptr<URLConnection>& keepAlive) {
    // The early return ties the decrement to a hold that exists, so calling this twice for one
    // connection lowers the count once.
    if (!keepAlive) return;
    keepAlive.reset();
    loadingConnections.fetch_sub(1);
}

}  // namespace

size_t urlLoadsInFlight() { return loadingConnections.load(); }

// request is copied first and moved second. Members are initialised in the order the class
// declares them, so original_ has to be declared before current_.
URLConnection::URLConnection(Private, URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate)
    : original_(request), current_(std::move(request)), delegate_(std::move(delegate)) {}

std::shared_ptr<URLConnection> URLConnection::create(const URLRequest& request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate,
                                                     bool startImmediately) {
    auto connection = std::make_shared<URLConnection>(Private{}, request, std::move(delegate));
    if (startImmediately) {
        // Ties the delegate calls to the creating thread's run loop, which has to run in the
        // default mode for them to arrive.
        connection->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
        connection->start();
    }
    return connection;
}

bool URLConnection::canHandleRequest(const URLRequest& request) {
    if (!request.URL) return false;
    std::string scheme = lowercase(request.URL->scheme().value_or(""));
    return scheme == "http" || scheme == "https" || scheme == "file";
}

void URLConnection::scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
    std::lock_guard lock(mutex_);
    if (!runLoop) return;
    // A different loop is ignored once one is set. The same loop may be given again to add a mode,
    // and a mode already listed is not added twice.
    if (runLoop_ && runLoop_ != runLoop) return;  // one run loop per connection
    runLoop_ = runLoop;
    if (std::find(modes_.begin(), modes_.end(), mode) == modes_.end()) modes_.push_back(mode);
}

void URLConnection::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode) {
    std::lock_guard lock(mutex_);
    if (runLoop != runLoop_) return;
    // Taking out the last mode does not stop delivery: the loop stays set, and deliver() falls
    // back to the default mode when the list is empty.
    std::erase(modes_, mode);
}

// A queue takes precedence over the run loop, and nullptr returns to it. The choice is read for
// each delivery, so blocks already posted stay where they were sent.
void URLConnection::setDelegateQueue(std::shared_ptr<OperationQueue> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

URLRequest URLConnection::currentRequest() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<URLConnectionDelegate> URLConnection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

// Wraps fn with the checks every delegate call needs and posts it to the queue or run loop. It may
// be called on any thread. The target is chosen under the mutex, but the posting happens after it
// is released, as does fn itself.
void URLConnection::deliver(std::function<void(const std::shared_ptr<URLConnectionDelegate>&)> fn) {
    auto self = shared_from_this();
    auto run = [self, fn = std::move(fn)] {
        std::shared_ptr<URLConnectionDelegate> d;
        {
            std::lock_guard lock(self->mutex_);
            // Tested when the block runs, not when it is posted, so events that were already
            // waiting when cancel() came do not reach the delegate.
            if (self->cancelled_) return;
            d = self->delegate_;
        }
        if (!d) return;
        // Runs without the mutex because delegates call back into the connection, and locking it
        // again on the same thread would deadlock.
        fn(d);
        std::lock_guard lock(self->mutex_);
        if (self->ended_) {
            // The last call: let go of the delegate and of the connection's hold on itself.
            self->delegate_.reset();
            // The block's own self keeps the connection alive through these lines, so dropping the
            // hold can't destroy the mutex while it is locked.
            self->transfer_.reset();
            releaseHold(self->keepAlive_);
        }
    };
    std::shared_ptr<RunLoop> loop;
    RunLoopModes modes;
    std::shared_ptr<detail::OrderedDelivery> delivery;
    {
        std::lock_guard lock(mutex_);
        if (queue_) {
            // The same OrderedDelivery serves as long as the queue stays the same, so successive
            // events pass through one object; a changed queue gets a new one.
            if (!delivery_ || delivery_->queue() != queue_) delivery_ = std::make_shared<detail::OrderedDelivery>(queue_);
            delivery = delivery_;
        } else {
            loop = runLoop_;
            modes = modes_;
        }
    }
    if (delivery) return delivery->post(std::move(run));
    // Without a queue or a scheduled loop, the loop of the thread that is delivering is used.
    if (!loop) loop = RunLoop::current();
    if (modes.empty()) modes = {kRunLoopDefaultMode};
    // Handed over in a round of the network engine: the loop is woken once
    // for all that the round brought it.
    if (auto* batch = RunLoop::WakeBatch::current()) return batch->perform(loop, std::move(run), std::move(modes));
    loop->perform(std::move(run), std::move(modes));
}

void URLConnection::start() {
    std::shared_ptr<URLConnectionDelegate> d;
    {
        std::lock_guard lock(mutex_);
        // A second start has no effect, and a connection cancelled before starting never loads.
        if (started_ || cancelled_) return;
        started_ = true;
        // The caller may drop its reference right after starting; this one keeps the connection
        // until the last delivery or cancel().
        keepAlive_ = shared_from_this();
        loadingConnections.fetch_add(1);
        // With neither loop nor queue set, calls go to the loop of the thread that called start(),
        // not to that of the thread that created the connection.
        if (!runLoop_ && !queue_) {
            runLoop_ = RunLoop::current();
            modes_ = {kRunLoopDefaultMode};
        }
        d = delegate_;
    }
    // currentRequest() takes the mutex itself, so it has to come after the block above has
    // released it.
    URLRequest request = currentRequest();
    if (d && d->respondsToWillSendRequest()) {
        auto self = shared_from_this();
        deliver([self, request](const std::shared_ptr<URLConnectionDelegate>& delegate) {
            // The null response tells the delegate that this is the first request and not a
            // redirect.
            auto answer = delegate->willSendRequest(self, request, nullptr);
            if (!answer) {
                std::lock_guard lock(self->mutex_);
                // A refusal ends the connection silently: neither didFailWithError nor
                // connectionDidFinishLoading follows.
                self->cancelled_ = true;
                self->delegate_.reset();
                releaseHold(self->keepAlive_);
                return;
            }
            {
                // The scope ends before beginLoad, which may run the load on this very thread and
                // take the mutex again.
                std::lock_guard lock(self->mutex_);
                self->current_ = *answer;
            }
            self->beginLoad(*answer);
        });
        return;
    }
    beginLoad(std::move(request));
}

void URLConnection::beginLoad(URLRequest request) {
    auto self = shared_from_this();
    // The built-in cache answers from memory, so it is asked right here and
    // the load starts on this thread (without a worker's wake-up); a cache of
    // another kind may read files and is asked on a worker.
    auto cache = URLCache::sharedURLCache();
    // typeid on the dereferenced pointer gives the object's real class, so any subclass counts as
    // another kind, even one that overrides nothing. It relies on the shared cache not being null.
    const URLCache* cacheObject = cache.get();
    const bool onWorker = detail::policyAsksCache(request.cachePolicy) && typeid(*cacheObject) != typeid(URLCache);
    // Carries the cache that was just examined, so the one asked is the one the choice of thread
    // was based on, even if the shared cache is replaced meanwhile.
    auto load = [self, request = std::move(request), cache = std::move(cache)] {
        {
            // On a worker some time may have passed since start(), and the connection may have
            // been cancelled in between.
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_) return;
        }
        bool unavailable = false;
        if (auto cached = askSharedCache(request, &unavailable, cache)) return self->finishWithCached(cached);
        if (unavailable) {
            auto error = detail::makeURLError(URLError::ResourceUnavailable, request.URL);
            self->deliver([self, error](const std::shared_ptr<URLConnectionDelegate>& d) {
                self->markEnded();
                d->didFailWithError(self, error);
            });
            return;
        }
        auto d = self->delegate();
        if (!d) return;
        detail::TransferSettings settings;
        // The transfer asks about redirects and challenges only if the delegate can answer. The
        // test for challenges matches the branches of transferChallenge.
        settings.askRedirects = d->respondsToWillSendRequest();
        settings.askChallenges = d->respondsToWillSendRequestForAuthenticationChallenge() ||
                                 (d->respondsToCanAuthenticateAgainstProtectionSpace() &&
                                  d->respondsToDidReceiveAuthenticationChallenge());
        settings.cookieStorage = HTTPCookieStorage::sharedHTTPCookieStorage();
        auto transfer = Transfer::create(request, settings, std::make_shared<Client>(self, request));
        bool held;
        {
            std::lock_guard lock(self->mutex_);
            // Testing cancelled_ and storing the transfer under one lock closes a gap: either
            // cancel() finds the transfer and cancels it, or this code sees the cancellation and
            // doesn't start.
            if (self->cancelled_) return;
            self->transfer_ = transfer;
            // Picks up a suspension asked for before there was a transfer. One asked for after
            // this lock finds transfer_ set and reaches the transfer directly.
            held = self->receivingSuspended_;
        }
        if (held) transfer->suspend();
        transfer->start();
    };
    if (onWorker)
        DispatchQueue::global()->async(std::move(load));
    else
        load();
}

void URLConnection::setReceivingSuspended(bool suspended) {
    std::shared_ptr<detail::Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        // Repeated calls with the same value do nothing, so suspend and resume are not nested: one
        // resume undoes any number of suspends.
        if (receivingSuspended_ == suspended) return;
        receivingSuspended_ = suspended;
        // A shared copy is taken so that the transfer can be called outside the mutex and survives
        // a cancel() on another thread.
        transfer = transfer_;
    }
    if (!transfer) return;
    if (suspended) {
        transfer->suspend();
    } else {
        transfer->resume();
    }
}

// Replays a cached answer as a load would report it, all in one delivery. deliver() tests for
// cancellation only before the block, so the block tests again after each delegate call that
// another one follows.
void URLConnection::finishWithCached(const std::shared_ptr<CachedURLResponse>& cached) {
    auto self = shared_from_this();
    deliver([self, cached](const std::shared_ptr<URLConnectionDelegate>& d) {
        d->didReceiveResponse(self, cached->response());
        {
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_) return;
        }
        // An empty body gives no didReceiveData at all; the delegate goes from the response
        // straight to the finish.
        if (!cached->data().empty()) d->didReceiveData(self, cached->data());
        {
            std::lock_guard lock(self->mutex_);
            if (self->cancelled_) return;
        }
        self->markEnded();
        d->connectionDidFinishLoading(self);
    });
}

void URLConnection::cancel() {
    std::shared_ptr<detail::Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        // Cancelling twice, or from within the final delegate call, changes nothing.
        if (cancelled_ || ended_) return;
        cancelled_ = true;
        // Moved out under the lock and cancelled after it, so the transfer is free to call into
        // the connection without meeting a locked mutex.
        transfer = std::move(transfer_);
        delegate_.reset();
        releaseHold(keepAlive_);
    }
    if (transfer) transfer->cancel();
}

// Blocks the calling thread until the load ends. nullopt means failure and an empty Data is a
// success without content, so callers should test the optional and not the size. Both out-pointers
// may be null, and *error is left alone on success.
std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::shared_ptr<const URLResponse>* response, Error* error) {
    bool unavailable = false;
    if (auto cached = askSharedCache(request, &unavailable)) {
        if (response) *response = cached->response();
        return cached->data();
    }
    if (unavailable) {
        if (error) *error = detail::makeURLError(URLError::ResourceUnavailable, request.URL);
        return std::nullopt;
    }
    struct Outcome {
        std::shared_ptr<const URLResponse> response;
        std::optional<Error> error;
        Data body;
    };
    // Shared with the client's callback, so the place the callback writes to does not depend on
    // this stack frame.
    auto outcome = std::make_shared<Outcome>();
    auto client = std::make_shared<CollectingClient>([outcome](auto r, auto e, Data body) {
        outcome->response = std::move(r);
        outcome->error = std::move(e);
        outcome->body = std::move(body);
    });
    // The calling thread waits anyway: it runs the load itself.
    Transfer::create(request, plainSettings(), client)->runHere();
    // Set before the error test: a load that fails after the response arrived still hands that
    // response to the caller.
    if (response) *response = outcome->response;
    if (outcome->error) {
        if (error) *error = *outcome->error;
        return std::nullopt;
    }
    offerToSharedCache(request, outcome->response, outcome->body);
    // Offered to the cache above while the body is still in place. The explicit move is needed
    // because body is a member of a shared object, which a plain return would copy.
    return std::move(outcome->body);
}

void URLConnection::sendAsynchronousRequest(const URLRequest& request, std::shared_ptr<OperationQueue> queue,
                                            CompletionHandler handler) {
    // Without a queue the handler runs on the main queue, so the main thread must not block
    // waiting for it.
    if (!queue) queue = OperationQueue::mainQueue();
    auto finish = [queue, handler](std::shared_ptr<const URLResponse> response, std::optional<Error> error,
                                   std::optional<Data> data) {
        // Each outcome, whether cached, failed or loaded, ends in one such operation. mutable lets
        // the block move its own copy of the data into the handler.
        queue->addOperationWithBlock([handler, response, error, data]() mutable {
            if (handler) handler(response, error ? std::nullopt : std::move(data), error);
        });
    };
    // The cache is asked on a worker too, since a subclass may read files, and the caller's thread
    // goes on at once.
    DispatchQueue::global()->async([request, finish] {
        bool unavailable = false;
        if (auto cached = askSharedCache(request, &unavailable))
            return finish(cached->response(), std::nullopt, cached->data());
        if (unavailable)
            return finish(nullptr, detail::makeURLError(URLError::ResourceUnavailable, request.URL), std::nullopt);
        auto client = std::make_shared<CollectingClient>([request, finish](auto r, auto e, Data body) {
            // Runs before finish, so by the time the handler is called a response that may be kept
            // has already been offered, and a repeat load from the handler can find it.
            if (!e) offerToSharedCache(request, r, body);
            finish(std::move(r), std::move(e), std::move(body));
        });
        Transfer::create(request, plainSettings(), client)->start();
    });
}

std::optional<Data> dataWithContentsOfURL(const std::shared_ptr<const URL>& url, Error* error) {
    if (!url) {
        if (error) *error = detail::makeURLError(URLError::BadURL, nullptr);
        return std::nullopt;
    }
    // File URLs are read straight from disk and involve neither the cache nor a transfer. Other
    // URLs go through the blocking load below, which makes this unsuitable for a thread that must
    // stay responsive.
    if (url->isFileURL()) {
        auto path = url->path();
        // A file URL without a path is reported as a missing file, so callers handle both with one
        // error code.
        if (!path) {
            if (error) *error = Error::make(kFoundationErrorDomain, FoundationError::FileReadNoSuchFile,
                                            "The file couldn\u2019t be opened because it doesn\u2019t exist.");
            return std::nullopt;
        }
        return readFile(*path, error);
    }
    return URLConnection::sendSynchronousRequest(URLRequest(url), nullptr, error);
}

}  // namespace platform

/*
 * Turns a parameter map into a platform URL request, runs it, and routes the outcome to a delegate
 * or to a completion closure. The factories stack up: token handling feeds signing, signing feeds
 * create, and create sets the fields before it connects, because building the request reads them.
 * Both forms share makeURLRequest, whose virtual hooks let the composer subclass change the URL,
 * headers and body. The delegate form keeps its state in the request (connection_, responseData_,
 * generation_), and each callback checks that state so that a restarted or stopped request ignores
 * what belongs to an earlier load. The queue form keeps its state in its own QueueLoad and leaves
 * those fields alone.
 */
#include "FinchSDK/FNHttpRequest.h"

#include <utility>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FNSDKUtil.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/graphics/Image.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"

namespace finch {

namespace {

// Stands inside both signing texts.
constexpr const char* kSignSalt = "kqmzr8351bv9c2x7";

// The comparison is exact, so "Post" passes through unchanged; makeURLRequest then finds no "POST"
// and attaches no body.
std::string normalisedMethod(const std::string& method) {
    if (method == "post") return "POST";
    if (method == "get") return "GET";
    return method;
}

// Whatever is not text counts as a file, so a new alternative in the variant would be taken for
// one here and would also need its own branch in postBodyHasRawData.
bool isFile(const FNHttpParamValue& value) { return !std::holds_alternative<std::string>(value); }

std::string delimiterLine() { return std::string("--") + kFNHttpRequestBoundary + "\r\n"; }

// Looks for the dashes and the boundary without the line break that a real delimiter has before
// it, so a match in the middle of a line is refused too. The boundary text alone, without the two
// dashes, is let through. The view carries its length, so zero bytes in binary data do not end the
// search.
bool holdsBoundary(std::string_view bytes) {
    return bytes.find(std::string("--") + kFNHttpRequestBoundary) != std::string_view::npos;
}

// A view, not a copy: it is valid only while the data lives and is not changed.
std::string_view textOfBytes(const platform::Data& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

platform::Error refusal(int64_t code, const std::string& description) {
    return platform::Error::make(kFNHttpRequestErrorDomain, code, description);
}

// The Finch web domain as the guest cookie carries it.
std::string subCookieDomain() { return "." + finchHostName(kFinchWebHostInfoKey); }

// The queue form's answer for a load that ended with these bytes or error.
void completeQueueLoad(const std::shared_ptr<FNHttpRequest>& request, const FNHttpRequest::CompletionHandler& handler,
                       const std::optional<platform::Data>& body, const std::optional<platform::Error>& loadError) {
    // Stays empty when the load failed or the body does not parse. A body that does not parse on a
    // load that succeeded therefore reaches the handler with neither a result nor an error, and
    // callers have to expect that pair.
    std::optional<platform::Value> result;
    if (body) {
        if (auto parsed = finchsdk_objectFromFNSDKJSONData(*body)) result = parsed->toValue();
    }
    // For example {"error":"expired","error_code":7} becomes an error with domain "expired" and
    // code 7, while {"error":null,"id":1} is handed over as an ordinary result. An array or a
    // plain value is never searched for an error.
    if (result && result->isDictionary()) {
        const platform::Value* error = result->find("error");
        if (error && !error->isNull()) {
            const platform::Value* code = result->find("error_code");
            platform::Error replyError(error->isString() ? *error->asString() : kFNHttpRequestReplyErrorDomain,
                                       code ? code->integerValue() : 0, *result->asDictionary());
            if (handler) handler(request, std::nullopt, replyError);
            return;
        }
    }
    if (handler) handler(request, result, loadError);
}

}  // namespace

// The delegate form's connection delegate. It holds the request, so that a
// running request lives while its connection runs; the connection lets go
// of it when the load ends or is cancelled.
class FNHttpRequest::Connection final : public platform::URLConnectionDelegate {
public:
    explicit Connection(std::shared_ptr<FNHttpRequest> request) : request_(std::move(request)) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>& connection,
                            const std::shared_ptr<const platform::URLResponse>& response) override {
        // The response, data, finish and failure calls pass through isCurrent first, so an event
        // of a replaced connection cannot mix its bytes into the load that followed it or end that
        // load.
        if (isCurrent(connection)) request_->didReceiveResponse(response);
    }
    void didReceiveData(const std::shared_ptr<platform::URLConnection>& connection,
                        const platform::Data& data) override {
        if (isCurrent(connection)) request_->didReceiveData(data);
    }
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>& connection) override {
        if (isCurrent(connection)) request_->didFinishLoading();
    }
    void didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                          const platform::Error& error) override {
        if (isCurrent(connection)) request_->didFailWithError(error);
    }
    // Nothing goes into the URL cache.
    std::shared_ptr<platform::CachedURLResponse> willCacheResponse(
        const std::shared_ptr<platform::URLConnection>&, const std::shared_ptr<platform::CachedURLResponse>&) override {
        return nullptr;
    }

private:
    // disconnect() empties connection_ before it cancels, and connect() puts a new one there, so a
    // late event from the old connection compares unequal and is dropped.
    bool isCurrent(const std::shared_ptr<platform::URLConnection>& connection) const {
        return request_->connection_ == connection;
    }

    const std::shared_ptr<FNHttpRequest> request_;
};

// The queue form's load: a connection whose delegate calls run on the given
// queue. It holds the request and the completion until the completion has
// run, and gives the URL cache nothing (the platform's asynchronous send
// would store the response).
class FNHttpRequest::QueueLoad final : public platform::URLConnectionDelegate {
public:
    // The handler is moved in and lives here until complete() moves it out again; the request
    // itself keeps no copy of it.
    QueueLoad(std::shared_ptr<FNHttpRequest> request, CompletionHandler handler)
        : request_(std::move(request)), handler_(std::move(handler)) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                            const std::shared_ptr<const platform::URLResponse>&) override {
        // Starts the body afresh, so that bytes gathered before a further response are not joined
        // to those after it.
        body_ = platform::Data();
    }
    void didReceiveData(const std::shared_ptr<platform::URLConnection>&, const platform::Data& data) override {
        if (!body_) body_ = platform::Data();
        body_->insert(body_->end(), data.begin(), data.end());
    }
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) override {
        // A load that finished without data passes on an empty body rather than none, so it still
        // goes through the parser like any other.
        if (!body_) body_ = platform::Data();
        complete(std::move(body_), std::nullopt);
    }
    void didFailWithError(const std::shared_ptr<platform::URLConnection>&, const platform::Error& error) override {
        // Bytes received before the failure are left out: the handler gets the error alone, never
        // part of a reply.
        complete(std::nullopt, error);
    }
    std::shared_ptr<platform::CachedURLResponse> willCacheResponse(
        const std::shared_ptr<platform::URLConnection>&, const std::shared_ptr<platform::CachedURLResponse>&) override {
        return nullptr;
    }

private:
    void complete(const std::optional<platform::Data>& body, const std::optional<platform::Error>& error) {
        // Let go of the request and the completion once it has run, whoever
        // still holds this delegate.
        auto request = std::move(request_);
        auto handler = std::move(handler_);
        completeQueueLoad(request, handler, body, error);
    }

    std::shared_ptr<FNHttpRequest> request_;
    CompletionHandler handler_;
    std::optional<platform::Data> body_;
};

FNHttpRequest::~FNHttpRequest() {
    if (connection_) connection_->cancel();
}

void FNHttpRequest::setFields(const std::string& newURL, const std::string& newMethod, const FNHttpParams& newParams) {
    url = newURL;
    httpMethod = normalisedMethod(newMethod);
    params = newParams;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::create(const std::string& url, const std::string& httpMethod,
                                                     const FNHttpParams& params,
                                                     const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                                                     const std::optional<std::string>& withTag) {
    // Connecting is a separate step after make() because connect() uses shared_from_this(), which
    // needs a shared_ptr to own the object already, and because virtual hooks called from the base
    // constructor would not reach a subclass.
    auto request = make<FNHttpRequest>();
    request->setFields(url, httpMethod, params);
    request->delegate = delegate;
    // The tag has to be set before connect(), since makeURLRequest picks the reply bound from it.
    request->tag = withTag;
    request->connect();
    return request;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::create(const std::string& url, const std::string& httpMethod,
                                                     const FNHttpParams& params,
                                                     const std::shared_ptr<platform::OperationQueue>& queue,
                                                     CompletionHandler withCompletionHandler) {
    auto request = make<FNHttpRequest>();
    request->setFields(url, httpMethod, params);
    // No tag is set before the load starts, so requests made here get the general reply bound.
    request->connectOnQueue(queue, std::move(withCompletionHandler));
    return request;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestWithURL(const std::string& url, const std::string& httpMethod,
                                                             const FNHttpParams& params,
                                                             const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                                                             const std::optional<std::string>& withTag) {
    // Signing works on a copy, so the caller's map stays as it was, and request->params holds the
    // signed set, including the timestamp. Calling connect() again on the same request sends that
    // same timestamp and signature.
    return create(url, httpMethod, FNSignRequestParams(params), delegate, withTag);
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestWithURL(const std::string& url, const std::string& httpMethod,
                                                             const FNHttpParams& params,
                                                             const std::shared_ptr<platform::OperationQueue>& queue,
                                                             CompletionHandler withCompletionHandler) {
    return create(url, httpMethod, FNSignRequestParams(params), queue, std::move(withCompletionHandler));
}

namespace {

// The token handling of the token factories: the parameters to sign.
FNHttpParams paramsWithToken(const std::optional<std::string>& accessToken, const FNHttpParams& params, bool isGuest) {
    // Without a token the text is empty but still present. For a user who is not a guest it goes
    // in as an empty "access_token", which FNSignRequestParams treats as a token like any other.
    const std::string token = accessToken.value_or("");
    if (!isGuest) {
        // A "SUB" cookie left by an earlier guest request would otherwise travel with this one,
        // beside the access token.
        FNHttpRequest::cleanSubCookies();
        FNHttpParams withToken = params;
        // Replaces an "access_token" that the caller had already put into the parameters.
        withToken["access_token"] = token;
        return withToken;
    }
    platform::Value::Dictionary properties{
        {platform::kHTTPCookieName, platform::Value("SUB")},
        {platform::kHTTPCookieValue, platform::Value(token)},
        {platform::kHTTPCookieDomain, platform::Value(subCookieDomain())},
        {platform::kHTTPCookiePath, platform::Value("/")},
        {platform::kHTTPCookieVersion, platform::Value("0")},
    };
    // When no cookie can be made from the properties, the request still goes out, without the
    // guest token. The cookie is stored while the factory's arguments are being evaluated, so it
    // is in place before the connection starts.
    if (auto cookie = platform::HTTPCookie::cookieWithProperties(properties))
        platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookie(cookie);
    // Signing looks for a token in the parameters, not in the cookie, so a guest request gets
    // "oauth_sign" only if the caller's own parameters hold a token.
    return params;
}

}  // namespace

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestWithAccessToken(
    const std::optional<std::string>& accessToken, const std::string& url, const std::string& httpMethod,
    const FNHttpParams& params, const std::shared_ptr<FNHttpRequestDelegate>& delegate,
    const std::optional<std::string>& withTag, bool isGuest) {
    return requestWithURL(url, httpMethod, paramsWithToken(accessToken, params, isGuest), delegate, withTag);
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestWithAccessToken(
    const std::optional<std::string>& accessToken, const std::string& url, const std::string& httpMethod,
    const FNHttpParams& params, const std::shared_ptr<platform::OperationQueue>& queue,
    CompletionHandler withCompletionHandler, bool isGuest) {
    return requestWithURL(url, httpMethod, paramsWithToken(accessToken, params, isGuest), queue,
                          std::move(withCompletionHandler));
}

std::string FNHttpRequest::serializeURL(const std::string& url, const FNHttpParams& params,
                                        const std::string& httpMethod) {
    auto parsed = platform::URL::create(url);
    // A text that does not parse as a URL also gets "?". For example "/a?x=1" with b = "1 2" gives
    // "/a?x=1&b=1%202", and "/a" gives "/a?b=1%202". With no text parameters the separator is
    // still added and ends the URL.
    const char* separator = parsed && parsed->query() ? "&" : "?";
    std::vector<std::string> pairs;
    for (const auto& [key, value] : params) {
        if (isFile(value)) {
            if (httpMethod == "GET") FNSDKDebugLog("can not use GET to upload a file");
            continue;
        }
        pairs.push_back(key + "=" + fnsdk_URLEncodedString(std::get<std::string>(value)));
    }
    return url + separator + platform::join(pairs, "&");
}

void FNHttpRequest::cleanSubCookies() {
    auto store = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
    const std::string domain = platform::lowercase(finchHostName(kFinchWebHostInfoKey));
    for (const auto& cookie : store->cookies()) {
        // The name is compared exactly, unlike the domain, which is lowercased on both sides.
        if (cookie->name() != "SUB") continue;
        std::string cookieDomain = platform::lowercase(cookie->domain());
        if (cookieDomain.starts_with('.')) cookieDomain.erase(0, 1);
        // The whole host has to match after one leading dot is taken off, so a "SUB" cookie of a
        // subdomain stays in the store.
        if (cookieDomain == domain) store->deleteCookie(cookie);
    }
}

// serializeURL is static and cannot be overridden, so this virtual method is what makes
// makeURLRequest use the right class's version.
std::string FNHttpRequest::serializedURL() const { return FNHttpRequest::serializeURL(url, params, httpMethod); }

namespace {

// The longest reply of a request by its tag: the aid fetch's is a short
// object; every other request's is the open API's.
int64_t maximumReplySizeForTag(const std::optional<std::string>& tag) {
    static constexpr struct {
        const char* tag;
        int64_t bound;
    } kBounds[] = {
        {kFNSDKAidFetchRequestIfErrorWillRetry, kFNAidMaxReplySize},
        {kFNSDKAidFetchRequestNoRetry, kFNAidMaxReplySize},
    };
    // Tags are compared by their text, not by pointer, so a caller's own copy of the constant
    // counts. A request with no tag or another tag falls through to the general bound.
    if (tag)
        for (const auto& entry : kBounds)
            if (*tag == entry.tag) return entry.bound;
    return kFNHttpRequestMaxReplySize;
}

}  // namespace

std::optional<platform::URLRequest> FNHttpRequest::makeURLRequest(platform::Error* error) {
    platform::URLRequest request(platform::URL::create(serializedURL()),
                                 platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                                 kFNHttpRequestTimeoutInterval);
    request.totalTimeoutInterval = kFNHttpRequestTotalTimeoutInterval;
    request.maximumBodySize = maximumReplySizeForTag(tag);
    request.HTTPMethod = httpMethod;
    if (httpMethod == "POST") {
        // Must start as false: postBodyHasRawData only ever sets it to true, and leaves it alone
        // when no file is among the parameters.
        bool hasRawData = false;
        auto body = postBodyHasRawData(&hasRawData, error);
        // A refused body ends the build here, and both connect forms then report the error without
        // creating a connection.
        if (!body) return std::nullopt;
        request.setHTTPBody(std::move(*body));
        if (hasRawData)
            request.setValue(std::string("multipart/form-data; boundary=") + kFNHttpRequestBoundary, "Content-Type");
    }
    // Runs last, so a subclass's hook sees the finished request and can replace fields set above,
    // the content type included.
    setHttpHeaderForRequest(request);
    return request;
}

void FNHttpRequest::connect() {
    // Makes connect() usable as a restart: the old connection is cancelled and its bytes dropped
    // before the new load begins.
    disconnect();
    // Read after disconnect() has raised the count, so it names this start. If the start takes
    // number 1 and its body is refused, a disconnect() before the run loop turns makes it 2, and
    // the waiting closure returns without telling the delegate.
    const uint64_t generation = generation_;
    auto self = shared_from_this();
    platform::Error error;
    auto request = makeURLRequest(&error);
    if (!request) {
        // Told on a later turn of the run loop, as a failed connection would be.
        platform::RunLoop::current()->perform([self, generation, error] {
            if (self->generation_ != generation) return;
            self->didFailWithError(error);
        });
        return;
    }
    // Created without starting, because the run loop has to be set before the first event can
    // arrive.
    auto connection = platform::URLConnection::create(*request, std::make_shared<Connection>(self), false);
    // Has to be stored before start(), since isCurrent() drops events from a connection that is
    // not this one. From here the request holds the connection and the connection's delegate holds
    // the request; endConnection() or disconnect() breaks that ring.
    connection_ = connection;
    connection->scheduleInRunLoop(platform::RunLoop::current(), platform::kRunLoopDefaultMode);
    connection->start();
}

void FNHttpRequest::connectOnQueue(const std::shared_ptr<platform::OperationQueue>& queue,
                                   CompletionHandler withCompletionHandler) {
    auto target = queue ? queue : platform::OperationQueue::mainQueue();
    // Neither connection_ nor generation_ is touched in this method, so a queue load runs
    // independently of a delegate load on the same request, and several can run side by side, each
    // with its own body and handler.
    auto self = shared_from_this();
    platform::Error error;
    auto request = makeURLRequest(&error);
    if (!request) {
        // Queued rather than called directly, so the handler runs on the same queue as for a real
        // load. The handler is moved either here or into the QueueLoad below, never both.
        target->addOperationWithBlock([self, handler = std::move(withCompletionHandler), error] {
            if (handler) handler(self, std::nullopt, error);
        });
        return;
    }
    auto connection = platform::URLConnection::create(
        *request, std::make_shared<QueueLoad>(self, std::move(withCompletionHandler)), false);
    // Set before start(), so that the delegate calls, and with them parsing and the handler, run
    // on the target queue.
    connection->setDelegateQueue(target);
    connection->start();
}

void FNHttpRequest::disconnect() {
    // Raised even when nothing is running: a refusal still waiting on the run loop has no
    // connection to cancel and is stopped only by this count.
    ++generation_;
    responseData_.reset();
    // connection_ is emptied by the move before cancel() runs, so an event arriving during the
    // cancel is already taken as stale.
    if (auto connection = std::move(connection_)) connection->cancel();
}

void FNHttpRequest::setHttpHeaderForRequest(platform::URLRequest&) {}

void FNHttpRequest::appendUTF8Body(platform::Data& body, std::string_view dataString) {
    body.insert(body.end(), dataString.begin(), dataString.end());
}

// Works in two passes, texts first and files after, whatever their key order. With text a = "1"
// and a file f, the body is the delimiter line, the part for a, the delimiter line, the part for
// f, and the closing delimiter. Each text part leaves an open delimiter line behind it, on which
// the next part builds, so changing the order of these appends breaks the framing.
std::optional<platform::Data> FNHttpRequest::postBodyHasRawData(bool* hasRawData, platform::Error* error) {
    auto refuse = [&](int64_t code, const std::string& description) -> std::optional<platform::Data> {
        // The body built so far is dropped with the return, so a caller never sees half a form.
        if (error) *error = refusal(code, description);
        return std::nullopt;
    };
    platform::Data body;
    const std::string delimiter = delimiterLine();
    appendUTF8Body(body, delimiter);

    // Points into params, so params must not change until the file pass below is done.
    std::vector<std::pair<std::string, const FNHttpParamValue*>> files;
    for (const auto& [key, value] : params) {
        if (isFile(value)) {
            files.emplace_back(key, &value);
            continue;
        }
        const std::string& text = std::get<std::string>(value);
        if (holdsBoundary(text))
            return refuse(kFNHttpRequestErrorValueHoldsBoundary,
                          "parameter \"" + key + "\" holds the multipart boundary");
        appendUTF8Body(body, "Content-Disposition: form-data; name=\"" + platform::quotedHeaderParameterText(key) +
                                 "\"\r\n\r\n" + text + "\r\n");
        appendUTF8Body(body, delimiter);
    }

    if (!files.empty()) {
        if (hasRawData) *hasRawData = true;
        for (size_t i = 0; i < files.size(); ++i) {
            const auto& [key, value] = files[i];
            platform::Data bytes;
            const char* type;
            if (const auto* image = std::get_if<std::shared_ptr<const platform::Image>>(value)) {
                // A null image pointer is refused in the same way as an image that fails to
                // encode.
                auto png = *image ? platform::PNGRepresentation(*image) : std::nullopt;
                if (!png) return refuse(kFNHttpRequestErrorImageNotEncoded, "image \"" + key + "\" cannot be encoded");
                bytes = std::move(*png);
                type = "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n";
            } else {
                bytes = std::get<platform::Data>(*value);
                type = "Content-Type: content/unknown\r\nContent-Transfer-Encoding: binary\r\n\r\n";
            }
            // Checked after encoding, so it looks at the bytes that are really sent, those of a
            // PNG included.
            if (holdsBoundary(textOfBytes(bytes)))
                return refuse(kFNHttpRequestErrorValueHoldsBoundary,
                              "parameter \"" + key + "\" holds the multipart boundary");
            // The first file follows the delimiter line already at the end of the body. Later ones
            // need a line break first, because file bytes, unlike the text parts, are appended
            // without one.
            if (i > 0) {
                appendUTF8Body(body, "\r\n");
                appendUTF8Body(body, delimiter);
            }
            appendUTF8Body(body, "Content-Disposition: form-data; name=\"" + platform::quotedHeaderParameterText(key) +
                                     "\"; filename=\"file\"\r\n");
            appendUTF8Body(body, type);
            body.insert(body.end(), bytes.begin(), bytes.end());
        }
        appendUTF8Body(body, std::string("\r\n--") + kFNHttpRequestBoundary + "--\r\n");
    }
    return body;
}

void FNHttpRequest::didReceiveResponse(const std::shared_ptr<const platform::URLResponse>& response) {
    // Once the response has arrived, the guest cookie has done its work for this request; removing
    // it keeps it from going out with later requests to the same domain.
    cleanSubCookies();
    responseData_ = platform::Data();
    auto d = delegate.lock();
    // The last step on purpose: the delegate may call disconnect() or connect() from here, and
    // nothing after it relies on the old state.
    if (d && d->respondsToDidReceiveResponse()) d->didReceiveResponse(shared_from_this(), response);
}

void FNHttpRequest::didReceiveData(const platform::Data& data) {
    // Lets data be collected even if no response was announced first.
    if (!responseData_) responseData_ = platform::Data();
    responseData_->insert(responseData_->end(), data.begin(), data.end());
}

void FNHttpRequest::didFinishLoading() {
    // Keeps the request alive to the end of the method, since ending the connection, or a delegate
    // that stops the request, can release the last other reference.
    auto self = shared_from_this();
    const uint64_t generation = generation_;
    // A copy, because a delegate that restarts or stops the request in the first callback clears
    // responseData_ while the bytes are still needed.
    const platform::Data bytes = responseData_.value_or(platform::Data());
    if (auto d = delegate.lock(); d && d->respondsToDidFinishLoadingWithDataResult())
        d->didFinishLoadingWithDataResult(self, bytes);
    if (generation_ != generation) return;  // the delegate started again or stopped
    // The delegate is locked again because it may have been replaced or destroyed during the first
    // callback. The text form is built only when it is asked for.
    if (auto d = delegate.lock(); d && d->respondsToDidFinishLoadingWithResult()) {
        const std::string_view text = textOfBytes(bytes);
        d->didFinishLoadingWithResult(
            self, platform::isValidUTF8(text) ? std::optional<std::string>(std::string(text)) : std::nullopt);
    }
    // When the delegate has started a new load, connection_ is the new connection, and ending it
    // here would cancel that load.
    if (generation_ == generation) endConnection();
}

void FNHttpRequest::didFailWithError(const platform::Error& error) {
    auto self = shared_from_this();
    const uint64_t generation = generation_;
    cleanSubCookies();
    if (auto d = delegate.lock(); d && d->respondsToDidFailWithError()) d->didFailWithError(self, error);
    // A delegate that retries from its failure callback has raised the count, so the new
    // connection is left running. After a refused body there is no connection, and this only
    // clears the buffer.
    if (generation_ == generation) endConnection();
}

// Unlike disconnect(), leaves generation_ as it is: it closes a load that has already reported its
// end, so no waiting refusal needs to be called off.
void FNHttpRequest::endConnection() {
    responseData_.reset();
    if (auto connection = std::move(connection_)) connection->cancel();
}

// FNComposerHttpRequest

std::shared_ptr<FNComposerHttpRequest> FNComposerHttpRequest::create(
    const std::string& url, const std::string& httpMethod, const FNHttpParams& params,
    const std::shared_ptr<FNHttpRequestDelegate>& delegate, const std::optional<std::string>& withTag) {
    // The steps of the base class's create are repeated because that one makes a plain
    // FNHttpRequest. connect() then reaches the overrides below through the virtual calls in
    // makeURLRequest.
    auto request = make<FNComposerHttpRequest>();
    request->setFields(url, httpMethod, params);
    request->delegate = delegate;
    request->tag = withTag;
    request->connect();
    return request;
}

std::shared_ptr<FNComposerHttpRequest> FNComposerHttpRequest::requestWithURL(
    const std::string& url, const std::string& httpMethod, const FNHttpParams& params,
    const std::shared_ptr<FNHttpRequestDelegate>& delegate, const std::optional<std::string>& withTag) {
    return create(url, httpMethod, params, delegate, withTag);
}

// Hides the base class's static method rather than overriding it, so a call qualified with
// FNHttpRequest still builds a query.
std::string FNComposerHttpRequest::serializeURL(const std::string& url, const FNHttpParams&, const std::string&) {
    return url;
}

std::string FNComposerHttpRequest::serializedURL() const {
    return FNComposerHttpRequest::serializeURL(url, params, httpMethod);
}

void FNComposerHttpRequest::setHttpHeaderForRequest(platform::URLRequest& request) {
    const std::string agent = FNSDKUserAgentString();
    request.setValue(agent, "User-Agent");
    request.setValue(agent, "X-User-Agent");
}

std::optional<platform::Data> FNComposerHttpRequest::postBodyHasRawData(bool* hasRawData, platform::Error* error) {
    auto body = FNHttpRequest::postBodyHasRawData(hasRawData, error);
    // makeURLRequest adds the multipart content type on this flag, so it is sent even for a form
    // of texts alone. The flag is also set when the body was refused, so the returned body has to
    // be checked first, as makeURLRequest does.
    if (hasRawData) *hasRawData = true;
    return body;
}

// Signing and the user agent

FNHttpParams FNSignRequestParams(const FNHttpParams& params) {
    FNHttpParams signedParams = params;
    const std::optional<std::string> aid = FinchSDK::getFinchAid();
    // An "aid" already among the caller's parameters is overwritten, so the value sent is the one
    // that goes into the signature.
    if (aid) signedParams["aid"] = *aid;
    // The cast drops the fraction: 1700000000.9 gives "1700000000". The same text is sent and
    // signed, so it must be made only once.
    const std::string timestamp =
        platform::stringWithFormat("%lld", static_cast<long long>(platform::Date::now().timeIntervalSince1970()));
    signedParams["oauth_timestamp"] = timestamp;

    // Searches the caller's map, not the copy being changed, so the pointers it returns stay
    // valid. A token stored as an image or bytes counts as absent, and the search then goes on to
    // "access_token".
    auto textOf = [&](const char* key) -> const std::string* {
        auto found = params.find(key);
        return found == params.end() ? nullptr : std::get_if<std::string>(&found->second);
    };
    const std::string* token = textOf("refresh_token");
    if (!token) token = textOf("access_token");
    // Without a token or an app key the parameters still leave with their timestamp, and with the
    // aid if there is one, just without "oauth_sign".
    if (!token) return signedParams;
    const std::optional<std::string> appKey = FinchSDK::registeredAppKey();
    if (!appKey) return signedParams;

    // The parts are joined without separators, so their order is part of the signature and must
    // not change.
    const std::string signing =
        aid ? *aid + *token + *appKey + kSignSalt + timestamp : *token + *appKey + kSignSalt + timestamp;
    const std::string d1 = FNSDKUtil::md5(signing);
    // The hash is 32 hex digits, so position 26 starts its last six. If they are "a1b2c3", the
    // second hash is taken of "a1b2c3a1b2", and its last digit, say "f", gives "a1b2c3f".
    const std::string s6 = d1.substr(26, 6);
    const std::string d2 = FNSDKUtil::md5(s6 + s6.substr(0, 4));
    signedParams["oauth_sign"] = s6 + d2.substr(31, 1);
    return signedParams;
}

std::string FNSDKUserAgentString() {
    auto device = platform::Device::current();
    const platform::DeviceFacts facts = device->facts();
    // The scale is read only when the screen reports one. A scale of 2 is written as "2.00".
    const double scale = facts.screenAnswersScale ? facts.screenScale : 1.0;
    return platform::stringWithFormat("%@/%@ (%@; iOS %@; Scale/%0.2f)", "FinchSDK", FinchSDK::getSDKVersion(),
                                      device->model(), device->systemVersion(), scale);
}

}  // namespace finch

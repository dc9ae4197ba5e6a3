// HeronRequest: the SDK's own HTTP request. One request to one URL with a
// parameter dictionary, sent over a platform URL connection on the run loop
// of the thread that connects it (the main thread), whose whole answer is
// collected in memory, parsed as JSON and handed to a delegate.
//
// GET sends the parameters as the URL's query; POST sends them url-encoded,
// or as a multipart body when a value is an image or bytes (the file parts,
// all named by the "filename" parameter, else "picture", typed image/jpeg).
// Parameter values are escaped so that only ASCII letters, digits and "-._~"
// stay as they are; keys are not escaped. The parameters "skey" and "uin",
// when both are non-empty texts, also make the Cookie header.
//
// Errors reach didFailWithError(): the platform's error for a failed
// transfer; an error of domain kHeronErrDomain for a body that parses as an
// error (its details are the parsed answer) and for a request that would put
// a line break into a header (a Cookie value, a header field) or a line break
// or double quote into a multipart part header (a parameter name, the file
// name). Such a request is refused before anything is sent; the refusal
// arrives on the run loop like any other failure. The HTTP status is not
// examined: any completed answer is treated as a body.
//
// Ownership: a request is always held by std::shared_ptr (create()). A
// running connection keeps its request alive until the load ends, so a
// request may be started and let go (its answer then goes unheard, or to a
// delegate that is still alive). The delegate is held weakly; cancel()
// stops the transfer and cuts the delegate off.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {
class Image;
class URLConnection;
}  // namespace platform

namespace otter {

class HeronRequest;

// The domain of the request's own errors, and their generic code.
inline constexpr const char* kHeronErrDomain = "heronErrDomain";
inline constexpr int64_t kHeronErrGenericCode = 10000;
// The boundary of multipart bodies.
inline constexpr const char* kHeronMultipartBoundary = "od2ER5ioefd682HE14eh2n82n9M7rEu2nH85XQY1";

// One parameter value: a text; an image or bytes, sent as a file part; or any
// other object, which is never sent (a caller's own object travelling with
// the parameters).
using HeronParamValue = std::variant<std::string, platform::Data, std::shared_ptr<const platform::Image>, std::any>;
// Parameters by key; enumerated in key order.
using HeronParams = std::map<std::string, HeronParamValue, std::less<>>;
// Extra header fields by name.
using HeronHeaders = std::map<std::string, std::string, std::less<>>;

// What a request tells its delegate. Every callback is optional: the request
// calls one only when its responds...() query answers true. Order of one run:
// requestLoading; upload progress; didReceiveResponse (again for every further
// response header); then didLoadRawResponse followed by didLoad, or by
// didFailWithError when the body parsed as an error; or, for a failed
// transfer or a refused request, didFailWithError alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class HeronRequestDelegate {
public:
    virtual ~HeronRequestDelegate() = default;

    // The request starts a connection.
    virtual void requestLoading(const std::shared_ptr<HeronRequest>& request) {}
    virtual bool respondsToRequestLoading() const { return false; }
    // The server's response header arrived.
    virtual void didReceiveResponse(const std::shared_ptr<HeronRequest>& request,
                                    const std::shared_ptr<const platform::URLResponse>& response) {}
    virtual bool respondsToDidReceiveResponse() const { return false; }
    // The transfer failed, the request was refused, or the body parsed as an error.
    virtual void didFailWithError(const std::shared_ptr<HeronRequest>& request, const platform::Error& error) {}
    virtual bool respondsToDidFailWithError() const { return false; }
    // The body parsed without error: a dictionary, an array or nothing.
    virtual void didLoad(const std::shared_ptr<HeronRequest>& request, const std::optional<platform::Value>& result,
                         const platform::Data& dat) {}
    virtual bool respondsToDidLoad() const { return false; }
    // The whole body arrived.
    virtual void didLoadRawResponse(const std::shared_ptr<HeronRequest>& request, const platform::Data& data) {}
    virtual bool respondsToDidLoadRawResponse() const { return false; }
    // Upload progress.
    virtual void didSendBodyData(const std::shared_ptr<HeronRequest>& request, int64_t bytesWritten,
                                 int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {}
    virtual bool respondsToDidSendBodyData() const { return false; }
    // Download progress, passed on when the platform reports it (its URL
    // connections report none).
    virtual void didWriteData(const std::shared_ptr<HeronRequest>& request, int64_t bytesWritten,
                              int64_t totalBytesWritten, int64_t expectedTotalBytes) {}
    virtual bool respondsToDidWriteData() const { return false; }
};
#pragma GCC diagnostic pop

class HeronRequest : public std::enable_shared_from_this<HeronRequest> {
public:
    // A request with no URL, method "GET", no parameters and no delegate.
    static std::shared_ptr<HeronRequest> create();
    // A request whose delegate, URL and method are set and whose parameters
    // are a copy of `params`. It does not connect.
    static std::shared_ptr<HeronRequest> getRequestWithParams(const HeronParams& params, const std::string& httpMethod,
                                                              const std::shared_ptr<HeronRequestDelegate>& delegate,
                                                              const std::string& requestURL);
    // The same with the parameters moved in: a caller that has no use for
    // its map afterwards spares the copy of its values (a file's bytes).
    static std::shared_ptr<HeronRequest> getRequestWithParams(HeronParams&& params, const std::string& httpMethod,
                                                              const std::shared_ptr<HeronRequestDelegate>& delegate,
                                                              const std::string& requestURL);

    // The URL with the parameters as its query: after "&" when the URL has a
    // query already, else after "?" (which ends the URL when no pair
    // follows). Images, bytes and other objects are left out.
    static std::string serializeURL(const std::string& url, const HeronParams& params,
                                    const std::string& httpMethod = "GET");

    // The body parser: "true" gives {"result": "true"}; "false" an error
    // (kHeronErrGenericCode); a JSON array is the result; a JSON object with
    // "error" gives an error (kHeronErrGenericCode), with "error_code" an
    // error of that code, with "error_msg" or "error_reason" both the object
    // and an error (kHeronErrGenericCode); any other object is the result.
    // Errors carry the object as details and are made only when `error` is
    // given (without it, the error cases of "false", "error" and
    // "error_code" give nothing). A body that is none of these gives
    // nothing and no error.
    static std::optional<platform::Value> parseJsonResponse(const platform::Data& data,
                                                            std::optional<platform::Error>* error);

    // Builds the platform request from the fields and starts a connection:
    // the delegate hears requestLoading first. A connection still running
    // from an earlier connect is cancelled.
    void connect();
    // Starts a connection for exactly this finished request (nothing is
    // added to it), after requestLoading.
    void connectWithRequest(const platform::URLRequest& request);
    // Stops a running transfer (or a pending refusal) and clears the
    // delegate: no callback follows.
    void cancel();
    // Whether a connection is held.
    bool loading() const { return connection_ != nullptr; }

    std::shared_ptr<HeronRequestDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<HeronRequestDelegate>& delegate) { delegate_ = delegate; }
    // The running connection, or the one a cancel stopped; none after a load ended.
    const std::shared_ptr<platform::URLConnection>& connection() const { return connection_; }
    // The body received so far; none outside a load.
    const std::shared_ptr<platform::Data>& responseText() const { return responseText_; }

    // The base URL (for GET it may carry a query already).
    std::string url;
    // "GET" and "POST" are understood (exactly so); any other method is sent
    // with neither query nor body.
    std::string httpMethod = "GET";
    // Texts; images or bytes for file parts. "skey" and "uin" also make the
    // Cookie header; "filename" names the file parts of a multipart body.
    HeronParams params;
    // Extra header fields, set last (they may replace "User-Agent" or "Cookie").
    HeronHeaders httpHeaders;

    struct Private {
        explicit Private() = default;
    };
    explicit HeronRequest(Private) {}
    ~HeronRequest();
    HeronRequest(const HeronRequest&) = delete;
    HeronRequest& operator=(const HeronRequest&) = delete;

private:
    class Link;
    friend class Link;

    // The platform request of the current fields; a kHeronErrDomain error
    // instead when a header would carry a line break or a part header a
    // line break or quote.
    std::optional<platform::URLRequest> makeURLRequest(platform::Error* refusal) const;
    // The multipart body (generatePostBody) and the url-encoded body (generateOtherPostBody).
    platform::Data generatePostBody() const;
    platform::Data generateOtherPostBody() const;
    void start(const platform::URLRequest& request);
    void refuse(platform::Error error);
    void tellLoading();

    // Connection events, from the current run's link.
    void receivedResponse(const std::shared_ptr<const platform::URLResponse>& response);
    void receivedData(const platform::Data& data);
    void sentBodyData(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite);
    void finished();
    void failed(const platform::Error& error);
    void handleResponseData(const platform::Data& data);
    void failWithError(const platform::Error& error);

    std::weak_ptr<HeronRequestDelegate> delegate_;
    std::shared_ptr<platform::URLConnection> connection_;
    std::shared_ptr<platform::Data> responseText_;
    // Counts connects and cancels: a pending refusal or a link of an earlier
    // run that sees another number stays silent.
    uint64_t run_ = 0;
};

}  // namespace otter

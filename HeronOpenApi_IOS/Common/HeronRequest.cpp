/*
 * Sends one HTTP request built from a URL, a method and a set of parameters, and reports the
 * outcome to a weakly held delegate. connect() raises run_, builds the request through
 * makeURLRequest() and starts a connection whose Link brings the events back; input that is
 * refused fails through the run loop instead. Received bytes gather in responseText_ until
 * finished() has them parsed, and the parse decides between didLoad and didFailWithError.
 * Connecting again or cancelling raises run_ once more, so events and refusals that carry an older
 * number are dropped.
 */
#include "HeronOpenApi_IOS/Common/HeronRequest.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/RunLoop.h"

namespace otter {

namespace {

constexpr const char* kUserAgent = "HeronConnect";
// Applies to requests built by makeURLRequest(); one handed to connectWithRequest() keeps its own
// timeout.
constexpr double kTimeoutSeconds = 60.0;
constexpr double kPictureJPEGQuality = 0.4;
constexpr const char* kDefaultFileName = "picture";
constexpr const char* kFalseErrorMessage = "This operation can not be completed";

// Parameter values keep ASCII letters, digits and "-._~"; every other byte
// becomes "%XX".
const platform::CharacterSet& unescapedCharacters() {
    // Allocated once and not freed, so the set stays usable while other statics are destroyed at
    // exit.
    static const auto& set = *new platform::CharacterSet(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    return set;
}

std::string escapeValue(std::string_view value) { return platform::percentEncode(value, unescapedCharacters()); }

// One such value among the parameters turns a POST into a multipart body; see makeURLRequest().
bool isFile(const HeronParamValue& value) {
    return std::holds_alternative<platform::Data>(value) ||
           std::holds_alternative<std::shared_ptr<const platform::Image>>(value);
}

// Gives nullptr both for a missing key and for a value that is not text. The pointer leads into
// `params`, so it holds only while that entry is left unchanged.
const std::string* textOf(const HeronParams& params, std::string_view key) {
    auto it = params.find(key);
    return it == params.end() ? nullptr : std::get_if<std::string>(&it->second);
}

// A CR or LF inside a header value would end the field early and let the rest be read as further
// header lines.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }
// Part headers also put the text between double quotes, so a quote in it would close the name
// early: a"b would be read as a.
bool unsafeInPartHeader(std::string_view text) { return text.find_first_of("\r\n\"") != std::string_view::npos; }

// Carries its text under "error_msg", the key parseJsonResponse() also uses for a plain "false",
// so a delegate reads a local refusal the same way.
platform::Error unsafeHeaderError(const std::string& what) {
    platform::Value::Dictionary details;
    details["error_msg"] = platform::Value("Refused: " + what + " would break a header");
    return platform::Error(kHeronErrDomain, kHeronErrGenericCode, std::move(details));
}

void append(platform::Data& body, std::string_view text) { body.insert(body.end(), text.begin(), text.end()); }

// The "error_code" of an error answer as a number: numbers and numeric texts
// give their integer value; any other kind of value the generic code.
int64_t errorCodeOf(const platform::Value& value) {
    if (value.isNumber() || value.isString()) return value.intValue();
    return kHeronErrGenericCode;
}

}  // namespace

// The connection's delegate for one run of a request. It keeps the request
// alive while the connection runs (the connection holds it until the load
// ends) and passes events on only while the request is still on that run.
class HeronRequest::Link : public platform::URLConnectionDelegate {
public:
    Link(std::shared_ptr<HeronRequest> request, uint64_t run) : request_(std::move(request)), run_(run) {}

    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                            const std::shared_ptr<const platform::URLResponse>& response) override {
        if (auto request = current()) request->receivedResponse(response);
    }
    void didReceiveData(const std::shared_ptr<platform::URLConnection>&, const platform::Data& data) override {
        if (auto request = current()) request->receivedData(data);
    }
    void didSendBodyData(const std::shared_ptr<platform::URLConnection>&, int64_t bytesWritten,
                         int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override {
        if (auto request = current()) request->sentBodyData(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
    }
    // Nothing is cached.
    std::shared_ptr<platform::CachedURLResponse> willCacheResponse(
        const std::shared_ptr<platform::URLConnection>&, const std::shared_ptr<platform::CachedURLResponse>&) override {
        return nullptr;
    }
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) override {
        if (auto request = current()) request->finished();
    }
    void didFailWithError(const std::shared_ptr<platform::URLConnection>&, const platform::Error& error) override {
        if (auto request = current()) request->failed(error);
    }

private:
    // A strong reference for the length of one event, so that the request
    // outlives a delegate that lets it go.
    std::shared_ptr<HeronRequest> current() const { return request_->run_ == run_ ? request_ : nullptr; }

    const std::shared_ptr<HeronRequest> request_;
    // The number run_ had when the connection started. If this link was made on run 3 and
    // connect() is called again, the request moves to 4, and whatever the old connection still
    // delivers fails the comparison in current().
    const uint64_t run_;
};

// The request passes shared_from_this() to its link and its delegate, so it has to be owned by a
// shared_ptr from the start.
std::shared_ptr<HeronRequest> HeronRequest::create() { return std::make_shared<HeronRequest>(Private()); }

std::shared_ptr<HeronRequest> HeronRequest::getRequestWithParams(const HeronParams& params,
                                                                 const std::string& httpMethod,
                                                                 const std::shared_ptr<HeronRequestDelegate>& delegate,
                                                                 const std::string& requestURL) {
    // The explicit copy leaves the caller's parameters untouched and, being a temporary, selects
    // the overload that moves. Passing `params` as it is would call this same function again
    // without end.
    return getRequestWithParams(HeronParams(params), httpMethod, delegate, requestURL);
}

std::shared_ptr<HeronRequest> HeronRequest::getRequestWithParams(HeronParams&& params, const std::string& httpMethod,
                                                                 const std::shared_ptr<HeronRequestDelegate>& delegate,
                                                                 const std::string& requestURL) {
    auto request = create();
    request->setDelegate(delegate);
    request->url = requestURL;
    request->httpMethod = httpMethod;
    request->params = std::move(params);
    return request;
}

HeronRequest::~HeronRequest() {
    if (connection_) connection_->cancel();
}

// Appends the text parameters to the address as a query. "list?x=1" with y = "a b" gives
// "list?x=1&y=a%20b", while plain "list" gives "list?y=a%20b". Names go in as they are; only
// values are escaped.
std::string HeronRequest::serializeURL(const std::string& url, const HeronParams& params,
                                       const std::string& httpMethod) {
    // Files are left out whatever the method.
    (void)httpMethod;
    auto parsed = platform::URL::create(url);
    // An address that already has a query is continued with "&"; one without a query, or one that
    // does not parse, gets "?".
    const char* separator = parsed && parsed->query() ? "&" : "?";
    std::vector<std::string> pairs;
    for (const auto& [key, value] : params)
        if (const auto* text = std::get_if<std::string>(&value)) pairs.push_back(key + "=" + escapeValue(*text));
    return url + separator + platform::join(pairs, "&");
}

// Returns the parsed answer, or nullopt, and fills `error` when the answer reports a failure. Data
// that is not JSON gives nullopt with `error` left unset, so a caller has to look at both.
std::optional<platform::Value> HeronRequest::parseJsonResponse(const platform::Data& data,
                                                               std::optional<platform::Error>* error) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The comparison is with the whole body, byte for byte; "true" with a trailing line break goes
    // on to the JSON reader.
    if (text == "true") return platform::Value::dictionary({{"result", "true"}});
    if (text == "false") {
        if (error) {
            platform::Value::Dictionary details;
            details["error_msg"] = platform::Value(kFalseErrorMessage);
            *error = platform::Error(kHeronErrDomain, kHeronErrGenericCode, std::move(details));
        }
        return std::nullopt;
    }

    platform::JSONReadingOptions options;
    options.mutableContainers = true;
    auto json = platform::JSON::read(data, options);
    if (!json) return std::nullopt;
    const platform::Value::Dictionary* answer = json->asDictionary();
    if (!answer) return json;  // an array, unexamined

    // Tested before "error_code", so an answer with both keys gets the generic code and not its
    // own. The whole dictionary travels in the error, where the delegate can still find the other
    // fields.
    if (answer->contains("error")) {
        if (error) *error = platform::Error(kHeronErrDomain, kHeronErrGenericCode, *answer);
        return std::nullopt;
    }
    // The key's presence alone makes the answer a failure, whatever its value: "error_code": "12"
    // gives an error with code 12.
    if (const platform::Value* code = json->find("error_code")) {
        if (error) *error = platform::Error(kHeronErrDomain, errorCodeOf(*code), *answer);
        return std::nullopt;
    }
    // The one case that sets the error and still returns the answer. handleResponseData() looks at
    // the error first, so its delegate is told of a failure.
    if (error && (answer->contains("error_msg") || answer->contains("error_reason")))
        *error = platform::Error(kHeronErrDomain, kHeronErrGenericCode, *answer);
    return json;
}

void HeronRequest::tellLoading() {
    if (auto delegate = delegate_.lock(); delegate && delegate->respondsToRequestLoading())
        delegate->requestLoading(shared_from_this());
}

void HeronRequest::connect() {
    // Keeps the request alive to the end of the call, since the delegate may drop its last
    // reference during requestLoading.
    auto self = shared_from_this();
    // Raised before the delegate is told anything, so the previous connection is already mute here
    // although start() or refuse() cancels it only later.
    ++run_;
    tellLoading();

    platform::Error refusal;
    auto request = makeURLRequest(&refusal);
    if (!request) {
        refuse(std::move(refusal));
        return;
    }
    start(*request);
}

// Sends the given request as it stands: the url, parameters and headers stored here are not read,
// and the checks of makeURLRequest() do not run.
void HeronRequest::connectWithRequest(const platform::URLRequest& request) {
    auto self = shared_from_this();
    ++run_;
    tellLoading();
    start(request);
}

void HeronRequest::cancel() {
    ++run_;  // a pending refusal stays silent
    if (connection_) {
        connection_->cancel();
        // Happens only with a connection at hand. After a finished load or a refusal connection_
        // is null, so the delegate stays and would hear a later connect().
        delegate_.reset();
    }
}

// Builds the request from the stored fields, or returns nullopt with the reason in `refusal`. The
// method is compared exactly: "GET" puts the text parameters in the query, "POST" puts parameters
// in the body, and any other spelling or method sends them in neither.
std::optional<platform::URLRequest> HeronRequest::makeURLRequest(platform::Error* refusal) const {
    const bool get = httpMethod == "GET";
    const bool post = httpMethod == "POST";
    const std::string urlText = get ? serializeURL(url, params, httpMethod) : url;

    platform::URLRequest request(platform::URL::create(urlText),
                                 platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kTimeoutSeconds);
    request.setValue(kUserAgent, "User-Agent");
    request.HTTPMethod = httpMethod;

    const std::string* skey = textOf(params, "skey");
    const std::string* uin = textOf(params, "uin");
    // The cookie needs both values to be present, textual and not empty; otherwise no Cookie
    // header is set here.
    if (skey && uin && !skey->empty() && !uin->empty()) {
        if (hasLineBreak(*skey) || hasLineBreak(*uin)) {
            *refusal = unsafeHeaderError("the skey or uin of the Cookie header");
            return std::nullopt;
        }
        request.setValue("_uin=" + *uin + ";_oskey=" + *skey + ";uin=" + *uin + ";skey=" + *skey + ";", "Cookie");
    }

    // Applied after the User-Agent and Cookie but before the multipart Content-Type, which has to
    // name the very boundary generatePostBody() writes.
    for (const auto& [name, value] : httpHeaders) {
        if (hasLineBreak(name) || hasLineBreak(value)) {
            *refusal = unsafeHeaderError("a header field");
            return std::nullopt;
        }
        request.setValue(value, name);
    }

    if (post) {
        bool multipart = false;
        for (const auto& [key, value] : params) multipart = multipart || isFile(value);
        if (multipart) {
            for (const auto& [key, value] : params) {
                // A text "filename" never becomes a part of its own, so its key needs no check;
                // its value lands in the part headers and is checked below.
                if (key == "filename" && std::holds_alternative<std::string>(value)) continue;
                if (unsafeInPartHeader(key)) {
                    *refusal = unsafeHeaderError("a parameter name of a multipart part");
                    return std::nullopt;
                }
            }
            if (const std::string* fileName = textOf(params, "filename"); fileName && unsafeInPartHeader(*fileName)) {
                *refusal = unsafeHeaderError("the file name of a multipart part");
                return std::nullopt;
            }
            request.setValue(std::string("multipart/form-data; boundary=") + kHeronMultipartBoundary, "Content-Type");
            request.setHTTPBody(generatePostBody());
        } else {
            request.setHTTPBody(generateOtherPostBody());
        }
    }
    return request;
}

// Writes the text parameters first and the files after them. Expects names already checked by
// makeURLRequest(), because they go into the part headers unescaped.
platform::Data HeronRequest::generatePostBody() const {
    const std::string_view boundary = kHeronMultipartBoundary;
    const std::string separator = "\r\n--" + std::string(boundary) + "\r\n";

    // The parts first, their bytes left where they are (images encoded once);
    // then one buffer of the exact size, so the bytes are copied once.
    struct Part {
        std::string head;                       // separator and part header
        std::string_view text;                  // a text value, in place
        const platform::Data* bytes = nullptr;  // a file value, in place
    };
    std::vector<Part> parts;
    std::vector<platform::Data> jpegs;  // the images' encodings, owned here
    // The parts point at elements of this vector, so it must not reallocate while it fills. There
    // is at most one encoding per parameter, which makes this capacity enough.
    jpegs.reserve(params.size());

    std::optional<std::string_view> fileName;
    std::vector<std::pair<std::string_view, const HeronParamValue*>> files;
    for (const auto& [key, value] : params) {
        if (isFile(value)) {
            // Held back until the loop ends, because "filename" may turn up after a file and its
            // value goes into the header of each file part.
            files.emplace_back(key, &value);
            continue;
        }
        const auto* text = std::get_if<std::string>(&value);
        if (!text) continue;  // other objects are not sent
        if (key == "filename") {
            fileName = *text;
            continue;
        }
        Part part;
        // The opening boundary line already stands before the first part, so only later parts
        // begin with a separator.
        if (!parts.empty()) part.head = separator;
        part.head += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
        part.text = *text;
        parts.push_back(std::move(part));
    }

    const std::string_view name = fileName && !fileName->empty() ? *fileName : kDefaultFileName;
    for (const auto& [key, value] : files) {
        Part part;
        if (!parts.empty()) part.head = separator;
        part.head.append("Content-Disposition: form-data; name=\"")
            .append(key)
            .append("\"; filename=\"")
            .append(name)
            .append("\"\r\nContent-Type: image/jpeg\r\n\r\n");
        if (const auto* bytes = std::get_if<platform::Data>(value)) {
            part.bytes = bytes;
        } else if (const auto* image = std::get_if<std::shared_ptr<const platform::Image>>(value)) {
            // An image that yields no JPEG leaves `bytes` null, and its part goes out with a
            // header and an empty body.
            if (auto jpeg = platform::JPEGRepresentation(*image, kPictureJPEGQuality))
                part.bytes = &jpegs.emplace_back(std::move(*jpeg));
        }
        parts.push_back(std::move(part));
    }

    const std::string opening = "--" + std::string(boundary) + "\r\n";
    const std::string closing = "\r\n--" + std::string(boundary) + "--\r\n";
    size_t size = opening.size() + closing.size();
    // Has to count the same pieces the loop below appends. With a boundary of n characters the
    // opening takes n + 4 bytes, the closing n + 8, and each separator inside a head n + 6.
    for (const auto& part : parts) size += part.head.size() + part.text.size() + (part.bytes ? part.bytes->size() : 0);

    platform::Data body;
    body.reserve(size);
    append(body, opening);
    for (const auto& part : parts) {
        append(body, part.head);
        append(body, part.text);
        if (part.bytes) body.insert(body.end(), part.bytes->begin(), part.bytes->end());
    }
    append(body, closing);
    return body;
}

// The body of a POST without files: the same pairs as serializeURL() writes, with no leading
// separator. A value "x y" under the name a becomes "a=x%20y", the space as "%20" and not "+".
platform::Data HeronRequest::generateOtherPostBody() const {
    std::vector<std::string> pairs;
    for (const auto& [key, value] : params)
        if (const auto* text = std::get_if<std::string>(&value)) pairs.push_back(key + "=" + escapeValue(*text));
    return platform::dataFromString(platform::join(pairs, "&"));
}

void HeronRequest::start(const platform::URLRequest& request) {
    // A connection of an earlier run is let go (and stopped, should it still run).
    if (auto earlier = std::exchange(connection_, nullptr)) earlier->cancel();
    connection_ = platform::URLConnection::create(request, std::make_shared<Link>(shared_from_this(), run_));
}

void HeronRequest::refuse(platform::Error error) {
    if (auto earlier = std::exchange(connection_, nullptr)) earlier->cancel();
    // Told on the run loop, as a failed connection would be.
    platform::RunLoop::current()->perform(
        [self = shared_from_this(), run = run_, error = std::move(error)] {
            // The block holds the request alive until it runs. A cancel() or another connect()
            // before then has raised run_, and the refusal is dropped.
            if (self->run_ == run) self->failWithError(error);
        },
        {platform::kRunLoopDefaultMode});
}

void HeronRequest::receivedResponse(const std::shared_ptr<const platform::URLResponse>& response) {
    // A new buffer, not a cleared one: finished() may still be handing the old buffer to a
    // delegate that has connected again. A second response within one run also starts from empty.
    responseText_ = std::make_shared<platform::Data>();
    if (auto delegate = delegate_.lock(); delegate && delegate->respondsToDidReceiveResponse())
        delegate->didReceiveResponse(shared_from_this(), response);
}

void HeronRequest::receivedData(const platform::Data& data) {
    // Covers data that arrives with no response before it.
    if (!responseText_) responseText_ = std::make_shared<platform::Data>();
    responseText_->insert(responseText_->end(), data.begin(), data.end());
}

void HeronRequest::sentBodyData(int64_t bytesWritten, int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
    if (auto delegate = delegate_.lock(); delegate && delegate->respondsToDidSendBodyData())
        delegate->didSendBodyData(shared_from_this(), bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void HeronRequest::finished() {
    // Breaks the ring in which the request holds the connection, the connection its link and the
    // link the request. It comes before the delegate is told, so that a connection started from
    // there is not the one dropped.
    connection_.reset();
    const uint64_t run = run_;
    // A second owner of the bytes, which keeps them valid through the delegate calls even if a new
    // run replaces responseText_. A load without any data is handled as an empty body.
    const auto body = responseText_ ? responseText_ : std::make_shared<platform::Data>();
    handleResponseData(*body);
    // A delegate that connected again meanwhile keeps the new run's buffer.
    if (run_ == run) responseText_.reset();
}

void HeronRequest::failed(const platform::Error& error) {
    connection_.reset();
    const uint64_t run = run_;
    failWithError(error);
    // As in finished(), a delegate that retried from didFailWithError has moved run_ on, and the
    // buffer then belongs to the new run.
    if (run_ == run) responseText_.reset();
}

void HeronRequest::handleResponseData(const platform::Data& data) {
    auto self = shared_from_this();
    if (auto delegate = delegate_.lock(); delegate && delegate->respondsToDidLoadRawResponse())
        delegate->didLoadRawResponse(self, data);

    // Locked afresh, since the raw-response call above may have released or replaced the delegate.
    auto delegate = delegate_.lock();
    // Saves the parse when the delegate takes neither outcome.
    if (!delegate || (!delegate->respondsToDidLoad() && !delegate->respondsToDidFailWithError())) return;
    std::optional<platform::Error> error;
    auto result = parseJsonResponse(data, &error);
    // The error wins even when a result came with it. Without an error didLoad gets the result,
    // which is nullopt for data that is not JSON, along with the raw bytes.
    if (error)
        failWithError(*error);
    else if (delegate->respondsToDidLoad())
        delegate->didLoad(self, result, data);
}

// The common end of refusals, failed connections and error answers. A delegate that is gone or
// does not take the call makes it a no-op.
void HeronRequest::failWithError(const platform::Error& error) {
    if (auto delegate = delegate_.lock(); delegate && delegate->respondsToDidFailWithError())
        delegate->didFailWithError(shared_from_this(), error);
}

}  // namespace otter

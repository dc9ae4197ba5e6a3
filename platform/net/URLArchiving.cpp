/*
 * Converts URL requests, responses and errors to and from keyed archives through wrapper objects.
 * Encoding leaves out absent optional values, and decoding turns a missing key back into an absent
 * value or a default, while a present but malformed URL, header dictionary or error detail makes
 * the whole decode fail. On such a failure the coder is given an error and the create function
 * returns nullptr. The key strings must match between each encoder and its decoder, and changing
 * one makes existing archives lose that value.
 */
#include "platform/net/URLArchiving.h"

#include "platform/core/URL.h"

namespace platform {

namespace {

// Runs during static initialization, so the classes are registered without a call from elsewhere;
// the constant merely gives the lambda a place to run. The HTTP class is registered with its base,
// whose place it can take.
[[maybe_unused]] const bool kRegistered = [] {
    ClassRegistry::registerClass<URLRequestArchive>(kURLRequestArchiveClass);
    ClassRegistry::registerClass<URLResponseArchive>(kURLResponseArchiveClass);
    ClassRegistry::registerSubclass<HTTPURLResponseArchive, URLResponseArchive>(kHTTPURLResponseArchiveClass);
    ClassRegistry::registerClass<ErrorArchive>(kErrorArchiveClass);
    return true;
}();

// A null URL writes no key, which decodeURL reads back as nullptr. What is stored is the absolute
// string.
void encodeURL(KeyedArchiver& coder, const std::shared_ptr<const URL>& url, std::string_view key) {
    if (url) coder.encodeObject(Value(url->absoluteString()), key);
}

// A URL under the key: nullptr when absent; a failure when it is not a URL.
std::shared_ptr<const URL> decodeURL(KeyedUnarchiver& coder, std::string_view key, bool* ok) {
    // An absent key leaves *ok alone, so a nullptr result is ambiguous and callers must look at
    // the flag. Since *ok is set to false here and not back to true, several calls can share one
    // flag.
    if (!coder.containsValueForKey(key)) return nullptr;
    auto text = coder.decodeStringForKey(key);
    auto url = text ? URL::create(*text) : nullptr;
    if (!url) {
        coder.failWithError(Error::make(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                        "the value for key '" + std::string(key) + "' is not a URL"));
        *ok = false;
    }
    return url;
}

// nullopt writes no key while an empty string writes one, so the two stay distinct in the archive.
void encodeOptionalString(KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
    if (text) coder.encodeObject(Value(*text), key);
}

// The result holds a value in every case, which is why callers dereference it unchecked.
std::optional<Value::Dictionary> stringDictionary(const HTTPHeaderFields& fields) {
    Value::Dictionary out;
    for (const auto& [name, value] : fields) out[name] = Value(value);
    return out;
}

// A dictionary of strings under the key; nullopt (and a failure) for anything else.
std::optional<HTTPHeaderFields> decodeHeaderFields(KeyedUnarchiver& coder, std::string_view key) {
    HTTPHeaderFields fields;
    // A missing key means no headers and gives an empty set; nullopt is kept for a malformed
    // value, so callers must test the optional and not its emptiness.
    if (!coder.containsValueForKey(key)) return fields;
    auto value = coder.decodePropertyListForKey(key);
    const Value::Dictionary* entries = value ? value->asDictionary() : nullptr;
    bool ok = entries != nullptr;
    if (entries) {
        for (const auto& [name, v] : *entries) {
            const std::string* text = v.asString();
            if (!text) {
                // One entry that is not a string rejects the whole dictionary. For {"Accept":
                // "text/html", "Age": 5} the loop stops at Age, and whatever was collected is
                // dropped rather than returned as a partial set of headers.
                ok = false;
                break;
            }
            fields[name] = *text;
        }
    }
    if (!ok) {
        coder.failWithError(Error::make(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                        "the value for key '" + std::string(key) + "' is not a dictionary of strings"));
        return std::nullopt;
    }
    return fields;
}

// The part common to plain and HTTP responses; keeping it in one place gives both the same keys.
void encodeResponse(KeyedArchiver& coder, const URLResponse& response) {
    encodeURL(coder, response.URL(), "URL");
    encodeOptionalString(coder, response.MIMEType(), "MIMEType");
    coder.encodeInt64(response.expectedContentLength(), "expectedContentLength");
    encodeOptionalString(coder, response.textEncodingName(), "textEncodingName");
}

}  // namespace

void URLRequestArchive::encodeWithCoder(KeyedArchiver& coder) const {
    encodeURL(coder, request.URL, "URL");
    encodeURL(coder, request.mainDocumentURL, "mainDocumentURL");
    coder.encodeObject(Value(request.HTTPMethod), "HTTPMethod");
    coder.encodeObject(Value(*stringDictionary(request.allHTTPHeaderFields)), "allHTTPHeaderFields");
    // Written when there is a body, so that a request without one is not decoded as having an
    // empty one.
    if (request.HTTPBody()) coder.encodeBytes(*request.HTTPBody(), "HTTPBody");
    // The enumerators' numeric values become part of the archive's format: renumbering them would
    // change the meaning of archives already written.
    coder.encodeInt64(int64_t(request.cachePolicy), "cachePolicy");
    coder.encodeDouble(request.timeoutInterval, "timeoutInterval");
    coder.encodeBool(request.HTTPShouldHandleCookies, "HTTPShouldHandleCookies");
    coder.encodeBool(request.HTTPShouldUsePipelining, "HTTPShouldUsePipelining");
    coder.encodeBool(request.allowsCellularAccess, "allowsCellularAccess");
    coder.encodeInt64(int64_t(request.networkServiceType), "networkServiceType");
}

std::shared_ptr<URLRequestArchive> URLRequestArchive::createWithCoder(KeyedUnarchiver& coder) {
    bool ok = true;
    // Both URLs are decoded before the flag is checked, as either failure has the same outcome. An
    // absent URL is no failure here: the request is made with a null one.
    URLRequest request(decodeURL(coder, "URL", &ok));
    request.mainDocumentURL = decodeURL(coder, "mainDocumentURL", &ok);
    if (!ok) return nullptr;
    if (auto method = coder.decodeStringForKey("HTTPMethod")) request.HTTPMethod = *method;
    auto fields = decodeHeaderFields(coder, "allHTTPHeaderFields");
    // The coder has its error already from decodeHeaderFields, so returning is enough.
    if (!fields) return nullptr;
    request.allHTTPHeaderFields = std::move(*fields);
    if (coder.containsValueForKey("HTTPBody")) request.setHTTPBody(coder.decodeBytesForKey("HTTPBody"));
    // From here on a setting is assigned just when its key is present. Without the checks, an
    // archive lacking a key would replace the request's own default, such as its timeout, with
    // whatever the decoder returns for a missing value.
    if (coder.containsValueForKey("cachePolicy"))
        request.cachePolicy = URLRequestCachePolicy(coder.decodeInt64ForKey("cachePolicy"));
    if (coder.containsValueForKey("timeoutInterval")) request.timeoutInterval = coder.decodeDoubleForKey("timeoutInterval");
    if (coder.containsValueForKey("HTTPShouldHandleCookies"))
        request.HTTPShouldHandleCookies = coder.decodeBoolForKey("HTTPShouldHandleCookies");
    if (coder.containsValueForKey("HTTPShouldUsePipelining"))
        request.HTTPShouldUsePipelining = coder.decodeBoolForKey("HTTPShouldUsePipelining");
    if (coder.containsValueForKey("allowsCellularAccess"))
        request.allowsCellularAccess = coder.decodeBoolForKey("allowsCellularAccess");
    if (coder.containsValueForKey("networkServiceType"))
        request.networkServiceType = URLRequestNetworkServiceType(coder.decodeInt64ForKey("networkServiceType"));
    return std::make_shared<URLRequestArchive>(std::move(request));
}

// Picks the wrapper by the response's dynamic type, so an HTTP response held through a base
// pointer keeps its status and headers when archived. A null response fails the cast and gets the
// plain wrapper.
std::shared_ptr<URLResponseArchive> URLResponseArchive::box(std::shared_ptr<const URLResponse> response) {
    if (std::dynamic_pointer_cast<const HTTPURLResponse>(response))
        return std::make_shared<HTTPURLResponseArchive>(std::move(response));
    return std::make_shared<URLResponseArchive>(std::move(response));
}

void URLResponseArchive::encodeWithCoder(KeyedArchiver& coder) const {
    // The wrapper may hold null, in which case no keys are written.
    if (response) encodeResponse(coder, *response);
}

std::shared_ptr<URLResponseArchive> URLResponseArchive::createWithCoder(KeyedUnarchiver& coder) {
    bool ok = true;
    auto url = decodeURL(coder, "URL", &ok);
    if (!ok) return nullptr;
    auto mime = coder.decodeStringForKey("MIMEType");
    // A missing length becomes -1 rather than 0, which would read as a body known to be empty.
    int64_t length = coder.containsValueForKey("expectedContentLength") ? coder.decodeInt64ForKey("expectedContentLength") : -1;
    auto encoding = coder.decodeStringForKey("textEncodingName");
    // A missing URL, MIME type or encoding is passed on as absent; of these values, just a
    // malformed URL stops the decode here.
    return std::make_shared<URLResponseArchive>(std::make_shared<URLResponse>(url, mime, length, encoding));
}

void HTTPURLResponseArchive::encodeWithCoder(KeyedArchiver& coder) const {
    // The inherited pointer has the base type, so the cast is needed to reach the status and
    // headers; when it holds null or another kind of response, nothing is written.
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
    if (!http) return;
    encodeResponse(coder, *http);
    coder.encodeInt64(http->statusCode(), "statusCode");
    encodeOptionalString(coder, http->HTTPVersion(), "HTTPVersion");
    coder.encodeObject(Value(*stringDictionary(http->allHeaderFields())), "allHeaderFields");
}

// Builds the response from the URL, status code, version and headers. The MIME type, length and
// encoding that encodeResponse also wrote are not read here.
std::shared_ptr<HTTPURLResponseArchive> HTTPURLResponseArchive::createWithCoder(KeyedUnarchiver& coder) {
    bool ok = true;
    auto url = decodeURL(coder, "URL", &ok);
    if (!ok) return nullptr;
    auto fields = decodeHeaderFields(coder, "allHeaderFields");
    if (!fields) return nullptr;
    auto response = HTTPURLResponse::create(url, coder.decodeInt64ForKey("statusCode"),
                                            coder.decodeStringForKey("HTTPVersion"), std::move(*fields));
    // A missing URL passes decodeURL without an error and reaches HTTPURLResponse::create as null.
    // The failure therefore has to be reported to the coder here, unlike the two returns above,
    // where the helpers have done so.
    if (!response) {
        coder.failWithError(Error::make(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                        "an HTTP response needs a URL"));
        return nullptr;
    }
    return std::make_shared<HTTPURLResponseArchive>(std::move(response));
}

void ErrorArchive::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeObject(Value(error.domain), "domain");
    coder.encodeInt64(error.code, "code");
    // Empty details write no key, and the decoder then leaves userInfo as the new error has it.
    if (!error.userInfo.empty()) coder.encodeObject(Value(error.userInfo), "userInfo");
}

std::shared_ptr<ErrorArchive> ErrorArchive::createWithCoder(KeyedUnarchiver& coder) {
    auto domain = coder.decodeStringForKey("domain");
    // The domain is the one required value: a code has no meaning without the domain that defines
    // it, so a missing and an empty one are both refused.
    if (!domain || domain->empty()) {
        coder.failWithError(Error::make(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                        "an error needs a domain"));
        return nullptr;
    }
    Error error(*domain, coder.decodeInt64ForKey("code"));
    if (coder.containsValueForKey("userInfo")) {
        auto info = coder.decodePropertyListForKey("userInfo");
        // Points into info, so it is valid while info is in scope; the assignment below copies the
        // entries out before that ends. A present value that is not a dictionary fails the decode
        // instead of being dropped.
        const Value::Dictionary* entries = info ? info->asDictionary() : nullptr;
        if (!entries) {
            coder.failWithError(Error::make(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                            "an error's details are a dictionary"));
            return nullptr;
        }
        error.userInfo = *entries;
    }
    return std::make_shared<ErrorArchive>(std::move(error));
}

}  // namespace platform

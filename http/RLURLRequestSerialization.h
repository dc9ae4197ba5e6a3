// Request serializers: a method, a URL string and a tree of parameters become
// a ready HTTP request. A serializer applies its default header fields and the
// transport settings that were set on it, then encodes the parameters into
// the URL's query or into the body: form text (RLHTTPRequestSerializer), JSON
// (RLJSONRequestSerializer) or a property list
// (RLPropertyListRequestSerializer). It also builds multipart/form-data
// requests on the streamed body of RLStreamingMultipartFormData.
//
// Query encoding: the parameter tree is flattened into field/value pairs
// (RLFlattenQueryParameters): dictionary keys sorted by their text, nested
// keys as "key[nested]", array elements as "key[]", set elements sorted under
// the key itself. Each pair is written "key=value", or the key alone for the
// null value, percent-escaped in the serializer's string encoding
// (RLEscapeQueryKey keeps "[", "]" and "." in keys), and the pairs are joined
// with "&".
//
// Defaults set at construction: "Accept-Language" from the user's preferred
// languages (at most six, q from 1 down to 0.5), "User-Agent" from the app's
// name and version, the device model, the system version and the screen scale
// (made ASCII when it isn't), and the methods whose parameters go into the
// URL: GET, HEAD and DELETE. A transport property (RLObservedRequestKeyPathList)
// is copied to the requests only once it has been set on the serializer.
//
// Errors: domain RLURLRequestSerializationErrorDomain
// ("org.relaykit.error.serialization.request"), code -1000 (the URL domain's
// bad-URL code), the reason under the localized-failure-reason key, for a URL
// string that does not parse, top-level parameters that are not a
// dictionary where they become query or form text, a query style other than 0
// without a closure, text that the string encoding cannot represent, and a
// header field (a default one, such as an authorization token, or the
// request's own) or a multipart part's header (a MIME type, a custom header)
// whose name or value holds CR, LF or NUL, or whose name holds ":". A
// query closure's error and the JSON or property-list writer's error are
// passed on as they are.
//
// Archiving: the serializers are archivable (secure coding) under their class
// names with the default headers and the query style (and the subclasses'
// options); copy() carries the same plus the query closure.
//
// Threads: a serializer is used from the caller's thread and holds no lock;
// configure it before sharing it. Writing a multipart body to a file runs on
// a global queue and calls its completion on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"

namespace platform {
class URL;
}

namespace relay {

class RLMultipartFormData;

inline constexpr const char* RLURLRequestSerializationErrorDomain = "org.relaykit.error.serialization.request";

// The platform's number of UTF-8 among the string encodings.
inline constexpr uint64_t RLUTF8StringEncoding = 4;

// ---------------------------------------------------------------------------
// Parameter trees
// ---------------------------------------------------------------------------

// A node of a parameter tree: a property-list value (a leaf, the null object,
// or an array or dictionary of values), or an array, dictionary or set of
// nodes. Any platform::Value converts implicitly; sets, and containers that
// hold sets, are made with the static functions. A value type: copies are
// cheap and independent.
class RLParameterValue {
public:
    using Array = std::vector<RLParameterValue>;
    using Dictionary = std::map<std::string, RLParameterValue, std::less<>>;
    enum class Kind { Null, Leaf, Array, Dictionary, Set };

    RLParameterValue() = default;  // the null object
    RLParameterValue(platform::Value value);
    template <class V>
        requires(std::is_constructible_v<platform::Value, V &&> &&
                 !std::is_same_v<std::remove_cvref_t<V>, platform::Value> &&
                 !std::is_same_v<std::remove_cvref_t<V>, RLParameterValue>)
    RLParameterValue(V&& v) : RLParameterValue(platform::Value(std::forward<V>(v))) {}
    RLParameterValue(Array elements);
    RLParameterValue(Dictionary entries);

    static RLParameterValue array(std::initializer_list<RLParameterValue> elements);
    static RLParameterValue dictionary(std::initializer_list<std::pair<const std::string, RLParameterValue>> entries);
    // A set: equal elements are kept once; it has no order of its own.
    static RLParameterValue set(std::vector<RLParameterValue> elements);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    // The leaf value (null for containers and the null object).
    const platform::Value& leaf() const;
    // The elements of an array or set, the entries of a dictionary (sorted by
    // key); empty for other kinds.
    Array elements() const;
    std::vector<std::pair<std::string, RLParameterValue>> entries() const;

    // The object's text, as "%@" prints it: a leaf's description, containers
    // in the old-style layout (a set as "{(a, b)}").
    std::string description() const;
    // The tree as one property-list value; nullopt when it holds a set.
    std::optional<platform::Value> toValue() const;

    bool operator==(const RLParameterValue& other) const;

private:
    // A platform::Value (any type), or one of our own containers.
    platform::Value value_;
    std::shared_ptr<const Array> array_;
    std::shared_ptr<const Dictionary> dictionary_;
    std::shared_ptr<const Array> set_;
};

// ---------------------------------------------------------------------------
// Query strings
// ---------------------------------------------------------------------------

// One field/value pair of a query string.
class RLQueryStringPair {
public:
    RLQueryStringPair(RLParameterValue field, std::optional<RLParameterValue> value);

    RLParameterValue field;
    // Absent or the null object: the pair is written as its key alone.
    std::optional<RLParameterValue> value;

    // "key=value" (or "key"), escaped in the encoding; nullopt when the text
    // cannot be represented in it.
    std::optional<std::string> URLEncodedStringValueWithEncoding(uint64_t stringEncoding) const;
};

// The text percent-escaped for a query key: everything that RFC 2396 does not
// allow in a URL and ":/?&=;+!@#$()',*" become "%XX" of their bytes in the
// encoding; "[", "]" and "." stay. nullopt when a character to escape cannot
// be represented in the encoding.
std::optional<std::string> RLEscapeQueryKey(std::string_view string, uint64_t stringEncoding);

// The pairs of a parameter tree, in query order.
std::vector<RLQueryStringPair> RLFlattenQueryParameters(const std::optional<RLParameterValue>& key,
                                                        const RLParameterValue& value);

// The six transport properties that a serializer copies to its requests once
// set: "allowsCellularAccess", "cachePolicy", "HTTPShouldHandleCookies",
// "HTTPShouldUsePipelining", "networkServiceType", "timeoutInterval".
const std::vector<std::string>& RLObservedRequestKeyPathList();

// ---------------------------------------------------------------------------
// Serializers
// ---------------------------------------------------------------------------

// What every request serializer does: serialize parameters into a request.
// Serializers are archivable (secure coding).
class RLURLRequestSerialization : public platform::Coding {
public:
    // A serialized copy of the request (the request itself is not changed);
    // nullopt with the error filled when it fails.
    virtual std::optional<platform::URLRequest> requestBySerializingRequest(
        const platform::URLRequest& request, const std::optional<RLParameterValue>& parameters,
        platform::Error* error = nullptr) const = 0;
};

// Query-string styles: the default (RLFlattenQueryParameters) is the only one.
inline constexpr uint64_t RLHTTPRequestQueryStringDefaultStyle = 0;

// A query-string closure: the request (not yet serialized) and the
// parameters; it reports a failure by filling the error (a non-empty domain).
using RLQueryStringSerializationBlock =
    std::function<std::string(const platform::URLRequest& request, const RLParameterValue& parameters,
                              platform::Error* error)>;

// Called on the main queue when writing a multipart body to a file ended: the
// first stream error, or none.
using RLMultipartFileCompletionHandler = std::function<void(const std::optional<platform::Error>& error)>;

// Query string or form body.
class RLHTTPRequestSerializer : public RLURLRequestSerialization {
public:
    RLHTTPRequestSerializer();
    ~RLHTTPRequestSerializer() override;
    static std::shared_ptr<RLHTTPRequestSerializer> serializer();

    // Encodes the parameters (UTF-8 unless set).
    uint64_t stringEncoding = RLUTF8StringEncoding;
    // Upper-case methods whose parameters go into the URL's query.
    std::set<std::string> HTTPMethodsEncodingParametersInURI;

    // Transport properties: copied to each request once set, even to false
    // or 0; never before.
    bool allowsCellularAccess() const { return allowsCellularAccess_; }
    void setAllowsCellularAccess(bool allowsCellularAccess);
    platform::URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(platform::URLRequestCachePolicy cachePolicy);
    bool HTTPShouldHandleCookies() const { return HTTPShouldHandleCookies_; }
    void setHTTPShouldHandleCookies(bool HTTPShouldHandleCookies);
    bool HTTPShouldUsePipelining() const { return HTTPShouldUsePipelining_; }
    void setHTTPShouldUsePipelining(bool HTTPShouldUsePipelining);
    platform::URLRequestNetworkServiceType networkServiceType() const { return networkServiceType_; }
    void setNetworkServiceType(platform::URLRequestNetworkServiceType networkServiceType);
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double timeoutInterval);

    // Default header fields, set on a request unless it has the field. A
    // field that could not go out (a line break in its value, say) is kept,
    // and serializing a request with it fails (-1000).
    platform::HTTPHeaderFields HTTPRequestHeaders() const { return mutableHTTPRequestHeaders; }
    // nullopt removes the field.
    void setValue(std::optional<std::string> value, std::string_view field);
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    // "Authorization": "Basic " and the base64 of "username:password".
    void setAuthorizationHeaderFieldWithUsername(const std::string& username, const std::string& password);
    // "Authorization": Token token="<token>".
    void setAuthorizationHeaderFieldWithToken(const std::string& token);
    void clearAuthorizationHeader();

    uint64_t queryStringSerializationStyle() const { return queryStringSerializationStyle_; }
    // Sets the style and drops any closure.
    void setQueryStringSerializationWithStyle(uint64_t style);
    void setQueryStringSerializationWithBlock(RLQueryStringSerializationBlock block);

    // A new request for the method and URL with the transport properties set
    // on this serializer and the parameters serialized; nullopt with the
    // error filled when the URL does not parse or serializing fails.
    std::optional<platform::URLRequest> requestWithMethod(const std::string& method, const std::string& URLString,
                                                          const std::optional<RLParameterValue>& parameters,
                                                          platform::Error* error = nullptr) const;

    // A multipart/form-data request: the parameters as form fields (flattened
    // as for a query), then what the closure adds. Parameter text is encoded
    // in stringEncoding; a value it cannot represent is skipped. A part the
    // closure added with a header that could not go out fails it (-1000).
    std::optional<platform::URLRequest> multipartFormRequestWithMethod(
        const std::string& method, const std::string& URLString, const std::optional<RLParameterValue>& parameters,
        const std::function<void(RLMultipartFormData& formData)>& constructingBodyWithBlock,
        platform::Error* error = nullptr) const;

    // Writes the request's body stream to the file (replacing its contents) on
    // a global queue, every byte read, and returns at once a copy of the
    // request without the body stream. The completion (optional) runs on the
    // main queue with the first stream error, or none (closing the file is
    // part of writing it: a file the disk could not take in full fails with
    // the file stream's error). The multipart body changes its parts' phases
    // on the main thread: keep the main run loop running while the file is
    // written.
    platform::URLRequest requestWithMultipartFormRequest(const platform::URLRequest& request,
                                                         const std::shared_ptr<const platform::URL>& fileURL,
                                                         RLMultipartFileCompletionHandler completionHandler) const;

    std::optional<platform::URLRequest> requestBySerializingRequest(
        const platform::URLRequest& request, const std::optional<RLParameterValue>& parameters,
        platform::Error* error = nullptr) const override;

    // A new serializer of the receiver's class carrying the default headers,
    // the query style and closure (and the subclass's options).
    virtual std::shared_ptr<RLHTTPRequestSerializer> copy() const;

    static bool supportsSecureCoding() { return true; }
    static std::shared_ptr<RLHTTPRequestSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;

protected:
    // The base behaviour: default headers, then the query string into the URL
    // or the form body.
    std::optional<platform::URLRequest> serializeAsQueryString(const platform::URLRequest& request,
                                                               const std::optional<RLParameterValue>& parameters,
                                                               platform::Error* error) const;
    // The request with the default headers that it lacks; nullopt (error
    // filled) when one of its header fields is not valid
    // (platform::isValidHTTPHeaderFieldName/Value).
    std::optional<platform::URLRequest> requestWithDefaultHeaders(const platform::URLRequest& request,
                                                                  platform::Error* error) const;
    bool encodesParametersInURI(const platform::URLRequest& request) const;
    // What copy() and decoding carry into a new serializer.
    void copySettingsTo(RLHTTPRequestSerializer& other) const;
    bool decodeSettings(platform::KeyedUnarchiver& coder);

    // Names of the transport properties that have been set.
    std::set<std::string> mutableObservedChangedKeyPaths;
    platform::HTTPHeaderFields mutableHTTPRequestHeaders;

private:
    void markChanged(const char* keyPath);
    std::optional<std::string> queryString(const platform::URLRequest& request, const RLParameterValue& parameters,
                                           platform::Error* error) const;

    bool allowsCellularAccess_ = false;
    platform::URLRequestCachePolicy cachePolicy_ = platform::URLRequestCachePolicy::UseProtocolCachePolicy;
    bool HTTPShouldHandleCookies_ = false;
    bool HTTPShouldUsePipelining_ = false;
    platform::URLRequestNetworkServiceType networkServiceType_ = platform::URLRequestNetworkServiceType::Default;
    double timeoutInterval_ = 0;
    uint64_t queryStringSerializationStyle_ = RLHTTPRequestQueryStringDefaultStyle;
    RLQueryStringSerializationBlock queryStringSerialization_;
};

// JSON body ("application/json"); query string for the URI methods.
class RLJSONRequestSerializer : public RLHTTPRequestSerializer {
public:
    RLJSONRequestSerializer() = default;
    static std::shared_ptr<RLJSONRequestSerializer> serializer();
    static std::shared_ptr<RLJSONRequestSerializer> serializerWithWritingOptions(uint64_t writingOptions);

    // The JSON writer's option bits (platform::JSONWritingOptions).
    uint64_t writingOptions = 0;

    // The writer's failure is passed on in the error and the request is
    // returned without a body.
    std::optional<platform::URLRequest> requestBySerializingRequest(
        const platform::URLRequest& request, const std::optional<RLParameterValue>& parameters,
        platform::Error* error = nullptr) const override;
    std::shared_ptr<RLHTTPRequestSerializer> copy() const override;

    static std::shared_ptr<RLJSONRequestSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
};

// Property-list body ("application/x-plist"); query string for the URI methods.
class RLPropertyListRequestSerializer : public RLHTTPRequestSerializer {
public:
    RLPropertyListRequestSerializer() = default;
    static std::shared_ptr<RLPropertyListRequestSerializer> serializer();
    static std::shared_ptr<RLPropertyListRequestSerializer> serializerWithFormat(uint64_t format,
                                                                                 uint64_t writeOptions);

    // The platform's format number: 100 XML, 200 binary.
    uint64_t format = uint64_t(platform::PropertyListFormat::XML);
    // Kept and archived; the writer takes no options.
    uint64_t writeOptions = 0;

    // The writer's failure is passed on in the error and the request is
    // returned without a body.
    std::optional<platform::URLRequest> requestBySerializingRequest(
        const platform::URLRequest& request, const std::optional<RLParameterValue>& parameters,
        platform::Error* error = nullptr) const override;
    std::shared_ptr<RLHTTPRequestSerializer> copy() const override;

    static std::shared_ptr<RLPropertyListRequestSerializer> createWithCoder(platform::KeyedUnarchiver& coder);
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
};

}  // namespace relay

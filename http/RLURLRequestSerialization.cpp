/*
 * Builds URL requests from a method, a URL and a tree of parameters, which end up as a query
 * string, a form body, JSON, a property list or multipart parts. RLFlattenQueryParameters turns
 * the tree into field and value pairs; these are escaped and joined with "&", or appended one by
 * one as multipart parts. requestWithMethod makes the request, applies the transport settings that
 * were changed, and hands it to requestBySerializingRequest, which adds the default headers before
 * it places the parameters in the URL or the body, depending on the HTTP method. The JSON and
 * property list serializers reuse the base class for headers, query strings, copying and
 * archiving.
 */
#include "http/RLURLRequestSerialization.h"

#include <algorithm>
#include <cstdio>

#include "http/RLLocalization.h"
#include "http/RLMultipartFormData.h"
#include "http/internal/RLStreamCopy.h"
#include "platform/core/JSON.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/net/Stream.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace relay {

using platform::Error;
using platform::URLRequest;
using platform::Value;

namespace {

// Characters that RFC 2396 allows in a URL but that would end a query's
// key or value.
constexpr std::string_view kCharactersToBeEscapedInQueryString = ":/?&=;+!@#$()',*";
// Characters a key keeps: the brackets of nested keys, and the dot.
constexpr std::string_view kCharactersToLeaveUnescapedInQueryStringPairKey = "[].";

constexpr const char* kAcceptLanguageHeader = "Accept-Language";
constexpr const char* kUserAgentHeader = "User-Agent";
constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kContentTypeHeader = "Content-Type";
// Turns any text into ASCII: Latin letters for other scripts, accents
// dropped, whatever has no ASCII form removed.
constexpr const char* kToASCIITransform = "Any-Latin; Latin-ASCII; [:^ASCII:] Remove";

// The value side of a pair. It escapes the same characters as RLEscapeQueryKey but exempts none,
// so the value "a&b=c" becomes "a%26b%3Dc" and cannot start a pair of its own. nullopt means that
// the text could not be escaped in this encoding, and the pair as a whole then fails.
std::optional<std::string> escapeQueryValue(std::string_view string, uint64_t stringEncoding) {
    return platform::percentEscapeInEncoding(string, {}, kCharactersToBeEscapedInQueryString, stringEncoding);
}

// Orders texts as the platform's literal comparison does: by UTF-16 units.
bool utf16Less(const std::string& a, const std::string& b) { return platform::toUTF16(a) < platform::toUTF16(b); }

// Common base of the error helpers below. They share one domain and the BadURL code, so only the
// failure reason tells them apart. The English sentence doubles as the lookup key for the
// translation, which is why the helpers pass it twice.
Error requestSerializationError(const std::string& key, const std::string& english) {
    Error error(RLURLRequestSerializationErrorDomain, platform::URLError::BadURL);
    error.userInfo[platform::kLocalizedFailureReasonErrorKey] = RLLocalizedString(key, english);
    return error;
}

// Returns void so that a caller can report and return in one statement, as in "return fail(error,
// e), std::nullopt". A caller that passed no error pointer just gets the empty result.
void fail(Error* out, Error error) {
    if (out) *out = std::move(error);
}

// Carries the refused text in the user info. When a query was being added, that text is the whole
// joined URL and not the one the caller first gave.
Error badURLError(const std::string& URLString) {
    Error error =
        requestSerializationError("Expected URL string to be a valid URL", "Expected URL string to be a valid URL");
    error.userInfo[platform::kURLErrorFailingURLStringErrorKey] = URLString;
    return error;
}

Error notADictionaryError() {
    return requestSerializationError("Expected parameters to be a dictionary",
                                     "Expected parameters to be a dictionary");
}

Error unknownStyleError() {
    return requestSerializationError("Unknown query string serialization style",
                                     "Unknown query string serialization style");
}

Error invalidHeaderFieldError() {
    return requestSerializationError(
        "A header field would break the request: its name or value holds a line break or a NUL character, or its "
        "name a colon",
        "A header field would break the request: its name or value holds a line break or a NUL character, or its "
        "name a colon");
}

Error unencodableError() {
    return requestSerializationError("Parameters cannot be represented in the string encoding",
                                     "Parameters cannot be represented in the string encoding");
}

// The writers' refusal of a set, as they refuse other values they cannot hold.
Error setNotWritableError(const char* what) {
    return Error::make(platform::kFoundationErrorDomain, platform::FoundationError::PropertyListWriteInvalid,
                       std::string("Invalid type in ") + what + " write (set)");
}

// Fixed at two decimals, so a scale of 2 reads "2.00" in the user agent.
std::string formatScale(double scale) {
    char text[64];
    std::snprintf(text, sizeof text, "%0.2f", scale);
    return text;
}

// "Accept-Language": the preferred languages with falling weights, down to 0.5.
std::string acceptLanguage() {
    std::vector<std::string> entries;
    const std::vector<std::string> languages = platform::Bundle::preferredLanguages();
    // The languages en, fr, de give "en;q=1, fr;q=0.9, de;q=0.8"; one significant digit hides the
    // rounding of the float. At i = 5 the weight is 0.5: that entry is still added before the loop
    // ends, so at most six languages are sent. With no preferred languages the text is empty.
    for (size_t i = 0; i < languages.size(); ++i) {
        const float q = 1.0f + float(i) * -0.1f;
        char weight[32];
        std::snprintf(weight, sizeof weight, "%0.1g", double(q));
        entries.push_back(languages[i] + ";q=" + weight);
        if (q <= 0.5f) break;
    }
    return platform::join(entries, ", ");
}

// The fallback key is read when the first one is absent or holds null. If neither key is there the
// text is "(null)", so the user agent keeps its shape even when the bundle has no info dictionary.
std::string infoText(const Value::Dictionary& info, const char* key, const char* fallbackKey) {
    auto found = info.find(key);
    if (found == info.end() || found->second.isNull()) found = info.find(fallbackKey);
    return found == info.end() ? std::string("(null)") : found->second.description();
}

// "User-Agent": "<app>/<version> (<model>; iOS <system version>; Scale/<scale>)",
// made ASCII when it isn't.
std::string userAgent() {
    auto bundle = platform::Bundle::main();
    const Value::Dictionary info = bundle ? bundle->infoDictionary() : Value::Dictionary{};
    auto device = platform::Device::current();
    const platform::DeviceFacts facts = device->facts();
    // A screen that does not answer for its scale counts as 1.0, which prints as "1.00".
    const double scale = facts.screenAnswersScale ? facts.screenScale : 1.0;
    std::string agent = infoText(info, platform::kBundleExecutableKey, platform::kBundleIdentifierKey) + "/" +
                        infoText(info, platform::kBundleShortVersionStringKey, platform::kBundleVersionKey) + " (" +
                        device->model() + "; iOS " + device->systemVersion() + "; Scale/" + formatScale(scale) + ")";
    // An executable name in another script is the likely case here. The transform runs only when
    // needed, and if it gives no result the text stays as it was.
    if (!platform::canEncodeText(agent, platform::StringEncoding::ASCII)) {
        if (auto ascii = platform::transformText(agent, kToASCIITransform)) agent = std::move(*ascii);
    }
    return agent;
}

// The transport properties by name, each copied from the serializer to a request.
struct TransportProperty {
    // Must be spelled exactly as the matching setter passes it to markChanged. A name that differs
    // is not found in the set of changed key paths, and the setting is then silently left off the
    // request.
    const char* keyPath;
    void (*apply)(const RLHTTPRequestSerializer&, URLRequest&);
};
// requestWithMethod walks this table and applies just the entries whose setter was called; for the
// others the request keeps the values it was created with. A new transport setting needs an entry
// here, a setter that calls markChanged, and its name in RLObservedRequestKeyPathList.
const TransportProperty kTransportProperties[] = {
    {"allowsCellularAccess",
     [](const RLHTTPRequestSerializer& s, URLRequest& r) { r.allowsCellularAccess = s.allowsCellularAccess(); }},
    {"cachePolicy", [](const RLHTTPRequestSerializer& s, URLRequest& r) { r.cachePolicy = s.cachePolicy(); }},
    {"HTTPShouldHandleCookies",
     [](const RLHTTPRequestSerializer& s, URLRequest& r) { r.HTTPShouldHandleCookies = s.HTTPShouldHandleCookies(); }},
    {"HTTPShouldUsePipelining",
     [](const RLHTTPRequestSerializer& s, URLRequest& r) { r.HTTPShouldUsePipelining = s.HTTPShouldUsePipelining(); }},
    {"networkServiceType",
     [](const RLHTTPRequestSerializer& s, URLRequest& r) { r.networkServiceType = s.networkServiceType(); }},
    {"timeoutInterval",
     [](const RLHTTPRequestSerializer& s, URLRequest& r) { r.timeoutInterval = s.timeoutInterval(); }},
};

// The bool exists for its initializer, which registers the three classes under their names during
// static initialization. The subclasses are registered together with their base class, after the
// base itself.
[[maybe_unused]] const bool requestSerializersRegistered = [] {
    platform::ClassRegistry::registerClass<RLHTTPRequestSerializer>("RLHTTPRequestSerializer");
    platform::ClassRegistry::registerSubclass<RLJSONRequestSerializer, RLHTTPRequestSerializer>(
        "RLJSONRequestSerializer");
    platform::ClassRegistry::registerSubclass<RLPropertyListRequestSerializer, RLHTTPRequestSerializer>(
        "RLPropertyListRequestSerializer");
    return true;
}();

}  // namespace

// ---------------------------------------------------------------------------
// RLParameterValue

RLParameterValue::RLParameterValue(Value value) : value_(std::move(value)) {}
// The elements sit behind a pointer to const: copies of a parameter value can share one array, and
// it must not change after construction. An empty array still gives a non-null pointer, so kind()
// reports Array and not Null.
RLParameterValue::RLParameterValue(Array elements) : array_(std::make_shared<const Array>(std::move(elements))) {}
RLParameterValue::RLParameterValue(Dictionary entries)
    : dictionary_(std::make_shared<const Dictionary>(std::move(entries))) {}

RLParameterValue RLParameterValue::array(std::initializer_list<RLParameterValue> elements) {
    return RLParameterValue(Array(elements));
}

RLParameterValue RLParameterValue::dictionary(
    std::initializer_list<std::pair<const std::string, RLParameterValue>> entries) {
    return RLParameterValue(Dictionary(entries));
}

// Drops duplicates with operator== and keeps the first of equal elements, so {1, 2, 1} is stored
// as {1, 2}. The search is linear for each element, because parameter values offer equality but no
// order or hash here; large sets therefore cost quadratic time. operator== relies on the elements
// being distinct.
RLParameterValue RLParameterValue::set(std::vector<RLParameterValue> elements) {
    Array distinct;
    for (auto& element : elements)
        if (std::find(distinct.begin(), distinct.end(), element) == distinct.end())
            distinct.push_back(std::move(element));
    RLParameterValue out;
    out.set_ = std::make_shared<const Array>(std::move(distinct));
    return out;
}

// The three pointers are asked before the plain value, since a tree built from parameter values
// leaves that value null. A plain Value that holds an array or a dictionary reports the same kind
// as a tree built element by element, so callers need not know which form they were given. A set
// exists only in the pointer form.
RLParameterValue::Kind RLParameterValue::kind() const {
    if (set_) return Kind::Set;
    if (array_) return Kind::Array;
    if (dictionary_) return Kind::Dictionary;
    switch (value_.type()) {
        case Value::Type::Null: return Kind::Null;
        case Value::Type::Array: return Kind::Array;
        case Value::Type::Dictionary: return Kind::Dictionary;
        default: return Kind::Leaf;
    }
}

// Gives a null Value for anything that is not a leaf, so a caller may ask for asData() on the
// result without checking the kind first. The null object is allocated once and never destroyed,
// which keeps the returned reference valid during program shutdown too.
const Value& RLParameterValue::leaf() const {
    static const Value& null = *new Value();
    return kind() == Kind::Leaf ? value_ : null;
}

// Returns a copy for both forms: the stored elements, or each element of a plain array wrapped as
// a parameter value. Leaves, nulls and dictionaries give an empty list.
RLParameterValue::Array RLParameterValue::elements() const {
    if (set_) return *set_;
    if (array_) return *array_;
    Array out;
    if (const Value::Array* values = value_.asArray())
        for (const Value& v : *values) out.emplace_back(v);
    return out;
}

// Pairs come in the container's own iteration order. Code that needs a fixed order must sort them,
// as RLFlattenQueryParameters does.
std::vector<std::pair<std::string, RLParameterValue>> RLParameterValue::entries() const {
    std::vector<std::pair<std::string, RLParameterValue>> out;
    if (dictionary_) {
        for (const auto& [key, v] : *dictionary_) out.emplace_back(key, v);
    } else if (const Value::Dictionary* values = value_.asDictionary()) {
        for (const auto& [key, v] : *values) out.emplace_back(key, RLParameterValue(v));
    }
    return out;
}

// A tree without sets takes the text of the plain Value. Only when toValue() refuses is the text
// put together here, level by level: a set of 1 and 2 reads "{(1, 2)}" and an array holding that
// set reads "({(1, 2)})". Flattening uses this text both as the value of a pair and as the sort
// key for the elements of a set.
std::string RLParameterValue::description() const {
    if (auto value = toValue()) return value->description();
    // A tree holding a set.
    std::vector<std::string> parts;
    switch (kind()) {
        case Kind::Set:
        case Kind::Array:
            for (const RLParameterValue& element : elements()) parts.push_back(element.description());
            return kind() == Kind::Set ? "{(" + platform::join(parts, ", ") + ")}"
                                       : "(" + platform::join(parts, ", ") + ")";
        case Kind::Dictionary:
            for (const auto& [key, v] : entries()) parts.push_back(key + " = " + v.description() + ";");
            return "{" + platform::join(parts, " ") + "}";
        default: return value_.description();
    }
}

// Converts the tree to a plain Value, or gives nullopt as soon as a set turns up at any depth,
// since Value has no kind for one. There is no partial result: one set deep inside a dictionary
// refuses the whole tree. The JSON and property list serializers depend on this to detect
// parameters they cannot write.
std::optional<Value> RLParameterValue::toValue() const {
    if (set_) return std::nullopt;
    if (array_) {
        Value::Array out;
        for (const RLParameterValue& element : *array_) {
            auto v = element.toValue();
            if (!v) return std::nullopt;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }
    if (dictionary_) {
        Value::Dictionary out;
        for (const auto& [key, element] : *dictionary_) {
            auto v = element.toValue();
            if (!v) return std::nullopt;
            out.emplace(key, std::move(*v));
        }
        return Value(std::move(out));
    }
    return value_;
}

// Compares by kind and content, not by form, so an array built from parameter values equals a
// plain Value array with the same elements.
bool RLParameterValue::operator==(const RLParameterValue& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Null: return true;
        case Kind::Leaf: return value_ == other.value_;
        case Kind::Array: return elements() == other.elements();
        case Kind::Dictionary: return entries() == other.entries();
        case Kind::Set: {
            // Order does not matter in a set. Both sides hold distinct elements, so with equal
            // sizes it is enough to find each of mine among theirs; the reverse check would add
            // nothing.
            const Array mine = elements(), theirs = other.elements();
            if (mine.size() != theirs.size()) return false;
            return std::all_of(mine.begin(), mine.end(), [&](const RLParameterValue& e) {
                return std::find(theirs.begin(), theirs.end(), e) != theirs.end();
            });
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Query strings

RLQueryStringPair::RLQueryStringPair(RLParameterValue field, std::optional<RLParameterValue> value)
    : field(std::move(field)), value(std::move(value)) {}

// A missing or null value gives the bare key, "flag", while an empty string gives "flag=". If
// either half cannot be escaped in the encoding the whole pair is refused, rather than sent with
// part of it lost.
std::optional<std::string> RLQueryStringPair::URLEncodedStringValueWithEncoding(uint64_t stringEncoding) const {
    auto key = RLEscapeQueryKey(field.description(), stringEncoding);
    if (!key) return std::nullopt;
    if (!value || value->isNull()) return key;
    auto escapedValue = escapeQueryValue(value->description(), stringEncoding);
    if (!escapedValue) return std::nullopt;
    return *key + "=" + *escapedValue;
}

// Brackets and dots are exempt so that the nested keys made by flattening stay readable to a
// server: "user[name]" keeps its form, while an "&" inside a key still becomes "%26".
std::optional<std::string> RLEscapeQueryKey(std::string_view string, uint64_t stringEncoding) {
    return platform::percentEscapeInEncoding(string, kCharactersToLeaveUnescapedInQueryStringPairKey,
                                             kCharactersToBeEscapedInQueryString, stringEncoding);
}

// Walks the tree depth first and gives one pair for each leaf or null. {"b": 1, "a": {"x": 2, "y":
// [3, 4]}} gives a[x]=2, a[y][]=3, a[y][]=4, b=1. The outer call passes no key, so top-level names
// stand without brackets. An empty dictionary, array or set adds no pair, and its key disappears
// from the result.
std::vector<RLQueryStringPair> RLFlattenQueryParameters(const std::optional<RLParameterValue>& key,
                                                        const RLParameterValue& value) {
    std::vector<RLQueryStringPair> pairs;
    // The placeholder text shows up only for an array flattened without a key; the dictionary
    // branch tests the key itself and does not use it.
    const std::string keyText = key ? key->description() : "(null)";
    auto append = [&pairs](std::vector<RLQueryStringPair> more) {
        pairs.insert(pairs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    switch (value.kind()) {
        case RLParameterValue::Kind::Dictionary: {
            auto entries = value.entries();
            // Sorting by key makes the output depend on the content alone and not on the
            // container's order, so equal parameters give the same URL each time, which matters to
            // anything that compares or caches by URL.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
            for (const auto& [nestedKey, nestedValue] : entries)
                append(RLFlattenQueryParameters(RLParameterValue(key ? keyText + "[" + nestedKey + "]" : nestedKey),
                                                nestedValue));
            break;
        }
        // Each element gets the key with "[]" appended, in array order. The order is kept because
        // it is part of the data, unlike in the two other branches.
        case RLParameterValue::Kind::Array:
            for (const RLParameterValue& element : value.elements())
                append(RLFlattenQueryParameters(RLParameterValue(keyText + "[]"), element));
            break;
        // Elements of a set repeat the key as it is, without brackets: "s" with the set {2, 1}
        // gives s=1 and s=2. A set has no order of its own, so the elements are sorted by their
        // text. That text is computed once per element, ahead of the sort, so that comparisons do
        // not rebuild it.
        case RLParameterValue::Kind::Set: {
            std::vector<std::pair<std::string, RLParameterValue>> sorted;
            for (RLParameterValue& element : value.elements())
                sorted.emplace_back(element.description(), std::move(element));
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
            for (const auto& [text, element] : sorted) append(RLFlattenQueryParameters(key, element));
            break;
        }
        // A leaf or a null ends the recursion. The value is kept as it is, not as text, so that
        // the multipart code can still see raw data in it and the query code can see a null.
        default: pairs.emplace_back(key.value_or(RLParameterValue()), value); break;
    }
    return pairs;
}

// The same six names as in kTransportProperties and in the setters below; the three places must be
// changed together. The list is never destroyed, so the reference stays usable while other static
// objects are torn down.
const std::vector<std::string>& RLObservedRequestKeyPathList() {
    static const std::vector<std::string>& list = *new std::vector<std::string>{
        "allowsCellularAccess",    "cachePolicy",        "HTTPShouldHandleCookies",
        "HTTPShouldUsePipelining", "networkServiceType", "timeoutInterval",
    };
    return list;
}

// ---------------------------------------------------------------------------
// RLHTTPRequestSerializer

RLHTTPRequestSerializer::RLHTTPRequestSerializer() {
    // The default headers are worked out once, here. A later change of the preferred languages
    // shows only in serializers made after it. A serializer that is decoded or copied replaces
    // them with the stored ones.
    setValue(acceptLanguage(), kAcceptLanguageHeader);
    setValue(userAgent(), kUserAgentHeader);
    // Names must be in upper case: encodesParametersInURI raises the request's method to upper
    // case before it looks here.
    HTTPMethodsEncodingParametersInURI = {"GET", "HEAD", "DELETE"};
}

RLHTTPRequestSerializer::~RLHTTPRequestSerializer() = default;

std::shared_ptr<RLHTTPRequestSerializer> RLHTTPRequestSerializer::serializer() {
    return std::make_shared<RLHTTPRequestSerializer>();
}

// Records that a setter was called, not that the value differs: setting a property to the value it
// already has still makes requestWithMethod write it to the request.
void RLHTTPRequestSerializer::markChanged(const char* keyPath) { mutableObservedChangedKeyPaths.insert(keyPath); }

void RLHTTPRequestSerializer::setAllowsCellularAccess(bool allowsCellularAccess) {
    allowsCellularAccess_ = allowsCellularAccess;
    markChanged("allowsCellularAccess");
}

void RLHTTPRequestSerializer::setCachePolicy(platform::URLRequestCachePolicy cachePolicy) {
    cachePolicy_ = cachePolicy;
    markChanged("cachePolicy");
}

void RLHTTPRequestSerializer::setHTTPShouldHandleCookies(bool HTTPShouldHandleCookies) {
    HTTPShouldHandleCookies_ = HTTPShouldHandleCookies;
    markChanged("HTTPShouldHandleCookies");
}

void RLHTTPRequestSerializer::setHTTPShouldUsePipelining(bool HTTPShouldUsePipelining) {
    HTTPShouldUsePipelining_ = HTTPShouldUsePipelining;
    markChanged("HTTPShouldUsePipelining");
}

void RLHTTPRequestSerializer::setNetworkServiceType(platform::URLRequestNetworkServiceType networkServiceType) {
    networkServiceType_ = networkServiceType;
    markChanged("networkServiceType");
}

void RLHTTPRequestSerializer::setTimeoutInterval(double timeoutInterval) {
    timeoutInterval_ = timeoutInterval;
    markChanged("timeoutInterval");
}

void RLHTTPRequestSerializer::setValue(std::optional<std::string> value, std::string_view field) {
    // The latest spelling of the name is kept.
    mutableHTTPRequestHeaders.erase(std::string(field));
    // emplace leaves an existing entry untouched, so without the erase above a second call for the
    // same field would have no effect. With no value, the erase alone removes the field.
    if (value) mutableHTTPRequestHeaders.emplace(std::string(field), std::move(*value));
}

std::optional<std::string> RLHTTPRequestSerializer::valueForHTTPHeaderField(std::string_view field) const {
    auto found = mutableHTTPRequestHeaders.find(field);
    if (found == mutableHTTPRequestHeaders.end()) return std::nullopt;
    return found->second;
}

// Joins name and password with a colon and encodes the result, so "a" and "b" give "Basic YTpi".
// Both texts are passed through validUTF8 before they are joined. The name should hold no colon,
// because in basic authentication the first colon ends the name.
void RLHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const std::string& username,
                                                                      const std::string& password) {
    setValue("Basic " + platform::base64Encode(platform::validUTF8(username) + ":" + platform::validUTF8(password)),
             kAuthorizationHeader);
}

// Uses the same header as the basic form, so whichever of the two was called last wins. The token
// goes between the quotes without escaping; a line break in it is caught when a request is built,
// not here.
void RLHTTPRequestSerializer::setAuthorizationHeaderFieldWithToken(const std::string& token) {
    setValue("Token token=\"" + token + "\"", kAuthorizationHeader);
}

void RLHTTPRequestSerializer::clearAuthorizationHeader() { setValue(std::nullopt, kAuthorizationHeader); }

// Clearing the block is what makes the style take effect, because queryString asks the block
// first. The style itself is not checked until a query is built.
void RLHTTPRequestSerializer::setQueryStringSerializationWithStyle(uint64_t style) {
    queryStringSerializationStyle_ = style;
    queryStringSerialization_ = nullptr;
}

// The block takes precedence over the style. Passing nullptr brings back the style set earlier,
// which is left unchanged here.
void RLHTTPRequestSerializer::setQueryStringSerializationWithBlock(RLQueryStringSerializationBlock block) {
    queryStringSerialization_ = std::move(block);
}

// The entry point for a request made from a URL string. A string that is no URL fails before
// anything else is done. The last step, requestBySerializingRequest, is the one a subclass defines
// for its own body format, so the method and transport settings are treated alike for all of them.
std::optional<URLRequest> RLHTTPRequestSerializer::requestWithMethod(const std::string& method,
                                                                     const std::string& URLString,
                                                                     const std::optional<RLParameterValue>& parameters,
                                                                     Error* error) const {
    auto url = platform::URL::create(URLString);
    if (!url) return fail(error, badURLError(URLString)), std::nullopt;
    URLRequest request(url);
    request.HTTPMethod = method;
    // Only settings changed on the serializer are written. A request passed straight to
    // requestBySerializingRequest does not come through here and keeps its own transport values.
    for (const TransportProperty& property : kTransportProperties)
        if (mutableObservedChangedKeyPaths.contains(property.keyPath)) property.apply(*this, request);
    return requestBySerializingRequest(request, parameters, error);
}

// Builds a request whose body is a series of parts. The parameters become the first parts, in the
// order of RLFlattenQueryParameters, and the parts added by the block follow. Parameters that are
// not a dictionary are refused before any work is done, since a part needs a name.
std::optional<URLRequest> RLHTTPRequestSerializer::multipartFormRequestWithMethod(
    const std::string& method, const std::string& URLString, const std::optional<RLParameterValue>& parameters,
    const std::function<void(RLMultipartFormData& formData)>& constructingBodyWithBlock, Error* error) const {
    if (parameters && !parameters->isDictionary()) return fail(error, notADictionaryError()), std::nullopt;
    // The parameters are left out on purpose of this call: they become parts below, and passing
    // them here would also put them into the URL or into a body that the multipart stream
    // replaces.
    auto request = requestWithMethod(method, URLString, std::nullopt, error);
    if (!request) return std::nullopt;

    // Boundaries and part headers are always UTF-8; the parameters' text is
    // in the serializer's encoding.
    RLStreamingMultipartFormData formData(std::move(*request), RLUTF8StringEncoding);
    if (parameters) {
        for (const RLQueryStringPair& pair : RLFlattenQueryParameters(std::nullopt, *parameters)) {
            // Null becomes an empty part, so the field still arrives. Raw data goes in byte for
            // byte, without passing through text or an encoding. Other leaves are sent as their
            // description in the serializer's string encoding.
            std::optional<platform::Data> data;
            if (!pair.value || pair.value->isNull())
                data = platform::Data();
            else if (const platform::Data* bytes = pair.value->leaf().asData())
                data = *bytes;
            else
                data = platform::encodeText(pair.value->description(), stringEncoding);
            if (data) formData.appendPartWithFormData(*data, pair.field.description());
        }
    }
    if (constructingBodyWithBlock) constructingBodyWithBlock(formData);
    // Appending does not report a refusal at once; the form data remembers it. It is asked once
    // here, after the block has run and before finalizing, so a single bad part fails the whole
    // request.
    if (const auto& refusal = formData.refusedPartError()) return fail(error, *refusal), std::nullopt;
    return formData.requestByFinalizingMultipartFormData();
}

// Writes the body of a multipart request to a file and returns a copy of the request without its
// body stream. The return does not wait for the file: it is complete only when the handler is
// called with no error. The given request shares the stream that is read here, so it must not be
// sent as well.
URLRequest RLHTTPRequestSerializer::requestWithMultipartFormRequest(
    const URLRequest& request, const std::shared_ptr<const platform::URL>& fileURL,
    RLMultipartFileCompletionHandler completionHandler) const {
    std::shared_ptr<platform::InputStream> input = request.HTTPBodyStream();
    // Stays empty when there is no URL or it is not a file URL. Since the method has no error
    // parameter, that case is reported through the handler like the others.
    std::optional<std::string> path;
    if (fileURL && fileURL->isFileURL()) path = fileURL->path();

    // Reading and writing a large body takes time, so it runs on a global queue and not on the
    // caller's thread. The closure holds the stream, the path and the handler but not the
    // serializer, which may be destroyed in the meantime.
    platform::DispatchQueue::global()->async([input, path, completionHandler = std::move(completionHandler)] {
        std::optional<Error> failure;
        std::shared_ptr<platform::OutputStream> output;
        if (!path) {
            failure = requestSerializationError("Expected URL to be a file URL", "Expected URL to be a file URL");
        } else {
            output = platform::OutputStream::createToFileAtPath(*path, false);
            // The run loop belongs to the worker thread that runs this closure. Both streams are
            // scheduled on it before they are opened.
            auto runLoop = platform::RunLoop::current();
            if (input) input->scheduleInRunLoop(runLoop, platform::kRunLoopDefaultMode);
            output->scheduleInRunLoop(runLoop, platform::kRunLoopDefaultMode);
            if (input) input->open();
            output->open();
            // A file that cannot be opened, or a body that cannot, is a failure.
            if (output->streamStatus() == platform::StreamStatus::Error)
                failure = output->streamError().value_or(
                    Error(platform::kURLErrorDomain, platform::URLError::CannotOpenFile));
            else if (input && input->streamStatus() == platform::StreamStatus::Error)
                failure = input->streamError().value_or(Error(platform::kURLErrorDomain, platform::URLError::Unknown));
        }
        // Copying starts only when both streams opened. A request without a body stream skips it
        // and leaves an empty file, which counts as success.
        if (!failure && input) failure = detail::copyStream(*input, *output);
        if (output) {
            // Closing writes out what the file's buffer holds: a file that
            // cannot take it (a full disk) is cut short, which is a failure.
            output->close();
            // The first failure is the one reported; an error on closing does not replace one from
            // opening or copying, which is nearer to the cause.
            if (!failure && output->streamStatus() == platform::StreamStatus::Error)
                failure = output->streamError().value_or(
                    Error(platform::kURLErrorDomain, platform::URLError::CannotWriteToFile));
        }
        if (input) input->close();
        // Posted after both streams are closed, so the handler may read or upload the file at
        // once. It gets nullopt on success and runs once, on the main queue. Without a handler the
        // file is still written, but a failure goes unheard.
        if (completionHandler)
            platform::DispatchQueue::main()->async([completionHandler, failure] { completionHandler(failure); });
    });

    // The stream is being used up by the writer above, so the returned copy must not carry it.
    // Method, URL and headers stay, including those of the multipart form.
    URLRequest copy = request;
    copy.setHTTPBodyStream(nullptr);
    return copy;
}

// Fills in the default headers without replacing any: a field the request already has keeps its
// value, so one request can override the serializer's "User-Agent" or "Authorization". The query
// string, JSON and property list paths start with this step, which puts its check in front of each
// of them, even when there are no parameters.
std::optional<URLRequest> RLHTTPRequestSerializer::requestWithDefaultHeaders(const URLRequest& request,
                                                                           Error* error) const {
    URLRequest mutableRequest = request;
    for (const auto& [field, value] : mutableHTTPRequestHeaders)
        if (!mutableRequest.valueForHTTPHeaderField(field)) mutableRequest.setValue(value, field);
    // A line break in a field (a default one, a token, the request's own)
    // would add header lines of its own: such a request is never made.
    for (const auto& [field, value] : mutableRequest.allHTTPHeaderFields)
        if (!platform::isValidHTTPHeaderFieldName(field) || !platform::isValidHTTPHeaderFieldValue(value))
            return fail(error, invalidHeaderFieldError()), std::nullopt;
    return mutableRequest;
}

// Tells whether parameters go into the URL. The comparison ignores case on the request's side, so
// "get" counts as "GET". Methods not in the set, such as "POST", get a body instead.
bool RLHTTPRequestSerializer::encodesParametersInURI(const URLRequest& request) const {
    return HTTPMethodsEncodingParametersInURI.contains(platform::uppercase(request.HTTPMethod));
}

// Gives the query text for a set of parameters, from the block if one is set and else from the
// built-in style. The style and dictionary checks apply to the built-in path only; a block may
// accept any kind of parameter.
std::optional<std::string> RLHTTPRequestSerializer::queryString(const URLRequest& request,
                                                                const RLParameterValue& parameters,
                                                                Error* error) const {
    if (queryStringSerialization_) {
        // The block gets an error object of its own, so its refusal is noticed even when the
        // caller passed no error pointer. It refuses by giving the error a domain; the text it
        // returned is then dropped.
        Error reported;
        std::string query = queryStringSerialization_(request, parameters, &reported);
        if (!reported.domain.empty()) return fail(error, std::move(reported)), std::nullopt;
        return query;
    }
    if (queryStringSerializationStyle_ != RLHTTPRequestQueryStringDefaultStyle)
        return fail(error, unknownStyleError()), std::nullopt;
    if (!parameters.isDictionary()) return fail(error, notADictionaryError()), std::nullopt;
    std::vector<std::string> texts;
    // One pair that cannot be encoded fails the whole query. Sending the remaining pairs would
    // give the server a request that looks complete but lacks a field. An empty dictionary gives
    // an empty text, which the caller handles.
    for (const RLQueryStringPair& pair : RLFlattenQueryParameters(std::nullopt, parameters)) {
        auto text = pair.URLEncodedStringValueWithEncoding(stringEncoding);
        if (!text) return fail(error, unencodableError()), std::nullopt;
        texts.push_back(std::move(*text));
    }
    return platform::join(texts, "&");
}

// The form encoding of the base class, and also the path the subclasses take for methods that
// carry parameters in the URL. Default headers are added and checked first, so a bad header fails
// the request even without parameters. A request without parameters is returned with its headers
// and with URL and body unchanged.
std::optional<URLRequest> RLHTTPRequestSerializer::serializeAsQueryString(
    const URLRequest& request, const std::optional<RLParameterValue>& parameters, Error* error) const {
    auto withHeaders = requestWithDefaultHeaders(request, error);
    if (!withHeaders) return std::nullopt;
    URLRequest mutableRequest = std::move(*withHeaders);
    if (!parameters) return mutableRequest;

    auto query = queryString(request, *parameters, error);
    if (!query) return std::nullopt;
    if (encodesParametersInURI(request)) {
        // Nothing to add for empty parameters: no bare "?" or "&".
        if (query->empty()) return mutableRequest;
        // A request without a URL gives an empty text here and ends in the bad URL error below
        // once there is a query to add.
        std::string absolute = mutableRequest.URL ? mutableRequest.URL->absoluteString() : std::string();
        const bool hasQuery = mutableRequest.URL && mutableRequest.URL->query().has_value();
        // The query goes before the fragment (a URL has at most one "#"),
        // which stays at the end.
        std::string fragment;
        // Worked through: "/p?x=1#top" with the query "a=2" is cut into "/p?x=1" and "#top" and
        // becomes "/p?x=1&a=2#top". Appending to the uncut text would put the query inside the
        // fragment, which is not sent to the server.
        if (const size_t hash = absolute.find('#'); hash != std::string::npos) {
            fragment = absolute.substr(hash);
            absolute.erase(hash);
        }
        const std::string text = absolute + (hasQuery ? "&" : "?") + *query + fragment;
        auto url = mutableRequest.URL ? platform::URL::create(text) : nullptr;
        if (!url) return fail(error, badURLError(text)), std::nullopt;
        mutableRequest.URL = url;
    } else {
        // A content type already present, from the request or from the default headers, is kept,
        // so a caller with its own query format can name it.
        if (!mutableRequest.valueForHTTPHeaderField(kContentTypeHeader))
            mutableRequest.setValue("application/x-www-form-urlencoded", kContentTypeHeader);
        // The built-in style has escaped its text by now, but a block may return characters the
        // encoding does not have; those fail here instead of being sent altered.
        auto body = platform::encodeText(*query, stringEncoding);
        if (!body) return fail(error, unencodableError()), std::nullopt;
        mutableRequest.setHTTPBody(std::move(*body));
    }
    return mutableRequest;
}

std::optional<URLRequest> RLHTTPRequestSerializer::requestBySerializingRequest(
    const URLRequest& request, const std::optional<RLParameterValue>& parameters, Error* error) const {
    return serializeAsQueryString(request, parameters, error);
}

// The part that copy() of each serializer class has in common. The block is copied along with the
// style, so that the precedence of the block over the style is the same in the new object.
// Subclasses add their own options afterwards.
void RLHTTPRequestSerializer::copySettingsTo(RLHTTPRequestSerializer& other) const {
    other.mutableHTTPRequestHeaders = mutableHTTPRequestHeaders;
    other.queryStringSerializationStyle_ = queryStringSerializationStyle_;
    other.queryStringSerialization_ = queryStringSerialization_;
}

std::shared_ptr<RLHTTPRequestSerializer> RLHTTPRequestSerializer::copy() const {
    auto other = std::make_shared<RLHTTPRequestSerializer>();
    copySettingsTo(*other);
    return other;
}

// Archives the headers and the style. The query string block is a closure and cannot be archived,
// so it has to be set again on a decoded serializer. The keys must stay as they are, because
// decodeSettings reads the same ones.
void RLHTTPRequestSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
    Value::Dictionary headers;
    for (const auto& [field, value] : mutableHTTPRequestHeaders) headers.emplace(field, value);
    Value archived(std::move(headers));
    archived.setMutableContainer(true);
    coder.encodeObject(archived, "mutableHTTPRequestHeaders");
    coder.encodeInteger(int64_t(queryStringSerializationStyle_), "queryStringSerializationStyle");
}

// Restores what the base class archived and reports whether the coder is free of errors. The
// subclasses call it first and then read their own keys. On false the object may be half filled,
// and the createWithCoder methods drop it.
bool RLHTTPRequestSerializer::decodeSettings(platform::KeyedUnarchiver& coder) {
    platform::Object headers = coder.decodeObjectOfClassesForKey(
        {platform::ArchiveClass::Dictionary, platform::ArchiveClass::String}, "mutableHTTPRequestHeaders");
    // The constructor has already put in default headers. Without clearing them, emplace would
    // keep the current "User-Agent" over the archived one, and a default field removed before
    // archiving would come back. Entries whose value is not a string are skipped.
    mutableHTTPRequestHeaders.clear();
    if (const Value* value = headers.value())
        if (const Value::Dictionary* fields = value->asDictionary())
            for (const auto& [field, text] : *fields)
                if (const std::string* s = text.asString()) mutableHTTPRequestHeaders.emplace(field, *s);
    queryStringSerializationStyle_ = uint64_t(coder.decodeIntegerForKey("queryStringSerializationStyle"));
    return !coder.error();
}

std::shared_ptr<RLHTTPRequestSerializer> RLHTTPRequestSerializer::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLHTTPRequestSerializer>();
    return serializer->decodeSettings(coder) ? serializer : nullptr;
}

// ---------------------------------------------------------------------------
// RLJSONRequestSerializer

std::shared_ptr<RLJSONRequestSerializer> RLJSONRequestSerializer::serializer() {
    return serializerWithWritingOptions(0);
}

// The options are kept as a raw number and turned into the writer's option type only when a body
// is written, so nothing is checked here.
std::shared_ptr<RLJSONRequestSerializer> RLJSONRequestSerializer::serializerWithWritingOptions(
    uint64_t writingOptions) {
    auto serializer = std::make_shared<RLJSONRequestSerializer>();
    serializer->writingOptions = writingOptions;
    return serializer;
}

// Writes the parameters as a JSON body, except for methods that carry them in the URL, which use
// the query string form of the base class. A request whose body cannot be written is still
// returned, with its headers and content type and with the error filled in, so a caller has to
// look at the error and not only at whether there is a result.
std::optional<URLRequest> RLJSONRequestSerializer::requestBySerializingRequest(
    const URLRequest& request, const std::optional<RLParameterValue>& parameters, Error* error) const {
    if (encodesParametersInURI(request)) return serializeAsQueryString(request, parameters, error);
    auto withHeaders = requestWithDefaultHeaders(request, error);
    if (!withHeaders) return std::nullopt;
    URLRequest mutableRequest = std::move(*withHeaders);
    if (!parameters) return mutableRequest;
    if (!mutableRequest.valueForHTTPHeaderField(kContentTypeHeader))
        mutableRequest.setValue("application/json", kContentTypeHeader);
    // nullopt means that the tree holds a set, for which JSON has no form. It is refused here,
    // before the writer is called, with an error that names the format.
    auto value = parameters->toValue();
    if (!value) return fail(error, setNotWritableError("JSON")), mutableRequest;
    // The writer's own error is taken into a local object and passed on, so the caller learns its
    // reason, and a caller without an error pointer needs no special case.
    Error writeError;
    auto body = platform::JSON::write(*value, platform::JSONWritingOptions::fromRawValue(writingOptions), &writeError);
    if (!body) return fail(error, std::move(writeError)), mutableRequest;
    mutableRequest.setHTTPBody(std::move(*body));
    return mutableRequest;
}

std::shared_ptr<RLHTTPRequestSerializer> RLJSONRequestSerializer::copy() const {
    auto other = std::make_shared<RLJSONRequestSerializer>();
    copySettingsTo(*other);
    other->writingOptions = writingOptions;
    return other;
}

// The base part goes first and the subclass adds one key; createWithCoder reads them back in the
// same order.
void RLJSONRequestSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
    RLHTTPRequestSerializer::encodeWithCoder(coder);
    coder.encodeInteger(int64_t(writingOptions), "writingOptions");
}

// The coder is asked for an error a second time because reading the subclass's own key can fail
// after the shared settings were read well.
std::shared_ptr<RLJSONRequestSerializer> RLJSONRequestSerializer::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLJSONRequestSerializer>();
    if (!serializer->decodeSettings(coder)) return nullptr;
    serializer->writingOptions = uint64_t(coder.decodeIntegerForKey("writingOptions"));
    return coder.error() ? nullptr : serializer;
}

// ---------------------------------------------------------------------------
// RLPropertyListRequestSerializer

std::shared_ptr<RLPropertyListRequestSerializer> RLPropertyListRequestSerializer::serializer() {
    return serializerWithFormat(uint64_t(platform::PropertyListFormat::XML), 0);
}

std::shared_ptr<RLPropertyListRequestSerializer> RLPropertyListRequestSerializer::serializerWithFormat(
    uint64_t format, uint64_t writeOptions) {
    auto serializer = std::make_shared<RLPropertyListRequestSerializer>();
    serializer->format = format;
    serializer->writeOptions = writeOptions;
    return serializer;
}

// Works as the JSON serializer does, including that a body which cannot be written leaves a
// returned request together with an error. The stored format is a 64-bit number while the
// enumeration is built from an int. Numbers above INT32_MAX are mapped to 0 first, because a
// narrowing cast could turn 2^32 + n into n and so pass off a bad number as a real format.
std::optional<URLRequest> RLPropertyListRequestSerializer::requestBySerializingRequest(
    const URLRequest& request, const std::optional<RLParameterValue>& parameters, Error* error) const {
    if (encodesParametersInURI(request)) return serializeAsQueryString(request, parameters, error);
    auto withHeaders = requestWithDefaultHeaders(request, error);
    if (!withHeaders) return std::nullopt;
    URLRequest mutableRequest = std::move(*withHeaders);
    if (!parameters) return mutableRequest;
    if (!mutableRequest.valueForHTTPHeaderField(kContentTypeHeader))
        mutableRequest.setValue("application/x-plist", kContentTypeHeader);
    // Sets are refused at any depth, as for JSON, and the error names the property list so that
    // the two cases can be told apart.
    auto value = parameters->toValue();
    if (!value) return fail(error, setNotWritableError("property list")), mutableRequest;
    // Numbers that are no format at all are refused by the writer as an
    // unknown format.
    const auto plistFormat = format <= uint64_t(INT32_MAX) ? platform::PropertyListFormat(int(format))
                                                           : platform::PropertyListFormat(0);
    Error writeError;
    auto body = platform::PropertyList::write(*value, plistFormat, &writeError);
    if (!body) return fail(error, std::move(writeError)), mutableRequest;
    mutableRequest.setHTTPBody(std::move(*body));
    return mutableRequest;
}

std::shared_ptr<RLHTTPRequestSerializer> RLPropertyListRequestSerializer::copy() const {
    auto other = std::make_shared<RLPropertyListRequestSerializer>();
    copySettingsTo(*other);
    other->format = format;
    other->writeOptions = writeOptions;
    return other;
}

// The write options are archived as a number object and not with encodeInteger like the format, so
// the decoder must read that key as an object too.
void RLPropertyListRequestSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
    RLHTTPRequestSerializer::encodeWithCoder(coder);
    coder.encodeInteger(int64_t(format), "format");
    coder.encodeObject(Value(writeOptions), "writeOptions");
}

std::shared_ptr<RLPropertyListRequestSerializer> RLPropertyListRequestSerializer::createWithCoder(
    platform::KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLPropertyListRequestSerializer>();
    if (!serializer->decodeSettings(coder)) return nullptr;
    serializer->format = uint64_t(coder.decodeIntegerForKey("format"));
    platform::Object writeOptions = coder.decodeObjectOfClassesForKey({platform::ArchiveClass::Number}, "writeOptions");
    // When the archive holds no number under this key, the member keeps the value it was
    // constructed with.
    if (const Value* number = writeOptions.value()) serializer->writeOptions = number->unsignedIntegerValue();
    return coder.error() ? nullptr : serializer;
}

}  // namespace relay

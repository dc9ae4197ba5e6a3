/*
 * Turns a URL response and its body into an object, with one serializer class per body format and
 * a shared base for validation, copying and archiving. A parsing serializer first calls
 * validateForParsing, which tests status code and content type through validateResponse and
 * decides whether the body is worth reading. Parse errors are then joined with validation errors
 * into one chain, so an object and an error can come back together. The compound serializer asks
 * its members in order and falls back to the raw bytes. Archiving mirrors this layering:
 * subclasses write and read the base settings first, then their own keys.
 */
#include "http/RLURLResponseSerialization.h"


#include <cerrno>
#include <string_view>
#include <utility>

#include "http/RLLocalization.h"
#include "http/internal/RLImageInflation.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/core/XMLParser.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLResponse.h"
#include "platform/ui/View.h"

namespace relay {

using platform::Data;
using platform::Error;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Value;

// Null removal below refuses values by this depth, so it has to match the JSON reader's own limit;
// if the two drifted apart, a body could parse and then fail in the null removal step.
static_assert(RLJSONMaxNestingDepth == platform::JSON::kMaxNestingDepth);

namespace {

// Every class under its name, at static initialisation: a program that uses
// one of them has them all registered before anything decodes.
[[maybe_unused]] const bool responseSerializersRegistered = [] {
    using platform::ClassRegistry;
    ClassRegistry::registerClass<RLHTTPResponseSerializer>("RLHTTPResponseSerializer");
    ClassRegistry::registerSubclass<RLJSONResponseSerializer, RLHTTPResponseSerializer>("RLJSONResponseSerializer");
    ClassRegistry::registerSubclass<RLXMLParserResponseSerializer, RLHTTPResponseSerializer>(
        "RLXMLParserResponseSerializer");
    ClassRegistry::registerSubclass<RLPropertyListResponseSerializer, RLHTTPResponseSerializer>(
        "RLPropertyListResponseSerializer");
    ClassRegistry::registerSubclass<RLImageResponseSerializer, RLHTTPResponseSerializer>("RLImageResponseSerializer");
    ClassRegistry::registerSubclass<RLCompoundResponseSerializer, RLHTTPResponseSerializer>(
        "RLCompoundResponseSerializer");
    // The value itself is never needed; initialising the constant is what runs the lambda.
    return true;
}();

// --- Text in the response's encoding -----------------------------------------

// --- Errors -------------------------------------------------------------------

Error validationError(int64_t code, const std::string& description,
                      const std::shared_ptr<const platform::HTTPURLResponse>& response, const Data* data) {
    // `response` must not be null, since it is dereferenced here. `data` may be null, and then the
    // error carries no body entry; an empty body that is not null still gets one.
    Error e(RLURLResponseSerializationErrorDomain, code);
    e.userInfo[platform::kLocalizedDescriptionKey] = Value(description);
    if (response->URL()) e.userInfo[platform::kURLErrorFailingURLErrorKey] = Value(response->URL()->absoluteString());
    // The pointer is converted to the base class, so the entry is stored as a
    // platform::URLResponse and not as the HTTP type.
    e.objects[RLNetworkingOperationFailingURLResponseErrorKey] = std::shared_ptr<const platform::URLResponse>(response);
    if (data) e.userInfo[RLNetworkingOperationFailingURLResponseDataErrorKey] = Value(*data);
    return e;
}

// Leaves the failure in the coder and returns nothing. Callers pair it with their own result
// through the comma operator, as in `return failDecoding(...), false`.
void failDecoding(KeyedUnarchiver& coder, std::string_view key, const char* what) {
    coder.failWithError(Error::make(platform::kFoundationErrorDomain, platform::FoundationError::CoderReadCorrupt,
                                    "the value for key '" + std::string(key) + "' is not " + what));
}

// --- Archiving helpers ----------------------------------------------------------

// An unsigned number written as an object; read back only when present.
void encodeUnsigned(KeyedArchiver& coder, uint64_t value, std::string_view key) {
    // uint64_t is a different built-in type from one platform to another; the cast gives Value the
    // same argument type on all of them.
    coder.encodeObject(Object(Value(static_cast<unsigned long long>(value))), key);
}

// An absent key counts as success and leaves `out` alone, so callers pass a variable that already
// holds the default. A key that is present must hold an unsigned number. `out` is written only on
// success.
bool decodeUnsigned(KeyedUnarchiver& coder, std::string_view key, uint64_t& out) {
    if (!coder.containsValueForKey(key)) return true;
    Object o = coder.decodeObjectOfClassesForKey({platform::ArchiveClass::Number}, key);
    if (coder.error()) return false;
    const Value* v = o.value();
    const std::optional<uint64_t> u = v ? v->unsignedInteger() : std::nullopt;
    if (!u) return failDecoding(coder, key, "an unsigned integer"), false;
    out = *u;
    return true;
}

// The array under the key; `out` is nullopt when the archive holds nil there.
bool decodeArray(KeyedUnarchiver& coder, std::string_view key, const char* elementClass,
                 std::optional<Value::Array>& out) {
    // A false result means that the coder holds an error. On true, nullopt and an empty array are
    // different answers: decodeSettings reads the first as "accept anything" and the second as
    // "accept nothing".
    Object o = coder.decodeObjectOfClassesForKey({platform::ArchiveClass::Array, elementClass}, key);
    if (coder.error()) return false;
    if (o.isNil()) return out.reset(), true;
    const Value* v = o.value();
    if (!v || !v->isArray()) return failDecoding(coder, key, "an array"), false;
    out = *v->asArray();
    return true;
}

}  // namespace

// --- Error chains and null removal ------------------------------------------------

std::optional<Error> RLChainUnderlyingError(const std::optional<Error>& error,
                                            const std::optional<Error>& underlyingError) {
    // The first argument ends up on top. With one error missing, the other is returned as it is;
    // with both missing, the result is empty. An error that already has an underlying error keeps
    // it, and the second argument is then dropped, not appended further down the chain.
    if (!error) return underlyingError;
    if (!underlyingError || error->underlyingError) return error;
    // The arguments are const, so the link is added to a copy.
    Error chained = *error;
    chained.underlyingError = std::make_shared<const Error>(*underlyingError);
    return chained;
}

// Looks at the error itself and then at each one beneath it. Domain and code must both match, so
// the same number in another domain does not count.
bool RLErrorChainHasCode(const std::optional<Error>& error, int64_t code) {
    for (const Error* e = error ? &*error : nullptr; e; e = e->underlyingError.get())
        if (e->is(RLURLResponseSerializationErrorDomain, code)) return true;
    return false;
}

namespace {

// One level per call; `depth` containers are open above `value`.
std::optional<Value> removingNulls(const Value& value, bool mutableContainers, size_t depth) {
    // Scalars come back unchanged, and so does a null at the top or inside an array: only
    // dictionary entries are dropped. For example, {"a":null,"b":[null,1]} becomes {"b":[null,1]}.
    if (!value.isArray() && !value.isDictionary()) return value;
    // The outermost container has depth 0, so RLJSONMaxNestingDepth nested containers pass and one
    // more gives nullopt. This also bounds the recursion. The nullopt travels up through every
    // caller, so no partly processed value gets out.
    if (depth >= RLJSONMaxNestingDepth) return std::nullopt;
    Value result;
    if (const Value::Array* items = value.asArray()) {
        Value::Array out;
        out.reserve(items->size());
        for (const Value& item : *items) {
            auto processed = removingNulls(item, mutableContainers, depth + 1);
            if (!processed) return std::nullopt;
            // Nulls are kept here because dropping them would shift the index of the items after
            // them.
            out.push_back(std::move(*processed));
        }
        result = Value(std::move(out));
    } else {
        Value::Dictionary out;
        for (const auto& [key, item] : *value.asDictionary()) {
            // The test looks at the original item. A dictionary that loses all its entries stays
            // in its parent as an empty one: {"a":{"b":null}} becomes {"a":{}}.
            if (item.isNull()) continue;
            auto processed = removingNulls(item, mutableContainers, depth + 1);
            if (!processed) return std::nullopt;
            out.emplace(key, std::move(*processed));
        }
        result = Value(std::move(out));
    }
    // `result` is a newly built container, so the flag has to be set again. Each call does it for
    // its own level, which covers the nested containers too.
    result.setMutableContainer(mutableContainers);
    return result;
}

}  // namespace

// The argument is left unchanged and a new value is returned. The only reading option that matters
// here is mutableContainers; nullopt means the nesting went too deep.
std::optional<Value> RLJSONObjectByRemovingKeysWithNullValues(const Value& JSONObject, uint64_t readingOptions) {
    const bool mutableContainers = platform::JSONReadingOptions::fromRawValue(readingOptions).mutableContainers;
    return removingNulls(JSONObject, mutableContainers, 0);
}

// --- RLHTTPResponseSerializer ------------------------------------------------------

RLHTTPResponseSerializer::RLHTTPResponseSerializer() : stringEncoding(platform::StringEncoding::UTF8) {
    std::set<int64_t> codes;
    // Fills in 200 to 299. The codes arrive in ascending order, so the end() hint is always the
    // right place and no insert needs a search.
    for (int64_t code = 200; code < 300; ++code) codes.insert(codes.end(), code);
    acceptableStatusCodes = std::move(codes);
}

std::shared_ptr<RLHTTPResponseSerializer> RLHTTPResponseSerializer::serializer() {
    return std::make_shared<RLHTTPResponseSerializer>();
}

bool RLHTTPResponseSerializer::validateResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                                const Data* data, std::optional<Error>* error) const {
    // A null response, or one that is not HTTP, has no status or MIME type to test and counts as
    // valid.
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    if (!http) return true;
    bool valid = true;
    std::optional<Error> failure;

    const std::optional<std::string>& mime = http->MIMEType();
    // An unset set switches the check off, while a set that is present but empty rejects
    // everything. A response without a MIME type fails against any set. The comparison is for the
    // exact string, so case matters.
    if (acceptableContentTypes && !(mime && acceptableContentTypes->contains(*mime))) {
        valid = false;
        // An empty body of another type is no failure: there is nothing to
        // misread. A body is, with or without a URL to name.
        if (data && !data->empty()) {
            const std::string text = RLLocalizedString("Request failed: unacceptable content-type: %@",
                                                       "Request failed: unacceptable content-type: %@");
            failure = validationError(platform::URLError::CannotDecodeContentData,
                                      platform::stringWithFormat(text, mime), http, data);
        }
    }

    const int64_t status = http->statusCode();
    // Runs even when the content type has already failed, because both problems are to be reported
    // together.
    if (acceptableStatusCodes && !acceptableStatusCodes->contains(status)) {
        valid = false;
        const std::string text = RLLocalizedString("Request failed: %@ (%ld)", "Request failed: %@ (%ld)");
        Error e = validationError(
            platform::URLError::BadServerResponse,
            platform::stringWithFormat(text, platform::HTTPURLResponse::localizedStringForStatusCode(status), status),
            http, data);
        // The status error goes on top and a content-type error, if there is one, beneath it. A
        // 500 with an HTML body, read by a serializer that wants JSON, gives BadServerResponse
        // with CannotDecodeContentData underneath; validateForParsing looks for that inner code.
        failure = RLChainUnderlyingError(e, failure);
    }

    // The return value is the verdict, not the error: an empty body of the wrong type with a good
    // status returns false and stores an empty optional. For a valid response `*error` is not
    // touched.
    if (!valid && error) *error = failure;
    return valid;
}

std::any RLHTTPResponseSerializer::responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                                             const Data* data, std::optional<Error>* error) const {
    // The result is ignored on purpose of the return value: the body is handed over even when
    // validation fails, and `error` alone tells the caller about it.
    validateResponse(response, data, error);
    // No data gives an empty std::any, while data of zero length gives one that holds an empty
    // Data. The compound serializer tells these apart with has_value().
    if (!data) return {};
    return *data;
}

bool RLHTTPResponseSerializer::validateForParsing(const std::shared_ptr<const platform::URLResponse>& response,
                                                  const Data* data, std::optional<Error>* error,
                                                  std::optional<Error>& validation) const {
    // Decides whether a subclass should go on to read the body. The validation error is kept in
    // `validation` as well as in `*error`, because the subclass later overwrites `*error` with a
    // chain built from it.
    validation.reset();
    if (validateResponse(response, data, &validation)) return true;
    if (error) *error = validation;
    // After a failed validation, parsing goes on only if the caller passed an error slot and the
    // content type was not the problem. A 404 with an acceptable JSON body is therefore still
    // parsed, and its object is returned beside the error; a 404 with an HTML body stops here.
    return error && !RLErrorChainHasCode(validation, platform::URLError::CannotDecodeContentData);
}

// Covers only the settings of the base class. Each subclass copy() calls it and then copies its
// own fields, so a new base setting has to be added here to survive copying.
void RLHTTPResponseSerializer::copySettingsTo(RLHTTPResponseSerializer& other) const {
    other.stringEncoding = stringEncoding;
    other.acceptableStatusCodes = acceptableStatusCodes;
    other.acceptableContentTypes = acceptableContentTypes;
}

std::shared_ptr<RLHTTPResponseSerializer> RLHTTPResponseSerializer::copy() const {
    auto other = std::make_shared<RLHTTPResponseSerializer>();
    copySettingsTo(*other);
    return other;
}

void RLHTTPResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    // An Object left empty is still encoded under its key. That is how "no restriction" is told
    // apart from a missing key when decodeSettings reads the archive back.
    Object codes;
    if (acceptableStatusCodes) {
        Value::Array items;
        for (int64_t code : *acceptableStatusCodes) items.emplace_back(code);
        codes = Object(Value(std::move(items)));
    }
    coder.encodeObject(codes, "acceptableStatusCodes");
    Object types;
    if (acceptableContentTypes) {
        Value::Array items;
        for (const std::string& type : *acceptableContentTypes) items.emplace_back(type);
        types = Object(Value(std::move(items)));
    }
    coder.encodeObject(types, "acceptableContentTypes");
    encodeUnsigned(coder, stringEncoding, "stringEncoding");
}

// Each set has three cases: a missing key keeps the default from the constructor, nil removes the
// restriction, and an array replaces the set. A failure can leave earlier settings already
// changed, so callers must discard the object when this returns false.
bool RLHTTPResponseSerializer::decodeSettings(KeyedUnarchiver& coder) {
    const char* key = "acceptableStatusCodes";
    if (coder.containsValueForKey(key)) {
        std::optional<Value::Array> items;
        if (!decodeArray(coder, key, platform::ArchiveClass::Number, items)) return false;
        if (!items) {
            acceptableStatusCodes.reset();
        } else {
            // Collected in a local set, so that one bad item does not leave a half-filled set in
            // the field. Duplicates in the archive collapse.
            std::set<int64_t> codes;
            for (const Value& item : *items) {
                const std::optional<int64_t> code = item.integer();
                if (!code) return failDecoding(coder, key, "an array of integers"), false;
                codes.insert(*code);
            }
            acceptableStatusCodes = std::move(codes);
        }
    }
    key = "acceptableContentTypes";
    if (coder.containsValueForKey(key)) {
        std::optional<Value::Array> items;
        if (!decodeArray(coder, key, platform::ArchiveClass::String, items)) return false;
        if (!items) {
            acceptableContentTypes.reset();
        } else {
            std::set<std::string> types;
            for (const Value& item : *items) {
                if (!item.isString()) return failDecoding(coder, key, "an array of strings"), false;
                types.insert(*item.asString());
            }
            acceptableContentTypes = std::move(types);
        }
    }
    return decodeUnsigned(coder, "stringEncoding", stringEncoding);
}

std::shared_ptr<RLHTTPResponseSerializer> RLHTTPResponseSerializer::createWithCoder(KeyedUnarchiver& coder) {
    // Decoding starts from a fully constructed serializer, which supplies the defaults for keys
    // the archive does not have. The subclasses do the same with their own type.
    auto serializer = std::make_shared<RLHTTPResponseSerializer>();
    if (!serializer->decodeSettings(coder)) return nullptr;
    return serializer;
}

// --- RLJSONResponseSerializer --------------------------------------------------------

RLJSONResponseSerializer::RLJSONResponseSerializer() {
    // Set in the constructor, so the list also applies to a decoded serializer whose archive has
    // no entry for content types.
    acceptableContentTypes = std::set<std::string>{"application/json", "text/json", "text/javascript"};
}

std::shared_ptr<RLJSONResponseSerializer> RLJSONResponseSerializer::serializer() {
    return std::make_shared<RLJSONResponseSerializer>();
}

std::shared_ptr<RLJSONResponseSerializer> RLJSONResponseSerializer::serializerWithReadingOptions(
    uint64_t readingOptions) {
    auto serializer = std::make_shared<RLJSONResponseSerializer>();
    serializer->readingOptions = readingOptions;
    return serializer;
}

std::any RLJSONResponseSerializer::responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                                             const Data* data, std::optional<Error>* error) const {
    std::optional<Error> validation;
    // On a false result `*error` has already been filled in by validateForParsing, if there is a
    // slot at all.
    if (!validateForParsing(response, data, error, validation)) return {};

    // A charset declared by the response wins over stringEncoding, provided its name is
    // recognised; an unknown name falls back to the setting.
    uint64_t encoding = stringEncoding;
    if (response && response->textEncodingName())
        if (auto declared = platform::stringEncodingForIANACharSetName(*response->textEncodingName())) encoding = *declared;

    std::optional<Value> object;
    std::optional<Error> parseError;
    // A null body takes the same path as undecodable text: nothing is parsed, and any validation
    // error is still reported at the end.
    const std::optional<std::string> text = data ? platform::decodeText(*data, encoding) : std::nullopt;
    // Undecodable text and a lone space (what some servers send for "nothing")
    // give no object and no parse error.
    if (text && *text != " ") {
        if (!platform::isValidUTF8(*text)) {
            // Same domain and code as the content-type failure in validateResponse, so
            // RLErrorChainHasCode answers true for either of them.
            Error e(RLURLResponseSerializationErrorDomain, platform::URLError::CannotDecodeContentData);
            e.userInfo[platform::kLocalizedDescriptionKey] =
                Value(RLLocalizedString("Data failed decoding as a UTF-8 string", "Data failed decoding as a UTF-8 string"));
            e.userInfo[platform::kLocalizedFailureReasonErrorKey] = Value(platform::stringWithFormat(
                RLLocalizedString("Could not decode string: %@", "Could not decode string: %@"), *text));
            parseError = std::move(e);
        } else if (text->empty()) {
            // Leaves before the assignment to `*error` further down, so the slot stays as
            // validateForParsing left it.
            return {};
        } else {
            Error readError;
            object = platform::JSON::read(std::string_view(*text),
                                          platform::JSONReadingOptions::fromRawValue(readingOptions), &readError);
            // A missing object is what marks failure; readError is looked at only in that case.
            if (!object) parseError = std::move(readError);
        }
    }

    // The same readingOptions go in again because the containers are rebuilt, and their mutability
    // has to be set anew.
    if (object && removesKeysWithNullValues) {
        object = RLJSONObjectByRemovingKeysWithNullValues(*object, readingOptions);
        // Only a value built deeper than the reader allows gets here.
        if (!object)
            parseError = Error::make(platform::kFoundationErrorDomain, platform::FoundationError::PropertyListReadCorrupt,
                                     "JSON nested deeper than " + std::to_string(RLJSONMaxNestingDepth) + " levels");
    }

    // The parse error leads and the validation error sits beneath it. A 500 with broken JSON shows
    // the parse error first, a 500 with good JSON shows only BadServerResponse, and if neither
    // exists the slot is cleared.
    if (error) *error = RLChainUnderlyingError(parseError, validation);
    if (!object) return {};
    // Dereferenced so that the std::any holds a Value and not an optional; callers have to cast to
    // Value.
    return std::move(*object);
}

// Returns the base pointer type but builds the JSON class, so a compound serializer can copy its
// members without knowing what they are.
std::shared_ptr<RLHTTPResponseSerializer> RLJSONResponseSerializer::copy() const {
    auto other = std::make_shared<RLJSONResponseSerializer>();
    copySettingsTo(*other);
    other->readingOptions = readingOptions;
    other->removesKeysWithNullValues = removesKeysWithNullValues;
    return other;
}

void RLJSONResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    // The base settings must be written too, since createWithCoder reads them back through
    // decodeSettings. The keys share one namespace with the subclass's own.
    RLHTTPResponseSerializer::encodeWithCoder(coder);
    encodeUnsigned(coder, readingOptions, "readingOptions");
    coder.encodeBool(removesKeysWithNullValues, "removesKeysWithNullValues");
}

std::shared_ptr<RLJSONResponseSerializer> RLJSONResponseSerializer::createWithCoder(KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLJSONResponseSerializer>();
    if (!serializer->decodeSettings(coder) || !decodeUnsigned(coder, "readingOptions", serializer->readingOptions))
        return nullptr;
    if (coder.containsValueForKey("removesKeysWithNullValues"))
        serializer->removesKeysWithNullValues = coder.decodeBoolForKey("removesKeysWithNullValues");
    // decodeBoolForKey has no failure result that is checked here, so the coder's error is tested
    // before the object is handed out.
    if (coder.error()) return nullptr;
    return serializer;
}

// --- RLXMLParserResponseSerializer -----------------------------------------------------

RLXMLParserResponseSerializer::RLXMLParserResponseSerializer() {
    acceptableContentTypes = std::set<std::string>{"application/xml", "text/xml"};
}

std::shared_ptr<RLXMLParserResponseSerializer> RLXMLParserResponseSerializer::serializer() {
    return std::make_shared<RLXMLParserResponseSerializer>();
}

std::any RLXMLParserResponseSerializer::responseObjectForResponse(
    const std::shared_ptr<const platform::URLResponse>& response, const Data* data, std::optional<Error>* error) const {
    std::optional<Error> validation;
    if (!validateForParsing(response, data, error, validation)) return {};
    // The parser is created but not run, so malformed XML is not reported here. A null body
    // becomes empty data, which means that a response that gets past validation always yields an
    // object; in a compound serializer the members after this one are then not asked.
    return std::make_shared<platform::XMLParser>(data ? *data : Data());
}

std::shared_ptr<RLHTTPResponseSerializer> RLXMLParserResponseSerializer::copy() const {
    auto other = std::make_shared<RLXMLParserResponseSerializer>();
    copySettingsTo(*other);
    return other;
}

// This class adds no settings, so the base keys are the whole archive.
std::shared_ptr<RLXMLParserResponseSerializer> RLXMLParserResponseSerializer::createWithCoder(KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLXMLParserResponseSerializer>();
    if (!serializer->decodeSettings(coder)) return nullptr;
    return serializer;
}

// --- RLPropertyListResponseSerializer -----------------------------------------------------

RLPropertyListResponseSerializer::RLPropertyListResponseSerializer() {
    acceptableContentTypes = std::set<std::string>{"application/x-plist"};
}

std::shared_ptr<RLPropertyListResponseSerializer> RLPropertyListResponseSerializer::serializer() {
    return std::make_shared<RLPropertyListResponseSerializer>();
}

std::shared_ptr<RLPropertyListResponseSerializer> RLPropertyListResponseSerializer::serializerWithFormat(
    platform::PropertyListFormat format, uint64_t readOptions) {
    auto serializer = std::make_shared<RLPropertyListResponseSerializer>();
    serializer->format = format;
    serializer->readOptions = readOptions;
    return serializer;
}

std::any RLPropertyListResponseSerializer::responseObjectForResponse(
    const std::shared_ptr<const platform::URLResponse>& response, const Data* data, std::optional<Error>* error) const {
    std::optional<Error> validation;
    if (!validateForParsing(response, data, error, validation)) return {};
    // Without a body there is nothing to read, and `*error` keeps what validateForParsing put
    // there. Empty data that is not null does go on to the reader.
    if (!data) return {};
    Error readError;
    std::optional<Value> object = platform::PropertyList::read(*data, nullptr, &readError);
    std::optional<Error> parseError;
    if (!object) parseError = std::move(readError);
    // Same order as for JSON: the read error on top, the validation error beneath, and an empty
    // slot when there is neither.
    if (error) *error = RLChainUnderlyingError(parseError, validation);
    if (!object) return {};
    return std::move(*object);
}

std::shared_ptr<RLHTTPResponseSerializer> RLPropertyListResponseSerializer::copy() const {
    auto other = std::make_shared<RLPropertyListResponseSerializer>();
    copySettingsTo(*other);
    other->format = format;
    other->readOptions = readOptions;
    return other;
}

void RLPropertyListResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    RLHTTPResponseSerializer::encodeWithCoder(coder);
    encodeUnsigned(coder, uint64_t(format), "format");
    encodeUnsigned(coder, readOptions, "readOptions");
}

std::shared_ptr<RLPropertyListResponseSerializer> RLPropertyListResponseSerializer::createWithCoder(
    KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLPropertyListResponseSerializer>();
    // Held as a plain number until it has been checked. It starts from the constructor's format,
    // so an archive without the key passes the check with the default.
    uint64_t format = uint64_t(serializer->format);
    if (!serializer->decodeSettings(coder) || !decodeUnsigned(coder, "format", format) ||
        !decodeUnsigned(coder, "readOptions", serializer->readOptions))
        return nullptr;
    using platform::PropertyListFormat;
    // Only the three known formats are let through; casting an arbitrary archived number would
    // give an enum value that no code expects.
    if (format != uint64_t(PropertyListFormat::OpenStep) && format != uint64_t(PropertyListFormat::XML) &&
        format != uint64_t(PropertyListFormat::Binary))
        return failDecoding(coder, "format", "a property-list format"), nullptr;
    serializer->format = PropertyListFormat(format);
    return serializer;
}

// --- RLImageResponseSerializer ---------------------------------------------------------------

RLImageResponseSerializer::RLImageResponseSerializer() : imageScale(platform::Screen::mainScreen()->scale()) {
    acceptableContentTypes =
        std::set<std::string>{"image/tiff", "image/jpeg",  "image/gif",       "image/png",         "image/ico",
                              "image/x-icon", "image/bmp", "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap"};
}

std::shared_ptr<RLImageResponseSerializer> RLImageResponseSerializer::serializer() {
    return std::make_shared<RLImageResponseSerializer>();
}

std::any RLImageResponseSerializer::responseObjectForResponse(const std::shared_ptr<const platform::URLResponse>& response,
                                                              const Data* data, std::optional<Error>* error) const {
    std::optional<Error> validation;
    if (!validateForParsing(response, data, error, validation)) return {};
    // An empty body is no decoding failure: nothing is returned and `*error` stays as validation
    // left it.
    if (!data || data->empty()) return {};
    Error decodeError;
    // Both branches use the same scale and report through decodeError; the flag decides only
    // whether the image is inflated now, as part of producing the response object.
    std::shared_ptr<platform::Image> image =
        automaticallyInflatesResponseImage
            ? RLInflatedImageFromResponseWithDataAtScale(response, *data, imageScale, nullptr, &decodeError)
            : RLImageWithDataAtScale(*data, imageScale, &decodeError);
    // A body that is no image is reported, as the other readers' failures are.
    if (error) *error = RLChainUnderlyingError(image ? std::nullopt : std::optional<Error>(decodeError), validation);
    if (!image) return {};
    // The std::any holds a shared_ptr to platform::Image, so that is the type to cast to.
    return image;
}

std::shared_ptr<RLHTTPResponseSerializer> RLImageResponseSerializer::copy() const {
    auto other = std::make_shared<RLImageResponseSerializer>();
    copySettingsTo(*other);
    other->imageScale = imageScale;
    other->automaticallyInflatesResponseImage = automaticallyInflatesResponseImage;
    return other;
}

void RLImageResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    RLHTTPResponseSerializer::encodeWithCoder(coder);
    coder.encodeDouble(imageScale, "imageScale");
    coder.encodeBool(automaticallyInflatesResponseImage, "automaticallyInflatesResponseImage");
}

std::shared_ptr<RLImageResponseSerializer> RLImageResponseSerializer::createWithCoder(KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLImageResponseSerializer>();
    if (!serializer->decodeSettings(coder)) return nullptr;
    // An archived scale replaces that of the current main screen, so a serializer archived at
    // scale 2 and decoded on a screen of scale 3 keeps using 2. Without the key, the current
    // screen's scale stays.
    if (coder.containsValueForKey("imageScale")) serializer->imageScale = coder.decodeDoubleForKey("imageScale");
    if (coder.containsValueForKey("automaticallyInflatesResponseImage"))
        serializer->automaticallyInflatesResponseImage = coder.decodeBoolForKey("automaticallyInflatesResponseImage");
    if (coder.error()) return nullptr;
    return serializer;
}

// --- RLCompoundResponseSerializer ------------------------------------------------------------

std::shared_ptr<RLCompoundResponseSerializer> RLCompoundResponseSerializer::serializer() {
    return std::make_shared<RLCompoundResponseSerializer>();
}

std::shared_ptr<RLCompoundResponseSerializer> RLCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
    std::vector<std::shared_ptr<RLHTTPResponseSerializer>> responseSerializers) {
    auto serializer = std::make_shared<RLCompoundResponseSerializer>();
    // The vector is moved in but the serializers stay shared with the caller, so later changes to
    // one of them also affect this compound. copy() makes separate ones.
    serializer->responseSerializers = std::move(responseSerializers);
    return serializer;
}

std::any RLCompoundResponseSerializer::responseObjectForResponse(
    const std::shared_ptr<const platform::URLResponse>& response, const Data* data, std::optional<Error>* error) const {
    // Order matters, as the first member to return an object wins. With a JSON member before an
    // image member, a 200 response with a PNG body fails the JSON member's content-type check and
    // is then decoded by the image member.
    for (const auto& member : responseSerializers) {
        if (!member) continue;
        // Each member gets a fresh slot even if the caller passed none, so validateForParsing may
        // let a member read a body despite a bad status. Errors from members that return no object
        // are dropped.
        std::optional<Error> memberError;
        std::any object = member->responseObjectForResponse(response, data, &memberError);
        if (object.has_value()) {
            // The winning member's error goes on top of whatever the slot held; if the member
            // reported none, the slot keeps its content.
            if (error) *error = RLChainUnderlyingError(memberError, *error);
            return object;
        }
    }
    // No member produced an object, so the body is returned as raw Data, validated against the
    // compound's own settings and not those of its members.
    return RLHTTPResponseSerializer::responseObjectForResponse(response, data, error);
}

std::shared_ptr<RLHTTPResponseSerializer> RLCompoundResponseSerializer::copy() const {
    auto other = std::make_shared<RLCompoundResponseSerializer>();
    copySettingsTo(*other);
    // Members are cloned, not shared, so changing the copy leaves the original alone. Null entries
    // are left out, which can make the copy's list shorter.
    other->responseSerializers.reserve(responseSerializers.size());
    for (const auto& member : responseSerializers)
        if (member) other->responseSerializers.push_back(member->copy());
    return other;
}

void RLCompoundResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    RLHTTPResponseSerializer::encodeWithCoder(coder);
    // Null members are skipped here as well. The order of the others is kept, because it decides
    // which one gets to answer first.
    Object::Array members;
    members.reserve(responseSerializers.size());
    for (const auto& member : responseSerializers)
        if (member) members.emplace_back(member);
    coder.encodeObject(Object(std::move(members)), "responseSerializers");
}

std::shared_ptr<RLCompoundResponseSerializer> RLCompoundResponseSerializer::createWithCoder(KeyedUnarchiver& coder) {
    auto serializer = std::make_shared<RLCompoundResponseSerializer>();
    if (!serializer->decodeSettings(coder)) return nullptr;
    if (coder.containsValueForKey("responseSerializers")) {
        auto members = coder.decodeArrayOfObjectsOfClassForKey<RLHTTPResponseSerializer>("responseSerializers");
        if (coder.error()) return nullptr;
        // If the decoder gives no list and no error, the compound simply keeps the list it was
        // constructed with.
        if (members) {
            // Erasing the nulls keeps decoded lists in line with copied ones, which hold none
            // either.
            std::erase(*members, nullptr);
            serializer->responseSerializers = std::move(*members);
        }
    }
    return serializer;
}

}  // namespace relay

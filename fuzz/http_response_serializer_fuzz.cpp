// Feeds every response serializer, and a compound of them, a response made
// from the input: status code, content type and settings from its first four
// bytes, the rest as the body. The body is also read as a keyed archive of a
// serializer, which, when it decodes, serializes the same response. Nothing may
// crash, leak or recurse without bound, and the answers must keep the
// serializers' promises.
//
// Input: [status hi][status lo][content type][flags] body...
//   status = 100 + (big-endian 16 bits % 600); content type = table index;
//   flags: 1 removes null values, 2 inflates images, 4 mutable containers,
//          8 fragments allowed.
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/RLURLResponseSerialization.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/core/XMLParser.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLResponse.h"

using namespace relay;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

const char* const kContentTypes[] = {
    "application/json",
    "text/json; charset=utf-16",
    "application/json; charset=iso-8859-1",
    "text/javascript; charset=gbk",
    "application/json; charset=shift_jis",
    "application/xml",
    "text/xml; charset=utf-8",
    "application/x-plist",
    "image/png",
    "image/jpeg",
    "image/gif",
    "text/html",
    nullptr,  // no Content-Type
};
constexpr size_t kContentTypeCount = sizeof kContentTypes / sizeof kContentTypes[0];

// No dictionary anywhere in the value holds a null.
bool nullFree(const platform::Value& v) {
    if (const auto* items = v.asArray()) {
        for (const auto& item : *items)
            if (!nullFree(item)) return false;
    } else if (const auto* entries = v.asDictionary()) {
        for (const auto& [key, item] : *entries)
            if (item.isNull() || !nullFree(item)) return false;
    }
    return true;
}

class Counter : public platform::XMLParserDelegate {
public:
    int64_t open = 0;
    void didStartElement(platform::XMLParser&, const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&, const std::map<std::string, std::string>&) override {
        ++open;
        check(open <= platform::XMLParser::kMaxNestingDepth);
    }
    void didEndElement(platform::XMLParser&, const std::string&, const std::optional<std::string>&,
                       const std::optional<std::string>&) override {
        --open;
        check(open >= 0);
    }
};

// Asks the serializer with and without an out-parameter and checks what
// every serializer promises.
std::any askBoth(const RLHTTPResponseSerializer& serializer,
                 const std::shared_ptr<const platform::URLResponse>& response, const platform::Data& body) {
    std::optional<platform::Error> error;
    std::any object = serializer.responseObjectForResponse(response, &body, &error);
    std::any quiet = serializer.responseObjectForResponse(response, &body);
    // An out-parameter only ever lets a parser go on where it would stop.
    check(!quiet.has_value() || object.has_value());
    std::optional<platform::Error> validation;
    const bool valid = serializer.validateResponse(response, &body, &validation);
    const bool parses = typeid(serializer) != typeid(RLHTTPResponseSerializer) &&
                        typeid(serializer) != typeid(RLCompoundResponseSerializer);
    if (!valid && parses) {
        // Without an out-parameter a failed validation gives nothing; an
        // unacceptable type with a body gives nothing at all.
        check(!quiet.has_value());
        if (RLErrorChainHasCode(validation, platform::URLError::CannotDecodeContentData)) check(!object.has_value());
    }
    // Only a failure is reported with a validation error.
    if (valid && typeid(serializer) == typeid(RLHTTPResponseSerializer)) check(!error.has_value());

    if (auto* value = std::any_cast<platform::Value>(&object)) {
        if (auto* json = dynamic_cast<const RLJSONResponseSerializer*>(&serializer);
            json && json->removesKeysWithNullValues)
            check(nullFree(*value));
    } else if (auto* parser = std::any_cast<std::shared_ptr<platform::XMLParser>>(&object)) {
        check(*parser && (*parser)->data() == body);
        auto counter = std::make_shared<Counter>();
        (*parser)->delegate = counter;
        const bool ok = (*parser)->parse();
        check(ok ? counter->open == 0 && !(*parser)->parserError() : (*parser)->parserError().has_value());
    } else if (auto* image = std::any_cast<std::shared_ptr<platform::Image>>(&object)) {
        check(*image && (*image)->pixelWidth() > 0 && (*image)->pixelHeight() > 0);
    } else if (auto* bytes = std::any_cast<platform::Data>(&object)) {
        check(*bytes == body);
    } else {
        check(!object.has_value());
    }
    return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int64_t status = 100 + ((int64_t(data[0]) << 8 | data[1]) % 600);
    const char* contentType = kContentTypes[data[2] % kContentTypeCount];
    const uint8_t flags = data[3];
    const platform::Data body(data + 4, data + size);

    platform::HTTPHeaderFields fields;
    if (contentType) fields["Content-Type"] = contentType;
    auto response = std::make_shared<platform::HTTPURLResponse>(platform::URL::create("http://fuzz.test/r"), status,
                                                                 "HTTP/1.1", fields);

    auto base = RLHTTPResponseSerializer::serializer();
    auto json = RLJSONResponseSerializer::serializerWithReadingOptions((flags & 4 ? 1 : 0) | (flags & 8 ? 4 : 0));
    json->removesKeysWithNullValues = flags & 1;
    auto xml = RLXMLParserResponseSerializer::serializer();
    auto plist = RLPropertyListResponseSerializer::serializer();
    auto image = RLImageResponseSerializer::serializer();
    image->automaticallyInflatesResponseImage = flags & 2;
    auto compound = RLCompoundResponseSerializer::compoundSerializerWithResponseSerializers({json, xml, plist, image});

    for (const RLHTTPResponseSerializer* s :
         {static_cast<RLHTTPResponseSerializer*>(base.get()), static_cast<RLHTTPResponseSerializer*>(json.get()),
          static_cast<RLHTTPResponseSerializer*>(xml.get()), static_cast<RLHTTPResponseSerializer*>(plist.get()),
          static_cast<RLHTTPResponseSerializer*>(image.get())})
        askBoth(*s, response, body);
    // The compound always answers: a member's object or the bytes.
    check(askBoth(*compound, response, body).has_value());

    // The body as an archived serializer: decoded securely, it must work.
    if (auto decoded = platform::KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPResponseSerializer>(body)) {
        askBoth(*decoded, response, body);
        askBoth(*decoded->copy(), response, body);
    }
    return 0;
}

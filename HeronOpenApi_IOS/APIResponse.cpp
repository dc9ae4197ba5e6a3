/*
 * Writes an APIResponse to a keyed archive and reads it back. The class is registered under its
 * name during static initialization; after that the two directions meet only in the six key
 * strings, which must stay the same on both sides. Decoding fills a fresh record field by field,
 * so a text or dictionary of the wrong kind stays none while the other fields still load.
 */
#include "HeronOpenApi_IOS/APIResponse.h"

namespace otter {

namespace {

[[maybe_unused]] const bool apiResponseRegistered = platform::ClassRegistry::registerClass<APIResponse>("APIResponse");

// The class list limits what may be decoded, and the isString check narrows it further: a number
// under "message" is a property-list value, yet it reads as none.
std::optional<std::string> decodeString(platform::KeyedUnarchiver& coder, std::string_view key) {
    platform::Object object = coder.decodeObjectOfClassesForKey(platform::propertyListClasses(), key);
    if (const platform::Value* value = object.value(); value && value->isString()) return *value->asString();
    return std::nullopt;
}

}  // namespace

// An absent optional is passed as an empty Object under its key, so the same six keys are encoded
// for every record.
void APIResponse::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeInt(detailRetCode, "detailRetCode");
    coder.encodeInt(retCode, "retCode");
    coder.encodeInt(seq, "seq");
    coder.encodeObject(errorMsg ? platform::Object(*errorMsg) : platform::Object(), "errorMsg");
    coder.encodeObject(jsonResponse ? platform::Object(platform::Value(*jsonResponse)) : platform::Object(),
                       "jsonResponse");
    coder.encodeObject(message ? platform::Object(*message) : platform::Object(), "message");
}

std::shared_ptr<APIResponse> APIResponse::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto response = std::make_shared<APIResponse>();
    response->detailRetCode = coder.decodeIntForKey("detailRetCode");
    response->retCode = coder.decodeIntForKey("retCode");
    response->seq = coder.decodeIntForKey("seq");
    response->errorMsg = decodeString(coder, "errorMsg");
    // The fields hold property-list values only: an archive naming any other
    // class in them is refused, whatever the caller's list allows.
    platform::Object json = coder.decodeObjectOfClassesForKey(platform::propertyListClasses(), "jsonResponse");
    if (const platform::Value* value = json.value(); value && value->isDictionary())
        response->jsonResponse = *value->asDictionary();
    response->message = decodeString(coder, "message");
    return response;
}

}  // namespace otter

/*
 * Builds the values an app shares with the Otter app and turns messages and advertisement items
 * into keyed archives and back. The factories fill plain objects and check nothing, except the one
 * that reads a dictionary, which can refuse its input. A message is archived in two layers: its
 * type goes straight into the outer archive, while its object is wrapped in an object coder,
 * archived on its own and stored as bytes. Decoding runs the same path backwards, so the keys and
 * version numbers in each encode and decode pair must change together. The only shared state is
 * the class registry, filled while statics are initialised; URL conversion is handed on to the
 * converter.
 */
#include "OtterApi/OtterApiObject.h"

#include <type_traits>

#include "OtterApi/OtterApiMessageAndUrlConverter.h"
#include "OtterApi/internal/OtterApiArchiveFields.h"
#include "OtterApi/internal/OtterApiObjectCoderImpl.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Value;

namespace {

// The lambda runs for its side effect during static initialisation, and the bool merely gives it
// something to initialise; nothing reads it. The registry therefore has to be usable that early.
// The strings are the names these classes are archived under, so they are part of the data format
// and should stay the same even if a C++ class is renamed.
[[maybe_unused]] const bool messageClassesRegistered = [] {
    platform::ClassRegistry::registerClass<OtterApiMessage>("OtterApiMessage");
    platform::ClassRegistry::registerClass<OtterApiAdItem>("OtterApiAdItem");
    return true;
}();

// T needs the five-argument constructor of OtterApiExtendObject. The image, group tribe and file
// classes get it through their inherited constructors, so a new subclass must inherit it too
// before it can be used here.
template <class T>
std::shared_ptr<T> extendObject(OptionalData data, OptionalData previewImageData, OptionalText title,
                                OptionalText description,
                                std::optional<std::vector<platform::Data>> imageDataArray = std::nullopt) {
    return std::make_shared<T>(std::move(data), std::move(previewImageData), std::move(title), std::move(description),
                               std::move(imageDataArray));
}

// The link factory run on the link's own class (audio, video, news).
template <class T, class Preview>
std::shared_ptr<T> linkObject(URLRef url, OptionalText title, OptionalText description, Preview preview,
                              int32_t targetContentType) {
    // The object is default-constructed and then filled because the audio, video and news classes
    // do not inherit the constructors of OtterApiURLObject; passing these arguments to
    // make_shared<T> would not compile for them.
    auto object = std::make_shared<T>();
    object->url = std::move(url);
    object->title = std::move(title);
    object->description = std::move(description);
    // Preview is deduced from the argument, so one template serves both kinds of preview. The test
    // must be `if constexpr`: the branch not taken would assign a URL to a data member, or the
    // reverse, and has to be discarded at compile time. The other preview member stays empty.
    if constexpr (std::is_same_v<Preview, URLRef>)
        object->previewImageURL = std::move(preview);
    else
        object->previewImageData = std::move(preview);
    object->targetContentType = targetContentType;
    return object;
}

// An absent URL becomes an empty Object, so the caller can pass the result to the archiver without
// a null test of its own.
Object urlObject(const URLRef& url) { return url ? Object(url->absoluteString()) : Object(); }

// Counterpart of urlObject: reads the absolute text back and parses it. Missing text gives
// nullptr, the same value an absent URL has in memory.
URLRef decodeURL(KeyedUnarchiver& coder, std::string_view key) {
    auto text = coder.decodeStringForKey(key);
    return text ? platform::URL::create(*text) : nullptr;
}

// The dictionary's value for the key when it is there; *wrong is set when it
// is there but not of the kind asked.
const Value* entry(const Value::Dictionary& dictionary, std::string_view key, bool (Value::*isKind)() const,
                   bool* wrong) {
    // The pointer returned refers into the dictionary, so it must not outlive it or survive a
    // change to that entry.
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return nullptr;
    // The flag is only ever set here, never cleared, so one flag can collect the outcome of
    // several lookups. A value of the wrong kind is still returned; the caller has to test the
    // flag before using the pointer as that kind.
    if (!(it->second.*isKind)()) *wrong = true;
    return &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shareable objects
// ---------------------------------------------------------------------------

std::shared_ptr<OtterApiTextObject> OtterApiTextObject::objectWithText(OptionalText text) {
    return std::make_shared<OtterApiTextObject>(std::move(text));
}

// Leaves imageDataArray absent (std::nullopt), which differs from passing an array that is present
// but empty.
OtterApiExtendObject::OtterApiExtendObject(OptionalData data, OptionalData previewImageData, OptionalText title,
                                           OptionalText description)
    : OtterApiExtendObject(std::move(data), std::move(previewImageData), std::move(title), std::move(description),
                           std::nullopt) {}

OtterApiExtendObject::OtterApiExtendObject(OptionalData data, OptionalData previewImageData, OptionalText title,
                                           OptionalText description,
                                           std::optional<std::vector<platform::Data>> imageDataArray)
    : data(std::move(data)), previewImageData(std::move(previewImageData)), imageDataArray(std::move(imageDataArray)) {
    // title and description belong to the base class, so they cannot appear in the initialiser
    // list above. The `this->` is required because the parameters have the same names and hide the
    // members.
    this->title = std::move(title);
    this->description = std::move(description);
}

// Defines both objectWithData overloads for one class. Each class needs its own pair: with only
// the inherited ones, OtterApiImageObject::objectWithData would build a plain
// OtterApiExtendObject, and code that tells objects apart by exact class would see the wrong kind.
#define OTTER_EXTEND_FACTORIES(Class)                                                                                 \
    std::shared_ptr<Class> Class::objectWithData(OptionalData data, OptionalData previewImageData, OptionalText title, \
                                                 OptionalText description) {                                          \
        return extendObject<Class>(std::move(data), std::move(previewImageData), std::move(title),                    \
                                   std::move(description));                                                           \
    }                                                                                                                 \
    std::shared_ptr<Class> Class::objectWithData(OptionalData data, OptionalData previewImageData, OptionalText title, \
                                                 OptionalText description,                                            \
                                                 std::optional<std::vector<platform::Data>> imageDataArray) {         \
        return extendObject<Class>(std::move(data), std::move(previewImageData), std::move(title),                    \
                                   std::move(description), std::move(imageDataArray));                                \
    }

// Members that a subclass adds, such as fileName or bid, are not parameters of these factories and
// stay empty until the caller sets them.
OTTER_EXTEND_FACTORIES(OtterApiExtendObject)
OTTER_EXTEND_FACTORIES(OtterApiImageObject)
OTTER_EXTEND_FACTORIES(OtterApiGroupTribeImageObject)
OTTER_EXTEND_FACTORIES(OtterApiFileObject)
#undef OTTER_EXTEND_FACTORIES

OtterApiWebImageObject::OtterApiWebImageObject(URLRef previewImageURL, OptionalText title, OptionalText description)
    : previewImageURL(std::move(previewImageURL)) {
    this->title = std::move(title);
    this->description = std::move(description);
}

std::shared_ptr<OtterApiWebImageObject> OtterApiWebImageObject::objectWithPreviewImageURL(URLRef previewImageURL,
                                                                                          OptionalText title,
                                                                                          OptionalText description) {
    return std::make_shared<OtterApiWebImageObject>(std::move(previewImageURL), std::move(title),
                                                    std::move(description));
}

OtterApiURLObject::OtterApiURLObject(URLRef url, OptionalText title, OptionalText description,
                                     OptionalData previewImageData, int32_t targetContentType)
    : targetContentType(targetContentType), url(std::move(url)), previewImageData(std::move(previewImageData)) {
    this->title = std::move(title);
    this->description = std::move(description);
}

OtterApiURLObject::OtterApiURLObject(URLRef url, OptionalText title, OptionalText description, URLRef previewImageURL,
                                     int32_t targetContentType)
    : targetContentType(targetContentType), url(std::move(url)), previewImageURL(std::move(previewImageURL)) {
    this->title = std::move(title);
    this->description = std::move(description);
}

// targetContentType keeps its default of 0, a plain link, and both previews stay empty.
std::shared_ptr<OtterApiURLObject> OtterApiURLObject::objectWithURL(URLRef url) {
    return std::make_shared<OtterApiURLObject>(std::move(url));
}

std::shared_ptr<OtterApiURLObject> OtterApiURLObject::objectWithURL(URLRef url, OptionalText title,
                                                                    OptionalText description,
                                                                    OptionalData previewImageData,
                                                                    int32_t targetContentType) {
    return linkObject<OtterApiURLObject>(std::move(url), std::move(title), std::move(description),
                                         std::move(previewImageData), targetContentType);
}

std::shared_ptr<OtterApiURLObject> OtterApiURLObject::objectWithURL(URLRef url, OptionalText title,
                                                                    OptionalText description, URLRef previewImageURL,
                                                                    int32_t targetContentType) {
    return linkObject<OtterApiURLObject>(std::move(url), std::move(title), std::move(description),
                                         std::move(previewImageURL), targetContentType);
}

// Fixes the content type per class, so callers cannot pass one. Declaring objectWithURL in a
// subclass also hides the base class's overloads, including those that take a type or only a URL.
#define OTTER_LINK_FACTORIES(Class, type)                                                                          \
    std::shared_ptr<Class> Class::objectWithURL(URLRef url, OptionalText title, OptionalText description,          \
                                                OptionalData previewImageData) {                                   \
        return linkObject<Class>(std::move(url), std::move(title), std::move(description),                         \
                                 std::move(previewImageData), type);                                               \
    }                                                                                                              \
    std::shared_ptr<Class> Class::objectWithURL(URLRef url, OptionalText title, OptionalText description,          \
                                                URLRef previewImageURL) {                                          \
        return linkObject<Class>(std::move(url), std::move(title), std::move(description), std::move(previewImageURL), \
                                 type);                                                                            \
    }

// The numbers must match the content types listed at OtterApiURLObject. For example,
// OtterApiVideoObject::objectWithURL with a preview URL runs linkObject with Preview = URLRef:
// targetContentType becomes 2, previewImageURL is set, and previewImageData and flashURL stay
// empty.
OTTER_LINK_FACTORIES(OtterApiAudioObject, 1)
OTTER_LINK_FACTORIES(OtterApiVideoObject, 2)
OTTER_LINK_FACTORIES(OtterApiNewsObject, 3)
#undef OTTER_LINK_FACTORIES

std::shared_ptr<OtterApiPayObject> OtterApiPayObject::objectWithOrderNo(OptionalText OrderNo, OptionalText AppInfo) {
    return std::make_shared<OtterApiPayObject>(std::move(OrderNo), std::move(AppInfo));
}

std::shared_ptr<OtterApiCommonContentObject> OtterApiCommonContentObject::objectWithLayoutType(
    uint32_t layoutType, std::optional<Value::Array> textArray, std::optional<Value::Array> pictureArray,
    OptionalData previewImageData) {
    auto object = std::make_shared<OtterApiCommonContentObject>();
    object->layoutType = layoutType;
    object->textArray = std::move(textArray);
    object->pictureDataArray = std::move(pictureArray);
    object->previewImageData = std::move(previewImageData);
    return object;
}

std::shared_ptr<OtterApiCommonContentObject> OtterApiCommonContentObject::objectWithDictionary(
    const Value::Dictionary& dictionary) {
    // One flag is shared by the four lookups below, so a single bad entry rejects the whole
    // dictionary, even when the others are usable.
    bool wrong = false;
    const Value* textArray = entry(dictionary, "textArray", &Value::isArray, &wrong);
    const Value* pictureArray = entry(dictionary, "pictureArray", &Value::isArray, &wrong);
    const Value* layoutType = entry(dictionary, "layoutType", &Value::answersNumericValue, &wrong);
    const Value* preview = entry(dictionary, "previewimageData", &Value::isData, &wrong);
    // This test has to come before the asArray and asData calls below, which dereference their
    // results and rely on the kinds having been checked. An array that is present but empty counts
    // as present: {"textArray": []} is accepted, with layoutType 0.
    if (wrong || (!textArray && !pictureArray)) return nullptr;
    // The cast to uint32_t wraps modulo 2^32, so a layout type of -1 is stored as 4294967295.
    return objectWithLayoutType(
        layoutType ? static_cast<uint32_t>(layoutType->integerValue()) : 0,
        textArray ? std::optional<Value::Array>(*textArray->asArray()) : std::nullopt,
        pictureArray ? std::optional<Value::Array>(*pictureArray->asArray()) : std::nullopt,
        preview ? OptionalData(*preview->asData()) : std::nullopt);
}

// The keys must match those read by objectWithDictionary, including the lower-case "i" in
// "previewimageData" and "pictureArray" for the member pictureDataArray. An object with neither
// array still gives a dictionary, but one that objectWithDictionary refuses. The title,
// description and cflag are not written.
Value::Dictionary OtterApiCommonContentObject::toDictionary() const {
    Value::Dictionary out;
    if (textArray) out["textArray"] = Value(*textArray);
    if (pictureDataArray) out["pictureArray"] = Value(*pictureDataArray);
    out["layoutType"] = Value(layoutType);
    if (previewImageData) out["previewimageData"] = Value(*previewImageData);
    return out;
}

std::shared_ptr<OtterApiWPAObject> OtterApiWPAObject::objectWithUin(OptionalText uin) {
    return std::make_shared<OtterApiWPAObject>(std::move(uin));
}

// subID and remark are left empty; the caller sets them on the returned object.
std::shared_ptr<OtterApiAddFriendObject> OtterApiAddFriendObject::objecWithOpenID(OptionalText openID) {
    return std::make_shared<OtterApiAddFriendObject>(std::move(openID));
}

OtterApiGameConsortiumBindingGroupObject::OtterApiGameConsortiumBindingGroupObject(OptionalText gameConsortium,
                                                                                   OptionalText unionid,
                                                                                   OptionalText zoneID,
                                                                                   OptionalText appDisplayName)
    : signature(std::move(gameConsortium)),
      unionid(std::move(unionid)),
      zoneID(std::move(zoneID)),
      appDisplayName(std::move(appDisplayName)) {}

std::shared_ptr<OtterApiGameConsortiumBindingGroupObject>
OtterApiGameConsortiumBindingGroupObject::objectWithGameConsortium(OptionalText gameConsortium, OptionalText unionid,
                                                                   OptionalText zoneID, OptionalText appDisplayName) {
    return std::make_shared<OtterApiGameConsortiumBindingGroupObject>(std::move(gameConsortium), std::move(unionid),
                                                                      std::move(zoneID), std::move(appDisplayName));
}

std::shared_ptr<OtterApiGroupChatObject> OtterApiGroupChatObject::objectWithGroup(OptionalText groupID) {
    return std::make_shared<OtterApiGroupChatObject>(std::move(groupID));
}

// ---------------------------------------------------------------------------
// Advertisement item
// ---------------------------------------------------------------------------

void OtterApiAdItem::encodeWithCoder(KeyedArchiver& coder) const {
    // createWithCoder reads the fields only when this number is exactly 1, so raising it here
    // alone would make every new archive decode to an empty item.
    coder.encodeInt32(1, "version");
    coder.encodeObject(textObject(title), "title");
    coder.encodeObject(textObject(description), "desc");
    coder.encodeObject(dataObject(imageData), "imgdata");
    coder.encodeObject(urlObject(target), "target");
}

std::shared_ptr<OtterApiAdItem> OtterApiAdItem::createWithCoder(KeyedUnarchiver& coder) {
    auto item = std::make_shared<OtterApiAdItem>();
    if (coder.decodeInt32ForKey("version") == 1) {
        item->title = coder.decodeStringForKey("title");
        item->description = coder.decodeStringForKey("desc");
        item->imageData = decodeData(coder, "imgdata");
        item->target = decodeURL(coder, "target");
    }
    // Decoding failures are collected in the coder, so one test after the last read covers all of
    // them. An unknown version gives an empty item, while a corrupt archive gives nullptr; callers
    // can tell the two apart.
    if (coder.error()) return nullptr;
    return item;
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

std::shared_ptr<OtterApiMessage> OtterApiMessage::messageWithObject(std::shared_ptr<OtterApiObject> object,
                                                                    uint64_t type) {
    return std::make_shared<OtterApiMessage>(std::move(object), type);
}

std::shared_ptr<OtterApiMessage> OtterApiMessage::messageWithObject(std::shared_ptr<OtterApiObject> object) {
    return messageWithObject(std::move(object), 5);
}

void OtterApiMessage::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInt32(1, "ApiVersion");
    // The archive's field is 32 bits wide: the type keeps its low 32 bits.
    coder.encodeInt32(static_cast<int32_t>(static_cast<uint32_t>(type)), "type");
    // Shareable objects do not implement platform::Coding, so they cannot be archived directly;
    // the coder stands in for them.
    auto objectCoder = std::make_shared<OtterApiObjectCoderImpl>(object);
    // The coder writes plain values only, so its archive is always made.
    if (auto bytes = KeyedArchiver::archivedDataWithRootObject(Object(objectCoder)))
        coder.encodeObject(Object(Value(std::move(*bytes))), "object");
}

std::shared_ptr<OtterApiMessage> OtterApiMessage::createWithCoder(KeyedUnarchiver& coder) {
    auto message = std::make_shared<OtterApiMessage>();
    // Unlike the advertisement item, any version from 1 upwards is accepted and read with the same
    // keys, so a later version must keep their meaning.
    if (coder.decodeInt32ForKey("ApiVersion") >= 1) {
        // The cast to uint32_t prevents sign extension when the value widens to 64 bits. Type
        // 2147483648 is archived as -2147483648 and comes back as 2147483648; without the cast it
        // would become 18446744071562067968.
        message->type = static_cast<uint32_t>(coder.decodeInt32ForKey("type"));
        // The object is an archive of its own, from which only the object
        // coder may be made; bytes that hold none leave the message without
        // an object.
        if (auto bytes = decodeData(coder, "object"))
            if (auto objectCoder = KeyedUnarchiver::unarchivedObjectOfClass<OtterApiObjectCoderImpl>(*bytes))
                message->object = objectCoder->obj;
    }
    // This covers the outer archive only. The inner one is read from its bytes without this coder,
    // so a failure there leaves a message with its type and no object.
    if (coder.error()) return nullptr;
    return message;
}

URLRef OtterApiMessageUtil::URLWithMessage(const std::shared_ptr<OtterApiMessage>& message) {
    return OtterApiMessageAndUrlConverter::urlWithMessage(message);
}

std::shared_ptr<OtterApiMessage> OtterApiMessageUtil::messageWithURL(const URLRef& url) {
    return OtterApiMessageAndUrlConverter::messageWithUrl(url);
}

// ---------------------------------------------------------------------------
// Requests and responses
// ---------------------------------------------------------------------------

std::shared_ptr<GetMessageFromOtterReq> GetMessageFromOtterReq::req() { return std::make_shared<GetMessageFromOtterReq>(); }

// The constructor has already set the type. The request shares ownership of the object instead of
// copying it, so later changes by the caller show through the request.
std::shared_ptr<SendMessageToOtterReq> SendMessageToOtterReq::reqWithContent(std::shared_ptr<OtterApiObject> message) {
    auto req = std::make_shared<SendMessageToOtterReq>();
    req->message = std::move(message);
    return req;
}

std::shared_ptr<ShowMessageFromOtterReq> ShowMessageFromOtterReq::reqWithContent(
    std::shared_ptr<OtterApiObject> message) {
    auto req = std::make_shared<ShowMessageFromOtterReq>();
    req->message = std::move(message);
    return req;
}

// Response types are numbered separately from request types: 0 here answers a show request, whose
// own type is 2. A type number means something only together with its class family.
std::shared_ptr<ShowMessageFromOtterResp> ShowMessageFromOtterResp::respWithResult(OptionalText result,
                                                                                   OptionalText errorDescription) {
    auto resp = std::make_shared<ShowMessageFromOtterResp>();
    resp->result = std::move(result);
    resp->errorDescription = std::move(errorDescription);
    return resp;
}

// result, errorDescription and extendInfo stay empty; this answer carries only its content.
std::shared_ptr<GetMessageFromOtterResp> GetMessageFromOtterResp::respWithContent(
    std::shared_ptr<OtterApiObject> message) {
    auto resp = std::make_shared<GetMessageFromOtterResp>();
    resp->message = std::move(message);
    return resp;
}

// Of the three response factories, only this one fills extendInfo.
std::shared_ptr<SendMessageToOtterResp> SendMessageToOtterResp::respWithResult(OptionalText result,
                                                                               OptionalText errorDescription,
                                                                               OptionalText extendInfo) {
    auto resp = std::make_shared<SendMessageToOtterResp>();
    resp->result = std::move(result);
    resp->errorDescription = std::move(errorDescription);
    resp->extendInfo = std::move(extendInfo);
    return resp;
}

}  // namespace otter

/*
 * Implements the V1 records: the message objects, the request that carries them and the response
 * that carries the request. Each record writes its fields under fixed keys in encodeWithCoder and
 * reads the same keys back in createWithCoder, with message subclasses handling the base fields
 * first. Decoding mostly takes values as they stand; size and content rules are applied separately
 * by the validity methods, so a decoded object is not yet a checked one. The classes are
 * registered with the archive's class registry when this unit's statics are initialised. The
 * combined image and video message also has setters that keep one side's content from standing
 * beside the other's.
 */
#include "HeronOpenApi_IOS/HeronApiObject.h"

#include "OtterApi/OtterApiLog.h"
#include "platform/core/Text.h"
#include "platform/graphics/Image.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Value;

namespace {

// The comma expression exists for its side effect: initialising this constant runs the
// registration, and the value itself is not read.
[[maybe_unused]] const bool heronApiObjectsRegistered = (registerHeronApiObjectClasses(), true);

// An absent text is written as a nil object under its key rather than left out, so each key is
// present in the archive.
void putText(KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
    coder.encodeObject(text ? Object(*text) : Object(), key);
}

void putData(KeyedArchiver& coder, const std::optional<platform::Data>& data, std::string_view key) {
    coder.encodeObject(data ? Object(Value(*data)) : Object(), key);
}

// Admits just the data class for this key and answers none when the result holds no data.
std::optional<platform::Data> takeData(KeyedUnarchiver& coder, std::string_view key) {
    Object o = coder.decodeObjectOfClassesForKey({platform::ArchiveClass::Data}, key);
    if (const Value* v = o.value(); v && v->isData()) return *v->asData();
    return std::nullopt;
}

// Counts UTF-16 units, not bytes or visible characters: "é" as one code point counts 1, an emoji
// outside the basic plane counts 2. An absent text fits, and so does one exactly at the limit.
bool textFits(const std::optional<std::string>& text) {
    return !text || platform::utf16Length(*text) <= kHeronMaxFieldLength;
}

// Counts bytes, with the text limit as the default; only the main image passes a larger or
// different limit of its own.
bool dataFits(const std::optional<platform::Data>& data, size_t limit = kHeronMaxFieldLength) {
    return !data || data->size() <= limit;
}

// Really decodes the bytes, so it costs more than a size check; empty or unreadable data counts as
// no image.
bool isImage(const std::optional<platform::Data>& data) {
    return data && !data->empty() && platform::Image::imageWithData(*data) != nullptr;
}

}  // namespace

void registerHeronApiObjectClasses() {
    // The function-local static makes the body run once, so further calls, from here or elsewhere,
    // do not register the classes again.
    static const bool once = [] {
        using platform::ClassRegistry;
        ClassRegistry::registerClass<HeronBaseMessageObj>("HeronBaseMessageObj");
        // The message classes name HeronBaseMessageObj as their base, the class under which a
        // request's arrMessage is decoded. A new message class needs its own entry here.
        ClassRegistry::registerSubclass<HeronTextMessageObjV1, HeronBaseMessageObj>("HeronTextMessageObjV1");
        ClassRegistry::registerSubclass<HeronImageMessageObjV1, HeronBaseMessageObj>("HeronImageMessageObjV1");
        ClassRegistry::registerSubclass<HeronAudioMessageObjV1, HeronBaseMessageObj>("HeronAudioMessageObjV1");
        ClassRegistry::registerSubclass<HeronVideoMessageV1, HeronBaseMessageObj>("HeronVideoMessageV1");
        ClassRegistry::registerSubclass<HeronImageAndVideoMessageObjV1, HeronBaseMessageObj>(
            "HeronImageAndVideoMessageObjV1");
        ClassRegistry::registerClass<HeronApiReq>("HeronApiReq");
        ClassRegistry::registerClass<HeronApiResp>("HeronApiResp");
        return true;
    }();
    (void)once;
}

// --- Base -------------------------------------------------------------------

HeronBaseMessageObj::HeronBaseMessageObj(uint32_t version) : nVersion(version) {}

// Checks the name's length only; dictExpandInfo is not measured.
bool HeronBaseMessageObj::isVaild() const { return textFits(sName); }

void HeronBaseMessageObj::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInteger(nVersion, "nVersion");
    putText(coder, sName, "sName");
    coder.encodeObject(dictExpandInfo ? Object(Value(*dictExpandInfo)) : Object(), "dictExpandInfo");
}

// Shared first step of the message classes' createWithCoder. The archived nVersion replaces the
// number that the constructor set.
void HeronBaseMessageObj::decodeBase(KeyedUnarchiver& coder) {
    nVersion = coder.decodeIntegerForKey("nVersion");
    sName = coder.decodeStringForKey("sName");
    // The class filter lets through any property-list value, so an array or a text can arrive
    // here. A dictionary is stored, nil leaves the field alone, and anything else marks the whole
    // decode as corrupt.
    Object info = coder.decodeObjectOfClassesForKey(platform::propertyListClasses(), "dictExpandInfo");
    if (const Value* v = info.value(); v && v->isDictionary())
        dictExpandInfo = *v->asDictionary();
    else if (!info.isNil())
        coder.failWithError(platform::Error(platform::kFoundationErrorDomain, platform::FoundationError::CoderReadCorrupt));
}

std::shared_ptr<HeronBaseMessageObj> HeronBaseMessageObj::createWithCoder(KeyedUnarchiver& coder) {
    auto object = std::make_shared<HeronBaseMessageObj>();
    object->decodeBase(coder);
    return object;
}

// --- Text -------------------------------------------------------------------

HeronTextMessageObjV1::HeronTextMessageObjV1(std::optional<std::string> text)
    : HeronBaseMessageObj(0), sText(std::move(text)) {}

bool HeronTextMessageObjV1::isValid() const { return HeronBaseMessageObj::isVaild() && textFits(sText); }

// Base fields and subclass fields share one set of keys, so a subclass key must not repeat
// "nVersion", "sName" or "dictExpandInfo".
void HeronTextMessageObjV1::encodeWithCoder(KeyedArchiver& coder) const {
    HeronBaseMessageObj::encodeWithCoder(coder);
    putText(coder, sText, "sText");
}

std::shared_ptr<HeronTextMessageObjV1> HeronTextMessageObjV1::createWithCoder(KeyedUnarchiver& coder) {
    auto object = std::make_shared<HeronTextMessageObjV1>();
    object->decodeBase(coder);
    object->sText = coder.decodeStringForKey("sText");
    return object;
}

// --- Image ------------------------------------------------------------------

HeronImageMessageObjV1::HeronImageMessageObjV1(std::optional<platform::Data> imageData)
    : HeronBaseMessageObj(1), dataImage(std::move(imageData)) {}

// This and the data constructor differ only in the optional's type, so a bare std::nullopt would
// be ambiguous. That is why callers in this file spell out std::optional<platform::Data>().
HeronImageMessageObjV1::HeronImageMessageObjV1(std::optional<std::string> imageUrl)
    : HeronBaseMessageObj(1), sUrl(std::move(imageUrl)) {}

HeronImageMessageObjV1::HeronImageMessageObjV1(int32_t type) : HeronBaseMessageObj(1), nType_(type) {}

// Sizes are checked before content, so an oversized image is refused without being decoded.
bool HeronImageMessageObjV1::isVaild() const {
    if (!HeronBaseMessageObj::isVaild() || !dataFits(dataImage, kHeronMaxImageDataLength) || !textFits(sUrl) ||
        !dataFits(dataThumbImage) || !textFits(sDescription))
        return false;
    // Type 1 must have a non-empty address and type 2 must have bytes that decode as an image. Any
    // other type, such as 0, passes on the size limits alone.
    if (nType_ == 1 && (!sUrl || sUrl->empty())) return false;
    if (nType_ == 2 && !isImage(dataImage)) return false;
    return true;
}

void HeronImageMessageObjV1::encodeWithCoder(KeyedArchiver& coder) const {
    HeronBaseMessageObj::encodeWithCoder(coder);
    putData(coder, dataImage, "dataImage");
    putText(coder, sUrl, "sUrl");
    putData(coder, dataThumbImage, "dataThumbImage");
    // The archive key is "description", without the field's prefix; createWithCoder reads the same
    // name, so the two must change together.
    putText(coder, sDescription, "description");
    coder.encodeInt32(nType_, "nType");
    // The size is archived as two floats, so precision beyond a float is lost in a round trip.
    coder.encodeFloat(float(szImage.width), "imageWidth");
    coder.encodeFloat(float(szImage.height), "imageHeight");
}

std::shared_ptr<HeronImageMessageObjV1> HeronImageMessageObjV1::createWithCoder(KeyedUnarchiver& coder) {
    // The 0 is a placeholder: the archived nType replaces it below.
    auto object = std::make_shared<HeronImageMessageObjV1>(int32_t(0));
    object->decodeBase(coder);
    object->dataImage = takeData(coder, "dataImage");
    object->sUrl = coder.decodeStringForKey("sUrl");
    object->dataThumbImage = takeData(coder, "dataThumbImage");
    object->sDescription = coder.decodeStringForKey("description");
    // Taken without a range check; isVaild gives special treatment to 1 and 2 only.
    object->nType_ = coder.decodeInt32ForKey("nType");
    object->szImage.width = coder.decodeFloatForKey("imageWidth");
    object->szImage.height = coder.decodeFloatForKey("imageHeight");
    return object;
}

// --- Audio ------------------------------------------------------------------

HeronAudioMessageObjV1::HeronAudioMessageObjV1(std::optional<std::string> audioUrl)
    : HeronBaseMessageObj(2), sUrl(std::move(audioUrl)) {}

// Checks sizes only: absent fields fit, so an audio message without any address still passes.
bool HeronAudioMessageObjV1::isVaild() const {
    return HeronBaseMessageObj::isVaild() && textFits(sUrl) && textFits(sImagePreviewUrl) &&
           dataFits(dataImagePreview) && textFits(sDescription);
}

void HeronAudioMessageObjV1::encodeWithCoder(KeyedArchiver& coder) const {
    HeronBaseMessageObj::encodeWithCoder(coder);
    putText(coder, sUrl, "sUrl");
    putText(coder, sImagePreviewUrl, "sImagePreviewUrl");
    putData(coder, dataImagePreview, "dataImagePreview");
    putText(coder, sDescription, "description");
}

// Reads the keys that encodeWithCoder writes; a key renamed on one side only would lose that field
// in the round trip.
std::shared_ptr<HeronAudioMessageObjV1> HeronAudioMessageObjV1::createWithCoder(KeyedUnarchiver& coder) {
    auto object = std::make_shared<HeronAudioMessageObjV1>();
    object->decodeBase(coder);
    object->sUrl = coder.decodeStringForKey("sUrl");
    object->sImagePreviewUrl = coder.decodeStringForKey("sImagePreviewUrl");
    object->dataImagePreview = takeData(coder, "dataImagePreview");
    object->sDescription = coder.decodeStringForKey("description");
    return object;
}

// --- Video ------------------------------------------------------------------

HeronVideoMessageV1::HeronVideoMessageV1(std::optional<std::string> videoUrl, int32_t type)
    : HeronBaseMessageObj(3), sUrl(std::move(videoUrl)), nType_(type) {}

HeronVideoMessageV1::HeronVideoMessageV1(int32_t type) : HeronBaseMessageObj(3), nType_(type) {}

// Applies size limits only; nType_ plays no part, unlike in the image message.
bool HeronVideoMessageV1::isVaild() const {
    return HeronBaseMessageObj::isVaild() && textFits(sUrl) && textFits(sImagePreviewUrl) &&
           dataFits(dataImagePreview) && textFits(sDescription);
}

void HeronVideoMessageV1::encodeWithCoder(KeyedArchiver& coder) const {
    HeronBaseMessageObj::encodeWithCoder(coder);
    putText(coder, sUrl, "sUrl");
    // Archived as a 64-bit integer, while the image message uses 32 bits for its own "nType"; the
    // reader below uses the matching width.
    coder.encodeInt64(nType_, "nType");
    putText(coder, sImagePreviewUrl, "sImagePreviewUrl");
    putData(coder, dataImagePreview, "dataImagePreview");
    putText(coder, sDescription, "description");
}

std::shared_ptr<HeronVideoMessageV1> HeronVideoMessageV1::createWithCoder(KeyedUnarchiver& coder) {
    auto object = std::make_shared<HeronVideoMessageV1>();
    object->decodeBase(coder);
    object->sUrl = coder.decodeStringForKey("sUrl");
    object->nType_ = coder.decodeInt64ForKey("nType");
    object->sImagePreviewUrl = coder.decodeStringForKey("sImagePreviewUrl");
    object->dataImagePreview = takeData(coder, "dataImagePreview");
    object->sDescription = coder.decodeStringForKey("description");
    return object;
}

// --- Image and video --------------------------------------------------------

HeronImageAndVideoMessageObjV1::HeronImageAndVideoMessageObjV1() : HeronBaseMessageObj(4) {}

HeronImageAndVideoMessageObjV1::HeronImageAndVideoMessageObjV1(std::optional<platform::Data> message,
                                                               std::optional<std::string> videoUrl)
    : HeronBaseMessageObj(4),
      image_(std::make_shared<HeronImageMessageObjV1>(std::optional<platform::Data>())),
      video_(std::make_shared<HeronVideoMessageV1>(std::nullopt, 0)) {
    // The image wins: given decodable bytes and a video address, the address is dropped. Bytes
    // that do not decode are dropped instead and the address is taken. Both part objects exist
    // either way.
    if (isImage(message))
        image_->dataImage = std::move(message);
    else
        video_->sUrl = std::move(videoUrl);
}

// Keeps the caller's object rather than a copy, so a later setter that clears the image data
// clears it in the caller's object too.
void HeronImageAndVideoMessageObjV1::setObjImageMessage(std::shared_ptr<HeronImageMessageObjV1> message) {
    image_ = std::move(message);
    // Only a decodable image displaces the video address; nullptr or unreadable data leaves the
    // video side as it was. Just the address is cleared, and the video's other fields remain.
    if (image_ && isImage(image_->dataImage) && video_) video_->sUrl.reset();
}

void HeronImageAndVideoMessageObjV1::setObjVideoMessage(std::shared_ptr<HeronVideoMessageV1> message) {
    video_ = std::move(message);
    // Mirror of the image setter: a non-empty address clears the image bytes but keeps the image's
    // own sUrl, thumbnail and description. An empty or absent address clears nothing.
    if (video_ && video_->sUrl && !video_->sUrl->empty() && image_) image_->dataImage.reset();
}

void HeronImageAndVideoMessageObjV1::setDataImage(std::optional<platform::Data> data) {
    // An earlier setObjImageMessage(nullptr) can have removed the part, so it is made again before
    // being written to.
    if (!image_) image_ = std::make_shared<HeronImageMessageObjV1>(std::optional<platform::Data>());
    image_->dataImage = std::move(data);
    // Tests the stored data because the parameter has been moved from. Setting none empties the
    // image and keeps the video address.
    if (isImage(image_->dataImage) && video_) video_->sUrl.reset();
}

void HeronImageAndVideoMessageObjV1::setVideoUrl(std::optional<std::string> url) {
    if (!video_) video_ = std::make_shared<HeronVideoMessageV1>(std::nullopt, 0);
    video_->sUrl = std::move(url);
    // Reads the stored address, not the moved-from parameter. An empty text is stored but does not
    // displace the image.
    if (video_->sUrl && !video_->sUrl->empty() && image_) image_->dataImage.reset();
}

bool HeronImageAndVideoMessageObjV1::isVaild() const {
    // Both parts must exist, even though normally only one holds content; after
    // setObjVideoMessage(nullptr) this is false. The null tests come first because the later calls
    // go through the pointers.
    return HeronBaseMessageObj::isVaild() && image_ && video_ && image_->isVaild() && video_->isVaild();
}

void HeronImageAndVideoMessageObjV1::encodeWithCoder(KeyedArchiver& coder) const {
    HeronBaseMessageObj::encodeWithCoder(coder);
    // Each part is archived as a nested record through its own encodeWithCoder, with its own base
    // fields.
    coder.encodeObject(Object(image_), "imageMessage");
    coder.encodeObject(Object(video_), "videoMessage");
}

std::shared_ptr<HeronImageAndVideoMessageObjV1> HeronImageAndVideoMessageObjV1::createWithCoder(
    KeyedUnarchiver& coder) {
    std::shared_ptr<HeronImageAndVideoMessageObjV1> object(new HeronImageAndVideoMessageObjV1());
    object->decodeBase(coder);
    // Taken as archived: the one-side rule belongs to the setters.
    object->image_ = coder.decodeObjectOfClassForKey<HeronImageMessageObjV1>("imageMessage");
    // If either part comes back null, the object is still returned, and isVaild then answers
    // false.
    object->video_ = coder.decodeObjectOfClassForKey<HeronVideoMessageV1>("videoMessage");
    return object;
}

// --- Request ----------------------------------------------------------------

std::shared_ptr<HeronApiReq> HeronApiReq::createWithData(const platform::Data&, int64_t) { return nullptr; }

// Looks nothing up, whatever the numbers; stored requests are found through
// HeronReqMgr::reqFromSeq.
std::shared_ptr<HeronApiReq> HeronApiReq::reqFromSeq(int64_t, int64_t) { return nullptr; }

void HeronApiReq::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInteger(nMessageType_, "nMessageType");
    coder.encodeInteger(nPlatform_, "nPlatform");
    coder.encodeInteger(nSdkVersion_, "nSdkVersion");
    coder.encodeInteger(nSeq_, "nSeq");
    // Keeps a missing array apart from an empty one: none is written as nil, an empty array as an
    // array with no items.
    if (arrMessage) {
        Object::Array items;
        items.reserve(arrMessage->size());
        // Wraps the shared pointers, so the messages are not copied before they are archived.
        for (const auto& message : *arrMessage) items.emplace_back(message);
        coder.encodeObject(Object(std::move(items)), "arrMessage");
    } else {
        coder.encodeObject(Object(), "arrMessage");
    }
    putText(coder, sAppID, "sAppID");
    putText(coder, sDescription, "description");
}

// Of the three factories here, this is the one that yields a request. The nPlatform and nSeq read
// from the archive are the pair HeronReqMgr matches on, and nPlatform also decides whether an
// answer is sent.
std::shared_ptr<HeronApiReq> HeronApiReq::createWithCoder(KeyedUnarchiver& coder) {
    std::shared_ptr<HeronApiReq> object(new HeronApiReq());
    object->nMessageType_ = coder.decodeIntegerForKey("nMessageType");
    object->nPlatform_ = coder.decodeIntegerForKey("nPlatform");
    object->nSdkVersion_ = coder.decodeIntegerForKey("nSdkVersion");
    object->nSeq_ = coder.decodeIntegerForKey("nSeq");
    // The elements are held as base pointers; HeronReqMgr sorts them out later by dynamic cast.
    object->arrMessage = coder.decodeArrayOfObjectsOfClassForKey<HeronBaseMessageObj>("arrMessage");
    object->sAppID = coder.decodeStringForKey("sAppID");
    object->sDescription = coder.decodeStringForKey("description");
    return object;
}

// --- Response ---------------------------------------------------------------

std::shared_ptr<HeronApiResp> HeronApiResp::respFromReq(const std::shared_ptr<platform::Coding>& req) {
    // A null argument fails the cast just like an object of another class, so both are logged and
    // give nullptr.
    auto request = std::dynamic_pointer_cast<HeronApiReq>(req);
    if (!request) {
        OtterApiLog(__FILE__, __LINE__, "HeronApiResp init error: req is not HeronApiReq class or subClass");
        return nullptr;
    }
    std::shared_ptr<HeronApiResp> response(new HeronApiResp());
    // Starts as success; handleOpenURL overwrites it with -1 for a refused request.
    response->nRetCode = 0;
    // The response shares ownership of the request and so keeps it alive;
    // sendRespMessageToHeronApp reads the target platform through it.
    response->objReq = std::move(request);
    return response;
}

void HeronApiResp::encodeWithCoder(KeyedArchiver& coder) const {
    coder.encodeInteger(nRetCode, "nRetCode");
    putText(coder, sRetMsg, "sRetMsg");
    // The whole request goes into the answer, messages and image data included, so it counts
    // towards kHeronMaxRespLength: a request carrying 11 MB of data makes the answer too large
    // even when sRetMsg is empty.
    coder.encodeObject(Object(objReq), "objReq");
}

std::shared_ptr<HeronApiResp> HeronApiResp::createWithCoder(KeyedUnarchiver& coder) {
    std::shared_ptr<HeronApiResp> object(new HeronApiResp());
    object->nRetCode = coder.decodeIntegerForKey("nRetCode");
    object->sRetMsg = coder.decodeStringForKey("sRetMsg");
    // May be null after decoding, so users of objReq must test it, as sendRespMessageToHeronApp
    // does.
    object->objReq = coder.decodeObjectOfClassForKey<HeronApiReq>("objReq");
    return object;
}

}  // namespace otter

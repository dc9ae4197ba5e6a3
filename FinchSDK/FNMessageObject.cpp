/*
 * Checks messages, their image or media content and orders against size and presence limits, and
 * converts messages, media and orders to dictionaries and back. Each dictionary carries the class
 * name of its object under kClassKey, except the one for an image, and the way back starts from
 * that name. Media classes extend their base's work: each calls the base version first and then
 * handles its own fields. Validation and conversion are independent, so an object rebuilt from a
 * dictionary has not been validated. The validate methods answer with the text of the first
 * problem found, or with nothing when the object passes.
 */
#include "FinchSDK/FNMessageObject.h"

#include <functional>
#include <map>
#include <typeinfo>

#include "FinchSDK/FNSDKUtil.h"
#include "FinchSDK/internal/FNTransferDictionary.h"
#include "platform/core/ClassName.h"
#include "platform/core/Text.h"

namespace finch {

using platform::Value;
using namespace finch::transfer;

namespace {

// The limits are inclusive, since the checks use a plain greater-than: 10 * 1024 * 1024 = 10485760
// bytes of image pass and one more byte fails. The thumbnail limit is 32 * 1024 = 32768 bytes.
constexpr size_t kMaxImageBytes = 10485760;
constexpr size_t kMaxThumbnailBytes = 32768;
constexpr size_t kMaxMessageTextWeight = 140;

// The media classes by the name their dictionaries carry: a media
// dictionary maps back to these only.
const std::map<std::string, std::function<std::shared_ptr<FNBaseMediaObject>()>, std::less<>>& mediaClasses() {
    // Built once, on the first call, and shared afterwards. A new media class needs an entry here
    // whose key equals what platform::classNameOf gives for it; without one its objects can be
    // stored but come back as nullptr.
    static const std::map<std::string, std::function<std::shared_ptr<FNBaseMediaObject>()>, std::less<>> classes = {
        {"FNBaseMediaObject", [] { return FNBaseMediaObject::object(); }},
        {"FNWebpageObject", [] { return FNWebpageObject::object(); }},
        {"FNMusicObject", [] { return FNMusicObject::object(); }},
        {"FNVideoObject", [] { return FNVideoObject::object(); }},
    };
    return classes;
}

}  // namespace

// ---------------------------------------------------------------------------
// FNImageObject
// ---------------------------------------------------------------------------

std::shared_ptr<FNImageObject> FNImageObject::object() { return std::make_shared<FNImageObject>(); }

// The image is made from the bytes on each call and not kept, so it follows changes to imageData;
// a caller that needs it repeatedly should hold on to the result.
std::shared_ptr<platform::Image> FNImageObject::image() const {
    if (!imageData) return nullptr;
    return platform::Image::imageWithData(*imageData);
}

std::optional<std::string> FNImageObject::validate() const {
    if (!imageData || imageData->size() > kMaxImageBytes)
        return "消息的图片内容中，图片数据不能为空并且大小不能超过10M";
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Media
// ---------------------------------------------------------------------------

std::shared_ptr<FNBaseMediaObject> FNBaseMediaObject::object() { return std::make_shared<FNBaseMediaObject>(); }

// Serves both as the check of a bare base object and as the first step of the subclasses' checks.
// The ID and title are required, while the description, thumbnail and scheme are only limited in
// size.
std::optional<std::string> FNBaseMediaObject::validate() const {
    // typeid gives the dynamic type, so a subclass that calls up to this method gets past this
    // line and only an object that is exactly the base class is refused.
    if (typeid(*this) == typeid(FNBaseMediaObject)) return "不能直接发送 FNBaseMediaObject 类型的多媒体对象";
    if (!objectID || longerThan(objectID, 255)) return "多媒体对象ID不能为空且长度不能超过255";
    if (!title || longerThan(title, 1024)) return "多媒体内容中标题不能为空且长度不能大于1K";
    if (longerThan(description, 1024)) return "多媒体内容中描述长度不能大于1K";
    if (thumbnailData && thumbnailData->size() > kMaxThumbnailBytes) return "多媒体内容中缩略图大小不能大于32K";
    if (longerThan(scheme, 255)) return "多媒体点击打开第三方应用的scheme长度不能大于255";
    return std::nullopt;
}

// The keys here must stay the same as those in loadFromDictionary, or a field is lost on the round
// trip. The same holds for each subclass's pair.
void FNBaseMediaObject::storeToDictionary(Value::Dictionary& dictionary) const {
    setIfPresent(dictionary, "objectID", objectID);
    setIfPresent(dictionary, "title", title);
    setIfPresent(dictionary, "description", description);
    setIfPresent(dictionary, "thumbnailData", thumbnailData);
    setIfPresent(dictionary, "scheme", scheme);
}

// Each field is assigned whether or not its key is there, so values the object held before do not
// survive a load.
void FNBaseMediaObject::loadFromDictionary(const Value::Dictionary& dictionary) {
    objectID = textForKey(dictionary, "objectID");
    title = textForKey(dictionary, "title");
    description = textForKey(dictionary, "description");
    thumbnailData = dataForKey(dictionary, "thumbnailData");
    scheme = textForKey(dictionary, "scheme");
}

// A null media gives an empty dictionary without a class name, which
// mappedMediaObjectWithDictionary answers with nullptr.
Value::Dictionary FNBaseMediaObject::dictionaryWithMediaObject(const std::shared_ptr<const FNBaseMediaObject>& media) {
    Value::Dictionary dictionary;
    if (!media) return dictionary;
    media->storeToDictionary(dictionary);
    // Written after the fields, so the class name stands even if a subclass were to store
    // something under the same key. It is taken from the object itself, because the pointer's
    // static type is only the base.
    dictionary[kClassKey] = Value(platform::classNameOf(*media));
    return dictionary;
}

// The stored name picks the factory, and the new object then reads its own fields. For example,
// "FNMusicObject" creates a music object, which loads the five base fields and then its four
// addresses. A missing or unlisted name gives nullptr, so the dictionary cannot ask for a class
// outside the table.
std::shared_ptr<FNBaseMediaObject> FNBaseMediaObject::mappedMediaObjectWithDictionary(
    const Value::Dictionary& dictionary) {
    auto name = textForKey(dictionary, kClassKey);
    if (!name) return nullptr;
    auto found = mediaClasses().find(*name);
    if (found == mediaClasses().end()) return nullptr;
    auto media = found->second();
    media->loadFromDictionary(dictionary);
    return media;
}

std::shared_ptr<FNWebpageObject> FNWebpageObject::object() { return std::make_shared<FNWebpageObject>(); }

std::optional<std::string> FNWebpageObject::validate() const {
    // The base's problem is reported first; the web address is looked at only when the common
    // fields pass.
    if (auto error = FNBaseMediaObject::validate()) return error;
    if (!webpageUrl || longerThan(webpageUrl, 255)) return "Webpage多媒体内容的webpageUrl不能为空并且长度不能超过255";
    return std::nullopt;
}

void FNWebpageObject::storeToDictionary(Value::Dictionary& dictionary) const {
    // The base call is what puts the common fields in; without it the title, ID and the rest would
    // be missing from the dictionary.
    FNBaseMediaObject::storeToDictionary(dictionary);
    setIfPresent(dictionary, "webpageUrl", webpageUrl);
}

void FNWebpageObject::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseMediaObject::loadFromDictionary(dictionary);
    webpageUrl = textForKey(dictionary, "webpageUrl");
}

std::shared_ptr<FNMusicObject> FNMusicObject::object() { return std::make_shared<FNMusicObject>(); }

// Only musicUrl is tested for presence; the other three addresses are tested for length alone.
// Each may have a length of up to 255.
std::optional<std::string> FNMusicObject::validate() const {
    if (auto error = FNBaseMediaObject::validate()) return error;
    if (!musicUrl || longerThan(musicUrl, 255)) return "Music多媒体内容的musicUrl不能为空并且长度不能超过255";
    if (longerThan(musicLowBandUrl, 255)) return "Music多媒体内容的musicLowBandUrl长度不能超过255";
    if (longerThan(musicStreamUrl, 255)) return "Music多媒体内容的musicStreamUrl长度不能超过255";
    if (longerThan(musicLowBandStreamUrl, 255)) return "Music多媒体内容的musicLowBandStreamUrl长度不能超过255";
    return std::nullopt;
}

void FNMusicObject::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseMediaObject::storeToDictionary(dictionary);
    setIfPresent(dictionary, "musicUrl", musicUrl);
    setIfPresent(dictionary, "musicLowBandUrl", musicLowBandUrl);
    setIfPresent(dictionary, "musicStreamUrl", musicStreamUrl);
    setIfPresent(dictionary, "musicLowBandStreamUrl", musicLowBandStreamUrl);
}

// Restores the common fields through the base and then the four addresses, under the keys
// storeToDictionary uses.
void FNMusicObject::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseMediaObject::loadFromDictionary(dictionary);
    musicUrl = textForKey(dictionary, "musicUrl");
    musicLowBandUrl = textForKey(dictionary, "musicLowBandUrl");
    musicStreamUrl = textForKey(dictionary, "musicStreamUrl");
    musicLowBandStreamUrl = textForKey(dictionary, "musicLowBandStreamUrl");
}

std::shared_ptr<FNVideoObject> FNVideoObject::object() { return std::make_shared<FNVideoObject>(); }

// Follows the same pattern as the music check: videoUrl must be there, and the low-band and stream
// addresses are limited in length only.
std::optional<std::string> FNVideoObject::validate() const {
    if (auto error = FNBaseMediaObject::validate()) return error;
    if (!videoUrl || longerThan(videoUrl, 255)) return "Video多媒体内容的videoUrl不能为空并且长度不能超过255";
    if (longerThan(videoLowBandUrl, 255)) return "Video多媒体内容的videoLowBandUrl长度不能超过255";
    if (longerThan(videoStreamUrl, 255)) return "Video多媒体内容的videoStreamUrl长度不能超过255";
    if (longerThan(videoLowBandStreamUrl, 255)) return "Video多媒体内容的videoLowBandStreamUrl长度不能超过255";
    return std::nullopt;
}

// The video keys differ from the music keys, so the class name stored beside them decides which of
// the two sets is read back.
void FNVideoObject::storeToDictionary(Value::Dictionary& dictionary) const {
    FNBaseMediaObject::storeToDictionary(dictionary);
    setIfPresent(dictionary, "videoUrl", videoUrl);
    setIfPresent(dictionary, "videoLowBandUrl", videoLowBandUrl);
    setIfPresent(dictionary, "videoStreamUrl", videoStreamUrl);
    setIfPresent(dictionary, "videoLowBandStreamUrl", videoLowBandStreamUrl);
}

void FNVideoObject::loadFromDictionary(const Value::Dictionary& dictionary) {
    FNBaseMediaObject::loadFromDictionary(dictionary);
    videoUrl = textForKey(dictionary, "videoUrl");
    videoLowBandUrl = textForKey(dictionary, "videoLowBandUrl");
    videoStreamUrl = textForKey(dictionary, "videoStreamUrl");
    videoLowBandStreamUrl = textForKey(dictionary, "videoLowBandStreamUrl");
}

// ---------------------------------------------------------------------------
// FNMessageObject
// ---------------------------------------------------------------------------

std::shared_ptr<FNMessageObject> FNMessageObject::message() { return std::make_shared<FNMessageObject>(); }

// The cheap checks on the message's shape come first, then the content's own check. What passes is
// text alone, or one image or one media object, each with or without text.
std::optional<std::string> FNMessageObject::validate() const {
    if (!text && !imageObject && !mediaObject) return "消息中文本内容、图片内容和多媒体内容必须至少有一项不能为空";
    if (imageObject && mediaObject) return "消息中图片内容和多媒体内容不能共存";
    // The limit applies to the weight fn_wordCount gives, not to the byte length of the string. A
    // weight of exactly 140 passes and 141 fails.
    if (text && fn_wordCount(*text) > int64_t(kMaxMessageTextWeight)) return "消息文本内容长度必须小于140个汉字";
    // At most one of the two nested checks runs, because a message with both an image and a media
    // object has already been refused.
    if (imageObject) {
        if (auto error = imageObject->validate()) return error;
    }
    if (mediaObject) {
        if (auto error = mediaObject->validate()) return error;
    }
    return std::nullopt;
}

// The image and media become nested dictionaries, and only the media one carries a class name of
// its own, since an image has a single possible class. A null message gives an empty dictionary,
// which messageWithDictionary refuses.
Value::Dictionary FNMessageObject::dictionaryWithMessage(const std::shared_ptr<const FNMessageObject>& message) {
    Value::Dictionary dictionary;
    if (!message) return dictionary;
    setIfPresent(dictionary, "text", message->text);
    if (message->imageObject) dictionary["imageObject"] = Value(dictionaryWithImageObject(message->imageObject));
    if (message->mediaObject)
        dictionary["mediaObject"] = Value(FNBaseMediaObject::dictionaryWithMediaObject(message->mediaObject));
    dictionary[kClassKey] = Value("FNMessageObject");
    return dictionary;
}

std::shared_ptr<FNMessageObject> FNMessageObject::messageWithDictionary(const Value::Dictionary& dictionary) {
    // An absent class name also differs from the literal, since an empty optional never equals a
    // value, so this one test covers both a missing and a foreign name.
    if (textForKey(dictionary, kClassKey) != "FNMessageObject") return nullptr;
    auto text = textForKey(dictionary, "text");
    const Value::Dictionary* image = dictionaryForKey(dictionary, "imageObject");
    const Value::Dictionary* media = dictionaryForKey(dictionary, "mediaObject");
    // This tests whether the entries are there, not whether they can be mapped. A media entry with
    // an unlisted class name gets past it and leaves mediaObject null, so call validate on the
    // result before relying on its content.
    if (!text && !image && !media) return nullptr;
    auto message = FNMessageObject::message();
    // The text is moved only after the test above has read it; the nested dictionaries are read
    // while the caller's dictionary is still alive.
    message->text = std::move(text);
    if (image) message->imageObject = imageObjectWithDictionary(*image);
    if (media) message->mediaObject = FNBaseMediaObject::mappedMediaObjectWithDictionary(*media);
    return message;
}

// A null image gives an empty dictionary, as does one without data; imageObjectWithDictionary
// needs the data entry to build an image.
Value::Dictionary FNMessageObject::dictionaryWithImageObject(const std::shared_ptr<const FNImageObject>& image) {
    Value::Dictionary dictionary;
    if (image) setIfPresent(dictionary, "imageData", image->imageData);
    return dictionary;
}

std::shared_ptr<FNImageObject> FNMessageObject::imageObjectWithDictionary(const Value::Dictionary& dictionary) {
    auto data = dataForKey(dictionary, "imageData");
    // Without data no image object is made, so the message ends up with a null imageObject rather
    // than a hollow one.
    if (!data) return nullptr;
    auto image = FNImageObject::object();
    image->imageData = std::move(data);
    return image;
}

// ---------------------------------------------------------------------------
// FNOrderObject
// ---------------------------------------------------------------------------

std::shared_ptr<FNOrderObject> FNOrderObject::order() { return std::make_shared<FNOrderObject>(); }

// Only the presence of the order string is checked; its content and length are left to whoever
// consumes it.
std::optional<std::string> FNOrderObject::validate() const {
    if (!orderString) return "必须传递订单参数串";
    return std::nullopt;
}

// An order without its string still gets the class name, yet orderWithDictionary turns such a
// dictionary down, so run validate before storing.
Value::Dictionary FNOrderObject::dictionaryWithOrder(const std::shared_ptr<const FNOrderObject>& order) {
    Value::Dictionary dictionary;
    if (!order) return dictionary;
    setIfPresent(dictionary, "orderString", order->orderString);
    dictionary[kClassKey] = Value("FNOrderObject");
    return dictionary;
}

// Both the class name and the order string must be there, so an order returned from here passes
// validate as it stands.
std::shared_ptr<FNOrderObject> FNOrderObject::orderWithDictionary(const Value::Dictionary& dictionary) {
    if (textForKey(dictionary, kClassKey) != "FNOrderObject") return nullptr;
    auto orderString = textForKey(dictionary, "orderString");
    if (!orderString) return nullptr;
    auto order = FNOrderObject::order();
    order->orderString = std::move(orderString);
    return order;
}

}  // namespace finch

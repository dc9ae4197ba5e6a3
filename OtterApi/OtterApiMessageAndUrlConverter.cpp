/*
 * Translates both ways between messages and the URLs exchanged with the Otter app. Outgoing, the
 * text lengths are checked, a table picks a converter by the object's runtime type, the converter
 * validates its object and fills a query map, and an assembler adds scheme, host and path. The
 * converters hand binary content to the shared datastore instead of the URL; the same store
 * supplies callback scheme, app name and user ids, so these appear only if registered beforehand.
 * Incoming, host and path choose the message type, and "file_type" selects the object to rebuild,
 * with large data read back from the datastore.
 */
#include "OtterApi/OtterApiMessageAndUrlConverter.h"

#include <span>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterOpenApiUtility.h"
#include "OtterApi/internal/OtterApiAttachedObject.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterApiMessageLimits.h"
#include "OtterApi/internal/OtterApiURLDecoder.h"
#include "OtterApi/internal/OtterApiURLEncoder.h"
#include "OtterApi/internal/OtterApiUtil.h"
#include "OtterApi/internal/OtterBase64.h"
#include "OtterApi/internal/OtterWebViewKit.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/core/Value.h"

// A refusal: one line in the messaging log, then no URL.
#define OTTER_PARAM_ERROR(text)                      \
    do {                                             \
        OtterApiLog(__FILE__, __LINE__, "%s", text); \
        return nullptr;                              \
    } while (0)

namespace otter {
namespace {

using Converter = OtterApiMessageAndUrlConverter;
using QueryItem = Converter::QueryItem;

constexpr size_t kMiB = 1048576;
// 5,242,880 bytes, applied to an object's main data and to a common content picture; preview
// images have the smaller limit below.
constexpr size_t kMaxDataSize = 5 * kMiB;
constexpr size_t kMaxPreviewImageDataSize = kMiB;
// Counted in UTF-16 units, not bytes, and before Base64 makes the text longer.
constexpr size_t kMaxTextLength = 1536;

// Shown by the Otter app on its way back to an app that has no display name.
constexpr const char* kDefaultBackTitle = "返回";

// Large-data dictionary keys.
constexpr const char* kLargeDataPreviewImage = "previewimagedata";
// The same name is also a query key, where it carries the Base64 text of a text share; here it
// names bytes in the large-data dictionary.
constexpr const char* kLargeDataFile = "file_data";
constexpr const char* kLargeDataImageList = "image_data_list";

// UTF-16 length, 0 for none.
size_t length(const OptionalText& text) { return text ? platform::utf16Length(*text) : 0; }

// Data of exactly the limit passes, and absent data is never too large, so callers that need data
// must test for it separately.
bool isLarger(const OptionalData& data, size_t limit) { return data && data->size() > limit; }

// Texts and bytes travel as the SDK's own Base64.
std::string base64(std::span<const uint8_t> bytes) { return OtterBase64Encode(bytes).value_or(std::string()); }
std::string base64(std::string_view text) {
    return base64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The pairs every file-like share starts with.
QueryItem fileQuery(const char* fileType, bool onPasteboard) {
    // The "objectlocation" pair only announces where the content is; the converter itself must
    // still hand the bytes over with setPasteBoardPrevImageData.
    QueryItem query{{"src_type", "app"}, {"version", "1"}, {"callback_type", "scheme"}, {"file_type", fileType}};
    if (onPasteboard) query["objectlocation"] = "pasteboard";
    return query;
}

// "callback_name": the scheme on which the Otter app answers.
bool addCallbackName(QueryItem& query) {
    // The result tells whether a scheme was there. The file-like shares ignore it, as their query
    // already holds "callback_type"; addCallbackWhenRegistered uses it to decide on further pairs.
    const auto scheme = datastore()->scheme;
    if (!isSet(scheme)) return false;
    query["callback_name"] = *scheme;
    return true;
}

// The Otter app reads everything but a few keys raw, after splitting the
// query at every "&": a raw value holding "&" would end early and smuggle in
// pairs of its own. Texts the Otter app shows travel as Base64 and never
// hold one.
URLRef assemble(const char* scheme, const char* host, const char* path, const QueryItem& query) {
    // Each value is checked before anything is built, so one bad value refuses the whole URL. An
    // app info of "a=1&b=2" in a pay request, for example, yields nullptr and a log line with the
    // key "app_info" but not the value.
    for (const auto& [key, value] : query) {
        if (value.find('&') != std::string::npos) {
            OtterApiLog(__FILE__, __LINE__, "param error: %s holds \"&\"", key.c_str());
            return nullptr;
        }
    }
    return OtterApiURLEncoder::urlWithScheme(scheme, host, path, query);
}

// The checks shared by extend, image and file objects, with the text their
// "nil" and "too big" refusals log.
template <class Object>
bool dataObjectPasses(const Object& object, const char* nilText, const char* tooBigText) {
    // The checks stop at the first failure, so one refusal logs one line. The preview image is
    // optional and is tested for size alone.
    if (!isSet(object.data)) {
        OtterApiLog(__FILE__, __LINE__, "%s", nilText);
        return false;
    }
    if (isLarger(object.data, kMaxDataSize)) {
        OtterApiLog(__FILE__, __LINE__, "%s", tooBigText);
        return false;
    }
    if (isLarger(object.previewImageData, kMaxPreviewImageDataSize)) {
        OtterApiLog(__FILE__, __LINE__, "%s", "param error: preview image data is too big");
        return false;
    }
    return true;
}

// Extend, image and file objects: the query, their large data and the share.
URLRef dataObjectURL(const OtterApiExtendObject& object, QueryItem query, uint64_t type) {
    // The result is ignored on purpose of the format: without a scheme the share still goes out,
    // just without "callback_name".
    addCallbackName(query);
    Converter::setTitle(object.title, object.description, datastore()->appName, query);
    // The bytes go to the datastore here and do not pass through the query, which holds short
    // texts only.
    Converter::setPasteBoardPrevImageData(object.previewImageData, object.data, object.imageDataArray);
    return Converter::urlWithQueryItem(query, type);
}

// "file_type" of a link by its target content type.
const char* linkFileType(int32_t targetContentType) {
    static constexpr const char* kTypes[] = {"url", "audio", "video", "news"};
    // The bounds test keeps the index inside the table: 0 gives "url" and 3 gives "news", while -1
    // or 4 gives "unknown". A new content type needs both a table entry and a higher bound.
    if (targetContentType < 0 || targetContentType > 3) return "unknown";
    return kTypes[targetContentType];
}

// Both chat kinds: "wpa" with an Otter number, "group" with a group id.
URLRef chatURL(const char* chatType, const std::string& uin, const OtterApiObject& object, uint64_t type) {
    QueryItem query{{"chat_type", chatType}, {"src_type", "app"}, {"version", "1"}, {"uin", uin}};
    // Both callback pairs depend on the scheme, so an app without one can open a chat but asks for
    // no way back.
    if (isSet(datastore()->scheme)) {
        query["callback_type"] = "scheme";
        addCallbackName(query);
    }
    auto displayName = HrApiTool::getAppDisplayName();
    // The name is written in every case, with the default text standing in when the app has no
    // display name.
    query["thirdAppDisplayName"] = base64(isSet(displayName) ? *displayName : kDefaultBackTitle);
    // The overload without an app name matters here: the other one would replace the
    // "thirdAppDisplayName" just set with the datastore's app name when there is one.
    Converter::setTitle(object.title, object.description, query);
    return Converter::urlWithQueryItemForWPA(query, type);
}

// Game binding and add friend call the app back only when it has a scheme.
void addCallbackWhenRegistered(QueryItem& query) {
    // Without a scheme none of the four callback pairs is written, "src_type" and "version"
    // included.
    if (!addCallbackName(query)) return;
    query["callback_type"] = "scheme";
    query["src_type"] = "app";
    query["version"] = "1";
}

// --- Choosing the conversion ---------------------------------------------------

template <class T>
bool matchesExactly(const OtterApiObject& object) {
    // Compares the runtime type exactly, so a subclass does not match its base. Image, file and
    // group tribe image objects all pass as extend objects in dataObjectURL; a looser test in the
    // extend row would catch them first and send them as "file".
    return typeid(object) == typeid(T);
}

// Accepts subclasses too. The URL object's row uses it so that audio, video and other link objects
// share one converter, which tells them apart by content type and by cast.
template <class T>
bool matchesKindOf(const OtterApiObject& object) {
    return dynamic_cast<const T*>(&object) != nullptr;
}

// Wraps a typed converter in the common signature the table needs. The static cast checks nothing
// and relies on the row's own test having established the type, so both columns of a row must name
// the same class.
template <class T, URLRef (*Convert)(const std::shared_ptr<T>&, uint64_t)>
URLRef convertAs(const std::shared_ptr<OtterApiObject>& object, uint64_t type) {
    return Convert(std::static_pointer_cast<T>(object), type);
}

// One row of the table that ties a type test to its converter. An object type without a row makes
// urlWithMessage return nullptr with no log line, so a new type has to be added there.
struct Conversion {
    bool (*matches)(const OtterApiObject&);
    URLRef (*convert)(const std::shared_ptr<OtterApiObject>&, uint64_t);
};

// Tested in this order; the first match converts.
const Conversion kConversions[] = {
    {matchesExactly<OtterApiTextObject>, convertAs<OtterApiTextObject, &Converter::urlWithTextObject>},
    {matchesExactly<OtterApiExtendObject>, convertAs<OtterApiExtendObject, &Converter::urlWithExtendObject>},
    {matchesExactly<OtterApiImageObject>, convertAs<OtterApiImageObject, &Converter::urlWithImageObject>},
    {matchesExactly<OtterApiWebImageObject>, convertAs<OtterApiWebImageObject, &Converter::urlWithWebImageObject>},
    {matchesKindOf<OtterApiURLObject>, convertAs<OtterApiURLObject, &Converter::urlWithURLObject>},
    {matchesExactly<OtterApiCommonContentObject>,
     convertAs<OtterApiCommonContentObject, &Converter::urlWithCommonContentObject>},
    {matchesExactly<OtterApiPayObject>, convertAs<OtterApiPayObject, &Converter::urlWithPayObject>},
    {matchesExactly<OtterApiWPAObject>, convertAs<OtterApiWPAObject, &Converter::urlWithWPAObject>},
    {matchesExactly<OtterApiGroupChatObject>, convertAs<OtterApiGroupChatObject, &Converter::urlWithGroupChatObject>},
    {matchesExactly<OtterApiFileObject>, convertAs<OtterApiFileObject, &Converter::urlWithFileObject>},
    {matchesExactly<OtterApiAddFriendObject>, convertAs<OtterApiAddFriendObject, &Converter::urlWithAddFriendObject>},
    {matchesExactly<OtterApiGameConsortiumBindingGroupObject>,
     convertAs<OtterApiGameConsortiumBindingGroupObject, &Converter::urlWithApiGameConsortiumBindingGroupObject>},
    {matchesExactly<OtterApiGroupTribeImageObject>,
     convertAs<OtterApiGroupTribeImageObject, &Converter::urlWithGroupTribeImageObject>},
};

// --- Reading incoming URLs -----------------------------------------------------

using Pairs = std::map<std::string, std::string>;

// A Base64 value of the query as text. The query is split raw, so a value
// whose "+", "/" or "=" was percent-escaped on its way still holds the escape;
// Base64 never holds "%" itself, so undoing escapes first reads what was sent.
// nullopt when the key is absent or the value does not decode.
OptionalText decodedText(const Pairs& pairs, std::string_view key) {
    // For example, a value that arrived as "YWI%3D" is first turned back into "YWI=" and only then
    // decoded as Base64. A broken escape gives nullopt, the same as an absent key.
    const std::string* value = queryValue(pairs, key);
    if (!value) return std::nullopt;
    auto unescaped = platform::percentDecode(*value);
    if (!unescaped) return std::nullopt;
    return OtterOpenApiUtility::UTF8StringWithBase64String(*unescaped);
}

// What a "/view" request shows, and where its binary content comes from.
struct ViewContent {
    OptionalText title;
    OptionalText description;
    URLRef url;
    OptionalText text;  // the query's "file_data", for text
    // Left empty for text requests, for which getObjectByUrl does not ask the datastore.
    std::optional<platform::Value::Dictionary> largeData;

    // A missing dictionary, a missing key and an entry that is not data all give nullopt, so the
    // builders need not tell them apart. The bytes are copied out.
    OptionalData largeDataBytes(const char* key) const {
        if (!largeData) return std::nullopt;
        auto it = largeData->find(key);
        if (it == largeData->end() || !it->second.isData()) return std::nullopt;
        return *it->second.asData();
    }
};

// Serves the image and extend objects, whose factories take the same four arguments. Missing bytes
// are passed on as nullopt and left to the factory.
template <class T>
std::shared_ptr<OtterApiObject> dataObjectFromView(const ViewContent& c) {
    return T::objectWithData(c.largeDataBytes(kLargeDataFile), c.largeDataBytes(kLargeDataPreviewImage), c.title,
                             c.description);
}

// Serves audio, video and news. The address comes from the query and only the preview bytes come
// from the large data.
template <class T>
std::shared_ptr<OtterApiObject> linkObjectFromView(const ViewContent& c) {
    return T::objectWithURL(c.url, c.title, c.description, c.largeDataBytes(kLargeDataPreviewImage));
}

// The factory takes the text alone, so title and description are set afterwards.
std::shared_ptr<OtterApiObject> textObjectFromView(const ViewContent& c) {
    auto object = OtterApiTextObject::objectWithText(c.text);
    object->title = c.title;
    object->description = c.description;
    return object;
}

// Kept apart from the template above because this factory is called with a fifth argument.
std::shared_ptr<OtterApiObject> plainLinkObject(const ViewContent& c) {
    return OtterApiURLObject::objectWithURL(c.url, c.title, c.description, c.largeDataBytes(kLargeDataPreviewImage),
                                            0);
}

// Laid-out content: the large-data dictionary itself holds its entries; the
// form this app sends (the entries as a keyed archive under "file_data") is
// read as well.
std::shared_ptr<OtterApiObject> commonContentObject(const ViewContent& c) {
    if (!c.largeData) return nullptr;
    // The direct form is tried first; the archive is opened only when the factory makes no object
    // from the dictionary as it stands.
    auto object = OtterApiCommonContentObject::objectWithDictionary(*c.largeData);
    if (!object) {
        if (auto archive = c.largeDataBytes(kLargeDataFile)) {
            // Data that does not unarchive, or that holds something other than a dictionary,
            // leaves the object null and ends in the nullptr below.
            auto entries = platform::KeyedUnarchiver::unarchivedValue(*archive);
            if (entries && entries->isDictionary())
                object = OtterApiCommonContentObject::objectWithDictionary(*entries->asDictionary());
        }
    }
    if (!object) return nullptr;
    object->title = c.title;
    object->description = c.description;
    return object;
}

// Pairs an incoming "file_type" with the function that builds its object; the shared signature
// lets getObjectByUrl treat all kinds alike.
struct ViewKind {
    std::string_view fileType;
    std::shared_ptr<OtterApiObject> (*make)(const ViewContent&);
};

// Names are compared exactly, and two of them, "img" and "image", lead to the same object. The
// outgoing "localFile" has no row, so a view request with that type yields no object.
const ViewKind kViewKinds[] = {
    {"text", textObjectFromView},
    {"img", dataObjectFromView<OtterApiImageObject>},
    {"image", dataObjectFromView<OtterApiImageObject>},
    {"file", dataObjectFromView<OtterApiExtendObject>},
    {"audio", linkObjectFromView<OtterApiAudioObject>},
    {"video", linkObjectFromView<OtterApiVideoObject>},
    {"news", linkObjectFromView<OtterApiNewsObject>},
    {"url", plainLinkObject},
    {"common", commonContentObject},
};

// Pairs a URL host with the reader of its message; messageWithUrlNoClipboard calls the reader only
// once host and query are known to be present.
struct HostHandler {
    std::string_view host;
    std::shared_ptr<OtterApiMessage> (*handle)(const std::shared_ptr<OtterApiURLDecoder>&);
};

const HostHandler kHostHandlers[] = {
    {"request_from_otter", &Converter::messageWithRequestFromOtter},
    {"response_from_otter", &Converter::messageWithResponseFromOtter},
};

}  // namespace

// --- Message to URL ------------------------------------------------------------

URLRef OtterApiMessageAndUrlConverter::urlWithMessage(const std::shared_ptr<OtterApiMessage>& message) {
    // No message is refused silently, while a message without an object leaves a log line.
    if (!message) return nullptr;
    const auto& object = message->object;
    if (!object) OTTER_PARAM_ERROR("param error: object is nil");

    // Lengths are in UTF-16 units and a missing text counts as 0. A type 8 message without a title
    // therefore falls below the minimum and is refused, whereas for other types the title may be
    // missing as far as this method is concerned.
    const size_t titleLength = length(object->title);
    const size_t descriptionLength = length(object->description);
    if (message->type == 8) {
        // Group tribe messages have a minimum as well as a maximum for both texts, and these
        // refusals are not logged.
        if (titleLength < kOtterApiGroupTribeTitleMin || titleLength > kOtterApiGroupTribeTitleMax) return nullptr;
        if (descriptionLength < kOtterApiGroupTribeDescriptionMin ||
            descriptionLength > kOtterApiGroupTribeDescriptionMax)
            return nullptr;
    } else {
        if (titleLength > kOtterApiMaxTitleLength) OTTER_PARAM_ERROR("param error: title is too long");
        if (descriptionLength > kOtterApiMaxDescriptionLength)
            OTTER_PARAM_ERROR("param error: description is too long");
    }

    // The converter receives the message type only to pass it on to its assembler, where it
    // becomes a query pair.
    for (const Conversion& conversion : kConversions)
        if (conversion.matches(*object)) return conversion.convert(object, message->type);
    return nullptr;
}

URLRef OtterApiMessageAndUrlConverter::urlWithTextObject(const std::shared_ptr<OtterApiTextObject>& object,
                                                         uint64_t type) {
    if (!object) return nullptr;
    // An unset text and one over the limit are refused; 1,536 units still pass.
    if (!isSet(object->text)) OTTER_PARAM_ERROR("param error: text is nil");
    if (length(object->text) > kMaxTextLength) OTTER_PARAM_ERROR("param error: text is too long");

    QueryItem query = fileQuery("text", false);
    // Text travels inside the URL itself, which is why the query was started without the
    // pasteboard pair and no large data is set.
    query["file_data"] = base64(*object->text);
    addCallbackName(query);
    setTitle(object->title, object->description, datastore()->appName, query);
    return urlWithQueryItem(query, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithExtendObject(const std::shared_ptr<OtterApiExtendObject>& object,
                                                           uint64_t type) {
    if (!object) return nullptr;
    // The helper has already logged the reason, so the refusal is returned without a second line.
    if (!dataObjectPasses(*object, "param error: data is nil", "param error: data is too big")) return nullptr;
    return dataObjectURL(*object, fileQuery("file", true), type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithImageObject(const std::shared_ptr<OtterApiImageObject>& object,
                                                          uint64_t type) {
    if (!object) return nullptr;
    if (!dataObjectPasses(*object, "param error: image data is nil", "param error: image data is too big"))
        return nullptr;
    // From here on an image takes the same path as an extend object; "img" in place of "file" is
    // what sets its URL apart.
    return dataObjectURL(*object, fileQuery("img", true), type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithWebImageObject(const std::shared_ptr<OtterApiWebImageObject>& object,
                                                             uint64_t type) {
    if (!object) return nullptr;
    // The address is required because no image bytes are taken from this object. Both a missing
    // URL and one with empty text are refused.
    if (!object->previewImageURL || object->previewImageURL->absoluteString().empty())
        OTTER_PARAM_ERROR("param error: preview image url is nil");

    QueryItem query = fileQuery("img", true);
    addCallbackName(query);
    setTitle(object->title, object->description, datastore()->appName, query);
    // The address of the image is the share's whole content; it travels as
    // the links' preview address does.
    setURL(object->previewImageURL, "previewimageUrl", query);
    return urlWithQueryItem(query, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithGroupTribeImageObject(
    const std::shared_ptr<OtterApiGroupTribeImageObject>& object, uint64_t type) {
    if (!object) return nullptr;
    // Only the sizes are checked here, not dataObjectPasses as for other images, so a group tribe
    // image without data is let through.
    if (isLarger(object->data, kMaxDataSize)) OTTER_PARAM_ERROR("param error: image data is too big");
    if (isLarger(object->previewImageData, kMaxPreviewImageDataSize))
        OTTER_PARAM_ERROR("param error: preview image data is too big");
    // A group id is a positive number (read as the platform reads a number
    // from text: leading digits, 0 when there are none).
    if (object->bid && platform::Value(*object->bid).integerValue() <= 0) return nullptr;

    // By now a given group id has been read as a number above 0: "12a" counts as 12 and passes,
    // while "abc" counts as 0 and was refused without a log line.
    QueryItem query = fileQuery("img", true);
    // Group id and name are optional, each adding its pair only when set. Both are Base64, so an
    // "&" in a group's name does not trip the check in assemble.
    if (isSet(object->bid)) query["groupTribe_bid"] = base64(*object->bid);
    if (isSet(object->bname)) query["groupTribe_name"] = base64(*object->bname);
    return dataObjectURL(*object, std::move(query), type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithFileObject(const std::shared_ptr<OtterApiFileObject>& object,
                                                         uint64_t type) {
    if (!object) return nullptr;
    if (!dataObjectPasses(*object, "param error: image data is nil", "param error: image data is too big"))
        return nullptr;
    QueryItem query = fileQuery("localFile", true);
    // The name travels raw, unlike title and description. A file called "a&b.txt" is therefore
    // refused later in assemble, after its bytes were handed to the datastore.
    if (isSet(object->fileName)) query["fileName"] = *object->fileName;
    return dataObjectURL(*object, std::move(query), type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithURLObject(const std::shared_ptr<OtterApiURLObject>& object,
                                                        uint64_t type) {
    if (!object) return nullptr;
    if (isLarger(object->previewImageData, kMaxPreviewImageDataSize))
        OTTER_PARAM_ERROR("param error: preview image data is too big");
    // Control flag 8 marks a share without a title.
    if (!isSet(object->title) && object->cflag != 8) OTTER_PARAM_ERROR("param error: title is nil");
    // The address is measured as plain text, before Base64 lengthens it, and a missing URL is
    // refused by the same test as an unset address.
    const auto urlText = smartURLString(object->url);
    if (!isSet(urlText)) OTTER_PARAM_ERROR("param error: url is nil");
    if (length(urlText) > kOtterApiMaxURLLength) OTTER_PARAM_ERROR("param error: url is too long");

    // The content type picks the "file_type", so the object's field, not its class, decides
    // between "url", "audio", "video" and "news".
    QueryItem query = fileQuery(linkFileType(object->targetContentType), true);
    query["url"] = base64(*urlText);
    addCallbackName(query);
    setTitle(object->title, object->description, datastore()->appName, query);
    // A preview address and preview bytes do not exclude each other: the address goes into the
    // query, the bytes into the large data below.
    setURL(object->previewImageURL, "previewimageUrl", query);
    if (auto audio = std::dynamic_pointer_cast<OtterApiAudioObject>(object))
        setURL(audio->flashURL, "flashurl", query);
    else if (auto video = std::dynamic_pointer_cast<OtterApiVideoObject>(object))
        setURL(video->flashURL, "flashurl", query);
    // Called even without preview bytes, in which case the datastore receives an empty dictionary.
    setPasteBoardPrevImageData(object->previewImageData, std::nullopt, std::nullopt);
    return urlWithQueryItem(query, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithCommonContentObject(
    const std::shared_ptr<OtterApiCommonContentObject>& object, uint64_t type) {
    if (!object) return nullptr;
    const auto& texts = object->textArray;
    const auto& pictures = object->pictureDataArray;
    // An absent list and an empty one count the same. A text or a picture is enough, but the
    // preview image is required in either case.
    const bool noContent = (!texts || texts->empty()) && (!pictures || pictures->empty());
    if (!isSet(object->previewImageData) || noContent) OTTER_PARAM_ERROR("param error: image data is nil");
    if (isLarger(object->previewImageData, kMaxPreviewImageDataSize))
        OTTER_PARAM_ERROR("param error: preview image data is too big");
    // Refused without a log line: more than one text or picture, or one that
    // is too long or too big.
    if (length(object->title) > kOtterApiMaxTitleLength) return nullptr;
    // With the test above this means one text, one picture, or one of each.
    if (texts && texts->size() > 1) return nullptr;
    if (pictures && pictures->size() > 1) return nullptr;
    // Entries that are not strings are passed over by the length test, and entries that are not
    // data by the size test on pictures.
    if (texts)
        for (const auto& text : *texts)
            if (text.isString() && platform::utf16Length(*text.asString()) > kMaxTextLength) return nullptr;
    if (pictures)
        for (const auto& picture : *pictures)
            if (picture.isData() && picture.asData()->size() > kMaxDataSize) return nullptr;

    QueryItem query = fileQuery("common", true);
    addCallbackName(query);
    setTitle(object->title, object->description, datastore()->appName, query);
    // The object's whole dictionary is archived into a single block of bytes and stored under the
    // file key, the form commonContentObject unpacks on the reading side.
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(object->toDictionary()));
    setPasteBoardPrevImageData(std::nullopt, archive, std::nullopt);
    return urlWithQueryItem(query, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithPayObject(const std::shared_ptr<OtterApiPayObject>& object,
                                                        uint64_t type) {
    if (!object) return nullptr;
    // Order number and app info are both mandatory, and each has its own log text so that the log
    // shows which one was missing.
    if (!isSet(object->OrderNo)) OTTER_PARAM_ERROR("param error: PayID is nil");
    if (!isSet(object->AppInfo)) OTTER_PARAM_ERROR("param error: PayAppInfo is nil");

    // Both values go in raw, so an "&" in either one makes assemble refuse the request. Nothing
    // here uses the large data.
    QueryItem query{{"src_type", "app"},
                    {"version", "1"},
                    {"callback_type", "scheme"},
                    {"order_no", *object->OrderNo},
                    {"app_info", *object->AppInfo}};
    // Without a registered scheme the query still says "callback_type" but has no "callback_name".
    addCallbackName(query);
    setTitle(object->title, object->description, datastore()->appName, query);
    return urlWithQueryItemForPay(query, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithWPAObject(const std::shared_ptr<OtterApiWPAObject>& object,
                                                        uint64_t type) {
    if (!object) return nullptr;
    if (!isSet(object->uin)) OTTER_PARAM_ERROR("param error: uin is nil");
    // The number goes in raw, and chatURL adds the app's name and the callback pairs.
    return chatURL("wpa", *object->uin, *object, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithGroupChatObject(const std::shared_ptr<OtterApiGroupChatObject>& object,
                                                              uint64_t type) {
    if (!object) return nullptr;
    // The group id takes the place of the number and ends up under the same "uin" key; "chat_type"
    // tells the two apart.
    if (!isSet(object->groupID)) OTTER_PARAM_ERROR("param error: groupID is nil");
    return chatURL("group", *object->groupID, *object, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithApiGameConsortiumBindingGroupObject(
    const std::shared_ptr<OtterApiGameConsortiumBindingGroupObject>& object, uint64_t type) {
    if (!object) return nullptr;
    const auto store = datastore();
    // Nothing is mandatory here: each value adds its pair only when set, so even an object with no
    // fields set gives a query and not a refusal.
    QueryItem query;
    if (isSet(store->openId)) query["openId"] = *store->openId;
    if (isSet(store->appId)) query["appid"] = *store->appId;
    // Signature, union id and zone id are written raw, as are the two ids from the datastore; an
    // "&" in one of them means no URL.
    if (isSet(object->signature)) query["signature"] = *object->signature;
    if (isSet(object->unionid)) query["unionid"] = *object->unionid;
    if (isSet(object->zoneID)) query["zoneid"] = *object->zoneID;
    const OptionalText displayName =
        isSet(object->appDisplayName) ? object->appDisplayName : HrApiTool::getAppDisplayName();
    // The object's own name wins over the app's. When neither is set the pair is left out, unlike
    // in chatURL, which falls back to a default.
    if (isSet(displayName)) query["displayName"] = base64(*displayName);
    addCallbackWhenRegistered(query);
    setTitle(object->title, object->description, query);
    return urlWithQueryItemForGameBindingGroup(query, type);
}

URLRef OtterApiMessageAndUrlConverter::urlWithAddFriendObject(const std::shared_ptr<OtterApiAddFriendObject>& object,
                                                              uint64_t type) {
    if (!object) return nullptr;
    // The open id of the person to add is the one required value; the user's own open id, taken
    // from the datastore below, is optional.
    if (!isSet(object->openID)) OTTER_PARAM_ERROR("urlWithAddFriendObject param error: openID is nil");

    QueryItem query{{"addfriend_to_openid", *object->openID}};
    // The sub id is raw while the remark is Base64, so a remark may hold "&" and a sub id may not.
    if (isSet(object->subID)) query["addfriend_sourceid"] = *object->subID;
    if (isSet(object->remark)) query["addfriend_remark"] = base64(*object->remark);
    const auto openId = datastore()->openId;
    if (isSet(openId)) query["openId"] = *openId;
    addCallbackWhenRegistered(query);
    const auto displayName = HrApiTool::getAppDisplayName();
    if (isSet(displayName)) query["addfriend_displayname"] = base64(*displayName);
    setTitle(object->title, object->description, query);
    return urlWithQueryItemForAddFriend(query, type);
}

#undef OTTER_PARAM_ERROR

// --- Assemblers ----------------------------------------------------------------

URLRef OtterApiMessageAndUrlConverter::urlWithQueryItem(QueryItem& queryItem, uint64_t type) {
    // Type 4 marks an answer to the Otter app, while 5, 7 and 8 choose the share target: friend,
    // Otter Zone or group tribe. Other types, such as a result of type 2, pass through without a
    // pair.
    switch (type) {
        case 4: queryItem["messagetype"] = "responsefromapp"; break;
        case 5: queryItem["shareType"] = "0"; break;
        case 7: queryItem["shareType"] = "1"; break;
        case 8: queryItem["shareType"] = "2"; break;
        default: break;
    }
    const auto store = datastore();
    // User values are read at this moment, so changing them after the URL is built has no effect
    // on it. The caller's map is extended in place.
    if (isSet(store->openId)) queryItem["openId"] = *store->openId;
    if (isSet(store->uin)) queryItem["uin"] = *store->uin;
    if (store->isOtterSupportApiGeneralPastboard()) queryItem["generalpastboard"] = "1";
    // The flag comes from the current attached object, not from the message being converted, so
    // whoever sets that object must do so before the conversion.
    if (auto attached = OtterApiAttachedObject::current()) queryItem["cflag"] = std::to_string(attached->cflag);
    return assemble("motterapi", "share", "/to_fri", queryItem);
}

URLRef OtterApiMessageAndUrlConverter::urlWithQueryItemForPay(QueryItem& queryItem, uint64_t type) {
    // The wallet request knows only the answer mark; the share target, user ids and pasteboard
    // pairs of urlWithQueryItem are not added.
    if (type == 4) queryItem["messagetype"] = "responsefromapp";
    return assemble("motterapiwallet", "wallet", "/pay", queryItem);
}

URLRef OtterApiMessageAndUrlConverter::urlWithQueryItemForWPA(QueryItem& queryItem, uint64_t type) {
    (void)type;
    // The type plays no part in a chat URL, so one sent as type 5 and one sent as type 7 come out
    // the same.
    return assemble("motterwpa", "im", "/chat", queryItem);
}

URLRef OtterApiMessageAndUrlConverter::urlWithQueryItemForAddFriend(QueryItem& queryItem, uint64_t type) {
    (void)type;
    return assemble("motteropensdkfriend", "friend", "/addfriend", queryItem);
}

URLRef OtterApiMessageAndUrlConverter::urlWithQueryItemForGameBindingGroup(QueryItem& queryItem, uint64_t type) {
    (void)type;
    // Adds nothing to the query; the open id and app id were already put there by the converter.
    return assemble("mottergamebindinggroup", "game", "/bindinggroup", queryItem);
}

// --- Query helpers ---------------------------------------------------------------

void OtterApiMessageAndUrlConverter::setTitle(const OptionalText& title, const OptionalText& description,
                                              const OptionalText& appName, QueryItem& queryItem) {
    // Writes the two texts and then the app name under "thirdAppDisplayName", replacing a value
    // already there when an app name is given.
    setTitle(title, description, queryItem);
    setString(appName, "thirdAppDisplayName", queryItem);
}

void OtterApiMessageAndUrlConverter::setTitle(const OptionalText& title, const OptionalText& description,
                                              QueryItem& queryItem) {
    setString(title, "title", queryItem);
    setString(description, "description", queryItem);
}

void OtterApiMessageAndUrlConverter::setPreviewImageData(const OptionalData& previewImageData, QueryItem& queryItem) {
    // Puts the bytes into the URL itself, in contrast to setPasteBoardPrevImageData. The key is
    // spelled with a capital D, unlike the large-data key, so the two are not interchangeable.
    if (previewImageData) queryItem["previewimageData"] = base64(*previewImageData);
}

void OtterApiMessageAndUrlConverter::setString(const OptionalText& string, const std::string& key,
                                               QueryItem& queryItem) {
    // Tests presence only: an empty text still writes its key, while none leaves the map
    // untouched, including an earlier value under that key.
    if (string) queryItem[key] = base64(*string);
}

void OtterApiMessageAndUrlConverter::setURL(const URLRef& url, const std::string& key, QueryItem& queryItem) {
    // The address is Base64 encoded, so the "&" between its own parameters does not count as a
    // separator in the outer query.
    if (url) queryItem[key] = base64(url->absoluteString());
}

void OtterApiMessageAndUrlConverter::setPasteBoardPrevImageData(
    const OptionalData& prevImageData, const OptionalData& filedata,
    const std::optional<std::vector<platform::Data>>& dataArray) {
    // Collects whatever is given and hands it over in one call. An absent argument adds no key, so
    // a reader can tell a missing entry from an empty one.
    platform::Value::Dictionary largeData;
    if (prevImageData) largeData[kLargeDataPreviewImage] = *prevImageData;
    if (filedata) largeData[kLargeDataFile] = *filedata;
    if (dataArray) {
        platform::Value::Array list;
        list.reserve(dataArray->size());
        // Keeps the order of the images, each as its own data value.
        for (const auto& bytes : *dataArray) list.emplace_back(bytes);
        largeData[kLargeDataImageList] = std::move(list);
    }
    datastore()->setApiLargeData(std::move(largeData));
}

OptionalText OtterApiMessageAndUrlConverter::smartURLString(const URLRef& url) {
    // Only a missing URL gives nullopt. An empty address comes back as empty text, so callers have
    // to test the content too.
    if (!url) return std::nullopt;
    return url->absoluteString();
}

// --- URL to message ------------------------------------------------------------

std::shared_ptr<OtterApiMessage> OtterApiMessageAndUrlConverter::messageWithUrl(const URLRef& url) {
    // The plain entry point reads what the URL itself says; a message left in the datastore is
    // fetched by messageWithUrlUsedClipboard alone.
    return messageWithUrlNoClipboard(url);
}

std::shared_ptr<OtterApiMessage> OtterApiMessageAndUrlConverter::messageWithUrlNoClipboard(const URLRef& url) {
    // Answers from the web share page are recognised first, since they have their own reader and
    // do not go through the host table.
    if (OtterWebViewKit::canHanleOpenUrlFromSafari(url)) return OtterWebViewKit::messageWithSafariUrl(url);
    auto decoder = OtterApiURLDecoder::decoderWithUrl(url);
    // A URL without any query is turned away here, even one whose host and path are known, such as
    // a "/pick" request.
    if (!decoder || !isSet(decoder->host) || decoder->queryItem().empty()) return nullptr;
    for (const HostHandler& handler : kHostHandlers)
        if (*decoder->host == handler.host) return handler.handle(decoder);
    return nullptr;
}

std::shared_ptr<OtterApiMessage> OtterApiMessageAndUrlConverter::messageWithUrlUsedClipboard(const URLRef& url) {
    if (OtterWebViewKit::canHanleOpenUrlFromSafari(url)) return OtterWebViewKit::messageWithSafariUrl(url);
    auto decoder = OtterApiURLDecoder::decoderWithUrl(url);
    if (!decoder) return nullptr;
    // The URL serves only as a signal here: with "NeedToGetData" equal to "true", compared
    // exactly, the message is taken from the datastore and the other pairs are not looked at.
    const std::string* needToGetData = queryValue(decoder->queryItem(), "NeedToGetData");
    if (!needToGetData || *needToGetData != "true") return nullptr;
    return datastore()->getApiMessage();
}

std::shared_ptr<OtterApiMessage> OtterApiMessageAndUrlConverter::messageWithRequestFromOtter(
    const std::shared_ptr<OtterApiURLDecoder>& decoder) {
    if (!decoder || !decoder->path) return nullptr;
    // The Otter app asks for content, so there is no object to pass; type 3 is what
    // OtterApiInterface turns into a get request.
    if (*decoder->path == "/pick") return OtterApiMessage::messageWithObject(nullptr, 3);
    // The object may be nullptr, for instance with an unknown "file_type"; it is passed on as it
    // is, and the message is still requested.
    if (*decoder->path == "/view") return OtterApiMessage::messageWithObject(getObjectByUrl(decoder), 1);
    return nullptr;
}

std::shared_ptr<OtterApiMessage> OtterApiMessageAndUrlConverter::messageWithResponseFromOtter(
    const std::shared_ptr<OtterApiURLDecoder>& decoder) {
    // A result is built in every case. Without a decoder, or without the expected pairs, its error
    // keeps the object's initial value, so the caller still gets a type 6 message.
    auto result = std::make_shared<OtterApiResultObject>();
    if (decoder) {
        const auto& pairs = decoder->queryItem();
        // The code is plain text and copied as it stands, while the two texts after it are Base64
        // and become nullopt when they do not decode.
        if (const std::string* error = queryValue(pairs, "error")) result->error = *error;
        result->errorDescription = decodedText(pairs, "error_description");
        result->extendInfo = decodedText(pairs, "error_extend_info");
    }
    return OtterApiMessage::messageWithObject(std::move(result), 6);
}

std::shared_ptr<OtterApiObject> OtterApiMessageAndUrlConverter::getObjectByUrl(
    const std::shared_ptr<OtterApiURLDecoder>& decoder) {
    if (!decoder) return nullptr;
    const auto& pairs = decoder->queryItem();
    const std::string* fileType = queryValue(pairs, "file_type");
    if (!fileType) return nullptr;

    for (const ViewKind& kind : kViewKinds) {
        // At most one row runs, and the content is read only after its kind is known, so an
        // unknown type touches neither the texts nor the datastore.
        if (*fileType != kind.fileType) continue;
        ViewContent content;
        content.title = decodedText(pairs, "title");
        content.description = decodedText(pairs, "description");
        // An address that is absent or does not decode leaves the URL null, and the link builders
        // pass that null on to their factories.
        if (auto urlText = decodedText(pairs, "url")) content.url = platform::URL::create(*urlText);
        content.text = decodedText(pairs, "file_data");
        // Text has its content in the query, so the datastore is asked for large data only for the
        // other kinds.
        if (kind.make != textObjectFromView) content.largeData = datastore()->getApiLargeData();
        return kind.make(content);
    }
    return nullptr;
}

}  // namespace otter

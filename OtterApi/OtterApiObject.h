// What an application hands to the Otter app: shareable objects (the
// OtterApiObject family), the advertisement item, the message that carries one
// object, the request and response records of the messaging interface
// (OtterApi.h) and OtterApiMessageUtil, the bridge from messages to Otter URLs.
//
// Objects are plain values: public members, no checks, no locking; an empty
// (absent) member is std::nullopt or nullptr. Every class here is polymorphic:
// the messaging half tells kinds apart by exact class for some members and by
// class-or-subclass for others, so both questions can be asked of any object
// (typeid and std::dynamic_pointer_cast). Each class's factories are declared
// by the class itself and return its own type.
//
// Archives (platform/core/KeyedArchive.h): OtterApiMessage and OtterApiAdItem
// are registered for keyed archiving under those names; the object inside a
// message travels as a separate archive made by the object coder. URLs are
// archived as their absolute text. Decoding checks classes: a value of the
// wrong class fails the archive (CoderReadCorrupt).
//
// Main thread, like the rest of the messaging half.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

namespace otter {

using OptionalText = std::optional<std::string>;
using OptionalData = std::optional<platform::Data>;
using URLRef = std::shared_ptr<const platform::URL>;

// ---------------------------------------------------------------------------
// Shareable objects
// ---------------------------------------------------------------------------

// Base of every shareable object: a title, a description and control flags.
class OtterApiObject {
public:
    OtterApiObject() = default;
    virtual ~OtterApiObject() = default;

    OptionalText title;
    OptionalText description;
    // Control flags, carried unchanged to the Otter app.
    uint64_t cflag = 0;
};

class OtterApiTextObject : public OtterApiObject {
public:
    OtterApiTextObject() = default;
    explicit OtterApiTextObject(OptionalText text) : text(std::move(text)) {}
    static std::shared_ptr<OtterApiTextObject> objectWithText(OptionalText text);

    OptionalText text;
};

// Binary data with a preview image; the base of images and files.
class OtterApiExtendObject : public OtterApiObject {
public:
    OtterApiExtendObject() = default;
    OtterApiExtendObject(OptionalData data, OptionalData previewImageData, OptionalText title,
                         OptionalText description);
    OtterApiExtendObject(OptionalData data, OptionalData previewImageData, OptionalText title,
                         OptionalText description, std::optional<std::vector<platform::Data>> imageDataArray);
    static std::shared_ptr<OtterApiExtendObject> objectWithData(OptionalData data, OptionalData previewImageData,
                                                                OptionalText title, OptionalText description);
    static std::shared_ptr<OtterApiExtendObject> objectWithData(
        OptionalData data, OptionalData previewImageData, OptionalText title, OptionalText description,
        std::optional<std::vector<platform::Data>> imageDataArray);

    OptionalData data;
    OptionalData previewImageData;
    std::optional<std::vector<platform::Data>> imageDataArray;
};

class OtterApiImageObject : public OtterApiExtendObject {
public:
    using OtterApiExtendObject::OtterApiExtendObject;
    static std::shared_ptr<OtterApiImageObject> objectWithData(OptionalData data, OptionalData previewImageData,
                                                               OptionalText title, OptionalText description);
    static std::shared_ptr<OtterApiImageObject> objectWithData(
        OptionalData data, OptionalData previewImageData, OptionalText title, OptionalText description,
        std::optional<std::vector<platform::Data>> imageDataArray);
};

// An image for a group tribe.
class OtterApiGroupTribeImageObject : public OtterApiImageObject {
public:
    using OtterApiImageObject::OtterApiImageObject;
    static std::shared_ptr<OtterApiGroupTribeImageObject> objectWithData(OptionalData data,
                                                                         OptionalData previewImageData,
                                                                         OptionalText title,
                                                                         OptionalText description);
    static std::shared_ptr<OtterApiGroupTribeImageObject> objectWithData(
        OptionalData data, OptionalData previewImageData, OptionalText title, OptionalText description,
        std::optional<std::vector<platform::Data>> imageDataArray);

    OptionalText bid;
    OptionalText bname;
};

class OtterApiFileObject : public OtterApiExtendObject {
public:
    using OtterApiExtendObject::OtterApiExtendObject;
    static std::shared_ptr<OtterApiFileObject> objectWithData(OptionalData data, OptionalData previewImageData,
                                                              OptionalText title, OptionalText description);
    static std::shared_ptr<OtterApiFileObject> objectWithData(
        OptionalData data, OptionalData previewImageData, OptionalText title, OptionalText description,
        std::optional<std::vector<platform::Data>> imageDataArray);

    OptionalText fileName;
};

// An image on the web, shown from its URL.
class OtterApiWebImageObject : public OtterApiObject {
public:
    OtterApiWebImageObject() = default;
    OtterApiWebImageObject(URLRef previewImageURL, OptionalText title, OptionalText description);
    static std::shared_ptr<OtterApiWebImageObject> objectWithPreviewImageURL(URLRef previewImageURL,
                                                                             OptionalText title,
                                                                             OptionalText description);

    URLRef previewImageURL;
};

// A link. targetContentType: 0 plain link, 1 audio, 2 video, 3 news.
class OtterApiURLObject : public OtterApiObject {
public:
    OtterApiURLObject() = default;
    explicit OtterApiURLObject(URLRef url) : url(std::move(url)) {}
    OtterApiURLObject(URLRef url, OptionalText title, OptionalText description, OptionalData previewImageData,
                      int32_t targetContentType);
    OtterApiURLObject(URLRef url, OptionalText title, OptionalText description, URLRef previewImageURL,
                      int32_t targetContentType);
    static std::shared_ptr<OtterApiURLObject> objectWithURL(URLRef url);
    static std::shared_ptr<OtterApiURLObject> objectWithURL(URLRef url, OptionalText title, OptionalText description,
                                                            OptionalData previewImageData, int32_t targetContentType);
    static std::shared_ptr<OtterApiURLObject> objectWithURL(URLRef url, OptionalText title, OptionalText description,
                                                            URLRef previewImageURL, int32_t targetContentType);

    int32_t targetContentType = 0;
    URLRef url;
    OptionalData previewImageData;
    URLRef previewImageURL;
};

// Audio: a link of type 1 with the address of its player.
class OtterApiAudioObject : public OtterApiURLObject {
public:
    static std::shared_ptr<OtterApiAudioObject> objectWithURL(URLRef url, OptionalText title,
                                                              OptionalText description,
                                                              OptionalData previewImageData);
    static std::shared_ptr<OtterApiAudioObject> objectWithURL(URLRef url, OptionalText title,
                                                              OptionalText description, URLRef previewImageURL);

    URLRef flashURL;
};

// Video: a link of type 2 with the address of its player.
class OtterApiVideoObject : public OtterApiURLObject {
public:
    static std::shared_ptr<OtterApiVideoObject> objectWithURL(URLRef url, OptionalText title,
                                                              OptionalText description,
                                                              OptionalData previewImageData);
    static std::shared_ptr<OtterApiVideoObject> objectWithURL(URLRef url, OptionalText title,
                                                              OptionalText description, URLRef previewImageURL);

    URLRef flashURL;
};

// A news link: a link of type 3. Nothing is checked; the dispatcher decides
// whether it can be sent.
class OtterApiNewsObject : public OtterApiURLObject {
public:
    static std::shared_ptr<OtterApiNewsObject> objectWithURL(URLRef url, OptionalText title,
                                                             OptionalText description, OptionalData previewImageData);
    // The shell's factory: page URL, title, description and preview image URL
    // as given, type 3, no preview bytes, flags 0.
    static std::shared_ptr<OtterApiNewsObject> objectWithURL(URLRef url, OptionalText title,
                                                             OptionalText description, URLRef previewImageURL);
};

// A payment order.
class OtterApiPayObject : public OtterApiObject {
public:
    OtterApiPayObject() = default;
    OtterApiPayObject(OptionalText OrderNo, OptionalText AppInfo)
        : OrderNo(std::move(OrderNo)), AppInfo(std::move(AppInfo)) {}
    static std::shared_ptr<OtterApiPayObject> objectWithOrderNo(OptionalText OrderNo, OptionalText AppInfo);

    OptionalText OrderNo;
    OptionalText AppInfo;
};

// Laid-out content: texts and pictures with a layout.
class OtterApiCommonContentObject : public OtterApiObject {
public:
    static std::shared_ptr<OtterApiCommonContentObject> objectWithLayoutType(
        uint32_t layoutType, std::optional<platform::Value::Array> textArray,
        std::optional<platform::Value::Array> pictureArray, OptionalData previewImageData);
    // From "textArray", "pictureArray", "layoutType" (its integer value; 0
    // when absent) and "previewimageData". nullptr when neither array is
    // there, or when a value present is of the wrong kind (an array that is
    // not an array, a layout type that is not a number or text, preview
    // bytes that are not data).
    static std::shared_ptr<OtterApiCommonContentObject> objectWithDictionary(
        const platform::Value::Dictionary& dictionary);
    // The same four entries; an absent member is left out.
    platform::Value::Dictionary toDictionary() const;

    uint32_t layoutType = 0;
    OptionalData previewImageData;
    std::optional<platform::Value::Array> textArray;
    std::optional<platform::Value::Array> pictureDataArray;
};

class OtterApiWPAObject : public OtterApiObject {
public:
    OtterApiWPAObject() = default;
    explicit OtterApiWPAObject(OptionalText uin) : uin(std::move(uin)) {}
    static std::shared_ptr<OtterApiWPAObject> objectWithUin(OptionalText uin);

    OptionalText uin;
};

class OtterApiAddFriendObject : public OtterApiObject {
public:
    OtterApiAddFriendObject() = default;
    explicit OtterApiAddFriendObject(OptionalText openID) : openID(std::move(openID)) {}
    // Spelled so in the SDK's interface.
    static std::shared_ptr<OtterApiAddFriendObject> objecWithOpenID(OptionalText openID);

    OptionalText openID;
    OptionalText subID;
    OptionalText remark;
};

class OtterApiGameConsortiumBindingGroupObject : public OtterApiObject {
public:
    OtterApiGameConsortiumBindingGroupObject() = default;
    // The first argument becomes `signature`.
    OtterApiGameConsortiumBindingGroupObject(OptionalText gameConsortium, OptionalText unionid, OptionalText zoneID,
                                             OptionalText appDisplayName);
    static std::shared_ptr<OtterApiGameConsortiumBindingGroupObject> objectWithGameConsortium(
        OptionalText gameConsortium, OptionalText unionid, OptionalText zoneID, OptionalText appDisplayName);

    OptionalText signature;
    OptionalText unionid;
    OptionalText zoneID;
    OptionalText appDisplayName;
};

class OtterApiGroupChatObject : public OtterApiObject {
public:
    OtterApiGroupChatObject() = default;
    explicit OtterApiGroupChatObject(OptionalText groupID) : groupID(std::move(groupID)) {}
    static std::shared_ptr<OtterApiGroupChatObject> objectWithGroup(OptionalText groupID);

    OptionalText groupID;
};

// What the Otter app (or the web share page) returns.
class OtterApiResultObject : public OtterApiObject {
public:
    OptionalText errorDescription;
    OptionalText error;
    OptionalText extendInfo;
};

// ---------------------------------------------------------------------------
// Advertisement item
// ---------------------------------------------------------------------------

// One advertisement item of the advertisement pasteboard. Archive: "version"
// (integer 1), "title", "desc", "imgdata", "target"; an archive of another
// version decodes to an item with every field empty.
class OtterApiAdItem : public platform::Coding {
public:
    OptionalText title;
    OptionalText description;
    OptionalData imageData;
    URLRef target;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<OtterApiAdItem> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// Message types: 1 show request from the Otter app, 2 answer to it, 3 get
// request from the Otter app, 4 answer to it, 5 share to an Otter friend,
// 6 result from the Otter app or the web share page, 7 share to Otter Zone,
// 8 share to an Otter group tribe.
//
// Archive: "ApiVersion" (integer 1), "type" (the low 32 bits of the type, as
// a 32-bit integer) and "object", the bytes of a separate archive whose root
// is the object coder (OtterApiObjectCoderImpl) wrapping the object. An
// archive whose "ApiVersion" is below 1 decodes to type 0 and no object;
// object bytes that are missing or hold no coder give no object.
class OtterApiMessage : public platform::Coding {
public:
    OtterApiMessage() = default;
    OtterApiMessage(std::shared_ptr<OtterApiObject> object, uint64_t type)
        : object(std::move(object)), type(type) {}

    static std::shared_ptr<OtterApiMessage> messageWithObject(std::shared_ptr<OtterApiObject> object, uint64_t type);
    // Type 5 (share to an Otter friend).
    static std::shared_ptr<OtterApiMessage> messageWithObject(std::shared_ptr<OtterApiObject> object);

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<OtterApiMessage> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

    std::shared_ptr<OtterApiObject> object;
    uint64_t type = 0;
};

// Messages to Otter URLs and back (OtterApiMessageAndUrlConverter); nullptr
// when the conversion refuses. Adds nothing of its own.
class OtterApiMessageUtil {
public:
    OtterApiMessageUtil() = delete;

    static URLRef URLWithMessage(const std::shared_ptr<OtterApiMessage>& message);
    static std::shared_ptr<OtterApiMessage> messageWithURL(const URLRef& url);
};

// ---------------------------------------------------------------------------
// Requests and responses
// ---------------------------------------------------------------------------

class OtterBaseReq {
public:
    virtual ~OtterBaseReq() = default;
    int32_t type = 0;
};

// Ask the Otter app for content: type 0.
class GetMessageFromOtterReq : public OtterBaseReq {
public:
    static std::shared_ptr<GetMessageFromOtterReq> req();
};

// Send a message to the Otter app: type 1.
class SendMessageToOtterReq : public OtterBaseReq {
public:
    SendMessageToOtterReq() { type = 1; }

    // A new request of type 1 holding the object (none is accepted here; the
    // send then answers that there is no object).
    static std::shared_ptr<SendMessageToOtterReq> reqWithContent(std::shared_ptr<OtterApiObject> message);

    std::shared_ptr<OtterApiObject> message;
};

// The Otter app asks the app to show content: type 2.
class ShowMessageFromOtterReq : public OtterBaseReq {
public:
    ShowMessageFromOtterReq() { type = 2; }
    static std::shared_ptr<ShowMessageFromOtterReq> reqWithContent(std::shared_ptr<OtterApiObject> message);

    std::shared_ptr<OtterApiObject> message;
};

class OtterBaseResp {
public:
    virtual ~OtterBaseResp() = default;

    OptionalText result;
    OptionalText errorDescription;
    int32_t type = 0;
    OptionalText extendInfo;
};

// Answer to a show request: type 0.
class ShowMessageFromOtterResp : public OtterBaseResp {
public:
    static std::shared_ptr<ShowMessageFromOtterResp> respWithResult(OptionalText result, OptionalText errorDescription);
};

// Answer to a get request, carrying the content: type 1.
class GetMessageFromOtterResp : public OtterBaseResp {
public:
    GetMessageFromOtterResp() { type = 1; }
    static std::shared_ptr<GetMessageFromOtterResp> respWithContent(std::shared_ptr<OtterApiObject> message);

    std::shared_ptr<OtterApiObject> message;
};

// The Otter app's answer to a send: type 2.
class SendMessageToOtterResp : public OtterBaseResp {
public:
    SendMessageToOtterResp() { type = 2; }
    static std::shared_ptr<SendMessageToOtterResp> respWithResult(OptionalText result, OptionalText errorDescription,
                                                                  OptionalText extendInfo);
};

}  // namespace otter

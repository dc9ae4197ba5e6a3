// The messages an application and the Pigeon app exchange: requests derive
// from BaseReq, responses from BaseResp, and a media message (PGMediaMessage)
// carries one of seven media objects. They carry data only; the facade
// (PGApi.h) sends and reads them, the codec (internal/AppCommunicateData.h)
// packs them and checks their limits. Every family is polymorphic so that a
// receiver tells the kinds apart with std::dynamic_pointer_cast.
//
// Every field starts nil, false or 0. Strings and bytes that may be nil are
// std::optional; object fields are shared pointers (nullptr for nil).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"

namespace platform {
class Image;
}

namespace pigeon {

// ---------------------------------------------------------------------------
// Media objects

// Common root of the media objects a PGMediaMessage may hold. Only the seven
// classes below can be sent; anything else in `mediaObject` is refused.
class PGMediaObject {
public:
    virtual ~PGMediaObject() = default;
};

// An image (object type 2).
class PGImageObject : public PGMediaObject {
public:
    static std::shared_ptr<PGImageObject> object() { return std::make_shared<PGImageObject>(); }

    std::optional<platform::Data> imageData;
    std::optional<std::string> imageUrl;
};

// A piece of music (object type 3).
class PGMusicObject : public PGMediaObject {
public:
    static std::shared_ptr<PGMusicObject> object() { return std::make_shared<PGMusicObject>(); }

    std::optional<std::string> musicUrl;
    std::optional<std::string> musicLowBandUrl;
    std::optional<std::string> musicDataUrl;
    std::optional<std::string> musicLowBandDataUrl;
};

// A video (object type 4).
class PGVideoObject : public PGMediaObject {
public:
    static std::shared_ptr<PGVideoObject> object() { return std::make_shared<PGVideoObject>(); }

    std::optional<std::string> videoUrl;
    std::optional<std::string> videoLowBandUrl;
};

// A web page (object type 5).
class PGWebpageObject : public PGMediaObject {
public:
    static std::shared_ptr<PGWebpageObject> object() { return std::make_shared<PGWebpageObject>(); }

    std::optional<std::string> webpageUrl;
};

// A file (object type 6).
class PGFileObject : public PGMediaObject {
public:
    static std::shared_ptr<PGFileObject> object() { return std::make_shared<PGFileObject>(); }

    std::optional<std::string> fileExtension;
    std::optional<platform::Data> fileData;
};

// Information for the application itself (object type 7).
class PGAppExtendObject : public PGMediaObject {
public:
    static std::shared_ptr<PGAppExtendObject> object() { return std::make_shared<PGAppExtendObject>(); }

    std::optional<std::string> url;
    std::optional<std::string> extInfo;
    std::optional<platform::Data> fileData;
};

// An emoticon (object type 8).
class PGEmoticonObject : public PGMediaObject {
public:
    static std::shared_ptr<PGEmoticonObject> object() { return std::make_shared<PGEmoticonObject>(); }

    std::optional<platform::Data> emoticonData;
};

// A media message: texts, a thumbnail and one media object.
class PGMediaMessage {
public:
    virtual ~PGMediaMessage() = default;

    static std::shared_ptr<PGMediaMessage> message() { return std::make_shared<PGMediaMessage>(); }

    // nullptr does nothing; otherwise thumbData becomes the image's JPEG
    // encoding at compression quality 0.6.
    void setThumbImage(const std::shared_ptr<const platform::Image>& image);

    std::optional<std::string> title;
    std::optional<std::string> description;
    // An encoded image.
    std::optional<platform::Data> thumbData;
    std::optional<std::string> mediaTagName;
    std::optional<std::string> messageExt;
    std::optional<std::string> messageAction;
    // One of the media objects above.
    std::shared_ptr<PGMediaObject> mediaObject;
};

// One card of a card-package request or answer.
class PGCardItem {
public:
    virtual ~PGCardItem() = default;

    std::optional<std::string> cardId;
    std::optional<std::string> extMsg;
    // The "is_succ" value of Pigeon's answer.
    uint32_t cardState = 0;
};

// ---------------------------------------------------------------------------
// Requests

// Base of every request.
class BaseReq {
public:
    virtual ~BaseReq() = default;

    // Kind of the request; the SDK never sets it, so it stays 0.
    int32_t type = 0;
    std::optional<std::string> openID;
};

// Sends a text (bText true) or a media message (bText false) to Pigeon.
class SendMessageToPGReq : public BaseReq {
public:
    std::optional<std::string> text;
    std::shared_ptr<PGMediaMessage> message;
    bool bText = false;
    // The Pigeon scene: 0 a chat, 1 the moments timeline.
    int32_t scene = 0;
};

// Asks Pigeon (or the web sign-in) for an authorisation code.
class SendAuthReq : public BaseReq {
public:
    std::optional<std::string> scope;
    std::optional<std::string> state;
};

// A payment request.
class PayReq : public BaseReq {
public:
    std::optional<std::string> partnerId;
    std::optional<std::string> prepayId;
    std::optional<std::string> nonceStr;
    uint32_t timeStamp = 0;
    std::optional<std::string> package;
    std::optional<std::string> sign;
};

// Pigeon asks the application for content (read by the SDK).
class GetMessageFromPGReq : public BaseReq {
public:
    std::optional<std::string> lang;
    std::optional<std::string> country;
};

// Pigeon asks the application to show a message (read by the SDK).
class ShowMessageFromPGReq : public BaseReq {
public:
    std::shared_ptr<PGMediaMessage> message;
    std::optional<std::string> lang;
    std::optional<std::string> country;
};

// Pigeon launched the application (read by the SDK).
class LaunchFromPGReq : public BaseReq {
public:
    std::shared_ptr<PGMediaMessage> message;
    std::optional<std::string> lang;
    std::optional<std::string> country;
};

// Opens a business profile in Pigeon.
class JumpToBizProfileReq : public BaseReq {
public:
    std::optional<std::string> username;
    std::optional<std::string> extMsg;
    int32_t profileType = 0;
};

// Opens a business web view in Pigeon.
class JumpToBizWebviewReq : public BaseReq {
public:
    int32_t webType = 0;
    std::optional<std::string> tousrname;
    std::optional<std::string> extMsg;
};

// Adds cards to the user's card package in Pigeon.
class AddCardToPGCardPackageReq : public BaseReq {
public:
    std::optional<std::vector<std::shared_ptr<PGCardItem>>> cardAry;
};

// ---------------------------------------------------------------------------
// Responses

// Base of every response.
class BaseResp {
public:
    virtual ~BaseResp() = default;

    // 0 success; otherwise the failure the Pigeon app (or the SDK) reports.
    int32_t errCode = 0;
    std::optional<std::string> errStr;
    // Kind of the response; the SDK never sets it, so it stays 0.
    int32_t type = 0;
};

// Pigeon's answer to a SendMessageToPGReq.
class SendMessageToPGResp : public BaseResp {
public:
    std::optional<std::string> lang;
    std::optional<std::string> country;
};

// The answer to a SendAuthReq, from Pigeon or the web sign-in.
class SendAuthResp : public BaseResp {
public:
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> lang;
    std::optional<std::string> country;
};

// Pigeon's answer to a PayReq.
class PayResp : public BaseResp {
public:
    std::optional<std::string> returnKey;
};

// The application's answer to a GetMessageFromPGReq.
class GetMessageFromPGResp : public BaseResp {
public:
    std::optional<std::string> text;
    std::shared_ptr<PGMediaMessage> message;
    bool bText = false;
};

// The application's answer to a ShowMessageFromPGReq.
class ShowMessageFromPGResp : public BaseResp {};

// Pigeon's answer to an AddCardToPGCardPackageReq.
class AddCardToPGCardPackageResp : public BaseResp {
public:
    std::optional<std::vector<std::shared_ptr<PGCardItem>>> cardAry;
};

}  // namespace pigeon

// What an application hands to the Otter app: shareable objects (the
// OtterApiObject family), the message that carries one, and the request and
// response records of the messaging interface (OtterApi.h).
//
// Every class here is polymorphic: the messaging half tells kinds apart by
// exact class for some members and by class-or-subclass for others, so both
// questions can be asked of any object (typeid and std::dynamic_pointer_cast).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/URL.h"

namespace otter {

// ---------------------------------------------------------------------------
// Shareable objects
// ---------------------------------------------------------------------------

// Base of every shareable object: a title, a description and control flags.
class OtterApiObject {
public:
    virtual ~OtterApiObject() = default;

    std::optional<std::string> title;
    std::optional<std::string> description;
    // Control flags, carried unchanged to the Otter app.
    uint64_t cflag = 0;
};

// A link. targetContentType: 0 plain link, 1 audio, 2 video, 3 news.
class OtterApiURLObject : public OtterApiObject {
public:
    int32_t targetContentType = 0;
    std::shared_ptr<const platform::URL> url;
    std::optional<platform::Data> previewImageData;
    std::shared_ptr<const platform::URL> previewImageURL;
};

// A news link: a link whose target content type is 3.
class OtterApiNewsObject : public OtterApiURLObject {
public:
    // A new news object with the page URL, title, description and preview
    // image URL as given (nothing is checked; the dispatcher decides whether
    // it can be sent), target content type 3, no preview bytes, flags 0.
    static std::shared_ptr<OtterApiNewsObject> objectWithURL(std::shared_ptr<const platform::URL> url,
                                                             std::optional<std::string> title,
                                                             std::optional<std::string> description,
                                                             std::shared_ptr<const platform::URL> previewImageURL);
};

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

// Message types: 1 show request from the Otter app, 2 answer to it, 3 get
// request from the Otter app, 4 answer to it, 5 share to an Otter friend,
// 6 result from the Otter app or the web share page, 7 share to Otter Zone,
// 8 share to an Otter group tribe.
class OtterApiMessage {
public:
    OtterApiMessage(std::shared_ptr<OtterApiObject> object, uint64_t type)
        : object(std::move(object)), type(type) {}
    virtual ~OtterApiMessage() = default;

    static std::shared_ptr<OtterApiMessage> messageWithObject(std::shared_ptr<OtterApiObject> object, uint64_t type);
    // Type 5 (share to an Otter friend).
    static std::shared_ptr<OtterApiMessage> messageWithObject(std::shared_ptr<OtterApiObject> object);

    std::shared_ptr<OtterApiObject> object;
    uint64_t type = 0;
};

// ---------------------------------------------------------------------------
// Requests and responses
// ---------------------------------------------------------------------------

class OtterBaseReq {
public:
    virtual ~OtterBaseReq() = default;
    int32_t type = 0;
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

class OtterBaseResp {
public:
    virtual ~OtterBaseResp() = default;

    std::optional<std::string> result;
    std::optional<std::string> errorDescription;
    int32_t type = 0;
    std::optional<std::string> extendInfo;
};

}  // namespace otter

// The content of a Finch share: a message object carrying a media object
// (a web page, among others).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"

namespace finch {

// Base of the media a message carries. Media objects are sent as one of
// the subclasses, never as this class itself.
class FNBaseMediaObject {
public:
    virtual ~FNBaseMediaObject() = default;

    // A new, empty media object.
    static std::shared_ptr<FNBaseMediaObject> object();

    std::optional<std::string> objectID;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // An encoded thumbnail image.
    std::optional<platform::Data> thumbnailData;
};

// A web page.
class FNWebpageObject : public FNBaseMediaObject {
public:
    // A new, empty web-page object.
    static std::shared_ptr<FNWebpageObject> object();

    std::optional<std::string> webpageUrl;
};

// The message of a share.
class FNMessageObject {
public:
    virtual ~FNMessageObject() = default;

    // A new, empty message.
    static std::shared_ptr<FNMessageObject> message();

    std::shared_ptr<FNBaseMediaObject> mediaObject;
};

}  // namespace finch

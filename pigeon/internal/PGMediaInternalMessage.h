// PGMediaInternalMessage: the flat form of a media message, one field per
// key of the message dictionary (AppCommunicateData.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"

namespace pigeon {

class PGMediaInternalMessage {
public:
    virtual ~PGMediaInternalMessage() = default;

    static std::shared_ptr<PGMediaInternalMessage> message() { return std::make_shared<PGMediaInternalMessage>(); }

    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<platform::Data> thumbData;
    std::optional<std::string> mediaTagName;
    std::optional<std::string> messageExt;
    std::optional<std::string> messageAction;
    // 2 image, 3 music, 4 video, 5 web page, 6 file, 7 app-extend, 8 emoticon.
    uint64_t objectType = 0;
    std::optional<std::string> mediaUrl;
    std::optional<std::string> mediaLowBandUrl;
    std::optional<std::string> mediaDataUrl;
    std::optional<std::string> mediaLowBandDataUrl;
    std::optional<std::string> extInfo;
    std::optional<std::string> fileExt;
    std::optional<platform::Data> fileData;
};

}  // namespace pigeon

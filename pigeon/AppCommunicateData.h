// AppCommunicateData: the message dictionary exchanged with the Pigeon app.
// It turns a request or response (PGApiObject.h) into the flat dictionary of
// strings and data that travels on the pasteboard (AppCommunicate.h), and
// such a dictionary back into an object. The keys, command codes and limits
// are those of the wire format shared with Pigeon.
//
// Packing checks every limit a message must meet and answers false when one
// is broken (the dictionary may then be partly filled; the caller drops the
// object). Reading applies no limits except in the readers of messages that
// an app sends (textMessage, authRequest, authResp, mediaInternalMessage).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pigeon/PGApiObject.h"
#include "pigeon/PGMediaInternalMessage.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace pigeon {

// Command codes.
inline constexpr uint64_t kPGCommandMediaMessage = 1010;
inline constexpr uint64_t kPGCommandTextMessage = 1020;
inline constexpr uint64_t kPGCommandAuthRequest = 1030;
inline constexpr uint64_t kPGCommandShowMessageReply = 1070;
inline constexpr uint64_t kPGCommandGetMessage = 2000;
inline constexpr uint64_t kPGCommandSendMessageReplyWithLanguage = 2010;
inline constexpr uint64_t kPGCommandSendMessageReply = 2020;
inline constexpr uint64_t kPGCommandAuthReply = 2030;
inline constexpr uint64_t kPGCommandLaunchFromPG = 2040;

// Media object types.
inline constexpr uint64_t kPGObjectTypeImage = 2;
inline constexpr uint64_t kPGObjectTypeMusic = 3;
inline constexpr uint64_t kPGObjectTypeVideo = 4;
inline constexpr uint64_t kPGObjectTypeWebpage = 5;
inline constexpr uint64_t kPGObjectTypeFile = 6;
inline constexpr uint64_t kPGObjectTypeAppExtend = 7;
inline constexpr uint64_t kPGObjectTypeEmoticon = 8;

// Limits: characters (UTF-16 units) for texts, bytes for data.
inline constexpr size_t kPGMaxTitleLength = 512;
inline constexpr size_t kPGMaxDescriptionLength = 1024;
inline constexpr size_t kPGMaxThumbDataSize = 32768;
inline constexpr size_t kPGMaxMediaTagNameLength = 64;
inline constexpr size_t kPGMaxMessageExtLength = 2048;
inline constexpr size_t kPGMaxMessageActionLength = 2048;
inline constexpr size_t kPGMaxURLLength = 10240;
inline constexpr size_t kPGMaxExtInfoLength = 2048;
inline constexpr size_t kPGMaxFileExtLength = 64;
inline constexpr size_t kPGMaxFileDataSize = 10485760;
inline constexpr size_t kPGMaxTextLength = 10240;
inline constexpr size_t kPGMaxScopeLength = 1024;
inline constexpr size_t kPGMaxStateLength = 1024;

// The SDK version written under "sdkver".
inline constexpr const char* kPGSDKVersion = "1.5";

// A sign-in request as an app sends it.
class PGAuthInternal {
public:
    virtual ~PGAuthInternal() = default;

    std::optional<std::string> scope;
    std::optional<std::string> state;
};

class AppCommunicateData {
public:
    AppCommunicateData() = default;
    // Reads a message dictionary: command = "command"; without it nothing else
    // is read and the object has no dictionary. Otherwise the account,
    // returnFromApp (true unless "returnFromApp" is there and is not "1"),
    // openID, sdkVer, lang, country, result and scene (0 when missing) are
    // read, and the dictionary is kept.
    explicit AppCommunicateData(const platform::Value::Dictionary& propertList);
    virtual ~AppCommunicateData() = default;

    uint64_t command() const { return command_; }
    // The wire dictionary; nullopt until one is made or read.
    const std::optional<platform::Value::Dictionary>& propertList() const { return propertList_; }

    // File bytes travelling beside the dictionary on older systems.
    std::optional<platform::Data> fileData;
    // true on a reply.
    bool returnFromApp = false;
    // Result code; a reply carries the response's errCode.
    int32_t result = 1;
    // Read from the wire only.
    int32_t scene = 0;
    // Pigeon's conversation account.
    std::optional<std::string> conversationAccount;
    std::optional<std::string> openID;
    std::optional<std::string> sdkVer;
    std::optional<std::string> lang;
    std::optional<std::string> country;

    // --- Writing -------------------------------------------------------------

    // Sets the command and starts a new dictionary with "command",
    // "returnFromApp", "result", "account" (when set) and "sdkver".
    bool initCommonField(uint64_t command);
    bool MakeCommand(uint64_t command);

    // Packs a request: SendAuthReq, SendMessageToPGReq, GetMessageFromPGReq,
    // ShowMessageFromPGReq and LaunchFromPGReq (the last two with the given
    // flat media message). False for any other request or a broken limit.
    bool ReqToData(const std::shared_ptr<BaseReq>& req,
                   const std::shared_ptr<PGMediaInternalMessage>& withMediaInternalMessage = nullptr);
    // Packs a response: SendAuthResp, GetMessageFromPGResp,
    // ShowMessageFromPGResp, SendMessageToPGResp. False for any other or a
    // broken limit.
    bool RespToData(const std::shared_ptr<BaseResp>& resp);

    bool MakeAuthRequest(const std::shared_ptr<SendAuthReq>& req);
    bool MakeAuthResp(const std::shared_ptr<SendAuthResp>& resp);
    bool MakeTextMessage(const std::optional<std::string>& text);
    bool MakeMediaMessage(const std::shared_ptr<PGMediaMessage>& message);
    bool MakeLinkObject(const std::shared_ptr<PGMediaObject>& object);
    bool MakeMediaInternalMessage(const std::shared_ptr<PGMediaInternalMessage>& message);

    // --- Reading -------------------------------------------------------------

    // LaunchFromPGReq (2040), GetMessageFromPGReq (2000) or, for a media
    // message holding a PGAppExtendObject, ShowMessageFromPGReq (1010);
    // nullptr otherwise.
    std::shared_ptr<BaseReq> DataToReq() const;
    // SendAuthResp (2030) or SendMessageToPGResp (2020, 2010 with language);
    // nullptr otherwise.
    std::shared_ptr<BaseResp> DataToResp() const;
    // The media message of a 1010 or 2040 message; nullptr otherwise.
    std::shared_ptr<PGMediaMessage> mediaMessage() const;

    // Readers of the messages that an app sends (limits apply).
    std::optional<std::string> textMessage() const;
    std::shared_ptr<PGAuthInternal> authRequest() const;
    std::shared_ptr<SendAuthResp> authResp() const;
    std::shared_ptr<PGMediaInternalMessage> mediaInternalMessage() const;

private:
    void setString(const char* key, const std::optional<std::string>& value);
    void setData(const char* key, const std::optional<platform::Data>& value);
    // Where file bytes go: under "fileData" on newer systems, in fileData on
    // older ones.
    void putFileData(const std::optional<platform::Data>& data);
    void setOpenIDLanguageCountry(const std::optional<std::string>& openID, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& country);
    std::optional<std::string> string(const char* key) const;
    std::optional<platform::Data> data(const char* key) const;

    uint64_t command_ = 0;
    std::optional<platform::Value::Dictionary> propertList_;
};

}  // namespace pigeon

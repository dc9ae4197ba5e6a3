// AppCommunicateData: the message dictionary exchanged with the Pigeon app.
// It turns a request or response (PGApiObject.h) into the flat dictionary of
// strings and data that travels on the pasteboard (AppCommunicate.h), and
// such a dictionary back into an object. The keys, command codes and limits
// are those of the wire format shared with Pigeon (PGWireFormat.h).
//
// Each object type that travels (the media message and its flat form, the
// seven media objects, texts, sign-in requests and answers, Pigeon's requests)
// has one table of {wire key, limit, member} in AppCommunicateData.cpp, which
// drives its packing, its reading and its limit checks.
//
// Packing checks every limit a message must meet and answers false when one
// is broken (the dictionary may then be partly filled; the caller drops the
// object). Reading applies no limits except in the readers of messages that
// an app sends (textMessage, authRequest, authResp, mediaInternalMessage),
// which apply the limits of packing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pigeon/PGApiObject.h"
#include "pigeon/internal/PGMediaInternalMessage.h"
#include "pigeon/internal/PGWireFormat.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace pigeon {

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
    // The dictionary being packed; nullptr before initCommonField.
    platform::Value::Dictionary* dictionary();
    void setString(const char* key, const std::optional<std::string>& value);
    void setData(const char* key, const std::optional<platform::Data>& value);
    // Where file bytes go: under "fileData" on newer systems, in fileData on
    // older ones.
    void putFileData(const std::optional<platform::Data>& data);

    uint64_t command_ = 0;
    std::optional<platform::Value::Dictionary> propertList_;
};

}  // namespace pigeon

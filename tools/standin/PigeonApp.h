// The Pigeon app of the stand-in device: the other end of the client's Pigeon
// SDK, for the tests and the demo.
//
// It answers to the schemes "pigeon" and "pigeonapp". The SDK opens
// "pigeon://app/<app id>/sendreq/?" (or ".../sendresp/?") after leaving its
// message for that app id on a pasteboard; which one depends on the device's
// system version (the leading number of the version text):
//
//   newer than 6.9   the general pasteboard, item "content": a binary property
//                    list {<app id>: message}; file bytes inside the message
//                    under "fileData"
//   6.9 and older    the named pasteboard "pigeon_data", item "content": a
//                    binary property list {<app id>: message, ...}; file
//                    bytes on the named pasteboard "pigeon_file", item
//                    "content", as raw bytes
//
// Reading takes the message away: a pasteboard whose "content" held a
// property list is left with empty data there (on "pigeon_data" that drops
// the other apps' entries too), and the file bytes are replaced by empty data.
//
// A send-message request (command 1010, a media message, or 1020, a text) is
// answered, unless the mode says nothing, with a send-message reply
// {"command": "2020", "returnFromApp": "1", "result": <code>, "sdkver": ...}
// left for the app id on the same pasteboard in the same form (on older
// systems with empty data on "pigeon_file"), and by opening
// "<app id>://platformId=pigeon" in the app that owns the app id's scheme.
// Other URLs and messages are only recorded. An app id that isn't a valid URL
// scheme (a letter, then letters, digits, "+", "-" or ".") gets no answer.
//
// URLs are handled on the main thread; the mode and the record may be used
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"

namespace standin {

inline constexpr const char* kPigeonAppBundleIdentifier = "com.pigeon.app";
// The version the app answers with ("sdkver" of its replies) and publishes
// by default.
inline constexpr const char* kPigeonAppSDKVersion = "1.5";

// One URL opened in the Pigeon app and the message it found for it.
struct PigeonMessage {
    // The URL as opened and the opener's bundle identifier.
    std::string url;
    std::string sourceApplication;
    // From "pigeon://app/<app id>/<action>/...": the app id and the action
    // ("sendreq", "sendresp", "" for the bare app URL, ...); both empty when
    // the URL has another form.
    std::string appId;
    std::string action;
    // Whether the message was looked for on the older systems' pasteboards.
    bool olderSystem = false;

    // The message dictionary as read; none when the URL carries no message or
    // the pasteboard held none for the app id.
    std::optional<platform::Value::Dictionary> dictionary;

    // Decoded from the dictionary (none / 0 when absent).
    uint64_t command = 0;
    int32_t scene = 0;
    int32_t result = 0;
    std::optional<std::string> title;  // a text message's text too
    std::optional<std::string> description;
    std::optional<platform::Data> thumbData;
    std::optional<std::string> mediaTagName;
    std::optional<std::string> messageExt;
    std::optional<std::string> messageAction;
    std::optional<uint64_t> objectType;  // 2 image ... 5 web page ... 8 emoticon
    std::optional<std::string> mediaUrl;
    std::optional<std::string> mediaLowBandUrl;
    std::optional<std::string> mediaDataUrl;
    std::optional<std::string> mediaLowBandDataUrl;
    std::optional<std::string> extInfo;
    std::optional<std::string> fileExt;
    // "fileData" on newer systems, the "pigeon_file" bytes on older ones
    // (none when empty).
    std::optional<platform::Data> fileData;
    std::optional<std::string> openID;
    std::optional<std::string> account;
    std::optional<std::string> sdkVersion;  // "sdkver"
    std::optional<std::string> scope;
    std::optional<std::string> state;

    // The reply: its result code when one was left on the pasteboard, the URL
    // opened with it and whether opening succeeded.
    std::optional<int32_t> answeredResult;
    std::string answerURL;
    bool answerOpened = false;

    bool isText() const { return command == 1020; }
    // The text of a text message.
    std::optional<std::string> text() const { return isText() ? title : std::nullopt; }
    // The page of a web-page message.
    std::optional<std::string> webpageUrl() const { return objectType == 5u ? mediaUrl : std::nullopt; }
};

class PigeonApp : public platform::StandInApp {
public:
    // How the app answers a send-message request.
    enum class Mode {
        Success,     // result 0
        UserCancel,  // result -2
        Failure,     // result -1
        Nothing,     // reads and records the message, answers nothing
    };
    static constexpr int32_t kResultSuccess = 0;
    static constexpr int32_t kResultFailure = -1;
    static constexpr int32_t kResultUserCancel = -2;

    // The app "com.pigeon.app" with the schemes "pigeon" and "pigeonapp";
    // launch() installs it on the current device. Answers Success at first.
    PigeonApp();

    void setMode(Mode mode);
    Mode mode() const;

    // Every URL opened in the app since it was made (or the last clear), in
    // order, with what it found and answered.
    std::vector<PigeonMessage> received() const;
    void clearReceived();

    // Publishes the version on the "pigeon_sdk_infomation" pasteboard (made
    // when missing, persistent), item "content": a binary property list
    // {"version": version}, on the current device.
    bool publishSDKVersion(const std::string& version = kPigeonAppSDKVersion);

    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) override;

private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Success;
    std::vector<PigeonMessage> received_;
};

}  // namespace standin

// The OtterZone app of the stand-in device: the other end of the Otter SDK's
// OtterZone commands and of its older ("V1") app-to-app messages, for the
// tests and the demo.
//
// Level. Apps probe how new the OtterZone app is by the schemes it owns; an
// app of level N owns the schemes of every level up to N:
//
//   1 "motterzone"   2 "motterzoneopensdk"   3 "motterzoneopensdkapi"
//   4 "motterzoneopensdkapi19"   5 "motterzoneopensdkapiV2"
//
// (level 2 or more counts as installed for sign-on; level 5 takes command
// dictionaries on the general pasteboard). Apart from the level, the app owns
// "heronapi.otterzone.reqContent" when it takes V1 answers (set by the test).
//
// Commands. A command of another app arrives (level 3 or more) as
//
//   motterzoneopensdkapi://ozapp/<caller scheme>/<pasteboard key>/<command>?generalpastboard=1|0
//
// each path part percent-decoded. With "generalpastboard" "1" the command's
// dictionary is the general pasteboard's item of type <pasteboard key>
// ("com.heron." + the caller's scheme); otherwise it is the item
// "ozappDataType" of the named pasteboard <pasteboard key>. The item is a
// keyed archive whose root is a dictionary of property-list values; it is
// decoded with property-list classes only and is read, not removed. Commands
// are recorded, not answered.
//
// V1 messages. sendV1Request() archives a request (the V1 request layout:
// "nMessageType", "nPlatform", "nSdkVersion", "nSeq", "arrMessage" of text
// messages, "sAppID", "description"; root under "object") onto the general
// pasteboard under the MD5 hex digits of this app's bundle identifier, and
// opens "<scheme>://kHeonReqContent/kHeronReqContent?kPastboardName=<general
// pasteboard's name>&kPastboardType=<type>" in the app owning <scheme>. An
// answer arrives as "heronapi.otterzone.reqContent://kHeonReqContent/
// kHeronRespContent?kPastboardName=..&kPastboardType=.."; its archive is read
// from the general pasteboard (and that item type removed), decoded with the
// V1 records and property-list values only, and recorded.
//
// The app's archive classes are its own, registered under "standin.OtterZone..."
// names and written and read under the V1 wire names by per-archive
// substitution, so they never meet the client's classes of those names.
//
// URLs are handled on the main thread; the level and the record may be used
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"

namespace standin {

inline constexpr const char* kOtterZoneAppBundleIdentifier = "com.heron.motterzone";
// The scheme on which the app takes V1 answers.
inline constexpr const char* kOtterZoneV1AnswerScheme = "heronapi.otterzone.reqContent";
inline constexpr int32_t kOtterZoneMaxLevel = 5;

// The schemes of the levels 1 to 5, in that order.
const std::vector<std::string>& otterZoneLevelSchemes();

// A text message of a V1 request, as the app writes and reads it.
struct OtterZoneV1Message {
    int64_t nVersion = 0;
    std::optional<std::string> sName;
    std::optional<std::string> sText;

    bool operator==(const OtterZoneV1Message&) const = default;
};

// A V1 request, as the app sends it (and finds it again inside an answer).
struct OtterZoneV1Request {
    int64_t nMessageType = 0;
    int64_t nPlatform = 1;  // 1: OtterZone
    int64_t nSdkVersion = 0;
    int64_t nSeq = 0;
    std::vector<OtterZoneV1Message> arrMessage;
    std::optional<std::string> sAppID;
    std::optional<std::string> sDescription;

    bool operator==(const OtterZoneV1Request&) const = default;
};

// A V1 answer as read back.
struct OtterZoneV1Answer {
    int64_t nRetCode = 0;
    std::optional<std::string> sRetMsg;
    std::optional<OtterZoneV1Request> objReq;
};

// One URL opened in the OtterZone app and what it read for it.
struct OtterZoneReceived {
    // The URL as opened and the opener's bundle identifier.
    std::string url;
    std::string sourceApplication;
    std::string scheme;
    std::string host;

    // A command (motterzoneopensdkapi://ozapp/...): its parts, where its
    // dictionary was looked for and what was found (none when the item is
    // missing or does not read as an archived dictionary).
    bool isCommand = false;
    std::string callerScheme;
    std::string pasteboardKey;
    std::string command;
    bool generalPasteboard = false;
    std::optional<platform::Value::Dictionary> dictionary;

    // A V1 answer: the query's pasteboard name and type, and the answer
    // (none when the item is missing or unreadable).
    bool isV1Answer = false;
    std::string pasteboardName;
    std::string pasteboardType;
    std::optional<OtterZoneV1Answer> answer;
};

class OtterZoneApp : public platform::StandInApp {
public:
    // The app at that level (0 to 5), taking V1 answers or not.
    explicit OtterZoneApp(int32_t level = kOtterZoneMaxLevel, bool takesV1Answers = true);

    // Installs the app on the current device with its current schemes and
    // makes this object receive its URLs. False with the error when that
    // fails.
    bool install(platform::Error* error = nullptr);
    // Stops receiving URLs and removes the app from the current device.
    bool uninstall(platform::Error* error = nullptr);

    int32_t level() const;
    bool takesV1Answers() const;
    // Change the schemes; the app is installed again when it is running.
    bool setLevel(int32_t level, platform::Error* error = nullptr);
    bool setTakesV1Answers(bool takes, platform::Error* error = nullptr);

    // Sends the request to the app owning `scheme` (see above): whether the
    // URL was opened. The type used is the MD5 of this app's identifier.
    bool sendV1Request(const OtterZoneV1Request& request, const std::string& scheme);
    // The general pasteboard type of this app's V1 messages.
    static std::string v1PasteboardType();
    // The archive of a request as sendV1Request puts it on the pasteboard.
    static std::optional<platform::Data> archiveV1Request(const OtterZoneV1Request& request);
    // An answer archive read as the app reads it; none when unreadable.
    static std::optional<OtterZoneV1Answer> readV1Answer(const platform::Data& archive);

    // Every URL opened in the app since it was made (or the last clear).
    std::vector<OtterZoneReceived> received() const;
    void clearReceived();

    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) override;

private:
    platform::AppBundleInfo currentBundleInfo() const;
    bool reinstallIfRunning(platform::Error* error);

    mutable std::mutex mutex_;
    int32_t level_;
    bool takesV1Answers_;
    std::vector<OtterZoneReceived> received_;
};

// Makes an OtterZone app and installs it on the current device; nullptr with
// the error when the install fails.
std::shared_ptr<OtterZoneApp> installOtterZoneApp(int32_t level = kOtterZoneMaxLevel, bool takesV1Answers = true,
                                                  platform::Error* error = nullptr);

}  // namespace standin

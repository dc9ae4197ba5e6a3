// The Finch app of the stand-in device: the other end of the client's Finch
// SDK, for the tests and the demo. It is written from the exchange the two
// sides agree on, not from the SDK, so that it catches the SDK's faults.
//
// It always owns the scheme "finchsdk" (the app takes SDK requests) and, as
// set, the schemes by which apps probe it (finchAppProbeSchemes(): "finchapp"
// and "finchapphd", the app is installed; "finchsdk2.5", it takes payments
// and newer request kinds; all of them unless told otherwise).
//
// Transfer objects travel in two halves. The content goes on the pasteboard
//
//   finchsdk_<transfer type>_<MD5 of the object's identity, 32 upper-case
//                             hexadecimal digits>
//
// (a named pasteboard while the device's system version, as an integer, is
// below 7; from 7 on every such name means the general pasteboard) with the
// items, in this order:
//
//   "transferObject"  a keyed archive of the object's dictionary ("__class"
//                     names its class; "requestID", "responseID",
//                     "statusCode" and the fields of each kind)
//   "userInfo"        a keyed archive of the sender's user info, when any
//   "app"             a keyed archive of the sending app's record {"name",
//                     "appKey", "bundleID", "iconData", "aid"}
//   "sdkVersion"      the sender's SDK version, text ("003013000")
//
// and a URL names the kind and identity: an app opens
// "finchsdk://<transfer type>?id=<identity>&sdkversion=<version>" here, and
// this app answers by opening "fn<app key>://<transfer type>?id=<identity>
// &sdkversion=003013000" in the app that owns that scheme. The archives are
// read with the platform's unarchiver, property-list classes only; an item
// that does not read is left out and its type recorded.
//
// A request ("finchsdk://request?id=...") is read and recorded; when its
// dictionary's "requestID" is the URL's id and its "app" item carries an app
// key, it is answered as the mode says:
//
//   Success         an authorisation request gets an "FNAuthorizeResponse",
//                   a share request an "FNSendMessageToFinchResponse" with
//                   status 0 and the scripted sign-in (setAuthorization; a
//                   share carries it flat, as "authResponse.userID",
//                   "authResponse.accessToken", "authResponse.expirationDate"
//                   and "authResponse.refreshToken"); any other kind is
//                   answered as Unsupported
//   Failure         the response of the request's kind with the failure
//                   status (setFailureStatus, -1 at first), no other field
//   Unsupported     the response of the request's kind with status -99
//   Nothing         no answer
//   ProvideMessage  no answer; the app asks the host for a message instead
//                   (sendProvideMessageRequest)
//
// "The response of the request's kind": "FNAuthorizeResponse",
// "FNSendMessageToFinchResponse", "FNPaymentResponse",
// "FNProvideMessageForFinchResponse" for the four request kinds,
// "FNBaseResponse" for any other class. A response carries a new identity
// ("responseID"), the request's id as "requestID" and its "statusCode"; it is
// written (persistent, items replaced) on its own pasteboard
// "finchsdk_response_<MD5 of the responseID>" with the items "transferObject",
// "app" (this app's record) and "sdkVersion", and "fn<app key>://response?
// id=<responseID>&sdkversion=003013000" is opened.
//
// A response ("finchsdk://response?id=...", the host answering this app's
// request) is read the same way and recorded only. Other URLs are recorded.
//
// registeredApps() reads the persistent named pasteboard
// "finchsdk_registed_apps", on which each app records itself: one item per
// app, app key -> keyed archive of the app's record.
//
// URLs are handled on the main thread; the mode, the schemes, the scripted
// answers and the record may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "tools/standin/ProbedApp.h"

namespace standin {

inline constexpr const char* kFinchAppBundleIdentifier = "com.rookery.finch";
// The scheme of SDK requests, always owned.
inline constexpr const char* kFinchAppSDKScheme = "finchsdk";
// The version the app writes with its objects and in its URLs.
inline constexpr const char* kFinchAppSDKVersion = "003013000";
inline constexpr const char* kFinchRegisteredAppsPasteboard = "finchsdk_registed_apps";

// The probe schemes beyond "finchsdk": "finchapp", "finchapphd", "finchsdk2.5".
const std::vector<std::string>& finchAppProbeSchemes();

// "finchsdk_<transfer type>_<MD5 of the identity's UTF-8 bytes, upper-case hex>".
std::string finchPasteboardName(const std::string& transferType, const std::string& identity);

// The record of an app taking part in an exchange (keys "name", "appKey",
// "bundleID", "iconData", "aid"; a field is absent when its key is, or holds
// a value of another kind).
struct FinchAppRecord {
    std::optional<std::string> name;
    std::optional<std::string> appKey;
    std::optional<std::string> bundleID;
    std::optional<platform::Data> iconData;
    std::optional<std::string> aid;

    static FinchAppRecord fromDictionary(const platform::Value::Dictionary& dictionary);
    platform::Value::Dictionary toDictionary() const;
    bool operator==(const FinchAppRecord&) const = default;
};

// The signed-in user an answer carries.
struct FinchAuthorization {
    std::string userID = "finch-user";
    std::string accessToken = "finch-access-token";
    platform::Date expirationDate = platform::Date{8.0e8};
    std::optional<std::string> refreshToken = "finch-refresh-token";
};

// What the registered-apps pasteboard holds: the readable items as (item
// type, record), in order, and the number of items skipped (more or fewer than
// one entry, or a value that is not an archived dictionary).
struct FinchRegisteredApps {
    std::vector<std::pair<std::string, FinchAppRecord>> apps;
    size_t skipped = 0;
};

// What the app sent: the object's dictionary, identity, pasteboard, URL and
// whether opening it worked.
struct FinchAppSent {
    platform::Value::Dictionary transferObject;
    std::string identity;
    std::string pasteboardName;
    std::string url;
    bool opened = false;
};

// One URL opened in the Finch app, what it read for it and its answer.
struct FinchAppRequest {
    // The URL as opened and the opener's bundle identifier.
    std::string url;
    std::string sourceApplication;
    // Its host ("request", "response", ...) and query values "id" and
    // "sdkversion" (percent escapes decoded; none when absent).
    std::string host;
    std::optional<std::string> id;
    std::optional<std::string> urlSDKVersion;

    // Where the object was looked for: the named pasteboard (older systems)
    // or the general one, under this name (empty without an id), and whether
    // that pasteboard was there.
    bool olderSystem = false;
    std::string pasteboardName;
    bool pasteboardFound = false;

    // The items read (a later item of a type replaces an earlier one), and the
    // types of the items whose value did not read.
    std::optional<platform::Value::Dictionary> transferObject;
    std::optional<platform::Value::Dictionary> userInfo;
    std::optional<FinchAppRecord> app;
    std::optional<std::string> sdkVersion;
    std::vector<std::string> unreadableItems;

    // From the object's dictionary (empty / none when absent).
    std::string className;  // "__class"
    std::optional<std::string> requestID;
    std::optional<std::string> responseID;
    std::optional<int64_t> statusCode;
    std::optional<std::string> redirectURI;  // an authorisation request
    std::optional<std::string> scope;
    std::optional<platform::Value::Dictionary> message;  // a share's message dictionary
    // Whether the dictionary is the one the URL names ("requestID" or
    // "responseID" equal to the id, by the URL's transfer type).
    bool identityMatches = false;

    // The answer: the response (its dictionary and where it went), or the
    // provide-message request sent instead.
    std::optional<FinchAppSent> answer;

    // The share's text ("text" of the message); none when absent.
    std::optional<std::string> text() const;
    // The answer's status; none without an answer response.
    std::optional<int64_t> answeredStatus() const;
};

class FinchApp : public ProbedApp {
public:
    // How the app answers a request.
    enum class Mode {
        Success,
        Failure,
        Unsupported,
        Nothing,
        ProvideMessage,
    };
    static constexpr int64_t kStatusSuccess = 0;
    static constexpr int64_t kStatusFailure = -1;
    static constexpr int64_t kStatusUnsupported = -99;

    // The app "com.rookery.finch" owning "finchsdk" and the given probe
    // schemes. Answers Success at first, with a FinchAuthorization{}.
    explicit FinchApp(std::vector<std::string> probeSchemes = finchAppProbeSchemes());
    // install(), uninstall() and the probe schemes (those beyond "finchsdk"): ProbedApp.

    void setMode(Mode mode);
    Mode mode() const;
    // The status of a Failure answer.
    void setFailureStatus(int64_t status);
    // The user that Success answers sign in; none: a share's answer carries
    // no sign-in and an authorisation's answer no user fields.
    void setAuthorization(std::optional<FinchAuthorization> authorization);

    // Every URL opened in the app since it was made (or the last clear), in
    // order.
    std::vector<FinchAppRequest> received() const;
    void clearReceived();

    // Asks the app whose key is given for a message: writes an
    // "FNProvideMessageForFinchRequest" with a new identity on its request
    // pasteboard (with the user info when given) and opens
    // "fn<app key>://request?id=<identity>&sdkversion=003013000". None when
    // the key makes no URL scheme or the object cannot be written.
    std::optional<FinchAppSent> sendProvideMessageRequest(
        const std::string& appKey, const std::optional<platform::Value::Dictionary>& userInfo = std::nullopt);

    // The current device's registered-apps pasteboard as read (empty when
    // there is none).
    static FinchRegisteredApps registeredApps();

    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) override;

private:
    void answer(FinchAppRequest& r);

    mutable std::mutex mutex_;
    Mode mode_ = Mode::Success;
    int64_t failureStatus_ = kStatusFailure;
    std::optional<FinchAuthorization> authorization_ = FinchAuthorization{};
    std::vector<FinchAppRequest> received_;
};

// Makes a Finch app with the schemes and installs it on the current device;
// nullptr with the error when the install fails.
std::shared_ptr<FinchApp> installFinchApp(std::vector<std::string> probeSchemes = finchAppProbeSchemes(),
                                          platform::Error* error = nullptr);

}  // namespace standin

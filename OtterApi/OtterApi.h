// The Otter messaging half's entry surface: OtterApi (registration of the
// calling app, the send dispatcher, probes for the Otter app's URL schemes)
// and OtterApiInterface, the facade applications call to share. Class-level
// operations only; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OtterApi/OtterApiObject.h"
#include "platform/core/Value.h"

namespace otter {

// Results of the send operations (signed 32-bit). A caller tells these
// apart; any other value is passed over.
enum OtterApiSendResultCode : int32_t {
    // Not sent: no request, a request of the wrong type or class, or the Otter
    // app's URL could not be opened.
    OtterApiSendResultFailed = -1,
    // Handed to the Otter app.
    OtterApiSendResultOK = 0,
    // The Otter app is not installed.
    OtterApiSendResultOtterNotInstalled = 1,
    // The installed Otter app does not support this request, or this kind of
    // object is not accepted on this road.
    OtterApiSendResultApiNotSupported = 2,
    // The message type is not one of 2, 4, 5, 7, 8.
    OtterApiSendResultMessageTypeInvalid = 3,
    // The message has no object.
    OtterApiSendResultContentNull = 4,
    // The object or its parameters are invalid.
    OtterApiSendResultContentInvalid = 5,
    // The app has not been registered.
    OtterApiSendResultAppNotRegistered = 6,
    // Deferred: the preview image is fetched first, then the message is sent.
    OtterApiSendResultDeferred = 7,
    // The object asks for the data-line function, which the Otter app lacks.
    OtterApiSendResultDataLineNotSupported = 8,
    // Otter Zone refuses text and image objects.
    OtterApiSendResultOtterZoneTextNotSupported = 10000,
    OtterApiSendResultOtterZoneImageNotSupported = 10001,
};

// What the Otter app sends back through the messaging interface. Every
// method has an empty default body.
class OtterApiInterfaceDelegate {
public:
    virtual ~OtterApiInterfaceDelegate() = default;

    virtual void onReq(const std::shared_ptr<OtterBaseReq>& req) { (void)req; }
    virtual void onResp(const std::shared_ptr<OtterBaseResp>& resp) { (void)resp; }
    // Online status of Otter numbers: number -> "YES" or "NO".
    virtual void isOnlineResponse(const platform::Value::Dictionary& response) { (void)response; }

    // Whether this delegate implements onResp / isOnlineResponse (false
    // unless overridden); those two are called only when it does.
    virtual bool respondsToOnResp() const { return false; }
    virtual bool respondsToIsOnlineResponse() const { return false; }
};

class OtterApi {
public:
    OtterApi() = delete;

    // Keeps the app's Otter connect app id (the datastore's appId).
    static void registerOtterConnectAppId(const std::optional<std::string>& appId);
    // Registers the app's plug-in: its scheme becomes the datastore's scheme,
    // after which the app counts as registered.
    static void registerPluginWithId(const std::optional<std::string>& pluginId);

    // The send dispatcher: decides where a message goes and answers a send
    // result code. Main thread only (another thread is a programming error
    // and aborts).
    static int32_t sendMessage(const std::shared_ptr<OtterApiMessage>& message);

    // Probes of the Otter app's URL schemes.
    static bool isOtterInstalled();   // "motter://"
    static bool isOtterSupportApi();  // "motterapi://"

private:
    // The plug-in record (scheme, bundle identifier, version, display name,
    // icons) is also left on the registration pasteboard the Otter app
    // reads. That pasteboard is not part of this build yet: does nothing.
    static void registerPluginMetadata(const std::string& pluginId);
};

class OtterApiInterface {
public:
    OtterApiInterface() = delete;

    // Shares to an Otter friend. No request, or a request whose type is not
    // 1 (send message): -1. Else sendMessageToOtterWithReq.
    static int32_t sendReq(const std::shared_ptr<OtterBaseReq>& req);
    // The same for Otter Zone, through sendMessageToOtterOtterZoneWithReq.
    static int32_t SendReqToOtterZone(const std::shared_ptr<OtterBaseReq>& req);

    // Not exactly a SendMessageToOtterReq: -1. Else a message of type 5
    // (friend) / 7 (Otter Zone) with the request's object, sent through
    // SendMessageToOtterRequest.
    static int32_t sendMessageToOtterWithReq(const std::shared_ptr<OtterBaseReq>& req);
    static int32_t sendMessageToOtterOtterZoneWithReq(const std::shared_ptr<OtterBaseReq>& req);
    // OtterApi::sendMessage.
    static int32_t SendMessageToOtterRequest(const std::shared_ptr<OtterApiMessage>& message);

    static bool isOtterInstalled();
    static bool isOtterSupportApi();

private:
    // After each share the result goes to the SDK's usage reports, which are
    // not part of this build yet: does nothing.
    static void reportSDKCheck(int32_t code, const std::string& cmd, bool isOtterzone);
};

}  // namespace otter

// The Otter messaging half's entry surface: OtterApi (registration of the
// calling app, the send dispatcher, probes for the Otter app's URL schemes)
// and OtterApiInterface, the facade applications call to share. Class-level
// operations only; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // Keep the signed-in user's open id, Otter number and access token (the
    // datastore's openId, uin and webviewToken); none clears the value.
    static void registerOtterConnectOpenId(const std::optional<std::string>& openId);
    static void registerOtterUin(const std::optional<std::string>& uin);
    static void registerAccessToken(const std::optional<std::string>& accessToken);
    // Registers the app's plug-in: its record (scheme, bundle identifier,
    // version, display name, icons) goes to the registration pasteboard the
    // Otter app reads, the display name becomes the datastore's appName, and
    // the id the datastore's scheme, after which the app counts as
    // registered. None (or "") leaves the app unregistered; none leaves the
    // board alone.
    static void registerPluginWithId(const std::optional<std::string>& pluginId);

    // The link checks: NO (logged "param error: ...", except for a missing
    // message and the group-tribe lengths) for no object, a title over 128 or
    // a description over 512 UTF-16 units (type 8: a title of 4 to 25 and a
    // description of 10 to 700 are required), preview bytes over 1,048,576, a
    // missing title (allowed with control flag 8), and a link address that is
    // missing, empty or of 1,025 characters or more.
    static bool checkOtterApiURLMessage(const std::shared_ptr<OtterApiMessage>& message);
    // Opens the SDK web window on the error page the control flag chooses.
    static void showErrorWithWebView(const std::shared_ptr<OtterApiMessage>& message);

    // The send dispatcher: decides whether the message goes to the Otter app,
    // to a web share page or nowhere, and answers a send result code. A link
    // whose preview image is only an address answers 7 and is sent by a
    // preview task once the image has arrived, failed or timed out. Main
    // thread only: from another thread it logs "HeronOpenApi must be called
    // at main thread" and answers -1. No message: -1.
    static int32_t sendMessage(const std::shared_ptr<OtterApiMessage>& message);

    // The message of a URL the Otter app (or the web share page) opened in the
    // app; nullptr when it carries none. Source and annotation are not read.
    static std::shared_ptr<OtterApiMessage> handleOpenURL(const URLRef& url,
                                                          const std::optional<std::string>& sourceApplication,
                                                          const platform::Value& annotation);
    static std::shared_ptr<OtterApiMessage> handleOpenURL(const URLRef& url);

    // The advertisement items the Otter app left (nullopt when none).
    static std::optional<std::vector<std::shared_ptr<OtterApiAdItem>>> getAdItemArray();

    // Probes of the Otter app's URL schemes.
    static bool isOtterInstalled();                                // "motter://"
    static bool isOtterSupportOtterZoneShare();                    // "motteropensdkapiV2://"
    static bool isOtterSupportApi();                               // "motterapi://"
    static bool isOtterSupportApiForWallet();                      // "motterapiwallet://"
    static bool isOtterSupportAddFriend();                         // "motteropensdkfriend://"
    static bool isOtterSupportApiForWPA();                         // "motterwpa://"
    static bool isOtterSupportApiForGameConsortiumBindingGroup();  // "mottergamebindinggroup://"
    static bool isOtterSupportApiForDataLine();                    // "motteropensdkdataline://"
    static bool isOtterSupportOtterGroupTribeShare();              // "motteropensdkgrouptribeshare://"

    // Starts the online-status query of the numbers on the main thread; the
    // delegate (not retained) hears isOnlineResponse when the answer came.
    static void getOtterUinOnlineStatues(const std::vector<std::string>& OtterUins,
                                         const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);

    // The Otter app's install page ("http://<install page host>/cn/app/id900000102").
    static std::string getOtterInstallURL();
    // Opens the Otter app with "motter://sourceScheme=<scheme>"; whether it opened.
    static bool openOtterApp();
    // Opens the Otter app's card of the group (by number when one is given,
    // else by key alone); whether it opened.
    static bool joinGroup(const std::optional<std::string>& groupNumber, const std::optional<std::string>& key);

    // The share usage report of a message: content type 1 news, 2 image, 3
    // audio, 5 text (exact classes); any other object sends nothing.
    static void cgiShareReportWithMessage(const std::shared_ptr<OtterApiMessage>& message, int32_t acttype,
                                          int32_t reporttype, int32_t callsource);
};

class OtterApiInterface {
public:
    OtterApiInterface() = delete;

    // Shares to an Otter friend. No request, or a request whose type is not
    // 1 (send message): -1. Else sendMessageToOtterWithReq, then the check
    // report (reportSDKCheck, not Otter Zone).
    static int32_t sendReq(const std::shared_ptr<OtterBaseReq>& req);
    // The same for Otter Zone (sendMessageToOtterOtterZoneWithReq; the check
    // report says Otter Zone) and for a group tribe
    // (sendMessageToOtterGroupTribeWithReq).
    static int32_t SendReqToOtterZone(const std::shared_ptr<OtterBaseReq>& req);
    static int32_t SendReqToOtterGroupTribe(const std::shared_ptr<OtterBaseReq>& req);

    // Not exactly a SendMessageToOtterReq: -1. Else a message of type 5
    // (friend) / 7 (Otter Zone) / 8 (group tribe) with the request's object,
    // sent through SendMessageToOtterRequest.
    static int32_t sendMessageToOtterWithReq(const std::shared_ptr<OtterBaseReq>& req);
    static int32_t sendMessageToOtterOtterZoneWithReq(const std::shared_ptr<OtterBaseReq>& req);
    static int32_t sendMessageToOtterGroupTribeWithReq(const std::shared_ptr<OtterBaseReq>& req);
    // OtterApi::sendMessage, each.
    static int32_t SendMessageToOtterRequest(const std::shared_ptr<OtterApiMessage>& message);
    static int32_t responseToGetMessageFromOtter(const std::shared_ptr<OtterApiMessage>& message);
    static int32_t responseToShowMessageFromOtter(const std::shared_ptr<OtterApiMessage>& message);

    // Answers the Otter app. No response: -1; type 0 sendShowMessageFromOtterResp;
    // type 1 sendGetMessageFromOtterResp; any other type -1.
    static int32_t sendResp(const std::shared_ptr<OtterBaseResp>& resp);
    // Not exactly a GetMessageFromOtterResp: -1; else its object in a message
    // of type 4.
    static int32_t sendGetMessageFromOtterResp(const std::shared_ptr<OtterBaseResp>& resp);
    // Not exactly a ShowMessageFromOtterResp: -1; else a result object
    // (error = result, errorDescription) in a message of type 2.
    static int32_t sendShowMessageFromOtterResp(const std::shared_ptr<OtterBaseResp>& resp);

    // Reads a URL the app was opened with and tells the delegate: a show
    // request (type 1) and a get request (type 3) go to onReq (YES); the
    // answers of types 2, 4 and 5 are sent on (YES when that answered 0); a
    // result (type 6) goes to onResp (responseToSendMessageToOtter). NO for
    // anything else.
    static bool handleOpenURL(const URLRef& url, const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);
    // A ShowMessageFromOtterReq with the object / a GetMessageFromOtterReq,
    // given to the delegate's onReq.
    static void showMessageRequestFromOtter(const std::shared_ptr<OtterApiObject>& object,
                                            const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);
    static void getMessageRequestFromOtter(const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);
    // Not exactly an OtterApiResultObject: NO. Else a SendMessageToOtterResp
    // (result = error, errorDescription, extendInfo) for the delegate's onResp
    // when it answers it; YES.
    static bool responseToSendMessageToOtter(const std::shared_ptr<OtterApiObject>& object,
                                             const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);

    static bool isOtterInstalled();
    static bool isOtterSupportApi();
    static bool openOtter();
    static std::string getOtterInstallUrl();
    // OtterApi's query, then the statistic report (0, 15).
    static void getOtterUinOnlineStatues(const std::vector<std::string>& OtterUins,
                                         const std::shared_ptr<OtterApiInterfaceDelegate>& delegate);

    // The "SHARE_CHECK_SDK" report of a send result: codes 3, 4, 5, 6, 10000
    // and 10001 with ret 1, code 0 with ret 0; other codes send nothing. The
    // detail is "share_type=4" for Otter Zone, else "share_type=0".
    static void reportSDKCheck(int32_t code, const std::string& cmd, bool isOtterzone);
};

}  // namespace otter

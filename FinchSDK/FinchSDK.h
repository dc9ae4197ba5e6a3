// FinchSDK: the application's entry to the Finch app. Class-level
// operations only, over a little process-wide state (the debug switch and
// the registered application key). Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNDataTransferObject.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"

namespace finch {

// Receiver of what the Finch app (or the SDK's own pages) hands back. Both
// methods are required; the SDK calls them without asking first.
class FinchSDKDelegate {
public:
    virtual ~FinchSDKDelegate() = default;

    // A request the Finch app sends to the application.
    virtual void didReceiveFinchRequest(const std::shared_ptr<FNBaseRequest>& request) = 0;
    // An answer to one of the application's requests.
    virtual void didReceiveFinchResponse(const std::shared_ptr<FNBaseResponse>& response) = 0;
};

class FinchSDK {
public:
    FinchSDK() = delete;

    // Switches the SDK's trace lines to the platform log on or off (off at
    // start).
    static void enableDebugMode(bool enabled);

    // Registers the application's Finch key. A missing or empty key answers
    // false and changes nothing; otherwise the key is kept (replacing an
    // earlier one), the record of the running app (currentApp()) goes to
    // registerAppWithApp, and the answer is true.
    static bool registerApp(const std::optional<std::string>& appKey);
    static bool registerAppWithAppKey(const std::optional<std::string>& appKey);
    // Records the app on the registered-apps pasteboard that the Finch app
    // reads (the named, persistent pasteboard "finchsdk_registed_apps",
    // whatever the system version): one item per app, app key → keyed
    // archive of FinchSDK3rdApp::dictionaryWithApp. Scanning from the last
    // item, the first one-entry item under the app's key is replaced; without
    // one the entry goes first. Items of other apps, and items this SDK did
    // not write, are kept as they are. Then the install id is asked for.
    // Always true.
    static bool registerAppWithApp(const std::shared_ptr<FinchSDK3rdApp>& app);
    // True; does nothing else.
    static bool unregisterApp();
    // "finchsdk_registed_apps".
    static std::string registedAppsPasteboardName();

    // Reads a URL with which the Finch app (or the SDK itself) returned to
    // the application. False unless its text begins with
    // callbackSchemePrefix(); true for every URL that does. Without an "id"
    // query value nothing else happens. Host "request": the request of that
    // identity (from the pasteboard) goes to the delegate when it may be
    // received, else it is answered with -99 (didReceiveUnSupportedRequest);
    // it stays on the pasteboard. Host "response": a response with status -99
    // shows the update prompt and stays (the delegate is not told); another
    // that may be received goes to the delegate; either way, and when it may
    // not be received, it is then removed with its request.
    static bool handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                              const std::shared_ptr<FinchSDKDelegate>& delegate);

    // Whether the Finch app is installed: the device can open "finchapp://"
    // or, failing that, "finchapphd://".
    static bool isFinchAppInstalled();
    // Whether a Finch app that takes the SDK's requests is there
    // ("finchsdk://"); the other two ask the same.
    static bool isCanSSOAndShareInFinchApp();
    static bool isCanSSOInFinchApp();
    static bool isCanShareInFinchAPP();
    // Whether the Finch app takes payment and quick sign-in ("finchsdk2.5://").
    static bool isCanPayInFinchApp();
    static bool isFinchAppFullSupportQuickAuth();
    // Opens "finchsdk://" when it can be opened, else "finchapphd://" when
    // that can, else "finchapp://"; the platform's answer.
    static bool openFinchApp();
    // "2.5" ("finchsdk2.5://"), "2.1" ("finchsdk://"), "1.0" (installed) or
    // none.
    static std::optional<std::string> deprecatedFinchAppSupportMaxSDKVersion();
    static std::optional<std::string> getFinchAppSupportMaxSDKVersion();
    // The Finch app's page in the platform's app store:
    // "https://<kFinchAppStoreHostInfoKey>/cn/app/id900000103?mt=8".
    static std::string getFinchAppInstallUrl();

    // Hands a request to the Finch app (or the SDK's fallbacks) and answers
    // whether that started. From system 7 on its userInfo is also kept in
    // requestUserInfoCache(); its app becomes currentApp().
    static bool sendRequest(const std::shared_ptr<FNBaseRequest>& request);
    // Hands a response to the Finch app; its app becomes currentApp().
    static bool sendResponse(const std::shared_ptr<FNBaseResponse>& response);
    // The sending engine, in order: not registered → false; refused by
    // validateBeforeSend → false; no app → false; the object is written on
    // its pasteboard. Without a Finch app that takes SDK requests: a sign-in
    // request goes to the web sign-in page (when it asks for it), a share
    // request to the web composer (likewise), else either offers to install
    // the Finch app (when the object asks for that: true) or answers false;
    // other objects go on. Without "finchsdk2.5://", a request of another
    // kind is answered at once with -99 of its response class
    // (directlySendResponseToCurrentApp: true); a response is sent as it is.
    // Last, "finchsdk://<type>?id=<id>&sdkversion=003013000" is opened: the
    // platform's answer.
    static bool openAppWithTransferObject(const std::shared_ptr<FNDataTransferObject>& object);
    // Answers a request this SDK cannot take: a response with status -99,
    // the request's app and requestID, sent 0.5 seconds later (by the
    // replaceable clock) from the main queue to the Finch app.
    static void didReceiveUnSupportedRequest(const std::shared_ptr<FNBaseRequest>& request);
    // Does nothing.
    static void didReceiveUnSupportedResponse(const std::shared_ptr<FNBaseResponse>& response);

    // Sign-out: deletes the shared cookie store's cookies of the sign-in
    // page, the hot-comment and follow widgets and the share page, then
    // starts the signed GET of the token revocation
    // ("https://<kFinchOpenApiHostInfoKey>/oauth2/revokeoauth2").
    static void logOutWithToken(const std::optional<std::string>& token,
                                const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                                const std::optional<std::string>& withTag);
    // Starts the signed POST of an invitation
    // ("https://<kFinchMessagesHostInfoKey>/2/messages/invite.json") with
    // "uid" and "data".
    static void inviteFriend(const std::string& data, const std::string& withUid,
                             const std::optional<std::string>& withToken,
                             const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                             const std::optional<std::string>& withTag);

    // "003013000".
    static std::string getSDKVersion();
    // The SDK's fixed key hash, 32 lower-case hexadecimal digits, sent as
    // "key_hash" by the web pages and the install-id fetch.
    static std::string hashKey();
    // The install id the SDK keeps under the settings key "FINCHSDKAID" (a
    // text; a value of another kind reads as none). Without one, none, and a
    // fetch starts unless one is running (FNAidManager).
    static std::optional<std::string> getFinchAid();
    // The registered application key, which the record of the running app
    // carries; none before registration.
    static std::optional<std::string> registeredAppKey();
    // The start of the returning URLs: "fn", the registered key and "://";
    // "fn" alone before registration.
    static std::string callbackSchemePrefix();
    // The value of the query item `name` in a URL text, percent escapes
    // replaced (UTF-8); none when the item is missing or cannot be decoded.
    // The name is matched ignoring case, and only where it begins the text
    // or follows "?", "&" or "#".
    static std::optional<std::string> queryValueWithName(std::string name, const std::string& urlString);
    // The URL text with the parameters appended to its query: "&" when the
    // part before any "#" has a query, else "?", then "key=value" pairs
    // joined by "&" (keys as they are, values' description texts escaped as
    // UTF-8 with every character of "!*'();:@&=+$,/?%#[]" escaped too), then
    // "#" and the fragment (pieces after a second "#" are dropped). No
    // parameters still append the separator. None for no URL text.
    static std::optional<std::string> serializeURLString(const std::optional<std::string>& urlString,
                                                         const platform::Value::Dictionary& withParams);
    // The pairs of a query text: pieces separated by runs of "&" or ";",
    // each split at "="; a piece of exactly two parts gives key and value,
    // both with percent escapes replaced in the string encoding (platform
    // numbers, platform/core/TextConversion.h); a piece that is not such a
    // pair, or whose key or value does not decode, is skipped. A later key
    // replaces an earlier one. Values are texts.
    static platform::Value::Dictionary queryDictionaryOfURLQuery(
        const std::string& query, uint64_t usingEncoding = platform::StringEncoding::UTF8);

    // --- Pasteboards ----------------------------------------------------------

    // Whether the platform offers private named pasteboards: the device's
    // system version (its integer value) is below 7.
    static bool canAccessPrivatePasteboard();
    // The pasteboard of that name below system 7 (made when `create`, else
    // nullptr when there is none); from 7 on every name is the general
    // pasteboard.
    static std::shared_ptr<platform::Pasteboard> pasteboardWithName(const std::string& name, bool create);
    // Removes the named pasteboard below system 7. From 7 on clears the
    // general pasteboard, but only while it still holds the transfer object
    // whose pasteboard name this is: what the user copied since survives.
    static void removePasteboardWithName(const std::string& name);
    // The user info of the requests sent from system 7 on (when no private
    // pasteboard carries it), by requestID; taken out when the answer comes.
    static platform::Value::Dictionary& requestUserInfoCache();

    // Delivers an answer the SDK made itself (its web pages, the install
    // prompt, refusals) to this application by the road the Finch app's
    // answers take: its app becomes currentApp(); the answer is kept in the
    // process under its responseID (FNBaseResponse::keepInProcess) and, below
    // system 7 only, also written on its named pasteboard; then, on a later
    // turn of the main queue, the application delegate's open-URL entry gets
    // "fn<key>://response?id=<responseID>&sdkversion=003013000" with the
    // source "com.rookery.finch" (the older entry when the delegate answers
    // only that). From 7 on nothing goes on the general pasteboard, which
    // every application reads: the answer may hold tokens.
    static void directlySendResponseToCurrentApp(const std::shared_ptr<FNBaseResponse>& response);

private:
    // The fallbacks of the sending engine when no Finch app takes SDK
    // requests: the web sign-in page and the web share composer, presented
    // as the root of a new navigation controller, modally and animated over
    // the key window's root view controller. True when one was shown; false,
    // so that the install step follows, when there is no root to show it on.
    static bool presentAuthorizeWebPage(const std::shared_ptr<FNAuthorizeRequest>& request);
    static bool presentComposerWebPage(const std::shared_ptr<FNSendMessageToFinchRequest>& request);
    // The last fallback: offers to install the Finch app when the object asks
    // for that (true), else false.
    static bool offerInstall(const std::shared_ptr<FNDataTransferObject>& object);
    // A trace line, written only in debug mode.
    static void debugLog(const std::string& line);
};

}  // namespace finch

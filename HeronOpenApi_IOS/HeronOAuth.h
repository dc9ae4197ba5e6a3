// HeronOAuth: the Otter sign-in and open-API session object. An application
// makes one with its Otter app id and a session delegate; making it
// registers the app with the Otter messaging half (OtterApi) and with the
// single sign-on layer (OpenApi), starts the SDK's remote configuration and
// usage reports, and observes the application becoming active.
//
// It holds one user session (access token with its expiry and open id, or
// the alternative Otter number and session key), the table of open-API calls
// in flight, and answers the SDK's web page kits. A sign-in (authorize...)
// fills the session through the Otter app or the web sign-in kit.
//
// Ownership: hold the object with std::shared_ptr (std::make_shared). It
// never owns its delegate; the single sign-on layer, the notification
// observer and the open-API calls refer to it without owning it, and stop
// reaching it when it goes away. Going away cancels the calls in flight.
//
// Main thread only.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/APIBase.h"
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"
#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "platform/core/Date.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/Timer.h"
#include "platform/ui/Alert.h"

namespace otter {

// The answer record of an open-API call.
class APIResponse;
class HeronApiResp;
class HeronOAuth;
class HRAPIRequest;
class HRAPIRequestDelegate;
class HRUiKit;
class HeronIncrAuthLogic;
class HROSDKReachability;

// Results of a sign-in. Every callback is optional: the SDK calls one only
// when the matching responds...() query says the delegate has it.
class HeronLoginDelegate {
public:
    virtual ~HeronLoginDelegate() = default;

    virtual void heronDidLogin() {}
    // `cancelled`: the user cancelled the sign-in.
    virtual void heronDidNotLogin(bool cancelled) { (void)cancelled; }
    virtual void heronDidNotNetWork() {}

    // Whether this delegate implements the callback (false unless overridden).
    virtual bool respondsToHeronDidLogin() const { return false; }
    virtual bool respondsToHeronDidNotLogin() const { return false; }
    virtual bool respondsToHeronDidNotNetWork() const { return false; }

    // Asked when a sign-in starts with this delegate: the permissions to ask
    // for instead of `permissions` (none keeps them).
    virtual std::optional<std::vector<std::string>> getAuthorizedPermissions(
        const std::vector<std::string>& permissions, const std::optional<platform::Value::Dictionary>& withExtraParams) {
        (void)permissions, (void)withExtraParams;
        return std::nullopt;
    }
    virtual bool respondsToGetAuthorizedPermissions() const { return false; }
    // The usage-report action this delegate sends when its sign-in succeeds;
    // cleared (none) when the sign-in falls back to the web.
    virtual void setReportAction(const std::optional<std::string>& reportAction) { (void)reportAction; }
    virtual bool respondsToSetReportAction() const { return false; }
};

// Everything a session object tells its delegate. Every callback is
// optional, as above.
class HeronSessionDelegate : public HeronLoginDelegate {
public:
    virtual void heronDidLogout() {}
    // An answer of the Otter open platform and the name of the message it
    // answers.
    virtual void responseDidReceived(const std::shared_ptr<APIResponse>& response,
                                     const std::optional<std::string>& forMessage) {
        (void)response;
        (void)forMessage;
    }
    // The answer of a story dialog.
    virtual void sendStoryResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    // Upload progress of an open-API call, with the call's user data.
    virtual void didSendBodyData(const std::shared_ptr<HeronOAuth>& heronOAuth, int64_t bytesWritten,
                                 int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite,
                                 const std::any& userData) {
        (void)heronOAuth, (void)bytesWritten, (void)totalBytesWritten, (void)totalBytesExpectedToWrite,
            (void)userData;
    }
    // Rotation of the SDK's sign-in page (yes, all four orientations, yes
    // without the method).
    virtual bool heronWebViewShouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) {
        (void)orientation;
        return true;
    }
    virtual platform::InterfaceOrientationMask heronWebViewSupportedInterfaceOrientationsWithWebkit() {
        return platform::kInterfaceOrientationMaskAll;
    }
    virtual bool heronWebViewShouldAutorotateWithWebkit() { return true; }

    // --- Answers of the sign-in flows (incremental and repeated sign-in) ------

    // An incremental or repeated sign-in gave `oauth` a new session.
    virtual void heronDidUpdate(const std::shared_ptr<HeronOAuth>& oauth) { (void)oauth; }
    // It failed: 1 not signed in, 2 the user cancelled, 3 no network.
    virtual void heronFailedUpdate(int32_t reason) { (void)reason; }
    // Whether an open-API answer that lacks `withPermissions` is delivered as
    // it is (true) or the app signs in for them first (false). Asked only of
    // a delegate that also has heronDidUpdate.
    virtual bool heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>& oauth,
                                          const std::vector<std::string>& withPermissions) {
        (void)oauth, (void)withPermissions;
        return true;
    }
    // The same for an answer that needs a new sign-in.
    virtual bool heronNeedPerformReAuth(const std::shared_ptr<HeronOAuth>& oauth) {
        (void)oauth;
        return true;
    }
    virtual bool respondsToHeronDidUpdate() const { return false; }
    virtual bool respondsToHeronFailedUpdate() const { return false; }
    virtual bool respondsToHeronNeedPerformIncrAuth() const { return false; }
    virtual bool respondsToHeronNeedPerformReAuth() const { return false; }

    // --- Answers of the open-API calls ------------------------------------------

    // The answer of each open-API call, under the call's name (addFriend: an
    // add-friend request answered through the Otter app).
    virtual void getUserInfoResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void getListAlbumResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void getListPhotoResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void addShareResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void uploadPicResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void addAlbumResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void addOneBlogResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void checkPageFansResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void addTopicResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void getVipInfoResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void getVipRichInfoResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void matchNickTipsResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void getIntimateFriendsResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void setUserHeadpicResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual void addFriendResponse(const std::shared_ptr<APIResponse>& response) { (void)response; }
    virtual bool respondsToGetUserInfoResponse() const { return false; }
    virtual bool respondsToGetListAlbumResponse() const { return false; }
    virtual bool respondsToGetListPhotoResponse() const { return false; }
    virtual bool respondsToAddShareResponse() const { return false; }
    virtual bool respondsToUploadPicResponse() const { return false; }
    virtual bool respondsToAddAlbumResponse() const { return false; }
    virtual bool respondsToAddOneBlogResponse() const { return false; }
    virtual bool respondsToCheckPageFansResponse() const { return false; }
    virtual bool respondsToAddTopicResponse() const { return false; }
    virtual bool respondsToGetVipInfoResponse() const { return false; }
    virtual bool respondsToGetVipRichInfoResponse() const { return false; }
    virtual bool respondsToMatchNickTipsResponse() const { return false; }
    virtual bool respondsToGetIntimateFriendsResponse() const { return false; }
    virtual bool respondsToSetUserHeadpicResponse() const { return false; }
    virtual bool respondsToAddFriendResponse() const { return false; }

    // --- Head picture -------------------------------------------------------------

    // The head-picture screen is done and asks to be closed; `viewController`
    // is the screen the app presented itself (none for the SDK's own window,
    // which the SDK closes).
    virtual void doCloseViewController(const std::shared_ptr<HeronOAuth>& heronOAuth,
                                       const std::shared_ptr<platform::ViewController>& viewController) {
        (void)heronOAuth, (void)viewController;
    }
    virtual bool respondsToDoCloseViewController() const { return false; }

    virtual bool respondsToHeronDidLogout() const { return false; }
    virtual bool respondsToResponseDidReceived() const { return false; }
    virtual bool respondsToSendStoryResponse() const { return false; }
    virtual bool respondsToDidSendBodyData() const { return false; }
    virtual bool respondsToHeronWebViewShouldAutorotateToInterfaceOrientation() const { return false; }
    virtual bool respondsToHeronWebViewSupportedInterfaceOrientationsWithWebkit() const { return false; }
    virtual bool respondsToHeronWebViewShouldAutorotateWithWebkit() const { return false; }
};

class HeronOAuth : public APIBaseSignInTarget,
                   public APIBaseDelegate,
                   public HeronLoginDelegate,
                   public HeronRequestDelegate,
                   public HRWebViewKitDelegate,
                   public HRLoginViewDelegate,
                   public setHeadImageDelegate,
                   public platform::AlertViewDelegate,
                   public std::enable_shared_from_this<HeronOAuth> {
public:
    // `appId`: the Otter connect app id, up to ten decimal digits. The
    // delegate is held weakly. In this order: the id is converted; the
    // delegate is registered with the single sign-on layer; the connect id and
    // the plug-in id ("OT" and eight hexadecimal digits) are registered with
    // the messaging half; the configuration takes the id as given and sends
    // its two requests; the usage reports start; the sign-in state returns to
    // idle; the object observes the application becoming active.
    //
    // An invalid id (more than ten characters, not all digits, missing, or
    // above 4294967295) gives an object that is registered nowhere: no
    // delegate, no registration, no configuration requests, no observer.
    HeronOAuth(const std::optional<std::string>& appId, const std::shared_ptr<HeronSessionDelegate>& delegate);
    // Unregisters from the single sign-on layer, cancels the open-API calls
    // in flight, drops the page storage injection and stops observing.
    ~HeronOAuth() override;
    HeronOAuth(const HeronOAuth&) = delete;
    HeronOAuth& operator=(const HeronOAuth&) = delete;

    // --- Class-level facts ------------------------------------------------------

    static std::string sdkVersion();     // "2.9"
    static std::string sdkSubVersion();  // "0"
    static std::string sdkVerison();     // "2.9"
    static bool isLiteSDK() { return false; }
    // The shared sign-in state: 0 idle, 1 a hand-over to the Otter app, 2 a
    // web sign-in in progress.
    static int32_t authorizeState();
    // The Otter app's level (0 when it is absent), and whether the Otter and
    // OtterZone apps are there and can sign the user in.
    static int32_t iphoneOtterVersion();
    static bool iphoneOtterInstalled();
    static bool iphoneOtterZoneInstalled();
    static bool iphoneOtterSupportSSOLogin();
    static bool iphoneOtterZoneSupportSSOLogin();
    // The last sign-in error's message; none while there was none.
    static std::optional<std::string> getLastErrorMsg();
    // The V1 interface's answer to the OtterZone app.
    static int32_t sendRespMessageToHeronApp(const std::shared_ptr<HeronApiResp>& resp);
    // None: there is no install address.
    static std::optional<std::string> getHeronAppInstallUrl(int32_t platform);

    // --- URL entry -----------------------------------------------------------------

    // A URL opened in the application: true when one of the SDK's readers
    // (the single sign-on layer, the web sign-in, the V1 messages) took it.
    static bool HandleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // Whether one of them would.
    static bool CanHandleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // A URL the single sign-on layer did not take: false when the web sign-in
    // kit took it (the kit has delivered its result), else the V1
    // interface's answer with the session delegate.
    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url);
    // The web sign-in kit's canHandleOpenURL; false without a kit.
    bool oldCanhandleOpenURL(const std::shared_ptr<const platform::URL>& url);

    // --- Session ---------------------------------------------------------------------

    std::shared_ptr<HeronSessionDelegate> sessionDelegate() const { return sessionDelegate_.lock(); }
    // A delegate is kept (weakly) and registered with the single sign-on
    // layer; none unregisters the old one and clears the field.
    void setSessionDelegate(const std::shared_ptr<HeronSessionDelegate>& delegate);

    // The normalised connect app id; none when the given id was invalid.
    std::optional<std::string> appId;

    // The access token (in server-side mode the authorisation code). Setting
    // it also hands it to the messaging half (for the web share page).
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    void setAccessToken(const std::optional<std::string>& token);
    // The user's open id; setting it also hands it (none included) to the
    // messaging half.
    const std::optional<std::string>& openId() const { return openId_; }
    void setOpenId(const std::optional<std::string>& openId);
    // The Otter number of a session-key session; setting a number also hands
    // it to the messaging half (none is not passed on).
    const std::optional<std::string>& uin() const { return uin_; }
    void setUin(const std::optional<std::string>& uin);
    // The session key of a session-key session.
    std::optional<std::string> skey;
    // When the access token expires.
    std::optional<platform::Date> expirationDate;

    // The enciphered token a sign-in handed over. Setting one also writes it
    // into the SDK pages' local storage (with the app id and open id).
    const std::optional<std::string>& encryToken() const { return encryToken_; }
    void setEncryToken(const std::optional<std::string>& token);
    // Always none.
    std::optional<std::string> encrytoken() const { return std::nullopt; }
    // The MD5 hex digest of the token, app id and open id salted ("(null)"
    // for a missing value).
    std::optional<std::string> localEncrytedToken() const;

    // getUserOpenID: the open id; getServerSideCode: the access token.
    std::optional<std::string> getUserOpenID() const { return openId_; }
    std::optional<std::string> getServerSideCode() const { return accessToken_; }

    // Valid with an Otter number and a session key, or with a token whose
    // expiry is later than now (strictly).
    bool isSessionValid() const;
    // Valid with an Otter number and a session key, or with an open id.
    bool isOpenIdValid() const;

    // Clears the token, open id, expiry and permissions and the single sign-on
    // layer's slots, then tells the session delegate (else `delegate`)
    // heronDidLogout when it has it.
    void logout(const std::shared_ptr<HeronSessionDelegate>& delegate);

    // Turns the app's own web share switch of the configuration on.
    void openSDKWebViewOtterShareEnable();

    // An optional second app id of a sign-in.
    std::optional<std::string> localAppId;
    // The redirect host of the web sign-in: the portal's web host
    // (kOtterPortalWebHostInfoKey) at construction.
    std::optional<std::string> redirectURI;
    // The permissions the last sign-in asked for.
    std::optional<std::vector<std::string>> permissions;
    // The remaining values of the last sign-in reply.
    std::optional<platform::Value::Dictionary> passData;
    // The user's nickname.
    std::optional<std::string> userNick;
    // True at construction.
    bool userGetUserInfo = true;
    // 0 token mode (at construction), 1 server-side mode.
    int32_t authMode = 0;
    // The last raw request.
    std::shared_ptr<HeronRequest> request;
    // The web sign-in kit, made by the first web sign-in.
    std::shared_ptr<HRLoginViewKit> loginViewKit;

    // --- Open-API calls ------------------------------------------------------------

    // The calls in flight, by the decimal text of their sequence number.
    std::map<std::string, std::shared_ptr<APIBase>> apiRequests;

    // A new record for `url` and `method` holding `params`, sent with
    // sendAPIRequest; nullptr when that refuses.
    std::shared_ptr<HRAPIRequest> cgiRequestWithURL(const std::optional<std::string>& url,
                                                    const std::optional<std::string>& method, const HeronParams& params,
                                                    const std::shared_ptr<HRAPIRequestDelegate>& callback);
    // Sends a record as an open-API call in the token form and files the call.
    // False, sending nothing, without a valid session and open id, for a
    // record without a URL or with a method other than GET and POST (any
    // case), or for a record that was sent or cancelled before.
    bool sendAPIRequest(const std::shared_ptr<HRAPIRequest>& cgiRequest,
                        const std::shared_ptr<HRAPIRequestDelegate>& callback);
    // The answer of a record's call: a successful answer gets the SDK code
    // of the server's "ret"; the record gets the answer; the call is dropped.
    void onCGIRequestDidResponse(const std::shared_ptr<APIResponse>& response);
    // Cancels and drops the first call (in key order) whose user data is
    // `object`; false when none is (or `object` is none).
    bool cancel(const std::shared_ptr<void>& object);
    // Cancels every call, leaving them filed.
    void cancelAllAPIRequest();
    // Cancels the call filed under the key and drops it; none does nothing.
    void cancelWithRequestKey(const std::optional<std::string>& key);
    // Drops the call filed under the key, detaching its record; an unknown
    // key changes nothing.
    void deleteAPIRequestBySeq(const std::string& key) override;

    // --- Raw requests ----------------------------------------------------------------

    // Adds "format" = "json", "oauth_consumer_key" = the app id, and the
    // token and open id when valid, to `params`; sends them to `url` with a
    // new request (kept as `request`) telling `delegate`.
    std::shared_ptr<HeronRequest> openUrl(const std::string& url, HeronParams& params, const std::string& httpMethod,
                                          const std::shared_ptr<HeronRequestDelegate>& delegate);
    // Takes out the parameter "method" and sends the rest with GET to that
    // method of the open platform.
    std::shared_ptr<HeronRequest> requestWithParams(HeronParams& params,
                                                    const std::shared_ptr<HeronRequestDelegate>& andDelegate);
    // The open platform's HTTPS base followed by the method name.
    std::shared_ptr<HeronRequest> requestWithMethodName(const std::string& methodName, HeronParams& andParams,
                                                        const std::string& andHttpMethod,
                                                        const std::shared_ptr<HeronRequestDelegate>& andDelegate);
    // The open platform's OAuth base ("oauth2.0/") followed by the graph
    // path; GET and no parameters unless given.
    std::shared_ptr<HeronRequest> requestWithGraphPath(const std::string& graphPath,
                                                       const std::shared_ptr<HeronRequestDelegate>& andDelegate);
    std::shared_ptr<HeronRequest> requestWithGraphPath(const std::string& graphPath, HeronParams& andParams,
                                                       const std::shared_ptr<HeronRequestDelegate>& andDelegate);
    std::shared_ptr<HeronRequest> requestWithGraphPath(const std::string& graphPath, HeronParams& andParams,
                                                       const std::string& andHttpMethod,
                                                       const std::shared_ptr<HeronRequestDelegate>& andDelegate);

    // "heron<app id>://<redirectURI>".
    std::string getOwnBaseUrl() const;
    // The pairs of a query text ("a=1&b=2"): values percent-unescaped as
    // UTF-8; a later key replaces an earlier one; a piece without "=", or
    // whose value does not unescape, is left out.
    static platform::Value::Dictionary parseURLParams(const std::string& query);
    // Undoes the escapes of a text from the open platform: "\n" (backslash,
    // n) becomes a line feed, "&#92;" a backslash, "&#39;" "'", "&quot;" a
    // double quote, "&lt;" "<" and "&gt;" ">", in that order.
    static std::optional<std::string> stringByHROSDKReplacingHtmlEscapes(const std::optional<std::string>& text);

    // --- Answers to the SDK's web page kits ------------------------------------------

    // A dialog page navigating to the app's own scheme ("heron" + app id):
    // closes the dialog, refuses the load and, when the URL has a host and the
    // session delegate takes responseDidReceived, tells it the result by the
    // path ("/success" success, "/cancel" code 2, "/fail" code 12; other paths
    // tell nothing) with the query's pairs as the answer's JSON: through
    // sendStoryResponse for the host "SendStory" when the delegate has it,
    // else through responseDidReceived with the host as the message. Any other
    // URL loads.
    bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit, const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    bool respondsToWebViewKitShouldStartLoadWithRequest() const override { return true; }
    // A closed dialog and failed loads: nothing to do.
    void didFinishedWithError(const std::shared_ptr<HRWebViewKit>&, const std::optional<platform::Error>&) override {}
    void didLoadWithContentError(const std::shared_ptr<HRWebViewKit>&, const platform::Error&) override {}
    void didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>&, const platform::Error&) override {}
    bool respondsToDidFinishedWithError() const override { return true; }
    bool respondsToDidLoadWithContentError() const override { return true; }
    bool respondsToDidLoadWithNetworkError() const override { return true; }

    // The sign-in page's rotation: the session delegate's answers, else yes,
    // all four orientations, yes.
    using HRWebViewKitDelegate::shouldAutorotateToInterfaceOrientation;
    bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRLoginViewKit>& kit,
                                                platform::InterfaceOrientation orientation) override;
    platform::InterfaceOrientationMask supportedInterfaceOrientationsWithLoginWebkit(
        const std::shared_ptr<HRLoginViewKit>& kit) override;
    bool shouldAutorotateWithLoginWebkit(const std::shared_ptr<HRLoginViewKit>& kit) override;
    bool respondsToLoginViewKitShouldAutorotateToInterfaceOrientation() const override { return true; }
    bool respondsToSupportedInterfaceOrientationsWithLoginWebkit() const override { return true; }
    bool respondsToShouldAutorotateWithLoginWebkit() const override { return true; }

    // --- Answers to the open-API calls -------------------------------------------------

    // Upload progress of a call, passed on to the session delegate with the
    // call's user data.
    void didSendBodyData(const std::shared_ptr<APIBase>& apiBase, int64_t bytesWritten, int64_t totalBytesWritten,
                         int64_t totalBytesExpectedToWrite) override;
    bool respondsToDidSendBodyData() const override { return true; }
    // Whether to deliver an answer that lacks `withPermissions`: yes for an
    // empty list; otherwise the session delegate's answer when it has both
    // heronNeedPerformIncrAuth and heronDidUpdate, else yes.
    bool heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>& oauth,
                                  const std::vector<std::string>& withPermissions) override;

    // --- Sign-in flows (HeronOAuth+SignIn.cpp) ------------------------------------

    // Sign-ins waiting for their result, by the decimal text of their serial.
    // A waiter holds its delegate weakly, or owns it when nobody else does
    // (the incremental and repeated sign-in logic).
    struct LoginWaiter {
        std::weak_ptr<HeronLoginDelegate> weak;
        std::shared_ptr<HeronLoginDelegate> owned;
        std::shared_ptr<HeronLoginDelegate> lock() const { return owned ? owned : weak.lock(); }
    };
    std::map<std::string, LoginWaiter> loginDict;

    // Sign-in: first through the Otter app (single sign-on), else in the web
    // sign-in kit. Every form asks for `permissions` and answers true; the
    // result reaches the session delegate as heronDidLogin, heronDidNotLogin
    // or heronDidNotNetWork. The sign-in state (authorizeState()) becomes 1
    // when the Otter app was opened, 2 when the web sign-in opened.
    // From a thread other than the main one: logs "HeronOpenApi must be called
    // at main thread" and answers false. `inSafari` has no effect.
    bool authorize(const std::vector<std::string>& permissions);
    bool authorize(const std::vector<std::string>& permissions, bool inSafari);
    // Also keeps `localAppId`; keeps the permissions and forgets the nick name.
    bool authorize(const std::vector<std::string>& permissions, const std::optional<std::string>& localAppId,
                   bool inSafari);
    // The road every sign-in takes, with `delegate` hearing the result:
    // the delegate's getAuthorizedPermissions may replace the permissions
    // ("server_side" is added in server-side mode); the Otter app is tried
    // first, then the web sign-in with `andExtraParams`. True.
    bool authorizeWithPermissions(const std::vector<std::string>& permissions,
                                  const std::optional<platform::Value::Dictionary>& andExtraParams,
                                  const std::shared_ptr<HeronLoginDelegate>& delegate, bool inSafari);
    // More permissions for the signed-in session ("isadd" "1" and the token
    // go to the web sign-in); the session delegate hears heronDidUpdate or
    // heronFailedUpdate (1 failed, 2 cancelled, 3 no network). False, doing
    // nothing, for no permissions or without a token.
    bool incrAuthWithPermissions(const std::vector<std::string>& permissions);
    // A new sign-in for the permissions, answered as incrAuthWithPermissions
    // is (without its usage report). True.
    bool reauthorizeWithPermissions(const std::vector<std::string>& permissions);

    // The web sign-in alone: false (nothing opened) with the alert "配置错误"
    // when the app's Info.plist lacks the scheme "heron" + app id, and false
    // after heronDidNotNetWork to the delegate when the portal's web host is
    // unreachable. Otherwise the kit (made, or reused after clearData) opens
    // with the next open-API sequence number as its serial, and a delegate
    // waits in loginDict under it; what opening answered.
    bool authorizeWithHeronAppAuthInSafari(bool inSafari, const std::vector<std::string>& permissions,
                                           const std::optional<platform::Value::Dictionary>& andExtraParams,
                                           const std::shared_ptr<HeronLoginDelegate>& delegate);
    bool authorizeWithHeronAppAuthInSafari(bool inSafari, const std::vector<std::string>& permissions,
                                           const std::shared_ptr<HeronLoginDelegate>& delegate);

    // The network watch of a web sign-in: a watcher of the portal's web host
    // (kOtterPortalWebHostInfoKey, without its port) and a repeating 1-second
    // check on timer_. Start answers false when the host is unreachable now;
    // while it is unreachable the alert "网络错误" is shown (one at a time):
    // a change to unreachable also ends the watch, the check keeps it.
    bool StartNotifyNetWork();
    void StopNotifyNetWork();
    void reachabilityChanged(const platform::Notification& notification);
    void onTimer();
    // The watcher of the running watch; none without one.
    std::shared_ptr<HROSDKReachability> reachHost;

    // A token from an SDK dialog: kept with its expiry; the open id is then
    // fetched with the raw request "m_me" (answered by didLoad).
    void heronDialogLogin(const std::optional<std::string>& token,
                          const std::optional<platform::Date>& expirationDate);

    // Results of the web sign-in kit (only the current kit's count). Success
    // copies the kit's token, expiry, enciphered token and other values and,
    // with an open id (or in server-side mode), tells the delegate waiting
    // under `serial` heronDidLogin and lets it go; without one the open id is
    // fetched first (getOpenId). A failure lets the waiter go and tells it
    // heronDidNotLogin (true: no error, the user cancelled) or, for -1009,
    // heronDidNotNetWork with the alert "网络错误".
    void loginViewKitDidSucceedLogin(const std::shared_ptr<HRLoginViewKit>& kit,
                                     const std::optional<std::string>& serial) override;
    bool respondsToLoginViewKitDidSucceedLogin() const override { return true; }
    void didFailuredWithError(const std::shared_ptr<HRLoginViewKit>& kit, const std::optional<platform::Error>& error,
                              const std::optional<std::string>& serial) override;
    bool respondsToDidFailuredWithError() const override { return true; }

    // The object as the login delegate of its own sign-ins: each result sets
    // the sign-in state to 0 and goes on to the session delegate when it has
    // the callback; heronDidLogin first gives a non-empty open id to the
    // statistics bridge; heronFailedUpdate only goes on. An incremental or
    // repeated sign-in's logic ends with heronDidUpdate or heronFailedUpdate.
    void heronDidLogin() override;
    void heronDidNotLogin(bool cancelled) override;
    void heronDidNotNetWork() override;
    bool respondsToHeronDidLogin() const override { return true; }
    bool respondsToHeronDidNotLogin() const override { return true; }
    bool respondsToHeronDidNotNetWork() const override { return true; }
    void heronDidUpdate(const std::shared_ptr<HeronOAuth>& oauth);
    void heronFailedUpdate(int32_t reason);
    // Whether an answer that needs a new sign-in is delivered as it is: the
    // session delegate's answer when it has both heronNeedPerformReAuth and
    // heronDidUpdate, else yes.
    bool heronNeedPerformReAuth(const std::shared_ptr<HeronOAuth>& oauth);

    // --- Open-API calls of the session (HeronOAuth+Calls.cpp) ----------------------

    // One operation per server call. Each needs a valid session and open id
    // (isSessionValid, isOpenIdValid): without them it answers false and sends
    // nothing. Otherwise it sends one call to the open-API host
    // (kOtterOpenApiHostInfoKey): over plain HTTP to "/api/<path>" with the
    // session key when uin and skey both have length, else over HTTPS to
    // "/<path>" with the token and open id. The call is filed in apiRequests
    // and the operation answers true; the answer reaches the session delegate
    // through its callback of the same name (getUserInfo: getUserInfoResponse).
    //
    // A record given as parameters is sent itself: the keys the call adds
    // ("format", "oauth_consumer_key", the token or session key, the SDK
    // information) stay in it afterwards. A null record sends no parameters
    // of its own.
    //
    // operation                 path                                  method  extra
    // getUserInfo               user/get_simple_userinfo              GET     keeps the nick name
    // getListAlbum              photo/list_album                      GET
    // getListPhotoWithParams    photo/list_photo                      GET
    // addShareWithParams        share/add_share                       POST    API report
    // uploadPicWithParams       photo/upload_pic                      POST    progress, API report
    // addAlbumWithParams        photo/add_album                       POST
    // addOneBlogWithParams      blog/add_one_blog                     POST
    // checkPageFansWithParams   user/check_page_fans                  GET
    // addTopicWithParams        murmur/add_topic                      POST    API report
    // getVipInfo                user/get_vip_info                     GET     server code converted
    // getVipRichInfo            user/get_vip_rich_info                GET     server code converted
    // matchNickTips             friends/match_nick_tips_hblog         GET     server code converted
    // getIntimateFriends        friends/get_intimate_friends_hblog    GET     server code converted
    //
    // Progress goes to the session delegate's didSendBodyData with the call's
    // user data; the API report is HRDataReport::hsaReportApi with the path.
    bool getUserInfo();
    bool getListAlbum();
    bool getListPhotoWithParams(const std::shared_ptr<HRListPhotoDic>& params);
    bool addShareWithParams(const std::shared_ptr<HRAddShareDic>& params);
    bool uploadPicWithParams(const std::shared_ptr<HRUploadPicDic>& params);
    bool addAlbumWithParams(const std::shared_ptr<HRAddAlbumDic>& params);
    bool addOneBlogWithParams(const std::shared_ptr<HRAddOneBlogDic>& params);
    bool checkPageFansWithParams(const std::shared_ptr<HRCheckPageFansDic>& params);
    bool addTopicWithParams(const std::shared_ptr<HRAddTopicDic>& params);
    bool getVipInfo();
    bool getVipRichInfo();
    bool matchNickTips(const std::shared_ptr<HRMatchNickTipsDic>& params);
    bool getIntimateFriends(const std::shared_ptr<HRGetIntimateFriendsDic>& params);
    // One row of that table (its definition stays with the operations).
    struct OpenApiRow;

    // The answers of the calls (a null record does nothing). Each drops its
    // call from apiRequests, then tells the session delegate when it has the
    // callback of the same name. getVipInfo, getVipRichInfo, matchNickTips,
    // getIntimateFriends and the head-picture upload first give a successful
    // answer (retCode 0) the SDK code and text of the server's "ret"
    // (detailRetCode, errorMsg); the others pass the record on as the call
    // made it.
    void getUserInfoResponse(const std::shared_ptr<APIResponse>& response);
    void getListAlbumResponse(const std::shared_ptr<APIResponse>& response);
    void getListPhotoResponse(const std::shared_ptr<APIResponse>& response);
    void addShareResponse(const std::shared_ptr<APIResponse>& response);
    void uploadPicResponse(const std::shared_ptr<APIResponse>& response);
    void addAlbumResponse(const std::shared_ptr<APIResponse>& response);
    void addOneBlogResponse(const std::shared_ptr<APIResponse>& response);
    void checkPageFansResponse(const std::shared_ptr<APIResponse>& response);
    void addTopicResponse(const std::shared_ptr<APIResponse>& response);
    void getVipInfoResponse(const std::shared_ptr<APIResponse>& response);
    void getVipRichInfoResponse(const std::shared_ptr<APIResponse>& response);
    void matchNickTipsResponse(const std::shared_ptr<APIResponse>& response);
    void getIntimateFriendsResponse(const std::shared_ptr<APIResponse>& response);
    // Also hands the record to the window manager (hrUiKit), when there is
    // one, for the head-picture screen, before the delegate hears it.
    void setUserHeadpicResponse(const std::shared_ptr<APIResponse>& response);
    // The answer of a getUserInfo the SDK asked for itself (userGetUserInfo
    // false): keeps the nick name like getUserInfoResponse and hands {"nick":
    // userNick} to the window manager when there is one; the session delegate
    // is not told.
    void getUserInfoNotUserResponse(const std::shared_ptr<APIResponse>& response);

    // Fetches the open id of the web sign-in waiting in loginDict under
    // `serial` (its decimal text; read as the platform reads a number from a
    // text). False, sending nothing, without a valid session or when the
    // serial reads as 0. The call ("/oauth2.0/m_me" over HTTPS) is not filed
    // in apiRequests; its answer goes to getOpenIdResponse.
    bool getOpenId(const std::optional<std::string>& serial);
    // The open id answer: the waiter under the answer's seq leaves loginDict
    // and, when the answer has keys, hears heronDidLogin (a non-empty "openid",
    // which becomes openId) or heronDidNotLogin(false). An answer without
    // JSON is read as `callback( {...} );` first (stripCallbackWrapper).
    void getOpenIdResponse(const std::shared_ptr<APIResponse>& response);

    // The JSON value of a text (containers marked mutable); none for none or
    // text that does not parse.
    static std::optional<platform::Value> JSONValue(const std::optional<std::string>& text);
    // A script answer "callback( {...} );" without its wrapper: a text of at
    // least 13 UTF-16 units that begins with "callback" loses its first 10
    // and last 3 units; any other text (and none) comes back as it is.
    static std::optional<std::string> stripCallbackWrapper(const std::optional<std::string>& text);

    // Answers of a raw request sent with this object as its delegate (the
    // "m_me" request of a dialog sign-in). The body, unwrapped and parsed,
    // with a non-empty "openid" text sets openId and tells the session
    // delegate heronDidLogin; any other body tells it heronDidNotLogin(false).
    // A failure and the response header do nothing.
    void didLoad(const std::shared_ptr<HeronRequest>& request, const std::optional<platform::Value>& result,
                 const platform::Data& dat) override;
    bool respondsToDidLoad() const override { return true; }
    void didFailWithError(const std::shared_ptr<HeronRequest>&, const platform::Error&) override {}
    bool respondsToDidFailWithError() const override { return true; }
    void didReceiveResponse(const std::shared_ptr<HeronRequest>&,
                            const std::shared_ptr<const platform::URLResponse>&) override {}
    bool respondsToDidReceiveResponse() const override { return true; }
    // A raw request's upload progress: nothing to pass on (the call's
    // progress is the overload taking an APIBase).
    using HeronRequestDelegate::didSendBodyData;

    // --- Social dialogs (HeronOAuth+Dialogs.cpp) -------------------------------------

    // Four dialogs that ask the signed-in user to do something social in
    // Otter. Each needs a valid session and open id (isSessionValid,
    // isOpenIdValid): without them it answers false and shows nothing. A
    // parameter error shows one alert (this object its delegate) and answers
    // false, sending nothing. Otherwise the dialog is handed to the OtterZone
    // app as a command (invitation, challenge and gift, when the installed
    // OtterZone app is of level 4 or more) or shown as the SDK bundle's local
    // dialog page in an SDK web window (hrUiKit, made on demand), with its
    // values as the page's query; the answer is true then, also when the
    // OtterZone app refused the command or the page is missing from the
    // bundle. The dialog's outcome comes back later: the page answers through
    // shouldStartLoadWithRequest, the OtterZone app through the app's URL.
    //
    // Texts given as none are sent as empty texts; so are an open id or token
    // the session lacks, and story entries that are not texts. Messages and
    // descriptions are sent trimmed of blanks and line ends.

    // A story, to the friends listed by open id (elements that are not texts
    // are skipped), always through the page ("分享"). The title must have
    // text besides blanks and line ends. The caller's record loses its
    // "userData" entry; the page gets a copy of the record's entries with
    // "source" "4", trimmed "title", "summary" and "description", and the
    // identity, "keytype" "21" and "receiver" (the friends joined by ",").
    // A non-empty friend list also sends the timed report "10784".
    bool sendStory(const std::shared_ptr<HRSendStoryDic>& story,
                   const std::optional<platform::Value::Array>& friendList);
    // The story's title check: false after the alert "分享失败" / "标题不能为空"
    // when the title (an entry that is not a text counts as none) is blank.
    // The friend list is not examined.
    bool checkSendStoryParam(const std::shared_ptr<HRSendStoryDic>& story,
                             const std::optional<platform::Value::Array>& fopenIdArray);
    // An invitation to the app ("AppInvitation", page title "应用邀请").
    bool sendAppInvitationWithDescription(const std::optional<std::string>& description,
                                          const std::optional<std::string>& imageURL,
                                          const std::optional<std::string>& source);
    // A challenge ("pk", page title "发送挑战") or a brag ("brag", "向TA炫耀")
    // to one friend: the receiver must have length and the type be one of
    // the two (case-sensitive), else the alert "挑战炫耀".
    bool sendChallenge(const std::optional<std::string>& receiver, const std::optional<std::string>& type,
                       const std::optional<std::string>& imageURL, const std::optional<std::string>& message,
                       const std::optional<std::string>& source);
    // A gift request ("request", page title "请求礼物") or a free gift
    // ("freegift", "赠送礼物"): any other type shows the alert "请求/赠送礼物".
    // An empty receiver is accepted; `only` is sent as "0" or "1".
    bool sendGiftRequest(const std::optional<std::string>& receiver, const std::optional<std::string>& exclude,
                         const std::optional<std::string>& specified, bool only,
                         const std::optional<std::string>& type, const std::optional<std::string>& title,
                         const std::optional<std::string>& message, const std::optional<std::string>& imageURL,
                         const std::optional<std::string>& source);

    // --- Head picture (HeronOAuth+HeadPic.cpp) ---------------------------------------

    // The SDK window manager, made on demand.
    std::shared_ptr<HRUiKit> hrUiKit;

    // Opens the head-picture screen in the SDK's own window for the record's
    // "pic" (an image) and "filename" (text; "otterPic" when empty). False,
    // showing nothing, without a valid session and open id. A missing image,
    // or one over 3264 × 2448 points in area, shows nothing either: the
    // session delegate hears setUserHeadpicResponse with retCode 1 and
    // detailRetCode 65536; true. Without a nick name the user information is
    // asked for, and its answer hands the nick to the screen.
    bool setUserHeadpic(const std::shared_ptr<HRAPIRequest>& params);
    // The same, handing the screen to the app (in `andViewController`, when
    // given) instead of opening a window.
    bool setUserHeadpic(const std::shared_ptr<HRAPIRequest>& params,
                        std::shared_ptr<platform::ViewController>* andViewController);

    // The screen's cut: encoded as PNG, or as JPEG at quality 0.5 when the
    // PNG is over 102400 bytes, and posted to "user/set_user_face" as
    // "picture" with "filename" ("otterPic" when empty). The call's sequence
    // number, or -1 for no image or no encoding. The session is not checked.
    int32_t didFinishedSetUserLocalPic(const std::shared_ptr<SetHeadImageViewController>& controller,
                                       const std::shared_ptr<const platform::Image>& image,
                                       const std::optional<std::string>& fileName) override;
    // The screen is done: it closes 0.1 s later (onTimerCloseHrWindow). True.
    bool didCancelled(int32_t seq) override;
    bool respondsToDidFinishedSetUserLocalPic() const override { return true; }
    bool respondsToDidCancelled() const override { return true; }
    // Tells the session delegate doCloseViewController with the embedded
    // screen, then closes the window manager's screen.
    void onTimerCloseHrWindow();

private:
    // The one timer of the object: the network watch's repeating check, or
    // the head-picture window's close.
    std::shared_ptr<platform::Timer> timer_;

    // --- Sign-in flows (private) -------------------------------------------------------

    // The road of authorizeWithPermissions; whether a road (the Otter app or
    // the web sign-in) was opened.
    bool startSignIn(const std::vector<std::string>& permissions,
                     const std::optional<platform::Value::Dictionary>& extraParams,
                     const std::shared_ptr<HeronLoginDelegate>& delegate);
    // The incremental or repeated sign-in in progress: its logic is owned
    // here until it has delivered its result (the single sign-on layer's
    // login slot only refers to it).
    std::shared_ptr<HeronIncrAuthLogic> incrAuthLogic_;
    // The network watch's observer, and its alert while one is shown.
    platform::NotificationObserverToken reachObserver_;
    std::weak_ptr<platform::AlertView> networkAlert_;
    // Shows "网络错误" unless this object's one is still shown.
    void showNetworkAlert();

    // --- Open-API calls (private) ------------------------------------------------------

    // Sends the row's call with `params` (or none) when the session allows
    // it, files it and sends the API report the row asks for.
    bool sendOpenApiRow(const OpenApiRow& row, const std::shared_ptr<HRAPIRequest>& params,
                        APIBase::Selector answer);
    // The common part of an answer: drop the call, convert the server code
    // where the row says so, tell the session delegate.
    void answerOpenApiRow(const OpenApiRow& row, const std::shared_ptr<APIResponse>& response);
    // Keeps the nick name of a successful user-information answer.
    void keepUserNick(const std::shared_ptr<APIResponse>& response);
    // The open id fetches under way, by the decimal text of their serial:
    // held here (not in apiRequests) until their answer arrives.
    std::map<std::string, std::shared_ptr<APIBase>> openIdCalls_;

    // Sends one open-API call to `path` (no leading "/") of the open-API host,
    // in the session-key form when uin and skey both have length, else in the
    // token form; `answer` takes the answer; `withProgress` makes the sign-in
    // object the call's progress delegate. Files the call in apiRequests and
    // returns it.
    std::shared_ptr<APIBase> sendOpenApiCall(const std::string& path, const std::string& httpMethod,
                                             HeronParams& params, APIBase::Selector answer, bool withProgress);

    // --- Social dialogs and head picture (private) -----------------------------------------

    // Shows the SDK bundle's dialog page with `query` in an SDK web window
    // titled `webTitle`; nothing when the bundle has no page.
    void openDialogPage(const std::map<std::string, std::string>& query, const std::string& webTitle);
    // The parameter alert of a dialog: one button, this object its delegate.
    void showDialogAlert(const std::string& title, const std::string& message, const std::string& button);

    // The application became active: a hand-over to the Otter app that was
    // in progress (sign-in state 1) has ended.
    void appBecomeActive();
    // This object as a shared pointer: its owners' when it has them, else
    // one that refers to it without owning it (during construction).
    std::shared_ptr<HeronOAuth> self();

    // Refers to this object without owning it until the destructor starts:
    // what the single sign-on layer, the observer and the calls hold.
    std::shared_ptr<void> handle_;
    std::weak_ptr<HeronSessionDelegate> sessionDelegate_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> openId_;
    std::optional<std::string> uin_;
    std::optional<std::string> encryToken_;
    bool observing_ = false;
};

}  // namespace otter

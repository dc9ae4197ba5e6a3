// HeronOAuth: the Otter sign-in and open-API session object. An application
// makes one with its Otter app id and a session delegate; making it
// registers the app with the Otter messaging half (OtterApi) and with the
// single sign-on layer (OpenApi), starts the SDK's remote configuration and
// usage reports, and observes the application becoming active.
//
// It holds one user session (access token with its expiry and open id, or
// the alternative Otter number and session key), the table of open-API calls
// in flight, and answers the SDK's web page kits. Sign-in itself is not part
// of this build: the session stays empty unless the app fills it.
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

#include "HeronOpenApi_IOS/Common/APIBase.h"
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "platform/core/Date.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/threads/Timer.h"

namespace otter {

// The answer record of an open-API call.
class APIResponse;
class HeronApiResp;
class HeronOAuth;
class HRAPIRequest;
class HRAPIRequestDelegate;
class HRUiKit;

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
                   public HRWebViewKitDelegate,
                   public HRLoginViewDelegate,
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
    // A URL the single sign-on layer did not take: the web sign-in kit's
    // answer when there is a kit and it took the URL, else the V1 interface's
    // with the session delegate.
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
    // Whether to deliver an answer that lacks a permission; no incremental
    // authorisation is built yet (nothing is signed in): deliver it.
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

    // --- Open-API calls of the session (HeronOAuth+Calls.cpp) ----------------------

    // --- Social dialogs (HeronOAuth+Dialogs.cpp) -------------------------------------

    // --- Head picture (HeronOAuth+HeadPic.cpp) ---------------------------------------

    // The SDK window manager, made on demand.
    std::shared_ptr<HRUiKit> hrUiKit;

private:
    // The one timer of the object: the network watch's repeating check, or
    // the head-picture window's close.
    std::shared_ptr<platform::Timer> timer_;

    // --- Sign-in flows (private) -------------------------------------------------------

    // --- Open-API calls (private) ------------------------------------------------------

    // Sends one open-API call to `path` (no leading "/") of the open-API host,
    // in the session-key form when uin and skey both have length, else in the
    // token form; `answer` takes the answer; `withProgress` makes the sign-in
    // object the call's progress delegate. Files the call in apiRequests and
    // returns it.
    std::shared_ptr<APIBase> sendOpenApiCall(const std::string& path, const std::string& httpMethod,
                                             HeronParams& params, APIBase::Selector answer, bool withProgress);

    // --- Social dialogs and head picture (private) -----------------------------------------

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

/*
 * Sets up and tears down the sign-in session object, keeps its credentials and sends its server
 * calls. The constructor converts the app id and registers with the other layers; the destructor
 * undoes this in a fixed order. A record given to sendAPIRequest becomes a call filed in
 * apiRequests under its sequence number, and onCGIRequestDidResponse uses that number to find the
 * record, hand it the answer and drop the call. Raw requests go through openUrl and are not filed.
 * Page results and upload progress go to the session delegate, which is held weakly and asked
 * first whether it has the callback.
 */
#include "HeronOpenApi_IOS/HeronOAuth.h"

#include <map>
#include <utility>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/Common/HROError.h"
#include "HeronOpenApi_IOS/Common/HROpenSDKErrorUtil.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/HeronApiInterface.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"
#include "HeronOpenApi_IOS/internal/HRWebViewLoadJs.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/URLExtend.h"
#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/threads/NotificationCenter.h"

namespace otter {

namespace {

constexpr const char* kSDKVersion = "2.9";
constexpr const char* kSDKSubVersion = "0";
// The salt around the token, app id and open id of localEncrytedToken.
constexpr const char* kLocalTokenFormat = "plugkit&cli&edcvb***58203%%%%%@%@%@plaza7.1";

// The open platform's HTTPS base, and its OAuth base.
std::string openApiBaseURL() { return "https://" + otterHost(kOtterOpenApiHostInfoKey) + "/"; }
// Both bases end in "/", so a path is appended without a leading one: the graph path "m_me" gives
// "/oauth2.0/m_me" on the open platform's host.
std::string oauthBaseURL() { return openApiBaseURL() + "oauth2.0/"; }

// The search goes on behind the inserted text, so a replacement is not scanned again by the same
// pass. `from` must not be empty: an empty text is found at each position and the loop would not
// end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Text pairs as a dictionary of text values.
platform::Value::Dictionary asValues(const std::map<std::string, std::string>& pairs) {
    platform::Value::Dictionary values;
    for (const auto& [key, value] : pairs) values[key] = platform::Value(value);
    return values;
}

// The pairs of a query split at "&" and "=": only pieces of exactly two
// parts, values percent-unescaped as UTF-8 (a value that does not unescape
// is left out).
platform::Value::Dictionary queryPairs(const std::string& query) {
    return asValues(parseQueryPairs(query, {.exactlyTwoParts = true, .decodeKeys = false}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown
// ---------------------------------------------------------------------------

HeronOAuth::HeronOAuth(const std::optional<std::string>& givenAppId,
                       const std::shared_ptr<HeronSessionDelegate>& delegate)
    : handle_(std::make_shared<char>()) {
    // handle_ already exists here, made in the initialiser list, because self() is needed below
    // while no shared pointer owns the object yet. With an id that does not convert, the
    // constructor stops before anything is registered; appId stays none and observing_ false, and
    // the destructor tests both.
    HRAppidConvert convert;
    if (!convert.InitWithAppId(givenAppId)) return;

    // appId has to be filled before setSessionDelegate, which passes it on to registerApp. A null
    // delegate makes no registration with the single sign-on layer at all.
    authMode = 0;
    appId = convert.GetConnectionAppId();
    setSessionDelegate(delegate);
    redirectURI = otterHost(kOtterPortalWebHostInfoKey);
    userGetUserInfo = true;

    OtterApi::registerOtterConnectAppId(appId);
    OtterApi::registerPluginWithId(convert.GetMOtterAppId());

    // The configuration and the usage report get the id as the caller gave it, while the messaging
    // half above gets the converted forms. The id is stored before the two requests start.
    auto config = ConfigManager::GetInstance();
    config->appid = givenAppId;
    config->requestConfig();
    config->requestSDKWebViewConfig();

    HRDataReport::hsaStart(givenAppId);

    OpenApi::setHeronAuthorizeState(0);

    // The observer refers to the object without owning it; it is removed in
    // the destructor, and a notification arriving as the object goes away
    // finds nothing to call.
    std::weak_ptr<HeronOAuth> weakSelf = self();
    // `this`, the last argument, is the key under which the destructor removes the observer. The
    // block captures the weak pointer instead, so a late notification fails to lock and does
    // nothing.
    platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationDidBecomeActiveNotification, nullptr,
        [weakSelf](const platform::Notification&) {
            if (auto oauth = weakSelf.lock()) oauth->appBecomeActive();
        },
        this);
    observing_ = true;
}

// The order matters. Once handle_ is gone, self() returns null and weak pointers made from it in
// the constructor no longer lock, so the steps below cannot hand out a new reference to a dying
// object. For the same reason unRegisterApp is given the plain `this`.
HeronOAuth::~HeronOAuth() {
    // Nothing that refers to the object reaches it from here on.
    handle_.reset();
    OpenApi::unRegisterApp(appId, sessionDelegate(), this);
    // A web sign-in's network watch ends with the object.
    StopNotifyNetWork();

    cancelAllAPIRequest();
    // Others may still hold a call, so dropping it from the table is not enough: its target and
    // delegate are cleared as well. `cgiRequest->reset()` is the record's own method and does not
    // release the pointer.
    for (const auto& [key, call] : apiRequests) {
        (void)key;
        call->target.reset();
        call->delegate.reset();
        if (call->cgiRequest) call->cgiRequest->reset();
    }
    apiRequests.clear();

    // The kit may outlive this object if someone else holds it, so both of its delegate links are
    // cut before the pointer is let go.
    if (loginViewKit) {
        loginViewKit->loginDelegate.reset();
        loginViewKit->delegate.reset();
        loginViewKit.reset();
    }
    if (appId) HRWebViewLoadJs::clear();
    if (observing_) platform::NotificationCenter::defaultCenter()->removeObserver(this);
    // The window manager goes with the object: a head-picture window still
    // open is closed now, while its delegate (this object) is still whole.
    hrUiKit.reset();
}

// The second pointer uses the aliasing constructor of std::shared_ptr: it counts references to
// handle_ but points at this object, so holding it does not keep the object alive. Weak pointers
// made from it expire when the destructor resets handle_. After that the result is null.
std::shared_ptr<HeronOAuth> HeronOAuth::self() {
    if (auto owned = weak_from_this().lock()) return owned;
    if (!handle_) return nullptr;
    return std::shared_ptr<HeronOAuth>(handle_, this);
}

void HeronOAuth::appBecomeActive() {
    // State 2, a web sign-in, is left alone: its page is shown inside the application, so becoming
    // active does not mean that it has ended.
    if (OpenApi::heronAuhorizeState() == 1) OpenApi::setHeronAuthorizeState(0);
}

// ---------------------------------------------------------------------------
// Class-level facts
// ---------------------------------------------------------------------------

std::string HeronOAuth::sdkVersion() { return kSDKVersion; }

std::string HeronOAuth::sdkSubVersion() { return kSDKSubVersion; }

std::string HeronOAuth::sdkVerison() { return kSDKVersion; }

int32_t HeronOAuth::authorizeState() { return OpenApi::heronAuhorizeState(); }

int32_t HeronOAuth::iphoneOtterVersion() { return OpenApi::otterVersion(); }

bool HeronOAuth::iphoneOtterInstalled() { return OpenApi::otterVersion() != 0; }

bool HeronOAuth::iphoneOtterZoneInstalled() { return OpenApi::otterzoneVersion() != 0; }

// The level needed depends on the system version: 2 or more before 7.0, 3 or more from 7.0 on. A
// level 2 Otter app therefore counts on 6.1 but not on 7.0.
bool HeronOAuth::iphoneOtterSupportSSOLogin() {
    return HrApiTool::systemVersion() < 7.0 ? OpenApi::otterVersion() > 1 : OpenApi::otterVersion() > 2;
}

// The same split with higher limits: 3 or more before 7.0, 5 or more from 7.0 on. Level 4 passes
// on 6.1 and fails on 7.0.
bool HeronOAuth::iphoneOtterZoneSupportSSOLogin() {
    return HrApiTool::systemVersion() < 7.0 ? OpenApi::otterzoneVersion() > 2 : OpenApi::otterzoneVersion() > 4;
}

std::optional<std::string> HeronOAuth::getLastErrorMsg() { return HROError::getLastOAuthError(); }

int32_t HeronOAuth::sendRespMessageToHeronApp(const std::shared_ptr<HeronApiResp>& resp) {
    return HeronApiInterface::sendRespMessageToHeronApp(resp);
}

std::optional<std::string> HeronOAuth::getHeronAppInstallUrl(int32_t platform) {
    (void)platform;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// URL entry
// ---------------------------------------------------------------------------

bool HeronOAuth::HandleOpenURL(const std::shared_ptr<const platform::URL>& url) { return OpenApi::handleOpenURL(url); }

bool HeronOAuth::CanHandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    // The V1 interface is asked only when the single sign-on layer declines. It gets no delegate,
    // since this static method has no session object to take one from.
    return OpenApi::canHandleOpenURL(url) || HeronApiInterface::canOpenURL(url, nullptr);
}

bool HeronOAuth::handleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    // A URL the web sign-in kit took ends here and answers NO: the kit has
    // delivered its result already, and the SSO layer reads NO as "nothing
    // more to do for this URL".
    if (loginViewKit && loginViewKit->handleOpenURL(url)) return false;
    // The cast looks for a second interface on the same delegate object. It gives null when there
    // is no session delegate or when that object does not also implement
    // HeronApiInterfaceDelegate.
    return HeronApiInterface::handleOpenURL(url, std::dynamic_pointer_cast<HeronApiInterfaceDelegate>(sessionDelegate()));
}

bool HeronOAuth::oldCanhandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    return loginViewKit && loginViewKit->canHandleOpenURL(url);
}

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

void HeronOAuth::setSessionDelegate(const std::shared_ptr<HeronSessionDelegate>& delegate) {
    // Putting one delegate in place of another goes straight to registerApp; the unregistering
    // branch runs for a null delegate only. If the old delegate has already gone, there is nothing
    // to unregister and just the field is cleared.
    if (delegate) {
        sessionDelegate_ = delegate;
        OpenApi::registerApp(appId, delegate, self());
    } else {
        if (auto old = sessionDelegate_.lock()) OpenApi::unRegisterAppSessionDelegate(old.get());
        sessionDelegate_.reset();
    }
}

void HeronOAuth::setAccessToken(const std::optional<std::string>& token) {
    accessToken_ = token;
    OtterApi::registerAccessToken(token);
}

void HeronOAuth::setOpenId(const std::optional<std::string>& openId) {
    openId_ = openId;
    OtterApi::registerOtterConnectOpenId(openId_);
}

void HeronOAuth::setUin(const std::optional<std::string>& uin) {
    uin_ = uin;
    if (uin_) OtterApi::registerOtterUin(uin_);
}

void HeronOAuth::setEncryToken(const std::optional<std::string>& token) {
    encryToken_ = token;
    if (!encryToken_) return;
    // The pages get the app id and open id as they are at this moment. A later setOpenId does not
    // run this again, so the open id should be set before the enciphered token.
    HRWebViewLoadJs::getInstance()->loadJS(appId, openId_, encryToken_);
}

std::optional<std::string> HeronOAuth::localEncrytedToken() const {
    // The format takes the token, app id and open id in this order. Swapping the arguments or
    // touching the format changes the digest for the same session.
    return HrApiTool::md5(platform::stringWithFormat(kLocalTokenFormat, accessToken_, appId, openId_));
}

bool HeronOAuth::isSessionValid() const {
    // A session key with an Otter number has no expiry check and wins over the token. These tests
    // ask whether values are present, not whether they have length. A token without an
    // expirationDate is not valid.
    if (skey && uin_) return true;
    return accessToken_ && expirationDate && *expirationDate > platform::Date::now();
}

bool HeronOAuth::isOpenIdValid() const { return (skey && uin_) || openId_.has_value(); }

void HeronOAuth::logout(const std::shared_ptr<HeronSessionDelegate>& delegate) {
    // The fields are cleared before a delegate hears of it, so a callback that reads the token or
    // open id finds none. The setters are used, not the fields, so that the messaging half forgets
    // both values too.
    setAccessToken(std::nullopt);
    setOpenId(std::nullopt);
    expirationDate.reset();
    permissions.reset();
    OpenApi::clearParam();
    // One delegate at most is told: `delegate` gets its turn only when the session delegate is
    // gone or lacks the callback.
    if (auto session = sessionDelegate(); session && session->respondsToHeronDidLogout())
        session->heronDidLogout();
    else if (delegate && delegate->respondsToHeronDidLogout())
        delegate->heronDidLogout();
}

void HeronOAuth::openSDKWebViewOtterShareEnable() { ConfigManager::GetInstance()->sdkWebViewConfigEnable = 1; }

// ---------------------------------------------------------------------------
// Open-API calls
// ---------------------------------------------------------------------------

std::shared_ptr<HRAPIRequest> HeronOAuth::cgiRequestWithURL(const std::optional<std::string>& url,
                                                            const std::optional<std::string>& method,
                                                            const HeronParams& params,
                                                            const std::shared_ptr<HRAPIRequestDelegate>& callback) {
    auto record = std::make_shared<HRAPIRequest>(url, method);
    for (const auto& [key, value] : params) record->setObject(key, value);
    // A refused record is dropped here, so the caller cannot correct and resend it. Whoever needs
    // that makes the record and calls sendAPIRequest directly.
    return sendAPIRequest(record, callback) ? record : nullptr;
}

bool HeronOAuth::sendAPIRequest(const std::shared_ptr<HRAPIRequest>& cgiRequest,
                                const std::shared_ptr<HRAPIRequestDelegate>& callback) {
    if (!cgiRequest || !isSessionValid() || !isOpenIdValid()) return false;
    const auto& url = cgiRequest->apiURL();
    // Upper-casing lets "get" or "Post" through the check below and sends them in one spelling. A
    // missing method becomes an empty text and is refused there.
    const std::string method = platform::uppercase(cgiRequest->method().value_or(""));
    // The URL and method are checked before the record is marked as loading,
    // so a record refused for them can still be sent once they are right.
    if (!url || url->empty() || (method != "GET" && method != "POST")) return false;
    if (!cgiRequest->tryLoad()) return false;

    // Without user data the std::any stays empty, and cancel() then passes over this call.
    std::any userData;
    if (cgiRequest->paramUserData()) userData = cgiRequest->paramUserData();
    auto call = APIBase::create(self(), APIBase::makeSelector(&HeronOAuth::onCGIRequestDidResponse), method,
                                std::move(userData));
    // openUrl works on a copy, so whatever it adds to the parameters does not end up in the
    // record.
    HeronParams params = cgiRequest->params;
    call->openUrl(*url, accessToken_, openId_, appId, params);
    call->cgiRequest = cgiRequest;
    // The answer finds its record only through this entry: sequence number 17 is filed as "17",
    // and onCGIRequestDidResponse builds the same text from the response. The entry and the
    // record's key, owner and callback must all be in place before an answer is delivered.
    const std::string key = std::to_string(call->seq);
    apiRequests[key] = call;
    cgiRequest->setRequestKey(key);
    cgiRequest->setHeronOAuth(self());
    cgiRequest->setCallback(callback);
    return true;
}

void HeronOAuth::onCGIRequestDidResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response) return;
    // weak_from_this is used and not self(), because only a pointer shared with the real owners
    // keeps the object alive through the callback.
    auto keepAlive = weak_from_this().lock();  // the callback may let this object go
    if (response->retCode == 0) HROpenSDKErrorUtil::apiResponseConvert(response);
    const std::string key = std::to_string(response->seq);
    if (auto found = apiRequests.find(key); found != apiRequests.end()) {
        // The copied pointer keeps the call alive even if the callback cancels it and so takes it
        // out of the table.
        auto call = found->second;
        if (auto record = call->cgiRequest) record->didResponse(call, response);
    }
    // The call is looked up afresh by key, since the callback may have changed the table and made
    // `found` invalid. If the entry has already gone, nothing happens.
    deleteAPIRequestBySeq(key);
}

bool HeronOAuth::cancel(const std::shared_ptr<void>& object) {
    if (!object) return false;
    for (auto entry = apiRequests.begin(); entry != apiRequests.end(); ++entry) {
        // any_cast gives null for an empty std::any or one holding another type, so such calls are
        // skipped. Objects are compared by address, not by content.
        const auto* held = std::any_cast<std::shared_ptr<void>>(&entry->second->userData);
        if (!held || held->get() != object.get()) continue;
        auto call = entry->second;
        call->cancel();
        // Erasing invalidates the iterator, so the method returns at once and one request cancels
        // one call. Keys are ordered as text: if calls 9 and 10 share the object, "10" goes first.
        apiRequests.erase(entry);
        return true;
    }
    return false;
}

void HeronOAuth::cancelAllAPIRequest() {
    // The entries stay in the table, which lets the destructor go over them a second time to
    // detach targets and records.
    for (const auto& [key, call] : apiRequests) {
        (void)key;
        call->cancel();
    }
}

void HeronOAuth::cancelWithRequestKey(const std::optional<std::string>& key) {
    if (!key) return;
    auto found = apiRequests.find(*key);
    if (found == apiRequests.end()) return;
    auto call = found->second;
    // Target and delegate are cleared before cancel(), so that cancelling has no way to report
    // back to this object.
    call->target.reset();
    call->delegate.reset();
    auto record = call->cgiRequest;
    call->cancel();
    if (record) {
        record->requestKey.reset();
        record->heronOAuth.reset();
    }
    deleteAPIRequestBySeq(*key);
}

void HeronOAuth::deleteAPIRequestBySeq(const std::string& key) {
    auto found = apiRequests.find(key);
    if (found == apiRequests.end()) return;
    auto call = found->second;  // stays alive while it delivers
    // The record loses its key and owner before the entry goes, so it does not keep the key of a
    // call that is no longer filed.
    if (auto record = call->cgiRequest) {
        record->requestKey.reset();
        record->heronOAuth.reset();
    }
    apiRequests.erase(found);
}

void HeronOAuth::didSendBodyData(const std::shared_ptr<APIBase>& apiBase, int64_t bytesWritten,
                                 int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
    if (!apiBase) return;
    if (auto session = sessionDelegate(); session && session->respondsToDidSendBodyData())
        session->didSendBodyData(self(), bytesWritten, totalBytesWritten, totalBytesExpectedToWrite,
                                 apiBase->userData);
}

// ---------------------------------------------------------------------------
// Raw requests
// ---------------------------------------------------------------------------

std::shared_ptr<HeronRequest> HeronOAuth::openUrl(const std::string& url, HeronParams& params,
                                                  const std::string& httpMethod,
                                                  const std::shared_ptr<HeronRequestDelegate>& delegate) {
    // The caller's own parameter set is changed, and entries with the same names are overwritten.
    // When the session or open id is not valid, the matching key is left as the caller had it.
    params["format"] = std::string("json");
    if (appId) params["oauth_consumer_key"] = *appId;
    // Both tests are needed: a session can be valid through Otter number and session key while
    // there is no token to read. The open id below is tested twice for the same reason.
    if (isSessionValid() && accessToken_) params["access_token"] = *accessToken_;
    if (isOpenIdValid() && openId_) params["openid"] = *openId_;
    // Only the latest request is kept here; a new one takes the place of the one before.
    request = HeronRequest::getRequestWithParams(params, httpMethod, delegate, url);
    request->connect();
    return request;
}

std::shared_ptr<HeronRequest> HeronOAuth::requestWithParams(HeronParams& params,
                                                            const std::shared_ptr<HeronRequestDelegate>& andDelegate) {
    std::string method;
    if (auto entry = params.find("method"); entry != params.end()) {
        if (const auto* text = std::get_if<std::string>(&entry->second)) method = *text;
        // The entry names the address, so it is taken out and not sent as a parameter as well. If
        // it is missing or not a text, the name stays empty and the request goes to the base
        // address itself.
        params.erase(entry);
    }
    return requestWithMethodName(method, params, "GET", andDelegate);
}

std::shared_ptr<HeronRequest> HeronOAuth::requestWithMethodName(
    const std::string& methodName, HeronParams& andParams, const std::string& andHttpMethod,
    const std::shared_ptr<HeronRequestDelegate>& andDelegate) {
    return openUrl(openApiBaseURL() + methodName, andParams, andHttpMethod, andDelegate);
}

std::shared_ptr<HeronRequest> HeronOAuth::requestWithGraphPath(
    const std::string& graphPath, const std::shared_ptr<HeronRequestDelegate>& andDelegate) {
    // openUrl writes the format and identity entries into the set it is given, so even a request
    // without parameters needs a real one.
    HeronParams params;
    return requestWithGraphPath(graphPath, params, "GET", andDelegate);
}

std::shared_ptr<HeronRequest> HeronOAuth::requestWithGraphPath(
    const std::string& graphPath, HeronParams& andParams, const std::shared_ptr<HeronRequestDelegate>& andDelegate) {
    return requestWithGraphPath(graphPath, andParams, "GET", andDelegate);
}

std::shared_ptr<HeronRequest> HeronOAuth::requestWithGraphPath(
    const std::string& graphPath, HeronParams& andParams, const std::string& andHttpMethod,
    const std::shared_ptr<HeronRequestDelegate>& andDelegate) {
    return openUrl(oauthBaseURL() + graphPath, andParams, andHttpMethod, andDelegate);
}

std::string HeronOAuth::getOwnBaseUrl() const {
    return platform::stringWithFormat("heron%@://%@", appId, redirectURI);
}

platform::Value::Dictionary HeronOAuth::parseURLParams(const std::string& query) {
    // Unlike queryPairs, this does not refuse a piece with more than one "=", such as "a=b=c".
    // Keys are left undecoded in both.
    return asValues(parseQueryPairs(query, {.exactlyTwoParts = false, .decodeKeys = false}));
}

std::optional<std::string> HeronOAuth::stringByHROSDKReplacingHtmlEscapes(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string result = *text;
    // The passes run one after another, so their order shows in the result. Line feeds come first:
    // "&#92;n" turns into a backslash and an "n", and is not then read as a line feed.
    replaceAll(result, "\\n", "\n");
    replaceAll(result, "&#92;", "\\");
    replaceAll(result, "&#39;", "'");
    replaceAll(result, "&quot;", "\"");
    replaceAll(result, "&lt;", "<");
    replaceAll(result, "&gt;", ">");
    return result;
}

// ---------------------------------------------------------------------------
// Answers to the SDK's web page kits
// ---------------------------------------------------------------------------

bool HeronOAuth::shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit,
                                            const platform::URLRequest& request,
                                            platform::WebViewNavigationType navigationType) {
    (void)navigationType;
    const auto& url = request.URL;
    // appId is tested before it is read. True lets the page load; from here on each path returns
    // false, because an address of the app's own scheme is a message and not a page.
    if (!url || !appId || url->scheme() != "heron" + *appId) return true;

    auto keepAlive = weak_from_this().lock();  // the delegate may let this object go
    if (kit) kit->doClose();

    const auto host = url->host();
    auto session = sessionDelegate();
    // The dialog is already closed here, even if nobody can be told. A delegate must have
    // responseDidReceived to hear anything, including the answer of a story.
    if (!host || !session || !session->respondsToResponseDidReceived()) return false;

    struct Outcome {
        const char* path;
        int32_t code;
        int32_t retCode;
    };
    static constexpr Outcome kOutcomes[] = {{"/success", 0, 0}, {"/cancel", 2, 1}, {"/fail", 12, 1}};
    const auto path = url->path();
    std::shared_ptr<APIResponse> response;
    for (const auto& outcome : kOutcomes) {
        if (path != outcome.path) continue;
        response = HROpenSDKErrorUtil::apiResponseFromErrorCode(outcome.code);
        response->retCode = outcome.retCode;
        response->detailRetCode = outcome.code;
    }
    // A path that is none of these tells nothing.
    if (!response) return false;
    response->jsonResponse = queryPairs(url->query().value_or(""));

    // The host is compared case-sensitively. A story answer for a delegate without
    // sendStoryResponse still arrives, through the general callback with "SendStory" as its
    // message.
    if (*host == "SendStory" && session->respondsToSendStoryResponse())
        session->sendStoryResponse(response);
    else
        session->responseDidReceived(response, host);
    return false;
}

bool HeronOAuth::shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRLoginViewKit>& kit,
                                                        platform::InterfaceOrientation orientation) {
    (void)kit;
    // The delegate is looked up for each question, so a change of delegate counts from the next
    // rotation on. A delegate that has gone is treated like one without the callback.
    auto session = sessionDelegate();
    if (!session || !session->respondsToHeronWebViewShouldAutorotateToInterfaceOrientation()) return true;
    return session->heronWebViewShouldAutorotateToInterfaceOrientation(orientation);
}

platform::InterfaceOrientationMask HeronOAuth::supportedInterfaceOrientationsWithLoginWebkit(
    const std::shared_ptr<HRLoginViewKit>& kit) {
    (void)kit;
    auto session = sessionDelegate();
    if (!session || !session->respondsToHeronWebViewSupportedInterfaceOrientationsWithWebkit())
        return platform::kInterfaceOrientationMaskAll;
    return session->heronWebViewSupportedInterfaceOrientationsWithWebkit();
}

bool HeronOAuth::shouldAutorotateWithLoginWebkit(const std::shared_ptr<HRLoginViewKit>& kit) {
    (void)kit;
    auto session = sessionDelegate();
    if (!session || !session->respondsToHeronWebViewShouldAutorotateWithWebkit()) return true;
    return session->heronWebViewShouldAutorotateWithWebkit();
}

}  // namespace otter

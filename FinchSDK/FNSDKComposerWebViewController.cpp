/*
 * Carries a share through a web page and turns the page's end into an answer for the app. The
 * start either loads the page at once or uploads the image first; the upload's callbacks then load
 * the page with the picture reference or fail. Navigations pass through
 * fnsdk_shouldStartLoadWithRequest, where the close address ends the share. Upload failures and
 * the close address alike build a response and hand it to finishWithDismissal, and isClosing()
 * keeps late callbacks from answering a share that has already ended.
 */
#include "FinchSDK/FNSDKComposerWebViewController.h"

#include <utility>

#include "FinchSDK/FNSDKBase64.h"
#include "FinchSDK/FNSDKImageUtils.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "FinchSDK/internal/FNSDKWebPageResults.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/threads/Dispatch.h"

namespace finch {

using platform::Value;

namespace {

// The path has to begin with a slash, since nothing is put between it and the host.
std::string shareHostAddress(const char* path) { return "http://" + finchHost(kFinchShareHostInfoKey) + path; }

}  // namespace

// Null both when the page has no request and when the request is of another kind, so callers test
// the result before they read the message.
std::shared_ptr<FNSendMessageToFinchRequest> FNSDKComposerWebViewController::shareRequest() const {
    return std::dynamic_pointer_cast<FNSendMessageToFinchRequest>(finchsdkRequest());
}

void FNSDKComposerWebViewController::viewDidLoad() {
    FNSDKBasicWebViewController::viewDidLoad();
    setNavigationBarTitle(kFNSDKComposerTitle);
}

Value::Dictionary FNSDKComposerWebViewController::defaultParaDictsForRequest() {
    const auto request = finchsdkRequest();
    const auto share = shareRequest();
    auto app = request ? request->app : nullptr;
    // A share without an app record of its own can still name the app through its sign-in request;
    // with neither, source and packagename are left out.
    if (!app && share && share->authRequest) app = share->authRequest->app;

    Value::Dictionary params;
    params["version"] = Value(FinchSDK::getSDKVersion());
    if (app && app->appKey) params["source"] = Value(*app->appKey);
    if (app && app->bundleID) params["packagename"] = Value(*app->bundleID);
    params["key_hash"] = Value(FinchSDK::hashKey());
    if (auto aid = FinchSDK::getFinchAid()) params["aid"] = Value(*aid);
    if (share && share->access_token) params["access_token"] = Value(*share->access_token);
    if (share && share->message && share->message->text) params["title"] = Value(*share->message->text);
    return params;
}

void FNSDKComposerWebViewController::loadSharePage(const Value::Dictionary& params) {
    const auto text = FinchSDK::serializeURLString(shareHostAddress("/share/mobilesdk.php"), params);
    auto url = text ? platform::URL::create(*text) : nullptr;
    if (!url) {
        FNSDKDebugLog("the share page's address is not a URL: " + text.value_or(""));
        return;
    }
    webView()->loadRequest(platform::URLRequest(std::move(url)));
}

void FNSDKComposerWebViewController::startWebViewRequest() {
    const auto share = shareRequest();
    // The choice rests on the image object being there, not on its data being readable;
    // postImageToServer settles that.
    if (share && share->message && share->message->imageObject)
        postImageToServer();
    else
        loadSharePage(defaultParaDictsForRequest());
}

std::optional<platform::Data> FNSDKComposerWebViewController::compressImage(
    const std::shared_ptr<const platform::Image>& image) {
    auto resized = fnsdk_resizedImageWithCompressionLevelHighResolution(image);
    if (!resized) return std::nullopt;
    return platform::JPEGRepresentation(resized, 0.9);
}

void FNSDKComposerWebViewController::postImageToServer() {
    FNHttpParams params;
    // The form repeats the parameters of the page's address; an entry that is not a text is passed
    // over.
    for (const auto& [key, value] : defaultParaDictsForRequest())
        if (const std::string* text = value.asString()) params[key] = *text;

    const auto share = shareRequest();
    if (share && share->message && share->message->imageObject) {
        // Image data that is no picture is not sent: the share fails at once.
        auto image = share->message->imageObject->image();
        auto jpeg = image ? compressImage(image) : std::nullopt;
        if (!jpeg) {
            // Answered on a later turn: the page may be in the middle of its
            // own presentation now (its view loads there), which a dismissal
            // must not cut into.
            FNSDKDebugLog("the share's image data is not a picture");
            // The queued step holds the page weakly and asks isClosing() again, as the page may be
            // closed or gone before the main queue gets there.
            std::weak_ptr<FNSDKComposerWebViewController> weak = selfAs<FNSDKComposerWebViewController>();
            platform::DispatchQueue::main()->async([weak] {
                auto page = weak.lock();
                if (page && !page->isClosing()) page->finishWithFailure(std::nullopt);
            });
            // Leaves before uploadKeepAlive_ is set: with no upload started, no callback would
            // come to clear it.
            return;
        }
        params["img"] = fnsdk_base64EncodedString(*jpeg);
    }

    // The page now owns itself, a cycle that ends when either upload callback moves the pointer
    // out. It is set before the request starts, so that even an answer given during the call would
    // find it in place to release.
    uploadKeepAlive_ = selfAs<FNSDKComposerWebViewController>();
    FNComposerHttpRequest::requestWithURL(shareHostAddress("/share/mobilesdk_uppic.php"), "POST", params,
                                          selfAs<FNSDKComposerWebViewController>(), kFNSDKShareUploadImageTag);
}

void FNSDKComposerWebViewController::didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                                                const std::optional<std::string>& result) {
    (void)request;
    // Let go of the page once this answer is dealt with.
    auto keep = std::move(uploadKeepAlive_);
    // The page may have been closed during the upload; the answer is then dropped and only the
    // self-reference is released.
    if (isClosing()) return;
    std::optional<std::string> picinfo;
    if (result) {
        // A reply of {"data":"abc"} gives picinfo abc, while a JSON array or {"data":5} leaves it
        // unset and ends in the failure below. An empty text still counts as a reference, since
        // only the type is tested.
        if (auto reply = finchsdk_objectFromFNSDKJSONString(*result); reply && reply->isDictionary()) {
            const Value dictionary = reply->toValue();
            if (const Value* data = dictionary.find("data"); data && data->isString()) picinfo = *data->asString();
        }
    }
    if (!picinfo) {
        FNSDKDebugLog("the share upload's reply holds no picture reference");
        finishWithFailure(std::nullopt);
        return;
    }
    // Built afresh instead of taken from the upload's form, so the img text does not enter the
    // page's address.
    auto params = defaultParaDictsForRequest();
    params["picinfo"] = Value(*picinfo);
    loadSharePage(params);
}

void FNSDKComposerWebViewController::didFailWithError(const std::shared_ptr<FNHttpRequest>& request,
                                                      const platform::Error& error) {
    (void)request;
    // Moving the pointer into a local clears the member at once, yet keeps the page alive until
    // this method returns, even if the dismissal drops its other owners.
    auto keep = std::move(uploadKeepAlive_);
    if (isClosing()) return;
    finishWithFailure(error.userInfo);
}

// The common end of an unreadable image, a reply without a reference and a failed upload; only the
// last brings details for userInfo.
void FNSDKComposerWebViewController::finishWithFailure(std::optional<Value::Dictionary> userInfo) {
    auto response = FNSendMessageToFinchResponse::response();
    response->statusCode = -8;
    response->setUserInfo(std::move(userInfo));
    const auto request = finchsdkRequest();
    response->requestID = request ? request->objectID() : std::nullopt;
    // The closure holds the response and not the page, so it does not depend on the page still
    // being there.
    finishWithDismissal([response] { FinchSDK::directlySendResponseToCurrentApp(response); });
}

bool FNSDKComposerWebViewController::fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                                                      const platform::URLRequest& request,
                                                                      platform::WebViewNavigationType navigationType) {
    (void)webView, (void)navigationType;
    // Once the share ended, whatever the page does goes nowhere.
    if (isClosing()) return false;
    const std::string text = request.URL ? request.URL->absoluteString() : std::string();
    if (platform::hasPrefix(platform::lowercase(text), kFNSDKBrowserCloseURL)) {
        const std::string query = request.URL ? request.URL->query().value_or("") : std::string();
        shardDidFinishWithResponseInfo(FinchSDK::queryDictionaryOfURLQuery(query, platform::StringEncoding::UTF8));
        return false;
    }
    // Every other page request carries the SDK's user agent (re-issued once).
    return loadsWithUserAgentHeader(request);
}

bool FNSDKComposerWebViewController::isSuccessCode(const Value::Dictionary& info) {
    return fnsdk_isSuccessCode(info);
}

// The sign-in part is attached whatever the status turns out to be, and holds just what the close
// address carried.
void FNSDKComposerWebViewController::shardDidFinishWithResponseInfo(const Value::Dictionary& info) {
    auto response = FNSendMessageToFinchResponse::response();
    response->setUserInfo(info);
    const auto request = finchsdkRequest();
    response->requestID = request ? request->objectID() : std::nullopt;

    auto auth = FNAuthorizeResponse::response();
    auth->userID = fnsdk_resultText(info, "uid");
    auth->accessToken = fnsdk_resultText(info, "access_token");
    auth->expirationDate = fnsdk_expirationDateFromNow(info);
    auth->refreshToken = fnsdk_resultText(info, "refresh_token");
    response->authResponse = auth;

    response->statusCode = isSuccessCode(info) ? 0 : -8;
    finishWithDismissal([response] { FinchSDK::directlySendResponseToCurrentApp(response); });
}

}  // namespace finch

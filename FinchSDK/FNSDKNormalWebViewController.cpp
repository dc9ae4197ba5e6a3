/*
 * Builds a browsing page's first URL from its request, then checks the navigations the page
 * attempts for two special address prefixes whose queries carry results back. Pairs from those
 * queries gather in resultResponseInfo_, and a close navigation or the close button turns them
 * into one response for the delegate. Both the navigation hook and the finish check isClosing()
 * first, so events that come after the page has reported are dropped.
 */
#include "FinchSDK/FNSDKNormalWebViewController.h"

#include <string>
#include <utility>

#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "FinchSDK/internal/FNSDKWebPageResults.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"

namespace finch {

using platform::Value;

void FNSDKNormalWebViewController::setResultResponseInfo(const Value::Dictionary& info) {
    if (info == resultResponseInfo_) return;
    // Starting from the current values keeps keys that info lacks: {a:1, b:2} merged with {b:3}
    // gives {a:1, b:3}.
    Value::Dictionary merged = resultResponseInfo_;
    for (const auto& [key, value] : info) merged[key] = value;
    resultResponseInfo_ = std::move(merged);
}

void FNSDKNormalWebViewController::didReceiveWithResponseInfo(const Value::Dictionary& info) {
    setResultResponseInfo(info);
}

void FNSDKNormalWebViewController::didFinishAndPassDataToUser() {
    if (isClosing()) return;
    auto response = FNSDKNormalWebResponse::response();
    response->setUserInfo(resultResponseInfo_);
    const auto request = finchsdkRequest();
    response->requestID = request ? request->objectID() : std::nullopt;
    // A page closed before it passed anything back has no code to read, so it reports -8.
    response->statusCode = fnsdk_isSuccessCode(resultResponseInfo_) ? 0 : -8;
    // Captures the weak delegate and the response but not this, so the closure does not depend on
    // the controller. The delegate is locked only when the closure runs, so an opener that
    // vanished during the dismissal is skipped.
    finishWithDismissal([weakDelegate = delegate, response] {
        auto told = weakDelegate.lock();
        if (told && told->respondsToDidFinishBrowsingWithResultResponse())
            told->didFinishBrowsingWithResultResponse(response);
    });
}

void FNSDKNormalWebViewController::closeBtnClicked() { didFinishAndPassDataToUser(); }

std::optional<platform::URLRequest> FNSDKNormalWebViewController::urlRequestFromFinchSDKRequest(
    const std::shared_ptr<FNBaseRequest>& request, const std::optional<Value::Dictionary>& andExtraPara) {
    (void)andExtraPara;
    const auto browsing = std::dynamic_pointer_cast<FNSDKNormalWebRequest>(request);
    if (!browsing) return std::nullopt;

    Value::Dictionary params = browsing->userInfo().value_or(Value::Dictionary{});
    params["version"] = Value(FinchSDK::getSDKVersion());
    // Skipped when the app record has no key, in which case a "source" entry from userInfo stays
    // as it was.
    if (browsing->app && browsing->app->appKey) params["source"] = Value(*browsing->app->appKey);
    if (browsing->app && browsing->app->bundleID) params["packagename"] = Value(*browsing->app->bundleID);
    params["key_hash"] = Value(FinchSDK::hashKey());
    if (auto aid = FinchSDK::getFinchAid()) params["aid"] = Value(*aid);

    const auto text = FinchSDK::serializeURLString(browsing->url, params);
    // A failed serialization and text that is no URL both end as a null url, so one check covers
    // them.
    auto url = text ? platform::URL::create(*text) : nullptr;
    if (!url) {
        FNSDKDebugLog("the browsing page's address is not a URL: " + text.value_or(""));
        return std::nullopt;
    }
    return platform::URLRequest(std::move(url));
}

bool FNSDKNormalWebViewController::fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                                                    const platform::URLRequest& request,
                                                                    platform::WebViewNavigationType navigationType) {
    (void)webView, (void)navigationType;
    // Once the page reported, whatever it does goes nowhere.
    if (isClosing()) return false;
    // Lower-cased for matching only; the query below is read from the original URL, so passed
    // values keep their case. A request without a URL gives empty text, which matches neither
    // prefix.
    const std::string text = platform::lowercase(request.URL ? request.URL->absoluteString() : std::string());
    const bool closes = platform::hasPrefix(text, kFNSDKBrowserCloseURL);
    if (closes || platform::hasPrefix(text, kFNSDKBrowserDataTransferURL)) {
        const std::string query = request.URL ? request.URL->query().value_or("") : std::string();
        // Must come before the finish, which reads the collected values: a close address ending in
        // "?code=0" gives status 0 because its pair is already merged.
        didReceiveWithResponseInfo(FinchSDK::queryDictionaryOfURLQuery(query, platform::StringEncoding::UTF8));
        if (closes) didFinishAndPassDataToUser();
        return false;
    }
    return loadsWithUserAgentHeader(request);
}

}  // namespace finch

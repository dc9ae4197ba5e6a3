/*
 * Builds the address of the web sign-in page from an authorisation request, then tests navigations
 * for the redirect that ends the sign-in. A navigation's text is cut, read for its error or token
 * pair, and turned into a RedirectResult. That result becomes a response, which is sent only from
 * the closure given to the dismissal. The cutting and reading are static and keep no state, so
 * they can be used without a page. Results given as a plain dictionary join the same path at
 * authorizeDidFinishWithResult.
 */
#include "FinchSDK/FNSDKAuthorizeWebViewController.h"

#include <utility>

#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "FinchSDK/internal/FNSDKWebPageResults.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"

namespace finch {

using platform::Value;

namespace {

// The four values a redirect is read for.
struct RedirectValues {
    std::optional<std::string> error, errorCode, accessToken, expiresIn;

    // Presence alone is tested, not content. An "error" without "error_code" is no pair, so a text
    // that also holds both token values still counts as a success.
    bool hasErrorPair() const { return error && errorCode; }
    bool hasTokenPair() const { return accessToken && expiresIn; }
};

RedirectValues readValues(const std::optional<std::string>& cut) {
    RedirectValues values;
    // Without a cut all four values stay none, so both pair tests fail and the caller needs no
    // separate check.
    if (!cut) return values;
    values.error = FinchSDK::queryValueWithName("error", *cut);
    values.errorCode = FinchSDK::queryValueWithName("error_code", *cut);
    values.accessToken = FinchSDK::queryValueWithName("access_token", *cut);
    values.expiresIn = FinchSDK::queryValueWithName("expires_in", *cut);
    return values;
}

// The query of a cut text: what follows the prefix, up to a "#".
std::string queryOfCutText(const std::string& cut) {
    // Needs a text made by fixedUrlStringFromURL, since the prefix is skipped by length without
    // being compared. A "#" can remain only after a cut at "?": "uid=7#top" behind the prefix
    // gives "uid=7".
    std::string query = cut.substr(std::char_traits<char>::length(kFNSDKRedirectCutPrefix));
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    return query;
}

}  // namespace

std::optional<platform::URLRequest> FNSDKAuthorizeWebViewController::urlRequestFromFinchSDKRequest(
    const std::shared_ptr<FNBaseRequest>& request, const std::optional<Value::Dictionary>& andExtraPara) {
    (void)andExtraPara;
    // Null for no request or one of another kind; the page address is then still built, without
    // "redirect_uri" and "scope".
    auto authorize = std::dynamic_pointer_cast<FNAuthorizeRequest>(request);
    const auto& app = request ? request->app : nullptr;

    Value::Dictionary params;
    params["response_type"] = Value("code");
    params["version"] = Value(FinchSDK::getSDKVersion());
    if (app && app->appKey) params["client_id"] = Value(*app->appKey);
    if (authorize && authorize->redirectURI) params["redirect_uri"] = Value(*authorize->redirectURI);
    if (authorize && authorize->scope) params["scope"] = Value(*authorize->scope);
    if (app && app->bundleID) params["packagename"] = Value(*app->bundleID);
    params["key_hash"] = Value(FinchSDK::hashKey());
    if (auto aid = FinchSDK::getFinchAid()) params["aid"] = Value(*aid);

    const std::string page = "https://" + finchHost(kFinchSignInHostInfoKey) + "/oauth2/authorize";
    const auto text = FinchSDK::serializeURLString(page, params);
    auto url = text ? platform::URL::create(*text) : nullptr;
    // Reached both when no text could be serialised and when the text is not a URL; the log falls
    // back to the bare page address in the first case.
    if (!url) {
        FNSDKDebugLog("the sign-in page's address is not a URL: " + text.value_or(page));
        return std::nullopt;
    }
    return platform::URLRequest(std::move(url));
}

std::optional<std::string> FNSDKAuthorizeWebViewController::fixedUrlStringFromURL(const std::string& urlString,
                                                                                  const std::string& withSplitString) {
    // rfind finds an empty marker at the end of any text, which would give a bare prefix instead
    // of none.
    if (withSplitString.empty()) return std::nullopt;
    const size_t found = urlString.rfind(withSplitString);
    if (found == std::string::npos) return std::nullopt;
    return kFNSDKRedirectCutPrefix + urlString.substr(found + withSplitString.size());
}

std::optional<FNSDKAuthorizeWebViewController::RedirectResult>
FNSDKAuthorizeWebViewController::redirectResultFromURLString(const std::string& urlString) {
    auto cut = fixedUrlStringFromURL(urlString, "#");
    RedirectValues values = readValues(cut);
    // The cut and its values are replaced together, so the dictionary and the single values below
    // come from the same part of the text.
    if (!values.hasErrorPair() && !values.hasTokenPair()) {
        cut = fixedUrlStringFromURL(urlString, "?");
        values = readValues(cut);
    }
    if (!cut) return std::nullopt;
    int64_t status;
    if (values.hasErrorPair())
        status = -3;
    else if (values.hasTokenPair())
        status = 0;
    else
        return std::nullopt;
    // The token values are filled in for an error too; authorizeDidFinishWithResult reads them
    // only for status 0.
    return RedirectResult{status,
                          FinchSDK::queryDictionaryOfURLQuery(queryOfCutText(*cut), platform::StringEncoding::UTF8),
                          FinchSDK::queryValueWithName("uid", *cut),
                          values.accessToken,
                          values.expiresIn,
                          FinchSDK::queryValueWithName("refresh_token", *cut)};
}

bool FNSDKAuthorizeWebViewController::fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                                                       const platform::URLRequest& request,
                                                                       platform::WebViewNavigationType navigationType) {
    (void)webView, (void)navigationType;
    // One result ends the page; whatever its pages do afterwards goes nowhere.
    if (isClosing()) return false;
    // A request without a URL gives an empty text, which holds no marker and therefore no result,
    // so it is let through.
    const std::string text = request.URL ? request.URL->absoluteString() : std::string();
    auto result = redirectResultFromURLString(text);
    if (!result) return true;
    authorizeDidFinishWithResult(*result);
    return false;
}

void FNSDKAuthorizeWebViewController::authorizeDidFinishWithResponseCode(int64_t code, const Value::Dictionary& info) {
    authorizeDidFinishWithResult(RedirectResult{code, info, fnsdk_resultText(info, "uid"),
                                                fnsdk_resultText(info, "access_token"),
                                                fnsdk_resultText(info, "expires_in"),
                                                fnsdk_resultText(info, "refresh_token")});
}

void FNSDKAuthorizeWebViewController::authorizeDidFinishWithResult(const RedirectResult& result) {
    auto response = FNAuthorizeResponse::response();
    response->statusCode = result.statusCode;
    response->setUserInfo(result.info);
    if (result.statusCode == 0) {
        response->userID = result.uid;
        response->accessToken = result.accessToken;
        Value::Dictionary expiry;
        // The lifetime is taken from the result rather than from info, because it was matched in
        // any case while info may hold its name spelled differently. Without a lifetime the
        // dictionary stays empty.
        if (result.expiresIn) expiry["expires_in"] = Value(*result.expiresIn);
        response->expirationDate = fnsdk_expirationDateFromNow(expiry);
        response->refreshToken = result.refreshToken;
        // A success the receiver would refuse reaches nobody: it ends as a
        // sign-in that failed on the page, with no token values.
        if (response->validate()) {
            response->statusCode = -3;
            response->userID = response->accessToken = response->refreshToken = std::nullopt;
            response->expirationDate = std::nullopt;
        }
    }
    // The closure holds the answer and the request's identity, not the page.
    const auto request = finchsdkRequest();
    const std::optional<std::string> requestID = request ? request->objectID() : std::nullopt;
    // The captured shared pointer keeps the response alive until the dismissal has ended, and the
    // identity was copied out beforehand, so the closure needs nothing from the page.
    finishWithDismissal([response, requestID] {
        response->requestID = requestID;
        FinchSDK::directlySendResponseToCurrentApp(response);
    });
}

}  // namespace finch

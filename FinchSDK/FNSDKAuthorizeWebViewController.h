// The SDK's web sign-in page, shown when no Finch app can serve an
// authorisation request (FNAuthorizeRequest) that allows the web view. It
// loads the Finch authorisation page (https, "/oauth2/authorize" on the host
// of kFinchSignInHostInfoKey, FinchHosts.h) with the app's identity, watches
// every navigation of the page for the redirect that carries the result,
// makes it an FNAuthorizeResponse, closes itself and hands the response back
// through FinchSDK::directlySendResponseToCurrentApp, so that it reaches the
// application's delegate as the Finch app's answers do.
//
// A redirect carries a result when, after cutting its text at the last "#"
// (else at the last "?"), its query holds "error" and "error_code" (status
// -3, which wins) or "access_token" and "expires_in" (status 0, with the
// user id, token, expiry and refresh token); the navigation is then refused.
// Names match in any case, and the answer's values are read the way the
// pairs were found.
// Every other navigation goes ahead. One result ends the page: what its
// pages do afterwards is refused and answers nothing. Closing the page with
// its close button hands back nothing.
//
// Keeps the base screen's title ("雀博登录"), colours and close button. Main
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKBasicWebViewController.h"
#include "platform/core/Value.h"

namespace finch {

// The absolute prefix that replaces a redirect's text up to its cut, so that
// what followed the cut reads as the query of a URL.
inline constexpr const char* kFNSDKRedirectCutPrefix = "https://fnsdk.invalid/?";

class FNSDKAuthorizeWebViewController : public FNSDKBasicWebViewController {
public:
    using FNSDKBasicWebViewController::FNSDKBasicWebViewController;

    // The result a navigation carries, by the rules above.
    struct RedirectResult {
        int64_t statusCode;
        // The query of the cut text (FinchSDK::queryDictionaryOfURLQuery, UTF-8).
        platform::Value::Dictionary info;
        // The answer's values, read from the cut text as the pairs were
        // found (FinchSDK::queryValueWithName: names in any case).
        std::optional<std::string> uid, accessToken, expiresIn, refreshToken;
    };

    // The authorisation page: FinchSDK::serializeURLString of
    // "https://<sign-in host>/oauth2/authorize" with "response_type" = "code",
    // "version" = FinchSDK::getSDKVersion(), "client_id" (the request's app
    // record's key), "redirect_uri", "scope", "packagename" (the app
    // record's bundle identifier), "key_hash" = FinchSDK::hashKey() and "aid"
    // = FinchSDK::getFinchAid(), each only when it has a value (the first
    // two and "key_hash" always). The extra parameters are ignored.
    std::optional<platform::URLRequest> urlRequestFromFinchSDKRequest(
        const std::shared_ptr<FNBaseRequest>& request,
        const std::optional<platform::Value::Dictionary>& andExtraPara) override;

    // Refuses a navigation that carries a result and finishes with it; lets
    // every other one load. After the page finished, refuses everything.
    bool fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                          const platform::URLRequest& request,
                                          platform::WebViewNavigationType navigationType) override;

    // The text with everything up to and including the last `withSplitString`
    // replaced by kFNSDKRedirectCutPrefix; none when the marker is not there
    // (or is empty).
    static std::optional<std::string> fixedUrlStringFromURL(const std::string& urlString,
                                                            const std::string& withSplitString);
    // The result a URL text carries, if any: the fragment cut first, the
    // query cut when the fragment gives neither pair.
    static std::optional<RedirectResult> redirectResultFromURLString(const std::string& urlString);

    // Makes the response (status, info as its userInfo; for status 0 also
    // userID "uid", accessToken "access_token", expirationDate now plus the
    // numeric value of "expires_in" seconds and refreshToken
    // "refresh_token"), dismisses the page and, once the dismissal is done,
    // gives the response the request's identity and sends it back. A status
    // 0 whose values would not pass the receiver's checks (no user id, say)
    // is sent as -3 without token values, so that a sign-in always ends with
    // one answer the application gets.
    void authorizeDidFinishWithResponseCode(int64_t code, const platform::Value::Dictionary& info);
    // The same with the values a redirect was found with.
    void authorizeDidFinishWithResult(const RedirectResult& result);
};

}  // namespace finch

// FNQuickAuth: the HTTP side of a quick sign-in that needs no Finch app. As
// the delegate of an FNHttpRequest to the Finch authorisation endpoint it
// turns the outcome into an FNAuthorizeResponse for its FNAuthorizeRequest
// and hands that to the application through
// FinchSDK::directlySendResponseToCurrentApp, as if the Finch app had
// answered (the answer reaches the application delegate's open-URL entry
// and so the host's FinchSDKDelegate::didReceiveFinchResponse).
//
// Outcomes (the first one finishes; every later event is ignored):
//   - a response whose HTTP status is not 302: status -3, no userInfo (a 302
//     waits for the redirect's event);
//   - a failure: status -3, userInfo {"URL": "didFailWithError :<error's
//     description>"};
//   - a redirect: its text cut at the last "#", else at the last "?" (the
//     sign-in page's rule, FNSDKAuthorizeWebViewController), read for an
//     error pair ("error" and "error_code": status -3, which wins) or a
//     token pair ("access_token" and "expires_in": status 0), userInfo the
//     cut's query as a dictionary; neither, or a token pair that the cut's
//     query does not hold as such (a name in another case, a value behind a
//     "#"): status -3, userInfo {"URL": the redirect's text}. A status 0 also carries userID "uid", accessToken,
//     refreshToken "refresh_token" and expirationDate now (the replaceable
//     clock) plus "expires_in" seconds. (A success without "uid" is sent
//     too, but the receiving side refuses an FNAuthorizeResponse without a
//     user id, so it never reaches the delegate.)
// Note that FNHttpRequest follows redirects itself and never sends the
// redirect event: behind such a request a 302 is followed, and the answer
// at its end is what finishes the object.
//
// Lifetime: requests hold their delegate weakly, so the object holds itself
// from creation until it has finished; finishing clears the delegate of the
// request that told it and of realRequest (when they still name it) and lets
// go, so that it is freed once nobody else holds it. An object that never
// finishes stays.
//
// The quick sign-in is never started by this SDK: load() answers false and
// tokenFromKeyChain() none. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FNHttpRequest.h"
#include "platform/core/Value.h"

namespace finch {

class FNQuickAuth : public FNHttpRequestDelegate {
public:
    struct Private {
        explicit Private() = default;
    };
    FNQuickAuth(Private, std::shared_ptr<FNAuthorizeRequest> authorizeRequest);
    ~FNQuickAuth() override;
    FNQuickAuth(const FNQuickAuth&) = delete;
    FNQuickAuth& operator=(const FNQuickAuth&) = delete;

    // The object for the authorisation request, already holding itself
    // (a factory: a constructor cannot hand out a reference to itself).
    static std::shared_ptr<FNQuickAuth> create(std::shared_ptr<FNAuthorizeRequest> authorizeRequest);

    // Always false: the quick sign-in is not offered.
    bool load();
    // Always none.
    std::optional<std::string> tokenFromKeyChain();
    // Writes the attributes of every generic-password item of the keychain
    // (never their secrets) as one trace line (debug mode only): the
    // description of an array of attribute dictionaries, "(null)" when there
    // is no item.
    void test();

    // FNHttpRequestDelegate.
    void didReceiveResponse(const std::shared_ptr<FNHttpRequest>& request,
                            const std::shared_ptr<const platform::URLResponse>& response) override;
    void didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) override;
    // A redirect to `uri`; none reads as a redirect without a text (status -3,
    // no userInfo).
    void didReciveRedirectResponseWithURI(const std::shared_ptr<FNHttpRequest>& request,
                                          const std::shared_ptr<const platform::URL>& uri) override;
    bool respondsToDidReceiveResponse() const override { return true; }
    bool respondsToDidFailWithError() const override { return true; }
    bool respondsToDidReciveRedirectResponseWithURI() const override { return true; }

    // The text with everything up to and including the last `withSplitString`
    // replaced by an absolute URL prefix ending in "?"
    // (kFNSDKRedirectCutPrefix), so that what followed reads as a query; none
    // when the marker is not there (or is empty).
    static std::optional<std::string> fixedUrlStringFromURL(const std::string& urlString,
                                                            const std::string& withSplitString);

    // Finishes (once; later calls do nothing): makes the response, sends it
    // to the application, clears the requests' delegate and lets go of itself.
    void authorizeDidFinishWithResponseCode(int64_t code, const std::optional<platform::Value::Dictionary>& info);

    // Whether the object has finished.
    bool finished() const { return finished_; }

    // The request being answered.
    const std::shared_ptr<FNAuthorizeRequest> authorizeRequest;
    // The HTTP request in flight, when the caller attaches it (none at
    // creation); its delegate is cleared on finishing.
    std::shared_ptr<FNHttpRequest> realRequest;
    std::optional<std::string> token;

private:
    // Finishing, with the request whose event finished it (or none).
    void finish(const std::shared_ptr<FNHttpRequest>& request, int64_t code,
                const std::optional<platform::Value::Dictionary>& info);
    // Clears the request's delegate when it is this object.
    void detachFrom(const std::shared_ptr<FNHttpRequest>& request);

    std::shared_ptr<FNQuickAuth> self_;
    bool finished_ = false;
};

}  // namespace finch

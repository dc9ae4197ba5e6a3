#include "FinchSDK/FNQuickAuth.h"

#include <utility>

#include "FinchSDK/FNSDKAuthorizeWebViewController.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "FinchSDK/internal/FNSDKWebPageResults.h"
#include "platform/device/Keychain.h"
#include "platform/net/URLResponse.h"

namespace finch {

using platform::Value;

namespace {

// The status of a redirect, which waits for the redirect's own event.
constexpr int64_t kRedirectStatus = 302;

// The platform's short name of an item's accessibility.
const char* accessibilityName(platform::KeychainAccessibility accessible) {
    switch (accessible) {
        case platform::KeychainAccessibility::WhenUnlocked: return "ak";
        case platform::KeychainAccessibility::AfterFirstUnlock: return "ck";
        case platform::KeychainAccessibility::Always: return "dk";
        case platform::KeychainAccessibility::WhenUnlockedThisDeviceOnly: return "aku";
        case platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly: return "cku";
        case platform::KeychainAccessibility::AlwaysThisDeviceOnly: return "dku";
    }
    return "ak";
}

// An item's attributes under the platform's attribute names.
Value::Dictionary attributesOf(const platform::KeychainItem& item) {
    Value::Dictionary attributes = item.attributes;
    attributes["class"] = Value("genp");
    attributes["svce"] = Value(item.service);
    attributes["acct"] = Value(item.account);
    attributes["labl"] = Value(item.label);
    attributes["desc"] = Value(item.description);
    attributes["icmt"] = Value(item.comment);
    attributes["agrp"] = Value(item.accessGroup);
    attributes["pdmn"] = Value(accessibilityName(item.accessible));
    attributes["cdat"] = Value(item.creationDate);
    attributes["mdat"] = Value(item.modificationDate);
    return attributes;
}

}  // namespace

FNQuickAuth::FNQuickAuth(Private, std::shared_ptr<FNAuthorizeRequest> request) : authorizeRequest(std::move(request)) {}

FNQuickAuth::~FNQuickAuth() = default;

std::shared_ptr<FNQuickAuth> FNQuickAuth::create(std::shared_ptr<FNAuthorizeRequest> authorizeRequest) {
    auto quickAuth = std::make_shared<FNQuickAuth>(Private{}, std::move(authorizeRequest));
    // Requests hold their delegate weakly: the object holds itself until it
    // has finished.
    quickAuth->self_ = quickAuth;
    return quickAuth;
}

bool FNQuickAuth::load() { return false; }

std::optional<std::string> FNQuickAuth::tokenFromKeyChain() { return std::nullopt; }

void FNQuickAuth::test() {
    platform::KeychainQuery query;
    query.returnData = false;
    query.returnAttributes = true;
    std::vector<platform::KeychainItem> items;
    const platform::OSStatus status = platform::Keychain::forDevice()->copyAllMatching(query, &items);
    if (status != platform::KeychainStatus::Success || items.empty()) {
        FNSDKDebugLog(platform::describe(std::optional<Value>()));
        return;
    }
    Value::Array all;
    for (const auto& item : items) all.emplace_back(attributesOf(item));
    FNSDKDebugLog(Value(std::move(all)).description());
}

void FNQuickAuth::didReceiveResponse(const std::shared_ptr<FNHttpRequest>& request,
                                     const std::shared_ptr<const platform::URLResponse>& response) {
    if (finished_) return;
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    if (http && http->statusCode() == kRedirectStatus) return;
    finish(request, -3, std::nullopt);
}

void FNQuickAuth::didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) {
    if (finished_) return;
    finish(request, -3, Value::Dictionary{{"URL", Value("didFailWithError :" + error.description())}});
}

void FNQuickAuth::didReciveRedirectResponseWithURI(const std::shared_ptr<FNHttpRequest>& request,
                                                   const std::shared_ptr<const platform::URL>& uri) {
    if (finished_) return;
    if (!uri) {
        finish(request, -3, std::nullopt);
        return;
    }
    const std::string text = uri->absoluteString();
    // The sign-in page reads its redirects by the same rule: the fragment's
    // cut first, the query's when the fragment holds neither pair.
    auto result = FNSDKAuthorizeWebViewController::redirectResultFromURLString(text);
    // The pair is looked for by name in the whole cut text (ignoring case,
    // also behind a "#"), while the answer carries the cut's query: a success
    // counts only when that query holds the token and its lifetime, so that
    // status 0 never comes without them.
    if (result && result->statusCode == 0 &&
        (!fnsdk_resultText(result->info, "access_token") || !fnsdk_resultText(result->info, "expires_in")))
        result.reset();
    if (result) {
        finish(request, result->statusCode, result->info);
        return;
    }
    finish(request, -3, Value::Dictionary{{"URL", Value(text)}});
}

std::optional<std::string> FNQuickAuth::fixedUrlStringFromURL(const std::string& urlString,
                                                              const std::string& withSplitString) {
    return FNSDKAuthorizeWebViewController::fixedUrlStringFromURL(urlString, withSplitString);
}

void FNQuickAuth::authorizeDidFinishWithResponseCode(int64_t code, const std::optional<Value::Dictionary>& info) {
    finish(nullptr, code, info);
}

void FNQuickAuth::finish(const std::shared_ptr<FNHttpRequest>& request, int64_t code,
                         const std::optional<Value::Dictionary>& info) {
    if (finished_) return;
    finished_ = true;
    // Whatever happens below, the object lets go of itself when this returns.
    const auto self = std::move(self_);

    auto response = FNAuthorizeResponse::response();
    response->statusCode = code;
    response->setUserInfo(info);
    if (code == 0) {
        const Value::Dictionary values = info.value_or(Value::Dictionary{});
        response->userID = fnsdk_resultText(values, "uid");
        response->accessToken = fnsdk_resultText(values, "access_token");
        response->expirationDate = fnsdk_expirationDateFromNow(values);
        response->refreshToken = fnsdk_resultText(values, "refresh_token");
    }
    response->requestID = authorizeRequest ? authorizeRequest->objectID() : std::nullopt;
    FinchSDK::directlySendResponseToCurrentApp(response);

    detachFrom(request);
    detachFrom(realRequest);
}

void FNQuickAuth::detachFrom(const std::shared_ptr<FNHttpRequest>& request) {
    if (!request) return;
    if (request->delegate.lock().get() == static_cast<FNHttpRequestDelegate*>(this)) request->delegate.reset();
}

}  // namespace finch

/*
 * Registers the app's key, sends requests and responses to the Finch app and handles the URLs that
 * come back. A key has to be registered before anything is sent. Outgoing objects are validated,
 * written to a pasteboard and announced by a URL; where the installed app can't take a request, a
 * web page, an install prompt or a locally made answer with status -99 steps in. handleOpenURL
 * goes the other way: it takes the ID from the URL, loads the object, validates it and hands it to
 * the delegate. Log-out, invitations and URL query helpers complete the set.
 */
#include "FinchSDK/FinchSDK.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNSDKAuthorizeWebViewController.h"
#include "FinchSDK/FNSDKComposerWebViewController.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/InstallFinchAppAlert.h"
#include "FinchSDK/internal/FNPasteboardItems.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/threads/Dispatch.h"
#include "platform/ui/ViewController.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/HTTPCookieStorage.h"

namespace finch {

namespace {

constexpr const char* kSDKVersion = "003013000";

// Atomic because the debug log reads it without taking stateMutex().
std::atomic<bool> debugMode{false};

std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}

// The registered application key; none until registration. Never destroyed:
// other threads may read it while the process exits.
std::optional<std::string>& registeredKey() {
    static auto& key = *new std::optional<std::string>;
    return key;
}

// Returns a copy made under the lock, so no caller holds a reference to the string while a new
// registration replaces it.
std::optional<std::string> currentKey() {
    std::lock_guard lock(stateMutex());
    return registeredKey();
}

// Text that does not parse as a URL counts as a scheme that can't be opened.
bool canOpen(const char* text) {
    auto url = platform::URL::create(text);
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

// Replaces the percent escapes of a URL piece, the escaped bytes read in the
// string encoding; none for a "%" without two hexadecimal digits after it, or
// bytes that are not text in the encoding.
std::optional<std::string> unescapeInEncoding(std::string_view text, uint64_t encoding) {
    if (encoding == platform::StringEncoding::UTF8) return platform::percentUnescape(text);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        // A whole run of escapes is gathered before decoding, because one character may span
        // several of them: in GBK "%C4%E3" is the single character 你, and neither byte is text
        // alone.
        platform::Data bytes;
        while (i < text.size() && text[i] == '%') {
            // The bounds checks turn a cut-off escape into -1: for "%4" at the end of the text
            // there is no second digit, so the whole call gives none.
            int high = i + 1 < text.size() ? hex(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (high < 0 || low < 0) return std::nullopt;
            // For "%4B" this is 4 * 16 + 11 = 75, the letter K.
            bytes.push_back(uint8_t(high * 16 + low));
            i += 3;
        }
        auto decoded = platform::decodeText(bytes, encoding);
        if (!decoded) return std::nullopt;
        out += *decoded;
    }
    // Unescaped bytes were copied without a look, so the joined text is checked once more as a
    // whole.
    if (!platform::isValidUTF8(out)) return std::nullopt;
    return out;
}


}  // namespace

void FNSDKDebugLog(const std::string& line) {
    if (debugMode) platform::log(line);
}

void FinchSDK::enableDebugMode(bool enabled) { debugMode = enabled; }

void FinchSDK::debugLog(const std::string& line) { FNSDKDebugLog(line); }

std::string FinchSDK::getSDKVersion() { return kSDKVersion; }

std::string FinchSDK::hashKey() { return "7e4b0d19c3a85f62e1d7094bb6c3a2f8"; }

std::optional<std::string> FinchSDK::getFinchAid() { return FNAidManager::sharedInstance()->advertisementIdentifier(); }

std::optional<std::string> FinchSDK::registeredAppKey() { return currentKey(); }

bool FinchSDK::registerApp(const std::optional<std::string>& appKey) { return registerAppWithAppKey(appKey); }

// Stores the key for the process, then publishes the app through registerAppWithApp. A missing or
// empty key is refused before anything changes, so an earlier registration stays in force.
bool FinchSDK::registerAppWithAppKey(const std::optional<std::string>& appKey) {
    if (!appKey || appKey->empty()) {
        debugLog("FinchSDK registerApp error : appKey不能为空");
        return false;
    }
    {
        // The lock ends with this block: code further down that asks for the key through
        // currentKey() would lock the same non-recursive mutex again on this thread and hang.
        std::lock_guard lock(stateMutex());
        registeredKey() = *appKey;
    }
    auto app = FinchSDK3rdApp::currentApp();
    app->appKey = *appKey;
    return registerAppWithApp(app);
}

std::string FinchSDK::registedAppsPasteboardName() { return "finchsdk_registed_apps"; }

// Keeps one entry per app key on a named pasteboard, an item whose only entry maps the key to the
// archived app dictionary. The result is true even without a pasteboard or an app, and the aid
// fetch is started in either case.
bool FinchSDK::registerAppWithApp(const std::shared_ptr<FinchSDK3rdApp>& app) {
    auto pasteboard = platform::Pasteboard::pasteboardWithName(registedAppsPasteboardName(), true);
    if (pasteboard && app) {
        pasteboard->setPersistent(true);
        const std::string key = app->appKey ? *app->appKey : std::string();
        auto archive = transport::archivedPropertyList(platform::Value(FinchSDK3rdApp::dictionaryWithApp(app)));
        // A missing app key is filed under the empty string, and a failed archive is stored as
        // empty data, so an entry is written regardless.
        platform::Pasteboard::Item entry{{key, platform::Value(archive ? *archive : platform::Data{})}};
        auto items = pasteboard->items();
        bool replaced = false;
        // Only a one-entry item is an app's entry; anything else another
        // writer left is kept and passed over.
        for (size_t i = items.size(); i-- > 0;) {
            if (items[i].size() == 1 && items[i].begin()->first == key) {
                items[i] = entry;
                replaced = true;
                break;
            }
        }
        // An entry already there was replaced in its place above; a new one goes to the front and
        // moves the others back by one.
        if (!replaced) items.insert(items.begin(), entry);
        pasteboard->setItems(items);
    }
    FNAidManager::sharedInstance()->fetchAidIfNeededWithApp(FinchSDK3rdApp::currentApp());
    return true;
}

bool FinchSDK::unregisterApp() { return true; }

std::string FinchSDK::callbackSchemePrefix() {
    auto key = currentKey();
    if (!key) return "fn";
    return "fn" + *key + "://";
}

bool FinchSDK::isFinchAppInstalled() { return canOpen("finchapp://") || canOpen("finchapphd://"); }

bool FinchSDK::isCanSSOAndShareInFinchApp() { return canOpen("finchsdk://"); }

bool FinchSDK::isCanSSOInFinchApp() { return isCanSSOAndShareInFinchApp(); }

bool FinchSDK::isCanShareInFinchAPP() { return isCanSSOAndShareInFinchApp(); }

bool FinchSDK::isCanPayInFinchApp() { return canOpen("finchsdk2.5://"); }

bool FinchSDK::isFinchAppFullSupportQuickAuth() { return canOpen("finchsdk2.5://"); }

bool FinchSDK::openFinchApp() {
    const char* scheme = "finchapp://";
    if (canOpen("finchsdk://"))
        scheme = "finchsdk://";
    else if (canOpen("finchapphd://"))
        scheme = "finchapphd://";
    return platform::Application::sharedApplication()->openURL(platform::URL::create(scheme));
}

// The order of the tests matters: they run from the newest version down and the first match wins,
// so an app that also answers the older schemes is still reported as "2.5".
std::optional<std::string> FinchSDK::deprecatedFinchAppSupportMaxSDKVersion() {
    if (isCanPayInFinchApp()) return "2.5";
    if (isCanSSOAndShareInFinchApp()) return "2.1";
    if (isFinchAppInstalled()) return "1.0";
    return std::nullopt;
}

std::optional<std::string> FinchSDK::getFinchAppSupportMaxSDKVersion() {
    return deprecatedFinchAppSupportMaxSDKVersion();
}

std::string FinchSDK::getFinchAppInstallUrl() {
    return "https://" + finchHost(kFinchAppStoreHostInfoKey) + "/cn/app/id900000103?mt=8";
}

bool FinchSDK::sendRequest(const std::shared_ptr<FNBaseRequest>& request) {
    if (!request) return false;
    // On system version 7 and later pasteboardWithName gives the general pasteboard, so the user
    // info is also put in the in-process cache under the request's ID. A request without an ID or
    // user info adds nothing.
    if (!canAccessPrivatePasteboard() && request->requestID)
        if (auto info = request->userInfo()) requestUserInfoCache()[*request->requestID] = platform::Value(*info);
    request->app = FinchSDK3rdApp::currentApp();
    return openAppWithTransferObject(request);
}

bool FinchSDK::sendResponse(const std::shared_ptr<FNBaseResponse>& response) {
    if (!response) return false;
    response->app = FinchSDK3rdApp::currentApp();
    return openAppWithTransferObject(response);
}

// Checks the registered key, the object's own validation and its app, in that order, and returns
// false before anything is written if one fails. After that the object goes on the pasteboard and
// a route is chosen. True means that some route was taken, perhaps only a web page or a prompt,
// not that the Finch app received the object.
bool FinchSDK::openAppWithTransferObject(const std::shared_ptr<FNDataTransferObject>& object) {
    debugLog("FinchSDK openAppWithTransferObject");
    if (!object) return false;
    const std::string name = object->className();
    if (!currentKey()) {
        debugLog(platform::stringWithFormat(
            "FinchSDK send %@ error : 尚未注册第三方应用，请先调用 [FinchSDK registerApp:] 方法注册", name));
        return false;
    }
    if (auto error = object->validateBeforeSend()) {
        debugLog(platform::stringWithFormat("FinchSDK send %@ error : %@", name, *error));
        return false;
    }
    if (!object->app) {
        debugLog(platform::stringWithFormat("FinchSDK send %@ error : object.app 不能为空", name));
        return false;
    }
    const std::string url = object->openFinchAppScheme();
    // Written before any fallback is chosen: a web page or the install
    // prompt leaves the object on its pasteboard.
    object->writeToPasteboard();
    auto supported = deprecatedFinchAppSupportMaxSDKVersion();
    debugLog(platform::stringWithFormat("FinchAppSupportSDKVersion %@", supported ? *supported : "(null)"));

    if (!isCanSSOAndShareInFinchApp()) {
        if (auto authorize = std::dynamic_pointer_cast<FNAuthorizeRequest>(object)) {
            debugLog(platform::stringWithFormat("FinchSDK  CanNotAuthInFinchApp %@", name));
            if (authorize->shouldShowWebViewForAuthIfCannotSSO) {
                if (presentAuthorizeWebPage(authorize)) return true;
            } else {
                debugLog("FinchSDK Don't use Finch Auth Webview");
            }
            return offerInstall(object);
        }
        if (auto share = std::dynamic_pointer_cast<FNSendMessageToFinchRequest>(object)) {
            debugLog(platform::stringWithFormat("FinchSDK  CanNotShareInFinchApp %@", name));
            if (share->shouldShowComposerIfCannotShareInFNApp) {
                if (presentComposerWebPage(share)) return true;
            } else {
                debugLog("FinchSDK Don't use Finch SDK Composer");
            }
            return offerInstall(object);
        }
    }
    if (!isCanPayInFinchApp()) {
        // A request kind that needs a newer Finch app is refused here; a
        // response goes on as it is.
        auto request = std::dynamic_pointer_cast<FNBaseRequest>(object);
        if (request && !std::dynamic_pointer_cast<FNAuthorizeRequest>(object) &&
            !std::dynamic_pointer_cast<FNSendMessageToFinchRequest>(object)) {
            auto response = request->newAssociatedResponse();
            // handleOpenURL meets this same status with the update prompt instead of calling the
            // delegate.
            response->statusCode = -99;
            // Ties the answer to the request it belongs to. The caller gets true although no other
            // app is opened.
            response->requestID = request->objectID();
            directlySendResponseToCurrentApp(response);
            return true;
        }
    }
    debugLog(platform::stringWithFormat("FinchSDK sending %@ bundleID=(%@)", name,
                                        object->app->bundleID ? *object->app->bundleID : "(null)"));
    return platform::Application::sharedApplication()->openURL(platform::URL::create(url));
}

namespace {

// Presents the page, as the root of a new navigation controller, modally and
// animated over the key window's root screen. False when there is no screen
// to present on (the caller then offers the install instead).
bool presentPage(const std::shared_ptr<platform::ViewController>& page) {
    auto window = platform::Application::sharedApplication()->keyWindow();
    auto root = window ? window->rootViewController() : nullptr;
    if (!root) return false;
    root->presentViewController(std::make_shared<platform::NavigationController>(page), true);
    return true;
}

}  // namespace

bool FinchSDK::presentAuthorizeWebPage(const std::shared_ptr<FNAuthorizeRequest>& request) {
    return presentPage(std::make_shared<FNSDKAuthorizeWebViewController>(request));
}

bool FinchSDK::presentComposerWebPage(const std::shared_ptr<FNSendMessageToFinchRequest>& request) {
    return presentPage(std::make_shared<FNSDKComposerWebViewController>(request));
}

// False tells the caller that the object forbids the prompt, and it becomes the result of the
// send. The last argument to the alert is false for an install and true for the update case in
// handleOpenURL.
bool FinchSDK::offerInstall(const std::shared_ptr<FNDataTransferObject>& object) {
    if (!object->shouldOpenFinchAppInstallPageIfNotInstalled) return false;
    debugLog("FinchSDK 将询问是否打开雀博客户端程序的安装页面");
    InstallFinchAppAlert::showAlertWithTransferObject(object, false);
    return true;
}

// Answers a request that failed validation with status -99. The app is copied from the request
// because openAppWithTransferObject refuses an object without one.
void FinchSDK::didReceiveUnSupportedRequest(const std::shared_ptr<FNBaseRequest>& request) {
    if (!request) return;
    auto response = FNBaseResponse::response();
    response->app = request->app;
    response->statusCode = -99;
    response->requestID = request->objectID();
    // The closure owns the response, which keeps it alive for the half second. Nobody is left to
    // take the result by then, so it is dropped.
    platform::DispatchQueue::main()->asyncAfter(0.5, [response] { (void)openAppWithTransferObject(response); });
}

void FinchSDK::didReceiveUnSupportedResponse(const std::shared_ptr<FNBaseResponse>& response) { (void)response; }

bool FinchSDK::handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                             const std::shared_ptr<FinchSDKDelegate>& delegate) {
    if (!url) return false;
    const std::string& text = url->absoluteString();
    debugLog(platform::stringWithFormat("FinchSDK handleOpenURL %@", text));
    if (!platform::hasPrefix(text, callbackSchemePrefix())) return false;

    auto id = queryValueWithName("id", text);
    auto version = queryValueWithName("sdkversion", text);
    // A URL that names no SDK version is read as coming from version 2.1.
    if (!version) version = "2.1";
    if (!id) return true;
    const auto host = url->host();
    if (host == "request") {
        auto request = FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*id, version);
        if (!request) return true;
        if (auto error = request->validateAfterReceive()) {
            debugLog(platform::stringWithFormat("FinchSDK didReceiveUnSupportedRequest error : %@ (%@)", *error,
                                                request->className()));
            didReceiveUnSupportedRequest(request);
        } else {
            debugLog(platform::stringWithFormat("FinchSDK didReceiveFinchRequest %@", request->className()));
            if (delegate) delegate->didReceiveFinchRequest(request);
        }
    } else if (host == "response") {
        auto response = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*id, version);
        if (!response) return true;
        if (auto error = response->validateAfterReceive()) {
            debugLog(platform::stringWithFormat("FinchSDK didReceiveUnSupportedResponse error : %@ (%@)", *error,
                                                response->className()));
            didReceiveUnSupportedResponse(response);
        } else {
            debugLog(platform::stringWithFormat("FinchSDK didReceiveFinchResponse %@", response->className()));
            if (response->statusCode == -99) {
                debugLog("FinchSDK 将询问是否打开雀博客户端程序更新");
                InstallFinchAppAlert::showAlertWithTransferObject(response, true);
                // Leaves before removeFromPasteboard below, because the prompt now holds this
                // answer and lets it go when it closes.
                return true;
            }
            if (delegate) delegate->didReceiveFinchResponse(response);
        }
        // Reached after delivery and also after a failed validation, so a rejected response is
        // removed as well. The delegate has already returned by now.
        response->removeFromPasteboard();
    }
    return true;
}

// Local cookies are deleted before the revocation request is made, so they are gone whatever the
// server replies. The delegate hears only about that request.
void FinchSDK::logOutWithToken(const std::optional<std::string>& token,
                               const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                               const std::optional<std::string>& withTag) {
    auto cookies = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
    // Cookies are looked up by full URL, so each page is listed with its own path, even the two
    // that share the widget host.
    const std::string pages[] = {
        "https://" + finchHost(kFinchSignInHostInfoKey) + "/oauth2/authorize",
        "http://" + finchHost(kFinchWidgetHostInfoKey) + "/distribution/socail_comments_sdk.php",
        "http://" + finchHost(kFinchWidgetHostInfoKey) + "/relationship/followsdk.php",
        "http://" + finchHost(kFinchShareHostInfoKey) + "/share/mobilesdk.php",
    };
    for (const auto& page : pages)
        for (const auto& cookie : cookies->cookiesForURL(platform::URL::create(page))) cookies->deleteCookie(cookie);
    (void)FNHttpRequest::requestWithAccessToken(token,
                                                "https://" + finchHost(kFinchOpenApiHostInfoKey) + "/oauth2/revokeoauth2",
                                                "GET", {}, delegate, withTag);
}

void FinchSDK::inviteFriend(const std::string& data, const std::string& withUid,
                            const std::optional<std::string>& withToken,
                            const std::shared_ptr<FNHttpRequestDelegate>& delegate,
                            const std::optional<std::string>& withTag) {
    (void)FNHttpRequest::requestWithAccessToken(
        withToken, "https://" + finchHost(kFinchMessagesHostInfoKey) + "/2/messages/invite.json", "POST",
        {{"uid", withUid}, {"data", data}}, delegate, withTag);
}

std::optional<std::string> FinchSDK::serializeURLString(const std::optional<std::string>& urlString,
                                                        const platform::Value::Dictionary& withParams) {
    if (!urlString) return std::nullopt;
    auto pieces = platform::split(*urlString, "#");
    const std::string base = pieces.empty() ? std::string() : pieces[0];
    auto parsed = platform::URL::create(base);
    // A base that does not parse is treated like one without a query and gets "?".
    const char* separator = parsed && parsed->query() ? "&" : "?";
    std::vector<std::string> pairs;
    for (const auto& [key, value] : withParams) {
        // Only the value is escaped, the key goes in as given. A value that can't be escaped is
        // sent as empty.
        auto escaped = platform::percentEscape(value.description(), {}, platform::kURLArgumentEscapes);
        pairs.push_back(platform::stringWithFormat("%@=%@", key, escaped ? *escaped : std::string()));
    }
    std::string result = platform::stringWithFormat("%@%@%@", base, separator, platform::join(pairs, "&"));
    if (pieces.size() > 1) result = platform::stringWithFormat("%@#%@", result, pieces[1]);
    return result;
}

// Both "&" and ";" separate pairs, and runs of them count as one. "a=1;b=2&&c" gives a and b,
// while "c" is skipped for want of a "=". For a repeated key the last value stays.
platform::Value::Dictionary FinchSDK::queryDictionaryOfURLQuery(const std::string& query, uint64_t usingEncoding) {
    platform::Value::Dictionary pairs;
    size_t start = 0;
    while (start < query.size()) {
        start = query.find_first_not_of("&;", start);
        if (start == std::string::npos) break;
        size_t end = query.find_first_of("&;", start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        start = end;
        auto parts = platform::split(piece, "=");
        // Exactly one "=" is accepted, so "d=1=2" splits into three parts and is left out.
        if (parts.size() != 2) continue;
        auto key = unescapeInEncoding(parts[0], usingEncoding);
        auto value = unescapeInEncoding(parts[1], usingEncoding);
        // A piece that does not decode is not a pair this SDK can read.
        if (!key || !value) continue;
        pairs.insert_or_assign(*key, platform::Value(*value));
    }
    return pairs;
}

bool FinchSDK::canAccessPrivatePasteboard() { return platform::Device::current()->systemVersionMajor() < 7; }

// On system version 7 and later both the name and the create flag are ignored and callers share
// the general pasteboard.
std::shared_ptr<platform::Pasteboard> FinchSDK::pasteboardWithName(const std::string& name, bool create) {
    if (!canAccessPrivatePasteboard()) return platform::Pasteboard::general();
    return platform::Pasteboard::pasteboardWithName(name, create);
}

void FinchSDK::removePasteboardWithName(const std::string& name) {
    if (canAccessPrivatePasteboard()) {
        platform::Pasteboard::removePasteboardWithName(name);
        return;
    }
    auto general = platform::Pasteboard::general();
    // The general pasteboard also holds what the user copied elsewhere, so it is emptied only
    // while it contains the object of this name.
    if (transport::pasteboardHoldsObjectNamed(*general, name)) general->setItems({});
}

platform::Value::Dictionary& FinchSDK::requestUserInfoCache() {
    static auto& cache = *new platform::Value::Dictionary;
    return cache;
}

// Delivers an answer made inside the app as if it had arrived by URL. It is kept in process, its
// callback URL is built, and the application delegate is called on a later turn of the main queue,
// after the caller has returned.
void FinchSDK::directlySendResponseToCurrentApp(const std::shared_ptr<FNBaseResponse>& response) {
    if (!response) return;
    response->app = FinchSDK3rdApp::currentApp();
    // Kept before the delivery is queued. On system version 7 and later this is the only copy made
    // here, as the general pasteboard is not written.
    FNBaseResponse::keepInProcess(response);
    if (canAccessPrivatePasteboard()) response->writeToPasteboard();
    auto url = platform::URL::create(response->open3rdAppSchemeWithAppKey(response->app->appKey));
    platform::DispatchQueue::main()->async([url, responseID = response->responseID] {
        auto application = platform::Application::sharedApplication();
        auto delegate = application->delegate();
        if (delegate && url) {
            // Only one of the two delegate methods is called, the one with the source application
            // and annotation if the host has it.
            if (delegate->respondsToOpenURL())
                (void)delegate->openURL(*application, url, std::string("com.rookery.finch"), platform::Value());
            else if (delegate->respondsToHandleOpenURL())
                (void)delegate->handleOpenURL(*application, url);
        }
        // Its one delivery is done, whatever the host did with the URL: the
        // answer (tokens included) is not kept any longer, unless the update
        // prompt now shows it (a -99), which lets it go when it closes.
        if (!responseID) return;
        auto kept = FNBaseResponse::keptInProcess(*responseID);
        const auto prompts = InstallFinchAppAlert::showingPrompts();
        // Compares the objects themselves, not their IDs, so a prompt for another response does
        // not keep this one.
        const bool prompted = kept && std::any_of(prompts.begin(), prompts.end(), [&](const auto& prompt) {
                                  return prompt->transferObject == kept;
                              });
        if (!prompted) FNBaseResponse::letGoInProcess(*responseID);
    });
}

std::optional<std::string> FinchSDK::queryValueWithName(std::string name, const std::string& urlString) {
    // With the "=" added, "id" can't match the start of a longer name such as "idx=".
    if (!platform::hasSuffix(name, "=")) name += "=";
    // ASCII case folding keeps every byte in its place, so positions found in
    // the folded texts hold in the original.
    size_t found = platform::lowercase(urlString).find(platform::lowercase(name));
    if (found == std::string::npos) return std::nullopt;
    // The character before the match must start a parameter, so "id=" inside "?uid=5" is not taken
    // for the value of "id".
    if (found > 0) {
        char before = urlString[found - 1];
        if (before != '?' && before != '&' && before != '#') return std::nullopt;
    }
    size_t start = found + name.size();
    size_t end = urlString.find_first_of("&#", start);
    std::string value = urlString.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return platform::percentUnescape(value);
}

}  // namespace finch

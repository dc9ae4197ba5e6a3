#include "FinchSDK/FinchSDK.h"

#include <atomic>
#include <mutex>

#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/files/UserDefaults.h"

namespace finch {

namespace {

constexpr const char* kSDKVersion = "003013000";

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

std::optional<std::string> currentKey() {
    std::lock_guard lock(stateMutex());
    return registeredKey();
}

bool canOpen(const char* text) {
    auto url = platform::URL::create(text);
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

void logOnce(std::atomic<bool>& told, const char* line) {
    if (!told.exchange(true)) platform::log(line);
}

}  // namespace

void FNSDKDebugLog(const std::string& line) {
    if (debugMode) platform::log(line);
}

void FinchSDK::enableDebugMode(bool enabled) { debugMode = enabled; }

void FinchSDK::debugLog(const std::string& line) { FNSDKDebugLog(line); }

std::string FinchSDK::getSDKVersion() { return kSDKVersion; }

std::string FinchSDK::hashKey() { return "7e4b0d19c3a85f62e1d7094bb6c3a2f8"; }

std::optional<std::string> FinchSDK::getFinchAid() {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    auto stored = defaults ? defaults->objectForKey("FINCHSDKAID") : std::nullopt;
    if (!stored || !stored->isString()) return std::nullopt;
    return *stored->asString();
}

std::optional<std::string> FinchSDK::registeredAppKey() { return currentKey(); }

bool FinchSDK::registerApp(const std::optional<std::string>& appKey) { return registerAppWithAppKey(appKey); }

bool FinchSDK::registerAppWithAppKey(const std::optional<std::string>& appKey) {
    if (!appKey || appKey->empty()) {
        debugLog("FinchSDK registerApp error : appKey不能为空");
        return false;
    }
    {
        std::lock_guard lock(stateMutex());
        registeredKey() = *appKey;
    }
    writeRegisteredApps(*appKey);
    fetchAidIfNeeded();
    return true;
}

void FinchSDK::writeRegisteredApps(const std::string& appKey) { (void)appKey; }

void FinchSDK::fetchAidIfNeeded() {}

std::string FinchSDK::callbackSchemePrefix() {
    auto key = currentKey();
    if (!key) return "fn";
    return "fn" + *key + "://";
}

bool FinchSDK::isFinchAppInstalled() { return canOpen("finchapp://") || canOpen("finchapphd://"); }

bool FinchSDK::sendRequest(const std::shared_ptr<FNBaseRequest>& request) {
    debugLog("FinchSDK openAppWithTransferObject");
    if (!request) return false;
    if (!currentKey()) {
        debugLog(platform::stringWithFormat(
            "FinchSDK send %@ error : 尚未注册第三方应用，请先调用 [FinchSDK registerApp:] 方法注册", request->className()));
        return false;
    }
    // Checking the request, leaving it on the pasteboard and opening the
    // Finch app (or the SDK's web pages) are not part of this build yet.
    static std::atomic<bool> told{false};
    logOnce(told, "FinchSDK: handing requests to the Finch app is not available yet");
    return false;
}

bool FinchSDK::handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                             const std::shared_ptr<FinchSDKDelegate>& delegate) {
    (void)delegate;
    if (!url) return false;
    const std::string& text = url->absoluteString();
    debugLog(platform::stringWithFormat("FinchSDK handleOpenURL %@", text));
    if (!platform::hasPrefix(text, callbackSchemePrefix())) return false;

    if (!queryValueWithName("id", text)) return true;
    auto host = url->host();
    if (host == "request" || host == "response") {
        // The object such a URL names waits on the pasteboard; reading it
        // (and telling the delegate) is not part of this build yet.
        static std::atomic<bool> told{false};
        logOnce(told, "FinchSDK: reading requests and responses of the Finch app is not available yet");
    }
    return true;
}

std::optional<std::string> FinchSDK::queryValueWithName(std::string name, const std::string& urlString) {
    if (!platform::hasSuffix(name, "=")) name += "=";
    // ASCII case folding keeps every byte in its place, so positions found in
    // the folded texts hold in the original.
    size_t found = platform::lowercase(urlString).find(platform::lowercase(name));
    if (found == std::string::npos) return std::nullopt;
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

#include "FinchSDK/FinchSDK.h"

#include <atomic>
#include <mutex>

#include "FinchSDK/internal/FNPasteboardItems.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/threads/Dispatch.h"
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
        platform::Data bytes;
        while (i < text.size() && text[i] == '%') {
            int high = i + 1 < text.size() ? hex(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (high < 0 || low < 0) return std::nullopt;
            bytes.push_back(uint8_t(high * 16 + low));
            i += 3;
        }
        auto decoded = platform::decodeText(bytes, encoding);
        if (!decoded) return std::nullopt;
        out += *decoded;
    }
    if (!platform::isValidUTF8(out)) return std::nullopt;
    return out;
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

std::optional<std::string> FinchSDK::serializeURLString(const std::optional<std::string>& urlString,
                                                        const platform::Value::Dictionary& withParams) {
    if (!urlString) return std::nullopt;
    auto pieces = platform::split(*urlString, "#");
    const std::string base = pieces.empty() ? std::string() : pieces[0];
    auto parsed = platform::URL::create(base);
    const char* separator = parsed && parsed->query() ? "&" : "?";
    std::vector<std::string> pairs;
    for (const auto& [key, value] : withParams) {
        auto escaped = platform::percentEscape(value.description(), {}, platform::kURLArgumentEscapes);
        pairs.push_back(platform::stringWithFormat("%@=%@", key, escaped ? *escaped : std::string()));
    }
    std::string result = platform::stringWithFormat("%@%@%@", base, separator, platform::join(pairs, "&"));
    if (pieces.size() > 1) result = platform::stringWithFormat("%@#%@", result, pieces[1]);
    return result;
}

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
    if (transport::pasteboardHoldsObjectNamed(*general, name)) general->setItems({});
}

platform::Value::Dictionary& FinchSDK::requestUserInfoCache() {
    static auto& cache = *new platform::Value::Dictionary;
    return cache;
}

void FinchSDK::directlySendResponseToCurrentApp(const std::shared_ptr<FNBaseResponse>& response) {
    if (!response) return;
    response->app = FinchSDK3rdApp::currentApp();
    FNBaseResponse::keepInProcess(response);
    if (canAccessPrivatePasteboard()) response->writeToPasteboard();
    auto url = platform::URL::create(response->open3rdAppSchemeWithAppKey(response->app->appKey));
    platform::DispatchQueue::main()->async([url] {
        auto application = platform::Application::sharedApplication();
        auto delegate = application->delegate();
        if (!delegate || !url) return;
        if (delegate->respondsToOpenURL())
            (void)delegate->openURL(*application, url, std::string("com.rookery.finch"), platform::Value());
        else if (delegate->respondsToHandleOpenURL())
            (void)delegate->handleOpenURL(*application, url);
    });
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

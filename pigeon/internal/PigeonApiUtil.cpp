/*
 * Builds and tests the URLs by which this app and Pigeon open each other, and converts what they
 * exchange. The URL helpers are layered: getAppUrl() makes the text, and the install test and
 * launchApp() turn it into a URL for the application object. Property lists and Base64 follow one
 * pattern, in which nil or unusable input comes back as nullopt. The class keeps no state, so the
 * calls need no order.
 */
#include "pigeon/internal/PigeonApiUtil.h"

#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/ui/View.h"

namespace pigeon {

namespace {

// Text that makes no URL counts as one that cannot be opened, so callers need not tell the two
// apart.
bool canOpen(const std::string& text) {
    auto url = platform::URL::create(text);
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

}  // namespace

// The answers are read from the device at each call: its facts do not change
// while the app runs on a phone, and tests change them between cases.
bool PigeonApiUtil::isiOS7plus() { return platform::Device::current()->systemVersionValue() > 6.9; }

// answersScale() is asked before scale() is read, and a missing screen gives false.
bool PigeonApiUtil::is2xScreen() {
    auto screen = platform::Screen::mainScreen();
    return screen && screen->answersScale() && screen->scale() == 2.0;
}

std::optional<platform::Value> PigeonApiUtil::propertyListFromData(const std::optional<platform::Data>& data) {
    if (!data) return std::nullopt;
    return platform::PropertyList::read(*data);
}

std::optional<platform::Data> PigeonApiUtil::dataFromPropertyList(const std::optional<platform::Value>& plist) {
    if (!plist) return std::nullopt;
    return platform::PropertyList::write(*plist, platform::PropertyListFormat::Binary);
}

std::shared_ptr<const platform::URL> PigeonApiUtil::getPigeonUrl(const std::optional<std::string>& appid) {
    if (!appid) return nullptr;
    return platform::URL::create("pigeon://app/" + *appid + "/");
}

std::shared_ptr<const platform::URL> PigeonApiUtil::getPigeonUrl(const std::optional<std::string>& appid,
                                                                 const std::optional<std::string>& extraUrl) {
    if (!appid) return nullptr;
    std::string text = "pigeon://app/" + *appid + "/";
    if (extraUrl && !extraUrl->empty()) text += *extraUrl;
    return platform::URL::create(text);
}

std::optional<std::string> PigeonApiUtil::getAppUrl(const std::optional<std::string>& appid) {
    if (!appid) return std::nullopt;
    return *appid + "://";
}

bool PigeonApiUtil::isAppOpenUrl(const std::shared_ptr<const platform::URL>& url,
                                 const std::optional<std::string>& appID) {
    if (!appID || !url) return false;
    return platform::hasPrefix(url->absoluteString(), *appID + "://");
}

// Both variants give the same answer; this one only forwards.
bool PigeonApiUtil::isAppInstalledWithCatchException(const std::optional<std::string>& appid) {
    return isAppInstalledWithoutCatchException(appid);
}

bool PigeonApiUtil::isAppInstalledWithoutCatchException(const std::optional<std::string>& appid) {
    auto text = getAppUrl(appid);
    return text && canOpen(*text);
}

// Opens without an install test first; the result is the application's answer to openURL().
bool PigeonApiUtil::launchApp(const std::optional<std::string>& appid) {
    auto text = getAppUrl(appid);
    if (!text) return false;
    auto url = platform::URL::create(*text);
    return url && platform::Application::sharedApplication()->openURL(url);
}

std::optional<std::string> PigeonApiUtil::getAppUrlWithPlatformId(const std::optional<std::string>& appid) {
    if (!appid) return std::nullopt;
    return *appid + "://platformId=pigeon";
}

std::optional<std::string> PigeonApiUtil::getAppUrlWithPlatformId(const std::optional<std::string>& appid,
                                                                  const std::optional<std::string>& withOtherArgs) {
    auto text = getAppUrlWithPlatformId(appid);
    if (text && withOtherArgs && !withOtherArgs->empty()) *text += "/" + *withOtherArgs;
    return text;
}

bool PigeonApiUtil::isPGAppSupportApi() { return canOpen("pigeonapp://"); }

// Each step may find nothing (no pasteboard, no item, no dictionary, no text entry), and each of
// them ends in nullopt, which getSDKVersion() takes as its cue to probe for the app.
std::optional<std::string> PigeonApiUtil::_internal_getSDKVersion() {
    auto board = platform::Pasteboard::pasteboardWithName("pigeon_sdk_infomation", false);
    if (!board) return std::nullopt;
    auto content = board->valueForPasteboardType("content");
    if (!content) return std::nullopt;
    std::optional<platform::Value> plist = *content;
    // The item holds the dictionary itself or its property-list bytes.
    if (content->isData()) plist = propertyListFromData(*content->asData());
    if (!plist || !plist->isDictionary()) return std::nullopt;
    // An entry that is not a string, such as a number, is not converted; it counts as no version.
    if (auto* version = (*plist)["version"].asString()) return *version;
    return std::nullopt;
}

// The published version wins. The install probe runs only without one, so "1.0" means that the app
// answers its URL but has published nothing readable.
std::string PigeonApiUtil::getSDKVersion() {
    if (auto version = _internal_getSDKVersion()) return *version;
    return isPGAppSupportApi() ? "1.0" : "";
}

// For example, "Hi" gives "SGk=".
std::optional<std::string> PigeonApiUtil::EncodeBase64(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return platform::base64Encode(std::string_view(*text));
}

std::optional<std::string> PigeonApiUtil::NsDataEncodeBase64(const std::optional<platform::Data>& data) {
    if (!data || data->empty()) return std::nullopt;
    return platform::base64Encode(std::span<const uint8_t>(*data));
}

std::optional<platform::Data> PigeonApiUtil::DecodeWithBase64(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto data = platform::base64Decode(*text);
    if (!data || data->empty()) return std::nullopt;
    return data;
}

// Any bytes can come out of Base64, but a text must be UTF-8: "/w==" decodes to the single byte
// 0xFF, which is never valid UTF-8, so it gives nullopt here while DecodeWithBase64() returns the
// byte.
std::optional<std::string> PigeonApiUtil::DecodeBase64(const std::optional<std::string>& text) {
    auto data = DecodeWithBase64(text);
    if (!data) return std::nullopt;
    std::string decoded = platform::stringFromData(*data);
    if (!platform::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

}  // namespace pigeon

/*
 * Builds the record that describes an application to the Finch app, and turns it into a
 * dictionary, back into a record, or into a callback URL. A record for the running app takes its
 * name, identifier and icon from the main bundle and its key from FinchSDK's registration, so one
 * built before registration has no key. Nothing is cached here: a later registration shows only in
 * records built after it.
 */
#include "FinchSDK/FinchSDK3rdApp.h"

#include <array>

#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "FinchSDK/internal/FNTransferDictionary.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/core/Files.h"
#include "platform/files/Bundle.h"

namespace finch {

using platform::Value;

namespace {

std::optional<std::string> infoText(const platform::Bundle& bundle, std::string_view key) {
    // The Info.plist may hold a value of another kind under the key; that reads as none.
    auto value = bundle.objectForInfoDictionaryKey(key);
    if (value && value->isString()) return *value->asString();
    return std::nullopt;
}

// The icon names the Info.plist lists: "CFBundleIconFiles", else the one
// under "CFBundleIcons" -> "CFBundlePrimaryIcon".
const Value::Array* iconFiles(const Value::Dictionary& info) {
    // When this key is present it decides alone: a value that is not an array ends the lookup, and
    // "CFBundleIcons" is not consulted.
    if (auto found = info.find("CFBundleIconFiles"); found != info.end()) return found->second.asArray();
    auto icons = info.find("CFBundleIcons");
    if (icons == info.end()) return nullptr;
    const Value* primary = icons->second.find("CFBundlePrimaryIcon");
    if (!primary) return nullptr;
    const Value* files = primary->find("CFBundleIconFiles");
    return files ? files->asArray() : nullptr;
}

std::optional<platform::Data> resourceBytes(const platform::Bundle& bundle, const std::string& fileName) {
    size_t dot = fileName.rfind('.');
    std::string base = fileName, type;
    if (dot != std::string::npos && dot > 0) {
        base = fileName.substr(0, dot);
        type = fileName.substr(dot + 1);
    }
    auto path = bundle.pathForResource(base, type);
    if (!path) return std::nullopt;
    return platform::readFile(*path);
}

std::optional<platform::Data> iconFromBundle(const platform::Bundle& bundle) {
    std::optional<platform::Data> icon;
    if (const Value::Array* names = iconFiles(bundle.infoDictionary()); names && !names->empty()) {
        const Value& chosen = names->size() >= 2 ? (*names)[1] : (*names)[0];
        if (const std::string* name = chosen.asString()) icon = resourceBytes(bundle, *name);
    }
    // An empty file counts as no icon, as does a listed name that is not text or does not load, so
    // the fixed names get their turn.
    if (icon && !icon->empty()) return icon;
    for (const char* name : {"icon@2x.png", "Icon@2x.png", "icon.png", "Icon.png"}) {
        icon = resourceBytes(bundle, name);
        if (icon && !icon->empty()) return icon;
    }
    return std::nullopt;
}

}  // namespace

// Name, icon and install id take no part, so records of one app still match after its display name
// or icon has changed.
bool FinchSDK3rdApp::isEqual(const std::shared_ptr<const FinchSDK3rdApp>& other) const {
    if (!other) return false;
    if (other.get() == this) return true;
    return appKey == other->appKey && bundleID == other->bundleID;
}

std::shared_ptr<FinchSDK3rdApp> FinchSDK3rdApp::currentApp() {
    auto app = std::make_shared<FinchSDK3rdApp>();
    if (auto bundle = platform::Bundle::main()) {
        app->name = infoText(*bundle, "CFBundleDisplayName");
        app->bundleID = bundle->bundleIdentifier();
        app->iconData = iconFromBundle(*bundle);
    }
    app->appKey = FinchSDK::registeredAppKey();
    app->aid = storedAid();
    return app;
}

std::string FinchSDK3rdApp::callbackScheme() const { return callbackSchemeWithAppKey(appKey); }

bool FinchSDK3rdApp::isAppInstalled() const {
    // Without this check the device would be asked about "fn(null)://", the scheme built for a
    // missing key.
    if (!appKey) {
        FNSDKDebugLog("FinchSDK3rdApp isAppInstalled appKey 为空，默认返回未安装！");
        return false;
    }
    auto url = platform::URL::create(callbackScheme());
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

std::string FinchSDK3rdApp::callbackSchemePrefix() { return "fn"; }

std::string FinchSDK3rdApp::callbackSchemeWithAppKey(const std::optional<std::string>& appKey) {
    return callbackSchemePrefix() + (appKey ? *appKey : std::string("(null)")) + "://";
}

Value::Dictionary FinchSDK3rdApp::dictionaryWithApp(const std::shared_ptr<const FinchSDK3rdApp>& app) {
    Value::Dictionary dictionary;
    if (!app) return dictionary;
    // The key texts must stay the same as those in appWithDictionary, or a record loses that field
    // on its way through a dictionary.
    transfer::setIfPresent(dictionary, "name", app->name);
    transfer::setIfPresent(dictionary, "appKey", app->appKey);
    transfer::setIfPresent(dictionary, "bundleID", app->bundleID);
    transfer::setIfPresent(dictionary, "iconData", app->iconData);
    transfer::setIfPresent(dictionary, "aid", app->aid);
    return dictionary;
}

std::shared_ptr<FinchSDK3rdApp> FinchSDK3rdApp::appWithDictionary(const Value::Dictionary& dictionary) {
    auto app = std::make_shared<FinchSDK3rdApp>();
    app->name = transfer::textForKey(dictionary, "name");
    app->appKey = transfer::textForKey(dictionary, "appKey");
    app->bundleID = transfer::textForKey(dictionary, "bundleID");
    app->iconData = transfer::dataForKey(dictionary, "iconData");
    app->aid = transfer::textForKey(dictionary, "aid");
    return app;
}

std::optional<std::string> FinchSDK3rdApp::storedAid() { return std::nullopt; }

}  // namespace finch

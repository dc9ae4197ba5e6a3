// FinchSDK3rdApp: the record of an application taking part in an exchange
// with the Finch app. currentApp() describes the running application and
// goes with every object the SDK sends. A plain value; currentApp() reads the
// main bundle and the registered key, on any one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace finch {

class FinchSDK3rdApp {
public:
    virtual ~FinchSDK3rdApp() = default;

    // Display name.
    std::optional<std::string> name;
    // Finch application key.
    std::optional<std::string> appKey;
    // Bundle identifier.
    std::optional<std::string> bundleID;
    // The application's icon file.
    std::optional<platform::Data> iconData;
    // The SDK's install identifier on this device.
    std::optional<std::string> aid;

    // The same object, or another record whose appKey and bundleID are both
    // equal to this one's (none equals none); false for no record.
    virtual bool isEqual(const std::shared_ptr<const FinchSDK3rdApp>& other) const;

    // A new record of the running application, built at every call: the
    // main bundle's "CFBundleDisplayName" and identifier, its icon (below),
    // the registered app key and the stored install identifier.
    //
    // Icon: the names of "CFBundleIconFiles" (or "CFBundleIcons" ->
    // "CFBundlePrimaryIcon" -> "CFBundleIconFiles"); of two or more the
    // second, of one that one; its bytes as a resource of the main bundle;
    // failing that the first of "icon@2x.png", "Icon@2x.png", "icon.png",
    // "Icon.png" that loads.
    static std::shared_ptr<FinchSDK3rdApp> currentApp();

    // "fn" followed by the app key and "://".
    std::string callbackScheme() const;
    // Whether the device can open callbackScheme(); false without an app key.
    bool isAppInstalled() const;
    // "fn"; and "fn<appKey>://".
    static std::string callbackSchemePrefix();
    static std::string callbackSchemeWithAppKey(const std::optional<std::string>& appKey);

    // The record as a dictionary: "name", "appKey", "bundleID", "iconData",
    // "aid", each only when set. nullptr gives an empty dictionary.
    static platform::Value::Dictionary dictionaryWithApp(const std::shared_ptr<const FinchSDK3rdApp>& app);
    // A new record from such a dictionary; a missing key, or a value of
    // another kind (the dictionary may come from another application), gives
    // no value.
    static std::shared_ptr<FinchSDK3rdApp> appWithDictionary(const platform::Value::Dictionary& dictionary);

private:
    // The install identifier kept on the device; the install-id service is
    // not part of this build yet: none.
    static std::optional<std::string> storedAid();
};

}  // namespace finch

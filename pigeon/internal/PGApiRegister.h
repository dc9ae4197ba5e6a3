// PGApiRegister: registration with the Pigeon app. Registering starts the
// SDK's statistics client and leaves the app's registration record on the
// "pigeon_register" pasteboard, where Pigeon may read it.
//
// Registration record, one per app id (strings unless said):
//   "appIcon"            data: the app's icon file, when one can be read
//   "appIdentifier"      CFBundleIdentifier, when present
//   "appName"            CFBundleDisplayName when non-empty, else CFBundleName
//   "firstLaunchTime"    kept from the previous record, else now
//   "laststLaunchTime"   now
//   "appID"              the app id
//   "appDescriptionSDK"  the description, when it has 1 to 1024 characters
// Times are whole seconds since 1970 (unsigned decimal).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/NotificationCenter.h"

namespace pigeon {

// Longest description kept in the record.
inline constexpr size_t kPGMaxAppDescriptionLength = 1024;

class PGApiRegister {
public:
    // The shared instance, made once (thread-safe); it observes the
    // application's move to the background.
    static std::shared_ptr<PGApiRegister> shareInstance();

    // Starts the statistics client with the app id and observes the
    // application's did-enter-background notification (once, however often
    // the app registers).
    void startPGStat(const std::string& appid);
    // Reports the move to the background to the statistics client.
    void DidEnterBackground(const platform::Notification& notification);

    // registerApp(appid, nullopt).
    static bool registerApp(const std::optional<std::string>& appid);
    // Starts the statistics client and writes the app's record (other apps'
    // records stay). False for a nil id or when the record cannot be written.
    static bool registerApp(const std::optional<std::string>& appid,
                            const std::optional<std::string>& withDescription);

    static std::string getRegisterPasteboardName();  // "pigeon_register"
    // The pasteboard's "content" item as a dictionary; nullopt otherwise.
    static std::optional<platform::Value::Dictionary> getRegisterDictionary(
        const std::shared_ptr<platform::Pasteboard>& pasteboard);
    // Path of the app's icon file; nullopt when the bundle has no info
    // dictionary.
    static std::optional<std::string> getIconString();
    // A new registration record; firstLaunchTime comes from the previous one.
    static platform::Value::Dictionary buildAppDictionary(
        const std::string& appid, const std::optional<platform::Value::Dictionary>& oldAppDictionary);

private:
    bool observing_ = false;
};

}  // namespace pigeon

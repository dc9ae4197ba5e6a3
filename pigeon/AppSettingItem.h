// AppSettingItem: an app's per-user settings with Pigeon (the app, the user's
// open id in it, a flag word, and whether the user added the app). A plain
// value that archives itself in keyed archives under the class name
// "AppSettingItem" (secure coding); nothing in the client makes one. Not
// synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/KeyedArchive.h"

namespace pigeon {

class AppSettingItem : public platform::Coding {
public:
    std::optional<std::string> appID;
    std::optional<std::string> openID;
    uint32_t flag = 0;
    bool appAddedByUser = false;

    // Writes "appID" and "openID" (objects, nil as nil), "flag" (32-bit
    // integer) and "appAddedByUser" (boolean).
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    // The item from those keys (a missing key leaves its field empty);
    // nullptr when a value has the wrong type or the archive is corrupt.
    static std::shared_ptr<AppSettingItem> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

}  // namespace pigeon

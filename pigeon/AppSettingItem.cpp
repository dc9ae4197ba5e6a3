/*
 * Archives an app's per-user setting and reads it back, both sides sharing one set of keys;
 * renaming a key would leave its field empty when an older archive is read.
 */
#include "pigeon/AppSettingItem.h"

namespace pigeon {

namespace {

// Nothing reads this constant: it exists for its initialiser, which registers the class under the
// name its archives carry.
[[maybe_unused]] const bool appSettingItemRegistered =
    platform::ClassRegistry::registerClass<AppSettingItem>("AppSettingItem");

constexpr std::string_view kAppIDKey = "appID";
constexpr std::string_view kOpenIDKey = "openID";
constexpr std::string_view kFlagKey = "flag";
constexpr std::string_view kAppAddedByUserKey = "appAddedByUser";

platform::Object objectOf(const std::optional<std::string>& text) {
    return text ? platform::Object(*text) : platform::Object();
}

}  // namespace

void AppSettingItem::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeObject(objectOf(appID), kAppIDKey);
    coder.encodeObject(objectOf(openID), kOpenIDKey);
    // The flag word goes as a 32-bit integer: its bit pattern comes back whole.
    coder.encodeInt32(static_cast<int32_t>(flag), kFlagKey);
    coder.encodeBool(appAddedByUser, kAppAddedByUserKey);
}

std::shared_ptr<AppSettingItem> AppSettingItem::createWithCoder(platform::KeyedUnarchiver& coder) {
    auto item = std::make_shared<AppSettingItem>();
    item->appID = coder.decodeStringForKey(kAppIDKey);
    item->openID = coder.decodeStringForKey(kOpenIDKey);
    // Undoes the cast made when writing: 0xFFFFFFFF is stored as -1 and comes back as 4294967295.
    item->flag = static_cast<uint32_t>(coder.decodeInt32ForKey(kFlagKey));
    item->appAddedByUser = coder.decodeBoolForKey(kAppAddedByUserKey);
    // One test covers the four decodes, so a half-filled item is dropped.
    if (coder.error()) return nullptr;
    return item;
}

}  // namespace pigeon

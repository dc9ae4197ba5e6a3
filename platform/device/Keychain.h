// The keychain: generic-password items (a secret and its attributes) kept for
// the apps of a device, outliving the apps themselves.
//
//   auto keychain = Keychain::forDevice();
//   KeychainItem item;
//   item.service = "auth";  item.account = "udid";  item.data = dataFromString("secret");
//   if (keychain->add(item) == KeychainStatus::DuplicateItem)
//       keychain->update(KeychainQuery::forItem("auth", "udid"), {.data = item.data});
//   std::optional<KeychainItem> found;
//   if (keychain->copyMatching(KeychainQuery::forItem("auth", "udid"), &found) == KeychainStatus::Success) ...
//
// An item is identified by its service, account and access group: adding a
// second item with the same three is a duplicate. Every call reports a status
// (KeychainStatus), as the platform's keychain calls do.
//
// Storage: one binary property-list file in the device folder
// (Device::keychainPath()), changed atomically under an exclusive lock and
// read under a shared one; every call is one locked step, so threads and
// processes on one device see one keychain and concurrent adds of the same
// item let exactly one through. A file that cannot be read counts as an
// empty keychain for lookups (Decode for reads) and is replaced by the next
// change. The stand-in keeps no access control: every app on the device sees
// every item; the access group is an attribute to store and match on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "platform/files/LockedFile.h"

namespace platform {

class Device;

using OSStatus = int32_t;

// Status codes of the keychain calls.
namespace KeychainStatus {
inline constexpr OSStatus Success = 0;
inline constexpr OSStatus Unimplemented = -4;
inline constexpr OSStatus IO = -36;  // the keychain file cannot be written
inline constexpr OSStatus Param = -50;
inline constexpr OSStatus Allocate = -108;
inline constexpr OSStatus DuplicateItem = -25299;
inline constexpr OSStatus ItemNotFound = -25300;
inline constexpr OSStatus InteractionNotAllowed = -25308;
inline constexpr OSStatus Decode = -26275;  // the keychain file cannot be read
}  // namespace KeychainStatus

// When an item may be read; stored with the item, not enforced.
enum class KeychainAccessibility {
    WhenUnlocked,
    AfterFirstUnlock,
    Always,
    WhenUnlockedThisDeviceOnly,
    AfterFirstUnlockThisDeviceOnly,
    AlwaysThisDeviceOnly,
};

// A generic-password item.
struct KeychainItem {
    std::string service;
    std::string account;
    // The secret. Left out of results that were not asked for it.
    std::optional<Data> data;
    std::string label;
    std::string description;
    std::string comment;
    std::string accessGroup;
    KeychainAccessibility accessible = KeychainAccessibility::WhenUnlocked;
    // Further attributes, by name (property-list values).
    Value::Dictionary attributes;
    // Set by the keychain on add and update; ignored when adding.
    Date creationDate;
    Date modificationDate;
};

// Which items a call is about: the fields that are set must all match
// exactly; an empty query matches every item.
struct KeychainQuery {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::optional<std::string> accessGroup;
    std::optional<std::string> label;
    // What a copy returns: the secret, the attributes or both (at least one).
    bool returnData = true;
    bool returnAttributes = true;

    static KeychainQuery forService(std::string service) {
        KeychainQuery q;
        q.service = std::move(service);
        return q;
    }
    static KeychainQuery forAccount(std::string account) {
        KeychainQuery q;
        q.account = std::move(account);
        return q;
    }
    static KeychainQuery forItem(std::string service, std::string account) {
        KeychainQuery q;
        q.service = std::move(service);
        q.account = std::move(account);
        return q;
    }
};

// What an update changes: the fields that are set. Attributes given are
// set (a null value removes the attribute).
// (Every member has an initializer, so designated initializers may name
// only the changes: update(query, {.data = secret}).)
struct KeychainChanges {
    std::optional<Data> data = std::nullopt;
    std::optional<std::string> service = std::nullopt;
    std::optional<std::string> account = std::nullopt;
    std::optional<std::string> label = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> comment = std::nullopt;
    std::optional<std::string> accessGroup = std::nullopt;
    std::optional<KeychainAccessibility> accessible = std::nullopt;
    Value::Dictionary attributes = {};
};

class Keychain {
public:
    // The keychain of the device (Device::current() when none is given).
    // Objects are cheap: all of one device share the same items.
    static std::shared_ptr<Keychain> forDevice(std::shared_ptr<Device> device = nullptr);

    // Adds the item. DuplicateItem when one with the same service, account
    // and access group is there; Param for attributes a property list cannot
    // hold; IO when the keychain cannot be written.
    OSStatus add(const KeychainItem& item);
    // The first matching item (in the order they were added), with the data
    // and the attributes the query asks for. ItemNotFound when none matches;
    // Param when the query asks for nothing.
    OSStatus copyMatching(const KeychainQuery& query, std::optional<KeychainItem>* result = nullptr) const;
    // Every matching item, in the order they were added.
    OSStatus copyAllMatching(const KeychainQuery& query, std::vector<KeychainItem>* results = nullptr) const;
    // Applies the changes to every matching item. ItemNotFound when none
    // matches; DuplicateItem when a change of service, account or access
    // group would make two items alike (nothing is changed then); Param for
    // attribute values a property list cannot hold.
    OSStatus update(const KeychainQuery& query, const KeychainChanges& changes);
    // Deletes every matching item; ItemNotFound when none matches.
    OSStatus remove(const KeychainQuery& query);

private:
    explicit Keychain(std::shared_ptr<Device> device);
    OSStatus read(Value::Array& items) const;

    std::shared_ptr<Device> device_;
    mutable LockedPropertyListFile file_;
};

}  // namespace platform

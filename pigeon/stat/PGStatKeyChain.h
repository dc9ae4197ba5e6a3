// PGStatKeyChain: keeps one archived object per service name as a
// generic-password item of the device's keychain (Keychain::forDevice()).
// The item's service and account are both the service name, it is readable
// after first unlock, and its secret is the keyed archive of the object.
//
// Failures are not reported: a failed save leaves no item, a failed load
// answers nil, a failed delete changes nothing. Class operations only; they
// keep no state and may run on any thread (the keychain serialises access).
#pragma once

#include <string>

#include "platform/core/KeyedArchive.h"
#include "platform/device/Keychain.h"

namespace pigeon {

class PGStatKeyChain {
public:
    PGStatKeyChain() = delete;

    // The item a service's object is kept in, without its secret: service and
    // account the service name, accessible after first unlock.
    static platform::KeychainItem getKeychainQuery(const std::string& service);

    // Replaces the service's item with one holding the archived object (an
    // object of a class not registered for archiving cannot be kept: the
    // service is left without an item).
    static void save(const std::string& service, const platform::Object& data);
    // The object kept for the service; nil when there is none or its archive
    // cannot be read.
    static platform::Object load(const std::string& service);
    // Removes the service's item (named `delete_`: `delete` is reserved).
    static void delete_(const std::string& service);
};

}  // namespace pigeon

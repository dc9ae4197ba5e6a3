/*
 * Stores, reads and removes one archived object per service name in the device keychain. All three
 * operations build the same item description and turn it into a query through matching, so they
 * address the same entry.
 */
#include "pigeon/stat/PGStatKeyChain.h"

namespace pigeon {

namespace {

// The lookup of the item getKeychainQuery describes.
platform::KeychainQuery matching(const platform::KeychainItem& item) {
    // Only service and account pick the item; its secret plays no part in the lookup.
    return platform::KeychainQuery::forItem(item.service, item.account);
}

}  // namespace

platform::KeychainItem PGStatKeyChain::getKeychainQuery(const std::string& service) {
    platform::KeychainItem item;
    item.service = service;
    item.account = service;
    item.accessible = platform::KeychainAccessibility::AfterFirstUnlock;
    return item;
}

void PGStatKeyChain::save(const std::string& service, const platform::Object& data) {
    platform::KeychainItem item = getKeychainQuery(service);
    auto keychain = platform::Keychain::forDevice();
    keychain->remove(matching(item));
    item.data = platform::KeyedArchiver::archivedDataWithRootObject(data);
    // The old item is already gone here, so an object that can't be archived doesn't leave an
    // earlier value behind.
    if (!item.data) return;
    keychain->add(item);
}

platform::Object PGStatKeyChain::load(const std::string& service) {
    platform::KeychainQuery query = matching(getKeychainQuery(service));
    query.returnData = true;
    query.returnAttributes = false;
    std::optional<platform::KeychainItem> found;
    // The order matters: found is filled by copyMatching and is examined only after a successful
    // status.
    if (platform::Keychain::forDevice()->copyMatching(query, &found) != platform::KeychainStatus::Success || !found ||
        !found->data)
        return {};
    return platform::KeyedUnarchiver::unarchiveObjectWithData(*found->data);
}

void PGStatKeyChain::delete_(const std::string& service) {
    platform::Keychain::forDevice()->remove(matching(getKeychainQuery(service)));
}

}  // namespace pigeon

/*
 * Reads, stores and deletes passwords as keychain items looked up by service and account. Storing
 * is built on the other two operations: it looks the item up first, deletes it if its password is
 * unreadable, then adds, updates or leaves things alone. The lookup's cleared error is what tells
 * a missing item from a failed read, so the choice between adding and giving up rests on it. The
 * steps of a store are separate keychain calls, and another process may act between them.
 */
#include "FinchSDK/FNSDKKeychainUtils.h"

#include "platform/core/Text.h"
#include "platform/device/Keychain.h"

namespace finch {

namespace {

// Callers may pass no error object, so the failure must also show in the return value.
void failKeychain(platform::Error* error, int64_t code) {
    if (error) *error = platform::Error(kFNSDKKeychainUtilsErrorDomain, code);
}

void clear(platform::Error* error) {
    if (error) *error = platform::Error();
}

}  // namespace

std::optional<std::string> FNSDKKeychainUtils::getPasswordForUsername(const std::optional<std::string>& username,
                                                                      const std::optional<std::string>& andServiceName,
                                                                      platform::Error* error) {
    if (!username || !andServiceName) {
        failKeychain(error, kFNSDKKeychainUtilsMissingArgumentError);
        return std::nullopt;
    }
    // Clearing first means that nullopt with code 0 can only stand for "no such item", even if the
    // caller reuses an error object from an earlier failure.
    clear(error);
    auto keychain = platform::Keychain::forDevice();

    // The item's password; not finding one is no error.
    platform::KeychainQuery query = platform::KeychainQuery::forItem(*andServiceName, *username);
    query.returnData = true;
    query.returnAttributes = false;
    std::optional<platform::KeychainItem> found;
    const platform::OSStatus status = keychain->copyMatching(query, &found);
    if (status != platform::KeychainStatus::Success) {
        // The keychain's own status becomes the error code, except for ItemNotFound, which leaves
        // the error clear.
        if (status != platform::KeychainStatus::ItemNotFound) failKeychain(error, status);
        return std::nullopt;
    }
    // A successful match without data is reported as unreadable rather than absent, so
    // storeUsername replaces the item instead of trying to add beside it.
    if (!found || !found->data) {
        failKeychain(error, kFNSDKKeychainUtilsUnreadablePasswordError);
        return std::nullopt;
    }
    std::string password(found->data->begin(), found->data->end());
    // Bytes that are no text are a damaged item too: answering "none" without
    // an error would make storeUsername add a duplicate, which fails forever.
    if (!platform::isValidUTF8(password)) {
        failKeychain(error, kFNSDKKeychainUtilsUnreadablePasswordError);
        return std::nullopt;
    }
    return password;
}

bool FNSDKKeychainUtils::storeUsername(const std::optional<std::string>& username,
                                       const std::optional<std::string>& andPassword,
                                       const std::optional<std::string>& forServiceName, bool updateExisting,
                                       platform::Error* error) {
    if (!username || !andPassword || !forServiceName) {
        failKeychain(error, kFNSDKKeychainUtilsMissingArgumentError);
        return false;
    }

    // The lookup's outcome goes into a local error because the steps below depend on its code, and
    // the caller's pointer may be null.
    platform::Error getError;
    std::optional<std::string> existing = getPasswordForUsername(username, forServiceName, &getError);
    if (getError.code == kFNSDKKeychainUtilsUnreadablePasswordError) {
        // An item without a readable password: delete it and add a sound one.
        getError = platform::Error();
        // The delete has to come before the add, which would otherwise meet the old item.
        // `existing` is still nullopt here, so a successful delete leads into the add branch; a
        // failed one leaves its status in getError and ends the store below.
        deleteItemForUsername(username, forServiceName, &getError);
    }
    if (getError.code != 0) {
        if (error) *error = getError;
        return false;
    }
    clear(error);

    auto keychain = platform::Keychain::forDevice();
    const platform::Data secret = platform::dataFromString(*andPassword);
    // Success is the starting value because two cases make no keychain call at all: the same
    // password is already stored, or a different one is stored and updateExisting is false. Both
    // answer true.
    platform::OSStatus status = platform::KeychainStatus::Success;
    // Failed lookups have returned by now, so an empty `existing` means that there was no item or
    // that the unreadable one was just deleted.
    if (!existing) {
        platform::KeychainItem item;
        item.service = *forServiceName;
        item.label = *forServiceName;
        item.account = *username;
        item.data = secret;
        status = keychain->add(item);
    } else if (*existing != *andPassword && updateExisting) {
        // The item the lookup found, by account and service: one that another
        // writer left without this label is changed too.
        status = keychain->update(platform::KeychainQuery::forItem(*forServiceName, *username), {.data = secret});
    }
    if (status != platform::KeychainStatus::Success) {
        failKeychain(error, status);
        return false;
    }
    return true;
}

bool FNSDKKeychainUtils::deleteItemForUsername(const std::optional<std::string>& username,
                                               const std::optional<std::string>& andServiceName,
                                               platform::Error* error) {
    if (!username || !andServiceName) {
        failKeychain(error, kFNSDKKeychainUtilsMissingArgumentError);
        return false;
    }
    clear(error);
    const platform::OSStatus status =
        platform::Keychain::forDevice()->remove(platform::KeychainQuery::forItem(*andServiceName, *username));
    // Unlike in the lookup, ItemNotFound counts as a failure here, so deleting the same item twice
    // answers false the second time.
    if (status != platform::KeychainStatus::Success) {
        failKeychain(error, status);
        return false;
    }
    return true;
}

}  // namespace finch

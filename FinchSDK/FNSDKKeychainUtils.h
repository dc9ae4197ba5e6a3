// FNSDKKeychainUtils: one password per user name and service, kept as a
// generic-password item of the device's keychain (Keychain::forDevice()).
// The SDK keeps its device unique identifier this way (FNSDKHelpers.h).
//
// An item is found by its account (the user name) and its service; items
// this utility adds carry the service as their label too, and the password
// as its UTF-8 bytes.
//
// Errors come back in the error out-parameter, domain
// "FNSDKKeychainUtilsErrorDomain", without details: a missing (nil) argument
// is -2000, an item that is there but holds no readable password (no secret,
// or bytes that are not UTF-8) is -1999, and every other failure is the
// keychain's status (KeychainStatus). A lookup that finds no item is no
// error. Each operation that gets its arguments first clears the error.
//
// Class operations only; no state of their own. Any thread: every keychain
// call is one locked step, shared by all apps and processes of the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Error.h"

namespace finch {

inline constexpr const char* kFNSDKKeychainUtilsErrorDomain = "FNSDKKeychainUtilsErrorDomain";
// A nil user name, service or password.
inline constexpr int64_t kFNSDKKeychainUtilsMissingArgumentError = -2000;
// The item exists but its password cannot be read.
inline constexpr int64_t kFNSDKKeychainUtilsUnreadablePasswordError = -1999;

class FNSDKKeychainUtils {
public:
    FNSDKKeychainUtils() = delete;

    // The password kept for the user name and service; nullopt when there is
    // none (the error left clear) or when it cannot be had (the error says
    // why).
    static std::optional<std::string> getPasswordForUsername(const std::optional<std::string>& username,
                                                             const std::optional<std::string>& andServiceName,
                                                             platform::Error* error = nullptr);

    // Keeps the password for the user name and service. An item whose
    // password cannot be read is deleted and replaced. Without an item, one
    // is added; an item that holds this password already is left untouched,
    // and one that holds another is changed only when updateExisting is true
    // (true is answered either way). False with the error on failure.
    static bool storeUsername(const std::optional<std::string>& username,
                              const std::optional<std::string>& andPassword,
                              const std::optional<std::string>& forServiceName, bool updateExisting,
                              platform::Error* error = nullptr);

    // Deletes the item of the user name and service. False with the error
    // when it cannot, including when there is no such item (ItemNotFound).
    static bool deleteItemForUsername(const std::optional<std::string>& username,
                                      const std::optional<std::string>& andServiceName,
                                      platform::Error* error = nullptr);
};

}  // namespace finch

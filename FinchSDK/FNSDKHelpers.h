// Helpers the Finch SDK adds to platform classes, as free functions taking
// the platform object first.
#pragma once

#include <string>

namespace platform {
class Device;
}

namespace finch {

// The keychain item that keeps the device unique identifier: its account
// (user name) and its service.
inline constexpr const char* kFNSDKKeyChainUDID = "kFNSDKKeyChainUDID";
inline constexpr const char* kFNSDKKeyChainAuthService = "kFNSDKKeyChainAuthService";

// The device unique identifier the SDK reports: the one kept in the keychain
// item above, or, when the keychain holds none, the SDK's shared device
// identifier (FNSDKSlotUDID::value(), not consulted otherwise), which is then
// kept in the item. Both live on the current device (Device::current()),
// whichever device object asks. Worked out once per process, by the first
// caller (concurrent first callers wait for that one computation), and
// answered from then on whatever the keychain holds later. An empty text in
// the keychain counts as none. Keychain failures are not reported: the
// identifier is answered all the same. Any thread.
std::string finchsdk_openUniqueIdentifier(const platform::Device& device);

}  // namespace finch

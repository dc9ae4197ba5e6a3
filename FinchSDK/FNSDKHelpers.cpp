#include "FinchSDK/FNSDKHelpers.h"

#include <memory>

#include "FinchSDK/FNSDKKeychainUtils.h"
#include "FinchSDK/FNSDKSlotUDID.h"
#include "FinchSDK/internal/FNSDKSlotItem.h"
#include "platform/threads/Dispatch.h"

namespace finch {

namespace {

// The identifier of this process and the run-once that makes it; replaced
// whole when a test starts a new "process".
struct OpenUniqueIdentifier {
    platform::DispatchOnceFlag once;
    std::string value;
};

std::unique_ptr<OpenUniqueIdentifier>& openUniqueIdentifier() {
    static auto& state = *new std::unique_ptr<OpenUniqueIdentifier>(new OpenUniqueIdentifier);
    return state;
}

}  // namespace

void forgetOpenUniqueIdentifier() { openUniqueIdentifier() = std::make_unique<OpenUniqueIdentifier>(); }

std::string finchsdk_openUniqueIdentifier(const platform::Device& device) {
    (void)device;  // the receiver: the identifier is the process's
    OpenUniqueIdentifier& state = *openUniqueIdentifier();
    platform::dispatchOnce(state.once, [&] {
        std::optional<std::string> udid =
            FNSDKKeychainUtils::getPasswordForUsername(kFNSDKKeyChainUDID, kFNSDKKeyChainAuthService);
        if (udid && !udid->empty()) {
            state.value = *udid;
            return;
        }
        // An empty text is no identifier: the shared one takes its place, and
        // the keychain keeps it.
        state.value = FNSDKSlotUDID::value();
        FNSDKKeychainUtils::storeUsername(kFNSDKKeyChainUDID, state.value, kFNSDKKeyChainAuthService, true);
    });
    return state.value;
}

}  // namespace finch

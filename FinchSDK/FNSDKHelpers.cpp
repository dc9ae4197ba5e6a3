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
        // An empty text is no identifier: take the shared one in its place.
        if (!udid || udid->empty()) udid = FNSDKSlotUDID::value();
        state.value = *udid;
        FNSDKKeychainUtils::storeUsername(kFNSDKKeyChainUDID, state.value, kFNSDKKeyChainAuthService, true);
    });
    return state.value;
}

}  // namespace finch

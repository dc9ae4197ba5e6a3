// The open API's result conversions (placeholder bodies: being written).
#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FinchUser.h"

namespace finch {

std::optional<FNUserListResult> FNHttpRequest::parseFinchUserFromResponseDict(const std::optional<platform::Value>&) {
    return std::nullopt;
}

std::shared_ptr<FinchUser> FNHttpRequest::userFromResponse(const std::optional<platform::Value>&) {
    return nullptr;
}

FNSenderRecipientResult FNHttpRequest::senderAndRecipientFromResponse(const std::optional<platform::Value>&) {
    return {};
}

}  // namespace finch

/*
 * Keeps two independent error records, one for sign-in and one for Otter messaging, each reached
 * through a function that returns its slot by reference. Both setters fill a slot through one
 * helper, and the getters read back only the message.
 */
#include "HeronOpenApi_IOS/Common/HROError.h"

#include <memory>

namespace otter {

namespace {

// Never destroyed; empty until the first write.
std::unique_ptr<HROError>& lastOAuthError() {
    static auto& slot = *new std::unique_ptr<HROError>();
    return slot;
}

std::unique_ptr<HROError>& lastOtterApiError() {
    static auto& slot = *new std::unique_ptr<HROError>();
    return slot;
}

void write(std::unique_ptr<HROError>& slot, int32_t code, const std::optional<std::string>& msg) {
    // Later writes reuse the object and replace both fields, so passing no message clears the
    // earlier text.
    if (!slot) slot = std::make_unique<HROError>();
    slot->code = code;
    slot->msg = msg;
}

}  // namespace

void HROError::setLastOAuthError(int32_t code, const std::optional<std::string>& msg) {
    write(lastOAuthError(), code, msg);
}

void HROError::setLastOtterApiError(int32_t code, const std::optional<std::string>& msg) {
    write(lastOtterApiError(), code, msg);
}

std::optional<std::string> HROError::getLastOAuthError() {
    const auto& slot = lastOAuthError();
    return slot ? slot->msg : std::nullopt;
}

std::optional<std::string> HROError::getLastOtterApiError() {
    const auto& slot = lastOtterApiError();
    return slot ? slot->msg : std::nullopt;
}

}  // namespace otter

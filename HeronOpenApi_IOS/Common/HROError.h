// The two process-wide "last error" slots of the SDK: the last sign-in error
// (written by the single sign-on road, read through the sign-in object) and
// the last Otter-messaging error. Each slot is made on first write and kept
// for the life of the process. Main thread only, like the sign-in road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace otter {

class HROError {
public:
    int64_t code = 0;
    std::optional<std::string> msg;

    // Overwrite the slot's code and message.
    static void setLastOAuthError(int32_t code, const std::optional<std::string>& msg);
    static void setLastOtterApiError(int32_t code, const std::optional<std::string>& msg);
    // The slot's message; none while nothing was written.
    static std::optional<std::string> getLastOAuthError();
    static std::optional<std::string> getLastOtterApiError();
};

}  // namespace otter

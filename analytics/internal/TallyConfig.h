// The analytics SDK's road into the settings store: every setting that must
// outlive the process is read and written here. Class-level operations,
// safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/Value.h"

namespace analytics {

class TallyConfig {
public:
    TallyConfig() = delete;

    // The stored value, or none.
    static std::optional<platform::Value> configureWithKey(std::string_view key);
    // Stores the value and writes the store to disk at once. Nothing for a
    // missing value or a blank key.
    static void setConfigure(const std::optional<platform::Value>& value, std::string_view withKey);
};

}  // namespace analytics

// Small text helpers of the analytics SDK.
#pragma once

#include <optional>
#include <string>

namespace analytics {

class TLANUtil {
public:
    TLANUtil() = delete;

    // True for a missing text or one that is empty once white space and line
    // ends are trimmed.
    static bool isEmptyString(const std::optional<std::string>& text);
};

}  // namespace analytics

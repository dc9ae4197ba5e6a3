#include "analytics/internal/TLANUtil.h"

#include "platform/core/Text.h"

namespace analytics {

bool TLANUtil::isEmptyString(const std::optional<std::string>& text) {
    return !text || platform::trimWhitespaceAndNewlines(*text).empty();
}

}  // namespace analytics

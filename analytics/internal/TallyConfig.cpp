#include "analytics/internal/TallyConfig.h"

#include <string>

#include "analytics/internal/TLANUtil.h"
#include "platform/files/UserDefaults.h"

namespace analytics {

std::optional<platform::Value> TallyConfig::configureWithKey(std::string_view key) {
    return platform::UserDefaults::standardUserDefaults()->objectForKey(key);
}

void TallyConfig::setConfigure(const std::optional<platform::Value>& value, std::string_view withKey) {
    if (!value || TLANUtil::isEmptyString(std::string(withKey))) return;
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setObject(*value, withKey);
    defaults->synchronize();
}

}  // namespace analytics

#include "analytics/internal/TallyConfig.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "analytics/internal/TLANUtil.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/device/Device.h"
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

void TallyConfig::removeConfigureWithKey(std::string_view key) {
    if (TLANUtil::isEmptyString(std::string(key))) return;
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(key);
    defaults->synchronize();
}

void TallyConfig::incrementRequest(bool succeeded, int32_t usedTime) {
    const char* key = succeeded ? kTallySuccessfulRequestsKey : kTallyFailedRequestsKey;
    int64_t count = 1;
    // A count already at the top of 64 bits (a damaged store) stays there.
    if (auto stored = configureWithKey(key); stored && stored->answersNumericValue())
        count = stored->integerValue() == std::numeric_limits<int64_t>::max() ? stored->integerValue()
                                                                              : stored->integerValue() + 1;
    setConfigure(platform::Value(count), key);
    if (usedTime >= 1) setConfigure(platform::Value(int64_t(usedTime)), kTallyLastRequestSpentMSKey);
}

void TallyConfig::setLastPostDate() {
    const double now = platform::Date::now().timeIntervalSince1970();
    // The day in the device's time zone: its offset added to the time, read
    // as UTC.
    const time_t local =
        static_cast<time_t>(std::floor(now)) + platform::Device::current()->facts().timeZoneSecondsFromGMT;
    std::tm day{};
    gmtime_r(&local, &day);
    setConfigure(platform::Value(platform::stringWithFormat("%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1,
                                                            day.tm_mday)),
                 kTallyLastPostDateKey);
    setConfigure(platform::Value(now), kTallyLastPostIntervalKey);
}

std::optional<double> TallyConfig::secondsSinceLastPost() {
    const auto stored = configureWithKey(kTallyLastPostIntervalKey);
    if (!stored) return std::nullopt;
    const double since = platform::Date::now().timeIntervalSince1970() - stored->doubleValue();
    // A post time later than now (the clock set back since the post) would
    // hold every post back until the clock passed it: it counts as none.
    if (!std::isfinite(since) || since < 0) return std::nullopt;
    return since;
}

std::string TallyConfig::versionNumKey(std::string_view domain) {
    return platform::stringWithFormat(kTallyVersionNumKeyFormat, std::string(domain));
}

}  // namespace analytics

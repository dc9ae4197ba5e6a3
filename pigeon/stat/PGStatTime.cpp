/*
 * Shifts a moment by the device's GMT offset so that a UTC breakdown yields local calendar fields.
 */
#include "pigeon/stat/PGStatTime.h"

#include <cmath>

#include "platform/core/Date.h"
#include "platform/device/Device.h"

namespace pigeon {

int64_t pgstatNowSeconds() {
    // Flooring keeps moments before 1970 in order: -0.5 becomes -1, where a cast would give 0.
    return static_cast<int64_t>(std::floor(platform::Date::now().timeIntervalSince1970()));
}

std::tm pgstatLocalTime(int64_t secondsSince1970) {
    const int64_t offset = platform::Device::current()->facts().timeZoneSecondsFromGMT;
    const time_t local = static_cast<time_t>(secondsSince1970 + offset);
    std::tm broken{};
    gmtime_r(&local, &broken);
    return broken;
}

}  // namespace pigeon

// What the SDK's web pages read from a result's parameters (a dictionary of
// texts made by FinchSDK::queryDictionaryOfURLQuery). Any thread.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Date.h"
#include "platform/core/Value.h"

namespace finch {

// The text under the key; none when it is missing or not a text.
inline std::optional<std::string> fnsdk_resultText(const platform::Value::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

// Whether "code" holds a decimal integer equal to 0: an optional sign, then
// one or more digits, all zeros ("abc", "", "0.0" and " 0" are no success).
inline bool fnsdk_isSuccessCode(const platform::Value::Dictionary& info) {
    const auto code = fnsdk_resultText(info, "code");
    if (!code) return false;
    std::string_view digits = *code;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c != '0') return false;
    return true;
}

// Now plus the numeric value of "expires_in" in seconds, read as the
// platform reads a number from text (its leading number, 0 without one);
// now when the key is missing or the value is not a finite number.
inline platform::Date fnsdk_expirationDateFromNow(const platform::Value::Dictionary& info) {
    const platform::Date now = platform::Date::now();
    auto it = info.find("expires_in");
    if (it == info.end()) return now;
    const double seconds = it->second.doubleValue();
    return std::isfinite(seconds) ? now.addingTimeInterval(seconds) : now;
}

}  // namespace finch

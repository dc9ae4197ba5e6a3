#include "OtterApi/internal/URLTools.h"

#include <string_view>

#include "platform/core/Text.h"

namespace otter {

namespace {

// Escaped in query values beside what may not stand in a URL. The third
// character is U+2019, not the apostrophe, so the apostrophe and "@" stay.
constexpr std::string_view kQueryValueEscapes = "!*\u2019();:&=+$,/?%#[]";

}  // namespace

std::optional<std::string> URLTools::GetURLWithParam(const std::optional<std::string>& base,
                                                     const std::map<std::string, std::string>& withParam) {
    if (!base) return std::nullopt;
    std::string result = *base;
    bool first = true;
    for (const auto& [key, value] : withParam) {
        result += first ? '?' : '&';
        first = false;
        result += key;
        result += '=';
        if (auto escaped = platform::percentEscape(value, {}, kQueryValueEscapes)) result += *escaped;
    }
    return result;
}

}  // namespace otter

/*
 * Joins the parts into one text and makes a platform URL of it, escaping the text only when there
 * are query pairs.
 */
#include "OtterApi/internal/OtterApiURLEncoder.h"

#include "platform/core/Text.h"

namespace otter {

std::shared_ptr<const platform::URL> OtterApiURLEncoder::urlWithScheme(
    const std::optional<std::string>& scheme, std::string_view host, std::string_view path,
    const std::map<std::string, std::string>& queryItem) {
    if (!scheme) return nullptr;
    std::string text = *scheme + "://";
    text += host;
    text += path;
    if (queryItem.empty()) return platform::URL::create(text);

    text += '?';
    for (const auto& [key, value] : queryItem) {
        text += key;
        text += '=';
        text += value;
        text += '&';
    }
    auto escaped = platform::percentEscape(text);
    if (!escaped) return nullptr;
    // Escaping leaves "&" as one character, so one pop is enough: "?a=1&b=2&" becomes "?a=1&b=2".
    escaped->pop_back();  // the "&" after the last pair
    return platform::URL::create(*escaped);
}

}  // namespace otter

/*
 * Escapes text for URLs and reads query pairs on top of the platform's percent coding and
 * splitting; the separator function only cuts the text and leaves the reading to parseQueryPairs.
 */
#include "OtterApi/internal/URLExtend.h"

#include <optional>

#include "OtterApi/internal/URLEncodingAdditions.h"
#include "platform/core/Text.h"

namespace otter {

std::string trim(std::string_view text) { return platform::trimWhitespaceAndNewlines(text); }

std::string stringByEncodeUrl(std::string_view text) {
    // "a%20b" decodes to "a b" and comes out as "a%20b" again, while "100%" does not decode and is
    // escaped whole to "100%25".
    const auto decoded = platform::percentUnescape(text);
    return URLEncodedString(decoded ? std::string_view(*decoded) : text);
}

std::map<std::string, std::string> parseQueryPairs(std::string_view query, QueryPairRules rules) {
    std::map<std::string, std::string> pairs;
    for (const auto& piece : platform::split(query, "&")) {
        const auto parts = platform::split(piece, "=");
        // "a=b=c" makes three parts: dropped under exactlyTwoParts, otherwise read as "a" with
        // value "b". A piece without "=" is dropped either way.
        if (rules.exactlyTwoParts ? parts.size() != 2 : parts.size() < 2) continue;
        if (rules.skipEmptyKeys && parts[0].empty()) continue;
        auto key = rules.decodeKeys ? platform::percentUnescape(parts[0]) : std::optional<std::string>(parts[0]);
        auto value = platform::percentUnescape(parts[1]);
        if (!key || !value) continue;
        pairs.insert_or_assign(std::move(*key), std::move(*value));
    }
    return pairs;
}

std::map<std::string, std::string> dictionaryByParseUrlFromSeparator(std::string_view text,
                                                                     std::string_view separator) {
    if (separator.empty()) return {};
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return {};
    return parseQueryPairs(text.substr(at + separator.size()),
                           {.exactlyTwoParts = true, .decodeKeys = true, .skipEmptyKeys = true});
}

}  // namespace otter

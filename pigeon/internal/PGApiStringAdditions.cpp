/*
 * Escapes texts for URL arguments and decodes them again through the platform's percent-escape
 * helpers; escaping falls back to an empty string.
 */
#include "pigeon/internal/PGApiStringAdditions.h"

#include "platform/core/Text.h"

namespace pigeon {

std::string pgApi_stringByEscapingForURLArgument(const std::string& text) {
    return platform::percentEscape(platform::validUTF8(text), {}, platform::kURLArgumentEscapes).value_or("");
}

std::string pgApi_stringByEscapingForURLArgumentOnly(const std::string& text) {
    return platform::percentEscape(platform::validUTF8(text), ";/?:@=&$-_.+!*'(),%").value_or("");
}

// Plus signs are replaced before decoding, because a literal plus travels as "%2B": "a+b%2Bc"
// gives "a b+c", where the other order would lose the plus.
std::optional<std::string> pgApi_stringByUnescapingFromURLArgument(const std::string& text) {
    return platform::percentUnescape(platform::replaceAll(text, "+", " "));
}

std::optional<std::string> pgApi_stringByEncodeByJsonAndUrlEncode(const std::string& text) {
    std::string s = platform::replaceAll(text, "+", " ");
    s = platform::replaceAll(s, "\\X", "%");
    s = platform::replaceAll(s, "\\x", "%");
    return platform::percentUnescape(s);
}

}  // namespace pigeon

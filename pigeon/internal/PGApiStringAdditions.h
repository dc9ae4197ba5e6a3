// Escaping of URL arguments for the Pigeon facade (on texts, UTF-8).
#pragma once

#include <optional>
#include <string>

namespace pigeon {

// Percent-escapes every character that may not stand in a URL, and each of
// "!*'();:@&=+$,/?%#[]": what is left is ASCII letters, digits and "-._~".
std::string pgApi_stringByEscapingForURLArgument(const std::string& text);
// Percent-escapes what may not stand in a URL, leaving each of
// ";/?:@=&$-_.+!*'(),%" as it is.
std::string pgApi_stringByEscapingForURLArgumentOnly(const std::string& text);
// Every "+" becomes a space, then percent escapes are decoded as UTF-8;
// nullopt when they don't decode.
std::optional<std::string> pgApi_stringByUnescapingFromURLArgument(const std::string& text);
// Every "+" becomes a space and every "\X" or "\x" a "%", then percent escapes
// are decoded as UTF-8 (so "\x41" becomes "A"); nullopt when they don't
// decode.
std::optional<std::string> pgApi_stringByEncodeByJsonAndUrlEncode(const std::string& text);

}  // namespace pigeon

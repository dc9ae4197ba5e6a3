// Reading request targets: percent escapes and query pairs, as the
// development servers log and answer them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace devserver {

// Every "%XX" decoded; a "%" without two hex digits and '+' stay as they are.
std::string decodePercent(std::string_view s);

// The query's name=value pairs, each side decoded with decodePercent; the
// first of repeated names wins, a pair without "=" has the empty value. With
// `validUTF8`, bytes that are not UTF-8 become U+FFFD.
std::map<std::string, std::string> parseQuery(std::string_view query, bool validUTF8);

// The value under the name, or "".
std::string valueOf(const std::map<std::string, std::string>& values, const std::string& name);

}  // namespace devserver

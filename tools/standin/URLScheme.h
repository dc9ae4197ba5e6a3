// The check the stand-in apps make of a scheme they are asked to answer on
// (a caller's app id or callback name, turned into a scheme).
#pragma once

#include <cctype>
#include <string_view>

namespace standin {

// A letter, then letters, digits, "+", "-" or ".".
inline bool isURLScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace standin

// Reading header field values in place; used by the loading code only. Every
// response's fields are read, so the parts are views into the value rather
// than copies.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/Text.h"

namespace platform::detail {

// The part of the text that trimWhitespace keeps (without leading and
// trailing whitespace code points; invalid bytes are kept), as a view.
inline std::string_view trimmedView(std::string_view s) {
    // Most values are ASCII at both ends: spaces and tabs are then all there
    // is to trim (the other whitespace code points are not ASCII, and an
    // ASCII byte is always a code point of its own).
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t first = 0, last = s.size();
    while (first < last && blank(s[first])) ++first;
    while (last > first && blank(s[last - 1])) --last;
    if (first == last) return std::string_view();
    if (static_cast<unsigned char>(s[first]) < 0x80 && static_cast<unsigned char>(s[last - 1]) < 0x80)
        return s.substr(first, last - first);
    return trimView(s, CharacterSet::whitespace());
}

// The trimmed text without the double quotes around it, if it has both.
inline std::string_view unquotedView(std::string_view s) {
    std::string_view t = trimmedView(s);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

// Calls part(view) for each piece of the text between separators, as split
// cuts it (an empty text is one empty piece), until part returns false.
template <class Part>
void forEachPiece(std::string_view s, char separator, Part&& part) {
    for (size_t start = 0;;) {
        const size_t at = s.find(separator, start);
        if (!part(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start))) return;
        if (at == std::string_view::npos) return;
        start = at + 1;
    }
}

}  // namespace platform::detail

/*
 * Takes request targets apart and puts query strings together. Reading splits at the separators
 * first and decodes the pieces afterwards, so an escaped separator remains part of its name or
 * value. readTarget() builds on parseQuery(), which builds on decodePercent(); in the other
 * direction joinQuery() builds on encodeComponent(). The functions keep no state between calls.
 */
#include "tools/devserver/Query.h"

#include "platform/core/Text.h"

namespace devserver {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Negative marks a character that is not a hex digit; decodePercent() tests for it before
    // using the value.
    return -1;
}

}  // namespace

std::string decodePercent(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while "%4"
        // and "%zz" are copied unchanged. Output is not decoded again, so "%2541" yields "%41".
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query, bool validUTF8) {
    auto decode = [validUTF8](std::string_view text) {
        std::string decoded = decodePercent(text);
        return validUTF8 ? platform::validUTF8(decoded) : decoded;
    };
    std::map<std::string, std::string> values;
    // "a=1&&b&a=2" gives a → "1" and b → "": the empty item is skipped and the second a is
    // ignored.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        // Only the first '=' separates, so "a=b=c" has the value "b=c".
        const size_t eq = item.find('=');
        std::string name = decode(item.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(item.substr(eq + 1));
        // emplace() leaves an existing entry alone, which is how the first of repeated names wins.
        values.emplace(std::move(name), std::move(value));
    }
    return values;
}

std::string valueOf(const std::map<std::string, std::string>& values, const std::string& name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
}

Target readTarget(std::string_view target) {
    Target read;
    const size_t question = target.find('?');
    // Split before decoding, so "%3F" in the path becomes a '?' there and does not start a query.
    read.path = platform::validUTF8(decodePercent(target.substr(0, question)));
    if (question != std::string_view::npos) {
        read.query = std::string(target.substr(question + 1));
        read.queryValues = parseQuery(read.query, true);
    }
    return read;
}

std::string encodeComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kMarks = "-_.!~*'()";
    std::string out;
    for (const char c : text) {
        // char may be signed; the shift and the table index below need the value 0 to 255. Byte
        // 0xC3 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || kMarks.find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string joinQuery(const QueryPairs& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        // After the first pair the text holds at least "=", so even a pair of empty strings is
        // followed by '&'.
        text += (text.empty() ? "" : "&") + encodeComponent(key) + "=" + encodeComponent(value);
    }
    return text;
}

}  // namespace devserver

// The analytics SDK's percent and query-string decoding of arbitrary text:
// never a crash; a query dictionary holds only texts; what decodes encodes
// back to a text that decodes the same; and a dictionary of texts written as
// a query string reads back the same.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/internal/TLANUtils.h"
#include "platform/core/Text.h"

using analytics::TLANUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto decoded = TLANUtils::urlDecode(text)) {
        if (!platform::isValidUTF8(*decoded)) __builtin_trap();
        if (TLANUtils::urlDecode(TLANUtils::urlEncode(*decoded)) != decoded) __builtin_trap();
    }
    // Any text encodes to ASCII letters, digits, "-_.~" and escapes.
    for (char c : TLANUtils::urlEncode(text)) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' ||
              c == '%'))
            __builtin_trap();
    }

    const platform::Value dictionary = TLANUtils::dictionaryWithQueryString(text);
    const auto* entries = dictionary.asDictionary();
    if (!entries) __builtin_trap();
    platform::Value escapedKeys = platform::Value::dictionary();
    for (const auto& [key, value] : *entries) {
        if (!value.isString()) __builtin_trap();
        escapedKeys.set(TLANUtils::urlEncode(key), value);
    }
    // Keys go out as they are, so only keys escaped by hand round-trip.
    platform::Value again = TLANUtils::dictionaryWithQueryString(TLANUtils::queryStringWithDictionary(escapedKeys));
    if (again != dictionary) __builtin_trap();
    return 0;
}

// Percent decoding and the legacy unescaping on arbitrary text, with the
// escaping functions checked to invert them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<std::string> decoded = percentDecode(text);
    if (decoded) {
        if (!isValidUTF8(*decoded)) __builtin_trap();
        if (percentDecode(percentEncode(*decoded, CharacterSet::URLQueryAllowed())) != decoded) __builtin_trap();
        const std::optional<std::string> escaped = percentEscape(*decoded, "", kURLArgumentEscapes);
        if (!escaped || percentUnescape(*escaped) != decoded) __builtin_trap();
    }

    // The first byte (when ASCII) names a character to leave escaped.
    const std::string_view leave = size > 0 && data[0] < 0x80 ? text.substr(0, 1) : std::string_view();
    const std::optional<std::string> unescaped = percentUnescape(text, leave);
    if (unescaped && !isValidUTF8(*unescaped)) __builtin_trap();
    if (leave.empty() && unescaped != decoded) __builtin_trap();

    if (isValidUTF8(text) && leave != "%") {
        const std::optional<std::string> escaped = percentEscape(text, leave, "%#[]");
        if (!escaped || percentUnescape(*escaped) != text) __builtin_trap();
    }
    return 0;
}

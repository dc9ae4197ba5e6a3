#include "OtterApi/internal/URLEncodingAdditions.h"

#include "platform/core/Text.h"

namespace otter {

std::string URLEncodedString(std::string_view text) {
    if (auto escaped = platform::percentEscape(text, {}, platform::kURLArgumentEscapes)) return *escaped;
    // Not valid UTF-8: the same set, with each stray byte escaped on its own.
    static const auto& unreserved = *new platform::CharacterSet(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~");
    return platform::percentEncode(text, unreserved);
}

std::optional<std::string> URLDecodedString(std::string_view text) { return platform::percentUnescape(text); }

}  // namespace otter

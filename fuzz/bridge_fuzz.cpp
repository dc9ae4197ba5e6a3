// The page bridge's codec on hostile text: command URLs, escaped free text,
// callback names and the string literals answers are written into. A literal
// must never let a quote, a line break, a NUL, a "<" or a line separator
// through unescaped; a command and a text a page escapes come back as they
// went.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/BridgeCodec.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"

using namespace tovaran;

namespace {

// The pieces of a command as a page writes them ("key%3Dvalue" joined by "%26").
std::string commandText(const BridgeCommand& command) {
    static const platform::CharacterSet kept =
        platform::CharacterSet::fromRanges({{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'-', '.'}, {'_', '_'}});
    std::string text;
    for (const auto& [key, value] : command) {
        if (!text.empty()) text += "%26";
        text += platform::percentEncode(key, kept) + "%3D" + platform::percentEncode(value, kept);
    }
    return text;
}

// The text as a page's escape() writes it.
std::string escapeText(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char16_t unit : platform::toUTF16(text)) {
        const bool kept = (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
                          (unit >= '0' && unit <= '9') || (unit != 0 && unit < 0x80 && std::strchr("@*_+-./", unit));
        if (kept) {
            out += char(unit);
        } else if (unit < 0x100) {
            out += '%';
            out += hex[unit >> 4];
            out += hex[unit & 0xF];
        } else {
            out += "%u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Commands: what decodes is UTF-8 and comes back through a page's encoding
    // (values holding the separators' characters excepted).
    size_t skipped = 0;
    if (auto command = decodeCommand("tovaranapp://" + text, &skipped)) {
        bool separators = false;
        for (const auto& [key, value] : *command) {
            if (!platform::isValidUTF8(key) || !platform::isValidUTF8(value)) __builtin_trap();
            separators = separators || key.find_first_of("&=") != std::string::npos ||
                         value.find_first_of("&=") != std::string::npos;
        }
        if (!separators && decodeCommand("tovaranapp://" + commandText(*command)) != command) __builtin_trap();
    } else {
        __builtin_trap();
    }
    (void)decodeCommand(text);

    // Free text: a page's escape() of a text decodes to the text.
    (void)replaceUnicode(text);
    // (The text "\r\n", backslashes and all, is how pages write a line break.)
    if (platform::isValidUTF8(text) && text.find("\\r\\n") == std::string::npos) {
        if (replaceUnicode(escapeText(text)) != text) __builtin_trap();
    }

    // Callback names: a call is written exactly for the names that pass.
    const auto script = callbackScript(text, {text, std::nullopt});
    if (script.has_value() != isCallbackName(text)) __builtin_trap();
    if (script && script->compare(0, text.size() + 1, text + "(") != 0) __builtin_trap();

    const std::string literal = javaScriptString(text);
    bool escaped = false;
    for (size_t i = 0; i < literal.size(); ++i) {
        const char c = literal[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') escaped = true;
        else if (c == '\'' || c == '"' || c == '\n' || c == '\r' || c == '\0' || c == '<') __builtin_trap();
        else if (c == '\xE2' && literal.compare(i, 2, "\xE2\x80") == 0 && i + 2 < literal.size() &&
                 (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9'))
            __builtin_trap();
    }

    if (auto url = platform::URL::create(text)) (void)isServerURL(*url, "127.0.0.1:8086");
    (void)isServerURL(*platform::URL::create("http://127.0.0.1:8086/"), text);
    return 0;
}

// Feeds the input to the reader of the SDK web view kit's page calls
// ("HRWebViewKit://<method>/<argument>/..."), as a URL of its own, and checks
// a round trip: a method name and arguments taken from the input, written
// into a page call with each argument escaped, are read back whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HeronOpenApi_IOS/internal/HRWebViewKitBridge.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// What a page may leave unescaped in an argument: letters, digits and the
// path's sub-delimiters, ";" included; "/" separates arguments.
const platform::CharacterSet& argumentCharacters() {
    static const auto& set = *new platform::CharacterSet(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@");
    return set;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text = text.substr(at + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The input as a URL.
    if (auto url = platform::URL::create(text)) {
        const auto call = otter::parseHRWebViewKitBridgeCall(*url);
        check(call.has_value() == otter::isHRWebViewKitBridgeURL(*url));
        if (call) {
            check(call->selector.find('-') == std::string::npos);
            for (const auto& argument : call->arguments) check(!argument || !argument->empty());
            (void)otter::HRWebViewKitSelectorArgumentCount(call->selector);
        }
    }

    // The round trip: the first line names the method (its letters and ":"),
    // each further line is an argument.
    const auto lines = split(text, '\n');
    std::string selector;
    for (char c : lines[0])
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':') selector += c;
    std::string host = selector;
    for (char& c : host)
        if (c == ':') c = '-';
    std::string call = std::string("hrWEBviewKIT://") + host;
    std::vector<std::optional<std::string>> expected;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty() || !platform::isValidUTF8(lines[i])) continue;
        call += "/" + platform::percentEncode(lines[i], argumentCharacters());
        expected.emplace_back(std::string(lines[i]));
    }
    auto url = platform::URL::create(call);
    check(url != nullptr);
    const auto parsed = otter::parseHRWebViewKitBridgeCall(*url);
    check(parsed.has_value());
    check(parsed->selector == selector);
    check(parsed->arguments == expected);
    return 0;
}

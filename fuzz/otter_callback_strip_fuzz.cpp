// Feeds the input to the sign-in object's reading of script answers: the
// strip of the "callback( ... );" wrapper and JSONValue on what is left. Checks
// that the strip stays within the text, and the round trip: a text wrapped as
// the open platform wraps it comes back whole and parses as it did alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "platform/core/Text.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto stripped = otter::HeronOAuth::stripCallbackWrapper(text);
    check(stripped.has_value());
    if (platform::isValidUTF8(text)) check(platform::utf16Length(*stripped) <= platform::utf16Length(text));
    (void)otter::HeronOAuth::JSONValue(stripped);

    if (platform::isValidUTF8(text)) {
        const auto unwrapped = otter::HeronOAuth::stripCallbackWrapper("callback( " + text + " );");
        check(unwrapped == text);
        check(otter::HeronOAuth::JSONValue(unwrapped) == otter::HeronOAuth::JSONValue(text));
    }
    return 0;
}

// Hexadecimal decoding of arbitrary text, and encoding checked to round-trip.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/Text.h"

// Text that hexDecode rejects is skipped; whatever it accepts must re-encode to the same digits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const std::optional<Data> decoded = hexDecode(text)) {
        // Decoding loses letter case, so "aF" is compared as "af" here and "AF" below.
        if (hexEncode(*decoded) != lowercase(text)) __builtin_trap();
        if (hexEncode(*decoded, true) != uppercase(text)) __builtin_trap();
    }
    const Data original(data, data + size);
    // Even sizes encode in uppercase, odd in lowercase; empty input must decode to empty data, not
    // nullopt.
    if (hexDecode(hexEncode(std::span<const uint8_t>(data, size), size % 2 == 0)) != original) __builtin_trap();
    return 0;
}

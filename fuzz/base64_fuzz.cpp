// Base64 decoding (strict and lenient) of arbitrary text, and encoding checked
// to round-trip.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<Data> strict = base64Decode(text);
    const std::optional<Data> lenient = base64Decode(text, true);
    // Whatever strict decoding accepts, lenient decoding reads the same way.
    if (strict && lenient != strict) __builtin_trap();
    if (strict && strict->size() != text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0))
        __builtin_trap();

    const std::span<const uint8_t> bytes(data, size);
    const Data original(data, data + size);
    if (base64Decode(base64Encode(bytes)) != original) __builtin_trap();
    for (Base64LineLength lines : {Base64LineLength::Length64, Base64LineLength::Length76}) {
        const std::string wrapped = base64Encode(bytes, lines);
        if (base64Decode(wrapped, true) != original) __builtin_trap();
    }
    return 0;
}

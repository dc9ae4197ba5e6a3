// Feeds the input to the SDK's Base64 decoder as text and to its encoder as
// bytes, and checks them against a plain reference decoder and each other:
// the decoder's answer is the reference's, encoding then decoding gives the
// bytes back, and the encoded text is one line of whole groups.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "OtterApi/internal/OtterBase64.h"
#include "platform/core/Data.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

// One character at a time: skip what is not in the alphabet, decode the kept
// characters in groups of four, cut by the last group's padding.
std::optional<platform::Data> referenceDecode(std::string_view text) {
    std::string kept;
    for (unsigned char c : text)
        if (sextet(c) >= 0) kept += static_cast<char>(c);
    if (kept.empty() || kept.size() % 4 != 0) return std::nullopt;
    platform::Data out;
    for (size_t i = 0; i < kept.size(); i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) group = group << 6 | uint32_t(sextet(static_cast<unsigned char>(kept[i + k])));
        out.push_back(uint8_t(group >> 16));
        out.push_back(uint8_t(group >> 8));
        out.push_back(uint8_t(group));
    }
    if (kept[kept.size() - 2] == '=')
        out.resize(out.size() - 2);
    else if (kept.back() == '=')
        out.resize(out.size() - 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(otter::OtterBase64Decode(text) == referenceDecode(text));

    const auto encoded = otter::OtterBase64Encode(std::span(data, size));
    check(encoded.has_value());
    check(encoded->size() == (size + 2) / 3 * 4);
    check(encoded->find('\n') == std::string::npos);
    if (size == 0) {
        check(encoded->empty());
    } else {
        const auto decoded = otter::OtterBase64Decode(*encoded);
        check(decoded && *decoded == platform::Data(data, data + size));
    }
    return 0;
}

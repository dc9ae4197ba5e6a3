// HRDataFromHexString against a reference written from its definition: the
// text upper-cased (ASCII), spaces removed, then pairs of 0-9 / A-F, high
// digit first; an odd count or any other character gives nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/internal/CumuloStorage.h"

namespace {

std::optional<platform::Data> reference(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    if (digits.size() % 2) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    platform::Data bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int high = value(digits[i]), low = value(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (otter::HRDataFromHexString(text) != reference(text)) __builtin_trap();
    return 0;
}

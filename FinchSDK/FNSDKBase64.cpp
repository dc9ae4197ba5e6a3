#include "FinchSDK/FNSDKBase64.h"

#include <array>

#include "platform/core/Text.h"

namespace finch {

namespace {

// The six bits of each alphabet character; -1 for every other byte ("="
// included), which the decoder skips.
constexpr std::array<int8_t, 256> kSextets = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[uint8_t(alphabet[i])] = int8_t(i);
    return table;
}();

}  // namespace

std::string FNSDKBase64Encode(std::span<const uint8_t> bytes, bool separateLines) {
    return platform::base64Encode(bytes, separateLines ? platform::Base64LineLength::Length64
                                                       : platform::Base64LineLength::None);
}

platform::Data FNSDKBase64Decode(std::string_view characters) {
    platform::Data out;
    out.reserve(characters.size() / 4 * 3 + 2);
    uint32_t group = 0;  // the sextets of the group so far, the latest lowest
    size_t kept = 0;     // how many the group holds
    for (char c : characters) {
        const int sextet = kSextets[uint8_t(c)];
        if (sextet < 0) continue;
        group = group << 6 | uint32_t(sextet);
        if (++kept == 4) {
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = 0;
            kept = 0;
        }
    }
    // A short last group: 12 bits hold one byte, 18 bits two.
    if (kept == 2) {
        out.push_back(uint8_t(group >> 4));
    } else if (kept == 3) {
        out.push_back(uint8_t(group >> 10));
        out.push_back(uint8_t(group >> 2));
    }
    return out;
}

std::string fnsdk_base64EncodedString(const platform::Data& data) { return FNSDKBase64Encode(data, true); }

platform::Data fnsdk_dataFromBase64String(std::string_view aString) { return FNSDKBase64Decode(aString); }

}  // namespace finch

#include "OtterApi/internal/OtterBase64.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace otter {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: a group of three bytes is two
// look-ups.
using CharPair = std::array<char, 2>;
constexpr auto kPairs = [] {
    std::array<CharPair, 4096> pairs{};
    for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return pairs;
}();

// Decoding: the value of each byte, already shifted to its place in a group
// of four (table i for the i-th character). An alphabet character gives its
// six bits, "=" gives six zero bits, and every other byte the flag kSkip,
// which no group of kept characters can set.
constexpr uint32_t kSkip = 1u << 24;
using ShiftedValues = std::array<uint32_t, 256>;
constexpr ShiftedValues shiftedValues(unsigned shift) {
    ShiftedValues table{};
    for (auto& entry : table) entry = kSkip;
    for (size_t v = 0; v < kAlphabet.size(); ++v) table[uint8_t(kAlphabet[v])] = uint32_t(v) << shift;
    table[uint8_t('=')] = 0;
    return table;
}
constexpr ShiftedValues kValue0 = shiftedValues(18);
constexpr ShiftedValues kValue1 = shiftedValues(12);
constexpr ShiftedValues kValue2 = shiftedValues(6);
constexpr ShiftedValues kValue3 = shiftedValues(0);

bool kept(char c) { return !(kValue3[uint8_t(c)] & kSkip); }

uint8_t* writeGroup(uint8_t* out, uint32_t group) {
    out[0] = uint8_t(group >> 16);
    out[1] = uint8_t(group >> 8);
    out[2] = uint8_t(group);
    return out + 3;
}

}  // namespace

std::optional<std::string> OtterBase64Encode(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    // Four characters for every three bytes begun.
    if (n / 3 >= std::numeric_limits<size_t>::max() / 4 - 1) return std::nullopt;
    std::string text;
    try {
        text.resize((n + 2) / 3 * 4);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }

    const uint8_t* in = bytes.data();
    char* out = text.data();
    const uint8_t* const wholeEnd = in + n / 3 * 3;
    for (; in != wholeEnd; in += 3, out += 4) {
        const uint32_t group = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
        std::memcpy(out, kPairs[group >> 12].data(), 2);
        std::memcpy(out + 2, kPairs[group & 0xFFF].data(), 2);
    }
    switch (n % 3) {
        case 1: {
            const uint32_t group = uint32_t(in[0]) << 16;
            std::memcpy(out, kPairs[group >> 12].data(), 2);
            out[2] = out[3] = '=';
            break;
        }
        case 2: {
            const uint32_t group = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8;
            std::memcpy(out, kPairs[group >> 12].data(), 2);
            out[2] = kAlphabet[(group >> 6) & 63];
            out[3] = '=';
            break;
        }
        default:
            break;
    }
    return text;
}

std::optional<platform::Data> OtterBase64Decode(std::string_view text) {
    // One pass that counts as it decodes: the buffer is sized for the text
    // without skipped bytes (the common case) and cut to the decoded length
    // at the end, so it is allocated once.
    platform::Data bytes;
    try {
        bytes.resize(text.size() / 4 * 3);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }

    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = in + text.size();
    uint8_t* out = bytes.data();
    size_t groups = 0;
    for (;;) {
        // Whole groups of four kept characters, as long as no byte is skipped.
        for (; end - in >= 4; in += 4) {
            const uint32_t group = kValue0[in[0]] | kValue1[in[1]] | kValue2[in[2]] | kValue3[in[3]];
            if (group & kSkip) break;
            out = writeGroup(out, group);
            ++groups;
        }
        // One group gathered past skipped bytes, then the fast loop again.
        uint32_t group = 0;
        int count = 0;
        while (in != end && count < 4) {
            const uint32_t value = kValue3[*in++];
            if (value & kSkip) continue;
            group = group << 6 | value;
            ++count;
        }
        if (count == 4) {
            out = writeGroup(out, group);
            ++groups;
            continue;
        }
        if (count != 0) return std::nullopt;  // the kept characters are not a multiple of four
        break;
    }
    if (groups == 0) return std::nullopt;

    // The last group is the last four kept characters.
    char last[4];
    int found = 0;
    for (size_t i = text.size(); i > 0 && found < 4; --i)
        if (kept(text[i - 1])) last[3 - found++] = text[i - 1];
    size_t length = groups * 3;
    if (last[2] == '=')
        length -= 2;
    else if (last[3] == '=')
        length -= 1;
    bytes.resize(length);
    return bytes;
}

}  // namespace otter

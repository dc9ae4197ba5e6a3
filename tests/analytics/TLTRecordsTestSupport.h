// Helpers of the wire records' tests: byte tables written by hand from the
// binary protocol's layout, and their hex text for failure messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "analytics/records/TLTRecords.h"
#include "platform/core/Data.h"

namespace tltest {

// Bytes from a table of parts: single bytes, and texts that stand for their
// length (4 bytes, big-endian) followed by their bytes.
struct Part {
    Part(int byte) : bytes{static_cast<uint8_t>(byte)} {}
    Part(const char* text) {
        const std::string s(text);
        const auto n = static_cast<uint32_t>(s.size());
        bytes = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    std::vector<uint8_t> bytes;
};

inline platform::Data wire(std::initializer_list<Part> parts) {
    platform::Data out;
    for (const Part& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

inline std::string hex(const platform::Data& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace tltest

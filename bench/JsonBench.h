// What the JSON benchmarks share beside bench/Random.h and
// bench/CountedLoop.h: long texts with escapes, and counting the values of a
// nlohmann-json tree (what every side must count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/CountedLoop.h"
#include "bench/Random.h"

namespace bench {

// A long text of about `bytes` bytes (and a word more) with JSON escapes and
// raw non-ASCII: half of its pieces words from `prose`, three in ten escapes
// drawn from `escapes`, the rest raw UTF-8 characters.
template <size_t N, class Prose>
std::string escapedText(Random& random, size_t bytes, const char* const (&escapes)[N], Prose&& prose) {
    static const char* const kRaw[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\x94"};
    std::string out;
    while (out.size() < bytes) {
        const uint64_t kind = random.below(10);
        if (kind < 5) {
            out += prose(random, 6);
        } else if (kind < 8) {
            out += random.pick(escapes);
        } else {
            out += random.pick(kRaw);
        }
        out += ' ';
    }
    return out;
}

// The values of a nlohmann-json tree: every value, the root included; keys
// are not values.
inline size_t countValues(const nlohmann::json& v) {
    size_t n = 1;
    if (v.is_structured())
        for (const auto& item : v) n += countValues(item);
    return n;
}

}  // namespace bench

// JSON reading and writing between bytes and platform::Value, with the
// platform's options, number kinds and error reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

struct JSONReadingOptions {
    // Arrays and dictionaries come back marked as mutable containers
    // (Value::isMutableContainer).
    bool mutableContainers = false;
    // Accepted for compatibility; strings need no mark.
    bool mutableLeaves = false;
    // A top-level value that is not an array or a dictionary is accepted.
    bool allowFragments = false;

    // The option bits as the platform numbers them (1, 2, 4); unknown bits
    // are ignored.
    static JSONReadingOptions fromRawValue(uint64_t bits);
    uint64_t rawValue() const;
};

struct JSONWritingOptions {
    // Line breaks, two-space indentation and " : " between key and value.
    bool prettyPrinted = false;
    // Dictionary keys in ascending order of their UTF-16 units.
    bool sortedKeys = false;
    // A top-level value that is not an array or a dictionary may be written.
    bool fragmentsAllowed = false;
    // "/" is written as it is instead of "\/".
    bool withoutEscapingSlashes = false;

    // The option bits as the platform numbers them (1, 2, 4, 8); unknown bits
    // are ignored.
    static JSONWritingOptions fromRawValue(uint64_t bits);
    uint64_t rawValue() const;
};

class JSON {
public:
    // Arrays and dictionaries nested deeper than this are refused, when
    // reading and when writing.
    static constexpr size_t kMaxNestingDepth = 512;

    // Parses JSON text: UTF-8 (an initial byte-order mark is skipped), or
    // UTF-16/UTF-32 told by a byte-order mark or by the zero bytes of the
    // first characters. Numbers keep their kind: true/false are Boolean,
    // integers Integer (UnsignedInteger above INT64_MAX), anything with a
    // fraction or exponent, and integers too large for 64 bits, Real. A
    // repeated dictionary key keeps its last value. Malformed text gives
    // nullopt and a foundation-domain error (PropertyListReadCorrupt) whose
    // failure reason says where, with the byte offset under kErrorOffsetKey
    // (counted in the UTF-8 text for UTF-16/32 input).
    static std::optional<Value> read(const Data& bytes, JSONReadingOptions options = {}, Error* error = nullptr);
    static std::optional<Value> read(std::string_view text, JSONReadingOptions options = {}, Error* error = nullptr);

    // Writes UTF-8 JSON text. Values JSON cannot hold (data, dates, UIDs,
    // non-finite reals, strings that are not UTF-8), a top-level value that is
    // not an array or a dictionary without fragmentsAllowed, and nesting
    // deeper than kMaxNestingDepth give nullopt and a foundation-domain error
    // (PropertyListWriteInvalid). Reals are written in the shortest form that
    // reads back to the same number ("1" for 1.0).
    static std::optional<Data> write(const Value& value, JSONWritingOptions options = {}, Error* error = nullptr);

    // Whether write() would accept the value without fragmentsAllowed.
    static bool isValidJSONObject(const Value& value);
};

}  // namespace platform

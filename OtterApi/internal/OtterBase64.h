// The messaging half's own Base64: the standard alphabet
// "A-Za-z0-9+/" with "=" padding, written as one line. Every Base64 value of
// the Otter URLs rests on these two routines (through OtterOpenApiUtility).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace otter {

// The Base64 text of the bytes, padded with "=" to whole groups of four,
// never broken into lines; empty input gives an empty text. Nothing only when
// memory for the text cannot be had.
std::optional<std::string> OtterBase64Encode(std::span<const uint8_t> bytes);

// The bytes of a Base64 text. Every byte outside the alphabet and "=" (blanks,
// line breaks, "%", non-ASCII bytes ...) is skipped wherever it stands. The
// characters kept ("=" included) are decoded four at a time into three bytes,
// an "=" counting as six zero bits wherever it stands; the length is then cut
// by the last group: by two when its third character is "=", else by one when
// its fourth is. Nothing when no character is kept or their number is not a
// multiple of four (or memory cannot be had).
std::optional<platform::Data> OtterBase64Decode(std::string_view text);

}  // namespace otter

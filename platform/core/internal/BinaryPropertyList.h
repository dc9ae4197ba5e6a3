// The binary property-list reader under PropertyList (used by it, its tests
// and its fuzz harness only).
//
// Reading takes two passes over the bytes and builds nothing in between.
//
// The check walks every object reachable from the top one, without
// recursion, and refuses what could hurt a reader: a trailer or offset table
// outside the data, references to no object, dictionary keys that are not
// strings or hold NUL characters, containers that contain themselves, nesting
// past kPropertyListMaxDepth, and files whose shared objects expand to more
// than a few nodes, or far more text and data, per input byte. It keeps 16
// bytes per object while it runs.
//
// The reader then builds the Value straight from the bytes, recursing no
// deeper than the check allowed. It reads each object as libplist does, so
// that both agree on every file libplist accepts (PropertyListTest and the
// binary fuzz harness compare them), and refuses what libplist refuses:
//   - null (0x00) and fill (0x0F) objects and ordered sets (0xB), anywhere;
//     unordered sets (0xC) read as arrays;
//   - UTF-16 strings of no characters; UIDs above 2^32 - 1 (a UID of n bytes
//     is its last min(n, 8) bytes);
//   - dates outside years 0 to 32767 (whole seconds toward zero), and dates
//     that are not a number (PropertyListReadCorrupt, "date is out of range").
// Integers of 16 bytes keep their low 64 bits and read as unsigned above
// INT64_MAX; 8-byte integers are signed. An ASCII string ends at its first
// NUL byte, and its bytes that are not UTF-8 become U+FFFD. In UTF-16 strings
// a high surrogate waits for the next low one (characters between them come
// out first), a second high surrogate drops both, and an unpaired one is
// dropped. In a dictionary a later duplicate key wins. Dates are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform::detail {

// A read error in the foundation domain (PropertyListReadCorrupt), with the
// byte offset when one is known.
Error propertyListReadError(const std::string& what, std::optional<size_t> offset = std::nullopt);

// Runs the check alone. Refusals give false and *error, saying where. When
// dates is given it gets the sorted dates of every object reached.
bool checkBinaryPropertyList(const uint8_t* data, size_t size, Error* error, std::vector<double>* dates = nullptr);

// The check, then the Value; nullopt and *error for refused input.
std::optional<Value> readBinaryPropertyList(const uint8_t* data, size_t size, Error* error);

// The same bytes through the check, libplist's parser and its tree (in
// PropertyList.cpp): what the reader is compared with.
std::optional<Value> readBinaryPropertyListWithLibplist(const Data& bytes, Error* error);

}  // namespace platform::detail

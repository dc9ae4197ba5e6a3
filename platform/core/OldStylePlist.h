// The old-style text property-list format, and the .strings table layout
// built on it.
//
//   value      := string | array | dictionary | data
//   string     := "quoted text" | unquoted run of [A-Za-z0-9_$+/:.-]
//   array      := ( value, value, ... )        trailing comma allowed
//   dictionary := { key = value; ... }          "key;" alone maps key to itself
//   data       := < hex digits, blanks between them allowed >
//   comments   := // to end of line, /* ... */
//
// Everything read is a string, an array, a dictionary or data: the format has
// no numbers, booleans or dates. In quoted strings: \Uxxxx (one to four hex
// digits) is a UTF-16 code unit, and a high and low surrogate written in turn
// join; a lone surrogate becomes U+FFFD. \ooo (one to three octal digits) is
// a character of the legacy 8-bit set: below 0x80 ASCII, above it read here as
// Latin-1, and a value above 0xFF keeps its low eight bits. \a \b \f \n \r \t
// \v are the C control characters, and a backslash before any other character
// gives that character.
//
// The text is UTF-8, or UTF-16 when it starts with a byte-order mark (either
// byte order); a UTF-8 byte-order mark is skipped.
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

// Containers nested deeper than this are refused as corrupt.
inline constexpr int kOldStylePlistMaxDepth = 512;

// One value, followed only by blanks and comments. A text that reads as
// dictionary content without braces ("a" = "b"; ...) is taken as that
// dictionary, as in a .strings file. Errors: kFoundationErrorDomain,
// FoundationError::PropertyListReadCorrupt, what went wrong and its line in
// the localized description, and the byte offset under kErrorOffsetKey (in
// the UTF-8 text, after conversion when the input was UTF-16).
std::optional<Value> parseOldStylePropertyList(std::string_view text, Error* error = nullptr);

// A .strings table: `"key" = "value";` entries (values may be any old-style
// value) with comments, no outer braces. An empty text gives an empty table;
// a text wrapped in braces is read as well.
std::optional<Value::Dictionary> parseStringsFile(std::string_view text, Error* error = nullptr);

}  // namespace platform

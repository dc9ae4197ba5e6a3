// Text helpers. The platform's strings are sequences of UTF-16 code units; ours
// are std::string holding UTF-8. Wherever a length, an index or a range is
// counted as the platform counts it, use the utf16* functions here, never
// size(). Also: character sets, trimming and splitting, percent escaping,
// base64 and hexadecimal text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/Data.h"

namespace platform {

// ---------------------------------------------------------------------------
// Character sets
// ---------------------------------------------------------------------------

// A set of Unicode code points.
class CharacterSet {
public:
    CharacterSet() = default;  // empty
    // The characters (code points) of a UTF-8 text; invalid bytes are skipped.
    explicit CharacterSet(std::string_view characters);
    // Every code point from first to last, inclusive.
    static CharacterSet range(char32_t first, char32_t last);
    // The union of inclusive ranges, in any order.
    static CharacterSet fromRanges(std::vector<std::pair<char32_t, char32_t>> ranges);

    // The characters allowed unescaped in each part of a URL:
    //   user, password: unreserved + "!$&'()*+,;="
    //   host:           unreserved + "!$&'()*+,;=" + ":[]"
    //   path:           unreserved + "!$&'()*+,=" + ":@/"    (no ";")
    //   query, fragment: unreserved + "!$&'()*+,;=" + ":@/?"
    // where unreserved is ASCII letters, digits and "-._~".
    static const CharacterSet& URLUserAllowed();
    static const CharacterSet& URLPasswordAllowed();
    static const CharacterSet& URLHostAllowed();
    static const CharacterSet& URLPathAllowed();
    static const CharacterSet& URLQueryAllowed();
    static const CharacterSet& URLFragmentAllowed();
    // Letters, marks and digits of all scripts (Unicode categories L*, M*, N*).
    static const CharacterSet& alphanumerics();
    static const CharacterSet& decimalDigits();  // ASCII "0"-"9"
    // Tab and the space separators (Zs).
    static const CharacterSet& whitespace();
    // Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029.
    static const CharacterSet& newlines();
    static const CharacterSet& whitespaceAndNewlines();

    bool contains(char32_t codePoint) const;
    // A single byte of UTF-8 text: ASCII bytes by their character; bytes of
    // multi-byte sequences (0x80 and above) are never members.
    bool contains(char byte) const;
    bool contains(unsigned char byte) const { return contains(char(byte)); }
    // Other integers are code points (negative ones are never members).
    template <std::integral T>
        requires(!std::same_as<T, char> && !std::same_as<T, unsigned char> && !std::same_as<T, char32_t> &&
                 !std::same_as<T, bool>)
    bool contains(T codePoint) const {
        if constexpr (std::is_signed_v<T>)
            if (codePoint < 0) return false;
        return uint64_t(codePoint) <= 0x10FFFF && contains(char32_t(codePoint));
    }

    CharacterSet inverted() const;
    CharacterSet unionWith(const CharacterSet& other) const;
    CharacterSet intersectionWith(const CharacterSet& other) const;
    CharacterSet subtracting(const CharacterSet& other) const;
    CharacterSet addingCharacters(std::string_view characters) const;
    CharacterSet removingCharacters(std::string_view characters) const;

    void addCharacters(std::string_view characters);
    void removeCharacters(std::string_view characters);
    void formUnion(const CharacterSet& other);
    void invert();

    bool isEmpty() const { return ranges_.empty(); }
    bool operator==(const CharacterSet& other) const { return ranges_ == other.ranges_; }

private:
    explicit CharacterSet(std::vector<std::pair<char32_t, char32_t>> ranges);
    void normalize();
    void updateASCII();

    // Sorted, disjoint, non-adjacent inclusive ranges.
    std::vector<std::pair<char32_t, char32_t>> ranges_;
    uint64_t ascii_[2] = {0, 0};  // membership of 0x00-0x7F, for speed
};

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16
// ---------------------------------------------------------------------------

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s);
// The text with each ill-formed sequence replaced by U+FFFD.
std::string validUTF8(std::string_view s);

// Ill-formed UTF-8 becomes U+FFFD.
std::u16string toUTF16(std::string_view s);
// Lone surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view s);
// The length the platform reports: UTF-16 code units (as after toUTF16).
size_t utf16Length(std::string_view s);

// Substrings by UTF-16 index and length. Out-of-range positions are clamped
// (the platform raises there). A cut through a surrogate pair leaves a lone
// surrogate, which comes out as U+FFFD.
std::string utf16Substring(std::string_view s, size_t start, size_t length);
std::string utf16SubstringFrom(std::string_view s, size_t start);  // substringFromIndex
std::string utf16SubstringTo(std::string_view s, size_t end);      // substringToIndex
// The UTF-16 code unit at an index (characterAtIndex); nullopt past the end.
std::optional<char16_t> utf16CharacterAt(std::string_view s, size_t index);
// The byte offset in s where the UTF-16 index falls (clamped to s.size()).
size_t utf8OffsetOfUTF16Index(std::string_view s, size_t index);

// Decodes the code point at s[i] and advances i. An ill-formed sequence gives
// U+FFFD and advances by one byte; `valid` (when given) reports which.
char32_t decodeUTF8(std::string_view s, size_t& i, bool* valid = nullptr);
void appendUTF8(std::string& out, char32_t codePoint);

// ---------------------------------------------------------------------------
// Comparing, searching, case
// ---------------------------------------------------------------------------

// A range of UTF-16 code units, as the platform's string searches answer.
struct Range {
    size_t location = 0;
    size_t length = 0;
    bool found() const;
    bool operator==(const Range&) const = default;
};
// The location of a range that was not found.
inline constexpr size_t kNotFound = size_t(INT64_MAX);

// Options of rangeOfString (they combine with |).
namespace SearchOption {
inline constexpr unsigned CaseInsensitive = 1;  // ASCII case folding
inline constexpr unsigned Backwards = 4;        // the last occurrence
inline constexpr unsigned Anchored = 8;         // only at the start (or end, with Backwards)
}  // namespace SearchOption

// Comparison of UTF-8 texts, byte by byte, with ASCII letters folded to lower
// case: negative, zero or positive.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// As the platform answers them, an empty prefix, suffix or search text is
// never found: hasPrefix("abc", "") is false, rangeOfString(s, "") is not found.
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
bool containsIgnoringCase(std::string_view s, std::string_view needle);
// The first (or, with Backwards, last) occurrence, in UTF-16 units;
// {kNotFound, 0} when there is none.
Range rangeOfString(std::string_view s, std::string_view needle, unsigned options = 0);
// The first character of the set, in UTF-16 units.
Range rangeOfCharacterFromSet(std::string_view s, const CharacterSet& set, unsigned options = 0);

// ASCII case mapping; other characters stay as they are.
std::string lowercase(std::string_view s);
std::string uppercase(std::string_view s);

// ---------------------------------------------------------------------------
// Trimming, splitting, replacing
// ---------------------------------------------------------------------------

// The text without leading and trailing characters of the set (invalid
// bytes are kept); trimView gives it as a view into s.
std::string trim(std::string_view s, const CharacterSet& set);
std::string_view trimView(std::string_view s, const CharacterSet& set);
std::string trimWhitespace(std::string_view s);
std::string trimWhitespaceAndNewlines(std::string_view s);

// componentsSeparatedByString: every piece between separators, empty pieces
// kept; an empty text gives one empty piece; an empty separator gives the
// whole text.
std::vector<std::string> split(std::string_view s, std::string_view separator);
// componentsSeparatedByCharactersInSet: split at every character of the set.
std::vector<std::string> splitByCharacters(std::string_view s, const CharacterSet& separators);
// componentsJoinedByString.
std::string join(const std::vector<std::string>& components, std::string_view separator);
// stringByReplacingOccurrencesOfString: non-overlapping occurrences, scanned
// from the start; an empty target leaves the text as it is.
std::string replaceAll(std::string_view s, std::string_view target, std::string_view replacement);

// ---------------------------------------------------------------------------
// Percent escaping
// ---------------------------------------------------------------------------

// Escapes every UTF-8 byte of each character that is not in `allowed` as "%XX"
// (upper-case hex). Ill-formed bytes are always escaped.
std::string percentEncode(std::string_view s, const CharacterSet& allowed);
// Decodes every "%XX"; nullopt when a "%" is not followed by two hex digits,
// when the decoded bytes are not valid UTF-8, or when the text itself is not.
std::optional<std::string> percentDecode(std::string_view s);

// The legacy URL escaping. Characters legal in a URL (RFC 2396: ASCII letters,
// digits, "-_.!~*'()" and ";/?:@&=+$,") stay as they are, except those in
// `legalURLCharactersToBeEscaped`; every other character is escaped as the
// "%XX" of its UTF-8 bytes, except those in `charactersToLeaveUnescaped`.
// nullopt when the text is not valid UTF-8.
std::optional<std::string> percentEscape(std::string_view s, std::string_view charactersToLeaveUnescaped = {},
                                         std::string_view legalURLCharactersToBeEscaped = {});
// A name or file name for the quoted text of a header parameter (a form
// part's "Content-Disposition"): '"' would end the quotes and CR or LF the
// header line, so they are written as %22, %0D and %0A; every other byte
// stays as it is.
std::string quotedHeaderParameterText(std::string_view s);
// The inside of a JavaScript string literal (either quote) whose value is
// exactly `s`: the backslash, both quotes, CR, LF and tab as their escapes,
// the other control characters (NUL included) and DEL as "\xHH", "<" as
// "\x3C" (so "</script>" cannot end an inline script) and U+2028, U+2029 as
// "\u2028", "\u2029" (they end a line in a literal). Every other byte stays.
std::string javaScriptStringContent(std::string_view s);
// The set that makes percentEscape escape everything but ASCII letters,
// digits and "-._~" (the usual escaping of a URL query argument).
inline constexpr std::string_view kURLArgumentEscapes = "!*'();:@&=+$,/?%#[]";
// The legacy replacing of percent escapes: every "%XX" is decoded as UTF-8,
// except escapes of characters in `charactersToLeaveEscaped`, which stay as
// written. nullopt on a "%" not followed by two hex digits, or when the
// text or the decoded bytes are not valid UTF-8. "+" is not touched.
std::optional<std::string> percentUnescape(std::string_view s, std::string_view charactersToLeaveEscaped = {});

// ---------------------------------------------------------------------------
// Base64 and hexadecimal
// ---------------------------------------------------------------------------

enum class Base64LineLength {
    None,       // one line
    Length64,   // CRLF after every 64 characters
    Length76,   // CRLF after every 76 characters
};
// Standard alphabet with "=" padding; no line break after the last line.
std::string base64Encode(std::span<const uint8_t> bytes, Base64LineLength lines = Base64LineLength::None);
std::string base64Encode(std::string_view bytes, Base64LineLength lines = Base64LineLength::None);
// Strict decoding accepts only the alphabet and final padding, and needs the
// padded length (a multiple of four). With ignoreUnknownCharacters, every
// character outside the alphabet and "=" is skipped (line breaks, blanks).
std::optional<Data> base64Decode(std::string_view text, bool ignoreUnknownCharacters = false);

// Two hex digits per byte.
std::string hexEncode(std::span<const uint8_t> bytes, bool upperCase = false);
std::string hexEncode(std::string_view bytes, bool upperCase = false);
// Either case; nullopt on odd length or a character that isn't a hex digit.
std::optional<Data> hexDecode(std::string_view text);

}  // namespace platform

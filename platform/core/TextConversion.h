// Text in other string encodings, and transforms of text (transliteration),
// on ICU. Texts are UTF-8 std::string as everywhere; the encodings are named
// by the platform's string-encoding numbers, which callers store and archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace platform {

// The platform's string-encoding numbers that encodeText understands.
namespace StringEncoding {
inline constexpr uint64_t ASCII = 1;
inline constexpr uint64_t JapaneseEUC = 3;
inline constexpr uint64_t UTF8 = 4;
inline constexpr uint64_t ISOLatin1 = 5;
inline constexpr uint64_t ShiftJIS = 8;
inline constexpr uint64_t ISOLatin2 = 9;
// UTF-16 in the machine's byte order (little-endian), with a byte-order mark.
inline constexpr uint64_t Unicode = 10;
inline constexpr uint64_t WindowsCP1251 = 11;
inline constexpr uint64_t WindowsCP1252 = 12;
inline constexpr uint64_t WindowsCP1253 = 13;
inline constexpr uint64_t WindowsCP1254 = 14;
inline constexpr uint64_t WindowsCP1250 = 15;
inline constexpr uint64_t ISO2022JP = 21;
inline constexpr uint64_t MacOSRoman = 30;
inline constexpr uint64_t UTF16BigEndian = 0x90000100;
inline constexpr uint64_t UTF16LittleEndian = 0x94000100;
// UTF-32 in the machine's byte order (little-endian), with a byte-order mark.
inline constexpr uint64_t UTF32 = 0x8c000100;
inline constexpr uint64_t UTF32BigEndian = 0x98000100;
inline constexpr uint64_t UTF32LittleEndian = 0x9c000100;
inline constexpr uint64_t GBK = 0x80000631;
inline constexpr uint64_t GB18030 = 0x80000632;
inline constexpr uint64_t Big5 = 0x80000A03;
}  // namespace StringEncoding

// The text's bytes in the encoding. nullopt when a character cannot be
// represented in it (no lossy substitution) or the encoding number is not
// one of the above. Ill-formed UTF-8 input counts as U+FFFD.
std::optional<Data> encodeText(std::string_view text, uint64_t encoding);
// Whether every character of the text can be represented in the encoding.
bool canEncodeText(std::string_view text, uint64_t encoding);
// The bytes read as text in the encoding (UTF-8 out). nullopt when they are
// not valid in it or the encoding number is not one of the above. The
// encodings written with a byte-order mark read it (big-endian without one).
std::optional<std::string> decodeText(const Data& bytes, uint64_t encoding);
// The encoding of a character-set name as HTTP declares it ("utf-8",
// "ISO-8859-1", "gb2312" ...); nullopt for a name the platform cannot convert.
std::optional<uint64_t> stringEncodingForIANACharSetName(std::string_view name);

// The legacy URL escaping (percentEscape's rules) in any string encoding: a
// character is escaped exactly when percentEscape escapes it, as the "%XX"
// of its bytes in the encoding (without a byte-order mark). Ill-formed UTF-8
// counts as U+FFFD. nullopt when such a character has no bytes there.
std::optional<std::string> percentEscapeInEncoding(std::string_view text, std::string_view charactersToLeaveUnescaped,
                                                   std::string_view legalURLCharactersToBeEscaped, uint64_t encoding);

// The text run through an ICU transform, given by its identifier (a compound
// one too, such as "Any-Latin; Latin-ASCII; [:^ASCII:] Remove"). nullopt when
// the identifier names no transform.
std::optional<std::string> transformText(std::string_view text, std::string_view transform);

}  // namespace platform

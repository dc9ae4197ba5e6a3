/*
 * Converts between UTF-8 text and bytes in numbered string encodings, and runs ICU
 * transliterations. Both directions answer UTF-8 directly, look other numbers up in one table,
 * open an ICU converter for the call and pump the data through a fixed buffer until ICU stops
 * reporting overflow. Failure comes back as nullopt and partial output is dropped. The percent
 * escaping builds on the encoder, calling it once for each character that needs escaping. The
 * constant tables are the only state shared between calls.
 */
#include "platform/core/TextConversion.h"

#include <unicode/translit.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/core/Text.h"

namespace platform {
namespace {

struct EncodingName {
    uint64_t encoding;
    const char* converter;  // the ICU converter
    bool byteOrderMark;     // the platform writes a mark first
};

// The platform's numbers and the converters that write the same bytes.
constexpr EncodingName kEncodings[] = {
    {StringEncoding::ASCII, "US-ASCII", false},
    {StringEncoding::JapaneseEUC, "EUC-JP", false},
    {StringEncoding::ISOLatin1, "ISO-8859-1", false},
    {StringEncoding::ShiftJIS, "Shift_JIS", false},
    {StringEncoding::ISOLatin2, "ISO-8859-2", false},
    {StringEncoding::Unicode, "UTF-16LE", true},
    {StringEncoding::WindowsCP1251, "windows-1251", false},
    {StringEncoding::WindowsCP1252, "windows-1252", false},
    {StringEncoding::WindowsCP1253, "windows-1253", false},
    {StringEncoding::WindowsCP1254, "windows-1254", false},
    {StringEncoding::WindowsCP1250, "windows-1250", false},
    {StringEncoding::ISO2022JP, "ISO-2022-JP", false},
    {StringEncoding::MacOSRoman, "macintosh", false},
    {StringEncoding::UTF16BigEndian, "UTF-16BE", false},
    {StringEncoding::UTF16LittleEndian, "UTF-16LE", false},
    {StringEncoding::UTF32, "UTF-32LE", true},
    {StringEncoding::UTF32BigEndian, "UTF-32BE", false},
    {StringEncoding::UTF32LittleEndian, "UTF-32LE", false},
    {StringEncoding::GBK, "GBK", false},
    {StringEncoding::GB18030, "GB18030", false},
    {StringEncoding::Big5, "Big5", false},
};

// UTF-8 has no row in the table, so callers must handle it before this lookup; here it would give
// nullptr like an unknown number. The result points into the static table and is never freed.
const EncodingName* findEncoding(uint64_t encoding) {
    for (const EncodingName& e : kEncodings)
        if (e.encoding == encoding) return &e;
    return nullptr;
}

// Lets unique_ptr own a converter, so the early returns in encodeText and decodeText close it too.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::optional<Data> encodeText(std::string_view text, uint64_t encoding) {
    if (encoding == StringEncoding::UTF8) return dataFromString(validUTF8(text));
    const EncodingName* name = findEncoding(encoding);
    if (!name) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name->converter, &status));
    // U_FAILURE ignores ICU's warnings, so a converter opened with a mere warning is still used.
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // A character the encoding lacks fails the conversion instead of becoming
    // a substitute byte.
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;

    // Ill-formed input counts as U+FFFD, so it makes the whole call fail in an encoding without
    // that character, such as ISO-8859-1.
    const std::u16string units = toUTF16(text);
    const UChar* source = reinterpret_cast<const UChar*>(units.data());
    const UChar* sourceLimit = source + units.size();
    Data out;
    if (name->byteOrderMark) {
        // The mark in the converter's byte order: U+FEFF converted alone.
        const char16_t mark = 0xFEFF;
        // Room enough for either marked encoding: the mark is FF FE in UTF-16LE and FF FE 00 00 in
        // UTF-32LE. Empty text therefore still encodes to these bytes.
        char bom[8];
        UErrorCode markStatus = U_ZERO_ERROR;
        const int32_t n = ucnv_fromUChars(converter.get(), bom, sizeof bom, reinterpret_cast<const UChar*>(&mark), 1,
                                          &markStatus);
        if (U_FAILURE(markStatus)) return std::nullopt;
        out.insert(out.end(), bom, bom + n);
        // The mark was converted as a complete text of its own, so the converter goes back to its
        // initial state before the real text starts.
        ucnv_reset(converter.get());
    }
    char buffer[4096];
    // ICU advances source itself, while target is rewound and status cleared on each pass, since
    // ICU calls do nothing when entered with a failure status. 5000 ASCII characters leave as 4096
    // bytes with an overflow, then 904.
    for (;;) {
        char* target = buffer;
        status = U_ZERO_ERROR;
        ucnv_fromUnicode(converter.get(), &target, buffer + sizeof buffer, &source, sourceLimit, nullptr, true,
                         &status);
        out.insert(out.end(), buffer, target);
        // Overflow counts as a failure in ICU, so it must be tested before U_FAILURE. The bytes of
        // the full buffer were already appended above.
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) return std::nullopt;
        return out;
    }
}


std::optional<std::string> decodeText(const Data& bytes, uint64_t encoding) {
    const std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (encoding == StringEncoding::UTF8) {
        if (!isValidUTF8(in)) return std::nullopt;
        return std::string(in);
    }
    const EncodingName* name = findEncoding(encoding);
    if (!name) return std::nullopt;
    // The encodings written with a byte-order mark are read by the mark
    // (big-endian without one), and the mark is not part of the text.
    const char* converterName = name->converter;
    // The table's converters for these two are fixed to little-endian, which suits writing only.
    // ICU's unsuffixed converters choose the byte order from the mark.
    if (encoding == StringEncoding::Unicode) converterName = "UTF-16";
    if (encoding == StringEncoding::UTF32) converterName = "UTF-32";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(converterName, &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // An invalid or incomplete sequence fails the reading instead of becoming U+FFFD.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    const char* source = in.data();
    const char* sourceLimit = source + in.size();
    std::u16string units;
    UChar buffer[4096];
    // The same pump as in encodeText. The flush argument (true) tells ICU that no more input
    // follows, which is what turns a sequence cut off at the end into an error.
    for (;;) {
        UChar* target = buffer;
        status = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, buffer + std::size(buffer), &source, sourceLimit, nullptr, true,
                       &status);
        units.append(reinterpret_cast<const char16_t*>(buffer), size_t(target - buffer));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) return std::nullopt;
        break;
    }
    if (!units.empty() && units.front() == 0xFEFF && (encoding == StringEncoding::Unicode || encoding == StringEncoding::UTF32))
        units.erase(0, 1);
    // UTF-8 is made only once all units are collected, because a surrogate pair may be split
    // between two buffers.
    return fromUTF16(units);
}

std::optional<uint64_t> stringEncodingForIANACharSetName(std::string_view name) {
    namespace E = StringEncoding;
    // Keys must be lower case, since the name is lowercased and trimmed before the comparison: "
    // UTF-8 " matches "utf-8". Several names may share a number, as "gb2312" and "gbk" do.
    static const std::pair<const char*, uint64_t> table[] = {
        {"utf-8", E::UTF8},
        {"utf8", E::UTF8},
        {"us-ascii", E::ASCII},
        {"ascii", E::ASCII},
        {"iso-8859-1", E::ISOLatin1},
        {"latin1", E::ISOLatin1},
        {"iso-8859-2", E::ISOLatin2},
        {"utf-16", E::Unicode},
        {"utf-16be", E::UTF16BigEndian},
        {"utf-16le", E::UTF16LittleEndian},
        {"utf-32", E::UTF32},
        {"utf-32be", E::UTF32BigEndian},
        {"utf-32le", E::UTF32LittleEndian},
        {"shift_jis", E::ShiftJIS},
        {"euc-jp", E::JapaneseEUC},
        {"iso-2022-jp", E::ISO2022JP},
        {"windows-1250", E::WindowsCP1250},
        {"windows-1251", E::WindowsCP1251},
        {"windows-1252", E::WindowsCP1252},
        {"windows-1253", E::WindowsCP1253},
        {"windows-1254", E::WindowsCP1254},
        {"macintosh", E::MacOSRoman},
        {"gb2312", E::GBK},
        {"gbk", E::GBK},
        {"gb18030", E::GB18030},
        {"big5", E::Big5},
    };
    const std::string lower = lowercase(trimWhitespace(name));
    for (const auto& [n, encoding] : table)
        if (lower == n) return encoding;
    return std::nullopt;
}

// Does the full conversion and discards the bytes, so a caller that needs them should call
// encodeText once instead. An unknown encoding number gives false.
bool canEncodeText(std::string_view text, uint64_t encoding) { return encodeText(text, encoding).has_value(); }

std::optional<std::string> transformText(std::string_view text, std::string_view transform) {
    UErrorCode status = U_ZERO_ERROR;
    // Required by this createInstance overload; its details are not passed on, and a bad
    // identifier shows only as nullopt.
    UParseError parseError;
    std::unique_ptr<icu::Transliterator> transliterator(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8(icu::StringPiece(transform.data(), int32_t(transform.size()))), UTRANS_FORWARD,
        parseError, status));
    if (U_FAILURE(status) || !transliterator) return std::nullopt;
    // The repaired copy must outlive the StringPiece below, which only points into it. The
    // transliterator then rewrites s in place.
    const std::string valid = validUTF8(text);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), int32_t(valid.size())));
    transliterator->transliterate(s);
    std::string out;
    s.toUTF8String(out);
    return out;
}

namespace {

// Each character's bytes in an encoding, without the byte-order mark that
// encoding a whole text in it would start with.
uint64_t characterEncoding(uint64_t encoding) {
    // Without this mapping each escaped character would carry its own mark: "é" would become
    // "%FF%FE%E9%00" instead of "%E9%00".
    if (encoding == StringEncoding::Unicode) return StringEncoding::UTF16LittleEndian;
    if (encoding == StringEncoding::UTF32) return StringEncoding::UTF32LittleEndian;
    return encoding;
}

}  // namespace

std::optional<std::string> percentEscapeInEncoding(std::string_view text, std::string_view leave,
                                                   std::string_view escape, uint64_t stringEncoding) {
    const std::string valid = validUTF8(text);
    if (stringEncoding == StringEncoding::UTF8) return percentEscape(valid, leave, escape);
    const uint64_t encoding = characterEncoding(stringEncoding);
    std::string out;
    // decodeUTF8 moves i past one character, so character spans that character's UTF-8 bytes, from
    // one to four of them.
    for (size_t i = 0; i < valid.size();) {
        const size_t at = i;
        decodeUTF8(valid, i);
        const std::string_view character(valid.data() + at, i - at);
        // percentEscape itself decides, one character at a time, so its rules are not duplicated
        // here. Output equal to the input means the character stays; otherwise its UTF-8 escapes
        // are discarded and rebuilt from the target encoding's bytes.
        auto kept = percentEscape(character, leave, escape);
        if (kept && *kept == character) {
            out += character;
            continue;
        }
        auto bytes = encodeText(character, encoding);
        if (!bytes) return std::nullopt;
        // In ISO-8859-1 "é" is the byte E9: the high half 14 picks 'E' and the low half 9 picks
        // '9', giving "%E9".
        for (uint8_t b : *bytes) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace platform

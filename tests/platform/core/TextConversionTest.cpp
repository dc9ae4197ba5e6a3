/*
 * Checks that text can be turned into the bytes of a chosen encoding and back, run through a
 * transliteration, and that an encoding can be found from a charset name. Most tests walk a table
 * in which std::nullopt means the call must refuse rather than substitute a character. Fixed bytes
 * and a round trip are both used, because a mistake made the same way in each direction would pass
 * the round trip alone.
 */
#include "platform/core/TextConversion.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Each value is cut to its low eight bits, so entries must lie between 0 and 255 to come out
// unchanged.
Data encodedBytes(std::initializer_list<int> values) {
    Data d;
    for (int v : values) d.push_back(uint8_t(v));
    return d;
}

}  // namespace

TEST(TextConversion, EncodesInThePlatformsEncodings) {
    struct Case {
        const char* name;
        std::string text;
        uint64_t encoding;
        std::optional<Data> expected;
    };
    const Case cases[] = {
        {"utf8", "caf\u00e9", StringEncoding::UTF8, encodedBytes({'c', 'a', 'f', 0xC3, 0xA9})},
        {"ascii", "abc", StringEncoding::ASCII, encodedBytes({'a', 'b', 'c'})},
        {"ascii refuses e-acute", "caf\u00e9", StringEncoding::ASCII, std::nullopt},
        {"latin1", "caf\u00e9", StringEncoding::ISOLatin1, encodedBytes({'c', 'a', 'f', 0xE9})},
        {"latin1 refuses Chinese", "\u4e2d", StringEncoding::ISOLatin1, std::nullopt},
        {"unicode has a little-endian mark", "A", StringEncoding::Unicode, encodedBytes({0xFF, 0xFE, 'A', 0})},
        {"utf16 big endian", "A\u4e2d", StringEncoding::UTF16BigEndian, encodedBytes({0, 'A', 0x4E, 0x2D})},
        {"utf32 has a mark", "A", StringEncoding::UTF32, encodedBytes({0xFF, 0xFE, 0, 0, 'A', 0, 0, 0})},
        {"gb18030", "\u4e2d", StringEncoding::GB18030, encodedBytes({0xD6, 0xD0})},
        {"shift-jis", "\u3042", StringEncoding::ShiftJIS, encodedBytes({0x82, 0xA0})},
        {"unknown encoding", "abc", 0x12345, std::nullopt},
        {"empty text", "", StringEncoding::ISOLatin1, Data{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeText(c.text, c.encoding), c.expected);
        // The yes-or-no answer must agree with the real conversion on each row. Empty text counts
        // as encodable, since its expected value is an empty Data and not std::nullopt.
        EXPECT_EQ(canEncodeText(c.text, c.encoding), c.expected.has_value());
    }
}

TEST(TextConversion, LongTextIsConvertedWhole) {
    // More than one conversion buffer's worth.
    const std::string text(10000, 'x');
    // ISOLatin1 gives one byte per character, so 10000 + 1 characters make 10001 bytes. The
    // accented letter comes last to show that the tail was converted too.
    auto out = encodeText(text + "\u00e9", StringEncoding::ISOLatin1);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 10001u);
    EXPECT_EQ(out->back(), 0xE9);
}

TEST(TextConversion, TransformsToASCII) {
    // The steps run in order: romanise, drop accents, then delete what is still not ASCII. The
    // Chinese row passes through accented pinyin before it becomes "zhong wen".
    const std::string toASCII = "Any-Latin; Latin-ASCII; [:^ASCII:] Remove";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Tovaran/1.0", "Tovaran/1.0"},
        {"Caf\u00e9 M\u00fcller", "Cafe Muller"},
        {"\u4e2d\u6587", "zhong wen"},
        {"\u041c\u0438\u0440", "Mir"},
        {"a\U0001F600b", "ab"},  // no Latin form: removed
    };
    for (const Case& c : cases) {
        auto out = transformText(c.text, toASCII);
        ASSERT_TRUE(out) << c.text;
        EXPECT_EQ(*out, c.expected) << c.text;
    }
    EXPECT_EQ(transformText("abc", "No-Such-Transform"), std::nullopt);
}

TEST(TextConversion, DecodesWhatItEncodesAndRefusesInvalidBytes) {
    const std::string text = "Grüße, 你好";
    for (uint64_t encoding : {StringEncoding::UTF8, StringEncoding::Unicode, StringEncoding::UTF16BigEndian,
                              StringEncoding::UTF16LittleEndian, StringEncoding::UTF32, StringEncoding::GB18030}) {
        // Unicode and UTF32 output starts with a byte-order mark, which decoding must swallow or
        // the text would come back one character longer.
        auto bytes = encodeText(text, encoding);
        ASSERT_TRUE(bytes) << encoding;
        EXPECT_EQ(decodeText(*bytes, encoding), text) << encoding;
    }
    EXPECT_EQ(decodeText(Data{0x47, 0x72, 0xFC}, StringEncoding::ISOLatin1), "Grü");
    EXPECT_EQ(decodeText(Data{0xFE, 0xFF, 0x00, 0x41}, StringEncoding::Unicode), "A") << "a big-endian mark is read";
    EXPECT_EQ(decodeText(Data{0x00, 0x41}, StringEncoding::Unicode), "A") << "no mark: big-endian";
    // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it.
    EXPECT_EQ(decodeText(Data{0xC3, 0x28}, StringEncoding::UTF8), std::nullopt);
    EXPECT_EQ(decodeText(Data{0x80}, StringEncoding::ASCII), std::nullopt);
    EXPECT_EQ(decodeText(Data{0x41}, 9999), std::nullopt);
}

TEST(TextConversion, CharacterSetNamesAsHTTPDeclaresThem) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"utf-8", StringEncoding::UTF8},        {"UTF-8", StringEncoding::UTF8},
        {" iso-8859-1 ", StringEncoding::ISOLatin1}, {"gb2312", StringEncoding::GBK},
        {"Shift_JIS", StringEncoding::ShiftJIS}, {"no-such-charset", std::nullopt},
        {"", std::nullopt},
    };
    // Case and surrounding blanks are ignored, and "gb2312" resolves to the wider GBK.
    for (const auto& [name, encoding] : cases) EXPECT_EQ(stringEncodingForIANACharSetName(name), encoding) << name;
}

/*
 * Checks the text, digest, dictionary, logging, application, image and JSON helpers of TLANUtil
 * and TLANUtils against fixed expected results. Most tests walk a table of rows, each holding an
 * input and its expected answer, and where both classes offer the same helper the same row goes
 * through both. Helpers that print are run under a capture of standard output, and JSON failures
 * are read back through a log sink. Some helpers depend on process-wide state, namely the clock,
 * the log switch and prefix, and the current sandbox, device and application. Two fixtures install
 * that state before a test and reset it afterwards, so that no test sees what another one set.
 */
#include "analytics/internal/TLANUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "analytics/internal/TLANUtils.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/ui/View.h"
#include "tests/support/TestSupport.h"

using analytics::TLANUtil;
using analytics::TLANUtils;
using platform::Value;

namespace {

// 'h', U+00E9, "llo": six UTF-8 bytes, five characters.
constexpr const char* kAccented = "h\xc3\xa9llo";
// Three characters of two bytes each.
constexpr const char* kThreeTwoByte = "\xc3\xa9\xc3\xa9\xc3\xa9";
// "中文标题": four characters of three bytes each.
constexpr const char* kChinese = "\xe4\xb8\xad\xe6\x96\x87\xe6\xa0\x87\xe9\xa2\x98";
// 'a', U+1F600 (four bytes, two UTF-16 units), 'b'.
constexpr const char* kEmoji = "a\xf0\x9f\x98\x80" "b";

// Runs the function and answers what it wrote to standard output.
template <class F>
std::string printed(F&& f) {
    // The capture takes whatever reaches standard output until it is read back. Google Test allows
    // one such capture at a time, so the function passed in must not call this helper itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// A null digest column leaves that algorithm out for the row. The two texts with leading zeros
// each serve one algorithm: the MD5 of one starts with 00 and the SHA-1 of the other with 000,
// digits that a number format without padding would drop.
TEST(TLANUtilTest, DigestsHaveTheirFullLength) {
    struct Case {
        std::string text;
        const char* md5;   // upper case
        const char* sha1;  // lower case
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Leading zeros stay.
        {"tally82", "00E7A724BDE9A15B04B90C83CA2D79FE", nullptr},
        {"tally124", nullptr, "0003dfd6e6b3f414721bad3b95add9d66b745f19"},
        {kAccented, "BE50E8478CF24FF3595BC7307FB91B50", "35b5ea45c5e41f78b46a937cc74d41dfea920890"},
        {kChinese, "3B070E5ADD0BEC40AF2327543C048A21", "c23804eb0d5138494e9d53618947e0d9d25e48dc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.md5) {
            EXPECT_EQ(TLANUtil::md5(c.text), c.md5);
            EXPECT_EQ(TLANUtils::md5Value(c.text), c.md5);
            auto bytes = TLANUtil::md5BytesWithString(c.text);
            // Both sides are lowered here, so this line compares the digest bytes and not the
            // letter case. The check on the data variant below leaves the helper's result as it is
            // and so also requires lower-case hex.
            EXPECT_EQ(platform::lowercase(TLANUtil::bytesToHexString(bytes.data(), int64_t(bytes.size()))),
                      platform::lowercase(c.md5));
            auto data = TLANUtil::md5DataWithData(platform::dataFromString(c.text));
            EXPECT_EQ(data.size(), 16u);
            EXPECT_EQ(TLANUtil::bytesToHexString(data.data(), int64_t(data.size())), platform::lowercase(c.md5));
        }
        if (c.sha1) {
            EXPECT_EQ(TLANUtil::sha1WithString(c.text), c.sha1);
            EXPECT_EQ(TLANUtil::sha1WithData(platform::dataFromString(c.text)), c.sha1);
        }
    }
}

// A text with non-ASCII characters has more UTF-8 bytes than characters; all
// of them are hashed.
TEST(TLANUtilTest, Sha1WithStringHashesEveryUTF8Byte) {
    EXPECT_EQ(TLANUtil::sha1WithString(kAccented), "35b5ea45c5e41f78b46a937cc74d41dfea920890");
    // The digest of the first five bytes only, which a count of characters gives.
    EXPECT_NE(TLANUtil::sha1WithString(kAccented), "7497a450d58341cf6fad70bcd95b210578eb777f");
    EXPECT_EQ(TLANUtil::sha1WithString(kChinese), "c23804eb0d5138494e9d53618947e0d9d25e48dc");
}

// The length of 7 is given because a string built from the bare literal would already end at the
// NUL. The expected value is the MD5 of "abc" from the digest table, so "def" does not enter the
// hash.
TEST(TLANUtilTest, Md5ValueStopsAtTheFirstNul) {
    EXPECT_EQ(TLANUtils::md5Value(std::string("abc\0def", 7)), "900150983CD24FB0D6963F7D28E17F72");
}

// Each byte gives two digits, so 0x0f has to come out as "0f" and not "f". A zero length, a
// negative length and a null pointer all answer an empty text; the null row has length 4 to show
// that the pointer is checked too.
TEST(TLANUtilTest, BytesToHexString) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    struct Case {
        const uint8_t* bytes;
        int64_t length;
        const char* hex;
    };
    const Case cases[] = {
        {bytes, 4, "000fa0ff"}, {bytes, 1, "00"}, {bytes, 0, ""}, {bytes, -1, ""}, {nullptr, 4, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TLANUtil::bytesToHexString(c.bytes, c.length), c.hex) << c.length;
}

// The limit counts UTF-8 bytes, and a character that does not fit whole is left out. Three
// two-byte characters cut to 5 keep two, because 2 + 2 = 4 fits and the third would need 6. The
// emoji text cut to 4 keeps just "a", since 1 + 4 = 5. A limit of zero leaves nothing, while a
// negative one means no cut.
TEST(TLANUtilTest, GetStringCutsToBytesWithoutSplittingACharacter) {
    struct Case {
        std::string text;
        int64_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {kThreeTwoByte, 5, "\xc3\xa9\xc3\xa9"},
        {kThreeTwoByte, 6, kThreeTwoByte},
        {kThreeTwoByte, 7, kThreeTwoByte},
        {kThreeTwoByte, 4, "\xc3\xa9\xc3\xa9"},
        {kThreeTwoByte, 1, ""},
        {kThreeTwoByte, 0, ""},
        {kThreeTwoByte, -1, kThreeTwoByte},
        {kEmoji, 1, "a"},
        {kEmoji, 4, "a"},
        {kEmoji, 5, "a\xf0\x9f\x98\x80"},
        {kChinese, 8, "\xe4\xb8\xad\xe6\x96\x87"},
        {"abcdef", 3, "abc"},
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " to " + std::to_string(c.limit));
        EXPECT_EQ(TLANUtil::getString(c.text, c.limit), c.expected);
    }
}

// Unlike getString, a limit of zero means no cut here, and a missing or empty text answers
// nullopt. A limit too small for the first character still answers a present but empty string. The
// limit counts bytes of the named encoding, while the result is UTF-8 again: in GBK a limit of 5
// holds two Chinese characters (4 bytes), in UTF-8 just one (3 bytes).
TEST(TLANUtilTest, SubStringCutsInTheGivenEncoding) {
    using platform::StringEncoding::UTF8;
    struct Case {
        std::optional<std::string> text;
        uint64_t encoding;
        uint64_t limit;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, UTF8, 5, std::nullopt},
        {"", UTF8, 5, std::nullopt},
        {kThreeTwoByte, UTF8, 0, kThreeTwoByte},
        {kThreeTwoByte, UTF8, 5, "\xc3\xa9\xc3\xa9"},
        {kThreeTwoByte, UTF8, 6, kThreeTwoByte},
        {kThreeTwoByte, UTF8, 1, ""},
        {kEmoji, UTF8, 4, "a"},
        // Two bytes a UTF-16 unit, a surrogate pair kept whole.
        {"abc", platform::StringEncoding::Unicode, 4, "ab"},
        {kEmoji, platform::StringEncoding::UTF16BigEndian, 4, "a"},
        {kEmoji, platform::StringEncoding::UTF16LittleEndian, 6, "a\xf0\x9f\x98\x80"},
        // Two bytes a character in GBK.
        {kChinese, platform::StringEncoding::GBK, 5, "\xe4\xb8\xad\xe6\x96\x87"},
        {kChinese, UTF8, 5, "\xe4\xb8\xad"},
        // Not writable in ASCII at all: the text itself.
        {kChinese, platform::StringEncoding::ASCII, 2, kChinese},
    };
    for (const auto& c : cases) {
        // The encoding is printed as its number, and a missing text gets a placeholder because it
        // could not be joined to the message otherwise.
        SCOPED_TRACE(c.text.value_or("(absent)") + " in " + std::to_string(c.encoding) + " to " +
                     std::to_string(c.limit));
        EXPECT_EQ(TLANUtils::subString(c.text, c.encoding, c.limit), c.expected);
    }
}

// These checks look at the form of the text, not at its size: twenty nines pass as an integer
// although they exceed 64 bits. A sign and surrounding white space are accepted, white space
// inside is not. The decimal form needs a digit on at least one side of the point, and an exponent
// needs digits of its own, so "1e" fails.
TEST(TLANUtilTest, PureNumbers) {
    struct Case {
        const char* text;
        bool isInt;
        bool isFloat;
    };
    const Case cases[] = {
        {"12", true, true},        {"-12", true, true},      {"+7", true, true},     {" 12\n", true, true},
        {"12a", false, false},     {"", false, false},       {"-", false, false},    {"1 2", false, false},
        {"1.5", false, true},      {".5", false, true},      {"5.", false, true},    {"1e3", false, true},
        {"1.5E-3", false, true},   {"1e", false, false},     {".", false, false},    {"0x10", false, false},
        {"99999999999999999999", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLANUtils::isPureInt(c.text), c.isInt) << c.text;
        EXPECT_EQ(TLANUtils::isPureFloat(c.text), c.isFloat) << c.text;
    }
}

// INT64_MAX is the answer for "no integer here", and callers cannot tell it from a number that is
// too large: "big" and "missing" read the same. A real is cut towards zero (3.9 gives 3) and true
// reads as 1. The text read gives an empty string for a null, a missing key and an empty key.
TEST(TLANUtilTest, TypedDictionaryReads) {
    Value dictionary = Value::dictionary({
        {"text", "12"},
        {"mixed", "12a"},
        {"number", 7},
        {"real", 3.9},
        {"yes", true},
        {"null", Value()},
        {"big", "99999999999999999999"},
        {"inner", Value::dictionary({{"k", "v"}})},
        {"list", Value::array({1, 2})},
    });
    // A null string column skips the text comparison for that row. The nested dictionary's text is
    // compared after the loop instead, against its own description.
    struct Case {
        const char* key;
        const char* string;
        int64_t integer;
        bool isDictionary;
    };
    const Case cases[] = {
        {"text", "12", 12, false},
        {"mixed", "12a", INT64_MAX, false},
        {"number", "7", 7, false},
        {"real", "3.9", 3, false},
        {"yes", "1", 1, false},
        {"null", "", INT64_MAX, false},
        {"big", "99999999999999999999", INT64_MAX, false},
        {"inner", nullptr, INT64_MAX, true},
        {"list", nullptr, INT64_MAX, false},
        {"missing", "", INT64_MAX, false},
        {"", "", INT64_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.string) EXPECT_EQ(TLANUtils::getStringFromDictionary(dictionary, c.key), c.string);
        EXPECT_EQ(TLANUtils::getIntergerFromDictionary(dictionary, c.key), c.integer);
        // The dictionary read answers a dictionary for every row, an empty one when the key holds
        // something else or nothing. The count is therefore what tells a real hit from the
        // fallback.
        Value inner = TLANUtils::getDictionaryFromDictionary(dictionary, c.key);
        EXPECT_TRUE(inner.isDictionary());
        EXPECT_EQ(inner.count() > 0, c.isDictionary);
    }
    // Other values read as their "%@" text.
    EXPECT_EQ(TLANUtils::getStringFromDictionary(dictionary, "inner"), dictionary["inner"].description());
    // A first argument that is no dictionary.
    for (const Value& bad : {Value(), Value("text=12"), Value::array({"text"})}) {
        EXPECT_EQ(TLANUtils::getStringFromDictionary(bad, "text"), "");
        EXPECT_EQ(TLANUtils::getIntergerFromDictionary(bad, "text"), INT64_MAX);
        EXPECT_EQ(TLANUtils::getDictionaryFromDictionary(bad, "text"), Value::dictionary());
    }
}

// A piece between "&" signs counts only if it has exactly one "=": "b" has none and "c=2=3" has
// two, so both are dropped, while "=" alone yields an empty key with an empty value. Splitting
// comes before percent-decoding, which is why "k%3D=v%26" gives the key "k=" and the value "v&".
// For a repeated key the last readable value wins, and "+" stays a plus sign.
TEST(TLANUtilTest, DictionaryWithQueryString) {
    struct Case {
        const char* query;
        Value expected;
    };
    const Case cases[] = {
        {"a=1&b&c=2=3", Value::dictionary({{"a", "1"}})},
        {"a=x%20y&b=%E4%B8%AD", Value::dictionary({{"a", "x y"}, {"b", "\xe4\xb8\xad"}})},
        {"a=1&a=2", Value::dictionary({{"a", "2"}})},
        {"a+b=c+d", Value::dictionary({{"a+b", "c+d"}})},
        {"k%3D=v%26", Value::dictionary({{"k=", "v&"}})},
        {"=", Value::dictionary({{"", ""}})},
        {"", Value::dictionary()},
        {"&&", Value::dictionary()},
        // A piece that does not percent-decode is skipped, leaving what came before.
        {"a=1&a=%ZZ", Value::dictionary({{"a", "1"}})},
        {"a=%E9&b=2", Value::dictionary({{"b", "2"}})},
        {"%zz=1&b=2", Value::dictionary({{"b", "2"}})},
        {"a=%&b=%4", Value::dictionary()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // "%E9" is a well-formed escape, but the byte it stands for is not valid UTF-8 by itself,
        // so that piece is dropped just like the malformed "%ZZ".
        Value result = TLANUtils::dictionaryWithQueryString(c.query);
        EXPECT_EQ(result, c.expected) << result.description();
        // Every value is a text, never a null.
        for (const auto& [key, value] : *result.asDictionary()) EXPECT_TRUE(value.isString()) << key;
    }
}

TEST(TLANUtilTest, QueryStringAndPercentEscaping) {
    EXPECT_EQ(TLANUtils::queryStringWithDictionary(Value::dictionary({{"a", "x y"}})), "a=x%20y");
    // Values are escaped but keys are not: "k y" keeps its space in the result. The pairs come out
    // ordered by key although "b" is given first, and the number 5 is written as its text.
    EXPECT_EQ(TLANUtils::queryStringWithDictionary(Value::dictionary({{"b", "&=?/"}, {"a", "1"}, {"k y", 5}})),
              "a=1&b=%26%3D%3F%2F&k y=5");
    EXPECT_EQ(TLANUtils::queryStringWithDictionary(Value::dictionary()), "");
    EXPECT_EQ(TLANUtils::queryStringWithDictionary(Value("a=1")), "");

    struct Case {
        const char* text;
        const char* encoded;
    };
    const Case cases[] = {
        {"!*'\"();:@&=+$,/?%#[] ", "%21%2A%27%22%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%20"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {"a\nb", "a%0Ab"},
        {"", ""},
    };
    // The encoded column serves twice, as the expected output of both encoders and as the input
    // that must decode back to the original text. Letters, digits and "-_.~" stay as they are; a
    // line feed becomes %0A and a three-byte character becomes three escapes.
    for (const auto& c : cases) {
        EXPECT_EQ(TLANUtils::urlEncode(c.text), c.encoded) << c.text;
        EXPECT_EQ(TLANUtil::urlEncode(c.text), c.encoded) << c.text;
        EXPECT_EQ(TLANUtils::urlDecode(c.encoded), c.text) << c.encoded;
    }
    // A literal "+" is not read as a space, in keeping with the encoder, which writes a space as
    // %20 and a plus sign as %2B.
    EXPECT_EQ(TLANUtils::urlDecode("a+b%2B"), "a+b+");
    // The first three are malformed escapes. The last two are well formed but decode to bytes that
    // are not UTF-8: 0xFF never occurs in it, and 0xC3 needs a second byte.
    for (const char* bad : {"%zz", "%", "%4", "%FF", "%C3"}) EXPECT_FALSE(TLANUtils::urlDecode(bad)) << bad;
}

// Blank is missing, empty, or nothing but white space and line ends of any
// script; an undecodable byte is not blank.
TEST(TLANUtilTest, BlankTexts) {
    // U+0085 is a line end in Unicode, but the lone byte 0x85 is not its UTF-8 form, so the row
    // with it counts as undecodable and not blank. The NUL row is built by count because a literal
    // would end before it and give an empty, hence blank, text.
    const struct {
        const char* name;
        std::optional<std::string> text;
        bool blank;
    } cases[] = {
        {"missing", std::nullopt, true},
        {"empty", "", true},
        {"ASCII white space and line ends", " \t\r\n\v\f", true},
        {"ideographic space", "\xE3\x80\x80", true},
        {"no-break space, then a line separator", "\xC2\xA0\xE2\x80\xA8", true},
        {"a letter", "x", false},
        {"a letter after spaces", "  x", false},
        {"a letter after an ideographic space", "\xE3\x80\x80x", false},
        {"a letter, then a tab", "x\t", false},
        {"a Chinese character", "\xE4\xB8\xAD", false},
        {"an undecodable byte", "\xFF", false},
        {"an undecodable byte after a space", " \x85", false},
        {"a control character that is no space", std::string(1, '\0'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(TLANUtil::isEmptyString(c.text), c.blank) << c.name;
}

TEST(TLANUtilTest, Base64AndSmallTextHelpers) {
    // Two input bytes give three characters and one "=" as padding, as in "fo".
    EXPECT_EQ(TLANUtils::base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(TLANUtils::base64Encode("fo"), "Zm8=");
    EXPECT_EQ(TLANUtils::base64Encode(""), "");
    // The bytes 0xfb 0xff split into the six-bit groups 62, 63 and 60, which are "+", "/" and "8".
    // This pins the standard Base64 alphabet, since the URL variant would write "-" and "_".
    EXPECT_EQ(TLANUtils::base64EncodeData({0xfb, 0xff}), "+/8=");

    EXPECT_EQ(TLANUtil::returnCheck(std::nullopt), "");
    EXPECT_EQ(TLANUtil::returnCheck("x"), "x");
    EXPECT_TRUE(TLANUtil::isEmptyString(std::nullopt));
    EXPECT_TRUE(TLANUtil::isEmptyString(" \t\n"));
    EXPECT_FALSE(TLANUtil::isEmptyString(" x "));

    // Decoding moves each character down by one code, so "bcd" becomes "abc", and zero wraps round
    // to 0xFFFF. A lone surrogate has no UTF-8 form, so U+FFFD is expected in its place. Rows with
    // a NUL give their length, because a bare literal would make an empty string.
    struct Case {
        std::string text;
        std::string decoded;
    };
    const Case cases[] = {
        {"bcd", "abc"},
        {"\xc3\xa9", "\xc3\xa8"},               // U+00E9 -> U+00E8
        {std::string("\x01", 1), std::string("\0", 1)},
        {std::string("\0", 1), "\xef\xbf\xbf"},  // U+0000 -> U+FFFF
        {"\xee\x80\x80", "\xef\xbf\xbd"},        // U+E000 -> U+DFFF, a lone surrogate
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TLANUtil::tlStringDecode(c.text), c.decoded) << c.text;
}

// Both bounds can be drawn, so equal bounds leave one possible answer. The two calls at the end
// discard their results and just have to return: for 0 to UINT32_MAX the count of values, high -
// low + 1, wraps to 0 in 32 bits, and for 1 down to 0 it is 0 as well.
TEST(TLANUtilTest, GetRandStaysInItsRange) {
    EXPECT_EQ(TLANUtils::getRand(5, 5), 5u);
    // With four possible values and 2000 draws, an even generator misses one of the ends with a
    // chance of (3/4)^2000, so a failure here points at the range and not at bad luck.
    bool sawLow = false, sawHigh = false;
    for (int i = 0; i < 2000; ++i) {
        uint32_t r = TLANUtils::getRand(10, 13);
        ASSERT_GE(r, 10u);
        ASSERT_LE(r, 13u);
        sawLow |= r == 10;
        sawHigh |= r == 13;
    }
    EXPECT_TRUE(sawLow && sawHigh);
    // The whole 32-bit range: no division by zero.
    (void)TLANUtils::getRand(0, UINT32_MAX);
    (void)TLANUtils::getRand(1, 0);
}

TEST(TLANUtilTest, SharedInstanceAndVersion) {
    EXPECT_EQ(TLANUtils::sharedInstance(), TLANUtils::sharedInstance());
    // The text is compared in full, so a change of the version has to be made here as well.
    EXPECT_EQ(TLANUtils::utilsVersion(), "1.2.4");
}

// Pins the clock to a quarter second past a whole one, so that each log line carries ".250", and
// leaves logging off with no prefix afterwards. The remaining time digits are matched by form
// alone, which keeps the tests independent of the time zone.
class TLANUtilsOutLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.25)));
    }
    void TearDown() override {
        // The switch and the prefix are static and outlive the test. Left on, the switch would
        // break the test that starts by expecting it to be off.
        TLANUtils::setOpenLog(false);
        TLANUtils::setPrefix(std::nullopt);
        platform::Clock::setCurrent(nullptr);
    }
    // "[HH:mm:ss.250(  tid)] - " as the lines start.
    static std::string headPattern() {
        char tid[16];
        // The thread id is padded to five places, as in the log line. It is the id of the calling
        // thread, so the pattern has to be built on the thread that logs. Digits and spaces need
        // no escaping in the regular expression.
        snprintf(tid, sizeof tid, "%5d", int(gettid()));
        return std::string("\\[\\d\\d:\\d\\d:\\d\\d\\.250\\(") + tid + "\\)\\] - ";
    }
};

TEST_F(TLANUtilsOutLogTest, PrintsOnlyWhileOn) {
    EXPECT_FALSE(TLANUtils::openLog());
    // Nothing may be printed while the switch is off, not even the head of the line.
    EXPECT_EQ(printed([] { TLANUtils::outLog("hidden %d", 1); }), "");
    TLANUtils::setOpenLog(true);
    EXPECT_TRUE(TLANUtils::openLog());
    std::string out = printed([] { TLANUtils::outLog("count %d of %@", 3, "items"); });
    // The match covers the whole output, so it also pins the space before the line end and rules
    // out a second line.
    EXPECT_TRUE(std::regex_match(out, std::regex(headPattern() + "count 3 of items \n"))) << out;
}

// One space separates the prefix from the message, and an empty prefix behaves like none, without
// a leading space. A null format prints "nil" and still takes the prefix.
TEST_F(TLANUtilsOutLogTest, PrefixAndAbsentFormat) {
    TLANUtils::setOpenLog(true);
    struct Case {
        std::optional<std::string> prefix;
        const char* format;
        const char* message;
    };
    const Case cases[] = {
        {"TL", "go", "TL go"},
        {"", "go", "go"},
        {std::nullopt, "go", "go"},
        {"TL", nullptr, "TL nil"},
        {std::nullopt, nullptr, "nil"},
    };
    for (const auto& c : cases) {
        TLANUtils::setPrefix(c.prefix);
        std::string out = printed([&] { TLANUtils::outLog(c.format); });
        // The message goes into the regular expression unescaped, so the rows here must stay free
        // of characters with a special meaning there.
        EXPECT_TRUE(std::regex_match(out, std::regex(headPattern() + c.message + " \n"))) << out;
    }
}

// The formatted message is printed as text: percent signs that arguments (or
// the format's own "%%") put into it are not read as a format again.
TEST_F(TLANUtilsOutLogTest, PrintsTheMessageAsText) {
    TLANUtils::setOpenLog(true);
    // The prefix carries a percent sign as well, so it too must reach the output without being
    // read as a format.
    TLANUtils::setPrefix("50%");
    struct Case {
        const char* argument;
        const char* shown;
    };
    const Case cases[] = {
        {"100% done", "100% done"},
        {"%s %d %@ %n", "%s %d %@ %n"},
        {"a%%b", "a%%b"},
        {"%", "%"},
    };
    for (const auto& c : cases) {
        // The format's "%%" turns into one "%", while "a%%b" as an argument keeps both signs. For
        // "100% done" the line ends in "50% [100% done] 5% " and a line feed.
        std::string out = printed([&] { TLANUtils::outLog("[%@] 5%%", c.argument); });
        std::string expected = std::string("50% [") + c.shown + "] 5% \n";
        // The tail is compared as plain text because the brackets in it would be syntax in a
        // regular expression. The size has to be checked first: the subtraction is unsigned, and
        // for a shorter output it would wrap and make substr throw.
        ASSERT_GE(out.size(), expected.size()) << out;
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
    }
}

// Gives each test an application bundle in its own sandbox and a device of its own, both under one
// temporary directory, and makes them current for the process. The shared application and the list
// of opened URLs are cleared at both ends, so a test that counts opened URLs sees just its own.
class TLANUtilsAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = platform::Sandbox::create((tmp.path() / "client").string());
        // A fatal failure in SetUp makes Google Test skip the test body but still run TearDown, so
        // the tests can use the sandbox and the device without checking them again.
        ASSERT_TRUE(sandbox);
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        device = platform::Device::create((tmp.path() / "device").string());
        ASSERT_TRUE(device);
        platform::Device::setCurrent(device);
        platform::Application::resetSharedApplication();
        platform::Application::clearOpenedURLs();
    }
    void TearDown() override {
        platform::Application::resetSharedApplication();
        platform::Application::clearOpenedURLs();
        platform::Device::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
    }

    // Members are destroyed in reverse order, so the device and the sandbox are released before
    // the directory object under whose path they were created.
    testsupport::TempDir tmp;
    std::shared_ptr<platform::Sandbox> sandbox;
    std::shared_ptr<platform::Device> device;
};

TEST_F(TLANUtilsAppTest, BundleResources) {
    std::string bundlePath = sandbox->bundlePath() + "/Tally.bundle";
    // Only the bundle directory is created, not logo.png. The lookup still answers a path, so a
    // result says that the bundle exists, not that the resource does.
    ASSERT_TRUE(platform::FileManager::defaultManager().createDirectoryAtPath(bundlePath, true));
    EXPECT_EQ(TLANUtils::getBundleRes("logo.png", "Tally.bundle"), bundlePath + "/logo.png");
    EXPECT_FALSE(TLANUtils::getBundleRes("logo.png", "Missing.bundle"));
    EXPECT_FALSE(TLANUtils::getBundleRes(std::nullopt, "Tally.bundle"));
    EXPECT_FALSE(TLANUtils::getBundleRes("", "Tally.bundle"));
}

TEST_F(TLANUtilsAppTest, OpensURLsThroughTheApplication) {
    platform::AppBundleInfo phone;
    phone.identifier = "com.example.phone";
    phone.name = "Phone";
    phone.urlTypes.push_back({"", {"tel"}});
    // No installed application claims the tel scheme yet, so both calls have to fail. Installing
    // the phone application below is what makes the same URL openable.
    EXPECT_FALSE(TLANUtils::canOpenUrl("tel://123"));
    EXPECT_FALSE(TLANUtils::makingACall("123"));
    ASSERT_TRUE(device->installApp(phone));
    EXPECT_TRUE(TLANUtils::canOpenUrl("tel://123"));
    EXPECT_FALSE(TLANUtils::canOpenUrl("nosuchapp://x"));
    EXPECT_TRUE(TLANUtils::makingACall("10086"));
    EXPECT_TRUE(TLANUtils::openUrl("tel://1"));
    auto opened = platform::Application::openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].url->absoluteString(), "tel://10086");
    EXPECT_EQ(opened[1].url->absoluteString(), "tel://1");
}

// The completion runs before the call returns, since the counter is checked straight afterwards,
// and it runs exactly once. It reports false with a null error, so a caller cannot rely on an
// error being there when the page does not load.
TEST_F(TLANUtilsAppTest, StorePageNeverLoadsHere) {
    int calls = 0;
    TLANUtils::presentStoreProductForApp("123456", nullptr, [&](bool result, const platform::Error* error) {
        ++calls;
        EXPECT_FALSE(result);
        EXPECT_EQ(error, nullptr);
    });
    EXPECT_EQ(calls, 1);
    TLANUtils::presentStoreProductForApp("123456", nullptr, nullptr);  // no completion: nothing to call
}

TEST(TLANUtilTest, PrintsViewHierarchies) {
    auto root = std::make_shared<platform::View>(platform::Rect(0, 0, 100, 100));
    auto first = std::make_shared<platform::View>(platform::Rect(1, 2, 3, 4));
    auto inner = std::make_shared<platform::View>(platform::Rect(5, 6, 7, 8));
    auto second = std::make_shared<platform::View>(platform::Rect(9, 9, 9, 9));
    first->addSubview(inner);
    root->addSubview(first);
    root->addSubview(second);

    // The marker is padded to the given depth, and each level below adds two: 4 places for the
    // direct subviews, 6 for the one inside. A blank line follows the two views that have no
    // subviews.
    std::string expected = "|-  " + first->description() + "\n" + "|-    " + inner->description() + "\n\n" +
                           "|-  " + second->description() + "\n\n";
    // The view passed in is not listed itself, which is why printing the root and printing its
    // list of subviews give the same text.
    EXPECT_EQ(printed([&] { TLANUtils::printViewHierarchy(root, 4); }), expected);
    EXPECT_EQ(printed([&] { TLANUtils::printViews(root->subviews(), 4); }), expected);
    // Depths below two cut the marker.
    EXPECT_EQ(printed([&] { TLANUtils::printViewHierarchy(first, 1); }), "|" + inner->description() + "\n\n");
    EXPECT_EQ(printed([&] { TLANUtils::printViewHierarchy(nullptr, 2); }), "");
}

TEST(TLANUtilTest, AddImageDrawsTheFirstOverTheSecond) {
    // A 4 x 2 red image under a 2 x 1 blue one, at scale 1.
    std::vector<uint8_t> red, blue;
    // Four bytes a pixel, in the order red, green, blue, alpha. The buffer must hold width times
    // height pixels, so 8 for the base and 2 for the top image.
    for (int i = 0; i < 8; ++i) red.insert(red.end(), {255, 0, 0, 255});
    for (int i = 0; i < 2; ++i) blue.insert(blue.end(), {0, 0, 255, 255});
    auto base = platform::Image::create(4, 2, red);
    auto top = platform::Image::create(2, 1, blue);
    ASSERT_TRUE(base && top);
    auto screen = platform::Screen::mainScreen();
    // The combined image is made at the screen's scale, or at 1 if there is no main screen, so its
    // pixel count depends on the device while its size in points does not.
    double scale = screen ? screen->scale() : 1;
    auto combined = TLANUtils::addImage(top, base);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->size().width, 4);
    EXPECT_EQ(combined->size().height, 2);
    EXPECT_EQ(combined->scale(), scale);
    // Blue over the top-left 2 x 1 points, red elsewhere.
    auto at = [&](double x, double y) { return combined->pixel(int32_t(x * scale), int32_t(y * scale)); };
    // The points are turned into pixels by the scale. At scale 2 the point (1.5, 0.5) is pixel (3,
    // 1), the last one under the blue image; at scale 1 it is pixel (1, 0), which is blue too.
    EXPECT_EQ(at(0, 0).b, 255);
    EXPECT_EQ(at(0, 0).r, 0);
    EXPECT_EQ(at(1.5, 0.5).b, 255);
    EXPECT_EQ(at(3, 0).r, 255);
    EXPECT_EQ(at(0, 1.5).r, 255);
    EXPECT_EQ(at(0, 1.5).b, 0);
    // The second image sets the size of the result, so without it there is nothing to draw on. A
    // missing first image just leaves the base.
    EXPECT_FALSE(TLANUtils::addImage(top, nullptr));
    auto alone = TLANUtils::addImage(nullptr, base);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size().width, 4);
}

TEST(TLANUtilTest, JSONShortcuts) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });

    struct Case {
        analytics::TLANJsonValue value;
        const char* text;
    };
    // The writer accepts a bare text or number at the top level. The reader below does not: a lone
    // string is among its failures, so not every fragment written here can be read back.
    const Case written[] = {
        {analytics::TLANJsonValue::dictionary({{"content", "x y"}, {"n", 5}}), R"({"content":"x y","n":5})"},
        {analytics::TLANJsonValue::array({1, "a", nullptr, true}), R"([1,"a",null,true])"},
        {"fragment", R"("fragment")"},
        {7, "7"},
    };
    for (const auto& c : written) {
        EXPECT_EQ(TLANUtils::JSONFragment(c.value), c.text);
        EXPECT_EQ(TLANUtil::JSONFragment(c.value), c.text);
    }
    // The sink collects each logged line, so an empty list shows that the successful calls
    // reported no error.
    EXPECT_TRUE(lines.empty());

    auto read = TLANUtils::JSONValue(R"({"a":[1,2.5],"b":"x"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, analytics::TLANJsonValue::dictionary(
                         {{"a", analytics::TLANJsonValue::array({1, 2.5})}, {"b", "x"}}));
    EXPECT_EQ(TLANUtil::JSONValue("[true]"), analytics::TLANJsonValue::array({true}));
    EXPECT_TRUE(lines.empty());

    // Failures log the error trace and answer nothing.
    struct Failure {
        std::optional<std::string_view> text;
        const char* logged;
    };
    const Failure failures[] = {
        {"\"lone\"", "Valid fragment, but not JSON"},
        {"{\"a\":}", "Code=3"},
        {std::nullopt, "Code=12"},
    };
    for (const auto& f : failures) {
        // The list is emptied for each row so that the count of one line belongs to this call
        // alone. Searching backwards from position 0 can match just at the start, which makes the
        // next check a test for a prefix.
        lines.clear();
        EXPECT_FALSE(TLANUtils::JSONValue(f.text));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("-JSONValue failed. Error trace is: (", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(f.logged), std::string::npos) << lines[0];
    }
    lines.clear();
    // JSON has no form for a value that is not a number, so writing it has to fail.
    EXPECT_FALSE(TLANUtils::JSONFragment(std::nan("")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("-JSONFragment failed. Error trace is: (", 0), 0u) << lines[0];
    // The space after the 1 matters: without it the search would also accept codes such as 12.
    EXPECT_NE(lines[0].find("Code=1 "), std::string::npos) << lines[0];
    // The sink refers to the local list of lines, so it has to be taken off before that list goes
    // out of scope.
    platform::setLogSink(nullptr);
}

// A text nested deeply that does not parse leaves an error for every level;
// the logged trace keeps its ends and stays under a fixed size, however deep.
TEST(TLANUtilTest, AFailedDeepParseLogsABoundedLine) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    struct Case {
        std::string text;
        const char* innermost;
    };
    // The rows fail at different points: the input ends, a bad character or a broken literal comes
    // up, the nesting is too deep, or a value is missing. 512 open brackets still let the parser
    // reach "tru", while 600 stop it earlier. The key in the last row contains a quotation mark,
    // which the logged text shows escaped.
    const Case cases[] = {
        {std::string(25, '['), "End of input while parsing array"},
        {"[1,2.5e3,-0,true,false," + std::string(36, '[') + "?", "Unrecognised leading character"},
        {std::string(512, '[') + "tru", "Expected 'true'"},
        {std::string(600, '['), "Nested too deep"},
        {[] {
             std::string t;
             for (int i = 0; i < 511; ++i) t += "{\"k\\\"\":";
             return t + "}";
         }(),
         "Object value expected for key: k\\\""},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_FALSE(TLANUtils::JSONValue(c.text));
        ASSERT_EQ(lines.size(), 1u);
        // A row with over 500 levels would pass this size if every level's message were written
        // out. The innermost message must survive the shortening, because it names the actual
        // cause.
        EXPECT_LT(lines[0].size(), 4096u) << c.text.substr(0, 40);
        EXPECT_NE(lines[0].find(c.innermost), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("UnderlyingError"), std::string::npos) << lines[0];
    }
    // A short trace is listed whole.
    lines.clear();
    // Two levels are few enough to be written in full, so the line must not say that more errors
    // were left out.
    EXPECT_FALSE(TLANUtils::JSONValue("[[1,]"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("more errors"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Trailing comma disallowed in array"), std::string::npos) << lines[0];
    platform::setLogSink(nullptr);
}

TEST(TLANUtilTest, TypedReadsOfAJSONReply) {
    // The line break inside the raw string is white space between two members and does not affect
    // the parse.
    auto reply = TLANUtils::JSONValue(R"({"text":"12","mixed":"12a","number":7,"real":3.9,"exp":-3e2,
        "yes":true,"no":false,"null":null,"big":18446744073709551615,"inner":{"k":"v"},"list":[1,2]})");
    ASSERT_TRUE(reply);
    struct Case {
        const char* key;
        const char* string;
        int64_t integer;
        bool isDictionary;
    };
    // The expected answers follow those for a platform dictionary above. The value of "big" is
    // 2^64 - 1: its text keeps every digit, while the integer read answers INT64_MAX. The exponent
    // form -3e2 is read as the number -300 and written without an exponent.
    const Case cases[] = {
        {"text", "12", 12, false},
        {"mixed", "12a", INT64_MAX, false},
        {"number", "7", 7, false},
        {"real", "3.9", 3, false},
        {"exp", "-300", -300, false},
        {"yes", "1", 1, false},
        {"no", "0", 0, false},
        {"null", "", INT64_MAX, false},
        {"big", "18446744073709551615", INT64_MAX, false},
        {"inner", nullptr, INT64_MAX, true},
        {"list", nullptr, INT64_MAX, false},
        {"missing", "", INT64_MAX, false},
        {"", "", INT64_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (c.string) EXPECT_EQ(TLANUtils::getStringFromDictionary(*reply, c.key), c.string);
        EXPECT_EQ(TLANUtils::getIntergerFromDictionary(*reply, c.key), c.integer);
        analytics::TLANJsonValue inner = TLANUtils::getDictionaryFromDictionary(*reply, c.key);
        ASSERT_TRUE(inner.isDictionary());
        // A row that holds no dictionary must give exactly the empty one, so comparing with an
        // empty dictionary tells the two outcomes apart.
        EXPECT_EQ(inner == analytics::TLANJsonValue::dictionary(), !c.isDictionary);
    }
    // The text of a parsed list must equal that of the matching platform array, so both kinds of
    // value can be read as text with the same result.
    EXPECT_EQ(TLANUtils::getStringFromDictionary(*reply, "list"), Value::array({1, 2}).description());
    analytics::TLANJsonValue notDictionary = analytics::TLANJsonValue::array({"text"});
    EXPECT_EQ(TLANUtils::getStringFromDictionary(notDictionary, "text"), "");
    EXPECT_EQ(TLANUtils::getIntergerFromDictionary(notDictionary, "text"), INT64_MAX);
    EXPECT_EQ(TLANUtils::getDictionaryFromDictionary(notDictionary, "text"), analytics::TLANJsonValue::dictionary());
}

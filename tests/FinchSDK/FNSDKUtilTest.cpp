/*
 * Runs the SDK's text helpers and typed dictionary reads against tables of inputs and exact
 * expected results. The text tests each hold their own table and loop over it, with a trace that
 * names the failing row. The dictionary tests share one table, kTypedReads: its rows are read from
 * a platform dictionary, from the codec's own dictionary with the same content, and from a
 * platform dictionary wrapped as a codec value, so the read rules have to agree for all three. A
 * key added to one of the two replies therefore needs the same entry in the other and a row in the
 * table.
 */
#include "FinchSDK/FNSDKUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "platform/core/TextConversion.h"

using namespace finch;

using platform::Value;

namespace {

// --- MD5 -------------------------------------------------------------------------

TEST(FNSDKUtilTest, Md5IsTheLowerCaseHexDigestOfTheUTF8BytesUpToTheFirstNul) {
    // The text is a std::string so that the last two rows can hold a NUL. Their explicit lengths,
    // 7 and 4, are needed because construction from the bare literal would stop at the NUL and the
    // rows would only repeat "abc" and "".
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"中文", "a7bac2239fcdcb3a067903d8077c4a07"},
        {"a😀", "d410b0c850c50ccef2f930307e4642cd"},
        // The digest is taken of a C string: what follows a NUL takes no part.
        {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("\0abc", 4), "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FNSDKUtil::md5(c.text), c.digest);
    }
}

// --- Text weight -----------------------------------------------------------------

TEST(FNSDKUtilTest, WordCountWeighsTwoASCIICharactersAsOneAndEveryOtherUnitAsOne) {
    // ASCII units, blanks among them, are added up over the whole text, halved and rounded up
    // once; other UTF-16 units count 1 each. "a b" has three ASCII units, so 1.5 becomes 2, and
    // 281 letters give 140.5, so 141. A text of nothing but spaces and tabs is the exception:
    // three spaces weigh 0, not 2, while the blank in " a" does count.
    const struct {
        std::string text;
        int64_t weight;
    } cases[] = {
        {"", 0},
        {"   \t \t", 0},  // only blanks
        {"a", 1},
        {"ab", 1},
        {"abc", 2},
        {"a b", 2},
        {"   ", 0},
        {" a", 1},
        {"中文", 2},
        {"中 a", 2},          // 1 + ceil(2 × 0.5)
        {"中  a", 3},         // 1 + ceil(3 × 0.5)
        {"😀", 2},            // two UTF-16 units above U+007F
        {"\n", 1},            // a line feed is not blank
        {"\xC2\xA0", 1},      // nor is a no-break space (above U+007F)
        {std::string(280, 'x'), 140},
        {std::string(281, 'x'), 141},
        {std::string(279, 'x') + " ", 140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fn_wordCount(c.text), c.weight);
    }
}

// --- Percent-encoding ------------------------------------------------------------

std::string escapesOf(std::string_view bytes) {
    // Builds the expected text without the encoder under test: each byte becomes a percent sign
    // and two upper-case hex digits, so "=" gives "%3D" and a three-byte character gives three
    // escapes.
    std::string out;
    // The bytes are read as unsigned because a negative char would be widened with its sign, and
    // 0xEF would print as FFFFFFEF instead of EF.
    for (const unsigned char b : bytes) {
        // Room for the percent sign, two digits and the closing NUL.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        out += hex;
    }
    return out;
}

// Each character is tried alone and between two letters, which shows that its neighbours stay as
// they are. The first entry is U+FFFC, whose three UTF-8 bytes are each escaped.
TEST(FNSDKUtilTest, URLEncodingEscapesEachCharacterWithAMeaningInAURL) {
    // The characters escaped beyond those that may never stand in a URL.
    const char* const extras[] = {"\xEF\xBF\xBC", "=", ",", "!", "$", "&", "'", "(", ")", "*", "+", ";",
                                  "@",            "?", "\n", "\"", "<", ">", "#", "\t", " ", ":", "/"};
    // Pins the size of the list, so that an entry lost in an edit fails here instead of quietly
    // going untested.
    ASSERT_EQ(std::size(extras), 23u);
    for (const char* extra : extras) {
        SCOPED_TRACE(escapesOf(extra));
        EXPECT_EQ(fnsdk_URLEncodedString(extra), escapesOf(extra));
        EXPECT_EQ(fnsdk_URLEncodedString(std::string("a") + extra + "b"), "a" + escapesOf(extra) + "b");
    }
}

TEST(FNSDKUtilTest, URLEncodingLeavesOnlyLettersDigitsAndFourMarks) {
    // Stops below 0x80 because a single higher byte is ill-formed UTF-8 and would be encoded as
    // the replacement character, not as itself.
    for (int c = 0; c < 0x80; ++c) {
        // The count constructor makes a one-character text even for NUL, so the first round
        // expects "%00" and not an empty result.
        const std::string text(1, char(c));
        SCOPED_TRACE(c);
        const bool kept = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
        EXPECT_EQ(fnsdk_URLEncodedString(text), kept ? text : escapesOf(text));
    }
}

TEST(FNSDKUtilTest, URLEncodingWritesTheBytesOfTheEncodingGiven) {
    // An empty optional stands for a text that can't be encoded at all, which differs from an
    // empty result. In the UTF-16 row U+4E2D is written low byte first, 2D 4E. Both bytes are
    // escaped although 0x2D alone would be a hyphen, which is kept, and 0x4E the letter N; the
    // plain "a" stays one character and isn't spread over two bytes.
    const struct {
        std::string text;
        uint64_t encoding;
        std::optional<std::string> encoded;
    } cases[] = {
        {"中文 a", platform::StringEncoding::UTF8, "%E4%B8%AD%E6%96%87%20a"},
        {"😀", platform::StringEncoding::UTF8, "%F0%9F%98%80"},
        {"é=1", platform::StringEncoding::UTF8, "%C3%A9%3D1"},
        // Ill-formed UTF-8 is the replacement character.
        {"a\xFF", platform::StringEncoding::UTF8, "a%EF%BF%BD"},
        {"中文", platform::StringEncoding::GBK, "%D6%D0%CE%C4"},
        {"é&ü", platform::StringEncoding::ISOLatin1, "%E9%26%FC"},
        // UTF-16 without a byte-order mark in front of every character.
        {"中a", platform::StringEncoding::Unicode, "%2D%4Ea"},
        // A character the encoding can't represent: no result.
        {"中", platform::StringEncoding::ASCII, std::nullopt},
        {"ok", platform::StringEncoding::ASCII, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fnsdk_URLEncodedStringWithCFStringEncoding(c.text, c.encoding), c.encoded);
    }
}

// --- Splicing and trimming ------------------------------------------------------------

TEST(FNSDKUtilTest, ReplacingARangeCountsUTF16Units) {
    // Location and length are in UTF-16 units, not bytes or characters. In the emoji rows "a" is
    // unit 0, the emoji units 1 and 2, and "b" unit 3, so {1, 2} takes out exactly the emoji. The
    // SIZE_MAX row guards the clamping: location plus length would wrap round to 0, so the length
    // has to be cut against what is left of the text.
    const struct {
        std::string text;
        platform::Range range;
        std::string replacement;
        std::string result;
    } cases[] = {
        {"hello", {0, 0}, ">", ">hello"},        // an empty range inserts
        {"hello", {5, 0}, "!", "hello!"},
        {"hello", {1, 3}, "", "ho"},             // an empty replacement deletes
        {"hello", {1, 3}, "ELL", "hELLo"},
        {"a😀b", {1, 2}, "x", "axb"},           // the emoji is two units
        {"a😀b", {3, 1}, "😺", "a😀😺"},
        {"😀", {0, 0}, "中", "中😀"},
        // A cut between the halves of a pair that the result joins again.
        {"a😀b", {2, 0}, "", "a😀b"},
        // One that leaves a half alone: the replacement character.
        {"a😀b", {1, 1}, "", "a\xEF\xBF\xBD" "b"},
        // Past the end: cut to the text.
        {"abc", {2, 10}, "Z", "abZ"},
        {"abc", {10, 0}, "Z", "abcZ"},
        {"abc", {1, SIZE_MAX}, "", "a"},
    };
    for (const auto& c : cases) {
        // Several rows share a text, so the range is needed to tell them apart in a failure.
        SCOPED_TRACE(c.text + " " + std::to_string(c.range.location) + "," + std::to_string(c.range.length));
        EXPECT_EQ(fnsdk_stringByReplacingRange(c.text, c.range, c.replacement), c.result);
    }
}

// White space inside the text stays, as the "a b" and "x\n\ny" rows show, and a text of nothing
// else becomes empty. The set goes beyond ASCII: U+3000, U+2028 and U+0085 are trimmed too.
TEST(FNSDKUtilTest, TrimmingTakesWhiteSpaceAndLineBreaksFromBothEnds) {
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"  a b \n", "a b"},
        {"\xE3\x80\x80中文\xE3\x80\x80", "中文"},  // ideographic spaces
        {"\xE2\x80\xA8x\xC2\x85", "x"},          // line and next-line separators
        {"x\n\ny", "x\n\ny"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fnsdk_trimmedString(c.text), c.trimmed);
    }
}

// --- Typed dictionary reads ----------------------------------------------------------------

const Value& serverReply() {
    // Holds one entry for each kind of value a read may meet. The local static is built on the
    // first call and lives on, so the reference returned stays valid for all the tests.
    static const Value reply = Value::dictionary({
        {"name", "finch"},
        {"count", 12},
        {"negative", -3},
        {"ratio", 0.5},
        {"huge", uint64_t(18446744073709551615ull)},
        {"yes", true},
        {"no", false},
        {"zero", 0},
        {"textYes", "YES"},
        {"textTrue", "true"},
        {"textOne", " +01"},
        {"textNo", "no"},
        {"textZero", "0"},
        {"empty", ""},
        {"list", Value::array({"1"})},
        {"object", Value::dictionary({{"a", 1}})},
        {"bytes", platform::Data{1}},
        {"nothing", Value()},
    });
    return reply;
}

// One key with what both reads must give for it. No string means the value has no text form, which
// is not the same as the empty text of the "empty" key.
struct TypedReadCase {
    const char* key;
    std::optional<std::string> string;
    bool boolean;
};

// Numbers read as their decimal text and booleans as "1" or "0". A number is true when it isn't
// zero, so 0.5 must not be cut to an integer first, and the largest 64-bit value must not turn
// into -1. Among texts "YES", "true" and " +01" are true: the blank, the sign and the leading zero
// don't hide the 1. A null entry reads like the key "missing", which neither reply holds.
const TypedReadCase kTypedReads[] = {
    {"name", "finch", false},
    {"count", "12", true},
    {"negative", "-3", true},
    {"ratio", "0.5", true},
    {"huge", "18446744073709551615", true},
    {"yes", "1", true},
    {"no", "0", false},
    {"zero", "0", false},
    {"textYes", "YES", true},
    {"textTrue", "true", true},
    {"textOne", " +01", true},
    {"textNo", "no", false},
    {"textZero", "0", false},
    {"empty", "", false},
    {"list", std::nullopt, false},
    {"object", std::nullopt, false},
    {"bytes", std::nullopt, false},
    {"nothing", std::nullopt, false},
    {"missing", std::nullopt, false},
};

TEST(FNSDKUtilTest, TypedReadsOfAPlatformDictionary) {
    for (const auto& c : kTypedReads) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(finchsdk_stringForKey(serverReply(), c.key), c.string);
        EXPECT_EQ(finchsdk_boolForKey(serverReply(), c.key), c.boolean);
    }
}

// The text receiver equals the key and the array contains it, so a read that looked for "name" in
// anything but a dictionary's keys would show up here.
TEST(FNSDKUtilTest, TypedReadsOfAValueThatIsNoDictionaryFindNothing) {
    for (const Value& receiver : {Value(), Value("name"), Value::array({"name"})}) {
        EXPECT_EQ(finchsdk_stringForKey(receiver, "name"), std::nullopt);
        EXPECT_FALSE(finchsdk_boolForKey(receiver, "name"));
    }
}

// The same reply as the codec's decoder makes it: its own dictionary of
// texts, numbers, null and its own collections.
FNSDKJCValue decodedServerReply() {
    // Turns pairs into the three parallel arrays the codec's constructor function takes: entry i
    // of keys, hashes and objects belongs together, and the hash is the key's own.
    auto dictionaryOf = [](std::vector<std::pair<std::string, FNSDKJCValue>> pairs) {
        std::vector<FNSDKJCValue> keys, objects;
        std::vector<size_t> hashes;
        for (auto& [key, object] : pairs) {
            keys.push_back(FNSDKJCValue::string(key));
            hashes.push_back(keys.back().hash());
            // The pairs were passed by value, so moving the object out empties only this copy.
            objects.push_back(std::move(object));
        }
        return FNSDKJCValue(FNSDKJCDictionaryCreate(keys.data(), hashes.data(), objects.data(), keys.size(), false));
    };
    std::vector<FNSDKJCValue> list{FNSDKJCValue::string("1")};
    return dictionaryOf({
        {"name", FNSDKJCValue::string("finch")},
        {"count", FNSDKJCValue::integer(12)},
        {"negative", FNSDKJCValue::integer(-3)},
        {"ratio", FNSDKJCValue::real(0.5)},
        {"huge", FNSDKJCValue::unsignedInteger(18446744073709551615ull)},
        {"yes", FNSDKJCValue::boolean(true)},
        {"no", FNSDKJCValue::boolean(false)},
        {"zero", FNSDKJCValue::integer(0)},
        {"textYes", FNSDKJCValue::string("YES")},
        {"textTrue", FNSDKJCValue::string("true")},
        {"textOne", FNSDKJCValue::string(" +01")},
        {"textNo", FNSDKJCValue::string("no")},
        {"textZero", FNSDKJCValue::string("0")},
        {"empty", FNSDKJCValue::string("")},
        {"list", FNSDKJCValue(FNSDKJCArrayCreate(list.data(), list.size(), false))},
        {"object", dictionaryOf({{"a", FNSDKJCValue::integer(1)}})},
        {"bytes", FNSDKJCValue::fromValue(platform::Data{1})},
        {"nothing", FNSDKJCValue::null()},
    });
}

// The dictionary check comes first because a receiver of another kind finds nothing, and the rows
// that expect nothing would then pass for the wrong reason.
TEST(FNSDKUtilTest, TypedReadsOfTheCodecsDictionaries) {
    const FNSDKJCValue decoded = decodedServerReply();
    ASSERT_TRUE(decoded.isDictionary());
    // A platform dictionary the codec carries reads the same.
    const FNSDKJCValue carried = FNSDKJCValue::fromValue(serverReply());
    for (const auto& c : kTypedReads) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(finchsdk_stringForKey(decoded, c.key), c.string);
        EXPECT_EQ(finchsdk_boolForKey(decoded, c.key), c.boolean);
        EXPECT_EQ(finchsdk_stringForKey(carried, c.key), c.string);
        EXPECT_EQ(finchsdk_boolForKey(carried, c.key), c.boolean);
    }
    // Platform values inside the codec's dictionary take the same rules.
    std::vector<FNSDKJCValue> keys{FNSDKJCValue::string("s"), FNSDKJCValue::string("n")};
    // The hashes follow the order of the keys, as in decodedServerReply.
    std::vector<size_t> hashes{keys[0].hash(), keys[1].hash()};
    std::vector<FNSDKJCValue> objects{FNSDKJCValue::fromValue(Value("yes")), FNSDKJCValue::fromValue(Value(2.5))};
    // Passes true as the last argument where decodedServerReply passes false, so the reads are
    // tried with both.
    const FNSDKJCValue mixed(FNSDKJCDictionaryCreate(keys.data(), hashes.data(), objects.data(), 2, true));
    EXPECT_EQ(finchsdk_stringForKey(mixed, "s"), "yes");
    EXPECT_TRUE(finchsdk_boolForKey(mixed, "s"));
    // The number 2.5 sits in the codec's dictionary as a platform value, yet reads as text and as
    // true just like a codec number.
    EXPECT_EQ(finchsdk_stringForKey(mixed, "n"), "2.5");
    EXPECT_TRUE(finchsdk_boolForKey(mixed, "n"));
    // A codec value that is no dictionary finds nothing.
    for (const FNSDKJCValue& receiver :
         {FNSDKJCValue::null(), FNSDKJCValue::string("name"), FNSDKJCValue::integer(1),
          FNSDKJCValue::fromValue(Value("name"))}) {
        EXPECT_EQ(finchsdk_stringForKey(receiver, "name"), std::nullopt);
        EXPECT_FALSE(finchsdk_boolForKey(receiver, "name"));
    }
}

}  // namespace

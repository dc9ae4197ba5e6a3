/*
 * Checks the codec's JSON serializer by building small object trees, encoding them and comparing
 * the exact text or error message. One-letter builders make codec values or wrap platform values,
 * and encode() sends a tree through the static call while checking the error variable. Tests about
 * exceptions, the kind of result or a preset error call the serializer directly instead. Dates and
 * binary data bring formatters into play, since the serializer refuses them without a closure or
 * delegate, and several formatters change, reuse or release objects in the middle of a walk.
 * Expected texts come from literal tables, from printf or from a plain byte-by-byte writer.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCSerializer.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"

using namespace finch;

namespace {

FNSDKJCValue S(std::string s) { return FNSDKJCValue::string(std::move(s)); }
FNSDKJCValue I(int64_t i) { return FNSDKJCValue::integer(i); }
// Wraps a platform value without turning it into codec objects first, so a test can run the same
// content through the serializer both as S, I, A or D and as P and expect the same text.
FNSDKJCValue P(platform::Value v) { return FNSDKJCValue::fromValue(std::move(v)); }

// The array is immutable unless the caller asks otherwise. Tests that change a collection while it
// is being written pass true and keep the returned pointer for it.
std::shared_ptr<FNSDKJCArray> makeArray(std::vector<FNSDKJCValue> values, bool mutableArray = false) {
    return FNSDKJCArrayCreate(values.data(), values.size(), mutableArray);
}
FNSDKJCValue A(std::vector<FNSDKJCValue> values) { return FNSDKJCValue(makeArray(std::move(values))); }

// Splits the pairs into two parallel vectors, so keys[i] belongs to objects[i]. The order of the
// pairs is not a promise about the order of the output: compact text follows the dictionary's own
// order and pretty text sorts the keys.
std::shared_ptr<FNSDKJCDictionary> makeDictionary(std::vector<std::pair<FNSDKJCValue, FNSDKJCValue>> pairs,
                                                  bool mutableDictionary = false) {
    std::vector<FNSDKJCValue> keys, objects;
    for (auto& [key, object] : pairs) {
        keys.push_back(key);
        objects.push_back(object);
    }
    return FNSDKJCDictionaryCreate(keys.data(), nullptr, objects.data(), keys.size(), mutableDictionary);
}
FNSDKJCValue D(std::vector<std::pair<FNSDKJCValue, FNSDKJCValue>> pairs) {
    return FNSDKJCValue(makeDictionary(std::move(pairs)));
}

// The argument counts seconds from 2001-01-01 00:00:00 +0000, so date(0) is described by exactly
// that text and date(86400) falls one day later. A date has no JSON form here, which makes it the
// usual way to get a formatter called.
FNSDKJCValue date(double sinceReferenceDate) { return P(platform::Value(platform::Date{sinceReferenceDate})); }

// What one call gives: the text (nullopt on failure) and the error's message.
struct EncodeOutcome {
    std::optional<std::string> text;
    // Stays empty on success, so a table of cases can compare it with "" instead of testing for
    // failure separately.
    std::string error;
};

// Besides returning the outcome, this holds each call to the error contract: success leaves the
// error without a domain, failure gives the codec's domain and code -1. Exceptions are not caught,
// so a test that expects one calls the serializer itself.
EncodeOutcome encode(const FNSDKJCValue& object, FNSDKJCSerializeOptionFlags options = 0,
               FNSDKJCEncodeOptionType encodeOption = FNSDKJCEncodeOptionAsString,
               const FNSDKJCFormatterBlock& block = nullptr,
               const std::shared_ptr<FNSDKJCFormatterDelegate>& delegate = nullptr,
               const std::optional<std::string>& selector = std::nullopt) {
    platform::Error error;
    auto result = FNSDKJCSerializer::serializeObject(object, options, encodeOption, block, delegate, selector, &error);
    EncodeOutcome outcome;
    if (result) {
        if (const std::string* text = result->asString()) outcome.text = *text;
        // Data is turned back into text so that both kinds of result are compared alike. The price
        // is that the outcome no longer tells which kind came back;
        // ResultsAreDataOrTextOfTheSameBytes checks that.
        if (const platform::Data* data = result->asData()) outcome.text = platform::stringFromData(*data);
        EXPECT_TRUE(error.domain.empty()) << error.description();
    } else {
        EXPECT_EQ(error.domain, "FNSDKJCErrorDomain");
        EXPECT_EQ(error.code, -1);
        outcome.error = error.localizedDescription();
    }
    return outcome;
}

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A delegate answering one selector with the description of the object.
class DescribingDelegate : public FNSDKJCFormatterDelegate {
public:
    // Only this exact name is accepted, so passing "otherSelector:" is enough to get a delegate
    // that does not respond.
    bool respondsToSelector(const std::string& selector) const override { return selector == "jsonObjectFor:"; }
    std::optional<FNSDKJCValue> performSelector(const std::string& selector, const FNSDKJCValue& object) override {
        // Recorded before the returnNothing check, so a call that yields no replacement is counted
        // too.
        calls.push_back(selector);
        if (returnNothing) return std::nullopt;
        // The result of asPlatformValue() is used without a check, so this delegate may only be
        // given objects that wrap a platform value, as the dates do.
        return S(object.asPlatformValue()->description());
    }
    std::vector<std::string> calls;
    bool returnNothing = false;
};

// ---------------------------------------------------------------------------
// The cases the serializer's design names.

TEST(FNSDKJCSerializerTest, DictionaryKeysKeepTheirOwnOrderCompactAndAreSortedWhenPretty) {
    const FNSDKJCValue dictionary = D({{S("b"), I(1)}, {S("a"), I(2)}});
    // Compact: the dictionary's own order, whatever its table makes of b and a.
    std::vector<FNSDKJCValue> keys(2), objects(2);
    (*dictionary.asDictionary())->getObjects(objects.data(), keys.data());
    // The expected text is built from what getObjects reports, since the order of b and a in the
    // table is not fixed by the order of insertion. Writing a literal here would tie the test to
    // one hash layout.
    std::string expected = "{";
    for (size_t i = 0; i < 2; ++i) {
        if (i) expected += ",";
        expected += "\"" + *keys[i].asString() + "\":" + std::to_string(*objects[i].integer());
    }
    expected += "}";
    EXPECT_EQ(encode(dictionary).text, expected);
    // Pretty output has an order of its own: a comes first although b was inserted first.
    EXPECT_EQ(encode(dictionary, FNSDKJCSerializeOptionPretty).text, "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(FNSDKJCSerializerTest, PrettyOutputIndentsEveryLevelAndSortsNestedKeys) {
    // Indentation is two spaces a level, and an empty collection still gets an inner line holding
    // only that indentation. The array under c sits at level 2, so its blank line has six spaces
    // and its closing bracket four.
    const FNSDKJCValue object = D({{S("b"), A({I(1), D({})})}, {S("a"), D({{S("c"), A({})}})}});
    EXPECT_EQ(encode(object, FNSDKJCSerializeOptionPretty).text,
              "{\n  \"a\": {\n    \"c\": [\n      \n    ]\n  },\n  \"b\": [\n    1,\n    {\n      \n    }\n  ]\n}");
    EXPECT_EQ(encode(A({}), FNSDKJCSerializeOptionPretty).text, "[\n  \n]");
    EXPECT_EQ(encode(D({}), FNSDKJCSerializeOptionPretty).text, "{\n  \n}");
    EXPECT_EQ(encode(A({}), FNSDKJCSerializeOptionNone).text, "[]");
    EXPECT_EQ(encode(D({}), FNSDKJCSerializeOptionNone).text, "{}");
    // Platform collections the same way.
    platform::Value platformObject =
        platform::Value::dictionary({{"b", platform::Value::array({1, platform::Value::dictionary()})},
                                     {"a", platform::Value::dictionary({{"c", platform::Value::array()}})}});
    EXPECT_EQ(encode(P(platformObject), FNSDKJCSerializeOptionPretty).text,
              "{\n  \"a\": {\n    \"c\": [\n      \n    ]\n  },\n  \"b\": [\n    1,\n    {\n      \n    }\n  ]\n}");
    // The platform dictionary was given b first, yet a comes first even in compact form, so here a
    // literal can be expected.
    EXPECT_EQ(encode(P(platformObject)).text, "{\"a\":{\"c\":[]},\"b\":[1,{}]}");
}

TEST(FNSDKJCSerializerTest, TheSameTextObjectTwiceAndEqualDistinctTextsAreBothWrittenInFull) {
    // One value used twice lets the second writing come from the output cache, while two
    // separately made values with equal bytes must each come out right as well. The text mixes a
    // tab, quotes and a two-byte character, so a copy that skipped escaping or cut a sequence
    // would show.
    const FNSDKJCValue shared = S("tab\there \"q\" é");
    const std::string written = "\"tab\\there \\\"q\\\" é\"";
    EXPECT_EQ(encode(A({shared, shared})).text, "[" + written + "," + written + "]");
    EXPECT_EQ(encode(A({S("tab\there \"q\" é"), S("tab\there \"q\" é")})).text, "[" + written + "," + written + "]");
    // As keys and values, and far apart (the copy comes from a grown buffer).
    std::vector<FNSDKJCValue> many(3000, shared);
    // Each written text takes 20 bytes, so with commas and brackets the output is 63001 bytes
    // long. A cached copy must therefore still be found correctly after the output has outgrown
    // its first buffer.
    EXPECT_EQ(encode(A(many)).text, "[" + repeat(written + ",", 2999) + written + "]");
    // The same text serves as key and as value, and contains a slash, so a copy taken from the
    // cache must carry the escape in both places.
    const FNSDKJCValue key = S("k/1");
    EXPECT_EQ(encode(A({D({{key, key}}), D({{key, A({key})}})}), FNSDKJCSerializeOptionEscapeSlash).text,
              "[{\"k\\/1\":\"k\\/1\"},{\"k\\/1\":[\"k\\/1\"]}]");
    // A platform text met twice in a shared platform array.
    platform::Value inner = platform::Value::array({"x", 1.5, true, nullptr});
    EXPECT_EQ(encode(P(platform::Value::array({inner, inner}))).text, "[[\"x\",1.5,true,null],[\"x\",1.5,true,null]]");
}

TEST(FNSDKJCSerializerTest, TextsAreEscapedAsTheTableSays) {
    struct Case {
        std::string text;
        FNSDKJCSerializeOptionFlags options;
        std::string written;  // between the quotes
    };
    // Texts with a zero byte are given an explicit length, because a plain literal would end at
    // that byte. The literal "a\xff" is kept apart from "b", since a hex escape would otherwise
    // take in the b as a further digit. Bad bytes are counted by sequence: ED A0 80 is one cut-off
    // sequence and gives one "?", while C0 AF gives two because C0 leads nothing.
    const Case cases[] = {
        {std::string("\x00", 1), 0, "\\u0000"},
        {"\x01", 0, "\\u0001"},
        {"\x02", 0, "\\u0002"},
        {"\x03", 0, "\\u0003"},
        {"\x04", 0, "\\u0004"},
        {"\x05", 0, "\\u0005"},
        {"\x06", 0, "\\u0006"},
        {"\x07", 0, "\\u0007"},
        {"\x08", 0, "\\b"},
        {"\x09", 0, "\\t"},
        {"\x0a", 0, "\\n"},
        {"\x0b", 0, "\\u000b"},
        {"\x0c", 0, "\\f"},
        {"\x0d", 0, "\\r"},
        {"\x0e", 0, "\\u000e"},
        {"\x0f", 0, "\\u000f"},
        {"\x10", 0, "\\u0010"},
        {"\x11", 0, "\\u0011"},
        {"\x12", 0, "\\u0012"},
        {"\x13", 0, "\\u0013"},
        {"\x14", 0, "\\u0014"},
        {"\x15", 0, "\\u0015"},
        {"\x16", 0, "\\u0016"},
        {"\x17", 0, "\\u0017"},
        {"\x18", 0, "\\u0018"},
        {"\x19", 0, "\\u0019"},
        {"\x1a", 0, "\\u001a"},
        {"\x1b", 0, "\\u001b"},
        {"\x1c", 0, "\\u001c"},
        {"\x1d", 0, "\\u001d"},
        {"\x1e", 0, "\\u001e"},
        {"\x1f", 0, "\\u001f"},
        {" ~\x7f", 0, " ~\x7f"},
        {"\"", 0, "\\\""},
        {"\\", 0, "\\\\"},
        {"/", 0, "/"},
        {"/", FNSDKJCSerializeOptionEscapeSlash, "\\/"},
        {"\t\n\x01\"\\/", 0, "\\t\\n\\u0001\\\"\\\\/"},
        {"\t\n\x01\"\\/", FNSDKJCSerializeOptionEscapeSlash, "\\t\\n\\u0001\\\"\\\\\\/"},
        {std::string("a\x00z", 3), 0, "a\\u0000z"},
        // Non-ASCII: raw by default, escaped (surrogate pairs above U+FFFF) on request.
        {"\xc3\xa9\xf0\x9f\x98\x80", 0, "\xc3\xa9\xf0\x9f\x98\x80"},
        {"\xc3\xa9\xf0\x9f\x98\x80", FNSDKJCSerializeOptionEscapeNonASCII, "\\u00e9\\ud83d\\ude00"},
        {"\xe2\x82\xac/\t", FNSDKJCSerializeOptionEscapeNonASCII, "\\u20ac/\\t"},
        {"\xe2\x82\xac/\t", FNSDKJCSerializeOptionEscapeNonASCII | FNSDKJCSerializeOptionEscapeSlash, "\\u20ac\\/\\t"},
        {"\xf4\x8f\xbf\xbd", FNSDKJCSerializeOptionEscapeNonASCII, "\\udbff\\udffd"},
        {"\xef\xbf\xbe", 0, "\xef\xbf\xbe"},  // U+FFFE is text like any other when written raw
        // Bytes that are no UTF-8 become one "?" per bad sequence.
        {"a\xff"
         "b",
         0, "a?b"},
        {"a\xe2\x82", 0, "a?"},
        {"\xc3\xa9\xc0\xaf\xc3\xa9", 0, "\xc3\xa9??\xc3\xa9"},
        {"\xed\xa0\x80!", FNSDKJCSerializeOptionEscapeNonASCII, "?!"},
    };
    for (const Case& c : cases) {
        // PrintToString makes control bytes and malformed sequences readable in the trace.
        SCOPED_TRACE(testing::PrintToString(c.text) + " options " + std::to_string(c.options));
        // Each text goes through three routes: as a codec text at the top level, as a platform
        // text, and as an element of an array. All must agree on the escaping.
        EXPECT_EQ(encode(S(c.text), c.options).text, "\"" + c.written + "\"");
        EXPECT_EQ(encode(P(platform::Value(c.text)), c.options).text, "\"" + c.written + "\"");
        EXPECT_EQ(encode(A({S(c.text)}), c.options).text, "[\"" + c.written + "\"]");
    }
}

// A text written one byte or one sequence at a time, the plain way: each
// malformed UTF-8 sequence (its lead and the continuation bytes that follow
// it, at most as many as the lead announces) becomes "?", then each byte or
// character is escaped by itself.
std::string escapedOneByOne(const std::string& text, FNSDKJCSerializeOptionFlags options) {
    std::string out;
    auto hex = [&out](uint32_t unit) {
        // Room for a backslash, u, four hex digits and the closing zero, seven bytes in all. That
        // holds only for values up to FFFF, so larger code points must be split into surrogates
        // before they reach this lambda.
        char piece[8];
        std::snprintf(piece, sizeof piece, "\\u%04x", unsigned(unit));
        out += piece;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '/': out += (options & FNSDKJCSerializeOptionEscapeSlash) ? "\\/" : "/"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20) {
                        hex(c);
                    } else {
                        out += char(c);
                    }
            }
            ++p;
            continue;
        }
        // The lead byte alone decides the length. Lone continuation bytes, C0 and C1, and F5 to FF
        // announce nothing and count as 1, which makes them malformed below, because a byte under
        // 80 has already been handled.
        const size_t announced = c >= 0xC2 && c <= 0xDF   ? 2
                                 : c >= 0xE0 && c <= 0xEF ? 3
                                 : c >= 0xF0 && c <= 0xF4 ? 4
                                                          : 1;
        // The second byte has a narrower range after four leads. E0 and F0 raise the lower bound
        // to shut out overlong forms, ED lowers the upper bound to shut out surrogates, and F4
        // lowers it to stop at U+10FFFF. For example, ED A0 80 would be U+D800 and is refused
        // because A0 is above 9F.
        const unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        // The order of the conditions matters: the length test must pass before p[1] is read, or a
        // text ending in a lead byte would be read past its end. The loop that follows looks at
        // the remaining bytes only while the sequence is still well formed.
        bool wellFormed = announced > 1 && size_t(end - p) >= announced && p[1] >= low && p[1] <= high;
        for (size_t i = 2; wellFormed && i < announced; ++i) wellFormed = (p[i] & 0xC0) == 0x80;
        if (!wellFormed) {
            // Skips the lead and the continuation bytes that follow, but no more than the lead
            // announced. F0 8F BF BF is skipped whole and gives one "?", while E4 B8 followed by
            // the letter a stops at the letter and gives "?a".
            const unsigned char* q = p + 1;
            while (q < end && size_t(q - p) < announced && (*q & 0xC0) == 0x80) ++q;
            out += '?';
            p = q;
            continue;
        }
        if ((options & FNSDKJCSerializeOptionEscapeNonASCII) == 0) {
            out.append(reinterpret_cast<const char*>(p), announced);
        } else {
            // Keeps the payload bits of the lead, then takes six bits from each continuation byte.
            // C3 A9 gives 3, then 3 shifted by six plus 29, which is E9 in hex.
            uint32_t codePoint = c & (announced == 2 ? 0x1F : announced == 3 ? 0x0F : 0x07);
            for (size_t i = 1; i < announced; ++i) codePoint = (codePoint << 6) | (p[i] & 0x3F);
            if (codePoint <= 0xFFFF) {
                hex(codePoint);
            } else {
                // Above U+FFFF two units are needed. U+1F600 less 10000 is F600, whose upper bits
                // are 3D, giving D83D; its low ten bits are 200, giving DE00. The low half may use
                // the code point itself, since 10000 has none of the low ten bits set.
                hex(0xD800 + ((codePoint - 0x10000) >> 10));
                hex(0xDC00 + (codePoint & 0x3FF));
            }
        }
        p += announced;
    }
    return out;
}

// Compares the serializer with escapedOneByOne on random mixes. A piece added to the list must not
// be a code point such as U+FFFE: the serializer fails on it when escaping non-ASCII, while
// escapedOneByOne would still return text.
TEST(FNSDKJCSerializerTest, TextsOfEveryMixAreEscapedAsOneByteAtATimeWould) {
    // Pieces that meet at every offset of the text: plain runs of several
    // lengths, bytes to escape, characters of 2 to 4 bytes and malformed
    // sequences (lone continuations, cut sequences, overlong forms, a
    // surrogate, beyond U+10FFFF, bytes that lead nothing).
    const std::vector<std::string> pieces = {
        "a", "bc", "defghij", "klmnopqrstuvwxyz0123", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f",
        std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xe2\x80\x94", "\xe0\xa4\x85",
        "\xed\x9f\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbd", "\x80", "\xbf\xbf", "\xe4\xb8", "\xf0\x9f\x98",
        "\xc0\xaf", "\xc1\xbf", "\xed\xa0\x80", "\xf5\x80", "\xff", "\xe0\x80\x80", "\xe0\x9f\xbf",
        "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
    };
    // A fixed seed makes the run repeatable. The generator's sequence is laid down by the
    // standard, and plain remainders are used rather than a distribution, whose results may differ
    // between libraries.
    std::mt19937 random(20260611);
    const FNSDKJCSerializeOptionFlags optionSets[] = {
        FNSDKJCSerializeOptionNone, FNSDKJCSerializeOptionEscapeSlash, FNSDKJCSerializeOptionEscapeNonASCII,
        FNSDKJCSerializeOptionEscapeSlash | FNSDKJCSerializeOptionEscapeNonASCII};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Draws 0 to 11 pieces, so the empty text is among those tried. Neighbouring pieces may
        // also join into something new: E4 B8 followed by 80 becomes one valid character.
        for (size_t n = random() % 12; n > 0; --n) text += pieces[random() % pieces.size()];
        // Cut anywhere, so that texts end inside sequences too.
        if (!text.empty() && random() % 4 == 0) text.resize(random() % text.size());
        for (FNSDKJCSerializeOptionFlags options : optionSets) {
            SCOPED_TRACE(testing::PrintToString(text) + " options " + std::to_string(options));
            const std::string written = escapedOneByOne(text, options);
            EXPECT_EQ(encode(S(text), options).text, "\"" + written + "\"");
            // The short text after the random one shows that the walk goes on in the right place,
            // even when the first text ends inside a sequence.
            EXPECT_EQ(encode(A({S(text), S("x")}), options).text, "[\"" + written + "\",\"x\"]");
        }
    }
}

// The three texts hold U+FFFE, U+FFFF and U+FDD0, which are correctly encoded noncharacters.
// Escaping non-ASCII has to decode them, and that fails; written raw, U+FFFE passes, as the table
// of escapes shows.
TEST(FNSDKJCSerializerTest, IllegalCodePointsFailWhenEscapingNonASCII) {
    for (const std::string text : {"\xef\xbf\xbe", "x\xef\xbf\xbf", "\xef\xb7\x90"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        // An element that can be written comes first, so the check on the text also shows that no
        // partial output is returned.
        EncodeOutcome outcome = encode(A({S("ok"), S(text)}), FNSDKJCSerializeOptionEscapeNonASCII);
        EXPECT_EQ(outcome.text, std::nullopt);
        EXPECT_EQ(outcome.error, "Error converting UTF8.");
    }
}

TEST(FNSDKJCSerializerTest, NumbersBooleansAndNullAreWrittenAsTheTableSays) {
    struct Case {
        FNSDKJCValue value;
        std::optional<std::string> written;  // none: the finiteness error
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Reals are written with 17 significant digits, so 0.1 shows its stored value, while 42.0
    // loses its point and reads "42". Unsigned values above the signed maximum must not turn
    // negative, and negative zero keeps its sign.
    const Case cases[] = {
        {FNSDKJCValue::real(0.1), "0.10000000000000001"},
        {I(42), "42"},
        {I(0), "0"},
        {I(-7), "-7"},
        {I(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {I(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {FNSDKJCValue::unsignedInteger(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {FNSDKJCValue::unsignedInteger(9223372036854775808ull), "9223372036854775808"},
        {FNSDKJCValue::unsignedInteger(5), "5"},
        {FNSDKJCValue::real(-0.0), "-0"},
        {FNSDKJCValue::real(1e300), "1.0000000000000001e+300"},
        {FNSDKJCValue::real(2.5), "2.5"},
        {FNSDKJCValue::real(42.0), "42"},
        {FNSDKJCValue::real(-1.5e-300), "-1.5000000000000001e-300"},
        {FNSDKJCValue::boolean(true), "true"},
        {FNSDKJCValue::boolean(false), "false"},
        {FNSDKJCValue::null(), "null"},
        {FNSDKJCValue::real(nan), std::nullopt},
        {FNSDKJCValue::real(inf), std::nullopt},
        {FNSDKJCValue::real(-inf), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.className() + " " + c.written.value_or("(error)"));
        // The value is tried as it is and again after conversion to a platform value. Both forms
        // must give the same digits, or the same error for NaN and the infinities.
        for (const FNSDKJCValue& value : {c.value, P(c.value.toValue())}) {
            EncodeOutcome top = encode(value);
            EncodeOutcome inArray = encode(A({value, value}));
            if (c.written) {
                EXPECT_EQ(top.text, *c.written);
                EXPECT_EQ(inArray.text, "[" + *c.written + "," + *c.written + "]");
            } else {
                EXPECT_EQ(top.text, std::nullopt);
                EXPECT_EQ(top.error,
                          "Floating point values must be finite.  FNSDKJSON does not support NaN or Infinity.");
                // Finiteness is checked at depth too, with the same message as for a top-level
                // number.
                EXPECT_EQ(inArray.error, top.error);
            }
        }
    }
}

// Doubles of every magnitude, subnormals and integral values included, are
// written as printf's "%.17g" writes them.
TEST(FNSDKJCSerializerTest, DoublesAreWrittenAsPrintfWritesThemWithSeventeenDigits) {
    // The seed is fixed, so a mismatch comes back with the same values on the next run.
    std::mt19937_64 random(20260611);
    std::vector<double> values{0.0, -0.0, 1.0, 0.1, 1e16, 1e17, 123456789012345678.0, 1e-5, 1e-4, 9.999999999999999e22,
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::epsilon()};
    // The remainder of the current size picks the kind of value: raw random bits, a subnormal or
    // an integer. Bits that turn out to be NaN or infinite are dropped without growing the list,
    // so the same kind is drawn again.
    while (values.size() < 6000) {
        uint64_t bits = random();
        // Keeps the sign and the 52 fraction bits and clears the exponent, which is what makes a
        // double subnormal, or zero if the fraction is zero.
        if (values.size() % 3 == 1) bits &= 0x800FFFFFFFFFFFFFull;  // a subnormal
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // Gives whole numbers from -2000000 to 1999999, which must be written without a point or
        // an exponent.
        if (values.size() % 3 == 2) value = double(int64_t(bits % 4000000) - 2000000);  // an integer
        if (std::isfinite(value)) values.push_back(value);
    }
    std::vector<FNSDKJCValue> elements;
    std::string expected = "[";
    for (double value : values) {
        // The longest text "%.17g" can give for a finite double has 24 characters, such as
        // -2.2250738585072014e-308, so 40 bytes leave room.
        char digits[40];
        std::snprintf(digits, sizeof digits, "%.17g", value);
        // Must run before the push below, because an empty list is how the first value is told
        // apart and spared its comma.
        expected += (elements.empty() ? "" : ",") + std::string(digits);
        elements.push_back(FNSDKJCValue::real(value));
    }
    expected += "]";
    EXPECT_EQ(encode(A(elements)).text, expected);
}

TEST(FNSDKJCSerializerTest, KeysMustBeTexts) {
    // Both forms are tried because pretty output sorts the keys while compact output takes them as
    // they come. One integer key fails the whole call, even though the other entry could be
    // written.
    for (FNSDKJCSerializeOptionFlags options : {FNSDKJCSerializeOptionNone, FNSDKJCSerializeOptionPretty}) {
        EncodeOutcome outcome = encode(D({{S("a"), I(1)}, {I(2), I(3)}}), options);
        EXPECT_EQ(outcome.text, std::nullopt);
        EXPECT_EQ(outcome.error, "Key must be a string object.");
    }
    // A platform text is text as a key too.
    EXPECT_EQ(encode(D({{P(platform::Value("p")), I(1)}})).text, "{\"p\":1}");
}

// ---------------------------------------------------------------------------
// Options.

TEST(FNSDKJCSerializerTest, SerializeOptionsAloneAndCombined) {
    // The slash and the non-ASCII character appear in the key as well as in the text, so the cases
    // show that the options apply to both. The key's é needs one escape, the emoji in the text
    // needs a surrogate pair.
    const FNSDKJCValue object = D({{S("u/é"), A({S("a/\xf0\x9f\x98\x80"), I(1)})}});
    struct Case {
        FNSDKJCSerializeOptionFlags options;
        std::string written;
    };
    const Case cases[] = {
        {FNSDKJCSerializeOptionNone, "{\"u/é\":[\"a/\xf0\x9f\x98\x80\",1]}"},
        {FNSDKJCSerializeOptionEscapeSlash, "{\"u\\/é\":[\"a\\/\xf0\x9f\x98\x80\",1]}"},
        {FNSDKJCSerializeOptionEscapeNonASCII, "{\"u/\\u00e9\":[\"a/\\ud83d\\ude00\",1]}"},
        {FNSDKJCSerializeOptionEscapeSlash | FNSDKJCSerializeOptionEscapeNonASCII,
         "{\"u\\/\\u00e9\":[\"a\\/\\ud83d\\ude00\",1]}"},
        {FNSDKJCSerializeOptionPretty, "{\n  \"u/é\": [\n    \"a/\xf0\x9f\x98\x80\",\n    1\n  ]\n}"},
        {FNSDKJCSerializeOptionPretty | FNSDKJCSerializeOptionEscapeSlash | FNSDKJCSerializeOptionEscapeNonASCII,
         "{\n  \"u\\/\\u00e9\": [\n    \"a\\/\\ud83d\\ude00\",\n    1\n  ]\n}"},
        // Other bits are ignored.
        {4 | 8 | 32 | 1024, "{\"u/é\":[\"a/\xf0\x9f\x98\x80\",1]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(encode(object, c.options).text, c.written);
    }
}

TEST(FNSDKJCSerializerTest, EncodeOptionsChooseTheResultAndRestrictTheTopLevelObject) {
    // A successful case carries an empty error and a failing one carries no text, so both fields
    // can be compared for each case without branching.
    struct Case {
        FNSDKJCValue object;
        FNSDKJCEncodeOptionType encodeOption;
        std::optional<std::string> written;
        std::string error;
    };
    // An encode option combines two choices: the form of the result, and optionally which
    // top-level objects are accepted. Without a restriction a text, a number or a collection may
    // stand at the top.
    const FNSDKJCEncodeOptionType asString = FNSDKJCEncodeOptionAsString, asData = FNSDKJCEncodeOptionAsData;
    const FNSDKJCEncodeOptionType collection = FNSDKJCEncodeOptionCollectionObj, text = FNSDKJCEncodeOptionStringObj,
                                  trim = FNSDKJCEncodeOptionStringObjTrimQuotes;
    // The messages name codec texts and numbers by the platform classes NSString and NSNumber, but
    // a codec array by its own class. The last failing encode option is given an array that suits
    // its restriction, so the unknown form of the result is what fails. A date is refused with a
    // different message when no restriction is set.
    const Case cases[] = {
        {S("ab"), asString | text, "\"ab\"", ""},
        {S("ab"), asData | text, "\"ab\"", ""},
        {S("ab"), asString | text | trim, "ab", ""},
        {S("a\"b"), asData | text | trim, "a\\\"b", ""},
        {P(platform::Value("ab")), asString | text | trim, "ab", ""},
        {S("ab"), asString, "\"ab\"", ""},
        {I(3), asString, "3", ""},
        {A({S("ab")}), asString | collection, "[\"ab\"]", ""},
        {D({{S("k"), S("v")}}), asData | collection, "{\"k\":\"v\"}", ""},
        {P(platform::Value::array({"x"})), asString | collection, "[\"x\"]", ""},
        {P(platform::Value::dictionary({{"k", 1}})), asData | collection, "{\"k\":1}", ""},
        // Trimming applies to the top-level text alone.
        {A({S("ab")}), asString | trim, "[\"ab\"]", ""},
        {S("ab"), collection | asString, std::nullopt,
         "Unable to serialize object class NSString, expected a NSArray or NSDictionary."},
        {I(1), collection | asData, std::nullopt,
         "Unable to serialize object class NSNumber, expected a NSArray or NSDictionary."},
        {date(0), collection | asData, std::nullopt,
         "Unable to serialize object class NSDate, expected a NSArray or NSDictionary."},
        {A({}), text | asString, std::nullopt, "Unable to serialize object class FNSDKJCArray, expected a NSString."},
        {P(platform::Value::dictionary()), text | asString, std::nullopt,
         "Unable to serialize object class NSDictionary, expected a NSString."},
        {A({}), 0, std::nullopt, "Unknown encode as type."},
        {A({}), 3, std::nullopt, "Unknown encode as type."},
        {A({}), 7 | collection, std::nullopt, "Unknown encode as type."},
        {date(0), asString, std::nullopt, "Unable to serialize object class NSDate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object.className() + " encode option " + std::to_string(c.encodeOption));
        EncodeOutcome outcome = encode(c.object, 0, c.encodeOption);
        EXPECT_EQ(outcome.text, c.written);
        EXPECT_EQ(outcome.error, c.error);
    }
}

// Calls the serializer directly because encode() turns data into text and would hide which kind
// was returned.
TEST(FNSDKJCSerializerTest, ResultsAreDataOrTextOfTheSameBytes) {
    const FNSDKJCValue object = A({S("é"), I(1)});
    auto data =
        FNSDKJCSerializer::serializeObject(object, 0, FNSDKJCEncodeOptionAsData, nullptr, nullptr, std::nullopt);
    auto text =
        FNSDKJCSerializer::serializeObject(object, 0, FNSDKJCEncodeOptionAsString, nullptr, nullptr, std::nullopt);
    // Has to stop the test on failure, since both results are dereferenced right after.
    ASSERT_TRUE(data && text);
    ASSERT_NE(data->asData(), nullptr);
    ASSERT_NE(text->asString(), nullptr);
    EXPECT_EQ(*data->asData(), platform::dataFromString("[\"é\",1]"));
    EXPECT_EQ(*text->asString(), "[\"é\",1]");
}

// Contradictory arguments raise an exception instead of filling in an error. The contradictions
// are asking for a collection and a text at once, asking for a collection with trimmed quotes, and
// giving both a closure and a delegate.
TEST(FNSDKJCSerializerTest, ConsistencyChecksOnTheArgumentsRaise) {
    auto delegate = std::make_shared<DescribingDelegate>();
    FNSDKJCFormatterBlock block = [](const FNSDKJCValue&) { return std::optional<FNSDKJCValue>(S("x")); };
    struct Case {
        FNSDKJCEncodeOptionType encodeOption;
        bool withBlock;
        bool withDelegate;
    };
    const Case cases[] = {
        {FNSDKJCEncodeOptionAsString | FNSDKJCEncodeOptionCollectionObj | FNSDKJCEncodeOptionStringObj, false, false},
        {FNSDKJCEncodeOptionAsString | FNSDKJCEncodeOptionCollectionObj | FNSDKJCEncodeOptionStringObjTrimQuotes, false,
         false},
        {FNSDKJCEncodeOptionAsString, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encodeOption);
        try {
            FNSDKJCSerializer::serializeObject(A({}), 0, c.encodeOption, c.withBlock ? block : nullptr,
                                               c.withDelegate ? delegate : nullptr, "jsonObjectFor:");
            // Reached only when the call returned, so a missing exception is reported instead of
            // passing unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const FNSDKJCException& e) {
            EXPECT_EQ(e.name(), FNSDKJCException::Name::InternalInconsistency);
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test. The condition quoted after the prefix is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid parameter not satisfying: ", 0), 0u) << e.what();
        }
    }
}

TEST(FNSDKJCSerializerTest, AnEarlierErrorInTheCallersVariableIsClearedBySuccess) {
    // Starts with a foreign error, so the checks on domain and code below can pass only if the
    // call itself resets the variable.
    platform::Error error = platform::Error::make("Other", 5, "old");
    auto result = FNSDKJCSerializer::serializeObject(A({}), 0, FNSDKJCEncodeOptionAsString, nullptr, nullptr,
                                                     std::nullopt, &error);
    ASSERT_TRUE(result);
    EXPECT_TRUE(error.domain.empty());
    EXPECT_EQ(error.code, 0);
}

// ---------------------------------------------------------------------------
// Formatters.

TEST(FNSDKJCSerializerTest, AClosureReplacesWhatCannotBeWritten) {
    // Notes the class of each object handed to the closure, in order. The number and the text in
    // the tree must not show up, because a formatter is asked only about what cannot be written
    // directly.
    std::vector<std::string> seen;
    FNSDKJCFormatterBlock describe = [&](const FNSDKJCValue& object) -> std::optional<FNSDKJCValue> {
        seen.push_back(object.className());
        return S(object.asPlatformValue()->description());
    };
    // The date sits in a codec array and the data in a platform array inside it, so the closure
    // must be reached from both kinds of collection.
    const FNSDKJCValue object =
        A({date(0), I(1), P(platform::Value::array({platform::Value(platform::Data{1, 2}), "x"}))});
    EXPECT_EQ(encode(object, 0, FNSDKJCEncodeOptionAsString, describe).text,
              "[\"2001-01-01 00:00:00 +0000\",1,[\"<0102>\",\"x\"]]");
    EXPECT_EQ(seen, (std::vector<std::string>{"NSDate", "NSData"}));

    // A replacement may be a collection, written like any other.
    FNSDKJCFormatterBlock toArray = [](const FNSDKJCValue&) -> std::optional<FNSDKJCValue> {
        return A({I(1), S("two")});
    };
    EXPECT_EQ(encode(D({{S("when"), date(0)}}), 0, FNSDKJCEncodeOptionAsString, toArray).text,
              "{\"when\":[1,\"two\"]}");
}

TEST(FNSDKJCSerializerTest, FormatterFailuresNameTheClasses) {
    struct Case {
        FNSDKJCFormatterBlock block;
        std::string error;
    };
    // A closure that returns nothing fails just as if there were none. One that returns another
    // unsupported object is not asked a second time: the call fails and names both classes, even
    // when the closure hands back the very object it was given.
    const Case cases[] = {
        {nullptr, "Unable to serialize object class NSDate."},
        {[](const FNSDKJCValue&) { return std::optional<FNSDKJCValue>(); }, "Unable to serialize object class NSDate."},
        {[](const FNSDKJCValue&) { return std::optional<FNSDKJCValue>(P(platform::Value(platform::Data{1}))); },
         "Unable to serialize object class NSData that was returned by the unsupported class formatter.  Original "
         "object class was NSDate."},
        {[](const FNSDKJCValue& object) { return std::optional<FNSDKJCValue>(object); },
         "Unable to serialize object class NSDate that was returned by the unsupported class formatter.  Original "
         "object class was NSDate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EncodeOutcome outcome = encode(A({S("a"), date(5)}), 0, FNSDKJCEncodeOptionAsString, c.block);
        EXPECT_EQ(outcome.text, std::nullopt);
        EXPECT_EQ(outcome.error, c.error);
    }
}

TEST(FNSDKJCSerializerTest, ADelegateAnswersItsSelector) {
    auto delegate = std::make_shared<DescribingDelegate>();
    EXPECT_EQ(encode(A({date(0)}), 0, FNSDKJCEncodeOptionAsString, nullptr, delegate, "jsonObjectFor:").text,
              "[\"2001-01-01 00:00:00 +0000\"]");
    // One date leads to exactly one message to the delegate.
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"jsonObjectFor:"});

    delegate->returnNothing = true;
    EncodeOutcome outcome = encode(A({date(0)}), 0, FNSDKJCEncodeOptionAsString, nullptr, delegate, "jsonObjectFor:");
    EXPECT_EQ(outcome.error, "Unable to serialize object class NSDate.");
}

TEST(FNSDKJCSerializerTest, ADelegateWithoutAUsableSelectorRaises) {
    auto delegate = std::make_shared<DescribingDelegate>();
    struct Case {
        std::optional<std::string> selector;
        std::string reason;
    };
    // These are mistakes in the call rather than in the data, so they raise InvalidArgument where
    // an object that cannot be written would set an error.
    const Case cases[] = {
        {std::nullopt, "The delegate argument is not NULL, but the selector argument is NULL."},
        {"otherSelector:",
         "The serializeUnsupportedClassesUsingDelegate: delegate does not respond to the selector argument."},
    };
    for (const Case& c : cases) {
        try {
            FNSDKJCSerializer::serializeObject(A({date(0)}), 0, FNSDKJCEncodeOptionAsString, nullptr, delegate,
                                               c.selector);
            ADD_FAILURE() << "no exception for " << c.reason;
        } catch (const FNSDKJCException& e) {
            EXPECT_EQ(e.name(), FNSDKJCException::Name::InvalidArgument);
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
    }
    // The selector is checked before use, so the delegate is never messaged, although each tree
    // held a date that needs it.
    EXPECT_TRUE(delegate->calls.empty());

    // A serializer whose call raised serves the next call.
    FNSDKJCSerializer serializer;
    // The array is empty and needs no formatter, yet the missing selector still raises, so the
    // check does not wait for an unsupported object. The same instance must then complete a normal
    // call.
    EXPECT_THROW(serializer.serialize(A({}), 0, FNSDKJCEncodeOptionAsString, nullptr, delegate, std::nullopt, nullptr),
                 FNSDKJCException);
    auto again = serializer.serialize(A({date(0)}), 0, FNSDKJCEncodeOptionAsString, nullptr, delegate,
                                      "jsonObjectFor:", nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->asString(), "[\"2001-01-01 00:00:00 +0000\"]");
}

// Texts placed in a fixed pool whose freed places are handed out again, as
// an allocator hands out freed addresses.
class TextPool {
public:
    // Takes the lowest free slot, so a text made right after slot 0 was freed gets the same
    // address as the one before it. With all 128 slots in use, at() throws instead of running past
    // the array.
    FNSDKJCValue make(std::string text) {
        size_t i = 0;
        while (inUse_.at(i)) ++i;
        inUse_[i] = true;
        slots_[i] = std::move(text);
        // The deleter only marks the slot as free; the string itself stays in the pool. It refers
        // to the pool, so the pool must outlive the texts it made.
        return FNSDKJCValue(FNSDKJCString(&slots_[i], [this, i](const std::string*) { inUse_[i] = false; }));
    }

private:
    // A fixed array keeps each slot at one address for the pool's whole life, which a growing
    // vector would not.
    std::array<std::string, 128> slots_;
    std::array<bool, 128> inUse_{};
};

// The output cache knows texts by their addresses: a replacement lives until
// the call ends, so that a later replacement never takes an earlier one's
// address and with it its cached text.
TEST(FNSDKJCSerializerTest, EachReplacementIsWrittenAsItselfEvenWhenTheFormatterReusesAddresses) {
    // Declared first and so destroyed last, after the closure and the values that may still refer
    // to its slots.
    TextPool pool;
    FNSDKJCFormatterBlock fresh = [&pool](const FNSDKJCValue& object) -> std::optional<FNSDKJCValue> {
        // The replacement is an array holding the only reference to its text, so releasing the
        // array frees the slot at once.
        return A({pool.make(object.asPlatformValue()->description())});
    };
    std::vector<FNSDKJCValue> dates;
    std::string expected = "[";
    for (int i = 0; i < 8; ++i) {
        // The dates are one day apart, so no two descriptions are equal and a text taken from the
        // wrong date shows up.
        dates.push_back(date(86400.0 * i));
        if (i) expected += ",";
        expected += "[\"" + platform::Value(platform::Date{86400.0 * i}).description() + "\"]";
    }
    expected += "]";
    // If a replacement were released as soon as it was written, the eight texts would all land in
    // slot 0, and the address-based cache could repeat the first date eight times.
    EXPECT_EQ(encode(A(dates), 0, FNSDKJCEncodeOptionAsString, fresh).text, expected);
}

// A text already written that the formatter lets go of (it takes it out of
// the mutable array being written) may give its address to a new text that
// the formatter puts where the walk has yet to go: the cache must not take
// the new text for the old one.
TEST(FNSDKJCSerializerTest, ATextTheFormatterLetsGoOfLendsItsAddressToNothingWritten) {
    // Declared ahead of the arrays for the same reason as above: their texts give their slots back
    // when they are destroyed.
    TextPool pool;
    std::shared_ptr<FNSDKJCArray> later = makeArray({}, true);
    std::vector<FNSDKJCValue> elements;
    elements.push_back(pool.make("first"));
    elements.push_back(date(0));
    elements.push_back(FNSDKJCValue(later));
    // Moving the elements leaves no copy of "first" in the test, so the array holds the last
    // reference and removing the element really would free the slot.
    std::shared_ptr<FNSDKJCArray> array = makeArray(std::move(elements), true);
    FNSDKJCFormatterBlock moveFirst = [&pool, array, later](const FNSDKJCValue&) -> std::optional<FNSDKJCValue> {
        array->removeObjectAtIndex(0);        // the only reference to "first"
        later->addObject(pool.make("second"));  // in the place "first" had
        return S("d");
    };
    // The walk writes "first", meets the date and lets the closure swap the texts, then enters the
    // array that now holds "second". Seeing "first" twice would mean that the cache matched an
    // address whose text had changed.
    EXPECT_EQ(encode(FNSDKJCValue(array), 0, FNSDKJCEncodeOptionAsString, moveFirst).text,
              "[\"first\",\"d\",[\"second\"]]");
    later->removeObjectAtIndex(0);
}

// ---------------------------------------------------------------------------
// Sizes.

TEST(FNSDKJCSerializerTest, LargeOutputsMoveToTheHeap) {
    // The sizes run from 91 bytes of output for 10 elements to 58891 for 5000, so the same
    // comparison covers short results and ones that must grow on the way.
    for (size_t elements : {10u, 500u, 1020u, 1021u, 5000u}) {
        SCOPED_TRACE(elements);
        std::vector<FNSDKJCValue> values;
        std::string expected = "[";
        for (size_t i = 0; i < elements; ++i) {
            values.push_back(S("item-" + std::to_string(i)));
            expected += (i ? ",\"item-" : "\"item-") + std::to_string(i) + "\"";
        }
        expected += "]";
        EXPECT_EQ(encode(A(values)).text, expected);
        // The result as data is compared as well, since the finished bytes must be handed over
        // whole in both forms.
        EXPECT_EQ(encode(A(values), 0, FNSDKJCEncodeOptionAsData).text, expected);
    }
}

TEST(FNSDKJCSerializerTest, LongTextsAreWrittenWhole) {
    struct Case {
        std::string text;
        FNSDKJCSerializeOptionFlags options;
        std::string written;
    };
    // Input and output lengths are varied separately. The 10000 é are 20000 bytes of input and
    // 60000 when escaped. In the first mixed case 676 control characters already take 4056 bytes,
    // and the 1224 quotes after them still need 2448 more.
    const Case cases[] = {
        {std::string(5000, 'a'), 0, std::string(5000, 'a')},
        {std::string(40000, '"'), 0, repeat("\\\"", 40000)},
        // More than the conversion buffer on the stack holds.
        {repeat("é", 10000), 0, repeat("é", 10000)},
        {repeat("é", 10000), FNSDKJCSerializeOptionEscapeNonASCII, repeat("\\u00e9", 10000)},
        {repeat("\xf0\x9f\x98\x80", 5000), FNSDKJCSerializeOptionEscapeNonASCII, repeat("\\ud83d\\ude00", 5000)},
        // Six-byte escapes early, two-byte ones after them: the room kept for
        // the rest must hold when the escapes have used up the slack.
        {repeat("\x01", 676) + repeat("\"", 1224), 0, repeat("\\u0001", 676) + repeat("\\\"", 1224)},
        {repeat("\x1f", 3000) + repeat("\\", 9000), 0, repeat("\\u001f", 3000) + repeat("\\\\", 9000)},
        {repeat("é", 700) + repeat("\n", 2000), FNSDKJCSerializeOptionEscapeNonASCII,
         repeat("\\u00e9", 700) + repeat("\\n", 2000)},
        {repeat("\xf0\x9f\x98\x80", 340) + "é" + repeat("/", 2000),
         FNSDKJCSerializeOptionEscapeNonASCII | FNSDKJCSerializeOptionEscapeSlash,
         repeat("\\ud83d\\ude00", 340) + "\\u00e9" + repeat("\\/", 2000)},
    };
    for (const Case& c : cases) {
        // Only the first eight bytes go into the trace, because some of these texts are tens of
        // thousands of bytes long.
        SCOPED_TRACE(c.text.substr(0, 8) + " options " + std::to_string(c.options));
        EXPECT_EQ(encode(S(c.text), c.options).text, "\"" + c.written + "\"");
        // The short element in front shifts the place where the long text starts in the output and
        // sends it through the array walk.
        EXPECT_EQ(encode(A({S("x"), S(c.text)}), c.options).text, "[\"x\",\"" + c.written + "\"]");
    }
}

TEST(FNSDKJCSerializerTest, LongDictionariesAreWalkedInTheirOwnOrderAndSortedWhenPretty) {
    std::vector<std::pair<FNSDKJCValue, FNSDKJCValue>> pairs;
    // Key and value carry the same number, so the value expected for a key can be read off the key
    // later on.
    for (int i = 0; i < 1500; ++i) pairs.emplace_back(S("k" + std::to_string(i)), I(i));
    const FNSDKJCValue dictionary = D(pairs);
    const auto& table = **dictionary.asDictionary();
    std::vector<FNSDKJCValue> keys(table.count()), objects(table.count());
    table.getObjects(objects.data(), keys.data());
    std::string compact = "{";
    std::vector<std::string> sorted;
    for (size_t i = 0; i < keys.size(); ++i) {
        compact += (i ? ",\"" : "\"") + *keys[i].asString() + "\":" + std::to_string(*objects[i].integer());
        sorted.push_back(*keys[i].asString());
    }
    compact += "}";
    EXPECT_EQ(encode(dictionary).text, compact);

    // Sorting is by bytes, not by number, so k10 comes before k2, and the pretty output must
    // follow the same order.
    std::sort(sorted.begin(), sorted.end());
    std::string pretty = "{";
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Dropping the leading k from the key gives its value: k10 stands for 10.
        pretty += (i ? ",\n  \"" : "\n  \"") + sorted[i] + "\": " + sorted[i].substr(1);
    }
    pretty += "\n}";
    EXPECT_EQ(encode(dictionary, FNSDKJCSerializeOptionPretty).text, pretty);
}

TEST(FNSDKJCSerializerTest, AChangeToALongCollectionDuringTheWalkRaises) {
    // The date comes first, so the closure runs at the start of the walk, with 1100 elements still
    // to go when the array shrinks.
    std::vector<FNSDKJCValue> values{date(0)};
    for (int i = 0; i < 1100; ++i) values.push_back(I(i));
    auto array = makeArray(values, true);
    std::vector<std::pair<FNSDKJCValue, FNSDKJCValue>> pairs;
    // Each value is a date, so the closure is called at the first entry visited, whichever key the
    // table puts there.
    for (int i = 0; i < 1100; ++i) pairs.emplace_back(S("k" + std::to_string(i)), date(i));
    auto dictionary = makeDictionary(pairs, true);

    struct Case {
        FNSDKJCValue collection;
        std::function<void()> change;
    };
    const Case cases[] = {
        {FNSDKJCValue(array), [&array] { array->removeLastObject(); }},
        {FNSDKJCValue(dictionary), [&dictionary] { dictionary->removeObjectForKey(S("k0")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collection.className());
        // The change happens inside the formatter, the one moment when the test's code runs during
        // a walk. The long collection must notice it and raise, unlike the three-element array in
        // the next test, which is written as it was.
        FNSDKJCFormatterBlock changing = [&c](const FNSDKJCValue&) -> std::optional<FNSDKJCValue> {
            c.change();
            return S("d");
        };
        try {
            FNSDKJCSerializer::serializeObject(c.collection, 0, FNSDKJCEncodeOptionAsString, changing, nullptr,
                                               std::nullopt);
            ADD_FAILURE() << "no exception";
        } catch (const FNSDKJCException& e) {
            EXPECT_EQ(e.name(), FNSDKJCException::Name::Mutation);
        }
    }
}

TEST(FNSDKJCSerializerTest, AShortArrayIsWrittenAsItWasWhenItsWalkBegan) {
    auto array = makeArray({date(0), S("b"), S("c")}, true);
    // Empties the array while its first element is being written. The b and c still expected must
    // therefore come from what the walk kept, not from the array.
    FNSDKJCFormatterBlock empty = [&array](const FNSDKJCValue&) -> std::optional<FNSDKJCValue> {
        while (array->count() > 0) array->removeLastObject();
        return S("a");
    };
    EXPECT_EQ(encode(FNSDKJCValue(array), 0, FNSDKJCEncodeOptionAsString, empty).text, "[\"a\",\"b\",\"c\"]");
    // Shows that the closure really emptied the array, so the full output above was not a run
    // without changes.
    EXPECT_EQ(array->count(), 0u);
}

// Mutable collections, nested in one another and in immutable ones, whose
// formatter empties every mutable collection of the tree while they are being
// written: each is written as it was when its walk began (one whose walk
// begins after that, empty).
TEST(FNSDKJCSerializerTest, MutableCollectionsChangedByTheFormatterAreWrittenAsTheirWalksFoundThem) {
    // `mark` stands where the formatter is called: a date in the mutable tree,
    // "x" in the immutable tree of the same shape that gives the expected text.
    struct Tree {
        FNSDKJCValue top;
        // Holds the mutable collections alone, which are the ones the formatter will empty. These
        // references also keep an inner collection alive after the outer one has dropped it.
        std::vector<std::shared_ptr<FNSDKJCArray>> arrays;
        std::vector<std::shared_ptr<FNSDKJCDictionary>> dictionaries;
    };
    using Build = std::function<FNSDKJCValue(Tree&, bool mutableTree)>;
    auto mark = [](bool mutableTree) { return mutableTree ? date(0) : S("x"); };
    auto array = [](Tree& tree, bool mutableTree, std::vector<FNSDKJCValue> values) {
        auto made = makeArray(std::move(values), mutableTree);
        if (mutableTree) tree.arrays.push_back(made);
        return FNSDKJCValue(made);
    };
    auto dictionary = [](Tree& tree, bool mutableTree, std::vector<std::pair<FNSDKJCValue, FNSDKJCValue>> pairs) {
        auto made = makeDictionary(std::move(pairs), mutableTree);
        if (mutableTree) tree.dictionaries.push_back(made);
        return FNSDKJCValue(made);
    };
    // Of the 40 entries, those numbered 3, 10, 17, 24, 31 and 38 are marks, so the formatter runs
    // six times during one walk.
    auto manyPairs = [&](bool mutableTree) {
        std::vector<std::pair<FNSDKJCValue, FNSDKJCValue>> pairs;
        for (int i = 0; i < 40; ++i) {
            pairs.emplace_back(S("k" + std::to_string(i)), i % 7 == 3 ? mark(mutableTree) : I(i));
        }
        return pairs;
    };
    const Build builds[] = {
        // An array in an array: the formatter runs in the inner walk; the
        // last array is emptied before its walk begins.
        [&](Tree& t, bool m) {
            // In compact form the expected text is ["a",["x","b","c"],"d",[]]. The inner array is
            // complete because its walk had begun before the formatter ran; the last one is still
            // ahead at that time, so the immutable tree has an empty array in its place.
            return array(t, m,
                         {S("a"), array(t, m, {mark(m), S("b"), S("c")}), S("d"), m ? array(t, m, {S("e")}) : A({})});
        },
        // A dictionary walked slot by slot, the formatter called several times.
        [&](Tree& t, bool m) { return dictionary(t, m, manyPairs(m)); },
        // A dictionary in an array in an immutable dictionary.
        [&](Tree& t, bool m) {
            // The outer dictionary is immutable and not in the tree's lists, so n keeps its value
            // whenever the walk reaches it.
            return D({{S("outer"), array(t, m, {S("a"), dictionary(t, m, manyPairs(m)), S("z")})}, {S("n"), I(1)}});
        },
        // Arrays of dictionaries of arrays.
        [&](Tree& t, bool m) {
            // The expected text has the array under p in full, which holds only if its walk begins
            // before the mark under q is formatted. The dictionary with r is immutable and stays
            // complete even though the formatter has run before it.
            return array(t, m,
                         {dictionary(t, m, {{S("p"), array(t, m, {I(1), mark(m), I(2)})}, {S("q"), mark(m)}}),
                          D({{S("r"), S("s")}}), mark(m)});
        },
    };
    for (FNSDKJCSerializeOptionFlags options : {FNSDKJCSerializeOptionNone, FNSDKJCSerializeOptionPretty}) {
        for (size_t i = 0; i < std::size(builds); ++i) {
            SCOPED_TRACE("tree " + std::to_string(i) + " options " + std::to_string(options));
            Tree expectedTree, tree;
            const FNSDKJCValue expectedTop = builds[i](expectedTree, false);
            const FNSDKJCValue top = builds[i](tree, true);
            // The first call empties all listed collections; later calls find nothing left and
            // just return the replacement.
            FNSDKJCFormatterBlock emptying = [&tree](const FNSDKJCValue&) -> std::optional<FNSDKJCValue> {
                for (auto& a : tree.arrays) {
                    while (a->count() > 0) a->removeLastObject();
                }
                for (auto& d : tree.dictionaries) {
                    std::vector<FNSDKJCValue> keys(d->count());
                    // The keys are copied out before the removals, so the dictionary is not
                    // changed while it is being read.
                    d->getObjects(nullptr, keys.data());
                    for (const FNSDKJCValue& key : keys) d->removeObjectForKey(key);
                }
                return S("x");
            };
            // The expected text comes from the serializer itself, applied to the immutable tree of
            // the same shape. The assertion that follows keeps two failed calls from counting as a
            // match.
            const EncodeOutcome expected = encode(expectedTop, options);
            ASSERT_TRUE(expected.text);
            EXPECT_EQ(encode(top, options, FNSDKJCEncodeOptionAsString, emptying).text, expected.text);
        }
    }
}

// The formatter drops the caller's only reference to the object being
// written: the object lives on until the call ends.
TEST(FNSDKJCSerializerTest, TheObjectBeingWrittenOutlivesTheCallersReferenceToIt) {
    for (bool mutableTree : {false, true}) {
        for (bool inDictionary : {false, true}) {
            SCOPED_TRACE(std::to_string(mutableTree) + std::to_string(inDictionary));
            std::optional<FNSDKJCValue> object;
            // This vector keeps the inner values alive but not the outer collection. After the
            // next step, the optional holds the test's only reference to the object at the top.
            const std::vector<FNSDKJCValue> elements{S("a"), A({date(0), S("b")}), S("c")};
            if (inDictionary) {
                object = FNSDKJCValue(makeDictionary({{S("k"), FNSDKJCValue(makeArray(elements, mutableTree))}},
                                                     mutableTree));
            } else {
                object = FNSDKJCValue(makeArray(elements, mutableTree));
            }
            FNSDKJCFormatterBlock dropping = [&object](const FNSDKJCValue&) -> std::optional<FNSDKJCValue> {
                // Destroys the very value whose reference was passed to encode(), in the middle of
                // the walk. What remains to be written, b and c, must then be reached through a
                // reference of the serializer's own.
                object.reset();
                return S("x");
            };
            const std::string written = "[\"a\",[\"x\",\"b\"],\"c\"]";
            EXPECT_EQ(encode(*object, 0, FNSDKJCEncodeOptionAsString, dropping).text,
                      inDictionary ? "{\"k\":" + written + "}" : written);
            // Confirms that the formatter ran and the reference was gone before the call ended.
            EXPECT_FALSE(object);
        }
    }
}

// ---------------------------------------------------------------------------
// Nesting.

FNSDKJCValue nestedArrays(size_t levels) {
    // The innermost empty array is already one level, so the loop starts at 1: three levels give
    // [[[]]].
    FNSDKJCValue value = A({});
    for (size_t i = 1; i < levels; ++i) value = A({value});
    return value;
}

// Counts levels as the array version does, the innermost empty dictionary being the first: three
// levels give {"a":{"a":{}}}.
FNSDKJCValue nestedDictionaries(size_t levels) {
    FNSDKJCValue value = D({});
    for (size_t i = 1; i < levels; ++i) value = D({{S("a"), value}});
    return value;
}

// The same shape in platform arrays, since the depth limit must hold for them as well.
platform::Value nestedPlatformArrays(size_t levels) {
    platform::Value value = platform::Value::array();
    for (size_t i = 1; i < levels; ++i) value = platform::Value::array({value});
    return value;
}

TEST(FNSDKJCSerializerTest, FiveHundredTwelveLevelsAreWrittenAndOneMoreFails) {
    const std::string depthError = "Unable to serialize objects nested deeper than 512 levels.";
    EXPECT_EQ(encode(nestedArrays(512)).text, std::string(512, '[') + std::string(512, ']'));
    EXPECT_EQ(encode(P(nestedPlatformArrays(512))).text, std::string(512, '[') + std::string(512, ']'));
    // The 512th level is the empty dictionary at the centre, so 511 levels open with a key and 511
    // braces close after it.
    EXPECT_EQ(encode(nestedDictionaries(512)).text, repeat("{\"a\":", 511) + "{}" + std::string(511, '}'));
    EncodeOutcome pretty = encode(nestedArrays(512), FNSDKJCSerializeOptionPretty);
    ASSERT_TRUE(pretty.text);
    // At two spaces a level, the blank line inside the innermost array has 1024 spaces and its
    // closing bracket 1022.
    EXPECT_NE(pretty.text->find("[\n" + std::string(1024, ' ') + "\n" + std::string(1022, ' ') + "]"),
              std::string::npos);

    for (FNSDKJCSerializeOptionFlags options : {FNSDKJCSerializeOptionNone, FNSDKJCSerializeOptionPretty}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(encode(nestedArrays(513), options).error, depthError);
        EXPECT_EQ(encode(nestedDictionaries(513), options).error, depthError);
        EXPECT_EQ(encode(P(nestedPlatformArrays(513)), options).error, depthError);
    }
}

TEST(FNSDKJCSerializerTest, ACollectionHoldingItselfFails) {
    const std::string depthError = "Unable to serialize objects nested deeper than 512 levels.";
    auto array = makeArray({I(1)}, true);
    // The array now contains itself, so the walk has no bottom. It ends with the depth error on
    // passing level 512, and no separate message exists for cycles.
    array->addObject(FNSDKJCValue(array));
    EXPECT_EQ(encode(FNSDKJCValue(array)).error, depthError);
    EXPECT_EQ(encode(FNSDKJCValue(array), FNSDKJCSerializeOptionPretty).error, depthError);
    array->removeLastObject();  // breaks the cycle

    auto dictionary = makeDictionary({{S("a"), I(1)}}, true);
    dictionary->setObject(FNSDKJCValue(dictionary), S("self"));
    EXPECT_EQ(encode(FNSDKJCValue(dictionary)).error, depthError);
    EXPECT_EQ(encode(FNSDKJCValue(dictionary), FNSDKJCSerializeOptionPretty).error, depthError);
    // Takes the dictionary out of itself; otherwise its reference to itself would keep it from
    // ever being freed.
    dictionary->removeObjectForKey(S("self"));
}

// ---------------------------------------------------------------------------
// The encoding entry points of the codec.

TEST(FNSDKJCSerializerTest, TextEntryPointsWriteOneJSONString) {
    // The argument is spelled out as std::string to reach the text entry point. The same text
    // wrapped in a platform value goes to the collection entry points, which refuse it.
    EXPECT_EQ(finchsdk_FNSDKJSONString(std::string("ab")), "\"ab\"");
    // The third argument says whether the surrounding quotes are written. Without them the content
    // is still escaped, as the case with the slash shows.
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(std::string("ab"), 0, false), "ab");
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(std::string("ab"), 0, true), "\"ab\"");
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(
                  std::string("a/é"), FNSDKJCSerializeOptionEscapeSlash | FNSDKJCSerializeOptionEscapeNonASCII, false),
              "a\\/\\u00e9");
    EXPECT_EQ(finchsdk_FNSDKJSONData(std::string("ab")), platform::dataFromString("\"ab\""));
    EXPECT_EQ(finchsdk_FNSDKJSONDataWithOptions(std::string("ab"), 0, false), platform::dataFromString("ab"));
    EXPECT_EQ(finchsdk_FNSDKJSONString(std::string()), "\"\"");

    platform::Error error;
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(std::string("\xef\xbf\xbe"), FNSDKJCSerializeOptionEscapeNonASCII,
                                                  true, &error),
              std::nullopt);
    EXPECT_EQ(error.localizedDescription(), "Error converting UTF8.");
    // Cleared between the calls, so the next message can only come from the second call and not be
    // left over from the first.
    error = platform::Error();
    EXPECT_EQ(finchsdk_FNSDKJSONDataWithOptions(std::string("\xef\xbf\xbe"), FNSDKJCSerializeOptionEscapeNonASCII,
                                                false, &error),
              std::nullopt);
    EXPECT_EQ(error.localizedDescription(), "Error converting UTF8.");
}

TEST(FNSDKJCSerializerTest, CollectionEntryPointsWriteArraysAndDictionaries) {
    const FNSDKJCValue codec = D({{S("d"), date(0)}});
    const platform::Value platformValue = platform::Value::dictionary({{"b", 1}, {"a", platform::Value::array({"x"})}});
    FNSDKJCFormatterBlock block = [](const FNSDKJCValue& object) -> std::optional<FNSDKJCValue> {
        return S(object.asPlatformValue()->description());
    };
    auto delegate = std::make_shared<DescribingDelegate>();
    const std::string dated = "{\"d\":\"2001-01-01 00:00:00 +0000\"}";
    const std::string datedPretty = "{\n  \"d\": \"2001-01-01 00:00:00 +0000\"\n}";

    EXPECT_EQ(finchsdk_FNSDKJSONString(A({I(1)})), "[1]");
    EXPECT_EQ(finchsdk_FNSDKJSONData(A({I(1)})), platform::dataFromString("[1]"));
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(codec, 0, block), dated);
    EXPECT_EQ(finchsdk_FNSDKJSONDataWithOptions(codec, FNSDKJCSerializeOptionPretty, block),
              platform::dataFromString(datedPretty));
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(codec, FNSDKJCSerializeOptionPretty, delegate, "jsonObjectFor:"),
              datedPretty);
    EXPECT_EQ(finchsdk_FNSDKJSONDataWithOptions(codec, 0, delegate, "jsonObjectFor:"), platform::dataFromString(dated));
    // One message for the text call and one for the data call, as the tree holds a single date.
    EXPECT_EQ(delegate->calls.size(), 2u);

    EXPECT_EQ(finchsdk_FNSDKJSONString(platformValue), "{\"a\":[\"x\"],\"b\":1}");
    EXPECT_EQ(finchsdk_FNSDKJSONData(platformValue), platform::dataFromString("{\"a\":[\"x\"],\"b\":1}"));
    EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(platformValue, FNSDKJCSerializeOptionPretty),
              "{\n  \"a\": [\n    \"x\"\n  ],\n  \"b\": 1\n}");

    struct Failure {
        FNSDKJCValue object;
        std::string error;
    };
    // The first object is a valid collection that fails only on the date inside, since no
    // formatter is given. The other two are refused at the top level, whether the value is a codec
    // one or a platform one.
    const Failure failures[] = {
        {codec, "Unable to serialize object class NSDate."},
        {S("ab"), "Unable to serialize object class NSString, expected a NSArray or NSDictionary."},
        {P(platform::Value(3)), "Unable to serialize object class NSNumber, expected a NSArray or NSDictionary."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.error);
        platform::Error error;
        EXPECT_EQ(finchsdk_FNSDKJSONStringWithOptions(f.object, 0, &error), std::nullopt);
        EXPECT_EQ(error.localizedDescription(), f.error);
        // Resets the variable so that the data call has to set the message by itself.
        error = platform::Error();
        EXPECT_EQ(finchsdk_FNSDKJSONDataWithOptions(f.object, 0, &error), std::nullopt);
        EXPECT_EQ(error.localizedDescription(), f.error);
    }
    platform::Error error;
    EXPECT_EQ(finchsdk_FNSDKJSONDataWithOptions(platform::Value("ab"), 0, &error), std::nullopt);
    EXPECT_EQ(error.localizedDescription(),
              "Unable to serialize object class NSString, expected a NSArray or NSDictionary.");
    // A default platform value is neither an array nor a dictionary, so there is no text. The
    // error argument is left out here, and the failure still shows in the empty result.
    EXPECT_EQ(finchsdk_FNSDKJSONString(platform::Value()), std::nullopt);
}

}  // namespace

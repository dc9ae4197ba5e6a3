/*
 * Checks the JSON reader and writer through Value trees. The read tests feed in text or raw bytes
 * and compare the resulting values and their stored types, or the error's code, offset and reason.
 * The write tests compare exact output, list values that must be refused, and finally send one
 * tree through the writer and back through the reader. Expected offsets count from zero, while the
 * line and column in the reason text count from one.
 */
#include "platform/core/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace platform {
// Readable values in failure messages.
void PrintTo(const Value& v, std::ostream* os) { *os << v.description(); }
}  // namespace platform

using platform::Data;
using platform::Error;
using platform::JSON;
using platform::JSONReadingOptions;
using platform::JSONWritingOptions;
using platform::Value;

namespace {

// Returns an empty string after recording a test failure, so the caller's comparison still runs
// and an empty optional is not dereferenced.
std::string writeText(const Value& v, JSONWritingOptions options = {}) {
    Error error;
    auto data = JSON::write(v, options, &error);
    EXPECT_TRUE(data) << error.description();
    return data ? platform::stringFromData(*data) : std::string();
}

// Takes ints so that character literals and byte values such as 0xEF can stand in one list; each
// is cut to its low eight bits.
Data jsonBytes(std::initializer_list<int> list) {
    Data d;
    for (int b : list) d.push_back(uint8_t(b));
    return d;
}

}  // namespace

// A point or an exponent makes a number Real, even when it is whole, as in 1.0 and 1e2. Other
// numbers take the first type that holds them: signed 64-bit, then unsigned, then Real. So
// 9223372036854775808, one above INT64_MAX, is unsigned, while 18446744073709551616, one above
// UINT64_MAX, is Real, as is the number one below INT64_MIN.
TEST(JSONRead, NumbersAndBooleansKeepTheirKind) {
    struct Case {
        const char* text;
        Value::Type type;
        Value expected;
    };
    const Case cases[] = {
        {"true", Value::Type::Boolean, Value(true)},
        {"false", Value::Type::Boolean, Value(false)},
        {"1", Value::Type::Integer, Value(1)},
        {"-17", Value::Type::Integer, Value(-17)},
        {"0", Value::Type::Integer, Value(0)},
        {"1.0", Value::Type::Real, Value(1.0)},
        {"1e2", Value::Type::Real, Value(100.0)},
        {"-0.5E-1", Value::Type::Real, Value(-0.05)},
        {"9223372036854775807", Value::Type::Integer, Value(INT64_MAX)},
        {"-9223372036854775808", Value::Type::Integer, Value(INT64_MIN)},
        {"9223372036854775808", Value::Type::UnsignedInteger, Value(uint64_t(1) << 63)},
        {"18446744073709551615", Value::Type::UnsignedInteger, Value(UINT64_MAX)},
        {"18446744073709551616", Value::Type::Real, Value(18446744073709551616.0)},
        {"-9223372036854775809", Value::Type::Real, Value(-9223372036854775809.0)},
        {"null", Value::Type::Null, Value()},
        {"\"1\"", Value::Type::String, Value("1")},
    };
    // Each text is wrapped in an array because a bare number or null is refused without the
    // fragments option.
    for (const Case& c : cases) {
        Error error;
        auto v = JSON::read("[" + std::string(c.text) + "]", {}, &error);
        // ASSERT leaves the test here when parsing failed, before v is dereferenced below.
        ASSERT_TRUE(v) << c.text << ": " << error.description();
        ASSERT_EQ(v->count(), 1u) << c.text;
        EXPECT_EQ((*v)[0].type(), c.type) << c.text;
        EXPECT_EQ((*v)[0], c.expected) << c.text;
    }
    // Booleans and integers stay apart even where equality would mix them.
    auto v = JSON::read(std::string_view("{\"flag\": true, \"one\": 1}"));
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["flag"].isBoolean());
    EXPECT_FALSE((*v)["one"].isBoolean());
}

// Whitespace around the document is accepted. The key k occurs twice and the later value wins, so
// the count of 3 stands for a, k and s.
TEST(JSONRead, StructureStringsAndDuplicateKeys) {
    Error error;
    auto v = JSON::read(std::string_view(" \r\n\t{\"a\": [1, {\"b\": \"x\"}, []], \"k\": 1, \"k\": \"last\", "
                                         "\"s\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000z\"} \n"),
                        {}, &error);
    ASSERT_TRUE(v) << error.description();
    EXPECT_EQ((*v)["a"], Value::array({1, Value::dictionary({{"b", "x"}}), Value::array()}));
    EXPECT_EQ((*v)["k"], Value("last"));
    // The length is passed because the text holds a zero byte, where a constructor from a bare
    // pointer would stop. It adds up as eight one-byte escapes, two bytes for U+00E9, four for the
    // surrogate pair joined into U+1F600, the zero byte and the z: 16.
    EXPECT_EQ((*v)["s"], Value(std::string("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0z", 16)));
    EXPECT_EQ(v->count(), 3u);
    EXPECT_FALSE(v->isMutableContainer());
    EXPECT_FALSE((*v)["a"].isMutableContainer());
}

TEST(JSONRead, MalformedTextReportsWhere) {
    struct Case {
        std::string text;
        uint64_t offset;
        const char* where;
    };
    const Case cases[] = {
        {"", 0, "line 1, column 1"},
        {"   ", 3, "line 1, column 4"},
        {"[1,]", 3, "line 1, column 4"},
        {"{\"a\":1,}", 7, "line 1, column 8"},
        {"{'a':1}", 1, "line 1, column 2"},
        {"[1] x", 4, "line 1, column 5"},
        {"[1, 2,\n  @]", 9, "line 2, column 3"},
        {"[tru]", 4, "line 1, column 5"},
        {"[NaN]", 1, "line 1, column 2"},
        {"[01]", 2, "line 1, column 3"},
        {"[\"a\\x\"]", 4, "line 1, column 5"},
        {"[\"a\nb\"]", 3, "line 1, column 4"},
        {"[\"\xFF\"]", 2, "line 1, column 3"},             // invalid UTF-8
        {"[\"\xC0\xAF\"]", 2, "line 1, column 3"},         // overlong form
        {"[\"\\ud800x\"]", 8, "line 1, column 9"},        // unpaired surrogate
        {"[1e400]", 5, "line 1, column 6"},               // out of range
        {"{\"a\" 1}", 5, "line 1, column 6"},
        {"[1 2]", 3, "line 1, column 4"},
    };
    for (const Case& c : cases) {
        Error error;
        EXPECT_FALSE(JSON::read(c.text, {}, &error)) << c.text;
        EXPECT_TRUE(error.is(platform::kFoundationErrorDomain, platform::FoundationError::PropertyListReadCorrupt))
            << c.text << ": " << error.description();
        // The offset can be read from userInfo as a number, while line and column appear in the
        // reason text, so both are checked.
        EXPECT_EQ(error.userInfo[platform::kErrorOffsetKey], Value(c.offset)) << c.text << ": " << error.description();
        EXPECT_NE(error.localizedFailureReason().find(c.where), std::string::npos)
            << c.text << ": " << error.localizedFailureReason();
        EXPECT_FALSE(error.localizedDescription().empty());
    }
    // Without an error object the failure is still just nullopt.
    EXPECT_FALSE(JSON::read(std::string_view("[")));
}

TEST(JSONRead, FragmentsNeedTheOption) {
    const JSONReadingOptions fragments{.allowFragments = true};
    const char* fragmentTexts[] = {"\"a\"", " 5 ", "null", "true", "-1.5"};
    for (const char* text : fragmentTexts) {
        Error error;
        EXPECT_FALSE(JSON::read(std::string_view(text), {}, &error)) << text;
        EXPECT_EQ(error.code, platform::FoundationError::PropertyListReadCorrupt);
        // The code is the same as for malformed text, so the reason has to mention fragments for a
        // reader to tell the two apart.
        EXPECT_NE(error.localizedFailureReason().find("fragments"), std::string::npos) << text;
        EXPECT_TRUE(JSON::read(std::string_view(text), fragments)) << text;
    }
    EXPECT_EQ(JSON::read(std::string_view("  \"a\""), fragments), Value("a"));
    Error error;
    // The returned value is not needed; only the error matters. Its offset is 2, where the string
    // starts after two spaces, and not the start of the input.
    JSON::read(std::string_view("  \"a\""), {}, &error);
    EXPECT_EQ(error.userInfo[platform::kErrorOffsetKey], Value(2));
    EXPECT_TRUE(JSON::read(std::string_view("[]")));
    EXPECT_TRUE(JSON::read(std::string_view("{}")));
    // Trailing text after a fragment is still an error.
    EXPECT_FALSE(JSON::read(std::string_view("1 2"), fragments));
}

TEST(JSONRead, MutableContainersMarksEveryContainer) {
    auto v = JSON::read(std::string_view("{\"a\": [[1], {\"b\": []}], \"s\": \"x\"}"),
                        JSONReadingOptions{.mutableContainers = true});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isMutableContainer());
    EXPECT_TRUE((*v)["a"].isMutableContainer());
    EXPECT_TRUE((*v)["a"][0].isMutableContainer());
    EXPECT_TRUE((*v)["a"][1].isMutableContainer());
    EXPECT_TRUE((*v)["a"][1]["b"].isMutableContainer());
    // A string is not a container, so the option leaves it unmarked.
    EXPECT_FALSE((*v)["s"].isMutableContainer());

    // The raw option bits are the platform's.
    const auto options = JSONReadingOptions::fromRawValue(1 | 2 | 4);
    EXPECT_TRUE(options.mutableContainers && options.mutableLeaves && options.allowFragments);
    // The three options occupy separate bits, so 1 + 2 + 4 comes back as 7 and a lone 2 stays 2.
    EXPECT_EQ(options.rawValue(), 7u);
    EXPECT_EQ(JSONReadingOptions::fromRawValue(2).rawValue(), 2u);
}

TEST(JSONRead, NestingDepthIsBounded) {
    const size_t max = JSON::kMaxNestingDepth;
    // Builds depth openings followed by depth closings. Nested objects need a key before each
    // inner one, so the brace form is assembled piece by piece: depth 2 gives {"k":{}}, with no
    // key in the innermost object.
    auto nested = [](size_t depth, char open, char close) {
        std::string s(depth, open);
        if (open == '{') {
            s.clear();
            for (size_t i = 0; i < depth; ++i) s += i + 1 < depth ? "{\"k\":" : "{";
        }
        return s + std::string(depth, close);
    };
    EXPECT_TRUE(JSON::read(nested(max, '[', ']')));
    EXPECT_TRUE(JSON::read(nested(max, '{', '}')));

    Error error;
    EXPECT_FALSE(JSON::read(nested(max + 1, '[', ']'), {}, &error));
    EXPECT_EQ(error.code, platform::FoundationError::PropertyListReadCorrupt);
    // The brackets start at offset 0, so bracket number max + 1, the first one too deep, stands at
    // offset max.
    EXPECT_EQ(error.userInfo[platform::kErrorOffsetKey], Value(max));

    // Hostile input: a megabyte of opening brackets, with strings that hold
    // brackets on the way.
    std::string hostile = "[";
    // Each round adds one string element holding an opening bracket, a brace and an escaped quote.
    // A depth count that looked inside strings, or took the escaped quote for the end of one,
    // would fail long before the real run of brackets.
    for (int i = 0; i < 1000; ++i) hostile += "\"[{\\\"\",";
    const size_t run = hostile.size();
    hostile += std::string(1 << 20, '[');
    EXPECT_FALSE(JSON::read(hostile, {}, &error));
    // The bracket that opens the text is already level 1, so max - 1 brackets of the run still
    // fit. The next one, at run + max - 1, is refused, which shows that the reader stops there and
    // does not go through the remaining megabyte.
    EXPECT_EQ(error.userInfo[platform::kErrorOffsetKey], Value(uint64_t(run + max - 1)));
}

// Without a mark, the place of the zero bytes around the first ASCII character gives the encoding
// away: a zero before the bracket means big-endian UTF-16, one zero after it little-endian UTF-16,
// and three zeros after it little-endian UTF-32.
TEST(JSONRead, UnicodeEncodingsAreDetected) {
    // "[1]" as UTF-8 with a mark, UTF-16 and UTF-32 with and without marks.
    const Data inputs[] = {
        jsonBytes({0xEF, 0xBB, 0xBF, '[', '1', ']'}),
        jsonBytes({0xFE, 0xFF, 0, '[', 0, '1', 0, ']'}),
        jsonBytes({0xFF, 0xFE, '[', 0, '1', 0, ']', 0}),
        jsonBytes({0, '[', 0, '1', 0, ']'}),
        jsonBytes({'[', 0, '1', 0, ']', 0}),
        jsonBytes({0, 0, 0xFE, 0xFF, 0, 0, 0, '[', 0, 0, 0, '1', 0, 0, 0, ']'}),
        jsonBytes({'[', 0, 0, 0, '1', 0, 0, 0, ']', 0, 0, 0}),
    };
    for (const Data& d : inputs) {
        Error error;
        // The optional is compared as a whole, so a failed read counts as unequal and nothing
        // empty is dereferenced.
        EXPECT_EQ(JSON::read(d, {}, &error), Value::array({1})) << d.size() << ": " << error.description();
    }
    // A non-BMP character as a UTF-16 surrogate pair arrives as UTF-8.
    EXPECT_EQ(JSON::read(jsonBytes({'[', 0, '"', 0, 0x3D, 0xD8, 0x00, 0xDE, '"', 0, ']', 0})),
              Value::array({"\xF0\x9F\x98\x80"}));

    const Data broken[] = {
        jsonBytes({0xFF, 0xFE, '[', 0, ']'}),                             // odd length
        jsonBytes({'[', 0, '"', 0, 0x3D, 0xD8, '"', 0, ']', 0}),          // unpaired surrogate
        jsonBytes({'[', 0, 0, 0, 0x00, 0x00, 0x11, 0x00, ']', 0, 0, 0}),  // above U+10FFFF
    };
    for (const Data& d : broken) {
        Error error;
        EXPECT_FALSE(JSON::read(d, {}, &error));
        EXPECT_EQ(error.code, platform::FoundationError::PropertyListReadCorrupt);
    }
}

// Whole reals are written without a point, so 1.0 becomes 1 and would read back as an Integer.
// Control characters with no short escape take the four-digit form, while other UTF-8 text passes
// through unchanged.
TEST(JSONWrite, CompactOutputAndEscaping) {
    EXPECT_EQ(writeText(Value::array({Value(), true, false, 0, -5, INT64_MIN, UINT64_MAX})),
              "[null,true,false,0,-5,-9223372036854775808,18446744073709551615]");
    // Reals in the shortest text that reads back the same.
    EXPECT_EQ(writeText(Value::array({1.0, 0.1, -2.5, 1e300, 5e-324, 0.30000000000000004})),
              "[1,0.1,-2.5,1e+300,5e-324,0.30000000000000004]");
    EXPECT_EQ(writeText(Value::array({"a/b\"c\\d\n\t\x01\x1f\xC3\xA9"})),
              "[\"a\\/b\\\"c\\\\d\\n\\t\\u0001\\u001f\xC3\xA9\"]");
    EXPECT_EQ(writeText(Value::array({"a/b"}), JSONWritingOptions{.withoutEscapingSlashes = true}), "[\"a/b\"]");
    // Keys get the same slash escaping as string values.
    EXPECT_EQ(writeText(Value::dictionary({{"k/", Value::dictionary()}, {"e", Value::array()}})),
              "{\"e\":[],\"k\\/\":{}}");
}

TEST(JSONWrite, PrettyLayout) {
    const Value v = Value::dictionary({
        {"name", "x"},
        {"list", Value::array({1, Value::dictionary({{"a", true}}), Value::array()})},
        {"empty", Value::dictionary()},
    });
    // The keys are declared as name, list, empty; sortedKeys fixes the output order so that the
    // text can be compared exactly.
    EXPECT_EQ(writeText(v, JSONWritingOptions{.prettyPrinted = true, .sortedKeys = true}),
              "{\n"
              "  \"empty\" : {\n"
              "\n"
              "  },\n"
              "  \"list\" : [\n"
              "    1,\n"
              "    {\n"
              "      \"a\" : true\n"
              "    },\n"
              "    [\n"
              "\n"
              "    ]\n"
              "  ],\n"
              "  \"name\" : \"x\"\n"
              "}");
    EXPECT_EQ(writeText(Value::array(), JSONWritingOptions{.prettyPrinted = true}), "[\n\n]");
    // A bare string is refused unless fragments are allowed, so this also shows that the raw bits
    // 1 | 4 include that option.
    EXPECT_EQ(writeText("x", JSONWritingOptions::fromRawValue(1 | 4)), "\"x\"");
}

TEST(JSONWrite, SortedKeysFollowUTF16Order) {
    // U+FF01 sorts after U+1F600 in UTF-16 (the latter is a surrogate pair),
    // though its UTF-8 bytes sort first.
    const Value v = Value::dictionary({{"\xEF\xBC\x81", 1}, {"\xF0\x9F\x98\x80", 2}, {"b", 3}, {"B", 4}, {"", 5}});
    // U+1F600 begins with the unit D83D, which is below FF01, whereas the UTF-8 lead bytes F0 and
    // EF compare the other way round. A bytewise sort of the keys would swap the last two entries.
    EXPECT_EQ(writeText(v, JSONWritingOptions{.sortedKeys = true}),
              "{\"\":5,\"B\":4,\"b\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}");
}

// Allowing fragments lifts only the rule about the top level: the NaN fragment row is still
// refused.
TEST(JSONWrite, RefusesWhatJSONCannotHold) {
    struct Case {
        const char* name;
        Value value;
        JSONWritingOptions options;
    };
    // The innermost array is one level and the loop wraps kMaxNestingDepth more around it, so the
    // value is exactly one level too deep.
    Value tooDeep = Value::array();
    for (size_t i = 0; i < JSON::kMaxNestingDepth; ++i) tooDeep = Value::array({tooDeep});
    const Case cases[] = {
        {"data", Value::array({Value(platform::dataFromString("x"))}), {}},
        {"date", Value::dictionary({{"d", Value(platform::Date{})}}), {}},
        {"uid", Value::array({Value(platform::Uid{1})}), {}},
        {"NaN", Value::array({std::nan("")}), {}},
        {"infinity", Value::array({-std::numeric_limits<double>::infinity()}), {}},
        {"bad UTF-8 value", Value::array({"\xFF"}), {}},
        {"bad UTF-8 key", Value::dictionary({{"\xC3", 1}}), {}},
        {"string at top", Value("x"), {}},
        {"number at top", Value(1), {}},
        {"null at top", Value(), {}},
        {"NaN fragment", Value(std::nan("")), {.fragmentsAllowed = true}},
        {"too deep", tooDeep, {}},
    };
    for (const Case& c : cases) {
        Error error;
        EXPECT_FALSE(JSON::write(c.value, c.options, &error)) << c.name;
        EXPECT_TRUE(error.is(platform::kFoundationErrorDomain, platform::FoundationError::PropertyListWriteInvalid))
            << c.name << ": " << error.description();
        // isValidJSONObject takes no options, so the row that allows fragments is left out of this
        // check.
        if (!c.options.fragmentsAllowed) {
            EXPECT_FALSE(JSON::isValidJSONObject(c.value)) << c.name;
        }
    }
    EXPECT_TRUE(JSON::isValidJSONObject(Value::array({Value(), 1, "s", Value::dictionary({{"a", 2.5}})})));
    EXPECT_TRUE(JSON::write(Value(), JSONWritingOptions{.fragmentsAllowed = true}));
}

TEST(JSONWrite, RoundTrips) {
    const Value original = Value::dictionary({
        {"text", "caf\xC3\xA9 / \"quoted\" \n"},
        {"numbers", Value::array({true, 0, -1, INT64_MAX, UINT64_MAX, 0.1, -1e-300, 123456.789})},
        {"nested", Value::dictionary({{"a", Value::array({Value(), Value::dictionary()})}})},
    });
    // Counting from 0 to 15 covers every combination of the four lowest option bits. None of them
    // may change what reads back, whatever it does to the layout.
    for (uint64_t bits = 0; bits < 16; ++bits) {
        auto data = JSON::write(original, JSONWritingOptions::fromRawValue(bits));
        ASSERT_TRUE(data) << bits;
        auto back = JSON::read(*data);
        ASSERT_TRUE(back) << bits;
        EXPECT_EQ(*back, original) << bits;
        EXPECT_TRUE((*back)["numbers"][0].isBoolean());
        // UINT64_MAX is element 4 of numbers. Its type is checked as well, because turning it into
        // a Real would lose its exact value.
        EXPECT_EQ((*back)["numbers"][4].type(), Value::Type::UnsignedInteger);
    }
    // Text written from what was read is stable.
    const std::string text = "{\"a\":[1,2.5,\"\\/\"],\"b\":{\"c\":null}}";
    auto once = JSON::read(text);
    ASSERT_TRUE(once);
    // The text is already in the writer's own form: compact, keys in order and the slash escaped.
    EXPECT_EQ(writeText(*once), text);
}

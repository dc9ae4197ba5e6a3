// The analytics SDK's JSON reader and writer: the grammar, the error codes
// and their chains, nesting limits, numbers and their readings, and Python's
// json module as an independent reader and writer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "analytics/TLANJsonParser.h"
#include "analytics/TLANJsonValue.h"
#include "analytics/TLANJsonWriter.h"
#include "platform/core/Date.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"

using namespace analytics;

namespace {

// The two lists run in parallel: entry i of both comes from the same error. Keeping them as plain
// vectors lets a test compare a whole trace with one EXPECT_EQ, so a surplus or missing error in
// the chain fails as well as a wrong one.
struct Trace {
    std::vector<int64_t> codes;
    std::vector<std::string> descriptions;
};

// The codes and descriptions of a trace, innermost first; checks that every
// error is in the codec's domain and holds the one before it.
Trace traceOf(const TLANJsonBase& codec) {
    Trace trace;
    // A codec without a trace gives two empty lists, which match no expected chain in the failure
    // tables.
    if (!codec.errorTrace()) return trace;
    const auto& errors = *codec.errorTrace();
    for (size_t i = 0; i < errors.size(); ++i) {
        const platform::Error& error = errors[i];
        EXPECT_EQ(error.domain, "com.tally.JSON.ErrorDomain");
        // The first entry is the innermost error and must have no cause. Every later entry must
        // hold its predecessor, so for codes {9, 3, 3} the second error wraps the 9 and the third
        // wraps the second.
        if (i == 0) {
            EXPECT_EQ(error.underlyingError, nullptr);
        } else {
            EXPECT_NE(error.underlyingError, nullptr);
            // EXPECT_NE records a failure but lets the function go on, so the pointer has to be
            // tested again before it is dereferenced.
            if (error.underlyingError) {
                EXPECT_EQ(error.underlyingError->code, errors[i - 1].code);
                EXPECT_EQ(error.underlyingError->localizedDescription(), errors[i - 1].localizedDescription());
            }
        }
        trace.codes.push_back(error.code);
        trace.descriptions.push_back(error.localizedDescription());
    }
    return trace;
}

// Goes through stringWithFragment because many cases are bare scalars, which stringWithObject
// refuses with code 4. The writer is new on each call and keeps its default settings: compact and
// with unsorted keys. A failed write is recorded as a test failure and gives an empty text, so the
// caller's comparison still runs.
std::string jsonText(const TLANJsonValue& value) {
    TLANJsonWriter writer;
    const auto text = writer.stringWithFragment(value);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Depth counts repetitions of the opening text, not levels: nested(3) is "[[[]]]", but an opening
// text that starts two containers nests twice as deep. Nothing is put in the middle, so an opening
// text ending in a key leaves the innermost object without a value.
std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// The starting array is already one level, so the loop begins at 1: depth 3 wraps twice and gives
// [[[]]], the value whose compact text is nested(3). Depth 0 gives the same single array as depth
// 1.
TLANJsonValue nestedArrays(size_t depth) {
    TLANJsonValue value = TLANJsonValue::array();
    for (size_t i = 1; i < depth; ++i) value = TLANJsonValue::array({value});
    return value;
}

// ---------------------------------------------------------------------------
// Reading: what valid documents read as (shown by writing the value back).

TEST(TLANJsonReader, ReadsTheGrammar) {
    struct Case {
        std::string input;
        std::string written;  // the value read, written compactly
    };
    // The reader takes more than strict JSON: vertical tab and form feed count as white space too.
    // An escaped slash comes back unescaped. Large exponents are written out in full: -9.9e400 is
    // 99 times ten to the 399th, hence "-99" and 399 zeros, and 1.5e-128 has 127 zeros between the
    // point and "15". A zero keeps no sign and takes an exponent of any size shown here, while
    // 1e401 is refused in the failure table.
    const Case cases[] = {
        {R"({"a":[1,2.5,-3e2,true,false,null,"s"]})", R"({"a":[1,2.5,-300,true,false,null,"s"]})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {" \t\n\v\f\r[ 1 , 2 ]\r\n ", "[1,2]"},
        // Elements and members separated by white space alone.
        {"[1 2]", "[1,2]"},
        {"[1\n\"a\"[]{}]", "[1,\"a\",[],{}]"},
        {R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
        // A later duplicate key replaces the value in its place.
        {R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
        {R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"\"\"", "\"\""},
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {R"("\u0041\u00e9\u4E2D")", "\"A\xC3\xA9\xE4\xB8\xAD\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\u0000\u001f")", R"("\u0000\u001f")"},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // Numbers keep their decimal value exactly.
        {"0", "0"},
        {"-0", "0"},
        {"-0.0e5", "0"},
        {"1E2", "100"},
        {"1e+2", "100"},
        {"1e-3", "0.001"},
        {"2.50", "2.5"},
        {"-12.3400e1", "-123.4"},
        {"0.1", "0.1"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "18446744073709551616"},
        {"12345678901234567890123.25", "12345678901234567890123.25"},
        {"1e127", "1" + std::string(127, '0')},
        {"1.5e-128", "0." + std::string(127, '0') + "15"},
        {"-9.9e400", "-99" + std::string(399, '0')},
        {"1e-400", "0." + std::string(399, '0') + "1"},
        {"0e999999999999", "0"},
    };
    // A new parser for each row keeps one row's trace from showing up in the next. The value is
    // asserted first because jsonText dereferences it.
    for (const auto& c : cases) {
        TLANJsonParser parser;
        const auto value = parser.fragmentWithString(c.input);
        ASSERT_TRUE(value.has_value()) << c.input;
        // Success leaves the trace absent altogether, not present and empty.
        EXPECT_FALSE(parser.errorTrace().has_value()) << c.input;
        EXPECT_EQ(jsonText(*value), c.written) << c.input;
    }
}

TEST(TLANJsonReader, ValuesHaveTheirKinds) {
    TLANJsonParser parser;
    // Written text alone would not show which kind a value was stored as, so this checks the kinds
    // directly. -3e2 has an integer reading although it is spelled with an exponent, because its
    // value is whole.
    const auto value = parser.objectWithString(R"({"a":[1,2.5,-3e2,true,false,null,"s"]})");
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->isDictionary());
    EXPECT_EQ(value->asDictionary()->count(), 1u);
    const TLANJsonValue* a = value->objectForKey("a");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->isArray());
    const TLANJsonArray& items = *a->asArray();
    // Must be fatal: the lines below index up to items[6].
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0].asNumber()->integerValue(), 1);
    EXPECT_EQ(items[1].asNumber()->doubleValue(), 2.5);
    EXPECT_EQ(items[2].asNumber()->integerValue(), -300);
    EXPECT_EQ(items[3], TLANJsonValue(true));
    EXPECT_EQ(items[4], TLANJsonValue(false));
    EXPECT_TRUE(items[5].isNull());
    EXPECT_EQ(items[6], TLANJsonValue("s"));
}

// ---------------------------------------------------------------------------
// Reading: errors, innermost first.

TEST(TLANJsonReader, FailuresChainTheirErrors) {
    struct Case {
        std::string input;
        std::vector<int64_t> codes;
        std::vector<std::string> descriptions;
        // Defaults to false, so rows leave it out unless they test the check that the top-level
        // value is a container.
        bool object = false;  // through objectWithString
    };
    // An array adds this error, with code 3, around whatever went wrong in one of its elements.
    const std::string e3a = "Expected value while parsing array";
    // Containers wrap the error of what they hold. For {"a":[x]} the x fails with 3, the array
    // adds its own 3 and the object adds a third naming the key. Where the input ends matters: "["
    // stops right after the bracket and gives a single 11, but "[ " goes on to read an element, so
    // that read fails first and the array wraps it. The hex number in the escape errors is the
    // offending character: 0x71 is q.
    const Case cases[] = {
        {"[1,]", {9}, {"Trailing comma disallowed in array"}},
        {"[1, \n]", {9}, {"Trailing comma disallowed in array"}},
        {R"({"a":1,})", {9}, {"Trailing comma disallowed in object"}},
        {"[1", {11}, {"End of input while parsing array"}},
        {"[1 ", {11}, {"End of input while parsing array"}},
        {"[", {11}, {"End of input while parsing array"}},
        {"[ ", {11, 3}, {"Unexpected end of string", e3a}},
        {"{", {11}, {"End of input while parsing object"}},
        {R"({"a":1)", {11}, {"End of input while parsing object"}},
        {"{ ", {3}, {"Object key string expected"}},
        {"01", {2}, {"Leading 0 disallowed in number"}},
        {"-01", {2}, {"Leading 0 disallowed in number"}},
        {"-", {2}, {"No digits after initial minus"}},
        {"-a", {2}, {"No digits after initial minus"}},
        {"1.", {2}, {"No digits after decimal point"}},
        {"1.e5", {2}, {"No digits after decimal point"}},
        {"1e+", {2}, {"No digits after exponent"}},
        {"1E", {2}, {"No digits after exponent"}},
        {"+1", {2}, {"Leading + disallowed in number"}},
        {"1e401", {2}, {"Failed creating decimal instance"}},
        {"-12.5e400", {2}, {"Failed creating decimal instance"}},
        {"0.1e-400", {2}, {"Failed creating decimal instance"}},
        {"1e99999999999999999999", {2}, {"Failed creating decimal instance"}},
        {".5", {3}, {"Unrecognised leading character"}},
        {"[1,.5]", {3, 3}, {"Unrecognised leading character", e3a}},
        {R"({"a":[x]})",
         {3, 3, 3},
         {"Unrecognised leading character", e3a, "Object value expected for key: a"}},
        {R"([{"k":[1,]}])",
         {9, 3, 3},
         {"Trailing comma disallowed in array", "Object value expected for key: k", e3a}},
        {"{1:2}", {3}, {"Object key string expected"}},
        {R"({"a\q":2})", {8, 3}, {"Illegal escape sequence '0x71'", "Object key string expected"}},
        {R"({"a" 1})", {3}, {"Expected ':' separating key and value"}},
        {R"({"a":})", {3, 3}, {"Unrecognised leading character", "Object value expected for key: a"}},
        {"", {11}, {"Unexpected end of string"}},
        {"   ", {11}, {"Unexpected end of string"}},
        {"1 2", {10}, {"Garbage after JSON"}},
        {"[] x", {10}, {"Garbage after JSON"}},
        {"tru", {3}, {"Expected 'true'"}},
        {"trUe", {3}, {"Expected 'true'"}},
        {"fals", {3}, {"Expected 'false'"}},
        {"nul", {3}, {"Expected 'null'"}},
        {"truex", {10}, {"Garbage after JSON"}},
        {R"("\udc00")", {6, 6}, {"Invalid high character in surrogate pair", "Broken unicode character"}},
        {R"("\ud83dx")", {6, 6}, {"Missing low character in surrogate pair", "Broken unicode character"}},
        {R"("\ud83d\n")", {6, 6}, {"Missing low character in surrogate pair", "Broken unicode character"}},
        {R"("\ud83d\u0041")", {6, 6}, {"Invalid low surrogate char", "Broken unicode character"}},
        {R"("\ud83d\u00")",
         {6, 6, 6},
         {"Missing hex digit in quad", "Missing low character in surrogate pair", "Broken unicode character"}},
        {R"("\u12g4")",
         {6, 6, 6},
         {"Missing hex digit in quad", "Missing hex quad", "Broken unicode character"}},
        {R"("\u12)", {6, 6, 6}, {"Missing hex digit in quad", "Missing hex quad", "Broken unicode character"}},
        {R"("\q")", {8}, {"Illegal escape sequence '0x71'"}},
        {R"("\a")", {8}, {"Illegal escape sequence '0x61'"}},
        {"\"a\tb\"", {5}, {"Unescaped control character '0x9'"}},
        {"\"a\x1f\"", {5}, {"Unescaped control character '0x1f'"}},
        {"\"abc", {11}, {"Unexpected EOF while parsing string"}},
        {"\"abc\\", {11}, {"Unexpected EOF while parsing string"}},
        // Bytes that are not UTF-8 inside a text.
        {"\"\xFF\"", {6}, {"Broken unicode character"}},
        {"\"\xC3\"", {6}, {"Broken unicode character"}},
        {"\"\xED\xA0\x80\"", {6}, {"Broken unicode character"}},
        {"\"\xC0\xAF\"", {6}, {"Broken unicode character"}},
        {"\xC3\xA9", {3}, {"Unrecognised leading character"}},
        // objectWithString takes dictionaries and arrays only.
        {"\"s\"", {4}, {"Valid fragment, but not JSON"}, true},
        {"1", {4}, {"Valid fragment, but not JSON"}, true},
        {"null", {4}, {"Valid fragment, but not JSON"}, true},
        {"1 2", {10}, {"Garbage after JSON"}, true},
    };
    for (const auto& c : cases) {
        TLANJsonParser parser;
        // Both entry points share the grammar. They differ once a whole value has been read: "1"
        // is a valid fragment but gives code 4 here, while "1 2" gives code 10 through either.
        const auto value = c.object ? parser.objectWithString(c.input) : parser.fragmentWithString(c.input);
        EXPECT_FALSE(value.has_value()) << c.input;
        const Trace trace = traceOf(parser);
        EXPECT_EQ(trace.codes, c.codes) << c.input;
        EXPECT_EQ(trace.descriptions, c.descriptions) << c.input;
    }
}

// A NUL byte is a character of the text, not its end: what follows it is
// read too.
TEST(TLANJsonReader, NulByteInsideTheTextIsAnError) {
    // Inputs are built with an explicit length, because a std::string made from a bare literal
    // would stop at the first NUL and the case would test something else. The length has to be
    // corrected whenever a literal changes: "[1,\0 2]" is 7 characters, the NUL being one.
    struct Case {
        std::string input;
        std::vector<int64_t> codes;
        std::vector<std::string> descriptions;
    };
    // The code depends on where the NUL stands: 5 inside a string, 8 after a backslash, 3 where a
    // value should begin, and 10 after a complete value, even when it is the very last character.
    const Case cases[] = {
        {std::string("\"a\0b\"", 5), {5}, {"Unescaped control character '0x0'"}},
        {std::string("{\"a\0\":1}", 8), {5, 3}, {"Unescaped control character '0x0'", "Object key string expected"}},
        {std::string("[1]\0", 4), {10}, {"Garbage after JSON"}},
        {std::string("{}\0{}", 5), {10}, {"Garbage after JSON"}},
        {std::string("1\0", 2), {10}, {"Garbage after JSON"}},
        {std::string("[1,\0 2]", 7), {3, 3}, {"Unrecognised leading character", "Expected value while parsing array"}},
        {std::string("\0", 1), {3}, {"Unrecognised leading character"}},
        {std::string("\"\\\0\"", 4), {8}, {"Illegal escape sequence '0x0'"}},
    };
    for (const auto& c : cases) {
        TLANJsonParser parser;
        // PrintToString shows the NUL as an escape, so the failing input can be read in the
        // message.
        EXPECT_FALSE(parser.fragmentWithString(c.input).has_value()) << testing::PrintToString(c.input);
        const Trace trace = traceOf(parser);
        EXPECT_EQ(trace.codes, c.codes) << testing::PrintToString(c.input);
        EXPECT_EQ(trace.descriptions, c.descriptions) << testing::PrintToString(c.input);
    }
    // An escaped NUL is a character of the text read.
    TLANJsonParser parser;
    // The raw literal holds a backslash, a u and four digits, not a NUL byte. The reader turns
    // them into one character, so the result has length 3 and the expected string needs its length
    // spelled out as well.
    const auto value = parser.fragmentWithString(R"("a\u0000b")");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value->asString(), std::string("a\0b", 3));
}

TEST(TLANJsonReader, MissingTextFailsWithCode12) {
    TLANJsonParser parser;
    // No text at all differs from empty text: nullopt gives code 12, while "" gives code 11 in the
    // table above.
    EXPECT_FALSE(parser.objectWithString(std::nullopt).has_value());
    EXPECT_EQ(traceOf(parser).codes, std::vector<int64_t>{12});
    EXPECT_EQ(traceOf(parser).descriptions, std::vector<std::string>{"Input was 'nil'"});
}

// Each call starts a new trace; the trace stays readable until then, and
// observers hear of every change.
TEST(TLANJsonReader, EachCallStartsOverAndAnnouncesTheTrace) {
    TLANJsonParser parser;
    std::vector<std::string> heard;
    // The list is captured by reference and must stay alive for as long as the parser may call the
    // observer. The key arrives as a view and is copied into a std::string, so the list does not
    // depend on the view's lifetime.
    parser.setErrorTraceObserver([&](std::string_view key) { heard.emplace_back(key); });
    EXPECT_FALSE(parser.fragmentWithString("[1,]").has_value());
    EXPECT_EQ(heard, (std::vector<std::string>{"errorTrace", "errorTrace"}));  // cleared, then the error
    EXPECT_EQ(traceOf(parser).codes, std::vector<int64_t>{9});
    // Uses the same parser again after a failure inside an array: the old trace must be gone.
    EXPECT_TRUE(parser.fragmentWithString("[1]").has_value());
    EXPECT_FALSE(parser.errorTrace().has_value());
    // The nesting count has to be back at zero after a failed and a successful read. Levels left
    // over from one document would use up the limit of the next.
    EXPECT_EQ(parser.depth(), 0u);
}

// ---------------------------------------------------------------------------
// Depth.

TEST(TLANJsonDepth, ReaderStopsAtMaxDepth) {
    struct Case {
        uint64_t maxDepth;
        // Counts nested containers with the outermost as 1, so "[]" has depth 1 and passes with a
        // limit of 1.
        size_t depth;
        bool ok;
    };
    const uint64_t ceiling = TLANJsonBase::kDepthCeiling;
    // The limit is inclusive, and the rows test both sides of it: 3 levels pass with a limit of 3,
    // 4 do not. A limit above the ceiling does not raise the ceiling, as the last row shows.
    const Case cases[] = {
        {TLANJsonBase::kDefaultMaxDepth, 512, true},
        {TLANJsonBase::kDefaultMaxDepth, 513, false},
        {3, 3, true},
        {3, 4, false},
        {1, 1, true},
        {1, 2, false},
        // No limit of the caller's own: the ceiling still holds.
        {0, ceiling, true},
        {0, ceiling + 1, false},
        {ceiling * 10, ceiling + 1, false},
    };
    for (const auto& c : cases) {
        // Runs each row with plain arrays and with objects that hold arrays, since both kinds of
        // container must count towards the limit.
        for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":[", "]}"}}) {
            // Objects nest two levels per step.
            const bool objects = std::string(open) != "[";
            // One step of the object form opens an object and an array, so odd depths cannot be
            // built and are skipped. Depth 512 becomes 256 steps, while 513 is tested with arrays
            // alone.
            if (objects && c.depth % 2) continue;
            TLANJsonParser parser;
            // Has to come before setMaxDepth, as it checks the value a new parser starts with.
            EXPECT_EQ(parser.maxDepth(), TLANJsonBase::kDefaultMaxDepth);
            parser.setMaxDepth(c.maxDepth);
            const auto value = parser.objectWithString(nested(objects ? c.depth / 2 : c.depth, open, close));
            EXPECT_EQ(value.has_value(), c.ok) << c.maxDepth << " " << c.depth << " " << open;
            if (!c.ok) {
                // With a limit of 3 and 4 levels, the fourth container fails with 7 and the three
                // around it each add an error, which makes 4 entries: the same number as the depth
                // of the input.
                const Trace trace = traceOf(parser);
                ASSERT_FALSE(trace.codes.empty());
                EXPECT_EQ(trace.codes.front(), 7);
                EXPECT_EQ(trace.descriptions.front(), "Nested too deep");
                // Every enclosing container adds its own error after it.
                EXPECT_EQ(trace.codes.size(), c.depth);
            }
        }
    }
}

// Without a limit a hostile reply nested a million times must fail, not
// exhaust the stack of the thread reading it.
TEST(TLANJsonDepth, ReaderWithoutLimitSurvivesDeepNesting) {
    TLANJsonParser parser;
    parser.setMaxDepth(0);
    // The brackets are never closed, yet the expected code is 7 and not 11: the reader must give
    // up at the ceiling, long before it reaches the end of the text.
    EXPECT_FALSE(parser.objectWithString(std::string(1000000, '[')).has_value());
    EXPECT_EQ(traceOf(parser).codes.front(), 7);
    // Objects get their own check because a key is read before each level. The innermost key has
    // no value, but the reader stops before it gets that far.
    EXPECT_FALSE(parser.objectWithString(nested(500000, "{\"a\":", "}")).has_value());
    EXPECT_EQ(traceOf(parser).codes.front(), 7);
}

TEST(TLANJsonDepth, WriterStopsAtMaxDepth) {
    struct Case {
        uint64_t maxDepth;
        size_t depth;
        bool ok;
    };
    const uint64_t ceiling = TLANJsonBase::kDepthCeiling;
    const Case cases[] = {
        {TLANJsonBase::kDefaultMaxDepth, 512, true},
        {TLANJsonBase::kDefaultMaxDepth, 513, false},
        {2, 2, true},
        {2, 3, false},
        {0, ceiling, true},
        {0, ceiling + 1, false},
    };
    for (const auto& c : cases) {
        TLANJsonWriter writer;
        writer.setMaxDepth(c.maxDepth);
        // The input is built as a value rather than read from text, so the reader's own depth
        // limit plays no part in the result.
        const auto text = writer.stringWithObject(nestedArrays(c.depth));
        EXPECT_EQ(text.has_value(), c.ok) << c.maxDepth << " " << c.depth;
        if (c.ok) {
            // The text is checked as well as the success: nested(depth) is the compact form of the
            // same arrays.
            EXPECT_EQ(*text, nested(c.depth));
        } else {
            // An array adds nothing to its element's error.
            EXPECT_EQ(traceOf(writer).codes, std::vector<int64_t>{7});
            EXPECT_EQ(traceOf(writer).descriptions, std::vector<std::string>{"Nested too deep"});
        }
    }
    // In a dictionary each level adds its key's error.
    TLANJsonValue value = TLANJsonValue::dictionary();
    // The empty dictionary plus three wraps makes four levels, one more than the limit of 3 set
    // below. The innermost fails with 7 and each of the three around it adds a 1 for its key,
    // hence {7, 1, 1, 1}.
    for (int i = 0; i < 3; ++i) value = TLANJsonValue::dictionary({{"k", value}});
    TLANJsonWriter writer;
    writer.setMaxDepth(3);
    EXPECT_FALSE(writer.stringWithObject(value).has_value());
    EXPECT_EQ(traceOf(writer).codes, (std::vector<int64_t>{7, 1, 1, 1}));
    EXPECT_EQ(traceOf(writer).descriptions.back(), "Unsupported value for key k in object");
}

// ---------------------------------------------------------------------------
// Writing.

TEST(TLANJsonWriter, WritesValues) {
    struct Case {
        TLANJsonValue value;
        std::string text;
    };
    const Case cases[] = {
        {TLANJsonValue(true), "true"},
        {TLANJsonValue(false), "false"},
        {TLANJsonValue(1), "1"},
        {TLANJsonValue(-42L), "-42"},
        {TLANJsonValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {TLANJsonValue(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {TLANJsonValue(0.1), "0.1"},
        {TLANJsonValue(2.5), "2.5"},
        {TLANJsonValue(1e20), "1e+20"},
        {TLANJsonValue(-1.5e-7), "-1.5e-07"},
        {TLANJsonValue(), "null"},
        {TLANJsonValue("a\n\"\x01"), R"("a\n\"\u0001")"},
        {TLANJsonValue("\\\t\r\b\f\x1f\x7f"), "\"\\\\\\t\\r\\b\\f\\u001f\x7f\""},
        {TLANJsonValue(std::string("\0", 1)), R"("\u0000")"},
        {TLANJsonValue("/caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"/caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {TLANJsonValue::array({1, "x", TLANJsonValue(), TLANJsonValue::array()}), R"([1,"x",null,[]])"},
        {TLANJsonValue::dictionary({{"z", 1}, {"a", 2}, {"m", TLANJsonValue::dictionary()}}), R"({"z":1,"a":2,"m":{}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonText(c.value), c.text) << c.text;
}

TEST(TLANJsonWriter, SortsKeysWhenAsked) {
    // The expected order follows the bytes, not the alphabet: "B" (0x42) comes before "a" (0x61),
    // "a" before the longer "aa", and the accented key, which starts with 0xC3, last. The inner
    // dictionary is sorted too, so x precedes y.
    const TLANJsonValue value = TLANJsonValue::dictionary(
        {{"b", 1}, {"a", TLANJsonValue::dictionary({{"y", 1}, {"x", 2}})}, {"B", 3}, {"\xC3\xA9", 4}, {"aa", 5}});
    TLANJsonWriter writer;
    EXPECT_FALSE(writer.sortKeys());
    writer.setSortKeys(true);
    EXPECT_EQ(writer.stringWithObject(value), "{\"B\":3,\"a\":{\"x\":2,\"y\":1},\"aa\":5,\"b\":1,\"\xC3\xA9\":4}");
}

TEST(TLANJsonWriter, IndentsWhenHumanReadable) {
    struct Case {
        TLANJsonValue value;
        std::string text;
    };
    // Each level indents by two spaces, and a key is followed by a colon with a space on both
    // sides. The 1 in {"a":[1]} sits two levels down and so gets four spaces. Empty containers
    // stay on one line, even inside others.
    const Case cases[] = {
        {TLANJsonValue::array(), "[]"},
        {TLANJsonValue::dictionary(), "{}"},
        {TLANJsonValue::dictionary({{"a", TLANJsonValue::array({1})}}), "{\n  \"a\" : [\n    1\n  ]\n}"},
        {TLANJsonValue::array({1, TLANJsonValue::dictionary({{"k", "v"}}), TLANJsonValue::array()}),
         "[\n  1,\n  {\n    \"k\" : \"v\"\n  },\n  []\n]"},
    };
    for (const auto& c : cases) {
        TLANJsonWriter writer;
        EXPECT_FALSE(writer.humanReadable());
        writer.setHumanReadable(true);
        EXPECT_EQ(writer.stringWithObject(c.value), c.text);
    }
}

// An object of the caller's own with a JSON proxy.
class Proxied : public TLANJsonObject {
public:
    explicit Proxied(std::optional<TLANJsonValue> proxy) : proxy_(std::move(proxy)) {}
    std::string className() const override { return "Proxied"; }
    // Stays true even when proxy_ is empty. That is how a test gets an object that claims to have
    // a proxy and then gives none, which the writer reports with "(null)" in place of a class
    // name.
    bool answersProxyForJson() const override { return true; }
    std::optional<TLANJsonValue> proxyForJson() const override { return proxy_; }

private:
    std::optional<TLANJsonValue> proxy_;
};

// Overrides nothing but the class name, so the writer has no proxy to write in its place and must
// refuse it, using that name in the message.
class Opaque : public TLANJsonObject {
public:
    std::string className() const override { return "Opaque"; }
};

// Taking a pointer to the base lets callers pass the result of make_shared for any of the classes
// here. It is taken by value and moved on, so the value ends up holding the caller's share.
TLANJsonValue object(std::shared_ptr<const TLANJsonObject> o) { return TLANJsonValue(std::move(o)); }

TEST(TLANJsonWriter, RefusesWhatJSONCannotHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no date kind, so the converted value is an object, which the next line relies on
    // when it asks for the class name.
    const TLANJsonValue date = TLANJsonValue::fromPlatformValue(platform::Value(platform::Date{0}));
    // The name is read from the value instead of being spelled out, so the expected messages below
    // follow whatever name the conversion gives.
    const std::string dateClass = date.asObject()->className();
    EXPECT_FALSE(dateClass.empty());
    struct Case {
        TLANJsonValue value;
        bool object;  // through stringWithObject
        std::vector<int64_t> codes;
        std::vector<std::string> descriptions;
    };
    // The same date fails with 1 as a fragment but with 4 through stringWithObject, which wants a
    // dictionary or array at the top. A proxy is judged by what it stands for, so one that yields
    // a string gets 4 as well. A dictionary adds an error naming the key when a value fails,
    // giving {1, 1}, but a key that is not a string gives a single 1, and an array adds nothing.
    const Case cases[] = {
        {TLANJsonValue::dictionary({{1, "x"}}), true, {1}, {"JSON object key must be string"}},
        {date, false, {1}, {"JSON serialisation not supported for " + dateClass}},
        {date, true, {4}, {"Not valid type for JSON"}},
        {TLANJsonValue("s"), true, {4}, {"Not valid type for JSON"}},
        {TLANJsonValue(1), true, {4}, {"Not valid type for JSON"}},
        {TLANJsonValue::dictionary({{"when", date}}),
         true,
         {1, 1},
         {"JSON serialisation not supported for " + dateClass, "Unsupported value for key when in object"}},
        {TLANJsonValue::array({object(std::make_shared<Opaque>())}), true, {1}, {"JSON serialisation not supported for Opaque"}},
        {object(std::make_shared<Proxied>(TLANJsonValue("s"))), true, {4}, {"Not valid type for JSON"}},
        {TLANJsonValue::array({object(std::make_shared<Proxied>(std::nullopt))}),
         true,
         {1},
         {"JSON serialisation not supported for (null)"}},
        // JSON has no text for reals that are not numbers or infinite.
        {TLANJsonValue(nan), false, {1}, {"JSON serialisation not supported for nan"}},
        {TLANJsonValue::array({1, inf}), true, {1}, {"JSON serialisation not supported for inf"}},
        {TLANJsonValue::dictionary({{"x", -inf}}),
         true,
         {1, 1},
         {"JSON serialisation not supported for -inf", "Unsupported value for key x in object"}},
    };
    for (const auto& c : cases) {
        TLANJsonWriter writer;
        const auto text = c.object ? writer.stringWithObject(c.value) : writer.stringWithFragment(c.value);
        EXPECT_FALSE(text.has_value()) << text.value_or("");
        const Trace trace = traceOf(writer);
        // The first expected description labels the row, since a refused value has no JSON text to
        // print.
        EXPECT_EQ(trace.codes, c.codes) << c.descriptions.front();
        EXPECT_EQ(trace.descriptions, c.descriptions) << c.descriptions.front();
    }
}

TEST(TLANJsonWriter, WritesProxies) {
    const auto proxied = object(std::make_shared<Proxied>(TLANJsonValue::dictionary({{"a", 1}})));
    TLANJsonWriter writer;
    EXPECT_EQ(writer.stringWithObject(proxied), R"({"a":1})");
    EXPECT_EQ(writer.stringWithObject(TLANJsonValue::array({proxied})), R"([{"a":1}])");
    // A proxy for a plain number can be written as a fragment. Through stringWithObject it would
    // be refused with 4, like the string proxy in the table above.
    EXPECT_EQ(writer.stringWithFragment(object(std::make_shared<Proxied>(TLANJsonValue(7)))), "7");
}

// An object whose proxy is itself ends at the ceiling instead of exhausting
// the stack.
class SelfProxied : public TLANJsonObject, public std::enable_shared_from_this<SelfProxied> {
public:
    std::string className() const override { return "SelfProxied"; }
    bool answersProxyForJson() const override { return true; }
    std::optional<TLANJsonValue> proxyForJson() const override {
        // shared_from_this needs the object to be owned by a shared_ptr already, otherwise it
        // throws std::bad_weak_ptr. Instances therefore have to come from make_shared, as in the
        // test below.
        return TLANJsonValue(std::shared_ptr<const TLANJsonObject>(shared_from_this()));
    }
};

TEST(TLANJsonWriter, ProxyLeadingBackToItselfFails) {
    const auto self = object(std::make_shared<SelfProxied>());
    TLANJsonWriter writer;
    // With the caller's limit switched off, the ceiling is what has to end the chain of proxies.
    writer.setMaxDepth(0);
    EXPECT_FALSE(writer.stringWithFragment(self).has_value());
    EXPECT_EQ(traceOf(writer).codes, std::vector<int64_t>{7});
    // Code 4 instead of 7: the top-level value must be a dictionary or array, and the proxy
    // obtained here is again neither.
    EXPECT_FALSE(writer.stringWithObject(self).has_value());
    EXPECT_EQ(traceOf(writer).codes, std::vector<int64_t>{4});
    // Uses the same writer after two failures to check that no nesting count or error is carried
    // over into the next text.
    EXPECT_EQ(writer.stringWithObject(TLANJsonValue::array({1})), "[1]");
}

// ---------------------------------------------------------------------------
// Numbers: their readings and their settings-store form.

TEST(TLANJsonNumbers, ReadingsAndSettingsStoreForm) {
    using Type = platform::Value::Type;
    struct Case {
        std::string text;
        // Empty when the value has a fraction or does not fit in 64 signed bits.
        std::optional<int64_t> integer;
        double real;
        Type stored;
    };
    // The stored type is the narrowest that holds the value: signed up to 9223372036854775807,
    // unsigned from there to 18446744073709551615, and real beyond that or with a fraction. The
    // spelling does not count, so 1.0 and -3e2 are integers. The rows on either side of the signed
    // limit round to the same double, so it is the integer reading and the type that tell them
    // apart.
    const Case cases[] = {
        {"1", 1, 1.0, Type::Integer},
        {"-300", -300, -300.0, Type::Integer},
        {"-3e2", -300, -300.0, Type::Integer},
        {"1.0", 1, 1.0, Type::Integer},
        {"2.5", std::nullopt, 2.5, Type::Real},
        {"0.1", std::nullopt, 0.1, Type::Real},
        {"-0", 0, 0.0, Type::Integer},
        {"9223372036854775807", INT64_MAX, 9223372036854775807.0, Type::Integer},
        {"9223372036854775808", std::nullopt, 9223372036854775808.0, Type::UnsignedInteger},
        {"18446744073709551615", std::nullopt, 18446744073709551615.0, Type::UnsignedInteger},
        {"18446744073709551616", std::nullopt, 18446744073709551616.0, Type::Real},
        {"1e30", std::nullopt, 1e30, Type::Real},
        {"-1e-5", std::nullopt, -1e-5, Type::Real},
    };
    for (const auto& c : cases) {
        TLANJsonParser parser;
        const auto value = parser.fragmentWithString(c.text);
        ASSERT_TRUE(value && value->isNumber()) << c.text;
        const TLANJsonNumber& number = *value->asNumber();
        EXPECT_EQ(number.integerValue(), c.integer) << c.text;
        EXPECT_EQ(number.doubleValue(), c.real) << c.text;
        const platform::Value stored = number.platformValue();
        EXPECT_EQ(stored.type(), c.stored) << c.text;
        // The accessors are dereferenced, so each is reached under a condition that the row
        // expects that form.
        if (c.stored == Type::Real) EXPECT_EQ(*stored.real(), c.real) << c.text;
        if (c.integer) EXPECT_EQ(*stored.integer(), *c.integer) << c.text;
    }
    EXPECT_EQ(*TLANJsonNumber::decimalWithText("18446744073709551615")->unsignedIntegerValue(), UINT64_MAX);
    // The first operand guards the dereference in the second. A number with a fraction must have
    // no unsigned reading.
    EXPECT_FALSE(TLANJsonNumber::decimalWithText("1.5").has_value() &&
                 TLANJsonNumber::decimalWithText("1.5")->unsignedIntegerValue().has_value());
    // Numbers compare by value, not by form: a double 1.0 equals the decimal 10e-1.
    EXPECT_EQ(TLANJsonNumber(1.0), *TLANJsonNumber::decimalWithText("10e-1"));
    // Decimal text follows the grammar of the reader, which refuses a leading zero too.
    EXPECT_FALSE(TLANJsonNumber::decimalWithText("01").has_value());
}

TEST(TLANJsonNumbers, DocumentsConvertToPlatformValues) {
    TLANJsonParser parser;
    const auto value = parser.objectWithString(R"({"n":3,"r":2.5,"e":1e2,"s":"x","b":true,"z":null,"a":[1.5]})");
    ASSERT_TRUE(value.has_value());
    // The document's member order does not survive this conversion: the text written from the
    // stored value further down has its keys in the order a, b, e, n, r, s, z.
    const auto stored = value->platformValue();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, platform::Value::dictionary({{"n", 3},
                                                    {"r", 2.5},
                                                    {"e", 100},
                                                    {"s", "x"},
                                                    {"b", true},
                                                    {"z", platform::Value()},
                                                    {"a", platform::Value::array({1.5})}}));
    // 1e2 is whole, so it is stored as an integer despite its exponent.
    EXPECT_TRUE((*stored)["e"].isInteger());
    // Back from the settings store.
    EXPECT_EQ(jsonText(TLANJsonValue::fromPlatformValue(*stored)),
              R"({"a":[1.5],"b":true,"e":100,"n":3,"r":2.5,"s":"x","z":null})");
    // The settings-store form has no place for a key that is not a string. The conversion then
    // gives nothing at all rather than a dictionary with that member left out.
    EXPECT_FALSE(TLANJsonValue::dictionary({{1, 2}}).platformValue().has_value());
}

// ---------------------------------------------------------------------------
// Python's json module as an independent reader and writer.

// Values in the checker's canonical text: n, b:0/1, d:<plain decimal>,
// s:<UTF-8 hex>, [..], {<key hex>=..} in the document's order.
std::string canonJson(const TLANJsonValue& v) {
    switch (v.kind()) {
        case TLANJsonValue::Kind::Null:
            return "n";
        case TLANJsonValue::Kind::Boolean:
            return *v.asBoolean() ? "b:1" : "b:0";
        case TLANJsonValue::Kind::Number: {
            // Plain notation for every form (reals through their decimal text).
            const auto decimal = TLANJsonNumber::decimalWithText(v.asNumber()->decimalText());
            // A real's own text may have an exponent, which Python's side does not print. Reading
            // 1e+20 as a decimal and writing it again gives 100000000000000000000. If the text
            // cannot be read as a decimal, it is used as it stands.
            return "d:" + (decimal ? decimal->decimalText() : v.asNumber()->decimalText());
        }
        case TLANJsonValue::Kind::String: {
            static const char digits[] = "0123456789abcdef";
            std::string out = "s:";
            // Hex keeps commas, brackets and equals signs inside a string from being taken for the
            // canonical text's own. The bytes must be unsigned: a negative char would shift to a
            // negative index into the digits. The bytes C3 A9 become s:c3a9.
            for (unsigned char ch : *v.asString()) {
                out += digits[ch >> 4];
                out += digits[ch & 15];
            }
            return out;
        }
        case TLANJsonValue::Kind::Array: {
            std::string out = "[";
            // A length above 1 means something already follows the opening bracket, so the first
            // item gets no comma.
            for (const auto& item : *v.asArray()) out += (out.size() > 1 ? "," : "") + canonJson(item);
            return out + "]";
        }
        case TLANJsonValue::Kind::Dictionary: {
            std::string out = "{";
            // Keys are written as bare hex on Python's side, so substr(2) drops the "s:" that
            // canonJson puts before a string.
            for (const auto& [key, item] : *v.asDictionary())
                out += (out.size() > 1 ? "," : "") + canonJson(key).substr(2) + "=" + canonJson(item);
            return out + "}";
        }
        // Such a value has no canonical text. It ends at "?", which the script does not print for
        // any document, so a comparison would fail.
        case TLANJsonValue::Kind::Object:
            break;
    }
    return "?";
}

// Reads one hex document per line and answers with exactly one line, "error" included, so answers
// can be matched to documents by position. Numbers are parsed as Decimal to keep digits a float
// would lose, and the precision is raised because normalize rounds to it. Zero is handled apart so
// that -0 prints as 0. A Python dict keeps the first place and last value of a duplicate key, as
// the reader does.
const char* const kPythonJsonCanon = R"PY(
import decimal, json, sys
decimal.getcontext().prec = 2000
def plain(d):
    if d == 0: return '0'
    return format(d.normalize(), 'f')
def canon(v):
    if v is None: return 'n'
    if isinstance(v, bool): return 'b:%d' % v
    if isinstance(v, decimal.Decimal): return 'd:' + plain(v)
    if isinstance(v, str): return 's:' + v.encode('utf-8').hex()
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(k.encode('utf-8').hex() + '=' + canon(x) for k, x in v.items()) + '}'
    raise TypeError(repr(v))
for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode('utf-8')
    try:
        v = json.loads(text, parse_float=decimal.Decimal, parse_int=decimal.Decimal)
        print(canon(v))
    except ValueError as e:
        print('error')
)PY";

// Python's canonical text of each document ("error" when it refuses one).
std::vector<std::string> pythonCanon(const std::vector<std::string>& documents) {
    std::string input;
    static const char digits[] = "0123456789abcdef";
    for (const auto& d : documents) {
        // Documents contain line breaks of their own, so they are sent as hex with one line each:
        // [1] becomes 5b315d.
        for (unsigned char ch : d) {
            input += digits[ch >> 4];
            input += digits[ch & 15];
        }
        input += '\n';
    }
    const auto result = testsupport::runProcess({testsupport::kPython, "-c", kPythonJsonCanon}, input);
    // Does not stop the test, so callers must check the number of lines before they index them.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Takes the text up to each newline and drops any rest after the last one. Python's print ends
    // its lines with a newline, so no answer is lost.
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    return lines;
}

const std::vector<std::string>& validDocuments() {
    // Keep these strictly valid: Python refuses the reader's extensions, such as missing commas.
    // The top level must be a dictionary or array, since both tests read them with
    // objectWithString. One row breaks out of its raw literal so that the bytes C3 A9 can be given
    // as escapes.
    static const std::vector<std::string> documents = {
        R"({"a":[1,2.5,-3e2,true,false,null,"s"]})",
        R"({"code":0,"message":"ok","data":{"id":123456,"ratio":0.25,"tags":["x","y"],"url":"https:\/\/e.example\/p?q=1"}})",
        R"([0,-0,1E2,1e+2,1e-3,2.50,-12.3400e1,0.1,9223372036854775807,-9223372036854775808,18446744073709551616])",
        R"([12345678901234567890123.25,1e127,1.5e-128,-0.0e5,0e0,100e-2])",
        R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u4E2D","\ud83d\ude00","\u0000\u001f","caf)" "\xC3\xA9" R"("])",
        R"({"z":1,"a":2,"m":{"k":[[],{}]},"":"empty key"})",
        R"({"a":1,"b":0,"a":2})",
        " \t\n\r[ 1 , { \"k\" : \"v\" } ]\r\n ",
        R"({"nested":[[[[[[[[[[1]]]]]]]]]],"t":true,"f":false,"n":null})",
        "[\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\",\"\\u2028\\u2029\"]",
        "{}",
        "[]",
    };
    return documents;
}

TEST(TLANJsonPython, ReaderAgreesWithPythonOnValidDocuments) {
    if (!std::filesystem::exists(testsupport::kPython)) GTEST_SKIP() << "no Python";
    const auto& documents = validDocuments();
    const auto python = pythonCanon(documents);
    ASSERT_EQ(python.size(), documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
        TLANJsonParser parser;
        const auto value = parser.objectWithString(documents[i]);
        ASSERT_TRUE(value.has_value()) << documents[i];
        // If Python refused a document its line would be "error", which canonJson cannot produce,
        // so a refusal shows up as a mismatch.
        EXPECT_EQ(canonJson(*value), python[i]) << documents[i];
    }
}

TEST(TLANJsonPython, PythonReadsWhatTheWriterWrites) {
    if (!std::filesystem::exists(testsupport::kPython)) GTEST_SKIP() << "no Python";
    std::vector<TLANJsonValue> values;
    for (const auto& d : validDocuments()) values.push_back(*TLANJsonParser().objectWithString(d));
    std::string controls;
    // Starts at 1 and leaves NUL to a string of its own, whose length of 10 is given explicitly so
    // that the part after the NUL is kept.
    for (int ch = 1; ch < 0x20; ++ch) controls += char(ch);
    values.push_back(TLANJsonValue::array({controls, std::string("nul\0inside", 10), "\"\\/\x7f", 0.1, 1e20, -1.5e-7,
                                           1e-300, std::numeric_limits<double>::max(), INT64_MIN, UINT64_MAX}));
    values.push_back(TLANJsonValue::dictionary({{"\n\"key\"", TLANJsonValue::dictionary({{"\xF0\x9F\x98\x80", 1}})}}));
    std::vector<std::string> texts;
    for (const auto& v : values) {
        // Adds two texts per value, compact and then indented. The check below counts on this:
        // texts 2k and 2k + 1 belong to values[k], so text 5 is the indented form of values[2].
        for (bool humanReadable : {false, true}) {
            TLANJsonWriter writer;
            writer.setHumanReadable(humanReadable);
            const auto text = writer.stringWithObject(v);
            ASSERT_TRUE(text.has_value());
            texts.push_back(*text);
        }
    }
    const auto python = pythonCanon(texts);
    ASSERT_EQ(python.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto readBack = TLANJsonParser().objectWithString(texts[i]);
        ASSERT_TRUE(readBack.has_value()) << texts[i];
        // The values put in as doubles come back as decimals, so this relies on numbers comparing
        // by value. It also means that the written digits must give back the exact double, up to
        // its largest value.
        EXPECT_EQ(*readBack, values[i / 2]) << texts[i];
        // Compares Python's reading of the text with the reader's own reading of it, so that both
        // start from the same digits.
        EXPECT_EQ(python[i], canonJson(*readBack)) << texts[i];
    }
}

}  // namespace

#include "platform/core/Value.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/core/Error.h"
#include "platform/core/OldStylePlist.h"

using platform::Value;

TEST(Value, NumericConversionsOfStrings) {
    struct Case {
        const char* text;
        int32_t i;
        int64_t ll;
        bool b;
        double d;
    };
    const Case cases[] = {
        {"42", 42, 42, true, 42},
        {"  -17abc", -17, -17, true, -17},
        {"", 0, 0, false, 0},
        {"abc", 0, 0, false, 0},
        {"YES", 0, 0, true, 0},
        {"no", 0, 0, false, 0},
        {"true", 0, 0, true, 0},
        {"0", 0, 0, false, 0},
        {"007", 7, 7, true, 7},
        {"-0", 0, 0, false, 0},
        {"3.9", 3, 3, true, 3.9},
        {"99999999999", 2147483647, 99999999999, true, 99999999999.0},
        {"-99999999999999999999999", -2147483647 - 1, INT64_MIN, true, -1e23},
        {"1e3x", 1, 1, true, 1000},
        {"0x1A", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        Value v(c.text);
        EXPECT_EQ(v.intValue(), c.i) << c.text;
        EXPECT_EQ(v.integerValue(), c.ll) << c.text;
        EXPECT_EQ(v.boolValue(), c.b) << c.text;
        EXPECT_DOUBLE_EQ(v.doubleValue(), c.d) << c.text;
    }
}

TEST(Value, NumbersKeepTheirKindAndCompareByValue) {
    EXPECT_TRUE(Value(true).isBoolean());
    EXPECT_TRUE(Value(int64_t(5)).isInteger());
    EXPECT_TRUE(Value(2.5).isReal());
    EXPECT_TRUE(Value(uint64_t(UINT64_MAX)).isInteger());
    EXPECT_EQ(Value(uint64_t(UINT64_MAX)).type(), Value::Type::UnsignedInteger);
    EXPECT_EQ(Value(uint64_t(5)).type(), Value::Type::Integer);
    EXPECT_EQ(Value(5), Value(5.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(5), Value("5"));
    EXPECT_NE(Value(uint64_t(UINT64_MAX)), Value(-1));
    EXPECT_EQ(Value(2.5).intValue(), 2);
    EXPECT_EQ(Value(int64_t(1) << 40).intValue(), 0);  // truncates to 32 bits
    EXPECT_EQ(Value(0.1).stringValue(), "0.1");
    EXPECT_EQ(Value(3.0).stringValue(), "3");
    EXPECT_EQ(Value(false).stringValue(), "0");
}

TEST(Value, ContainersAreDeepValuesWithCopyOnWrite) {
    Value a = Value::dictionary({{"list", Value::array({1, "two"})}, {"n", 3}});
    Value b = a;
    b.mutableDictionary()->at("list").push(3.5);
    EXPECT_EQ(a["list"].count(), 2u);
    EXPECT_EQ(b["list"].count(), 3u);
    EXPECT_NE(a, b);
    b.mutableDictionary()->at("list").mutableArray()->pop_back();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a["missing"].isNull());
    EXPECT_TRUE(a["list"][7].isNull());
    EXPECT_TRUE(Value(1)["x"].isNull());
    Value n;
    n.set("k", "v");
    EXPECT_EQ(n["k"], Value("v"));
    EXPECT_TRUE(n.remove("k"));
    EXPECT_FALSE(n.remove("k"));
}

TEST(Value, DescriptionInThePlatformLayout) {
    EXPECT_EQ(Value(platform::Data{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}).description(), "<0a1b2c3d 4e5f>");
    EXPECT_EQ(Value(platform::Data{}).description(), "<>");
    EXPECT_EQ(platform::describe(nullptr), "(null)");
    EXPECT_EQ(Value(platform::Date{0}).description(), "2001-01-01 00:00:00 +0000");
    Value d = Value::dictionary({
        {"name", "a b"},
        {"plain", "abc"},
        {"n", 1},
        {"zh", "\xe4\xb8\xad"},
        {"list", Value::array({1, Value::dictionary({{"k", ""}})})},
    });
    EXPECT_EQ(d.description(),
              "{\n"
              "    list =     (\n"
              "        1,\n"
              "                {\n"
              "            k = \"\";\n"
              "        }\n"
              "    );\n"
              "    n = 1;\n"
              "    name = \"a b\";\n"
              "    plain = abc;\n"
              "    zh = \"\\U4e2d\";\n"
              "}");
    EXPECT_EQ(Value::array().description(), "(\n)");
}

// Indentation grows four spaces a level down to 16 levels and holds there:
// a value nested deep and wide describes itself in a text in proportion to
// its size, and the text still reads back as the same value.
TEST(Value, DeepNestingDescribesInProportion) {
    auto nested = [](int depth, int width) {
        Value v = Value::array();
        for (int i = 0; i < width; ++i) v.push(std::to_string(i));  // old-style lists hold only texts
        for (int i = 1; i < depth; ++i) v = i % 2 ? Value::array({v}) : Value::dictionary({{"k", v}});
        return v;
    };
    for (const auto& [depth, width] : {std::pair{16, 1}, std::pair{17, 1}, std::pair{500, 1000}}) {
        const Value v = nested(depth, width);
        const std::string text = v.description();
        EXPECT_LT(text.size(), 200u * size_t(depth + width)) << depth;
        EXPECT_EQ(platform::parseOldStylePropertyList(text), std::optional<Value>(v)) << depth;
        // The innermost value's line: 4 spaces a level, at most 16 levels.
        const size_t line = text.find("\n" + std::string(size_t(std::min(depth, 16)) * 4, ' ') + "0");
        EXPECT_NE(line, std::string::npos) << depth;
    }
}

// A process-wide replacement of the description of mutable arrays: only
// arrays with the mutable mark, only at the top level, and gone once the hook
// is removed.
TEST(Value, MutableArrayDescriptionHook) {
    const auto previous = platform::mutableArrayDescriptionHook();
    platform::setMutableArrayDescriptionHook(
        [](const Value& array) { return "<mutable " + std::to_string(array.count()) + ">"; });

    Value plain = Value::array({1, 2});
    Value marked = Value::array({1, 2});
    marked.setMutableContainer(true);
    Value nested = Value::dictionary({{"k", marked}});
    Value copy = marked;

    const struct {
        const char* name;
        const Value& value;
        std::string expected;
    } cases[] = {
        {"immutable array", plain, "(\n    1,\n    2\n)"},
        {"mutable array", marked, "<mutable 2>"},
        {"a copy keeps the mark", copy, "<mutable 2>"},
        {"nested in a dictionary", nested, "{\n    k =     (\n        1,\n        2\n    );\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.expected) << c.name;
    EXPECT_EQ(platform::describe(&marked), "<mutable 2>");
    // Copies (here the dictionary's and `copy`) share the storage until one changes.
    EXPECT_EQ(marked.storageUseCount(), 3);
    copy.push(3);
    EXPECT_EQ(marked.storageUseCount(), 2);
    EXPECT_EQ(Value(1).storageUseCount(), 0);

    platform::setMutableArrayDescriptionHook(nullptr);
    EXPECT_EQ(marked.description(), "(\n    1,\n    2\n)");
    platform::setMutableArrayDescriptionHook(previous);
}

// An error's text holds its underlying error's text as it stands: a chain
// of errors whose texts need quoting grows by the same number of bytes at
// each level, never by escaping the level below again.
TEST(Error, UnderlyingErrorsDescribeLinearly) {
    auto chain = [](size_t depth) {
        std::shared_ptr<const platform::Error> below;
        platform::Error e;
        for (size_t i = 0; i < depth; ++i) {
            e = platform::Error::make("D", 3, "bad \"[\" at \\ here");
            e.underlyingError = below;
            below = std::make_shared<const platform::Error>(e);
        }
        return e;
    };
    const std::string one = chain(1).description();
    EXPECT_EQ(one, "Error Domain=D Code=3 \"bad \"[\" at \\ here\" UserInfo={\n"
                   "    LocalizedDescription = \"bad \\\"[\\\" at \\\\ here\";\n}");
    const std::string two = chain(2).description();
    EXPECT_EQ(two, "Error Domain=D Code=3 \"bad \"[\" at \\ here\" UserInfo={\n"
                   "    LocalizedDescription = \"bad \\\"[\\\" at \\\\ here\";\n"
                   "    UnderlyingError = " + one + ";\n}");
    const size_t step = two.size() - one.size();
    EXPECT_EQ(chain(64).description().size(), one.size() + 63 * step);

    // The underlying error takes its place among the other details, in key order.
    platform::Error withDetails("D", 1, {{"A", platform::Value("a")}, {"Z", platform::Value(2)}});
    withDetails.underlyingError = std::make_shared<const platform::Error>("E", 2);
    EXPECT_EQ(withDetails.description(),
              "Error Domain=D Code=1 \"The operation couldn\u2019t be completed. (D error 1.)\" UserInfo={\n"
              "    A = a;\n    UnderlyingError = Error Domain=E Code=2 "
              "\"The operation couldn\u2019t be completed. (E error 2.)\";\n    Z = 2;\n}");
}

TEST(Error, DescriptionsAndDefaults) {
    platform::Error e(platform::kURLErrorDomain, platform::URLError::TimedOut);
    EXPECT_EQ(e.localizedDescription(), "The operation couldn\u2019t be completed. (URLErrorDomain error -1001.)");
    auto m = platform::Error::make("D", 3, "boom");
    EXPECT_EQ(m.localizedDescription(), "boom");
    EXPECT_TRUE(m.is("D", 3));
}

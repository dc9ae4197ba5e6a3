/*
 * Drives the old-style property list parser and the strings-file parser over short texts and
 * compares the values, or the errors, that come back. Most tests are tables of rows: parsed()
 * turns a text into a Value, and quotedString() wraps an escaped body in quotes and goes through
 * parsed(). Tests of refused input call the parsers directly, because parsed() counts a missing
 * value as a failure. utf16Bytes() gives the same text in either byte order for the encoding
 * checks, and the last test closes the circle by parsing what Value::description() prints.
 */
#include "platform/core/OldStylePlist.h"

#include <gtest/gtest.h>

#include "platform/core/Text.h"

using namespace platform;

namespace {

// A refusal is recorded as a failure with the parser's message and yields a null Value, so a table
// goes on to its next row instead of dereferencing an empty optional.
Value parsed(std::string_view text) {
    Error error;
    std::optional<Value> v = parseOldStylePropertyList(text, &error);
    EXPECT_TRUE(v) << text << ": " << error.description();
    return v.value_or(Value());
}

// Adds only the outer quotes: a quote inside the body must already carry its backslash, or the
// string would end there.
std::string quotedString(std::string_view body) {
    return parsed("\"" + std::string(body) + "\"").stringValue();
}

// UTF-16 bytes of a UTF-8 text, with a byte-order mark.
std::string utf16Bytes(std::string_view text, bool bigEndian) {
    // The mark has to agree with the byte order used in the loop: U+767B becomes FE FF 76 7B
    // big-endian and FF FE 7B 76 little-endian.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : toUTF16(text)) {
        const char hi = char(u >> 8), lo = char(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

}  // namespace

TEST(OldStylePlist, ParsesEveryKindOfValue) {
    struct Case {
        const char* text;
        Value expected;
    };
    // A repeated key keeps its last value, a key without a value stands for itself, and blanks,
    // comments and a trailing comma leave no trace in the result.
    const Case cases[] = {
        {"abc", "abc"},
        {"  \"a b\"  ", "a b"},
        {"'single'", "single"},
        {"http://x.cn/a_b$c+d-e.f", "http://x.cn/a_b$c+d-e.f"},
        {"42", "42"},  // the format has no numbers
        {"\"\"", ""},
        {"()", Value::array()},
        {"( a, \"b c\", )", Value::array({"a", "b c"})},
        {"(a,(b,(c)))", Value::array({"a", Value::array({"b", Value::array({"c"})})})},
        {"{}", Value::dictionary()},
        {"{ a = 1; \"b c\" = (x); d = { e = f; }; }",
         Value::dictionary({{"a", "1"}, {"b c", Value::array({"x"})}, {"d", Value::dictionary({{"e", "f"}})}})},
        {"{ a = 1; a = 2; }", Value::dictionary({{"a", "2"}})},
        {"{ key; }", Value::dictionary({{"key", "key"}})},
        {"<0fbd 7777>", Value(Data{0x0f, 0xbd, 0x77, 0x77})},
        {"< 0F\nBD >", Value(Data{0x0f, 0xbd})},
        {"<>", Value(Data{})},
        {"// leading\n/* block\n comment */ ( a /* in */, b // end\n )", Value::array({"a", "b"})},
        {"\xEF\xBB\xBF(a)", Value::array({"a"})},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(OldStylePlist, QuotedStringEscapes) {
    struct Case {
        const char* body;
        std::string expected;
    };
    // Raw literals let the backslashes reach the parser untouched. An octal escape stops at the
    // first character that is not an octal digit: \2C is 02 followed by 'C', and \1018 is 0101,
    // which is 'A', followed by '8'.
    const Case cases[] = {
        {R"(\U4e2d\U6587)", "\u4e2d\u6587"},
        {R"(\U4E2D!)", "\u4e2d!"},
        {R"(\U41x)", "Ax"},               // up to four digits
        {R"(\U00e9\U00E9)", "\u00e9\u00e9"},
        {R"(\UD83D\UDE00)", "\U0001F600"},  // a surrogate pair joins
        {R"(\UD83Dx)", "\uFFFDx"},          // a lone surrogate does not
        {R"(\Ux)", "Ux"},
        {R"(\101\60)", "A0"},
        {R"(\20)", "\x10"},                 // octal, as JavaScript's %20 ends up
        {R"(\2C)", "\x02" "C"},
        {R"(\1018)", "A8"},                 // at most three digits
        {R"(\351)", "\u00e9"},              // above 0x7F: Latin-1
        {R"(\0)", std::string(1, '\0')},
        {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v"},
        {R"(\"\\\'\q\/)", "\"\\'q/"},
        {"raw \u4e2d\n", "raw \u4e2d\n"},
        {"\\\u4e2d", "\u4e2d"},
    };
    for (const Case& c : cases) EXPECT_EQ(quotedString(c.body), c.expected) << c.body;
}

TEST(OldStylePlist, DecodesJavaScriptEscapedText) {
    // The client turns escape()'d text into a quoted string: "%" -> "\",
    // "\u" -> "\U", quotes escaped.
    std::string text = "%u4E2D%u6587%20A%2C\"";
    text = replaceAll(text, "%", "\\");
    text = replaceAll(text, "\\u", "\\U");
    text = replaceAll(text, "\"", "\\\"");
    // %20A arrived as \20A, read as octal 020 (0x10) and then 'A'; %2C arrived as \2C, read as 02
    // and then 'C'.
    EXPECT_EQ(quotedString(text), "\u4e2d\u6587\x10" "A\x02" "C\"");
    // One ending in "%" escapes the closing quote: no value.
    EXPECT_EQ(parseOldStylePropertyList("\"abc\\\""), std::nullopt);
}

TEST(OldStylePlist, TopLevelTableWithoutBraces) {
    EXPECT_EQ(parsed("\"a\" = \"1\";\nb = (x);"), Value::dictionary({{"a", "1"}, {"b", Value::array({"x"})}}));
    EXPECT_EQ(parsed("only;"), Value::dictionary({{"only", "only"}}));
}

TEST(OldStylePlist, StringsFiles) {
    const std::string table =
        "/* Title of the login page */\n"
        "\"login.title\" = \"\u767b\u5f55\";\n"
        "// another\n"
        "\"login.hint\" = \"Enter \\\"phone\\\"\\n\";\n"
        "\"same\";\n";
    // Every encoding below, and the form with braces, must give this one dictionary.
    const Value::Dictionary expected{
        {"login.title", Value("\u767b\u5f55")}, {"login.hint", Value("Enter \"phone\"\n")}, {"same", Value("same")}};
    EXPECT_EQ(parseStringsFile(table), expected);
    EXPECT_EQ(parseStringsFile(utf16Bytes(table, false)), expected);
    EXPECT_EQ(parseStringsFile(utf16Bytes(table, true)), expected);
    EXPECT_EQ(parseStringsFile("\xEF\xBB\xBF" + table), expected);
    EXPECT_EQ(parseStringsFile("{" + table + "}"), expected);
    EXPECT_EQ(parseStringsFile(""), Value::Dictionary{});
    EXPECT_EQ(parseStringsFile(" /* nothing */ \n"), Value::Dictionary{});
    EXPECT_EQ(parseOldStylePropertyList(utf16Bytes("(a, \"\U0001F600\")", false)),
              Value::array({"a", "\U0001F600"}));

    // One Error passes through three refusals: a missing semicolon, an array where a table is
    // needed, and text after the closing brace. Its domain and code are checked once, after the
    // last.
    Error error;
    EXPECT_EQ(parseStringsFile("\"a\" = \"b\"", &error), std::nullopt);
    EXPECT_EQ(parseStringsFile("(a)", &error), std::nullopt);
    EXPECT_EQ(parseStringsFile("{a=b;} x", &error), std::nullopt);
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt));
}

TEST(OldStylePlist, ErrorsSayWhere) {
    struct Case {
        const char* text;
        int line;
        int64_t offset;
    };
    const Case cases[] = {
        {"", 1, 0},
        {"  // only a comment", 1, 19},
        {"\"abc", 1, 0},
        {"(a,\n\"b", 2, 4},
        {"(a b)", 1, 3},
        {"(a,", 1, 3},
        {"{ a = b }", 1, 8},
        {"{ a b; }", 1, 4},
        {"{\n a = b;\n", 3, 10},
        {"{ (a) = b; }", 1, 2},
        {"<0fb>", 1, 0},
        {"<0fxd>", 1, 3},
        {"<0f", 1, 0},
        {"(a) b", 1, 4},
        {"a /* open", 1, 2},
        {"\n\n  #", 3, 4},
        {"(a, = )", 1, 4},
    };
    for (const Case& c : cases) {
        Error error;
        EXPECT_EQ(parseOldStylePropertyList(c.text, &error), std::nullopt) << c.text;
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt)) << c.text;
        EXPECT_NE(error.localizedDescription().find("on line " + std::to_string(c.line)), std::string::npos)
            << c.text << ": " << error.localizedDescription();
        EXPECT_EQ(error.userInfo[kErrorOffsetKey], Value(c.offset)) << c.text;
    }
}

TEST(OldStylePlist, NestingIsBounded) {
    // nested(2) is "(())", so the depth counts the arrays, the innermost empty one included.
    auto nested = [](int depth) { return std::string(size_t(depth), '(') + std::string(size_t(depth), ')'); };
    EXPECT_TRUE(parseOldStylePropertyList(nested(kOldStylePlistMaxDepth)));
    Error error;
    EXPECT_EQ(parseOldStylePropertyList(nested(kOldStylePlistMaxDepth + 1), &error), std::nullopt);
    EXPECT_NE(error.localizedDescription().find("nested"), std::string::npos);
    // Neither of these texts closes what it opens. A parser that recursed without a bound could
    // exhaust the stack before it noticed.
    EXPECT_EQ(parseOldStylePropertyList(std::string(200000, '{')), std::nullopt);
    EXPECT_EQ(parseStringsFile("a = " + std::string(200000, '(')), std::nullopt);
}

TEST(OldStylePlist, ReadsWhatDescriptionWrites) {
    // Leaves are strings and data only: a number would be read back as a string and the comparison
    // would fail.
    Value v = Value::dictionary({
        {"plain", "abc"},
        {"spaced key", "a \"quoted\" \\ text\n\ttab"},
        {"", ""},
        {"unicode", "\u4e2d\u6587 \U0001F600 \u00e9"},
        {"control", std::string("\x01\x7f", 2)},
        {"list", Value::array({"x", Value::array({"y", "z"}), Value::dictionary({{"k", "v"}})})},
        {"data", Value(Data{0xde, 0xad, 0xbe, 0xef, 0x01})},
        {"empty", Value::array()},
        {"url", "http://x.cn/a-b?c=d"},
    });
    EXPECT_EQ(parsed(v.description()), v) << v.description();
}

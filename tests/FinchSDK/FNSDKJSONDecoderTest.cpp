// The Finch JSON decoder: grammar, strings, numbers, white space, options,
// errors with their index and line, the value cache, nesting, working memory
// that moves to the heap, and the decoding entry points.
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FNSDKJSONCodec/internal/FNSDKJCCommon.h"

using namespace finch;

namespace {

// The refusal tables compare whole messages, so this text has to match the decoder's letter for
// letter. It is expected for a byte that starts no token, and also for input that ends where a
// token is looked for after white space, a key or a colon: "[1 " gives it at index 3.
constexpr const char* kUnexpectedToken =
    "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";
constexpr const char* kTrailing =
    "A valid FNSDKJSON object was parsed but there were additional non-white-space characters remaining.";
// Expected where the input stops right behind an opening bracket, a complete value or a comma:
// "[1" fails with it at index 2 and "[1," at index 3. One space more, as in "[1 ", and
// kUnexpectedToken is wanted instead.
constexpr const char* kEndOfBuffer = "Reached the end of the buffer.";
// The limit stands in the text as a number. A change of the permitted depth has to reach this
// message as well as the literal 512 and 513 in the nesting test.
constexpr const char* kNesting = "Nesting of arrays and objects is deeper than 512 levels.";

// A value written out for comparison: numbers carry their kind (unsigned
// ones end in "u", doubles in "d"), texts are quoted with bytes outside
// printable ASCII as \xNN, dictionaries list their keys sorted.
std::string render(const FNSDKJCValue& value) {
    // The kind is read first and decides which accessor is called; each accessor's result is then
    // dereferenced without a further check. That holds as long as the accessor for a kind returns
    // something for a value of that kind.
    switch (value.kind()) {
        case FNSDKJCValue::Kind::Null:
            return "null";
        case FNSDKJCValue::Kind::Boolean:
            return *value.boolean() ? "true" : "false";
        case FNSDKJCValue::Kind::Integer:
            return std::to_string(*value.integer());
        case FNSDKJCValue::Kind::UnsignedInteger:
            // The suffix makes the kind part of the comparison. 9223372036854775808 has to come
            // out as "9223372036854775808u"; without the "u" a table couldn't tell an unsigned
            // result from a signed one with the same digits.
            return std::to_string(*value.unsignedInteger()) + "u";
        case FNSDKJCValue::Kind::Real: {
            // to_chars without a format writes the shortest text that reads back as the same
            // double, 24 characters at most, so 64 are ample. The input 1e2 becomes "100" and 3.0
            // becomes "3", which is why the "d" is needed to keep them apart from integers; minus
            // zero keeps its sign as "-0d".
            char text[64];
            // to_chars puts no terminating NUL behind its output. The returned end pointer is the
            // sole mark of where the text stops, and the string is built from that range.
            const auto end = std::to_chars(text, text + sizeof text, *value.real()).ptr;
            return std::string(text, end) + "d";
        }
        case FNSDKJCValue::Kind::String: {
            std::string out = "\"";
            // The unsigned type matters: where plain char is signed, a byte such as 0xC3 would be
            // negative, and it would be printed sign-extended, with more than two hex digits.
            for (unsigned char c : *value.asString()) {
                // The quote and the backslash are escaped too, which keeps the output unambiguous.
                // A text holding one quote gives \x22, while a text holding the four characters
                // \x22 gives \x5Cx22.
                if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
                    // An escape takes four characters and a NUL, so the eight bytes suffice for
                    // every value of an unsigned char.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                    out += escaped;
                } else {
                    out += char(c);
                }
            }
            return out + "\"";
        }
        case FNSDKJCValue::Kind::Array: {
            std::string out = "[";
            // Two dereferences: asArray() gives a pointer to the handle, and the handle leads to
            // the collection. The reference stays good because the value passed in holds the
            // handle during the call.
            const auto& array = **value.asArray();
            for (size_t i = 0; i < array.count(); ++i) {
                if (i) out += ",";
                out += render(array.objectAtIndex(i));
            }
            return out + "]";
        }
        case FNSDKJCValue::Kind::Dictionary: {
            const auto& dictionary = **value.asDictionary();
            // getObjects writes through bare pointers, so both vectors get their full size first.
            // Reserving capacity alone would leave it writing to elements that don't exist.
            std::vector<FNSDKJCValue> keys(dictionary.count()), objects(dictionary.count());
            dictionary.getObjects(objects.data(), keys.data());
            std::vector<std::pair<std::string, std::string>> pairs;
            // The two outputs run in parallel: the key at position i belongs to the object at
            // position i. They are joined into pairs before the sort, since sorting the keys alone
            // would separate them from their values.
            for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(render(keys[i]), render(objects[i]));
            // The sort removes the dictionary's own order from the comparison, so an expected text
            // must list its keys by their rendered form. A document {"b":1,"a":2} is expected as
            // {"a":2,"b":1}.
            std::sort(pairs.begin(), pairs.end());
            std::string out = "{";
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (i) out += ",";
                out += pairs[i].first + ":" + pairs[i].second;
            }
            return out + "}";
        }
        case FNSDKJCValue::Kind::Platform:
            return "<platform>";
    }
    // Reached only if kind() returns a value outside the cases above. The text equals no expected
    // one, so such a value shows up as a mismatch.
    return "?";
}

std::string messageOf(const platform::Error& error) { return error.localizedDescription(); }
// The index is a byte offset counted from 0, not a character count: in "[\"a\xED\xA0\x80\"]" the
// bad sequence starts at 3. untouchedError() sets no userInfo, so expectRefused first asserts that
// the decoder wrote an error.
uint64_t indexOf(const platform::Error& error) { return error.userInfo.at(FNSDKJCAtIndexKey).unsignedIntegerValue(); }
uint64_t lineOf(const platform::Error& error) { return error.userInfo.at(FNSDKJCLineNumberKey).unsignedIntegerValue(); }

// An error the decoder never makes: it shows whether the out-parameter was written.
platform::Error untouchedError() { return platform::Error("untouched", 7); }

// Holds both results of a decoding call. The error starts as the marker rather than as an empty
// one, so a decoder that wrote to it on success would be noticed.
struct DecodeOutcome {
    std::optional<FNSDKJCValue> value;
    platform::Error error = untouchedError();
    // Looks at the error alone and not at the value. The two can therefore be checked against each
    // other: a missing value with an untouched error is a mistake, and so is a value with a
    // written one.
    bool failed() const { return error.domain != "untouched"; }
};

// Takes the decoder from the caller, so successive calls share its options and its value cache.
// The cache and heap tests depend on this; decode() below is for a case that must start with a
// fresh decoder.
DecodeOutcome decodeWith(FNSDKJSONDecoder& decoder, std::string_view input, bool mutableForm = false) {
    DecodeOutcome out;
    // The length goes along with the pointer, so a NUL inside the input is data and not its end.
    // An input of length 0 still comes with a non-null pointer here, which keeps it apart from the
    // NULL argument that raises an exception.
    out.value = mutableForm ? decoder.mutableObjectWithUTF8String(input.data(), input.size(), &out.error)
                            : decoder.objectWithUTF8String(input.data(), input.size(), &out.error);
    return out;
}

// Makes a decoder for this one call and drops it on return. The value handed back must therefore
// not lean on its decoder, and no text cached by an earlier call can be found by a later one.
DecodeOutcome decode(std::string_view input, FNSDKJCParseOptionFlags options = 0, bool mutableForm = false) {
    auto decoder = FNSDKJSONDecoder::decoderWithParseOptions(options);
    return decodeWith(*decoder, input, mutableForm);
}

// ---- accepted and refused documents --------------------------------------

struct Accepted {
    // Goes into the trace of a failing case, because all cases of a table share the same assertion
    // lines.
    const char* name;
    std::string input;
    FNSDKJCParseOptionFlags options;
    // Written in render()'s notation and not as JSON: the input [-0] is expected as [-0d], and a
    // text with a line feed shows \x0A.
    std::string expected;
};

// Runs each case with a decoder of its own, so the order of a table has no influence. A case that
// gives no value ends the whole table, since ASSERT_TRUE returns from this function and the cases
// after it are not run.
void expectAccepted(const std::vector<Accepted>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeOutcome out = decode(c.input, c.options);
        ASSERT_TRUE(out.value.has_value()) << messageOf(out.error);
        EXPECT_EQ(render(*out.value), c.expected);
        EXPECT_FALSE(out.failed()) << "the error is written only for a failed parse";
    }
}

// One input that must fail, with everything the error has to report. The domain and the code -1
// are the same for each case, so expectRefused holds them instead of the table.
struct Refused {
    const char* name;
    // A std::string and not a character pointer, so that an input can contain a NUL:
    // std::string("[1]\0", 4) has four bytes, of which the last is the fault.
    std::string input;
    FNSDKJCParseOptionFlags options;
    std::string message;
    // Where the index points depends on the fault. An illegal escape or UTF-8 sequence is reported
    // at its first byte, a bad hex digit at the digit itself, and a number out of range at the
    // number's start.
    uint64_t index;
    uint64_t line;
};

void expectRefused(const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeOutcome out = decode(c.input, c.options);
        // The text behind << is evaluated only when the expectation fails, which is just when a
        // value exists. That makes the dereference valid here although the normal outcome has no
        // value.
        EXPECT_FALSE(out.value.has_value()) << render(*out.value);
        // An assertion and not an expectation: without a written error there is no index or line
        // to look up in userInfo below.
        ASSERT_TRUE(out.failed());
        EXPECT_EQ(out.error.domain, FNSDKJCErrorDomain);
        EXPECT_EQ(out.error.code, -1);
        EXPECT_EQ(messageOf(out.error), c.message);
        EXPECT_EQ(indexOf(out.error), c.index);
        EXPECT_EQ(lineOf(out.error), c.line);
    }
}

TEST(FNSDKJSONDecoderGrammarTest, AcceptsTheGrammarsDocuments) {
    // Each input is a complete document whose outermost value is an array or an object. The
    // repeated key shows that the later pair wins without an error: {"a":1,"a":2} leaves one entry
    // with the value 2. In the mixed array, -2.5 gains a "d" while the 1 beside it stays an
    // integer.
    expectAccepted({
        {"empty object", "{}", 0, "{}"},
        {"empty array", "[]", 0, "[]"},
        {"spaces around elements", "[ 1 , 2 ]", 0, "[1,2]"},
        {"white space around the document", " \t\r\n[1]\r\n", 0, "[1]"},
        {"CR alone is a newline", "\r[1]\r", 0, "[1]"},
        {"literals", "[true,false,null]", 0, "[true,false,null]"},
        {"literals followed by white space", "[true ,false\t,null\n]", 0, "[true,false,null]"},
        {"nested", R"({"a":1,"b":[2,{"c":null}],"d":{}})", 0, R"({"a":1,"b":[2,{"c":null}],"d":{}})"},
        {"spaces inside an object", R"({ "a" : 1 , "b" : "x" })", 0, R"({"a":1,"b":"x"})"},
        {"empty text", R"([""])", 0, R"([""])"},
        {"empty key", R"({"":0})", 0, R"({"":0})"},
        {"nested empties", "[[],{},[[]]]", 0, "[[],{},[[]]]"},
        {"a later key replaces an earlier one", R"({"a":1,"a":2})", 0, R"({"a":2})"},
        {"texts and numbers mixed", R"(["x",1,"y",-2.5])", 0, R"(["x",1,"y",-2.5d])"},
        {"a literal's end is the next token's business", "[null]", 0, "[null]"},
    });
}

TEST(FNSDKJSONDecoderGrammarTest, RefusesWithTheFirstErrorItsIndexAndLine) {
    expectRefused({
        {"length 0", "", 0, kEndOfBuffer, 0, 1},
        {"only spaces", "   ", 0, kUnexpectedToken, 3, 1},
        {"top-level number", "5", 0, "Expected either '[' or '{'.", 0, 1},
        {"top-level number and space", "5 ", 0, "Expected either '[' or '{'.", 0, 1},
        {"top-level literal", "true", 0, "Expected either '[' or '{'.", 0, 1},
        {"top-level text", R"("a")", 0, "Expected either '[' or '{'.", 0, 1},
        {"top-level close", "]", 0, "Expected either '[' or '{'.", 0, 1},
        {"trailing comma", "[1,]", 0, "Unexpected ']'.", 3, 1},
        {"leading comma", "[,1]", 0, "Unexpected ','.", 1, 1},
        {"two commas", "[1,,2]", 0, "Unexpected ','.", 3, 1},
        {"values without a comma", "[1 2]", 0, "Unexpected value.", 3, 1},
        {"leading zero", "[01]", 0, "Unexpected value.", 2, 1},
        {"negative leading zero", "[-00]", 0, "Unexpected value.", 3, 1},
        {"array closed by a brace", "[}", 0, "Expected a value or a ']', not '}'", 1, 1},
        {"colon after a value", "[1:", 0, "Expected a comma or a ']', not ':'", 2, 1},
        {"colon after a comma", "[1,:", 0, "Expected a value, not ':'", 3, 1},
        {"number as key", "{1:2}", 0, "Expected a \"STRING\" or a '}', not '1'", 1, 1},
        {"key missing after a comma", R"({"a":1,2})", 0, "Expected a \"STRING\", not '2'", 7, 1},
        {"colon after a value in an object", R"({"a":1:)", 0, "Expected a comma or a '}', not ':'", 6, 1},
        {"missing colon", R"({"a" 1})", 0, "Expected ':'.", 5, 1},
        {"missing value of the first key", R"({"a":})", 0, "Expected a value or a '}', not '}'", 5, 1},
        {"missing value after a comma", R"({"a":1,"b":])", 0, "Expected a value, not ']'", 11, 1},
        {"trailing comma in an object", R"({"a":1,})", 0, "Unexpected '}'.", 7, 1},
        {"leading comma in an object", "{,}", 0, "Unexpected ','.", 1, 1},
        {"two pairs without a comma", R"({"a":1 "b":2})", 0, "Unexpected string.", 7, 1},
        {"open array", "[", 0, kEndOfBuffer, 1, 1},
        {"open object", "{", 0, kEndOfBuffer, 1, 1},
        {"open after a value", "[1", 0, kEndOfBuffer, 2, 1},
        {"open after a comma", "[1,", 0, kEndOfBuffer, 3, 1},
        {"open after a pair", R"({"a":1)", 0, kEndOfBuffer, 6, 1},
        {"open after white space", "[1 ", 0, kUnexpectedToken, 3, 1},
        {"end after a key", R"({"a")", 0, kUnexpectedToken, 4, 1},
        {"end after a colon", R"({"a":)", 0, kUnexpectedToken, 5, 1},
        {"misspelt literal", "[tru]", 0, kUnexpectedToken, 1, 1},
        {"literal cut by the end", "[nul", 0, kUnexpectedToken, 1, 1},
        {"unknown byte", "[x]", 0, kUnexpectedToken, 1, 1},
        {"plus sign", "[+1]", 0, kUnexpectedToken, 1, 1},
        {"bare fraction", "[.5]", 0, kUnexpectedToken, 1, 1},
        {"vertical tab is no white space", "[\v]", 0, kUnexpectedToken, 1, 1},
        {"form feed is no white space", "[\f1]", 0, kUnexpectedToken, 1, 1},
        {"byte-order mark", "\xEF\xBB\xBF[1]", 0, kUnexpectedToken, 0, 1},
        {"text after the value", "[1] x", 0, kTrailing, 4, 1},
        {"second close", "[1]]", 0, kTrailing, 3, 1},
        {"second document", "{}{}", 0, kTrailing, 2, 1},
        {"NUL after the value", std::string("[1]\0", 4), 0, kTrailing, 3, 1},
        {"block comment without the option", "[1]/*c*/", 0, kTrailing, 3, 1},
        {"line comment without the option", "[1]//c", 0, kTrailing, 3, 1},
        {"comment inside without the option", "[1,/*c*/2]", 0, kUnexpectedToken, 3, 1},
        {"fault on the third line (CR LF counts once)", "[1,\r\n2,\r\n x]", 0, kUnexpectedToken, 10, 3},
        {"CR and LF alone count one each", "\r\n\r\n\n[\rx", 0, kUnexpectedToken, 7, 5},
        {"the first error of nested values", R"(["a",{"b":[1,"c"]},x])", 0, kUnexpectedToken, 19, 1},
    });
}

// ---- options -------------------------------------------------------------

TEST(FNSDKJSONDecoderOptionsTest, EachOptionAloneAndCombined) {
    const FNSDKJCParseOptionFlags comments = FNSDKJCParseOptionAllowComments;
    const FNSDKJCParseOptionFlags newlines = FNSDKJCParseOptionUnicodeNewlines;
    const FNSDKJCParseOptionFlags replace = FNSDKJCParseOptionReplaceInvalidUnicode;
    const FNSDKJCParseOptionFlags trailing = FNSDKJCParseOptionAllowTrailingText;
    expectAccepted({
        {"block comment after the value", "[1]/*c*/", comments, "[1]"},
        {"line comment after the value", "[1]//c", comments, "[1]"},
        {"unterminated block comment ends the input", "[1]/*c", comments, "[1]"},
        {"unterminated line comment ends the input", "[1]//c\xE2\x80\xA8", comments, "[1]"},
        {"comments between tokens", "/*a*/[//b\n1/**/,/***/2/*/*/]", comments, "[1,2]"},
        {"star-slash inside a block comment", "[1/* * / **/]", comments, "[1]"},
        {"U+2028 is a newline", "[1\xE2\x80\xA8,2]", newlines, "[1,2]"},
        {"U+0085 and U+2029 are newlines", "\xC2\x85[1\xE2\x80\xA9]\xC2\x85", newlines, "[1]"},
        {"malformed UTF-8 replaced", "[\"a\xFF" "b\"]", replace, R"(["a\xEF\xBF\xBDb"])"},
        {"trailing text ignored", "[1] x", trailing, "[1]"},
        {"trailing close ignored", "[1]]", trailing, "[1]"},
        {"second document ignored", "{}{\"a\"", trailing, "{}"},
        {"a Unicode newline ends a line comment", "[1//c\xE2\x80\xA9,2]", comments | newlines, "[1,2]"},
        {"comment then trailing text", "[1]/*c*/ x", comments | trailing, "[1]"},
        {"replacement and trailing text", "[\"\xFF\"] \xFF", replace | trailing, R"(["\xEF\xBF\xBD"])"},
        {"everything", "/*c*/\xE2\x80\xA8[\"\xC0\",1]//x\n junk", comments | newlines | replace | trailing,
         R"(["\xEF\xBF\xBD",1])"},
    });
    expectRefused({
        {"slash not starting a comment", "[1/x]", comments, kUnexpectedToken, 2, 1},
        {"lone slash after the value", "[1]/", comments, kTrailing, 3, 1},
        {"newlines inside a block comment count", "/*\n\r\n\r*/[x]", comments, kUnexpectedToken, 9, 4},
        {"a line comment's newline counts", "//c\n[x]", comments, kUnexpectedToken, 5, 2},
        {"Unicode newlines are not white space by default", "[\xE2\x80\xA8" "1]", 0, kUnexpectedToken, 1, 1},
        {"Unicode newlines count lines", "[\xC2\x85\xE2\x80\xA8\xE2\x80\xA9x]", newlines, kUnexpectedToken, 9, 4},
        {"a cut U+2028 is no newline", "[1]\xE2\x80", newlines, kTrailing, 3, 1},
        {"a line comment runs on past U+2029 by default", "[1//c\xE2\x80\xA9,2]", comments, kUnexpectedToken, 11, 1},
        {"comments and Unicode newlines count lines", "/*\xE2\x80\xA8*/\r\n//\xC2\x85\n[x", comments | newlines,
         kUnexpectedToken, 15, 5},
        {"trailing text is still text with every other option", "[1] x", comments | newlines | replace, kTrailing, 4,
         1},
        {"replacement doesn't cover a cut sequence", "[\"\xF0\x9F", replace, "End of buffer reached while parsing UTF8 in \"\" string.",
         2, 1},
        {"the first error wins over trailing text", "[x] y", trailing, kUnexpectedToken, 1, 1},
    });
}

TEST(FNSDKJSONDecoderOptionsTest, OptionsOf16OrMoreAreRefused) {
    // 16 is the smallest refused value. 17, 24 and 31 add accepted bits to it, so a check that
    // looked at the low four bits alone would let them through. The shifts by 40 and 63 need an
    // unsigned long of 64 bits and catch a check that narrows the flags first.
    const FNSDKJCParseOptionFlags refused[] = {16, 17, 24, 31, 32, 64, 1ul << 40, 1ul << 63, ULONG_MAX};
    // The document itself is well formed, in both forms, so an exception can come only from the
    // options.
    const platform::Data data = platform::dataFromString("[1]");
    const std::string text = "[1]";
    for (const FNSDKJCParseOptionFlags options : refused) {
        SCOPED_TRACE(options);
        // No error pointer is passed: bad options are reported by an exception and not through the
        // out-parameter. The lambdas hold options by reference and are all called within the same
        // round of the loop, while it still exists.
        const std::vector<std::function<void()>> calls = {
            [&] { FNSDKJSONDecoder::decoderWithParseOptions(options); },
            [&] { finchsdk_objectFromFNSDKJSONDataWithParseOptions(data, options); },
            [&] { finchsdk_mutableObjectFromFNSDKJSONDataWithParseOptions(data, options); },
            [&] { finchsdk_objectFromFNSDKJSONStringWithParseOptions(text, options); },
            [&] { finchsdk_mutableObjectFromFNSDKJSONStringWithParseOptions(text, options); },
        };
        for (const auto& call : calls) {
            try {
                call();
                // Reached only if the call returned normally. ADD_FAILURE records this and lets
                // the remaining entry points run, so one failing call doesn't hide the others.
                ADD_FAILURE() << "no exception";
            } catch (const FNSDKJCException& e) {
                EXPECT_EQ(e.name(), FNSDKJCException::Name::InvalidArgument);
                EXPECT_STREQ(e.what(), "Invalid parse options.");
            }
        }
    }
    // All sixteen combinations of the four option bits, including none, are accepted and come back
    // unchanged from parseOptionFlags().
    for (FNSDKJCParseOptionFlags options = 0; options < 16; ++options) {
        auto decoder = FNSDKJSONDecoder::decoderWithParseOptions(options);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->parseOptionFlags(), options);
    }
    EXPECT_EQ(FNSDKJSONDecoder::decoder()->parseOptionFlags(), 0u);
}

// ---- strings -------------------------------------------------------------

TEST(FNSDKJSONDecoderStringTest, Escapes) {
    const FNSDKJCParseOptionFlags replace = FNSDKJCParseOptionReplaceInvalidUnicode;
    expectAccepted({
        {"simple escapes", R"(["\"\\\/\b\f\n\r\t"])", 0, R"(["\x22\x5C/\x08\x0C\x0A\x0D\x09"])"},
        {"escape amid plain bytes", R"(["ab\ncd"])", 0, R"(["ab\x0Acd"])"},
        {"two-byte escape", R"(["\u00e9"])", 0, R"(["\xC3\xA9"])"},
        {"upper-case hex", R"(["\u00C9\u20AC"])", 0, R"(["\xC3\x89\xE2\x82\xAC"])"},
        {"one-byte escape", R"(["\u0041"])", 0, R"(["A"])"},
        {"control character by escape", R"(["\u0001"])", 0, R"(["\x01"])"},
        {"surrogate pair", R"(["\uD83D\uDE00"])", 0, R"(["\xF0\x9F\x98\x80"])"},
        {"highest code point", R"(["\uDBFF\uDFFD"])", 0, R"(["\xF4\x8F\xBF\xBD"])"},
        {"raw UTF-8 kept", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", 0, R"(["\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"])"},
        {"raw UTF-8 after an escape", "[\"\\t\xC3\xA9\"]", 0, R"(["\x09\xC3\xA9"])"},
        {"U+0000 replaced", R"(["\u0000"])", replace, R"(["\xEF\xBF\xBD"])"},
        {"lone high surrogate replaced", R"(["\uD83D"])", replace, R"(["\xEF\xBF\xBD"])"},
        {"high surrogate before a plain byte", R"(["\uD83Dx"])", replace, R"(["\xEF\xBF\xBDx"])"},
        {"high surrogate before another escape", R"(["\uD83D\n"])", replace, R"(["\xEF\xBF\xBD\x0A"])"},
        {"high surrogate and no low one: one replacement", R"(["\uD83D\u0041"])", replace, R"(["\xEF\xBF\xBD"])"},
        {"lone low surrogate replaced", R"(["\uDE00"])", replace, R"(["\xEF\xBF\xBD"])"},
        {"noncharacter escapes replaced", R"(["\uFFFE\uFFFF\uFDD0\uFDEF"])", replace,
         R"(["\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"])"},
        {"noncharacter pair replaced", R"(["\uD83F\uDFFE"])", replace, R"(["\xEF\xBF\xBD"])"},
        {"U+FDCF and U+FDF0 are characters", R"(["\uFDCF\uFDF0"])", 0, R"(["\xEF\xB7\x8F\xEF\xB7\xB0"])"},
    });
    expectRefused({
        {"unknown escape", R"(["\x"])", 0, "Invalid escape sequence found in \"\" string.", 2, 1},
        {"bad hex digit", R"(["\u12G4"])", 0,
         "Unexpected character found in \\u Unicode escape sequence.  Found 'G', expected [0-9a-fA-F].", 6, 1},
        {"escape cut by the end", "[\"\\u12", 0, "Invalid string.", 6, 1},
        {"backslash at the end", "[\"\\", 0, "Invalid string.", 3, 1},
        {"U+0000", R"(["\u0000"])", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        {"lone high surrogate", R"(["\uD83D"])", 0,
         "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence.", 8, 1},
        {"high surrogate before another escape", R"(["\uD83D\n"])", 0,
         "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence.", 8, 1},
        {"high surrogate and no low one", R"(["a\uD83D\u0041"])", 0, "Illegal \\u Unicode escape sequence.", 3, 1},
        {"lone low surrogate", R"(["\uDE00"])", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        {"U+FFFE", R"(["\uFFFE"])", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        {"U+FDD0", R"(["\uFDD0"])", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
        {"U+1FFFF by a pair", R"(["\uD83F\uDFFF"])", 0, "Illegal \\u Unicode escape sequence.", 2, 1},
    });
}

TEST(FNSDKJSONDecoderStringTest, RawBytes) {
    const FNSDKJCParseOptionFlags replace = FNSDKJCParseOptionReplaceInvalidUnicode;
    // The length is given because the constructor for a bare character pointer would stop at the
    // NUL and leave just the first three bytes.
    const std::string rawNul("[\"a\0b\"]", 7);
    // The number of replacements follows from how many bytes the UTF-8 reader steps over. C0 can
    // begin no sequence, so it is replaced alone and the 80 behind it again. E0 80 80 has the
    // shape of a three-byte sequence and is passed as a whole, which leaves one replacement. A
    // byte that breaks a sequence, such as the z, is kept.
    expectAccepted({
        {"byte FF replaced", "[\"\xFF\"]", replace, R"(["\xEF\xBF\xBD"])"},
        {"overlong NUL: two replacements", "[\"\xC0\x80\"]", replace, R"(["\xEF\xBF\xBD\xEF\xBF\xBD"])"},
        {"overlong three bytes: one replacement", "[\"\xE0\x80\x80x\"]", replace, R"(["\xEF\xBF\xBDx"])"},
        {"encoded surrogate replaced", "[\"\xED\xA0\x80\"]", replace, R"(["\xEF\xBF\xBD"])"},
        {"beyond U+10FFFF replaced", "[\"\xF4\x90\x80\x80\"]", replace, R"(["\xEF\xBF\xBD"])"},
        {"encoded U+FFFE replaced", "[\"\xEF\xBF\xBE\"]", replace, R"(["\xEF\xBF\xBD"])"},
        {"sequence cut by the quote", "[\"\xF0\x9F\x98\"]", replace, R"(["\xEF\xBF\xBD"])"},
        {"sequence cut by a plain byte", "[\"\xE2\x82z\"]", replace, R"(["\xEF\xBF\xBDz"])"},
        {"lone continuation byte", "[\"a\x80z\"]", replace, R"(["a\xEF\xBF\xBDz"])"},
        {"escape after a replacement", "[\"\xFF\\n\"]", replace, R"(["\xEF\xBF\xBD\x0A"])"},
        {"DEL is plain", "[\"\x7F\"]", 0, R"(["\x7F"])"},
    });
    // The replace option covers malformed UTF-8 but not raw control bytes, which fail with it as
    // without it. If the document ends inside a sequence, the end is reported even when the bytes
    // so far could never become valid, as with E0 80.
    expectRefused({
        {"raw control byte", "[\"\x01\"]", 0, "Invalid character < 0x20 found in string: 0x01.", 2, 1},
        {"raw newline", "[\"a\nb\"]", 0, "Invalid character < 0x20 found in string: 0x0a.", 3, 1},
        {"raw NUL", rawNul, 0, "Invalid character < 0x20 found in string: 0x00.", 3, 1},
        {"raw control byte after an escape", "[\"\\n\x1F\"]", 0, "Invalid character < 0x20 found in string: 0x1f.",
         4, 1},
        {"raw NUL with the replace option", rawNul, replace, "Invalid character < 0x20 found in string: 0x00.", 3,
         1},
        {"byte FF", "[\"\xFF\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        {"overlong NUL", "[\"\xC0\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        {"encoded surrogate", "[\"a\xED\xA0\x80\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 3, 1},
        {"sequence cut by the quote", "[\"\xF0\x9F\x98\"]", 0, "Illegal UTF8 sequence found in \"\" string.", 2, 1},
        {"document ends inside a sequence", "[\"\xE2\x82", 0,
         "End of buffer reached while parsing UTF8 in \"\" string.", 2, 1},
        {"document ends inside a sequence that can't be completed", "[\"\xE0\x80", 0,
         "End of buffer reached while parsing UTF8 in \"\" string.", 2, 1},
        {"document ends inside a text", "[\"abc", 0, "Invalid string.", 5, 1},
        {"document ends inside an escaped text", "[\"a\\nbc", 0, "Invalid string.", 7, 1},
    });
}

TEST(FNSDKJSONDecoderStringTest, AReplacedEscapeOfNulKeepsTheRestOfTheText) {
    const DecodeOutcome out = decode(R"({"k":"a\u0000b"})", FNSDKJCParseOptionReplaceInvalidUnicode);
    ASSERT_TRUE(out.value);
    // The pointer leads into the dictionary held by the outcome above, so it is good only as long
    // as that outcome lives.
    const FNSDKJCValue* v = (*out.value->asDictionary())->objectForKey("k");
    ASSERT_NE(v, nullptr);
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one
    // of them. A text cut at the NUL would be missing this last letter.
    EXPECT_EQ(*v->asString(), "a\xEF\xBF\xBD" "b");
}

// ---- numbers -------------------------------------------------------------

TEST(FNSDKJSONDecoderNumberTest, KindsAndLimits) {
    // A whole number takes the narrowest kind that fits: 9223372036854775807 is signed, one more
    // is unsigned. Minus zero has to be a double, since an integer can't carry the sign. The last
    // case is a 1 with 5000 zeros and the exponent -5000, which is exactly 1; any cut in its text
    // would change the value.
    expectAccepted({
        {"zero is an integer", "[0]", 0, "[0]"},
        {"minus zero is a double", "[-0]", 0, "[-0d]"},
        {"minus zero point zero", "[-0.0]", 0, "[-0d]"},
        {"zero point zero", "[0.0]", 0, "[0d]"},
        {"small integers", "[1,-1,42,-42]", 0, "[1,-1,42,-42]"},
        {"largest signed", "[9223372036854775807]", 0, "[9223372036854775807]"},
        {"one past the largest signed is unsigned", "[9223372036854775808]", 0, "[9223372036854775808u]"},
        {"largest unsigned", "[18446744073709551615]", 0, "[18446744073709551615u]"},
        {"smallest signed", "[-9223372036854775808]", 0, "[-9223372036854775808]"},
        {"18 digits", "[123456789012345678,-123456789012345678]", 0, "[123456789012345678,-123456789012345678]"},
        {"19 digits", "[1234567890123456789,-1234567890123456789]", 0, "[1234567890123456789,-1234567890123456789]"},
        {"20 digits", "[12345678901234567890]", 0, "[12345678901234567890u]"},
        {"nineteen-digit negative", "[-9223372036854775807]", 0, "[-9223372036854775807]"},
        {"fractions", "[1.5,-1.5,0.001,0.1]", 0, "[1.5d,-1.5d,0.001d,0.1d]"},
        {"exponents", "[1e2,1E2,1e+2,1e-2,2.5E-1,1e0,-1e0]", 0, "[100d,100d,100d,0.01d,0.25d,1d,-1d]"},
        {"largest double", "[1.7976931348623157e308]", 0, "[1.7976931348623157e+308d]"},
        {"smallest normal double", "[2.2250738585072014e-308]", 0, "[2.2250738585072014e-308d]"},
        {"below the normal range", "[1e-310,4.9e-324]", 0, "[1e-310d,5e-324d]"},
        {"integral double", "[3.0]", 0, "[3d]"},
        {"number ends at a brace", R"({"a":1})", 0, R"({"a":1})"},
        {"number before white space", "[1 ,2\n]", 0, "[1,2]"},
        {"a number text longer than the token buffer", "[1" + std::string(5000, '0') + "e-5000]", 0, "[1d]"},
    });
    // Range errors quote the number's full text and point to its first byte, index 5 for the large
    // number in " [1, 100...". Errors of form point to the place where a digit was needed, such as
    // index 3 in [1.]. In [1.5e3x] the number is complete, so the x at index 6 is a fault of its
    // own.
    expectRefused({
        {"one past the largest unsigned", "[18446744073709551616]", 0,
         "The value '18446744073709551616' exceeded the maximum value that could be represented: "
         "18446744073709551615.",
         1, 1},
        {"one below the smallest signed", "[-9223372036854775809]", 0,
         "The value '-9223372036854775809' exceeded the minimum value that could be represented: "
         "-9223372036854775808.",
         1, 1},
        {"far too large", " [1, 100000000000000000000000]", 0,
         "The value '100000000000000000000000' exceeded the maximum value that could be represented: "
         "18446744073709551615.",
         5, 1},
        {"double overflow", "[1e400]", 0, "The value '1e400' could not be represented as a 'double' due to overflow.",
         1, 1},
        {"negative double overflow", "[-1e400]", 0,
         "The value '-1e400' could not be represented as a 'double' due to overflow.", 1, 1},
        {"double underflow", "[1e-400]", 0,
         "The value '1e-400' could not be represented as a 'double' due to underflow.", 1, 1},
        {"point without digits", "[1.]", 0, "Invalid number.", 3, 1},
        {"minus alone", "[-]", 0, "Invalid number.", 2, 1},
        {"minus before a letter", "[-a]", 0, "Invalid number.", 2, 1},
        {"exponent without digits", "[1e]", 0, "Invalid number.", 3, 1},
        {"exponent sign without digits", "[1e+]", 0, "Invalid number.", 4, 1},
        {"point and exponent", "[1.e5]", 0, "Invalid number.", 3, 1},
        {"end after a point", "[1.", 0, "Invalid number.", 3, 1},
        {"end after a minus", "[-", 0, "Invalid number.", 2, 1},
        {"end after an exponent", "[1e", 0, "Invalid number.", 3, 1},
        {"number running into a letter", "[1.5e3x]", 0, kUnexpectedToken, 6, 1},
    });
}

TEST(FNSDKJSONDecoderNumberTest, DoublesAreTheCLibrarysNearestValues) {
    // Short decimal texts take a quicker road than the C library's; both must
    // give the same double, bit for bit, on either side of that road's limits.
    std::mt19937_64 random(20240611);
    // All the numbers go into one document. Each text is also kept in the vector, in the same
    // order, so every result can later be compared with what the C library makes of the same
    // characters.
    std::string input = "[";
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) {
        std::string text = random() % 2 ? "-" : "";
        const int intDigits = 1 + int(random() % 12);
        // A first digit of 0 is allowed only when it is the sole one before the point. "05" would
        // be refused as a leading zero and would fail the whole document.
        for (int d = 0; d < intDigits; ++d) text += char('0' + (d == 0 && intDigits > 1 ? 1 + random() % 9 : random() % 10));
        if (random() % 4) {
            text += ".";
            // With up to twelve digits on either side of the point a text can have 24 digits, well
            // beyond the 17 that identify a double, while the shortest have one or two.
            const int fractionDigits = 1 + int(random() % 12);
            for (int d = 0; d < fractionDigits; ++d) text += char('0' + random() % 10);
        }
        // The remainder lies between 0 and 60, so the exponent runs from -30 to 30. A text that
        // got neither an exponent nor a point has ".5" added, because a bare integer would be
        // decoded as an integer and real() is what gets compared.
        if (random() % 2) text += (random() % 2 ? "e" : "E") + std::to_string(int(random() % 61) - 30);
        else if (text.find('.') == std::string::npos) text += ".5";
        texts.push_back(text);
        input += (i ? "," : "") + text;
    }
    // Values at which rounding or exactness changes. 9007199254740992 is 2 to the power of 53; the
    // next integer has no double of its own and lies halfway between two, so the tie goes to the
    // even one. 1e22 is the largest power of ten that a double holds exactly, and 1e23 isn't
    // exact. 4.94e-324 is about the smallest double above zero.
    for (const char* edge : {"9007199254740992.0", "9007199254740993.0", "1e22", "1e23", "1.5e-22", "1.5e-23",
                             "0.1e-21", "123456789012345678e-5", "4.9406564584124654e-324", "0.0e99"}) {
        texts.push_back(edge);
        input += std::string(",") + edge;
    }
    input += "]";
    const DecodeOutcome out = decode(input);
    ASSERT_TRUE(out.value) << messageOf(out.error);
    const auto& array = **out.value->asArray();
    // The loop pairs results and texts by position, so a difference in count has to stop the test
    // before an index runs past the end or the pairs shift.
    ASSERT_EQ(array.count(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const double expected = std::strtod(texts[i].c_str(), nullptr);
        const std::optional<double> got = array.objectAtIndex(i).real();
        ASSERT_TRUE(got.has_value()) << texts[i];
        // The bit patterns are compared because == takes -0.0 and 0.0 for equal. memcpy is the
        // permitted way to read a double's bits as an integer.
        uint64_t a, b;
        std::memcpy(&a, &expected, sizeof a);
        std::memcpy(&b, &*got, sizeof b);
        ASSERT_EQ(a, b) << texts[i];
    }
}

// ---- results -------------------------------------------------------------

TEST(FNSDKJSONDecoderResultTest, ImmutableAndMutableCollections) {
    // A collection sits inside another at each level, the empty array being the third one down, so
    // mutability can be checked below the top as well.
    const std::string input = R"({"list":[1,{"inner":[]}],"map":{"k":"v"}})";
    // One decoder serves both forms. The two results may share cached texts, but changes to the
    // mutable collections must not reach the immutable ones, which the last check confirms.
    auto decoder = FNSDKJSONDecoder::decoder();

    const DecodeOutcome frozen = decodeWith(*decoder, input);
    ASSERT_TRUE(frozen.value);
    const auto& top = *frozen.value->asDictionary();
    EXPECT_FALSE(top->isMutable());
    const auto& list = *top->objectForKey("list")->asArray();
    EXPECT_FALSE(list->isMutable());
    EXPECT_FALSE((*list->objectAtIndex(1).asDictionary())->isMutable());
    try {
        // The object comes first and the key second. The call must throw before anything changes,
        // as the later rendering of this same result shows no "x".
        top->setObject(FNSDKJCValue::integer(1), FNSDKJCValue::string("x"));
        ADD_FAILURE() << "an immutable result took a change";
    } catch (const FNSDKJCException& e) {
        EXPECT_EQ(e.name(), FNSDKJCException::Name::InternalInconsistency);
        // Only part of the message is looked for, so the rest of its wording may differ without
        // failing this check.
        EXPECT_NE(std::string(e.what()).find("mutating method sent to immutable object"), std::string::npos);
    }
    EXPECT_THROW(list->addObject(FNSDKJCValue::integer(2)), FNSDKJCException);

    const DecodeOutcome changeable = decodeWith(*decoder, input, true);
    ASSERT_TRUE(changeable.value);
    const auto& mtop = *changeable.value->asDictionary();
    EXPECT_TRUE(mtop->isMutable());
    const auto& mlist = *mtop->objectForKey("list")->asArray();
    ASSERT_TRUE(mlist->isMutable());
    EXPECT_TRUE((*mlist->objectAtIndex(1).asDictionary())->isMutable());
    EXPECT_TRUE((*(*mlist->objectAtIndex(1).asDictionary())->objectForKey("inner")->asArray())->isMutable());
    // Both changes are made through handles obtained from the result, yet they appear when the
    // result is rendered from the top: the handles refer to its own collections and not to copies.
    mlist->addObject(FNSDKJCValue::integer(2));
    mtop->setObject(FNSDKJCValue::string("y"), FNSDKJCValue::string("x"));
    EXPECT_EQ(render(*changeable.value), R"({"list":[1,{"inner":[]},2],"map":{"k":"v"},"x":"y"})");
    // The immutable result of the same decoder is untouched.
    EXPECT_EQ(render(*frozen.value), R"({"list":[1,{"inner":[]}],"map":{"k":"v"}})");
}

TEST(FNSDKJSONDecoderResultTest, DuplicateKeysKeepTheLastValue) {
    // The repeated key is separated from its first use by another pair, so the replacement has to
    // find an entry that isn't the latest. The count of 2 shows that the old entry is gone and not
    // merely hidden.
    const DecodeOutcome out = decode(R"({"a":1,"b":0,"a":2})");
    ASSERT_TRUE(out.value);
    const auto& dictionary = *out.value->asDictionary();
    EXPECT_EQ(dictionary->count(), 2u);
    EXPECT_EQ(dictionary->objectForKey("a")->integer(), 2);
}

TEST(FNSDKJSONDecoderResultTest, TheErrorIsWrittenOnlyForAFailedParse) {
    auto decoder = FNSDKJSONDecoder::decoder();
    platform::Error error = untouchedError();
    // Success leaves the marker in place. The same variable then goes into a failing call, where
    // it must be overwritten.
    EXPECT_TRUE(decoder->objectWithUTF8String("[1]", 3, &error));
    EXPECT_EQ(error.domain, "untouched");
    EXPECT_FALSE(decoder->objectWithUTF8String("[1", 2));  // no out-parameter: nothing to write
    EXPECT_FALSE(decoder->objectWithUTF8String("[1", 2, &error));
    EXPECT_EQ(messageOf(error), kEndOfBuffer);
    // A later good parse neither writes nor keeps the earlier error.
    platform::Error again = untouchedError();
    EXPECT_TRUE(decoder->parseUTF8String("[2]", 3, &again));
    EXPECT_EQ(again.domain, "untouched");
}

// ---- caller errors and empty input ---------------------------------------

TEST(FNSDKJSONDecoderCallerTest, MissingArgumentsAndATornDownDecoderRaise) {
    // Compares the exception's name and its whole message. Exceptions stand for wrong use of the
    // decoder, while bad documents are reported through the error parameter.
    auto expectRaise = [](const std::function<void()>& call, FNSDKJCException::Name name, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const FNSDKJCException& e) {
            EXPECT_EQ(e.name(), name);
            EXPECT_STREQ(e.what(), text);
        }
    };
    auto decoder = FNSDKJSONDecoder::decoder();
    // The null pointer is refused even with length 0. Empty input with a valid pointer is a parse
    // failure instead, with kEndOfBuffer at index 0.
    expectRaise([&] { decoder->objectWithUTF8String(nullptr, 0); }, FNSDKJCException::Name::InvalidArgument,
                "The string argument is NULL.");
    expectRaise([&] { decoder->mutableObjectWithUTF8String(nullptr, 3); }, FNSDKJCException::Name::InvalidArgument,
                "The string argument is NULL.");
    expectRaise([&] { decoder->objectWithData(nullptr); }, FNSDKJCException::Name::InvalidArgument,
                "The jsonData argument is NULL.");
    expectRaise([&] { decoder->mutableObjectWithData(nullptr); }, FNSDKJCException::Name::InvalidArgument,
                "The jsonData argument is NULL.");
    expectRaise([&] { decoder->parseFNSDKJSONData(nullptr); }, FNSDKJCException::Name::InvalidArgument,
                "The jsonData argument is NULL.");
    // From here on the decoder can't parse, so the checks that need its state have to come before.
    // The call below passes a correct document, which leaves the released state as the sole reason
    // for the exception. The name differs too: the state is inconsistent, no argument is at fault.
    decoder->releaseParseState();
    expectRaise([&] { decoder->objectWithUTF8String("[]", 2); }, FNSDKJCException::Name::InternalInconsistency,
                "parseState is NULL.");
    decoder->clearCache();  // nothing to clear; no harm
}

TEST(FNSDKJSONDecoderCallerTest, EmptyInputOfTheEntryPointsIsNilWithoutAnError) {
    const platform::Data empty;
    const std::string emptyText;
    using Call = std::function<std::optional<FNSDKJCValue>(platform::Error*)>;
    // A common signature lets one loop run all eight functions. The four without options are
    // called with no error pointer, hence their unnamed parameter; for them the later check that
    // the error is untouched can't fail. For the other four it shows that empty input is not
    // reported as an error.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"data", [&](platform::Error*) { return finchsdk_objectFromFNSDKJSONData(empty); }},
        {"data with options",
         [&](platform::Error* e) { return finchsdk_objectFromFNSDKJSONDataWithParseOptions(empty, 15, e); }},
        {"mutable data", [&](platform::Error*) { return finchsdk_mutableObjectFromFNSDKJSONData(empty); }},
        {"mutable data with options",
         [&](platform::Error* e) { return finchsdk_mutableObjectFromFNSDKJSONDataWithParseOptions(empty, 0, e); }},
        {"text", [&](platform::Error*) { return finchsdk_objectFromFNSDKJSONString(emptyText); }},
        {"text with options",
         [&](platform::Error* e) { return finchsdk_objectFromFNSDKJSONStringWithParseOptions(emptyText, 0, e); }},
        {"mutable text", [&](platform::Error*) { return finchsdk_mutableObjectFromFNSDKJSONString(emptyText); }},
        {"mutable text with options",
         [&](platform::Error* e) {
             return finchsdk_mutableObjectFromFNSDKJSONStringWithParseOptions(emptyText, 0, e);
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        platform::Error error = untouchedError();
        std::optional<FNSDKJCValue> result;
        // The assignment happens inside the macro but to a variable declared outside, so the
        // result can still be examined after the check for exceptions.
        EXPECT_NO_THROW(result = call(&error));
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(error.domain, "untouched");
    }
}

TEST(FNSDKJSONDecoderCallerTest, AnEmptyBufferGivenToADecoderIsEmptyInput) {
    // An empty buffer may have no byte pointer at all; it is bad data, not a
    // missing argument.
    const platform::Data empty;
    // The decoder's own methods differ here from the finchsdk_ functions: those return nothing and
    // leave the error alone for an empty buffer, while the decoder reports the end of the buffer
    // at index 0.
    auto decoder = FNSDKJSONDecoder::decoder();
    for (const bool mutableForm : {false, true}) {
        platform::Error error = untouchedError();
        std::optional<FNSDKJCValue> result;
        EXPECT_NO_THROW(result = mutableForm ? decoder->mutableObjectWithData(&empty, &error)
                                             : decoder->objectWithData(&empty, &error));
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(messageOf(error), kEndOfBuffer);
        EXPECT_EQ(indexOf(error), 0u);
    }
}

TEST(FNSDKJSONDecoderCallerTest, EntryPointsDecodeTextsAndBuffers) {
    // The document has the same characters as the expected rendering. That works because it has no
    // spaces, no doubles and nothing that render() would escape.
    const platform::Data data = platform::dataFromString(R"({"a":[1,"b"]})");
    const std::string text = R"({"a":[1,"b"]})";
    const std::string expected = R"({"a":[1,"b"]})";
    EXPECT_EQ(render(*finchsdk_objectFromFNSDKJSONData(data)), expected);
    EXPECT_EQ(render(*finchsdk_objectFromFNSDKJSONString(text)), expected);
    EXPECT_FALSE((*finchsdk_objectFromFNSDKJSONString(text)->asDictionary())->isMutable());
    EXPECT_TRUE((*finchsdk_mutableObjectFromFNSDKJSONData(data)->asDictionary())->isMutable());
    EXPECT_TRUE((*finchsdk_mutableObjectFromFNSDKJSONString(text)->asDictionary())->isMutable());
    auto decoder = FNSDKJSONDecoder::decoder();
    EXPECT_EQ(render(*decoder->objectWithData(&data)), expected);
    EXPECT_EQ(render(*decoder->parseFNSDKJSONData(&data)), expected);
    EXPECT_TRUE((*decoder->mutableObjectWithData(&data)->asDictionary())->isMutable());

    // Options and errors pass through.
    platform::Error error = untouchedError();
    EXPECT_FALSE(finchsdk_objectFromFNSDKJSONDataWithParseOptions(platform::dataFromString("["), 0, &error));
    EXPECT_EQ(messageOf(error), kEndOfBuffer);
    EXPECT_EQ(indexOf(error), 1u);
    EXPECT_TRUE(finchsdk_objectFromFNSDKJSONStringWithParseOptions("[1]/*c*/", FNSDKJCParseOptionAllowComments));
    // Put back to the marker before the next failing call. Otherwise the message of the earlier
    // failure could be mistaken for a new one if the call wrote nothing.
    error = untouchedError();
    EXPECT_FALSE(finchsdk_mutableObjectFromFNSDKJSONStringWithParseOptions("[1]/*c*/", 0, &error));
    EXPECT_EQ(messageOf(error), kTrailing);
    error = untouchedError();
    EXPECT_FALSE(finchsdk_mutableObjectFromFNSDKJSONDataWithParseOptions(platform::dataFromString("{\"a\"}"), 0,
                                                                        &error));
    EXPECT_EQ(messageOf(error), "Expected ':'.");
}

// ---- nesting -------------------------------------------------------------

std::string nestedArraysText(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level adds the five bytes {"a": in front, so level n opens at index 5 * (n - 1). The
// innermost object needs a value, here 1, because {"a":} is refused; nested arrays can end with an
// empty one.
std::string nestedObjects(size_t depth) {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    return out + std::string(depth, '}');
}

// Arrays and objects taking turns.
std::string nestedMixed(size_t depth) {
    // The closing marks are gathered in the order of the opening ones and reversed at the end,
    // since the last one opened must close first. For depth 2 they are "]}" and then "}]", which
    // gives [{"k":0}].
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        open += i % 2 ? "{\"k\":" : "[";
        close += i % 2 ? '}' : ']';
    }
    std::reverse(close.begin(), close.end());
    return open + "0" + close;
}

// Follows the first entry of each collection and looks at no other, which is enough for the
// builders above, where each level holds at most one. [[]] counts 2: one for the outer array and
// one for the empty inner one. A number or another plain value adds nothing.
size_t depthOf(const FNSDKJCValue& value) {
    if (const auto* array = value.asArray()) {
        return 1 + ((*array)->count() ? depthOf((*array)->objectAtIndex(0)) : 0);
    }
    if (const auto* dictionary = value.asDictionary()) {
        // There is room for a single object, and getObjects fills in all the dictionary has. This
        // function is therefore fit only for dictionaries with exactly one entry. The null pointer
        // in the call means that the keys aren't wanted.
        FNSDKJCValue objects[1];
        (*dictionary)->getObjects(objects, nullptr);
        return 1 + depthOf(objects[0]);
    }
    return 0;
}

TEST(FNSDKJSONDecoderNestingTest, FiveHundredTwelveLevelsParseAndOneMoreFails) {
    struct Case {
        const char* name;
        std::function<std::string(size_t)> make;
        size_t offendingIndex;  // where the 513th level opens
    };
    // The expected index is the number of bytes taken by 512 open levels. Arrays take one byte
    // each, so 512. Objects take five, so 2560. Mixed nesting has 256 of each sort: 256 + 1280 =
    // 1536.
    const Case cases[] = {
        {"arrays", nestedArraysText, 512},
        {"objects", nestedObjects, 512 * 5},
        {"mixed", nestedMixed, 256 * 1 + 256 * 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = FNSDKJSONDecoder::decoder();
        // 512 levels must succeed and 513 fail on the same decoder, one right after the other. The
        // shallow document at the end then shows that the failure left no open levels behind in
        // it.
        const DecodeOutcome deepest = decodeWith(*decoder, c.make(512));
        ASSERT_TRUE(deepest.value) << messageOf(deepest.error);
        EXPECT_EQ(depthOf(*deepest.value), 512u);

        const DecodeOutcome tooDeep = decodeWith(*decoder, c.make(513));
        EXPECT_FALSE(tooDeep.value);
        EXPECT_EQ(messageOf(tooDeep.error), kNesting);
        EXPECT_EQ(indexOf(tooDeep.error), c.offendingIndex);
        EXPECT_EQ(lineOf(tooDeep.error), 1u);

        // The decoder is still usable.
        EXPECT_TRUE(decodeWith(*decoder, c.make(3)).value);
    }
}

TEST(FNSDKJSONDecoderNestingTest, AHostileDepthFailsCleanly) {
    // The error must come when the 513th level opens, so it makes no difference whether the
    // remaining levels are ever closed. The first input never closes, the second does, and the
    // third mixes both sorts behind a newline. All run in the mutable form.
    const std::string open(100000, '[');
    for (const std::string& input : {open, open + std::string(100000, ']'), "\n" + nestedMixed(100000)}) {
        const DecodeOutcome out = decode(input, 0, true);
        EXPECT_FALSE(out.value);
        EXPECT_EQ(messageOf(out.error), kNesting);
    }
}

// ---- working memory beyond the stack areas ------------------------------

std::string numbersArray(size_t n, size_t from = 0) {
    // Consecutive numbers make a lost, repeated or displaced element visible by its value.
    // numbersArray(3, 7) gives [7,8,9], and n = 0 gives [].
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(from + i);
    return out + "]";
}

std::string keysObject(size_t n) {
    // Each key carries the same number as its value, so a pair that was mixed up can be
    // recognised: keysObject(2) gives {"k0":0,"k1":1}.
    std::string out = "{";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return out + "}";
}

// The counterpart of numbersArray: n and from must be the same in both calls. A failing assertion
// leaves this helper but not the calling test, which goes on with its next statement.
void expectNumbers(const FNSDKJCValue& value, size_t n, size_t from = 0) {
    ASSERT_TRUE(value.isArray());
    const auto& array = **value.asArray();
    ASSERT_EQ(array.count(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(array.objectAtIndex(i).integer(), int64_t(from + i)) << i;
}

// The counterpart of keysObject. The count is compared first: together with finding each of the n
// different keys it shows that the dictionary has no others.
void expectKeys(const FNSDKJCValue& value, size_t n) {
    ASSERT_TRUE(value.isDictionary());
    const auto& dictionary = **value.asDictionary();
    ASSERT_EQ(dictionary.count(), n);
    for (size_t i = 0; i < n; ++i) {
        const FNSDKJCValue* v = dictionary.objectForKey("k" + std::to_string(i));
        ASSERT_NE(v, nullptr) << i;
        ASSERT_EQ(v->integer(), int64_t(i));
    }
}

TEST(FNSDKJSONDecoderHeapTest, TokenBufferAndObjectStackMoveToTheHeap) {
    // An escaped text far longer than the token buffer's stack area (and its
    // first heap size), with surrogate pairs that land on every offset.
    std::string escaped, unescaped;
    // One round adds 22 bytes of escaped text and the 9 bytes they decode to. The two strings must
    // be extended in step, as the second is the expected result for the first.
    for (int i = 0; escaped.size() < 20000; ++i) {
        escaped += "ab\\n\\u00e9\\uD83D\\uDE00";
        unescaped += "ab\n\xC3\xA9\xF0\x9F\x98\x80";
        // The extra letter in every third round shifts all that follows by one byte, in both
        // strings. Without it the pairs would recur at a fixed distance and meet fewer positions
        // in the buffers.
        if (i % 3 == 0) {
            escaped += "x";
            unescaped += "x";
        }
    }
    // The parts strain different storage: a long text with escapes, many values in an array, many
    // pairs in an object, and a text of 70000 bytes with no escape. They stand in one document, so
    // the later ones are read after the earlier ones have already made storage grow.
    const std::string input = "{\"text\":\"" + escaped + "\",\"array\":" + numbersArray(3000) +
                              ",\"object\":" + keysObject(2500) + ",\"plain\":\"" + std::string(70000, 'p') + "\"}";
    auto decoder = FNSDKJSONDecoder::decoder();
    for (const bool mutableForm : {false, true}) {
        for (int round = 0; round < 2; ++round) {  // the next parse starts again on the stack
            const DecodeOutcome out = decodeWith(*decoder, input, mutableForm);
            ASSERT_TRUE(out.value) << messageOf(out.error);
            const auto& top = **out.value->asDictionary();
            EXPECT_EQ(*top.objectForKey("text")->asString(), unescaped);
            expectNumbers(*top.objectForKey("array"), 3000);
            expectKeys(*top.objectForKey("object"), 2500);
            EXPECT_EQ(*top.objectForKey("plain")->asString(), std::string(70000, 'p'));
        }
    }
}

TEST(FNSDKJSONDecoderHeapTest, OpenValuesSurviveAStackThatGrowsUnderThem) {
    // The outer collections' entries wait on the stack while a nested one
    // makes it grow (more than once); keys and values must come through.
    std::string input = "[" + std::to_string(-1);
    for (int i = 0; i < 900; ++i) input += ",\"s" + std::to_string(i) + "\"";
    // The object has four entries, and each of the first three is a large collection or holds one,
    // so the keys and values read before it are waiting while it is built. The inner numbers start
    // at 7, so they can't be confused with those of "first", which start at 0.
    input += ",{\"first\":" + numbersArray(1500) + ",\"second\":{\"inner\":" + numbersArray(5000, 7) +
             "},\"third\":" + keysObject(2200) + ",\"last\":true},\"end\"]";
    const DecodeOutcome out = decode(input);
    ASSERT_TRUE(out.value) << messageOf(out.error);
    const auto& top = **out.value->asArray();
    // 903 is made up of the -1, the 900 texts, the object and "end". The texts therefore begin at
    // index 1, the object is at 901 and "end" at 902.
    ASSERT_EQ(top.count(), 903u);
    EXPECT_EQ(top.objectAtIndex(0).integer(), -1);
    for (int i = 0; i < 900; ++i) ASSERT_EQ(*top.objectAtIndex(size_t(i) + 1).asString(), "s" + std::to_string(i));
    const auto& object = **top.objectAtIndex(901).asDictionary();
    ASSERT_EQ(object.count(), 4u);
    expectNumbers(*object.objectForKey("first"), 1500);
    expectNumbers(*(*object.objectForKey("second")->asDictionary())->objectForKey("inner"), 5000, 7);
    expectKeys(*object.objectForKey("third"), 2200);
    EXPECT_EQ(object.objectForKey("last")->boolean(), true);
    EXPECT_EQ(*top.objectAtIndex(902).asString(), "end");
}

TEST(FNSDKJSONDecoderHeapTest, AFailureAfterTheMoveReleasesEverything) {
    // Run under the leak checker: every value made before the fault is released.
    const std::string input = "{\"a\":" + numbersArray(4000) + ",\"b\":[" + std::string(3000, '[') + "\"" +
                              std::string(3000, 'x') + "\\q\"]}";
    // The nesting limit is met among the 3000 brackets, long before the bad escape \q, so the
    // first error is the one reported. The 4000 numbers under "a" are finished by then and have to
    // be released along with the open levels.
    const DecodeOutcome out = decode(input);
    EXPECT_FALSE(out.value);
    EXPECT_EQ(messageOf(out.error), kNesting);
    // Here the fault comes last: 3000 numbers and an escaped text of more than 5000 bytes are
    // complete before the bare x is reached.
    const DecodeOutcome late = decode("[" + std::string(5000, ' ') + numbersArray(3000) + ",\"t\\u00e9" +
                                std::string(5000, 'y') + "\",x]");
    EXPECT_FALSE(late.value);
    EXPECT_EQ(messageOf(late.error), kUnexpectedToken);
}

// ---- the value cache -----------------------------------------------------

const void* textObject(const FNSDKJCValue& value) {
    // Returns the address of the text's object, so that comparisons concern identity and not
    // content. A value that is no text gives a null pointer, and two of those would compare equal.
    // The texts compared must both be alive, since the address of a released object can be used
    // again.
    const FNSDKJCString* text = value.stringObject();
    return text ? text->get() : nullptr;
}

// Returns a copy of the value, and the copy refers to the same text object, so it can still be
// used for comparing addresses. The outcome must hold an array with at least one element.
FNSDKJCValue firstElement(const DecodeOutcome& out) { return (*out.value->asArray())->objectAtIndex(0); }

TEST(FNSDKJSONDecoderCacheTest, EqualTextsShareOneObject) {
    auto decoder = FNSDKJSONDecoder::decoder();
    const DecodeOutcome first = decodeWith(*decoder, R"([{"name":"v","other":"v"},{"name":"w"},"t\u00e9","t\u00e9"])");
    ASSERT_TRUE(first.value);
    const auto& array = **first.value->asArray();
    const auto& a = **array.objectAtIndex(0).asDictionary();
    const auto& b = **array.objectAtIndex(1).asDictionary();
    // Two equal values of one document, and two equal keys.
    EXPECT_EQ(textObject(*a.objectForKey("name")), textObject(*a.objectForKey("other")));
    // The arrays have room for exactly the two keys of the first dictionary and the one of the
    // second. The null pointers leave out the objects.
    FNSDKJCValue keyA[2], keyB[1];
    a.getObjects(nullptr, keyA);
    b.getObjects(nullptr, keyB);
    // The order in which getObjects lists the keys is not relied on: whichever of the two is
    // "name" is taken.
    const FNSDKJCValue& nameA = *keyA[0].asString() == "name" ? keyA[0] : keyA[1];
    EXPECT_EQ(textObject(nameA), textObject(keyB[0]));
    // Escaped texts go through the cache as well.
    EXPECT_EQ(textObject(array.objectAtIndex(2)), textObject(array.objectAtIndex(3)));
    EXPECT_EQ(*array.objectAtIndex(2).asString(), "t\xC3\xA9");

    // The next document of the same decoder gets the same objects.
    const DecodeOutcome second = decodeWith(*decoder, R"(["v","t\u00e9"])");
    ASSERT_TRUE(second.value);
    EXPECT_EQ(textObject(firstElement(second)), textObject(*a.objectForKey("name")));
    EXPECT_EQ(textObject((*second.value->asArray())->objectAtIndex(1)), textObject(array.objectAtIndex(2)));

    // Another decoder has a cache of its own.
    const DecodeOutcome elsewhere = decode(R"(["v"])");
    // The first result is still held here, so its object occupies its address and a different one
    // must have been made for the new decoder.
    EXPECT_NE(textObject(firstElement(elsewhere)), textObject(*a.objectForKey("name")));

    // A failed parse leaves the cache in place.
    EXPECT_FALSE(decodeWith(*decoder, R"(["v",x])").value);
    EXPECT_EQ(textObject(firstElement(decodeWith(*decoder, R"(["v"])"))), textObject(*a.objectForKey("name")));

    // Empty texts are one shared object, never cached.
    EXPECT_EQ(textObject(firstElement(decode(R"([""])"))), textObject(firstElement(decodeWith(*decoder, R"([""])"))));
}

TEST(FNSDKJSONDecoderCacheTest, ClearCacheForgetsTheObjects) {
    auto decoder = FNSDKJSONDecoder::decoder();
    // This outcome is kept to the end, so the old text stays alive after the cache lets go of it.
    // A new object can't receive its address, and the inequality below means what it says.
    const DecodeOutcome before = decodeWith(*decoder, R"(["kept"])");
    decoder->clearCache();
    const DecodeOutcome after = decodeWith(*decoder, R"(["kept"])");
    EXPECT_NE(textObject(firstElement(before)), textObject(firstElement(after)));
    EXPECT_EQ(*firstElement(before).asString(), "kept");
    // Cached again from here on.
    EXPECT_EQ(textObject(firstElement(decodeWith(*decoder, R"(["kept"])"))), textObject(firstElement(after)));
}

TEST(FNSDKJSONDecoderCacheTest, ACachedValueOutlivesItsParseAndItsDecoder) {
    std::optional<FNSDKJCValue> kept;
    {
        auto decoder = FNSDKJSONDecoder::decoder();
        const std::string input = R"({"key":"value","n":[1.5,"value"]})";
        kept = decodeWith(*decoder, input).value;
        // The second parse of the same input finds its texts in the cache, and its result is
        // dropped at once. The objects shared with the kept value must survive that, then the
        // clearing, and then the end of the decoder.
        decodeWith(*decoder, input);
        decoder->clearCache();
    }
    // The decoder and its cache are gone; the values still read (under the
    // address checker).
    ASSERT_TRUE(kept);
    EXPECT_EQ(render(*kept), R"({"key":"value","n":[1.5d,"value"]})");
}

// The decoder's value hash of a text, to find texts that meet in the cache.
uint64_t valueHash(std::string_view text) {
    // Has to stay in step with the decoder's own calculation, or the texts found with it would no
    // longer meet in the same buckets. The unsigned arithmetic wraps around by design. Both uses
    // of hash in the loop read the value from before the assignment, and the bytes are unsigned so
    // that those from 0x80 up add a positive amount.
    uint64_t hash = 1402737925;
    for (unsigned char c : text) hash = ((hash * 33) + c - 29) ^ (hash >> 19);
    return hash;
}

// Four-letter texts other than `text` whose cache buckets are text's (same
// length, same low ten bits of the hash: the same probe sequence).
std::vector<std::string> collidingTexts(const std::string& text, size_t n) {
    std::vector<std::string> out;
    // The mask keeps the low ten bits, which select one of 1024 buckets.
    const uint64_t bucket = valueHash(text) & 1023;
    std::string candidate = "aaaa";
    // Counts through all four-letter texts in order by writing i in base 26 with "a" as zero: 27
    // becomes "aabb". The search ends once n texts are found. If there are too few, the result is
    // shorter than n, so the caller has to check its size.
    for (int i = 0; i < 26 * 26 * 26 * 26 && out.size() < n; ++i) {
        int v = i;
        for (int k = 3; k >= 0; --k, v /= 26) candidate[size_t(k)] = char('a' + v % 26);
        if (candidate != text && (valueHash(candidate) & 1023) == bucket) out.push_back(candidate);
    }
    return out;
}

// Puts the text between quotes without escaping it, which suits the plain letters used here but
// not a text with a quote, a backslash or a control byte.
std::string textArray(const std::string& text) { return "[\"" + text + "\"]"; }

TEST(FNSDKJSONDecoderCacheTest, AValueSeenOnceGivesWayAndAValueInUseStays) {
    const std::string hot = "hotv";
    // The texts have the same length and bucket as hot, so they compete with it for the same
    // places. Four are enough to go beyond the free ones.
    const std::vector<std::string> others = collidingTexts(hot, 4);
    ASSERT_EQ(others.size(), 4u);

    // Seen once: the four texts meeting in its buckets fill the free ones,
    // and the fourth takes its place.
    {
        auto decoder = FNSDKJSONDecoder::decoder();
        // Held until the comparison at the end of the block. If the first object were released
        // when it lost its place, a new one could get the same address and look like a hit.
        const DecodeOutcome first = decodeWith(*decoder, textArray(hot));
        for (const auto& other : others) decodeWith(*decoder, textArray(other));
        EXPECT_NE(textObject(firstElement(decodeWith(*decoder, textArray(hot)))), textObject(firstElement(first)));
    }
    // Used again and again: the hits raise its age, which the probes of the
    // four others only halve; the bucket that gives way is another one.
    {
        auto decoder = FNSDKJSONDecoder::decoder();
        const DecodeOutcome first = decodeWith(*decoder, textArray(hot));
        for (int i = 0; i < 8; ++i) decodeWith(*decoder, textArray(hot));
        // This text comes in first among the others and is used once, and its result is kept so
        // that its address stays taken. It is the one expected to give way, which the last
        // comparison shows.
        const DecodeOutcome firstOther = decodeWith(*decoder, textArray(others[0]));
        for (size_t i = 1; i < others.size(); ++i) decodeWith(*decoder, textArray(others[i]));
        EXPECT_EQ(textObject(firstElement(decodeWith(*decoder, textArray(hot)))), textObject(firstElement(first)));
        // Comes after the check on hot because a text that isn't found is stored again, and that
        // could push another one out of the shared buckets.
        EXPECT_NE(textObject(firstElement(decodeWith(*decoder, textArray(others[0])))),
                  textObject(firstElement(firstOther)));
    }
}

TEST(FNSDKJSONDecoderCacheTest, NumbersAndTextsOfEqualBytesStayApart) {
    // A number's cache item is never a text's, and -0.0 is not 0.0.
    const DecodeOutcome out = decode(R"([1,"1",-0,0.0,1,"1"])");
    ASSERT_TRUE(out.value);
    // The last two elements repeat the first two, so they are looked up when both the number 1 and
    // the text "1" have been seen. A mix-up would give one of them the wrong kind.
    EXPECT_EQ(render(*out.value), R"([1,"1",-0d,0d,1,"1"])");
    EXPECT_TRUE(std::signbit(*(*out.value->asArray())->objectAtIndex(2).real()));
}

// ---- the parse state's storage -------------------------------------------

// A thread keeps the storage of a torn-down parse state for its next
// decoder: the next decoder still starts with an empty cache, and the storage
// goes when the thread ends, also when a decoder is torn down after that (the
// leak checker sees what would stay behind).
TEST(FNSDKJSONDecoderStateTest, ADecoderAfterAnotherStartsAfreshAndEndingThreadsKeepNothing) {
    // The decoder of this call is gone before the next one is made on the same thread, which is
    // when its storage can be taken over. The kept result holds the old text, so an equal address
    // would mean that an old cache entry had survived.
    const DecodeOutcome first = decode(R"(["v"])");
    const DecodeOutcome second = decode(R"(["v"])");
    EXPECT_NE(textObject(firstElement(first)), textObject(firstElement(second)));

    // Its destructor does no more than drop the decoder. A thread_local Holder thus moves the
    // decoder's teardown into the thread's own ending.
    struct Holder {
        std::shared_ptr<FNSDKJSONDecoder> decoder;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            // Made before the thread's spare storage is first kept, so torn
            // down after that storage is released.
            thread_local Holder late;
            // The variable is separate for each thread, so the four threads share no decoder
            // through it. This decoder stays alive while the calls in the loop do their work, and
            // it must still parse afterwards.
            late.decoder = FNSDKJSONDecoder::decoder();
            for (int i = 0; i < 3; ++i) {
                const auto value = finchsdk_objectFromFNSDKJSONString(R"({"k":[1,"v"]})");
                ASSERT_TRUE(value);
                EXPECT_EQ(render(*value), R"({"k":[1,"v"]})");
            }
            EXPECT_EQ(render(*decodeWith(*late.decoder, R"(["w"])").value), R"(["w"])");
        });
    }
    // A std::thread that is destroyed without being joined ends the program. Joining also waits
    // for the destructors of the threads' thread_local objects, so the late teardown has happened
    // before the test returns.
    for (auto& thread : threads) thread.join();
}

// ---- the UTF-8 reader ----------------------------------------------------

TEST(FNSDKJCUTF8ReaderTest, ReadsOneCodePoint) {
    struct Case {
        std::string bytes;
        FNSDKJCUTF8Result result;
        // For a sequence that is illegal or cut short this is U+FFFD, the character that appears
        // in the decoded text under the replace option.
        uint32_t codePoint;
        // The number of bytes the reader steps over. After a bad sequence this is where reading
        // resumes, and so it decides how many replacements a run of bad bytes gives.
        size_t next;
    };
    using R = FNSDKJCUTF8Result;
    // The shape of a sequence is judged before its value. E0 80 80 has its two continuation bytes
    // and is stepped over whole, although it is overlong. In E2 82 41 the third byte breaks the
    // sequence, so the reader stops in front of it, at 2. C0, C1, F5 and FF can't begin a
    // sequence, so one byte is passed. Noncharacters such as F0 9F BF BF, which is U+1FFFF, are
    // illegal at full length.
    const Case cases[] = {
        {"\xC3\xA9", R::Ok, 0xE9, 2},
        {"\xE2\x82\xAC", R::Ok, 0x20AC, 3},
        {"\xE0\xA0\x80", R::Ok, 0x800, 3},
        {"\xED\x9F\xBF", R::Ok, 0xD7FF, 3},
        {"\xF0\x9F\x98\x80", R::Ok, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBD", R::Ok, 0x10FFFD, 4},
        {"\xE2\x82\xAC\x80", R::Ok, 0x20AC, 3},
        {"\xC3", R::Exhausted, 0xFFFD, 1},
        {"\xE2\x82", R::Exhausted, 0xFFFD, 2},
        {"\xF0\x9F\x98", R::Exhausted, 0xFFFD, 3},
        {"\xE0\x80", R::Exhausted, 0xFFFD, 2},  // only continuation bytes before the end
        {"\xE0\x41", R::Illegal, 0xFFFD, 1},
        {"\xE0\x80\x80", R::Illegal, 0xFFFD, 3},
        {"\xE0\x9F\xBF", R::Illegal, 0xFFFD, 3},
        {"\xED\xA0\x80", R::Illegal, 0xFFFD, 3},
        {"\xF0\x8F\xBF\xBF", R::Illegal, 0xFFFD, 4},
        {"\xF4\x90\x80\x80", R::Illegal, 0xFFFD, 4},
        {"\xC0\x80", R::Illegal, 0xFFFD, 1},
        {"\xC1\xBF", R::Illegal, 0xFFFD, 1},
        {"\xF5\x80\x80\x80", R::Illegal, 0xFFFD, 1},
        {"\xFF", R::Illegal, 0xFFFD, 1},
        {"\x80\x80", R::Illegal, 0xFFFD, 1},
        {"\xC3\x41", R::Illegal, 0xFFFD, 1},
        {"\xE2\x41\x82", R::Illegal, 0xFFFD, 1},
        {"\xE2\x82\x41", R::Illegal, 0xFFFD, 2},
        {"\xEF\xBF\xBE", R::Illegal, 0xFFFD, 3},
        {"\xEF\xB7\x90", R::Illegal, 0xFFFD, 3},
        {"\xF0\x9F\xBF\xBF", R::Illegal, 0xFFFD, 4},
    };
    for (const auto& c : cases) {
        // The raw bytes are mostly not printable, so the trace shows them through render() as
        // \xNN.
        SCOPED_TRACE(render(FNSDKJCValue::string(c.bytes)));
        const auto* at = reinterpret_cast<const unsigned char*>(c.bytes.data());
        // The second pointer is one past the last byte and is what bounds the reader. A cut
        // sequence is recognised by reaching it, not by the NUL that the string keeps behind its
        // contents.
        const FNSDKJCCodePoint cp = ConvertSingleCodePointInUTF8(at, at + c.bytes.size());
        EXPECT_EQ(cp.result, c.result);
        EXPECT_EQ(cp.codePoint, c.codePoint);
        EXPECT_EQ(size_t(cp.next - at), c.next);
    }
}

}  // namespace

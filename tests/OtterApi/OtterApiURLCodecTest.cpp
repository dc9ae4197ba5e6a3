// The Otter URL codec (build and split) and the URL string helpers.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "OtterApi/internal/OtterApiURLDecoder.h"
#include "OtterApi/internal/OtterApiURLEncoder.h"
#include "OtterApi/internal/URLEncodingAdditions.h"
#include "OtterApi/internal/URLExtend.h"
#include "OtterApi/internal/URLTools.h"
#include "platform/core/Text.h"

using namespace otter;
using platform::URL;
using Pairs = std::map<std::string, std::string>;

namespace {

// Flattens the encoder's result to text, so that one table can hold built URLs and refusals alike:
// a null URL becomes nullopt, which differs from an empty string.
std::optional<std::string> built(std::optional<std::string> scheme, std::string host, std::string path,
                                 const Pairs& query) {
    auto url = OtterApiURLEncoder::urlWithScheme(scheme, host, path, query);
    if (!url) return std::nullopt;
    return url->absoluteString();
}

TEST(OtterApiURLEncoderTest, BuildsAndEscapesOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> scheme;
        std::string host, path;
        Pairs query;
        std::optional<std::string> expected;
    };
    // Pairs is a sorted map, so "b" given before "a" still comes out as a=1&b=2. Escaping works on
    // the UTF-8 bytes: "5%中#" becomes 5%25%E4%B8%AD%23, while "+", "/" and "=" stay as they are so
    // that base64 values pass unchanged. A missing scheme or a value that is not UTF-8 gives no
    // URL at all, not a partial one.
    const Case cases[] = {
        {"one pair", "motterapi", "share", "/to_fri", {{"version", "1"}}, "motterapi://share/to_fri?version=1"},
        {"no query, no escaping", "motterapi", "share", "/to_fri", {}, "motterapi://share/to_fri"},
        {"no host, no path", "motterapi", "", "", {}, "motterapi://"},
        {"no scheme", std::nullopt, "share", "/to_fri", {{"a", "1"}}, std::nullopt},
        {"blank escaped", "motterapi", "share", "/x", {{"title", "a b"}}, "motterapi://share/x?title=a%20b"},
        {"base64 kept whole", "motterapi", "share", "/x", {{"d", "ab+/cd=="}}, "motterapi://share/x?d=ab+/cd=="},
        {"pairs in key order", "motterapi", "share", "/x", {{"b", "2"}, {"a", "1"}},
         "motterapi://share/x?a=1&b=2"},
        {"percent and non-ASCII escaped", "motterapi", "share", "/x", {{"t", "5%\u4E2D#"}},
         "motterapi://share/x?t=5%25%E4%B8%AD%23"},
        {"blank without query is not a URL", "motterapi", "share", "/a b", {}, std::nullopt},
        {"invalid UTF-8 value", "motterapi", "share", "/x", {{"t", "\xFF"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(built(c.scheme, c.host, c.path, c.query), c.expected) << c.name;
}

TEST(OtterApiURLDecoderTest, SplitsRaw) {
    // A null URL gives a null decoder, so callers have to test the result before reading its
    // fields.
    EXPECT_EQ(OtterApiURLDecoder::decoderWithUrl(nullptr), nullptr);

    // The query splits into "error=0" and "x"; the piece without "=" is dropped instead of
    // becoming a key with an empty value.
    auto d = OtterApiURLDecoder::decoderWithUrl(URL::create("motterapi://response_from_otter?error=0&x"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->scheme, "motterapi");
    EXPECT_EQ(d->host, "response_from_otter");
    EXPECT_EQ(d->path, "");
    EXPECT_EQ(d->queryItem(), (Pairs{{"error", "0"}}));

    auto p = OtterApiURLDecoder::decoderWithUrl(URL::create("heron123://share/to%20fri/?a=1"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, "/to fri") << "the path is decoded and loses its trailing slash";

    struct Case {
        const char* url;
        Pairs expected;
    };
    // Pieces are cut at "&" and then at their first "=", so "k=YWJj==" keeps its padding in the
    // value. Values stay raw: "a%20b+c" is neither unescaped nor has its plus turned into a blank.
    // A repeated key keeps the last value. In "&&=x&noeq" the empty pieces and "noeq" vanish, but
    // "=x" is kept under the empty key.
    const Case cases[] = {
        {"a://b?k=", {{"k", ""}}},
        {"a://b?k=YWJj==&v=1", {{"k", "YWJj=="}, {"v", "1"}}},
        {"a://b?k=a%20b+c", {{"k", "a%20b+c"}}},
        {"a://b?k=1&k=2", {{"k", "2"}}},
        {"a://b?&&=x&noeq", {{"", "x"}}},
        {"a://b", {}},
        {"a://b?", {}},
    };
    for (const auto& c : cases) {
        auto decoder = OtterApiURLDecoder::decoderWithUrl(URL::create(c.url));
        // The assertion ends the test before a null decoder could be dereferenced on the next
        // line.
        ASSERT_TRUE(decoder) << c.url;
        EXPECT_EQ(decoder->queryItem(), c.expected) << c.url;
    }
}

TEST(OtterApiURLCodecTest, RoundTripOfBase64AndTheAmpersandThatSplits) {
    // Values as the conversion writes them: base64 of UTF-8 text.
    const std::string title = platform::base64Encode(std::string("标题 & \"more\"?"));
    // The bits of FB EF FF regroup as 62, 62, 63, 63, which gives "++//", the two alphabet
    // characters that URL code would most likely alter.
    const std::string data = platform::base64Encode(std::string("\xFB\xEF\xFF", 3));  // holds "+" and "/"
    auto url = OtterApiURLEncoder::urlWithScheme("motterapi", "share", "/to_fri",
                                                 {{"title", title}, {"data", data}, {"version", "1"}});
    ASSERT_TRUE(url);
    auto d = OtterApiURLDecoder::decoderWithUrl(url);
    ASSERT_TRUE(d);
    // The round trip holds because the encoder leaves the base64 characters alone and the decoder
    // does no unescaping. If only one side changed how it treats "+", "/" or "=", the values would
    // no longer match.
    EXPECT_EQ(d->queryItem(), (Pairs{{"title", title}, {"data", data}, {"version", "1"}}));

    // A raw "&" in a value is not escaped: the receiver sees an extra piece.
    auto split = OtterApiURLDecoder::decoderWithUrl(
        OtterApiURLEncoder::urlWithScheme("motterapi", "share", "", {{"t", "a&b=c"}}));
    ASSERT_TRUE(split);
    // The query is t=a&b=c, so the value ends at the "&" and its rest turns into a pair of its
    // own. Values that may hold "&" have to be base64 before they reach the encoder.
    EXPECT_EQ(split->queryItem(), (Pairs{{"t", "a"}, {"b", "c"}}));
}

TEST(URLToolsTest, AppendsEscapedValues) {
    // Without a base there is nothing to append to, so the pairs are ignored and the result is
    // nullopt.
    EXPECT_EQ(URLTools::GetURLWithParam(std::nullopt, {{"a", "1"}}), std::nullopt);
    struct Case {
        const char* name;
        std::string base;
        Pairs params;
        std::string expected;
    };
    // Only values are escaped here; the key "z k" keeps its blank. A "?" is put before the pairs
    // even if the base already has one, and is left out when there are no pairs. An invalid value
    // leaves its key behind as "a=", and the pairs after it still follow.
    const Case cases[] = {
        {"no pairs", "file:///b/local.html", {}, "file:///b/local.html"},
        {"apostrophe and at sign stay", "http://h/p", {{"v", "a'b@c"}}, "http://h/p?v=a'b@c"},
        {"the set is escaped", "http://h/p", {{"v", "!*();:&=+$,/?%#[] \u2019~"}},
         "http://h/p?v=%21%2A%28%29%3B%3A%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%20%E2%80%99~"},
        {"key as it is, key order", "http://h/p", {{"z k", "2"}, {"a", "1"}}, "http://h/p?a=1&z k=2"},
        {"second question mark", "http://h/p?x=1", {{"a", "1"}}, "http://h/p?x=1?a=1"},
        {"invalid value adds nothing", "http://h/p", {{"a", "\xC3"}, {"b", "2"}}, "http://h/p?a=&b=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(URLTools::GetURLWithParam(c.base, c.params), c.expected) << c.name;
}

TEST(URLEncodingAdditionsTest, EscapesAndDecodes) {
    struct Encode {
        std::string text, expected;
    };
    // Unlike GetURLWithParam, this escapes the apostrophe and the at sign too. It goes byte by
    // byte, so the stray FF, which is not UTF-8, still comes out as %FF.
    const Encode encodes[] = {
        {"a'b@c", "a%27b%40c"},
        {"Az09-_.~", "Az09-_.~"},
        {"!*'();:@&=+$,/?%#[] ", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%20"},
        {"\u4E2D", "%E4%B8%AD"},
        {"a\xFF", "a%FF"},
    };
    for (const auto& c : encodes) EXPECT_EQ(URLEncodedString(c.text), c.expected) << c.text;

    struct Decode {
        std::string text;
        std::optional<std::string> expected;
    };
    // Decoding is all or nothing: a cut escape, non-hex digits or bytes that are not UTF-8 refuse
    // the whole text. Hex digits may have either case, and a plus stays a plus.
    const Decode decodes[] = {
        {"%E4%B8%AD", "\u4E2D"}, {"%FF", std::nullopt}, {"a+b", "a+b"},      {"%e4%b8%ad", "\u4E2D"},
        {"%4", std::nullopt},    {"%zz", std::nullopt}, {"100%", std::nullopt}, {"", ""},
    };
    for (const auto& c : decodes) EXPECT_EQ(URLDecodedString(c.text), c.expected) << c.text;

    // "%25%" guards against decoding twice: it is escaped to %2525%25, and one decoding gives
    // "%25%" back. The length given with "\0x" keeps the text from ending at its zero byte.
    for (const std::string& text : {std::string(), std::string("a b+c/d=e&f"), std::string("中文 ’\"<>"),
                                     std::string("%25%"), std::string("\0x", 2)})
        EXPECT_EQ(URLDecodedString(URLEncodedString(text)), text) << text;
}

TEST(URLExtendTest, EncodeUrlDoesNotEscapeTwice) {
    struct Case {
        std::string text, expected;
    };
    // The results are those of decoding first and escaping afterwards: "a%20b c" becomes "a b c"
    // and then a%20b%20c. If any escape is bad, as in "a%20%FF", the raw text is escaped instead,
    // so its good %20 turns into %2520 as well.
    const Case cases[] = {
        {"a%20b c", "a%20b%20c"},
        {"http://h/p?a=1", "http%3A%2F%2Fh%2Fp%3Fa%3D1"},
        {"http%3A%2F%2Fh", "http%3A%2F%2Fh"},
        // Escapes that do not decode: the text is escaped whole and decodes back.
        {"50% off", "50%25%20off"},
        {"a%20%FF", "a%2520%25FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringByEncodeUrl(c.text), c.expected) << c.text;
        // Feeding the output back in must be harmless, since callers may pass text that is already
        // escaped.
        EXPECT_EQ(stringByEncodeUrl(c.expected), c.expected) << "escaping again changes nothing: " << c.text;
    }
    EXPECT_EQ(URLDecodedString(stringByEncodeUrl("50% off")), "50% off");

    // Only the ends are trimmed; the blank between "a" and "b" stays. U+2028 takes three bytes in
    // UTF-8, so trimming has to go by characters, not bytes.
    EXPECT_EQ(trim(" \t\n a b \r\n\u2028"), "a b");
    EXPECT_EQ(trim(" \n "), "");
}

TEST(URLExtendTest, ParsesPairsAfterTheSeparator) {
    struct Case {
        std::string text, separator;
        Pairs expected;
    };
    // The text is cut at the first separator, so a later "#" stays in the key "p?q#r". Pairs are
    // split before they are unescaped, which keeps the escaped URL in "redir" whole. Unlike the
    // decoder's queryItem, a piece with two "=" is dropped, so "t=Y2E=" is lost with its padding,
    // and so is an empty key. A pair whose key or value does not decode is skipped without
    // stopping the rest.
    const Case cases[] = {
        {"x?a=1&b=&=3&c=4=5", "?", {{"a", "1"}, {"b", ""}}},
        {"no separator a=1", "?", {}},
        {"x?a=1", "", {}},
        {"x?a=%E4%B8%AD&b=a+b&k%20=v%20", "?", {{"a", "\u4E2D"}, {"b", "a+b"}, {"k ", "v "}}},
        {"x?a=1&a=2&t=Y2E=", "?", {{"a", "2"}}},
        {"x?bad=%FF&ok=1&%zz=2", "?", {{"ok", "1"}}},
        {"auth://browser#p?q#r=1&s=2", "#", {{"p?q#r", "1"}, {"s", "2"}}},
        {"x?redir=http%3A%2F%2Fh%2Fe&fall_to_wv=1", "?", {{"redir", "http://h/e"}, {"fall_to_wv", "1"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dictionaryByParseUrlFromSeparator(c.text, c.separator), c.expected) << c.text;
}

}  // namespace

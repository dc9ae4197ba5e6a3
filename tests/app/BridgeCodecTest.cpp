// The page bridge's codec, one table per function: every escape and every
// refusal is a row of its own, so that dropping one branch fails a row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/BridgeCodec.h"
#include "platform/core/URL.h"

using namespace tovaran;

namespace {

TEST(BridgeCodecTest, DecodeCommand) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<BridgeCommand> command;
        size_t skipped = 0;
    } cases[] = {
        // Only the bridge's scheme, exactly, before "://".
        {"another scheme", "http://h/function%3Dcopy", std::nullopt},
        {"the scheme in capitals", "TOVARANAPP://function%3Dcopy", std::nullopt},
        {"the scheme without //", "tovaranapp:function%3Dcopy", std::nullopt},
        {"a longer scheme", "tovaranappx://function%3Dcopy", std::nullopt},
        {"empty", "", std::nullopt},
        {"the scheme alone", "tovaranapp", BridgeCommand{}},
        {"nothing after the scheme", "tovaranapp://", BridgeCommand{}},
        // Pieces.
        {"one piece", "tovaranapp://function%3Dcopy", BridgeCommand{{"function", "copy"}}},
        {"two pieces", "tovaranapp://function%3Dcopy%26title%3Dabc",
         BridgeCommand{{"function", "copy"}, {"title", "abc"}}},
        {"unescaped once", "tovaranapp://title%3Da%2520b%2C", BridgeCommand{{"title", "a%20b,"}}},
        {"UTF-8", "tovaranapp://%E6%A0%87%3D%E4%B8%AD", BridgeCommand{{"标", "中"}}},
        {"a raw = and & stay in the value", "tovaranapp://title%3Da=b&c", BridgeCommand{{"title", "a=b&c"}}},
        {"a third part is dropped", "tovaranapp://title%3Da%3Db", BridgeCommand{{"title", "a"}}},
        {"the later of one key wins", "tovaranapp://title%3Da%26title%3Db", BridgeCommand{{"title", "b"}}},
        {"empty key and value", "tovaranapp://%3D", BridgeCommand{{"", ""}}},
        {"empty pieces", "tovaranapp://%26function%3Dcopy%26", BridgeCommand{{"function", "copy"}}},
        {"only up to a second ://", "tovaranapp://url%3Dhttp://h/p", BridgeCommand{{"url", "http"}}},
        // Refused pieces are skipped and counted.
        {"a piece without %3D", "tovaranapp://nothinghere%26function%3Dcopy", BridgeCommand{{"function", "copy"}}, 1},
        {"a value that isn't UTF-8", "tovaranapp://function%3Dcopy%26title%3D%FF%FE",
         BridgeCommand{{"function", "copy"}}, 1},
        {"a key that isn't UTF-8", "tovaranapp://%C3%3Dx%26function%3Dcopy", BridgeCommand{{"function", "copy"}}, 1},
        {"a stray percent", "tovaranapp://title%3D50%%26function%3Dcopy", BridgeCommand{{"function", "copy"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t skipped = 99;
        EXPECT_EQ(decodeCommand(c.text, &skipped), c.command);
        EXPECT_EQ(skipped, c.skipped);
    }
}

// What the pages' escape() gives, decoded.
TEST(BridgeCodecTest, ReplaceUnicode) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"abc123", "abc123"},
        // "%uXXXX", in either case, surrogate pairs joined; a lone one is U+FFFD.
        {"%u4E2D%u6587", "中文"},
        {"%u4e2d", "中"},
        {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
        {"%uD83D", "\xEF\xBF\xBD"},
        // "%XX" is one character (not the octal escape it would read as).
        {"%41%42", "AB"},
        {"a%20b%2Cc", "a b,c"},
        {"%E9", "\xC3\xA9"},
        {"%22quoted%22", "\"quoted\""},
        {"it%27s", "it's"},
        {"%0D%0A", "\r\n"},
        {"%5C", "\\"},
        {"%25", "%"},
        {"%u65B0%u54C1%20%u4E0A%u67B6%uFF0C%u6B22%u8FCE", "新品 上架，欢迎"},
        // A raw double quote doesn't end the text.
        {"say \"hi\"", "say \"hi\""},
        // The escaped text "\r\n" is a line break.
        {"one%5Cr%5Cntwo", "one\ntwo"},
        // A raw backslash starts an escape.
        {"a\\tb", "a\tb"},
        // Refused: a "%" that starts no escape, a backslash at the end.
        {"50%", std::nullopt},
        {"%", std::nullopt},
        {"a\\", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replaceUnicode(c.text), c.decoded);
    }
}

TEST(BridgeCodecTest, JavaScriptString) {
    struct Case {
        const char* name;
        std::string text;
        std::string literal;
    } cases[] = {
        {"plain", "abc 123", "abc 123"},
        {"empty", "", ""},
        {"non-ASCII", "中文 名字", "中文 名字"},
        // Each character that could end the literal, the line or the script.
        {"backslash", "a\\b", "a\\\\b"},
        {"single quote", "O'Brien", "O\\'Brien"},
        {"double quote", "\"q\"", "\\\"q\\\""},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"less-than", "</script>", "\\x3C/script>"},
        {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
        {"paragraph separator", "a\xE2\x80\xA9" "b", "a\\u2029b"},
        {"tab and other control characters", "\t\x01\x7F", "\\t\\x01\\x7F"},
        // Their neighbours stay.
        {"greater-than", ">", ">"},
        {"U+2027", "\xE2\x80\xA7", "\xE2\x80\xA7"},
        {"a cut-off separator", "a\xE2\x80", "a\xE2\x80"},
        {"an escape already there", "\\n", "\\\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(javaScriptString(c.text), c.literal);
    }
}

TEST(BridgeCodecTest, CallbackNames) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"onToken", true},
        {"f", true},
        {"_private", true},
        {"$", true},
        {"$_.x", true},
        {"a1", true},
        {"window.onVersion", true},
        {"a.b.c", true},
        {"A_9$", true},
        // Refused.
        {"", false},
        {"1onVersion", false},
        {"a.1b", false},
        {".a", false},
        {"a.", false},
        {"a..b", false},
        {"onVersion()", false},
        {"onVersion('x');onVersion", false},
        {"onVersion//", false},
        {"on Version", false},
        {"onToken\n", false},
        {"on-token", false},
        {"a['b']", false},
        {"名字", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCallbackName(c.name), c.plain);
        // A call is written exactly for the plain names.
        EXPECT_EQ(callbackScript(c.name, {}).has_value(), c.plain);
    }
}

TEST(BridgeCodecTest, CallbackScripts) {
    struct Case {
        std::string name;
        std::vector<std::optional<std::string>> arguments;
        std::optional<std::string> script;
    } cases[] = {
        {"onVersion", {}, "onVersion()"},
        {"onToken", {"13800000001", "a01bff"}, "onToken('13800000001','a01bff')"},
        {"onToken", {"u", std::nullopt}, "onToken('u','(null)')"},
        {"window.f", {"it's\n</script>"}, "window.f('it\\'s\\n\\x3C/script>')"},
        {"f()", {"x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callbackScript(c.name, c.arguments), c.script);
    }
}

TEST(BridgeCodecTest, ServerAddresses) {
    struct Case {
        const char* name;
        std::string url;
        std::string server;
        bool same;
    } cases[] = {
        {"the server", "http://127.0.0.1:8086/102/p.html?x=1", "127.0.0.1:8086", true},
        {"the scheme in capitals", "HTTP://127.0.0.1:8086/", "127.0.0.1:8086", true},
        {"the host in capitals", "http://Shop.Example/p", "shop.example", true},
        {"port 80 written or not", "http://shop.example:80/p", "shop.example", true},
        {"port 80 on the server's side", "http://shop.example/p", "shop.example:80", true},
        {"IPv6", "http://[::1]:8086/p", "[::1]:8086", true},
        // Another server.
        {"another port", "http://127.0.0.1:8087/p", "127.0.0.1:8086", false},
        {"no port", "http://127.0.0.1/p", "127.0.0.1:8086", false},
        {"another name for it", "http://localhost:8086/p", "127.0.0.1:8086", false},
        {"the server as user info", "http://127.0.0.1:8086@evil.example/p", "127.0.0.1:8086", false},
        {"the server as a subdomain", "http://127.0.0.1.evil.example:8086/p", "127.0.0.1:8086", false},
        {"the server in the query", "http://evil.example/?127.0.0.1:8086", "127.0.0.1:8086", false},
        {"https", "https://127.0.0.1:8086/p", "127.0.0.1:8086", false},
        {"a file", "file:///tmp/p.html", "127.0.0.1:8086", false},
        {"no host", "about:blank", "127.0.0.1:8086", false},
        {"no server", "http://127.0.0.1:8086/p", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = platform::URL::create(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(isServerURL(*url, c.server), c.same);
    }
}

}  // namespace

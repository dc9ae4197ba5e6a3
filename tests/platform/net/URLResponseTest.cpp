// Responses: what the header fields say, file names and status texts.
#include "platform/net/URLResponse.h"

#include <gtest/gtest.h>

#include "platform/core/URL.h"

using namespace platform;

namespace {

// Runs four accessors over one table. The second row states a Content-Length of 5 yet expects -1,
// because the body is gzip coded and the length before decoding says nothing about the bytes
// handed out. Its name gains .html from the type, as the path has no extension. The last row takes
// the name from Content-Disposition, not the URL, and drops the folders: ../x/data.bin becomes
// data.bin.
TEST(URLResponseTest, HeaderFieldsGiveTypeEncodingLengthAndName) {
    struct Case {
        const char* url;
        HTTPHeaderFields headers;
        std::optional<std::string> mime, encoding;
        int64_t length;
        std::string filename;
    } cases[] = {
        {"http://h/a/report.pdf", {{"content-type", "Application/PDF"}, {"Content-Length", "10"}}, "application/pdf",
         std::nullopt, 10, "report.pdf"},
        {"http://h/page", {{"Content-Type", "text/html; charset=\"UTF-8\""}, {"Content-Length", "5"},
                           {"Content-Encoding", "gzip"}}, "text/html", "UTF-8", -1, "page.html"},
        {"http://h/", {}, std::nullopt, std::nullopt, -1, "h"},
        {"http://h/dl", {{"Content-Disposition", "attachment; filename=\"../x/data.bin\""}}, std::nullopt,
         std::nullopt, -1, "data.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HTTPURLResponse r(URL::create(c.url), 200, "HTTP/1.1", c.headers);
        EXPECT_EQ(r.MIMEType(), c.mime);
        EXPECT_EQ(r.textEncodingName(), c.encoding);
        EXPECT_EQ(r.expectedContentLength(), c.length);
        EXPECT_EQ(r.suggestedFilename(), c.filename);
        EXPECT_EQ(r.allHeaderFields(), c.headers);  // read for the type and length, then kept whole
    }
    // The lookup ignores case while the stored field keeps its own spelling.
    HTTPURLResponse r(URL::create("http://h/"), 200, std::nullopt, {{"X-Thing", "1"}});
    EXPECT_EQ(r.valueForHTTPHeaderField("x-THING"), "1");
}

// Whitespace goes from around the type, the parameter name and the value, then one pair of double
// quotes: charset = "ISO-8859-1" gives ISO-8859-1. A lone opening quote isn't a pair and stays in
// the value. The charset keeps its case; the type doesn't.
TEST(URLResponseTest, ContentTypeSplitsIntoLowerCaseTypeAndCharset) {
    struct Case {
        const char* value;
        std::optional<std::string> mime, charset;
    } cases[] = {
        {"Text/HTML; Charset=utf-8", "text/html", "utf-8"},
        {"  text/plain ;charset = \"ISO-8859-1\" ", "text/plain", "ISO-8859-1"},
        {"\u00A0text/plain\u3000; charset=a; CHARSET=b", "text/plain", "b"},  // any whitespace; the last one wins
        {"; charset=utf-8", std::nullopt, "utf-8"},
        {"", std::nullopt, std::nullopt},
        {" \t ", std::nullopt, std::nullopt},
        {"text/plain; charset=\"\"", "text/plain", std::nullopt},
        {"text/plain; charset=\"x\"; charset=", "text/plain", "x"},  // an empty value doesn't replace
        {"text/plain; charset", "text/plain", std::nullopt},
        {"text/plain; xcharset=1;; q=2", "text/plain", std::nullopt},
        {"text/plain; charset=\"a", "text/plain", "\"a"},
        {"TEXT/\u00C9X", "text/\u00C9x", std::nullopt},  // only ASCII letters are lowered
        {"text/plain\xff", "text/plain\xff", std::nullopt},  // a stray byte is kept
        {"\t\u00A0text/plain ; charset=\u3000x\u3000", "text/plain", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Both start out set, so a parser that left them untouched for a missing part would fail
        // the rows that expect nothing.
        std::optional<std::string> mime = "stale", charset = "stale";
        parseContentType(c.value, &mime, &charset);
        EXPECT_EQ(mime, c.mime);
        EXPECT_EQ(charset, c.charset);
        // The response must read the same field value as the parser does.
        HTTPURLResponse r(URL::create("http://h/x"), 200, std::nullopt, {{"Content-Type", c.value}});
        EXPECT_EQ(r.MIMEType(), c.mime);
        EXPECT_EQ(r.textEncodingName(), c.charset);
    }
}

// -1 means the length isn't known. The limit counts digits, not what int64_t can hold: 18 nines
// pass, while 1000000000000000000 has 19 digits and gives -1. Signs and inner spaces are refused
// too. A blank or identity Content-Encoding leaves the length usable.
TEST(URLResponseTest, ExpectedLengthIsAPlainContentLengthOfAnUncodedBody) {
    struct Case {
        HTTPHeaderFields headers;
        int64_t length;
    } cases[] = {
        {{{"Content-Length", " 42\t"}}, 42},
        {{{"content-length", "0"}}, 0},
        {{{"Content-Length", "999999999999999999"}}, 999999999999999999},
        {{{"Content-Length", "1000000000000000000"}}, -1},  // more digits than a length may have
        {{{"Content-Length", "4 2"}}, -1},
        {{{"Content-Length", "+5"}}, -1},
        {{{"Content-Length", "-5"}}, -1},
        {{{"Content-Length", ""}}, -1},
        {{{"Content-Length", "7"}, {"Content-Encoding", " Identity "}}, 7},
        {{{"Content-Length", "7"}, {"Content-Encoding", " "}}, 7},
        {{{"Content-Length", "7"}, {"Content-Encoding", "br"}}, -1},
        {{{"Content-Encoding", "identity"}}, -1},
    };
    for (const auto& c : cases) {
        HTTPURLResponse r(URL::create("http://h/x"), 200, std::nullopt, c.headers);
        EXPECT_EQ(r.expectedContentLength(), c.length) << r.description();
    }
}

// The last three rows have codes without a text of their own and get the one for their class: 418
// falls under 4xx, so client error.
TEST(URLResponseTest, StatusTextsAreThePlatformsLowerCaseOnes) {
    struct Case {
        int64_t code;
        const char* text;
    } cases[] = {{200, "no error"}, {404, "not found"}, {500, "internal server error"}, {302, "found"},
                 {418, "client error"}, {299, "success"}, {599, "server error"}};
    for (const auto& c : cases) EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(c.code), c.text) << c.code;
}

}  // namespace

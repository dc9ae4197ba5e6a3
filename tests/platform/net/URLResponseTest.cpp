// Responses: what the header fields say, file names and status texts.
#include "platform/net/URLResponse.h"

#include <gtest/gtest.h>

#include "platform/core/URL.h"

using namespace platform;

namespace {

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
    }
    HTTPURLResponse r(URL::create("http://h/"), 200, std::nullopt, {{"X-Thing", "1"}});
    EXPECT_EQ(r.valueForHTTPHeaderField("x-THING"), "1");
}

TEST(URLResponseTest, StatusTextsAreThePlatformsLowerCaseOnes) {
    struct Case {
        int64_t code;
        const char* text;
    } cases[] = {{200, "no error"}, {404, "not found"}, {500, "internal server error"}, {302, "found"},
                 {418, "client error"}, {299, "success"}, {599, "server error"}};
    for (const auto& c : cases) EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(c.code), c.text) << c.code;
}

}  // namespace

// Requests, responses and errors through keyed archives.
#include "platform/net/URLArchiving.h"

#include <gtest/gtest.h>

#include "platform/core/URL.h"

using namespace platform;

namespace {

// Puts requests, responses and errors into their archive boxes, sends them through the keyed
// archiver and back, and compares the fields that matter. roundTrip does both directions for one
// box and yields null on failure, so callers must check the result before using it. The second
// test goes the other way and checks that archives holding unusable values are refused on reading.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& box) {
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(box, true, &error);
    EXPECT_TRUE(data) << error.description();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the empty result is caught by hand before it is dereferenced.
    if (!data) return nullptr;
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<T>(*data, &error);
    EXPECT_TRUE(back) << error.description();
    return back;
}

TEST(URLArchivingTest, RequestsResponsesAndErrorsComeBackAsTheyWent) {
    URLRequest request(URL::create("http://example.test/a?b=c"), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 12.5);
    request.HTTPMethod = "POST";
    request.setValue("bytes=10-", "Range");
    request.setHTTPBody(Data{1, 2, 3});
    request.HTTPShouldHandleCookies = false;
    request.networkServiceType = URLRequestNetworkServiceType::Background;
    auto r = roundTrip(std::make_shared<URLRequestArchive>(request));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request.URL->absoluteString(), "http://example.test/a?b=c");
    EXPECT_EQ(r->request.HTTPMethod, "POST");
    // Set as "Range" and read as "range": header names still match without regard to case after
    // the trip.
    EXPECT_EQ(r->request.valueForHTTPHeaderField("range"), "bytes=10-");
    EXPECT_EQ(r->request.HTTPBody(), (Data{1, 2, 3}));
    EXPECT_EQ(r->request.cachePolicy, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(r->request.timeoutInterval, 12.5);
    EXPECT_FALSE(r->request.HTTPShouldHandleCookies);
    EXPECT_EQ(r->request.networkServiceType, URLRequestNetworkServiceType::Background);

    auto http = HTTPURLResponse::create(URL::create("http://example.test/x"), 206, "HTTP/1.1",
                                        {{"Content-Type", "text/plain; charset=utf-8"}, {"ETag", "\"v1\""}});
    auto h = roundTrip(URLResponseArchive::box(http));
    ASSERT_TRUE(h);
    auto back = std::dynamic_pointer_cast<const HTTPURLResponse>(h->response);
    ASSERT_TRUE(back) << "an HTTP response comes back as one";
    EXPECT_EQ(back->statusCode(), 206);
    EXPECT_EQ(back->valueForHTTPHeaderField("etag"), "\"v1\"");
    // The encoding name is the charset from the Content-Type header given above.
    EXPECT_EQ(back->textEncodingName(), "utf-8");

    auto plain = std::make_shared<URLResponse>(URL::create("file:///tmp/f"), "text/plain", 7, std::nullopt);
    auto p = roundTrip(URLResponseArchive::box(plain));
    ASSERT_TRUE(p);
    // A plain response must not turn into an HTTP one on the way.
    EXPECT_FALSE(std::dynamic_pointer_cast<const HTTPURLResponse>(p->response));
    EXPECT_EQ(p->response->expectedContentLength(), 7);

    Error error = Error::make(kURLErrorDomain, URLError::Cancelled, "cancelled");
    error.userInfo[kURLErrorFailingURLErrorKey] = Value("http://example.test/");
    auto e = roundTrip(std::make_shared<ErrorArchive>(error));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error.domain, kURLErrorDomain);
    EXPECT_EQ(e->error.code, URLError::Cancelled);
    EXPECT_EQ(e->error.userInfo, error.userInfo);
}

TEST(URLArchivingTest, BoxesOfTheWrongShapeFailTheUnarchiver) {
    // An error without a domain.
    auto data = KeyedArchiver::archivedDataWithRootObject(std::make_shared<ErrorArchive>(Error("", 1)), true);
    // Archiving succeeds; it is reading back that refuses the box.
    ASSERT_TRUE(data);
    Error failure;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<ErrorArchive>(*data, &failure));
    EXPECT_EQ(failure.code, FoundationError::CoderReadCorrupt);
    // A request whose URL text is not a URL.
    URLRequest request(URL::create("http://ok.test/"));
    data = KeyedArchiver::archivedDataWithRootObject(std::make_shared<URLRequestArchive>(request), true);
    ASSERT_TRUE(data);
    std::string bytes(data->begin(), data->end());
    // The archive holds the URL as plain text, so it can be found and altered in the bytes.
    const auto at = bytes.find("http://ok.test/");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 15 characters long, so the rest of the archive keeps its place and only the
    // URL is bad: its bracket is never closed.
    bytes.replace(at, 15, "http://[bad:url");
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<URLRequestArchive>(Data(bytes.begin(), bytes.end()), &failure));
}

}  // namespace

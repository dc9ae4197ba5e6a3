// A request's body bytes: shared by its copies, never changed under them,
// and kept alive by whoever reads them, down to a load.
#include "platform/net/URLRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/core/URL.h"
#include "platform/net/Stream.h"
#include "platform/net/URLConnection.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using testsupport::TestServer;

namespace {

// Header names order without regard to ASCII case, and to ASCII case only:
// the order of a request's lines and the look-ups of any spelling rest on it.
TEST(URLRequestTest, HeaderNamesOrderWithoutRegardToASCIICase) {
    struct Case {
        std::string a, b;
        bool less;
    };
    const Case cases[] = {
        {"Accept", "accept", false},
        {"accept", "Accept", false},
        {"Accept", "accept-Language", true},
        {"ACCEPT-language", "accept", false},
        {"X-A", "x-b", true},
        {"x-B", "X-a", false},
        {"[", "a", true},  // '[' lies between 'Z' and 'a': it sorts before every letter
        {"[", "A", true},
        {"A", "[", false},
        {"Z", "_", false},
        {"\xC3\x89", "\xC3\xA9", true},  // bytes beyond ASCII keep their case and order
        {"\xC3\xA9", "\xC3\x89", false},
        {"", "a", true},
        {"a", "", false},
        {"", "", false},
    };
    const CaseInsensitiveLess less;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " < " + c.b);
        EXPECT_EQ(less(c.a, c.b), c.less);
    }
    HTTPHeaderFields fields{{"Content-Type", "a"}, {"x-thing", "b"}};
    EXPECT_EQ(fields.count("CONTENT-TYPE"), 1u);
    EXPECT_EQ(fields.find("X-Thing")->first, "x-thing");
}

TEST(URLRequestTest, CopiesShareTheBodyAndSettersReplaceIt) {
    URLRequest original(URL::create("http://127.0.0.1/"));
    EXPECT_FALSE(original.HTTPBody());
    EXPECT_EQ(original.sharedHTTPBody(), nullptr);

    original.setHTTPBody(Data{1, 2, 3});
    URLRequest copy = original;
    // The same bytes, not a copy of them.
    EXPECT_EQ(copy.sharedHTTPBody().get(), original.sharedHTTPBody().get());
    EXPECT_EQ(&*copy.HTTPBody(), &*original.HTTPBody());

    struct Case {
        const char* name;
        void (*change)(URLRequest&);
        std::optional<Data> body;  // the copy's body afterwards
        bool stream;
    } cases[] = {
        {"new bytes", [](URLRequest& r) { r.setHTTPBody(Data{9}); }, Data{9}, false},
        {"no body", [](URLRequest& r) { r.setHTTPBody(std::nullopt); }, std::nullopt, false},
        {"an empty body", [](URLRequest& r) { r.setHTTPBody(Data{}); }, Data{}, false},
        {"a stream", [](URLRequest& r) { r.setHTTPBodyStream(InputStream::createWithData(Data{7})); }, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest changed = original;
        c.change(changed);
        EXPECT_EQ(changed.HTTPBody(), c.body);
        EXPECT_EQ(changed.sharedHTTPBody() != nullptr, c.body.has_value());
        EXPECT_EQ(changed.HTTPBodyStream() != nullptr, c.stream);
        // The original keeps its bytes.
        EXPECT_EQ(original.HTTPBody(), (Data{1, 2, 3}));
    }

    // The bytes outlive every request that held them.
    std::shared_ptr<const Data> kept;
    {
        URLRequest temporary = original;
        original.setHTTPBody(std::nullopt);
        kept = temporary.sharedHTTPBody();
    }
    EXPECT_EQ(*kept, (Data{1, 2, 3}));
}

// A large body sent by an asynchronous load whose request is gone before the
// load runs arrives whole.
TEST(URLRequestTest, AsynchronousLoadSendsTheSharedBodyWhole) {
    TestServer server;
    server.route("POST", "/echo", [](const TestServer::Request& r) {
        return TestServer::Response{.headers = {{"Content-Type", "application/octet-stream"}}, .body = r.body};
    });
    server.start();

    Data body(3 << 20);
    std::mt19937 random(5);
    for (auto& byte : body) byte = uint8_t(random());

    std::optional<Data> echoed;
    bool done = false;
    {
        URLRequest request(URL::create(server.url("/echo")));
        request.HTTPMethod = "POST";
        request.setValue("application/octet-stream", "Content-Type");
        request.setHTTPBody(body);
        URLConnection::sendAsynchronousRequest(request, nullptr,
                                               [&](std::shared_ptr<const URLResponse>, std::optional<Data> data,
                                                   std::optional<Error>) {
                                                   echoed = std::move(data);
                                                   done = true;
                                               });
    }
    ASSERT_TRUE(testsupport::runUntil([&] { return done; }));
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(*echoed == body) << echoed->size();
}

}  // namespace

// URL connections, the synchronous and queue loads and the contents of a URL,
// against the loopback test server.
#include "platform/net/URLConnection.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/URL.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/Reachability.h"
#include "platform/net/Stream.h"
#include "platform/net/URLCache.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/net/URLLoadingTestSupport.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using testsupport::TestServer;
using namespace std::chrono_literals;

namespace {

constexpr double kConnectionTimeout = 30.0;

using testsupport::runUntil;

URLRequest checkedRequestFor(const std::string& url) {
    auto u = URL::create(url);
    EXPECT_TRUE(u) << url;
    return URLRequest(u);
}

using nettest::statusOf;
using nettest::text;

// A port nobody listens on: one a server had and gave up.
int closedPort() {
    TestServer server;
    server.start();
    int port = server.port();
    server.stop();
    return port;
}

// Records every delegate call, with the thread it came on.
class ConnectionRecordingDelegate : public URLConnectionDelegate {
public:
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::shared_ptr<const URLResponse> response;
    Data body;
    std::optional<Error> error;
    int64_t lastTotalSent = 0, lastExpectedSent = 0;
    std::atomic<bool> done{false};

    // The redirect answer: nullopt follows the proposal; a function may change or refuse it.
    std::function<std::optional<URLRequest>(const URLRequest&)> redirect;
    bool asksRedirects = false;

    void note(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return events;
    }

    bool respondsToWillSendRequest() const override { return asksRedirects; }
    std::optional<URLRequest> willSendRequest(const std::shared_ptr<URLConnection>&, const URLRequest& request,
                                              const std::shared_ptr<const URLResponse>& redirectResponse) override {
        if (!redirectResponse) {
            note("willSendRequest");
            return request;
        }
        note("redirect " + std::to_string(std::dynamic_pointer_cast<const HTTPURLResponse>(redirectResponse)->statusCode()));
        return redirect ? redirect(request) : std::optional<URLRequest>(request);
    }
    void didReceiveResponse(const std::shared_ptr<URLConnection>&, const std::shared_ptr<const URLResponse>& r) override {
        note("response");
        response = r;
    }
    void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& data) override {
        {
            std::lock_guard lock(mutex);
            if (events.empty() || events.back() != "data") {
                events.push_back("data");
                threads.push_back(std::this_thread::get_id());
            }
        }
        body.insert(body.end(), data.begin(), data.end());
    }
    void didSendBodyData(const std::shared_ptr<URLConnection>&, int64_t, int64_t total, int64_t expected) override {
        lastTotalSent = total;
        lastExpectedSent = expected;
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override {
        note("finish");
        done = true;
    }
    void didFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
        note("fail");
        error = e;
        done = true;
    }
};

size_t threadCount() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

class URLConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a cache that answers nothing.
        URLCache::setSharedURLCache(std::make_shared<URLCache>(0, 0));
        HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
        server.route("GET", "/hello", TestServer::Response{.headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                                           .body = "hello world"});
        server.route("POST", "/echo", [](const TestServer::Request& r) {
            return TestServer::Response{.headers = {{"Content-Type", "application/octet-stream"}},
                                        .body = r.method + " " + r.header("Content-Type") + " " + r.body};
        });
        server.start();
    }
    void TearDown() override { URLCache::setSharedURLCache(nullptr); }

    TestServer server;
};

TEST_F(URLConnectionTest, SynchronousLoadsAnswerBodyAndResponse) {
    std::shared_ptr<const URLResponse> response;
    Error error;
    auto data = URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/hello")), &response, &error);
    ASSERT_TRUE(data) << error.description();
    EXPECT_EQ(text(*data), "hello world");
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(response->MIMEType(), "text/plain");
    EXPECT_EQ(response->textEncodingName(), "utf-8");
    EXPECT_EQ(response->expectedContentLength(), 11);
    EXPECT_EQ(response->suggestedFilename(), "hello.txt");

    // A POST body without a content type goes as a form; other methods carry theirs.
    auto post = checkedRequestFor(server.url("/echo"));
    post.HTTPMethod = "POST";
    post.setHTTPBody(dataFromString("a=1&b=2"));
    data = URLConnection::sendSynchronousRequest(post, &response, &error);
    ASSERT_TRUE(data) << error.description();
    EXPECT_EQ(text(*data), "POST application/x-www-form-urlencoded a=1&b=2");

    // Any status comes with its body.
    data = URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/missing")), &response, &error);
    ASSERT_TRUE(data);
    EXPECT_EQ(statusOf(response), 404);
}

TEST_F(URLConnectionTest, SynchronousLoadsRunOnTheirThreadAndKeepItsConnection) {
    // A body stream is read on workers while the calling thread sends it.
    std::string big(300000, 's');
    auto post = checkedRequestFor(server.url("/echo"));
    post.HTTPMethod = "POST";
    post.setValue("application/octet-stream", "Content-Type");
    post.setHTTPBodyStream(InputStream::createWithData(dataFromString(big)));
    Error error;
    auto echoed = URLConnection::sendSynchronousRequest(post, nullptr, &error);
    ASSERT_TRUE(echoed) << error.description();
    EXPECT_TRUE(text(*echoed) == "POST application/octet-stream " + big) << echoed->size();

    // Threads loading at once: each goes on using the connection it opened.
    server.clearLog();
    constexpr int kThreads = 4, kLoads = 5;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < kLoads; ++n) {
                auto data = URLConnection::sendSynchronousRequest(
                    checkedRequestFor(server.url("/hello?thread=" + std::to_string(i))));
                if (data) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kThreads * kLoads);
    std::map<std::string, std::set<int>> ports;
    for (const auto& r : server.requests()) ports[r.queryValue("thread")].insert(r.remotePort);
    ASSERT_EQ(ports.size(), size_t(kThreads));
    for (const auto& [thread, used] : ports) EXPECT_EQ(used.size(), 1u) << "thread " << thread;
}

// A thread's loads one after another go out on the same easy handle, which
// keeps what every request shares and is given only what differs: nothing of
// one request (its method, body, header fields, time-out, a hop cut short)
// may reach the next.
TEST_F(URLConnectionTest, ALoadCarriesNothingOfTheLoadBeforeItOnTheSameThread) {
    server.route("*", "/any", [](const TestServer::Request& r) {
        return TestServer::Response{.headers = {{"Content-Type", "text/plain"}},
                                    .body = r.method + (r.body.empty() ? "" : " " + r.body)};
    });
    server.route("GET", "/slow", TestServer::Response{.body = "late", .delay = 30});
    struct Case {
        const char* what;
        std::string method;
        std::string path = "/any";
        std::optional<std::string> body{};
        bool bodyStream = false;
        std::optional<std::string> header{};  // X-Once
        double timeout = 60;
        // What the client gets: the body, or the error's code.
        std::string answer{};
        int64_t errorCode = 0;
    };
    const Case cases[] = {
        {.what = "a GET with a field", .method = "GET", .header = "1", .timeout = 5, .answer = "GET"},
        {.what = "a HEAD", .method = "HEAD", .answer = ""},
        {.what = "a GET after a HEAD", .method = "GET", .answer = "GET"},
        {.what = "a POST with a body", .method = "POST", .body = "abc", .answer = "POST abc"},
        {.what = "a GET after a POST", .method = "GET", .answer = "GET"},
        {.what = "a PUT with a body stream", .method = "PUT", .body = "streamed", .bodyStream = true,
         .answer = "PUT streamed"},
        {.what = "a GET after a PUT", .method = "GET", .header = "2", .answer = "GET"},
        {.what = "a DELETE", .method = "DELETE", .answer = "DELETE"},
        {.what = "a GET after a DELETE", .method = "GET", .answer = "GET"},
        {.what = "a POST without a body", .method = "POST", .answer = "POST"},
        {.what = "a GET after an empty POST", .method = "GET", .answer = "GET"},
        {.what = "a GET cut short", .method = "GET", .path = "/slow", .timeout = 1, .errorCode = URLError::TimedOut},
        {.what = "a GET after one cut short", .method = "GET", .answer = "GET"},
    };
    // One fresh thread: its own engine, whose one handle serves every load.
    std::thread loader([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            server.clearLog();
            auto request = checkedRequestFor(server.url(c.path));
            request.HTTPMethod = c.method;
            request.timeoutInterval = c.timeout;
            if (c.header) request.setValue(*c.header, "X-Once");
            if (c.body && c.bodyStream) request.setHTTPBodyStream(InputStream::createWithData(dataFromString(*c.body)));
            else if (c.body) request.setHTTPBody(dataFromString(*c.body));
            std::shared_ptr<const URLResponse> response;
            Error error;
            auto data = URLConnection::sendSynchronousRequest(request, &response, &error);
            if (c.errorCode) {
                EXPECT_FALSE(data);
                EXPECT_EQ(error.code, c.errorCode) << error.description();
                continue;
            }
            ASSERT_TRUE(data) << error.description();
            EXPECT_EQ(text(*data), c.answer);
            EXPECT_EQ(statusOf(response), 200);
            ASSERT_TRUE(server.waitForRequests(1, 5s));
            const auto seen = *server.lastRequest();
            EXPECT_EQ(seen.method, c.method);
            EXPECT_EQ(seen.body, c.body.value_or(""));
            EXPECT_EQ(seen.header("X-Once"), c.header.value_or(""));
            EXPECT_EQ(seen.hasHeader("Content-Length"), c.body || c.method == "POST");
        }
    });
    loader.join();
}

TEST_F(URLConnectionTest, FailuresAreURLErrors) {
    server.route("GET", "/slow", TestServer::Response{.body = "late", .delay = 60});
    server.route("GET", "/drop", TestServer::Response{.closeWithoutAnswer = true});
    int refused = closedPort();
    struct Case {
        std::string url;
        double timeout;
        int64_t code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(refused) + "/", 60, URLError::CannotConnectToHost},
        {"ftp://127.0.0.1/file", 60, URLError::UnsupportedURL},
        {"http:/nohost", 60, URLError::BadURL},
        {server.url("/slow"), 1.0, URLError::TimedOut},
        {server.url("/drop"), 60, URLError::NetworkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = checkedRequestFor(c.url);
        request.timeoutInterval = c.timeout;
        Error error;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(URLConnection::sendSynchronousRequest(request, nullptr, &error));
        EXPECT_EQ(error.domain, kURLErrorDomain);
        EXPECT_EQ(error.code, c.code) << error.description();
        EXPECT_FALSE(error.localizedDescription().empty());
        EXPECT_EQ(error.userInfo[kURLErrorFailingURLStringErrorKey].stringValue(), request.URL->absoluteString());
        if (c.code == URLError::TimedOut) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        }
    }
}

// A header field that would end early (CR, LF, NUL, or a colon in its name)
// would pass the rest for header lines, or a request, of its own: a load with
// one fails before anything is sent, on every hop, with the bad-URL error
// saying why.
TEST_F(URLConnectionTest, HeaderFieldsThatWouldBreakTheRequestAreNeverSent) {
    struct Case {
        const char* what;
        std::string name, value;
    };
    const Case cases[] = {
        {"CR LF in a value", "X-Note", "a\r\nX-Injected: 1"},
        {"LF in a value", "X-Note", "a\nX-Injected: 1"},
        {"CR in a value", "X-Note", "a\rX-Injected: 1"},
        {"a whole request in a value", "X-Note", "a\r\n\r\nGET /hello HTTP/1.1\r\nHost: x"},
        {"NUL in a value", "X-Note", std::string("a\0b", 3)},
        {"CR LF in a name", "X-Injected: 1\r\nX-Note", "a"},
        {"a colon in a name", "X-Note:X-Injected", "a"},
        {"NUL in a name", std::string("X-Note\0X", 8), "a"},
        {"an empty name", "", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = checkedRequestFor(server.url("/hello"));
        request.setValue(c.value, c.name);
        Error error;
        EXPECT_FALSE(URLConnection::sendSynchronousRequest(request, nullptr, &error));
        EXPECT_TRUE(error.is(kURLErrorDomain, URLError::BadURL)) << error.description();
        EXPECT_NE(error.localizedDescription().find("header field"), std::string::npos) << error.localizedDescription();
        EXPECT_EQ(error.userInfo[kURLErrorFailingURLStringErrorKey].stringValue(), request.URL->absoluteString());

        auto delegate = std::make_shared<ConnectionRecordingDelegate>();
        auto connection = URLConnection::create(request, delegate);
        ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }, kConnectionTimeout));
        ASSERT_TRUE(delegate->error);
        EXPECT_TRUE(delegate->error->is(kURLErrorDomain, URLError::BadURL));
        EXPECT_EQ(delegate->list(), (std::vector<std::string>{"fail"}));
    }
    EXPECT_EQ(server.requestCount(), 0u) << "nothing was sent";

    // A redirect the delegate gives such a field is not followed.
    server.redirect("/away", "/hello");
    auto delegate = std::make_shared<ConnectionRecordingDelegate>();
    delegate->asksRedirects = true;
    delegate->redirect = [](const URLRequest& proposed) {
        URLRequest changed = proposed;
        changed.setValue("a\r\nX-Injected: 1", "X-Note");
        return std::optional<URLRequest>(changed);
    };
    auto connection = URLConnection::create(checkedRequestFor(server.url("/away")), delegate);
    ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }, kConnectionTimeout));
    ASSERT_TRUE(delegate->error);
    EXPECT_TRUE(delegate->error->is(kURLErrorDomain, URLError::BadURL));
    EXPECT_EQ(server.requestCount("/away"), 1u);
    EXPECT_EQ(server.requestCount("/hello"), 0u);

    // Colons and quotes in a value are plain text.
    auto fine = checkedRequestFor(server.url("/hello"));
    fine.setValue("a: b; c=\"d\"", "X-Note");
    Error error;
    ASSERT_TRUE(URLConnection::sendSynchronousRequest(fine, nullptr, &error)) << error.description();
    ASSERT_TRUE(server.lastRequest());
    EXPECT_EQ(server.lastRequest()->header("X-Note"), "a: b; c=\"d\"");
    EXPECT_FALSE(server.lastRequest()->hasHeader("X-Injected"));
}

// The header lines of a load: every field of the request once, again on the
// hop after a redirect; an "Expect" never goes out, so a large body is sent
// at once rather than after a wait for an interim answer.
TEST_F(URLConnectionTest, HeaderLinesGoOutAsGivenOnEveryHop) {
    server.redirect("/away", "/hello");
    struct Case {
        const char* what;
        std::string method, path;
        TestServer::Headers fields;
        size_t bodySize;
    };
    const Case cases[] = {
        {"no field of its own", "GET", "/hello", {}, 0},
        {"one field", "GET", "/hello", {{"X-One", "1"}}, 0},
        {"several", "GET", "/hello", {{"X-A", "a"}, {"X-B", "b b"}, {"X-C", "c: d"}, {"X-D", "d"}}, 0},
        {"after a redirect", "GET", "/away", {{"X-A", "a"}, {"X-B", "b"}}, 0},
        {"a large body, an Expect field", "POST", "/echo", {{"Expect", "100-continue"}, {"X-A", "a"}}, 2 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearLog();
        auto request = checkedRequestFor(server.url(c.path));
        request.HTTPMethod = c.method;
        for (const auto& [name, value] : c.fields) request.setValue(value, name);
        if (c.bodySize) request.setHTTPBody(Data(c.bodySize, 'x'));
        Error error;
        ASSERT_TRUE(URLConnection::sendSynchronousRequest(request, nullptr, &error)) << error.description();
        const auto seen = server.lastRequest();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->path, c.method == "GET" ? "/hello" : "/echo");
        for (const auto& [name, value] : c.fields)
            if (name != "Expect") EXPECT_EQ(seen->headerValues(name), std::vector<std::string>{value}) << name;
        EXPECT_FALSE(seen->hasHeader("Expect"));
        EXPECT_EQ(seen->body.size(), c.bodySize);
    }
}

// A declared length is only a hint (a server may declare far more than it
// sends): a collected body reserves at most a little before its bytes arrive.
TEST_F(URLConnectionTest, ADeclaredLengthReservesLittleBeforeTheBodyArrives) {
    server.route("GET", "/declared", TestServer::Response{.body = std::string(16 << 20, 'd')});
    auto request = checkedRequestFor(server.url("/declared"));
    request.HTTPMethod = "HEAD";
    std::shared_ptr<const URLResponse> response;
    Error error;
    auto data = URLConnection::sendSynchronousRequest(request, &response, &error);
    ASSERT_TRUE(data) << error.description();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->expectedContentLength(), 16 << 20);
    EXPECT_TRUE(data->empty());
    EXPECT_LE(data->capacity(), size_t(1) << 20);
}

TEST_F(URLConnectionTest, WithTheNetworkDownLoadsFailAsNotConnected) {
    server.route("GET", "/hello", TestServer::Response{.body = "hello"});
    Reachability::setNetworkState(Reachability::NetworkState::None);
    struct Restore {
        ~Restore() { Reachability::setNetworkState(Reachability::NetworkState::WiFi); }
    } restore;
    Error error;
    EXPECT_FALSE(URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/hello")), nullptr, &error));
    EXPECT_EQ(error.code, URLError::NotConnectedToInternet) << error.description();
    EXPECT_EQ(server.requestCount(), 0u);
    Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    auto data = URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/hello")), nullptr, &error);
    ASSERT_TRUE(data);
    EXPECT_EQ(stringFromData(*data), "hello");
}

TEST_F(URLConnectionTest, GzipBodiesArriveDecoded) {
    std::string body(100000, 'z');
    server.route("GET", "/gz", TestServer::Response{.body = body, .gzip = true});
    std::shared_ptr<const URLResponse> response;
    auto data = URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/gz")), &response);
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), body);
    EXPECT_EQ(response->expectedContentLength(), -1);
    EXPECT_NE(server.lastRequest()->header("Accept-Encoding").find("gzip"), std::string::npos);
}

// The loading undoes gzip and deflate only: a body in any other coding (the
// app's own "rc4") arrives as it was sent, the coding left to the app.
TEST_F(URLConnectionTest, ContentCodingsAreUndoneOnlyWhenTheLoadingKnowsThemAll) {
    const std::string plain = "hello hello hello";
    const std::string zlibWrapped("\x78\x9c\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x00\x3a\x2e\x06\x7d", 16);
    const std::string rawDeflate("\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x00", 10);
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x00\x80\x88\xf9\xe5\x11\x00\x00"
        "\x00",
        29);
    const std::string opaque("\x01\x00\xfe\x80 not a stream", 17);
    struct Case {
        const char* name;
        std::string coding;
        std::string sent;
        std::optional<std::string> received;  // none: the load fails as undecodable
    } cases[] = {
        {"gzip", "gzip", gzipped, plain},
        {"x-gzip", "X-GZIP", gzipped, plain},
        {"deflate_zlib", "deflate", zlibWrapped, plain},
        {"deflate_raw", "deflate", rawDeflate, plain},
        {"identity", "identity", plain, plain},
        {"unknown_coding", "rc4", opaque, opaque},
        {"unknown_in_a_list", "rc4,gzip", opaque, opaque},
        {"broken_gzip", "gzip", opaque, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/coded/") + c.name;
        server.route("GET", path, TestServer::Response{.headers = {{"Content-Encoding", c.coding}}, .body = c.sent});
        Error error;
        auto data = URLConnection::sendSynchronousRequest(checkedRequestFor(server.url(path)), nullptr, &error);
        if (!c.received) {
            EXPECT_FALSE(data);
            EXPECT_EQ(error.code, URLError::CannotDecodeRawData) << error.description();
            continue;
        }
        ASSERT_TRUE(data) << error.description();
        EXPECT_EQ(text(*data), *c.received);
    }
}

TEST_F(URLConnectionTest, DelegateHearsOfTheLoadInOrderOnTheStartingThreadsRunLoop) {
    std::string big(3 << 20, 'b');
    server.route("GET", "/big", TestServer::Response{.body = big, .framing = TestServer::Framing::chunked});
    auto delegate = std::make_shared<ConnectionRecordingDelegate>();
    std::thread::id loopThread;
    std::thread worker([&] {
        loopThread = std::this_thread::get_id();
        auto connection = URLConnection::create(checkedRequestFor(server.url("/big")), delegate);
        EXPECT_EQ(connection->delegate(), delegate);
        RunLoop::current()->runUntil([&] { return delegate->done.load(); }, kConnectionTimeout);
    });
    worker.join();
    ASSERT_TRUE(delegate->done);
    EXPECT_EQ(delegate->list(), (std::vector<std::string>{"response", "data", "finish"}));
    for (auto id : delegate->threads) EXPECT_EQ(id, loopThread);
    EXPECT_EQ(delegate->body.size(), big.size());
    EXPECT_EQ(delegate->response->expectedContentLength(), -1);

    // A connection made but not started is scheduled where asked, then started.
    auto second = std::make_shared<ConnectionRecordingDelegate>();
    auto connection = URLConnection::create(checkedRequestFor(server.url("/hello")), second, false);
    connection->scheduleInRunLoop(RunLoop::current(), kRunLoopTrackingMode);
    connection->start();
    EXPECT_FALSE(RunLoop::current()->runUntil([&] { return second->done.load(); }, 0.3, kRunLoopDefaultMode));
    ASSERT_TRUE(
        RunLoop::current()->runUntil([&] { return second->done.load(); }, kConnectionTimeout, kRunLoopTrackingMode));
    EXPECT_EQ(text(second->body), "hello world");
    EXPECT_FALSE(connection->delegate());  // released at the end
}

// A delegate whose sink is full holds its own load, and only it.
TEST_F(URLConnectionTest, SuspendedReceivingHoldsTheBodyUntilResumed) {
    // Larger than what the loading keeps undelivered before it stops reading.
    const std::string big(24 << 20, 'b');
    server.route("GET", "/big", TestServer::Response{.body = big});
    struct Holding : ConnectionRecordingDelegate {
        std::weak_ptr<URLConnection> held;
        void didReceiveData(const std::shared_ptr<URLConnection>& c, const Data& data) override {
            if (body.empty()) {
                c->suspendReceiving();
                held = c;
            }
            ConnectionRecordingDelegate::didReceiveData(c, data);
        }
    };
    auto holding = std::make_shared<Holding>();
    auto connection = URLConnection::create(checkedRequestFor(server.url("/big")), holding);
    auto other = std::make_shared<ConnectionRecordingDelegate>();
    URLConnection::create(checkedRequestFor(server.url("/hello")), other);
    ASSERT_TRUE(runUntil([&] { return other->done.load(); })) << "another load goes on meanwhile";
    EXPECT_EQ(text(other->body), "hello world");
    EXPECT_FALSE(runUntil([&] { return holding->done.load(); }, 0.3));
    EXPECT_LT(holding->body.size(), big.size());
    connection->resumeReceiving();
    ASSERT_TRUE(runUntil([&] { return holding->done.load(); }));
    EXPECT_EQ(holding->body.size(), big.size());
    EXPECT_FALSE(holding->error);
}

TEST_F(URLConnectionTest, OnAWideDelegateQueueCallsComeOneAtATimeInOrder) {
    std::string counted;
    for (int i = 0; counted.size() < (2u << 20); ++i) counted += std::to_string(i) + ",";
    server.route("GET", "/counted", TestServer::Response{.body = counted, .framing = TestServer::Framing::chunked});
    auto delegate = std::make_shared<ConnectionRecordingDelegate>();
    auto queue = std::make_shared<OperationQueue>();  // runs many operations at once
    auto connection = URLConnection::create(checkedRequestFor(server.url("/counted")), delegate, false);
    connection->setDelegateQueue(queue);
    connection->start();
    ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }));
    EXPECT_EQ(delegate->list(), (std::vector<std::string>{"response", "data", "finish"}));
    EXPECT_TRUE(text(delegate->body) == counted) << delegate->body.size();
}

TEST_F(URLConnectionTest, RedirectsAreFollowedChangedOrRefusedByTheDelegate) {
    server.redirect("/old", "/hello", 302);
    server.route("GET", "/other", TestServer::Response{.body = "other"});
    server.route("POST", "/form", TestServer::Response{.status = 303, .headers = {{"Location", "/echo-get"}}, .body = "moved"});
    server.route("GET", "/echo-get", [](const TestServer::Request& r) { return TestServer::Response{.body = r.method}; });

    struct Case {
        const char* name;
        std::string path;
        std::string method;
        std::function<std::optional<URLRequest>(const URLRequest&)> answer;
        int64_t status;
        std::string body;
    } cases[] = {
        {"followed", "/old", "GET", nullptr, 200, "hello world"},
        {"changed", "/old", "GET",
         [&](const URLRequest& r) {
             URLRequest changed = r;
             changed.URL = URL::create(server.url("/other"));
             return std::optional<URLRequest>(changed);
         },
         200, "other"},
        {"refused", "/old", "GET", [](const URLRequest&) { return std::optional<URLRequest>(); }, 302, ""},
        {"post becomes get", "/form", "POST", nullptr, 200, "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<ConnectionRecordingDelegate>();
        delegate->asksRedirects = true;
        delegate->redirect = c.answer;
        auto request = checkedRequestFor(server.url(c.path));
        request.HTTPMethod = c.method;
        if (c.method == "POST") request.setHTTPBody(dataFromString("x=1"));
        URLConnection::create(request, delegate);
        ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }));
        EXPECT_FALSE(delegate->error);
        auto events = delegate->list();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[0], "willSendRequest");
        EXPECT_TRUE(events[1].rfind("redirect 30", 0) == 0) << events[1];
        EXPECT_EQ(statusOf(delegate->response), c.status);
        EXPECT_EQ(text(delegate->body), c.body);
    }

    // Without a delegate that asks, the load follows by itself; a loop ends it.
    server.redirect("/loop", "/loop");
    Error error;
    EXPECT_FALSE(URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/loop")), nullptr, &error));
    EXPECT_EQ(error.code, URLError::HTTPTooManyRedirects);
}

TEST_F(URLConnectionTest, CancelledConnectionsTellTheirDelegateNothing) {
    server.route("GET", "/slow", TestServer::Response{.body = "late", .delay = 30});
    auto delegate = std::make_shared<ConnectionRecordingDelegate>();
    auto connection = URLConnection::create(checkedRequestFor(server.url("/slow")), delegate);
    ASSERT_TRUE(server.waitForRequests(1, 20s));
    connection->cancel();
    EXPECT_FALSE(connection->delegate());
    // A later load of the same loop finishes while the cancelled one stays silent.
    auto other = std::make_shared<ConnectionRecordingDelegate>();
    URLConnection::create(checkedRequestFor(server.url("/hello")), other);
    ASSERT_TRUE(runUntil([&] { return other->done.load(); }));
    EXPECT_TRUE(delegate->list().empty());
}

// A stream of known bytes whose length it doesn't announce: sent chunked.
// Its status may be asked on the test's thread while pool workers read it.
class UnsizedStream : public InputStream {
public:
    explicit UnsizedStream(std::string bytes) : bytes_(std::move(bytes)) {}
    void open() override { status_ = StreamStatus::Open; }
    void close() override { status_ = StreamStatus::Closed; }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return std::nullopt; }
    int64_t read(uint8_t* buffer, uint64_t max) override {
        size_t n = std::min<size_t>({size_t(max), bytes_.size() - offset_, 1000});
        std::memcpy(buffer, bytes_.data() + offset_, n);
        offset_ += n;
        if (offset_ == bytes_.size()) status_ = StreamStatus::AtEnd;
        return int64_t(n);
    }
    bool hasBytesAvailable() const override { return offset_ < bytes_.size(); }

private:
    std::string bytes_;
    size_t offset_ = 0;
    std::atomic<StreamStatus> status_ = StreamStatus::NotOpen;
};

TEST_F(URLConnectionTest, BodyStreamsUploadWithProgress) {
    testsupport::TempDir dir;
    std::string fileBytes(700000, 'f');
    auto path = (dir.path() / "body.bin").string();
    std::ofstream(path, std::ios::binary) << fileBytes;
    std::string streamed(123457, 's');
    // Bodies read ahead over several blocks, in a pattern that shows
    // misplaced bytes: in large reads, and in reads of 1000 bytes that leave
    // blocks part filled while they are sent.
    std::string patterned(5 * 1024 * 1024 + 3, '\0');
    for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = char(i * 7 % 251);
    const std::string trickled = patterned.substr(0, 2 * 1024 * 1024 + 777);

    struct Case {
        const char* name;
        std::shared_ptr<InputStream> stream;
        std::string expected;
        bool chunked;
    } cases[] = {
        {"data", InputStream::createWithData(dataFromString(std::string(1 << 20, 'd'))), std::string(1 << 20, 'd'), false},
        {"file", InputStream::createWithFileAtPath(path), fileBytes, false},
        {"unsized", std::make_shared<UnsizedStream>(streamed), streamed, true},
        {"data over several blocks", InputStream::createWithData(dataFromString(patterned)), patterned, false},
        {"unsized over several blocks", std::make_shared<UnsizedStream>(trickled), trickled, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = checkedRequestFor(server.url("/echo"));
        request.HTTPMethod = "POST";
        request.setValue("application/octet-stream", "Content-Type");
        request.setHTTPBodyStream(c.stream);
        auto delegate = std::make_shared<ConnectionRecordingDelegate>();
        URLConnection::create(request, delegate);
        ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }));
        ASSERT_FALSE(delegate->error) << delegate->error->description();
        EXPECT_TRUE(text(delegate->body) == "POST application/octet-stream " + c.expected) << delegate->body.size();
        EXPECT_EQ(delegate->lastTotalSent, int64_t(c.expected.size()));
        EXPECT_EQ(delegate->lastExpectedSent, c.chunked ? -1 : int64_t(c.expected.size()));
        EXPECT_EQ(server.lastRequest()->hasHeader("Transfer-Encoding"), c.chunked);
        // Closed on a pool worker once the load ended: the delegate may hear the end first.
        EXPECT_TRUE(runUntil([&] { return c.stream->streamStatus() == StreamStatus::Closed; }));
    }
}

// Upload progress goes to the delegate at most every 50 ms (and before the
// answer), not once per socket write; the reports still add up to the body,
// and the last one comes by itself while the server holds its answer.
TEST_F(URLConnectionTest, UploadProgressIsSpacedOutAndComplete) {
    class ProgressRecorder : public ConnectionRecordingDelegate {
    public:
        struct Report {
            int64_t written, total, expected;
        };
        std::vector<Report> reports;  // run loop only
        void didSendBodyData(const std::shared_ptr<URLConnection>& c, int64_t written, int64_t total,
                             int64_t expected) override {
            reports.push_back({written, total, expected});
            ConnectionRecordingDelegate::didSendBodyData(c, written, total, expected);
        }
    };
    // More than one send's worth (1 MiB), in a pattern that shows misplaced bytes.
    std::string body(3 * 1024 * 1024 + 1, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 % 251);
    auto gate = std::make_shared<testsupport::Gate>();
    struct Opener {
        std::shared_ptr<testsupport::Gate> gate;
        ~Opener() { gate->open(); }
    } opener{gate};
    server.route("POST", "/held", [gate, body](const TestServer::Request& r) {
        gate->wait();
        return TestServer::Response{.body = r.body == body ? "same" : "differs"};
    });
    auto request = checkedRequestFor(server.url("/held"));
    request.HTTPMethod = "POST";
    request.setHTTPBody(dataFromString(body));
    auto delegate = std::make_shared<ProgressRecorder>();
    const auto started = std::chrono::steady_clock::now();
    URLConnection::create(request, delegate);
    ASSERT_TRUE(runUntil([&] { return delegate->lastTotalSent == int64_t(body.size()); }));
    EXPECT_TRUE(delegate->list().empty());  // no answer yet
    gate->open();
    ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(delegate->error) << delegate->error->description();
    EXPECT_EQ(text(delegate->body), "same");

    int64_t sum = 0;
    for (const auto& report : delegate->reports) {
        EXPECT_GT(report.written, 0);
        sum += report.written;
        EXPECT_EQ(report.total, sum);
        EXPECT_EQ(report.expected, int64_t(body.size()));
    }
    EXPECT_EQ(sum, int64_t(body.size()));
    EXPECT_LE(delegate->reports.size(), size_t(elapsed / 50ms) + 2);
}

// The built-in cache is asked where the connection starts, its answer still
// delivered on the run loop; a replaced cache of another kind is asked on a
// worker (it may read files).
TEST_F(URLConnectionTest, TheCacheIsAskedInPlaceOnlyWhenItIsTheBuiltInOne) {
    auto request = checkedRequestFor(server.url("/hello"));
    auto builtIn = std::make_shared<URLCache>(1 << 20, 0);
    builtIn->storeCachedResponse(
        std::make_shared<CachedURLResponse>(std::make_shared<URLResponse>(request.URL, "text/plain", 6, std::nullopt),
                                            dataFromString("cached")),
        request);
    URLCache::setSharedURLCache(builtIn);
    auto delegate = std::make_shared<ConnectionRecordingDelegate>();
    URLConnection::create(request, delegate);
    EXPECT_TRUE(delegate->list().empty());  // nothing before the run loop runs
    ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }));
    EXPECT_EQ(text(delegate->body), "cached");
    EXPECT_EQ(server.requestCount(), 0u);

    class ThreadNotingCache : public URLCache {
    public:
        ThreadNotingCache() : URLCache(1 << 20, 0) {}
        std::mutex mutex;
        std::vector<std::thread::id> askedOn;
        std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& r) override {
            {
                std::lock_guard lock(mutex);
                askedOn.push_back(std::this_thread::get_id());
            }
            return URLCache::cachedResponseForRequest(r);
        }
    };
    auto replaced = std::make_shared<ThreadNotingCache>();
    URLCache::setSharedURLCache(replaced);
    auto loaded = std::make_shared<ConnectionRecordingDelegate>();
    URLConnection::create(request, loaded);
    ASSERT_TRUE(runUntil([&] { return loaded->done.load(); }));
    EXPECT_EQ(text(loaded->body), "hello world");
    std::lock_guard lock(replaced->mutex);
    ASSERT_EQ(replaced->askedOn.size(), 1u);
    EXPECT_NE(replaced->askedOn[0], std::this_thread::get_id());
}

TEST_F(URLConnectionTest, ManyConcurrentLoadsCompleteOnFewThreads) {
    server.route("GET", "/n", [](const TestServer::Request& r) { return TestServer::Response{.body = r.queryValue("i")}; });
    // Warm up the pools so that only our own threads count.
    ASSERT_TRUE(URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/n?i=0"))));
    size_t before = threadCount();
    constexpr int kCount = 100;
    auto queue = std::make_shared<OperationQueue>();
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::atomic<int> failures{0};
    size_t peak = 0;
    for (int i = 0; i < kCount; ++i) {
        URLConnection::sendAsynchronousRequest(
            checkedRequestFor(server.url("/n?i=" + std::to_string(i))), queue,
            [&](std::shared_ptr<const URLResponse>, std::optional<Data> data, std::optional<Error> error) {
                std::lock_guard lock(mutex);
                if (error) ++failures;
                bodies.push_back(data ? text(*data) : "");
            });
    }
    ASSERT_TRUE(runUntil([&] {
        peak = std::max(peak, threadCount());
        std::lock_guard lock(mutex);
        return bodies.size() == kCount;
    }));
    EXPECT_EQ(failures, 0);
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
    // No thread per load: the pool and the network thread do the work.
    EXPECT_LT(peak, before + 40);
}

TEST_F(URLConnectionTest, CookiesGoBackToTheServerThatSetThem) {
    auto storage = HTTPCookieStorage::sharedHTTPCookieStorage();
    server.route("GET", "/login", TestServer::Response{
        .headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "theme=dark; Max-Age=3600"}},
        .body = "ok"});
    server.route("GET", "/page", [](const TestServer::Request& r) { return TestServer::Response{.body = r.header("Cookie")}; });

    ASSERT_TRUE(URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/login"))));
    ASSERT_EQ(storage->cookies().size(), 2u);
    auto page = URLConnection::sendSynchronousRequest(checkedRequestFor(server.url("/page")));
    ASSERT_TRUE(page);
    EXPECT_EQ(text(*page), "session=abc; theme=dark");

    // A request that doesn't handle cookies neither sends nor keeps them.
    auto request = checkedRequestFor(server.url("/page"));
    request.HTTPShouldHandleCookies = false;
    page = URLConnection::sendSynchronousRequest(request);
    EXPECT_EQ(text(*page), "");
    storage->removeAllCookies();
    request.URL = URL::create(server.url("/login"));
    URLConnection::sendSynchronousRequest(request);
    EXPECT_TRUE(storage->cookies().empty());
}

TEST_F(URLConnectionTest, ContentsOfFileAndHTTPURLs) {
    testsupport::TempDir dir;
    auto path = (dir.path() / "a.txt").string();
    std::ofstream(path) << "file bytes";
    Error error;
    auto data = dataWithContentsOfURL(URL::fileURL(path), &error);
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), "file bytes");
    data = dataWithContentsOfURL(URL::create(server.url("/hello")), &error);
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), "hello world");
    EXPECT_FALSE(dataWithContentsOfURL(URL::fileURL((dir.path() / "none").string()), &error));

    // File URLs load through connections too.
    auto delegate = std::make_shared<ConnectionRecordingDelegate>();
    URLConnection::create(URLRequest(URL::fileURL(path)), delegate);
    ASSERT_TRUE(runUntil([&] { return delegate->done.load(); }));
    EXPECT_EQ(text(delegate->body), "file bytes");
    EXPECT_EQ(delegate->response->MIMEType(), "text/plain");
}

}  // namespace

// The loopback test server, driven by a plain HTTP client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Data.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using testsupport::TestCertificate;
using testsupport::TestCertificates;
using testsupport::TestServer;
using Framing = TestServer::Framing;
using namespace std::chrono_literals;

namespace {

// Drives the loopback test server through libcurl and compares what arrives at the client with
// what the server was told to send and what it logged. A fetch sets up a curl handle, and curl's
// callbacks fill a Fetched with header lines and body while the transfer runs; its result code,
// status and port are read afterwards. Fetches through one Client share cookies and kept-alive
// connections, while the free fetch makes a new Client each time and so starts with neither. Tests
// script routes before or after start(), since a running server takes new and replaced routes. The
// certificate tests reuse the same fetch, varying the identity served and the authority trusted.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> headerLines;  // "Name: value", without line ends
    long localPort = 0;

    // The first value of a response header, or "" (names case-insensitive).
    std::string header(const std::string& name) const {
        // The length test comes first so that indexing at name.size() stays inside the line.
        // Requiring the colon right there keeps a name from matching a longer one: "Content" does
        // not find "Content-Type: text/plain".
        for (const std::string& line : headerLines) {
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                // For "X-Trace: 1" the name has 7 characters, the colon is at 7, the search starts
                // at 8 and the value is taken from 9.
                return line.substr(line.find_first_not_of(' ', name.size() + 1));
            }
        }
        // A missing header reads as "", which lets the framing test expect "" where a header must
        // not be sent.
        return {};
    }
    // Matches names as header() does, for tests that care only whether the header was sent.
    bool hasHeader(const std::string& name) const {
        return std::any_of(headerLines.begin(), headerLines.end(), [&](const std::string& line) {
            return line.size() > name.size() && line[name.size()] == ':' &&
                   strncasecmp(line.c_str(), name.c_str(), name.size()) == 0;
        });
    }
};

// Tests fill this with designated initializers, which must name members in declaration order, so
// reordering these breaks the calls.
struct FetchOptions {
    std::string method = "GET";
    std::string body{};
    std::vector<std::string> headers{};
    std::string trustedPEM{};  // authorities to trust instead of the system's
    std::string trustedFile{};
    bool decode = true;  // offer gzip and undo it
    bool followRedirects = false;
    long timeoutMs = 20000;
};

// A client whose fetches share connections and cookies.
class Client {
public:
    // The share gets no lock callbacks, so a Client must be used by one thread at a time. Tests
    // that fetch on a second thread use the free fetch there.
    Client() : share_(curl_share_init()) {
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    // curl refuses to clean up a share that an easy handle still uses. This works because each
    // fetch cleans up its own handle before it returns.
    ~Client() { curl_share_cleanup(share_); }
    // A copy would clean up the same share handle a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocks until the transfer ends. A failed transfer does not throw: it shows in the result's
    // code, beside whatever status and body had arrived by then. curl keeps pointers into options
    // during the transfer, so options must stay unchanged until this returns.
    Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
        Fetched out;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_SHARE, share_);
        // Setting a cookie file turns on curl's cookie engine for this handle. The cookies
        // themselves are kept in the share, so they outlive the handle and go out with the
        // Client's next fetch.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Tests also fetch from threads other than the main one, where curl must not use signals
        // for its timeouts.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
        if (options.decode) {
            // This both sends the Accept-Encoding header and makes curl decompress the answer, so
            // the body holds the decoded bytes.
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
        } else {
            // Here curl offers no encoding by itself and leaves an encoded body as it came. A test
            // can still offer gzip through its own header and look at the compressed bytes.
            curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        }
        if (options.method == "HEAD") {
            // Naming HEAD as a custom method would leave curl waiting for the body that
            // Content-Length announces. NOBODY tells it that none follows.
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (options.method != "GET") {
            // This replaces only the method word of the request; whether a body is sent depends on
            // the POSTFIELDS below.
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
        }
        if (!options.body.empty()) {
            // curl does not copy these bytes, it reads them from options while sending. The
            // explicit size keeps it from stopping at a zero byte.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
        }
        curl_slist* headers = nullptr;
        // Appending copies the string and returns the head of the list, which is why the result is
        // assigned back. Without any headers the list stays null.
        for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_blob blob{};
        if (!options.trustedPEM.empty()) {
            // NOCOPY makes curl read the PEM text straight from options, which outlives the
            // transfer.
            blob = {const_cast<char*>(options.trustedPEM.data()), options.trustedPEM.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (!options.trustedFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.trustedFile.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Client::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);

        out.code = curl_easy_perform(curl);
        // The status stays 0 when no response arrived, so tests of failing connections look at the
        // code instead.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &out.localPort);
        // The handle goes before the header list because it still points to the list. Its
        // connection stays in the share, ready for the Client's next fetch.
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        return out;
    }

private:
    // curl delivers the body in pieces, so they are appended; after a broken transfer the body
    // holds what came before the break. Returning any other count than the one received would make
    // curl abort the transfer.
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        static_cast<Fetched*>(user)->body.append(data, size * count);
        return size * count;
    }
    // curl passes one complete header line per call, not zero-terminated, so the length must be
    // used. With the line end cut off, the blank line that closes a header block is empty and is
    // not stored. The status line is stored like the others.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        auto* out = static_cast<Fetched*>(user);
        // A new status line (after a redirect or 100 Continue) starts a new header block.
        if (line.rfind("HTTP/", 0) == 0) out->headerLines.clear();
        if (!line.empty()) out->headerLines.push_back(line);
        return size * count;
    }

    CURLSH* share_;
};

// The temporary Client is gone when the call returns, and its connections with it. Two calls
// therefore never share a connection or a cookie.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) { return Client().fetch(url, options); }

// Reads in binary mode so that DER bytes arrive unchanged. A file that cannot be opened reads as
// "", which then fails the comparison with the expected contents.
std::string fileContents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Bytes in which every 64 KiB block differs, so that a misplaced block shows.
std::string patterned(size_t size) {
    std::string block(64 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::string s;
    // The loop can overshoot size by almost one block before the final cut, so the reserve has
    // room for one more block and the string never reallocates.
    s.reserve(size + block.size());
    for (size_t n = 0; s.size() < size; ++n) {
        std::string mark = "[block " + std::to_string(n) + "]";
        // Mark and filler together are exactly one block, so every mark starts at a multiple of
        // 65536. "[block 0]" takes 9 bytes and is followed by 65527 letters. For a size of 100000,
        // two rounds give 131072 bytes, which are then cut to 100000.
        s.append(mark).append(block, 0, block.size() - mark.size());
    }
    s.resize(size);
    return s;
}

TEST(TestServerTest, AnswersScriptedRoutesAndLogsRequests) {
    TestServer server;
    server.route("GET", "/items",
                 {.status = 200,
                  .headers = {{"Content-Type", "application/json"}, {"X-Trace", "1"}},
                  .body = R"({"items":[]})"});
    // A route can hold a function instead of a fixed response; this one returns the parsed request
    // in the body, so the client's side shows how the server read it.
    server.route("POST", "/echo", [](const TestServer::Request& request) {
        return TestServer::Response{.status = 201,
                                    .body = request.method + " " + request.queryValue("q") + " " + request.body};
    });
    // The star covers the rest of the path, slashes included: /files/a/b.txt is fetched through it
    // below.
    server.route("GET", "/files/*", {.body = "any file"});
    server.start();
    EXPECT_EQ(server.baseURL(), "http://127.0.0.1:" + std::to_string(server.port()));

    Fetched items = fetch(server.url("/items"));
    ASSERT_EQ(items.code, CURLE_OK);
    EXPECT_EQ(items.status, 200);
    EXPECT_EQ(items.body, R"({"items":[]})");
    EXPECT_EQ(items.header("Content-Type"), "application/json");
    EXPECT_EQ(items.header("X-Trace"), "1");
    // The scripted body {"items":[]} is 12 bytes long; the route itself sets no length.
    EXPECT_EQ(items.header("Content-Length"), "12");

    Fetched echo =
        fetch(server.url("/echo?q=a%20b+c&empty=&flag&q=second"),
              {.method = "POST", .body = "payload", .headers = {"X-Client: test", "Content-Type: text/plain"}});
    EXPECT_EQ(echo.status, 201);
    // Of the two values for q the first is returned, with both %20 and + decoded to a space:
    // a%20b+c becomes "a b c".
    EXPECT_EQ(echo.body, "POST a b c payload");
    EXPECT_FALSE(echo.hasHeader("Content-Type")) << "no Content-Type was scripted";

    // The GET route also answers HEAD, with the length of the body it leaves out.
    Fetched head = fetch(server.url("/items"), {.method = "HEAD"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "12");
    EXPECT_EQ(head.body, "");

    EXPECT_EQ(fetch(server.url("/files/a/b.txt")).body, "any file");
    Fetched missing = fetch(server.url("/nothing-here"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(fetch(server.url("/items"), {.method = "DELETE"}).status, 404) << "routes are per method";

    // Six fetches were made: items, echo, HEAD, the file, the missing path and DELETE. They ran
    // one after the other, so the log has them in that order and log[1] is the POST.
    ASSERT_TRUE(server.waitForRequests(6, 5s));
    std::vector<TestServer::Request> log = server.requests();
    ASSERT_EQ(log.size(), 6u);
    const TestServer::Request& post = log[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/echo");
    EXPECT_EQ(post.target, "/echo?q=a%20b+c&empty=&flag&q=second");
    EXPECT_EQ(post.query, "q=a%20b+c&empty=&flag&q=second");
    // Items keep their order and duplicates, and "flag" without an equals sign reads the same as
    // "empty=": an empty value.
    EXPECT_EQ(post.queryItems, (TestServer::Headers{{"q", "a b c"}, {"empty", ""}, {"flag", ""}, {"q", "second"}}));
    EXPECT_EQ(post.header("x-client"), "test");
    EXPECT_EQ(post.header("Content-Length"), "7");
    EXPECT_FALSE(post.hasHeader("REMOTE_ADDR"));
    EXPECT_EQ(post.body, "payload");
    EXPECT_EQ(post.remoteAddress, "127.0.0.1");
    EXPECT_EQ(log[2].method, "HEAD");
    // GET, HEAD and the DELETE that got a 404 all count: requests without a matching route are
    // logged too.
    EXPECT_EQ(server.requestCount("/items"), 3u);
    EXPECT_EQ(server.requestCount(), 6u);
    EXPECT_EQ(server.lastRequest()->method, "DELETE");

    server.clearLog();
    EXPECT_EQ(server.requestCount(), 0u);
    // After clearing, counting starts from nothing, so the wait for a single request runs into its
    // limit and reports false.
    EXPECT_FALSE(server.waitForRequests(1, 10ms));
}

TEST(TestServerTest, RedirectsSetCookiesAndReplacesRoutes) {
    TestServer server;
    // The redirect names no method; below it answers a GET and a POST alike.
    server.redirect("/old", "/login", 301);
    server.route(
        "GET", "/login",
        {.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "lang=en; Path=/"}}, .body = "welcome"});
    server.route("GET", "/account", {.body = "first"});
    server.start();

    Client client;
    Fetched login = client.fetch(server.url("/old"), {.followRedirects = true});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "welcome");
    EXPECT_EQ(server.requestCount("/old"), 1u);
    EXPECT_EQ(server.requestCount("/login"), 1u);

    Fetched unfollowed = client.fetch(server.url("/old"), {.method = "POST", .body = "x"});
    // Without following, the client sees the redirect itself: the 301 and the Location as it was
    // scripted, not made absolute.
    EXPECT_EQ(unfollowed.status, 301);
    EXPECT_EQ(unfollowed.header("Location"), "/login");

    // The same method and path replace the earlier route, even while the server runs.
    server.route("GET", "/account", {.status = 202, .body = "second"});
    Fetched account = client.fetch(server.url("/account"));
    EXPECT_EQ(account.status, 202);
    EXPECT_EQ(account.body, "second");
    // The cookies were set while the first fetch followed its redirect. A later fetch of the same
    // Client sends both back in one header, which shows that the two Set-Cookie lines arrived
    // separately.
    EXPECT_EQ(server.lastRequest()->header("Cookie"), "session=abc; lang=en");
}

// Every framing, with and without gzip: what the client decodes is the
// scripted body, and the wire shows the framing asked for.
TEST(TestServerTest, FramesAndEncodesBodiesAsScripted) {
    // Longer than one 64 KiB block, and without gzip it is sent in 15 chunks of the size set
    // below: 14 of 7000 bytes and a last one of 2000.
    const std::string body = patterned(100'000);
    struct Case {
        Framing framing;
        bool gzip;
    };
    const Case cases[] = {{Framing::contentLength, false}, {Framing::contentLength, true}, {Framing::chunked, false},
                          {Framing::chunked, true},        {Framing::untilClose, false},   {Framing::untilClose, true}};
    const std::string& authority = TestCertificates::shared().ca.certificatePEM;
    for (bool https : {false, true}) {
        TestServer server = https ? TestServer::https(TestCertificates::shared()) : TestServer();
        server.start();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "framing " << static_cast<int>(c.framing) << " gzip " << c.gzip
                                            << (https ? " over HTTPS" : ""));
            // Each case replaces the route on the running server, so the cases share one server
            // per scheme.
            server.route("GET", "/body",
                         {.headers = {{"Content-Type", "text/plain"}},
                          .body = body,
                          .framing = c.framing,
                          .chunkSize = 7000,
                          .gzip = c.gzip});
            Fetched decoded = fetch(server.url("/body"), {.trustedPEM = authority});
            ASSERT_EQ(decoded.code, CURLE_OK) << curl_easy_strerror(decoded.code);
            EXPECT_EQ(decoded.body, body);
            EXPECT_EQ(decoded.header("Content-Encoding"), c.gzip ? "gzip" : "");
            EXPECT_EQ(decoded.header("Transfer-Encoding"), c.framing == Framing::chunked ? "chunked" : "");
            EXPECT_EQ(decoded.hasHeader("Content-Length"), c.framing == Framing::contentLength);
            // Without a length or chunks only the end of the connection marks the end of the body,
            // so the server has to announce the close.
            EXPECT_EQ(decoded.header("Connection"), c.framing == Framing::untilClose ? "close" : "");

            // Offers gzip by hand and leaves the answer undecoded, so the body is what was sent,
            // with only the chunking undone. Because gzip is offered in every case, a server that
            // compressed unasked would show here.
            Fetched raw = fetch(server.url("/body"),
                                {.headers = {"Accept-Encoding: gzip"}, .trustedPEM = authority, .decode = false});
            ASSERT_EQ(raw.code, CURLE_OK);
            if (c.gzip) {
                // A gzip stream starts with these two bytes.
                EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
                EXPECT_LT(raw.body.size(), body.size());
            } else {
                EXPECT_EQ(raw.body, body) << "the server must not compress on its own";
            }
        }
    }
    TestServer server;
    server.start();
    // Nor slice a body because the client asked for a range.
    server.route("GET", "/body", {.body = "0123456789"});
    Fetched ranged = fetch(server.url("/body"), {.headers = {"Range: bytes=2-4"}});
    // A server that honoured the range would answer 206 with "234".
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, "0123456789");
}

TEST(TestServerTest, ServesLargeBodies) {
    const size_t size = 64u << 20;
    const std::string expected = patterned(size);
    TestServer server;
    server.route("GET", "/large", {.body = expected});
    server.start();
    // 64 MiB under the thread sanitizer on a loaded machine can take longer
    // than the default limit, which is there to catch a hang.
    Fetched large = fetch(server.url("/large"), {.decode = false, .timeoutMs = 120000});
    ASSERT_EQ(large.code, CURLE_OK);
    EXPECT_EQ(large.header("Content-Length"), std::to_string(size));
    // The size is checked first, so a short body fails with two numbers.
    ASSERT_EQ(large.body.size(), size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
    EXPECT_TRUE(large.body == expected);
}

TEST(TestServerTest, DelaysAnswersAndStopsWithoutWaitingForThem) {
    std::jthread waiting;  // joined after the server has stopped
    TestServer server;
    server.route("GET", "/slow", {.body = "late", .delay = 0.3});
    server.route("GET", "/stuck", {.body = "never", .delay = 60});
    server.start();

    auto before = std::chrono::steady_clock::now();
    Fetched slow = fetch(server.url("/slow"));
    EXPECT_EQ(slow.body, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    // Six bytes in chunks of two make three chunks with two pauses between them: 2 x 0.15 s is the
    // 300 ms expected below.
    server.route("GET", "/trickle",
                 {.body = "abcdef", .framing = Framing::chunked, .chunkSize = 2, .chunkDelay = 0.15});
    before = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.url("/trickle")).body, "abcdef");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    // The client gives up after 200 ms, long before the 60 s delay is over.
    Fetched stuck = fetch(server.url("/stuck"), {.timeoutMs = 200});
    EXPECT_EQ(stuck.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(server.requestCount("/stuck"), 1u) << "logged before the delay";

    // A request still in its delay and an idle kept-alive connection do not hold the server up.
    Client idle;
    ASSERT_EQ(idle.fetch(server.url("/slow")).code, CURLE_OK);
    Fetched cutShort;
    waiting = std::jthread([&] { cutShort = fetch(server.url("/stuck")); });
    // The fifth request is the one from the other thread, after slow, trickle, stuck and slow
    // again. Waiting for it makes sure that stop() meets a request still in its delay.
    ASSERT_TRUE(server.waitForRequests(5, 5s));
    before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // The other thread writes cutShort, so it may be read only after the join.
    waiting.join();
    EXPECT_EQ(cutShort.code, CURLE_GOT_NOTHING);
    EXPECT_EQ(idle.fetch(server.url("/slow")).code, CURLE_COULDNT_CONNECT) << "nothing answers after stop()";
}

// Ways of failing a client: no answer at all, or an answer cut short.
TEST(TestServerTest, DropsConnectionsAsScripted) {
    struct Case {
        const char* name;
        TestServer::Response response;
        std::vector<CURLcode> expected;  // the client's verdict depends on the framing and TLS
    };
    // Far longer than the 1000 bytes after which the cut cases close, so the cut falls inside the
    // body.
    const std::string body = patterned(50'000);
    const Case cases[] = {
        {"no answer", {.body = "unsent", .closeWithoutAnswer = true}, {CURLE_GOT_NOTHING}},
        {"no answer after a delay", {.body = "unsent", .delay = 0.05, .closeWithoutAnswer = true}, {CURLE_GOT_NOTHING}},
        {"cut body", {.body = body, .closeAfterBodyBytes = 1000}, {CURLE_PARTIAL_FILE}},
        {"cut chunked body",
         {.body = body, .framing = Framing::chunked, .closeAfterBodyBytes = 1000},
         {CURLE_PARTIAL_FILE, CURLE_RECV_ERROR}},
    };
    for (bool https : {false, true}) {
        TestServer server = https ? TestServer::https(TestCertificates::shared()) : TestServer();
        server.start();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (https ? " over HTTPS" : ""));
            server.route("GET", "/fail", c.response);
            // Each fetch opens a fresh connection. On a reused one, curl would take a missing
            // answer for a stale connection and try again instead of reporting it.
            Fetched failed = fetch(server.url("/fail"), {.trustedPEM = TestCertificates::shared().ca.certificatePEM});
            EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), failed.code), c.expected.end())
                << curl_easy_strerror(failed.code);
            EXPECT_EQ(failed.body.find("unsent"), std::string::npos);
            // The limit is an upper bound: fewer bytes may have reached the client when the
            // connection broke.
            EXPECT_LE(failed.body.size(), 1000u);
        }
        // The server itself carries on.
        server.route("GET", "/fine", {.body = "fine"});
        EXPECT_EQ(fetch(server.url("/fine"), {.trustedPEM = TestCertificates::shared().ca.certificatePEM}).body,
                  "fine");
    }
}

TEST(TestServerTest, ReusesConnectionsUntilClosed) {
    TestServer server;
    server.route("GET", "/ping", {.body = "pong"});
    server.start();
    Client client;
    ASSERT_EQ(client.fetch(server.url("/ping")).code, CURLE_OK);
    ASSERT_EQ(client.fetch(server.url("/ping")).code, CURLE_OK);
    // The client still holds its idle connection here. Its next fetch has to notice the close and
    // connect again without failing.
    server.closeConnections();
    ASSERT_EQ(client.fetch(server.url("/ping")).body, "pong");
    std::vector<TestServer::Request> log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    // The client's port identifies the connection: the same port means it was reused, another one
    // that a new connection was made.
    EXPECT_EQ(log[0].remotePort, log[1].remotePort);
    EXPECT_NE(log[1].remotePort, log[2].remotePort);
}

// A request its handler holds keeps no new connection waiting: each
// connection has a thread of its own. The new connections' threads read
// what the library made while reading the held request; the flag is relaxed
// on purpose, so that nothing orders the two for the thread sanitizer, which
// then shows that none of it is made on the connection threads. The server
// never slices ranges: whole bodies come back.
TEST(TestServerTest, AnswersANewConnectionWhileAnotherRequestIsHeld) {
    TestServer server;
    testsupport::Gate release;
    std::atomic<bool> held{false};
    // The handler blocks its connection's thread at the gate until the test opens it.
    server.route("GET", "/held", [&](const TestServer::Request&) {
        held.store(true, std::memory_order_relaxed);
        release.wait();
        return TestServer::Response{.body = "held"};
    });
    server.route("GET", "/ping", {.body = "pong"});
    server.start();
    const FetchOptions ranged{.headers = {"Range: bytes=0-1, 3-"}};
    Fetched first;
    std::thread holder([&] { first = fetch(server.url("/held"), ranged); });
    // An EXPECT and not an ASSERT: returning here would destroy the thread while it is still
    // joinable, which terminates the program.
    EXPECT_TRUE(testsupport::runUntil([&] { return held.load(std::memory_order_relaxed); }));
    // Several new connections, one after the other, each on a thread of its own.
    constexpr size_t kOthers = 6;
    std::vector<Fetched> others;
    // The results are only collected here and checked after the join, since the first request is
    // still held.
    for (size_t i = 0; i < kOthers; ++i) others.push_back(fetch(server.url("/ping"), ranged));
    // The gate must open before the join, because the holder's fetch cannot end while the handler
    // waits.
    release.open();
    holder.join();
    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.body, "held");
    for (const Fetched& other : others) {
        EXPECT_EQ(other.code, CURLE_OK);
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body, "pong");
    }
    std::vector<TestServer::Request> log = server.requests();
    // The held request was already in its handler when the others began, so it is log[0] and the
    // six pings follow.
    ASSERT_EQ(log.size(), 1 + kOthers);
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_NE(log[i].remotePort, log[0].remotePort);
        EXPECT_EQ(log[i].header("Range"), "bytes=0-1, 3-");
    }
}

// Which certificate the server presents and which authority the client
// trusts decide whether the connection is made.
TEST(TestServerTest, HTTPSIsTrustedOnlyThroughTheTestAuthority) {
    const TestCertificates& certs = TestCertificates::shared();
    testsupport::TempDir dir;
    certs.writeTo(dir);
    struct Case {
        const char* name;
        const TestCertificate& identity;
        std::string trusted;
        std::string host;  // empty: 127.0.0.1
        bool accepted;
    };
    // The self-signed identity is served twice, refused under the test authority and accepted when
    // it is itself the trusted certificate. The host column changes only the name in the URL,
    // which curl checks against the certificate.
    const Case cases[] = {
        {"test authority", certs.server, certs.ca.certificatePEM, "", true},
        {"by host name", certs.server, certs.ca.certificatePEM, "localhost", true},
        {"system authorities only", certs.server, "", "", false},
        {"another authority", certs.server, certs.unrelated.certificatePEM, "", false},
        {"self-signed, untrusted", certs.unrelated, certs.ca.certificatePEM, "", false},
        {"self-signed, trusted itself", certs.unrelated, certs.unrelated.certificatePEM, "", true},
        {"expired", certs.expired, certs.ca.certificatePEM, "", false},
        {"wrong host", certs.wrongHost, certs.ca.certificatePEM, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server = TestServer::https(c.identity);
        server.route("GET", "/secure", {.body = "secret"});
        server.start();
        EXPECT_TRUE(server.isHTTPS());
        std::string base = c.host.empty() ? server.baseURL() : server.baseURL(c.host);
        EXPECT_EQ(base.rfind("https://", 0), 0u);
        Fetched result = fetch(base + "/secure", {.trustedPEM = c.trusted});
        if (c.accepted) {
            EXPECT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
            EXPECT_EQ(result.body, "secret");
        } else {
            EXPECT_EQ(result.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(result.code);
            // The client refuses during the TLS handshake, before it sends any request, so there
            // is nothing to log.
            EXPECT_EQ(server.requestCount(), 0u);
        }
    }

    // The written files and the IPv6 loopback work the same way.
    TestServer server = TestServer::https(certs);
    server.route("GET", "/secure", {.body = "secret"});
    // An IPv6 address needs brackets in a URL, so the base URL is not simply the address given
    // here.
    server.start("::1");
    EXPECT_EQ(server.baseURL(), "https://[::1]:" + std::to_string(server.port()));
    // The authority is trusted from a file this time, through curl's file option instead of the
    // blob.
    std::string caFile = TestCertificates::files(dir.path(), "ca").certificatePEM.string();
    EXPECT_EQ(fetch(server.url("/secure"), {.trustedFile = caFile}).body, "secret");
}

// DER and PEM are the same certificate, each key belongs to its certificate,
// and the files hold what the members do.
TEST(TestServerTest, CertificatesComeInEveryEncoding) {
    const TestCertificates& certs = TestCertificates::shared();
    testsupport::TempDir dir;
    certs.writeTo(dir);
    const std::pair<const char*, const TestCertificate*> all[] = {{"ca", &certs.ca},
                                                                  {"server", &certs.server},
                                                                  {"unrelated", &certs.unrelated},
                                                                  {"expired", &certs.expired},
                                                                  {"wrong-host", &certs.wrongHost}};
    // The names are also what files() uses to find each certificate's files in the directory.
    for (const auto& [name, cert] : all) {
        SCOPED_TRACE(name);
        // The BIO reads the PEM text in place without copying. It can be freed right after parsing
        // because the X509 holds its own data.
        BIO* pemBIO = BIO_new_mem_buf(cert->certificatePEM.data(), static_cast<int>(cert->certificatePEM.size()));
        X509* fromPEM = PEM_read_bio_X509(pemBIO, nullptr, nullptr, nullptr);
        BIO_free(pemBIO);
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one.
        const unsigned char* der = cert->certificateDER.data();
        X509* fromDER = d2i_X509(nullptr, &der, static_cast<long>(cert->certificateDER.size()));
        BIO* keyBIO = BIO_new_mem_buf(cert->keyPEM.data(), static_cast<int>(cert->keyPEM.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr);
        BIO_free(keyBIO);
        ASSERT_TRUE(fromPEM && fromDER && key);
        EXPECT_EQ(X509_cmp(fromPEM, fromDER), 0);
        // Returns 1 only when the private key matches the certificate's public key.
        EXPECT_EQ(X509_check_private_key(fromPEM, key), 1);
        X509_free(fromPEM);
        X509_free(fromDER);
        EVP_PKEY_free(key);

        testsupport::TestCertificateFiles files = TestCertificates::files(dir.path(), name);
        EXPECT_EQ(fileContents(files.certificatePEM), cert->certificatePEM);
        EXPECT_EQ(fileContents(files.keyPEM), cert->keyPEM);
        EXPECT_EQ(platform::dataFromString(fileContents(files.certificateDER)), cert->certificateDER);
    }
}

}  // namespace

// A scripted HTTP/HTTPS server on the loopback interface for tests of network
// code. It runs in its own threads, answers each (method, path) with a scripted
// response or a handler's, and logs every request it receives.
//
//   testsupport::TestServer server;
//   server.route("GET", "/items", {.status = 200, .headers = {{"Content-Type", "application/json"}},
//                                  .body = R"({"items":[]})"});
//   server.start();
//   ... fetch server.url("/items?page=2") ...
//   ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0].queryValue("page"), "2");
//
// Responses are sent as scripted: the server never compresses, range-slices or
// retypes a body on its own. It sets only the framing (Content-Length or
// Transfer-Encoding, Connection/Keep-Alive); scripted Content-Length and
// Transfer-Encoding headers are ignored. Connections are kept alive.
//
// It takes GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS; other methods are
// refused with 400 before they reach the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace testsupport {

// Holds a route's answer until the test releases it: the handler calls
// wait() (on the server's thread), the test open(). wait() gives up after
// 30 s so that a failing test ends.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct TestCertificate;
struct TestCertificates;

class TestServer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // How a response body is delimited on the wire.
    enum class Framing {
        contentLength,  // Content-Length, body in one piece
        chunked,        // Transfer-Encoding: chunked, in pieces of chunkSize
        untilClose,     // neither header, Connection: close; the end of the connection ends the body
    };

    struct Response {
        int status = 200;
        Headers headers{};  // sent as given and in this order per name (several Set-Cookie are fine)
        std::string body{};
        double delay = 0;  // seconds to wait before answering (cut short when the server stops)
        Framing framing = Framing::contentLength;
        std::size_t chunkSize = 16 * 1024;  // pieces of chunked and untilClose bodies
        double chunkDelay = 0;              // seconds between those pieces
        bool gzip = false;                  // send the body gzip-encoded, with Content-Encoding: gzip
        // Drop the connection without a byte of response, after `delay`.
        bool closeWithoutAnswer = false;
        // Send the headers and only this many bytes of the (encoded) body, then drop the connection.
        std::optional<std::size_t> closeAfterBodyBytes{};
    };

    // One request as received.
    struct Request {
        std::string method;
        std::string target;  // the request target as sent: path and query
        std::string path;    // the path as sent (percent escapes kept)
        std::string query;   // the query as sent, without '?'; empty when there is none
        Headers queryItems;  // the query's name=value pairs, decoded ('+' as space), in order
        Headers headers;     // in name order, names as sent
        // As received after undoing a chunked transfer and a gzip or deflate
        // Content-Encoding (whose header stays in `headers`). Empty for a
        // multipart/form-data body, which the server takes apart into formParts.
        std::string body;
        // The parts of a multipart/form-data body, ordered by name.
        struct FormPart {
            std::string name, filename, contentType, content;
        };
        std::vector<FormPart> formParts;
        // The body of a multipart/form-data request as received, before it
        // was taken apart into formParts (for an independent reader); empty
        // for every other body.
        std::string multipartBody;
        std::string remoteAddress;
        int remotePort = 0;  // the client's port: equal ports mean a reused connection

        // The first value of a header (names compared case-insensitively), or "".
        std::string header(std::string_view name) const;
        bool hasHeader(std::string_view name) const;
        // Every value of a header, in order.
        std::vector<std::string> headerValues(std::string_view name) const;
        // The first value of a query item, or "".
        std::string queryValue(std::string_view name) const;
    };

    // Runs on the server's threads, possibly several at once.
    using Handler = std::function<Response(const Request&)>;

    // A plain HTTP server; not yet listening.
    TestServer();
    // An HTTPS server presenting `identity` (certificate and key); not yet listening.
    explicit TestServer(const TestCertificate& identity);
    // The same sending `intermediates` after its certificate, in this order.
    TestServer(const TestCertificate& identity, const std::vector<TestCertificate>& intermediates);
    // An HTTPS server presenting the test authority's "localhost" certificate.
    static TestServer https(const TestCertificates& certificates);
    static TestServer https(const TestCertificate& identity);

    TestServer(TestServer&&) noexcept;
    TestServer& operator=(TestServer&&) noexcept;
    ~TestServer();  // stops

    // Starts listening on an ephemeral port of `host` ("127.0.0.1" or "::1")
    // and returns once connections are accepted. Throws std::runtime_error on failure.
    void start(const std::string& host = "127.0.0.1");
    // Stops accepting, cuts delays short, drops open connections and waits for
    // the server's threads. Idempotent.
    void stop();

    int port() const;
    bool isHTTPS() const;
    // "http://127.0.0.1:PORT" ("https://...", "[::1]" as the case may be), no trailing slash.
    std::string baseURL() const;
    // The same with another host name for this server, e.g. "localhost".
    std::string baseURL(std::string_view host) const;
    // baseURL() + pathAndQuery (which starts with '/').
    std::string url(std::string_view pathAndQuery) const;

    // Scripts an answer. `method` is "GET", "POST", ... or "*" for any; a HEAD
    // request without its own route gets the GET route's headers. `path` is
    // matched exactly against the path as sent, or as a prefix when it ends in
    // '*'. A later route for the same method and path replaces the earlier one;
    // the longest matching prefix wins. Routes may change while the server runs.
    // Unknown paths get 404 with an empty body.
    void route(const std::string& method, const std::string& path, Response response);
    // A handler (anything callable as a Handler). A template so that a braced
    // Response such as {.body = "x"} never tries to become a Handler, which
    // clang 14 attempts for a single designated member.
    template <typename F>
        requires std::is_invocable_r_v<Response, F&, const Request&>
    void route(const std::string& method, const std::string& path, F handler) {
        routeHandler(method, path, Handler(std::move(handler)));
    }
    // Any method on `from` answers `status` with Location: `to` (as given,
    // relative or absolute).
    void redirect(const std::string& from, const std::string& to, int status = 302);
    void clearRoutes();

    // The log, in order of arrival. A request is logged when its handling
    // begins, before any delay.
    std::vector<Request> requests() const;
    std::optional<Request> lastRequest() const;
    std::size_t requestCount() const;
    std::size_t requestCount(std::string_view path) const;
    // Waits until at least n requests are in the log; false if the time-out passed first.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    void clearLog();

    // Drops every open connection to the server (clients see them close); the
    // server keeps listening.
    void closeConnections();

private:
    void routeHandler(const std::string& method, const std::string& path, Handler handler);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testsupport

// Starting a development server's listener: bind, then run the accepting
// loop on a thread of its own and wait until it accepts; TLS listeners made
// from PEM texts; the pair of a plain and a TLS listener serving one handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}

namespace devserver {

// Where a multipart form's "Content-Type" waits while its body is read raw
// (prepareServer).
inline constexpr const char* kFormContentTypeHeader = "X-Devserver-Form-Content-Type";

// The settings the development listeners share: a client that hangs up does
// not end the process (SIGPIPE is ignored); one request per connection, so no
// idle connection holds a worker or delays stop(); no send delay. httplib
// takes a multipart body apart by itself, refusing a form whose close
// delimiter ends the body without a line break, and keeps no copy of the
// bytes: before it reads the body, the form's Content-Type moves to
// kFormContentTypeHeader, so the body arrives whole in req.body.
void prepareServer(httplib::Server& server);

// Binds the server to host:port (0: an ephemeral port). The bound port, or 0
// with the reason in *error.
int bindServer(httplib::Server& server, const std::string& host, int port, std::string* error);

// Runs the bound server's accepting loop on `thread` (which sets
// `listenEnded` when the loop returns) and waits, at most 10 s, until it
// runs. False when it did not start; the caller then stops the server.
bool runAcceptingLoop(httplib::Server& server, std::thread& thread, std::atomic<bool>& listenEnded);

// A TLS listener presenting the certificate (and any chain after it, PEM)
// with the key; nullptr with the reason in `error` when they cannot be read
// or don't fit.
std::unique_ptr<httplib::SSLServer> makeTLSServer(const std::string& certificatePEM, const std::string& keyPEM,
                                                  std::string& error);

// Closes the request's connection from a handler, so that the client sees
// it end without a byte of reply (whatever the handler then answers goes
// nowhere). False when the connection was not found.
bool shutDownConnection(const httplib::Request& request);

// What a route of a development server answers.
struct HTTPReply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};
// The content types the development servers answer with.
inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";
inline constexpr const char* kHTMLContentType = "text/html; charset=utf-8";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";
// A 404 HTML page.
HTTPReply notFoundReply();
// Sends the reply with "Cache-Control: no-store", so that a client asks
// again every time.
void sendReply(httplib::Response& res, HTTPReply reply);

// "host:port", an IPv6 host in brackets ("[::1]:8080").
std::string hostPortText(const std::string& host, int port);

// A server's listener of plain HTTP and, when it is given a certificate and
// key, a second one of HTTPS on its own port, both answering every GET and
// POST with one handler (told which listener the request came through). It
// runs once: listen() after a stop() fails. Not thread-safe itself: start and
// stop it from one thread; the handler runs on the listeners' threads.
class HTTPListeners {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&, bool https)>;

    HTTPListeners();
    ~HTTPListeners();  // ends
    HTTPListeners(const HTTPListeners&) = delete;
    HTTPListeners& operator=(const HTTPListeners&) = delete;

    // Makes the HTTPS listener from the certificate (and any chain after it)
    // and key, PEM, when either is not empty; both empty: plain HTTP only.
    // False with the reason in `error` when they cannot be read or don't fit.
    bool makeTLS(const std::string& certificatePEM, const std::string& keyPEM, std::string& error);
    // Listens on host:port (0: an ephemeral port) and, with TLS made, on
    // host:httpsPort; returns once both accept. False with the reason in
    // `error` when a port cannot be bound or a loop did not start (the caller
    // then ends the listeners) or when they listened before.
    bool listen(const std::string& host, int port, int httpsPort, Handler handler, std::string& error);
    // Whether listen() was called.
    bool started() const { return started_; }
    // Stops accepting and waits for the requests under way. True the first
    // time after listen(), false when there was nothing to end.
    bool end();

    int port() const { return plain_.port; }
    int httpsPort() const { return secure_.port; }  // 0 without the HTTPS listener
    // hostPortText() of either listener.
    std::string hostPort(bool https = false) const;
    // "http://" + hostPort() + pathAndQuery, or "https://" + hostPort(true) + ...
    std::string url(bool https, std::string_view pathAndQuery) const;

private:
    // One listener and its accepting thread.
    struct Listener {
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
        std::atomic<bool> listenEnded{false};
        int port = 0;
    };
    bool listenOn(Listener& listener, int port, bool https, std::string& error);
    static void end(Listener& listener);

    Listener plain_;
    Listener secure_;
    Handler handler_;
    std::string host_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace devserver

#include "tests/support/TestServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tests/support/TestCertificates.h"

namespace testsupport {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lenient: a '%' not followed by two hex digits stays as it is.
std::string decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Where a multipart form's content type waits while its body is read raw.
constexpr const char* kSetAsideContentType = "X-TestServer-Form-Content-Type";

// The parts of a multipart/form-data body, read leniently: the close
// delimiter may end the body without a line break (which the library's own
// reader refuses). False when the body is not such a form.
bool takeMultipartApart(const std::string& contentType, const std::string& body, httplib::MultipartFormDataMap& parts) {
    const size_t at = contentType.find("boundary=");
    if (contentType.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return false;
    std::string boundary = contentType.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    size_t pos = body.find(delimiter);
    if (boundary.empty() || pos == std::string::npos) return false;
    auto quoted = [](const std::string& headers, const std::string& key) {
        const size_t start = headers.find(key);
        if (start == std::string::npos) return std::string();
        const size_t end = headers.find('"', start + key.size());
        return headers.substr(start + key.size(), end == std::string::npos ? std::string::npos : end - start - key.size());
    };
    while (true) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) return true;
        if (body.compare(pos, 2, "\r\n") != 0) return false;
        const size_t headersEnd = body.find("\r\n\r\n", pos + 2);
        if (headersEnd == std::string::npos) return false;
        const std::string headers = body.substr(pos + 2, headersEnd - pos - 2);
        const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos) return false;
        httplib::MultipartFormData part;
        part.name = quoted(headers, " name=\"");
        part.filename = quoted(headers, " filename=\"");
        for (const auto& line : {std::string("Content-Type: "), std::string("content-type: ")}) {
            if (const size_t type = headers.find(line); type != std::string::npos)
                part.content_type = headers.substr(type + line.size(), headers.find("\r\n", type) - type - line.size());
        }
        part.content = body.substr(headersEnd + 4, next - headersEnd - 4);
        parts.emplace(part.name, std::move(part));
        pos = next + 2;
    }
}

TestServer::Headers parseQuery(std::string_view query) {
    TestServer::Headers items;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            items.emplace_back(decodeQueryPart(item), std::string());
        } else {
            items.emplace_back(decodeQueryPart(item.substr(0, eq)), decodeQueryPart(item.substr(eq + 1)));
        }
    }
    return items;
}

std::string gzipEncode(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("gzip encoding failed");
    return out;
}

// The inode of the TCP connection between localPort and remotePort of the
// loopback interface, from the kernel's connection tables.
unsigned long connectionInode(int localPort, int remotePort) {
    auto port = [](const std::string& address) {
        size_t colon = address.rfind(':');
        return colon == std::string::npos ? -1
                                          : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (fields && inode != 0 && port(local) == localPort && port(remote) == remotePort) return inode;
        }
    }
    return 0;
}

// This process's descriptor for the socket with that inode, or -1. Only the
// descriptors' names are read: the others belong to other threads.
int descriptorOfSocket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError) == wanted && !linkError) {
            return std::atoi(entry.path().filename().c_str());
        }
    }
    return -1;
}

// What the post-routing step must undo of the library's defaults for the
// response being written by this thread.
struct HeaderFixes {
    bool omitContentType = false;
    bool omitContentLength = false;
    bool closing = false;  // the connection ends with this response
};
thread_local HeaderFixes pendingFixes;
// A multipart body that was taken apart, for the log entry of the request
// that this connection's thread is handling.
thread_local std::string takenApartBody;

bool isFramingHeader(const std::string& name) {
    return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding");
}

// Headers the library adds to requests for its own handlers.
bool isLibraryHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// One request, read from memory; what is written back is dropped.
class RequestInMemory final : public httplib::Stream {
public:
    explicit RequestInMemory(std::string request) : request_(std::move(request)) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, request_.size() - read_);
        std::memcpy(ptr, request_.data() + read_, n);
        read_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string request_;
    size_t read_ = 0;
};

// The library keeps what it reads requests with in function-local statics
// (the methods it knows, the Range header's patterns, the matchers' tables),
// made by the first request that needs them. A request on another connection
// thread finds them made through the compiled library's own inline check,
// which the thread sanitizer cannot see (the library is not instrumented) and
// reports the later reads as races with the making. So the first server to
// start reads one such request in memory, on the starting thread, before any
// of its threads exists: starting a thread orders what was made before it.
class LibraryStatics final : public httplib::Server {
public:
    static void make() {
        static const bool made = [] {
            LibraryStatics server;
            server.Get(".*", [](const httplib::Request&, httplib::Response&) {});
            RequestInMemory request("GET /statics HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1, 4-\r\n\r\n");
            bool closed = false;
            return server.process_request(request, true, closed, nullptr);
        }();
        static_cast<void>(made);
    }
};

// One thread per connection, so that idle kept-alive connections never hold
// up new ones; shutdown() waits for all of them. `finished` runs on each
// connection's thread after the library has closed the connection.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(std::function<void()> finished) : finished_(std::move(finished)) {}

    void enqueue(std::function<void()> task) override {
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->running;
        }
        std::thread([shared = shared_, finished = finished_, task = std::move(task)] {
            task();
            finished();
            std::lock_guard lock(shared->mutex);
            if (--shared->running == 0) shared->idle.notify_all();
        }).detach();
    }

    void shutdown() override {
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [&] { return shared_->running == 0; });
    }

private:
    // Outlives the queue while the last thread finishes.
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        size_t running = 0;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::function<void()> finished_;
};

}  // namespace

// --- Request -----------------------------------------------------------------

std::string TestServer::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

bool TestServer::Request::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
}

std::vector<std::string> TestServer::Request::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) values.push_back(value);
    }
    return values;
}

std::string TestServer::Request::queryValue(std::string_view name) const {
    for (const auto& [key, value] : queryItems) {
        if (key == name) return value;
    }
    return {};
}

// --- State -------------------------------------------------------------------

struct TestServer::State {
    // A scripted response with its body encoded once, shared by every answer.
    struct Prepared {
        Response script;  // without its body
        std::shared_ptr<const std::string> body;
    };
    struct Route {
        std::string method, path;
        std::shared_ptr<const Prepared> prepared;  // either this
        Handler handler;                           // or this
    };

    std::unique_ptr<httplib::Server> server;
    bool https = false;
    std::string host;
    int port = 0;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    bool started = false;
    bool stopped = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // log grew, or stopping
    std::vector<Route> routes;
    std::vector<Request> log;
    bool stopping = false;

    std::mutex connectionsMutex;
    std::map<std::thread::id, int> connections;  // see connectionOfThisThread()

    explicit State(std::unique_ptr<httplib::Server> s, bool isHTTPS) : server(std::move(s)), https(isHTTPS) {
        // A client that hangs up must not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        server->new_task_queue = [this] { return new ThreadPerConnection([this] { forgetConnection(); }); };
        server->set_tcp_nodelay(true);
        server->set_keep_alive_max_count(1000);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server->Get(".*", handler);
        server->Post(".*", handler);
        // Multipart forms of POSTs are read raw and taken apart by
        // takeMultipartApart: the library's own reader refuses a body whose
        // close delimiter ends it without a line break. Their content type
        // is set aside before the library looks at it and put back here.
        server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            auto& request = const_cast<httplib::Request&>(req);
            const std::string type = request.get_header_value("Content-Type");
            if (request.method == "POST" && type.rfind("multipart/form-data", 0) == 0) {
                request.headers.erase("Content-Type");
                request.headers.emplace(kSetAsideContentType, type);
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            auto& request = const_cast<httplib::Request&>(req);
            const bool whole = reader([&](const char* data, size_t length) {
                request.body.append(data, length);
                return true;
            });
            // A body cut short (the client gave up or the connection dropped)
            // is no request: it is neither recorded nor answered by a route.
            // (A decoded Content-Encoding changes the length.)
            const std::string declared = request.get_header_value("Content-Length");
            const bool encoded = request.has_header("Content-Encoding");
            if (!whole || (!encoded && !declared.empty() && request.body.size() != std::stoull(declared))) {
                res.status = 400;
                return;
            }
            if (request.has_header(kSetAsideContentType)) {
                const std::string type = request.get_header_value(kSetAsideContentType);
                request.headers.erase(kSetAsideContentType);
                request.headers.emplace("Content-Type", type);
                if (takeMultipartApart(type, request.body, request.files)) {
                    takenApartBody = std::move(request.body);
                    request.body.clear();
                }
            }
            handle(req, res);
        });
        server->Put(".*", handler);
        server->Patch(".*", handler);
        server->Delete(".*", handler);
        server->Options(".*", handler);
        server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
            HeaderFixes fixes = std::exchange(pendingFixes, HeaderFixes{});
            if (fixes.omitContentType) res.headers.erase("Content-Type");
            if (fixes.omitContentLength) res.headers.erase("Content-Length");
            if (fixes.closing) {
                res.headers.erase("Keep-Alive");
                if (!res.has_header("Connection")) res.set_header("Connection", "close");
            }
        });
    }

    static std::shared_ptr<const Prepared> prepare(Response response) {
        auto prepared = std::make_shared<Prepared>();
        std::string body = std::move(response.body);
        response.body.clear();
        if (response.gzip) body = gzipEncode(body);
        prepared->body = std::make_shared<const std::string>(std::move(body));
        prepared->script = std::move(response);
        return prepared;
    }

    // Waits for `seconds` unless the server stops first; true if it has stopped.
    bool pause(double seconds) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping; });
    }

    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void add(Route route) {
        std::lock_guard lock(mutex);
        std::erase_if(routes, [&](const Route& r) { return r.method == route.method && r.path == route.path; });
        routes.push_back(std::move(route));
    }

    // The best route for a request: an exact path before a prefix, a longer
    // prefix before a shorter one, the request's own method before GET (for
    // HEAD) before "*"; the later of equals.
    std::optional<Route> find(const std::string& method, const std::string& path) const {
        std::lock_guard lock(mutex);
        const Route* best = nullptr;
        std::tuple<bool, size_t, int> bestScore{};
        for (const Route& r : routes) {
            int methodRank = r.method == method                        ? 3
                             : (method == "HEAD" && r.method == "GET") ? 2
                             : r.method == "*"                         ? 1
                                                                       : 0;
            if (methodRank == 0) continue;
            bool exact = r.path == path;
            bool prefix = !r.path.empty() && r.path.back() == '*' &&
                          path.compare(0, r.path.size() - 1, r.path, 0, r.path.size() - 1) == 0;
            if (!exact && !prefix) continue;
            std::tuple<bool, size_t, int> score{exact, exact ? 0 : r.path.size(), methodRank};
            if (!best || score >= bestScore) {
                best = &r;
                bestScore = score;
            }
        }
        if (!best) return std::nullopt;
        return *best;
    }

    Request record(const httplib::Request& req) {
        Request entry;
        entry.method = req.method;
        entry.target = req.target;
        size_t question = req.target.find('?');
        entry.path = req.target.substr(0, question);
        if (question != std::string::npos) {
            entry.query = req.target.substr(question + 1);
            entry.queryItems = parseQuery(entry.query);
        }
        for (const auto& [name, value] : req.headers) {
            if (!isLibraryHeader(name)) entry.headers.emplace_back(name, value);
        }
        entry.body = req.body;
        entry.multipartBody = std::exchange(takenApartBody, std::string());
        for (const auto& [name, part] : req.files)
            entry.formParts.push_back({part.name, part.filename, part.content_type, part.content});
        entry.remoteAddress = req.remote_addr;
        entry.remotePort = req.remote_port;
        {
            std::lock_guard lock(mutex);
            log.push_back(entry);
        }
        changed.notify_all();
        return entry;
    }

    // Each connection has a thread of its own; this thread's connection, as a
    // duplicate descriptor of ours, so that it can be shut down from any
    // thread until the connection's thread ends. -1 if it cannot be found.
    int connectionOfThisThread(const httplib::Request& req) {
        {
            std::lock_guard lock(connectionsMutex);
            auto found = connections.find(std::this_thread::get_id());
            if (found != connections.end()) return found->second;
        }
        int fd = req.ssl ? SSL_get_fd(req.ssl) : descriptorOfSocket(connectionInode(port, req.remote_port));
        int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            std::lock_guard lock(connectionsMutex);
            connections[std::this_thread::get_id()] = copy;
        }
        return copy;
    }

    void forgetConnection() {
        std::lock_guard lock(connectionsMutex);
        auto found = connections.find(std::this_thread::get_id());
        if (found == connections.end()) return;
        ::close(found->second);
        connections.erase(found);
    }

    void closeConnections() {
        std::lock_guard lock(connectionsMutex);
        for (const auto& [thread, fd] : connections) ::shutdown(fd, SHUT_RDWR);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        int connection = connectionOfThisThread(req);
        Request entry = record(req);

        // The scripted body goes out untouched: no compression because the
        // client accepts it, no slicing because it asked for a range. The
        // request object is the library's own non-const one.
        auto& mutableRequest = const_cast<httplib::Request&>(req);
        mutableRequest.headers.erase("Accept-Encoding");
        mutableRequest.ranges.clear();

        std::shared_ptr<const Prepared> prepared;
        if (std::optional<Route> route = find(entry.method, entry.path)) {
            prepared = route->handler ? prepare(route->handler(entry)) : route->prepared;
        } else {
            prepared = prepare(Response{.status = 404});
        }
        const Response& script = prepared->script;

        // A stopped server answers nothing, not even on a connection kept from before.
        bool stopped = pause(script.delay);
        if (script.closeWithoutAnswer || stopped) {
            // Not a byte of answer: what the library writes next goes nowhere,
            // and it closes the connection.
            ::shutdown(connection, SHUT_RDWR);
            res.status = 500;
            return;
        }
        respond(*prepared, req, res);
    }

    // `req` outlives the writing of the response.
    void respond(const Prepared& prepared, const httplib::Request& req, httplib::Response& res) {
        const Response& script = prepared.script;
        std::shared_ptr<const std::string> body = prepared.body;
        const size_t limit = std::min(body->size(), script.closeAfterBodyBytes.value_or(body->size()));
        const bool truncated = script.closeAfterBodyBytes.has_value();

        res.status = script.status;
        switch (script.framing) {
            case Framing::contentLength:
                if (!body->empty()) {
                    res.set_content_provider(
                        body->size(), "",
                        [body, limit, truncated](size_t offset, size_t length, httplib::DataSink& sink) {
                            if (offset >= limit) return !truncated;
                            size_t n = std::min(length, limit - offset);
                            return sink.write(body->data() + offset, n);
                        });
                }
                break;
            case Framing::chunked:
            case Framing::untilClose: {
                const bool untilClose = script.framing == Framing::untilClose;
                auto provider = [this, &req, body, limit, truncated, untilClose,
                                 chunk = std::max<size_t>(script.chunkSize, 1),
                                 delay = script.chunkDelay](size_t, httplib::DataSink& sink) {
                    for (size_t offset = 0; offset < limit; offset += chunk) {
                        if (offset > 0 && pause(delay)) return false;
                        if (!sink.write(body->data() + offset, std::min(chunk, limit - offset))) return false;
                    }
                    if (truncated || isStopping()) return false;
                    if (untilClose) {
                        // The end of the connection is the end of the body. Failing
                        // the write makes the library close without more ado.
                        if (req.ssl) SSL_shutdown(const_cast<SSL*>(req.ssl));
                        return false;
                    }
                    sink.done();
                    return true;
                };
                if (script.framing == Framing::chunked) {
                    res.set_chunked_content_provider("", provider);
                } else {
                    res.set_content_provider("", provider);
                }
                break;
            }
        }

        res.headers.erase("Content-Type");
        bool hasContentType = false;
        for (const auto& [name, value] : script.headers) {
            if (isFramingHeader(name)) continue;
            hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
            res.headers.emplace(name, value);
        }
        if (script.gzip) res.headers.emplace("Content-Encoding", "gzip");
        pendingFixes = {.omitContentType = !hasContentType,
                        .omitContentLength = body->empty() && (script.status == 204 || script.status == 304),
                        .closing = script.framing == Framing::untilClose};
    }
};

// --- TestServer --------------------------------------------------------------

TestServer::TestServer() : state_(std::make_unique<State>(std::make_unique<httplib::Server>(), false)) {}

TestServer::TestServer(const TestCertificate& identity) : TestServer(identity, {}) {}

TestServer::TestServer(const TestCertificate& identity, const std::vector<TestCertificate>& intermediates) {
    auto fail = [](const char* what) { throw std::runtime_error(std::string("TestServer: ") + what); };
    BIO* certBIO = BIO_new_mem_buf(identity.certificatePEM.data(), static_cast<int>(identity.certificatePEM.size()));
    X509* cert = certBIO ? PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certBIO);
    BIO* keyBIO = BIO_new_mem_buf(identity.keyPEM.data(), static_cast<int>(identity.keyPEM.size()));
    EVP_PKEY* key = keyBIO ? PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBIO);
    std::unique_ptr<httplib::SSLServer> server;
    if (cert && key) server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's context holds its own references.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server) fail("unreadable certificate or key");
    if (!server->is_valid()) fail("the certificate does not fit the key");
    for (const TestCertificate& intermediate : intermediates) {
        const std::string& pem = intermediate.certificatePEM;
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* chained = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        // The context takes a reference of its own.
        bool added = chained && SSL_CTX_add1_chain_cert(server->ssl_context(), chained) == 1;
        X509_free(chained);
        if (!added) fail("unreadable intermediate certificate");
    }
    state_ = std::make_unique<State>(std::move(server), true);
}

TestServer TestServer::https(const TestCertificates& certificates) { return TestServer(certificates.server); }
TestServer TestServer::https(const TestCertificate& identity) { return TestServer(identity); }

TestServer::TestServer(TestServer&&) noexcept = default;

TestServer& TestServer::operator=(TestServer&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

TestServer::~TestServer() { stop(); }

void TestServer::start(const std::string& host) {
    State& s = *state_;
    if (s.started) throw std::runtime_error("TestServer: already started");
    LibraryStatics::make();
    s.host = host;
    s.port = s.server->bind_to_any_port(host);
    if (s.port <= 0) throw std::runtime_error("TestServer: cannot listen on " + host);
    s.started = true;
    s.thread = std::thread([&s] {
        s.server->listen_after_bind();
        s.listenEnded = true;
    });
    // The socket already takes connections; wait until the accepting loop
    // runs so that stop() can end it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.server->is_running() && !s.listenEnded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!s.server->is_running()) {
        stop();
        throw std::runtime_error("TestServer: the server did not start");
    }
}

void TestServer::stop() {
    if (!state_ || !state_->started || state_->stopped) return;
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    s.server->stop();
    // Workers waiting on idle keep-alive connections would otherwise sit out
    // their time-out.
    closeConnections();
    if (s.thread.joinable()) s.thread.join();
    s.stopped = true;
}

int TestServer::port() const { return state_->port; }
bool TestServer::isHTTPS() const { return state_->https; }

std::string TestServer::baseURL() const {
    std::string host = state_->host.find(':') != std::string::npos ? "[" + state_->host + "]" : state_->host;
    return baseURL(host);
}

std::string TestServer::baseURL(std::string_view host) const {
    return std::string(state_->https ? "https://" : "http://") + std::string(host) + ":" + std::to_string(state_->port);
}

std::string TestServer::url(std::string_view pathAndQuery) const { return baseURL() + std::string(pathAndQuery); }

void TestServer::route(const std::string& method, const std::string& path, Response response) {
    state_->add({.method = method, .path = path, .prepared = State::prepare(std::move(response)), .handler = {}});
}

void TestServer::routeHandler(const std::string& method, const std::string& path, Handler handler) {
    state_->add({.method = method, .path = path, .prepared = nullptr, .handler = std::move(handler)});
}

void TestServer::redirect(const std::string& from, const std::string& to, int status) {
    route("*", from, Response{.status = status, .headers = {{"Location", to}}});
}

void TestServer::clearRoutes() {
    std::lock_guard lock(state_->mutex);
    state_->routes.clear();
}

std::vector<TestServer::Request> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::optional<TestServer::Request> TestServer::lastRequest() const {
    std::lock_guard lock(state_->mutex);
    if (state_->log.empty()) return std::nullopt;
    return state_->log.back();
}

std::size_t TestServer::requestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->log.size();
}

std::size_t TestServer::requestCount(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->log.begin(), state_->log.end(), [&](const Request& r) { return r.path == path; }));
}

bool TestServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

void TestServer::clearLog() {
    std::lock_guard lock(state_->mutex);
    state_->log.clear();
}

void TestServer::closeConnections() { state_->closeConnections(); }

}  // namespace testsupport

#include "tools/devserver/Listening.h"

#include <dirent.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/core/Text.h"

namespace devserver {

void prepareServer(httplib::Server& server) {
    std::signal(SIGPIPE, SIG_IGN);
    server.set_keep_alive_max_count(1);
    server.set_tcp_nodelay(true);
    // The request is httplib's own non-const object, handed here as const.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const std::string type = req.get_header_value("Content-Type");
        if (platform::lowercase(type).starts_with("multipart/form-data")) {
            auto& request = const_cast<httplib::Request&>(req);
            request.headers.erase("Content-Type");
            request.headers.emplace(kFormContentTypeHeader, type);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

int bindServer(httplib::Server& server, const std::string& host, int port, std::string* error) {
    // The library's own options share the port with any other listener that
    // asks the same (SO_REUSEPORT): a second server would bind the port that
    // a first one serves and never see a request. SO_REUSEADDR alone lets a
    // restart bind while the last run's connections wait out their close,
    // and refuses a port that another socket listens on.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The library answers only whether it bound; what the system said is
    // left in errno.
    errno = 0;
    const int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port) ? port : -1;
    if (bound > 0) return bound;
    const int reason = errno;
    *error = "cannot listen on " + (port == 0 ? host : hostPortText(host, port));
    if (reason == EADDRINUSE) *error += ": the port is already in use";
    else if (reason != 0) *error += std::string(": ") + std::strerror(reason);
    return 0;
}

namespace {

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
// made by the first request that needs them. A request on another of the
// server's threads finds them made through the compiled library's own inline
// check, which the thread sanitizer cannot see (the library is not
// instrumented) and reports the later reads as races with the making. So the
// first server to start reads one such request in memory, on the starting
// thread, before any of its threads exists: starting a thread orders what was
// made before it. (The tests' own server does the same; the layers keep the
// two apart.)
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

}  // namespace

bool runAcceptingLoop(httplib::Server& server, std::thread& thread, std::atomic<bool>& listenEnded) {
    LibraryStatics::make();
    thread = std::thread([&server, &listenEnded] {
        server.listen_after_bind();
        listenEnded = true;
    });
    // The socket already takes connections; wait until the accepting loop
    // runs, so that stopping can end it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && !listenEnded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.is_running();
}

std::unique_ptr<httplib::SSLServer> makeTLSServer(const std::string& certificatePEM, const std::string& keyPEM,
                                               std::string& error) {
    BIO* certBIO = BIO_new_mem_buf(certificatePEM.data(), int(certificatePEM.size()));
    X509* cert = certBIO ? PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr) : nullptr;
    std::vector<X509*> chain;
    while (cert && certBIO) {
        X509* next = PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr);
        if (!next) break;
        chain.push_back(next);
    }
    BIO_free(certBIO);
    BIO* keyBIO = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
    EVP_PKEY* key = keyBIO ? PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBIO);
    std::unique_ptr<httplib::SSLServer> server;
    if (cert && key) server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's context holds references of its own.
    X509_free(cert);
    EVP_PKEY_free(key);
    bool chained = true;
    if (server && server->is_valid()) {
        for (X509* c : chain) chained = chained && SSL_CTX_add1_chain_cert(server->ssl_context(), c) == 1;
    }
    for (X509* c : chain) X509_free(c);
    if (!server) {
        error = "unreadable certificate or key";
    } else if (!server->is_valid()) {
        error = "the certificate does not fit the key";
        server.reset();
    } else if (!chained) {
        error = "unreadable chain certificate";
        server.reset();
    }
    // What OpenSSL queued about the reads above is not ours to report later.
    ERR_clear_error();
    return server;
}

namespace {

// The port of an address of the kernel's socket tables ("0100007F:1F90").
long tablePort(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    char* end = nullptr;
    const long port = std::strtol(address.c_str() + colon + 1, &end, 16);
    return *end == '\0' ? port : -1;
}

// The inode of the open TCP socket with this local port and this peer's
// port, from the kernel's socket tables (IPv4, then IPv6); 0 when there is
// none. Sockets that are only waiting out their close have inode 0.
unsigned long socketInode(int localPort, int peerPort) {
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the headings
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (!fields) continue;
            if (inode != 0 && tablePort(local) == localPort && tablePort(peer) == peerPort) return inode;
        }
    }
    return 0;
}

}  // namespace

// httplib hands a handler no socket. The request's connection is the socket
// whose own port is the request's local port and whose peer's port is the
// request's remote port (a client socket in this process has them the other
// way round): the kernel's socket tables give its inode, and the process's
// descriptor links name it. Only that descriptor, which the handler's own
// thread serves, is touched; another thread may close its descriptors
// meanwhile. Shutting it down makes httplib's reply fail to go out, so the
// client sees the connection end with nothing received.
bool shutDownConnection(const httplib::Request& request) {
    const unsigned long inode = socketInode(request.local_port, request.remote_port);
    if (inode == 0) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*entry->d_name == '\0' || *end != '\0') continue;
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        if (length <= 0 || std::string_view(target, size_t(length)) != wanted) continue;
        found = shutdown(int(fd), SHUT_RDWR) == 0;
        break;
    }
    closedir(fds);
    return found;
}

HTTPReply notFoundReply() {
    return HTTPReply{404, "text/html; charset=utf-8",
                     "<!DOCTYPE html><html><head><title>Not Found</title></head><body><p>Not Found</p></body></html>\n"};
}

void sendReply(httplib::Response& res, HTTPReply reply) {
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(reply.body), reply.contentType.c_str());
}

std::string hostPortText(const std::string& host, int port) {
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

HTTPListeners::HTTPListeners() = default;

HTTPListeners::~HTTPListeners() { end(); }

bool HTTPListeners::makeTLS(const std::string& certificatePEM, const std::string& keyPEM, std::string& error) {
    if (certificatePEM.empty() && keyPEM.empty()) return true;
    secure_.server = makeTLSServer(certificatePEM, keyPEM, error);
    return secure_.server != nullptr;
}

bool HTTPListeners::listen(const std::string& host, int port, int httpsPort, Handler handler, std::string& error) {
    if (started_) {
        error = "the server already ran";
        return false;
    }
    host_ = host;
    handler_ = std::move(handler);
    started_ = true;
    plain_.server = std::make_unique<httplib::Server>();
    return listenOn(plain_, port, false, error) && (!secure_.server || listenOn(secure_, httpsPort, true, error));
}

bool HTTPListeners::listenOn(Listener& listener, int port, bool https, std::string& error) {
    httplib::Server& server = *listener.server;
    prepareServer(server);
    auto handler = [this, https](const httplib::Request& req, httplib::Response& res) { handler_(req, res, https); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    listener.port = bindServer(server, host_, port, &error);
    if (listener.port <= 0) return false;
    if (!runAcceptingLoop(server, listener.thread, listener.listenEnded)) {
        error = "the server did not start";
        return false;
    }
    return true;
}

bool HTTPListeners::end() {
    if (!started_ || ended_) return false;
    end(plain_);
    end(secure_);
    ended_ = true;
    return true;
}

void HTTPListeners::end(Listener& listener) {
    if (!listener.server) return;
    listener.server->stop();
    if (listener.thread.joinable()) listener.thread.join();
}

std::string HTTPListeners::hostPort(bool https) const { return hostPortText(host_, https ? secure_.port : plain_.port); }

std::string HTTPListeners::url(bool https, std::string_view pathAndQuery) const {
    return (https ? "https://" : "http://") + hostPort(https) + std::string(pathAndQuery);
}

}  // namespace devserver

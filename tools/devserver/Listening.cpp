#include "tools/devserver/Listening.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <csignal>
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
    if (port == 0) {
        const int bound = server.bind_to_any_port(host);
        if (bound > 0) return bound;
        *error = "cannot listen on " + host;
        return 0;
    }
    if (server.bind_to_port(host, port)) return port;
    *error = "cannot listen on " + host + ":" + std::to_string(port);
    return 0;
}

bool runAcceptingLoop(httplib::Server& server, std::thread& thread, std::atomic<bool>& listenEnded) {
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

}  // namespace devserver

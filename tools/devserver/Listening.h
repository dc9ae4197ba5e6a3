// Starting a development server's listener: bind, then run the accepting
// loop on a thread of its own and wait until it accepts; TLS listeners made
// from PEM texts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
class SSLServer;
}

namespace devserver {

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

}  // namespace devserver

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

}  // namespace devserver

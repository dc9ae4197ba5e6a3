#include "tools/devserver/Listening.h"

#include <httplib.h>

#include <chrono>

namespace devserver {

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

}  // namespace devserver

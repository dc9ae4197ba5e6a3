// The Finch server's quick-authorisation endpoint (kFinchQuickAuthorizePath):
// its script, under a lock of its own, and its answer to one request, as
// FinchServer::QuickAuthScript describes it. Thread-safe.
#pragma once

#include <mutex>

#include "tools/devserver/FinchServer.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

class FinchQuickAuthRoute {
public:
    FinchServer::QuickAuthScript script() const;
    void setScript(FinchServer::QuickAuthScript script);

    // Answers the request (`request` is how the server logged `req`), or
    // drops its connection.
    void answer(const httplib::Request& req, const FinchServer::Request& request, httplib::Response& res) const;

private:
    mutable std::mutex mutex_;
    FinchServer::QuickAuthScript script_;
};

}  // namespace devserver

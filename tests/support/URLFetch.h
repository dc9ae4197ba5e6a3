// One synchronous request through the platform's URL loading, for tests that
// read a loopback server's answers as a client sees them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

struct Fetched {
    bool ok = false;  // a response arrived (of any status)
    int64_t status = 0;
    std::string contentType;
    std::string body;
};

// Sends the request (no cache, 10 s time-out) with the header fields and,
// when given, the body, and waits for the answer. A URL that does not parse
// fails the current test.
Fetched fetch(const std::string& url, const std::string& method = "GET", std::optional<std::string> body = {},
              const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport

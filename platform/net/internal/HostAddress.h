// Telling an IP address from a host name; used by the cookie store and the
// server trust checks only.
#pragma once

#include <arpa/inet.h>

#include <string>

namespace platform::detail {

// Whether the host is an IPv4 or IPv6 address (without brackets) rather than
// a name.
inline bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace platform::detail

// Where the Finch SDK's servers are. Every host the SDK talks to on its own
// (not an address a caller hands in) is a value of the main bundle's
// Info.plist, one key per host, holding "host" or "host:port". Without the
// key, or with an empty value, a loopback default is used: the SDK never
// reaches further than the machine unless the app's bundle says so.
//
// Read on every use (no cache), so a test can change the bundle between
// calls. Any thread.
#pragma once

#include <string>

namespace finch {

// The default of every host key.
inline constexpr const char* kFinchDefaultHost = "127.0.0.1:8086";

// The host keys. Each names one server role; several may point at one server.
// The Finch web domain: the host of the Finch web pages, for which guest
// requests put their "SUB" cookie into the shared cookie store (and from
// which it is removed again).
inline constexpr const char* kFinchWebHostInfoKey = "FinchWebHost";

// Every host key above, for an installer that points them all at one server.
// A key added above belongs here too.
inline constexpr const char* kFinchHostInfoKeys[] = {
    kFinchWebHostInfoKey,
};

// The value of `infoKey` in the main bundle's Info.plist when it is a
// non-empty string, else kFinchDefaultHost.
std::string finchHost(const char* infoKey);
// The same without its port: the host name of "host:port", the address of
// "[v6]:port"; a value with more than one ":" (a bare IPv6 address) as it is.
std::string finchHostName(const char* infoKey);

}  // namespace finch

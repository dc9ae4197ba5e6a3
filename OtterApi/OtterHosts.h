// Where the Otter SDK's servers are. Every host the SDK talks to (the open
// platform's configuration, report, upload, share-page and open-API hosts,
// the online-status service) is a value of the main bundle's Info.plist, one
// key per host, holding "host" or "host:port". The scheme of each address
// stays the SDK's own (https where the SDK speaks TLS). Without the key, or
// with an empty value, a loopback default is used: the SDK never reaches
// further than the machine unless the app's bundle says so.
//
// Read on every use (no cache), so a test can change the bundle between
// calls. Any thread.
#pragma once

#include <string>

namespace otter {

// The default of every host key.
inline constexpr const char* kOtterDefaultHost = "127.0.0.1:8086";

// The host keys. Each names one server role; several may point at one server.
inline constexpr const char* kOtterOnlineStatusHostInfoKey = "OtterOnlineStatusHost";

// The value of `infoKey` in the main bundle's Info.plist when it is a
// non-empty string, else kOtterDefaultHost.
std::string otterHost(const char* infoKey);

}  // namespace otter

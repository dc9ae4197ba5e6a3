#include "analytics/TallyHosts.h"

#include <cstring>

#include "platform/files/Bundle.h"

namespace analytics {

namespace {

// The loopback default of a host key; the primary's for a key the SDK does
// not know.
const char* defaultHost(const char* infoKey) {
    if (infoKey && std::strcmp(infoKey, kTallyLogFallbackHostInfoKey) == 0) return kTallyDefaultLogFallbackHost;
    if (infoKey && std::strcmp(infoKey, kTallyShareHostInfoKey) == 0) return kTallyDefaultShareHost;
    return kTallyDefaultLogHost;
}

}  // namespace

std::string tallyHost(const char* infoKey) {
    if (!infoKey) return defaultHost(infoKey);
    return platform::Bundle::mainInfoHost(infoKey, defaultHost(infoKey));
}

}  // namespace analytics

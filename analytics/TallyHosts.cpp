/*
 * Resolves a host key to the main bundle's value, handing over the built-in default for when the
 * bundle has none.
 */
#include "analytics/TallyHosts.h"

#include <cstring>

#include "platform/files/Bundle.h"

namespace analytics {

namespace {

// The loopback default of a host key; the primary's for a key the SDK does
// not know.
const char* defaultHost(const char* infoKey) {
    static constexpr struct {
        const char* key;
        const char* host;
    } kDefaults[] = {
        {kTallyLogFallbackHostInfoKey, kTallyDefaultLogFallbackHost},
        {kTallyShareHostInfoKey, kTallyDefaultShareHost},
        {kTallyConfigHostInfoKey, kTallyDefaultConfigHost},
        {kTallyConfigFallbackHostInfoKey, kTallyDefaultConfigFallbackHost},
        {kTallyUpdateHostInfoKey, kTallyDefaultUpdateHost},
        {kTallyUpdateFallbackHostInfoKey, kTallyDefaultUpdateFallbackHost},
        {kTallyAdHostInfoKey, kTallyDefaultAdHost},
    };
    // Keys are compared by content, so any equal string matches. The primary log key has no row
    // and reaches the final return; a new key without a row would get that host too.
    if (infoKey)
        for (const auto& entry : kDefaults)
            if (std::strcmp(infoKey, entry.key) == 0) return entry.host;
    return kTallyDefaultLogHost;
}

}  // namespace

std::string tallyHost(const char* infoKey) {
    // A null key skips the bundle lookup.
    if (!infoKey) return defaultHost(infoKey);
    return platform::Bundle::mainInfoHost(infoKey, defaultHost(infoKey));
}

}  // namespace analytics

/*
 * Reads server hosts from the main bundle's Info.plist, falling back to the loopback default, with
 * or without the port.
 */
#include "OtterApi/OtterHosts.h"

#include "platform/core/URL.h"
#include "platform/files/Bundle.h"

namespace otter {

std::string otterHost(const char* infoKey) { return platform::Bundle::mainInfoHost(infoKey, kOtterDefaultHost); }

std::string otterHostName(const char* infoKey) { return platform::hostNameOfHost(otterHost(infoKey)); }

}  // namespace otter

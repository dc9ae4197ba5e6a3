/*
 * Looks up server hosts through the bundle reader, giving it one shared fallback for every key.
 */
#include "FinchSDK/FinchHosts.h"

#include "platform/core/URL.h"
#include "platform/files/Bundle.h"

namespace finch {

std::string finchHost(const char* infoKey) { return platform::Bundle::mainInfoHost(infoKey, kFinchDefaultHost); }

std::string finchHostName(const char* infoKey) { return platform::hostNameOfHost(finchHost(infoKey)); }

}  // namespace finch

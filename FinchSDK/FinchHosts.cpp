#include "FinchSDK/FinchHosts.h"

#include "platform/files/Bundle.h"

namespace finch {

std::string finchHost(const char* infoKey) {
    if (auto bundle = platform::Bundle::main()) {
        if (auto host = bundle->objectForInfoDictionaryKey(infoKey); host && host->isString()) {
            if (!host->asString()->empty()) return *host->asString();
        }
    }
    return kFinchDefaultHost;
}

std::string finchHostName(const char* infoKey) {
    std::string host = finchHost(infoKey);
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    if (const auto colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos)
        host.resize(colon);
    return host;
}

}  // namespace finch

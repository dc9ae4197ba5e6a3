#include "OtterApi/OtterHosts.h"

#include "platform/files/Bundle.h"

namespace otter {

std::string otterHost(const char* infoKey) {
    if (auto bundle = platform::Bundle::main()) {
        if (auto host = bundle->objectForInfoDictionaryKey(infoKey); host && host->isString()) {
            if (!host->asString()->empty()) return *host->asString();
        }
    }
    return kOtterDefaultHost;
}

}  // namespace otter

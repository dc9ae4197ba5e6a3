// (Placeholder bodies: the upload worker is being built.)
#include "analytics/internal/TLANWorker.h"

#include "platform/core/URL.h"

namespace analytics {

void TLANWorker::main() {}
bool TLANWorker::postDataWithFile(const std::string&) { return false; }
bool TLANWorker::postDataToServer(const std::string&, const std::string&) { return false; }
platform::URLRequest TLANWorker::setupRequest(const std::string& url) { return platform::URLRequest(platform::URL::create(url)); }

}  // namespace analytics

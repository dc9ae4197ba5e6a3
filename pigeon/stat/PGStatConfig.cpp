#include "pigeon/stat/PGStatConfig.h"

namespace pigeon {

std::shared_ptr<PGStatConfig> PGStatConfig::getInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<PGStatConfig>(std::make_shared<PGStatConfig>());
    return instance;
}

}  // namespace pigeon

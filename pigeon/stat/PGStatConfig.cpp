#include "pigeon/stat/PGStatConfig.h"

namespace pigeon {

std::shared_ptr<PGStatConfig> PGStatConfig::getInstance() {
    static const std::shared_ptr<PGStatConfig> instance = std::make_shared<PGStatConfig>();
    return instance;
}

}  // namespace pigeon

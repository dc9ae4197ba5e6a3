#include "pigeon/stat/PGStatConfig.h"

std::shared_ptr<PGStatConfig> PGStatConfig::getInstance() {
    static const std::shared_ptr<PGStatConfig> instance = std::make_shared<PGStatConfig>();
    return instance;
}

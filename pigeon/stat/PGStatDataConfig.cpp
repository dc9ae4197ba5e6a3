#include "pigeon/stat/PGStatDataConfig.h"

namespace pigeon {

bool PGStatDataConfig::decode(const std::optional<platform::Value::Dictionary>&) { return false; }
void PGStatDataConfig::encodeWithNoContent(platform::Value::Dictionary*) const {}
std::shared_ptr<PGStatDataConfigHolder> PGStatDataConfigHolder::initSingleton(const std::function<void()>&) {
    return nullptr;
}
std::shared_ptr<PGStatDataConfigHolder> PGStatDataConfigHolder::getInstance() { return nullptr; }
void PGStatDataConfigHolder::updateOnlineConfig(const std::optional<platform::Value::Dictionary>&) {}
void PGStatDataConfigHolder::updateConfig(const platform::Value::Dictionary&, uint32_t) {}
void PGStatDataConfigHolder::setConfig(const std::shared_ptr<PGStatDataConfig>&) {}
std::shared_ptr<PGStatDataConfig> PGStatDataConfigHolder::getConfig(uint32_t) const { return nullptr; }
std::optional<platform::Value> PGStatDataConfigHolder::getAppProperty(const std::string&) const { return std::nullopt; }
void PGStatDataConfigHolder::encode(platform::Value::Dictionary*) const {}
std::shared_ptr<PGStatDataConfig> PGStatDataConfigHolder::sdkCfg() const { return nullptr; }
std::shared_ptr<PGStatDataConfig> PGStatDataConfigHolder::appCfg() const { return nullptr; }
std::optional<platform::Value::Dictionary> PGStatDataConfigHolder::appProperties() const { return std::nullopt; }
PGStatDataConfigHolder::PGStatDataConfigHolder() = default;
void PGStatDataConfigHolder::initWithBlock(const std::function<void()>&) {}

}  // namespace pigeon

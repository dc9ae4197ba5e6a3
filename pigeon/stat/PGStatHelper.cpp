#include "pigeon/stat/PGStatHelper.h"

namespace pigeon {

std::shared_ptr<PGStatHelper> PGStatHelper::getInstance() {
    static const auto& instance = *new std::shared_ptr<PGStatHelper>(std::make_shared<PGStatHelper>());
    return instance;
}
PGStatHelper::PGStatHelper() : env_(PGStatEnv::snapshot()) {}
void PGStatHelper::ChiperRC4(platform::Data&) {}
int PGStatHelper::GZip(const platform::Data&, platform::Data*) { return -1; }
int PGStatHelper::GUnzip(const platform::Data&, platform::Data*) { return -1; }
std::string PGStatHelper::getMacAddress() { return PGStatEnv::getMacAddress(); }
bool PGStatHelper::isWiFiAvailable() { return PGStatEnv::isWiFiAvailable(); }
std::shared_ptr<const PGStatEnv> PGStatHelper::getEnv() const { return env_; }
std::shared_ptr<PGStatUser> PGStatHelper::getUser() { return nullptr; }
std::string PGStatHelper::fetchSSIDInfo() const { return PGStatEnv::fetchSSIDInfo(); }
bool PGStatHelper::checkPGStatEnable() const { return enableFlag_; }
std::string PGStatHelper::getJson(const platform::Value&) const { return {}; }
std::string PGStatHelper::getMid() const { return "0"; }
void PGStatHelper::saveMid(const std::string&) {}

}  // namespace pigeon

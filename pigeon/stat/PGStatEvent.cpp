#include "pigeon/stat/PGStatEvent.h"

namespace pigeon {

PGStatEvent::PGStatEvent() = default;
std::string PGStatEvent::toJsonString() { return toJsonString(true); }
std::string PGStatEvent::toJsonString(bool advanceSendIndex) { (void)advanceSendIndex; return {}; }
uint64_t PGStatEvent::currentSendIndex() { return 1; }
void PGStatPageView::encode(platform::Value::Dictionary&) {}
void PGStatSessionEnv::encode(platform::Value::Dictionary&) {}
void PGStatErrorEvent::encode(platform::Value::Dictionary&) {}
void PGStatCustomEvent::encode(platform::Value::Dictionary&) {}
void PGStatAdditionEvent::encode(platform::Value::Dictionary&) {}
void PGStatAccountEvent::encode(platform::Value::Dictionary&) {}
void PGStatMonitorStatEvent::encode(platform::Value::Dictionary&) {}
void PGStatGameUserEvent::encode(platform::Value::Dictionary&) {}
void PGStatTestSpeedEvent::encode(platform::Value::Dictionary&) {}

}  // namespace pigeon

// (Placeholder bodies: the records are being built.)
#include "analytics/internal/TLANBaseEvent.h"

#include "platform/core/Date.h"

namespace analytics {

TLANBaseEvent::TLANBaseEvent() : ts(platform::Date::now().timeIntervalSince1970()) {}
platform::Value::Dictionary TLANBaseEvent::attributes() const { return {}; }
void TLANBaseEvent::outputTLLog() const {}
bool TLANBaseEvent::isEqual(const TLANBaseEvent& other) const {
    return this == &other || (typeid(*this) == typeid(other) && ts == other.ts);
}
uint64_t TLANBaseEvent::hash() const { return static_cast<uint64_t>(ts); }

TLANEvent::TLANEvent() { type = "event"; }
void TLANEvent::updateDu() {}
platform::Value::Dictionary TLANEvent::attributes() const { return {}; }
void TLANEvent::outputTLLog() const {}

TLANEkv::TLANEkv() { type = "ekv"; }
std::shared_ptr<TLANEkv> TLANEkv::createWithId(const std::optional<std::string>&, const std::optional<std::string>&,
                                               const std::optional<platform::Value::Dictionary>&, bool) {
    return nullptr;
}
platform::Value::Dictionary TLANEkv::processDictionary(const platform::Value::Dictionary&) const { return {}; }
void TLANEkv::updateDu() {}
platform::Value::Dictionary TLANEkv::attributes() const { return {}; }
void TLANEkv::outputTLLog() const {}

TLANError::TLANError() { type = "error"; }
platform::Value::Dictionary TLANError::attributes() const { return {}; }
void TLANError::outputTLLog() const {}

TLANTerminate::TLANTerminate() { type = "terminate"; }
TLANTerminate::TLANTerminate(double duration) : TLANTerminate() { this->duration = duration; }
bool TLANTerminate::hasGPSInfo() const { return latitude != 0 && longitude != 0 && gps_time > 0; }
platform::Value::Dictionary TLANTerminate::attributes() const { return {}; }
void TLANTerminate::outputTLLog() const {}

}  // namespace analytics

// (Placeholder bodies: the envelope is being built.)
#include "analytics/internal/TallyEnvelope.h"

namespace analytics {

std::shared_ptr<TallyEnvelope> TallyEnvelope::sharedInstance() {
    static const auto& instance = *new std::shared_ptr<TallyEnvelope>(std::make_shared<TallyEnvelope>());
    return instance;
}
TallyEnvelope::TallyEnvelope() = default;
std::optional<platform::Data> TallyEnvelope::makeEnvelopeData() { return std::nullopt; }
std::optional<platform::Data> TallyEnvelope::toDataWithEntity(const std::optional<platform::Data>&) { return std::nullopt; }
void TallyEnvelope::setLength(int32_t) {}
int32_t TallyEnvelope::length() const { return 0; }
platform::Data TallyEnvelope::signature() const { return {}; }

}  // namespace analytics

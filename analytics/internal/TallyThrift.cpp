// (Placeholder bodies: the log body is being built.)
#include "analytics/internal/TallyThrift.h"

namespace analytics {

std::shared_ptr<TallyThrift> TallyThrift::sharedInstance() {
    static const auto& instance = *new std::shared_ptr<TallyThrift>(std::make_shared<TallyThrift>());
    return instance;
}
TallyThrift::TallyThrift() = default;
std::optional<platform::Data> TallyThrift::entityData() { return std::nullopt; }
std::optional<platform::Data> TallyThrift::toData() { return std::nullopt; }
std::shared_ptr<TLTUALogEntry> TallyThrift::fromData(const platform::Data&) { return nullptr; }
bool TallyThrift::verifyResponseData(const platform::Data&) { return false; }
void TallyThrift::saveIdTracking() {}
void TallyThrift::clearControlPolicy() {}
void TallyThrift::setActivateMsgFlag() {}
void TallyThrift::buildActiveUser() {}
std::optional<std::string> TallyThrift::imprintPropertyValueWithKey(const std::string&) { return std::nullopt; }
bool TallyThrift::validateImprintChecksum(const std::shared_ptr<TLTImprint>&) { return false; }
std::string TallyThrift::generateImprintChecksum(const TLTImprint&) { return {}; }

}  // namespace analytics

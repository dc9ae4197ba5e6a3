// (Placeholder bodies: the scheduling is being built.)
#include "analytics/internal/TallyJob.h"

namespace analytics {

std::shared_ptr<TallyJob> TallyJob::sharedInstance() {
    static const auto& instance = *new std::shared_ptr<TallyJob>(std::make_shared<TallyJob>());
    return instance;
}
void TallyJob::preparePerformJob(int32_t) {}
void TallyJob::beginPerformJobDelay() {}
bool TallyJob::defconPass() { return true; }
bool TallyJob::checkLatentCondition() { return false; }
bool TallyJob::shouldCommitJob(int32_t) { return false; }
bool TallyJob::ready() const { return false; }
int32_t TallyJob::update_latency() { return 0; }
void TallyJob::updateDefcon(const platform::Value&) {}
uint32_t TallyJob::randomNumFrom(uint32_t from, uint32_t) { return from; }
int32_t TallyJob::latencySeed() { return 0; }
std::string TallyJob::description() const { return "<TallyJob>"; }

}  // namespace analytics

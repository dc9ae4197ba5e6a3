#include "analytics/internal/TLWorkDispatch.h"

#include <mutex>

#include "analytics/internal/TallyInternal.h"
#include "platform/threads/RunLoop.h"

namespace analytics {

std::shared_ptr<TLWorkDispatch> TLWorkDispatch::sharedInstance() {
    // Never destroyed, like the other singletons: events may come from other
    // threads while the process exits.
    static const auto& instance = *new std::shared_ptr<TLWorkDispatch>(std::make_shared<TLWorkDispatch>());
    return instance;
}

void TLWorkDispatch::sendEvent(std::any object, int16_t withType) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    sharedInstance()->dispatchEvent(TLDispatchEvent{withType, std::move(object)});
}

void TLWorkDispatch::dispatchEvent(TLDispatchEvent event) {
    auto self = sharedInstance();
    platform::RunLoop::main()->perform([self, event = std::move(event)] { self->workWithEvent(event); });
}

void TLWorkDispatch::workWithEvent(const TLDispatchEvent& event) { TallyInternal::sharedInstance()->workEvent(event); }

}  // namespace analytics

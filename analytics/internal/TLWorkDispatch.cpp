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

TLWorkDispatch::TLWorkDispatch() : workQueue(platform::DispatchQueue::create("serial.tally.sdk.queue")) {}

void TLWorkDispatch::sendEvent(std::any object, int16_t withType) {
    // One lock on the dispatcher: items from several threads reach the main
    // run loop one at a time, each thread's in the order it sent them.
    static std::mutex mutex;
    auto dispatcher = sharedInstance();
    std::lock_guard lock(mutex);
    dispatcher->dispatchEvent(TLDispatchEvent{withType, std::move(object)});
}

void TLWorkDispatch::dispatchEvent(TLDispatchEvent event) {
    auto self = sharedInstance();
    platform::RunLoop::main()->perform([self, event = std::move(event)] { self->workWithEvent(event); });
}

void TLWorkDispatch::workWithEvent(const TLDispatchEvent& event) { TallyInternal::sharedInstance()->workEvent(event); }

}  // namespace analytics

// Every recording request of the analytics SDK becomes a work item of a
// numbered type, run later on the main thread, in the order sent (also when
// sent from the main thread). Safe to call from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <memory>

#include "platform/threads/Dispatch.h"

namespace analytics {

// One work item: its type and its argument (none, a page name, a record...).
struct TLDispatchEvent {
    int16_t eEventType = 0;
    std::any object;
};

// Work types.
enum TLWorkType : int16_t {
    TLWorkTypeSessionStart = 0,   // none
    TLWorkTypeSessionEnd = 1,     // double seconds
    TLWorkTypeEvent = 2,          // std::shared_ptr<TLANEvent>
    TLWorkTypeError = 3,          // std::shared_ptr<TLANError> (nothing sends it)
    TLWorkTypeEkv = 4,            // std::shared_ptr<TLANEkv>
    TLWorkTypeEventBegin = 5,     // std::shared_ptr<TLANEvent>
    TLWorkTypeEventEnd = 6,       // std::shared_ptr<TLANEvent>
    TLWorkTypeEkvBegin = 7,       // std::shared_ptr<TLANEkv>
    TLWorkTypeEkvEnd = 8,         // std::shared_ptr<TLANEkv>
    TLWorkTypePageView = 9,       // platform::Value array (page name, seconds)
    TLWorkTypePageBegin = 10,     // a page name
    TLWorkTypePageEnd = 11,       // a page name
    TLWorkTypeProfileSignIn = 12,   // platform::Value::Dictionary
    TLWorkTypeProfileSignOff = 13,  // none
};

class TLWorkDispatch {
public:
    static std::shared_ptr<TLWorkDispatch> sharedInstance();
    TLWorkDispatch();

    // Hands the item to the main thread without waiting.
    static void sendEvent(std::any object, int16_t withType);

    void dispatchEvent(TLDispatchEvent event);
    // Runs the item (on the main thread).
    void workWithEvent(const TLDispatchEvent& event);

    // Made and released with the dispatcher; no work runs on it.
    std::shared_ptr<platform::DispatchQueue> workQueue;
};

}  // namespace analytics

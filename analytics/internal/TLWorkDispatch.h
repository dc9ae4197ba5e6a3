// Every recording request of the analytics SDK becomes a work item of a
// numbered type, run later on the main thread, in the order sent (also when
// sent from the main thread). Safe to call from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <memory>

namespace analytics {

// One work item: its type and its argument (none, a page name, a record...).
struct TLDispatchEvent {
    int16_t eEventType = 0;
    std::any object;
};

// Work types.
enum TLWorkType : int16_t {
    TLWorkTypePageBegin = 10,  // a page name
    TLWorkTypePageEnd = 11,    // a page name
};

class TLWorkDispatch {
public:
    static std::shared_ptr<TLWorkDispatch> sharedInstance();

    // Hands the item to the main thread without waiting.
    static void sendEvent(std::any object, int16_t withType);

    void dispatchEvent(TLDispatchEvent event);
    // Runs the item (on the main thread).
    void workWithEvent(const TLDispatchEvent& event);
};

}  // namespace analytics

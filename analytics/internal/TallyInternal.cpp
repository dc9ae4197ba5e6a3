#include "analytics/internal/TallyInternal.h"

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "platform/core/Date.h"

namespace analytics {

namespace {

double nowSince1970() { return platform::Date::now().timeIntervalSince1970(); }

}  // namespace

TallyInternal::TallyInternal() : sessionID(TLANUtil::sessionId()) {}

std::shared_ptr<TallyInternal> TallyInternal::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyInternal>(std::make_shared<TallyInternal>());
    return instance;
}

void TallyInternal::workEvent(const TLDispatchEvent& event) {
    switch (event.eEventType) {
        case TLWorkTypePageBegin:
            if (auto name = std::any_cast<std::string>(&event.object)) pageBegin(*name);
            return;
        case TLWorkTypePageEnd:
            if (auto name = std::any_cast<std::string>(&event.object)) pageEnd(*name);
            return;
        default:
            TLANLogLine("WARNING: unkown event type");
            return;
    }
}

void TallyInternal::pageBegin(const std::string& name) {
    double now = nowSince1970();
    pageItemsHash[name] = now;
    TLANLogLine("pageBegin=%@, beginTime:%@", name, platform::Value(now));
}

void TallyInternal::pageEnd(const std::string& name) {
    if (TLANUtil::isEmptyString(name)) return;
    auto begun = pageItemsHash.find(name);
    if (begun == pageItemsHash.end()) return;
    double duration = nowSince1970() - begun->second;
    if (duration > 0) {
        pageItems.push_back(platform::Value::array({platform::Value(name), platform::Value(duration)}));
        TLANLogLine("pageEnd=%@, duration:%f", name, duration);
    }
    pageItemsHash.erase(begun);
}

}  // namespace analytics

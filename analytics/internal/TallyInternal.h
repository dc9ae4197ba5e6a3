// The analytics SDK's central state: what is recorded between a session's
// start and end. Its lists and tables are touched on the main thread only,
// where the work items run (TLWorkDispatch.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "analytics/internal/TLWorkDispatch.h"
#include "platform/core/Value.h"

namespace analytics {

class TallyInternal {
public:
    static std::shared_ptr<TallyInternal> sharedInstance();

    // Runs one work item.
    void workEvent(const TLDispatchEvent& event);

    // Page views of the current session, in the order they ended: each a
    // two-element array (page name, seconds as a real number). At the
    // session's end they go into the session's record.
    platform::Value::Array pageItems;
    // Pages begun and not ended: page name -> begin time (seconds since 1970).
    std::map<std::string, double> pageItemsHash;

private:
    void pageBegin(const std::string& name);
    void pageEnd(const std::string& name);
};

}  // namespace analytics

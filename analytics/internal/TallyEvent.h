// Checks the application's recording requests and hands them to the work
// dispatch. Safe to call from any thread; the recording itself happens later
// on the main thread.
#pragma once

#include <optional>
#include <string>

namespace analytics {

class TallyEvent {
public:
    TallyEvent() = delete;

    // Notes the page's start time (a blank name is ignored).
    static void beginLogPageView(const std::optional<std::string>& pageName);
    // Records the page's duration since its start (nothing without a start).
    static void endLogPageView(const std::optional<std::string>& pageName);
};

}  // namespace analytics

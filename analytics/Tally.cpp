#include "analytics/Tally.h"

#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyEvent.h"
#include "analytics/internal/TallySession.h"

namespace analytics {

void Tally::startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                            const std::optional<std::string>& channelId) {
    TallySession::startWithAppkey(appKey, reportPolicy, channelId);
}

void Tally::setLogSendInterval(double seconds) { TallyApp::setLogSendInterval(seconds); }

void Tally::setAppVersion(const std::optional<std::string>& version) { TallyApp::setAppVersion(version); }

void Tally::beginLogPageView(const std::optional<std::string>& pageName) { TallyEvent::beginLogPageView(pageName); }

void Tally::endLogPageView(const std::optional<std::string>& pageName) { TallyEvent::endLogPageView(pageName); }

void Tally::setLogEnabled(bool enabled) { TallyApp::setLogEnabled(enabled); }

}  // namespace analytics

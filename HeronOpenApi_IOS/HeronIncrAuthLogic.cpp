/*
 * Hands a sign-in's outcome to the sign-in object as an update or a numbered failure, holding that
 * object strongly only during the call.
 */
#include "HeronOpenApi_IOS/HeronIncrAuthLogic.h"

#include "HeronOpenApi_IOS/Common/HRDataReport.h"

namespace otter {

HeronIncrAuthLogic::HeronIncrAuthLogic(const std::shared_ptr<HeronOAuth>& oauth) : heronOAuth(oauth) {}

void HeronIncrAuthLogic::heronDidLogin() {
    // The sign-in object lets go of this logic while it is told.
    auto keepAlive = shared_from_this();
    auto oauth = heronOAuth.lock();
    if (!oauth) return;
    // Without an action no report is sent, but the update still follows.
    if (reportAction) HRDataReport::reportData(0, platform::Value(*reportAction), oauth->appId, std::nullopt);
    oauth->heronDidUpdate(oauth);
}

void HeronIncrAuthLogic::heronDidNotLogin(bool cancelled) {
    // Needs a shared_ptr already owning this object; shared_from_this throws otherwise.
    auto keepAlive = shared_from_this();
    if (auto oauth = heronOAuth.lock()) oauth->heronFailedUpdate(cancelled ? 2 : 1);
}

void HeronIncrAuthLogic::heronDidNotNetWork() {
    auto keepAlive = shared_from_this();
    if (auto oauth = heronOAuth.lock()) oauth->heronFailedUpdate(3);
}

}  // namespace otter

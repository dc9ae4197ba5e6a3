// Crash capture's operations of TallyInternal.
// (Placeholder bodies: crash capture is not part of the SDK yet.)
#include "analytics/internal/TallyInternal.h"

namespace analytics {

void TallyInternal::saveCrashInfo(const platform::Notification&) {}

}  // namespace analytics

// The local cache and the record journal of TallyInternal.
// (Placeholder bodies: the cache is being built.)
#include "analytics/internal/TallyInternal.h"

#include "analytics/internal/TallyUtility.h"

namespace analytics {

void TallyInternal::saveAndCleanCache() { removeCacheData(); }
void TallyInternal::archiveCacheToFile() {}
std::optional<platform::Value::Dictionary> TallyInternal::archiveObjectsWithHeader(bool) { return std::nullopt; }
void TallyInternal::archiveObjects(platform::Value::Dictionary&) {}
platform::Value::Dictionary TallyInternal::header() { return {}; }
platform::Value::Dictionary TallyInternal::loadCacheFile() { return {}; }
void TallyInternal::loadCache() {}
void TallyInternal::unarchiveObjects(const platform::Value::Dictionary&) {}
void TallyInternal::unarchiveSessions(const platform::Value::Dictionary&) {}
void TallyInternal::unarchiveEvents(const platform::Value::Dictionary&) {}
void TallyInternal::unarchiveErrors(const platform::Value::Dictionary&) {}
void TallyInternal::loadCacheFromTempContainer() {}
void TallyInternal::removeCacheData() {
    terminates.clear();
    events.clear();
    errors.clear();
    ekv.clear();
    ekvBeginTimes.clear();
    eventBeginTimes.clear();
}
bool TallyInternal::hasJob() const { return !terminates.empty() || !events.empty() || !errors.empty() || !ekv.empty(); }
void TallyInternal::removeInstanceMsgs() {
    events.clear();
    errors.clear();
    ekv.clear();
}
void TallyInternal::removeSessions() { terminates.clear(); }
void TallyInternal::buildDummySession() {
    auto session = std::make_shared<TLANTerminate>(60);
    session->session_id = sessionID;
    terminates.push_back(std::move(session));
}
void TallyInternal::journalRecord(const TLANRecord&) {}
bool TallyInternal::saveEnvelope(const platform::Data& envelope, const std::string& path) {
    return TallyUtility::saveData(envelope, path);
}

}  // namespace analytics

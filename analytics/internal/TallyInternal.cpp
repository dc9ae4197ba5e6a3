// The work items of the central state: sessions, filing, begin/end pairing,
// page timing and the profile sign-in. Everything here runs on the main
// thread.
#include "analytics/internal/TallyInternal.h"

#include <array>

#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Format.h"

namespace analytics {

namespace {

// A begun event whose end comes later than this (milliseconds) is dropped.
constexpr int64_t kMaxPairedDurationMs = 7199999;

// The work item's record, as the concrete class the work type carries.
template <class T>
std::shared_ptr<T> recordOf(const TLDispatchEvent& event) {
    // std::any_cast matches the exact stored type only, so a record may arrive as a pointer to its
    // own class or as the general TLANRecord. The second form is checked at run time and gives
    // null for a record of another class.
    if (auto record = std::any_cast<std::shared_ptr<T>>(&event.object)) return *record;
    if (auto record = std::any_cast<TLANRecord>(&event.object)) return std::dynamic_pointer_cast<T>(*record);
    return nullptr;
}

// The pairing key: the two texts one after the other, a missing one as the
// platform's formatting prints it ("(null)").
std::string pairingKey(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    // For example, identifier "pay" without a label gives "pay(null)". Begin and end must both
    // build their key here, or they would not find each other.
    return platform::stringWithFormat("%@%@", first, second);
}

// A record filed under a work type: the session identifier, then the list.
template <class T>
void fileRecord(TallyInternal& internal, const TLDispatchEvent& event) {
    auto record = recordOf<T>(event);
    if (!record) return;
    // The session identifier must be set before addEvent, which logs and journals the record.
    internal.setEventSessionID(*record);
    internal.addEvent(record, internal.arrayWithEventType(event.eEventType));
}

// The begin (front of the list under `key`), taken from the table.
TLANRecord takeBegin(std::map<std::string, TLANRecordList>& table, const std::string& key) {
    // Begins are inserted at the front, so the newest one under a key is taken first: with two
    // open begins, the first end closes the second begin. Returns null when none is open.
    auto found = table.find(key);
    if (found == table.end() || found->second.empty()) return nullptr;
    TLANRecord begun = found->second.front();
    found->second.erase(found->second.begin());
    // Dropping the empty list keeps the table from collecting keys of events long finished.
    if (found->second.empty()) table.erase(found);
    return begun;
}

using WorkHandler = void (*)(TallyInternal& internal, const TLDispatchEvent& event);

// The two loads come before the job is prepared; in the background no job is prepared at all.
void sessionStart(TallyInternal& internal, const TLDispatchEvent&) {
    internal.loadCacheFromTempContainer();
    internal.loadCache();
    if (!TallySession::sharedInstance()->appInBackGround) TallyJob::preparePerformJob(kTallyJobTriggerSessionStart);
    TLANLogLine("session begin:%@", internal.sessionID);
}

void sessionEnd(TallyInternal& internal, const TLDispatchEvent& event) {
    auto seconds = std::any_cast<double>(&event.object);
    // A work item without a double in it still ends the session, with 0 seconds.
    internal.handleInactivate(seconds ? *seconds : 0);
    TLANLogLine("session end:%@", internal.sessionID);
}

void eventBegin(TallyInternal& internal, const TLDispatchEvent& event) {
    if (auto record = recordOf<TLANEvent>(event)) {
        internal.setEventSessionID(*record);
        internal.eventBegin(record);
    }
}

// The end record only supplies the pairing key. What gets filed is the begun record, with the
// session identifier it was given at its begin.
void eventEnd(TallyInternal& internal, const TLDispatchEvent& event) {
    if (auto record = recordOf<TLANEvent>(event)) {
        internal.setEventSessionID(*record);
        internal.eventEnd(record);
    }
}

void ekvBegin(TallyInternal& internal, const TLDispatchEvent& event) {
    if (auto record = recordOf<TLANEkv>(event)) {
        internal.setEventSessionID(*record);
        internal.ekvBegin(record);
    }
}

void ekvEnd(TallyInternal& internal, const TLDispatchEvent& event) {
    if (auto record = recordOf<TLANEkv>(event)) {
        internal.setEventSessionID(*record);
        internal.ekvEnd(record);
    }
}

void pageView(TallyInternal& internal, const TLDispatchEvent& event) {
    auto view = std::any_cast<platform::Value>(&event.object);
    // Other payloads are dropped, because stopSession copies pageItems into the session's record
    // as they are.
    if (!view || !view->isArray()) return;
    internal.pageItems.push_back(*view);
    TLANLogLine("pageDuration:%@", *view);
}

void pageBegin(TallyInternal& internal, const TLDispatchEvent& event) {
    if (auto name = std::any_cast<std::string>(&event.object)) internal.pageBegin(*name);
}

void pageEnd(TallyInternal& internal, const TLDispatchEvent& event) {
    if (auto name = std::any_cast<std::string>(&event.object)) internal.pageEnd(*name);
}

// A change of profile ends the current session and begins a new one in
// place, the ended one sealed at once, so that no session spans two users.
void renewSession(TallyInternal& internal) {
    auto session = TallySession::sharedInstance();
    // Status 0 means no session is running, so there is nothing to split and none is begun.
    if (session->sessionStatus == 0) return;
    // The order matters: stopSession files the ended session's record, the envelope is generated
    // with that record present, and only then does the new session begin.
    internal.stopSession(session->endSessionTime());
    internal.generateEnvelopeFile();
    session->beginSessionTime();
}

void profileSignIn(TallyInternal& internal, const TLDispatchEvent& event) {
    auto profile = std::any_cast<platform::Value::Dictionary>(&event.object);
    if (!profile) return;
    auto entry = [&](const char* key) {
        auto found = profile->find(key);
        // A missing entry becomes an empty Value, which is compared and stored like a given one.
        return found == profile->end() ? platform::Value() : found->second;
    };
    const platform::Value provider = entry(kTallyProfileProviderKey);
    const platform::Value puid = entry(kTallyProfilePUIDKey);
    auto storedProvider = TallyConfig::configureWithKey(kTallyProfileProviderKey);
    auto storedPUID = TallyConfig::configureWithKey(kTallyProfilePUIDKey);
    // Signing in again with the same provider and PUID changes nothing, so the running session is
    // not split. A difference in either one is a change of profile.
    if (storedProvider && storedPUID && *storedProvider == provider && *storedPUID == puid) return;
    // Must run before the new values are stored, so that the old session is sealed while the old
    // profile is still in the configuration.
    renewSession(internal);
    TallyConfig::setConfigure(provider, kTallyProfileProviderKey);
    TallyConfig::setConfigure(puid, kTallyProfilePUIDKey);
}

// Without a stored PUID nobody is signed in and the session goes on. Otherwise the session is
// renewed first and the profile removed afterwards, in the same order as at sign-in.
void profileSignOff(TallyInternal& internal, const TLDispatchEvent&) {
    if (!TallyConfig::configureWithKey(kTallyProfilePUIDKey)) return;
    renewSession(internal);
    TallyConfig::removeConfigureWithKey(kTallyProfileProviderKey);
    TallyConfig::removeConfigureWithKey(kTallyProfilePUIDKey);
}

// The handler of each work type, by its number.
constexpr std::array<WorkHandler, 14> kWorkHandlers = {
    sessionStart,                // 0 TLWorkTypeSessionStart
    sessionEnd,                  // 1 TLWorkTypeSessionEnd
    fileRecord<TLANEvent>,       // 2 TLWorkTypeEvent
    fileRecord<TLANError>,       // 3 TLWorkTypeError
    fileRecord<TLANEkv>,         // 4 TLWorkTypeEkv
    eventBegin,                  // 5 TLWorkTypeEventBegin
    eventEnd,                    // 6 TLWorkTypeEventEnd
    ekvBegin,                    // 7 TLWorkTypeEkvBegin
    ekvEnd,                      // 8 TLWorkTypeEkvEnd
    pageView,                    // 9 TLWorkTypePageView
    pageBegin,                   // 10 TLWorkTypePageBegin
    pageEnd,                     // 11 TLWorkTypePageEnd
    profileSignIn,               // 12 TLWorkTypeProfileSignIn
    profileSignOff,              // 13 TLWorkTypeProfileSignOff
};

}  // namespace

TallyInternal::TallyInternal() : sessionID(TLANUtil::sessionId()) {
    sendLogQueue = std::make_shared<platform::OperationQueue>();
    // One operation at a time, so those in this queue do not overlap; otherQueue lets two run
    // together.
    sendLogQueue->setMaxConcurrentOperationCount(1);
    otherQueue = std::make_shared<platform::OperationQueue>();
    otherQueue->setMaxConcurrentOperationCount(2);
    for (auto* list : {&terminates, &events, &errors, &ekv, &tmpContainer}) list->reserve(2);
}

std::shared_ptr<TallyInternal> TallyInternal::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyInternal>(std::make_shared<TallyInternal>());
    return instance;
}

void TallyInternal::workEvent(const TLDispatchEvent& event) {
    // The type is used as an index into kWorkHandlers, so the table's order must follow the work
    // type numbers. 0 to 13 are accepted; a negative number or 14 is logged and ignored.
    if (event.eEventType < 0 || static_cast<size_t>(event.eEventType) >= kWorkHandlers.size()) {
        TLANLogLine("WARNING: unkown event type");
        return;
    }
    kWorkHandlers[static_cast<size_t>(event.eEventType)](*this, event);
}

// stopSession goes first because it adds the ended session's record to the lists that are then
// saved.
void TallyInternal::handleInactivate(double seconds) {
    stopSession(seconds);
    saveAndCleanCache();
}

void TallyInternal::stopSession(double seconds) {
    auto record = std::make_shared<TLANTerminate>(seconds);
    setEventSessionID(*record);
    auto location = TallyLocation::sharedInstance();
    // A 0 in either coordinate counts as no position, and the record's location fields are then
    // left alone.
    if (auto position = location->position(); position.latitude != 0 && position.longitude != 0) {
        position = location->take();
        record->latitude = position.latitude;
        record->longitude = position.longitude;
        // Scaled by 1000 and cut to a whole number: 12.3456 becomes 12345.
        record->gps_time = static_cast<int64_t>(position.gps_time * 1000);
    }
    if (!pageItems.empty()) {
        record->pageViews.insert(record->pageViews.end(), pageItems.begin(), pageItems.end());
        // Emptied once copied, or the next session would report the same pages again.
        pageItems.clear();
    }
    // Goes straight into terminates. arrayWithEventType would answer tmpContainer in the
    // background, and addEvent could prepare a job.
    terminates.push_back(record);
    record->outputTLLog();
    // Filed in a list like every other record, so a kill before the cache
    // write does not lose the session.
    journalRecord(record);
}

TLANRecordList* TallyInternal::arrayWithEventType(int32_t type) {
    auto session = TallySession::sharedInstance();
    // In the background or without a session the type is not looked at: every record goes to the
    // temporary container, whose loading sessionStart asks for.
    if (session->appInBackGround || session->sessionStatus == 0) return &tmpContainer;
    switch (type) {
        case TLWorkTypeSessionEnd: return &terminates;
        case TLWorkTypeEvent: return &events;
        case TLWorkTypeError: return &errors;
        case TLWorkTypeEkv: return &ekv;
        // Types without a list of their own give null, which addEvent takes as nothing to file.
        default: return nullptr;
    }
}

void TallyInternal::addEvent(const TLANRecord& record, TLANRecordList* inContainer) {
    if (!record || !inContainer) return;
    inContainer->push_back(record);
    record->outputTLLog();
    journalRecord(record);
    // Prepared after the record is in its list and journalled, and only in the foreground.
    if (!TallySession::sharedInstance()->appInBackGround) TallyJob::preparePerformJob(kTallyJobTriggerRecordFiled);
}

// With an empty sessionID the record keeps whatever identifier it had, and the caller goes on to
// file it.
void TallyInternal::setEventSessionID(TLANBaseEvent& record) {
    if (TLANUtil::isEmptyString(sessionID)) {
        TLANLogLine("WARNING: session id is empty");
        return;
    }
    record.session_id = sessionID;
}

void TallyInternal::eventBegin(const std::shared_ptr<TLANEvent>& event) {
    if (!event) return;
    auto& begun = eventBeginTimes[pairingKey(event->event_id, event->label)];
    // The front is where takeBegin looks, so nested begins of one key close from the innermost
    // outwards.
    begun.insert(begun.begin(), event);
    TLANLogLine("eventBegin eventId=%@, label=%@", event->event_id, event->label);
}

void TallyInternal::eventEnd(const std::shared_ptr<TLANEvent>& event) {
    if (!event || TLANUtil::isEmptyString(event->event_id)) return;
    // The static cast relies on this table holding nothing but TLANEvent records, which is what
    // eventBegin puts in.
    auto begun = std::static_pointer_cast<TLANEvent>(takeBegin(eventBeginTimes, pairingKey(event->event_id, event->label)));
    if (!begun) return;
    begun->updateDu();
    // The begin has already left the table, so an event that ran 7200000 ms or longer is lost for
    // good. The list is chosen now, by the state at the end and not at the begin.
    if (begun->du <= kMaxPairedDurationMs) addEvent(begun, arrayWithEventType(TLWorkTypeEvent));
}

// Works as eventBegin does, but in a table of its own, so an event with attributes never pairs
// with a counted one of the same identifier.
void TallyInternal::ekvBegin(const std::shared_ptr<TLANEkv>& ekv) {
    if (!ekv) return;
    auto& begun = ekvBeginTimes[pairingKey(ekv->id, ekv->key)];
    begun.insert(begun.begin(), ekv);
    TLANLogLine("ekvBegin ekvEvent.id=%@, ekvEvent.key=%@", ekv->id, ekv->key);
}

void TallyInternal::ekvEnd(const std::shared_ptr<TLANEkv>& ekv) {
    // Both parts of the key are required here, whereas eventEnd accepts a missing label.
    if (!ekv || TLANUtil::isEmptyString(ekv->id) || TLANUtil::isEmptyString(ekv->key)) return;
    auto begun = std::static_pointer_cast<TLANEkv>(takeBegin(ekvBeginTimes, pairingKey(ekv->id, ekv->key)));
    if (!begun) return;
    begun->updateDu();
    if (begun->du <= kMaxPairedDurationMs) addEvent(begun, arrayWithEventType(TLWorkTypeEkv));
}

void TallyInternal::pageBegin(const std::string& name) {
    double now = nowSince1970();
    // A second begin of the same page replaces the first start time, so the duration counts from
    // the latest begin.
    pageItemsHash[name] = now;
    TLANLogLine("pageBegin=%@, beginTime:%@", name, platform::Value(now));
}

void TallyInternal::pageEnd(const std::string& name) {
    if (TLANUtil::isEmptyString(name) || pageItemsHash.empty()) return;
    auto begun = pageItemsHash.find(name);
    if (begun == pageItemsHash.end()) return;
    double duration = nowSince1970() - begun->second;
    // The system clock may be set back between begin and end; a zero or negative duration is not
    // recorded.
    if (duration > 0) {
        pageItems.push_back(platform::Value::array({platform::Value(name), platform::Value(duration)}));
        TLANLogLine("pageEnd=%@, duration:%f", name, duration);
    }
    // The start is removed even when no duration was recorded, so a further end without a new
    // begin does nothing.
    pageItemsHash.erase(begun);
}

}  // namespace analytics

/*
 * Passes the application's calls on to the classes that do the work: sessions, events, settings,
 * location, online configuration and update checks. It keeps no state of its own; the latency and
 * the wrapper texts are written straight into shared objects. A few calls do more than forward:
 * they cap the latency, drop empty wrapper texts, stop durations out of range or fold a counter
 * into the attributes. Nothing here takes a lock or checks that the SDK was started, so such rules
 * rest with the classes called.
 */
#include "analytics/Tally.h"

#include <algorithm>

#include "analytics/TallyCheckUpdate.h"
#include "analytics/TallyOnlineConfig.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyEvent.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Format.h"

namespace analytics {

namespace {

// Unsigned on purpose, to match the unsigned comparison in setLatency.
constexpr uint32_t kMaxLatencySeconds = 1800;
// One millisecond short of two hours (7,200,000 ms).
constexpr int32_t kMaxDurationMs = 7199999;

// Both ends are included: 1 and 7,199,999 pass, while 0, negative values and 7,200,000 do not.
bool inDurationRange(int32_t durations) { return durations >= 1 && durations <= kMaxDurationMs; }

}  // namespace

void Tally::startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                            const std::optional<std::string>& channelId) {
    TallySession::startWithAppkey(appKey, reportPolicy, channelId);
}

void Tally::startWithAppkey(const std::optional<std::string>& appKey) { TallySession::startWithAppkey(appKey); }

// The parameter has no name because it is not used; whatever is passed, the call only activates
// the shared session.
void Tally::startSession(const std::optional<platform::Value>&) { TallySession::sharedInstance()->appActivate(); }

// The value goes on as given; no limit is applied at this level.
void Tally::setLogSendInterval(double seconds) { TallyApp::setLogSendInterval(seconds); }

void Tally::setAppVersion(const std::optional<std::string>& version) { TallyApp::setAppVersion(version); }

void Tally::setLogEnabled(bool enabled) { TallyApp::setLogEnabled(enabled); }

void Tally::setCrashReportEnabled(bool enabled) { TallyApp::setCrashReportEnabled(enabled); }

void Tally::setBackgroundTaskEnabled(bool enabled) { TallyApp::setBackgroundTaskEnabled(enabled); }

void Tally::setEncryptEnabled(bool enabled) { TallyApp::setEncryptEnabled(enabled); }

// The cast to unsigned handles negative input without a separate test: -1 becomes 4294967295 and
// is cut to 1800, while 300 stays 300. After the cut the value fits int32_t again, so the cast
// back loses nothing.
void Tally::setLatency(int32_t seconds) {
    TallyJob::sharedInstance()->latency_sdk =
        static_cast<int32_t>(std::min(static_cast<uint32_t>(seconds), kMaxLatencySeconds));
}

// Nullopt and an empty text leave the earlier value in place, so a wrapper type once set can't be
// cleared through this call. Only emptiness is tested; a text of spaces is stored.
void Tally::setWrapperType(const std::optional<std::string>& wrapperType) {
    if (wrapperType && !wrapperType->empty()) TallyInternal::sharedInstance()->wrapperType = wrapperType;
}

void Tally::setWrapperVersion(const std::optional<std::string>& wrapperVersion) {
    if (wrapperVersion && !wrapperVersion->empty()) TallyInternal::sharedInstance()->wrapperVersion = wrapperVersion;
}

// The two texts are judged separately: a type given with an empty version sets the type and leaves
// the version as it was.
void Tally::setWrapperType(const std::optional<std::string>& wrapperType,
                           const std::optional<std::string>& wrapperVersion) {
    setWrapperType(wrapperType);
    setWrapperVersion(wrapperVersion);
}

void Tally::setLatitude(double latitude, double longitude) { TallyLocation::setLatitude(latitude, longitude); }

void Tally::setLocation(const std::shared_ptr<const platform::Location>& location) {
    TallyLocation::setLocation(location);
}

bool Tally::isJailbroken() { return TLANUtil::isDeviceJailBreak(); }

void Tally::beginLogPageView(const std::optional<std::string>& pageName) { TallyEvent::beginLogPageView(pageName); }

void Tally::endLogPageView(const std::optional<std::string>& pageName) { TallyEvent::endLogPageView(pageName); }

void Tally::logPageView(const std::optional<std::string>& pageName, int32_t seconds) {
    TallyEvent::logPageView(pageName, seconds);
}

void Tally::event(const std::optional<std::string>& eventId) { TallyEvent::event(eventId); }

void Tally::event(const std::optional<std::string>& eventId, const std::optional<std::string>& label) {
    TallyEvent::event(eventId, label);
}

void Tally::event(const std::optional<std::string>& eventId, int64_t acc) { TallyEvent::event(eventId, acc); }

void Tally::event(const std::optional<std::string>& eventId, const std::optional<std::string>& label, int64_t acc) {
    TallyEvent::event(eventId, label, acc);
}

// The duration is passed on unchecked here, unlike in the overload with a label.
void Tally::eventDurations(const std::optional<std::string>& eventId, int32_t durations) {
    TallyEvent::eventDurations(eventId, durations);
}

// A duration out of range drops the whole event, not just its duration, and the caller gets no
// sign of it.
void Tally::eventDurations(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                           int32_t durations) {
    if (inDurationRange(durations)) TallyEvent::eventDurations(eventId, label, durations);
}

// A bare std::nullopt as the second argument does not compile, since it fits both the label and
// the attributes overload; pass a typed optional.
void Tally::event(const std::optional<std::string>& eventId,
                  const std::optional<platform::Value::Dictionary>& attributes) {
    TallyEvent::event(eventId, attributes);
}

// The type of the last argument can pick the overload: event(id, std::nullopt, 5) lands here, with
// 5 as a duration, because int matches int32_t exactly and the label overload takes int64_t.
void Tally::event(const std::optional<std::string>& eventId,
                  const std::optional<platform::Value::Dictionary>& attributes, int32_t durations) {
    if (inDurationRange(durations)) TallyEvent::event(eventId, attributes, durations);
}

// Without attributes the counter is not sent, whatever its value: the event goes out as a plain
// one. A counter of 0 likewise leaves the attributes untouched.
void Tally::eventCounter(const std::optional<std::string>& eventId,
                         const std::optional<platform::Value::Dictionary>& attributes, int32_t counter) {
    if (counter == 0 || !attributes) {
        TallyEvent::event(eventId, attributes);
        return;
    }
    // The caller's dictionary is const, so the counter is added to a copy.
    platform::Value::Dictionary counted = *attributes;
    // The counter travels as text, so 3 becomes "3" and -2 becomes "-2". An entry the caller
    // already had under this key is overwritten.
    counted["__ct__"] = platform::stringWithFormat("%d", counter);
    TallyEvent::event(eventId, counted);
}

void Tally::beginEvent(const std::optional<std::string>& eventId) { TallyEvent::beginEvent(eventId); }

void Tally::endEvent(const std::optional<std::string>& eventId) { TallyEvent::endEvent(eventId); }

// An event begun with a label has its matching end in the endEvent overload that takes the label
// too.
void Tally::beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label) {
    TallyEvent::beginEvent(eventId, label);
}

void Tally::endEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label) {
    TallyEvent::endEvent(eventId, label);
}

void Tally::beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& primarykey,
                       const std::optional<platform::Value::Dictionary>& attributes) {
    TallyEvent::beginEvent(eventId, primarykey, attributes);
}

// The name differs from endEvent because the parameters are the same two optional texts as in the
// overload with a label, and C++ can't tell such overloads apart.
void Tally::endEventPrimarykey(const std::optional<std::string>& eventId,
                               const std::optional<std::string>& primarykey) {
    TallyEvent::endEventPrimarykey(eventId, primarykey);
}

void Tally::updateOnlineConfig() { TallyOnlineConfig::sharedInstance()->updateOnlineConfig(); }

// Reads what is already stored and starts no fetch; updateOnlineConfig is the call that asks for
// newer values.
std::optional<platform::Value::Dictionary> Tally::getConfigParams() {
    return TallyOnlineConfig::sharedInstance()->onlineConfig();
}

std::optional<std::string> Tally::getConfigParams(const std::optional<std::string>& key) {
    return TallyOnlineConfig::sharedInstance()->onlineConfigWithKey(key);
}

// The URL is the return value, so the calling thread waits for the fetch; on the main thread this
// holds up the interface meanwhile.
std::string Tally::getAdURL() { return TallyOnlineConfig::sharedInstance()->fetchAdURLFromServer(); }

void Tally::checkUpdate() { TallyCheckUpdate::sharedInstance()->checkUpdate(); }

void Tally::checkUpdate(const std::optional<std::string>& title, const std::optional<std::string>& cancelButtonTitle,
                        const std::optional<std::string>& otherButtonTitles) {
    TallyCheckUpdate::sharedInstance()->checkUpdate(title, cancelButtonTitle, otherButtonTitles);
}

// As the delegate is held weakly, passing it here does not keep it alive; the caller must hold its
// own reference until the answer has come.
void Tally::checkUpdateWithDelegate(const std::shared_ptr<TallyUpdateDelegate>& delegate,
                                    const std::optional<std::string>& selector) {
    TallyCheckUpdate::sharedInstance()->checkUpdateWithDelegate(delegate, selector);
}

}  // namespace analytics

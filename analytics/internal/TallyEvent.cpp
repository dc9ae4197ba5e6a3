/*
 * Turns the application's recording calls into records and hands each one to TLWorkDispatch under
 * a work type. The short overloads for counted events end in eventJob and those for events with
 * attributes in attributesEvent, while begin, end and page calls build their own payload. Event
 * calls stop at an identifier that validEventID refuses. No state is kept here: the work type
 * picks the handler in TallyInternal, which pairs, times and files later and which ignores a
 * payload of a type it does not expect.
 */
#include "analytics/internal/TallyEvent.h"

#include <memory>

#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TLWorkDispatch.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace analytics {

namespace {

// Compared with std::string::size, so bytes count and not characters: 43 characters of three bytes
// each make 129 and are refused.
constexpr size_t kMaxEventIdBytes = 128;
// Durations of counted events must stay below two hours (milliseconds).
constexpr int64_t kEventDurationLimitMs = 7200000;

// Gives a blank label and a missing one the same form. The pairing key is built from the label's
// text, so a begin with one and an end with the other would not meet otherwise.
std::optional<std::string> unlessBlank(const std::optional<std::string>& text) {
    return TLANUtil::isEmptyString(text) ? std::nullopt : text;
}

// The attributes a record with attributes starts from: as given while there
// are at most ten (plus the counter when `keepCounter`), else the counter and
// the first ten other keys visited.
platform::Value::Dictionary limitedAttributes(const platform::Value::Dictionary& attributes, bool keepCounter) {
    // Points into the caller's dictionary, which stays unchanged for the whole call; null means no
    // extra place is granted.
    const platform::Value* counter = nullptr;
    if (keepCounter) {
        if (auto found = attributes.find(kCounterKey); found != attributes.end()) counter = &found->second;
    }
    // With the counter eleven entries pass untouched; without it eleven are cut to ten. Twelve
    // entries including the counter become the counter and ten others.
    if (attributes.size() <= kMaxAttributes + (counter ? 1 : 0)) return attributes;
    platform::Value::Dictionary limited;
    if (counter) limited[kCounterKey] = *counter;
    size_t copied = 0;
    for (const auto& [key, value] : attributes) {
        if (copied == kMaxAttributes) break;
        // The counter was copied before the loop and must not use up one of the ten places.
        if (keepCounter && key == kCounterKey) continue;
        limited[key] = value;
        ++copied;
    }
    return limited;
}

// Common path of event and gameEvent with attributes. Only plain events reserve a place for the
// counter; for game events its key competes with the others for the ten places.
void attributesEvent(const std::optional<std::string>& eventId,
                     const std::optional<platform::Value::Dictionary>& attributes, int32_t durations, bool isGKV) {
    if (!TallyEvent::validEventID(eventId) || !attributes || attributes->empty()) return;
    auto record = TLANEkv::createWithId(eventId, std::nullopt, limitedAttributes(*attributes, !isGKV), isGKV);
    if (!record) return;
    // A duration of 0 or less leaves du as createWithId made it.
    if (durations >= 1) record->du = durations;
    TLWorkDispatch::sendEvent(record, TLWorkTypeEkv);
}

}  // namespace

bool TallyEvent::validEventID(const std::optional<std::string>& eventId) {
    if (TLANUtil::isEmptyString(eventId)) return false;
    if (eventId->size() > kMaxEventIdBytes) {
        platform::log(platform::stringWithFormat("TLLOG: (Warning) event_id (%@) max bytes length > %d", *eventId,
                                                 static_cast<int32_t>(kMaxEventIdBytes)));
        return false;
    }
    return true;
}

void TallyEvent::eventJob(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                          int64_t acc, int64_t du) {
    if (!validEventID(eventId)) return;
    auto record = std::make_shared<TLANEvent>();
    record->event_id = eventId;
    if (label && !label->empty()) record->label = label;
    record->acc = acc;
    record->du = du;
    // 7199999 ms is still sent; 7200000 drops the whole event, not just its duration.
    if (du < kEventDurationLimitMs) TLWorkDispatch::sendEvent(record, TLWorkTypeEvent);
}

void TallyEvent::event(const std::optional<std::string>& eventId) { eventJob(eventId, std::nullopt, 1, 0); }

void TallyEvent::event(const std::optional<std::string>& eventId, const std::optional<std::string>& label) {
    eventJob(eventId, label, 1, 0);
}

void TallyEvent::event(const std::optional<std::string>& eventId, int64_t acc) {
    eventJob(eventId, std::nullopt, acc, 0);
}

void TallyEvent::event(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                       int64_t acc) {
    eventJob(eventId, label, acc, 0);
}

void TallyEvent::eventDurations(const std::optional<std::string>& eventId, int32_t durations) {
    eventJob(eventId, std::nullopt, 1, durations);
}

void TallyEvent::eventDurations(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                                int32_t durations) {
    eventJob(eventId, label, 1, durations);
}

void TallyEvent::beginEvent(const std::optional<std::string>& eventId) { beginEvent(eventId, std::nullopt); }

void TallyEvent::endEvent(const std::optional<std::string>& eventId) { endEvent(eventId, std::nullopt); }

// The record sent here is the one filed in the end: TallyInternal::eventEnd finds it again by
// identifier and label and completes its duration.
void TallyEvent::beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label) {
    if (!validEventID(eventId)) return;
    auto record = std::make_shared<TLANEvent>();
    record->event_id = eventId;
    record->label = unlessBlank(label);
    record->acc = 0;
    TLWorkDispatch::sendEvent(record, TLWorkTypeEventBegin);
}

void TallyEvent::endEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label) {
    if (!validEventID(eventId)) return;
    // Carries only the pairing key.
    auto record = std::make_shared<TLANEvent>();
    record->event_id = eventId;
    record->label = unlessBlank(label);
    TLWorkDispatch::sendEvent(record, TLWorkTypeEventEnd);
}

// The primary key is required because TallyInternal::ekvEnd ignores an end with a blank key, so an
// event begun without one could never be completed.
void TallyEvent::beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& primarykey,
                            const std::optional<platform::Value::Dictionary>& attributes) {
    if (!validEventID(eventId) || TLANUtil::isEmptyString(primarykey) || !attributes || attributes->empty()) return;
    auto record = TLANEkv::createWithId(eventId, primarykey, attributes, false);
    if (!record) return;
    TLWorkDispatch::sendEvent(record, TLWorkTypeEkvBegin);
}

// A blank key is not refused here but in TallyInternal::ekvEnd.
void TallyEvent::endEventPrimarykey(const std::optional<std::string>& eventId,
                                    const std::optional<std::string>& primarykey) {
    if (!validEventID(eventId)) return;
    auto record = std::make_shared<TLANEkv>();
    record->id = eventId;
    record->key = primarykey;
    TLWorkDispatch::sendEvent(record, TLWorkTypeEkvEnd);
}

void TallyEvent::event(const std::optional<std::string>& eventId,
                       const std::optional<platform::Value::Dictionary>& attributes) {
    event(eventId, attributes, 0);
}

void TallyEvent::event(const std::optional<std::string>& eventId,
                       const std::optional<platform::Value::Dictionary>& attributes, int32_t durations) {
    attributesEvent(eventId, attributes, durations, false);
}

void TallyEvent::gameEvent(const std::optional<std::string>& eventId,
                           const std::optional<platform::Value::Dictionary>& attributes) {
    gameEvent(eventId, attributes, 0);
}

void TallyEvent::gameEvent(const std::optional<std::string>& eventId,
                           const std::optional<platform::Value::Dictionary>& attributes, int32_t durations) {
    attributesEvent(eventId, attributes, durations, true);
}

// The pair of name and seconds has the same layout as the one TallyInternal::pageEnd builds, as
// both end up in pageItems.
void TallyEvent::logPageView(const std::optional<std::string>& pageName, int32_t seconds) {
    if (TLANUtil::isEmptyString(pageName) || seconds < 1) return;
    platform::Value view = platform::Value::array({platform::Value(*pageName), platform::Value(seconds)});
    view.setMutableContainer(true);
    TLWorkDispatch::sendEvent(std::move(view), TLWorkTypePageView);
}

void TallyEvent::beginLogPageView(const std::optional<std::string>& pageName) {
    if (TLANUtil::isEmptyString(pageName)) return;
    // Sends the string itself, not the optional, since the handler casts to std::string.
    TLWorkDispatch::sendEvent(*pageName, TLWorkTypePageBegin);
}

void TallyEvent::endLogPageView(const std::optional<std::string>& pageName) {
    // A missing name travels as an empty string, which TallyInternal::pageEnd ignores.
    TLWorkDispatch::sendEvent(pageName.value_or(std::string()), TLWorkTypePageEnd);
}

}  // namespace analytics

// The records' fields, dictionary form, log lines and durations. Their
// archived form is in TLANBaseEventCoding.cpp.
#include "analytics/internal/TLANBaseEvent.h"

#include <cmath>
#include <typeinfo>

#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TLANProtocolData.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace analytics {

namespace {

// Fills in records of events, errors and sessions and turns them into dictionaries and log lines.
// A newly made record reads the clock once into ts and takes its date and time from it; updateDu
// later measures du from that same ts. Attribute pairs pass through checkedPair twice, in
// processDictionary when createWithId makes the record and again in attributes, which also covers
// values assigned directly to the public field. Event, error and terminate dictionaries start from
// the base dictionary, while the ekv one is built from scratch. The subclasses' log methods print
// nothing unless TallyApp's logEnabled is set.
constexpr int64_t kKeyBytes = 128;
constexpr int64_t kValueBytes = 256;
constexpr int64_t kLabelBytes = 256;

constexpr const char* kEkvPairRefused =
    "TLLOG: (ERROR) Tally event's keys and values must be string ,key's max length 128 and value's max length 256";
constexpr const char* kGkvPairRefused =
    "TLLOG: (ERROR) Tally event's keys and values must be string ,key's max length 64 and value's max length 256";
constexpr const char* kReservedKeyLine = "TLLOG: (ERROR) 关键字id, ts, du是TallySDK保留字段，不能作为key使用。";

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// Milliseconds since `ts`, truncated to 32 bits as the wire records keep them.
int32_t millisecondsSince(double ts) {
    // Negative when the clock was set back after ts was taken; callers store the result as it is,
    // and the du >= 1 tests keep it out of dictionaries and log lines.
    double ms = std::trunc((nowSince1970() - ts) * 1000.0);
    // Only NaN differs from itself. It has to be caught here, since neither clamp below would and
    // casting it to an integer is undefined.
    if (!(ms == ms)) return 0;
    // 9.2e18 lies just under the int64 limit of about 9.223e18, so the 64-bit cast below is
    // defined even for an infinite ts.
    if (ms >= 9.2e18) ms = 9.2e18;
    if (ms <= -9.2e18) ms = -9.2e18;
    // The second cast keeps the low 32 bits, so about 24.8 days is the longest span that stays
    // positive: 30 days is 2592000000 ms and comes out as -1702967296.
    return static_cast<int32_t>(static_cast<int64_t>(ms));
}

// The check of one attribute pair, by the record's type: the accepted pair
// (key and value cut to their byte limits), or nothing.
std::optional<std::pair<std::string, platform::Value>> checkedPair(bool gkv, const std::string& key,
                                                                   const platform::Value& value) {
    if (gkv) {
        // A gkv value may be of any type but null and is passed on uncut; only ekv values have to
        // be strings and are shortened.
        if (value.isNull()) return std::nullopt;
        return std::pair{TLANUtil::getString(key, kKeyBytes), value};
    }
    if (!value.isString()) return std::nullopt;
    return std::pair{TLANUtil::getString(key, kKeyBytes),
                     platform::Value(TLANUtil::getString(*value.asString(), kValueBytes))};
}

// The page views as the log prints them: a mutable list.
platform::Value mutableList(const platform::Value::Array& items) {
    platform::Value list(items);
    list.setMutableContainer(true);
    return list;
}

}  // namespace

// ---- TLANBaseEvent

TLANBaseEvent::TLANBaseEvent() : ts(nowSince1970()) {
    // One reading of the clock: a record made as midnight passes does not
    // get one day's date and the next day's time.
    auto texts = TLANProtocolData::dateAndTimeStrings(ts);
    date = std::move(texts.date);
    time = std::move(texts.time);
}

// Only fields that are present get a key. Neither type nor sendingFlag appears here, and ts is
// left to the subclasses that want it.
platform::Value::Dictionary TLANBaseEvent::attributes() const {
    platform::Value::Dictionary out;
    if (date) out["date"] = *date;
    if (time) out["time"] = *time;
    if (session_id) out["session_id"] = *session_id;
    return out;
}

void TLANBaseEvent::outputTLLog() const {}

bool TLANBaseEvent::isEqual(const TLANBaseEvent& other) const {
    // typeid compares the dynamic classes, so an event and an ekv record made at the same instant
    // are not equal. Equal records share ts and therefore also hash().
    return this == &other || (typeid(*this) == typeid(other) && ts == other.ts);
}

uint64_t TLANBaseEvent::hash() const {
    // The platform converts out-of-range reals to 0 rather than trapping.
    if (!(ts >= 0) || ts >= 18446744073709551616.0) return 0;
    // Drops the fraction, so different records made within the same second share a hash:
    // 1700000000.2 and 1700000000.9 both give 1700000000.
    return static_cast<uint64_t>(ts);
}

// ---- TLANEvent

TLANEvent::TLANEvent() { type = "event"; }

// ts itself is not changed, so a repeated call measures again from the creation time and replaces
// the earlier du.
void TLANEvent::updateDu() { du = millisecondsSince(ts); }

platform::Value::Dictionary TLANEvent::attributes() const {
    auto out = TLANBaseEvent::attributes();
    if (hasText(label)) {
        // size() counts bytes, not characters, so a label of 100 three-byte characters is 300
        // bytes and triggers the warning. The record keeps its full label; only the dictionary
        // gets the result of getString.
        if (label->size() > static_cast<size_t>(kLabelBytes))
            platform::log(platform::stringWithFormat("(Warning) Tally event label (%@) max bytes length > %d", *label,
                                                     static_cast<int32_t>(kLabelBytes)));
        out["label"] = TLANUtil::getString(*label, kLabelBytes);
    }
    if (values && !values->empty()) out["values"] = *values;
    // Whole seconds: 1700000000.9 becomes 1700000000. A ts of 0 counts as not set and leaves the
    // key out.
    if (ts != 0) out["ts"] = static_cast<int32_t>(static_cast<int64_t>(ts));
    if (event_id) out["tag"] = *event_id;
    if (acc >= 1) out["acc"] = acc;
    if (du >= 1) out["du"] = du;
    if (session_id) out["session_id"] = *session_id;
    return out;
}

void TLANEvent::outputTLLog() const {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    // The ids are passed as optionals, present or not, whereas label and du are added only when
    // they hold something.
    std::string text = platform::stringWithFormat("session_id=%@, event=%@", session_id, event_id);
    if (hasText(label)) text += platform::stringWithFormat(", label=%@", *label);
    if (du >= 1) text += platform::stringWithFormat(", du=%ld", du);
    TLANLogLine("event: %@", text);
}

// ---- TLANEkv

TLANEkv::TLANEkv() { type = "ekv"; }

std::shared_ptr<TLANEkv> TLANEkv::createWithId(const std::optional<std::string>& id,
                                               const std::optional<std::string>& key,
                                               const std::optional<platform::Value::Dictionary>& values, bool isGKV) {
    if (values) {
        // attributes() puts the pairs on the same level as its own id, ts and du, so a pair with
        // one of these names would collide with them. One such key rejects the whole record,
        // before anything is created.
        for (const char* reserved : {"id", "ts", "du"}) {
            if (values->count(reserved)) {
                platform::log(kReservedKeyLine);
                return nullptr;
            }
        }
    }
    auto record = std::make_shared<TLANEkv>();
    record->id = id;
    record->key = key;
    // Has to be set before processDictionary runs, which reads type to choose the rule for the
    // values.
    record->type = isGKV ? "gkv" : "ekv";
    // Absent values become an empty dictionary here, so a record from this method always has
    // values present.
    record->values = record->processDictionary(values.value_or(platform::Value::Dictionary{}));
    return record;
}

platform::Value::Dictionary TLANEkv::processDictionary(const platform::Value::Dictionary& values) const {
    const bool gkv = type == "gkv";
    // Every key visited counts, also one that is refused.
    const size_t visits = kMaxAttributes + (values.count(kCounterKey) ? 1 : 0);
    platform::Value::Dictionary accepted;
    size_t visited = 0;
    for (const auto& [k, v] : values) {
        // The test compares before it increments: with visits at 10, entries 0 to 9 are handled
        // and the eleventh ends the loop. Which pairs are kept thus depends on the dictionary's
        // iteration order.
        if (visited++ == visits) break;
        if (auto pair = checkedPair(gkv, k, v)) {
            // Keyed by the key checkedPair returned, so if two long keys become the same once cut,
            // the later one replaces the earlier.
            accepted[pair->first] = pair->second;
        } else {
            platform::log(gkv ? kGkvPairRefused : kEkvPairRefused);
        }
    }
    return accepted;
}

void TLANEkv::updateDu() { du = millisecondsSince(ts); }

// Does not call the base version, so date, time and session_id are not in the result, and neither
// is key.
platform::Value::Dictionary TLANEkv::attributes() const {
    platform::Value::Dictionary out;
    if (id) out["id"] = *id;
    if (values) {
        const bool gkv = type == "gkv";
        size_t visited = 0;
        for (const auto& [k, v] : *values) {
            if (visited++ == kMaxAttributes) break;
            if (auto pair = checkedPair(gkv, k, v)) {
                out[pair->first] = pair->second;
            } else {
                platform::log(kGkvPairRefused);
            }
        }
    }
    // du and ts are written after the pairs, so they win over a pair of the same name in values
    // that did not come through createWithId.
    if (du >= 1) out["du"] = du;
    out["ts"] = static_cast<int32_t>(static_cast<int64_t>(ts));
    return out;
}

void TLANEkv::outputTLLog() const {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    std::string text = platform::stringWithFormat("session_id=%@, id=%@", session_id, id);
    if (du >= 1) text += platform::stringWithFormat(", duration=%d", du);
    if (hasText(key)) text += platform::stringWithFormat(",key=%@", *key);
    // Prints the stored values as they are, without another pass through checkedPair.
    if (values && !values->empty()) text += platform::stringWithFormat(",values=%@", platform::Value(*values));
    TLANLogLine(type == "gkv" ? "gkv: %@" : "ekv: %@", text);
}

// ---- TLANError

TLANError::TLANError() { type = "error"; }

platform::Value::Dictionary TLANError::attributes() const {
    auto out = TLANBaseEvent::attributes();
    out["message_type"] = "error";
    if (context) out["context"] = *context;
    if (session_id) out["session_id"] = *session_id;
    return out;
}

void TLANError::outputTLLog() const {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    TLANLogLine("error: %@", platform::stringWithFormat("session_id=%@, context=%@", session_id, context));
}

// ---- TLANTerminate

TLANTerminate::TLANTerminate() { type = "terminate"; }

// Delegates to the default constructor so that ts, date, time and type are set as well; this-> is
// needed because the parameter hides the field.
TLANTerminate::TLANTerminate(double duration) : TLANTerminate() { this->duration = duration; }

bool TLANTerminate::hasGPSInfo() const { return latitude != 0 && longitude != 0 && gps_time > 0; }

platform::Value::Dictionary TLANTerminate::attributes() const {
    auto out = TLANBaseEvent::attributes();
    out["duration"] = duration;
    if (!pageViews.empty()) out["activities"] = pageViews;
    // A zero in either coordinate counts as no position, and then neither is written. gps_time is
    // tested separately below, so it can appear without lat and lng; hasGPSInfo asks for all
    // three.
    if (latitude != 0 && longitude != 0) {
        out["lat"] = latitude;
        out["lng"] = longitude;
    }
    if (gps_time >= 1) out["gps_time"] = gps_time;
    return out;
}

void TLANTerminate::outputTLLog() const {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    std::string text = platform::stringWithFormat("session_id=%@, duration=%f", session_id, duration);
    if (!pageViews.empty()) text += platform::stringWithFormat(",pageViews=%@", mutableList(pageViews));
    TLANLogLine("session: %@", text);
}

}  // namespace analytics

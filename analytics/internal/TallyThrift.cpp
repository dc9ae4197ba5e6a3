/*
 * Builds the upload body from one log entry record that lives as long as the process. The
 * constructor fills in the parts that are read once; toData refreshes the statistics, sessions,
 * messages, imprint and control policy before it encodes the record, and entityData compresses the
 * result. The service's answer comes back through verifyResponseData, whose imprint is merged into
 * the settings and read again by the next body. saveIdTracking, setActivateMsgFlag and
 * clearControlPolicy then take out of the record what must not go out again. These calls may come
 * from different threads, so they hold the same recursive lock while they touch the record.
 */
#include "analytics/internal/TallyThrift.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyEnvelope.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "platform/files/Bundle.h"

namespace analytics {

namespace {

// Before main: a bundle object for the advertising framework's folder, made
// and let go; nothing is loaded by it (the advertising identifier is looked
// up by name when it is read).
[[maybe_unused]] const bool TLLoadAdSupport = [] {
    (void)platform::Bundle::bundleWithPath("/System/Library/Frameworks/AdSupport.framework");
    // The value carries no information: the constant exists so that the lambda runs during static
    // initialisation.
    return true;
}();

// The id domains, in the order they are tracked.
constexpr std::array<const char*, 4> kIdDomains = {"mc", "idfa", "idfv", "oid"};
constexpr std::string_view kZeroIdentifier = "00000000-0000-0000-0000-000000000000";
constexpr const char* kIdTrackingChecksum = "checksum";
// A version counter above this leaves its domain untracked.
constexpr int32_t kMaxIdVersion = 19;

void logException(const std::exception& e) {
    // typeid on a reference to a polymorphic type names the dynamic type, so the log shows the
    // class that was thrown and not std::exception.
    TLANLogLine("Exception occurred: %@, %@", std::string(e.what()), std::string(typeid(e).name()));
}

int64_t nowMilliseconds() {
    // Wall-clock time, so it can jump when the device's clock is set; differences between two
    // values need not be positive.
    return static_cast<int64_t>(platform::Clock::current()->now().timeIntervalSince1970() * 1000.0);
}

// The cast cuts toward zero and does not round: 2.0015 s becomes 2001 ms.
int64_t milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

// A device fact as a record text: the empty text (the fact is not to be
// had) stays off the wire.
std::optional<std::string> fact(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The current value of an id domain; the empty text when there is none.
std::string idValue(std::string_view domain) {
    if (domain == "mc") return TLANUtil::deviceMacAddressString();
    if (domain == "idfa") return TLANUtil::idfa();
    // A vendor identifier equal to kZeroIdentifier counts as none, so id tracking passes the
    // domain over and does not record a placeholder as an identity.
    if (domain == "idfv") {
        std::string vendor = TLANUtil::idfv();
        return vendor == kZeroIdentifier ? std::string() : vendor;
    }
    if (domain == "oid") return TLANUtil::slotUDIDString();
    return {};
}

// A change of an id domain's value: to `newId` from `oldId` (none for a
// first value) at `ts` (milliseconds).
std::shared_ptr<TLTIdJournal> idJournal(const char* domain, const std::string& newId,
                                        const std::optional<std::string>& oldId, int64_t ts) {
    auto journal = std::make_shared<TLTIdJournal>();
    journal->setDomain(std::string(domain));
    journal->setNew_id(newId);
    // A first value leaves old_id unset, which tells it apart on the wire from a change of an
    // earlier value.
    if (oldId) journal->setOld_id(oldId);
    journal->setTs(ts);
    return journal;
}

// The stored record of the key, or nullptr when none is stored or it does
// not decode.
template <class R>
std::shared_ptr<R> storedRecord(const char* key) {
    const auto stored = TallyConfig::configureWithKey(key);
    // A setting of another type counts as not stored; it is checked before asData() is
    // dereferenced.
    if (!stored || !stored->isData()) return nullptr;
    return TLTDecoded<R>(*stored->asData());
}

void storeRecord(const TLTBase& record, const char* key) {
    TallyConfig::setConfigure(platform::Value(TLTEncode(record)), key);
}

// "(null)" for an absent text, as a "%@" of nothing reads.
std::string textOrNull(const std::optional<std::string>& text) { return text ? *text : std::string("(null)"); }

// Strings that differ only in case compare as equal here ("Defcon" and "defcon"), so the sort that
// uses this decides how such ties end up.
bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // The cast comes first because tolower is undefined for negative values other than EOF,
        // and char may be signed: a UTF-8 byte would otherwise be passed as a negative number.
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// The instant messages of one body as they are built: each message with
// the event lists it is getting, set on it once all records are in.
class InstantMessagesBuilder {
public:
    // The first message of the session, appended (with an empty events
    // list) when there is none.
    void addEvent(const std::optional<std::string>& sessionId, std::shared_ptr<TLTEvent> event, bool game) {
        // The key is the optional itself, so records without a session id share one message of
        // their own.
        auto found = bySession_.find(sessionId);
        size_t index = found == bySession_.end() ? append(sessionId, true) : found->second;
        // An error's message has no events list until an event joins it.
        auto& list = game ? messages_[index].games : messages_[index].events;
        // A list is made when its first event arrives. A message that never gets a game event
        // therefore keeps game_events unset instead of empty.
        if (!list) list.emplace();
        list->push_back(std::move(event));
    }
    // A message of its own for every error.
    void addError(const std::optional<std::string>& sessionId, std::shared_ptr<TLTError> error) {
        // Appends even when the session already has a message: two errors of one session give two
        // messages with the same id.
        const size_t index = append(sessionId, false);
        messages_[index].message->setErrors(TLTList<TLTError>{std::move(error)});
    }
    TLTList<TLTInstantMsg> finish() {
        TLTList<TLTInstantMsg> result;
        // Moves the messages and their lists out, so the builder is spent after this call.
        for (auto& pending : messages_) {
            if (pending.events) pending.message->setEvents(std::move(*pending.events));
            if (pending.games) pending.message->setGame_events(std::move(*pending.games));
            result.push_back(std::move(pending.message));
        }
        return result;
    }

private:
    // The optionals keep "no list" apart from "an empty list"; finish() sets a field on the
    // message only in the second case.
    struct Pending {
        std::shared_ptr<TLTInstantMsg> message;
        std::optional<TLTList<TLTEvent>> events;
        std::optional<TLTList<TLTEvent>> games;
    };
    // Returns an index and not a reference, because a later push_back may move the elements of
    // messages_.
    size_t append(const std::optional<std::string>& sessionId, bool withEvents) {
        Pending pending{std::make_shared<TLTInstantMsg>(), std::nullopt, std::nullopt};
        pending.message->setId(sessionId);
        if (withEvents) pending.events.emplace();
        messages_.push_back(std::move(pending));
        // emplace leaves an existing entry alone, so the session keeps pointing at its first
        // message. If that one was made for an error, later events of the session join the error's
        // message.
        bySession_.emplace(sessionId, messages_.size() - 1);
        return messages_.size() - 1;
    }
    // In order of creation, which is also the order on the wire.
    std::vector<Pending> messages_;
    // Session id to the index of its first message in messages_; indexes stay valid because
    // nothing is removed before finish().
    std::map<std::optional<std::string>, size_t> bySession_;
};

}  // namespace

std::shared_ptr<TallyThrift> TallyThrift::sharedInstance() {
    // Never destroyed: the upload worker may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyThrift>(std::make_shared<TallyThrift>());
    return instance;
}

// The order matters: buildLogEntry puts the three parts made before it into the record, and the
// activation and id tracking steps set fields on the record that buildLogEntry creates.
TallyThrift::TallyThrift() {
    buildDeviceInfo();
    buildAppInfo();
    buildMiscInfo();
    buildLogEntry();
    buildActivateMsg();
    buildIdTracking();
}

// ---- Creation-time parts.

void TallyThrift::buildDeviceInfo() {
    deviceInfo = std::make_shared<TLTDeviceInfo>();
    deviceInfo->setDevice_id(fact(TLANUtil::slotUDIDString()));
    deviceInfo->setMac_address(fact(TLANUtil::deviceMacAddressString()));
    deviceInfo->setModel(fact(TLANUtil::deviceModelString()));
    deviceInfo->setOs(fact(TLANUtil::osString()));
    deviceInfo->setOs_version(fact(TLANUtil::osVersionString()));
    deviceInfo->setIs_jailbroken(TLANUtil::isDeviceJailBreak());
    // The height is passed before the width.
    deviceInfo->setResolution(std::make_shared<TLTResolution>(kTLTAllFields,
                                                              static_cast<int32_t>(TLANUtil::resolutionHeight()),
                                                              static_cast<int32_t>(TLANUtil::resolutionWidth())));
}

void TallyThrift::buildAppInfo() {
    appInfo = std::make_shared<TLTAppInfo>();
    // The app id and the channel are read here once, so they must be set on TallyApp before the
    // first use of sharedInstance(); this class does not read them again.
    appInfo->setKey(TallyApp::sharedInstance()->appid.get());
    appInfo->setVersion(fact(TLANUtil::appVersionString()));
    appInfo->setPackage_name(fact(TLANUtil::appPackageNameString()));
    appInfo->setSdk_type(1);
    appInfo->setSdk_version(TLANUtil::sdkVersionString());
    appInfo->setChannel(TallyApp::sharedInstance()->channel.get());
}

void TallyThrift::buildMiscInfo() {
    miscInfo = std::make_shared<TLTMiscInfo>();
    miscInfo->setTime_zone(TLANUtil::timezone());
    miscInfo->setLanguage(fact(TLANUtil::languageString()));
    miscInfo->setCountry(fact(TLANUtil::countryString()));
    miscInfo->setCarrier(fact(TLANUtil::carrierString()));
    miscInfo->setDisplay_name(fact(TLANUtil::appDisplayNameString()));
    const std::string access = TLANUtil::accessString();
    // 2 for "WiFi", 1 for "CellNetwork", 0 for any other text, including the empty one. The value
    // is taken at creation, like the rest of this part.
    miscInfo->setAccess_type(access == "WiFi" ? 2 : access == "CellNetwork" ? 1 : 0);
}

void TallyThrift::buildLogEntry() {
    UALogEntry = std::make_shared<TLTUALogEntry>();
    UALogEntry->setApp_info(appInfo);
    UALogEntry->setDevice_info(deviceInfo);
    UALogEntry->setMisc_info(miscInfo);
}

void TallyThrift::buildActivateMsg() {
    // The presence of the key decides, not its value. setActivateMsgFlag stores it, so until then
    // each new instance makes an activation message with a fresh time.
    if (TallyConfig::configureWithKey(kTallyActivateMsgKey)) return;
    activateMsg = std::make_shared<TLTActivateMsg>();
    activateMsg->setTs(nowMilliseconds());
    UALogEntry->setActivate_msg(activateMsg);
}

void TallyThrift::writeIdTracking() {
    idTracking = std::make_shared<TLTIdTracking>();
    TLTMap<TLTIdSnapshot> snapshots;
    TLTList<TLTIdJournal> journals;
    for (const char* domain : kIdDomains) {
        const std::string value = idValue(domain);
        // A domain without a value gets neither snapshot nor journal; if a value appears in a
        // later run, buildIdTracking adds it as a first value.
        if (value.empty()) continue;
        const int64_t now = nowMilliseconds();
        // The snapshot and its journal share one time and one value, so the two agree on when the
        // identity was first seen.
        snapshots[domain] = std::make_shared<TLTIdSnapshot>(kTLTAllFields, value, now, 1);
        journals.push_back(idJournal(domain, value, std::nullopt, now));
    }
    idTracking->setSnapshots(std::move(snapshots));
    idTracking->setJournals(std::move(journals));
    idTracking->setChecksum(std::string(kIdTrackingChecksum));
    // Stored at once, before any delivery: the next run then finds this record, with its journals,
    // and compares against it instead of starting afresh.
    storeRecord(*idTracking, kTallyIDTrackingKey);
}

void TallyThrift::buildIdTracking() {
    const auto stored = TallyConfig::configureWithKey(kTallyIDTrackingKey);
    if (!stored || !stored->isData()) {
        writeIdTracking();
        UALogEntry->setId_tracking(idTracking);
        return;
    }
    // A decoding failure is logged; what was read before it stands.
    idTracking = std::make_shared<TLTIdTracking>();
    TLTDecode(*idTracking, *stored->asData());
    // Journals are stored only by the fresh tracking (a delivered envelope
    // stores none): those are still undelivered and go out again, so that a
    // first run that ends before its first delivery loses none.
    if (!idTracking->journals()) idTracking->setJournals(TLTList<TLTIdJournal>{});
    if (!idTracking->snapshots()) idTracking->setSnapshots(TLTMap<TLTIdSnapshot>{});

    // Both fields were filled in above if the decoding left them unset, so the dereferences hold.
    // The copies are changed in the loop and set back after it; the copied map still points to the
    // same snapshot objects.
    auto snapshots = *idTracking->snapshots();
    auto journals = *idTracking->journals();
    for (const char* domain : kIdDomains) {
        const std::string counterKey = TallyConfig::versionNumKey(domain);
        // A missing counter and a stored 0 both count as version 1.
        int32_t version = 1;
        if (auto counter = TallyConfig::configureWithKey(counterKey); counter && counter->intValue() != 0)
            version = counter->intValue();
        // With the limit of 19, the first noted change of a domain stores 2 in its counter and the
        // nineteenth stores 20; from the next start on, the domain is skipped and its snapshot
        // stays as it was.
        if (version > kMaxIdVersion) continue;
        const std::string value = idValue(domain);
        const int64_t now = nowMilliseconds();
        if (value.empty()) continue;

        auto found = snapshots.find(domain);
        if (found != snapshots.end() && found->second) {
            auto& snapshot = found->second;
            // An unchanged identity adds no journal and leaves version, time and counter alone.
            if (snapshot->identity() == value) continue;
            // The journal must be made before setIdentity below, while the snapshot still holds
            // the old value; otherwise the new value would be recorded as its own predecessor.
            journals.push_back(idJournal(domain, value, snapshot->identity(), now));
            snapshot->setIdentity(value);
            snapshot->setVersion(snapshot->version() + 1);
            snapshot->setTs(now);
            // The counter is written to the settings right away, while the changed tracking record
            // itself is stored by saveIdTracking.
            TallyConfig::setConfigure(platform::Value(version + 1), counterKey);
        } else {
            // A domain seen for the first time, or whose snapshot is null, starts at the counter's
            // version, not necessarily at 1.
            snapshots[domain] = std::make_shared<TLTIdSnapshot>(kTLTAllFields, value, now, version);
            journals.push_back(idJournal(domain, value, std::nullopt, now));
        }
    }
    idTracking->setSnapshots(std::move(snapshots));
    idTracking->setJournals(std::move(journals));
    idTracking->setChecksum(std::string(kIdTrackingChecksum));
    UALogEntry->setId_tracking(idTracking);
}

// ---- The body.

std::optional<platform::Data> TallyThrift::toData() {
    // Held until the bytes are made, so that the upload worker cannot change the id tracking or
    // the control policy halfway through the encoding.
    auto guard = lock();
    // These four steps overwrite or unset their fields, because the record still holds what the
    // previous body left in it. They must all come before encodeLogEntry.
    buildClientStats();
    buildSessionsAndInstantMessages();
    buildImprint();
    buildControlPolicy();

    auto bytes = encodeLogEntry();
    if (!bytes) return std::nullopt;
    // A body of exactly the limit, 4194304 bytes, is refused too.
    if (bytes->size() >= kTallyMaxBodyBytes) {
        TLANLogLine("The log body is %llu bytes: the cached records are dropped.", static_cast<uint64_t>(bytes->size()));
        TallyInternal::sharedInstance()->removeCacheData();
        return std::nullopt;
    }
    // The envelope is told the length before compression, although entityData hands out the
    // compressed bytes. The cast cannot overflow: the size is below 4 MiB here.
    TallyEnvelope::sharedInstance()->setLength(static_cast<int32_t>(bytes->size()));
    return bytes;
}

std::optional<platform::Data> TallyThrift::entityData() {
    auto body = toData();
    if (!body) return std::nullopt;
    // toData has released the lock by now; the compression works on the returned bytes and not on
    // the record, so it does not hold up the other thread.
    auto compressed = TLANUtil::deflatedData(body);
    if (!compressed) return std::nullopt;
    // The limit is 205 * 1024 = 209920 bytes, and a result of exactly that size is refused as
    // well.
    if (compressed->size() >= kTallyMaxEntityBytes) {
        TLANLogLine("The compressed log body is %llu bytes: the cached records are dropped.",
                    static_cast<uint64_t>(compressed->size()));
        TallyInternal::sharedInstance()->removeCacheData();
        return std::nullopt;
    }
    return compressed;
}

void TallyThrift::writeLogEntry(const TLTUALogEntry& entry, TLTProtocol* protocol) { entry.write(protocol); }

std::optional<platform::Data> TallyThrift::encodeLogEntry() {
    using apache::thrift::protocol::TBinaryProtocolT;
    using apache::thrift::transport::TMemoryBuffer;
    try {
        // A new buffer for each attempt, so bytes of an attempt that failed cannot end up in the
        // next body.
        auto buffer = std::make_shared<TMemoryBuffer>();
        TBinaryProtocolT<TMemoryBuffer> protocol(buffer);
        writeLogEntry(*UALogEntry, &protocol);
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        // getBuffer gives a pointer into the buffer's own memory and copies nothing; the Data must
        // be built from it before the buffer goes out of scope.
        buffer->getBuffer(&bytes, &length);
        return platform::Data(bytes, bytes + length);
    } catch (const std::exception& e) {
        // The bytes written before the failure are no body: the records stay
        // for the next attempt.
        logException(e);
        return std::nullopt;
    }
}

void TallyThrift::buildClientStats() {
    // Made anew for each body: a statistic with no stored setting stays unset and does not keep
    // the value of an earlier body.
    clientStats = std::make_shared<TLTClientStats>();
    if (auto value = TallyConfig::configureWithKey(kTallySuccessfulRequestsKey))
        clientStats->setSuccessful_requests(value->intValue());
    if (auto value = TallyConfig::configureWithKey(kTallyFailedRequestsKey))
        clientStats->setFailed_requests(value->intValue());
    if (auto value = TallyConfig::configureWithKey(kTallyLastRequestSpentMSKey))
        clientStats->setLast_request_spent_ms(value->intValue());
    UALogEntry->setClient_stats(clientStats);
}

void TallyThrift::buildSessionsAndInstantMessages() {
    // Level 0 sends everything. Any other level gives up the instant messages; level 2 also
    // replaces the sessions by a dummy one and level 3 removes them, while level 1 still sends the
    // sessions as recorded.
    const int32_t defcon = TallyJob::sharedInstance()->defcon;
    if (defcon == 0) {
        buildInstantMessages();
        buildSessions();
        return;
    }
    auto internal = TallyInternal::sharedInstance();
    internal->removeInstanceMsgs();
    instantMessages.clear();
    // The empty list replaces the messages that an earlier body, built at level 0, may have left
    // in the record.
    UALogEntry->setInstant_msgs(instantMessages);
    if (defcon == 3) {
        internal->removeSessions();
    } else if (defcon == 2) {
        internal->removeSessions();
        internal->buildDummySession();
    }
    // Must follow the branches above, since it reads the session records after they have been
    // removed or replaced.
    buildSessions();
}

void TallyThrift::buildSessions() {
    // The list is rebuilt from the records on each call, and the records are left in place, so a
    // body that could not be made can be built again from them.
    sessions.clear();
    for (const auto& record : TallyInternal::sharedInstance()->terminates) {
        const auto terminate = std::dynamic_pointer_cast<TLANTerminate>(record);
        if (!terminate) continue;
        auto session = std::make_shared<TLTSession>();
        session->setId(terminate->session_id);
        session->setEnd_time(milliseconds(terminate->ts));
        // The record's time is the end of the session. With ts 1000.5 and duration 60.25 the end
        // is 1000500, the start 940250 and the duration 60250 ms.
        session->setStart_time(milliseconds(terminate->ts - terminate->duration));
        session->setDuration(milliseconds(terminate->duration));
        // Without page views the field stays unset. If there are views but none is well formed, an
        // empty list is set.
        if (!terminate->pageViews.empty()) {
            TLTList<TLTPage> pages;
            for (const auto& view : terminate->pageViews) {
                // A page view is a (name, seconds) pair; anything else is
                // logged and passed over.
                const auto* pair = view.asArray();
                // The size is checked before the elements are read; one malformed view costs only
                // itself and not the session.
                if (!pair || pair->size() < 2 || !(*pair)[0].isString() || !(*pair)[1].isNumber()) {
                    TLANLogLine("Exception occurred: %@, %@", std::string("page view is not a name and a time"),
                                view.description());
                    continue;
                }
                pages.push_back(std::make_shared<TLTPage>(kTLTAllFields, *(*pair)[0].asString(),
                                                          (*pair)[1].integerValue() * 1000));
            }
            session->setPages(std::move(pages));
        }
        if (terminate->hasGPSInfo()) {
            session->setLocations(TLTList<TLTLocation>{std::make_shared<TLTLocation>(
                kTLTAllFields, terminate->latitude, terminate->longitude, terminate->gps_time)});
        }
        sessions.push_back(std::move(session));
    }
    UALogEntry->setSessions(sessions);
}

void TallyThrift::buildInstantMessages() {
    InstantMessagesBuilder builder;
    auto internal = TallyInternal::sharedInstance();
    for (const auto& record : internal->events) {
        const auto* event = dynamic_cast<const TLANEvent*>(record.get());
        if (!event) continue;
        auto wire = std::make_shared<TLTEvent>();
        wire->setName(event->event_id);
        auto label = std::make_shared<TLTPropertyValue>();
        label->setString_value(event->label.value_or(std::string()));
        TLTMap<TLTPropertyValue> properties;
        // A plain event has a single property, with the event's own id as its key and the label as
        // its value: id "buy" with label "gold" gives {"buy": "gold"}. A missing id or label
        // becomes the empty string.
        properties.emplace(event->event_id.value_or(std::string()), std::move(label));
        wire->setProperties(std::move(properties));
        wire->setDuration(event->du);
        wire->setAcc(static_cast<int32_t>(event->acc));
        wire->setTs(milliseconds(event->ts));
        builder.addEvent(event->session_id, std::move(wire), false);
    }
    // The order of the three loops shapes the result. Plain events come first, so a session that
    // has some gets its events message before its errors, and the key-value events below join that
    // message.
    for (const auto& record : internal->errors) {
        const auto error = std::dynamic_pointer_cast<TLANError>(record);
        if (!error) continue;
        auto wire = std::make_shared<TLTError>();
        wire->setTs(milliseconds(error->ts));
        wire->setContext(error->context);
        builder.addError(error->session_id, std::move(wire));
    }
    for (const auto& record : internal->ekv) {
        const auto ekv = std::dynamic_pointer_cast<TLANEkv>(record);
        if (!ekv) continue;
        // Game events ("gkv") go into the message's game events, so that
        // game analytics reaches the service.
        const bool game = ekv->type == "gkv";
        // Records of any other type are left out of the body.
        if (!game && ekv->type != "ekv") continue;
        auto wire = std::make_shared<TLTEvent>();
        wire->setName(ekv->id);
        TLTMap<TLTPropertyValue> properties;
        // Without values the event still goes out, with an empty property map.
        if (ekv->values) {
            for (const auto& [key, value] : *ekv->values) {
                auto property = std::make_shared<TLTPropertyValue>();
                if (value.isString()) {
                    property->setString_value(*value.asString());
                } else if (value.isNumber()) {
                    // Numbers are sent in the 64-bit integer field, so a fractional part does not
                    // reach the wire.
                    property->setLong_value(value.longLongValue());
                }
                // A value that is neither text nor number keeps its key, with a property in which
                // no value is set.
                properties[key] = std::move(property);
            }
        }
        wire->setProperties(std::move(properties));
        wire->setDuration(ekv->du);
        wire->setTs(milliseconds(ekv->ts));
        builder.addEvent(ekv->session_id, std::move(wire), game);
    }
    instantMessages = builder.finish();
    UALogEntry->setInstant_msgs(instantMessages);
}

void TallyThrift::buildImprint() {
    // Read from the settings for each body, so an imprint merged by updateImprint shows up in the
    // next one without any further call.
    auto imprint = storedRecord<TLTImprint>(kTallyImprintKey);
    if (validateImprintChecksum(imprint)) {
        UALogEntry->setImprint(std::move(imprint));
    } else {
        // Needed because the record outlives the body: an imprint set earlier would otherwise go
        // out again after the stored one has gone or stopped matching its checksum.
        UALogEntry->unsetImprint();
    }
}

void TallyThrift::buildControlPolicy() {
    const auto job = TallyJob::sharedInstance();
    const int32_t latency = job->latency;
    if (job->defcon != 0 || latency < 1) {
        // The policy of an earlier body does not go out again.
        UALogEntry->unsetControl_policy();
        return;
    }
    // Whole seconds since the last post, in milliseconds; 0 when never
    // posted (or posted "in the future"), and at most what 64 bits hold.
    int64_t interval = 0;
    if (const auto since = TallyConfig::secondsSinceLastPost()) {
        constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 1000;
        // Cutting to whole seconds comes before the multiplication: 12.9 s gives 12000 ms, not
        // 12900.
        const double whole = std::trunc(*since);
        // The comparison is made on the double, before the cast, because converting a double
        // beyond the range of int64_t is undefined. Capping at the maximum divided by 1000 keeps
        // the multiplication from overflowing.
        interval = (whole >= static_cast<double>(kLongest) ? kLongest : static_cast<int64_t>(whole)) * 1000;
    }
    auto policy = std::make_shared<TLTControlPolicy>();
    policy->setLatent(std::make_shared<TLTLatent>(kTLTAllFields, latency, interval));
    UALogEntry->setControl_policy(std::move(policy));
}

std::shared_ptr<TLTUALogEntry> TallyThrift::fromData(const platform::Data& data) {
    auto entry = std::make_shared<TLTUALogEntry>();
    TLTDecode(*entry, data);
    return entry;
}

// ---- The service's answer and the imprint.

bool TallyThrift::verifyResponseData(const platform::Data& data, platform::Error* error) {
    TLTResponse response;
    // A body that does not decode (a portal page, a cut answer) is no answer
    // of the service, even when it begins like one.
    if (!TLTDecode(response, data, error)) return false;
    // Tested before the code's value is used, so that an answer without a code is reported as an
    // error and not mistaken for a refusal.
    if (!response.resp_codeIsSet()) {
        if (error) *error = platform::Error(kTLTErrorDomain, 1, {{platform::kLocalizedDescriptionKey,
                                                                  platform::Value(std::string("No resp_code"))}});
        return false;
    }
    if (response.resp_code() != 1) return false;
    // Reached only for an accepted answer. An imprint with a wrong checksum is passed over, and
    // the envelope still counts as accepted. The lock is not held here; updateImprint takes it.
    if (response.imprint() && validateImprintChecksum(response.imprint())) updateImprint(*response.imprint());
    return true;
}

void TallyThrift::updateImprint(const TLTImprint& incoming) {
    // Covers reading, merging and storing: two merges running at once could otherwise each start
    // from the same stored imprint, and one of them would be lost.
    auto guard = lock();
    try {
        auto imprint = storedRecord<TLTImprint>(kTallyImprintKey);
        // With nothing stored, or nothing that decodes, the merge starts from an empty imprint.
        if (!imprint) imprint = std::make_shared<TLTImprint>();
        auto merged = imprint->property().value_or(TLTMap<TLTImprintValue>{});
        if (incoming.property()) {
            if (auto defcon = incoming.property()->find("defcon");
                defcon != incoming.property()->end() && defcon->second) {
                const auto& value = defcon->second->value();
                // A "defcon" property without a value is passed on as an empty Value; an imprint
                // without the property does not touch the scheduling.
                TallyJob::sharedInstance()->updateDefcon(value ? platform::Value(*value) : platform::Value());
            }
            // Incoming entries win and keys they do not mention stay: stored {a: 1, b: 2} with
            // incoming {b: 3} becomes {a: 1, b: 3}.
            for (const auto& [key, value] : *incoming.property()) merged[key] = value;
        }
        imprint->setProperty(std::move(merged));
        imprint->setVersion(incoming.version());
        // Must come after the properties and the version are set, because the checksum covers
        // both. The incoming checksum cannot be reused, since it belongs to the unmerged
        // properties; with a stale one, buildImprint would reject the stored imprint.
        imprint->setChecksum(generateImprintChecksum(*imprint));
        storeRecord(*imprint, kTallyImprintKey);
    } catch (const std::exception& e) {
        // The exception stops here, so verifyResponseData still reports the envelope as accepted.
        // The new defcon may already be in force although the imprint was not stored.
        logException(e);
    }
}

std::optional<std::string> TallyThrift::imprintPropertyValueWithKey(const std::string& key) {
    const auto imprint = storedRecord<TLTImprint>(kTallyImprintKey);
    if (!imprint || !imprint->property()) return std::nullopt;
    const auto found = imprint->property()->find(key);
    if (found == imprint->property()->end() || !found->second) return std::nullopt;
    // Also nothing when the property exists but holds no text.
    return found->second->value();
}

bool TallyThrift::validateImprintChecksum(const std::shared_ptr<TLTImprint>& imprint) {
    if (!imprint || !imprint->property()) return false;
    return imprint->checksum() == generateImprintChecksum(*imprint);
}

std::string TallyThrift::generateImprintChecksum(const TLTImprint& imprint) {
    std::vector<std::string> keys;
    if (imprint.property()) {
        for (const auto& [key, value] : *imprint.property()) {
            // Entries with a null value are left out, which is also what lets the loop below
            // dereference the values without a check.
            if (value) keys.push_back(key);
        }
    }
    // Keys that differ only in case keep their byte order.
    std::stable_sort(keys.begin(), keys.end(), lessIgnoringCase);
    std::string text;
    // The parts are joined without separators. A single property "defcon" with value "1", ts 5 and
    // no guid, in an imprint of version 2, gives the text "defcon15(null)2". Any change to order
    // or format makes stored and received imprints fail validation.
    for (const auto& key : keys) {
        const auto& value = *imprint.property()->at(key);
        text += key;
        text += textOrNull(value.value());
        text += std::to_string(value.ts());
        text += textOrNull(value.guid());
    }
    text += std::to_string(imprint.version());
    const auto digest = TLANUtil::md5BytesWithString(text);
    return TLANUtil::bytesToHexString(digest.data(), static_cast<int64_t>(digest.size()));
}

// ---- After an envelope.

void TallyThrift::saveIdTracking() {
    auto guard = lock();
    // Without this check, a tracking with no identities would replace the stored one.
    if (!idTracking || !idTracking->snapshots() || idTracking->snapshots()->empty()) return;
    // An empty list, not an unset field. The snapshots stay, as the next run compares the current
    // identifiers with them.
    idTracking->setJournals(TLTList<TLTIdJournal>{});
    storeRecord(*idTracking, kTallyIDTrackingKey);
}

void TallyThrift::clearControlPolicy() {
    auto guard = lock();
    // buildControlPolicy decides anew for the next body whether a policy goes into it.
    UALogEntry->unsetControl_policy();
}

void TallyThrift::setActivateMsgFlag() {
    auto guard = lock();
    const auto& message = UALogEntry->activate_msg();
    if (!message) return;
    // A time already stored is kept. Once the key exists, buildActivateMsg makes no message in
    // later runs.
    if (!TallyConfig::configureWithKey(kTallyActivateMsgKey))
        TallyConfig::setConfigure(platform::Value(static_cast<int64_t>(message->ts())), kTallyActivateMsgKey);
    // Comes last because `message` is bound to the record's field, and its time has to be read
    // before the field is cleared.
    UALogEntry->unsetActivate_msg();
}

std::optional<int64_t> TallyThrift::activationInBody() {
    auto guard = lock();
    const auto& message = UALogEntry->activate_msg();
    if (!message) return std::nullopt;
    return message->ts();
}

void TallyThrift::buildActiveUser() {
    auto guard = lock();
    const auto puid = TallyConfig::configureWithKey(kTallyProfilePUIDKey);
    if (!puid) {
        // Takes out a user set by an earlier call when the id has since been removed from the
        // settings.
        UALogEntry->unsetActive_user();
        return;
    }
    auto user = std::make_shared<TLTActiveUser>();
    user->setPuid(puid->stringValue());
    // The provider is optional: without it the user goes out with the id alone.
    if (auto provider = TallyConfig::configureWithKey(kTallyProfileProviderKey))
        user->setProvider(provider->stringValue());
    UALogEntry->setActive_user(std::move(user));
}

}  // namespace analytics

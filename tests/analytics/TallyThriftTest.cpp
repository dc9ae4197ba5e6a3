// The log body: what goes into a log entry from the recorded lists, the
// settings and the device, read back with the code the Thrift compiler
// generated from the records' schema; the imprint and its checksum; the id
// tracking across starts; the size limits; the failures that keep the
// records; the body shared with the upload worker's thread.
#include "analytics/internal/TallyThrift.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TallyRecords_types.h"
#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/device/Device.h"
#include "platform/files/UserDefaults.h"
#include "tests/support/AppOnDevice.h"

using namespace analytics;

namespace {

using platform::Value;

constexpr double kThriftNow = 1700000000.25;
constexpr int64_t kNowMs = 1700000000250;

// The generated code's reading of the bytes: the independent reader.
template <class Generated>
Generated readGenerated(const platform::Data& bytes) {
    using apache::thrift::protocol::TBinaryProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    TBinaryProtocol protocol(buffer);
    Generated record;
    record.read(&protocol);
    EXPECT_EQ(buffer->available_read(), 0u) << "bytes after the record";
    return record;
}

tally_records::UALogEntry bodyOf(TallyThrift& body) {
    const auto bytes = body.toData();
    EXPECT_TRUE(bytes);
    return bytes ? readGenerated<tally_records::UALogEntry>(*bytes) : tally_records::UALogEntry{};
}

std::shared_ptr<TLANTerminate> terminate(const std::string& session, double ts, double duration) {
    auto record = std::make_shared<TLANTerminate>(duration);
    record->session_id = session;
    record->ts = ts;
    return record;
}

std::shared_ptr<TLANEvent> event(const std::string& session, const std::string& id, std::optional<std::string> label,
                                 double ts) {
    auto record = std::make_shared<TLANEvent>();
    record->session_id = session;
    record->event_id = id;
    record->label = std::move(label);
    record->acc = 3;
    record->du = 1500;
    record->ts = ts;
    return record;
}

std::shared_ptr<TLANError> error(const std::string& session, const std::string& context, double ts) {
    auto record = std::make_shared<TLANError>();
    record->session_id = session;
    record->context = context;
    record->ts = ts;
    return record;
}

std::shared_ptr<TLANEkv> ekv(const std::string& session, const std::string& id, Value::Dictionary values, bool game,
                             double ts) {
    auto record = std::make_shared<TLANEkv>();
    record->type = game ? "gkv" : "ekv";
    record->session_id = session;
    record->id = id;
    record->values = std::move(values);
    record->du = 250;
    record->ts = ts;
    return record;
}

std::shared_ptr<TLTImprintValue> imprintValue(std::optional<std::string> value, int64_t ts,
                                              std::optional<std::string> guid) {
    return std::make_shared<TLTImprintValue>(kTLTAllFields, std::move(value), ts, std::move(guid));
}

// An imprint with its checksum made right.
std::shared_ptr<TLTImprint> signedImprint(TLTMap<TLTImprintValue> property, int32_t version) {
    auto imprint = std::make_shared<TLTImprint>();
    imprint->setProperty(std::move(property));
    imprint->setVersion(version);
    imprint->setChecksum(TallyThrift::generateImprintChecksum(*imprint));
    return imprint;
}

platform::Data response(int32_t code, std::shared_ptr<TLTImprint> imprint = nullptr) {
    TLTResponse answer;
    answer.setResp_code(code);
    if (imprint) answer.setImprint(std::move(imprint));
    return TLTEncode(answer);
}

// The client on a device of its own, the clock standing still, the central
// state's lists and the scheduling's level empty.
class TallyThriftTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Clock::setCurrent(clock);
        TallyApp::sharedInstance()->appid = std::string("5f2a0c7d9e1b3a4c6d8e0f12");
        TallyApp::sharedInstance()->channel = std::string("App Store");
        resetState();
    }
    void TearDown() override {
        resetState();
        platform::Clock::setCurrent(nullptr);
        platform::UserDefaults::resetStandardUserDefaults();
    }

    static void resetState() {
        auto internal = TallyInternal::sharedInstance();
        internal->terminates.clear();
        internal->events.clear();
        internal->errors.clear();
        internal->ekv.clear();
        internal->tmpContainer.clear();
        internal->sessionID = "current-session";
        auto job = TallyJob::sharedInstance();
        job->updateDefcon(platform::Value(0));
        job->latency = 0;
    }

    static TallyInternal& lists() { return *TallyInternal::sharedInstance(); }

    void setAdvertisingIdentifier(const char* text) {
        app.device()->updateFacts([&](platform::DeviceFacts& facts) {
            facts.advertisingIdentifier = platform::UUID::fromString(text);
        });
    }

    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(kThriftNow));
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

// ---- The first bodies after installation.

TEST_F(TallyThriftTest, FirstBodyCarriesActivationAndJournalsTheSecondNeither) {
    TallyThrift body;
    const auto first = bodyOf(body);
    EXPECT_TRUE(first.__isset.activate_msg);
    EXPECT_EQ(first.activate_msg.ts, kNowMs);
    EXPECT_FALSE(first.__isset.imprint);
    EXPECT_FALSE(first.__isset.control_policy);
    EXPECT_FALSE(first.__isset.active_user);
    EXPECT_EQ(first.app_info.key, "5f2a0c7d9e1b3a4c6d8e0f12");
    EXPECT_EQ(first.app_info.sdk_type, 1);
    EXPECT_EQ(first.app_info.sdk_version, "3.4.8");
    EXPECT_EQ(first.app_info.channel, "App Store");
    EXPECT_EQ(first.app_info.package_name, "com.tovaran.seller");
    EXPECT_FALSE(first.app_info.__isset.version_index);
    EXPECT_EQ(first.device_info.device_id, TLANUtil::slotUDIDString());
    EXPECT_EQ(first.device_info.mac_address, "02:00:00:00:00:00");
    EXPECT_EQ(first.device_info.resolution.height, 1136);
    EXPECT_EQ(first.device_info.resolution.width, 640);
    EXPECT_TRUE(first.device_info.__isset.is_jailbroken);
    EXPECT_EQ(first.misc_info.time_zone, 8);
    EXPECT_EQ(first.misc_info.carrier, "Tovaran Mobile");

    // One journal and one snapshot per available domain, in domain order.
    const std::vector<std::pair<std::string, std::string>> domains = {
        {"mc", TLANUtil::deviceMacAddressString()},
        {"idfa", TLANUtil::idfa()},
        {"idfv", TLANUtil::idfv()},
        {"oid", TLANUtil::slotUDIDString()},
    };
    ASSERT_EQ(first.id_tracking.journals.size(), domains.size());
    for (size_t i = 0; i < domains.size(); ++i) {
        SCOPED_TRACE(domains[i].first);
        const auto& journal = first.id_tracking.journals[i];
        EXPECT_EQ(journal.domain, domains[i].first);
        EXPECT_FALSE(domains[i].second.empty());
        EXPECT_EQ(journal.new_id, domains[i].second);
        EXPECT_FALSE(journal.__isset.old_id);
        EXPECT_EQ(journal.ts, kNowMs);
        const auto& snapshot = first.id_tracking.snapshots.at(domains[i].first);
        EXPECT_EQ(snapshot.identity, domains[i].second);
        EXPECT_EQ(snapshot.version, 1);
    }
    EXPECT_EQ(first.id_tracking.checksum, "checksum");

    // The envelope was written (activation sent), then delivered.
    body.setActivateMsgFlag();
    EXPECT_EQ(TallyConfig::configureWithKey(kTallyActivateMsgKey), Value(kNowMs));
    body.saveIdTracking();

    clock->advance(100);
    const auto second = bodyOf(body);
    EXPECT_FALSE(second.__isset.activate_msg);
    EXPECT_TRUE(second.id_tracking.journals.empty());
    EXPECT_EQ(second.id_tracking.snapshots.size(), 4u);

    // The stored id tracking has no journal; the next start sends no
    // activation message and no journal either.
    const auto stored = TallyConfig::configureWithKey(kTallyIDTrackingKey);
    ASSERT_TRUE(stored && stored->isData());
    EXPECT_TRUE(readGenerated<tally_records::IdTracking>(*stored->asData()).journals.empty());
    TallyThrift nextStart;
    const auto third = bodyOf(nextStart);
    EXPECT_FALSE(third.__isset.activate_msg);
    EXPECT_TRUE(third.id_tracking.journals.empty());
}

// The activation time is stored once: a second flag keeps the first time.
TEST_F(TallyThriftTest, ActivationTimeIsStoredOnce) {
    TallyConfig::setConfigure(Value(int64_t{1600000000000}), kTallyActivateMsgKey);
    TallyThrift installed;
    EXPECT_FALSE(bodyOf(installed).__isset.activate_msg);

    TallyConfig::removeConfigureWithKey(kTallyActivateMsgKey);
    TallyThrift body;
    TallyConfig::setConfigure(Value(int64_t{1600000000000}), kTallyActivateMsgKey);
    body.setActivateMsgFlag();
    EXPECT_EQ(TallyConfig::configureWithKey(kTallyActivateMsgKey), Value(int64_t{1600000000000}));
    EXPECT_FALSE(bodyOf(body).__isset.activate_msg);
}

// The journals of the first start go out until an envelope is delivered,
// also when the process ends before that.
TEST_F(TallyThriftTest, JournalsOfAnUndeliveredFirstRunGoOutAtTheNextStart) {
    { TallyThrift firstRun; }
    clock->advance(60);
    TallyThrift secondRun;
    const auto body = bodyOf(secondRun);
    ASSERT_EQ(body.id_tracking.journals.size(), 4u);
    EXPECT_EQ(body.id_tracking.journals[0].domain, "mc");
    EXPECT_EQ(body.id_tracking.journals[0].ts, kNowMs);

    secondRun.saveIdTracking();
    TallyThrift thirdRun;
    EXPECT_TRUE(bodyOf(thirdRun).id_tracking.journals.empty());
}

// An identifier that changes between two starts: one journal with the old
// and the new value while the domain's counter is at most 19; the counter
// rises by one.
TEST_F(TallyThriftTest, ChangedIdentifierIsJournaledUntilTheCounterPassesNineteen) {
    constexpr const char* kOld = "11111111-2222-3333-4444-555555555555";
    constexpr const char* kNew = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    struct Case {
        const char* name;
        std::optional<int64_t> counter;  // stored before the second start
        bool journaled;
        int64_t counterAfter;
    };
    const std::vector<Case> cases = {
        {"no counter", std::nullopt, true, 2},
        {"counter 0 reads as 1", 0, true, 2},
        {"counter 7", 7, true, 8},
        {"counter 19", 19, true, 20},
        {"counter 20", 20, false, 20},
    };
    const std::string counterKey = TallyConfig::versionNumKey("idfa");
    EXPECT_EQ(counterKey, "tlidfaVersionNum");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyConfig::removeConfigureWithKey(kTallyIDTrackingKey);
        TallyConfig::removeConfigureWithKey(counterKey);
        setAdvertisingIdentifier(kOld);
        {
            TallyThrift firstRun;
            firstRun.saveIdTracking();
        }
        if (c.counter) TallyConfig::setConfigure(Value(*c.counter), counterKey);
        setAdvertisingIdentifier(kNew);
        clock->advance(10);
        const int64_t now = static_cast<int64_t>(clock->now().timeIntervalSince1970() * 1000);

        TallyThrift secondRun;
        const auto body = bodyOf(secondRun);
        const auto& snapshot = body.id_tracking.snapshots.at("idfa");
        if (c.journaled) {
            ASSERT_EQ(body.id_tracking.journals.size(), 1u);
            const auto& journal = body.id_tracking.journals[0];
            EXPECT_EQ(journal.domain, "idfa");
            EXPECT_EQ(journal.old_id, kOld);
            EXPECT_EQ(journal.new_id, kNew);
            EXPECT_EQ(journal.ts, now);
            EXPECT_EQ(snapshot.identity, kNew);
            EXPECT_EQ(snapshot.version, 2);
            EXPECT_EQ(snapshot.ts, now);
        } else {
            EXPECT_TRUE(body.id_tracking.journals.empty());
            EXPECT_EQ(snapshot.identity, kOld);
            EXPECT_EQ(snapshot.version, 1);
        }
        const auto counter = TallyConfig::configureWithKey(counterKey);
        EXPECT_EQ(counter ? counter->integerValue() : 0, c.counterAfter);
    }
}

// A domain without a value at the first start gets its snapshot, with the
// domain's counter as version, and a journal without an old value once it
// has one.
TEST_F(TallyThriftTest, DomainThatAppearsLaterGetsSnapshotAndJournal) {
    app.device()->updateFacts([](platform::DeviceFacts& facts) { facts.advertisingFrameworkAvailable = false; });
    {
        TallyThrift firstRun;
        EXPECT_EQ(bodyOf(firstRun).id_tracking.journals.size(), 3u);
        firstRun.saveIdTracking();
    }
    app.device()->updateFacts([](platform::DeviceFacts& facts) { facts.advertisingFrameworkAvailable = true; });
    TallyConfig::setConfigure(Value(4), TallyConfig::versionNumKey("idfa"));
    TallyThrift secondRun;
    const auto body = bodyOf(secondRun);
    ASSERT_EQ(body.id_tracking.journals.size(), 1u);
    EXPECT_EQ(body.id_tracking.journals[0].domain, "idfa");
    EXPECT_FALSE(body.id_tracking.journals[0].__isset.old_id);
    EXPECT_EQ(body.id_tracking.journals[0].new_id, TLANUtil::idfa());
    EXPECT_EQ(body.id_tracking.snapshots.at("idfa").version, 4);
}

// ---- Sessions and instant messages.

TEST_F(TallyThriftTest, SessionsPagesAndLocationsAreInMilliseconds) {
    auto withPages = terminate("s1", 1700000100.5, 30.25);
    withPages->pageViews = {Value(Value::Array{Value("Home"), Value(12.7)}),
                            Value("not a page view"),
                            Value(Value::Array{Value("Cart"), Value(3)})};
    withPages->latitude = 31.25;
    withPages->longitude = 121.5;
    withPages->gps_time = 1700000090123;
    lists().terminates = {withPages, terminate("s2", 1700000200.0, 60)};

    TallyThrift body;
    const auto entry = bodyOf(body);
    ASSERT_EQ(entry.sessions.size(), 2u);
    const auto& first = entry.sessions[0];
    EXPECT_EQ(first.id, "s1");
    EXPECT_EQ(first.start_time, 1700000070250);
    EXPECT_EQ(first.end_time, 1700000100500);
    EXPECT_EQ(first.duration, 30250);
    ASSERT_EQ(first.pages.size(), 2u);
    EXPECT_EQ(first.pages[0].page_name, "Home");
    EXPECT_EQ(first.pages[0].duration, 12000);
    EXPECT_EQ(first.pages[1].page_name, "Cart");
    EXPECT_EQ(first.pages[1].duration, 3000);
    ASSERT_EQ(first.locations.size(), 1u);
    EXPECT_EQ(first.locations[0].lat, 31.25);
    EXPECT_EQ(first.locations[0].lng, 121.5);
    EXPECT_EQ(first.locations[0].ts, 1700000090123);
    EXPECT_FALSE(first.__isset.traffic);

    const auto& second = entry.sessions[1];
    EXPECT_EQ(second.start_time, 1700000140000);
    EXPECT_FALSE(second.__isset.pages);
    EXPECT_FALSE(second.__isset.locations);
}

TEST_F(TallyThriftTest, InstantMessagesGroupEventsBySessionAndKeepErrorsApart) {
    lists().events = {event("s1", "buy", std::string("shoes"), 1700000001.5), event("s2", "open", std::nullopt, 1700000002),
                      event("s1", "pay", std::string(""), 1700000003)};
    lists().errors = {error("s1", "crash one", 1700000004), error("s1", "crash two", 1700000005),
                      error("s3", "only an error", 1700000006)};
    lists().ekv = {
        ekv("s1", "cart", {{"item", Value("tea")}, {"count", Value(2)}, {"price", Value(9.75)},
                           {"gift", Value(true)}, {"when", Value(platform::Date::fromUnixTime(1))}},
            false, 1700000007.25),
        ekv("s2", "level", {{"stage", Value(int64_t{1} << 40)}}, true, 1700000008),
        ekv("s3", "after-error", {{"k", Value("v")}}, false, 1700000009),
        ekv("s4", "game-only", {{"score", Value(7)}}, true, 1700000010),
    };

    TallyThrift body;
    const auto entry = bodyOf(body);
    // s1 and s2 from the events, one message per error, then s4.
    ASSERT_EQ(entry.instant_msgs.size(), 6u);
    const auto& s1 = entry.instant_msgs[0];
    EXPECT_EQ(s1.id, "s1");
    ASSERT_EQ(s1.events.size(), 3u);
    EXPECT_EQ(s1.events[0].name, "buy");
    EXPECT_EQ(s1.events[0].properties.size(), 1u);
    EXPECT_EQ(s1.events[0].properties.at("buy").string_value, "shoes");
    EXPECT_EQ(s1.events[0].duration, 1500);
    EXPECT_EQ(s1.events[0].acc, 3);
    EXPECT_EQ(s1.events[0].ts, 1700000001500);
    EXPECT_EQ(s1.events[1].name, "pay");
    const auto& cart = s1.events[2];
    EXPECT_EQ(cart.name, "cart");
    EXPECT_EQ(cart.duration, 250);
    EXPECT_FALSE(cart.__isset.acc);
    EXPECT_EQ(cart.ts, 1700000007250);
    EXPECT_EQ(cart.properties.at("item").string_value, "tea");
    EXPECT_FALSE(cart.properties.at("item").__isset.long_value);
    EXPECT_EQ(cart.properties.at("count").long_value, 2);
    EXPECT_EQ(cart.properties.at("price").long_value, 9);
    EXPECT_EQ(cart.properties.at("gift").long_value, 1);
    EXPECT_FALSE(cart.properties.at("when").__isset.string_value);
    EXPECT_FALSE(cart.properties.at("when").__isset.long_value);
    EXPECT_FALSE(s1.__isset.errors);
    EXPECT_FALSE(s1.__isset.game_events);

    // An event without a label: one property, keyed by the event id, empty.
    const auto& s2 = entry.instant_msgs[1];
    EXPECT_EQ(s2.id, "s2");
    ASSERT_EQ(s2.events.size(), 1u);
    EXPECT_EQ(s2.events[0].properties.size(), 1u);
    EXPECT_TRUE(s2.events[0].properties.at("open").__isset.string_value);
    EXPECT_EQ(s2.events[0].properties.at("open").string_value, "");
    // A game event goes into the message's game events.
    ASSERT_EQ(s2.game_events.size(), 1u);
    EXPECT_EQ(s2.game_events[0].name, "level");
    EXPECT_EQ(s2.game_events[0].properties.at("stage").long_value, int64_t{1} << 40);

    // Errors are not merged, not even with each other.
    for (size_t i = 2; i <= 4; ++i) {
        EXPECT_FALSE(entry.instant_msgs[i].__isset.game_events);
        ASSERT_EQ(entry.instant_msgs[i].errors.size(), 1u);
    }
    EXPECT_EQ(entry.instant_msgs[2].id, "s1");
    EXPECT_EQ(entry.instant_msgs[2].errors[0].context, "crash one");
    EXPECT_EQ(entry.instant_msgs[2].errors[0].ts, 1700000004000);
    EXPECT_FALSE(entry.instant_msgs[2].__isset.events);
    EXPECT_EQ(entry.instant_msgs[3].errors[0].context, "crash two");
    // A key-value event of a session that has only an error joins the
    // error's message rather than being lost.
    const auto& s3 = entry.instant_msgs[4];
    EXPECT_EQ(s3.id, "s3");
    ASSERT_EQ(s3.events.size(), 1u);
    EXPECT_EQ(s3.events[0].name, "after-error");

    const auto& s4 = entry.instant_msgs[5];
    EXPECT_EQ(s4.id, "s4");
    EXPECT_TRUE(s4.__isset.events);
    EXPECT_TRUE(s4.events.empty());
    ASSERT_EQ(s4.game_events.size(), 1u);
    EXPECT_EQ(s4.game_events[0].properties.at("score").long_value, 7);
}

// The back-off level decides what of the cache goes into the body, and what
// is dropped from it.
TEST_F(TallyThriftTest, DefconLevelDropsMessagesAndSessions) {
    struct Case {
        int32_t defcon;
        size_t messages;
        std::vector<std::string> sessions;  // ids
        size_t cachedRecords;               // events, errors and ekv left
        size_t cachedSessions;
    };
    const std::vector<Case> cases = {
        {0, 2, {"s1"}, 3, 1},
        {1, 0, {"s1"}, 0, 1},
        {2, 0, {"current-session"}, 0, 1},
        {3, 0, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.defcon);
        resetState();
        lists().terminates = {terminate("s1", 1699999990, 10)};
        lists().events = {event("s1", "buy", std::nullopt, 1699999995)};
        lists().errors = {error("s1", "oops", 1699999996)};
        lists().ekv = {ekv("s1", "cart", {{"n", Value(1)}}, false, 1699999997)};
        TallyJob::sharedInstance()->updateDefcon(platform::Value(c.defcon));

        TallyThrift body;
        const auto entry = bodyOf(body);
        EXPECT_EQ(entry.instant_msgs.size(), c.messages);
        ASSERT_EQ(entry.sessions.size(), c.sessions.size());
        for (size_t i = 0; i < c.sessions.size(); ++i) EXPECT_EQ(entry.sessions[i].id, c.sessions[i]);
        EXPECT_EQ(lists().events.size() + lists().errors.size() + lists().ekv.size(), c.cachedRecords);
        EXPECT_EQ(lists().terminates.size(), c.cachedSessions);
        if (c.defcon == 2) {
            // The filler: 60 seconds ending now.
            EXPECT_EQ(entry.sessions[0].duration, 60000);
            EXPECT_EQ(entry.sessions[0].end_time, kNowMs);
            EXPECT_EQ(entry.sessions[0].start_time, kNowMs - 60000);
        }
    }
}

TEST_F(TallyThriftTest, ClientStatsComeFromTheStoredCounters) {
    TallyThrift body;
    auto entry = bodyOf(body);
    EXPECT_TRUE(entry.__isset.client_stats);
    EXPECT_FALSE(entry.client_stats.__isset.successful_requests);
    EXPECT_FALSE(entry.client_stats.__isset.failed_requests);
    EXPECT_FALSE(entry.client_stats.__isset.last_request_spent_ms);

    TallyConfig::setConfigure(Value(12), kTallySuccessfulRequestsKey);
    TallyConfig::setConfigure(Value(3), kTallyFailedRequestsKey);
    TallyConfig::setConfigure(Value(480), kTallyLastRequestSpentMSKey);
    entry = bodyOf(body);
    EXPECT_EQ(entry.client_stats.successful_requests, 12);
    EXPECT_EQ(entry.client_stats.failed_requests, 3);
    EXPECT_EQ(entry.client_stats.last_request_spent_ms, 480);
}

// The control policy goes out only at level 0 with a latency, and never
// again once cleared or no longer due.
TEST_F(TallyThriftTest, ControlPolicyOnlyAtLevelZeroWithALatency) {
    struct Case {
        const char* name;
        int32_t defcon;
        int32_t latency;
        std::optional<double> lastPost;  // seconds since 1970
        bool sent;
        int64_t interval;
    };
    const std::vector<Case> cases = {
        {"defcon 0, latency 0", 0, 0, std::nullopt, false, 0},
        {"defcon 0, latency 0, posted", 0, 0, kThriftNow - 30, false, 0},
        {"never posted", 0, 45, std::nullopt, true, 0},
        {"posted 95.9 s ago", 0, 45, kThriftNow - 95.9, true, 95000},
        // A post time ahead of the clock, or none a time can be made of,
        // counts as never posted.
        {"posted an hour ahead", 0, 45, kThriftNow + 3600, true, 0},
        {"posted at an endless time", 0, 45, -std::numeric_limits<double>::infinity(), true, 0},
        {"posted at no number", 0, 45, std::numeric_limits<double>::quiet_NaN(), true, 0},
        {"posted 10^300 s before 1970", 0, 45, -1e300, true, std::numeric_limits<int64_t>::max() / 1000 * 1000},
        {"defcon 1", 1, 45, kThriftNow - 10, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyConfig::removeConfigureWithKey(kTallyLastPostIntervalKey);
        if (c.lastPost) TallyConfig::setConfigure(Value(*c.lastPost), kTallyLastPostIntervalKey);
        TallyThrift body;
        // A policy of an earlier body (latency 20) is not what this one sends.
        TallyJob::sharedInstance()->updateDefcon(platform::Value(0));
        TallyJob::sharedInstance()->latency = 20;
        EXPECT_TRUE(bodyOf(body).__isset.control_policy);
        TallyJob::sharedInstance()->updateDefcon(platform::Value(c.defcon));
        TallyJob::sharedInstance()->latency = c.latency;
        const auto entry = bodyOf(body);
        EXPECT_EQ(entry.__isset.control_policy, c.sent);
        if (c.sent) {
            EXPECT_EQ(entry.control_policy.latent.latency, c.latency);
            EXPECT_EQ(entry.control_policy.latent.interval, c.interval);
        }
    }
    // Cleared after a post attempt: the body holds none until the next build.
    TallyThrift body;
    TallyJob::sharedInstance()->updateDefcon(platform::Value(0));
    TallyJob::sharedInstance()->latency = 20;
    ASSERT_TRUE(body.toData());
    body.clearControlPolicy();
    EXPECT_FALSE(body.UALogEntry->control_policyIsSet());
}

TEST_F(TallyThriftTest, ActiveUserFromTheStoredProfile) {
    TallyThrift body;
    body.buildActiveUser();
    EXPECT_FALSE(bodyOf(body).__isset.active_user);
    TallyConfig::setConfigure(Value("u-42"), kTallyProfilePUIDKey);
    TallyConfig::setConfigure(Value("finch"), kTallyProfileProviderKey);
    body.buildActiveUser();
    const auto entry = bodyOf(body);
    EXPECT_EQ(entry.active_user.puid, "u-42");
    EXPECT_EQ(entry.active_user.provider, "finch");
}

// ---- The imprint.

// Checksums computed by hand: MD5 of key, value, ts and guid per key in
// case-insensitive order ("(null)" for a text that is absent), then the
// version.
TEST_F(TallyThriftTest, ImprintChecksumTable) {
    struct Case {
        const char* name;
        std::optional<TLTMap<TLTImprintValue>> property;
        int32_t version;
        std::string checksum;
    };
    const std::vector<Case> cases = {
        // md5("7")
        {"empty property map", TLTMap<TLTImprintValue>{}, 7, "8f14e45fceea167a5a36dedd4bea2543"},
        // md5("0")
        {"no property map", std::nullopt, 0, "cfcd208495d565ef66e7dff9f98764da"},
        // md5("a(null)-5(null)" "Bx1g1" "latent30100g3" "12")
        {"keys ignoring case",
         TLTMap<TLTImprintValue>{{"latent", imprintValue("30", 100, "g3")},
                                 {"B", imprintValue("x", 1, "g1")},
                                 {"a", imprintValue(std::nullopt, -5, std::nullopt)}},
         12,
         "e283ee1e4a4c12099c21eb848f1f032c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto imprint = std::make_shared<TLTImprint>();
        if (c.property) imprint->setProperty(*c.property);
        imprint->setVersion(c.version);
        EXPECT_EQ(TallyThrift::generateImprintChecksum(*imprint), c.checksum);
        imprint->setChecksum(c.checksum);
        // One without a map never validates.
        EXPECT_EQ(TallyThrift::validateImprintChecksum(imprint), c.property.has_value());
        imprint->setChecksum(std::string("0") + c.checksum.substr(1));
        EXPECT_FALSE(TallyThrift::validateImprintChecksum(imprint));
    }
    EXPECT_FALSE(TallyThrift::validateImprintChecksum(nullptr));
}

// A stored imprint goes into the body when its checksum holds.
TEST_F(TallyThriftTest, StoredImprintIsSentOnlyWhenValid) {
    auto imprint = signedImprint({{"codex", imprintValue("1", 5, "g")}}, 3);
    TallyConfig::setConfigure(Value(TLTEncode(*imprint)), kTallyImprintKey);
    TallyThrift body;
    auto entry = bodyOf(body);
    ASSERT_TRUE(entry.__isset.imprint);
    EXPECT_EQ(entry.imprint.property.at("codex").value, "1");
    EXPECT_EQ(entry.imprint.checksum, imprint->checksum());
    EXPECT_EQ(TallyThrift::imprintPropertyValueWithKey("codex"), "1");
    EXPECT_EQ(TallyThrift::imprintPropertyValueWithKey("latent"), std::nullopt);

    imprint->setVersion(4);  // the checksum no longer matches
    TallyConfig::setConfigure(Value(TLTEncode(*imprint)), kTallyImprintKey);
    EXPECT_FALSE(bodyOf(body).__isset.imprint);

    TallyConfig::setConfigure(Value(platform::Data{0x0b, 0x00}), kTallyImprintKey);  // cut short
    EXPECT_FALSE(bodyOf(body).__isset.imprint);
    EXPECT_EQ(TallyThrift::imprintPropertyValueWithKey("codex"), std::nullopt);
}

// The service's answer: accepted exactly at resp_code 1 from bytes that
// decode; a valid imprint is merged into the stored one.
TEST_F(TallyThriftTest, ResponsesAndTheirImprints) {
    const auto stored = signedImprint({{"codex", imprintValue("1", 5, "g0")}, {"latent", imprintValue("15", 5, "g0")}}, 1);
    const auto incoming =
        signedImprint({{"defcon", imprintValue("2", 9, "g1")}, {"latent", imprintValue("30", 9, "g1")}}, 2);
    auto unsigned_ = signedImprint({{"defcon", imprintValue("3", 9, "g2")}}, 3);
    unsigned_->setChecksum(std::string("bad"));
    platform::Data cut = response(1, incoming);
    cut.resize(cut.size() - 3);
    platform::Data portal = {'<', 'h', 't', 'm', 'l', '>'};

    struct Case {
        const char* name;
        platform::Data bytes;
        bool accepted;
        bool decodes;
        bool merged;
    };
    const std::vector<Case> cases = {
        {"accepted with imprint", response(1, incoming), true, true, true},
        {"accepted without imprint", response(1), true, true, false},
        {"accepted, imprint with a wrong checksum", response(1, unsigned_), true, true, false},
        {"refused with imprint", response(0, incoming), false, true, false},
        {"cut after resp_code 1", cut, false, false, false},
        {"not a response", portal, false, false, false},
        {"empty", platform::Data{}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyConfig::setConfigure(Value(TLTEncode(*stored)), kTallyImprintKey);
        TallyThrift body;
        platform::Error error;
        EXPECT_EQ(body.verifyResponseData(c.bytes, &error), c.accepted);
        EXPECT_EQ(error.domain.empty(), c.decodes);

        const auto now = TallyConfig::configureWithKey(kTallyImprintKey);
        ASSERT_TRUE(now && now->isData());
        const auto imprint = readGenerated<tally_records::Imprint>(*now->asData());
        if (!c.merged) {
            EXPECT_EQ(*now->asData(), TLTEncode(*stored));
            continue;
        }
        // Incoming entries replace stored ones of the same key; the others
        // stay; the version is the incoming one, the checksum made anew.
        ASSERT_EQ(imprint.property.size(), 3u);
        EXPECT_EQ(imprint.property.at("codex").value, "1");
        EXPECT_EQ(imprint.property.at("latent").value, "30");
        EXPECT_EQ(imprint.property.at("latent").guid, "g1");
        EXPECT_EQ(imprint.property.at("defcon").value, "2");
        EXPECT_EQ(imprint.version, 2);
        // md5("codex15g0" "defcon29g1" "latent309g1" "2")
        EXPECT_EQ(imprint.checksum, "5131d29cc445421aba6a89241a0cc7f6");
        auto decoded = TLTDecoded<TLTImprint>(*now->asData());
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(TallyThrift::validateImprintChecksum(decoded));
        EXPECT_EQ(TallyThrift::imprintPropertyValueWithKey("latent"), "30");
    }
}

// An answer with "defcon" 2: the imprint is kept, and at level 2 the next
// body holds no instant messages and one 60-second filler session.
TEST_F(TallyThriftTest, DefconTwoImprintLeadsToAFillerBody) {
    lists().terminates = {terminate("s1", 1699999990, 10)};
    lists().events = {event("s1", "buy", std::nullopt, 1699999995)};
    lists().errors = {error("s1", "oops", 1699999996)};
    TallyThrift body;
    const auto imprint = signedImprint({{"defcon", imprintValue("2", 9, "g1")}}, 5);
    ASSERT_TRUE(body.verifyResponseData(response(1, imprint)));
    EXPECT_EQ(TallyThrift::imprintPropertyValueWithKey("defcon"), "2");

    // The scheduling took the level from the imprint.
    EXPECT_EQ(TallyJob::sharedInstance()->defcon, 2);
    const auto entry = bodyOf(body);
    EXPECT_TRUE(entry.instant_msgs.empty());
    ASSERT_EQ(entry.sessions.size(), 1u);
    EXPECT_EQ(entry.sessions[0].id, "current-session");
    EXPECT_EQ(entry.sessions[0].duration, 60000);
    ASSERT_TRUE(entry.__isset.imprint);
    EXPECT_EQ(entry.imprint.version, 5);
    EXPECT_EQ(entry.imprint.checksum, imprint->checksum());
}

TEST_F(TallyThriftTest, FromDataReadsALogEntry) {
    TallyThrift body;
    const auto bytes = body.toData();
    ASSERT_TRUE(bytes);
    const auto entry = body.fromData(*bytes);
    ASSERT_TRUE(entry);
    EXPECT_EQ(TLTEncode(*entry), *bytes);
}

// ---- Limits and failures.

// A body of 4 MiB or more is not made, and the whole cache goes: at the
// limit and one byte below it.
TEST_F(TallyThriftTest, BodyOfFourMiBDropsTheCache) {
    TallyThrift body;
    // The body grows by the error text's length, byte for byte.
    const auto fill = [](size_t contextBytes) {
        lists().terminates = {terminate("s1", 1699999990, 10)};
        lists().events = {event("s1", "buy", std::nullopt, 1699999995)};
        lists().errors = {error("s1", std::string(contextBytes, 'x'), 1699999996)};
    };
    fill(0);
    const size_t base = body.toData()->size();
    for (const auto& [bodyBytes, made] :
         std::vector<std::pair<size_t, bool>>{{kTallyMaxBodyBytes - 1, true}, {kTallyMaxBodyBytes, false}}) {
        SCOPED_TRACE(bodyBytes);
        fill(bodyBytes - base);
        const auto bytes = body.toData();
        EXPECT_EQ(bytes.has_value(), made);
        if (bytes) {
            EXPECT_EQ(bytes->size(), bodyBytes);
        }
        EXPECT_EQ(lists().terminates.size(), made ? 1u : 0u);
        EXPECT_EQ(lists().events.size(), made ? 1u : 0u);
        EXPECT_EQ(lists().errors.size(), made ? 1u : 0u);
    }
}

// A compressed body of 205 KiB or more is not made, and the whole cache
// goes. Random bytes compress to about their own length, but not to the
// byte the same in every build, so the cases stand 48 bytes either side of
// the text length where the body reaches the limit.
TEST_F(TallyThriftTest, CompressedBodyOf205KiBDropsTheCache) {
    std::mt19937 random(25);
    std::string noise(300 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    const auto fill = [&](size_t length) {
        lists().terminates = {terminate("s1", 1699999990, 10)};
        lists().errors = {error("s1", noise.substr(0, length), 1699999996)};
    };
    TallyThrift body;
    const auto compressedWith = [&](size_t length) {
        fill(length);
        return TLANUtil::deflatedData(body.toData())->size();
    };
    size_t low = 100 * 1024, high = noise.size();
    ASSERT_LT(compressedWith(low), kTallyMaxEntityBytes);
    ASSERT_GE(compressedWith(high), kTallyMaxEntityBytes);
    while (high - low > 1) {
        const size_t middle = (low + high) / 2;
        (compressedWith(middle) < kTallyMaxEntityBytes ? low : high) = middle;
    }

    for (const auto& [length, made] : std::vector<std::pair<size_t, bool>>{{low - 48, true}, {high + 48, false}}) {
        SCOPED_TRACE(length);
        fill(length);
        const auto entity = body.entityData();
        EXPECT_EQ(entity.has_value(), made);
        if (entity) {
            EXPECT_LT(entity->size(), kTallyMaxEntityBytes);
            EXPECT_GT(entity->size(), kTallyMaxEntityBytes - 128);
        }
        EXPECT_EQ(lists().errors.size(), made ? 1u : 0u);
        EXPECT_EQ(lists().terminates.size(), made ? 1u : 0u);
    }
}

// A body whose encoding fails part way is no body: nothing is returned and
// the records stay for the next attempt.
class FailingEncoder : public TallyThrift {
protected:
    void writeLogEntry(const TLTUALogEntry& entry, TLTProtocol* protocol) override {
        entry.client_stats()->write(protocol);
        throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::UNKNOWN,
                                                             "out of memory");
    }
};

TEST_F(TallyThriftTest, EncodingFailureKeepsTheRecords) {
    lists().terminates = {terminate("s1", 1699999990, 10)};
    lists().events = {event("s1", "buy", std::nullopt, 1699999995)};
    lists().errors = {error("s1", "oops", 1699999996)};
    lists().ekv = {ekv("s1", "cart", {{"n", Value(1)}}, true, 1699999997)};
    FailingEncoder body;
    EXPECT_EQ(body.toData(), std::nullopt);
    EXPECT_EQ(body.entityData(), std::nullopt);
    EXPECT_EQ(lists().terminates.size(), 1u);
    EXPECT_EQ(lists().events.size(), 1u);
    EXPECT_EQ(lists().errors.size(), 1u);
    EXPECT_EQ(lists().ekv.size(), 1u);
}

// ---- Two threads.

// The upload worker's calls (answer, id tracking, control policy) while the
// main thread builds bodies: the shared record is guarded (the
// ThreadSanitizer build checks it).
TEST_F(TallyThriftTest, WorkerCallsWhileBodiesAreBuilt) {
    lists().terminates = {terminate("s1", 1699999990, 10)};
    lists().events = {event("s1", "buy", std::nullopt, 1699999995)};
    TallyJob::sharedInstance()->latency = 30;
    TallyThrift body;
    const auto answer = response(1, signedImprint({{"codex", imprintValue("0", 1, "g")}}, 1));
    std::atomic<bool> stop{false};
    std::atomic<int> posts{0};
    std::thread worker([&] {
        while (!stop) {
            EXPECT_TRUE(body.verifyResponseData(answer));
            body.saveIdTracking();
            body.clearControlPolicy();
            ++posts;
        }
    });
    int built = 0;
    while (built < 50 || posts < 50) {
        const auto entity = body.entityData();
        EXPECT_TRUE(entity);
        body.setActivateMsgFlag();
        ++built;
    }
    stop = true;
    worker.join();
    const auto entry = bodyOf(body);
    EXPECT_TRUE(entry.id_tracking.journals.empty());
    EXPECT_EQ(entry.imprint.property.at("codex").value, "0");
}

}  // namespace

// The statistics client's core and tracking operations, against a loopback
// statistics service and the real store: report strategies by network,
// sessions (idle time-out, local midnight), the cache of events reported
// before the start, the per-session limit, timed events and errors.
#include "pigeon/stat/PGStat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatStore.h"
#include "pigeon/stat/PGStats.h"
#include "platform/core/Clock.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "platform/threads/Dispatch.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/StatService.h"

namespace {

// Each case in a process of its own: the statistics client and its store are one per process.
TOVARAN_EACH_CASE_APART(PGStatTest);
TOVARAN_EACH_CASE_APART(PGStatStrategyTest);
TOVARAN_EACH_CASE_APART(PGStatSendAtOnceTest);

using namespace pigeon;
using platform::Reachability;
using platform::Value;
using Network = Reachability::NetworkState;

// The facade tests pass "pg0123456789abcdef" and expect exactly this text back as the key, so the
// two literals have to change together.
constexpr const char* kKey = "HSTATpg0123456789abcdef";
// 2026-03-01 23:59:50 in the device's default time zone (GMT+8).
constexpr double kBeforeMidnight = 1772380790;

// The few fields of an event's JSON that the cases compare. Sent reports and stored rows are both
// read into it, so the same checks work on either side.
struct ReportedEvent {
    int64_t type = 0;
    uint32_t sid = 0;
    std::string eventId;
};

// An event without a text "ei" keeps an empty eventId, as the session events do not need one here;
// compare by type before relying on the id.
ReportedEvent readEvent(const Value& event) {
    ReportedEvent out;
    out.type = event["et"].intValue();
    out.sid = static_cast<uint32_t>(event["si"].intValue());
    if (const auto* id = event["ei"].asString()) out.eventId = *id;
    return out;
}

// The shared ground of all the cases: a manual clock, a loopback service whose answer a case can
// choose, and two views of the outcome, sent() for what went over the wire and stored() for what
// is left in the database. Work is queued, so a case calls drain() before it looks at either.
class PGStatTest : public ::testing::Test {
protected:
    // The clock starts at 22:59:50 local time, an hour before kBeforeMidnight. The longest advance
    // in a case is ten minutes, so no case meets midnight by accident; the midnight case sets the
    // clock itself.
    void SetUp() override {
        clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(kBeforeMidnight - 3600));
        platform::Clock::setCurrent(clock);
        // On the mobile network smart reporting plays no part, so by default a case sees what its
        // report strategy alone decides.
        Reachability::setNetworkState(Network::Cellular);
        // The handler reads `status` at each request and not when the route is made, so a case can
        // change the answer after SetUp has run.
        server.route("POST", "/hstat/report", [this](const testsupport::TestServer::Request&) {
            testsupport::TestServer::Response response;
            response.status = status.load();
            return response;
        });
        server.start();
        PGStatConfig::getInstance()->statReportURL = server.url("/hstat/report");
    }

    void TearDown() override {
        // Queued work is finished first, while the server, the manual clock and the chosen network
        // are still in place; later steps take these away one by one.
        drain();
        server.stop();
        platform::Clock::setCurrent(nullptr);
        Reachability::setNetworkState(Network::WiFi);
        platform::UserDefaults::resetStandardUserDefaults();
    }

    // Lets the work hopping between the client's queues settle.
    void drain() {
        // A task on one queue may post to a queue that this round has already passed, so one pass
        // is not enough. The rounds are a fixed number, not a test for idleness: a longer chain of
        // hops between the queues would need more of them.
        for (int round = 0; round < 8; ++round) {
            // The client's own queue is asked for only once the client has been started, so
            // draining does not touch it in a case that has not started yet.
            if (PGStat::isStarted()) PGStat::getTaskQueue()->sync([] {});
            PGStatStore::getInstance()->taskQueue()->sync([] {});
            PGStatDispatcher::getInstance()->taskQueue()->sync([] {});
        }
    }

    // Every event the service received, in order.
    std::vector<ReportedEvent> sent() {
        // Flattens the requests: a batch of three events gives three entries. Requests answered
        // with an error count too, so an event that was refused and sent again appears twice. Bad
        // reports use ADD_FAILURE because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        std::vector<ReportedEvent> events;
        for (const auto& request : server.requests()) {
            auto plain = devserver::decodeStatReport(request.header("Content-Encoding"), request.body);
            if (!plain) {
                ADD_FAILURE() << "undecodable report";
                continue;
            }
            auto batch = platform::JSON::read(std::string_view(*plain));
            if (!batch || !batch->isArray()) {
                ADD_FAILURE() << "report is not a JSON array: " << *plain;
                continue;
            }
            for (const auto& event : *batch->asArray()) events.push_back(readEvent(event));
        }
        return events;
    }

    // Every row of the store as (status, event).
    std::vector<std::pair<int, ReportedEvent>> stored() {
        // Reads the database file through a connection of its own, past the store's code, so only
        // rows already written are seen. A database that cannot be opened gives no rows, just as
        // an empty one does.
        std::vector<std::pair<int, ReportedEvent>> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(PGStatStore::databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite may hand out a handle even when opening fails, and it has to be closed all
            // the same; closing a null handle does nothing.
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt* statement = nullptr;
        // The manual clock stands still between advances, so many events share one ts; event_id
        // then settles their order. Cases that look at rows[0], rows[1] and so on depend on this.
        if (sqlite3_prepare_v2(db, "select status, content from events order by ts, event_id", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                // The column may be NULL, which is read as empty text. A row whose content does
                // not parse still yields an entry, with type 0, so that the number of rows stays
                // true.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
                auto event = platform::JSON::read(std::string_view(text ? text : ""));
                rows.emplace_back(sqlite3_column_int(statement, 0), event ? readEvent(*event) : ReportedEvent{});
            }
        }
        // The statement goes before the connection: sqlite3_close refuses to close while a
        // statement is open. After a failed prepare the pointer is null, which finalize accepts.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    // Keeps the order of the rows and leaves out session, error and page view events, so a case
    // can compare its own events without counting the session events around them.
    std::vector<std::string> customIds(const std::vector<std::pair<int, ReportedEvent>>& rows) {
        std::vector<std::string> ids;
        for (const auto& row : rows)
            if (row.second.type == kPGStatEventTypeCustom) ids.push_back(row.second.eventId);
        return ids;
    }

    size_t countType(const std::vector<ReportedEvent>& events, int64_t type) {
        size_t n = 0;
        for (const auto& event : events) n += event.type == type;
        return n;
    }

    // Declared first, so it is made before the other members and destroyed after them, and after
    // the members of the derived fixtures.
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::shared_ptr<platform::ManualClock> clock;
    testsupport::TestServer server;
    // Atomic because the route's handler reads it while the case may be writing it.
    std::atomic<int> status{200};
};

// --- Strategies -----------------------------------------------------------------------

struct StrategyCase {
    // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
    // underscores, and each name once.
    const char* name;
    int32_t strategy;
    Network network;
    bool smart;
    bool realTime;
    int serverStatus;
    // The types of the events the service received (whatever it answered),
    // in order (2 the start's session event, 1000 the custom event), and the
    // rows left in the store.
    std::vector<int64_t> sentTypes;
    size_t storedRows;
};

// GoogleTest prints the parameter with this when a case fails; without it the message would show
// the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const StrategyCase& c) { return out << c.name; }

// Takes WithParamInterface and not TestWithParam, since PGStatTest already brings in
// ::testing::Test and a second copy of that base would be ambiguous.
class PGStatStrategyTest : public PGStatTest, public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(PGStatStrategyTest, DecidesBySrategyAndNetwork) {
    const auto& c = GetParam();
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = c.strategy;
    config->smartReporting = c.smart;
    // Set before the start, because the start's session event may already be sent under this
    // answer.
    status = c.serverStatus;
    Reachability::setNetworkState(c.network);

    PGStat::startWithAppkey(std::string(kKey));
    // Settles the session event before the custom one is tracked. In s1_cell_failing it is sent,
    // answered with 500 and kept; the custom event then brings it along again, which gives the
    // types 2, 2, 1000 and leaves 2 rows.
    drain();
    PGStat::trackCustomEvent(std::string("e1"), std::nullopt, std::nullopt, c.realTime);
    drain();

    std::vector<int64_t> types;
    for (const auto& event : sent()) types.push_back(event.type);
    EXPECT_EQ(types, c.sentTypes);
    EXPECT_EQ(stored().size(), c.storedRows);
}

// A row to read by: in s3_cell_realtime the session event waits in the store under strategy 3,
// then the real-time custom event takes it along, so 2 comes before 1000 and no row is left. The
// failing rows differ by strategy: with 1 both events stay in the store after a 500, with 7
// neither does.
const std::vector<StrategyCase> kStrategyCases = {
    // No network: stored, strategy 7 drops.
    {"s1_none", 1, Network::None, true, false, 200, {}, 2},
    {"s3_none", 3, Network::None, true, false, 200, {}, 2},
    {"s7_none", 7, Network::None, true, false, 200, {}, 0},
    {"s3_none_realtime", 3, Network::None, true, true, 200, {}, 2},
    // The mobile network: smart reporting does not apply.
    {"s1_cell", 1, Network::Cellular, true, false, 200, {2, 1000}, 0},
    {"s1_cell_failing", 1, Network::Cellular, true, false, 500, {2, 2, 1000}, 2},
    {"s2_cell", 2, Network::Cellular, true, false, 200, {}, 2},
    {"s3_cell", 3, Network::Cellular, true, false, 200, {}, 2},
    {"s3_cell_realtime", 3, Network::Cellular, true, true, 200, {2, 1000}, 0},
    {"s4_cell", 4, Network::Cellular, true, false, 200, {}, 2},
    {"s5_cell", 5, Network::Cellular, true, false, 200, {}, 2},
    {"s6_cell", 6, Network::Cellular, true, false, 200, {}, 2},
    {"s7_cell", 7, Network::Cellular, true, false, 200, {}, 0},
    {"s99_cell", 99, Network::Cellular, true, false, 200, {}, 0},
    // Wi-Fi with smart reporting: everything but 7 is sent at once.
    {"s3_wifi_smart", 3, Network::WiFi, true, false, 200, {2, 1000}, 0},
    {"s6_wifi_smart", 6, Network::WiFi, true, false, 200, {2, 1000}, 0},
    {"s7_wifi_smart", 7, Network::WiFi, true, false, 200, {2, 1000}, 0},
    {"s7_wifi_failing", 7, Network::WiFi, true, false, 500, {2, 1000}, 0},
    {"s99_wifi_smart", 99, Network::WiFi, true, false, 200, {2, 1000}, 0},
    // Wi-Fi without smart reporting.
    {"s2_wifi", 2, Network::WiFi, false, false, 200, {}, 2},
    {"s3_wifi", 3, Network::WiFi, false, false, 200, {}, 2},
    {"s4_wifi", 4, Network::WiFi, false, false, 200, {2, 1000}, 0},
    {"s5_wifi", 5, Network::WiFi, false, false, 200, {}, 2},
    {"s99_wifi", 99, Network::WiFi, false, false, 200, {}, 0},
    {"s3_wifi_realtime", 3, Network::WiFi, false, true, 200, {2, 1000}, 0},
};

INSTANTIATE_TEST_SUITE_P(Strategies, PGStatStrategyTest, ::testing::ValuesIn(kStrategyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PGStatTest, BatchStrategySendsOnceEnoughAreStored) {
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = 2;
    // The start's session event counts towards the three: with e1 two are stored and nothing goes
    // out, and e2 makes the third, which sends them all.
    config->minBatchReportCount = 3;
    PGStat::startWithAppkey(std::string(kKey));
    PGStat::trackCustomEvent(std::string("e1"), std::nullopt);
    drain();
    EXPECT_TRUE(sent().empty());
    PGStat::trackCustomEvent(std::string("e2"), std::nullopt);
    drain();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(stored().empty());
}

TEST_F(PGStatTest, PeriodicStrategySendsOncePeriodHasPassed) {
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = 5;
    // Ten minutes are 600 seconds. At 599 the event "early" is only stored; one second later "due"
    // meets the limit and takes the session event and "early" with it, three events in all.
    config->sendPeriodMinutes = 10;
    PGStat::startWithAppkey(std::string(kKey));
    drain();
    // The first event ever only records the time.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey(kPGStatDataSentTimestampKey),
              int64_t(kBeforeMidnight - 3600));
    clock->advance(10 * 60 - 1);
    PGStat::trackCustomEvent(std::string("early"), std::nullopt);
    drain();
    EXPECT_TRUE(sent().empty());
    clock->advance(1);
    PGStat::trackCustomEvent(std::string("due"), std::nullopt);
    drain();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(stored().empty());
    // The send moves the recorded time on by the 600 seconds that have passed, so the next period
    // counts from this send and not from the start.
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey(kPGStatDataSentTimestampKey),
              int64_t(kBeforeMidnight - 3600 + 600));
}

// --- Start ----------------------------------------------------------------------------

TEST_F(PGStatTest, StartReportsASessionAndASecondKeyIsAppended) {
    // On the fixture's mobile network strategy 6 only stores (see s6_cell). The cases below choose
    // it so that every event they let through can be read back from the store.
    PGStatConfig::getInstance()->reportStrategy = 6;
    PGStat::startWithAppkey(std::string("K1"));
    auto first = PGStat::getInstance();
    PGStat::startWithAppkey(std::string("K2"));
    EXPECT_EQ(PGStat::getInstance(), first);
    EXPECT_EQ(PGStatConfig::getInstance()->appkey.get(), std::optional<std::string>("K1|K2"));
    drain();
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);  // the second start is within the session
    EXPECT_EQ(rows[0].second.type, kPGStatEventTypeSessionEnv);
    EXPECT_EQ(rows[0].first, int(kPGStatEventWaiting));
}

TEST_F(PGStatTest, StartRefusesEmptyKeysAndNewerRequiredVersions) {
    PGStat::startWithAppkey(std::string(""));
    PGStat::startWithAppkey(std::nullopt);
    EXPECT_FALSE(PGStat::isStarted());
    // The pair of versions shows that parts are compared as numbers. Compared as text, "1.10"
    // would sort before "1.4.1" and would be accepted wherever "1.4.1" is.
    EXPECT_TRUE(PGStat::startWithAppkey(std::string("K1"), "1.4.1"));
    EXPECT_TRUE(PGStat::isStarted());
    EXPECT_FALSE(PGStat::startWithAppkey(std::string("K2"), "1.10"));
    // The refused start switches statistics off, though the client had been started; its key is
    // not added to "K1".
    EXPECT_FALSE(PGStatConfig::getInstance()->statEnable);
    EXPECT_EQ(PGStatConfig::getInstance()->appkey.get(), std::optional<std::string>("K1"));
}

TEST_F(PGStatTest, StoredWaitingEventsGoOutAtStartUnderTheDefaultStrategy) {
    {
        // Left by an earlier run.
        auto store = PGStatStore::getInstance();
        auto event = std::make_shared<PGStatCustomEvent>();
        event->eventID = "earlier";
        store->storeEvent(event, [] {});
        // Storing is queued. Waiting here makes sure the row is in the database before the client
        // starts and looks for waiting events.
        store->taskQueue()->sync([] {});
    }
    PGStat::startWithAppkey(std::string(kKey));
    drain();
    auto events = sent();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].eventId, "earlier");
    // The start's own session event either waits in the store or followed the
    // earlier event, when it was stored before that batch's follow-up ran.
    size_t sessions = countType(events, kPGStatEventTypeSessionEnv);
    for (const auto& row : stored()) sessions += row.second.type == kPGStatEventTypeSessionEnv;
    EXPECT_EQ(sessions, 1u);
}

// A stored configuration that fails while the client is being made records
// an error event through the client itself; making it must not wait on itself.
TEST_F(PGStatTest, MakingTheClientSurvivesAnErrorEventOfTheStoredConfiguration) {
    {
        auto bad = std::make_shared<PGStatDataConfig>();
        bad->type = 1;
        // Text that does not parse as JSON, so that applying this stored configuration fails.
        bad->content = "not json";
        bad->md5 = "x";
        bad->version = 3;
        auto store = PGStatStore::getInstance();
        store->storeConfig(bad);
        // The configuration must be stored before the start, or the client would be made without
        // meeting it.
        store->taskQueue()->sync([] {});
    }
    PGStatConfig::getInstance()->reportStrategy = 6;
    PGStat::startWithAppkey(std::string(kKey));
    drain();
    size_t errors = 0;
    for (const auto& row : stored()) errors += row.second.type == kPGStatEventTypeError;
    EXPECT_EQ(errors, 1u);
}

// --- Sessions -------------------------------------------------------------------------

TEST_F(PGStatTest, ForegroundAfterTheIdleTimeOutOpensANewSession) {
    PGStatConfig::getInstance()->reportStrategy = 6;
    auto application = platform::Application::sharedApplication();
    // The application has to be launched before it can be sent to the background and brought back.
    ASSERT_TRUE(application->launch(std::make_shared<platform::ApplicationDelegate>()));
    PGStat::startWithAppkey(std::string(kKey));
    drain();
    struct Step {
        double away;
        size_t sessions;
    };
    // The limit itself counts as timed out: 29 seconds away keeps the session, 30 opens another.
    // The steps run one after the other in the same client, so `sessions` is the running total,
    // the start's own included.
    const std::vector<Step> steps = {{29, 1}, {30, 2}};
    for (const auto& step : steps) {
        ASSERT_TRUE(application->enterBackground());
        clock->advance(step.away);
        ASSERT_TRUE(application->enterForeground());
        drain();
        size_t sessions = 0;
        for (const auto& row : stored()) sessions += row.second.type == kPGStatEventTypeSessionEnv;
        EXPECT_EQ(sessions, step.sessions) << "after " << step.away << " s away";
    }
}

TEST_F(PGStatTest, LocalMidnightOpensANewSession) {
    // Moved before the start, so that the first session is opened ten seconds before midnight.
    clock->set(platform::Date::fromUnixTime(kBeforeMidnight));
    PGStatConfig::getInstance()->reportStrategy = 6;
    PGStat::startWithAppkey(std::string(kKey));
    // There is no drain between the clock's steps. The case therefore relies on an event taking
    // its time and session during the call, not later when its queued work runs.
    PGStat::trackCustomEvent(std::string("before"), std::nullopt);
    clock->advance(9);  // 23:59:59
    PGStat::trackCustomEvent(std::string("still"), std::nullopt);
    clock->advance(1);  // 00:00:00
    PGStat::trackCustomEvent(std::string("after"), std::nullopt);
    drain();
    auto rows = stored();
    // In order: the first session event, "before", "still", the session event that midnight opens,
    // and "after". The new session's event comes ahead of the event that caused it.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].second.type, kPGStatEventTypeSessionEnv);
    EXPECT_EQ(rows[3].second.type, kPGStatEventTypeSessionEnv);
    EXPECT_EQ(rows[1].second.sid, rows[0].second.sid);
    EXPECT_EQ(rows[2].second.sid, rows[0].second.sid);
    EXPECT_NE(rows[3].second.sid, rows[0].second.sid);
    EXPECT_EQ(rows[4].second.sid, rows[3].second.sid);
    EXPECT_EQ(rows[4].second.eventId, "after");
}

TEST_F(PGStatTest, EventsBeforeTheStartAreCachedUpTo128) {
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = 6;
    config->sessionTimeoutSecs = 0;  // every session check opens a session
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // The lines are collected under a lock, as logging may come from the client's queues as well
    // as from this thread.
    platform::setLogSink([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    // One more than the cache holds: 128 session events are kept and the last call is refused with
    // a single error line.
    for (int i = 0; i < 129; ++i) PGStat::startNewSession();
    // The sink refers to local variables, and the lines are read below without the lock, so it is
    // taken off first.
    platform::setLogSink(nullptr);
    size_t refused = 0;
    for (const auto& line : lines)
        refused += line.find("[ERROR]Too many cached sending events befor PGStat started.") != std::string::npos;
    EXPECT_EQ(refused, 1u);

    PGStat::startWithAppkey(std::string(kKey));
    drain();
    // The 128 cached session events, then the start's own.
    EXPECT_EQ(stored().size(), 129u);
}

TEST_F(PGStatTest, SessionReportLimitDropsFurtherEventsUntilTheNextSession) {
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = 6;
    // The session event uses up a place: it is the first, "a" the second, and "dropped1" is over
    // the limit. The next session counts afresh, again with its session event first and "b"
    // second.
    config->maxSessionStatReportCount = 2;
    PGStat::startWithAppkey(std::string(kKey));
    PGStat::trackCustomEvent(std::string("a"), std::nullopt);
    PGStat::trackCustomEvent(std::string("dropped1"), std::nullopt);
    // No time passes in this case, so the idle time-out cannot end the session; it is stopped by
    // hand to let the next call open a new one.
    PGStat::stopSession();
    PGStat::startNewSession();
    PGStat::trackCustomEvent(std::string("b"), std::nullopt);
    PGStat::trackCustomEvent(std::string("dropped2"), std::nullopt);
    drain();
    EXPECT_EQ(customIds(stored()), (std::vector<std::string>{"a", "b"}));
}

// An exception event draws a number of its own; the current session keeps its
// number and its report count.
TEST_F(PGStatTest, ExceptionEventLeavesTheCurrentSessionAlone) {
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = 6;
    // The count runs on across the exception: the session event is 1, the exception 2, "third" 3,
    // and "fourth" is refused. Were the count reset by the exception, or the exception left out of
    // it, "fourth" would be stored as well.
    config->maxSessionStatReportCount = 3;
    PGStat::startWithAppkey(std::string(kKey));
    PGStat::trackException(PGStatException{"Boom", "went wrong", {"0 frame", "1 frame"}});
    PGStat::trackCustomEvent(std::string("third"), std::nullopt);
    PGStat::trackCustomEvent(std::string("fourth"), std::nullopt);
    drain();
    auto rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    const uint32_t session = rows[0].second.sid;
    EXPECT_EQ(rows[1].second.type, kPGStatEventTypeError);
    EXPECT_NE(rows[1].second.sid, session);
    EXPECT_EQ(rows[2].second.eventId, "third");
    EXPECT_EQ(rows[2].second.sid, session);
}

// --- Timed events and page views ------------------------------------------------------------

TEST_F(PGStatTest, TimedEventKeysKeepTheArgumentsBounds) {
    PGStatConfig::getInstance()->reportStrategy = 6;
    PGStat::startWithAppkey(std::string(kKey));
    // Joined without a separator, the arguments {"a", "b"} and {"ab"} would give the same text.
    // The two must not stand for the same open timer.
    const PGStat::Args ab = Value::Array{Value("a"), Value("b")};
    const PGStat::Args joined = Value::Array{Value("ab")};
    PGStat::trackCustomEventBegin(std::string("t"), ab);
    // The same event id with a dictionary is a second open timer beside the one with the array;
    // each has to be ended with its own arguments.
    PGStat::trackCustomKeyValueEventBegin(std::string("t"), Value::Dictionary{{"a", Value("b")}});
    clock->advance(5);
    PGStat::trackCustomEventEnd(std::string("t"), joined);  // no such entry
    PGStat::trackCustomEventEnd(std::string("t"), ab);
    PGStat::trackCustomKeyValueEventEnd(std::string("t"), Value::Dictionary{{"a", Value("b")}});
    drain();
    EXPECT_EQ(customIds(stored()), (std::vector<std::string>{"t", "t"}));
    EXPECT_NE(PGStat::pgstatTimedEventKey("t", ab), PGStat::pgstatTimedEventKey("t", joined));
    // A separator inside an argument must not pass for the boundary between two arguments.
    EXPECT_NE(PGStat::pgstatTimedEventKey("t", Value::Array{Value("a:b")}),
              PGStat::pgstatTimedEventKey("t", Value::Array{Value("a"), Value("b")}));
}

TEST_F(PGStatTest, PageViewsAndTheirRefusals) {
    auto config = PGStatConfig::getInstance();
    config->reportStrategy = 6;
    // "home" and "list" fill the table, so "third" is never opened and its end further down finds
    // nothing. Two page views remain to be stored.
    config->maxParallelTimingEvents = 2;
    PGStat::startWithAppkey(std::string(kKey));
    PGStat::trackPageViewBegin(std::string("home"));
    PGStat::trackPageViewBegin(std::string("home"));   // duplicate, refused
    PGStat::trackDirectPageViewBegin(std::string("list"), std::nullopt);
    PGStat::trackDirectPageViewBegin(std::string("third"), std::nullopt);  // table full
    PGStat::trackPageViewEnd(std::string("never"));    // nothing open
    PGStat::trackPageViewEnd(std::string("home"));
    PGStat::trackDirectPageViewEnd(std::string("list"), std::nullopt, false);
    PGStat::trackDirectPageViewEnd(std::string("third"), std::nullopt, false);
    EXPECT_EQ(PGStat::getInstance()->PGStatCurrentPage(), std::nullopt);
    // The last page is the last view that was really ended; the refused end of "third" does not
    // replace it.
    EXPECT_EQ(PGStat::getInstance()->lastPage(), std::optional<std::string>("list"));
    drain();
    size_t views = 0;
    for (const auto& row : stored()) views += row.second.type == kPGStatEventTypePageView;
    EXPECT_EQ(views, 2u);
}

TEST_F(PGStatTest, TrackingIsRefusedWithoutItsArguments) {
    PGStatConfig::getInstance()->reportStrategy = 6;
    PGStat::startWithAppkey(std::string(kKey));
    PGStat::trackCustomEvent(std::nullopt, std::nullopt);
    PGStat::trackCustomEvent(std::string(""), std::nullopt);  // an empty id is taken
    PGStat::trackCustomKeyValueEvent(std::string(""), std::nullopt);
    PGStat::trackError(std::string(""));
    PGStat::trackException(std::nullopt);
    PGStat::reportAppMonitorStat(std::make_shared<PGStatAppMonitorStat>());
    PGStat::trackGameUser(std::nullopt, std::string("w"), std::string("l"));
    drain();
    // The start's session event and the custom event with the empty id; each of the other calls is
    // refused without leaving a row.
    EXPECT_EQ(stored().size(), 2u);
}

// --- The facade ------------------------------------------------------------------------------

TEST_F(PGStatTest, BackgroundEventGoesOutAtOnceBehindTheStoredOnes) {
    // The facade puts its prefix before the key it is given, which makes it the text in kKey.
    PGStats::startWithAppkey(std::string("pg0123456789abcdef"));
    EXPECT_EQ(PGStats::getInstance()->appkey, std::optional<std::string>(kKey));
    drain();
    // The start alone sends nothing even though there is a network; its session event waits in the
    // store until the background event takes it along.
    EXPECT_TRUE(sent().empty());
    PGStats::onBackground();
    drain();
    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, kPGStatEventTypeSessionEnv);
    EXPECT_EQ(events[1].eventId, "onBackground_PG");
    EXPECT_EQ(server.requests().size(), 1u);  // one batch
    EXPECT_TRUE(stored().empty());
}

TEST_F(PGStatTest, BackgroundEventIsStoredWithoutNetworkAndNothingBeforeTheStart) {
    // Before the start this call does nothing: it neither starts the client nor leaves an event
    // behind, so one "onBackground_PG" is stored in the end and not two.
    PGStats::onBackground();
    EXPECT_FALSE(PGStat::isStarted());
    Reachability::setNetworkState(Network::None);
    PGStats::startWithAppkey(std::string("pg0123456789abcdef"));
    PGStats::onBackground();
    drain();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(customIds(stored()), (std::vector<std::string>{"onBackground_PG"}));
}

// --- Events without JSON text ------------------------------------------------------------

// Against the development server's statistics service, which keeps a log of
// every report it gets.
class PGStatDevServerTest : public PGStatTest {
protected:
    void SetUp() override {
        // The base fixture points the client at its own loopback server, so it has to run before
        // the report URL is changed to the development server.
        PGStatTest::SetUp();
        ASSERT_TRUE(devServer.start()) << devServer.error();
        PGStatConfig::getInstance()->statReportURL = devServer.url(devserver::kStatReportPath);
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    void TearDown() override {
        // The base drains the queues, so late reports and log lines still find the development
        // server and the sink. The sink goes next, as it writes to members of this fixture.
        PGStatTest::TearDown();
        platform::setLogSink(nullptr);
        devServer.stop();
    }

    // Counts lines that equal the text in full, not those that merely contain it.
    size_t logged(const std::string& line) {
        std::lock_guard lock(logMutex);
        return size_t(std::count(logLines.begin(), logLines.end(), line));
    }

    devserver::DevServer devServer;
    // Bound to a part of devServer, so it must stay declared after it.
    devserver::StatService& stats = devServer.statService();
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

// Each case is a different way for an event to be sent without waiting in the store: by strategy,
// by smart reporting on Wi-Fi, or by the real-time flag, which overrides a strategy 6 that would
// only store.
struct SendAtOnceCase {
    const char* name;
    int32_t strategy;
    Network network;
    bool smart;
    bool realTime;
};

std::ostream& operator<<(std::ostream& out, const SendAtOnceCase& c) { return out << c.name; }

class PGStatSendAtOnceTest : public PGStatDevServerTest, public ::testing::WithParamInterface<SendAtOnceCase> {};

// Bytes are no JSON value: an event holding them has no JSON text. Sent at
// once it would go out as the batch "[]"; it is dropped, as the store drops
// it, and the next event goes out on its own.
TEST_P(PGStatSendAtOnceTest, EventWithoutJsonTextIsDropped) {
    const auto& c = GetParam();
    auto config = PGStatConfig::getInstance();
    // The start runs under settings that send its session event at once, whatever the case. Under
    // strategy 3 or 6 it could wait in the store and then go out with "good", and the check for a
    // single event in the report would fail.
    config->reportStrategy = 1;
    config->smartReporting = false;
    Reachability::setNetworkState(Network::WiFi);
    PGStat::startWithAppkey(std::string(kKey));
    drain();
    ASSERT_EQ(stats.reportCount(), 1u) << "the start's session event, sent at once";
    // Forgets the session event's report, so that the counts below concern only the two custom
    // events.
    stats.clearReports();

    // The client is already running; the new settings apply to the events tracked from here on.
    config->reportStrategy = c.strategy;
    config->smartReporting = c.smart;
    Reachability::setNetworkState(c.network);
    const PGStat::Props bytes = Value::Dictionary{{"bytes", Value(platform::Data{1, 2})}};
    PGStat::trackCustomKeyValueEvent(std::string("no-json"), bytes, std::nullopt, c.realTime);
    drain();
    EXPECT_EQ(stats.reportCount(), 0u);
    EXPECT_GE(logged("error json format"), 1u);

    PGStat::trackCustomEvent(std::string("good"), std::nullopt, std::nullopt, c.realTime);
    drain();
    const auto reports = stats.reports();
    // One report with one event: the dropped event neither travels with the next one nor holds it
    // back.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].decoded()) << reports[0].error;
    ASSERT_EQ(reports[0].events.size(), 1u);
    auto event = platform::JSON::read(std::string_view(reports[0].events[0]));
    ASSERT_TRUE(event);
    EXPECT_EQ(readEvent(*event).eventId, "good");
    EXPECT_TRUE(stored().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, PGStatSendAtOnceTest,
                         ::testing::ValuesIn(std::vector<SendAtOnceCase>{
                             {"strategy1", 1, Network::Cellular, false, false},
                             {"strategy4_wifi", 4, Network::WiFi, false, false},
                             {"strategy7_wifi", 7, Network::WiFi, false, false},
                             {"smart_wifi", 3, Network::WiFi, true, false},
                             {"real_time", 6, Network::Cellular, false, true},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

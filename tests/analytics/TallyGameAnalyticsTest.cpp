// Game analytics: the events and amounts each operation records, level
// timing on the replaceable clock, the player's profile, and the events
// reaching the loopback analytics service in the report's game events.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <limits>

#include "analytics/TallyGameAnalytics.h"
#include "analytics/internal/TLGameAnalytics.h"
#include "analytics/internal/TallyEvent.h"
#include "analytics/Tally.h"
#include "analytics/TallyHosts.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/device/Device.h"
#include "platform/net/Reachability.h"
#include "platform/threads/OperationQueue.h"
#include "tests/analytics/TallyRecordingFixture.h"
#include "tests/analytics/TallySettle.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/AnalyticsService.h"

using namespace analytics;
using analytics::testing::TallyRecordingTest;
using platform::Value;

namespace {

// Runs each case against the shared game object, with an active session and no levels, user level
// or profile left from an earlier case. Operations file their events in the same ekv list as keyed
// events; recorded() and only() drain, copy and empty it, so each check sees just what happened
// since the previous one.
class TallyGameAnalyticsTest : public TallyRecordingTest {
protected:
    void SetUp() override {
        TallyRecordingTest::SetUp();
        activeSession();
        resetGame();
    }
    // The game state is reset while the base fixture is still set up, then the base is taken down,
    // in the reverse order of SetUp().
    void TearDown() override {
        resetGame();
        TallyRecordingTest::TearDown();
    }
    // The game object is shared by the whole process. A running level or user level left over
    // would be attached to the next case's events and break its exact comparisons, so the fields
    // are reset here by hand after clean().
    void resetGame() {
        game->clean();
        game->runningLevel.reset();
        game->lastLevel.reset();
        game->userLevel.reset();
        game->userInfo.clear();
        game->lastLevelBeginTime = 0;
        internal->ekv.clear();
    }

    // Holds copies, so the values can still be compared after the list they came from has been
    // emptied.
    struct Recorded {
        std::string type;
        std::string id;
        Value::Dictionary values;
    };
    // The game events filed since the last call.
    std::vector<Recorded> recorded() {
        // Draining comes first; an event filed after the copy would be missing here and turn up in
        // the next call instead.
        drain();
        std::vector<Recorded> out;
        for (const auto& record : internal->ekv) {
            const auto& ekv = static_cast<const TLANEkv&>(*record);
            // A missing type, identifier or dictionary becomes an empty one, so a comparison fails
            // with a readable difference instead of reading an empty optional.
            out.push_back({ekv.type.value_or(""), ekv.id.value_or(""), ekv.values.value_or(Value::Dictionary{})});
        }
        // Emptying the list is what makes the next call start from here. A case that wants to look
        // at the same events twice must keep the returned copy.
        internal->ekv.clear();
        return out;
    }
    // Expects exactly one event since the last check and returns its attributes. GoogleTest's
    // ASSERT macros work only in functions returning void, hence the EXPECT followed by a return
    // of an empty dictionary, which then fails the caller's comparison as well.
    Value::Dictionary only(const std::string& id) {
        auto events = recorded();
        EXPECT_EQ(events.size(), 1u);
        if (events.size() != 1) return {};
        EXPECT_EQ(events[0].type, "gkv");
        EXPECT_EQ(events[0].id, id);
        return events[0].values;
    }
    void advance(double seconds) { clock->advance(seconds); }

    std::shared_ptr<TallyInternal> internal = TallyInternal::sharedInstance();
    std::shared_ptr<TLGameAnalytics> game = TLGameAnalytics::sharedInstance();
};

TEST(TLGameHundredthsTest, RoundsToSixDecimalsThenTruncates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        // Empty where no 64-bit integer can hold the result: 1e15 becomes 1e17 and fits, 1e17
        // would become 1e19 and does not. NaN and infinity have no result either.
        std::optional<int64_t> expected;
    } cases[] = {
        {1.15, 115},  // 114.99999999999999 in binary
        {1.5, 150},   {0.009, 0},     {0.01, 1},       {100, 10000},  {0.29, 29},  {4.35, 435},
        {-1.15, -115}, {-0.009, 0},   {0.0099999, 0},  {1e15, 100000000000000000},
        {1e17, std::nullopt},         {nan, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TLGameHundredths(c.x), c.expected) << c.x;
}

// Cash and coins are reported in hundredths, while sources and item counts are passed on
// unchanged. Paying for items or giving them as a bonus files two events, the payment or bonus
// first and then a "buy"; if the input is refused, neither is filed.
TEST_F(TallyGameAnalyticsTest, EconomyEventsAndTheirAttributes) {
    using Events = std::vector<std::pair<std::string, Value::Dictionary>>;
    const struct {
        const char* name;
        std::function<void()> call;
        // For items the coins are count times price: 2 swords at 1.5 make 3 coins, reported as
        // 300, and 4 gems at 2.5 make 10, reported as 1000. The total is written as a
        // floating-point number in "buy" and "use" and as an integer in "pay" and "bonus".
        Events expected;
    } cases[] = {
        {"pay 1.5 from 2 for 100 coins", [] { TallyGameAnalytics::pay(1.5, 2, 100); },
         {{"pay", {{"cash", 150}, {"source", 2}, {"coin", 10000}}}}},
        {"pay 1.15 keeps its cents", [] { TallyGameAnalytics::pay(1.15, 1, 1.15); },
         {{"pay", {{"cash", 115}, {"source", 1}, {"coin", 115}}}}},
        {"pay 0.01", [] { TallyGameAnalytics::pay(0.01, 0, 0); },
         {{"pay", {{"cash", 1}, {"source", 0}, {"coin", 0}}}}},
        {"pay 0.009: nothing", [] { TallyGameAnalytics::pay(0.009, 2, 100); }, {}},
        {"pay with negative coins: nothing", [] { TallyGameAnalytics::pay(1, 2, -0.5); }, {}},
        {"pay for items", [] { TallyGameAnalytics::pay(3, 4, "sword", 2, 1.5); },
         {{"pay", {{"cash", 300}, {"source", 4}, {"coin", 300}}},
          {"buy", {{"coin", 300.0}, {"item", "sword"}, {"amount", 2}}}}},
        {"pay 0.009 for items: nothing", [] { TallyGameAnalytics::pay(0.009, 4, "sword", 2, 1.5); }, {}},
        {"buy 2 swords at 1.5", [] { TallyGameAnalytics::buy("sword", 2, 1.5); },
         {{"buy", {{"coin", 300.0}, {"item", "sword"}, {"amount", 2}}}}},
        {"buy for free", [] { TallyGameAnalytics::buy("sword", 1, 0); },
         {{"buy", {{"coin", 0.0}, {"item", "sword"}, {"amount", 1}}}}},
        {"buy a blank item: nothing", [] { TallyGameAnalytics::buy(" \n", 2, 1.5); }, {}},
        {"buy no item: nothing", [] { TallyGameAnalytics::buy(std::nullopt, 2, 1.5); }, {}},
        {"buy 0: nothing", [] { TallyGameAnalytics::buy("sword", 0, 1.5); }, {}},
        {"buy at a negative price: nothing", [] { TallyGameAnalytics::buy("sword", 2, -1); }, {}},
        {"use 3 potions at 0.5", [] { TallyGameAnalytics::use("potion", 3, 0.5); },
         {{"use", {{"coin", 150.0}, {"item", "potion"}, {"amount", 3}}}}},
        {"use 0: nothing", [] { TallyGameAnalytics::use("potion", 0, 0.5); }, {}},
        {"bonus of 1.15 coins", [] { TallyGameAnalytics::bonus(1.15, 3); },
         {{"bonus", {{"coin", 115}, {"bonus_source", 3}}}}},
        {"bonus of 0 coins", [] { TallyGameAnalytics::bonus(0, 1); },
         {{"bonus", {{"coin", 0}, {"bonus_source", 1}}}}},
        {"bonus of negative coins: nothing", [] { TallyGameAnalytics::bonus(-1, 1); }, {}},
        {"bonus of items", [] { TallyGameAnalytics::bonus("gem", 4, 2.5, 5); },
         {{"bonus", {{"coin", 1000}, {"bonus_source", 5}}},
          {"buy", {{"coin", 1000.0}, {"item", "gem"}, {"amount", 4}}}}},
        {"bonus of a blank item: nothing", [] { TallyGameAnalytics::bonus("", 4, 2.5, 5); }, {}},
        {"bonus of items at a negative price: nothing", [] { TallyGameAnalytics::bonus("gem", 4, -2.5, 5); }, {}},
    };
    for (const auto& c : cases) {
        c.call();
        // This also empties the list, so the next row starts with no events.
        const auto events = recorded();
        // The sizes must agree before the loop below uses one index for both lists.
        ASSERT_EQ(events.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, "gkv") << c.name;
            EXPECT_EQ(events[i].id, c.expected[i].first) << c.name;
            EXPECT_EQ(events[i].values, c.expected[i].second) << c.name;
        }
    }
}

// Once set, the user level goes with every kind of event tried here, and so does the running
// level. A blank user level sets nothing, which is why the first payment carries neither entry.
TEST_F(TallyGameAnalyticsTest, UserLevelAndRunningLevelAreAttached) {
    TallyGameAnalytics::setUserLevel("  ");
    TallyGameAnalytics::pay(1, 1, 1);
    EXPECT_EQ(only("pay"), (Value::Dictionary{{"cash", 100}, {"source", 1}, {"coin", 100}}));

    TallyGameAnalytics::setUserLevel("gold");
    TallyGameAnalytics::setUserLevel(std::nullopt);  // keeps "gold"
    TallyGameAnalytics::startLevel("cave");
    // A start has status "0" and no duration; later cases show "1" for a finish and "-1" for a
    // failure, both with a duration.
    EXPECT_EQ(only("level"), (Value::Dictionary{{"level", "cave"}, {"status", "0"}, {"user_level", "gold"}}));

    const Value::Dictionary withLevels{{"user_level", "gold"}, {"level", "cave"}};
    // Takes its argument by value and adds both levels to that copy, so withLevels can be used
    // again for the next event.
    auto with = [&](Value::Dictionary d) {
        d.insert(withLevels.begin(), withLevels.end());
        return d;
    };
    TallyGameAnalytics::pay(1, 1, 1);
    EXPECT_EQ(only("pay"), with({{"cash", 100}, {"source", 1}, {"coin", 100}}));
    TallyGameAnalytics::buy("axe", 1, 1);
    EXPECT_EQ(only("buy"), with({{"coin", 100.0}, {"item", "axe"}, {"amount", 1}}));
    TallyGameAnalytics::use("axe", 1, 1);
    EXPECT_EQ(only("use"), with({{"coin", 100.0}, {"item", "axe"}, {"amount", 1}}));
    TallyGameAnalytics::bonus(1, 7);
    EXPECT_EQ(only("bonus"), with({{"coin", 100}, {"bonus_source", 7}}));

    TallyGameAnalytics::failLevel("cave");
    // The duration is 0 because the clock has not moved since the start; it is written all the
    // same, unlike in the start event.
    EXPECT_EQ(only("level"),
              (Value::Dictionary{{"level", "cave"}, {"status", "-1"}, {"duration", 0}, {"user_level", "gold"}}));
}

// Levels are timed on the replaceable clock and reported in milliseconds, so 3 s become 3000.
// Finishing also removes the level from the map.
TEST_F(TallyGameAnalyticsTest, StartingAndFinishingALevelRecordsItsDuration) {
    TallyGameAnalytics::startLevel("A");
    EXPECT_EQ(only("level"), (Value::Dictionary{{"level", "A"}, {"status", "0"}}));
    advance(3);
    TallyGameAnalytics::finishLevel("A");
    EXPECT_EQ(only("level"), (Value::Dictionary{{"level", "A"}, {"status", "1"}, {"duration", 3000}}));
    EXPECT_TRUE(game->levels.empty());
}

// Levels may overlap. Starting B stores the 2 s that A has played so far but does not stop or
// remove A; B becomes the running level and A the last one.
TEST_F(TallyGameAnalyticsTest, StartingASecondLevelBringsTheFirstUpToDateAndKeepsIt) {
    TallyGameAnalytics::startLevel("A");
    advance(2);
    TallyGameAnalytics::startLevel("B");
    // Called for its side effects: it drains, so the fields below are up to date, and it discards
    // the two start events, so only() later finds just the finish.
    recorded();
    ASSERT_EQ(game->levels.size(), 2u);
    // du is held in seconds, while the event's duration is in milliseconds.
    EXPECT_DOUBLE_EQ(game->levels.at("A")->du, 2);
    EXPECT_TRUE(game->levels.at("A")->running);
    EXPECT_EQ(game->runningLevel, "B");
    EXPECT_EQ(game->lastLevel, "A");
    advance(5);
    TallyGameAnalytics::finishLevel(std::nullopt);  // the running level
    EXPECT_EQ(only("level"), (Value::Dictionary{{"level", "B"}, {"status", "1"}, {"duration", 5000}}));
    EXPECT_EQ(game->levels.count("B"), 0u);
    // Finishing the running level leaves the other one in the map, so A can still be finished by
    // name.
    EXPECT_EQ(game->levels.count("A"), 1u);
}

// The duration adds up the stretches played: 1.5 s before the pause and 2 s after it make 3500 ms,
// and the 10 s between are left out.
TEST_F(TallyGameAnalyticsTest, PausedTimeIsNotCounted) {
    TallyGameAnalytics::startLevel("A");
    advance(1.5);
    TallyGameAnalytics::pauseLevel("A");
    advance(10);
    TallyGameAnalytics::resumeLevel("A");
    advance(2);
    TallyGameAnalytics::failLevel(std::nullopt);
    auto events = recorded();
    // The start and the failure make two; pausing and resuming file no events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].values, (Value::Dictionary{{"level", "A"}, {"status", "-1"}, {"duration", 3500}}));
}

// Leaving the foreground acts on the running level like a pause and coming back like a resume,
// with no call from the application: 1 s + 1 s make 2000 ms, without the 60 s between.
TEST_F(TallyGameAnalyticsTest, BackgroundTimeIsNotCounted) {
    TallyGameAnalytics::startLevel("A");
    advance(1);
    auto center = platform::NotificationCenter::defaultCenter();
    center->post(platform::kApplicationWillResignActiveNotification);
    advance(60);
    center->post(platform::kApplicationDidBecomeActiveNotification);
    advance(1);
    TallyGameAnalytics::finishLevel("A");
    auto events = recorded();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].values, (Value::Dictionary{{"level", "A"}, {"status", "1"}, {"duration", 2000}}));
}

// A blank name starts nothing, and pausing or resuming a level that was not started has no effect.
TEST_F(TallyGameAnalyticsTest, InvalidLevelsAreIgnored) {
    EXPECT_FALSE(TallyGameAnalytics::validLevel(std::nullopt));
    EXPECT_FALSE(TallyGameAnalytics::validLevel(" \t"));
    EXPECT_TRUE(TallyGameAnalytics::validLevel("A"));
    TallyGameAnalytics::startLevel(" ");
    TallyGameAnalytics::finishLevel(std::nullopt);  // nothing running
    TallyGameAnalytics::pauseLevel("unknown");
    TallyGameAnalytics::resumeLevel("unknown");
    // recorded() drains, so the check of the map below comes after the calls have taken effect.
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(game->levels.empty());
    // An unknown level finishes with no time played.
    TallyGameAnalytics::finishLevel("unknown");
    // Finishing differs from pausing and resuming here: it needs no earlier start and still files
    // an event.
    EXPECT_EQ(only("level"), (Value::Dictionary{{"level", "unknown"}, {"status", "1"}, {"duration", 0}}));
}

// A sex other than 1 or 2 is stored as 0, while an age outside 0 to 199 and a blank or missing
// text are left out. The platform is stored under "url".
TEST_F(TallyGameAnalyticsTest, SetUserIDKeepsOnlyValidEntries) {
    const struct {
        const char* name;
        std::optional<std::string> id;
        int32_t sex;
        int32_t age;
        std::optional<std::string> platform;
        Value::Dictionary expected;
    } cases[] = {
        {"all", "p1", 1, 30, "arcade", {{"id", "p1"}, {"sex", 1}, {"age", 30}, {"url", "arcade"}}},
        {"sex 2, age 0", "p1", 2, 0, "arcade", {{"id", "p1"}, {"sex", 2}, {"age", 0}, {"url", "arcade"}}},
        {"sex 3", "p1", 3, 199, "arcade", {{"id", "p1"}, {"sex", 0}, {"age", 199}, {"url", "arcade"}}},
        {"age 200", "p1", 1, 200, "arcade", {{"id", "p1"}, {"sex", 1}, {"url", "arcade"}}},
        {"age -1, blanks", " ", -1, -1, std::nullopt, {{"sex", 0}}},
    };
    for (const auto& c : cases) {
        // The rows run without a reset between them, so they also show that a call replaces the
        // whole profile: the age of 199 is gone after the row with 200.
        TallyGameAnalytics::setUserID(c.id, c.sex, c.age, c.platform);
        EXPECT_EQ(TallyGameAnalytics::userInfo(), c.expected) << c.name;
    }
    // The profile is not attached to events.
    TallyGameAnalytics::bonus(1, 1);
    EXPECT_EQ(only("bonus"), (Value::Dictionary{{"coin", 100}, {"bonus_source", 1}}));
}

TEST_F(TallyGameAnalyticsTest, ANewLevelRunsFromNow) {
    auto level = TLGameLevel::levelWithName("A");
    EXPECT_EQ(level->name, "A");
    // The clock stands still unless a case advances it, so the level's start and this reading can
    // be compared directly.
    EXPECT_DOUBLE_EQ(level->ts, platform::Date::now().timeIntervalSince1970());
    EXPECT_DOUBLE_EQ(level->du, 0);
    EXPECT_TRUE(level->running);
}

// Archiving a level succeeds, but nothing of it can be read back. Code that needs a level to
// outlast the process cannot rely on the archive for it.
TEST_F(TallyGameAnalyticsTest, ALevelArchivesNothingAndUnarchivesToNoObject) {
    auto level = TLGameLevel::levelWithName("A");
    // Gives the level a value worth keeping, so the empty result below is not just that of a fresh
    // level.
    level->du = 4;
    platform::Error error;
    const auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(level), true, &error);
    ASSERT_TRUE(data) << error.localizedDescription();
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLGameLevel>(*data, &error);
    EXPECT_EQ(back, nullptr);
}

// The SDK started on a fresh device against the loopback service: a level
// and a payment in the first session arrive in the next report's game events.
// The SDK is started once per process and works out its analytics directory
// once per process: each case of this suite runs in a process of its own.
TOVARAN_EACH_CASE_APART(TallyGameAnalyticsRoadTest);

TEST(TallyGameAnalyticsRoadTest, GameEventsReachTheServiceInGameEvents) {
    constexpr const char* kAppKey = "5a77eb2bc45bb592d6d29f15";
    devserver::AnalyticsService service{devserver::AnalyticsService::Options{kAppKey}};
    // Port 0 lets the system choose free ports, so runs at the same time do not clash. The actual
    // ones are known only after the start, which is why hostPort() is asked for them below.
    ASSERT_TRUE(service.start("127.0.0.1", 0, 0)) << service.error();
    testsupport::TempDir tmp;
    auto sandbox = platform::Sandbox::create((tmp.path() / "client").string());
    ASSERT_TRUE(sandbox);
    platform::AppBundleInfo info;
    info.identifier = "com.tovaran.game";
    info.name = "Seller";
    info.shortVersion = "1.0";
    // Both hosts go into the bundle's information, which directs the client to the loopback
    // service. They must be there before the bundle is written and the SDK started.
    info.extraKeys[kTallyLogHostInfoKey] = Value(service.hostPort(devserver::AnalyticsEndpoint::Primary));
    info.extraKeys[kTallyLogFallbackHostInfoKey] = Value(service.hostPort(devserver::AnalyticsEndpoint::Fallback));
    ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
    auto device = platform::Device::create((tmp.path() / "device").string());
    ASSERT_TRUE(device);
    // The sandbox, device, network state and clock must all be in place before the SDK starts,
    // since it takes its surroundings from them.
    platform::Sandbox::setCurrent(sandbox);
    platform::Device::setCurrent(device);
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.0));
    platform::Clock::setCurrent(clock);

    Tally::startWithAppkey(std::string(kAppKey));
    ASSERT_TRUE(analytics::testing::settleReportJob(true));
    TallyGameAnalytics::setUserLevel("gold");
    TallyGameAnalytics::startLevel("cave");
    clock->advance(3);
    // Made while "cave" is running, so the payment carries the level; after finishLevel() it would
    // not.
    TallyGameAnalytics::pay(1.15, 2, 100);
    TallyGameAnalytics::finishLevel("cave");
    ASSERT_TRUE(analytics::testing::settleReportJob(false));
    auto center = platform::NotificationCenter::defaultCenter();
    center->post(platform::kApplicationWillResignActiveNotification);
    ASSERT_TRUE(analytics::testing::settleReportJob(false));
    clock->advance(91);  // past the send interval
    center->post(platform::kApplicationDidBecomeActiveNotification);
    ASSERT_TRUE(analytics::testing::settleReportJob(true));

    // Maps an event's name to the properties of its occurrences in the order received, which lets
    // the start and the finish be told apart by index.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> received;
    for (const auto& envelope : service.envelopes()) {
        EXPECT_TRUE(envelope.accepted()) << (envelope.failures.empty() ? "" : envelope.failures.front());
        if (!envelope.logEntry) continue;
        for (const auto& message : envelope.logEntry->instant_msgs)
            for (const auto& event : message.game_events) {
                std::map<std::string, std::string> properties;
                // A property holds either a text or a number, and __isset tells which one was
                // sent. Numbers are turned into text so that both kinds fit one map; a duration of
                // 3000 is compared as "3000".
                for (const auto& [key, value] : event.properties)
                    properties[key] = value.__isset.string_value ? value.string_value
                                                                 : std::to_string(value.long_value);
                received[event.name].push_back(properties);
            }
    }
    // The service is stopped and the clock and sandbox are cleared before the assertions below,
    // because a failing ASSERT leaves the function at once.
    service.stop();
    platform::Clock::setCurrent(nullptr);
    platform::Sandbox::setCurrent(nullptr);

    using Properties = std::map<std::string, std::string>;
    // Indexing the map by a name that did not arrive creates an empty list, so this reports a size
    // of 0 before the elements are read.
    ASSERT_EQ(received["level"].size(), 2u);
    EXPECT_EQ(received["level"][0], (Properties{{"level", "cave"}, {"status", "0"}, {"user_level", "gold"}}));
    EXPECT_EQ(received["level"][1],
              (Properties{{"level", "cave"}, {"status", "1"}, {"duration", "3000"}, {"user_level", "gold"}}));
    ASSERT_EQ(received["pay"].size(), 1u);
    // The amounts arrive in hundredths, 1.15 as "115" and 100 coins as "10000", while the source
    // is not scaled.
    EXPECT_EQ(received["pay"][0], (Properties{{"cash", "115"},
                                              {"source", "2"},
                                              {"coin", "10000"},
                                              {"level", "cave"},
                                              {"user_level", "gold"}}));
}

}  // namespace

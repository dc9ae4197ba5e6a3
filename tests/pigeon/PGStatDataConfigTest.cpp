// The online configuration: decoding one configuration, reading a report
// reply, version order, storing and applying at start from the real store,
// the SDK members (report strategy, sleep by version, kill switch), members of
// the wrong kind and content that is no object (logged, no crash, what was
// applied stays), the versions every session reports, the app's properties,
// and the holder made once and read while another thread replaces it.
#include "pigeon/stat/PGStatDataConfig.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pigeon/stat/PGStat.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatStore.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/threads/Dispatch.h"
#include "tests/support/TestSupport.h"
#include "tests/support/AppOnDevice.h"

namespace {

// Each case in a process of its own: the statistics client and its store are one per process.
TOVARAN_EACH_CASE_APART(PGStatDataConfigTest);

using namespace pigeon;
using platform::Value;

// Parses a JSON literal for the cases below. A text that is not an object is reported through
// EXPECT, which does not end the test, so an empty dictionary is returned to keep the caller from
// dereferencing nothing.
Value::Dictionary object(const std::string& json) {
    auto value = platform::JSON::read(json);
    EXPECT_TRUE(value && value->isDictionary()) << json;
    return value && value->asDictionary() ? *value->asDictionary() : Value::Dictionary{};
}

// Builds a configuration directly, without going through decode, so a test can give it content
// that decode would refuse. The digest is one fixed text whatever the content, so tests using this
// helper cannot draw anything from it.
std::shared_ptr<PGStatDataConfig> configOf(uint32_t type, std::string content, uint32_t version = 1) {
    auto config = std::make_shared<PGStatDataConfig>();
    config->type = type;
    config->content = std::move(content);
    config->md5 = "d41d8cd98f00b204e9800998ecf8427e";
    config->version = version;
    return config;
}

// Waits until the store's queue has run what was queued so far.
void drainStore() { PGStatStore::getInstance()->taskQueue()->sync([] {}); }

// The stored configuration rows by type.
std::vector<std::shared_ptr<PGStatDataConfig>> storedRows() {
    // Writes go through the store's queue, so a row stored just before would be missed without
    // waiting for the queue first.
    drainStore();
    std::vector<std::shared_ptr<PGStatDataConfig>> rows;
    // The callback fills a local by reference and the rows are returned right after, so this
    // relies on loadConfig having made its calls by the time it returns.
    PGStatStore::getInstance()->loadConfig([&](std::shared_ptr<PGStatDataConfig> row) { rows.push_back(row); });
    return rows;
}

// Gives each case a simulated device, the two shared settings objects and a captured log. The
// holder is not made here: several cases need to store rows, or to see that there is none, before
// they make it.
class PGStatDataConfigTest : public ::testing::Test {
protected:
    // Debug lines are switched on because many cases compare them. The sink may be called from the
    // client's queues as well as from the test's thread, so it takes the mutex before it appends.
    void SetUp() override {
        config->debugEnable = true;
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    // The sink captures this fixture, so it has to be taken away before the members it writes to
    // are destroyed.
    void TearDown() override { platform::setLogSink(nullptr); }

    std::shared_ptr<PGStatDataConfigHolder> holder() { return PGStatDataConfigHolder::initSingleton([] {}); }

    // Hands over the captured lines and leaves the list empty, so each call returns what was
    // logged since the one before. Calls that ignore the result are there to discard earlier
    // lines.
    std::vector<std::string> takeLog() {
        std::lock_guard lock(logMutex);
        return std::exchange(logLines, {});
    }
    // Whether the line was logged since the last look (other lines may come
    // from the error events recorded on the way).
    bool logged(const std::string& line) {
        // The whole log is consumed, not just the line looked for. A second call about the same
        // action would find nothing, so cases that expect several lines take the log once and
        // search the copy.
        const auto lines = takeLog();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Declared first, so the device exists before the getInstance calls below run and is destroyed
    // after the pointers they returned are released.
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::shared_ptr<PGStatConfig> config = PGStatConfig::getInstance();
    std::shared_ptr<PGStatHelper> helper = PGStatHelper::getInstance();
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

// A missing member makes decode fail silently, while one of the wrong kind fails with a debug line
// naming the kind found. A JSON null counts as the wrong kind, not as missing: "m":null is
// expected to log NSNull.
TEST_F(PGStatDataConfigTest, DecodeTakesAnObjectANumberAndAText) {
    struct Case {
        const char* json;
        bool decoded;
        const char* log;  // the debug line, if any
    };
    const std::vector<Case> cases = {
        {R"({"c":{"rs":2,"x":"a/b"},"v":7,"m":"abc"})", true, nullptr},
        {R"({"v":7,"m":"abc"})", false, nullptr},
        {R"({"c":{},"m":"abc"})", false, nullptr},
        {R"({"c":{},"v":7})", false, nullptr},
        {R"({"c":[1],"v":7,"m":"abc"})", false, "Not NSDictionary for decoded config content:NSArray"},
        {R"({"c":{},"v":"7","m":"abc"})", false, "Not NSDictionary for decoded config version:NSString"},
        {R"({"c":{},"v":7,"m":5})", false, "Not NSDictionary for decoded config md5:NSNumber"},
        {R"({"c":{},"v":7,"m":null})", false, "Not NSDictionary for decoded config md5:NSNull"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        takeLog();
        PGStatDataConfig decoded;
        EXPECT_EQ(decoded.decode(object(c.json)), c.decoded);
        // The whole log is compared, so a silent failure that starts to log, or a second line
        // beside the expected one, fails the case too.
        EXPECT_EQ(takeLog(), c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    }
    PGStatDataConfig good;
    ASSERT_TRUE(good.decode(object(R"({"c":{"rs":2,"x":"a/b"},"v":7,"m":"abc"})")));
    EXPECT_EQ(good.version, 7u);
    EXPECT_EQ(good.md5, "abc");
    ASSERT_TRUE(good.content);
    // The content is compared as a parsed value because the order of members and the escaping of
    // the slash in "a/b" may differ in the text. The next check then looks at the text itself: it
    // must be written without spaces.
    EXPECT_EQ(platform::JSON::read(*good.content), Value(object(R"({"rs":2,"x":"a/b"})")));
    EXPECT_EQ(good.content->find(' '), std::string::npos);
    EXPECT_FALSE(PGStatDataConfig().decode(std::nullopt));

    Value::Dictionary versions;
    good.encodeWithNoContent(&versions);
    // Just the version goes into the dictionary, neither the digest nor the content. The call
    // after it passes null and passes the test by not crashing.
    EXPECT_EQ(Value(versions), Value::dictionary({{"v", 7}}));
    good.encodeWithNoContent(nullptr);
}

TEST_F(PGStatDataConfigTest, ReplyIsReadOnlyWithoutMidAndOnlyForAHigherVersion) {
    auto h = holder();
    // A reply carrying "mid" is not read for configuration at all.
    h->updateOnlineConfig(object(R"({"mid":"1","cfg":{"1":{"c":{"rs":4},"v":3,"m":"x"}}})"));
    EXPECT_EQ(h->getConfig(1), nullptr);
    // Three replies without a usable configuration: "cfg" as an array, an entry that is a text,
    // and no reply at all. None may create a configuration or move the report strategy from its
    // initial 3.
    h->updateOnlineConfig(object(R"({"cfg":[1]})"));
    h->updateOnlineConfig(object(R"({"cfg":{"1":"no object"}})"));
    h->updateOnlineConfig(std::nullopt);
    EXPECT_EQ(h->getConfig(1), nullptr);
    EXPECT_EQ(config->reportStrategy, 3);

    // A higher version is applied and stored, for both types.
    takeLog();
    h->updateOnlineConfig(
        object(R"({"cfg":{"1":{"c":{"rs":4},"v":3,"m":"x"},"2":{"c":{"color":"red"},"v":9,"m":"y"}}})"));
    ASSERT_TRUE(h->getConfig(1));
    EXPECT_EQ(h->getConfig(1)->version, 3u);
    EXPECT_EQ(config->reportStrategy, 4);
    EXPECT_EQ(h->getAppProperty("color"), Value("red"));
    EXPECT_EQ(h->getConfig(3), nullptr);
    // Applying alone is not enough, the rows must have reached the database as well. They are told
    // apart by type below, so the order in which the store returns them does not matter.
    auto rows = storedRows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row->version, row->type == 1 ? 3u : 9u);
        EXPECT_EQ(row->md5, row->type == 1 ? "x" : "y");
        const char* content = row->type == 1 ? R"({"rs":4})" : R"({"color":"red"})";
        EXPECT_EQ(platform::JSON::read(*row->content), Value(object(content)));
    }

    // An equal or lower version is only logged.
    takeLog();
    // updateConfig takes a single entry and its type, without the "cfg" wrapper. Had either
    // attempt been applied, the strategy would be 5 instead of 4, and had it been stored, the
    // row's digest would be "z" instead of "x".
    h->updateConfig(object(R"({"c":{"rs":5},"v":3,"m":"z"})"), 1);
    EXPECT_TRUE(logged("[WARN]Local has version:3 for config:1, while remote has version:3"));
    h->updateConfig(object(R"({"c":{"rs":5},"v":2,"m":"z"})"), 1);
    EXPECT_TRUE(logged("[WARN]Local has version:3 for config:1, while remote has version:2"));
    EXPECT_EQ(config->reportStrategy, 4);
    for (const auto& row : storedRows())
        if (row->type == 1) EXPECT_EQ(row->md5, "x");

    // A malformed configuration is logged and ignored.
    const auto noDigest = object(R"({"c":{"rs":5},"v":4})");
    // Version 4 is above the local 3, so the missing digest is the one reason left to refuse this
    // entry.
    h->updateConfig(noDigest, 1);
    EXPECT_TRUE(logged("[ERROR]Failed to decode config for " + Value(noDigest).description()));
    EXPECT_EQ(h->getConfig(1)->version, 3u);
}

TEST_F(PGStatDataConfigTest, StoredConfigurationsAreAppliedAtStartBeforeTheBlock) {
    // As an earlier run left them.
    PGStatStore::getInstance()->storeConfig(configOf(1, R"({"rs":6,"__HIBERNATE__":"1.0"})", 5));
    PGStatStore::getInstance()->storeConfig(configOf(2, R"({"theme":"dark"})", 2));
    // The rows must be in the database before the holder is made, since making it is what loads
    // them.
    drainStore();
    // Using the store must not make the holder as a side effect, or the rows would have been
    // looked for too early.
    ASSERT_EQ(PGStatDataConfigHolder::getInstance(), nullptr);

    bool blockRan = false;
    // The checks sit inside the block because they are about order: when it runs, the strategy
    // from type 1 and the property from type 2 must already be in force.
    auto h = PGStatDataConfigHolder::initSingleton([&] {
        blockRan = true;
        EXPECT_EQ(config->reportStrategy, 6);
        EXPECT_EQ(config->getCustomProperty("theme", "light"), Value("dark"));
        // Reachable again from inside the making, without waiting.
        EXPECT_TRUE(PGStatDataConfigHolder::getInstance());
        // A nested call gets the instance still being made, and its own block is dropped. A guard
        // that made the second caller wait for the first would hang here, as both are the same
        // thread.
        EXPECT_EQ(PGStatDataConfigHolder::initSingleton([] { ADD_FAILURE() << "second block ran"; }),
                  PGStatDataConfigHolder::getInstance());
    });
    // Without this, a block that never ran would let all the checks inside it pass unseen.
    EXPECT_TRUE(blockRan);
    EXPECT_EQ(h, PGStatDataConfigHolder::getInstance());
    EXPECT_EQ(h->sdkCfg()->version, 5u);
    EXPECT_EQ(h->appCfg()->version, 2u);
    EXPECT_EQ(h->appProperties(), object(R"({"theme":"dark"})"));
    EXPECT_TRUE(config->statEnable);  // 1.0 sleeps no version of this client

    Value::Dictionary event;
    h->encode(&event);
    EXPECT_EQ(event["cfg"], Value(object(R"({"1":{"v":5},"2":{"v":2}})")));
}

// Each stored row fails in its own way: type 1 is an object with a member of the wrong kind, type
// 2 is no object at all. One failure must not keep the other row from being handled.
TEST_F(PGStatDataConfigTest, StoredConfigurationThatFailsLeavesTheOthersApplied) {
    PGStatStore::getInstance()->storeConfig(configOf(1, R"({"__PGSTAT_KILL__":"all"})", 5));
    PGStatStore::getInstance()->storeConfig(configOf(2, R"([1,2])", 2));
    drainStore();
    auto h = PGStatDataConfigHolder::initSingleton([] {});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sdkCfg()->version, 5u);  // applied up to the member that failed
    // The app's configuration is not kept, since its content is an array. The SDK's is kept
    // although a member failed, because its content did parse as an object.
    EXPECT_EQ(h->appCfg(), nullptr);
    const auto lines = takeLog();
    for (const char* line : {"Caught InvalidConfigMember__PGSTAT_KILL__ is NSString, not NSDictionary",
                             "Not NSDictionary for decoded response config object:NSArray"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST_F(PGStatDataConfigTest, StartWithStoredConfigurationsThatFailRecordsErrorEvents) {
    // Events are only stored, and nothing leaves the loopback.
    config->debugEnable = false;
    // The stored SDK configuration below has no "rs" member, so this strategy stays in force when
    // it is applied.
    config->reportStrategy = 6;
    config->smartReporting = false;
    config->statReportURL = "http://127.0.0.1:9/hstat/report";
    auto store = PGStatStore::getInstance();
    store->storeConfig(configOf(1, R"({"__HIBERNATE__":141})", 5));
    store->storeConfig(configOf(2, R"([1])", 2));
    drainStore();

    // The start applies them while the client is being made; the error events
    // and the session's environment are encoded on the client's queues.
    PGStat::startWithAppkey("PGBYPEsb5p3i03l3s05i0k55");
    auto h = PGStatDataConfigHolder::getInstance();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sdkCfg()->version, 5u);

    std::vector<Value> events;
    // Events reach the store asynchronously, so the rows are polled. The list is cleared on each
    // attempt because loading returns the same rows again, and three events are awaited: two
    // errors and the session.
    ASSERT_TRUE(testsupport::runUntil([&] {
        events.clear();
        PGStatStoreEvents rows;
        store->loadCachedEvents(rows);
        for (const auto& row : rows)
            if (auto event = platform::JSON::read(row->content.value_or(""))) events.push_back(*event);
        return events.size() >= 3;
    }));
    std::vector<std::string> errors;
    Value session;
    for (const auto& event : events) {
        // Here "et" tells the kinds apart: 3 is an error, with its text in "er", and 2 is the
        // session.
        if (event["et"] == Value(3)) errors.push_back(event["er"].stringValue());
        if (event["et"] == Value(2)) session = event;
    }
    ASSERT_EQ(errors.size(), 2u);
    // The order in which the two errors arrive is not relied on. Sorted by character code, "N"
    // comes before "_", so the app configuration's error is first and the one about __HIBERNATE__
    // second.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors[0], "Not NSDictionary for decoded response config object:NSArray");
    // A find from the end limited to position 0 is a test for the beginning of the text. Whatever
    // follows this prefix is left open.
    EXPECT_EQ(errors[1].rfind("__HIBERNATE__ is NSNumber, not NSString", 0), 0u) << errors[1];
    // The session reports version 5 for the SDK configuration although one member failed, and an
    // empty object for the app configuration, which was not kept.
    EXPECT_EQ(session["cfg"], Value(object(R"({"1":{"v":5},"2":{}})")));
}

TEST_F(PGStatDataConfigTest, HibernateSwitchesStatisticsOffFromThisVersionOn) {
    auto h = holder();
    struct Case {
        const char* version;
        bool statEnable;
    };
    // The client is at 1.4.1, and naming that version or a higher one switches statistics off.
    // Versions compare part by part as numbers: "1.10" is above 1.4.1 because 10 is more than 4,
    // though as text it would sort below. "1.4" is lower than 1.4.1, and an empty version has no
    // effect.
    const std::vector<Case> cases = {
        {"1.4.1", false}, {"1.5", false}, {"1.10", false}, {"2", false},
        {"1.4.0", true},  {"1.4", true},  {"1.3.9", true}, {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Set back for each row, so that the false left by one row cannot pass for the result of
        // the next.
        config->statEnable = true;
        // These configurations all carry version 1 and are still applied one after another:
        // setConfig does not compare versions, which is what updateConfig does.
        h->setConfig(configOf(1, std::string(R"({"__HIBERNATE__":")") + c.version + "\"}"));
        EXPECT_EQ(config->statEnable, c.statEnable);
    }
}

TEST_F(PGStatDataConfigTest, KillSwitchTestsEachMemberOnItsOwn) {
    auto h = holder();
    auto env = helper->getEnv();
    // The row that names the machine in place of the model proves something only if the two texts
    // differ on this device.
    ASSERT_NE(env->devicename, env->modulename);
    struct Case {
        std::string members;
        bool enabled;
    };
    // One matching member is enough to switch the client off: in the fourth row the software
    // version and the model differ, and the app version alone decides. With no match, or an empty
    // object, the client stays on.
    const std::vector<Case> cases = {
        {R"({"av":")" + env->app_version + R"("})", false},
        {R"({"sv":"1.4.1"})", false},
        {R"({"md":")" + env->modulename + R"("})", false},
        {R"({"sv":"1.4.0","md":"Other","av":")" + env->app_version + R"("})", false},
        {R"({"sv":"1.4.0","md":"Other","av":"0.0.1"})", true},
        {R"({"md":")" + env->devicename + R"("})", true},  // the model is compared, not the machine
        {R"({})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // The flag is put back on before each row, as a row without a match is expected to leave
        // it alone, not to raise it.
        helper->setPGStatEnableFlag(true);
        h->setConfig(configOf(1, R"({"__PGSTAT_KILL__":)" + c.members + "}"));
        EXPECT_EQ(helper->PGStatEnableFlag(), c.enabled);
    }
    EXPECT_TRUE(config->statEnable);  // the kill switch leaves the setting alone
}

TEST_F(PGStatDataConfigTest, ReportStrategyTakesOnlyPositiveNumbers) {
    auto h = holder();
    struct Case {
        const char* rs;
        int32_t strategy;
    };
    // The rows build on each other, with no reset in between. The first sets 4, the next four are
    // refused and must leave that 4 in place, then 2.0 is taken as 2 and true as 1, since a JSON
    // boolean counts as a number here.
    const std::vector<Case> cases = {
        {"4", 4}, {"0", 4}, {"-1", 4}, {"\"5\"", 4}, {"null", 4}, {"2.0", 2}, {"true", 1}, {"7", 7},
    };
    // Differs from the first row's 4, so that row cannot pass without the value being taken.
    config->reportStrategy = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rs);
        h->setConfig(configOf(1, std::string(R"({"rs":)") + c.rs + "}"));
        EXPECT_EQ(config->reportStrategy, c.strategy);
    }
}

// The members take effect in turn, and a wrong kind ends the work without undoing anything. In the
// third row the strategy becomes 5 and "9" switches statistics off before the kill switch, an
// array, is refused, so the enable flag stays on.
TEST_F(PGStatDataConfigTest, MemberOfTheWrongKindIsCaughtAndWhatCameBeforeStays) {
    auto h = holder();
    struct Case {
        const char* content;
        const char* caught;
        int32_t strategy;  // after
        bool statEnable;   // after
        bool enabled;      // the enable flag after
    };
    const std::vector<Case> cases = {
        {R"({"rs":6,"__HIBERNATE__":1.5})", "__HIBERNATE__ is NSNumber, not NSString", 6, true, true},
        {R"({"__HIBERNATE__":null})", "__HIBERNATE__ is NSNull, not NSString", 3, true, true},
        {R"({"rs":5,"__HIBERNATE__":"9","__PGSTAT_KILL__":["sv"]})", "__PGSTAT_KILL__ is NSArray, not NSDictionary",
         5, false, true},
        {R"({"__PGSTAT_KILL__":{"sv":141}})", "__PGSTAT_KILL__.sv is NSNumber, not NSString", 3, true, true},
        // The software version matches before the model's wrong kind ends the work.
        {R"({"__PGSTAT_KILL__":{"sv":"1.4.1","md":{},"av":"unknown"}})",
         "__PGSTAT_KILL__.md is NSDictionary, not NSString", 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // All three settings are reset, because a row that fails early leaves the later ones
        // untouched and would otherwise show the previous row's results.
        config->reportStrategy = 3;
        config->statEnable = true;
        helper->setPGStatEnableFlag(true);
        takeLog();
        auto applied = configOf(1, c.content);
        h->setConfig(applied);
        const auto lines = takeLog();
        const auto has = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_TRUE(has("start set config"));
        EXPECT_TRUE(has(std::string("sdk cfg start ") + c.content));
        EXPECT_TRUE(has(std::string("Caught InvalidConfigMember") + c.caught));
        // The very object passed in becomes the current SDK configuration even though one of its
        // members was refused.
        EXPECT_EQ(h->sdkCfg(), applied);
        EXPECT_EQ(config->reportStrategy, c.strategy);
        EXPECT_EQ(config->statEnable, c.statEnable);
        EXPECT_EQ(helper->PGStatEnableFlag(), c.enabled);
    }
}

TEST_F(PGStatDataConfigTest, ContentThatIsNoObjectIsReportedAndChangesNothing) {
    auto h = holder();
    struct Case {
        const char* content;
        const char* logPrefix;
    };
    const std::vector<Case> cases = {
        {"{\"rs\":", "Decode response config JSON error :Error Domain="},
        {"", "Decode response config JSON error :Error Domain="},
        {"[1]", "Not NSDictionary for decoded response config object:NSArray"},
        {"\"text\"", "Decode response config JSON error :Error Domain="},  // no fragments
    };
    // Both types must refuse the same contents, so the whole table is run for the SDK's
    // configuration and again for the app's.
    for (uint32_t type : {1u, 2u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.content);
            takeLog();
            h->setConfig(configOf(type, c.content));
            const auto lines = takeLog();
            // The first two lines are read by index below, so the case must stop if they are
            // missing. More may follow them, which is why the count is a lower bound.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[0], "start set config");
            // Only the beginning is compared: the parser's description of the error comes after it
            // and is not fixed by this test.
            EXPECT_EQ(lines[1].rfind(c.logPrefix, 0), 0u) << lines[1];
        }
    }
    // configOf puts a text into the content, so one with no content at all has to be made by hand.
    // It and the null configuration after it must leave everything as it was.
    auto missing = configOf(1, "");
    missing->content = std::nullopt;
    h->setConfig(missing);
    h->setConfig(nullptr);
    EXPECT_EQ(h->sdkCfg(), nullptr);
    EXPECT_EQ(h->appCfg(), nullptr);
    EXPECT_EQ(h->appProperties(), std::nullopt);
    EXPECT_EQ(config->reportStrategy, 3);
}

TEST_F(PGStatDataConfigTest, CustomPropertiesComeFromTheAppConfiguration) {
    // No holder yet: the defaults.
    EXPECT_EQ(config->getCustomProperty("color", "blue"), Value("blue"));
    auto h = holder();
    // A holder without an app configuration gives the same answer as no holder.
    EXPECT_EQ(config->getCustomProperty("color", "blue"), Value("blue"));
    // "off" is present with a null value, so asking for it gives null and not the default "x". The
    // default is for names that do not occur, such as "missing".
    h->setConfig(configOf(2, R"({"color":"red","sizes":[1,2],"off":null})"));
    EXPECT_EQ(config->getCustomProperty("color", "blue"), Value("red"));
    EXPECT_EQ(config->getCustomProperty("sizes", 0), Value::array({1, 2}));
    EXPECT_EQ(config->getCustomProperty("off", "x"), Value());
    EXPECT_EQ(config->getCustomProperty("missing", 5), Value(5));
    // The SDK configuration's members are not the app's.
    h->setConfig(configOf(1, R"({"theme":"dark"})"));
    EXPECT_EQ(config->getCustomProperty("theme", "light"), Value("light"));
}

// Six threads race to make the holder: one block may run, and all must get the same instance.
// After that, three readers run against a writer that replaces both configurations 200 times.
TEST_F(PGStatDataConfigTest, HolderIsMadeOnceAndReadWhileAnotherThreadReplacesIt) {
    EXPECT_EQ(PGStatDataConfigHolder::getInstance(), nullptr);
    // Sized in advance with one slot for each thread, so the threads write their results to
    // separate elements without a lock.
    std::vector<std::shared_ptr<PGStatDataConfigHolder>> made(6);
    std::atomic<int> blocks{0};
    {
        std::vector<std::thread> threads;
        // The slot is itself a reference, so capturing it by reference binds to the vector's
        // element and stays valid after the loop has moved on.
        for (auto& slot : made)
            threads.emplace_back([&] { slot = PGStatDataConfigHolder::initSingleton([&] { ++blocks; }); });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(blocks, 1);
    for (const auto& h : made) EXPECT_EQ(h, PGStatDataConfigHolder::getInstance());
    config->debugEnable = false;

    auto h = PGStatDataConfigHolder::getInstance();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // The answers are thrown away. This part passes if nothing crashes while the
            // configurations are replaced under the readers; the final versions are checked after
            // the join.
            while (!stop) {
                Value::Dictionary event;
                h->encode(&event);
                (void)h->getAppProperty("k");
                (void)h->appProperties();
                (void)h->sdkCfg();
                (void)config->getCustomProperty("k", 0);
            }
        });
    for (uint32_t v = 1; v <= 200; ++v) {
        // The 64 letters change with each version and are too long for the usual small-string
        // buffers, so each replacement works with newly allocated text.
        h->setConfig(configOf(2, R"({"k":")" + std::string(64, char('a' + v % 26)) + "\"}", v));
        h->setConfig(configOf(1, "{}", v));
    }
    // The readers loop until this is set, so joining them first would never end.
    stop = true;
    for (auto& reader : readers) reader.join();
    Value::Dictionary event;
    h->encode(&event);
    EXPECT_EQ(event["cfg"], Value(object(R"({"1":{"v":200},"2":{"v":200}})")));
}

// The setters replace what every reader answers, and apply nothing: that is
// setConfig's work.
TEST_F(PGStatDataConfigTest, SettersReplaceWhatTheReadersAnswer) {
    auto h = holder();
    config->reportStrategy = 3;
    auto sdk = configOf(1, R"({"rs":5})", 4);
    auto app = configOf(2, R"({"color":"red"})", 9);
    // Returns the part of an encoded event that names the configurations' versions, so that the
    // effect of the setters on reports can be compared directly.
    auto versions = [&] {
        Value::Dictionary event;
        h->encode(&event);
        return event["cfg"];
    };

    h->setSdkCfg(sdk);
    h->setAppCfg(app);
    EXPECT_EQ(h->sdkCfg(), sdk);
    EXPECT_EQ(h->getConfig(1), sdk);
    EXPECT_EQ(h->appCfg(), app);
    EXPECT_EQ(h->getConfig(2), app);
    EXPECT_EQ(versions(), Value(object(R"({"1":{"v":4},"2":{"v":9}})")));
    EXPECT_EQ(config->reportStrategy, 3) << "the SDK members are not applied";
    EXPECT_FALSE(h->appProperties()) << "the app configuration's members are not taken";
    EXPECT_EQ(config->getCustomProperty("color", "blue"), Value("blue"));

    // The properties are a value of their own: setting them changes what the app reads, while the
    // app configuration set before, with its "red", stays the current one.
    h->setAppProperties(Value::Dictionary{{"color", Value("green")}});
    EXPECT_EQ(h->getAppProperty("color"), Value("green"));
    EXPECT_EQ(config->getCustomProperty("color", "blue"), Value("green"));
    EXPECT_EQ(h->appCfg(), app);

    // A reply compares its version with the configuration set here.
    h->updateOnlineConfig(object(R"({"cfg":{"1":{"c":{"rs":2},"v":4,"m":"x"}}})"));
    // Both sides are at version 4, so the reply is refused. Had it been applied, the strategy
    // would be 2 and the configuration another object.
    EXPECT_EQ(h->sdkCfg(), sdk);
    EXPECT_EQ(config->reportStrategy, 3);

    h->setSdkCfg(nullptr);
    h->setAppCfg(nullptr);
    h->setAppProperties(std::nullopt);
    EXPECT_EQ(h->sdkCfg(), nullptr);
    EXPECT_EQ(h->appCfg(), nullptr);
    EXPECT_FALSE(h->appProperties());
    EXPECT_EQ(h->getAppProperty("color"), std::nullopt);
    // With both configurations cleared, the two types are still reported, each with an empty
    // object in place of a version.
    EXPECT_EQ(versions(), Value(object(R"({"1":{},"2":{}})")));
}

// Unlike the race above, the readers here check each answer they get. They count faults in an
// atomic, and the test's thread compares the count with zero once they are done.
TEST_F(PGStatDataConfigTest, SettersAreSafeWhileOtherThreadsRead) {
    auto h = holder();
    config->debugEnable = false;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                Value::Dictionary event;
                h->encode(&event);
                // The four reads are separate calls, and the writer may run between them, so they
                // can belong to different rounds. Each is therefore checked on its own and never
                // against another.
                auto sdk = h->sdkCfg();
                auto app = h->getConfig(2);
                auto properties = h->appProperties();
                auto k = h->getAppProperty("k");
                // Each is whole: a configuration's type and a property's text.
                if ((sdk && sdk->type != 1) || (app && app->type != 2)) ++torn;
                if (properties && (properties->size() != 1 || !(*properties)["k"].isString())) ++torn;
                if (k && (!k->asString() || k->asString()->size() != 64)) ++torn;
            }
        });
    for (uint32_t v = 1; v <= 300; ++v) {
        h->setSdkCfg(configOf(1, "{}", v));
        h->setAppCfg(configOf(2, "{}", v));
        h->setAppProperties(Value::Dictionary{{"k", Value(std::string(64, char('a' + v % 26)))}});
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(h->sdkCfg()->version, 300u);
    EXPECT_EQ(h->appCfg()->version, 300u);
    // The last round is 300, and 300 % 26 is 14, so the text left is 64 times the letter "o".
    EXPECT_EQ(h->getAppProperty("k"), Value(std::string(64, char('a' + 300 % 26))));
}

// --- The holder's connection to the database file ---------------------------------

// Runs one statement on a connection; the SQLite result.
int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// The configuration rows' "type:content" a connection reads.
std::vector<std::string> configRowsOn(sqlite3* db) {
    // Reads through the given connection and not through the store, so a test can tell what a
    // certain connection sees. If the query cannot be prepared, for instance without the table,
    // the result is empty; finalizing the null statement then does nothing.
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "select type, content from config order by type", -1, &statement, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            rows.push_back(std::to_string(sqlite3_column_int(statement, 0)) + ":" +
                           reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
    sqlite3_finalize(statement);
    return rows;
}

// The same "type:content" form read through the store's own connection, sorted so that it can be
// compared with the list above.
std::vector<std::string> storeConfigRows() {
    std::vector<std::string> rows;
    for (const auto& row : storedRows()) rows.push_back(std::to_string(row->type) + ":" + row->content.value_or(""));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Follows one database file through the holder's connection and the store's: open, locked, closed,
// replaced by a file of the old name, deleted and made anew. The steps build on each other, so
// their order matters.
TEST_F(PGStatDataConfigTest, HolderConnectionOpensClosesAndDeletesTheStoresFile) {
    namespace fs = std::filesystem;
    auto h = holder();
    auto store = PGStatStore::getInstance();
    const std::string path = PGStatStore::databasePath();
    const std::string oldPath = fs::path(path).parent_path() / kPGStatOldDatabaseFileName;

    // The store's file, with the store's rows.
    store->storeConfig(configOf(2, R"({"from":"store"})"));
    drainStore();
    // The connection belongs to the holder and is closed through closeDB, not by the caller. The
    // pointer is fetched again after each close, as the old one is no longer valid.
    sqlite3* db = h->getDB();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(h->getDB(), db);
    EXPECT_EQ(configRowsOn(db), std::vector<std::string>{R"(2:{"from":"store"})"});

    // Closed, it holds the file no more: its lock goes with it.
    ASSERT_EQ(exec(db, "BEGIN EXCLUSIVE"), SQLITE_OK);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // No row has type 7, so no data changes, but the statement still needs the write lock. That
    // makes it a probe: busy while the holder's transaction is open, fine once it is closed.
    EXPECT_EQ(exec(other, "delete from config where type = 7"), SQLITE_BUSY);
    h->closeDB();
    EXPECT_EQ(exec(other, "delete from config where type = 7"), SQLITE_OK);
    sqlite3_close(other);
    // And a later getDB opens it again.
    db = h->getDB();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(configRowsOn(db), std::vector<std::string>{R"(2:{"from":"store"})"});

    // A file of the old name wins over the hidden one, for the store too: its
    // connection is not left on the file that was replaced.
    h->closeDB();
    // Opening creates the file under the old name. It is filled by hand and closed again before
    // getDB is asked to take it over.
    ASSERT_EQ(sqlite3_open(oldPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(exec(other,
                   "create table config(type INTEGER, content TEXT, md5sum TEXT, version INTEGER, PRIMARY KEY(type));"
                   "insert into config values(1, '{\"from\":\"old\"}', 'm', 3);"),
              SQLITE_OK);
    sqlite3_close(other);
    db = h->getDB();
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(fs::exists(oldPath));
    // The old file replaces the current one and is not merged with it: the row of type 2 written
    // by the store is gone, and the row of type 1 is all there is.
    EXPECT_EQ(configRowsOn(db), std::vector<std::string>{R"(1:{"from":"old"})"});
    EXPECT_EQ(storeConfigRows(), std::vector<std::string>{R"(1:{"from":"old"})"});

    // deleteDB removes the file with its journals, and the store lets go of
    // it: what the store writes next lands in a file of that name.
    h->deleteDB();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
    // After the deletion the store is initialised again before it is asked to write.
    store->initDB();
    store->storeConfig(configOf(2, R"({"from":"after"})"));
    drainStore();
    // Opened read-only, SQLite does not create a missing file, so this succeeds only if the store
    // itself has made one under that name.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(configRowsOn(other), std::vector<std::string>{R"(2:{"from":"after"})"});
    sqlite3_close(other);
    db = h->getDB();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(configRowsOn(db), std::vector<std::string>{R"(2:{"from":"after"})"});
    h->closeDB();
}

}  // namespace

// The statistics events: the common keys and their sources, the keys of each
// kind, the error text's line limit and its details record, the monitor
// record's sampling, the send index (also across threads) and the text of a
// dictionary that JSON cannot hold. Every text is read back with the JSON
// reader.
#include "pigeon/stat/PGStatEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatHelper.h"
#include "platform/core/Clock.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/net/Reachability.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

namespace {

// Each case in a process of its own: the statistics client and its store are one per process.
TOVARAN_EACH_CASE_APART(PGStatEventTest);

using namespace pigeon;
using platform::Value;

// 2026-03-01 12:00:00 UTC.
constexpr double kStartUnixTime = 1772366400;

// Reads an event's text back and checks on the way that it is compact. The checks are EXPECTs
// because a fatal assertion cannot be used in a function that returns a value; on unreadable text
// the caller gets an empty Value and its own comparisons fail.
Value parse(const std::string& text) {
    auto value = platform::JSON::read(text);
    EXPECT_TRUE(value.has_value()) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "not compact: " << text;
    EXPECT_EQ(text.find("\": "), std::string::npos) << "not compact: " << text;
    return value ? *value : Value();
}

// Anything but a dictionary gives an empty set. Tests compare whole key sets so that an unexpected
// extra key fails as well as a missing one.
std::set<std::string> keysOf(const Value& dictionary) {
    std::set<std::string> keys;
    if (auto* entries = dictionary.asDictionary())
        for (const auto& entry : *entries) keys.insert(entry.first);
    return keys;
}

// The settings object is the process's single instance, and TearDown does not undo changes to it;
// that works because each case has its own process. Within a case, settings stay changed until the
// case changes them again, so the order of the steps matters.
class PGStatEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock has to be in place before a test makes an event, because the event
        // takes its time stamp when it is made.
        platform::Clock::setCurrent(clock);
        config->appkey = "PGBYPEsb5p3i03l3s05i0k55";
    }
    void TearDown() override {
        // A sink installed by a test may refer to that test's local variables, so it must not
        // outlive the test.
        platform::setLogSink(nullptr);
        platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
        platform::Clock::setCurrent(nullptr);
    }

    // The event's text, advancing the send index, parsed.
    Value encoded(PGStatEvent& event) { return parse(event.toJsonString()); }

    // Members are built in this order, so the simulated app is in place before the settings
    // instance is asked for.
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(kStartUnixTime));
    std::shared_ptr<PGStatConfig> config = PGStatConfig::getInstance();
};

TEST_F(PGStatEventTest, CommonKeysComeFromTheEventTheSettingsAndTheEnvironment) {
    auto env = PGStatHelper::getInstance()->getEnv();
    PGStatCustomEvent plain;
    plain.sid = 77;
    plain.eventID = "tap";
    clock->advance(30);  // the time stamp is taken when the event is made

    const Value json = encoded(plain);
    // Still the start time although the clock has moved on 30 seconds: encoding does not stamp the
    // event again.
    EXPECT_EQ(json["ts"], Value(kStartUnixTime));
    EXPECT_EQ(json["si"], Value(77));
    // The index starts at 1 and is advanced before it is written, so the first event sent carries
    // 2.
    EXPECT_EQ(json["idx"], Value(2));
    EXPECT_EQ(json["sv"], Value("1.4.1"));
    EXPECT_EQ(json["ut"], Value(0));
    EXPECT_EQ(json["ch"], Value("appstore"));
    EXPECT_EQ(json["av"], Value(env->app_version));
    EXPECT_EQ(json["mc"], Value(PGStatHelper::getMacAddress()));
    EXPECT_EQ(json["ui"], Value(env->deviceid));
    EXPECT_FALSE(env->deviceid.empty());
    // The text that stands in until a push token is configured; below, "token-1" takes its place.
    EXPECT_EQ(json["mid"], Value("none"));
    ASSERT_TRUE(env->ifv.has_value());
    EXPECT_EQ(json["ifv"], Value(env->ifv->UUIDString()));
    EXPECT_EQ(json["et"], Value(1000));
    EXPECT_EQ(json["ky"], Value("PGBYPEsb5p3i03l3s05i0k55"));
    for (const char* absent : {"cui", "cav", "ifa"}) EXPECT_EQ(json.find(absent), nullptr) << absent;

    // Settings that are set appear; the event's own app key wins over the
    // configured one; a channel set to none leaves "ch" out.
    config->customerUserID = "user-9";
    config->customerAppVersion = "3.2";
    config->ifa = "ifa-text";
    config->pushDeviceToken = "token-1";
    // The channel starts out as "appstore", so it takes an explicit nullopt to remove the key.
    config->channel = std::nullopt;
    PGStatCustomEvent own;
    own.appkey = "PGSTATother";
    const Value set = encoded(own);
    EXPECT_EQ(set["cui"], Value("user-9"));
    EXPECT_EQ(set["cav"], Value("3.2"));
    EXPECT_EQ(set["ifa"], Value("ifa-text"));
    EXPECT_EQ(set["mid"], Value("token-1"));
    EXPECT_EQ(set["ky"], Value("PGSTATother"));
    EXPECT_EQ(set.find("ch"), nullptr);

    // Without any app key there is no "ky".
    config->appkey = std::nullopt;
    // The earlier event has no app key of its own, so with the configured one gone no source is
    // left.
    EXPECT_EQ(encoded(plain).find("ky"), nullptr);
}

TEST_F(PGStatEventTest, EachKindWritesItsTypeAndItsOwnKeys) {
    config->otter = "otter-7";
    config->account = "acc-1";
    // A negative type shows that the sign survives encoding.
    config->accountType = -3;
    config->accountExt = "ext";
    // Cellular is chosen so that the two sources of "cn" can be told apart: the monitor event
    // reports the device's network, "CellNetwork", while the speed test reports the "WIFI" stored
    // in the event.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::Cellular);

    // The referring page differs from the page on purpose, since an equal one would be rewritten
    // to "-".
    auto pageView = [] {
        auto event = std::make_shared<PGStatPageView>();
        event->page = "Home";
        event->refer = "List";
        event->duration = 12;
        return event;
    };
    auto custom = [] {
        auto event = std::make_shared<PGStatCustomEvent>();
        event->eventID = "buy";
        event->args = Value::Array{"a", "b"};
        event->kvs = Value::Dictionary{{"k", "v"}};
        event->duration = 5;
        return event;
    };
    // The sizes and times are unsigned in the record but signed 32-bit in the text. 0xFFFFFFFF
    // becomes -1. The time, 2^32 + 0x80000000, loses its upper half, and the remaining 0x80000000
    // reads as INT32_MIN. The interface name must be set, or the event would carry none of these
    // keys.
    auto monitor = [] {
        auto stat = std::make_shared<PGStatAppMonitorStat>();
        stat->interface = "order.list";
        stat->requestPackageSize = 0xFFFFFFFFu;  // reported as a signed 32-bit number
        stat->responsePackageSize = 2048;
        stat->consumedMilliseconds = (1ull << 32) + 0x80000000ull;  // low 32 bits, signed
        stat->returnCode = -5;
        stat->resultType = 3;
        stat->sampling = 7;
        auto event = std::make_shared<PGStatMonitorStatEvent>();
        event->stat = stat;
        return event;
    };
    auto gameUser = [] {
        auto event = std::make_shared<PGStatGameUserEvent>();
        event->uid = "g1";
        event->world = "w2";
        event->level = "9";
        return event;
    };
    auto speed = [] {
        auto event = std::make_shared<PGStatTestSpeedEvent>();
        event->sp = "http://a:80";
        event->op = "46000";
        event->cn = "WIFI";
        return event;
    };

    struct Case {
        const char* what;
        std::function<std::shared_ptr<PGStatEvent>()> make;
        int type;
        Value::Dictionary own;  // the kind's keys and their values
    };
    // The addition and account events share type 1001 and are told apart by their keys. Both write
    // "otter", but the account event fills it with the account, "acc-1", even though an Otter
    // number is configured.
    const std::vector<Case> cases = {
        {"page view", pageView, 1, {{"pi", "Home"}, {"du", 12}, {"rf", "List"}}},
        {"custom", custom, 1000,
         {{"ei", "buy"}, {"ar", Value::array({"a", "b"})}, {"kv", Value::dictionary({{"k", "v"}})}, {"du", 5}}},
        {"addition", [] { return std::make_shared<PGStatAdditionEvent>(); }, 1001, {{"otter", "otter-7"}}},
        {"account", [] { return std::make_shared<PGStatAccountEvent>(); }, 1001,
         {{"acc", Value::dictionary({{"a", "acc-1"}, {"t", -3}, {"e", "ext"}})}, {"otter", "acc-1"}}},
        {"monitor", monitor, 1002,
         {{"na", "order.list"},
          {"rq", -1},
          {"rp", 2048},
          {"tm", INT32_MIN},
          {"rc", -5},
          {"sp", 7},
          {"rt", 3},
          {"op", ""},
          {"cn", "CellNetwork"}}},
        {"game user", gameUser, 1003, {{"gid", "g1"}, {"wod", "w2"}, {"lev", "9"}}},
        {"speed test", speed, 1004, {{"sp", "http://a:80"}, {"op", "46000"}, {"cn", "WIFI"}}},
    };
    // The keys expected of every kind under these settings. "ifv" belongs here because the default
    // device has a vendor identifier; "cui", "cav" and "ifa" do not, because this test leaves them
    // unset.
    const std::set<std::string> common = {"ts", "si", "idx", "sv",  "ut", "ch", "av",
                                          "mc", "ui", "mid", "ifv", "et", "ky"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto event = c.make();
        EXPECT_EQ(event->getType(), c.type);
        const Value json = encoded(*event);
        EXPECT_EQ(json["et"], Value(c.type));
        // The expected set is the common keys plus the kind's own. Comparing it as a whole at the
        // end of the loop catches a key that leaks from one kind into another.
        std::set<std::string> expectedKeys = common;
        for (const auto& [key, value] : c.own) {
            expectedKeys.insert(key);
            EXPECT_EQ(json[key], value) << key << ": " << json[key].description();
        }
        EXPECT_EQ(keysOf(json), expectedKeys);
    }
}

TEST_F(PGStatEventTest, OptionalOwnKeysAreLeftOutAndEncodingAdjustsTheEvent) {
    // A refer equal to the page becomes "-" on the event itself.
    PGStatPageView same;
    same.page = "Home";
    same.refer = "Home";
    EXPECT_EQ(encoded(same)["rf"], Value("-"));
    // Encoding writes the replacement back into the event, so the object is not the same after the
    // call.
    EXPECT_EQ(same.refer, "-");
    PGStatPageView noRefer;
    noRefer.page = "Home";
    EXPECT_EQ(encoded(noRefer).find("rf"), nullptr);

    // An untimed custom event has no "du"; no arguments, no properties: no "ar", "kv".
    PGStatCustomEvent untimed;
    // Duration, arguments and properties are left untouched here; a missing key therefore means
    // "not set", which differs from a zero or an empty list.
    untimed.eventID = "tap";
    const Value custom = encoded(untimed);
    for (const char* absent : {"du", "ar", "kv"}) EXPECT_EQ(custom.find(absent), nullptr) << absent;

    // Sampling 0 is reported, and kept, as 1.
    auto stat = std::make_shared<PGStatAppMonitorStat>();
    // The name is needed for the record to be written at all; without it there would be no "sp" to
    // check.
    stat->interface = "x";
    PGStatMonitorStatEvent sampled;
    sampled.stat = stat;
    EXPECT_EQ(encoded(sampled)["sp"], Value(1));
    // The event shares the record with the test, so the correction from 0 to 1 is visible through
    // the test's own pointer.
    EXPECT_EQ(stat->sampling, 1u);

    // A record without an interface name, or none at all: only the common keys.
    PGStatAdditionEvent reference;  // no otter configured: common keys only
    // Taken from a real encoding rather than written out, so the comparisons below hold for
    // whatever common keys the present settings produce.
    const auto commonKeys = keysOf(encoded(reference));
    PGStatMonitorStatEvent unnamed;
    unnamed.stat = std::make_shared<PGStatAppMonitorStat>();
    EXPECT_EQ(keysOf(encoded(unnamed)), commonKeys);
    // Here the record pointer itself is null, whereas the event before has a record without a
    // name. Encoding must cope with both.
    PGStatMonitorStatEvent empty;
    EXPECT_EQ(keysOf(encoded(empty)), commonKeys);
    PGStatGameUserEvent noGame;
    EXPECT_EQ(keysOf(encoded(noGame)), commonKeys);

    // No account configured: "acc" holds only the type, no "otter".
    PGStatAccountEvent account;
    const Value acc = encoded(account);
    EXPECT_EQ(acc["acc"], Value::dictionary({{"t", 0}}));
    EXPECT_EQ(acc.find("otter"), nullptr);
}

TEST_F(PGStatEventTest, SessionEnvironmentCarriesTheDeviceUnderEvAndTheConfigurationVersions) {
    // The network has to be set before the event is encoded. It is cleared once the text is in
    // hand, because this fixture's TearDown does not do it.
    platform::setCurrentWiFiNetwork("office", "aa:bb:cc:dd:ee:ff");
    auto env = PGStatHelper::getInstance()->getEnv();
    PGStatSessionEnv event;
    const Value json = encoded(event);
    platform::clearCurrentWiFiNetwork();

    EXPECT_EQ(json["et"], Value(2));
    // For this kind these three move from the top level into the "ev" dictionary, where they are
    // checked below.
    for (const char* absent : {"sv", "ch", "av"}) EXPECT_EQ(json.find(absent), nullptr) << absent;
    EXPECT_EQ(json["ut"], Value(0));
    // A reference into the parsed value, valid because json is a named variable that lives to the
    // end of the test.
    const Value& ev = json["ev"];
    const Value::Dictionary expected = {
        {"pl", env->platform},     {"tz", env->timezone},  {"ov", env->os_version}, {"av", env->app_version},
        {"os", 2},                 {"sv", "1.4.1"},        {"lg", env->language},   {"sr", "640x1136"},
        {"op", ""},                {"md", env->devicename}, {"mf", env->modulename}, {"ch", "appstore"},
        {"cn", "WIFI"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(ev[key], value) << key << ": " << ev[key].description();
    // The Wi-Fi facts are JSON text inside a string, not a nested dictionary, so they are parsed a
    // second time. The assertion comes first because the next line dereferences the string.
    ASSERT_TRUE(ev["wf"].isString());
    EXPECT_EQ(parse(*ev["wf"].asString()), Value::dictionary({{"ss", "office"}, {"bs", "aa:bb:cc:dd:ee:ff"}}));
    // The extra one is "wf", checked separately above; the count rules out further keys.
    EXPECT_EQ(keysOf(ev).size(), expected.size() + 1);

    // Before any configuration: both versions empty, with or without the holder.
    const Value noVersions = Value::dictionary({{"1", Value::dictionary()}, {"2", Value::dictionary()}});
    EXPECT_EQ(json["cfg"], noVersions);
    PGStatDataConfigHolder::initSingleton([] {});
    EXPECT_EQ(encoded(event)["cfg"], noVersions);

    // Without a network "cn" is left out.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::None);
    // The pointer from find() refers to a temporary that lasts only to the end of this statement,
    // so it is compared at once and not kept.
    EXPECT_EQ(encoded(event)["ev"].find("cn"), nullptr);
}

TEST_F(PGStatEventTest, ErrorTextKeepsItsFirstHundredLines) {
    auto lines = [](int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
        return text;
    };
    struct Case {
        std::string error;
        std::string reported;
    };
    // The limit counts the pieces between line breaks. 100 lines with a closing break make 101
    // pieces, so the last, empty piece is cut and the break goes with it. 99 lines with a closing
    // break make exactly 100 pieces and stay unchanged.
    const std::vector<Case> cases = {
        {lines(99), lines(99)},
        {lines(100), lines(100)},
        {lines(101), lines(100)},
        {lines(150), lines(100)},
        {lines(100) + "\n", lines(100)},  // the empty 101st piece goes
        {lines(99) + "\n", lines(99) + "\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        PGStatErrorEvent event;
        event.error = c.error;
        const Value json = encoded(event);
        EXPECT_EQ(json["er"], Value(c.reported)) << c.error.size();
    }
    // An error never set leaves the key out, whereas the empty text above is reported as "".
    PGStatErrorEvent noText;
    EXPECT_EQ(encoded(noText).find("er"), nullptr);
}

TEST_F(PGStatEventTest, ErrorDetailsRecordTheEnvironmentAndTheEventsFields) {
    auto env = PGStatHelper::getInstance()->getEnv();
    PGStatErrorEvent event;
    event.error = "boom";
    event.attr = 1;
    event.processName = "Seller";
    // The memory and disk figures are held as text but reported as numbers. In the disk text on
    // the next line the leading blanks are skipped and reading stops after the digits, which gives
    // 42.
    event.availableMemory = "1048576";
    event.freeDiskSpace = "  42 GB";  // read as the platform reads integers
    config->customerUserID = "cu";
    config->account = "acc";
    const Value json = encoded(event);
    EXPECT_EQ(json["ea"], Value(1));
    EXPECT_EQ(json["ut"], Value(0));
    ASSERT_TRUE(json["errkv"].isString());
    const Value details = parse(*json["errkv"].asString());
    // Compared as a whole dictionary below, so an additional key would fail too. "otter" holds the
    // account here because no Otter number is configured yet.
    const Value::Dictionary expected = {
        {"pl", env->platform},      {"tz", env->timezone},   {"ov", env->os_version}, {"av", env->app_version},
        {"os", 2},                  {"sv", "1.4.1"},         {"lg", env->language},   {"sr", env->resolution},
        {"op", ""},                 {"md", env->devicename}, {"mf", env->modulename}, {"ch", "appstore"},
        {"cn", "WIFI"},             {"cui", "cu"},           {"ui", env->deviceid},   {"otter", "acc"},
        {"pcn", "Seller"},          {"fram", 1048576},       {"from", 42},
    };
    EXPECT_EQ(details, Value(expected)) << details.description();

    // The configured Otter number replaces the account; without either, and
    // without the optional fields, those keys are absent.
    config->otter = "ot";
    EXPECT_EQ(parse(*encoded(event)["errkv"].asString())["otter"], Value("ot"));
    // Both sources must be cleared, since either one alone would still produce "otter".
    config->otter = std::nullopt;
    config->account = std::nullopt;
    PGStatErrorEvent bare;
    const Value bareDetails = parse(*encoded(bare)["errkv"].asString());
    for (const char* absent : {"otter", "pcn", "fram", "from"})
        EXPECT_EQ(bareDetails.find(absent), nullptr) << absent;
}

TEST_F(PGStatEventTest, SendIndexAdvancesOncePerSendingEncoding) {
    // Holds only because nothing has been sent in this process before; the index is shared by all
    // events.
    EXPECT_EQ(PGStatEvent::currentSendIndex(), 1u);
    PGStatCustomEvent event;
    // Stored (not advanced) before anything was sent: 1.
    EXPECT_EQ(parse(event.toJsonString(false))["idx"], Value(1));
    // The first sending encoding carries 2, and a stored one after it the same.
    EXPECT_EQ(parse(event.toJsonString())["idx"], Value(2));
    // A stored encoding repeats the index last sent, and the sending one after it goes on to 3
    // without a gap.
    EXPECT_EQ(parse(event.toJsonString(false))["idx"], Value(2));
    EXPECT_EQ(parse(event.toJsonString(true))["idx"], Value(3));
    EXPECT_EQ(PGStatEvent::currentSendIndex(), 3u);
}

TEST_F(PGStatEventTest, SendIndexGivesEveryConcurrentEncodingItsOwnValue) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    std::mutex mutex;
    std::vector<int64_t> seen;
    // A start gate: each thread counts itself in and then waits for the count to reach 8, so that
    // the encodings really overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the rest is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            // All threads start encoding together.
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            // Results are gathered per thread and merged once under the lock. Locking around each
            // encoding would put the threads in turn and hide a race on the index.
            std::vector<int64_t> mine;
            for (int i = 0; i < kPerThread; ++i) {
                PGStatPageView event;
                event.page = "p" + std::to_string(t);
                // Stored encodings in between must not move the index.
                if (i % 4 == 0) event.toJsonString(false);
                mine.push_back(parse(event.toJsonString(true))["idx"].integerValue());
            }
            std::lock_guard lock(mutex);
            seen.insert(seen.end(), mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    const std::set<int64_t> distinct(seen.begin(), seen.end());
    // 8 x 100 = 800 values with no duplicate. With the smallest 2 and the largest 801, 800
    // distinct values leave no gap either. This check is fatal because the next lines dereference
    // the ends of the set.
    ASSERT_EQ(distinct.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(*distinct.begin(), 2);
    EXPECT_EQ(*distinct.rbegin(), kThreads * kPerThread + 1);
    EXPECT_EQ(PGStatEvent::currentSendIndex(), uint64_t(kThreads * kPerThread + 1));
}

TEST_F(PGStatEventTest, ValueJSONCannotHoldGivesEmptyTextAndTheLogLine) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // A precondition: with debug on, the line below would not prove that it is logged regardless
    // of the setting.
    ASSERT_FALSE(config->debugEnable);  // logged whatever the debug setting

    PGStatCustomEvent event;
    event.eventID = "bad";
    // A date has no JSON form, so this one property makes the whole event impossible to encode;
    // the result is empty text, not an event without the property.
    event.kvs = Value::Dictionary{{"when", platform::Date{0}}};
    EXPECT_EQ(event.toJsonString(), "");
    platform::setLogSink(nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"error json format"});
}

}  // namespace

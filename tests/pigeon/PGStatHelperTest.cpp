// The statistics toolbox: JSON text of values (and of what JSON cannot hold),
// the enable flag's log line, the message identifier on the vendor
// pasteboard, and the user record kept up to date against the real store in
// the test's sandbox, by the device's local day and the app's version, also
// when the store's queue asks for it while another thread loads it.
#include "pigeon/stat/PGStatHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatStore.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/Dispatch.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

namespace {

// Each case in a process of its own: the statistics client and its store are one per process.
TOVARAN_EACH_CASE_APART(PGStatHelperTest);

using namespace pigeon;
using platform::Value;

// 2026-03-01 12:00:00 UTC: 20:00 on the device (GMT+8 by default).
constexpr double kHelperStartUnixTime = 1772366400;

class PGStatHelperTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setCurrent(clock); }
    void TearDown() override {
        platform::setLogSink(nullptr);
        platform::Clock::setCurrent(nullptr);
    }

    // Captures the log from here on.
    void captureLog() {
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    std::vector<std::string> loggedLines() {
        std::lock_guard lock(logMutex);
        return logLines;
    }

    int64_t now() const { return int64_t(clock->now().timeIntervalSince1970()); }

    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(kHelperStartUnixTime));
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(PGStatHelperTest, JsonTextOfValidObjectsOnlyOtherwiseEmptyAndLogged) {
    auto helper = PGStatHelper::getInstance();
    ASSERT_FALSE(PGStatConfig::getInstance()->debugEnable);
    struct Case {
        const char* what;
        Value value;
        std::string text;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"dictionary, compact", Value::dictionary({{"a", 1}, {"b", Value::array({"x", true})}}),
         R"({"a":1,"b":["x",true]})"},
        {"array", Value::array({1.5, Value()}), "[1.5,null]"},
        {"empty dictionary", Value::dictionary(), "{}"},
        {"text at the top", Value("text"), ""},
        {"number at the top", Value(3), ""},
        {"data inside", Value::dictionary({{"d", platform::Data{1, 2}}}), ""},
        {"date inside", Value::array({platform::Date{0}}), ""},
        {"non-finite number", Value::dictionary({{"n", std::numeric_limits<double>::quiet_NaN()}}), ""},
        {"text that is not UTF-8", Value::dictionary({{"s", std::string("\xff\xfe")}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logLines.clear();
        captureLog();
        EXPECT_EQ(helper->getJson(c.value), c.text);
        platform::setLogSink(nullptr);
        // Logged whatever the debug setting.
        EXPECT_EQ(logLines, c.text.empty() ? std::vector<std::string>{"error json format"}
                                           : std::vector<std::string>{});
    }
}

TEST_F(PGStatHelperTest, DisabledFlagIsLoggedOnlyWithDebugOn) {
    auto helper = PGStatHelper::getInstance();
    auto config = PGStatConfig::getInstance();
    captureLog();
    EXPECT_FALSE(helper->checkPGStatEnable());  // off until the core sets it
    config->debugEnable = true;
    EXPECT_FALSE(helper->checkPGStatEnable());
    helper->setPGStatEnableFlag(true);
    EXPECT_TRUE(helper->checkPGStatEnable());
    EXPECT_TRUE(helper->PGStatEnableFlag());
    config->debugEnable = false;
    EXPECT_EQ(loggedLines(), std::vector<std::string>{"PGStat is not enabled , because of the online config"});
}

TEST_F(PGStatHelperTest, MidLivesOnTheVendorPasteboard) {
    auto helper = PGStatHelper::getInstance();
    EXPECT_EQ(helper->getMid(), "0");
    helper->saveMid("");
    EXPECT_EQ(helper->getMid(), "0");
    helper->saveMid("mid-42");
    EXPECT_EQ(helper->getMid(), "mid-42");
    // Read back as another app of the vendor would: UTF-8 under "pnDeviceToken".
    auto board = platform::Pasteboard::pasteboardWithName("com.tovaran", false);
    ASSERT_TRUE(board);
    EXPECT_EQ(board->dataForPasteboardType("pnDeviceToken"), platform::dataFromString("mid-42"));
}

TEST_F(PGStatHelperTest, UserTypeFollowsTheLocalDayAndIsWrittenBackWhenItChanges) {
    auto helper = PGStatHelper::getInstance();
    auto store = PGStatStore::getInstance();
    auto env = helper->getEnv();

    // The first load makes the record: type 0, the current version and time.
    auto user = helper->getUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, env->deviceid);
    EXPECT_EQ(user->userType, 0);
    EXPECT_EQ(user->appVer, env->app_version);
    EXPECT_EQ(user->tagTime, uint32_t(now()));
    const uint32_t created = user->tagTime;

    // 23:30 on the device: still the same local day.
    clock->advance(3.5 * 3600);
    user = helper->getUser();
    EXPECT_EQ(user->userType, 0);
    EXPECT_EQ(user->tagTime, created);

    // 00:30 on the device, still 1 March in UTC: a new local day.
    clock->advance(3600);
    user = helper->getUser();
    EXPECT_EQ(user->userType, 1);
    EXPECT_EQ(user->tagTime, uint32_t(now()));
    auto stored = store->loadUser();  // queued after the write
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userType, 1);
    EXPECT_EQ(stored->tagTime, uint32_t(now()));

    // Unchanged type: nothing is marked again on that day.
    const uint32_t marked = user->tagTime;
    clock->advance(600);
    EXPECT_EQ(helper->getUser()->tagTime, marked);

    // The answer is a copy: changing it changes nothing held.
    user->userType = 99;
    EXPECT_EQ(helper->getUser()->userType, 1);
}

TEST_F(PGStatHelperTest, UserTypeGainsTheUpdateBitWhenTheAppVersionChanged) {
    auto helper = PGStatHelper::getInstance();
    auto store = PGStatStore::getInstance();
    const std::string current = helper->getEnv()->app_version;

    // A record written by an earlier version, today.
    ASSERT_TRUE(store->loadUser());
    ASSERT_EQ(store->updateDatabase("update user set app_ver=?", {std::string("0.9")}), 0);

    clock->advance(60);
    auto user = helper->getUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userType, 2);
    EXPECT_EQ(user->appVer, current);
    EXPECT_EQ(user->tagTime, uint32_t(now()));
    auto stored = store->loadUser();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userType, 2);
    EXPECT_EQ(stored->appVer, current);

    // The next local day sets the type to 1 (the update bit goes with it).
    clock->advance(24 * 3600);
    EXPECT_EQ(helper->getUser()->userType, 1);
}

TEST_F(PGStatHelperTest, RecordMarkedLaterThanNowIsLeftAlone) {
    auto helper = PGStatHelper::getInstance();
    auto store = PGStatStore::getInstance();
    ASSERT_TRUE(store->loadUser());
    // Marked two days ahead (the clock was moved back since).
    ASSERT_EQ(store->updateDatabase("update user set ts=?", {int64_t(now() + 2 * 24 * 3600)}), 0);
    auto user = helper->getUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userType, 0);
    EXPECT_EQ(user->tagTime, uint32_t(now() + 2 * 24 * 3600));
}

TEST_F(PGStatHelperTest, UserLoadIsTriedAgainWhileTheStoreHasNone) {
    // Documents is a file: the store cannot open its database.
    const std::filesystem::path documents = app.sandbox()->documentsDirectory();
    std::filesystem::remove_all(documents);
    std::ofstream(documents).put('x');
    auto helper = PGStatHelper::getInstance();
    EXPECT_EQ(helper->getUser(), nullptr);

    // Once the store has its database, the next call loads the record.
    std::filesystem::remove(documents);
    std::filesystem::create_directories(documents);
    PGStatStore::getInstance()->initDB();
    auto user = helper->getUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->userType, 0);
}

TEST_F(PGStatHelperTest, StoreQueueAndOtherThreadsGetTheUserWithoutWaitingOnEachOther) {
    auto helper = PGStatHelper::getInstance();
    auto store = PGStatStore::getInstance();
    constexpr int kThreads = 6;
    std::atomic<int> loaded{0};
    // The store encodes events on its queue and asks for the user there, while
    // other threads load it through that queue.
    for (int i = 0; i < 3; ++i)
        store->taskQueue()->async([&] {
            if (helper->getUser()) ++loaded;
        });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            if (helper->getUser()) ++loaded;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(testsupport::runUntil([&] { return loaded == kThreads + 3; }));
    EXPECT_EQ(helper->getUser()->userType, 0);
}

}  // namespace

/*
 * Checks the public Tally calls by reading back what they leave in the shared objects behind them:
 * settings, page-view records, captured log lines and the state after a start. Page-view calls
 * only queue work on the main run loop, so a case makes its calls, drains the loop and then looks
 * at the records. Time comes from a manual clock that the case advances itself, which makes
 * durations exact. The shared objects outlive a case, so the fixture empties the page lists before
 * each one.
 */
#include "analytics/Tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace analytics;

using platform::RunLoop;
using platform::Sandbox;
using platform::Value;

namespace {

constexpr const char* kNoAppKeyLine =
    "TLLOG: appkey can not be found or not valid. Tally methods must be called after [Tally startWithAppkey...]!";

class TallyTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = Sandbox::create((tmp.path() / "client").string());
        ASSERT_TRUE(sandbox);
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        Sandbox::setCurrent(sandbox);
        platform::UserDefaults::resetStandardUserDefaults();
        platform::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
        clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.0));
        platform::Clock::setCurrent(clock);
        // Page work still queued from before must run ahead of the two clears below; run later, it
        // would put records into lists the case expects to be empty.
        drain();
        TallyInternal::sharedInstance()->pageItems.clear();
        TallyInternal::sharedInstance()->pageItemsHash.clear();
    }
    void TearDown() override {
        // Drained first, while the clock, the log sink and the sandbox that queued work may use
        // are still in place.
        drain();
        // The start cases register under this fixture with callbacks that refer to a counter in
        // the test body, which is gone by now, so they must not be called again.
        platform::NotificationCenter::defaultCenter()->removeObserver(this);
        platform::Clock::setCurrent(nullptr);
        // The sink writes into this fixture's lines and has to go before the fixture does.
        platform::setLogSink(nullptr);
        platform::UserDefaults::resetStandardUserDefaults();
        Sandbox::setCurrent(nullptr);
    }

    // Runs the work items queued so far (they run in order on the main loop).
    void drain() {
        // The marker is queued behind the existing items, so once it has run they have too. A
        // failed assertion here leaves only drain; the calling case carries on.
        bool done = false;
        RunLoop::main()->perform([&] { done = true; });
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return done; }, 10));
    }

    // Declared first and so destroyed last, after the sandbox that lies inside it.
    testsupport::TempDir tmp;
    std::shared_ptr<Sandbox> sandbox;
    std::shared_ptr<platform::ManualClock> clock;
    std::vector<std::string> lines;
};

TEST_F(TallyTest, SendIntervalIsClampedAndStored) {
    // Values from 90 to 86400 are kept, both ends included. Anything outside becomes 90, also
    // above the top: 86400.5 gives 90, not 86400.
    const struct {
        double given;
        double kept;
    } cases[] = {
        {90.0, 90.0}, {89.9, 90.0}, {-1.0, 90.0}, {0.0, 90.0}, {3600.5, 3600.5}, {86400.0, 86400.0}, {86400.5, 90.0},
    };
    for (const auto& c : cases) {
        Tally::setLogSendInterval(c.given);
        EXPECT_EQ(TallyApp::sharedInstance()->logSendInterval, c.kept) << c.given;
        // Written to the settings file at once.
        platform::UserDefaults onDisk(sandbox);
        EXPECT_EQ(onDisk.objectForKey("tally_report_interval"), Value(c.kept)) << c.given;
    }
}

TEST_F(TallyTest, PageViewsRecordTheirDurationOnceEnded) {
    auto internal = TallyInternal::sharedInstance();
    Tally::beginLogPageView("PageOne");
    Tally::beginLogPageView("   ");
    Tally::beginLogPageView(std::nullopt);
    EXPECT_TRUE(internal->pageItemsHash.empty()) << "recorded later, on the main run loop";
    drain();
    // Three begins leave one entry, as the blank and the absent name are dropped.
    ASSERT_EQ(internal->pageItemsHash.size(), 1u);

    clock->advance(2.5);
    Tally::endLogPageView("PageOne");
    Tally::endLogPageView("PageOne");    // its begin is used up
    Tally::endLogPageView("PageTwo");    // never begun
    Tally::endLogPageView(std::nullopt);
    drain();
    EXPECT_EQ(internal->pageItems, (Value::Array{Value::array({"PageOne", 2.5})}));
    EXPECT_TRUE(internal->pageItemsHash.empty());

    // A second begin replaces the first. Both work items below run at the
    // same instant (the time is read when they run), so the page ends
    // without a duration and nothing is recorded.
    Tally::beginLogPageView("PageOne");
    // Records the first begin at its own time; without this drain both begins would run at one
    // instant and the replacement would not show.
    drain();
    clock->advance(10);
    Tally::beginLogPageView("PageOne");
    Tally::endLogPageView("PageOne");
    // The queued begin and end now run 10.25 seconds after the first begin. Had that one still
    // counted, a second record of 10.25 would appear.
    clock->advance(0.25);
    drain();
    EXPECT_EQ(internal->pageItems.size(), 1u);
    EXPECT_TRUE(internal->pageItemsHash.empty());

    // The end without a duration still used up its begin, so the page can start afresh and adds
    // its 1.0 after the earlier 2.5.
    Tally::beginLogPageView("PageOne");
    drain();
    clock->advance(1);
    Tally::endLogPageView("PageOne");
    drain();
    EXPECT_EQ(internal->pageItems,
              (Value::Array{Value::array({"PageOne", 2.5}), Value::array({"PageOne", 1.0})}));
    EXPECT_TRUE(lines.empty()) << "the log is off";
}

TEST_F(TallyTest, PageViewsAreLoggedWhileTheLogIsOn) {
    TallyApp::setLogEnabled(true);
    Tally::beginLogPageView("PageOne");
    drain();
    clock->advance(1.5);
    Tally::endLogPageView("PageOne");
    drain();
    // The switch is shared between cases, so it goes off before the assertions, where a failure
    // could end the case early.
    TallyApp::setLogEnabled(false);
    ASSERT_EQ(lines.size(), 2u);
    // The begin time prints as the platform prints a real number.
    EXPECT_EQ(lines[0].rfind("TLLOG: pageBegin=PageOne, beginTime:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "TLLOG: pageEnd=PageOne, duration:1.500000");
}

TEST_F(TallyTest, BlankVersionsAreIgnored) {
    Tally::setAppVersion("2.3.1");
    Tally::setAppVersion("  ");
    Tally::setAppVersion(std::nullopt);
    EXPECT_EQ(TallyApp::sharedInstance()->appVersion, "2.3.1");
}

// Starting the SDK keeps its key and registers the session's observers for
// the rest of the process, with no way back: each case of this suite runs in
// a process of its own, so it starts from an SDK never started.
class TallyStartTest : public TallyTest {};
TOVARAN_EACH_CASE_APART(TallyStartTest);

TEST_F(TallyStartTest, StartingWithoutAKeyStartsNothing) {
    int announced = 0;
    platform::NotificationCenter::defaultCenter()->addObserver(
        kTallyGotAppkeyNotification, nullptr, [&](const platform::Notification&) { ++announced; }, this);
    for (std::optional<std::string> key : {std::optional<std::string>(""), std::optional<std::string>(" \n"),
                                           std::optional<std::string>()}) {
        // Cleared for each key, so the comparison below demands exactly one line per attempt. That
        // line prints although logging was not switched on.
        lines.clear();
        Tally::startWithAppkey(key, 6, "");
        EXPECT_EQ(lines, std::vector<std::string>{kNoAppKeyLine});
    }
    EXPECT_EQ(announced, 0);
    EXPECT_FALSE(TallyApp::sharedInstance()->appid);
    EXPECT_FALSE(TallySession::sharedInstance()->observerRegistered);
}

TEST_F(TallyStartTest, StartingKeepsKeyChannelAndPolicy) {
    int announced = 0;
    platform::NotificationCenter::defaultCenter()->addObserver(
        kTallyGotAppkeyNotification, nullptr, [&](const platform::Notification&) { ++announced; }, this);
    auto settings = TallyApp::sharedInstance();

    Tally::startWithAppkey("7c45d0510d3643f326c03e87", 6, "");
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(settings->appid, "7c45d0510d3643f326c03e87");
    EXPECT_EQ(settings->channel, "App Store") << "an empty channel keeps the default";
    EXPECT_EQ(settings->reportPolicy(), 6);
    EXPECT_TRUE(TallySession::sharedInstance()->observerRegistered);

    // A stored policy wins over the one given; policies other than 1 and 6 become 1.
    platform::UserDefaults::standardUserDefaults()->setInteger(1, "report_policy");
    Tally::startWithAppkey("0123456789abcdef01234567", 6, "Beta");
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(settings->appid, "0123456789abcdef01234567");
    EXPECT_EQ(settings->channel, "Beta");
    EXPECT_EQ(settings->reportPolicy(), 1);
    // With the stored 1 gone, the result below comes from the given 3 being turned into 1.
    platform::UserDefaults::standardUserDefaults()->removeObjectForKey("report_policy");
    Tally::startWithAppkey("0123456789abcdef01234567", 3, "");
    EXPECT_EQ(settings->reportPolicy(), 1);
    // An empty channel leaves the current one alone; it does not bring back the default.
    EXPECT_EQ(settings->channel, "Beta");
    EXPECT_TRUE(lines.empty()) << "the log is off";
}

}  // namespace

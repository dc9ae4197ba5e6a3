// The facade's forwarding rules, the settings, the location, the background
// task and the description of mutable arrays.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "analytics/Tally.h"
#include "analytics/internal/TallyEvent.h"
#include "analytics/internal/TallyJob.h"
#include "platform/core/Format.h"
#include "tests/analytics/TallyRecordingFixture.h"

using namespace analytics;
using analytics::testing::TallyRecordingTest;
using platform::Value;

namespace {

// Adds nothing to the fixture. It gives these tests their own suite name, and they use the
// inherited clock, captured lines, activeSession() and drain().
class TallyAppTest : public TallyRecordingTest {};

// Expects exactly one queued event and returns a reference into the queue, so the result must be
// used before the queue is cleared. The queue must not be empty: EXPECT_EQ reports a wrong count
// but goes on to front(). The cast is unchecked, so the caller must know that the entry is a
// TLANEvent.
const TLANEvent& onlyEvent(const TallyInternal& internal) {
    EXPECT_EQ(internal.events.size(), 1u);
    return static_cast<const TLANEvent&>(*internal.events.front());
}

// Values from 0 to 1800 are kept. Those outside on either side become 1800, so a negative latency
// turns into the maximum and not into 0.
TEST_F(TallyAppTest, LatencyIsCappedAt1800Seconds) {
    const struct {
        int32_t given;
        int32_t kept;
    } cases[] = {{0, 0}, {1, 1}, {1800, 1800}, {1801, 1800}, {5000, 1800}, {-1, 1800}, {INT32_MIN, 1800}};
    for (const auto& c : cases) {
        Tally::setLatency(c.given);
        EXPECT_EQ(TallyJob::sharedInstance()->latency_sdk, c.kept) << c.given;
    }
}

// A duration must be above 0 and below 7200000: 1 and 7199999 are recorded, 0 and 7200000 are
// dropped. Both ways of passing a duration have to follow the same limits.
TEST_F(TallyAppTest, TimedEventsOfTheFacadeNeedADurationInRange) {
    activeSession();
    const struct {
        int32_t durations;
        bool recorded;
    } cases[] = {{0, false}, {-5, false}, {1, true}, {7199999, true}, {7200000, false}};
    auto internal = TallyInternal::sharedInstance();
    for (const auto& c : cases) {
        // Both queues are emptied for each row, so the counts below belong to this row's two
        // calls.
        internal->events.clear();
        internal->ekv.clear();
        // The label form ends up in events and the dictionary form in ekv, which is why each queue
        // is expected to hold one entry.
        Tally::eventDurations("buy", "label", c.durations);
        Tally::event("pay", Value::Dictionary{{"k", "v"}}, c.durations);
        // The queues are read after drain(), once the work started by the two calls has run.
        drain();
        EXPECT_EQ(internal->events.size(), c.recorded ? 1u : 0u) << c.durations;
        EXPECT_EQ(internal->ekv.size(), c.recorded ? 1u : 0u) << c.durations;
        // Refused rows leave the queues empty, and there is no first entry to look at.
        if (c.recorded) {
            EXPECT_EQ(onlyEvent(*internal).du, c.durations);
            EXPECT_EQ(static_cast<const TLANEkv&>(*internal->ekv.front()).du, c.durations);
        }
    }
}

// The counter travels as an extra attribute, "__ct__", with the number written as text: 3 becomes
// "3" and -2 becomes "-2". A counter of 0 adds no key.
TEST_F(TallyAppTest, CounterGoesWithTheAttributes) {
    activeSession();
    const struct {
        int32_t counter;
        Value::Dictionary expected;
    } cases[] = {
        {3, {{"k", "v"}, {"__ct__", "3"}}},
        {-2, {{"k", "v"}, {"__ct__", "-2"}}},
        {0, {{"k", "v"}}},
    };
    auto internal = TallyInternal::sharedInstance();
    for (const auto& c : cases) {
        internal->ekv.clear();
        Tally::eventCounter("share", Value::Dictionary{{"k", "v"}}, c.counter);
        drain();
        // Stops the test on a wrong count, because front() below needs an entry.
        ASSERT_EQ(internal->ekv.size(), 1u) << c.counter;
        EXPECT_EQ(static_cast<const TLANEkv&>(*internal->ekv.front()).values, c.expected) << c.counter;
    }
    // No attributes: nothing to count.
    internal->ekv.clear();
    Tally::eventCounter("share", std::nullopt, 3);
    drain();
    EXPECT_TRUE(internal->ekv.empty());
}

// Of the policies tried, 1 and 6 are kept and the others become 1, including 0 and the neighbour
// 7. The second half shows that the getter puts a stored policy ahead of the one that was set.
TEST_F(TallyAppTest, ReportPolicies) {
    const struct {
        int32_t given;
        int32_t verified;
    } cases[] = {{0, 1}, {1, 1}, {6, 6}, {2, 1}, {-5, 1}, {7, 1}};
    for (const auto& c : cases) EXPECT_EQ(TallyApp::verifyReportPolicy(c.given), c.verified) << c.given;

    auto settings = TallyApp::sharedInstance();
    settings->setReportPolicy(6);
    EXPECT_EQ(settings->reportPolicy(), 6);
    // A stored policy wins, unverified.
    TallyConfig::setConfigure(Value(0), kTallyReportPolicyKey);
    settings->setReportPolicy(6);
    // The stored 0 is returned as it is, though verifyReportPolicy(0) would have given 1.
    EXPECT_EQ(settings->reportPolicy(), 0);
    // The stored key outlives the settings object, so it is removed to keep later readers from
    // finding it.
    TallyConfig::removeConfigureWithKey(kTallyReportPolicyKey);
}

// makeFromSettings() reads the stored interval when it is called, so each check stores a value
// first and then makes a new object.
TEST_F(TallyAppTest, AStoredSendIntervalIsUsedUnclamped) {
    TallyConfig::setConfigure(Value(30.0), kTallyReportIntervalKey);
    EXPECT_EQ(TallyApp::makeFromSettings()->logSendInterval, 30.0);
    TallyConfig::removeConfigureWithKey(kTallyReportIntervalKey);
    // With no stored key the interval falls back to 90 seconds.
    EXPECT_EQ(TallyApp::makeFromSettings()->logSendInterval, 90.0);
    // A stored value that is no finite number would hold every post of
    // policy 6 back for ever: it reads as no value.
    const struct {
        const char* name;
        Value stored;
        double interval;
    } cases[] = {
        {"an endless interval", Value(std::numeric_limits<double>::infinity()), 90.0},
        {"no number", Value(std::numeric_limits<double>::quiet_NaN()), 90.0},
        {"a text", Value("300"), 90.0},
        {"a whole number", Value(int64_t{200}), 200.0},
        {"below the setter's range", Value(1.5), 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the value of the row before, so one removal after the loop is enough.
        TallyConfig::setConfigure(c.stored, kTallyReportIntervalKey);
        // Infinity, NaN and the text "300" give the default of 90. The integer 200 is accepted as
        // 200.0, and 1.5 is used as stored.
        EXPECT_EQ(TallyApp::makeFromSettings()->logSendInterval, c.interval);
    }
    TallyConfig::removeConfigureWithKey(kTallyReportIntervalKey);
}

// A coordinate with a 0 in either place is refused with a log line, and the position stored before
// it stays as it was, including its time.
TEST_F(TallyAppTest, AZeroCoordinateIsRefused) {
    // The refusal line is printed just while the log is on; without this the captured lines would
    // stay empty.
    TallyApp::setLogEnabled(true);
    Tally::setLatitude(30.5, 120.25);
    // Moves the clock between the accepted position and the refused ones. A refused call that
    // still stamped the time would then show 1700000005 below.
    clock->advance(5);
    const struct {
        double latitude, longitude;
    } refused[] = {{0, 120}, {30, 0}, {0, 0}};
    for (const auto& c : refused) {
        lines.clear();
        Tally::setLatitude(c.latitude, c.longitude);
        EXPECT_EQ(lines, std::vector<std::string>{"TLLOG: Latitude or longitude may be wrong."});
    }
    // A location object gives its coordinate; none reads as a 0 coordinate.
    lines.clear();
    Tally::setLocation(nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"TLLOG: Latitude or longitude may be wrong."});
    auto position = TallyLocation::sharedInstance()->position();
    EXPECT_EQ(position.latitude, 30.5);
    EXPECT_EQ(position.longitude, 120.25);
    // Still the time of the first call, so none of the refused calls touched the record.
    EXPECT_EQ(position.gps_time, 1700000000.0);

    // A valid location object replaces both coordinates and takes the clock's present time, five
    // seconds after the first.
    Tally::setLocation(std::make_shared<platform::Location>(31.25, 121.5));
    position = TallyLocation::sharedInstance()->position();
    EXPECT_EQ(position.latitude, 31.25);
    EXPECT_EQ(position.longitude, 121.5);
    EXPECT_EQ(position.gps_time, 1700000005.0);
}

// An empty text or a missing value must not overwrite what is already there: after the two later
// calls both fields still hold what the first one stored.
TEST_F(TallyAppTest, WrapperTextsMustNotBeEmpty) {
    auto internal = TallyInternal::sharedInstance();
    // Both fields belong to the shared instance, so they are cleared of anything set earlier.
    internal->wrapperType.reset();
    internal->wrapperVersion.reset();
    Tally::setWrapperType("cocos", "3.1");
    Tally::setWrapperType("", std::nullopt);
    Tally::setWrapperVersion("");
    EXPECT_EQ(internal->wrapperType, "cocos");
    EXPECT_EQ(internal->wrapperVersion, "3.1");
}

// Fixes the exact text of both descriptions: flags as 0 or 1, and the interval with six decimals.
TEST_F(TallyAppTest, Descriptions) {
    auto settings = TallyApp::sharedInstance();
    settings->appid = "7c31e9a04b2d58f6e0a1c3b9";
    settings->appVersion = "2.0";
    settings->setReportPolicy(6);
    settings->logSendInterval = 90.0;
    settings->crashReportEnabled = true;
    EXPECT_EQ(settings->description(),
              "<TallyApp: logEnabled=0, crashReportEnabled=1, sendInterval=90.000000, reportPolicy=6, appVersion=2.0, "
              "appid=7c31e9a04b2d58f6e0a1c3b9, channel=App Store>");
    TallySession::sharedInstance()->sessionStatus = 2;
    EXPECT_EQ(TallySession::sharedInstance()->description(), "<TallySession:   observerRegistered=0, sessionStatus=2>");
}

// The crash switch observes "TallyCrashCatch" once; switching off clears
// the flag and switching on again sets it again.
TEST_F(TallyAppTest, CrashSwitchSetsTheInstalledFlagOnce) {
    // The steps switch on twice and off twice in a row to show that a repeated call leaves the
    // flag alone, and the last step shows that switching on works again after switching off.
    auto settings = TallyApp::sharedInstance();
    const struct {
        bool enabled;
        bool installed;
    } steps[] = {{true, true}, {true, true}, {false, false}, {false, false}, {true, true}};
    for (const auto& s : steps) {
        TallyApp::setCrashReportEnabled(s.enabled);
        EXPECT_EQ(settings->crashReportEnabled, s.enabled);
        EXPECT_EQ(settings->appCrashedHandlerInstalled, s.installed);
    }
    // Posted while the switch is on, so the observer is in place. Nothing is checked about the
    // result beyond the test going on.
    platform::NotificationCenter::defaultCenter()->post("TallyCrashCatch");
    // Switches the shared settings off again, so that the observer does not stay behind for later
    // tests.
    TallyApp::setCrashReportEnabled(false);
}

// The background task's lines are printed with the log off; one task at a
// time, begun again once the platform has expired the last one.
TEST_F(TallyAppTest, BackgroundTaskBegunOnceAndEndedOnExpiry) {
    // Follows one task through its life: begun, asked for again while it runs, expired by the
    // platform, begun anew, and finally refused by the switch. Each stage builds on the state left
    // by the one before, so the order matters.
    auto settings = TallyApp::sharedInstance();
    auto application = platform::Application::sharedApplication();
    settings->activeBackgroundTask();
    ASSERT_EQ(application->backgroundTasks().size(), 1u);
    const auto first = application->backgroundTasks().front();
    EXPECT_EQ(settings->backgroundTaskIdentifier, first);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "backgroundTaskIdentifier log0");
    // Just the start of the line is compared, because what follows "time:" is not fixed by the
    // test.
    EXPECT_EQ(lines[1].rfind("backgroundTaskIdentifier log1 time:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "backgroundTaskIdentifier log2");

    lines.clear();
    settings->activeBackgroundTask();
    EXPECT_EQ(application->backgroundTasks().size(), 1u) << "the task in progress goes on";
    // Two lines, not three: the second call prints less because no new task is begun.
    EXPECT_EQ(lines.size(), 2u);

    lines.clear();
    EXPECT_EQ(application->expireBackgroundTasks(), 1u);
    // The identifier is reset later, on the main queue, so the test waits for it and does not read
    // it straight after the expiry.
    ASSERT_TRUE(testsupport::runUntil([&] { return settings->backgroundTaskIdentifier == 0; }));
    EXPECT_TRUE(application->backgroundTasks().empty());
    // The handler ends the task later, on the main queue (the platform notes
    // that it was not ended inside the handler).
    std::erase_if(lines, [](const std::string& line) { return line.rfind("backgroundTaskIdentifier", 0) != 0; });
    // Log3 must name the task begun first, although the settings' identifier is already 0 by now;
    // that is why the test kept its own copy.
    EXPECT_EQ(lines, (std::vector<std::string>{platform::stringWithFormat("backgroundTaskIdentifier log3 ident:%d",
                                                                          static_cast<int32_t>(first)),
                                               "backgroundTaskIdentifier log4", "backgroundTaskIdentifier log5"}));

    settings->activeBackgroundTask();
    EXPECT_EQ(application->backgroundTasks().size(), 1u);
    EXPECT_NE(settings->backgroundTaskIdentifier, 0u);

    // Switched off: the first line only, no task.
    application->endBackgroundTask(settings->backgroundTaskIdentifier);
    // The task was ended directly at the application, so the settings still hold its old
    // identifier. It is reset by hand to start the last stage with no task in progress.
    settings->backgroundTaskIdentifier = 0;
    lines.clear();
    settings->backgroundTaskEnabled = false;
    settings->activeBackgroundTask();
    EXPECT_EQ(lines, std::vector<std::string>{"backgroundTaskIdentifier log0"});
    EXPECT_TRUE(application->backgroundTasks().empty());
}

// Warnings that go out whatever the log switch says, and lines that don't.
TEST_F(TallyAppTest, PrintedLinesIgnoreTheLogSwitch) {
    // Runs each call with the log switch left alone and compares all lines printed. The last two
    // rows expect none: their messages depend on the switch.
    activeSession();
    // One byte over the limit of 128 that the warning names.
    const std::string longId(129, 'e');
    const struct {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> printed;
    } cases[] = {
        {"no app key", [] { TallyApp::sharedInstance()->noAppKeyException(); },
         {"TLLOG: appkey can not be found or not valid. Tally methods must be called after [Tally "
          "startWithAppkey...]!"}},
        {"event id too long", [&] { Tally::event(longId); },
         {"TLLOG: (Warning) event_id (" + longId + ") max bytes length > 128"}},
        {"reserved key", [] { Tally::event("buy", Value::Dictionary{{"du", "1"}}); },
         {"TLLOG: (ERROR) 关键字id, ts, du是TallySDK保留字段，不能作为key使用。"}},
        {"refused pair", [] { Tally::event("buy", Value::Dictionary{{"n", 1}}); },
         {"TLLOG: (ERROR) Tally event's keys and values must be string ,key's max length 128 and value's max "
          "length 256"}},
        {"filed event (logged only)", [] { Tally::event("buy"); }, {}},
        {"zero coordinate (logged only)", [] { Tally::setLatitude(0, 1); }, {}},
    };
    for (const auto& c : cases) {
        // Cleared per row, so that one call's lines are not counted for the next.
        lines.clear();
        c.call();
        drain();
        EXPECT_EQ(lines, c.printed) << c.name;
    }
}

// Every mutable array prints as "<use count,count,address>," and one
// "[address--hash] " per element; other arrays keep the platform's form.
TEST_F(TallyAppTest, MutableArraysDescribeThemselvesWithCountsAndAddresses) {
    // The mutable form depends on a flag of the value: the same empty array without it would print
    // in the platform's layout.
    Value empty = Value::array();
    empty.setMutableContainer(true);
    Value two = Value::array({"PageOne", 2.5});
    two.setMutableContainer(true);
    // No elements, so nothing may follow the comma after the closing angle bracket.
    const std::regex emptyForm(R"(<\d+,0,0x[0-9a-f]+>,)");
    // Groups 1 and 2 are the use count and the array's address; then come an address and a hash
    // for each of the two elements. A hash may be negative, and a space also follows the last
    // element.
    const std::regex twoForm(R"(<(\d+),2,(0x[0-9a-f]+)>,\[(0x[0-9a-f]+)--(-?\d+)\] \[(0x[0-9a-f]+)--(-?\d+)\] )");

    EXPECT_TRUE(std::regex_match(platform::stringWithFormat("%@", empty), emptyForm))
        << platform::stringWithFormat("%@", empty);
    std::smatch parts;
    // Kept in a named string because the match results point into it; they would dangle if the
    // text were a temporary.
    const std::string text = two.description();
    ASSERT_TRUE(std::regex_match(text, parts, twoForm)) << text;
    // One use, since two is the only value holding this array so far.
    EXPECT_EQ(parts[1], "1");
    EXPECT_EQ(parts[2], platform::stringWithFormat("%p", static_cast<const void*>(two.asArray())));
    // The address printed for an element is its place inside the array's own storage.
    EXPECT_EQ(parts[3], platform::stringWithFormat("%p", static_cast<const void*>(&(*two.asArray())[0])));
    EXPECT_NE(parts[4], parts[6]) << "elements of other content hash differently";
    Value copy = two;
    // Copying the value shares the array, so the use count rises from 1 to 2. The second 2 is
    // still the number of elements.
    EXPECT_EQ(copy.description().rfind("<2,2,", 0), 0u) << copy.description();

    // Immutable arrays, and mutable ones inside another container, keep the platform's layout.
    EXPECT_EQ(Value::array({1}).description(), "(\n    1\n)");
    // The array inside the dictionary is flagged as mutable, yet it prints as a plain empty list,
    // so the special form applies just to the outermost value described.
    EXPECT_EQ(Value::dictionary({{"k", empty}}).description(), "{\n    k =     (\n    );\n}");
}

}  // namespace

// Sessions, the work dispatch and the central state's work items.
#include <gtest/gtest.h>

#include <thread>

#include "analytics/Tally.h"
#include "analytics/internal/TLWorkDispatch.h"
#include "analytics/internal/TallyEvent.h"
#include "analytics/internal/TallyUtility.h"
#include "tests/analytics/TallyRecordingFixture.h"
#include "tests/support/TestSupport.h"

using namespace analytics;
using analytics::testing::TallyRecordingTest;
using platform::Value;

namespace {

// Each case in a process of its own: the analytics SDK's session is one per process.
TOVARAN_EACH_CASE_APART(TallySessionTest);

// Test cases start from the state resetState() leaves: session status 0, identifier "session-0",
// empty lists, and jobRunning set, so that records stay in the lists instead of being sealed by a
// scheduled job. A test that needs an active session has to set sessionStatus to 1 itself or go
// through an activation.
class TallySessionTest : public TallyRecordingTest {
protected:
    // resetState() removes the session's observers, so a posted notification would not reach it.
    // Tests build one here, with just the name filled in, and pass it straight to appInactivate().
    static platform::Notification notification(const char* name) {
        platform::Notification n;
        n.name = name;
        return n;
    }
};

TEST_F(TallySessionTest, LongSessionsAreCountedAsOneHour) {
    // Two hours is the limit and is itself still accepted: 7200 comes back unchanged, while 7200.5
    // is replaced by 3600 rather than cut down to 7200.
    const struct {
        double lasted;
        double recorded;
    } cases[] = {{0, 0}, {59.5, 59.5}, {7200, 7200}, {7200.5, 3600}, {86400, 3600}};
    auto session = TallySession::sharedInstance();
    for (const auto& c : cases) {
        // Restarting the launch time from the manual clock makes the duration equal to this case's
        // advance alone. Whole and half seconds are exact in a double, so the results can be
        // compared with EXPECT_EQ.
        session->lastLaunchTime = platform::Date::now().timeIntervalSince1970();
        clock->advance(c.lasted);
        EXPECT_EQ(session->endSessionTime(), c.recorded) << c.lasted;
    }
    // And so in the session record made when the application resigns.
    TallyApp::setLogEnabled(true);
    // With the background switch off the session ends inside appInactivate(), so the record's log
    // line can be counted below without a drain().
    TallyApp::setBackgroundTaskEnabled(false);
    session->sessionStatus = 1;
    session->lastLaunchTime = platform::Date::now().timeIntervalSince1970();
    clock->advance(7200.5);
    session->appInactivate(notification(platform::kApplicationWillResignActiveNotification));
    EXPECT_EQ(countLines("TLLOG: session: session_id=session-0, duration=3600.000000"), 1u);
}

// Work items always run later on the main run loop, in the order sent, from
// the main thread as from any other.
TEST_F(TallySessionTest, WorkItemsRunLaterInTheOrderSent) {
    // Without an active session the events would go to tmpContainer and the events list would stay
    // empty.
    activeSession();
    auto internal = TallyInternal::sharedInstance();
    TallyEvent::event("first");
    EXPECT_TRUE(internal->events.empty()) << "not run inside the call, even on the main thread";
    std::thread other([] {
        for (int i = 0; i < 20; ++i) TallyEvent::event("other-" + std::to_string(i));
    });
    // Joining before the next send fixes the expected order: "first" was queued before the thread
    // started, and its 20 events are all queued before "last". Without the join, "last" could land
    // among them.
    other.join();
    TallyEvent::event("last");
    drain();
    // One event before the thread, 20 from it and one after make 22. The assertion stops the test
    // here on a mismatch, because the checks below index up to 21.
    ASSERT_EQ(internal->events.size(), 22u);
    // The cast is unchecked and the identifier is dereferenced without a test, so this holds only
    // for records of plain events that carry an identifier.
    auto id = [&](size_t i) { return *static_cast<const TLANEvent&>(*internal->events[i]).event_id; };
    EXPECT_EQ(id(0), "first");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(id(size_t(i) + 1), "other-" + std::to_string(i));
    EXPECT_EQ(id(21), "last");
    for (const auto& record : internal->events) EXPECT_EQ(record->session_id, "session-0");
}

TEST_F(TallySessionTest, UnknownWorkTypesAreLogged) {
    TallyApp::setLogEnabled(true);
    for (int16_t type : {int16_t(14), int16_t(-1), int16_t(300)}) {
        lines.clear();
        // Calling workEvent() directly skips the queue, so the warning is there on return.
        // Comparing the whole vector also proves that nothing else was logged.
        TallyInternal::sharedInstance()->workEvent(TLDispatchEvent{type, {}});
        EXPECT_EQ(lines, std::vector<std::string>{"TLLOG: WARNING: unkown event type"}) << type;
    }
}

// Resigning with the background switch on goes through the dispatcher (and
// a background task); terminating, a crash or the switch off end the session
// at once, inside the notification.
TEST_F(TallySessionTest, SessionEndsAtOnceWhenTheProcessMayNotGoOn) {
    const struct {
        const char* name;
        const char* notification;
        bool backgroundTaskEnabled;
        bool crashed;
        bool atOnce;
    } cases[] = {
        {"resign", platform::kApplicationWillResignActiveNotification, true, false, false},
        {"resign, background switch off", platform::kApplicationWillResignActiveNotification, false, false, true},
        {"crashed", platform::kApplicationWillResignActiveNotification, true, true, true},
        {"terminate", platform::kApplicationWillTerminateNotification, true, false, true},
    };
    for (const auto& c : cases) {
        // The previous case leaves status 2 and the background flag set, and possibly the killing
        // or crashed flag, so the state is reset per case. A fresh application also starts the
        // background task count at zero.
        resetState();
        platform::Application::resetSharedApplication();
        lines.clear();
        // Both switches have to be set after resetState(), which turns logging off and the
        // background switch on.
        TallyApp::setLogEnabled(true);
        TallyApp::setBackgroundTaskEnabled(c.backgroundTaskEnabled);
        auto session = TallySession::sharedInstance();
        session->sessionStatus = 1;
        session->appCrashed = c.crashed;
        // resetState() has just set lastLaunchTime to the clock's present time, so this advance is
        // the whole session and gives the 12.000000 in the record.
        clock->advance(12);
        session->appInactivate(notification(c.notification));
        EXPECT_TRUE(session->appInBackGround) << c.name;
        EXPECT_EQ(session->sessionStatus, 2) << c.name;
        EXPECT_EQ(session->appBeKilling, std::string(c.notification) == platform::kApplicationWillTerminateNotification)
            << c.name;
        // Checked before drain() to tell the two paths apart: ending at once has already logged
        // the record and holds no background task, while the dispatched path has logged nothing
        // yet and holds one task.
        EXPECT_EQ(countLines("TLLOG: session: "), c.atOnce ? 1u : 0u) << c.name;
        EXPECT_EQ(platform::Application::sharedApplication()->backgroundTasks().size(), c.atOnce ? 0u : 1u) << c.name;
        drain();
        // After the queue has run, both paths have logged exactly one record with the same
        // duration. The "session end:" line comes from the dispatched path alone.
        EXPECT_EQ(countLines("TLLOG: session: session_id=session-0, duration=12.000000"), 1u) << c.name;
        EXPECT_EQ(countLines("TLLOG: session end:"), c.atOnce ? 0u : 1u) << c.name;
    }
}

TEST_F(TallySessionTest, ActivationBeginsASessionOnce) {
    TallyApp::setLogEnabled(true);
    auto session = TallySession::sharedInstance();
    auto internal = TallyInternal::sharedInstance();
    session->appActivate();
    EXPECT_EQ(session->sessionStatus, 1);
    EXPECT_EQ(internal->sessionID, "session-0") << "the first session keeps the identifier made at start";
    drain();
    EXPECT_EQ(lines, std::vector<std::string>{"TLLOG: session begin:session-0"});

    lines.clear();
    session->appActivate();
    drain();
    EXPECT_TRUE(lines.empty()) << "an activation while active changes nothing";

    // Ending the session inside the call lets the next activation follow without a drain() in
    // between.
    TallyApp::setBackgroundTaskEnabled(false);
    session->appInactivate(notification(platform::kApplicationWillResignActiveNotification));
    // Moving the clock makes the launch time check below meaningful: without it, the old value
    // would still equal the present time. With no drain() before the checks, they also show that
    // appActivate() sets the flag, identifier and time itself.
    clock->advance(30);
    session->appActivate();
    EXPECT_FALSE(session->appInBackGround);
    EXPECT_NE(internal->sessionID, "session-0") << "a later session gets a new identifier";
    EXPECT_EQ(session->lastLaunchTime, platform::Date::now().timeIntervalSince1970());
}

// Outside a session in the foreground, records wait in the waiting list.
TEST_F(TallySessionTest, RecordsWaitOutsideAForegroundSession) {
    const struct {
        const char* name;
        int32_t status;
        bool background;
        bool waits;
    } cases[] = {
        {"before the first session", 0, false, true},
        {"in the background", 2, true, true},
        {"in a session", 1, false, false},
    };
    auto internal = TallyInternal::sharedInstance();
    for (const auto& c : cases) {
        resetState();
        auto session = TallySession::sharedInstance();
        session->sessionStatus = c.status;
        session->appInBackGround = c.background;
        TallyEvent::event("buy");
        // An event with attributes is recorded in ekv, one without in events. That gives one
        // record in each list during a session, and two in tmpContainer when they wait.
        TallyEvent::event("pay", Value::Dictionary{{"k", "v"}});
        drain();
        EXPECT_EQ(internal->tmpContainer.size(), c.waits ? 2u : 0u) << c.name;
        EXPECT_EQ(internal->events.size(), c.waits ? 0u : 1u) << c.name;
        EXPECT_EQ(internal->ekv.size(), c.waits ? 0u : 1u) << c.name;
        // Types 1 to 4 have lists of their own; 0 and 5 lie just outside and give null during a
        // session. While records wait, even those two give tmpContainer, because the session state
        // is decided before the type.
        const struct {
            int32_t type;
            TLANRecordList* list;
        } lists[] = {{1, &internal->terminates}, {2, &internal->events}, {3, &internal->errors}, {4, &internal->ekv},
                     {0, nullptr}, {5, nullptr}};
        for (const auto& l : lists)
            EXPECT_EQ(internal->arrayWithEventType(l.type), c.waits ? &internal->tmpContainer : l.list) << c.name;
    }
}

TEST_F(TallySessionTest, APositionGoesWithTheNextSessionRecordOnly) {
    auto internal = TallyInternal::sharedInstance();
    // The quarter second shows that the position's time is kept in milliseconds: 1700000000.25 s
    // becomes 1700000000250.
    clock->advance(0.25);
    TallyLocation::setLatitude(30.5, 120.25);
    internal->pageItems.push_back(Value::array({"PageOne", 2.5}));
    // Called directly, stopSession() files its record before returning. The record goes to
    // terminates although the status is still 0, so session records do not wait in tmpContainer as
    // events do.
    internal->stopSession(42);
    ASSERT_EQ(internal->terminates.size(), 1u);
    const auto& first = static_cast<const TLANTerminate&>(*internal->terminates[0]);
    EXPECT_EQ(first.duration, 42);
    EXPECT_EQ(first.session_id, "session-0");
    EXPECT_EQ(first.latitude, 30.5);
    EXPECT_EQ(first.longitude, 120.25);
    EXPECT_EQ(first.gps_time, 1700000000250);
    EXPECT_TRUE(first.hasGPSInfo());
    EXPECT_EQ(first.pageViews, (Value::Array{Value::array({"PageOne", 2.5})}));
    EXPECT_TRUE(internal->pageItems.empty());

    // The first record took both the position and the page items, so this one has neither, and the
    // stored position reads zero afterwards.
    internal->stopSession(10);
    const auto& second = static_cast<const TLANTerminate&>(*internal->terminates[1]);
    EXPECT_FALSE(second.hasGPSInfo());
    EXPECT_EQ(second.latitude, 0);
    EXPECT_EQ(second.gps_time, 0);
    EXPECT_TRUE(second.pageViews.empty());
    EXPECT_EQ(TallyLocation::sharedInstance()->position().gps_time, 0);
}

TEST_F(TallySessionTest, ProfileSignInRenewsTheSessionOnAChange) {
    auto session = TallySession::sharedInstance();
    auto internal = TallyInternal::sharedInstance();
    session->sessionStatus = 1;
    // The steps build on one another, so their order matters: whether a step renews the session
    // depends on the profile the step before left. A blank provider counts as "_adhoc", which is
    // why the second step changes nothing.
    const struct {
        const char* name;
        std::function<void()> call;
        bool renewed;
        std::optional<std::string> puid, provider;
    } steps[] = {
        {"first sign-in", [] { TallySession::profileSignInPUID("user-1"); }, true, "user-1", "_adhoc"},
        {"same user and provider", [] { TallySession::profileSignInPUID("user-1", "  "); }, false, "user-1", "_adhoc"},
        {"other provider", [] { TallySession::profileSignInPUID("user-1", "shop"); }, true, "user-1", "shop"},
        {"other user", [] { TallySession::signInPUID("user-2", "shop"); }, true, "user-2", "shop"},
        {"sign-off", [] { TallySession::profileSignOff(); }, true, std::nullopt, std::nullopt},
        {"sign-off, nobody signed in", [] { TallySession::profileSignOff(); }, false, std::nullopt, std::nullopt},
    };
    for (const auto& s : steps) {
        const std::string before = internal->sessionID;
        const size_t envelopes = TallyUtility::envelopeFiles().size();
        clock->advance(5);
        s.call();
        drain();
        // The ended session is sealed into an envelope of its own at once.
        EXPECT_EQ(TallyUtility::envelopeFiles().size(), envelopes + (s.renewed ? 1 : 0)) << s.name;
        // The list is empty even after a renewal because the record is sealed at once, although
        // jobRunning is set and holds back the ordinary scheduling.
        EXPECT_TRUE(internal->terminates.empty()) << s.name;
        EXPECT_EQ(internal->sessionID != before, s.renewed) << s.name;
        // A missing key becomes nullopt rather than an empty string, so the sign-off steps can
        // prove that the stored values are gone.
        auto text = [](const char* key) -> std::optional<std::string> {
            auto v = TallyConfig::configureWithKey(key);
            return v ? std::optional<std::string>(v->stringValue()) : std::nullopt;
        };
        EXPECT_EQ(text(kTallyProfilePUIDKey), s.puid) << s.name;
        EXPECT_EQ(text(kTallyProfileProviderKey), s.provider) << s.name;
    }
}

TEST_F(TallySessionTest, InvalidProfilesAreLoggedAndDropped) {
    TallyApp::setLogEnabled(true);
    // Both limits are inclusive: 64 and 32 units pass, 65 and 33 are refused. The Chinese
    // identifier takes 192 bytes in UTF-8 but 64 UTF-16 units. A null line means the profile is
    // accepted and nothing is logged.
    const struct {
        std::optional<std::string> puid, provider;
        const char* line;
    } cases[] = {
        {std::nullopt, "p", "TLLOG: ERROR, invalid puid."},
        {" ", "p", "TLLOG: ERROR, invalid puid."},
        {std::string(65, 'u'), "p", "TLLOG: ERROR, puid's max length is 64 byte."},
        {"u", std::string(33, 'p'), "TLLOG: ERROR, provider's max length is 32 byte."},
        {std::string(64, 'u'), std::string(32, 'p'), nullptr},
        // Lengths count UTF-16 units: 64 Chinese characters fit.
        {[] { std::string s; for (int i = 0; i < 64; ++i) s += "\xe4\xb8\xad"; return s; }(), "p", nullptr},
    };
    for (const auto& c : cases) {
        lines.clear();
        TallySession::signInPUID(c.puid, c.provider);
        drain();
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{})
            << c.puid.value_or("(none)");
    }
}

TEST_F(TallySessionTest, StartingAgainKeepsTheObserversAndTheSession) {
    int announced = 0;
    // Registering with `this` lets TearDown() remove the observer. The callback refers to a local
    // counter, so work that could post this notification must be drained before the test returns.
    platform::NotificationCenter::defaultCenter()->addObserver(
        kTallyGotAppkeyNotification, nullptr, [&](const platform::Notification&) { ++announced; }, this);
    auto session = TallySession::sharedInstance();
    auto internal = TallyInternal::sharedInstance();
    Tally::startWithAppkey("7c45d0510d3643f326c03e87", 6, "");
    drain();
    EXPECT_EQ(session->sessionStatus, 1);
    EXPECT_TRUE(TallyApp::sharedInstance()->appCrashedHandlerInstalled) << "crash reporting is on by default";
    const std::string first = internal->sessionID;
    Tally::startWithAppkey("0123456789abcdef01234567");
    drain();
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(internal->sessionID, first) << "the active session goes on";
    EXPECT_EQ(TallyApp::sharedInstance()->reportPolicy(), 1);

    // One resignation ends one session: the observers were added once.
    TallyApp::setLogEnabled(true);
    TallyApp::setBackgroundTaskEnabled(false);
    // Posting through the center, instead of calling appInactivate(), exercises the observers that
    // starting registered.
    platform::NotificationCenter::defaultCenter()->post(platform::kApplicationWillResignActiveNotification);
    drain();
    EXPECT_EQ(countLines("TLLOG: session: "), 1u);
    platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
    drain();
    // Logging was switched on after the first session had begun, so the single line counted here
    // belongs to the session this activation starts.
    EXPECT_EQ(countLines("TLLOG: session begin:"), 1u);
    EXPECT_NE(internal->sessionID, first);
}

TEST_F(TallySessionTest, StartingWithoutAKeyBeginsNoSession) {
    // A key of blanks counts as no key. The message is logged even though resetState() left the
    // log switch off.
    Tally::startWithAppkey("  ");
    drain();
    EXPECT_EQ(TallySession::sharedInstance()->sessionStatus, 0);
    EXPECT_EQ(countLines("TLLOG: appkey can not be found"), 1u);
}

TEST_F(TallySessionTest, StartSessionOfTheFacadeActivates) {
    // No key is set and no drain() is needed: the status changes inside the call.
    Tally::startSession();
    EXPECT_EQ(TallySession::sharedInstance()->sessionStatus, 1);
}

}  // namespace

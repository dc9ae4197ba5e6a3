// The statistics client's reachability: answers from each word of flags, the
// status of each kind of target under each network, and watching for changes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pigeon/stat/PGStatReachability.h"
#include "platform/core/Log.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace pigeon;

namespace {

using platform::ReachabilityFlags;
using State = platform::Reachability::NetworkState;
using Status = PGStatNetworkStatus;

// The network state and the log sink are shared by the whole process, so each test hands them back
// as the next one expects them. The watching test relies on starting from WiFi, since only then is
// its first step to None a change.
class PGStatReachabilityTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::setLogSink(nullptr);
        platform::Reachability::setNetworkState(State::WiFi);
    }
};

// The internet target answers the device's flags as they are, so each word of
// flags is set as the network state.
TEST_F(PGStatReachabilityTest, AnswersFromTheFlags) {
    // Case matters in these names: c is "connection required" and C "connection on traffic", D is
    // "on demand" and d "is direct". The same letters stand for the same flags in the expected
    // texts below.
    constexpr ReachabilityFlags R = platform::kReachabilityFlagsReachable, W = platform::kReachabilityFlagsIsWWAN,
                                t = platform::kReachabilityFlagsTransientConnection,
                                c = platform::kReachabilityFlagsConnectionRequired,
                                C = platform::kReachabilityFlagsConnectionOnTraffic,
                                D = platform::kReachabilityFlagsConnectionOnDemand,
                                i = platform::kReachabilityFlagsInterventionRequired,
                                l = platform::kReachabilityFlagsIsLocalAddress,
                                d = platform::kReachabilityFlagsIsDirect;
    // The letters text has a fixed place for each flag: W and R, a space, then c t i C D l d, with
    // a dash where the flag is clear. So R | c | D | i reads "-R c-i-D--". The booleans are
    // separate questions and may disagree: with R | t | c the object is via WiFi, because R is set
    // and W is clear, yet it is not reachable, because t and c are set together. The status
    // follows reachable first, which makes that row NotReachable.
    struct Case {
        const char* name;
        ReachabilityFlags flags;
        bool reachable, viaWWAN, viaWiFi, required, onDemand, intervention;
        Status status;
        const char* text;
        const char* letters;
    } cases[] = {
        {"nothing", 0, false, false, false, false, false, false, Status::NotReachable, "No Connection", "-- -------"},
        {"reachable", R, true, false, true, false, false, false, Status::ReachableViaWiFi, "WiFi", "-R -------"},
        {"mobile", R | W, true, true, false, false, false, false, Status::ReachableViaWWAN, "Cellular", "WR -------"},
        {"mobile bit alone", W, false, false, false, false, false, false, Status::NotReachable, "No Connection",
         "W- -------"},
        {"transient and required", R | t | c, false, false, true, true, false, false, Status::NotReachable,
         "No Connection", "-R ct-----"},
        {"transient only", R | t, true, false, true, false, false, false, Status::ReachableViaWiFi, "WiFi",
         "-R -t-----"},
        {"required only", R | c, true, false, true, true, false, false, Status::ReachableViaWiFi, "WiFi",
         "-R c------"},
        {"on traffic", R | c | C, true, false, true, true, true, false, Status::ReachableViaWiFi, "WiFi", "-R c--C---"},
        {"on demand, intervention", R | c | D | i, true, false, true, true, true, true, Status::ReachableViaWiFi,
         "WiFi", "-R c-i-D--"},
        {"on demand without required", R | D, true, false, true, false, false, false, Status::ReachableViaWiFi,
         "WiFi", "-R ----D--"},
        {"intervention without required", R | i, true, false, true, false, false, false, Status::ReachableViaWiFi,
         "WiFi", "-R --i----"},
        {"every bit", R | W | t | c | C | D | i | l | d, false, true, false, true, true, true, Status::NotReachable,
         "No Connection", "WR ctiCDld"},
    };
    // One object serves all rows and no notifier is started, so each answer has to come from the
    // flags at the time of the call. An answer remembered from an earlier row would fail here.
    auto reachability = PGStatReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(reachability);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        platform::Reachability::setNetworkState(test.flags);
        EXPECT_EQ(reachability->reachabilityFlags(), test.flags);
        // This form judges the word it is given, while isReachable() reads the target's flags
        // first. Both must reach the same answer.
        EXPECT_EQ(reachability->isReachableWithFlags(test.flags), test.reachable);
        EXPECT_EQ(reachability->isReachable(), test.reachable);
        EXPECT_EQ(reachability->isReachableViaWWAN(), test.viaWWAN);
        EXPECT_EQ(reachability->isReachableViaWiFi(), test.viaWiFi);
        // The two spellings answer the same question. It depends on c alone, so it is true for R |
        // t | c even though that target is not reachable.
        EXPECT_EQ(reachability->connectionRequired(), test.required);
        EXPECT_EQ(reachability->isConnectionRequired(), test.required);
        // On demand needs c together with C or D: R | D alone gives false, R | c | C gives true.
        // Intervention likewise needs c beside i.
        EXPECT_EQ(reachability->isConnectionOnDemand(), test.onDemand);
        EXPECT_EQ(reachability->isInterventionRequired(), test.intervention);
        EXPECT_EQ(reachability->currentReachabilityStatus(), test.status);
        EXPECT_EQ(reachability->currentReachabilityString(), test.text);
        EXPECT_EQ(reachability->currentReachabilityFlags(), test.letters);
    }
}

TEST_F(PGStatReachabilityTest, StatusOfEachTargetByNetwork) {
    auto internet = PGStatReachability::reachabilityForInternetConnection();
    auto localWiFi = PGStatReachability::reachabilityForLocalWiFi();
    auto host = PGStatReachability::reachabilityWithHostname("stat.example.com");
    // This second internet object differs from the first only in the setting changed below, so the
    // Cellular row shows that setting's effect and also that it stays with one object.
    auto mobileRefused = PGStatReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(internet && localWiFi && host && mobileRefused);
    EXPECT_TRUE(mobileRefused->reachableOnWWAN());
    mobileRefused->setReachableOnWWAN(false);
    // Cellular is the row that tells the targets apart: the internet and host targets are
    // reachable through it, the local WiFi target is not, and the object that refuses mobile
    // networks reports NotReachable. With None or WiFi all four agree.
    struct Case {
        State state;
        Status internet, localWiFi, host, mobileRefused;
    } cases[] = {
        {State::None, Status::NotReachable, Status::NotReachable, Status::NotReachable, Status::NotReachable},
        {State::Cellular, Status::ReachableViaWWAN, Status::NotReachable, Status::ReachableViaWWAN,
         Status::NotReachable},
        {State::WiFi, Status::ReachableViaWiFi, Status::ReachableViaWiFi, Status::ReachableViaWiFi,
         Status::ReachableViaWiFi},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.state));
        platform::Reachability::setNetworkState(test.state);
        EXPECT_EQ(internet->currentReachabilityStatus(), test.internet);
        EXPECT_EQ(localWiFi->currentReachabilityStatus(), test.localWiFi);
        EXPECT_EQ(host->currentReachabilityStatus(), test.host);
        EXPECT_EQ(mobileRefused->currentReachabilityStatus(), test.mobileRefused);
    }
    // Refused mobile network: still seen as mobile, but not reachable.
    platform::Reachability::setNetworkState(State::Cellular);
    EXPECT_TRUE(mobileRefused->isReachableViaWWAN());
    EXPECT_FALSE(mobileRefused->isReachable());
    EXPECT_EQ(mobileRefused->currentReachabilityString(), "No Connection");
    // Without a host name or an address there is no object at all, so callers of these two
    // factories have to check for null.
    EXPECT_EQ(PGStatReachability::reachabilityWithHostname(""), nullptr);
    EXPECT_EQ(PGStatReachability::reachabilityWithAddress(nullptr), nullptr);
}

TEST_F(PGStatReachabilityTest, WatchingCallsTheBlocksOnItsQueueAndPostsOnTheMainThread) {
    auto reachability = PGStatReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(reachability);
    std::mutex mutex;
    std::vector<std::string> blocks;
    std::atomic<int> offQueue{0};
    // Makes a block that notes its name, and counts a call that brings another object or runs off
    // that object's own queue. The name is captured by value because the parameter is gone once
    // this lambda returns. Everything else is captured by reference, so the watch must end before
    // these locals do.
    auto record = [&](const char* name) {
        return [&, name](PGStatReachability& object) {
            if (&object != reachability.get() || !object.reachabilitySerialQueue() ||
                !object.reachabilitySerialQueue()->isCurrent())
                offQueue++;
            // The blocks run on the watching queue while the test reads the list from its own
            // thread, hence the lock.
            std::lock_guard lock(mutex);
            blocks.emplace_back(name);
        };
    };
    reachability->setReachableBlock(record("reachable"));
    reachability->setUnreachableBlock(record("unreachable"));
    // No lock guards these two: they rely on the rule under test, that posts arrive on the main
    // thread, where the test also reads them.
    std::vector<const void*> posts;
    int postsOffMain = 0;
    auto center = platform::NotificationCenter::defaultCenter();
    auto token = center->addObserver(kReachabilityChangedNotification, nullptr,
                                     [&](const platform::Notification& notification) {
                                         if (!platform::RunLoop::isMainThread()) postsOffMain++;
                                         posts.push_back(notification.object);
                                     });

    ASSERT_TRUE(reachability->startNotifier());
    // A running watch shows in three places: the object it holds, its serial queue and one
    // schedule on the target. stopNotifier() has to clear all three, as checked further down.
    EXPECT_EQ(reachability->reachabilityObject(), reachability);
    EXPECT_TRUE(reachability->reachabilitySerialQueue());
    EXPECT_EQ(reachability->reachabilityRef()->scheduleCount(), 1u);

    platform::Reachability::setNetworkState(State::None);
    // Each change is waited for before the next is made. Changes made in quick succession could
    // not be matched one to one with the posts and blocks.
    ASSERT_TRUE(testsupport::runUntil([&] { return posts.size() == 1; }));
    platform::Reachability::setNetworkState(State::Cellular);
    ASSERT_TRUE(testsupport::runUntil([&] { return posts.size() == 2; }));
    platform::Reachability::setNetworkState(State::WiFi);
    ASSERT_TRUE(testsupport::runUntil([&] { return posts.size() == 3; }));
    {
        std::lock_guard lock(mutex);
        // None gives "unreachable", then Cellular and WiFi each give "reachable": a move between
        // two reachable networks is reported as well. Checking straight after the third post also
        // requires that the block for a change runs before its post arrives.
        EXPECT_EQ(blocks, (std::vector<std::string>{"unreachable", "reachable", "reachable"}));
    }
    EXPECT_EQ(offQueue, 0);
    EXPECT_EQ(postsOffMain, 0);
    // The notification carries the plain address of the watching object, which lets an observer
    // with several of them tell which one changed.
    EXPECT_EQ(posts, (std::vector<const void*>(3, reachability.get())));

    reachability->stopNotifier();
    EXPECT_EQ(reachability->reachabilityObject(), nullptr);
    EXPECT_EQ(reachability->reachabilitySerialQueue(), nullptr);
    EXPECT_EQ(reachability->reachabilityRef()->scheduleCount(), 0u);
    center->removeObserver(token);

    // Idle again: once deliveries under way have ended, the caller's
    // reference is the last one.
    std::weak_ptr<PGStatReachability> weak = reachability;
    reachability.reset();
    EXPECT_TRUE(testsupport::runUntil([&] { return weak.expired(); }));
}

TEST_F(PGStatReachabilityTest, FailedStartLeavesTheObjectIdle) {
    auto reachability = PGStatReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(reachability);
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // A target on a run loop can't also be put on the watching queue.
    auto runLoop = platform::RunLoop::current();
    ASSERT_TRUE(reachability->reachabilityRef()->scheduleWithRunLoop(runLoop, platform::kRunLoopDefaultMode));
    EXPECT_FALSE(reachability->startNotifier());
    EXPECT_EQ(reachability->reachabilityObject(), nullptr);
    EXPECT_EQ(reachability->reachabilitySerialQueue(), nullptr);
    // Exactly one line is logged for one failed start. Only its beginning is compared, since the
    // reason follows it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("setDispatchQueue() failed: "), std::string::npos);
    reachability->reachabilityRef()->unscheduleFromRunLoop(runLoop, platform::kRunLoopDefaultMode);

    // Off the run loop it can be watched.
    EXPECT_TRUE(reachability->startNotifier());
    reachability->stopNotifier();
    std::weak_ptr<PGStatReachability> weak = reachability;
    reachability.reset();
    // Expired at once, with no waiting as in the watching test: the network did not change between
    // start and stop, so no delivery can still hold a reference.
    EXPECT_TRUE(weak.expired());
}

TEST_F(PGStatReachabilityTest, ANewTargetAnswersAndTakesTheWatchAlong) {
    // Cellular is set first because it separates the targets used here: the internet target is
    // reachable through it and the link-local one is not.
    platform::Reachability::setNetworkState(State::Cellular);
    auto reachability = PGStatReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(reachability);
    EXPECT_EQ(reachability->currentReachabilityStatus(), Status::ReachableViaWWAN);

    // Idle: the queries follow the target; without one, they answer as for
    // flags that can't be read, and there is nothing to watch.
    auto linkLocal = platform::Reachability::createWithAddress("169.254.0.0");
    ASSERT_TRUE(linkLocal);
    reachability->setReachabilityRef(linkLocal);
    EXPECT_EQ(reachability->reachabilityRef(), linkLocal);
    // The same object has gone from ReachableViaWWAN to NotReachable with the network unchanged,
    // so the answer comes from the new target. The WiFi step below could not show this alone, as
    // both kinds of target are reachable there.
    EXPECT_EQ(reachability->currentReachabilityStatus(), Status::NotReachable);
    platform::Reachability::setNetworkState(State::WiFi);
    EXPECT_EQ(reachability->currentReachabilityStatus(), Status::ReachableViaWiFi);
    reachability->setReachabilityRef(nullptr);
    EXPECT_EQ(reachability->reachabilityRef(), nullptr);
    EXPECT_FALSE(reachability->isReachable());
    // Flags that cannot be read count as zero, which every query then treats as not reachable.
    EXPECT_EQ(reachability->reachabilityFlags(), 0u);
    EXPECT_EQ(reachability->currentReachabilityString(), "No Connection");
    EXPECT_FALSE(reachability->startNotifier());
    EXPECT_EQ(reachability->reachabilityObject(), nullptr);
    EXPECT_EQ(reachability->reachabilitySerialQueue(), nullptr);

    // Watching: the watch moves to the new target, on the same queue.
    auto internet = platform::Reachability::createWithAddress("0.0.0.0");
    auto loopback = platform::Reachability::createWithAddress("127.0.0.1");
    ASSERT_TRUE(internet && loopback);
    // The network is WiFi at this point, so the step to Cellular further down is a real change for
    // the internet target.
    reachability->setReachabilityRef(internet);
    std::mutex mutex;
    std::vector<std::string> blocks;
    reachability->setReachableBlock([&](PGStatReachability&) {
        std::lock_guard lock(mutex);
        blocks.emplace_back("reachable");
    });
    reachability->setUnreachableBlock([&](PGStatReachability&) {
        std::lock_guard lock(mutex);
        blocks.emplace_back("unreachable");
    });
    size_t posts = 0;
    auto center = platform::NotificationCenter::defaultCenter();
    auto token = center->addObserver(kReachabilityChangedNotification, nullptr,
                                     [&](const platform::Notification&) { posts++; });
    ASSERT_TRUE(reachability->startNotifier());
    // Kept to show that changing the target reuses this queue. One queue for both targets is also
    // what keeps their changes in order.
    const auto queue = reachability->reachabilitySerialQueue();
    reachability->setReachabilityRef(loopback);
    // The old target is released and the new one scheduled exactly once, so the watch has moved
    // rather than doubled.
    EXPECT_EQ(internet->scheduleCount(), 0u);
    EXPECT_EQ(loopback->scheduleCount(), 1u);
    EXPECT_EQ(reachability->reachabilitySerialQueue(), queue);
    EXPECT_EQ(reachability->reachabilityObject(), reachability);
    // The mobile network changes the internet target's flags, not the
    // loopback's; no network changes both. Changes of one queue are posted in
    // order, so a change told by the old target would have come first.
    platform::Reachability::setNetworkState(State::Cellular);
    platform::Reachability::setNetworkState(State::None);
    ASSERT_TRUE(testsupport::runUntil([&] { return posts >= 1; }));
    // From WiFi to Cellular the loopback target's flags stay the same and nothing is posted; from
    // Cellular to None they change and one post follows. Had the internet target still been
    // watched, its Cellular change would have added a post and put "reachable" ahead of
    // "unreachable".
    EXPECT_EQ(posts, 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(blocks, std::vector<std::string>{"unreachable"});
    }
    center->removeObserver(token);

    // A new target that can't be watched (it is on a run loop) ends the watch.
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto runLoop = platform::RunLoop::current();
    auto onRunLoop = platform::Reachability::createWithAddress("0.0.0.0");
    ASSERT_TRUE(onRunLoop && onRunLoop->scheduleWithRunLoop(runLoop, platform::kRunLoopDefaultMode));
    reachability->setReachabilityRef(onRunLoop);
    // The previous target is let go even though the new one could not take its place, so a failed
    // change does not fall back to the old watch.
    EXPECT_EQ(loopback->scheduleCount(), 0u);
    EXPECT_EQ(reachability->reachabilityObject(), nullptr);
    EXPECT_EQ(reachability->reachabilitySerialQueue(), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("setDispatchQueue() failed: "), std::string::npos);
    onRunLoop->unscheduleFromRunLoop(runLoop, platform::kRunLoopDefaultMode);

    // No target at all ends it too.
    reachability->setReachabilityRef(loopback);
    ASSERT_TRUE(reachability->startNotifier());
    reachability->setReachabilityRef(nullptr);
    EXPECT_EQ(loopback->scheduleCount(), 0u);
    EXPECT_EQ(reachability->reachabilityObject(), nullptr);
    EXPECT_EQ(reachability->reachabilitySerialQueue(), nullptr);
    std::weak_ptr<PGStatReachability> weak = reachability;
    reachability.reset();
    // This test did change the network while watching, so a delivery may still hold a reference
    // for a moment; hence the wait.
    EXPECT_TRUE(testsupport::runUntil([&] { return weak.expired(); }));
}

}  // namespace

/*
 * Checks the SDK's reachability watcher against a simulated network: how flags become a status,
 * how changes are announced, and what the factories and queries return. The fixture sets the
 * network state and collects notifications from the default center into counters that belong to
 * the test. Queries are read straight after a state is set, while announcements arrive later, so
 * tests that count them must run the loop until the expected number is in. A test that replaces
 * process-wide state, such as the network state or the log sink, has to put it back.
 */
#include "HeronOpenApi_IOS/Common/API/HROSDKReachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/support/TestSupport.h"

using namespace otter;

using platform::NotificationCenter;
using platform::Reachability;

namespace {

// Each case in a process of its own: the SDK's reachability watcher is one per process.
TOVARAN_EACH_CASE_APART(HROSDKReachabilityTest);

class HROSDKReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override { Reachability::setNetworkState(Reachability::NetworkState::WiFi); }
    // The observers go first because they write through pointers to locals of a test body that has
    // already ended. Resetting the network while they were still registered could deliver a change
    // into dead variables.
    void TearDown() override {
        for (const auto& token : observers_) NotificationCenter::defaultCenter()->removeObserver(token);
        Reachability::setFlagsUnreadable(false);
        Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    }

    // Counts the notifications of that name and keeps the last sender.
    void observe(const char* name, int* count, std::shared_ptr<HROSDKReachability>* sender) {
        // The null object means notifications are taken from whichever watcher posts them. The
        // lambda keeps raw pointers, so count and sender must live as long as the observer can
        // still be called.
        observers_.push_back(NotificationCenter::defaultCenter()->addObserver(
            name, nullptr, [count, sender](const platform::Notification& n) {
                ++*count;
                *sender = n.objectAs<HROSDKReachability>();
            }));
    }

    std::vector<platform::NotificationObserverToken> observers_;
};

// The shared watcher is made by the first networkStatus() of the process.
TEST_F(HROSDKReachabilityTest, SharedStatusFollowsTheNetworkAndIsAnnounced) {
    int publicCount = 0, otherCount = 0;
    std::shared_ptr<HROSDKReachability> publicSender, otherSender;
    // Both observers are in place before the first networkStatus(), so an announcement made merely
    // by creating the shared watcher would be counted and would upset the totals below.
    observe(kHROSDKPublicReachabilityChangedNotification, &publicCount, &publicSender);
    observe(kHROSDKReachabilityChangedNotification, &otherCount, &otherSender);

    EXPECT_EQ(HROSDKReachability::networkStatus(), kHROSDKReachableViaWiFi);

    // Each step differs from the state before it, starting from the Wi-Fi set in SetUp, so each
    // one is a real change worth exactly one announcement.
    const struct {
        Reachability::NetworkState state;
        HROSDKNetworkStatus status;
    } steps[] = {
        {Reachability::NetworkState::Cellular, kHROSDKReachableViaWWAN},
        {Reachability::NetworkState::None, kHROSDKNotReachable},
        {Reachability::NetworkState::WiFi, kHROSDKReachableViaWiFi},
    };
    int expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(int(step.state));
        Reachability::setNetworkState(step.state);
        ++expected;
        // The test for equality is deliberate: a change announced twice could carry the count past
        // the expected value, and the wait would fail.
        ASSERT_TRUE(testsupport::runUntil([&] { return publicCount == expected; }));
        EXPECT_EQ(HROSDKReachability::networkStatus(), step.status);
        ASSERT_TRUE(publicSender);
        EXPECT_EQ(publicSender->key, kHROSDKInternetConnection);
    }
    EXPECT_EQ(otherCount, 0) << "the shared watcher posts only the public notification";
}

TEST_F(HROSDKReachabilityTest, AWatcherAnnouncesChangesUntilStopped) {
    int publicCount = 0, count = 0;
    std::shared_ptr<HROSDKReachability> publicSender, sender;
    observe(kHROSDKPublicReachabilityChangedNotification, &publicCount, &publicSender);
    observe(kHROSDKReachabilityChangedNotification, &count, &sender);

    auto host = HROSDKReachability::reachabilityWithHostName("open.example.com");
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->startNotifier());
    Reachability::setNetworkState(Reachability::NetworkState::Cellular);
    ASSERT_TRUE(testsupport::runUntil([&] { return count == 1; }));
    EXPECT_EQ(sender, host);
    EXPECT_TRUE(host->isReachableViaWWAN());
    // Nothing here calls networkStatus(), so no shared watcher exists in this process and the
    // public notification must stay silent. Running the cases in one process would break this.
    EXPECT_EQ(publicCount, 0);

    // A stopped watcher and a watcher that went away are not told. Changes
    // are delivered in order on the run loop, so once the running watcher
    // has heard of the change after the next one, nothing else is coming.
    auto stopped = HROSDKReachability::reachabilityWithHostName("stopped.example.com");
    auto gone = HROSDKReachability::reachabilityWithHostName("gone.example.com");
    ASSERT_TRUE(stopped->startNotifier());
    ASSERT_TRUE(gone->startNotifier());
    stopped->stopNotifier();
    // This watcher is dropped while still started, so its destruction alone has to end the
    // notifications, unlike the one above, which is stopped explicitly.
    gone.reset();
    Reachability::setNetworkState(Reachability::NetworkState::None);
    // The count is compared with >= so that an unwanted extra notification does not stall the
    // wait; the exact total is checked at the end.
    ASSERT_TRUE(testsupport::runUntil([&] { return count >= 2 && !host->isReachable(); }));
    Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    ASSERT_TRUE(testsupport::runUntil([&] { return count >= 3 && sender == host; }));
    // One each for Cellular, None and Wi-Fi, all from host. A single post from the stopped or the
    // dropped watcher would make it 4.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(publicCount, 0);
    EXPECT_TRUE(host->isReachableViaWiFi());
}

TEST_F(HROSDKReachabilityTest, FlagsBecomeAStatus) {
    using namespace platform;
    const ReachabilityFlags R = kReachabilityFlagsReachable, T = kReachabilityFlagsTransientConnection,
                            C = kReachabilityFlagsConnectionRequired, W = kReachabilityFlagsIsWWAN,
                            D = kReachabilityFlagsIsDirect, L = kReachabilityFlagsIsLocalAddress,
                            O = kReachabilityFlagsConnectionOnTraffic, I = kReachabilityFlagsInterventionRequired;
    auto host = HROSDKReachability::reachabilityWithHostName("open.example.com");
    auto wifi = HROSDKReachability::reachabilityForLocalWiFi();
    ASSERT_TRUE(host && wifi);
    // Statuses are written as numbers: 0 is not reachable, 1 is WWAN, 2 is Wi-Fi. The local Wi-Fi
    // column is 2 exactly when both R and D are set and ignores W, so R | W | D gives 1 for the
    // host but 2 for local Wi-Fi. For the host, T with C gives 0, yet adding O to them gives 2.
    const struct {
        ReachabilityFlags flags;
        HROSDKNetworkStatus host, localWiFi;
    } cases[] = {
        {0, 0, 0},
        {T | C | W | D, 0, 0},           // not reachable whatever else is set
        {R, 2, 0},
        {R | D, 2, 2},
        {R | W, 1, 0},
        {R | W | D, 1, 2},
        {R | T | C, 0, 0},               // a transient link that must be made first
        {R | T | C | L | D, 0, 2},       // local and direct bits do not count there
        {R | T, 2, 0},
        {R | T | C | O, 2, 0},
        {R | C, 2, 0},
        {R | O, 0, 0},
        {R | I, 0, 0},
        {R | L | D, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // The flags are passed in directly, so the result does not depend on the simulated network
        // state.
        EXPECT_EQ(host->networkStatusForFlags(c.flags), c.host);
        EXPECT_EQ(wifi->networkStatusForFlags(c.flags), c.localWiFi);
    }
}

TEST_F(HROSDKReachabilityTest, FactoriesAndKeys) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &address.sin_addr), 1);
    auto byAddress = HROSDKReachability::reachabilityWithAddress(&address);
    ASSERT_TRUE(byAddress);
    EXPECT_EQ(byAddress->key, "10.1.2.3");
    EXPECT_EQ(HROSDKReachability::reachabilityWithAddress(nullptr), nullptr);
    // The key is made from an address in network byte order, hence htonl. The bytes A9 FE 00 00
    // read as 169, 254, 0 and 0.
    EXPECT_EQ(HROSDKReachability::makeAddressKey(htonl(0xA9FE0000u)), "169.254.0.0");

    auto internet = HROSDKReachability::reachabilityForInternetConnection();
    auto wifi = HROSDKReachability::reachabilityForLocalWiFi();
    ASSERT_TRUE(internet && wifi);
    EXPECT_EQ(internet->key, "HROSDKInternetConnection");
    EXPECT_EQ(wifi->key, "HROSDKLocalWiFiConnection");

    auto a = HROSDKReachability::reachabilityWithHostName("open.example.com");
    auto b = HROSDKReachability::reachabilityWithHostName("open.example.com");
    ASSERT_TRUE(a && b);
    // Two separately made watchers for the same host compare equal, so equality is not object
    // identity.
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_FALSE(a->isEqual(*internet));
    EXPECT_EQ(HROSDKReachability::reachabilityWithHostName(""), nullptr);

    // The link-local watcher only counts Wi-Fi.
    Reachability::setNetworkState(Reachability::NetworkState::Cellular);
    // No notifier was started and no loop is run: the status is worked out from the network at the
    // time of the call.
    EXPECT_EQ(wifi->currentReachabilityStatus(), kHROSDKNotReachable);
    EXPECT_EQ(internet->currentReachabilityStatus(), kHROSDKReachableViaWWAN);
    Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    EXPECT_TRUE(wifi->isReachableViaWiFi());
}

TEST_F(HROSDKReachabilityTest, FlagQueries) {
    using namespace platform;
    auto host = HROSDKReachability::reachabilityWithHostName("open.example.com");
    ASSERT_TRUE(host);
    const ReachabilityFlags R = kReachabilityFlagsReachable, C = kReachabilityFlagsConnectionRequired;
    // On-demand and intervention count only when a connection is required too. R with the
    // on-demand flag but without C therefore answers false to all three questions.
    const struct {
        ReachabilityFlags network;
        bool required, onDemand, intervention;
    } cases[] = {
        {R, false, false, false},
        {R | C, true, false, false},
        {R | C | kReachabilityFlagsConnectionOnTraffic, true, true, false},
        {R | C | kReachabilityFlagsConnectionOnDemand, true, true, false},
        {R | kReachabilityFlagsConnectionOnDemand, false, false, false},
        {R | C | kReachabilityFlagsInterventionRequired, true, false, true},
        {R | kReachabilityFlagsInterventionRequired, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        Reachability::setNetworkState(c.network);
        EXPECT_EQ(host->reachabilityFlags(), c.network);
        EXPECT_EQ(host->isConnectionRequired(), c.required);
        EXPECT_EQ(host->connectionRequired(), c.required);
        EXPECT_EQ(host->isConnectionOnDemand(), c.onDemand);
        EXPECT_EQ(host->isInterventionRequired(), c.intervention);
    }

    // Flags that cannot be read answer as unreachable.
    Reachability::setNetworkState(R | C);
    // R | C is still set, and the second row above shows it would answer true to
    // isConnectionRequired(). The false below can therefore come only from the failed read.
    Reachability::setFlagsUnreadable(true);
    EXPECT_EQ(host->reachabilityFlags(), 0u);
    EXPECT_EQ(host->currentReachabilityStatus(), kHROSDKNotReachable);
    EXPECT_FALSE(host->isReachable());
    EXPECT_FALSE(host->isConnectionRequired());
}

TEST_F(HROSDKReachabilityTest, AWatcherWithoutATargetAnswersNothingAndSaysWhy) {
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so it must be removed before this test returns.
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto none = std::make_shared<HROSDKReachability>(nullptr);
    EXPECT_EQ(none->currentReachabilityStatus(), kHROSDKNotReachable);
    EXPECT_FALSE(none->isReachable());
    EXPECT_FALSE(none->isReachableViaWWAN());
    EXPECT_FALSE(none->isReachableViaWiFi());
    EXPECT_FALSE(none->isConnectionRequired());
    EXPECT_FALSE(none->isConnectionOnDemand());
    EXPECT_FALSE(none->isInterventionRequired());
    EXPECT_EQ(none->reachabilityFlags(), 0u);
    // Starting fails and stopping does nothing harmful without a target. Neither adds a log line,
    // as the exact line count below confirms.
    EXPECT_FALSE(none->startNotifier());
    none->stopNotifier();
    platform::setLogSink(nullptr);

    // These names must stay in the order of the calls above, since line i is matched with query i.
    // They are the spellings found in the log text, which for isConnectionOnDemand() differs from
    // the method name.
    const char* queries[] = {"currentReachabilityStatus", "isReachable", "isReachableViaWWAN",
                             "isReachableViaWiFi", "isConnectionRequired", "isConnectionIsOnDemand",
                             "isInterventionRequired", "reachabilityFlags"};
    // Exactly one line per query, so no query may log through another one. This has to be an
    // ASSERT, because the loop uses the size of lines to index queries.
    ASSERT_EQ(lines.size(), std::size(queries));
    // The text after the name matters: it keeps "isReachable" from matching a line about
    // isReachableViaWWAN.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(std::string(queries[i]) + " called with NULL reachabilityRef"), std::string::npos)
            << lines[i];
}

}  // namespace

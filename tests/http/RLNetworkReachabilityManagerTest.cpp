// The reachability manager turns the platform's flags into a status and tells
// of every change through its block and a notification, on the main thread.
#include "http/RLNetworkReachabilityManager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace relay;
using platform::Reachability;
using platform::ReachabilityFlags;
using Status = relay::RLNetworkReachabilityStatus;
using State = platform::Reachability::NetworkState;
using testsupport::runUntil;

namespace {

constexpr ReachabilityFlags Reachable = platform::kReachabilityFlagsReachable;
constexpr ReachabilityFlags Required = platform::kReachabilityFlagsConnectionRequired;
constexpr ReachabilityFlags OnTraffic = platform::kReachabilityFlagsConnectionOnTraffic;
constexpr ReachabilityFlags Intervention = platform::kReachabilityFlagsInterventionRequired;
constexpr ReachabilityFlags OnDemand = platform::kReachabilityFlagsConnectionOnDemand;
constexpr ReachabilityFlags WWAN = platform::kReachabilityFlagsIsWWAN;

// What a manager tells, in order, with whether it came on the main thread.
class Listener {
public:
    explicit Listener(const std::shared_ptr<RLNetworkReachabilityManager>& manager) {
        manager->setReachabilityStatusChangeBlock([this, manager = manager.get()](Status status) {
            // The status is stored before the block hears of it.
            EXPECT_EQ(manager->networkReachabilityStatus(), status);
            record("block " + std::to_string(int64_t(status)));
        });
        token_ = platform::NotificationCenter::defaultCenter()->addObserver(
            RLNetworkingReachabilityDidChangeNotification, nullptr, [this](const platform::Notification& n) {
                EXPECT_EQ(n.object, nullptr);
                record("note " + std::to_string(n.userInfo[RLNetworkingReachabilityNotificationStatusItem].integerValue()));
            });
    }
    ~Listener() { platform::NotificationCenter::defaultCenter()->removeObserver(token_); }

    std::vector<std::string> events;
    bool offMainThread = false;

private:
    void record(std::string event) {
        if (!platform::RunLoop::isMainThread()) offMainThread = true;
        events.push_back(std::move(event));
    }
    platform::NotificationObserverToken token_;
};

// Every case starts on Wi-Fi with nothing left on the main queue: a change's
// notification is posted there after its block ran, so a case that saw the
// block may end with notifications still queued, which a Listener of the
// next case would hear.
class RLNetworkReachabilityManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reachability::setNetworkState(State::WiFi);
        ASSERT_TRUE(testsupport::drainMainQueue());
    }
    void TearDown() override {
        Reachability::setNetworkState(State::WiFi);
        ASSERT_TRUE(testsupport::drainMainQueue());
    }
};

TEST(RLReachabilityStatusFromFlagsTest, FlagWordsGiveTheirStatus) {
    const struct {
        ReachabilityFlags flags;
        Status status;
    } cases[] = {
        {0, Status::NotReachable},
        {Reachable, Status::ReachableViaWiFi},
        {Reachable | WWAN, Status::ReachableViaWWAN},
        {WWAN, Status::NotReachable},
        {Reachable | Required, Status::NotReachable},
        {Reachable | Required | OnDemand, Status::ReachableViaWiFi},
        {Reachable | Required | OnTraffic, Status::ReachableViaWiFi},
        {Reachable | Required | OnTraffic | WWAN, Status::ReachableViaWWAN},
        {Reachable | Required | OnTraffic | Intervention, Status::NotReachable},
        {Reachable | Required | OnDemand | Intervention, Status::NotReachable},
        // Intervention matters only when a connection is required.
        {Reachable | Intervention, Status::ReachableViaWiFi},
        {Required | OnTraffic, Status::NotReachable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RLReachabilityStatusFromFlags(c.flags), c.status) << "flags 0x" << std::hex << c.flags;
}

TEST_F(RLNetworkReachabilityManagerTest, AFreshManagerIsUnknownAndNotReachable) {
    auto manager = RLNetworkReachabilityManager::managerForDomain("shop.example.com");
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::Unknown);
    EXPECT_FALSE(manager->isReachable());
    EXPECT_FALSE(manager->isReachableViaWWAN());
    EXPECT_FALSE(manager->isReachableViaWiFi());
    EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");
    EXPECT_EQ(manager->networkReachabilityAssociation(), RLNetworkReachabilityAssociation::ForName);
    ASSERT_TRUE(manager->networkReachability());
    EXPECT_EQ(manager->networkReachability()->name(), "shop.example.com");
    EXPECT_EQ(manager->networkReachability()->scheduleCount(), 0u);

    // A manager without a target never starts.
    auto none = RLNetworkReachabilityManager::managerForDomain("");
    EXPECT_FALSE(none->networkReachability());
    none->startMonitoring();
    none->stopMonitoring();
    EXPECT_EQ(none->networkReachabilityStatus(), Status::Unknown);
}

TEST_F(RLNetworkReachabilityManagerTest, TheSharedManagerWatchesTheZeroAddressAndIsMadeOnce) {
    auto shared = RLNetworkReachabilityManager::sharedManager();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared, RLNetworkReachabilityManager::sharedManager());
    EXPECT_EQ(shared->networkReachabilityAssociation(), RLNetworkReachabilityAssociation::ForAddress);
    ASSERT_TRUE(shared->networkReachability());
    EXPECT_EQ(shared->networkReachability()->name(), "0.0.0.0");
    // Nothing starts it: its status stays unknown.
    EXPECT_EQ(shared->networkReachabilityStatus(), Status::Unknown);
}

// An address manager reports its status right after it started; a host-name
// manager waits for the first change, and then tells the same way.
TEST_F(RLNetworkReachabilityManagerTest, AddressManagersReportAtOnceHostNameManagersAtTheFirstChange) {
    Reachability::setNetworkState(State::Cellular);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    auto byAddress = RLNetworkReachabilityManager::managerForAddress(reinterpret_cast<const sockaddr*>(&address));
    auto byName = RLNetworkReachabilityManager::managerForDomain("shop.example.com");
    EXPECT_EQ(byAddress->networkReachabilityAssociation(), RLNetworkReachabilityAssociation::ForAddress);
    {
        Listener addressEvents(byAddress);
        byAddress->startMonitoring();
        ASSERT_TRUE(runUntil([&] { return addressEvents.events.size() == 2; }));
        EXPECT_EQ(addressEvents.events, (std::vector<std::string>{"block 1", "note 1"}));
        EXPECT_FALSE(addressEvents.offMainThread);
        EXPECT_TRUE(byAddress->isReachableViaWWAN());
        EXPECT_TRUE(byAddress->isReachable());
        byAddress->stopMonitoring();
    }

    Listener nameEvents(byName);
    byName->startMonitoring();
    // A second manager's first report has gone through both queues meanwhile.
    auto sentinel = RLNetworkReachabilityManager::managerForAddress(reinterpret_cast<const sockaddr*>(&address));
    bool sentinelReported = false;
    sentinel->setReachabilityStatusChangeBlock([&](Status) { sentinelReported = true; });
    sentinel->startMonitoring();
    ASSERT_TRUE(runUntil([&] { return sentinelReported; }));
    EXPECT_EQ(byName->networkReachabilityStatus(), Status::Unknown);
    // Only the sentinel's notification came.
    EXPECT_EQ(nameEvents.events, std::vector<std::string>{"note 1"});
    sentinel.reset();

    nameEvents.events.clear();
    Reachability::setNetworkState(State::None);
    ASSERT_TRUE(runUntil([&] { return nameEvents.events.size() == 2; }));
    EXPECT_EQ(nameEvents.events, (std::vector<std::string>{"block 0", "note 0"}));
    EXPECT_EQ(byName->networkReachabilityStatus(), Status::NotReachable);
    EXPECT_FALSE(nameEvents.offMainThread);
}

TEST_F(RLNetworkReachabilityManagerTest, TwoStartsLeaveOneSchedulingAndStopKeepsTheLastStatus) {
    auto manager = RLNetworkReachabilityManager::managerForDomain("shop.example.com");
    auto target = manager->networkReachability();
    int calls = 0;
    manager->setReachabilityStatusChangeBlock([&](Status) { ++calls; });
    manager->startMonitoring();
    manager->startMonitoring();
    EXPECT_EQ(target->scheduleCount(), 1u);

    Reachability::setNetworkState(State::Cellular);
    ASSERT_TRUE(runUntil([&] { return calls == 1; }));
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::ReachableViaWWAN);

    manager->stopMonitoring();
    EXPECT_EQ(target->scheduleCount(), 0u);
    // A change after the stop goes unheard; a second manager shows it came.
    auto sentinel = RLNetworkReachabilityManager::managerForDomain("other.example.com");
    bool sentinelHeard = false;
    sentinel->setReachabilityStatusChangeBlock([&](Status) { sentinelHeard = true; });
    sentinel->startMonitoring();
    Reachability::setNetworkState(State::WiFi);
    ASSERT_TRUE(runUntil([&] { return sentinelHeard; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::ReachableViaWWAN);

    // Started again, it hears changes again; gone, its target is unscheduled.
    manager->startMonitoring();
    EXPECT_EQ(target->scheduleCount(), 1u);
    Reachability::setNetworkState(State::None);
    ASSERT_TRUE(runUntil([&] { return calls == 2; }));
    manager.reset();
    EXPECT_EQ(target->scheduleCount(), 0u);
}

// A stop drops the first status still on its way, as the target drops the
// changes once unscheduled: the block may refer to what the caller let go
// with the stop. A start after the stop reads the status anew.
TEST_F(RLNetworkReachabilityManagerTest, AStopDropsTheFirstStatusStillOnItsWay) {
    Reachability::setNetworkState(State::Cellular);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    auto manager = RLNetworkReachabilityManager::managerForAddress(reinterpret_cast<const sockaddr*>(&address));
    std::vector<Status> heard;
    manager->setReachabilityStatusChangeBlock([&](Status status) { heard.push_back(status); });
    int notes = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        RLNetworkingReachabilityDidChangeNotification, nullptr, [&](const platform::Notification&) { ++notes; });
    // A second manager, started after the first: its read was queued last.
    auto sentinel = RLNetworkReachabilityManager::managerForAddress(reinterpret_cast<const sockaddr*>(&address));
    bool sentinelReported = false;
    sentinel->setReachabilityStatusChangeBlock([&](Status) { sentinelReported = true; });

    // Both starts' reads come back to the main queue; only the second's is told.
    manager->startMonitoring();
    manager->stopMonitoring();
    manager->startMonitoring();
    sentinel->startMonitoring();
    ASSERT_TRUE(runUntil([&] { return sentinelReported && !heard.empty(); }));
    ASSERT_TRUE(testsupport::drainMainQueue());
    EXPECT_EQ(heard, std::vector<Status>{Status::ReachableViaWWAN});
    EXPECT_EQ(notes, 2) << "the manager's and the sentinel's";

    // Stopped for good, it tells nothing.
    heard.clear();
    sentinelReported = false;
    manager->startMonitoring();
    manager->stopMonitoring();
    sentinel->startMonitoring();
    ASSERT_TRUE(runUntil([&] { return sentinelReported; }));
    ASSERT_TRUE(testsupport::drainMainQueue());
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(notes, 3) << "the sentinel's alone";
    EXPECT_EQ(manager->networkReachabilityStatus(), Status::ReachableViaWWAN) << "the last status stays";
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

TEST_F(RLNetworkReachabilityManagerTest, StatusTextsFollowTheStatusAndComeFromTheRelayKitTable) {
    auto manager = RLNetworkReachabilityManager::managerForDomain("shop.example.com");
    manager->startMonitoring();
    const struct {
        State state;
        Status status;
        const char* text;
    } steps[] = {
        {State::None, Status::NotReachable, "Not Reachable"},
        {State::Cellular, Status::ReachableViaWWAN, "Reachable via WWAN"},
        {State::WiFi, Status::ReachableViaWiFi, "Reachable via WiFi"},
    };
    for (const auto& step : steps) {
        Reachability::setNetworkState(step.state);
        ASSERT_TRUE(runUntil([&] { return manager->networkReachabilityStatus() == step.status; })) << step.text;
        EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), step.text);
        EXPECT_EQ(manager->isReachable(), step.status != Status::NotReachable);
    }

    // A translation in the table replaces the English text.
    testsupport::TempDir tmp;
    auto sandbox = platform::Sandbox::create((tmp.path() / "home").string(), (tmp.path() / "app").string());
    ASSERT_TRUE(sandbox);
    platform::AppBundleInfo app;
    app.identifier = "com.tovaran.seller";
    app.developmentRegion = "en";
    const std::string table = "\"Reachable via WiFi\" = \"通过 WiFi 可达\";\n";
    app.resources = {{"zh-Hans.lproj/RelayKit.strings", platform::Data(table.begin(), table.end())}};
    ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), app));
    auto previous = platform::Sandbox::current();
    platform::Sandbox::setCurrent(sandbox);
    auto languages = platform::Bundle::preferredLanguages();
    platform::Bundle::setPreferredLanguages({"zh-Hans"});
    EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "通过 WiFi 可达");
    platform::Bundle::setPreferredLanguages(languages);
    platform::Sandbox::setCurrent(previous);
}

}  // namespace

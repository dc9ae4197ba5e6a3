// The SDK's reachability: flags to status, the status of each kind of target
// under the device's network, the change notification on the run loop, and
// the programming errors it raises.
#include "FinchSDK/FNSDKReachability/FNSDKReachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace finch;

namespace {

using platform::ReachabilityFlags;
using State = platform::Reachability::NetworkState;
using Status = FNSDKNetworkStatus;

// The simulated network is static state shared by the whole process. TearDown makes the flags
// readable again and returns to Wi-Fi, so no test inherits a state from another; the notifier test
// counts on this, as its first switch to cellular must be a real change.
class FNSDKReachabilityTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::Reachability::setFlagsUnreadable(false);
        platform::Reachability::setNetworkState(State::WiFi);
    }
};

TEST_F(FNSDKReachabilityTest, FlagsToStatus) {
    // Short names keep the table rows readable. Case matters: c is a required connection, C a
    // connection made on traffic, D one made on demand; likewise d is direct.
    constexpr ReachabilityFlags R = platform::kReachabilityFlagsReachable, W = platform::kReachabilityFlagsIsWWAN,
                                t = platform::kReachabilityFlagsTransientConnection,
                                c = platform::kReachabilityFlagsConnectionRequired,
                                C = platform::kReachabilityFlagsConnectionOnTraffic,
                                D = platform::kReachabilityFlagsConnectionOnDemand,
                                i = platform::kReachabilityFlagsInterventionRequired,
                                d = platform::kReachabilityFlagsIsDirect,
                                l = platform::kReachabilityFlagsIsLocalAddress;
    // Without R both columns are NotReachable. For network, W then wins outright, even with c;
    // otherwise the answer is Wi-Fi unless c is set without C or D, or with i. So R|c|D is Wi-Fi,
    // R|c|D|i is not reachable and R|c|W is cellular. The localWiFi column needs only R and d and
    // ignores the rest, so R|d|c is reachable there but not in the network column.
    struct Case {
        const char* name;
        ReachabilityFlags flags;
        Status network;
        Status localWiFi;
    } cases[] = {
        {"nothing", 0, Status::NotReachable, Status::NotReachable},
        {"reachable: Wi-Fi", R, Status::ReachableViaWiFi, Status::NotReachable},
        {"reachable over WWAN: cellular", R | W, Status::ReachableViaWWAN, Status::NotReachable},
        {"WWAN, not reachable", W, Status::NotReachable, Status::NotReachable},
        {"transient", R | t, Status::ReachableViaWiFi, Status::NotReachable},
        {"connection required", R | c, Status::NotReachable, Status::NotReachable},
        {"required, transient", R | c | t, Status::NotReachable, Status::NotReachable},
        {"required, on demand", R | c | D, Status::ReachableViaWiFi, Status::NotReachable},
        {"required, on traffic", R | c | C, Status::ReachableViaWiFi, Status::NotReachable},
        {"required, on demand, intervention", R | c | D | i, Status::NotReachable, Status::NotReachable},
        {"required, on traffic, intervention", R | c | C | i, Status::NotReachable, Status::NotReachable},
        {"intervention without a required connection", R | i, Status::ReachableViaWiFi, Status::NotReachable},
        {"required over WWAN", R | c | W, Status::ReachableViaWWAN, Status::NotReachable},
        {"on demand over WWAN", R | c | D | W, Status::ReachableViaWWAN, Status::NotReachable},
        {"direct", R | d, Status::ReachableViaWiFi, Status::ReachableViaWiFi},
        {"direct, local address", R | l | d, Status::ReachableViaWiFi, Status::ReachableViaWiFi},
        {"direct over WWAN", R | d | W, Status::ReachableViaWWAN, Status::ReachableViaWiFi},
        {"direct, required", R | d | c, Status::NotReachable, Status::ReachableViaWiFi},
        {"direct, not reachable", d, Status::NotReachable, Status::NotReachable},
        {"local address, not direct", R | l, Status::ReachableViaWiFi, Status::NotReachable},
    };
    // Both methods work from the flags passed in, so one object of any kind serves for both
    // columns and the network state plays no part.
    auto reachability = FNSDKReachability::reachabilityForInternetConnection();
    ASSERT_TRUE(reachability);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reachability->networkStatusForFlags(c.flags), c.network);
        EXPECT_EQ(reachability->localWiFiStatusForFlags(c.flags), c.localWiFi);
    }
}

TEST_F(FNSDKReachabilityTest, StatusFollowsTheNetwork) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero initialisation leaves the IPv6 address unspecified. An object made from it is expected
    // to agree with the internet one in every row.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    auto internet = FNSDKReachability::reachabilityForInternetConnection();
    auto wifi = FNSDKReachability::reachabilityForLocalWiFi();
    auto host = FNSDKReachability::reachabilityWithHostName("api.finch.example");
    auto local = FNSDKReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&loopback));
    auto internet6 = FNSDKReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&any6));
    ASSERT_TRUE(internet && wifi && host && local && internet6);

    // Reachable, but only after a connection is made, and with neither on-demand nor on-traffic
    // set. By the rule in FlagsToStatus that is not reachable for the internet object.
    const ReachabilityFlags required = platform::kReachabilityFlagsReachable |
                                       platform::kReachabilityFlagsConnectionRequired;
    // The internet column also serves the host name and the IPv6 object. The loopback target stays
    // reachable on cellular, where local Wi-Fi does not, and is lost only with no network. In the
    // last row the internet object asks for a connection while the Wi-Fi object stays reachable
    // and asks for none.
    struct Case {
        const char* name;
        ReachabilityFlags network;
        Status internet;
        Status wifi;
        Status local;
        bool connectionRequired;
    } cases[] = {
        {"Wi-Fi", platform::Reachability::flagsForState(State::WiFi), Status::ReachableViaWiFi,
         Status::ReachableViaWiFi, Status::ReachableViaWiFi, false},
        {"cellular only", platform::Reachability::flagsForState(State::Cellular), Status::ReachableViaWWAN,
         Status::NotReachable, Status::ReachableViaWiFi, false},
        {"no network", platform::Reachability::flagsForState(State::None), Status::NotReachable, Status::NotReachable,
         Status::NotReachable, false},
        {"connection required", required, Status::NotReachable, Status::ReachableViaWiFi, Status::ReachableViaWiFi,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The objects were made once, before the loop, so these answers must come from the current
        // flags and not from a status kept at creation.
        platform::Reachability::setNetworkState(c.network);
        EXPECT_EQ(internet->currentReachabilityStatus(), c.internet);
        EXPECT_EQ(internet6->currentReachabilityStatus(), c.internet);
        EXPECT_EQ(host->currentReachabilityStatus(), c.internet);
        EXPECT_EQ(wifi->currentReachabilityStatus(), c.wifi);
        EXPECT_EQ(local->currentReachabilityStatus(), c.local);
        EXPECT_EQ(internet->connectionRequired(), c.connectionRequired);
        EXPECT_FALSE(wifi->connectionRequired());
    }

    // Flags that cannot be read: not reachable, no connection required.
    platform::Reachability::setNetworkState(required);
    platform::Reachability::setFlagsUnreadable(true);
    for (const auto& target : {internet, wifi, host, local}) {
        EXPECT_EQ(target->currentReachabilityStatus(), Status::NotReachable);
        EXPECT_FALSE(target->connectionRequired());
    }
}

// An unusable target gives a null pointer, not an object that raises later. Callers have to check
// the result before using it.
TEST_F(FNSDKReachabilityTest, FactoriesAnswerNoneWithoutATarget) {
    EXPECT_FALSE(FNSDKReachability::reachabilityWithHostName(""));
    EXPECT_FALSE(FNSDKReachability::reachabilityWithAddress(nullptr));
    // Only the family matters here: the pointer is valid, but the address is neither IPv4 nor
    // IPv6.
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    EXPECT_FALSE(FNSDKReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&unixAddress)));
}

// The notifier posts on the run loop that started it, with the object, and
// stops when stopped (from any thread) or when the object goes away.
TEST_F(FNSDKReachabilityTest, NotifierPostsChangesOnTheRunLoop) {
    // Guards the three vectors, since a delivery on the wrong thread is one of the failures this
    // test must be able to record.
    std::mutex mutex;
    // Raw addresses, so that recording a notification does not keep its sender alive; the
    // wifi.reset() below has to destroy the object.
    std::vector<const void*> senders;
    std::vector<const void*> payloads;
    std::vector<std::thread::id> threads;
    auto center = platform::NotificationCenter::defaultCenter();
    // A null object subscribes to every sender, which lets one observer serve both notifiers. Each
    // delivery adds one entry to all three vectors, so equal indexes belong together.
    auto token = center->addObserver(
        "kFNSDKNetworkStatusNetworkReachabilityChangedNotification", nullptr, [&](const platform::Notification& n) {
            std::lock_guard lock(mutex);
            senders.push_back(n.object);
            payloads.push_back(n.objectAs<FNSDKReachability>().get());
            threads.push_back(std::this_thread::get_id());
        });
    auto count = [&](const void* sender) {
        std::lock_guard lock(mutex);
        return std::count(senders.begin(), senders.end(), sender);
    };
    // Runs the run loop while waiting, which the deliveries need. It accepts n or more, so exact
    // counts are checked separately.
    auto waitFor = [&](const void* sender, long n) {
        return testsupport::runUntil([&] { return count(sender) >= n; });
    };

    auto internet = FNSDKReachability::reachabilityForInternetConnection();
    auto wifi = FNSDKReachability::reachabilityForLocalWiFi();
    // Kept for comparison only and never dereferenced, as the object is gone by the last checks.
    const void* wifiIdentity = wifi.get();
    // Both notifiers start on this thread, so its run loop is where their notifications must
    // arrive.
    ASSERT_TRUE(internet->startNotifier());
    ASSERT_TRUE(wifi->startNotifier());

    platform::Reachability::setNetworkState(State::Cellular);
    ASSERT_TRUE(waitFor(internet.get(), 1));
    ASSERT_TRUE(waitFor(wifiIdentity, 1));
    EXPECT_EQ(internet->currentReachabilityStatus(), Status::ReachableViaWWAN);
    {
        // The inner scope frees the mutex before the next waitFor; count() takes the same
        // non-recursive lock and would otherwise deadlock.
        std::lock_guard lock(mutex);
        for (size_t k = 0; k < senders.size(); ++k) {
            EXPECT_EQ(payloads[k], senders[k]);
            EXPECT_EQ(threads[k], std::this_thread::get_id()) << "delivered on the starting run loop";
        }
    }

    // Stopped from another thread, the notifier posts nothing more; the
    // other one still does.
    std::thread([&] { internet->stopNotifier(); }).join();
    platform::Reachability::setNetworkState(State::WiFi);
    // The second wifi notification marks that the change was delivered. Internet must then still
    // stand at 1, its count from the switch to cellular.
    ASSERT_TRUE(waitFor(wifiIdentity, 2));
    EXPECT_EQ(count(internet.get()), 1);

    // One that goes away while started posts nothing either.
    ASSERT_TRUE(internet->startNotifier());
    wifi.reset();
    platform::Reachability::setNetworkState(State::None);
    ASSERT_TRUE(waitFor(internet.get(), 2));
    EXPECT_EQ(count(wifiIdentity), 2);
    EXPECT_EQ(internet->currentReachabilityStatus(), Status::NotReachable);
    // The observer's lambda refers to the mutex and vectors by reference, so it must be removed
    // before they go out of scope.
    center->removeObserver(token);
}

// Programming errors: an object without a target, a callback context that
// is not the object.
TEST_F(FNSDKReachabilityTest, MisuseRaisesWithItsReason) {
    // Passes only if an FNSDKJCException with this name and exactly this reason is thrown, so
    // rewording a reason in the SDK means changing it here too. Exceptions of other types are not
    // caught and fail the test through gtest.
    auto expectRaise = [](const std::function<void()>& misuse, const std::string& reason) {
        try {
            misuse();
            ADD_FAILURE() << "nothing raised for " << reason;
        } catch (const FNSDKJCException& e) {
            EXPECT_EQ(e.name(), FNSDKJCException::Name::InternalInconsistency);
            EXPECT_EQ(e.reason(), reason);
        }
    };
    // The factories return null when there is no target, so an object without one has to be built
    // through the constructor.
    auto empty = std::make_shared<FNSDKReachability>(FNSDKReachability::Private(), nullptr);
    expectRaise([&] { empty->currentReachabilityStatus(); }, "currentNetworkStatus called with NULL reachabilityRef");
    expectRaise([&] { empty->connectionRequired(); }, "connectionRequired called with NULL reachabilityRef");
    // The notifier methods do not raise without a target: starting answers false, and stopping one
    // that never started does nothing harmful.
    EXPECT_FALSE(empty->startNotifier());
    empty->stopNotifier();

    // The callback takes its target by reference, so a real one is needed even though only the
    // context argument is under test.
    auto target = platform::Reachability::createWithAddress("0.0.0.0");
    ASSERT_TRUE(target);
    const ReachabilityFlags flags = platform::kReachabilityFlagsReachable;
    // An empty std::any counts as a NULL context, while one holding another type counts as the
    // wrong class. The second call passes the platform's own target, which is not the
    // FNSDKReachability object the callback expects.
    expectRaise([&] { FNSDKReachability::ReachabilityCallback(*target, flags, std::any()); },
                "info was NULL in ReachabilityCallback");
    expectRaise([&] { FNSDKReachability::ReachabilityCallback(*target, flags, std::any(target)); },
                "info was wrong class in ReachabilityCallback");
    expectRaise([&] { FNSDKReachability::ReachabilityCallback(*target, flags, std::any(std::string("x"))); },
                "info was wrong class in ReachabilityCallback");
}

}  // namespace

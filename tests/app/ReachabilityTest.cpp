// The shell's network status: flags to status, the status of each kind of
// target under the device's network, and the change notification.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/Reachability.h"
#include "platform/core/Log.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

using namespace tovaran;

namespace {

// Checks how connection flags become a network status, how that status depends on the kind of
// target, and which objects announce a change. The first test passes flag words straight to the
// status functions. The other two set the simulated network, which is shared by the whole process,
// and then either read Reachability objects back or wait on the main run loop for their posts.
// Teardown restores Wi-Fi and removes the log sink, so that no test inherits the state of the one
// before it.
constexpr double kReachabilityTimeout = 30.0;
using platform::ReachabilityFlags;
using State = platform::Reachability::NetworkState;

class AppReachabilityTest : public ::testing::Test {
protected:
    // The sink set in FlagsToStatus writes into a vector local to that test, so it must not stay
    // installed for later log lines.
    void TearDown() override {
        platform::setLogSink(nullptr);
        platform::Reachability::setNetworkState(State::WiFi);
    }
};

TEST_F(AppReachabilityTest, FlagsToStatus) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // The short names match the letters in the logged flag string compared at the end of this
    // test, where an unset flag shows as a dash.
    constexpr ReachabilityFlags R = platform::kReachabilityFlagsReachable, W = platform::kReachabilityFlagsIsWWAN,
                                c = platform::kReachabilityFlagsConnectionRequired,
                                C = platform::kReachabilityFlagsConnectionOnTraffic,
                                D = platform::kReachabilityFlagsConnectionOnDemand,
                                i = platform::kReachabilityFlagsInterventionRequired,
                                d = platform::kReachabilityFlagsIsDirect,
                                l = platform::kReachabilityFlagsIsLocalAddress;
    struct Case {
        const char* name;
        ReachabilityFlags flags;
        // Expected from networkStatusForFlags. R | c is NotReachable because a connection must
        // first be made; adding D or C makes it ReachableViaWiFi, and adding i to R | c | D takes
        // it back to NotReachable. W beside R gives ReachableViaWWAN even with c set.
        NetworkStatus network;
        // Expected from localWiFiStatusForFlags for the same flags. It takes both R and d: R alone
        // and d alone are NotReachable, R | d is ReachableViaWiFi.
        NetworkStatus localWiFi;
    } cases[] = {
        {"nothing", 0, NotReachable, NotReachable},
        {"reachable", R, ReachableViaWiFi, NotReachable},
        {"reachable, WWAN", R | W, ReachableViaWWAN, NotReachable},
        {"WWAN alone", W, NotReachable, NotReachable},
        {"connection required", R | c, NotReachable, NotReachable},
        {"required, on demand", R | c | D, ReachableViaWiFi, NotReachable},
        {"required, on traffic", R | c | C, ReachableViaWiFi, NotReachable},
        {"required, on demand, intervention", R | c | D | i, NotReachable, NotReachable},
        {"required, WWAN", R | c | W, ReachableViaWWAN, NotReachable},
        {"direct", R | d, ReachableViaWiFi, ReachableViaWiFi},
        {"direct, local", R | l | d, ReachableViaWiFi, ReachableViaWiFi},
        {"direct, unreachable", d, NotReachable, NotReachable},
    };
    auto reachability = tovaran::Reachability::reachabilityForInternetConnection();
    ASSERT_TRUE(reachability);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reachability->networkStatusForFlags(c.flags), c.network);
        EXPECT_EQ(reachability->localWiFiStatusForFlags(c.flags), c.localWiFi);
    }

    // Drops what the table loop logged, so the comparison below sees one line for each of the next
    // two calls. The first sets all nine flags in mixed order, as the printed order is fixed; the
    // second sets R, c and l and leaves six dashes.
    lines.clear();
    reachability->networkStatusForFlags(W | R | platform::kReachabilityFlagsTransientConnection | c | C | i | D | l |
                                        d);
    reachability->localWiFiStatusForFlags(R | c | l);
    EXPECT_EQ(lines, (std::vector<std::string>{"Reachability Flag Status: WR tcCiDld networkStatusForFlags\n",
                                               "Reachability Flag Status: -R -c---l- localWiFiStatusForFlags\n"}));
}

TEST_F(AppReachabilityTest, StatusFollowsTheNetwork) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order while s_addr holds network order, hence htonl.
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto internet = tovaran::Reachability::reachabilityForInternetConnection();
    auto wifi = tovaran::Reachability::reachabilityForLocalWiFi();
    auto host = tovaran::Reachability::reachabilityWithHostName("shop.example");
    auto local = tovaran::Reachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&loopback));
    ASSERT_TRUE(internet && wifi && host && local);
    // An empty host name or a null address yields no object at all, so callers have to test the
    // result.
    EXPECT_FALSE(tovaran::Reachability::reachabilityWithHostName(""));
    EXPECT_FALSE(tovaran::Reachability::reachabilityWithAddress(nullptr));

    struct Case {
        const char* name;
        ReachabilityFlags network;
        NetworkStatus internet;
        NetworkStatus wifi;
        // Expected for the loopback address, which stays ReachableViaWiFi on cellular but is
        // NotReachable when there is no network.
        NetworkStatus local;
        // Expected from the internet object. The local Wi-Fi object must answer false in every
        // row, even the last, where the flag is set.
        bool connectionRequired;
    } cases[] = {
        {"Wi-Fi", platform::Reachability::flagsForState(State::WiFi), ReachableViaWiFi, ReachableViaWiFi,
         ReachableViaWiFi, false},
        {"cellular", platform::Reachability::flagsForState(State::Cellular), ReachableViaWWAN, NotReachable,
         ReachableViaWiFi, false},
        {"none", platform::Reachability::flagsForState(State::None), NotReachable, NotReachable, NotReachable, false},
        {"connection required", platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired,
         NotReachable, ReachableViaWiFi, ReachableViaWiFi, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The four objects are made once and reused, so each row also proves that the status
        // follows the present network and is not kept from creation.
        platform::Reachability::setNetworkState(c.network);
        EXPECT_EQ(internet->currentReachabilityStatus(), c.internet);
        EXPECT_EQ(host->currentReachabilityStatus(), c.internet);
        EXPECT_EQ(wifi->currentReachabilityStatus(), c.wifi);
        EXPECT_EQ(local->currentReachabilityStatus(), c.local);
        EXPECT_EQ(internet->connectionRequired(), c.connectionRequired);
        EXPECT_FALSE(wifi->connectionRequired());
    }
}

TEST_F(AppReachabilityTest, NotifierPostsChanges) {
    std::mutex mutex;
    // Bare addresses, used for comparison and never dereferenced, so they may outlive their
    // objects.
    std::vector<const void*> senders;
    std::vector<const void*> payloads;  // the object handed over with each post
    auto center = platform::NotificationCenter::defaultCenter();
    auto token = center->addObserver("kNetworkReachabilityChangedNotification", nullptr,
                                     [&](const platform::Notification& notification) {
                                         std::lock_guard lock(mutex);
                                         senders.push_back(notification.object);
                                         // Storing the raw pointer keeps the vector from owning
                                         // the object, which would stop wifi from going away later
                                         // in the test.
                                         payloads.push_back(notification.objectAs<tovaran::Reachability>().get());
                                     });
    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
    // recursive.
    auto count = [&](const void* sender) {
        std::lock_guard lock(mutex);
        return std::count(senders.begin(), senders.end(), sender);
    };
    // Returns false if the posts do not come within the timeout. It accepts more than n posts, so
    // exact numbers are checked separately with count.
    auto waitFor = [&](const void* sender, long n) {
        return platform::RunLoop::main()->runUntil([&] { return count(sender) >= n; }, kReachabilityTimeout);
    };

    auto internet = tovaran::Reachability::reachabilityForInternetConnection();
    auto wifi = tovaran::Reachability::reachabilityForLocalWiFi();
    const void* wifiIdentity = wifi.get();
    ASSERT_TRUE(internet->startNotifier());
    ASSERT_TRUE(wifi->startNotifier());

    platform::Reachability::setNetworkState(State::Cellular);
    ASSERT_TRUE(waitFor(internet.get(), 1));
    ASSERT_TRUE(waitFor(wifiIdentity, 1));
    {
        std::lock_guard lock(mutex);
        for (size_t k = 0; k < senders.size(); ++k) EXPECT_EQ(payloads[k], senders[k]);
    }
    EXPECT_EQ(internet->currentReachabilityStatus(), ReachableViaWWAN);

    // A stopped notifier posts nothing more; the other one still does.
    internet->stopNotifier();
    platform::Reachability::setNetworkState(State::WiFi);
    // Waiting for the running notifier first gives a stray post from the stopped one a chance to
    // show up before it is counted.
    ASSERT_TRUE(waitFor(wifiIdentity, 2));
    EXPECT_EQ(count(internet.get()), 1);

    // One that goes away while started posts nothing either.
    ASSERT_TRUE(internet->startNotifier());
    wifi.reset();
    platform::Reachability::setNetworkState(State::None);
    ASSERT_TRUE(waitFor(internet.get(), 2));
    EXPECT_EQ(count(wifiIdentity), 2);
    // The observer captures locals of this test by reference, so it has to be removed before they
    // go out of scope.
    center->removeObserver(token);
}

}  // namespace

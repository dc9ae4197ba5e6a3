/*
 * Checks what reachability targets report for a network state that the tests set themselves, both
 * when asked directly and through callbacks on a run loop or a dispatch queue. The state, the
 * unreadable switch and the current Wi-Fi network belong to the whole process, so the fixture
 * resets them around the tests. The callback tests set a callback, schedule the target, change the
 * state and then run the main loop until a counter reaches the expected number. The order matters,
 * since a target reports changes made after it was scheduled.
 */
#include "platform/net/Reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

using platform::DispatchQueue;
using platform::Reachability;
using platform::ReachabilityFlags;
using platform::RunLoop;
using platform::Value;
using State = platform::Reachability::NetworkState;

namespace {

constexpr ReachabilityFlags R = platform::kReachabilityFlagsReachable;
constexpr ReachabilityFlags WWAN = platform::kReachabilityFlagsIsWWAN;
constexpr ReachabilityFlags Local = platform::kReachabilityFlagsIsLocalAddress;
constexpr ReachabilityFlags Direct = platform::kReachabilityFlagsIsDirect;
constexpr ReachabilityFlags Required = platform::kReachabilityFlagsConnectionRequired;
constexpr ReachabilityFlags Transient = platform::kReachabilityFlagsTransientConnection;

sockaddr_in ipv4(const char* text) {
    // Value initialisation leaves the port and the padding at zero, so targets made from these
    // differ only in family and address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 ipv6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// Records the flags a target's callback is given and the thread it ran on.
struct FlagsRecorder {
    // Guards flags alone. The two atomics can be polled from a runUntil condition without taking
    // it.
    std::mutex mutex;
    std::vector<ReachabilityFlags> flags;
    std::atomic<int> calls{0};
    // Goes from false to true and is never set back, so a single call on another thread is enough
    // to show.
    std::atomic<bool> offMainThread{false};

    Reachability::Callback callback() {
        // The closure holds a bare pointer to this recorder, which must therefore outlive every
        // call its target can still make.
        return [this](Reachability&, ReachabilityFlags f) {
            if (!RunLoop::isMainThread()) offMainThread = true;
            std::lock_guard lock(mutex);
            flags.push_back(f);
            // Counted after the push, so a test that has seen calls reach n finds at least n
            // entries in seen().
            ++calls;
        };
    }
    std::vector<ReachabilityFlags> seen() {
        // The copy is made under the lock, so callers can compare it while further calls arrive.
        std::lock_guard lock(mutex);
        return flags;
    }
};

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override { Reachability::setNetworkState(State::WiFi); }
    void TearDown() override {
        // Runs even when a failed ASSERT ended the test early, so a switch left on can't spoil the
        // next test.
        Reachability::setFlagsUnreadable(false);
        Reachability::setNetworkState(State::WiFi);
        platform::clearCurrentWiFiNetwork();
    }
};

TEST_F(ReachabilityTest, FlagsFollowTheNetworkStateAndWhereTheTargetPoints) {
    const sockaddr_in zero = ipv4("0.0.0.0");
    const sockaddr_in linkLocal = ipv4("169.254.0.0");
    const sockaddr_in6 zero6 = ipv6("::");
    const struct {
        const char* what;
        std::shared_ptr<Reachability> target;
    } targets[] = {
        {"host name", Reachability::createWithName("shop.example.com")},
        {"zero address", Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&zero))},
        {"zero IPv6 address", Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&zero6))},
        {"remote address text", Reachability::createWithAddress(std::string_view("203.0.113.9"))},
        {"loopback", Reachability::createWithAddress(std::string_view("127.0.0.1"))},
        {"localhost", Reachability::createWithName("LocalHost")},
        {"IPv6 loopback", Reachability::createWithName("[::1]")},
        {"link-local", Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&linkLocal))},
        {"IPv6 link-local", Reachability::createWithAddress(std::string_view("fe80::1"))},
    };
    // A combination that none of the named states gives. It shows that raw flags reach the outward
    // targets bit for bit, while the local ones ignore the extra bits.
    const ReachabilityFlags odd = R | Required | Transient;
    const struct {
        ReachabilityFlags state;
        // Columns follow the order of targets: four that lead out, three forms of loopback, two
        // link-local. In the R | WWAN row the first four repeat the state, loopback stays R |
        // Local | Direct, and link-local drops to 0 because it isn't reached over cellular. A new
        // target needs a new column in each row.
        ReachabilityFlags expected[9];
    } rows[] = {
        {R, {R, R, R, R, R | Local | Direct, R | Local | Direct, R | Local | Direct, R | Direct, R | Direct}},
        {R | WWAN, {R | WWAN, R | WWAN, R | WWAN, R | WWAN, R | Local | Direct, R | Local | Direct, R | Local | Direct, 0, 0}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {odd, {odd, odd, odd, odd, R | Local | Direct, R | Local | Direct, R | Local | Direct, R | Direct, R | Direct}},
    };
    for (const auto& row : rows) {
        Reachability::setNetworkState(row.state);
        EXPECT_EQ(Reachability::networkState(), row.state);
        for (size_t i = 0; i < std::size(targets); ++i) {
            ASSERT_TRUE(targets[i].target) << targets[i].what;
            EXPECT_EQ(targets[i].target->getFlags(), row.expected[i]) << targets[i].what << " in state " << row.state;
        }
    }
    EXPECT_EQ(Reachability::flagsForState(State::WiFi), R);
    EXPECT_EQ(Reachability::flagsForState(State::Cellular), R | WWAN);
    EXPECT_EQ(Reachability::flagsForState(State::None), 0u);
    // A target made from a binary address is named by that address's text form.
    EXPECT_EQ(targets[1].target->name(), "0.0.0.0");
}

TEST_F(ReachabilityTest, TargetsAreRefusedForWhatIsNoHostOrAddress) {
    const sockaddr_in v4 = ipv4("10.0.0.1");
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(Reachability::createWithName(""));
    EXPECT_FALSE(Reachability::createWithAddress(static_cast<const sockaddr*>(nullptr)));
    // A Unix-domain address is well formed but names no IP host, so its family alone rules it out.
    EXPECT_FALSE(Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&local)));
    // One byte short of a full sockaddr_in. The same address is accepted below with its whole
    // size, so it is the length that is refused here.
    EXPECT_FALSE(Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof(sockaddr_in) - 1));
    EXPECT_FALSE(Reachability::createWithAddress(std::string_view("not an address")));
    // An IPv4 part ends at 255, and text that fails to parse isn't tried as a host name instead.
    EXPECT_FALSE(Reachability::createWithAddress(std::string_view("256.1.1.1")));
    EXPECT_TRUE(Reachability::createWithAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4));
}

TEST_F(ReachabilityTest, ScheduledTargetsAreCalledOnTheirRunLoopWhenTheirFlagsChange) {
    auto internet = Reachability::createWithName("shop.example.com");
    auto loopback = Reachability::createWithAddress(std::string_view("127.0.0.1"));
    auto linkLocal = Reachability::createWithAddress(std::string_view("169.254.0.0"));
    FlagsRecorder internetCalls, loopbackCalls, linkLocalCalls;
    auto main = RunLoop::main();
    // The recorders go in by pointer because their mutex makes them impossible to copy.
    for (auto& [target, recorder] : {std::pair{internet, &internetCalls}, std::pair{loopback, &loopbackCalls},
                                     std::pair{linkLocal, &linkLocalCalls}}) {
        ASSERT_TRUE(target->setCallback(recorder->callback()));
        ASSERT_TRUE(target->scheduleWithRunLoop(main, platform::kRunLoopDefaultMode));
    }

    Reachability::setNetworkState(State::Cellular);
    // The change only queues the calls. They run inside runUntil, on this thread.
    EXPECT_EQ(internetCalls.calls, 0) << "callbacks wait for the run loop";
    // Wi-Fi to cellular takes the host name from R to R | WWAN and link-local from R | Direct to
    // 0. Loopback has the same flags in both states and so isn't waited for.
    ASSERT_TRUE(main->runUntil([&] { return internetCalls.calls == 1 && linkLocalCalls.calls == 1; }, 10));
    EXPECT_EQ(internetCalls.seen(), std::vector<ReachabilityFlags>{R | WWAN});
    EXPECT_EQ(linkLocalCalls.seen(), std::vector<ReachabilityFlags>{0});

    // The same state again changes nothing; losing the network changes all three.
    Reachability::setNetworkState(R | WWAN);
    Reachability::setNetworkState(State::None);
    // Loopback's first call comes only now. Had the switch to cellular or the repeated state
    // called it, its count would be past 1 and its list below would be longer.
    ASSERT_TRUE(main->runUntil([&] { return loopbackCalls.calls == 1 && internetCalls.calls == 2; }, 10));
    EXPECT_EQ(internetCalls.seen(), (std::vector<ReachabilityFlags>{R | WWAN, 0}));
    EXPECT_EQ(loopbackCalls.seen(), std::vector<ReachabilityFlags>{0});
    EXPECT_EQ(linkLocalCalls.seen(), std::vector<ReachabilityFlags>{0}) << "link-local was already unreachable";
    EXPECT_FALSE(internetCalls.offMainThread);
}

TEST_F(ReachabilityTest, UnscheduledAndDroppedTargetsAreNotCalled) {
    auto main = RunLoop::main();
    // That a call doesn't come can't be waited for. The sentinel's target sees the same change, so
    // its call shows that delivery has taken place, and the other counts are read after it.
    FlagsRecorder neverScheduled, unscheduled, leftBeforeDelivery, dropped, sentinel;
    auto a = Reachability::createWithName("a.example.com");
    auto b = Reachability::createWithName("b.example.com");
    auto c = Reachability::createWithName("c.example.com");
    auto d = Reachability::createWithName("d.example.com");
    auto last = Reachability::createWithName("last.example.com");
    a->setCallback(neverScheduled.callback());
    // The list holds copies of the shared pointers, and they are gone when the loop ends. That
    // leaves d as the test's last reference, so the reset below really drops the target.
    for (auto& [target, recorder] : {std::pair{b, &unscheduled}, std::pair{c, &leftBeforeDelivery},
                                     std::pair{d, &dropped}, std::pair{last, &sentinel}}) {
        target->setCallback(recorder->callback());
        ASSERT_TRUE(target->scheduleWithRunLoop(main, platform::kRunLoopCommonModes));
    }
    EXPECT_TRUE(b->unscheduleFromRunLoop(main, platform::kRunLoopCommonModes));
    // The first call removed b from this loop and mode, so there is nothing left to remove.
    EXPECT_FALSE(b->unscheduleFromRunLoop(main, platform::kRunLoopCommonModes));

    Reachability::setNetworkState(State::None);
    // Changes already on their way are dropped too.
    c->unscheduleFromRunLoop(main, platform::kRunLoopCommonModes);
    // The state has changed but the loop hasn't run yet, so d's call is pending when its target
    // goes away.
    d.reset();
    ASSERT_TRUE(main->runUntil([&] { return sentinel.calls == 1; }, 10));
    EXPECT_EQ(neverScheduled.calls, 0);
    EXPECT_EQ(unscheduled.calls, 0);
    EXPECT_EQ(leftBeforeDelivery.calls, 0);
    EXPECT_EQ(dropped.calls, 0);
}

TEST_F(ReachabilityTest, ATargetOnADispatchQueueIsCalledThereAndNotAlsoOnARunLoop) {
    auto queue = DispatchQueue::create("test.reachability");
    auto target = Reachability::createWithAddress(std::string_view("0.0.0.0"));
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{false};
    // Starts at a value no callback here gives, so the 0 expected later must have been written by
    // the callback.
    std::atomic<ReachabilityFlags> seen{0xFFFF};
    target->setCallback([&](Reachability& t, ReachabilityFlags flags) {
        onQueue = queue->isCurrent() && &t == target.get();
        seen = flags;
        // Raised last, so that once the wait below sees 1, onQueue and seen are already set.
        ++calls;
    });
    ASSERT_TRUE(target->setDispatchQueue(queue));
    // A queue and a run loop exclude each other: whichever came first must be removed before the
    // other is accepted. The reverse case follows further down.
    EXPECT_FALSE(target->scheduleWithRunLoop(RunLoop::main(), platform::kRunLoopDefaultMode));

    Reachability::setNetworkState(State::None);
    // The main loop runs here only to wait. The call itself arrives on the queue.
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return calls == 1; }, 10));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(seen, 0u);

    // The queue counts as one schedule, and the refused run loop added none.
    EXPECT_EQ(target->scheduleCount(), 1u);
    ASSERT_TRUE(target->setDispatchQueue(nullptr));
    EXPECT_EQ(target->scheduleCount(), 0u);
    EXPECT_TRUE(target->scheduleWithRunLoop(RunLoop::main(), platform::kRunLoopDefaultMode));
    EXPECT_FALSE(target->setDispatchQueue(queue));
    // Each run loop and mode counts once, however often it was asked for.
    EXPECT_TRUE(target->scheduleWithRunLoop(RunLoop::main(), platform::kRunLoopDefaultMode));
    EXPECT_TRUE(target->scheduleWithRunLoop(RunLoop::main(), platform::kRunLoopCommonModes));
    // The default mode was asked for twice and counts once, the common modes add one, which makes
    // 2.
    EXPECT_EQ(target->scheduleCount(), 2u);
    // A single removal undoes both requests for the default mode, since they aren't counted
    // separately.
    target->unscheduleFromRunLoop(RunLoop::main(), platform::kRunLoopDefaultMode);
    target->unscheduleFromRunLoop(RunLoop::main(), platform::kRunLoopCommonModes);
    EXPECT_EQ(target->scheduleCount(), 0u);
}

TEST_F(ReachabilityTest, UnreadableFlagsAreNoAnswerUntilReadableAgain) {
    auto internet = Reachability::createWithAddress("0.0.0.0");
    auto local = Reachability::createWithName("localhost");
    ASSERT_TRUE(internet && local);
    Reachability::setFlagsUnreadable(true);
    // The state is still Wi-Fi, under which both targets would be reachable, so the missing answer
    // comes from the switch.
    EXPECT_FALSE(internet->getFlags());
    EXPECT_FALSE(local->getFlags());

    // Changes still reach a scheduled target meanwhile.
    std::atomic<int> calls{0};
    internet->setCallback([&](Reachability&, ReachabilityFlags) { ++calls; });
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::main(), platform::kRunLoopDefaultMode));
    Reachability::setNetworkState(State::Cellular);
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return calls == 1; }, 10));

    Reachability::setFlagsUnreadable(false);
    // The answer is the state set while flags were unreadable, not the Wi-Fi state from before.
    EXPECT_EQ(internet->getFlags(), Reachability::flagsForState(State::Cellular));
    // The callback refers to the local calls, and TearDown changes the state again, so the target
    // leaves the loop before the test returns.
    internet->unscheduleFromRunLoop(RunLoop::main(), platform::kRunLoopDefaultMode);
}

TEST_F(ReachabilityTest, CurrentWiFiNetworkIsNoneUntilSet) {
    const auto interfaces = platform::supportedNetworkInterfaces();
    ASSERT_EQ(interfaces, std::vector<std::string>{"en0"});
    // en0 is listed as an interface, yet has no information until a network is set.
    EXPECT_FALSE(platform::currentNetworkInfo("en0"));

    platform::setCurrentWiFiNetwork("ShopFloor", "a4:2b:b0:11:22:33");
    auto info = platform::currentNetworkInfo(interfaces[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[platform::kNetworkInfoKeySSID], Value("ShopFloor"));
    EXPECT_EQ((*info)[platform::kNetworkInfoKeyBSSID], Value("a4:2b:b0:11:22:33"));
    // The network's name is given twice, as text and as the bytes of that text.
    EXPECT_EQ((*info)[platform::kNetworkInfoKeySSIDData], Value(platform::dataFromString("ShopFloor")));
    // A network is set at this point, but it belongs to en0 and doesn't show up under another
    // interface name.
    EXPECT_FALSE(platform::currentNetworkInfo("pdp_ip0"));

    platform::clearCurrentWiFiNetwork();
    EXPECT_FALSE(platform::currentNetworkInfo("en0"));
}

}  // namespace

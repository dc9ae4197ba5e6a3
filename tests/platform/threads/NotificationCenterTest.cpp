/*
 * Checks which observers a post reaches and in what order, what a notification carries, and how
 * removal, queues and threads affect delivery. The tests register closures that record into
 * locals, post, then compare the record straight after post(), because delivery is expected to be
 * complete when post() returns. The last test uses the shared default center and the others build
 * their own, so their registrations can't mix. Where main-queue observers are posted to from
 * another thread, the main loop has to run meanwhile.
 */
#include "platform/threads/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/threads/ThreadsTestSupport.h"

using namespace platform;

namespace {

using threadstest::kTimeout;
using threadstest::runMainUntil;

}  // namespace

TEST(NotificationCenter, DeliversToMatchingObserversInRegistrationOrder) {
    NotificationCenter center;
    int senderA = 0, senderB = 0;
    struct Registration {
        const char* who;
        const char* name;
        const void* object;
    };
    // An empty name matches any notification name and a null object matches any sender. The
    // filters combine: "ping" from senderA reaches the first three rows, in table order, and skips
    // both rows tied to senderB.
    const Registration registrations[] = {
        {"any-name-any-sender", "", nullptr},
        {"ping-any-sender", "ping", nullptr},
        {"ping-from-a", "ping", &senderA},
        {"pong-from-b", "pong", &senderB},
        {"ping-from-b", "ping", &senderB},
    };
    std::vector<std::string> got;
    for (const auto& r : registrations)
        center.addObserver(r.name, r.object, [&got, who = r.who](const Notification& n) {
            got.push_back(std::string(who) + ":" + n.name);
        });

    struct Post {
        const char* name;
        const void* object;
        std::vector<std::string> expected;
    };
    // A post without a sender reaches only observers that didn't ask for one, so the third case
    // leaves out both "ping-from" rows.
    const Post posts[] = {
        {"ping", &senderA, {"any-name-any-sender:ping", "ping-any-sender:ping", "ping-from-a:ping"}},
        {"ping", &senderB, {"any-name-any-sender:ping", "ping-any-sender:ping", "ping-from-b:ping"}},
        {"ping", nullptr, {"any-name-any-sender:ping", "ping-any-sender:ping"}},
        {"pong", &senderA, {"any-name-any-sender:pong"}},
        {"pong", &senderB, {"any-name-any-sender:pong", "pong-from-b:pong"}},
    };
    for (const auto& p : posts) {
        got.clear();
        center.post(p.name, p.object);
        EXPECT_EQ(got, p.expected) << p.name;
    }
}

TEST(NotificationCenter, CarriesSenderPayloadAndUserInfo) {
    NotificationCenter center;
    struct Operation {
        int id = 7;
    };
    auto sender = std::make_shared<Operation>();
    std::shared_ptr<Operation> received;
    const void* identity = nullptr;
    // The filter is the raw address while the post below passes the shared_ptr itself, so matching
    // has to compare the address it holds.
    center.addObserver("org.relaykit.networking.operation.finish", sender.get(), [&](const Notification& n) {
        received = n.objectAs<Operation>();
        identity = n.object;
    });
    center.post("org.relaykit.networking.operation.finish", sender);
    EXPECT_EQ(received, sender);
    EXPECT_EQ(identity, sender.get());

    // A plain value as the object, with details.
    std::string text;
    std::optional<Error> error;
    Value info;
    center.addObserver("kFinchSDKGetAidFailNotification", nullptr, [&](const Notification& n) {
        if (auto* e = n.payloadAs<Error>()) error = *e;
        info = n.userInfo;
        // The payload is an Error, so asking for a string must yield null and leave text empty.
        // Both types are probed in one callback to show that a mismatch is harmless.
        if (auto* s = n.payloadAs<std::string>()) text = *s;
    });
    Error failure(kURLErrorDomain, URLError::TimedOut);
    center.post(Notification{"kFinchSDKGetAidFailNotification", nullptr, failure, Value::dictionary({{"k", 1}})});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kURLErrorDomain, URLError::TimedOut));
    EXPECT_EQ(info["k"].integerValue(), 1);
    EXPECT_EQ(text, "");
}

TEST(NotificationCenter, ObserversChangedFromInsideACallback) {
    NotificationCenter center;
    std::vector<std::string> got;
    // Captured by reference, since the first closure is created before these tokens are assigned
    // and reads them only during a post.
    NotificationObserverToken second, self;
    center.addObserver("n", nullptr, [&](const Notification&) {
        got.push_back("first");
        center.removeObserver(second);  // later in this very post: not called
        center.addObserver("n", nullptr, [&](const Notification&) { got.push_back("added"); });
    });
    second = center.addObserver("n", nullptr, [&](const Notification&) { got.push_back("second"); });
    self = center.addObserver("n", nullptr, [&](const Notification&) {
        got.push_back("self");
        center.removeObserver(self);
    });
    center.post("n");
    EXPECT_EQ(got, (std::vector<std::string>{"first", "self"}));
    got.clear();
    // The "added" observer from the first post is heard now. This post registers another one,
    // which again has to wait for the next post, so "added" appears once and not twice.
    center.post("n");
    EXPECT_EQ(got, (std::vector<std::string>{"first", "added"}));
}

TEST(NotificationCenter, RemovalByOwnerNameAndObject) {
    NotificationCenter center;
    int owner = 0, other = 0, sender = 0;
    std::vector<std::string> got;
    auto note = [&](std::string s) { return [&got, s](const Notification&) { got.push_back(s); }; };
    center.addObserver("active", nullptr, note("owner-active"), &owner);
    center.addObserver("background", nullptr, note("owner-background"), &owner);
    center.addObserver("background", &sender, note("owner-background-sender"), &owner);
    center.addObserver("active", nullptr, note("other-active"), &other);

    // Removal narrows by each argument given. This call drops only the registration tied to
    // sender, the next one drops the owner's remaining "background" entry, and the call with the
    // owner alone drops "owner-active". The other owner's entry survives all three.
    center.removeObserver(&owner, "background", &sender);
    center.post("background", &sender);
    EXPECT_EQ(got, (std::vector<std::string>{"owner-background"}));
    center.removeObserver(&owner, "background");
    got.clear();
    center.post("background", &sender);
    center.post("active");
    EXPECT_EQ(got, (std::vector<std::string>{"owner-active", "other-active"}));
    center.removeObserver(&owner);
    got.clear();
    center.post("active");
    EXPECT_EQ(got, (std::vector<std::string>{"other-active"}));
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueueBeforePostReturns) {
    NotificationCenter center;
    auto serial = DispatchQueue::create("org.tovaran.test.observer");
    std::string label;
    center.addObserver("n", nullptr, serial, [&](const Notification&) { label = DispatchQueue::currentLabel(); });
    center.post("n");
    EXPECT_EQ(label, "org.tovaran.test.observer");

    // Main-queue observers, posted from another thread, run on the main thread.
    std::atomic<int> onMain{0};
    // Adds 1 on the main thread and 100 elsewhere, so the sum exposes a wrong thread: two correct
    // calls give 2, one stray call gives 101.
    center.addObserver("m", nullptr, OperationQueue::mainQueue(),
                       [&](const Notification&) { onMain += RunLoop::isMainThread() ? 1 : 100; });
    center.addObserver("m", nullptr, DispatchQueue::main(),
                       [&](const Notification&) { onMain += RunLoop::isMainThread() ? 1 : 100; });
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        center.post("m");
        posted = true;
    });
    // The loop has to run before the join: the poster can't return from post() until the main
    // thread has served both observers.
    ASSERT_TRUE(runMainUntil([&] { return posted.load(); }));
    poster.join();
    EXPECT_EQ(onMain.load(), 2);
    center.post("m");  // from the main thread: inline
    EXPECT_EQ(onMain.load(), 4);
}

TEST(NotificationCenter, ConcurrentPostsAndRegistrations) {
    auto center = NotificationCenter::defaultCenter();
    EXPECT_EQ(center, NotificationCenter::defaultCenter());
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    auto keep = center->addObserver("tick", nullptr, [&](const Notification&) { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) center->post("tick");
        });
    threads.emplace_back([&] {
        while (!stop) {
            auto token = center->addObserver("tick", nullptr, [](const Notification&) {});
            center->removeObserver(token);
        }
    });
    // The first three threads are the posters. The registering thread is stopped only after they
    // finish, so the observer list keeps changing while they post; 3 threads times 300 posts gives
    // 900 calls.
    for (int t = 0; t < 3; ++t) threads[t].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(calls.load(), 900);
    // The default center outlives this test, and the closure refers to the local counter, so the
    // observer must go before the test returns.
    center->removeObserver(keep);
    center->post("tick");
    EXPECT_EQ(calls.load(), 900);
}

/*
 * Checks a keychain that keeps items for a device and answers each call with a status number.
 * Service, account and access group together tell items apart, and a query that leaves one of them
 * out matches whatever its value. The fixture opens one keychain on a fresh folder; others opened
 * on that folder, from new objects, threads or processes, must work on the same items. One test
 * therefore lets several of them add the same item at once, and another replaces the clock to
 * check the dates.
 */
#include "platform/device/Keychain.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/device/Device.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TestSupport.h"

using platform::Data;
using platform::Device;
using platform::Keychain;
using platform::KeychainChanges;
using platform::KeychainItem;
using platform::KeychainQuery;
using platform::OSStatus;
using platform::Value;
namespace Status = platform::KeychainStatus;

namespace {

// The label is copied from i.service because the parameter has already been moved from by then.
// The access group is left at its default.
KeychainItem item(std::string service, std::string account, std::string secret) {
    KeychainItem i;
    i.service = std::move(service);
    i.account = std::move(account);
    i.label = i.service;
    i.data = platform::dataFromString(secret);
    return i;
}

class KeychainTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use keychain without
    // checking the device again.
    void SetUp() override {
        device = Device::create(folder());
        ASSERT_TRUE(device);
        keychain = Keychain::forDevice(device);
    }
    // The clock is set through a static call, so a manual one left in place would go on into the
    // next test.
    void TearDown() override { platform::Clock::setCurrent(nullptr); }
    std::string folder() const { return (tmp.path() / "device").string(); }
    // Declared first and so destroyed last, after the device and keychain that work in it.
    testsupport::TempDir tmp;
    std::shared_ptr<Device> device;
    std::shared_ptr<Keychain> keychain;
};

TEST_F(KeychainTest, EachCallAnswersThePlatformStatus) {
    // Pins the numbers themselves. The steps below compare by name and would not notice a changed
    // value.
    EXPECT_EQ(Status::Success, 0);
    EXPECT_EQ(Status::Param, -50);
    EXPECT_EQ(Status::DuplicateItem, -25299);
    EXPECT_EQ(Status::ItemNotFound, -25300);

    // Names no access group, so it matches the item in the default group as well as the one in
    // group.other.
    const auto udid = KeychainQuery::forItem("kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID");
    KeychainItem withNull = item("s", "a", "x");
    // A null value can't be stored, so adding this item is refused. In a change the same null asks
    // for the attribute to be removed.
    withNull.attributes["bad"] = Value();
    KeychainItem otherGroup = item("kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID", "y");
    otherGroup.accessGroup = "group.other";
    KeychainQuery asksNothing = udid;
    asksNothing.returnData = asksNothing.returnAttributes = false;
    KeychainChanges toUDIDAccount;
    // Moves the item of account other onto the service, account and empty group that the first
    // item already has, which makes the update a duplicate.
    toUDIDAccount.account = "kFNSDKKeyChainUDID";
    toUDIDAccount.accessGroup = "";
    KeychainChanges nullAttribute;
    nullAttribute.attributes["gone"] = Value();  // removing an attribute is allowed

    // Steps on one keychain, in order.
    const struct {
        const char* step;
        std::function<OSStatus()> call;
        OSStatus expected;
    } steps[] = {
        {"copy from an empty keychain", [&] { return keychain->copyMatching(udid); }, Status::ItemNotFound},
        {"update in an empty keychain", [&] { return keychain->update(udid, {}); }, Status::ItemNotFound},
        {"delete from an empty keychain", [&] { return keychain->remove(udid); }, Status::ItemNotFound},
        {"add", [&] { return keychain->add(item("kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID", "1")); },
         Status::Success},
        {"add the same again",
         [&] { return keychain->add(item("kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID", "2")); },
         Status::DuplicateItem},
        {"add in another access group", [&] { return keychain->add(otherGroup); }, Status::Success},
        {"add another account", [&] { return keychain->add(item("kFNSDKKeyChainAuthService", "other", "3")); },
         Status::Success},
        {"add an attribute that can't be stored", [&] { return keychain->add(withNull); }, Status::Param},
        {"copy asking for nothing", [&] { return keychain->copyMatching(asksNothing); }, Status::Param},
        {"copy", [&] { return keychain->copyMatching(udid); }, Status::Success},
        {"update", [&] { return keychain->update(udid, {.data = Data{7}}); }, Status::Success},
        {"update removing an attribute", [&] { return keychain->update(udid, nullAttribute); }, Status::Success},
        {"update into a duplicate",
         [&] { return keychain->update(KeychainQuery::forAccount("other"), toUDIDAccount); }, Status::DuplicateItem},
        {"delete", [&] { return keychain->remove(KeychainQuery::forAccount("other")); }, Status::Success},
        {"delete again", [&] { return keychain->remove(KeychainQuery::forAccount("other")); }, Status::ItemNotFound},
        {"delete both groups", [&] { return keychain->remove(udid); }, Status::Success},
        {"copy after delete", [&] { return keychain->copyMatching(udid); }, Status::ItemNotFound},
    };
    // The table only holds the calls; they run here, one after another. The order matters because
    // a step relies on what earlier ones left: the second add is a duplicate only after the first,
    // and the last copy finds nothing only after the delete.
    for (const auto& s : steps) EXPECT_EQ(s.call(), s.expected) << s.step;
}

TEST_F(KeychainTest, CopyReturnsWhatTheQueryAsksFor) {
    // A clock that moves only when told to makes the creation and modification dates exact.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date{1000});
    platform::Clock::setCurrent(clock);
    KeychainItem first = item("PGStatKeyChain", "PGStatKeyChain", "archive");
    first.accessible = platform::KeychainAccessibility::AfterFirstUnlock;
    first.attributes["generic"] = Value(Data{1, 2, 3});
    ASSERT_EQ(keychain->add(first), Status::Success);
    ASSERT_EQ(keychain->add(item("PGStatKeyChain", "second", "two")), Status::Success);
    // Shares the account but not the service, so a query by account has to reach across services.
    ASSERT_EQ(keychain->add(item("elsewhere", "PGStatKeyChain", "three")), Status::Success);

    std::optional<KeychainItem> found;
    ASSERT_EQ(keychain->copyMatching(KeychainQuery::forService("PGStatKeyChain"), &found), Status::Success);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->account, "PGStatKeyChain");  // the first added
    EXPECT_EQ(found->data, platform::dataFromString("archive"));
    EXPECT_EQ(found->label, "PGStatKeyChain");
    EXPECT_EQ(found->accessible, platform::KeychainAccessibility::AfterFirstUnlock);
    EXPECT_EQ(found->attributes.at("generic"), Value(Data{1, 2, 3}));
    EXPECT_EQ(found->creationDate, platform::Date{1000});
    EXPECT_EQ(found->modificationDate, platform::Date{1000});

    auto dataOnly = KeychainQuery::forItem("PGStatKeyChain", "second");
    dataOnly.returnAttributes = false;
    ASSERT_EQ(keychain->copyMatching(dataOnly, &found), Status::Success);
    EXPECT_EQ(found->data, platform::dataFromString("two"));
    // found still held a full item from the copy before, so the empty service shows that the
    // result was replaced and not filled in on top.
    EXPECT_TRUE(found->service.empty());
    auto attributesOnly = dataOnly;
    attributesOnly.returnData = false;
    attributesOnly.returnAttributes = true;
    ASSERT_EQ(keychain->copyMatching(attributesOnly, &found), Status::Success);
    EXPECT_FALSE(found->data);
    EXPECT_EQ(found->account, "second");

    std::vector<KeychainItem> all;
    ASSERT_EQ(keychain->copyAllMatching(KeychainQuery::forAccount("PGStatKeyChain"), &all), Status::Success);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].service, "PGStatKeyChain");
    EXPECT_EQ(all[1].service, "elsewhere");
    // A query with no conditions matches everything. The list already held two items, so a size of
    // 3 and not 5 shows that it was replaced.
    ASSERT_EQ(keychain->copyAllMatching(KeychainQuery{}, &all), Status::Success);
    EXPECT_EQ(all.size(), 3u);

    // An update changes what it is given and the modification date only.
    clock->advance(60);
    KeychainChanges changes;
    changes.data = platform::dataFromString("new");
    // The null removes generic while kind is added, which leaves a dictionary with kind alone. The
    // label is not named in the changes and stays.
    changes.attributes["generic"] = Value();
    changes.attributes["kind"] = Value("udid");
    ASSERT_EQ(keychain->update(KeychainQuery::forItem("PGStatKeyChain", "PGStatKeyChain"), changes), Status::Success);
    ASSERT_EQ(keychain->copyMatching(KeychainQuery::forItem("PGStatKeyChain", "PGStatKeyChain"), &found),
              Status::Success);
    EXPECT_EQ(found->data, platform::dataFromString("new"));
    EXPECT_EQ(found->label, "PGStatKeyChain");
    EXPECT_EQ(found->attributes, (Value::Dictionary{{"kind", Value("udid")}}));
    EXPECT_EQ(found->creationDate, platform::Date{1000});
    EXPECT_EQ(found->modificationDate, platform::Date{1060});
}

TEST_F(KeychainTest, ItemsOutliveTheKeychainObjectAndAreSharedOnTheDevice) {
    ASSERT_EQ(keychain->add(item("auth", "udid", "secret")), Status::Success);
    keychain.reset();

    std::optional<KeychainItem> found;
    // Both the keychain and the device are new objects here, so the item can only come from what
    // was stored in the folder.
    auto again = Keychain::forDevice(Device::create(folder()));
    ASSERT_EQ(again->copyMatching(KeychainQuery::forItem("auth", "udid"), &found), Status::Success);
    EXPECT_EQ(found->data, platform::dataFromString("secret"));

    // Another process on the device sees it and its change is seen here.
    const std::string deviceFolder = folder();
    // The child opens its own device and keychain. Its exit code tells which step failed: 1 for
    // not seeing the item, 2 for not being able to update it.
    pid_t child = testsupport::forkChild([&] {
        auto other = Keychain::forDevice(Device::create(deviceFolder));
        if (other->copyMatching(KeychainQuery::forItem("auth", "udid")) != Status::Success) return 1;
        return other->update(KeychainQuery::forItem("auth", "udid"), {.data = Data{42}}) == Status::Success ? 0 : 2;
    });
    ASSERT_EQ(testsupport::waitChild(child), 0);
    // The object was opened and had read the item before the child changed it, so an answer from
    // memory would still give the old secret.
    ASSERT_EQ(again->copyMatching(KeychainQuery::forItem("auth", "udid"), &found), Status::Success);
    EXPECT_EQ(found->data, Data{42});

    // A keychain on another device doesn't have it.
    auto elsewhere = Keychain::forDevice(Device::create((tmp.path() / "other").string()));
    EXPECT_EQ(elsewhere->copyMatching(KeychainQuery::forItem("auth", "udid")), Status::ItemNotFound);
}

TEST_F(KeychainTest, AnUnreadableKeychainFileIsReportedAndReplacedByTheNextChange) {
    ASSERT_TRUE(platform::writeFileAtomically(device->keychainPath(), platform::dataFromString("not a property list")));
    // A file that can't be parsed is not taken for an empty keychain, which would answer
    // ItemNotFound. Adding doesn't fail on it, and afterwards the file reads normally again.
    EXPECT_EQ(keychain->copyMatching(KeychainQuery::forService("auth")), Status::Decode);
    EXPECT_EQ(keychain->add(item("auth", "udid", "secret")), Status::Success);
    EXPECT_EQ(keychain->copyMatching(KeychainQuery::forService("auth")), Status::Success);
}

TEST_F(KeychainTest, ConcurrentAddsOfOneItemLetExactlyOneThrough) {
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    const std::string deviceFolder = folder();
    const KeychainItem udid = item("kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID", "id");

    testsupport::StartGate gate;
    std::vector<pid_t> children;
    // The children are forked before any of the threads below start. A forked child has only the
    // thread that called fork, and a lock held by another thread at that moment would stay locked
    // in it.
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(testsupport::forkChild([&] {
            gate.wait();
            const OSStatus status = Keychain::forDevice(Device::create(deviceFolder))->add(udid);
            // Any status other than the two expected becomes 2, which is counted as neither, so
            // the totals at the end would fall short.
            return status == Status::Success ? 0 : status == Status::DuplicateItem ? 1 : 2;
        }));
        ASSERT_GT(children.back(), 0);
    }
    // The extra place is for the test's own thread, which opens the gate for the children as soon
    // as the threads are let go.
    std::latch start(kThreads + 1);
    std::vector<OSStatus> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Opened before the wait, so that the threads compete in add and not in the opening.
            auto own = Keychain::forDevice(Device::create(deviceFolder));
            start.arrive_and_wait();
            // Each thread writes only its own element, so the vector needs no lock, and it is read
            // after the joins.
            statuses[size_t(t)] = own->add(udid);
        });
    start.arrive_and_wait();
    gate.open();
    for (auto& thread : threads) thread.join();

    int successes = 0, duplicates = 0;
    for (OSStatus status : statuses) {
        successes += status == Status::Success;
        duplicates += status == Status::DuplicateItem;
    }
    for (pid_t child : children) {
        const int code = testsupport::waitChild(child);
        successes += code == 0;
        duplicates += code == 1;
    }
    EXPECT_EQ(successes, 1);
    // Of 3 + 4 = 7 attempts one succeeds, so 6 must be told that the item is a duplicate.
    EXPECT_EQ(duplicates, kProcesses + kThreads - 1);
    std::vector<KeychainItem> all;
    // Counts the stored items as well, since the statuses alone would not show a second copy in
    // the file.
    ASSERT_EQ(keychain->copyAllMatching(KeychainQuery{}, &all), Status::Success);
    EXPECT_EQ(all.size(), 1u);
}

}  // namespace

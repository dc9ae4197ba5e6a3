// The SDK's keychain utility (its rules for missing arguments, absent,
// damaged and unchanged items) and the device unique identifier it keeps.
#include "FinchSDK/FNSDKKeychainUtils.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FinchSDK/FNSDKHelpers.h"
#include "FinchSDK/FNSDKSlotUDID.h"
#include "FinchSDK/internal/FNSDKSlotItem.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/device/Device.h"
#include "platform/device/Keychain.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/UserDefaults.h"
#include "tests/support/AppOnDevice.h"

using namespace finch;

namespace {

using platform::Keychain;
using platform::KeychainItem;
using platform::KeychainQuery;
using platform::Value;
using OptionalText = std::optional<std::string>;

// The store table empties this whole service before each row, so an item a test needs to keep must
// not be put under it there.
constexpr const char* kService = "com.tovaran.finch.tests";
constexpr const char* kUser = "seller";
const platform::Date kKeychainNow{800000000.5};

// What the keychain holds for the user and service, read directly.
std::vector<KeychainItem> itemsFor(const std::string& user, const std::string& service) {
    std::vector<KeychainItem> items;
    // The returned status is dropped, so callers judge by the vector alone, and they assert its
    // size before indexing into it.
    Keychain::forDevice()->copyAllMatching(KeychainQuery::forItem(service, user), &items);
    return items;
}

// An item as another writer leaves it: no label unless given, and the secret
// as given (none at all for a damaged one).
void putItem(const std::string& user, const std::string& service, std::optional<platform::Data> secret,
             const std::string& label = "") {
    // The item goes straight to the keychain, past the utility under test, so a test can set up
    // states that storeUsername would not leave behind. A failed ASSERT here returns from this
    // helper only; the calling test carries on.
    KeychainItem item;
    item.service = service;
    item.account = user;
    item.label = label;
    item.data = std::move(secret);
    ASSERT_EQ(Keychain::forDevice()->add(item), platform::KeychainStatus::Success);
}

// An error that an operation must clear or replace.
platform::Error stale() { return platform::Error("stale", 77, {{"x", Value(1)}}); }

// The userInfo check works together with stale(), which carries one entry: an operation that
// changed only the domain and code of the old error would fail here.
void expectKeychainError(const platform::Error& error, int64_t code) {
    EXPECT_EQ(error.domain, kFNSDKKeychainUtilsErrorDomain);
    EXPECT_EQ(error.code, code);
    EXPECT_TRUE(error.userInfo.empty());
}

// Puts a manual clock under the keychain, so an item's modification date tells whether it was
// written. Time moves only when a test calls advance. TearDown uninstalls the clock while the
// fixture still owns it.
class FNSDKKeychainUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setCurrent(clock); }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kKeychainNow);
    testsupport::AppOnDevice app{"com.tovaran.seller", {"fn3920175846"}};
};

// Runs each combination of missing arguments against one stored item, then reads the keychain
// directly to see that the item is still there with its secret.
TEST_F(FNSDKKeychainUtilsTest, AMissingArgumentIsError2000AndTouchesNothing) {
    putItem(kUser, kService, platform::dataFromString("kept"));
    struct Case {
        const char* name;
        OptionalText user, password, service;
    };
    const Case cases[] = {
        {"no user name", std::nullopt, "p", kService},
        {"no password", kUser, std::nullopt, kService},
        {"no service", kUser, "p", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Error error = stale();
        EXPECT_FALSE(FNSDKKeychainUtils::storeUsername(c.user, c.password, c.service, true, &error));
        expectKeychainError(error, -2000);
        // The lookup and the deletion take no password.
        const bool lookupArgumentsMissing = !c.user || !c.service;
        // The error is made stale again before each call, so a code left by the previous call
        // cannot satisfy the next check.
        error = stale();
        EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(c.user, c.service, &error),
                  lookupArgumentsMissing ? OptionalText() : OptionalText("kept"));
        // Deletion is tried only when an argument is missing. In the "no password" row it would
        // have valid arguments and would remove the item that the final checks need.
        if (lookupArgumentsMissing) {
            expectKeychainError(error, -2000);
            error = stale();
            EXPECT_FALSE(FNSDKKeychainUtils::deleteItemForUsername(c.user, c.service, &error));
            expectKeychainError(error, -2000);
        }
        // Without an error out-parameter the answers are the same.
        EXPECT_FALSE(FNSDKKeychainUtils::storeUsername(c.user, c.password, c.service, true));
    }
    auto items = itemsFor(kUser, kService);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, platform::dataFromString("kept"));
    EXPECT_EQ(items[0].modificationDate, kKeychainNow);
}

// The two neighbours each share one half of the key, one the service and the other the user, so a
// lookup matching on only one of them would return "theirs" or "other". Absence must also clear
// the stale error, not just leave the result empty.
TEST_F(FNSDKKeychainUtilsTest, AnAbsentItemIsNoneWithoutError) {
    putItem("someone else", kService, platform::dataFromString("theirs"));
    putItem(kUser, "another service", platform::dataFromString("other"));
    platform::Error error = stale();
    EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(kUser, kService, &error), std::nullopt);
    EXPECT_TRUE(error.domain.empty()) << error.description();
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(kUser, kService), std::nullopt);
}

// storeUsername over each state the item can be in, then what a lookup and
// the keychain itself hold.
TEST_F(FNSDKKeychainUtilsTest, StoreKeepsAddsUpdatesOrReplacesTheItem) {
    // The byte 0xff cannot occur in UTF-8, so this secret is present but cannot be read as text.
    const platform::Data notUTF8{0xff, 0xfe, 0x00, 0x80};
    // One row gives the state before the call, the arguments and the state expected afterwards.
    // The labels tell an update from a replacement: an update keeps the empty label of another
    // writer's item, while a newly added item gets the service as its label.
    struct Case {
        const char* name;
        bool itemBefore;
        std::optional<platform::Data> secretBefore;  // with itemBefore: none is a damaged item
        std::string labelBefore;                     // empty: another writer's item
        const char* password;
        bool updateExisting;
        std::string expected;  // the password kept afterwards
        bool touched;          // whether the item was written
        std::string label;     // of the item afterwards
    };
    // updateExisting matters only when a readable, different password is already there. The two
    // unreadable rows pass false and still expect "fresh", and the row with "old" and false keeps
    // "old" yet still counts as success.
    const Case cases[] = {
        {"no item: one is added", false, std::nullopt, "", "s3cret", false, "s3cret", true, kService},
        {"the same password: left alone", true, platform::dataFromString("s3cret"), kService, "s3cret", true, "s3cret",
         false, kService},
        {"another password, no update asked", true, platform::dataFromString("old"), kService, "new", false, "old",
         false, kService},
        {"another password, updated", true, platform::dataFromString("old"), kService, "new", true, "new", true,
         kService},
        {"another writer's item (no label), updated", true, platform::dataFromString("old"), "", "new", true, "new",
         true, ""},
        {"an empty password is a password", true, platform::dataFromString("old"), kService, "", true, "", true,
         kService},
        {"no secret: replaced", true, std::nullopt, "", "fresh", false, "fresh", true, kService},
        {"bytes that are no text: replaced", true, notUTF8, "", "fresh", false, "fresh", true, kService},
        {"text of any script", false, std::nullopt, "", "密码 ✓", false, "密码 ✓", true, kService},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so that putItem can add its item and the rows that
        // need no item start without one.
        Keychain::forDevice()->remove(KeychainQuery::forService(kService));
        if (c.itemBefore) putItem(kUser, kService, c.secretBefore, c.labelBefore);
        // Moves time on after the item is put, so a write by storeUsername gets a later date. In
        // the second row the item is put at 800000060.5 and the call runs at 800000120.5; since
        // the item is left alone its date stays behind and touched is false.
        clock->advance(60);

        platform::Error error = stale();
        EXPECT_TRUE(FNSDKKeychainUtils::storeUsername(kUser, c.password, kService, c.updateExisting, &error));
        EXPECT_TRUE(error.domain.empty()) << error.description();

        auto items = itemsFor(kUser, kService);
        // Exactly one item must remain, so replacing a damaged item may not leave the old one
        // beside the new.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].data, platform::dataFromString(c.expected));
        EXPECT_EQ(items[0].modificationDate == platform::Date::now(), c.touched);
        EXPECT_EQ(items[0].label, c.label);
        EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(kUser, kService, &error), c.expected);
        EXPECT_TRUE(error.domain.empty()) << error.description();
    }
}

// An item that is there without a readable password is error -1999 for a
// lookup; storing over it deletes it and adds a sound one.
TEST_F(FNSDKKeychainUtilsTest, ADamagedItemIsError1999) {
    // Both ways of being unreadable must give the same code: no secret at all, and a two-byte
    // UTF-8 lead, 0xc3, followed by 0x28, which is not a continuation byte.
    const std::pair<const char*, std::optional<platform::Data>> damaged[] = {
        {"no secret", std::nullopt},
        {"not UTF-8", platform::Data{0xc3, 0x28}},
    };
    for (const auto& [name, secret] : damaged) {
        SCOPED_TRACE(name);
        Keychain::forDevice()->remove(KeychainQuery::forService(kService));
        putItem(kUser, kService, secret);
        platform::Error error;
        EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(kUser, kService, &error), std::nullopt);
        expectKeychainError(error, -1999);
        EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(kUser, kService), std::nullopt);
    }
}

// Two users share the service, so a deletion that matched on the service alone would also take the
// password of "other".
TEST_F(FNSDKKeychainUtilsTest, DeleteRemovesTheOneItem) {
    ASSERT_TRUE(FNSDKKeychainUtils::storeUsername(kUser, "p", kService, false));
    ASSERT_TRUE(FNSDKKeychainUtils::storeUsername("other", "q", kService, false));
    platform::Error error = stale();
    EXPECT_TRUE(FNSDKKeychainUtils::deleteItemForUsername(kUser, kService, &error));
    EXPECT_TRUE(error.domain.empty()) << error.description();
    EXPECT_TRUE(itemsFor(kUser, kService).empty());
    EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername("other", kService), "q");

    // Deleting an absent item is a failure with the keychain's own status, unlike a lookup, which
    // treats absence as an ordinary empty answer. The first deletion left the error empty, so this
    // one must have set it.
    EXPECT_FALSE(FNSDKKeychainUtils::deleteItemForUsername(kUser, kService, &error));
    expectKeychainError(error, platform::KeychainStatus::ItemNotFound);
}

// A keychain that cannot be read: every operation reports its status.
TEST_F(FNSDKKeychainUtilsTest, KeychainFailuresComeBackWithTheirStatus) {
    // Overwrites the device's keychain file with bytes that do not parse, so the failure comes
    // from below the utility and its status must pass through unchanged, under the utility's error
    // domain.
    ASSERT_TRUE(platform::writeFileAtomically(app.device()->keychainPath(), platform::dataFromString("not a plist")));
    platform::Error error;
    EXPECT_EQ(FNSDKKeychainUtils::getPasswordForUsername(kUser, kService, &error), std::nullopt);
    expectKeychainError(error, platform::KeychainStatus::Decode);
    // Resets the error so that the Decode status left by the lookup cannot pass for the one
    // storeUsername must report.
    error = platform::Error();
    EXPECT_FALSE(FNSDKKeychainUtils::storeUsername(kUser, "p", kService, true, &error));
    expectKeychainError(error, platform::KeychainStatus::Decode);
}

// ---------------------------------------------------------------------------
// The device unique identifier
// ---------------------------------------------------------------------------

const std::string kSlotA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Differs from kSlotA, so the identifier returned shows whether it came from the keychain or from
// the slots.
const std::string kKept = "0123456789abcdef0123456789abcdef01234567";

std::vector<std::string> slotNames() {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the name, which makes this a prefix
    // test.
    for (const auto& name : platform::Pasteboard::pasteboardNames())
        if (name.rfind(kFNSDKSlotUDIDSlotPrefix, 0) == 0) out.push_back(name);
    return out;
}

// Gives nothing when there are several items as well as when there is none, so a present result
// also means the identifier is stored exactly once.
std::optional<KeychainItem> identifierItem() {
    auto items = itemsFor(kFNSDKKeyChainUDID, kFNSDKKeyChainAuthService);
    if (items.size() != 1) return std::nullopt;
    return items[0];
}

class FinchsdkOpenUniqueIdentifierTest : public FNSDKKeychainUtilsTest {
protected:
    // Each case is a first start of a process.
    void SetUp() override {
        // The base fixture installs the clock first, and TearDown undoes the two steps in reverse
        // order.
        FNSDKKeychainUtilsTest::SetUp();
        newProcess();
    }
    void TearDown() override {
        newProcess();
        FNSDKKeychainUtilsTest::TearDown();
    }
    // Drops the identifier and slot answers held in memory and resets the standard defaults.
    // Keychain items stay, which is how a test can see what the next start reads back.
    static void newProcess() {
        forgetOpenUniqueIdentifier();
        forgetCachedSlotUDID();
        platform::UserDefaults::resetStandardUserDefaults();
    }
    std::string identifier() { return finchsdk_openUniqueIdentifier(*app.device()); }
};

TEST_F(FinchsdkOpenUniqueIdentifierTest, TheKeychainComesFirstThenTheSharedIdentifier) {
    struct Case {
        const char* name;
        // The outer optional says whether there is an item, the inner whether it has a secret. A
        // plain std::nullopt leaves the outer one empty, so the row for an item without a secret
        // uses std::in_place to build an outer value holding an empty inner one.
        std::optional<std::optional<platform::Data>> itemBefore;  // none: no item; none inside: no secret
        bool slotsConsulted;
        bool itemRewritten;
    };
    const Case cases[] = {
        {"the keychain holds it", platform::dataFromString(kKept), false, false},
        {"no item", std::nullopt, true, true},
        {"an item without a secret", std::optional<std::optional<platform::Data>>(std::in_place), true, true},
        {"an empty identifier", platform::dataFromString(""), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The query names no service or user, unlike the narrower removals above, because the
        // identifier lives under the SDK's own service.
        Keychain::forDevice()->remove(KeychainQuery());
        for (const auto& name : slotNames()) platform::Pasteboard::removePasteboardWithName(name);
        // A row that consults the slots leaves this key behind, and the next row checks whether
        // the key is there, so it must start absent.
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey(kFNSDKSlotUDIDKey);
        // Another app published A on two slots.
        for (int n : {0, 1}) {
            auto board = platform::Pasteboard::pasteboardWithName(kFNSDKSlotUDIDSlotPrefix + std::to_string(n), true);
            board->setData(*slotItemDataForDictionary({{kFNSDKSlotUDIDKey, Value(kSlotA)}}),
                           kFNSDKSlotUDIDPasteboardType);
        }
        if (c.itemBefore) putItem(kFNSDKKeyChainUDID, kFNSDKKeyChainAuthService, *c.itemBefore);
        // Must follow the seeding and come before the first call. Otherwise the identifier
        // remembered from the previous row would be returned: the second row would still answer
        // kKept instead of kSlotA.
        newProcess();
        clock->advance(60);

        const std::string udid = identifier();
        EXPECT_EQ(udid, c.slotsConsulted ? kSlotA : kKept);
        // The defaults entry is a trace of the slot path: it appears only when the keychain gave
        // no usable identifier.
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->objectForKey(kFNSDKSlotUDIDKey).has_value(),
                  c.slotsConsulted);
        // Two slots were seeded, so three means the app added its own and two means the slots were
        // left alone.
        EXPECT_EQ(slotNames().size(), c.slotsConsulted ? 3u : 2u) << "the app publishes its copy when it asks";

        auto item = identifierItem();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->data, platform::dataFromString(udid));
        // The item was put 60 seconds before the call, so its date equals the present only if the
        // identifier was written back to the keychain.
        EXPECT_EQ(item->modificationDate == platform::Date::now(), c.itemRewritten);
        EXPECT_EQ(identifier(), udid);
    }
}

// Starts with no identifier seeded anywhere, so the first call has to produce one and store it.
// The keychain is then changed, emptied and refilled to show when it is read again.
TEST_F(FinchsdkOpenUniqueIdentifierTest, WorkedOutOncePerProcess) {
    const std::string first = identifier();
    EXPECT_EQ(first.size(), 40u);
    auto item = identifierItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, platform::dataFromString(first));
    EXPECT_EQ(item->label, kFNSDKKeyChainAuthService);

    // Later changes to the keychain do not reach this process.
    ASSERT_TRUE(FNSDKKeychainUtils::storeUsername(kFNSDKKeyChainUDID, kKept, kFNSDKKeyChainAuthService, true));
    // The keychain now holds kKept, so getting the first value back shows that the answer comes
    // from memory.
    EXPECT_EQ(identifier(), first);
    ASSERT_TRUE(FNSDKKeychainUtils::deleteItemForUsername(kFNSDKKeyChainUDID, kFNSDKKeyChainAuthService));
    EXPECT_EQ(identifier(), first);
    EXPECT_FALSE(identifierItem()) << "and it is not written again";

    // The next process reads the keychain again.
    ASSERT_TRUE(FNSDKKeychainUtils::storeUsername(kFNSDKKeyChainUDID, kKept, kFNSDKKeyChainAuthService, true));
    // Forgetting the remembered answer is what makes the call below read the keychain, where the
    // store above has just put kKept.
    newProcess();
    EXPECT_EQ(identifier(), kKept);
}

TEST_F(FinchsdkOpenUniqueIdentifierTest, ConcurrentFirstCallersShareOneAnswer) {
    constexpr int kThreads = 8;
    // The latch counts all eight threads and releases them together, so that the first calls
    // overlap instead of running one after another.
    std::latch start(kThreads);
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them. The loop index is captured by value because it changes while the
    // threads run.
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = identifier();
        });
    // All threads are joined before any answer is read, so the comparisons need no lock.
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
    auto item = identifierItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, platform::dataFromString(answers[0]));
    // A single slot shows that the app published its copy once, not once for each caller.
    EXPECT_EQ(slotNames().size(), 1u);
}

}  // namespace

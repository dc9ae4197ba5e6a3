/*
 * Exercises a wrapper that keeps one archived object per service name in the keychain. What a save
 * did is checked by two routes: the wrapper's own load, and a direct keychain query that shows the
 * stored items themselves. Each test gets a new device in a temporary directory, and the keychain
 * queried directly belongs to that same device. The tests cover replacement, deletion, bytes that
 * are no archive and an object that cannot be archived.
 */
#include "pigeon/stat/PGStatKeyChain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pigeon/AppSettingItem.h"
#include "platform/core/KeyedArchive.h"
#include "platform/device/Device.h"
#include "platform/device/Keychain.h"
#include "tests/support/TestSupport.h"

using pigeon::AppSettingItem;
using pigeon::PGStatKeyChain;
using platform::Data;
using platform::Keychain;
using platform::KeychainItem;
using platform::KeychainQuery;
using platform::Object;
using platform::Value;

namespace {

// Archivable in form, but never registered: it cannot go into an archive.
class Unregistered : public platform::Coding {
public:
    void encodeWithCoder(platform::KeyedArchiver&) const override {}
};

class PGStatKeyChainTest : public ::testing::Test {
protected:
    // The wrapper's calls take no device, so the device has to be current before the first save.
    void SetUp() override {
        device = platform::Device::create((tmp.path() / "device").string());
        ASSERT_TRUE(device);
        platform::Device::setCurrent(device);
        keychain = Keychain::forDevice(device);
    }
    void TearDown() override { platform::Device::setCurrent(nullptr); }

    // The items kept for a service, read past the store.
    std::vector<KeychainItem> itemsOf(const std::string& service) const {
        std::vector<KeychainItem> items;
        keychain->copyAllMatching(KeychainQuery::forService(service), &items);
        return items;
    }

    // Members are destroyed in reverse order, so the keychain and the device go before the
    // directory that holds the device's files.
    testsupport::TempDir tmp;
    std::shared_ptr<platform::Device> device;
    std::shared_ptr<Keychain> keychain;
};

}  // namespace

TEST_F(PGStatKeyChainTest, KeepsOneArchivedObjectPerService) {
    const Value settings = Value::dictionary({{"udid", Value("3f2a")}, {"n", Value(7)}});
    auto record = std::make_shared<AppSettingItem>();
    record->appID = "wx1";
    record->flag = 3;

    PGStatKeyChain::save("settings", settings);
    PGStatKeyChain::save("record", record);

    const auto kept = itemsOf("settings");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].account, "settings");
    EXPECT_EQ(kept[0].accessible, platform::KeychainAccessibility::AfterFirstUnlock);
    ASSERT_TRUE(kept[0].data);
    EXPECT_EQ(platform::KeyedUnarchiver::unarchivedValue(*kept[0].data), settings);

    EXPECT_EQ(PGStatKeyChain::load("settings"), Object(settings));
    auto loaded = PGStatKeyChain::load("record").as<AppSettingItem>();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->appID, "wx1");
    EXPECT_EQ(loaded->flag, 3u);

    const KeychainItem query = PGStatKeyChain::getKeychainQuery("settings");
    EXPECT_EQ(query.service, "settings");
    EXPECT_EQ(query.account, "settings");
    EXPECT_EQ(query.accessible, platform::KeychainAccessibility::AfterFirstUnlock);
    // The query only identifies the item; whoever adds an item from it fills in the data.
    EXPECT_FALSE(query.data);
}

TEST_F(PGStatKeyChainTest, SavingAgainReplacesTheItem) {
    PGStatKeyChain::save("udid", Value("first"));
    PGStatKeyChain::save("udid", Value("second"));
    EXPECT_EQ(itemsOf("udid").size(), 1u);
    EXPECT_EQ(PGStatKeyChain::load("udid"), Object(Value("second")));
}

TEST_F(PGStatKeyChainTest, MissingDeletedAndUnreadableItemsLoadAsNil) {
    EXPECT_TRUE(PGStatKeyChain::load("never").isNil());
    PGStatKeyChain::delete_("never");  // nothing to delete: nothing happens

    PGStatKeyChain::save("gone", Value("x"));
    PGStatKeyChain::save("kept", Value("y"));
    PGStatKeyChain::delete_("gone");
    EXPECT_TRUE(PGStatKeyChain::load("gone").isNil());
    EXPECT_TRUE(itemsOf("gone").empty());
    EXPECT_EQ(PGStatKeyChain::load("kept"), Object(Value("y")));

    // Another app left bytes that are no archive under the service.
    KeychainItem foreign = PGStatKeyChain::getKeychainQuery("foreign");
    // Service and account already match what load looks for, so the nil below comes from the bytes
    // failing to unarchive and not from a missing item.
    foreign.data = platform::dataFromString("not an archive");
    ASSERT_EQ(keychain->add(foreign), platform::KeychainStatus::Success);
    EXPECT_TRUE(PGStatKeyChain::load("foreign").isNil());

    // A saved nil reads back as nil.
    PGStatKeyChain::save("nil", Object());
    EXPECT_TRUE(PGStatKeyChain::load("nil").isNil());
}

TEST_F(PGStatKeyChainTest, AnObjectThatCannotBeArchivedLeavesNoItem) {
    PGStatKeyChain::save("udid", Value("old"));
    // The failed save takes the earlier object with it: neither "old" nor a new item is left, so a
    // caller cannot count on the previous value surviving.
    PGStatKeyChain::save("udid", std::make_shared<Unregistered>());
    EXPECT_TRUE(itemsOf("udid").empty());
    EXPECT_TRUE(PGStatKeyChain::load("udid").isNil());
}

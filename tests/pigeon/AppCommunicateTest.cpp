// The transport with the Pigeon app (which pasteboard holds what, by the
// system version; read once), the registration record and the statistics key
// that registration starts the statistics client with.
#include "pigeon/internal/AppCommunicate.h"

#include <gtest/gtest.h>

#include "pigeon/internal/PGApiRegister.h"
#include "pigeon/internal/PigeonApiUtil.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStats.h"
#include "platform/core/Clock.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/pigeon/PigeonTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

using namespace pigeon;

using platform::Data;
using platform::dataFromString;
using platform::Pasteboard;
using platform::Value;
using namespace pigeontest;

namespace {

// The app on a simulated device that the transport tests run against. The tests switch between the
// two pasteboard layouts by changing the device's system version, so setSystemVersion has to come
// before the write or read whose layout is under test.
class AppCommunicateTest : public ::testing::Test {
protected:
    testsupport::AppOnDevice app{"com.tovaran.seller", {kAppId}};

    // Changes the facts in place on the running device, so the next call into the SDK sees the new
    // version without the app being built again.
    void setSystemVersion(const std::string& version) {
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = version; });
    }
};

// Builds a file message the way a sender does: the common fields with the command first, then the
// flat message folded into the property list. Passing nullopt makes a message without bytes, which
// is a different case from one with empty bytes.
std::shared_ptr<AppCommunicateData> message(const std::string& title, std::optional<Data> fileData) {
    auto data = std::make_shared<AppCommunicateData>();
    data->initCommonField(kPGCommandMediaMessage);
    auto flat = PGMediaInternalMessage::message();
    flat->title = title;
    flat->objectType = kPGObjectTypeFile;
    flat->fileData = std::move(fileData);
    data->MakeMediaInternalMessage(flat);
    return data;
}

// The title of a message that was read back, or nullopt when the read gave nothing, the message
// has no property list, or the key is missing. A failed read therefore shows up as a mismatch in
// the comparison and not as a null dereference.
std::optional<std::string> title(const std::shared_ptr<AppCommunicateData>& data) {
    if (!data || !data->propertList()) return std::nullopt;
    auto it = data->propertList()->find("title");
    if (it == data->propertList()->end()) return std::nullopt;
    return *it->second.asString();
}

// Each pass writes, looks at the raw pasteboards, reads through the API, and reads again to see
// that the message is gone. The raw look has to come before the first read, because reading
// empties the pasteboard.
TEST_F(AppCommunicateTest, MessagesLieWhereTheSystemVersionSaysAndAreReadOnce) {
    struct Case {
        const char* version;
        bool newer;
    };
    // 7.0 is the first version with the newer layout and 6.9 lies just below it. The three-part
    // versions 8.4.1 and 6.1.3 show that a longer version string falls on the right side too.
    for (const Case& c : {Case{"7.0", true}, Case{"8.4.1", true}, Case{"6.9", false}, Case{"6.1.3", false}}) {
        SCOPED_TRACE(c.version);
        setSystemVersion(c.version);
        EXPECT_EQ(PigeonApiUtil::isiOS7plus(), c.newer);
        // Text left by some other app, which tells the layouts apart: the newer one replaces it
        // with the message, the older one must leave it alone. It also replaces whatever the
        // previous pass left on the general pasteboard.
        Pasteboard::general()->setString("copied text");

        ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message("one", bytes(70)), std::string(kAppId)));
        auto general = content(Pasteboard::general());
        auto data = content(named("pigeon_data"));
        if (c.newer) {
            // The general pasteboard holds only this app's entry, bytes inside;
            // what it held before is gone.
            ASSERT_TRUE(general);
            // A count of one proves the entry sits alone, keyed by app id.
            ASSERT_EQ(general->count(), 1u);
            EXPECT_EQ((*general)[kAppId]["title"], Value("one"));
            EXPECT_EQ((*general)[kAppId]["fileData"], Value(bytes(70)));
            EXPECT_FALSE(Pasteboard::general()->string());
            EXPECT_FALSE(data);
        } else {
            // Pigeon's named, persistent pasteboards; the general one is untouched.
            EXPECT_FALSE(general);
            EXPECT_EQ(Pasteboard::general()->string(), "copied text");
            ASSERT_TRUE(data);
            EXPECT_EQ((*data)[kAppId]["title"], Value("one"));
            // In the older layout the bytes do not travel inside the property list; they go to a
            // second pasteboard, and the reader has to join the two again.
            EXPECT_TRUE((*data)[kAppId]["fileData"].isNull());
            EXPECT_EQ(contentBytes(named("pigeon_file")), bytes(70));
            EXPECT_TRUE(named("pigeon_data")->persistent());
            EXPECT_TRUE(named("pigeon_file")->persistent());
        }

        // The caller gets the same message from either layout: title, bytes and command all come
        // back, although on older systems they were collected from two places.
        auto read = AppCommunicate::appCommunicateDataForAppID(std::string(kAppId));
        ASSERT_TRUE(read);
        EXPECT_EQ(title(read), "one");
        EXPECT_EQ(read->fileData, bytes(70));
        EXPECT_EQ(read->command(), kPGCommandMediaMessage);

        // Reading emptied what it read.
        EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(std::string(kAppId)));
        // What was read is overwritten with empty bytes on the pasteboard that held it, the
        // general one from 7.0 on and pigeon_data before that.
        EXPECT_EQ(contentBytes(c.newer ? Pasteboard::general() : named("pigeon_data")), Data{});
        if (!c.newer) {
            EXPECT_EQ(contentBytes(named("pigeon_file")), Data{});
        }

        // A message without bytes leaves empty bytes on the file pasteboard.
        if (!c.newer) {
            // Writing without bytes still writes the file pasteboard, so bytes of an earlier
            // message cannot be picked up with this one. On reading, the empty bytes come back as
            // no file data, not as an empty block.
            ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message("two", std::nullopt), std::string(kAppId)));
            EXPECT_EQ(contentBytes(named("pigeon_file")), Data{});
            auto second = AppCommunicate::appCommunicateDataForAppID(std::string(kAppId));
            ASSERT_TRUE(second);
            EXPECT_FALSE(second->fileData);
        }
        // The named pasteboards are persistent, so they are removed before the next version is
        // tried; otherwise its checks could meet what this pass left behind.
        Pasteboard::removePasteboardWithName("pigeon_data");
        Pasteboard::removePasteboardWithName("pigeon_file");
    }
}

TEST_F(AppCommunicateTest, OnOlderSystemsReadingOneAppsMessageKeepsTheOthers) {
    setSystemVersion("6.1");
    // Two ids that differ from the fixture's own, so that both entries are foreign to each other
    // on the shared pasteboard.
    const std::string a = "pgaaaaaaaaaaaaaaaa", b = "pgbbbbbbbbbbbbbbbb";
    ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message("for A", std::nullopt), a));
    ASSERT_TRUE(AppCommunicate::setAppCommunicateData(message("for B", std::nullopt), b));
    auto both = content(named("pigeon_data"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->count(), 2u) << "writing keeps the other app's entry";

    // Reading for A takes A's entry out of the dictionary and writes the rest back, so the count
    // goes from 2 to 1 and B's message can still be read.
    EXPECT_EQ(title(AppCommunicate::appCommunicateDataForAppID(a)), "for A");
    auto left = content(named("pigeon_data"));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->count(), 1u);
    EXPECT_EQ(title(AppCommunicate::appCommunicateDataForAppID(b)), "for B");
    // Once the last entry is taken, the pasteboard holds empty bytes and not an empty dictionary.
    EXPECT_EQ(contentBytes(named("pigeon_data")), Data{});
}

// The reader must give no message, without failing in another way, for content of the wrong kind
// at each level: the pasteboard, the property list, its root, and the entry of the app.
TEST_F(AppCommunicateTest, WhatIsNotAMessageReadsAsNone) {
    for (const char* version : {"7.0", "6.1"}) {
        SCOPED_TRACE(version);
        setSystemVersion(version);
        // The board has to be the one that this version reads. With the other one, the cases would
        // pass without the reader ever seeing their content.
        auto board = std::string(version) == "7.0" ? Pasteboard::general() : AppCommunicate::getDataPasteboard();
        struct Case {
            const char* name;
            std::function<void()> write;
        };
        // The cases write to the same board one after another, each putting its own content in
        // place before the read.
        const Case cases[] = {
            {"nothing", [&] { board->setItems({}); }},
            {"text", [&] { board->setString("hello"); }},
            {"not a property list", [&] { board->setData(dataFromString("garbage"), "content"); }},
            {"an array", [&] {
                 // A well-formed property list whose root is an array, so parsing succeeds and the
                 // check of the root's type has to refuse it.
                 auto array = platform::PropertyList::write(Value::array({"a"}), platform::PropertyListFormat::Binary);
                 board->setData(*array, "content");
             }},
            {"another app's entry", [&] { pigeonLeavesOn(board, "pgcccccccccccccccc"); }},
            {"an entry that is no dictionary", [&] {
                 // The id matches here, but its value is text, so finding the key is not enough to
                 // accept the entry.
                 Value::Dictionary all{{kAppId, Value("text")}};
                 board->setData(*platform::PropertyList::write(Value(all), platform::PropertyListFormat::Binary),
                                "content");
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.write();
            EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(std::string(kAppId)));
        }
        // A missing id has no entry to look up, so reading gives none and writing returns false. A
        // null message is refused in the same way.
        EXPECT_FALSE(AppCommunicate::appCommunicateDataForAppID(std::nullopt));
        EXPECT_FALSE(AppCommunicate::setAppCommunicateData(message("x", std::nullopt), std::nullopt));
        EXPECT_FALSE(AppCommunicate::setAppCommunicateData(nullptr, std::string(kAppId)));
    }
}

TEST_F(AppCommunicateTest, PigeonURLsAndProbes) {
    EXPECT_EQ(PigeonApiUtil::getPigeonUrl(std::string(kAppId))->absoluteString(), "pigeon://app/lo4q2j49i6z03r5b22/");
    EXPECT_EQ(PigeonApiUtil::getPigeonUrl(std::string(kAppId), std::string("sendreq/?"))->absoluteString(),
              "pigeon://app/lo4q2j49i6z03r5b22/sendreq/?");
    // An empty rest gives the same URL as leaving it out.
    EXPECT_EQ(PigeonApiUtil::getPigeonUrl(std::string(kAppId), std::string(""))->absoluteString(),
              "pigeon://app/lo4q2j49i6z03r5b22/");
    EXPECT_FALSE(PigeonApiUtil::getPigeonUrl(std::nullopt));
    EXPECT_EQ(PigeonApiUtil::getAppUrlWithPlatformId(std::string(kAppId), std::string("x=1")),
              "lo4q2j49i6z03r5b22://platformId=pigeon/x=1");
    EXPECT_TRUE(PigeonApiUtil::isAppOpenUrl(platform::URL::create("lo4q2j49i6z03r5b22://x"), std::string(kAppId)));
    EXPECT_FALSE(PigeonApiUtil::isAppOpenUrl(platform::URL::create("pigeon://x"), std::string(kAppId)));
    EXPECT_FALSE(PigeonApiUtil::isAppOpenUrl(platform::URL::create("lo4q2j49i6z03r5b22://x"), std::nullopt));

    // The SDK version: Pigeon's published one, else "1.0" when it takes API
    // requests, else "".
    EXPECT_EQ(PigeonApiUtil::getSDKVersion(), "");
    // The steps build on each other: with nothing installed the version is "", installing an app
    // that answers the two schemes gives "1.0", and the published record then takes precedence
    // with "6.0.2".
    ASSERT_TRUE(app.installApp("com.pigeon.app", {"pigeon", "pigeonapp"}));
    EXPECT_EQ(PigeonApiUtil::getSDKVersion(), "1.0");
    auto info = Pasteboard::pasteboardWithName("pigeon_sdk_infomation", true);
    info->setData(*platform::PropertyList::write(Value::dictionary({{"version", "6.0.2"}}),
                                                 platform::PropertyListFormat::Binary),
                  "content");
    EXPECT_EQ(PigeonApiUtil::getSDKVersion(), "6.0.2");

    // The scale has to be exactly 2, as 3.0 gives false, and the screen has to answer the scale
    // question at all: 2.0 with answers set to false gives false too.
    for (auto [scale, answers, twoX] : {std::tuple{2.0, true, true}, {3.0, true, false}, {2.0, false, false}}) {
        app.device()->updateFacts([scale = scale, answers = answers](platform::DeviceFacts& f) {
            f.screenScale = scale;
            f.screenAnswersScale = answers;
        });
        EXPECT_EQ(PigeonApiUtil::is2xScreen(), twoX) << scale;
    }

    // The character is three UTF-8 bytes, E5 BA 97, which fill four base64 characters with no
    // padding. Empty input gives no result in either direction, not an empty string.
    EXPECT_EQ(PigeonApiUtil::EncodeBase64(std::string("店")), "5bqX");
    EXPECT_EQ(PigeonApiUtil::DecodeBase64(std::string("5bqX")), "店");
    EXPECT_FALSE(PigeonApiUtil::EncodeBase64(std::string("")));
    EXPECT_FALSE(PigeonApiUtil::DecodeWithBase64(std::string("")));
}

// --- Registration --------------------------------------------------------------------

class RegistrationTest : public AppCommunicateTest {
protected:
    // A clock that moves when the test advances it, so launch times in the record can be compared
    // exactly.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(platform::Date{600000000});
    void SetUp() override { platform::Clock::setCurrent(clock); }
    // Registration starts the statistics client, so its work is settled while the manual clock is
    // still in place. The current clock is shared by the process and is given up last.
    void TearDown() override {
        settleStatistics();
        platform::Clock::setCurrent(nullptr);
    }

    // Reads the pasteboard anew on each call, so a value taken before a registration has to be
    // fetched again after it.
    static std::optional<Value> records() { return content(named("pigeon_register")); }
};

// The statistics client is one per process, and each start adds the key to
// it: each case of this suite runs in a process of its own, so it starts from
// a client never started.
class RegistrationStatisticsTest : public RegistrationTest {};
TOVARAN_EACH_CASE_APART(RegistrationStatisticsTest);

TEST_F(RegistrationStatisticsTest, RegistrationStartsStatisticsWithTheKeyOfTheId) {
    EXPECT_FALSE(PGStats::ConvertPGappkey(std::nullopt));
    ASSERT_TRUE(PGApiRegister::registerApp(std::string(kAppId)));
    auto key = PGStats::getInstance()->appkey;
    ASSERT_TRUE(key);
    // The key is a prefix of 5 characters followed by the 18 characters of the app id, 23 in all.
    EXPECT_EQ(key->size(), 23u);
    EXPECT_EQ(key->substr(5), kAppId);
    EXPECT_EQ(PGStatConfig::getInstance()->appkey, key);

    // Registering again succeeds and does not replace the key: the configuration then holds it
    // twice, joined by "|", 47 characters in all.
    ASSERT_TRUE(PGApiRegister::registerApp(std::string(kAppId)));
    EXPECT_EQ(PGStatConfig::getInstance()->appkey, *key + "|" + *key) << "each start adds the key";
    EXPECT_FALSE(PGApiRegister::registerApp(std::nullopt));
}

TEST_F(RegistrationTest, TheRecordIsKeptOnItsPasteboard) {
    // Another app's record is there already.
    auto board = Pasteboard::pasteboardWithName("pigeon_register", true);
    // An entry that registration has to carry over, since all apps share one dictionary on this
    // pasteboard.
    Value::Dictionary other{{"pgdddddddddddddddd", Value::dictionary({{"appID", "pgdddddddddddddddd"}})}};
    board->setData(*platform::PropertyList::write(Value(other), platform::PropertyListFormat::Binary), "content");

    ASSERT_TRUE(PGApiRegister::registerApp(std::string(kAppId), std::string("卖家版")));
    auto all = records();
    ASSERT_TRUE(all);
    EXPECT_TRUE(named("pigeon_register")->persistent());
    EXPECT_EQ((*all)["pgdddddddddddddddd"]["appID"], Value("pgdddddddddddddddd"));
    Value record = (*all)[kAppId];
    // The times are stored as decimal text of the clock's value plus 978307200, so 600000000
    // becomes "1578307200". On the first registration both times are the same.
    const std::string first = std::to_string(600000000 + 978307200);
    EXPECT_EQ(record["appID"], Value(kAppId));
    EXPECT_EQ(record["appIdentifier"], Value("com.tovaran.seller"));
    EXPECT_EQ(record["appName"], Value("App"));
    EXPECT_EQ(record["firstLaunchTime"], Value(first));
    EXPECT_EQ(record["laststLaunchTime"], Value(first));
    EXPECT_EQ(record["appDescriptionSDK"], Value("卖家版"));
    EXPECT_TRUE(record["appIcon"].isNull()) << "the bundle has no icon";

    // Again, later, with a description that is too long: the first launch
    // stays, the last is renewed, the description is left out.
    clock->advance(3600);
    // A description of 1025 characters is one over the limit; it is dropped whole and not cut
    // short, and the registration still succeeds. The one of 1024 below is kept.
    ASSERT_TRUE(PGApiRegister::registerApp(std::string(kAppId), chars(1025)));
    record = (*records())[kAppId];
    EXPECT_EQ(record["firstLaunchTime"], Value(first));
    EXPECT_EQ(record["laststLaunchTime"], Value(std::to_string(600000000 + 978307200 + 3600)));
    EXPECT_TRUE(record["appDescriptionSDK"].isNull());
    ASSERT_TRUE(PGApiRegister::registerApp(std::string(kAppId), chars(1024)));
    EXPECT_EQ((*records())[kAppId]["appDescriptionSDK"], Value(chars(1024)));
    // Three registrations later there are still two entries: the app's own is replaced under its
    // id and the other app's remains.
    EXPECT_EQ(records()->count(), 2u);
}

// Each case writes a bundle of its own, makes it the current one and builds the record directly,
// without going through the pasteboard.
TEST_F(RegistrationTest, TheIconAndNameComeFromTheBundle) {
    const Data icon1 = dataFromString("icon-1x"), icon2 = dataFromString("icon-2x"), plain = dataFromString("plain");
    struct Case {
        const char* name;
        Value::Dictionary extraKeys;
        std::map<std::string, Data> files;
        double scale;
        std::optional<Data> icon;
    };
    const Case cases[] = {
        {"icon files, 2x screen",
         {{"CFBundleIconFiles", Value::array({"a.png", "a@2x.png"})}},
         {{"a.png", icon1}, {"a@2x.png", icon2}},
         2.0,
         icon2},
        {"icon files, 1x screen",
         {{"CFBundleIconFiles", Value::array({"a@2x.png", "a.png"})}},
         {{"a.png", icon1}, {"a@2x.png", icon2}},
         1.0,
         icon1},
        {"no match takes the last", {{"CFBundleIconFiles", Value::array({"b@2x.png", "c@2x.png"})}},
         {{"c@2x.png", icon2}}, 1.0, icon2},
        {"empty list takes the default", {{"CFBundleIconFiles", Value::array({})}}, {{"Icon@2x.png", icon2}}, 2.0,
         icon2},
        {"one icon file", {{"CFBundleIconFile", "d.png"}}, {{"d.png", icon1}}, 2.0, icon1},
        {"default name", {}, {{"Icon.png", plain}}, 1.0, plain},
        {"missing file falls back to Icon.png", {{"CFBundleIconFile", "gone.png"}}, {{"Icon.png", plain}}, 2.0,
         plain},
        {"no icon at all", {}, {}, 2.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        auto info = testsupport::appBundleInfo("com.tovaran.icon", {kAppId});
        info.displayName = "卖家";
        info.extraKeys = c.extraKeys;
        info.resources = c.files;
        auto sandbox = platform::Sandbox::create((home.path() / "app").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // The bundle lookup follows the current sandbox, so this has to be set before the record
        // is built.
        platform::Sandbox::setCurrent(sandbox);
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.screenScale = c.scale; });

        auto record = PGApiRegister::buildAppDictionary(kAppId, std::nullopt);
        if (c.icon) {
            ASSERT_TRUE(record.count("appIcon"));
            EXPECT_EQ(record.at("appIcon"), Value(*c.icon));
        } else {
            // Without an icon the key is left out of the record altogether, not stored with empty
            // data.
            EXPECT_FALSE(record.count("appIcon"));
        }
        EXPECT_EQ(record.at("appName"), Value("卖家")) << "the display name wins";
        EXPECT_EQ(record.at("appIdentifier"), Value("com.tovaran.icon"));
        // Puts the fixture's sandbox back before the temporary directory of this case is deleted
        // at the end of the pass.
        platform::Sandbox::setCurrent(app.sandbox());
    }
}

}  // namespace

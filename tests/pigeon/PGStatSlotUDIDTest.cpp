// The shared device identifier: made once and kept, adopted from the slot
// pasteboards other apps of the device wrote, opt-out, and the vendor-domain
// pasteboard.
#include "pigeon/stat/PGStatSlotUDID.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pigeon/internal/PGStatSlotItem.h"
#include "pigeon/stat/PGStatPasteboard.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "tests/pigeon/PigeonTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/SlotUDIDCases.h"

namespace {

using platform::Pasteboard;
using platform::Value;
using pigeon::PGStatSlotUDID;
using namespace testsupport::slotudid;

// Binds the shared slot cases to this client. The fixture below takes this type as its parameter,
// so the cases that only call an expect function run the common test code with the class, key and
// conversions named here.
struct PGStatScheme {
    using UDID = PGStatSlotUDID;
    static constexpr const char* kKey = "SlotUDID";
    static void forgetCached() { pigeon::forgetCachedSlotUDID(); }
    static std::vector<std::string> appSchemes() { return {pigeontest::kAppId}; }
    static std::optional<platform::Data> itemData(const Dict& d) { return pigeon::slotItemDataForDictionary(d); }
    static Dict itemDict(const std::optional<platform::Data>& data) { return pigeon::slotDictionaryFromItemData(data); }
};

class PGStatSlotUDIDTest : public testsupport::slotudid::SlotUDIDFixture<PGStatScheme> {};

TEST_F(PGStatSlotUDIDTest, FirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt) {
    expectFirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt();
}

TEST_F(PGStatSlotUDIDTest, FreshIdentifiersAreFortyHexDigitsAndDiffer) { expectFreshIdentifiersAreFortyHexDigitsAndDiffer(); }

TEST_F(PGStatSlotUDIDTest, AdoptsTheIdentifierMostSlotsHold) { expectAdoptsTheIdentifierMostSlotsHold(false); }

// Slot items that hold no usable identifier count as free slots.
TEST_F(PGStatSlotUDIDTest, UnreadableSlotItemsCountAsFree) {
    // The roots passed in must be archivable, since the optional result is dereferenced.
    const auto archive = [](const Value& root) { return *platform::KeyedArchiver::archivedDataWithRootObject(root); };
    // The order matters. The first four items give a dictionary without a "SlotUDID" key, the last
    // two give one whose value is unusable: a number and an empty text. The check on i >= 4 below
    // rests on that split, so a new item has to go on its proper side.
    const std::vector<std::pair<const char*, platform::Data>> items = {
        {"not an archive", platform::Data{0x01, 0x02, 0x03}},
        {"a plain property list", *platform::PropertyList::write(Value(Dict{{"SlotUDID", Value(kA)}}),
                                                                  platform::PropertyListFormat::Binary)},
        {"an archived array", archive(Value::array({Value(kA)}))},
        {"no identifier", archive(Value(Dict{{"SlotUDID_appUID", Value("OTHER")}}))},
        {"an identifier that is not text", archive(Value(Dict{{"SlotUDID", Value(42)}}))},
        {"an empty identifier", archive(Value(Dict{{"SlotUDID", Value("")}}))},
    };
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].first);
        Pasteboard::pasteboardWithName(slotName(int(i)), true)->setData(items[i].second, "org.SlotUDID");
        EXPECT_EQ(PGStatSlotUDID::_getDictFromPasteboard(Pasteboard::pasteboardWithName(slotName(int(i)), false))
                      .count("SlotUDID") != 0,
                  i >= 4);
    }
    // Goes into the slot after the six bad ones, slot 6. The property list in slot 1 holds kA, so
    // a result of kA would mean that an item which is no archive had been given a vote.
    putSlot(int(items.size()), {{"SlotUDID", Value(kB)}});
    const std::string udid = valueExpecting(0, "SlotUDID succesfully retrieved");
    EXPECT_EQ(udid, kB) << "only the readable copy counts";
    // Slots 0 to 5 all count as free and the app takes the lowest, so its own copy overwrites the
    // bytes in slot 0.
    EXPECT_EQ(text(*stored(), "SlotUDID_slot"), slotName(0)) << "the unreadable slot 0 is free";
    EXPECT_EQ(text(*slotDict(0), "SlotUDID"), kB);
}

TEST_F(PGStatSlotUDIDTest, WithAllSlotsTakenNothingIsWritten) {
    expectAllSlotsTakenWritesNothing();
    // The app still keeps its own record when no slot can take a copy.
    const auto dict = stored();
    ASSERT_TRUE(dict);
    for (int n = 0; n < 100; ++n) EXPECT_NE(text(*slotDict(n), "SlotUDID"), text(*dict, "SlotUDID_appUID"));
}

// Two apps of the device, each in its own process: the first makes the
// identifier, the second adopts it and publishes its own copy next to it.
TEST_F(PGStatSlotUDIDTest, AppsOnOneDeviceShareTheIdentifier) {
    // The child is a separate process, so its identifier comes back through a file in the common
    // folder. Its exit code tells the failures apart: 2 when the app could not be set up, 1 when
    // the value is not an identifier.
    const std::string out = (app.folder() / "other-udid").string();
    const pid_t child = testsupport::forkChild([&] {
        // A sandbox and bundle of its own make the child another app, while the device, and with
        // it the slot pasteboards, stays the one set up by the fixture.
        auto sandbox = platform::Sandbox::create((app.folder() / "other").string());
        if (!sandbox || !platform::Bundle::writeAppBundle(sandbox->bundlePath(),
                                                          testsupport::appBundleInfo("com.rookery.other", {})))
            return 2;
        platform::Sandbox::setCurrent(sandbox);
        const std::string udid = PGStatSlotUDID::value();
        platform::UserDefaults::resetStandardUserDefaults();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the child ends.
        std::ofstream(out) << udid;
        return isIdentifier(udid) ? 0 : 1;
    });
    // The parent must not ask for its identifier before the child has ended: only then is slot 0
    // taken and the value there to adopt.
    ASSERT_EQ(testsupport::waitChild(child), 0);
    std::string theirs;
    std::ifstream(out) >> theirs;

    EXPECT_EQ(valueExpecting(0, "SlotUDID succesfully retrieved"), theirs);
    auto mine = stored();
    ASSERT_TRUE(mine);
    // Slot 0 belongs to the other app, so this one publishes in the next free slot.
    EXPECT_EQ(text(*mine, "SlotUDID_slot"), slotName(1));
    auto theirSlot = slotDict(0);
    ASSERT_TRUE(theirSlot);
    EXPECT_EQ(text(*theirSlot, "SlotUDID"), theirs);
    // The apps share the identifier but not the app id, which is what tells their slots apart.
    EXPECT_NE(text(*theirSlot, "SlotUDID_appUID"), text(*mine, "SlotUDID_appUID"));
    // The published copy equals the app's own stored record in full, not just in its identifier.
    EXPECT_EQ(slotDict(1), mine);
}

TEST_F(PGStatSlotUDIDTest, OptOutAnswersZerosUntilOptedInAgain) { expectOptOutAnswersZerosUntilOptedInAgain(); }

// With its unique id at the top level of the store, the app finds its own
// slot, whose opt-out date then decides.
TEST_F(PGStatSlotUDIDTest, TheAppsOwnSlotDecidesItsOptOut) { expectTheAppsOwnSlotDecidesItsOptOut(); }

TEST_F(PGStatSlotUDIDTest, PythonReadsTheSlotItem) { expectPythonReadsTheSlotItem(); }

TEST_F(PGStatSlotUDIDTest, ItemArchivesReadBack) { expectItemArchivesReadBack(); }

class PGStatPasteboardTest : public ::testing::Test {
protected:
    // Makes an app with that bundle identifier current on the same device.
    void becomeApp(const std::string& identifier) {
        // The counter gives every app a new folder, so a second call never reuses an earlier
        // sandbox. The device is left alone, which is why pasteboards outlive the change of app.
        // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
        auto sandbox = platform::Sandbox::create((app.folder() / ("app-" + std::to_string(++apps))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), testsupport::appBundleInfo(identifier, {})));
        platform::Sandbox::setCurrent(sandbox);
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {pigeontest::kAppId}};
    int apps = 0;
};

TEST_F(PGStatPasteboardTest, CompanyDomainDropsTheLastComponentOnly) {
    // Repeated parts show that the cut is made by position, not by searching for the last
    // component's text: "com.seller.seller" keeps its first "seller" and "seller.com.seller" its
    // leading one. An identifier without a dot is returned whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.tovaran.seller", "com.tovaran"},
        {"com.tovaran", "com"},
        {"com.seller.seller", "com.seller"},
        {"seller.com.seller", "seller.com"},
        {"seller", "seller"},
    };
    for (const auto& [identifier, domain] : cases) {
        SCOPED_TRACE(identifier);
        becomeApp(identifier);
        EXPECT_EQ(pigeon::PGStatPasteboard::getCompanyDomain(), domain);
    }
}

TEST_F(PGStatPasteboardTest, ValuesAreSharedWithTheVendorsApps) {
    using pigeon::PGStatPasteboard;
    // Text outside ASCII shows that the value survives the trip through UTF-8 bytes.
    PGStatPasteboard::set("pnDeviceToken", "令牌-1");
    PGStatPasteboard::set("other", "2");
    // Passing false asks for an existing pasteboard only, so finding one shows that set() created
    // it under the vendor's domain.
    auto board = Pasteboard::pasteboardWithName("com.tovaran", false);
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->persistent());

    becomeApp("com.tovaran.buyer");
    EXPECT_EQ(PGStatPasteboard::get("pnDeviceToken"), "令牌-1") << "a second key keeps the first";
    EXPECT_EQ(PGStatPasteboard::get("other"), "2");
    EXPECT_EQ(PGStatPasteboard::get("missing"), std::nullopt);
    // The board fetched for the first app still writes to the pasteboard the second app reads.
    // These two bytes cannot occur in UTF-8, and such a value reads as absent rather than as
    // damaged text.
    board->setData(platform::Data{0xff, 0xfe}, "pnDeviceToken");
    EXPECT_EQ(PGStatPasteboard::get("pnDeviceToken"), std::nullopt) << "not UTF-8";

    // The domain is now "org.elsewhere", so the lookup goes to a different pasteboard although
    // "other" still exists on the first one.
    becomeApp("org.elsewhere.app");
    EXPECT_EQ(PGStatPasteboard::get("other"), std::nullopt) << "another vendor's pasteboard";
}

}  // namespace

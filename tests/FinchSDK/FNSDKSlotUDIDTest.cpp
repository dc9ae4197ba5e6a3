// The SDK's own copy of the shared device identifier: made once and kept,
// adopted from the slot pasteboards other apps of the device wrote, opt-out,
// and slots that a hostile app filled with what it liked.
#include "FinchSDK/FNSDKSlotUDID.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "FinchSDK/internal/FNSDKSlotItem.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/KeyedArchiveLayout.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/SlotUDIDCases.h"

using namespace finch;

namespace {

using platform::Pasteboard;
using platform::Uid;
using platform::Value;
using namespace testsupport::slotudid;

struct FNSDKScheme {
    using UDID = FNSDKSlotUDID;
    static constexpr const char* kKey = "FNSDKSlotUDID";
    static void forgetCached() { forgetCachedSlotUDID(); }
    static std::vector<std::string> appSchemes() { return {"fn3920175846"}; }
    static std::optional<platform::Data> itemData(const Dict& d) { return finch::slotItemDataForDictionary(d); }
    static Dict itemDict(const std::optional<platform::Data>& data) { return finch::slotDictionaryFromItemData(data); }
};

// A class of this process that supports secure coding but is no
// property-list value: a slot item must never make one.
class Gadget : public platform::Coding {
public:
    static inline std::atomic<int> made{0};
    void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeObject(Value(kA), "udid"); }
    static std::shared_ptr<Gadget> createWithCoder(platform::KeyedUnarchiver&) {
        ++made;
        return std::make_shared<Gadget>();
    }
    static bool supportsSecureCoding() { return true; }
};
const bool gadgetRegistered = platform::ClassRegistry::registerClass<Gadget>("FNTestGadget");

class FNSDKSlotUDIDTest : public testsupport::slotudid::SlotUDIDFixture<FNSDKScheme> {};

TEST_F(FNSDKSlotUDIDTest, FirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt) {
    expectFirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt();
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->objectForKey("SlotUDID"))
        << "nothing under the other copies' names";
    EXPECT_FALSE(Pasteboard::pasteboardWithName("org.SlotUDID.slot.0", false));
}

TEST_F(FNSDKSlotUDIDTest, FreshIdentifiersAreFortyHexDigitsAndDiffer) { expectFreshIdentifiersAreFortyHexDigitsAndDiffer(); }

// A device whose slots other apps filled, and what the app adopts there.
TEST_F(FNSDKSlotUDIDTest, AdoptsTheIdentifierMostSlotsHold) { expectAdoptsTheIdentifierMostSlotsHold(); }

// Slots a hostile app of the device filled, from a process of its own: each
// reads as a free slot, nothing but property-list values is made, and the one
// honest copy decides.
TEST_F(FNSDKSlotUDIDTest, HostileSlotsReadAsFree) {
    Gadget::made = 0;
    expectHostileSlotsReadAsFree(
        hostileSlotItems<FNSDKScheme>([] { return platform::Object(std::make_shared<Gadget>()); }, false),
        [] { return Gadget::made.load(); });
}

TEST_F(FNSDKSlotUDIDTest, WithAllSlotsTakenNothingIsWritten) { expectAllSlotsTakenWritesNothing(); }

// Two apps of the device, each in its own process: the first makes the
// identifier, the second adopts it and publishes its own copy next to it.
TEST_F(FNSDKSlotUDIDTest, AppsOnOneDeviceShareTheIdentifier) { expectAppsOnOneDeviceShareTheIdentifier(); }

TEST_F(FNSDKSlotUDIDTest, OptOutAnswersZerosUntilOptedInAgain) { expectOptOutAnswersZerosUntilOptedInAgain(); }

// With its unique id at the top level of the store, the app finds its own
// slot, whose opt-out date then decides.
TEST_F(FNSDKSlotUDIDTest, TheAppsOwnSlotDecidesItsOptOut) { expectTheAppsOwnSlotDecidesItsOptOut(); }

TEST_F(FNSDKSlotUDIDTest, PythonReadsTheSlotItem) { expectPythonReadsTheSlotItem(); }

TEST_F(FNSDKSlotUDIDTest, ItemArchivesReadBack) { expectItemArchivesReadBack(); }

}  // namespace

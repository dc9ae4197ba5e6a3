// The analytics SDK's device identifier: made once and kept, adopted from the
// slot pasteboards other apps of the device wrote, opt-out, and slots that a
// hostile app filled with what it liked.
#include "analytics/TLANSlotUDID.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "analytics/internal/TLANSlotItem.h"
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

using namespace analytics;

namespace {

using platform::Pasteboard;
using platform::Uid;
using platform::Value;
using namespace testsupport::slotudid;

struct TLANScheme {
    using UDID = TLANSlotUDID;
    static constexpr const char* kKey = "SlotUDID";
    static void forgetCached() { forgetCachedSlotUDID(); }
    static std::vector<std::string> appSchemes() { return {}; }
    static std::optional<platform::Data> itemData(const Dict& d) { return analytics::slotItemDataForDictionary(d); }
    static Dict itemDict(const std::optional<platform::Data>& data) { return analytics::slotDictionaryFromItemData(data); }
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
const bool gadgetRegistered = platform::ClassRegistry::registerClass<Gadget>("TLANTestGadget");

class TLANSlotUDIDTest : public testsupport::slotudid::SlotUDIDFixture<TLANScheme> {};

TEST_F(TLANSlotUDIDTest, FirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt) {
    expectFirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt();
}

TEST_F(TLANSlotUDIDTest, FreshIdentifiersAreFortyHexDigitsAndDiffer) { expectFreshIdentifiersAreFortyHexDigitsAndDiffer(); }

// A device whose slots other apps filled, and what the app adopts there.
TEST_F(TLANSlotUDIDTest, AdoptsTheIdentifierMostSlotsHold) { expectAdoptsTheIdentifierMostSlotsHold(); }

// Slots a hostile app of the device filled, from a process of its own: each
// reads as a free slot, nothing but dictionaries, strings, numbers, dates and
// data is made, and the one honest copy decides.
TEST_F(TLANSlotUDIDTest, HostileSlotsReadAsFree) {
    Gadget::made = 0;
    expectHostileSlotsReadAsFree(
        hostileSlotItems<TLANScheme>([] { return platform::Object(std::make_shared<Gadget>()); }, true),
        [] { return Gadget::made.load(); });
}

TEST_F(TLANSlotUDIDTest, WithAllSlotsTakenNothingIsWritten) { expectAllSlotsTakenWritesNothing(); }

TEST_F(TLANSlotUDIDTest, AppsOnOneDeviceShareTheIdentifier) { expectAppsOnOneDeviceShareTheIdentifier(); }

TEST_F(TLANSlotUDIDTest, OptOutAnswersZerosUntilOptedInAgain) { expectOptOutAnswersZerosUntilOptedInAgain(); }

TEST_F(TLANSlotUDIDTest, TheAppsOwnSlotDecidesItsOptOut) { expectTheAppsOwnSlotDecidesItsOptOut(); }

// Another implementation of the scheme reads the slot item with a plain
// property-list reader: a keyed archive whose root is the dictionary.
TEST_F(TLANSlotUDIDTest, PythonReadsTheSlotItem) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    (void)TLANSlotUDID::value();
    const std::string path = (app.folder() / "slot0").string();
    ASSERT_TRUE(platform::writeFileAtomically(
        path, *Pasteboard::pasteboardWithName(slotName(0), false)->dataForPasteboardType("org.SlotUDID")));
    const std::string script = R"PY(
def resolve(objs, ref):
    if not isinstance(ref, plistlib.UID): return ref
    o = objs[ref.data]
    if not isinstance(o, dict): return o
    name = objs[o['$class'].data]['$classname']
    if name == 'NSDate': return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=o['NS.time'])
    assert name in ('NSDictionary', 'NSMutableDictionary'), name
    return {resolve(objs, k): resolve(objs, v) for k, v in zip(o['NS.keys'], o['NS.objects'])}
a = plistlib.load(open(sys.argv[1], 'rb'))
assert a['$archiver'] == 'KeyedArchiver' and a['$version'] == 100000, a
print(canon(resolve(a['$objects'], a['$top']['root'])))
)PY";
    auto result = testsupport::runPython(script, {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, testsupport::canonical(Value(*stored())) + "\n");
}

TEST_F(TLANSlotUDIDTest, ItemArchivesReadBack) { expectItemArchivesReadBack(); }

// What a slot item may be made of: a dictionary of dictionaries, strings,
// numbers, dates and data reads back whole; any other class anywhere in it
// refuses the whole item.
TEST_F(TLANSlotUDIDTest, SlotItemsAreMadeOfDictionariesStringsNumbersDatesAndDataOnly) {
    const auto archive = [](const platform::Object& root) {
        return *platform::KeyedArchiver::archivedDataWithRootObject(root);
    };
    struct Case {
        const char* name;
        platform::Data item;
        bool readable;
    };
    const Dict allowed{{"SlotUDID", Value(kA)},
                       {"integer", Value(7)},
                       {"real", Value(0.5)},
                       {"flag", Value(true)},
                       {"date", Value(kNow)},
                       {"data", Value(platform::Data{1, 2, 3})},
                       {"inner", Value(Dict{{"text", Value("文字")}})}};
    const std::vector<Case> cases = {
        {"dictionaries, strings, numbers, dates and data", archive(Value(allowed)), true},
        {"an inner dictionary only", archive(Value(Dict{{"inner", Value(Dict{{"n", Value(1)}})}})), true},
        {"an array", archive(Value(Dict{{"SlotUDID", Value(kA)}, {"list", Value::array({})}})), false},
        {"an array inside an inner dictionary",
         archive(Value(Dict{{"SlotUDID", Value(kA)}, {"inner", Value(Dict{{"list", Value::array({Value(kA)})}})}})),
         false},
        {"an object of an app's class",
         archive(platform::Object(
             platform::Object::Dictionary{{"SlotUDID", Value(kA)}, {"g", platform::Object(std::make_shared<Gadget>())}})),
         false},
    };
    Gadget::made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dict dict = slotDictionaryFromItemData(c.item);
        if (c.readable)
            EXPECT_EQ(dict, *platform::KeyedUnarchiver::unarchivedValue(c.item)->asDictionary());
        else
            EXPECT_TRUE(dict.empty()) << Value(dict).description();
    }
    EXPECT_EQ(Gadget::made, 0);
}

}  // namespace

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

using namespace analytics;

namespace {

using platform::Pasteboard;
using platform::Uid;
using platform::Value;
using Dict = Value::Dictionary;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kX = "cccccccccccccccccccccccccccccccccccccccc";
const std::string kZeros(40, '0');
const platform::Date kNow{800000000.5};
const std::string kRetrieved = "SlotUDID succesfully retrieved";
const std::string kCompromised =
    "Found a discrepancy between stored SlotUDID (reliable) and redundant copies; one of the apps on the device "
    "is most likely corrupting the SlotUDID protocol";

std::string slotName(int n) { return "org.SlotUDID.slot." + std::to_string(n); }

bool isIdentifier(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{40}")); }

// Another app's copy on a slot, archived as that app would (not through the
// code under test).
void putSlot(int n, const Dict& dict) {
    auto board = Pasteboard::pasteboardWithName(slotName(n), true);
    board->setPersistent(true);
    board->setData(*platform::KeyedArchiver::archivedDataWithRootObject(Value(dict)), "org.SlotUDID");
}

std::optional<Dict> slotDict(int n) {
    auto board = Pasteboard::pasteboardWithName(slotName(n), false);
    if (!board) return std::nullopt;
    auto data = board->dataForPasteboardType("org.SlotUDID");
    if (!data) return std::nullopt;
    auto root = platform::KeyedUnarchiver::unarchivedValue(*data);
    if (!root || !root->isDictionary()) return std::nullopt;
    return *root->asDictionary();
}

std::vector<std::string> slotNames() {
    std::vector<std::string> out;
    for (const auto& name : Pasteboard::pasteboardNames())
        if (name.rfind("org.SlotUDID.slot.", 0) == 0) out.push_back(name);
    return out;
}

std::optional<Dict> stored() {
    return platform::UserDefaults::standardUserDefaults()->dictionaryForKey("SlotUDID");
}

// What a new process of the app sees: no cached identifier, the settings read
// from the file again.
void restartApp() {
    forgetCachedSlotUDID();
    platform::UserDefaults::resetStandardUserDefaults();
}

std::string text(const Dict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isString() ? *it->second.asString() : std::string("<none>");
}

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

class TLANSlotUDIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(clock);
        forgetCachedSlotUDID();
    }
    void TearDown() override {
        forgetCachedSlotUDID();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Clock::setCurrent(nullptr);
    }

    std::string valueExpecting(int64_t code, const std::string& description) {
        platform::Error error;
        std::string udid = TLANSlotUDID::valueWithError(&error);
        EXPECT_EQ(error.domain, "org.SlotUDID");
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.userInfo["description"], Value(description)) << error.description();
        return udid;
    }

    // Runs the body as another app of the device, in a process of its own;
    // whether it answered 0.
    bool asAnotherApp(const std::string& identifier, const std::function<int()>& body) {
        const std::string folder = (app.folder() / identifier).string();
        const pid_t child = testsupport::forkChild([&] {
            auto sandbox = platform::Sandbox::create(folder);
            if (!sandbox ||
                !platform::Bundle::writeAppBundle(sandbox->bundlePath(), testsupport::appBundleInfo(identifier, {})))
                return 2;
            platform::Sandbox::setCurrent(sandbox);
            platform::UserDefaults::resetStandardUserDefaults();
            return body();
        });
        return testsupport::waitChild(child) == 0;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

TEST_F(TLANSlotUDIDTest, FirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt) {
    const std::string udid = valueExpecting(0, kRetrieved);
    EXPECT_TRUE(isIdentifier(udid)) << udid;

    auto dict = stored();
    ASSERT_TRUE(dict);
    EXPECT_EQ(text(*dict, "SlotUDID"), udid);
    EXPECT_TRUE(platform::UUID::fromString(text(*dict, "SlotUDID_appUID"))) << text(*dict, "SlotUDID_appUID");
    EXPECT_EQ(dict->at("SlotUDID_createdTS"), Value(kNow));
    EXPECT_EQ(text(*dict, "SlotUDID_slot"), slotName(0));
    EXPECT_FALSE(dict->count("SlotUDID_optOutTS"));

    EXPECT_EQ(slotNames(), std::vector<std::string>{slotName(0)});
    EXPECT_TRUE(Pasteboard::pasteboardWithName(slotName(0), false)->persistent());
    EXPECT_EQ(slotDict(0), dict) << "the slot holds the app's copy";

    EXPECT_EQ(valueExpecting(0, "SlotUDID in cache from first call"), udid);
    EXPECT_EQ(TLANSlotUDID::value(), udid);

    // Later processes answer the stored identifier and take no further slot;
    // the app's own slot, found gone, is written again.
    restartApp();
    clock->advance(3600);
    EXPECT_EQ(valueExpecting(0, kRetrieved), udid);
    EXPECT_EQ(slotNames(), std::vector<std::string>{slotName(0)});
    EXPECT_EQ(stored(), dict) << "nothing rewritten";

    Pasteboard::removePasteboardWithName(slotName(0));
    restartApp();
    EXPECT_EQ(TLANSlotUDID::value(), udid);
    EXPECT_EQ(slotDict(0), dict);
}

TEST_F(TLANSlotUDIDTest, FreshIdentifiersAreFortyHexDigitsAndDiffer) {
    const std::string a = TLANSlotUDID::_generateFreshSlotUDID();
    const std::string b = TLANSlotUDID::_generateFreshSlotUDID();
    EXPECT_TRUE(isIdentifier(a)) << a;
    EXPECT_TRUE(isIdentifier(b)) << b;
    EXPECT_NE(a, b);
}

// A device whose slots other apps filled, and what the app adopts there.
TEST_F(TLANSlotUDIDTest, AdoptsTheIdentifierMostSlotsHold) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> slots;  // slot, identifier of another app's copy
        std::optional<Dict> storedBefore;
        std::string expected;
        int64_t code;
        std::optional<int> taken;  // the slot the app writes its copy to
    };
    const std::vector<Case> cases = {
        {"two slots hold A", {{0, kA}, {1, kA}}, std::nullopt, kA, 0, 2},
        {"A on three slots beats B on one", {{0, kB}, {1, kA}, {2, kA}, {3, kA}}, std::nullopt, kA, 0, 4},
        {"gaps: the first free slot is taken", {{1, kA}, {5, kB}, {6, kB}}, std::nullopt, kB, 0, 0},
        {"a tie goes to the identifier seen first", {{0, kB}, {1, kA}}, std::nullopt, kB, 0, 2},
        {"stored identifier differs from the slots", {{0, kA}, {1, kA}},
         Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_slot", Value(slotName(7))}}, kX, 2, std::nullopt},
        {"stored identifier agrees with the slots", {{0, kA}},
         Dict{{"SlotUDID", Value(kA)}, {"SlotUDID_slot", Value(slotName(7))}}, kA, 0, std::nullopt},
        {"stored dictionary without its slot takes one", {{0, kA}}, Dict{{"SlotUDID", Value(kA)}}, kA, 0, 1},
        {"stored dictionary without identifier adopts and keeps it", {{0, kA}},
         Dict{{"SlotUDID_appUID", Value("F00D")}}, kA, 0, 1},
        {"stored identifier of the wrong type counts as none", {{0, kA}}, Dict{{"SlotUDID", Value(7)}}, kA, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : slotNames()) Pasteboard::removePasteboardWithName(name);
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey("SlotUDID");
        if (c.storedBefore)
            platform::UserDefaults::standardUserDefaults()->setObject(Value(*c.storedBefore), "SlotUDID");
        for (const auto& [n, udid] : c.slots)
            putSlot(n, {{"SlotUDID", Value(udid)}, {"SlotUDID_appUID", Value("OTHER")}});
        restartApp();

        EXPECT_EQ(valueExpecting(c.code, c.code == 2 ? kCompromised : kRetrieved), c.expected);
        auto dict = stored();
        ASSERT_TRUE(dict);
        EXPECT_EQ(text(*dict, "SlotUDID"), c.expected) << "the answer is what the app keeps";
        if (c.taken) {
            EXPECT_EQ(text(*dict, "SlotUDID_slot"), slotName(*c.taken));
            EXPECT_EQ(slotDict(*c.taken), dict);
        }
        for (const auto& [n, udid] : c.slots)
            if (n != c.taken) EXPECT_EQ(text(*slotDict(n), "SlotUDID"), udid) << "other apps' slots stay";
        EXPECT_EQ(slotNames().size(), c.slots.size() + (c.taken ? 1 : 0)) << "one slot taken at most";

        restartApp();
        EXPECT_EQ(TLANSlotUDID::value(), c.expected) << "kept for the next process";
    }
}

// Slots a hostile app of the device filled, from a process of its own: each
// reads as a free slot, nothing but dictionaries, strings, numbers, dates and
// data is made, and the one honest copy decides.
TEST_F(TLANSlotUDIDTest, HostileSlotsReadAsFree) {
    const auto archive = [](const platform::Object& root) {
        return *platform::KeyedArchiver::archivedDataWithRootObject(root);
    };
    const Value dictionaryClass = Value::dictionary(
        {{"$classname", "NSDictionary"}, {"$classes", Value::array({"NSDictionary", "NSObject"})}});
    // A dictionary of 200 keys that all refer to one 64 KiB text: 12 MiB
    // once decoded.
    Value::Array keys, refs;
    Value::Array objects = {Value(), dictionaryClass, Value(std::string(64 << 10, 'a'))};
    for (int i = 0; i < 200; ++i) {
        keys.push_back(Value(Uid{uint64_t(4 + i)}));
        refs.push_back(Value(Uid{3}));
        objects.push_back(Value("k" + std::to_string(i)));
    }
    objects[0] = Value::dictionary({{"$class", Value(Uid{2})}, {"NS.keys", Value(keys)}, {"NS.objects", Value(refs)}});
    const platform::Data wellFormed = archive(Value(Dict{{"SlotUDID", Value(kA)}}));

    const std::vector<std::pair<const char*, Value>> items = {
        {"a foreign class at the root", Value(archive(platform::Object(std::make_shared<Gadget>())))},
        {"a foreign class inside the dictionary",
         Value(archive(platform::Object(platform::Object::Dictionary{
             {"SlotUDID", platform::Object(std::make_shared<Gadget>())}})))},
        {"an unknown dictionary class",
         Value(testsupport::keyedArchiveWithObjects(
             {Value::dictionary({{"$class", Value(Uid{2})},
                                 {"NS.keys", Value::array({Value(Uid{3})})},
                                 {"NS.objects", Value::array({Value(Uid{4})})}}),
              Value::dictionary({{"$classname", "EvilDictionary"}, {"$classes", Value::array({"EvilDictionary"})}}),
              Value("SlotUDID"), Value(kB)}))},
        {"not an archive", Value(platform::Data{0x01, 0x02, 0x03})},
        {"a cut archive", Value(platform::Data(wellFormed.begin(), wellFormed.begin() + wellFormed.size() / 2))},
        {"a reference to nothing",
         Value(testsupport::keyedArchiveWithObjects(
             {Value::dictionary({{"$class", Value(Uid{2})},
                                 {"NS.keys", Value::array({Value(Uid{3})})},
                                 {"NS.objects", Value::array({Value(Uid{99})})}}),
              dictionaryClass, Value("SlotUDID")}))},
        {"a dictionary holding itself",
         Value(testsupport::keyedArchiveWithObjects(
             {Value::dictionary({{"$class", Value(Uid{2})},
                                 {"NS.keys", Value::array({Value(Uid{3})})},
                                 {"NS.objects", Value::array({Value(Uid{1})})}}),
              dictionaryClass, Value("SlotUDID")}))},
        {"one value referred to 200 times", Value(testsupport::keyedArchiveWithObjects(objects))},
        {"a plain property list",
         Value(*platform::PropertyList::write(Value(Dict{{"SlotUDID", Value(kB)}}),
                                              platform::PropertyListFormat::Binary))},
        {"an archived array", Value(archive(Value::array({Value(kB)})))},
        {"an array beside the identifier",
         Value(archive(Value(Dict{{"SlotUDID", Value(kB)}, {"apps", Value::array({Value("com.rookery.hostile")})}})))},
        {"an array deeper inside",
         Value(archive(Value(Dict{{"SlotUDID", Value(kB)},
                                  {"more", Value(Dict{{"list", Value::array({Value(1), Value(2)})}})}})))},
        {"an identifier that is a number", Value(archive(Value(Dict{{"SlotUDID", Value(42)}})))},
        {"an identifier that is data",
         Value(archive(Value(Dict{{"SlotUDID", Value(platform::dataFromString(kB))}})))},
        {"an empty identifier", Value(archive(Value(Dict{{"SlotUDID", Value("")}})))},
        {"a text item", Value(kB)},
    };
    const int honest = int(items.size());
    ASSERT_TRUE(asAnotherApp("com.rookery.hostile", [&] {
        for (size_t i = 0; i < items.size(); ++i) {
            auto board = Pasteboard::pasteboardWithName(slotName(int(i)), true);
            board->setPersistent(true);
            if (!board->setValue(items[i].second, "org.SlotUDID")) return 1;
        }
        putSlot(honest, {{"SlotUDID", Value(kA)}, {"SlotUDID_appUID", Value("HONEST")}});
        return 0;
    }));

    Gadget::made = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].first);
        const Dict dict =
            TLANSlotUDID::_getDictFromPasteboard(Pasteboard::pasteboardWithName(slotName(int(i)), false));
        const std::string udid = text(dict, "SlotUDID");
        EXPECT_TRUE(udid == "<none>" || udid.empty()) << "no identifier text: " << udid;
    }
    const std::string udid = valueExpecting(0, kRetrieved);
    EXPECT_EQ(udid, kA) << "only the readable copy counts";
    EXPECT_EQ(Gadget::made, 0) << "no object of a foreign class was made";
    EXPECT_EQ(text(*stored(), "SlotUDID_slot"), slotName(0)) << "the hostile slot 0 is free";
    EXPECT_EQ(text(*slotDict(0), "SlotUDID"), kA);
}

TEST_F(TLANSlotUDIDTest, WithAllSlotsTakenNothingIsWritten) {
    for (int n = 0; n < 100; ++n) putSlot(n, {{"SlotUDID", Value(n < 60 ? kA : kB)}});
    const auto before = Pasteboard::pasteboardWithName(slotName(0), false)->changeCount();
    EXPECT_EQ(valueExpecting(0, kRetrieved), kA);
    auto dict = stored();
    ASSERT_TRUE(dict);
    EXPECT_EQ(text(*dict, "SlotUDID"), kA);
    EXPECT_FALSE(dict->count("SlotUDID_slot"));
    EXPECT_EQ(Pasteboard::pasteboardWithName(slotName(0), false)->changeCount(), before);
    EXPECT_FALSE(Pasteboard::pasteboardWithName(slotName(100), false)) << "there are 100 slots, not 101";
}

// Two apps of the device, each in its own process: the first makes the
// identifier, the second adopts it and publishes its own copy next to it.
TEST_F(TLANSlotUDIDTest, AppsOnOneDeviceShareTheIdentifier) {
    const std::string out = (app.folder() / "other-udid").string();
    ASSERT_TRUE(asAnotherApp("com.rookery.other", [&] {
        const std::string udid = TLANSlotUDID::value();
        std::ofstream(out) << udid;
        return isIdentifier(udid) ? 0 : 1;
    }));
    std::string theirs;
    std::ifstream(out) >> theirs;

    EXPECT_EQ(valueExpecting(0, kRetrieved), theirs);
    auto mine = stored();
    ASSERT_TRUE(mine);
    EXPECT_EQ(text(*mine, "SlotUDID_slot"), slotName(1));
    auto theirSlot = slotDict(0);
    ASSERT_TRUE(theirSlot);
    EXPECT_EQ(text(*theirSlot, "SlotUDID"), theirs);
    EXPECT_NE(text(*theirSlot, "SlotUDID_appUID"), text(*mine, "SlotUDID_appUID"));
    EXPECT_EQ(slotDict(1), mine);
}

TEST_F(TLANSlotUDIDTest, OptOutAnswersZerosUntilOptedInAgain) {
    const std::string udid = TLANSlotUDID::value();

    clock->advance(60);
    TLANSlotUDID::setOptOut(true);
    EXPECT_EQ(stored()->at("SlotUDID_optOutTS"), Value(kNow.addingTimeInterval(60)));
    for (int process = 0; process < 2; ++process) {
        SCOPED_TRACE(process);
        platform::Error error;
        EXPECT_EQ(TLANSlotUDID::valueWithError(&error), kZeros);
        EXPECT_EQ(error.domain, "org.SlotUDID");
        EXPECT_EQ(error.code, 1);
        const std::string description = *error.userInfo["description"].asString();
        EXPECT_EQ(description.rfind("Application with unique id ", 0), 0u) << description;
        EXPECT_NE(description.find(" is opted-out from SlotUDID as of "), std::string::npos) << description;
        EXPECT_EQ(valueExpecting(0, "SlotUDID in cache from first call"), kZeros);
        restartApp();
    }
    EXPECT_EQ(text(*stored(), "SlotUDID"), udid) << "the identifier itself is kept";

    TLANSlotUDID::setOptOut(false);
    EXPECT_FALSE(stored()->count("SlotUDID_optOutTS"));
    EXPECT_EQ(valueExpecting(0, kRetrieved), udid);
}

// With its unique id at the top level of the store, the app finds its own
// slot, whose opt-out date then decides.
TEST_F(TLANSlotUDIDTest, TheAppsOwnSlotDecidesItsOptOut) {
    const platform::Date slotDate{700000000};
    struct Case {
        const char* name;
        std::optional<platform::Date> slotOptOut;
        std::string expected;
    };
    for (const Case& c : {Case{"the slot is opted in", std::nullopt, kX},
                          Case{"the slot is opted out", slotDate, kZeros}}) {
        SCOPED_TRACE(c.name);
        auto defaults = platform::UserDefaults::standardUserDefaults();
        defaults->setObject(Value("MY-APP"), "SlotUDID_appUID");
        defaults->setObject(Value(Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_optOutTS", Value(kNow)}}),
                            "SlotUDID");
        Dict mySlot{{"SlotUDID", Value(kX)}, {"SlotUDID_appUID", Value("MY-APP")}};
        if (c.slotOptOut) mySlot["SlotUDID_optOutTS"] = Value(*c.slotOptOut);
        putSlot(3, mySlot);
        restartApp();

        platform::Error error;
        EXPECT_EQ(TLANSlotUDID::valueWithError(&error), c.expected);
        if (c.slotOptOut)
            EXPECT_EQ(*error.userInfo["description"].asString(),
                      "Application with unique id MY-APP is opted-out from SlotUDID as of " +
                          Value(*c.slotOptOut).description());
        EXPECT_FALSE(Pasteboard::pasteboardWithName(slotName(0), false)) << "its own slot found, none taken";
    }
}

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

TEST_F(TLANSlotUDIDTest, ItemArchivesReadBack) {
    const Dict dict{{"SlotUDID", Value(kA)}, {"SlotUDID_createdTS", Value(kNow)},
                    {"SlotUDID_slot", Value("s")}};
    auto data = slotItemDataForDictionary(dict);
    ASSERT_TRUE(data);
    EXPECT_EQ(slotDictionaryFromItemData(data), dict);
    EXPECT_TRUE(slotDictionaryFromItemData(std::nullopt).empty());
    TLANSlotUDID::_setDict(dict, nullptr);  // no pasteboard: nothing happens
    EXPECT_TRUE(TLANSlotUDID::_getDictFromPasteboard(nullptr).empty());
}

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

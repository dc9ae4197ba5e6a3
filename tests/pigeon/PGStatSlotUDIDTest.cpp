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

namespace {

using platform::Pasteboard;
using platform::Value;
using pigeon::PGStatSlotUDID;
using Dict = Value::Dictionary;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kX = "cccccccccccccccccccccccccccccccccccccccc";
const std::string kZeros(40, '0');
const platform::Date kNow{800000000.5};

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
    pigeon::forgetCachedSlotUDID();
    platform::UserDefaults::resetStandardUserDefaults();
}

std::string text(const Dict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isString() ? *it->second.asString() : std::string("<none>");
}

class PGStatSlotUDIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(clock);
        pigeon::forgetCachedSlotUDID();
    }
    void TearDown() override {
        pigeon::forgetCachedSlotUDID();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Clock::setCurrent(nullptr);
    }

    std::string valueExpecting(int64_t code, const std::string& description) {
        platform::Error error;
        std::string udid = PGStatSlotUDID::valueWithError(&error);
        EXPECT_EQ(error.domain, "org.SlotUDID");
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.userInfo["description"], Value(description)) << error.description();
        return udid;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
    testsupport::AppOnDevice app{"com.tovaran.seller", {pigeontest::kAppId}};
};

TEST_F(PGStatSlotUDIDTest, FirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt) {
    const std::string udid = valueExpecting(0, "SlotUDID succesfully retrieved");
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
    EXPECT_EQ(PGStatSlotUDID::value(), udid);

    // Later processes answer the stored identifier and take no further slot,
    // even once another app took slot 0's place.
    restartApp();
    clock->advance(3600);
    EXPECT_EQ(valueExpecting(0, "SlotUDID succesfully retrieved"), udid);
    EXPECT_EQ(slotNames(), std::vector<std::string>{slotName(0)});
    EXPECT_EQ(stored(), dict) << "nothing rewritten";

    Pasteboard::removePasteboardWithName(slotName(0));
    restartApp();
    EXPECT_EQ(PGStatSlotUDID::value(), udid);
    EXPECT_EQ(slotDict(0), dict) << "the app's own slot, found free, is written again";
}

TEST_F(PGStatSlotUDIDTest, FreshIdentifiersAreFortyHexDigitsAndDiffer) {
    const std::string a = PGStatSlotUDID::_generateFreshSlotUDID();
    const std::string b = PGStatSlotUDID::_generateFreshSlotUDID();
    EXPECT_TRUE(isIdentifier(a)) << a;
    EXPECT_TRUE(isIdentifier(b)) << b;
    EXPECT_NE(a, b);
}

// A device whose slots other apps filled, and what the app adopts there.
TEST_F(PGStatSlotUDIDTest, AdoptsTheIdentifierMostSlotsHold) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> slots;  // slot, identifier of another app's copy
        std::optional<Dict> storedBefore;
        std::string expected;
        int64_t code;
        std::optional<int> taken;  // the slot the app writes its copy to
    };
    const std::string compromised =
        "Found a discrepancy between stored SlotUDID (reliable) and redundant copies; one of the apps on the device "
        "is most likely corrupting the SlotUDID protocol";
    const std::string ok = "SlotUDID succesfully retrieved";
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : slotNames()) Pasteboard::removePasteboardWithName(name);
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey("SlotUDID");
        if (c.storedBefore) platform::UserDefaults::standardUserDefaults()->setObject(Value(*c.storedBefore), "SlotUDID");
        for (const auto& [n, udid] : c.slots) putSlot(n, {{"SlotUDID", Value(udid)}, {"SlotUDID_appUID", Value("OTHER")}});
        restartApp();

        EXPECT_EQ(valueExpecting(c.code, c.code == 2 ? compromised : ok), c.expected);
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
        EXPECT_EQ(PGStatSlotUDID::value(), c.expected) << "kept for the next process";
    }
}

// Slot items that hold no usable identifier count as free slots.
TEST_F(PGStatSlotUDIDTest, UnreadableSlotItemsCountAsFree) {
    const auto archive = [](const Value& root) { return *platform::KeyedArchiver::archivedDataWithRootObject(root); };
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
    putSlot(int(items.size()), {{"SlotUDID", Value(kB)}});
    const std::string udid = valueExpecting(0, "SlotUDID succesfully retrieved");
    EXPECT_EQ(udid, kB) << "only the readable copy counts";
    EXPECT_EQ(text(*stored(), "SlotUDID_slot"), slotName(0)) << "the unreadable slot 0 is free";
    EXPECT_EQ(text(*slotDict(0), "SlotUDID"), kB);
}

TEST_F(PGStatSlotUDIDTest, WithAllSlotsTakenNothingIsWritten) {
    for (int n = 0; n < 100; ++n) putSlot(n, {{"SlotUDID", Value(n < 60 ? kA : kB)}});
    const auto before = Pasteboard::pasteboardWithName(slotName(0), false)->changeCount();
    EXPECT_EQ(valueExpecting(0, "SlotUDID succesfully retrieved"), kA);
    auto dict = stored();
    ASSERT_TRUE(dict);
    EXPECT_EQ(text(*dict, "SlotUDID"), kA);
    EXPECT_FALSE(dict->count("SlotUDID_slot"));
    for (int n = 0; n < 100; ++n) EXPECT_NE(text(*slotDict(n), "SlotUDID"), text(*dict, "SlotUDID_appUID"));
    EXPECT_EQ(Pasteboard::pasteboardWithName(slotName(0), false)->changeCount(), before);
    EXPECT_FALSE(Pasteboard::pasteboardWithName(slotName(100), false)) << "there are 100 slots, not 101";
}

// Two apps of the device, each in its own process: the first makes the
// identifier, the second adopts it and publishes its own copy next to it.
TEST_F(PGStatSlotUDIDTest, AppsOnOneDeviceShareTheIdentifier) {
    const std::string out = (app.folder() / "other-udid").string();
    const pid_t child = testsupport::forkChild([&] {
        auto sandbox = platform::Sandbox::create((app.folder() / "other").string());
        if (!sandbox || !platform::Bundle::writeAppBundle(sandbox->bundlePath(),
                                                          testsupport::appBundleInfo("com.rookery.other", {})))
            return 2;
        platform::Sandbox::setCurrent(sandbox);
        const std::string udid = PGStatSlotUDID::value();
        platform::UserDefaults::resetStandardUserDefaults();
        std::ofstream(out) << udid;
        return isIdentifier(udid) ? 0 : 1;
    });
    ASSERT_EQ(testsupport::waitChild(child), 0);
    std::string theirs;
    std::ifstream(out) >> theirs;

    EXPECT_EQ(valueExpecting(0, "SlotUDID succesfully retrieved"), theirs);
    auto mine = stored();
    ASSERT_TRUE(mine);
    EXPECT_EQ(text(*mine, "SlotUDID_slot"), slotName(1));
    auto theirSlot = slotDict(0);
    ASSERT_TRUE(theirSlot);
    EXPECT_EQ(text(*theirSlot, "SlotUDID"), theirs);
    EXPECT_NE(text(*theirSlot, "SlotUDID_appUID"), text(*mine, "SlotUDID_appUID"));
    EXPECT_EQ(slotDict(1), mine);
}

TEST_F(PGStatSlotUDIDTest, OptOutAnswersZerosUntilOptedInAgain) {
    const std::string udid = PGStatSlotUDID::value();

    clock->advance(60);
    PGStatSlotUDID::setOptOut(true);
    EXPECT_EQ(stored()->at("SlotUDID_optOutTS"), Value(kNow.addingTimeInterval(60)));
    for (int process = 0; process < 2; ++process) {
        SCOPED_TRACE(process);
        platform::Error error;
        EXPECT_EQ(PGStatSlotUDID::valueWithError(&error), kZeros);
        EXPECT_EQ(error.code, 1);
        const std::string description = *error.userInfo["description"].asString();
        EXPECT_EQ(description.rfind("Application with unique id ", 0), 0u) << description;
        EXPECT_NE(description.find(" is opted-out from SlotUDID as of "), std::string::npos) << description;
        EXPECT_EQ(valueExpecting(0, "SlotUDID in cache from first call"), kZeros);
        restartApp();
    }
    EXPECT_EQ(text(*stored(), "SlotUDID"), udid) << "the identifier itself is kept";

    PGStatSlotUDID::setOptOut(false);
    EXPECT_FALSE(stored()->count("SlotUDID_optOutTS"));
    EXPECT_EQ(valueExpecting(0, "SlotUDID succesfully retrieved"), udid);
}

// With its unique id at the top level of the store, the app finds its own
// slot, whose opt-out date then decides.
TEST_F(PGStatSlotUDIDTest, TheAppsOwnSlotDecidesItsOptOut) {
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
        defaults->setObject(Value(Dict{{"SlotUDID", Value(kX)}, {"SlotUDID_optOutTS", Value(kNow)}}), "SlotUDID");
        Dict mySlot{{"SlotUDID", Value(kX)}, {"SlotUDID_appUID", Value("MY-APP")}};
        if (c.slotOptOut) mySlot["SlotUDID_optOutTS"] = Value(*c.slotOptOut);
        putSlot(3, mySlot);
        restartApp();

        platform::Error error;
        EXPECT_EQ(PGStatSlotUDID::valueWithError(&error), c.expected);
        if (c.slotOptOut)
            EXPECT_EQ(*error.userInfo["description"].asString(),
                      "Application with unique id MY-APP is opted-out from SlotUDID as of " +
                          Value(*c.slotOptOut).description());
        EXPECT_FALSE(Pasteboard::pasteboardWithName(slotName(0), false)) << "its own slot found, none taken";
    }
}

// Another implementation of the scheme reads the slot item with a plain
// property-list reader: a keyed archive whose root is the dictionary.
TEST_F(PGStatSlotUDIDTest, PythonReadsTheSlotItem) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    (void)PGStatSlotUDID::value();
    const std::string path = (app.folder() / "slot0").string();
    ASSERT_TRUE(platform::writeFileAtomically(
        path, *Pasteboard::pasteboardWithName(slotName(0), false)->dataForPasteboardType("org.SlotUDID")));
    const std::string script = std::string(testsupport::kPythonUnarchiveDictionaries) + R"PY(
print(canon(unarchive(open(sys.argv[1], 'rb').read())))
)PY";
    auto result = testsupport::runPython(script, {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, testsupport::canonical(Value(*stored())) + "\n");
}

TEST_F(PGStatSlotUDIDTest, ItemArchivesReadBack) {
    const Dict dict{{"SlotUDID", Value(kA)}, {"SlotUDID_createdTS", Value(kNow)}, {"SlotUDID_slot", Value("s")}};
    auto data = pigeon::slotItemDataForDictionary(dict);
    ASSERT_TRUE(data);
    EXPECT_EQ(pigeon::slotDictionaryFromItemData(data), dict);
    EXPECT_TRUE(pigeon::slotDictionaryFromItemData(std::nullopt).empty());
    PGStatSlotUDID::_setDict(dict, nullptr);  // no pasteboard: nothing happens
    EXPECT_TRUE(PGStatSlotUDID::_getDictFromPasteboard(nullptr).empty());
}

class PGStatPasteboardTest : public ::testing::Test {
protected:
    // Makes an app with that bundle identifier current on the same device.
    void becomeApp(const std::string& identifier) {
        auto sandbox = platform::Sandbox::create((app.folder() / ("app-" + std::to_string(++apps))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), testsupport::appBundleInfo(identifier, {})));
        platform::Sandbox::setCurrent(sandbox);
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {pigeontest::kAppId}};
    int apps = 0;
};

TEST_F(PGStatPasteboardTest, CompanyDomainDropsTheLastComponentOnly) {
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
    PGStatPasteboard::set("pnDeviceToken", "令牌-1");
    PGStatPasteboard::set("other", "2");
    auto board = Pasteboard::pasteboardWithName("com.tovaran", false);
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->persistent());

    becomeApp("com.tovaran.buyer");
    EXPECT_EQ(PGStatPasteboard::get("pnDeviceToken"), "令牌-1") << "a second key keeps the first";
    EXPECT_EQ(PGStatPasteboard::get("other"), "2");
    EXPECT_EQ(PGStatPasteboard::get("missing"), std::nullopt);
    board->setData(platform::Data{0xff, 0xfe}, "pnDeviceToken");
    EXPECT_EQ(PGStatPasteboard::get("pnDeviceToken"), std::nullopt) << "not UTF-8";

    becomeApp("org.elsewhere.app");
    EXPECT_EQ(PGStatPasteboard::get("other"), std::nullopt) << "another vendor's pasteboard";
}

}  // namespace

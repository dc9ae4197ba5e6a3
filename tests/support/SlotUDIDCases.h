// What the tests of the shared slot identifier scheme have in common. The
// client carries several copies of the scheme (one a client library, each
// under its own names); their tests drive each copy the same way, so the
// fixture, the slot helpers and the shared cases live here once, as templates
// that each test file instantiates with its copy.
//
// A copy is described by a traits type:
//   struct Scheme {
//       using UDID = ...;                         // the scheme's class
//       static constexpr const char* kKey = ...;  // settings key; the slots are "org.<key>.slot.<n>",
//                                                 // the item type and error domain "org.<key>"
//       static void forgetCached();               // drops the process-wide cached identifier
//       static std::vector<std::string> appSchemes();  // URL schemes of the app under test
//       static std::optional<platform::Data> itemData(const Dict&);        // the copy's slot item
//       static Dict itemDict(const std::optional<platform::Data>& data);  // encoder and its reader
//   };
// Only the traits know the SDK: this header reaches nothing but platform/.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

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

namespace testsupport::slotudid {

using Dict = platform::Value::Dictionary;

inline const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kX = "cccccccccccccccccccccccccccccccccccccccc";
inline const std::string kZeros(40, '0');
inline const platform::Date kNow{800000000.5};
inline const std::string kRetrieved = "SlotUDID succesfully retrieved";
inline const std::string kCompromised =
    "Found a discrepancy between stored SlotUDID (reliable) and redundant copies; one of the apps on the device "
    "is most likely corrupting the SlotUDID protocol";

inline bool isIdentifier(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{40}")); }

// The text under key, or "<none>" where there is no text there.
inline std::string text(const Dict& d, const std::string& key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isString() ? *it->second.asString() : std::string("<none>");
}

// The device's slots and the app's settings under one copy's names.
template <class Scheme>
struct Board {
    // The settings key, or one of the dictionary's keys: key("_slot").
    static std::string key(const char* suffix = "") { return std::string(Scheme::kKey) + suffix; }
    static std::string itemType() { return "org." + key(); }
    static std::string slotName(int n) { return itemType() + ".slot." + std::to_string(n); }

    // Another app's copy on a slot, archived as that app would (not through
    // the code under test).
    static void putSlot(int n, const Dict& dict) {
        auto board = platform::Pasteboard::pasteboardWithName(slotName(n), true);
        board->setPersistent(true);
        board->setData(*platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(dict)), itemType());
    }

    static std::optional<Dict> slotDict(int n) {
        auto board = platform::Pasteboard::pasteboardWithName(slotName(n), false);
        if (!board) return std::nullopt;
        auto data = board->dataForPasteboardType(itemType());
        if (!data) return std::nullopt;
        auto root = platform::KeyedUnarchiver::unarchivedValue(*data);
        if (!root || !root->isDictionary()) return std::nullopt;
        return *root->asDictionary();
    }

    static std::vector<std::string> slotNames() {
        std::vector<std::string> out;
        const std::string prefix = itemType() + ".slot.";
        for (const auto& name : platform::Pasteboard::pasteboardNames())
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        return out;
    }

    static std::optional<Dict> stored() {
        return platform::UserDefaults::standardUserDefaults()->dictionaryForKey(key());
    }
};

// Slot items a hostile app may leave, none of which holds a readable
// identifier: foreign classes, broken and bloated archives, other shapes.
// gadget makes an object of a class of the test process that supports secure
// coding but is no property-list value. With arraysRefused, items whose
// dictionary holds an array beside the identifier are among them (a copy
// that reads property-list values accepts those).
template <class Scheme>
std::vector<std::pair<const char*, platform::Value>> hostileSlotItems(const std::function<platform::Object()>& gadget,
                                                                      bool arraysRefused) {
    using platform::Uid;
    using platform::Value;
    const std::string k = Board<Scheme>::key();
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
    const platform::Data wellFormed = archive(Value(Dict{{k, Value(kA)}}));

    std::vector<std::pair<const char*, Value>> items = {
        {"a foreign class at the root", Value(archive(gadget()))},
        {"a foreign class inside the dictionary",
         Value(archive(platform::Object(platform::Object::Dictionary{{k, gadget()}})))},
        {"an unknown dictionary class",
         Value(testsupport::keyedArchiveWithObjects(
             {Value::dictionary({{"$class", Value(Uid{2})},
                                 {"NS.keys", Value::array({Value(Uid{3})})},
                                 {"NS.objects", Value::array({Value(Uid{4})})}}),
              Value::dictionary({{"$classname", "EvilDictionary"}, {"$classes", Value::array({"EvilDictionary"})}}),
              Value(k), Value(kB)}))},
        {"not an archive", Value(platform::Data{0x01, 0x02, 0x03})},
        {"a cut archive", Value(platform::Data(wellFormed.begin(), wellFormed.begin() + wellFormed.size() / 2))},
        {"a reference to nothing",
         Value(testsupport::keyedArchiveWithObjects(
             {Value::dictionary({{"$class", Value(Uid{2})},
                                 {"NS.keys", Value::array({Value(Uid{3})})},
                                 {"NS.objects", Value::array({Value(Uid{99})})}}),
              dictionaryClass, Value(k)}))},
        {"a dictionary holding itself",
         Value(testsupport::keyedArchiveWithObjects(
             {Value::dictionary({{"$class", Value(Uid{2})},
                                 {"NS.keys", Value::array({Value(Uid{3})})},
                                 {"NS.objects", Value::array({Value(Uid{1})})}}),
              dictionaryClass, Value(k)}))},
        {"one value referred to 200 times", Value(testsupport::keyedArchiveWithObjects(objects))},
        {"a plain property list",
         Value(*platform::PropertyList::write(Value(Dict{{k, Value(kB)}}), platform::PropertyListFormat::Binary))},
        {"an archived array", Value(archive(Value::array({Value(kB)})))},
    };
    if (arraysRefused) {
        items.push_back({"an array beside the identifier",
                         Value(archive(Value(Dict{{k, Value(kB)}, {"apps", Value::array({Value("com.rookery.hostile")})}})))});
        items.push_back({"an array deeper inside",
                         Value(archive(Value(
                             Dict{{k, Value(kB)}, {"more", Value(Dict{{"list", Value::array({Value(1), Value(2)})}})}})))});
    }
    items.push_back({"an identifier that is a number", Value(archive(Value(Dict{{k, Value(42)}})))});
    items.push_back(
        {"an identifier that is data", Value(archive(Value(Dict{{k, Value(platform::dataFromString(kB))}})))});
    items.push_back({"an empty identifier", Value(archive(Value(Dict{{k, Value("")}})))});
    items.push_back({"a text item", Value(kB)});
    return items;
}

// The fixture of one copy's tests, and the cases every copy must pass.
// The slot helpers of Board come along, unqualified in the tests.
template <class Scheme>
class SlotUDIDFixture : public ::testing::Test, protected Board<Scheme> {
protected:
    using UDID = typename Scheme::UDID;
    using B = Board<Scheme>;

    void SetUp() override {
        platform::Clock::setCurrent(clock);
        Scheme::forgetCached();
    }
    void TearDown() override {
        Scheme::forgetCached();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Clock::setCurrent(nullptr);
    }

    // What a new process of the app sees: no cached identifier, the settings
    // read from the file again.
    static void restartApp() {
        Scheme::forgetCached();
        platform::UserDefaults::resetStandardUserDefaults();
    }

    std::string valueExpecting(int64_t code, const std::string& description) {
        platform::Error error;
        std::string udid = UDID::valueWithError(&error);
        EXPECT_EQ(error.domain, B::itemType());
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.userInfo["description"], platform::Value(description)) << error.description();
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

    void expectFirstStartMakesAnIdentifierPublishesItOnSlot0AndKeepsIt() {
        using platform::Pasteboard;
        using platform::Value;
        const std::string udid = valueExpecting(0, kRetrieved);
        EXPECT_TRUE(isIdentifier(udid)) << udid;

        auto dict = B::stored();
        ASSERT_TRUE(dict);
        EXPECT_EQ(text(*dict, B::key()), udid);
        EXPECT_TRUE(platform::UUID::fromString(text(*dict, B::key("_appUID")))) << text(*dict, B::key("_appUID"));
        EXPECT_EQ(dict->at(B::key("_createdTS")), Value(kNow));
        EXPECT_EQ(text(*dict, B::key("_slot")), B::slotName(0));
        EXPECT_FALSE(dict->count(B::key("_optOutTS")));

        EXPECT_EQ(B::slotNames(), std::vector<std::string>{B::slotName(0)});
        EXPECT_TRUE(Pasteboard::pasteboardWithName(B::slotName(0), false)->persistent());
        EXPECT_EQ(B::slotDict(0), dict) << "the slot holds the app's copy";

        EXPECT_EQ(valueExpecting(0, "SlotUDID in cache from first call"), udid);
        EXPECT_EQ(UDID::value(), udid);

        // Later processes answer the stored identifier and take no further
        // slot; the app's own slot, found gone, is written again.
        restartApp();
        clock->advance(3600);
        EXPECT_EQ(valueExpecting(0, kRetrieved), udid);
        EXPECT_EQ(B::slotNames(), std::vector<std::string>{B::slotName(0)});
        EXPECT_EQ(B::stored(), dict) << "nothing rewritten";

        Pasteboard::removePasteboardWithName(B::slotName(0));
        restartApp();
        EXPECT_EQ(UDID::value(), udid);
        EXPECT_EQ(B::slotDict(0), dict) << "the app's own slot, found free, is written again";
    }

    void expectFreshIdentifiersAreFortyHexDigitsAndDiffer() {
        const std::string a = UDID::_generateFreshSlotUDID();
        const std::string b = UDID::_generateFreshSlotUDID();
        EXPECT_TRUE(isIdentifier(a)) << a;
        EXPECT_TRUE(isIdentifier(b)) << b;
        EXPECT_NE(a, b);
    }

    // Another implementation of the scheme reads the slot item with a plain
    // property-list reader: a keyed archive whose root is the dictionary.
    void expectPythonReadsTheSlotItem() {
        if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
        (void)UDID::value();
        const std::string path = (app.folder() / "slot0").string();
        ASSERT_TRUE(platform::writeFileAtomically(
            path, *platform::Pasteboard::pasteboardWithName(B::slotName(0), false)->dataForPasteboardType(B::itemType())));
        const std::string script = std::string(testsupport::kPythonUnarchiveDictionaries) + R"PY(
print(canon(unarchive(open(sys.argv[1], 'rb').read())))
)PY";
        auto result = testsupport::runPython(script, {path});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, testsupport::canonical(platform::Value(*B::stored())) + "\n");
    }

    void expectItemArchivesReadBack() {
        using platform::Value;
        const Dict dict{{B::key(), Value(kA)}, {B::key("_createdTS"), Value(kNow)}, {B::key("_slot"), Value("s")}};
        auto data = Scheme::itemData(dict);
        ASSERT_TRUE(data);
        EXPECT_EQ(Scheme::itemDict(data), dict);
        EXPECT_TRUE(Scheme::itemDict(std::nullopt).empty());
        UDID::_setDict(dict, nullptr);  // no pasteboard: nothing happens
        EXPECT_TRUE(UDID::_getDictFromPasteboard(nullptr).empty());
    }

    // A device whose slots other apps filled, and what the app adopts there;
    // with wrongTypeCase, also a stored identifier that is no text.
    void expectAdoptsTheIdentifierMostSlotsHold(bool wrongTypeCase = true) {
        using platform::Pasteboard;
        using platform::Value;
        struct Case {
            const char* name;
            std::vector<std::pair<int, std::string>> slots;  // slot, identifier of another app's copy
            std::optional<Dict> storedBefore;
            std::string expected;
            int64_t code;
            std::optional<int> taken;  // the slot the app writes its copy to
        };
        std::vector<Case> cases = {
            {"two slots hold A", {{0, kA}, {1, kA}}, std::nullopt, kA, 0, 2},
            {"A on three slots beats B on one", {{0, kB}, {1, kA}, {2, kA}, {3, kA}}, std::nullopt, kA, 0, 4},
            {"gaps: the first free slot is taken", {{1, kA}, {5, kB}, {6, kB}}, std::nullopt, kB, 0, 0},
            {"a tie goes to the identifier seen first", {{0, kB}, {1, kA}}, std::nullopt, kB, 0, 2},
            {"stored identifier differs from the slots", {{0, kA}, {1, kA}},
             Dict{{B::key(), Value(kX)}, {B::key("_slot"), Value(B::slotName(7))}}, kX, 2, std::nullopt},
            {"stored identifier agrees with the slots", {{0, kA}},
             Dict{{B::key(), Value(kA)}, {B::key("_slot"), Value(B::slotName(7))}}, kA, 0, std::nullopt},
            {"stored dictionary without its slot takes one", {{0, kA}}, Dict{{B::key(), Value(kA)}}, kA, 0, 1},
            {"stored dictionary without identifier adopts and keeps it", {{0, kA}},
             Dict{{B::key("_appUID"), Value("F00D")}}, kA, 0, 1},
        };
        if (wrongTypeCase)
            cases.push_back(
                {"stored identifier of the wrong type counts as none", {{0, kA}}, Dict{{B::key(), Value(7)}}, kA, 0, 1});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            for (const auto& name : B::slotNames()) Pasteboard::removePasteboardWithName(name);
            platform::UserDefaults::standardUserDefaults()->removeObjectForKey(B::key());
            if (c.storedBefore)
                platform::UserDefaults::standardUserDefaults()->setObject(Value(*c.storedBefore), B::key());
            for (const auto& [n, udid] : c.slots)
                B::putSlot(n, {{B::key(), Value(udid)}, {B::key("_appUID"), Value("OTHER")}});
            restartApp();

            EXPECT_EQ(valueExpecting(c.code, c.code == 2 ? kCompromised : kRetrieved), c.expected);
            auto dict = B::stored();
            ASSERT_TRUE(dict);
            EXPECT_EQ(text(*dict, B::key()), c.expected) << "the answer is what the app keeps";
            if (c.taken) {
                EXPECT_EQ(text(*dict, B::key("_slot")), B::slotName(*c.taken));
                EXPECT_EQ(B::slotDict(*c.taken), dict);
            }
            for (const auto& [n, udid] : c.slots)
                if (n != c.taken) EXPECT_EQ(text(*B::slotDict(n), B::key()), udid) << "other apps' slots stay";
            EXPECT_EQ(B::slotNames().size(), c.slots.size() + (c.taken ? 1 : 0)) << "one slot taken at most";

            restartApp();
            EXPECT_EQ(UDID::value(), c.expected) << "kept for the next process";
        }
    }

    // Slots a hostile app of the device filled with items, from a process of
    // its own: each reads as a free slot, gadgetsMade() stays 0, and the one
    // honest copy decides.
    void expectHostileSlotsReadAsFree(const std::vector<std::pair<const char*, platform::Value>>& items,
                                      const std::function<int()>& gadgetsMade) {
        using platform::Pasteboard;
        using platform::Value;
        const int honest = int(items.size());
        ASSERT_TRUE(asAnotherApp("com.rookery.hostile", [&] {
            for (size_t i = 0; i < items.size(); ++i) {
                auto board = Pasteboard::pasteboardWithName(B::slotName(int(i)), true);
                board->setPersistent(true);
                if (!board->setValue(items[i].second, B::itemType())) return 1;
            }
            B::putSlot(honest, {{B::key(), Value(kA)}, {B::key("_appUID"), Value("HONEST")}});
            return 0;
        }));

        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(items[i].first);
            const Dict dict = UDID::_getDictFromPasteboard(Pasteboard::pasteboardWithName(B::slotName(int(i)), false));
            const std::string udid = text(dict, B::key());
            EXPECT_TRUE(udid == "<none>" || udid.empty()) << "no identifier text: " << udid;
        }
        const std::string udid = valueExpecting(0, kRetrieved);
        EXPECT_EQ(udid, kA) << "only the readable copy counts";
        EXPECT_EQ(gadgetsMade(), 0) << "no object of a foreign class was made";
        EXPECT_EQ(text(*B::stored(), B::key("_slot")), B::slotName(0)) << "the hostile slot 0 is free";
        EXPECT_EQ(text(*B::slotDict(0), B::key()), kA);
    }

    void expectAllSlotsTakenWritesNothing() {
        using platform::Pasteboard;
        for (int n = 0; n < 100; ++n) B::putSlot(n, {{B::key(), platform::Value(n < 60 ? kA : kB)}});
        const auto before = Pasteboard::pasteboardWithName(B::slotName(0), false)->changeCount();
        EXPECT_EQ(valueExpecting(0, kRetrieved), kA);
        auto dict = B::stored();
        ASSERT_TRUE(dict);
        EXPECT_EQ(text(*dict, B::key()), kA);
        EXPECT_FALSE(dict->count(B::key("_slot")));
        EXPECT_EQ(Pasteboard::pasteboardWithName(B::slotName(0), false)->changeCount(), before);
        EXPECT_FALSE(Pasteboard::pasteboardWithName(B::slotName(100), false)) << "there are 100 slots, not 101";
    }

    // Two apps of the device, each in its own process: the first makes the
    // identifier, the second adopts it and publishes its own copy next to it.
    void expectAppsOnOneDeviceShareTheIdentifier() {
        const std::string out = (app.folder() / "other-udid").string();
        ASSERT_TRUE(asAnotherApp("com.rookery.other", [&] {
            const std::string udid = UDID::value();
            std::ofstream(out) << udid;
            return isIdentifier(udid) ? 0 : 1;
        }));
        std::string theirs;
        std::ifstream(out) >> theirs;

        EXPECT_EQ(valueExpecting(0, kRetrieved), theirs);
        auto mine = B::stored();
        ASSERT_TRUE(mine);
        EXPECT_EQ(text(*mine, B::key("_slot")), B::slotName(1));
        auto theirSlot = B::slotDict(0);
        ASSERT_TRUE(theirSlot);
        EXPECT_EQ(text(*theirSlot, B::key()), theirs);
        EXPECT_NE(text(*theirSlot, B::key("_appUID")), text(*mine, B::key("_appUID")));
        EXPECT_EQ(B::slotDict(1), mine);
    }

    void expectOptOutAnswersZerosUntilOptedInAgain() {
        const std::string udid = UDID::value();

        clock->advance(60);
        UDID::setOptOut(true);
        EXPECT_EQ(B::stored()->at(B::key("_optOutTS")), platform::Value(kNow.addingTimeInterval(60)));
        for (int process = 0; process < 2; ++process) {
            SCOPED_TRACE(process);
            platform::Error error;
            EXPECT_EQ(UDID::valueWithError(&error), kZeros);
            EXPECT_EQ(error.domain, B::itemType());
            EXPECT_EQ(error.code, 1);
            const std::string description = *error.userInfo["description"].asString();
            EXPECT_EQ(description.rfind("Application with unique id ", 0), 0u) << description;
            EXPECT_NE(description.find(" is opted-out from SlotUDID as of "), std::string::npos) << description;
            EXPECT_EQ(valueExpecting(0, "SlotUDID in cache from first call"), kZeros);
            restartApp();
        }
        EXPECT_EQ(text(*B::stored(), B::key()), udid) << "the identifier itself is kept";

        UDID::setOptOut(false);
        EXPECT_FALSE(B::stored()->count(B::key("_optOutTS")));
        EXPECT_EQ(valueExpecting(0, kRetrieved), udid);
    }

    // With its unique id at the top level of the store, the app finds its own
    // slot, whose opt-out date then decides.
    void expectTheAppsOwnSlotDecidesItsOptOut() {
        using platform::Value;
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
            defaults->setObject(Value("MY-APP"), B::key("_appUID"));
            defaults->setObject(Value(Dict{{B::key(), Value(kX)}, {B::key("_optOutTS"), Value(kNow)}}), B::key());
            Dict mySlot{{B::key(), Value(kX)}, {B::key("_appUID"), Value("MY-APP")}};
            if (c.slotOptOut) mySlot[B::key("_optOutTS")] = Value(*c.slotOptOut);
            B::putSlot(3, mySlot);
            restartApp();

            platform::Error error;
            EXPECT_EQ(UDID::valueWithError(&error), c.expected);
            if (c.slotOptOut)
                EXPECT_EQ(*error.userInfo["description"].asString(),
                          "Application with unique id MY-APP is opted-out from SlotUDID as of " +
                              Value(*c.slotOptOut).description());
            EXPECT_FALSE(platform::Pasteboard::pasteboardWithName(B::slotName(0), false))
                << "its own slot found, none taken";
        }
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
    testsupport::AppOnDevice app{"com.tovaran.seller", Scheme::appSchemes()};
};

}  // namespace testsupport::slotudid

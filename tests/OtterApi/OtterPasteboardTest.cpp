/*
 * Tests the pasteboards through which an app and the Otter app exchange registration records,
 * advertisement items, messages and large data. Data usually goes in and out through the
 * datastore, which encodes it as keyed archives, while helpers put or read raw bytes on a board
 * directly, as another app could. Array boards hold an archived list whose elements are archives
 * themselves, so a test can damage one element and leave the rest readable. Each test starts with
 * a fresh simulated device. The last ones check the stored format with a separate Python reader
 * and with a second process on the same device.
 */
#include "OtterApi/internal/OtterPasteboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterApiObject.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterDataArray.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "platform/core/KeyedArchive.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/KeyedArchiveLayout.h"
#include "tests/support/PythonPlist.h"

using namespace otter;

using platform::Data;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Pasteboard;
using platform::URL;
using platform::Value;

namespace {

// The two icons hold 3 and 10 bytes, the sizes that the description and the Python reader are
// later expected to print.
std::shared_ptr<OtterPluginMetadata> record(const std::string& bundleIdentifier, const std::string& scheme) {
    auto r = std::make_shared<OtterPluginMetadata>();
    r->scheme = scheme;
    r->displayName = "店铺";
    r->bundleIdentifier = bundleIdentifier;
    r->version = "2.1";
    r->iconFiles = OtterPluginMetadata::IconFiles{{"Icon.png", Data{1, 2, 3}}, {"Icon@2x.png", Data(10, 7)}};
    return r;
}

std::shared_ptr<OtterApiAdItem> adItem(const std::string& title) {
    auto item = std::make_shared<OtterApiAdItem>();
    item->title = title;
    item->imageData = Data{9};
    item->target = URL::create("https://ads.example.com/" + title);
    return item;
}

// Dereferences the result without a check, so it is meant for objects that are known to encode.
Data archive(const Object& root) { return *KeyedArchiver::archivedDataWithRootObject(root); }

// An archive whose root is written by the test under a class name it chooses.
class PasteboardCrafted : public platform::Coding {
public:
    // The callback writes the keys itself, which makes it possible to build archives that the real
    // classes would not produce.
    explicit PasteboardCrafted(std::function<void(KeyedArchiver&)> body) : body(std::move(body)) {}
    std::function<void(KeyedArchiver&)> body;
    void encodeWithCoder(KeyedArchiver& coder) const override { body(coder); }
    // Instances are written and not read back, so decoding one gives null.
    static std::shared_ptr<PasteboardCrafted> createWithCoder(KeyedUnarchiver&) { return nullptr; }
};
// Registered during static initialisation, under the name that pasteboardCrafted() then maps to
// another class name.
[[maybe_unused]] const bool pasteboardCraftedRegistered = platform::ClassRegistry::registerClass<PasteboardCrafted>("PasteboardTestCrafted");

Data pasteboardCrafted(const std::string& className, std::function<void(KeyedArchiver&)> body) {
    KeyedArchiver archiver;
    // Instances of the helper class are written under className, so a reader takes the archive for
    // that class and meets whatever keys the callback wrote.
    archiver.setClassName(className, "PasteboardTestCrafted");
    archiver.encodeRootObject(Object(std::make_shared<PasteboardCrafted>(std::move(body))));
    return *archiver.encodedData();
}

Data dataArrayArchive(std::vector<std::optional<Data>> elements) {
    // Fills the element list directly, because addObject() drops nil and could not produce an
    // empty slot. A nullopt element is stored as the null placeholder.
    auto list = std::make_shared<OtterDataArray>();
    list->dataArray = std::move(elements);
    return archive(Object(list));
}

// The second argument asks for the board to be created if missing, so even a lookup through this
// helper can leave an empty board behind.
std::shared_ptr<Pasteboard> named(const std::string& name) { return Pasteboard::pasteboardWithName(name, true); }

// Puts bytes on a board as another app on the device would.
void putItem(const std::string& board, const Data& bytes) { named(board)->setData(bytes, board); }

// Each board stores its item under a type equal to the board's own name. The result is empty when
// there is no such item.
std::optional<Data> itemOf(const std::string& board) { return named(board)->dataForPasteboardType(board); }

class OtterPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* board : {kOtterRegisterAppPluginBoard, kOtterAdItemsBoard, kOtterApiMessageBoard,
                                  kOtterApiLargeDataBoard})
            ASSERT_FALSE(itemOf(board)) << "a fresh device has empty boards";
    }

    // If the log file does not exist, the stream yields no characters and the result is an empty
    // string.
    std::string log() const {
        std::ifstream in(std::filesystem::path(app.sandbox()->documentsDirectory()) / kOtterApiLogFileName,
                         std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Gives one string per slot, in board order: "identifier/scheme" for a record, "value" for a
    // plain value, "nil" for what could not be read. Unreadable slots are listed too, so tests can
    // check that positions hold.
    std::vector<std::string> storedBundleIdentifiers() {
        std::vector<std::string> out;
        auto stored = OtterPasteboardMgr::instance().getArrayPasteboardByName(kOtterRegisterAppPluginBoard)->objectArray();
        if (!stored) return {"(no list)"};
        for (const Object& element : *stored) {
            auto r = element.as<OtterPluginMetadata>();
            out.push_back(r ? r->bundleIdentifier.value_or("(none)") + "/" + r->scheme.value_or("")
                            : element.value() ? "value" : "nil");
        }
        return out;
    }

    // Declared before the store reference, so the device is in place when the store's shared
    // instance is fetched.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"OT46C6BF79"}};
    OtterApiDatastore& store = *OtterApiDatastore::instance();
};

TEST_F(OtterPasteboardTest, RegistryGivesOneBoardPerNameAndKind) {
    auto& mgr = OtterPasteboardMgr::instance();
    EXPECT_FALSE(mgr.getArrayPasteboardByName(""));
    EXPECT_FALSE(mgr.getObjectPasteboardByName(""));

    auto ads = mgr.getArrayPasteboardByName(kOtterAdItemsBoard);
    ASSERT_TRUE(ads);
    EXPECT_EQ(ads->name, kOtterAdItemsBoard);
    // Compares pointers: asking again for the same name and kind returns the same object, not an
    // equal copy.
    EXPECT_EQ(mgr.getArrayPasteboardByName(kOtterAdItemsBoard), ads);
    EXPECT_FALSE(mgr.getObjectPasteboardByName(kOtterAdItemsBoard)) << "a name is not given out as both kinds";

    auto message = mgr.getObjectPasteboardByName(kOtterApiMessageBoard);
    ASSERT_TRUE(message);
    EXPECT_EQ(mgr.getObjectPasteboardByName(kOtterApiMessageBoard), message);
    // The refusal works in both directions: whichever kind was asked for first settles the name.
    EXPECT_FALSE(mgr.getArrayPasteboardByName(kOtterApiMessageBoard));

    // Every access leaves the board persistent: it outlives a restart.
    ASSERT_EQ(store.setApiMessage(OtterApiMessage::messageWithObject(OtterApiTextObject::objectWithText("x"))), 0);
    app.device()->restart();
    EXPECT_TRUE(itemOf(kOtterApiMessageBoard));
}

TEST_F(OtterPasteboardTest, RegistrationKeepsOneRecordPerAppTheLatestWinning) {
    // A null record is turned down before the board is touched, which the next line confirms.
    EXPECT_EQ(store.registerWithMetadata(nullptr), -1);
    EXPECT_FALSE(itemOf(kOtterRegisterAppPluginBoard));

    ASSERT_EQ(store.registerWithMetadata(record("com.a", "OT00000001")), 0);
    ASSERT_EQ(store.registerWithMetadata(record("com.b", "OT00000002")), 0);
    ASSERT_EQ(store.registerWithMetadata(record("com.a", "OT0000000A")), 0);
    // The second com.a record takes over slot 0 instead of moving to the end, so com.b stays in
    // slot 1.
    EXPECT_EQ(storedBundleIdentifiers(), (std::vector<std::string>{"com.a/OT0000000A", "com.b/OT00000002"}));

    // Records without a bundle identifier never match one another.
    auto anonymous = record("x", "OTFFFFFFFF");
    anonymous->bundleIdentifier.reset();
    ASSERT_EQ(store.registerWithMetadata(anonymous), 0);
    ASSERT_EQ(store.registerWithMetadata(anonymous), 0);
    // The same object registered twice adds two entries, since a missing identifier equals
    // nothing, not even another missing one: 2 + 2 = 4.
    EXPECT_EQ(storedBundleIdentifiers().size(), 4u);

    auto stored = OtterPasteboardMgr::instance().getArrayPasteboardByName(kOtterRegisterAppPluginBoard)->objectArray();
    auto first = (*stored)[0].as<OtterPluginMetadata>();
    ASSERT_TRUE(first);
    // The icon sizes are byte counts, and the Chinese display name has come through the archive
    // unchanged.
    EXPECT_EQ(first->description(),
              "ApiVersion: 1\nscheme: OT0000000A\ndisplayName: 店铺\nbundleIdentifier: com.a\nversion: 2.1\n"
              "iconFiles:\n{\niconname: Icon.png\niconsize: 3\niconname: Icon@2x.png\niconsize: 10\n}");
}

TEST_F(OtterPasteboardTest, AdvertisementItemsAreReplacedAsAWhole) {
    // With nothing on the board the result is absent, not an empty list.
    EXPECT_FALSE(store.getAdItemArray());
    ASSERT_EQ(store.setAdItemArray(std::vector{adItem("one"), adItem("two"), adItem("three")}), 0);
    auto items = store.getAdItemArray();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0]->title, "one");
    EXPECT_EQ((*items)[2]->title, "three");
    EXPECT_EQ((*items)[2]->target->absoluteString(), "https://ads.example.com/three");

    ASSERT_EQ(store.setAdItemArray(std::vector{adItem("four")}), 0);
    // One item after a list of three shows that setting writes a whole new list and does not
    // append.
    EXPECT_EQ(store.getAdItemArray()->size(), 1u);

    ASSERT_EQ(store.setAdItemArray(std::nullopt), 0);
    // Passing nothing removes the item itself, so the board does not keep an empty list.
    EXPECT_FALSE(itemOf(kOtterAdItemsBoard));
    EXPECT_FALSE(store.getAdItemArray());
}

TEST_F(OtterPasteboardTest, MessageAndLargeDataGoWhereTheOtterAppReadsThem) {
    auto message = OtterApiMessage::messageWithObject(
        OtterApiNewsObject::objectWithURL(URL::create("http://a.example/"), "T", "D", Data{1}), 6);
    ASSERT_EQ(store.setApiMessage(message), 0);
    auto back = store.getApiMessage();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, 6u);
    // The message holds its object through a base type, so this checks that the concrete class is
    // restored when the archive is read.
    ASSERT_TRUE(std::dynamic_pointer_cast<OtterApiNewsObject>(back->object));
    store.clearApiMessage();
    EXPECT_FALSE(store.getApiMessage());
    ASSERT_EQ(store.setApiMessage(message), 0);
    // Storing a null message clears the board just as clearApiMessage() does. The message was put
    // back first so that there is something to clear.
    ASSERT_EQ(store.setApiMessage(nullptr), 0);
    EXPECT_FALSE(itemOf(kOtterApiMessageBoard));

    // The two dictionaries differ in keys and in size, so a read shows which of the two boards it
    // came from.
    const Value::Dictionary large{{"previewimagedata", Value(Data(40000, 0xAB))},
                                  {"image_data_list", Value::array({Value(Data{1}), Value(Data{2})})}};
    const Value::Dictionary older{{"file_data", Value(Data{7})}};
    auto general = Pasteboard::general();

    // Without the V2 scheme: the named board.
    ASSERT_FALSE(store.isOtterSupportApiGeneralPastboard());
    ASSERT_EQ(store.setApiLargeData(older), 0);
    EXPECT_EQ(store.getApiLargeData(), older);
    EXPECT_FALSE(store.getApiLargeDataByGeneralPastboard());

    // With it: the general pasteboard, under the board's type; the named
    // board keeps what it had.
    ASSERT_TRUE(app.installApp("com.heron.motter", {"motter", "motterapi", "motteropensdkapiV2"}));
    // The answer was no a moment ago, before the app with this scheme was installed, so the first
    // answer is not remembered.
    ASSERT_TRUE(store.isOtterSupportApiGeneralPastboard());
    // The same call as before now writes to the general pasteboard, and only there.
    ASSERT_EQ(store.setApiLargeData(large), 0);
    EXPECT_EQ(store.getApiLargeDataByGeneralPastboard(), large);
    EXPECT_TRUE(general->dataForPasteboardType(kOtterApiLargeDataBoard));
    EXPECT_EQ(store.getApiLargeData(), older);

    // Nil removes it from both; the user's own items on the general
    // pasteboard stay.
    general->addItems({{{platform::kPasteboardTypeText, Value("copied by the user")}}});
    // Removal covers both boards whichever one the last write went to, so data from before the
    // switch does not linger.
    ASSERT_EQ(store.setApiLargeData(std::nullopt), 0);
    EXPECT_FALSE(store.getApiLargeData());
    EXPECT_FALSE(store.getApiLargeDataByGeneralPastboard());
    EXPECT_EQ(general->string(), "copied by the user");
}

TEST_F(OtterPasteboardTest, DataArrayAndRecordEdges) {
    OtterDataArray list({Object("a"), Object("b")});
    ASSERT_EQ(list.count(), 2);
    // A copy of the encoded elements, compared after each refused operation to show that nothing
    // changed.
    const auto before = list.dataArray;
    const struct {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing. With two
        // elements, valid indexes are 0 and 1, so 2 is the first one past the end.
        bool (*op)(OtterDataArray&);
        bool answer;
    } cases[] = {
        {"replace at count", [](OtterDataArray& l) { return l.replaceObjectAtIndex(2, Object("c")); }, false},
        {"replace at -1", [](OtterDataArray& l) { return l.replaceObjectAtIndex(-1, Object("c")); }, false},
        {"replace with nil", [](OtterDataArray& l) { return l.replaceObjectAtIndex(0, Object()); }, false},
        {"remove at -1", [](OtterDataArray& l) { return l.removeObjectAtIndex(-1); }, false},
        {"remove at count", [](OtterDataArray& l) { return l.removeObjectAtIndex(2); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(list), c.answer);
        EXPECT_EQ(list.dataArray, before);
    }
    // Adding nil is silently ignored, so the count stays at 2.
    list.addObject(Object());
    EXPECT_EQ(list.count(), 2);
    // From [a, b], replacing index 1 gives [a, c], and removing index 0 leaves [c].
    EXPECT_TRUE(list.replaceObjectAtIndex(1, Object("c")));
    EXPECT_TRUE(list.removeObjectAtIndex(0));
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.objectArray(platform::propertyListClasses())[0], Object("c"));

    // The board's operations on the same edges leave the board as it was.
    auto board = OtterPasteboardMgr::instance().getArrayPasteboardByName("com.tovaran.test.array");
    EXPECT_FALSE(board->removeObjectAtIndex(0)) << "no item";
    // Replacing on a board without an item does not create a list, as the next line checks.
    board->replaceObjectAtIndex(0, Object("x"));
    EXPECT_FALSE(board->objectArray());
    board->addObject(Object("first"));
    board->addObject(Object());
    // The nil added just before was dropped, so the list has one element and index 1 is already
    // past its end.
    board->replaceObjectAtIndex(1, Object("x"));
    EXPECT_FALSE(board->removeObjectAtIndex(-1));
    EXPECT_EQ(*board->objectArray(), std::vector<Object>{Object("first")});
    board->replaceObjectAtIndex(0, Object("second"));
    EXPECT_TRUE(board->removeObjectAtIndex(0));
    // Removing the last element leaves a present but empty list, which readers can tell from a
    // board without an item.
    EXPECT_EQ(board->objectArray()->size(), 0u) << "an empty list stays on the board";

    // A record of version 0 reads no fields.
    auto old = record("com.a", "OT1");
    old->ApiVersion = 0;
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<OtterPluginMetadata>(archive(Object(old)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ApiVersion, 0);
    EXPECT_FALSE(back->scheme);
    EXPECT_FALSE(back->displayName);
    EXPECT_FALSE(back->bundleIdentifier);
    EXPECT_FALSE(back->version);
    EXPECT_FALSE(back->iconFiles);
}

// What other apps on the device may leave on the boards: each board reads
// only its own classes, and what it cannot read is absent.
TEST_F(OtterPasteboardTest, ForeignBoardContentReadsAsAbsent) {
    const Data garbage = platform::dataFromString("not an archive");
    const Data aRecord = archive(Object(record("com.a", "OT00000001")));
    const Data anAdItem = archive(Object(adItem("ad")));
    const Data aText = archive(Object("text"));
    const Data aMessage = archive(Object(OtterApiMessage::messageWithObject(OtterApiTextObject::objectWithText("t"))));
    // Carries the right class name but text where an icon's bytes belong. One wrong field type
    // makes the whole record unreadable, not just the icon.
    const Data recordWithTextIcon = pasteboardCrafted("OtterPluginMetadata", [](KeyedArchiver& coder) {
        coder.encodeInt32(1, "ApiVersion");
        coder.encodeObject(Object("com.x"), "bundleIdentifier");
        coder.encodeObject(Object(Value::dictionary({{"Icon.png", "not bytes"}})), "iconFiles");
    });

    // Registration board: the elements that are not records are passed over
    // (foreign ones read as the null placeholder), and registration still
    // works around them.
    putItem(kOtterRegisterAppPluginBoard,
            dataArrayArchive({aRecord, std::nullopt, aText, anAdItem, garbage, recordWithTextIcon}));
    // By slot: the record, the null placeholder, text that decodes as a plain value, then an
    // advertisement item, garbage and the malformed record, which all read as nil.
    EXPECT_EQ(storedBundleIdentifiers(),
              (std::vector<std::string>{"com.a/OT00000001", "nil", "value", "nil", "nil", "nil"}));
    // The match for com.a is found in slot 0 and replaced there. The record for com.c goes to the
    // end as a seventh entry, and the five unreadable slots keep their places.
    ASSERT_EQ(store.registerWithMetadata(record("com.a", "OT0000000A")), 0);
    ASSERT_EQ(store.registerWithMetadata(record("com.c", "OT0000000C")), 0);
    EXPECT_EQ(storedBundleIdentifiers(), (std::vector<std::string>{"com.a/OT0000000A", "nil", "value", "nil", "nil",
                                                                   "nil", "com.c/OT0000000C"}));

    // Advertisement board: records are not advertisement items.
    putItem(kOtterAdItemsBoard, dataArrayArchive({anAdItem, aRecord, garbage, anAdItem}));
    auto items = store.getAdItemArray();
    ASSERT_TRUE(items);
    // Of the four elements the first and the last are advertisement items; the record and the
    // garbage are left out without failing the read.
    EXPECT_EQ(items->size(), 2u);

    // Array boards whose item is not a list: nothing is read; adding starts a
    // new list (logged), removing clears the board (logged).
    for (const Data& notAList : {garbage, aText, aMessage, archive(Object())}) {
        // Each write replaces the board's previous item, so every case is read on its own. The
        // last one is a valid archive whose root is nil.
        putItem(kOtterAdItemsBoard, notAList);
        EXPECT_FALSE(store.getAdItemArray());
    }
    putItem(kOtterRegisterAppPluginBoard, aMessage);
    EXPECT_EQ(storedBundleIdentifiers(), std::vector<std::string>{"(no list)"});
    // The message on the board is lost here: registration succeeds by starting a new list in its
    // place, and the log entry is the trace of that.
    ASSERT_EQ(store.registerWithMetadata(record("com.b", "OT00000002")), 0);
    EXPECT_EQ(storedBundleIdentifiers(), std::vector<std::string>{"com.b/OT00000002"});
    EXPECT_NE(log().find("OtterArrayPasteboard addobject exception "), std::string::npos) << log();

    auto registration = OtterPasteboardMgr::instance().getArrayPasteboardByName(kOtterRegisterAppPluginBoard);
    putItem(kOtterRegisterAppPluginBoard, garbage);
    // The answer is false because no element was removed, yet the call still clears the board.
    EXPECT_FALSE(registration->removeObjectAtIndex(0));
    EXPECT_FALSE(itemOf(kOtterRegisterAppPluginBoard)) << "an unreadable list is cleared on removal";

    // A list whose elements are not all bytes is no list.
    for (const Value& array : {Value::array({Value(anAdItem), "x"}), Value("x"), Value::dictionary({{"a", 1}})}) {
        // The archive is finished before pasteboardCrafted() returns, so the callback can refer to
        // the loop variable by reference. The cases are a mixed array, bare text and a dictionary.
        putItem(kOtterAdItemsBoard, pasteboardCrafted("OtterDataArray", [&](KeyedArchiver& coder) {
                    coder.encodeObject(Object(array), "array");
                }));
        EXPECT_FALSE(store.getAdItemArray());
    }

    // Message board: only a message (with its coder) comes out.
    for (const Data& notAMessage : {garbage, aRecord, dataArrayArchive({aMessage}), archive(Object("text"))}) {
        // A message wrapped in a list is refused as well: the root object itself must be the
        // message.
        putItem(kOtterApiMessageBoard, notAMessage);
        EXPECT_FALSE(store.getApiMessage());
    }
    // The counterpart to the refusals above: the same board does read a proper message, so it was
    // the content that was turned down.
    putItem(kOtterApiMessageBoard, aMessage);
    EXPECT_TRUE(store.getApiMessage());

    // Large-data board: property-list values only, and only a dictionary.
    for (const Data& notADictionary : {garbage, aMessage, aRecord, aText}) {
        // The text case is a permitted property-list value and fails merely because it is not a
        // dictionary.
        putItem(kOtterApiLargeDataBoard, notADictionary);
        EXPECT_FALSE(store.getApiLargeData());
    }
    const Value::Dictionary large{{"file_data", Value(Data{1})}};
    putItem(kOtterApiLargeDataBoard, archive(Object(Value(large))));
    EXPECT_EQ(store.getApiLargeData(), large);
}

// A registration record from another app whose 200 icons all refer to one
// 64 KiB buffer: 70 KB on the board, 13 MB once decoded. It is refused, stays
// on the board (indexes keep matching) and is not decoded again by later
// readers, such as the registration every sign-in object makes.
TEST_F(OtterPasteboardTest, AnElementThatFailedIsNotDecodedAgain) {
    // The memory lasts as long as the process: bytes of their own for every
    // run of the test in it.
    static size_t run = 0;
    ++run;
    const Data sharedIcons = testsupport::keyedArchiveSharingOneValue("OtterPluginMetadata", {{"ApiVersion", 1}},
                                                                      "iconFiles", (64 << 10) + run, 200);
    putItem(kOtterRegisterAppPluginBoard, dataArrayArchive({sharedIcons, archive(Object(record("com.a", "OT00000001")))}));
    // The counter covers the whole process and is not reset, so the test works with the difference
    // from this point.
    const uint64_t start = OtterArrayPasteboard::elementDecodeCount();
    auto decodedSinceStart = [&] { return OtterArrayPasteboard::elementDecodeCount() - start; };

    EXPECT_EQ(storedBundleIdentifiers(), (std::vector<std::string>{"nil", "com.a/OT00000001"}));
    // Two decodes for two elements: the first attempt at the refused record and the readable one.
    EXPECT_EQ(decodedSinceStart(), 2u);
    EXPECT_EQ(storedBundleIdentifiers(), (std::vector<std::string>{"nil", "com.a/OT00000001"}));
    EXPECT_EQ(decodedSinceStart(), 3u) << "only the readable record is decoded again";

    ASSERT_EQ(store.registerWithMetadata(record("com.b", "OT00000002")), 0);
    // Registering looks through the list for a matching identifier. That decodes com.a once and
    // skips the refused element, so 3 becomes 4.
    EXPECT_EQ(decodedSinceStart(), 4u);
    EXPECT_EQ(storedBundleIdentifiers(), (std::vector<std::string>{"nil", "com.a/OT00000001", "com.b/OT00000002"}));
    // Two readable records are now decoded per read, so 4 becomes 6.
    EXPECT_EQ(decodedSinceStart(), 6u);

    // The memory is the board's: the same bytes on another board are read
    // with that board's classes.
    auto other = OtterPasteboardMgr::instance().getArrayPasteboardByName("com.tovaran.test.shared");
    EXPECT_TRUE(other->decodeElement(sharedIcons).isNil());
    // One more decode although these bytes have already failed on the registration board, so a
    // failure there says nothing about this board.
    EXPECT_EQ(decodedSinceStart(), 7u);

    // It holds the latest failures only: after as many others, the first one
    // is decoded again.
    EXPECT_TRUE(other->decodeElement(sharedIcons).isNil());
    // Still 7: this board now remembers the failure itself.
    EXPECT_EQ(decodedSinceStart(), 7u);
    // Every text differs by run and index, so each one is a new failure that costs a decode and
    // takes up one place in the memory.
    for (size_t i = 0; i < kOtterFailedElementMemory; ++i)
        EXPECT_TRUE(other->decodeElement(platform::dataFromString("not an archive " + std::to_string(run) + "/" + std::to_string(i))).isNil());
    EXPECT_EQ(decodedSinceStart(), 7u + kOtterFailedElementMemory);
    EXPECT_TRUE(other->decodeElement(sharedIcons).isNil());
    // The extra decode shows that the oldest failure has been pushed out: 7, plus the memory's
    // size, plus 1.
    EXPECT_EQ(decodedSinceStart(), 8u + kOtterFailedElementMemory);
}

// Python's plistlib reads the registration board's item and the record inside
// it, as the Otter app reads them.
TEST_F(OtterPasteboardTest, AnIndependentReaderFindsTheRecordsFields) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    ASSERT_EQ(store.registerWithMetadata(record("com.tovaran.seller", "OT46C6BF79")), 0);
    auto bytes = itemOf(kOtterRegisterAppPluginBoard);
    ASSERT_TRUE(bytes);
    const auto path = app.folder() / "board.plist";
    // The stream is a temporary, so the file is closed before Python reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    // In a keyed archive $top names the root by its index into $objects, and other references work
    // the same way. Every list entry is a byte string holding a complete archive, so the script
    // calls root() again for each and looks the record's fields up in that inner object table. The
    // icons are sorted to make the output independent of dictionary order.
    auto result = testsupport::runPython(R"PY(
def root(archive):
    objs = archive['$objects']
    return objs, objs[archive['$top']['root'].data]
def classname(objs, o):
    return objs[o['$class'].data]['$classname']
a = plistlib.load(open(sys.argv[1], 'rb'))
objs, top = root(a)
print(a['$archiver'], classname(objs, top))
lst = objs[top['array'].data]
print(classname(objs, lst))
for ref in lst['NS.objects']:
    objs2, rec = root(plistlib.loads(objs[ref.data]))
    print(classname(objs2, rec), rec['ApiVersion'])
    for key in ('scheme', 'displayName', 'bundleIdentifier', 'version'):
        print(key, objs2[rec[key].data])
    icons = objs2[rec['iconFiles'].data]
    print(sorted((objs2[k.data], len(objs2[v.data])) for k, v in zip(icons['NS.keys'], icons['NS.objects'])))
)PY",
                                         {path.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The element list is expected as an NSMutableArray and the class names without any prefix,
    // because a reader finds the classes by these names.
    EXPECT_EQ(result.out,
              "KeyedArchiver OtterDataArray\n"
              "NSMutableArray\n"
              "OtterPluginMetadata 1\n"
              "scheme OT46C6BF79\n"
              "displayName 店铺\n"
              "bundleIdentifier com.tovaran.seller\n"
              "version 2.1\n"
              "[('Icon.png', 3), ('Icon@2x.png', 10)]\n");
}

// The Otter app runs in a process of its own on the same device: it reads the
// registration board this app wrote and leaves advertisement items this app
// reads.
TEST_F(OtterPasteboardTest, TheOtterAppInAnotherProcessSharesTheBoards) {
    ASSERT_EQ(store.registerWithMetadata(record("com.tovaran.seller", "OT46C6BF79")), 0);
    // Read before the fork, so the child can open its own device object on the same folder instead
    // of using the parent's.
    const std::string deviceFolder = app.device()->folder();

    // The child reports through its exit code, since a failed test assertion in it would not reach
    // the parent. Codes 1 to 5 tell which step went wrong, and 0 means that it also wrote its
    // advertisement item.
    pid_t otterApp = testsupport::forkChild([&] {
        auto device = platform::Device::create(deviceFolder);
        // The false means that the board is not created if missing, so a board that the parent
        // failed to leave on the device shows up as code 1.
        auto board = Pasteboard::pasteboardWithName(kOtterRegisterAppPluginBoard, false, device);
        if (!board || !board->persistent()) return 1;
        auto bytes = board->dataForPasteboardType(kOtterRegisterAppPluginBoard);
        if (!bytes) return 2;
        auto list = KeyedUnarchiver::unarchivedObjectOfClass<OtterDataArray>(*bytes);
        if (!list) return 3;
        // Elements are decoded with the record class as the only one allowed, the way a reader of
        // this board restricts what it accepts.
        auto records = list->objectArray({"OtterPluginMetadata"});
        if (records.size() != 1) return 4;
        auto r = records[0].as<OtterPluginMetadata>();
        if (!r || r->scheme != "OT46C6BF79" || r->bundleIdentifier != "com.tovaran.seller") return 5;

        auto ads = Pasteboard::pasteboardWithName(kOtterAdItemsBoard, true, device);
        // Marks the board to outlast the process that created it; the child is gone by the time
        // the parent reads.
        ads->setPersistent(true);
        auto written = OtterDataArray::arrayWithObjectArray({Object(adItem("from the Otter app"))});
        ads->setData(*KeyedArchiver::archivedDataWithRootObject(Object(written)), kOtterAdItemsBoard);
        return 0;
    });
    // Waiting here puts the child's write before the parent's read, and a failing child stops the
    // test with its step number.
    ASSERT_EQ(testsupport::waitChild(otterApp), 0);

    auto items = store.getAdItemArray();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // The parent reads through the ordinary store call and finds what the other process wrote, so
    // the boards' content comes from the device and not from state private to one process.
    EXPECT_EQ((*items)[0]->title, "from the Otter app");
}

}  // namespace

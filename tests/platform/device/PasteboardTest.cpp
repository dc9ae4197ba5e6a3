/*
 * Checks pasteboards whose contents belong to a device folder, so that board objects, Device
 * objects, threads and processes opened on the same folder see one another's writes. The fixture
 * makes one Device in a fresh temporary folder. Tests then reach the shared state by asking for
 * the same board name again, by making a second Device on the folder, or by forking a child that
 * does so. The change count is the common yardstick: it tells one write from none, and at the end
 * it shows that no concurrent write went missing.
 */
#include "platform/device/Pasteboard.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/core/PropertyList.h"
#include "platform/core/URL.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TestSupport.h"

using platform::Data;
using platform::Device;
using platform::Pasteboard;
using platform::Value;
using Item = Pasteboard::Item;

namespace {

// Each test gets its own folder, so board names, contents and change counts start afresh and tests
// can reuse names freely.
class PasteboardTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use device without
    // checking it.
    void SetUp() override {
        device = Device::create(folder());
        ASSERT_TRUE(device);
    }
    // Tests pass this same path to Device::create again to get a second, independent view of the
    // device under test.
    std::string folder() const { return (tmp.path() / "device").string(); }
    // Declared before device because members are destroyed in reverse order: the fixture lets go
    // of its Device before the folder is deleted.
    testsupport::TempDir tmp;
    std::shared_ptr<Device> device;
};

TEST_F(PasteboardTest, NamedPasteboardsAreFoundMadeAndRemoved) {
    // Without create, an unknown name gives null and must not make the board as a side effect; the
    // count of names further down would show it.
    EXPECT_FALSE(Pasteboard::pasteboardWithName("pigeon_data", false, device));
    // An empty name is refused even when creation is asked for.
    EXPECT_FALSE(Pasteboard::pasteboardWithName("", true, device));

    auto made = Pasteboard::pasteboardWithName("pigeon_data", true, device);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), "pigeon_data");
    EXPECT_FALSE(made->persistent());
    made->setString("hello");
    // Asking again, with or without create, finds the same board's contents.
    EXPECT_EQ(Pasteboard::pasteboardWithName("pigeon_data", false, device)->string(), "hello");
    // Asking with create for a board that exists must not reset it, so the text written through
    // the first object is still there.
    EXPECT_EQ(Pasteboard::pasteboardWithName("pigeon_data", true, device)->string(), "hello");

    // Names with characters a file name can't hold still work.
    auto odd = Pasteboard::pasteboardWithName("../a/b c%2F.", true, device);
    ASSERT_TRUE(odd);
    odd->setString("odd");
    EXPECT_EQ(Pasteboard::pasteboardWithName("../a/b c%2F.", false, device)->string(), "odd");
    // This name differs from the one above by its final dot alone. Whatever turns names into file
    // names must keep the two apart, or this lookup would find the other board.
    EXPECT_FALSE(Pasteboard::pasteboardWithName("../a/b c%2F", false, device));

    // The two names must differ from each other, and a generated name must work as an ordinary
    // one: the lookup below finds the board by it.
    auto unique1 = Pasteboard::pasteboardWithUniqueName(device);
    auto unique2 = Pasteboard::pasteboardWithUniqueName(device);
    ASSERT_TRUE(unique1 && unique2);
    EXPECT_NE(unique1->name(), unique2->name());
    EXPECT_TRUE(Pasteboard::pasteboardWithName(unique1->name(), false, device));

    auto names = Pasteboard::pasteboardNames(device);
    // The general pasteboard is listed although nothing has been written to it in this test.
    for (const auto& name : {std::string(platform::kGeneralPasteboardName), std::string("pigeon_data"),
                             std::string("../a/b c%2F."), unique1->name(), unique2->name()})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // One general, two named and two unique boards make five. The exact count also proves that the
    // failed lookups above left nothing behind.
    EXPECT_EQ(names.size(), 5u);

    // The object in made is kept on purpose, to see what a board object does once its pasteboard
    // is gone.
    Pasteboard::removePasteboardWithName("pigeon_data", device);
    EXPECT_FALSE(Pasteboard::pasteboardWithName("pigeon_data", false, device));
    // A board object outliving its pasteboard reads empty.
    EXPECT_EQ(made->numberOfItems(), 0);
    EXPECT_FALSE(made->string());

    // The general pasteboard always exists and can't be removed.
    Pasteboard::general(device)->setString("general");
    // Asking to remove the general board is neither an error nor a way to empty it: the text set
    // just before must survive.
    Pasteboard::removePasteboardWithName(platform::kGeneralPasteboardName, device);
    EXPECT_EQ(Pasteboard::general(device)->string(), "general");
    EXPECT_EQ(Pasteboard::pasteboardWithName(platform::kGeneralPasteboardName, false, device)->string(), "general");
    EXPECT_TRUE(Pasteboard::general(device)->persistent());
}

TEST_F(PasteboardTest, ItemsAreReplacedWholeAndReadByType) {
    auto board = Pasteboard::general(device);
    EXPECT_EQ(board->numberOfItems(), 0);
    EXPECT_TRUE(board->pasteboardTypes().empty());

    // A nested dictionary with a number and non-ASCII text shows that structured values come back
    // equal, not flattened to a string.
    const Value message = Value::dictionary({{"command", Value(1010)}, {"title", Value("标题")}});
    board->setItems(
        {Item{{"content", message}, {"text", Value("first")}}, Item{{"transferObject", Value(Data{1, 2})}}});
    ASSERT_EQ(board->numberOfItems(), 2);
    EXPECT_EQ(board->items()[1].at("transferObject"), Value(Data{1, 2}));
    // The types come from the first item, so the second item's transferObject is not among them.
    EXPECT_EQ(board->pasteboardTypes(), (std::vector<std::string>{"content", "text"}));
    // One match is enough: "other" is on no item, but "text" is.
    EXPECT_TRUE(board->containsPasteboardTypes({"other", "text"}));
    EXPECT_FALSE(board->containsPasteboardTypes({"transferObject"}));  // only the first item counts
    EXPECT_EQ(board->valueForPasteboardType("content"), message);
    EXPECT_FALSE(board->valueForPasteboardType("missing"));

    // Bytes of each kind of stored value.
    EXPECT_EQ(board->dataForPasteboardType("text"), platform::dataFromString("first"));
    // A dictionary has no bytes of its own, so it is handed out encoded as a property list. The
    // test decodes it and compares values rather than relying on an exact encoding.
    auto encoded = board->dataForPasteboardType("content");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(platform::PropertyList::read(*encoded), message);
    // Across items: only those in the set that have the type.
    EXPECT_EQ(board->dataForPasteboardType("transferObject", std::nullopt), (std::vector<Data>{{1, 2}}));
    // An item set may name items that don't help: item 1 has no text and item 7 is past the end of
    // a two-item board. Both are skipped without leaving a gap, so just item 0's "first" comes
    // back.
    EXPECT_EQ(board->valuesForPasteboardType("text", std::vector<size_t>{1, 0, 7}),
              (std::vector<Value>{Value("first")}));

    // Adding keeps what is there: two items plus one makes three.
    board->addItems({Item{{"extra", Value(true)}}});
    EXPECT_EQ(board->numberOfItems(), 3);

    // Each setter replaces every item.
    board->setData(Data{9}, "content");
    ASSERT_EQ(board->numberOfItems(), 1);
    EXPECT_EQ(board->valueForPasteboardType("content"), Value(Data{9}));
    EXPECT_FALSE(board->valueForPasteboardType("text"));

    EXPECT_TRUE(board->setValue(Value::array({Value("a"), Value(2)}), "list"));
    EXPECT_EQ(board->valueForPasteboardType("list"), Value::array({Value("a"), Value(2)}));
    EXPECT_FALSE(board->setValue(Value(), "null"));  // not storable: nothing changes
    // The refused write must leave the previous list in place, not clear the board first.
    EXPECT_TRUE(board->valueForPasteboardType("list"));

    board->setStrings({"one", "two"});
    EXPECT_EQ(board->strings(), (std::vector<std::string>{"one", "two"}));
    // With several strings on the board, the single-string getter gives the first.
    EXPECT_EQ(board->string(), "one");

    board->setURL(platform::URL::create("http://shop.example/p?id=1"));
    ASSERT_TRUE(board->URL());
    EXPECT_EQ(board->URL()->absoluteString(), "http://shop.example/p?id=1");
    // The URL replaced both strings, and the URL itself is not offered as a string.
    EXPECT_FALSE(board->string());

    // Four bytes are no complete image, so this passes only if the board hands back the bytes as
    // given, without decoding them.
    board->setImageData(Data{0x89, 'P', 'N', 'G'});
    EXPECT_EQ(board->imageData(), (Data{0x89, 'P', 'N', 'G'}));

    // Items holding a value a property list can't hold are left out.
    board->setItems({Item{{"bad", Value()}}, Item{{"good", Value(1)}}});
    // The item with the bad value is dropped and the rest of the call goes ahead, unlike setValue
    // above, which refuses the whole write.
    ASSERT_EQ(board->numberOfItems(), 1);
    EXPECT_EQ(board->valueForPasteboardType("good"), Value(1));

    // An empty list is a valid write that clears the board.
    board->setItems({});
    EXPECT_EQ(board->numberOfItems(), 0);
}

TEST_F(PasteboardTest, ChangeCountRisesWithEveryWriteSeenByEveryObject) {
    auto board = Pasteboard::pasteboardWithName("counted", true, device);
    // The second object comes from another Device on the same folder, so it can agree with the
    // first only if the count is shared, not kept in the object.
    auto sameBoard = Pasteboard::pasteboardWithName("counted", false, Device::create(folder()));
    // Making a board is not a write, so counting starts at 0.
    EXPECT_EQ(board->changeCount(), 0);
    board->setString("a");
    EXPECT_EQ(sameBoard->changeCount(), 1);
    sameBoard->addItems({Item{{"b", Value(2)}}});
    // Clearing counts like any other write: setString, addItems and setItems bring the count from
    // 0 to 3, whichever object makes the call.
    sameBoard->setItems({});
    EXPECT_EQ(board->changeCount(), 3);
    board->setPersistent(true);  // not a change of contents
    EXPECT_EQ(board->changeCount(), 3);
    // Boards count on their own.
    EXPECT_EQ(Pasteboard::general(device)->changeCount(), 0);
}

TEST_F(PasteboardTest, OnlyPersistentPasteboardsSurviveARestart) {
    // Three boards cover the cases: one made persistent, one left as created, and the general one,
    // which needs no setting.
    auto kept = Pasteboard::pasteboardWithName("org.SlotUDID.slot.0", true, device);
    kept->setPersistent(true);
    kept->setData(Data{1}, "org.SlotUDID");
    Pasteboard::pasteboardWithName("transient", true, device)->setString("gone");
    Pasteboard::general(device)->setString("general");

    // Another device object on the folder is another app on the running device.
    auto sameDevice = Device::create(folder());
    // The board is seen here first, so its absence below is due to the restart and not to the
    // second Device failing to find it.
    EXPECT_TRUE(Pasteboard::pasteboardWithName("transient", false, sameDevice));

    // The restart goes through one Device object and is checked through the other, which must not
    // go on serving contents from before it.
    sameDevice->restart();
    EXPECT_FALSE(Pasteboard::pasteboardWithName("transient", false, device));
    auto after = Pasteboard::pasteboardWithName("org.SlotUDID.slot.0", false, device);
    ASSERT_TRUE(after);
    // The setting itself must survive along with the data, or the board would be lost at the next
    // restart.
    EXPECT_TRUE(after->persistent());
    EXPECT_EQ(after->dataForPasteboardType("org.SlotUDID"), Data{1});
    EXPECT_EQ(Pasteboard::general(device)->string(), "general");
}

TEST_F(PasteboardTest, TheCurrentDeviceIsUsedWhenNoneIsGiven) {
    // Calls without a device argument fall back to this process-wide setting. Reading back through
    // the explicit device shows that both routes reach the same boards.
    Device::setCurrent(device);
    Pasteboard::general()->setString("copied");
    EXPECT_EQ(Pasteboard::general(device)->string(), "copied");
    EXPECT_TRUE(Pasteboard::pasteboardWithName("named", true));
    EXPECT_TRUE(Pasteboard::pasteboardWithName("named", false, device));
    // Puts the global back, so that later tests don't inherit a device whose folder goes away with
    // this fixture.
    Device::setCurrent(nullptr);
}

TEST_F(PasteboardTest, TwoProcessesOnOneDeviceExchangeItems) {
    const std::string deviceFolder = folder();
    const Value message = Value::dictionary({{"appid", Value::dictionary({{"command", Value(1020)}})}});

    // A child (another app) writes; this process reads.
    pid_t writer = testsupport::forkChild([&] {
        // The child opens its own Device, as a separate app would, instead of using the one
        // inherited through the fork. Test expectations in a child don't reach the parent, so it
        // answers with its return value: 1 if the board wasn't made, 2 if the general write
        // failed.
        auto other = Device::create(deviceFolder);
        auto board = Pasteboard::pasteboardWithName("com.heron.motter.api.apiMessage", true, other);
        if (!board) return 1;
        board->setPersistent(true);
        board->setData(Data{0xCA, 0xFE}, "com.heron.motter.api.apiMessage");
        return Pasteboard::general(other)->setValue(message, "content") ? 0 : 2;
    });
    // Waiting for the child before reading puts the exchange in order; otherwise the checks could
    // run before its writes.
    ASSERT_EQ(testsupport::waitChild(writer), 0);
    auto board = Pasteboard::pasteboardWithName("com.heron.motter.api.apiMessage", false, device);
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->persistent());
    EXPECT_EQ(board->dataForPasteboardType("com.heron.motter.api.apiMessage"), (Data{0xCA, 0xFE}));
    EXPECT_EQ(Pasteboard::general(device)->valueForPasteboardType("content"), message);
    // Taken after the child's write and before this process's own, so the reader must find exactly
    // one more.
    const int64_t countBefore = Pasteboard::general(device)->changeCount();

    // This process writes; a child reads and answers what it found.
    Pasteboard::general(device)->setString("reply");
    pid_t reader = testsupport::forkChild([&] {
        auto general = Pasteboard::general(Device::create(deviceFolder));
        // Return value 1 means the text was wrong or absent, 2 that the count was off.
        if (general->string() != "reply") return 1;
        return general->changeCount() == countBefore + 1 ? 0 : 2;
    });
    EXPECT_EQ(testsupport::waitChild(reader), 0);
}

// Writers in several processes, each with several threads, replace and append
// items while a reader checks that every state it sees is whole; no write may
// be lost.
TEST_F(PasteboardTest, ConcurrentWritersNeverCorruptOrLoseWrites) {
    // Three child processes and this one, with three threads each, make 12 writers. At 15 writes
    // apiece that is 180 writes.
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kWrites = 15;
    const std::string deviceFolder = folder();
    const std::string name = "contended";
    // The board must exist before the writers start: writers and reader look it up without create
    // and use the result unchecked.
    ASSERT_TRUE(Pasteboard::pasteboardWithName(name, true, device));

    // One writer's item: its id and a payload that says who wrote it.
    auto itemOf = [](int writer, int n) {
        // The payload repeats the writer's number, so bytes mixed in from another writer show up.
        // Sizes vary as well: writer 0 starts at 512 bytes, and writer 32 ends at 512 + 2048 + 14
        // = 2574. The numbers used run from 0 to 32, so each fits in a byte.
        const Data payload(size_t(512 + writer * 64 + n), uint8_t(writer));
        return Item{{"writer", Value(writer)}, {"payload", Value(payload)}};
    };
    // An empty list counts as whole, because the reader may look before the first write has
    // landed.
    auto whole = [](const std::vector<Item>& items) {
        for (const auto& item : items) {
            auto writer = item.find("writer");
            auto payload = item.find("payload");
            if (writer == item.end() || payload == item.end() || !payload->second.isData()) return false;
            for (uint8_t byte : *payload->second.asData())
                if (byte != uint8_t(writer->second.integerValue())) return false;
        }
        return true;
    };
    // Even turns replace the contents and odd turns append, so both kinds of write compete. Each
    // turn is one call and should raise the count by one.
    auto writeAll = [&](const std::shared_ptr<Device>& on, int writer) {
        auto board = Pasteboard::pasteboardWithName(name, false, on);
        for (int n = 0; n < kWrites; ++n) {
            if (n % 2)
                board->addItems({itemOf(writer, n)});
            else
                board->setItems({itemOf(writer, n)});
        }
    };

    testsupport::StartGate gate;
    std::vector<pid_t> children;
    // The children are forked before this process starts its own threads. A fork copies just the
    // calling thread, so a lock held by another thread at that moment would stay locked in the
    // child.
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(testsupport::forkChild([&, p] {
            gate.wait();
            auto own = Device::create(deviceFolder);
            std::vector<std::thread> threads;
            // Process p numbers its writers from 10 * (p + 1): 10 to 12, 20 to 22 and 30 to 32.
            // This process's threads use 0 to 2, so no two writers share a number.
            for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { writeAll(own, 10 * (p + 1) + t); });
            for (auto& thread : threads) thread.join();
            return 0;
        }));
        ASSERT_GT(children.back(), 0);
    }
    // Counts the three threads and this one. The threads are held until the main thread arrives,
    // and the gate then opens for the children, so the writers overlap as much as possible.
    std::latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            writeAll(device, t);
        });
    start.arrive_and_wait();
    gate.open();

    auto reader = Pasteboard::pasteboardWithName(name, false, Device::create(deviceFolder));
    bool allWhole = true;
    int64_t lastCount = 0;
    // (3 + 1) * 3 * 15 = 180, the count the board reaches if each write is counted once.
    const int64_t total = int64_t(kProcesses + 1) * kThreads * kWrites;
    // A lost write would keep the count below the total for good; the time limit turns that into a
    // failure instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lastCount < total && std::chrono::steady_clock::now() < deadline) {
        allWhole = allWhole && whole(reader->items());
        const int64_t count = reader->changeCount();
        // Reads may skip counts but must never go backwards.
        EXPECT_GE(count, lastCount);
        lastCount = std::max(lastCount, count);
    }
    // Writers in both places must be finished before the final checks, since the loop may also
    // have ended on the time limit.
    for (auto& thread : threads) thread.join();
    for (pid_t child : children) EXPECT_EQ(testsupport::waitChild(child), 0);

    EXPECT_TRUE(allWhole);
    // Fewer means that a write was lost, more that one was counted twice.
    EXPECT_EQ(reader->changeCount(), total);
    EXPECT_TRUE(whole(reader->items()));
    // No writer ever stores an empty list, so whichever write came last, at least one item
    // remains.
    EXPECT_GE(reader->numberOfItems(), 1);
    // Nothing but the boards' files and their locks is left in the folder.
    auto entries = platform::FileManager::defaultManager().contentsOfDirectoryAtPath(device->pasteboardsFolder());
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries)
        EXPECT_TRUE(entry.ends_with(".plist") || entry.ends_with(".plist.lock")) << entry;
}

}  // namespace

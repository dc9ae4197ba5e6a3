/*
 * Exercises a persistent key-value settings store against a real temporary folder, from typed
 * reads down to the bytes and inode of its file. Tests typically set values through one store, let
 * them reach disk by synchronizing or by the store's destruction, then open another store on the
 * same sandbox to see what the file holds. Stores share nothing in memory: the property list below
 * the sandbox's home is their one meeting point. A process-wide current sandbox and standard store
 * also exist, and the fixture clears both after each test.
 */
#include "platform/files/UserDefaults.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/TestSupport.h"

using platform::Data;
using platform::Date;
using platform::Sandbox;
using platform::UserDefaults;
using platform::Value;

namespace {

// Google Test builds a new fixture object for each test, so each one starts with its own empty
// home and no settings from an earlier test.
class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = Sandbox::create((tmp.path() / "home").string(), (tmp.path() / "app").string());
        ASSERT_TRUE(sandbox);
        // The bundle's identifier names the settings file, so it must be written before a test
        // opens a store; settingsFile() spells out the same name.
        platform::AppBundleInfo app;
        app.identifier = "com.tovaran.seller";
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), app));
    }
    void TearDown() override {
        // The standard store goes first, while its sandbox is still current and the temporary
        // folder still exists, because dropping it writes pending changes. Clearing the current
        // sandbox then keeps the next test from inheriting it.
        UserDefaults::resetStandardUserDefaults();
        Sandbox::setCurrent(nullptr);
    }
    // Spelled out by hand instead of asked of the store, so the tests pin the file's location
    // independently of the code that computes it.
    std::string settingsFile() const { return sandbox->homeDirectory() + "/Library/Preferences/com.tovaran.seller.plist"; }

    // Declared before the sandbox, so it is destroyed after it: members go in reverse order, and
    // the folder outlives the fixture's hold on the sandbox inside it.
    testsupport::TempDir tmp;
    std::shared_ptr<Sandbox> sandbox;
};

TEST_F(UserDefaultsTest, TypedGettersReadValuesAsThePlatformDoes) {
    UserDefaults store(sandbox);
    // Each row gives one stored value and what every scalar getter makes of it. Text is read by
    // its leading number: "  -7 apples" gives -7 and true, yet comes back as a string unchanged.
    // Words such as YES count for the boolean alone, and only whole, so "yesterday" is false.
    // Data, arrays and dates have no text form and read as zero and false.
    const struct {
        const char* name;
        Value stored;
        std::optional<std::string> string;
        int64_t integer;
        bool boolean;
        double real;
    } cases[] = {
        {"decimal text", Value("42"), "42", 42, true, 42},
        {"text with a tail", Value("  -7 apples"), "  -7 apples", -7, true, -7},
        {"YES", Value("YES"), "YES", 0, true, 0},
        {"true in capitals", Value(" TRUE "), " TRUE ", 0, true, 0},
        {"no", Value("no"), "no", 0, false, 0},
        {"false", Value("false"), "false", 0, false, 0},
        {"one", Value("1"), "1", 1, true, 1},
        {"zero", Value("0"), "0", 0, false, 0},
        {"yes-ish word", Value("yesterday"), "yesterday", 0, false, 0},
        {"real", Value(3.75), "3.75", 3, true, 3.75},
        {"negative integer", Value(-12), "-12", -12, true, -12},
        {"boolean", Value(true), "1", 1, true, 1},
        {"integer zero", Value(0), "0", 0, false, 0},
        {"data", Value(Data{1, 2}), std::nullopt, 0, false, 0},
        {"array", Value::array({1}), std::nullopt, 0, false, 0},
        {"date", Value(Date{5}), std::nullopt, 0, false, 0},
    };
    for (const auto& c : cases) {
        // The row's name doubles as its key, so rows never overwrite each other and a failure
        // names its case.
        ASSERT_TRUE(store.setObject(c.stored, c.name));
        // The untyped getter returns the stored value itself; the conversions below happen on
        // reading and don't alter what is stored.
        EXPECT_EQ(store.objectForKey(c.name), c.stored) << c.name;
        EXPECT_EQ(store.stringForKey(c.name), c.string) << c.name;
        EXPECT_EQ(store.integerForKey(c.name), c.integer) << c.name;
        EXPECT_EQ(store.boolForKey(c.name), c.boolean) << c.name;
        EXPECT_DOUBLE_EQ(store.doubleForKey(c.name), c.real) << c.name;
        EXPECT_FLOAT_EQ(store.floatForKey(c.name), float(c.real)) << c.name;
    }
    // A missing key is no error. The number getters answer 0, which looks the same as a stored 0,
    // so only the object and string getters can tell absence apart.
    EXPECT_FALSE(store.objectForKey("missing"));
    EXPECT_FALSE(store.stringForKey("missing"));
    EXPECT_EQ(store.integerForKey("missing"), 0);
    EXPECT_FALSE(store.boolForKey("missing"));
}

TEST_F(UserDefaultsTest, ContainerGettersAnswerOnlyTheirOwnType) {
    UserDefaults store(sandbox);
    store.setObject(Value::array({"a", "b"}), "strings");
    // One integer among the strings makes the string array getter refuse the whole array: the
    // element is neither dropped nor turned into "1", although a lone integer does convert for the
    // string getter.
    store.setObject(Value::array({"a", 1}), "mixed");
    store.setObject(Value::dictionary({{"k", 1}}), "dict");
    store.setObject(Value(Data{9}), "data");

    EXPECT_EQ(store.stringArrayForKey("strings"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(store.stringArrayForKey("mixed"));
    EXPECT_EQ(store.arrayForKey("mixed")->size(), 2u);
    EXPECT_EQ(store.dictionaryForKey("dict"), (Value::Dictionary{{"k", Value(1)}}));
    EXPECT_EQ(store.dataForKey("data"), Data{9});
    // Crosses three keys with three getters, nine checks in all: each getter must answer for its
    // own type and give nothing for the other two.
    for (const char* key : {"strings", "dict", "data"}) {
        EXPECT_EQ(store.arrayForKey(key).has_value(), std::string(key) == "strings") << key;
        EXPECT_EQ(store.dictionaryForKey(key).has_value(), std::string(key) == "dict") << key;
        EXPECT_EQ(store.dataForKey(key).has_value(), std::string(key) == "data") << key;
    }
}

TEST_F(UserDefaultsTest, SettingsPersistAcrossStoreObjects) {
    // One value of each kind the file format has to carry: bytes at both ends of the range, a date
    // with half a second, and containers nested in a container.
    const Value::Dictionary settings = {
        {"username", Value("13800000000")},
        {"isHaveShop", Value("1")},
        {"count", Value(7)},
        {"flag", Value(true)},
        {"interval", Value(90.5)},
        {"signature", Value(Data{0, 1, 2, 255})},
        {"when", Value(Date{123456.5})},
        {"SlotUDID", Value::dictionary({{"SlotUDID", "abc"}, {"list", Value::array({1, "x"})}})},
    };
    {
        // The inner scope ends this store before the file is examined, so the later reads can't be
        // served from its memory.
        UserDefaults store(sandbox);
        for (const auto& [key, value] : settings) ASSERT_TRUE(store.setObject(value, key));
        store.setInteger(-3, "integer");
        store.setBool(false, "off");
        store.setDouble(0.25, "quarter");
        ASSERT_TRUE(store.synchronize());
    }
    // Looks at the raw bytes, since a store reading its own file back would not reveal which
    // property list format was used.
    auto format = platform::PropertyList::detectFormat(*platform::readFile(settingsFile()));
    EXPECT_EQ(format, platform::PropertyListFormat::Binary);

    UserDefaults fresh(sandbox);
    for (const auto& [key, value] : settings) EXPECT_EQ(fresh.objectForKey(key), value) << key;
    EXPECT_EQ(fresh.integerForKey("integer"), -3);
    EXPECT_EQ(fresh.objectForKey("off"), Value(false));
    EXPECT_DOUBLE_EQ(fresh.doubleForKey("quarter"), 0.25);
}

TEST_F(UserDefaultsTest, ChangesAreWrittenWhenTheStoreGoesAway) {
    {
        // No call to synchronize here: the destructor at the end of the scope is what writes.
        // Removing a key that was never set must not disturb the pending change.
        UserDefaults store(sandbox);
        store.setObject(Value("secret"), "password");
        store.removeObjectForKey("nothing");
    }
    EXPECT_EQ(UserDefaults(sandbox).stringForKey("password"), "secret");
    {
        UserDefaults store(sandbox);
        store.setObject(Value(), "password");  // null removes
    }
    EXPECT_FALSE(UserDefaults(sandbox).objectForKey("password"));
}

// A sandbox whose home was removed (its app deleted, a test's folder cleared)
// is not made again by anything the settings store or the sandbox does
// afterwards: every way a change gets written fails, the change stays in
// memory, and asking for the sandbox's folders makes none.
TEST_F(UserDefaultsTest, NothingMakesARemovedSandboxHomeAgain) {
    const std::string home = sandbox->homeDirectory();
    const struct {
        const char* name;
        // Each function removes the home itself, at the moment that matters to its case, and the
        // loop below checks that it is still gone afterwards.
        std::function<void(const std::shared_ptr<Sandbox>&)> afterRemoval;
    } cases[] = {
        {"synchronize", [](const std::shared_ptr<Sandbox>& s) {
             UserDefaults store(s);
             // The change is made before the home is removed, so there is something pending when
             // the write is attempted; with nothing to write, success would prove nothing.
             store.setObject(Value("v"), "k");
             std::filesystem::remove_all(s->homeDirectory());
             EXPECT_FALSE(store.synchronize());
             EXPECT_EQ(store.stringForKey("k"), "v") << "the change is kept";
         }},
        {"the store going away", [](const std::shared_ptr<Sandbox>& s) {
             // Held by pointer so the test chooses when the destructor runs: after the home is
             // gone, with a change still pending.
             auto store = std::make_unique<UserDefaults>(s);
             store->setObject(Value("v"), "k");
             std::filesystem::remove_all(s->homeDirectory());
             store.reset();
         }},
        {"the standard store, replaced", [](const std::shared_ptr<Sandbox>& s) {
             // The standard store belongs to the current sandbox, so this must be set before
             // asking for it, and cleared at the end so the next case starts without one.
             Sandbox::setCurrent(s);
             UserDefaults::standardUserDefaults()->setObject(Value("v"), "k");
             std::filesystem::remove_all(s->homeDirectory());
             UserDefaults::resetStandardUserDefaults();
             Sandbox::setCurrent(nullptr);
         }},
        {"the sandbox's folders asked for", [](const std::shared_ptr<Sandbox>& s) {
             std::filesystem::remove_all(s->homeDirectory());
             // The paths are still answered in full; only the creating of folders is held back
             // while the home is missing.
             EXPECT_EQ(s->preferencesDirectory(), s->homeDirectory() + "/Library/Preferences");
             EXPECT_EQ(s->temporaryDirectory(), s->homeDirectory() + "/tmp/");
             s->documentsDirectory();
             s->cachesDirectory();
             s->applicationSupportDirectory();
             s->searchPathForDirectoriesInDomains(platform::SearchPathDirectory::Caches, platform::UserDomainMask,
                                                  true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the home removed. create_directories returns false when the
        // folder is already there, hence the second check, which accepts an existing home.
        ASSERT_TRUE(std::filesystem::create_directories(home) || std::filesystem::is_directory(home));
        c.afterRemoval(sandbox);
        // Checked after the function has returned, so the destructors of its local stores have run
        // as well and had their chance to write.
        EXPECT_FALSE(std::filesystem::exists(home));
    }
    // Below a home that is there, missing folders are made as before.
    ASSERT_TRUE(std::filesystem::create_directories(home));
    EXPECT_TRUE(std::filesystem::is_directory(sandbox->cachesDirectory()));
    UserDefaults store(sandbox);
    store.setObject(Value("v"), "k");
    // The new home is bare, so this write succeeds only if the folders between the home and the
    // settings file are made on the way.
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(UserDefaults(sandbox).stringForKey("k"), "v");
}

TEST_F(UserDefaultsTest, SynchronizeTakesInWhatAnotherStoreWrote) {
    // Two stores open on one file stand in for two independent writers. Each answers from its own
    // memory until it synchronizes.
    UserDefaults a(sandbox);
    UserDefaults b(sandbox);
    a.setObject(Value("from a"), "x");
    a.setObject(Value("a's"), "shared");
    ASSERT_TRUE(a.synchronize());
    EXPECT_FALSE(b.objectForKey("x")) << "not before b synchronizes";

    // b now has two pending keys, one of which a has already written. Synchronizing merges key by
    // key: "x" comes in from the file, while b's pending "shared" overrides the file's value. The
    // file then holds x, y and b's "shared".
    b.setObject(Value("from b"), "y");
    b.setObject(Value("b's"), "shared");
    ASSERT_TRUE(b.synchronize());
    EXPECT_EQ(b.stringForKey("x"), "from a");
    EXPECT_EQ(b.stringForKey("shared"), "b's");

    // The only pending change in a is this removal. Its remembered "shared" was written earlier
    // and is no longer pending, so the file's newer value replaces it instead of being
    // overwritten.
    a.removeObjectForKey("x");
    ASSERT_TRUE(a.synchronize());
    EXPECT_EQ(a.stringForKey("y"), "from b");
    EXPECT_EQ(a.stringForKey("shared"), "b's") << "the last write of a key wins";
    ASSERT_TRUE(b.synchronize());
    // A removal travels too: b has no pending change for "x", so its absence from the file removes
    // it from b.
    EXPECT_FALSE(b.objectForKey("x"));
}

TEST_F(UserDefaultsTest, ValuesAPropertyListCannotHoldAreRefused) {
    UserDefaults store(sandbox);
    store.setObject(Value("kept"), "k");
    // A null nested in a container has no property list form, so the whole value is refused and
    // the old one stays. A bare null is different: it is accepted and removes the key.
    EXPECT_FALSE(store.setObject(Value::array({Value(), 1}), "k"));
    EXPECT_FALSE(store.setObject(Value::dictionary({{"inner", Value()}}), "k"));
    EXPECT_EQ(store.stringForKey("k"), "kept");
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAnswerButAreNotPersisted) {
    {
        UserDefaults store(sandbox);
        store.registerDefaults({{"report_policy", Value(6)}, {"channel", Value("")}});
        // Registering again replaces the value of a key given before and keeps the others:
        // "channel" from the first call still appears in the representation below.
        store.registerDefaults({{"report_policy", Value(1)}});
        EXPECT_EQ(store.integerForKey("report_policy"), 1);
        store.setInteger(0, "report_policy");
        EXPECT_EQ(store.integerForKey("report_policy"), 0) << "a stored value wins";
        // The representation lays stored values over registered ones, so the stored 0 hides the
        // registered 1 and each key appears once.
        EXPECT_EQ(store.dictionaryRepresentation(),
                  (Value::Dictionary{{"report_policy", Value(0)}, {"channel", Value("")}}));
        // Removing takes away the stored value only, which uncovers the registered default again.
        store.removeObjectForKey("report_policy");
        EXPECT_EQ(store.integerForKey("report_policy"), 1);
        store.setBool(true, "stored");
        ASSERT_TRUE(store.synchronize());
    }
    UserDefaults fresh(sandbox);
    // The stored key alone reached the file. Defaults live in the store object that registered
    // them and have to be registered again for each new one.
    EXPECT_EQ(fresh.dictionaryRepresentation(), (Value::Dictionary{{"stored", Value(true)}}));
}

TEST_F(UserDefaultsTest, ConcurrentSettersThenSynchronizeLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 150;
    {
        UserDefaults store(sandbox);
        std::vector<std::thread> threads;
        // Each thread writes its own 150 keys, 1200 in all, with values t * 1000 + i that can't
        // collide because i stays below 1000. The thread number is captured by value since the
        // loop goes on changing it; the store may be captured by reference because the threads are
        // joined inside its scope.
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store, t] {
                for (int i = 0; i < kKeys; ++i) {
                    const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                    store.setInteger(t * 1000 + i, key);
                    EXPECT_EQ(store.integerForKey(key), t * 1000 + i);
                    // Synchronizes at i = 0, 50 and 100 in each thread, while others are still
                    // setting. A value set during someone else's write must stay pending for a
                    // later one and not be marked as written.
                    if (i % 50 == 0) {
                        EXPECT_TRUE(store.synchronize());
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(store.synchronize());
    }
    UserDefaults fresh(sandbox);
    EXPECT_EQ(fresh.dictionaryRepresentation().size(), size_t(kThreads * kKeys));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeys; ++i) {
            // Stops at the first wrong value instead of reporting up to 1200 of them.
            ASSERT_EQ(fresh.integerForKey("k" + std::to_string(t) + "_" + std::to_string(i)), t * 1000 + i);
        }
    }
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsTreatedAsEmptyAndReplaced) {
    const std::string file = UserDefaults::preferencesPath(*sandbox);
    ASSERT_EQ(file, settingsFile());
    // Three ways of not being a settings file: a binary header with nonsense after it, bytes of no
    // known form, and a well-formed property list whose root is an array where a dictionary is
    // needed.
    const Data garbage[] = {
        platform::dataFromString("bplist00 but not really"),
        platform::dataFromString("\x01\x02\x03 junk"),
        *platform::PropertyList::write(Value::array({"not", "a", "dictionary"}), platform::PropertyListFormat::Binary),
    };
    for (const Data& bytes : garbage) {
        ASSERT_TRUE(platform::writeFileAtomically(file, bytes));
        UserDefaults store(sandbox);
        EXPECT_TRUE(store.dictionaryRepresentation().empty());
        EXPECT_TRUE(store.synchronize()) << "nothing to write, nothing lost";
        // Opening and synchronizing without a change leaves the foreign bytes as they were; only a
        // real change, made next, replaces them.
        EXPECT_EQ(*platform::readFile(file), bytes);
        store.setObject(Value("v"), "k");
        ASSERT_TRUE(store.synchronize());
        EXPECT_EQ(UserDefaults(sandbox).dictionaryRepresentation(), (Value::Dictionary{{"k", Value("v")}}));
    }
}

TEST_F(UserDefaultsTest, StandardStoreFollowsTheCurrentSandbox) {
    Sandbox::setCurrent(sandbox);
    auto first = UserDefaults::standardUserDefaults();
    EXPECT_EQ(UserDefaults::standardUserDefaults(), first);
    EXPECT_EQ(first->path(), settingsFile());
    first->setObject(Value("one"), "k");

    // Becoming current does not replace the store yet; the next request for the standard store,
    // just below, does that.
    auto other = Sandbox::create((tmp.path() / "other").string());
    ASSERT_TRUE(other);
    Sandbox::setCurrent(other);
    auto second = UserDefaults::standardUserDefaults();
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->objectForKey("k"));
    // The variable first still holds the old store, so its destructor can't have written this. The
    // replacement itself must have flushed the pending change.
    EXPECT_EQ(UserDefaults(sandbox).stringForKey("k"), "one") << "the replaced store wrote its changes";

    second->setObject(Value("two"), "k");
    UserDefaults::resetStandardUserDefaults();
    auto third = UserDefaults::standardUserDefaults();
    // Comparing pointers is sound because second is still held: its address can't have been reused
    // for the new store. That also means the value read next was written by the reset, not by a
    // destructor.
    EXPECT_NE(third, second);
    EXPECT_EQ(third->stringForKey("k"), "two");
}

// The settings file's inode: each write renames a new file into place, so a
// written file has another (the old one is still there while it is made).
std::optional<ino_t> inodeOf(const std::string& path) {
    struct stat st {};
    // A missing file gives no inode, so a file appearing or vanishing also shows as a difference.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// A value set to what the file holds already is not written again (the file
// keeps its inode); a value the file would hold differently is, even where
// Value's == calls the two equal (numbers of other kinds, 0.0 and -0.0). Both
// ways a store knows the file: it wrote the file itself, or another store did
// since it last read it.
TEST_F(UserDefaultsTest, SynchronizeWritesOnlyWhatDiffersFromTheFile) {
    const Value dictionary = Value::dictionary({{"n", 1}, {"list", Value::array({"x", 2.5})}});
    struct Case {
        const char* name;
        std::optional<Value> onFile;  // none: absent
        std::optional<Value> set;     // none: removed
        bool written;
    };
    const Case cases[] = {
        {"the same text", Value("a"), Value("a"), false},
        {"another text", Value("a"), Value("b"), true},
        {"the same integer", Value(7), Value(7), false},
        {"an integer made a boolean", Value(1), Value(true), true},
        {"an integer made a real", Value(1), Value(1.0), true},
        {"zero made negative zero", Value(0.0), Value(-0.0), true},
        {"the same data", Value(Data{1, 2, 3}), Value(Data{1, 2, 3}), false},
        {"the same date", Value(Date{123456.5}), Value(Date{123456.5}), false},
        {"an equal dictionary", dictionary, Value::dictionary({{"n", 1}, {"list", Value::array({"x", 2.5})}}), false},
        {"a nested number of another kind", dictionary,
         Value::dictionary({{"n", 1.0}, {"list", Value::array({"x", 2.5})}}), true},
        {"an absent key removed", std::nullopt, std::nullopt, false},
        {"a present key removed", Value("a"), std::nullopt, true},
        {"an absent key set", std::nullopt, Value("a"), true},
    };
    const std::string file = settingsFile();
    // Runs the table twice. In the second round a separate store writes the file after the store
    // under test was constructed, so that store has to learn the contents while synchronizing
    // before it can tell whether its change is one.
    for (const bool writtenByItself : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writtenByItself ? ", the store wrote the file" : ", another store did"));
            std::filesystem::remove(file);
            UserDefaults store(sandbox);
            UserDefaults writer(sandbox);
            UserDefaults& first = writtenByItself ? store : writer;
            // A second key keeps the file in existence even when "k" is absent from it, and shows
            // later that keys nobody touched survive a rewrite.
            first.setObject(Value("kept"), "other");
            if (c.onFile) first.setObject(*c.onFile, "k");
            ASSERT_TRUE(first.synchronize());

            const auto before = inodeOf(file);
            ASSERT_TRUE(before);
            // A row without a value passes null, which removes the key.
            store.setObject(c.set ? *c.set : Value(), "k");
            ASSERT_TRUE(store.synchronize());
            EXPECT_EQ(inodeOf(file) != before, c.written);

            UserDefaults fresh(sandbox);
            const auto stored = fresh.objectForKey("k");
            ASSERT_EQ(stored.has_value(), c.set.has_value());
            EXPECT_EQ(fresh.stringForKey("other"), "kept");
            // The removal rows end here; the checks below need a value.
            if (!stored) continue;
            // Types are compared apart from values because == treats 1, 1.0 and true alike, which
            // is just the difference these rows are about.
            EXPECT_EQ(stored->type(), c.set->type());
            EXPECT_EQ(*stored, *c.set);
            // 0.0 == -0.0 holds, so the sign has to be examined separately.
            if (stored->isReal()) EXPECT_EQ(std::signbit(*stored->real()), std::signbit(*c.set->real()));
            if (stored->isDictionary()) EXPECT_EQ((*stored)["n"].type(), (*c.set)["n"].type());
        }
    }

    // A value changed and changed back before synchronizing is not written.
    UserDefaults store(sandbox);
    // The last row left "other" as "kept" on file. Setting it to "b" and back gives a store that
    // was changed twice but ends up equal to the file.
    store.setObject(Value("b"), "other");
    store.setObject(Value("kept"), "other");
    const auto before = inodeOf(file);
    ASSERT_TRUE(store.synchronize());
    EXPECT_EQ(inodeOf(file), before);
}

// A store that synchronizes reads the file again whenever it holds other
// bytes than the store last read or wrote, whatever its inode, size and time
// say: another file renamed into place (same size and time), the same file
// rewritten to another size (its time put back), rewritten to the same size
// at another time, or at the same time (as a rewrite within one tick of the
// file system's clock leaves it).
TEST_F(UserDefaultsTest, SynchronizeReadsAFileRewrittenByAnotherWriter) {
    enum class Edit { RenamedOver, OtherSize, OtherTime, SameSizeAndTime };
    const struct {
        const char* name;
        Edit edit;
        const char* text;
    } cases[] = {
        {"another file renamed into place", Edit::RenamedOver, "bbbb"},
        {"rewritten in place to another size", Edit::OtherSize, "bbbbbbbb"},
        {"rewritten in place at another time", Edit::OtherTime, "bbbb"},
        {"rewritten in place to the same size and time", Edit::SameSizeAndTime, "bbbb"},
    };
    const std::string file = settingsFile();
    // Builds what another writer would leave: the same single key with another text. "bbbb" gives
    // a file as long as the "aaaa" one, and eight letters a longer one.
    auto bytesOf = [](const char* text) {
        return *platform::PropertyList::write(Value::dictionary({{"k", text}}), platform::PropertyListFormat::Binary);
    };
    // Truncating keeps the inode, unlike the store's own write by rename. Flushing before the
    // return turns a failed write into false.
    auto writeInPlace = [](const std::string& path, const Data& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return bool(out.flush());
    };
    // Sets access and modification time alike, to the nanosecond, so an edit can be given exactly
    // the time of the file it replaces.
    auto setTime = [](const std::string& path, const struct timespec& time) {
        const struct timespec times[2] = {time, time};
        return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        {
            UserDefaults writer(sandbox);
            writer.setObject(Value("aaaa"), "k");
            ASSERT_TRUE(writer.synchronize());
        }
        UserDefaults store(sandbox);
        // Makes sure the store has read the old contents, so it has something outdated to hold on
        // to.
        ASSERT_EQ(store.stringForKey("k"), "aaaa");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const Data bytes = bytesOf(c.text);
        switch (c.edit) {
            case Edit::RenamedOver: {
                // Placed beside the settings file so the rename stays within one file system. Its
                // time is set before the move, which keeps it.
                const std::string other = file + ".other";
                ASSERT_TRUE(writeInPlace(other, bytes));
                ASSERT_TRUE(setTime(other, st.st_mtim));
                ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
                break;
            }
            // Both edits take the same steps and differ in the length of the row's text.
            case Edit::OtherSize:
            case Edit::SameSizeAndTime:
                ASSERT_TRUE(writeInPlace(file, bytes));
                ASSERT_TRUE(setTime(file, st.st_mtim));
                break;
            case Edit::OtherTime: {
                ASSERT_TRUE(writeInPlace(file, bytes));
                struct timespec later = st.st_mtim;
                // The remainder keeps the nanoseconds in their valid range: 999999999 becomes 0,
                // which is still a different time.
                later.tv_nsec = (later.tv_nsec + 1) % 1000000000;
                ASSERT_TRUE(setTime(file, later));
                break;
            }
        }
        // A pending change forces a write. Had the store not read the file again, it would put
        // "aaaa" back over the other writer's text.
        store.setObject(Value("x"), "added");
        ASSERT_TRUE(store.synchronize());
        EXPECT_EQ(store.stringForKey("k"), c.text);
        UserDefaults fresh(sandbox);
        EXPECT_EQ(fresh.stringForKey("k"), c.text);
        EXPECT_EQ(fresh.stringForKey("added"), "x");
    }
}

}  // namespace

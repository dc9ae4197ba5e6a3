// The local cache file and the record journal: what a session end writes,
// what the next session start takes back, the records' archived form and its
// allowed classes, the journal's record form (and the earlier form a device
// may still hold, tests/analytics/fixtures/archived-records.journal, written
// by the versions that wrote it), and the crash points of every step (each run stops after
// k file steps, as a killed process would, and a fresh central state then
// starts a session: every record is there exactly once).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace analytics;

namespace {

using platform::Data;
using platform::Value;

// Mixed case on purpose: SetUp stores this text both as the running version and under
// kTallyAppVersionKey, so cached errors count by default, and
// CachedErrorsFollowTheStoredAppVersion compares it with "2.5.0-beta" to show that case does not
// matter.
constexpr const char* kVersion = "2.5.0-Beta";

// A class of another app, registered as archives find classes, but not a
// record: a cache archive holding it holds nothing.
class ForeignItem final : public platform::Coding {
public:
    // One small integer gives the object a field of its own in the archive. Reading ignores the
    // coder and returns a fresh object, so a refusal of the archive cannot come from a failed read
    // of the field.
    void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeInt32(7, "n"); }
    static std::shared_ptr<ForeignItem> createWithCoder(platform::KeyedUnarchiver&) {
        return std::make_shared<ForeignItem>();
    }
    // True, so that the refusal which ArchivesWithOtherClassesReadAsNothing expects rests on the
    // set of allowed classes and not on a missing declaration here.
    static bool supportsSecureCoding() { return true; }
};

// Only the time stamp and the id vary. The tests tell records apart by tag(), which is the class
// and the whole part of ts, so records of one class need different whole stamps within a test:
// makeEvent(2, "e") is "event:2". The values are left as the constructor has them.
std::shared_ptr<TLANEvent> makeEvent(double ts, const std::string& id) {
    auto e = std::make_shared<TLANEvent>();
    e->ts = ts;
    e->date = "2026-12-13";
    e->time = "10:00:00";
    e->session_id = "s1";
    e->event_id = id;
    e->label = "label of " + id;
    e->acc = 3;
    e->du = 1200;
    return e;
}

// The date and time are not assigned here, so tests whose expectations show them set or reset them
// first.
std::shared_ptr<TLANEkv> makeEkv(double ts, const std::string& id) {
    auto e = std::make_shared<TLANEkv>();
    e->ts = ts;
    e->session_id = "s1";
    e->id = id;
    e->key = "k";
    e->du = 40;
    // The journal test that damages records counts on exactly two pairs here, as it checks the
    // pair count byte in the encoded values. The text and the integer are also what Python is
    // expected to print for this record.
    e->values = Value::Dictionary{{"color", Value("red")}, {"n", Value(int64_t{5})}};
    return e;
}

// The context is the one field an error adds to the common ones, so it is what the tests compare
// after a round trip.
std::shared_ptr<TLANError> makeError(double ts, const std::string& context) {
    auto e = std::make_shared<TLANError>();
    e->ts = ts;
    e->session_id = "s1";
    e->context = context;
    return e;
}

// The page views mix a real (2.5) and an integer (4), so a reader that turns one number kind into
// the other shows up in the Python output. The coordinates are exact in binary, which allows
// comparison with ==, and gps_time needs more than 32 bits.
std::shared_ptr<TLANTerminate> makeSession(double ts, double duration) {
    auto t = std::make_shared<TLANTerminate>(duration);
    t->ts = ts;
    t->session_id = "s1";
    t->pageViews = {Value::array({Value("home"), Value(2.5)}), Value::array({Value("cart"), Value(int64_t{4})})};
    t->latitude = 31.25;
    t->longitude = 121.5;
    t->gps_time = 1700000000123;
    return t;
}

// "<class>:<ts>" of a record, the class by the record's own.
std::string tag(const TLANRecord& r) {
    // Each cast yields null unless the record is of that class, so the first match names it and a
    // record of none of the four becomes "other". The record must not be null, as its ts is read
    // below.
    const char* kind = std::dynamic_pointer_cast<TLANTerminate>(r) ? "terminate"
                       : std::dynamic_pointer_cast<TLANEvent>(r) ? "event"
                       : std::dynamic_pointer_cast<TLANEkv>(r)   ? "ekv"
                       : std::dynamic_pointer_cast<TLANError>(r) ? "error"
                                                                 : "other";
    // The fraction is dropped: a ts of 1001.5 gives "event:1001". Two events at 1001.25 and 1001.5
    // would look the same, which would hide a loss or a mix-up.
    return std::string(kind) + ":" + std::to_string(static_cast<long long>(r->ts));
}

// Keeps the order of the list, since several tests check that waiting records come ahead of those
// read from disk.
std::vector<std::string> tags(const TLANRecordList& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(tag(r));
    return out;
}

// Files a record as the work items do: into the list, then the journal.
void file(TallyInternal& state, TLANRecordList& list, const TLANRecord& record) {
    // The list comes first because journaling may have to write the journal whole from the lists,
    // as when its file was removed. A record not yet in its list would then be left out of the new
    // file.
    list.push_back(record);
    state.journalRecord(record);
}

// A new process is imitated by a new TallyInternal over the same directory; destroying one without
// saveAndCleanCache stands for a kill. The application version, the configuration, the session
// flags and the journal's crash point are shared by the whole test process, so SetUp and TearDown
// put them back for each case.
class TallyInternalCacheTest : public ::testing::Test {
protected:
    // The analytics directory is worked out once per process, inside the
    // client's sandbox: the app is made at the same place in one folder for
    // the process each time the suite runs (twice in one process under
    // --gtest_repeat), and removed once its cases are done.
    struct ProcessApp {
        std::shared_ptr<platform::Sandbox> sandbox;
        std::shared_ptr<platform::Device> device;
    };
    static const std::filesystem::path& processHome() {
        // A function's static lives until the process ends, so the path stays the same when the
        // suite is set up again; only the two folders below it are made and removed with the
        // suite.
        static testsupport::TempDir home;
        return home.path();
    }
    // Returns a reference to the one static holder, so that SetUpTestSuite fills it, SetUp reads
    // it and TearDownTestSuite can empty it.
    static ProcessApp& processApp() {
        static ProcessApp app;
        return app;
    }
    // An ASSERT that fails here only leaves this function. The holder may then be half filled,
    // which is why SetUp tests both pointers again before it uses them.
    static void SetUpTestSuite() {
        ProcessApp& app = processApp();
        app.sandbox = platform::Sandbox::create((processHome() / "client").string());
        ASSERT_TRUE(app.sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(app.sandbox->bundlePath(),
                                                     testsupport::appBundleInfo("com.tovaran.seller", {})));
        app.device = platform::Device::create((processHome() / "device").string());
        ASSERT_TRUE(app.device);
        platform::Application::resetSharedApplication();
    }
    // The process-wide objects are let go first and the holder's own references after them, and
    // only then are the folders deleted, so that nothing kept here still refers to a sandbox or
    // device whose files are gone.
    static void TearDownTestSuite() {
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Application::resetSharedApplication();
        platform::Device::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
        processApp() = ProcessApp{};
        std::filesystem::remove_all(processHome() / "client");
        std::filesystem::remove_all(processHome() / "device");
    }

    void SetUp() override {
        // The initializer of a function's static runs once per process, so the class name is
        // registered a single time although SetUp runs before every case.
        static const bool registered = platform::ClassRegistry::registerClass<ForeignItem>("TLANForeignItem");
        (void)registered;
        const ProcessApp& app = processApp();
        ASSERT_TRUE(app.sandbox && app.device);
        // The sandbox and device have to be current before the paths below are asked for, since
        // the analytics directory is worked out inside the client's sandbox.
        platform::Sandbox::setCurrent(app.sandbox);
        platform::Device::setCurrent(app.device);
        platform::UserDefaults::resetStandardUserDefaults();
        // The crash point is static to TLANJournal. One still set would stop file steps in this
        // case as well.
        TLANJournal::stopAfterSteps(std::nullopt);
        // Removes the journal of the case before, whose records would otherwise be replayed at
        // this case's first session start. The cache file lies outside this directory and needs
        // its own removal below.
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
        std::filesystem::remove(TallyUtility::cacheFilePath());
        TallyApp::sharedInstance()->appVersion.set(std::string(kVersion));
        // The stored version is made equal to the running one. Without it the first loadCache
        // would drop cached errors, and the tests that count error records would fail for a reason
        // of their own.
        TallyConfig::setConfigure(Value(kVersion), kTallyAppVersionKey);
        auto session = TallySession::sharedInstance();
        session->appInBackGround = false;
        session->appBeKilling = false;
    }
    // A failed ASSERT leaves a test body at once, but this still runs, so the crash point and the
    // session flags a case had set are undone here and not at the end of the body alone.
    void TearDown() override {
        TLANJournal::stopAfterSteps(std::nullopt);
        TallyApp::sharedInstance()->appVersion.set(std::nullopt);
        auto session = TallySession::sharedInstance();
        session->appInBackGround = false;
        session->appBeKilling = false;
    }

    static std::string cachePath() { return TallyUtility::cacheFilePath(); }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    // An unreadable file or one whose root is no dictionary comes back as an empty dictionary, so
    // the caller's check on "body" fails cleanly instead of a null being followed.
    static Value::Dictionary readCacheFile() {
        auto v = platform::PropertyList::readFile(cachePath());
        return v && v->isDictionary() ? *v->asDictionary() : Value::Dictionary{};
    }
    // Puts the file on disk directly, without a header and without the journal taking part. The
    // journal therefore holds no digest for it, and these cases show that a session start takes
    // such a file too.
    static void writeCacheFile(const Value::Dictionary& body) {
        Value::Dictionary file{{"body", Value(body)}};
        ASSERT_TRUE(platform::PropertyList::writeFile(Value(file), cachePath(), platform::PropertyListFormat::XML));
    }
    static Data archiveOf(const platform::Object::Array& items) {
        // The set it returns is dropped: the call is made for its effect, and ahead of the
        // archiver.
        recordArchiveClasses();
        auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(items), true);
        // EXPECT and not ASSERT, because ASSERT needs a function without a result. After a failure
        // the caller goes on with empty data, and the case is already marked as failed.
        EXPECT_TRUE(data);
        return data.value_or(Data());
    }

    // A central state of a new process, at its first session start.
    static std::unique_ptr<TallyInternal> startedProcess() {
        // The order is that of a real session start: records waiting in tmpContainer go to their
        // lists first, then the cache file and the journal are read behind them. A record replayed
        // as waiting therefore stays in tmpContainer, since the move is already over.
        auto state = std::make_unique<TallyInternal>();
        state->loadCacheFromTempContainer();
        state->loadCache();
        return state;
    }
};

// ---- The records' archived form

TEST_F(TallyInternalCacheTest, RecordsArchiveAndReadBackEveryField) {
    auto event = makeEvent(1001.5, "buy");
    event->values = Value::Dictionary{{"a", Value("b")}};
    // Set on one record alone, so that the table below sees both a true and a false flag come
    // back.
    event->sendingFlag = true;
    auto ekv = makeEkv(1002.25, "pay");
    // Differs from the "ekv" the class starts with, so reading it back proves that the type was
    // stored and not merely set again by the constructor.
    ekv->type = "gkv";
    // Absent texts stay absent.
    ekv->date.reset();
    ekv->time.reset();
    auto error = makeError(1003, "stack");
    auto session = makeSession(1004, 65.5);
    Data archive = archiveOf({event, ekv, error, session});

    // Reads with the same set of allowed classes that loading uses, so a class wrongly left out of
    // it fails here first.
    auto root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(recordArchiveClasses(), archive);
    ASSERT_TRUE(root.array());
    ASSERT_EQ(root.array()->size(), 4u);
    auto e = (*root.array())[0].as<TLANEvent>();
    auto k = (*root.array())[1].as<TLANEkv>();
    auto r = (*root.array())[2].as<TLANError>();
    auto t = (*root.array())[3].as<TLANTerminate>();
    // as<T>() gives null for an object of another class, so this also proves that the four records
    // came back in the order they were archived.
    ASSERT_TRUE(e && k && r && t);
    // Everything is worked out up front, one line per field, so a single run names all the fields
    // that differ.
    const struct {
        const char* name;
        bool same;
    } cases[] = {
        {"ts", e->ts == 1001.5 && k->ts == 1002.25 && r->ts == 1003 && t->ts == 1004},
        {"type", e->type == "event" && k->type == "gkv" && r->type == "error" && t->type == "terminate"},
        {"date/time", e->date == "2026-12-13" && e->time == "10:00:00" && !k->date && !k->time},
        {"session_id", e->session_id == "s1" && t->session_id == "s1"},
        {"sendingFlag", e->sendingFlag && !k->sendingFlag},
        {"event fields", e->event_id == "buy" && e->label == "label of buy" && e->acc == 3 && e->du == 1200 &&
                             e->values == Value::Dictionary{{"a", Value("b")}}},
        {"ekv fields", k->id == "pay" && k->key == "k" && k->du == 40 && k->values == makeEkv(0, "x")->values},
        {"error context", r->context == "stack"},
        {"session fields", t->duration == 65.5 && t->pageViews == makeSession(0, 0)->pageViews &&
                               t->latitude == 31.25 && t->longitude == 121.5 && t->gps_time == 1700000000123},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.same) << c.name;
}

TEST_F(TallyInternalCacheTest, ArchiveKeysAndTypesAreTheStoredOnes) {
    auto event = makeEvent(7, "buy");
    // 2^33 + 5 is 8589934597; its low 32 bits are 5, the value the table below expects under
    // "self.acc".
    event->acc = (int64_t{1} << 33) + 5;  // archived as a 32-bit integer
    Data archive = archiveOf({event});
    auto u = platform::KeyedUnarchiver::createForReadingFromData(archive);
    ASSERT_TRUE(u);
    // The record's own dictionary in the archive's objects.
    auto plist = platform::PropertyList::read(archive);
    ASSERT_TRUE(plist && plist->isDictionary());
    // A keyed archive keeps its objects in one flat list and refers to them by index, so the
    // record has to be looked up there. With a single event archived, only one dictionary can
    // carry "self.event_id".
    const auto& objects = *plist->asDictionary()->at("$objects").asArray();
    const Value::Dictionary* recordEntry = nullptr;
    for (const auto& o : objects)
        if (o.isDictionary() && o.asDictionary()->count("self.event_id")) recordEntry = o.asDictionary();
    ASSERT_TRUE(recordEntry);
    // The flag and the numbers must stand in the record's dictionary itself, while texts must be
    // UID references into the object list. A reader that goes by these keys and types would miss a
    // field stored in another way.
    const struct {
        const char* key;
        std::function<bool(const Value&)> check;
    } cases[] = {
        {"self.sendingFlag", [](const Value& v) { return v.isBoolean(); }},
        {"self.ts", [](const Value& v) { return v.isReal(); }},
        {"self.type", [](const Value& v) { return v.isUid(); }},
        {"self.date", [](const Value& v) { return v.isUid(); }},
        {"self.time", [](const Value& v) { return v.isUid(); }},
        {"self.session_id", [](const Value& v) { return v.isUid(); }},
        {"self.event_id", [](const Value& v) { return v.isUid(); }},
        {"self.label", [](const Value& v) { return v.isUid(); }},
        {"self.acc", [](const Value& v) { return v.isInteger() && v.integerValue() == 5; }},
        {"self.du", [](const Value& v) { return v.isInteger() && v.integerValue() == 1200; }},
    };
    for (const auto& c : cases) {
        auto it = recordEntry->find(c.key);
        // An assertion and not an expectation, as the iterator is followed on the next line.
        ASSERT_NE(it, recordEntry->end()) << c.key;
        EXPECT_TRUE(c.check(it->second)) << c.key;
    }
}

// Only the four record classes and the values of their fields may be in a
// record archive; an archive with any other class reads as nothing.
TEST_F(TallyInternalCacheTest, ArchivesWithOtherClassesReadAsNothing) {
    // The base class of the records is not one of the allowed ones, even though the four that are
    // derive from it.
    auto base = std::make_shared<TLANBaseEvent>();
    const struct {
        const char* name;
        platform::Object::Array items;
    } cases[] = {
        {"a class of another app", {makeEvent(1, "a"), std::make_shared<ForeignItem>()}},
        {"the records' base class", {makeEvent(1, "a"), base}},
    };
    for (const auto& c : cases) {
        // The event archive also holds a sound event, and it must not come through: one foreign
        // object refuses the archive whole. The ekv list has an archive of its own in the same
        // file and is still read.
        writeCacheFile({{"event", Value(archiveOf(c.items))}, {"ekv", Value(archiveOf({makeEkv(2, "k")}))}});
        auto state = startedProcess();
        EXPECT_TRUE(state->events.empty()) << c.name;
        EXPECT_EQ(tags(state->ekv), std::vector<std::string>{"ekv:2"}) << c.name;
        EXPECT_FALSE(exists(cachePath())) << c.name;
        // The session start has put ekv:2 into the journal. Left there, it would be replayed in
        // the next case beside the one from that case's file, and the list would hold two.
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
    }
}

// ---- The cache file

TEST_F(TallyInternalCacheTest, SessionEndWritesTheListsThatHoldRecords) {
    auto state = startedProcess();
    // Two of the four lists get a record, so the key check below can show that the empty ones
    // leave no entry in the body.
    file(*state, state->events, makeEvent(10, "e"));
    file(*state, state->terminates, makeSession(11, 30));
    state->saveAndCleanCache();

    // In the caches folder itself, not in the analytics directory.
    EXPECT_EQ(std::filesystem::path(cachePath()).parent_path(),
              std::filesystem::path(platform::Sandbox::current()->cachesDirectory()));
    // Read before anything starts a new session, since a session start takes the file and deletes
    // it.
    auto dict = readCacheFile();
    ASSERT_EQ(dict.count("body"), 1u);
    EXPECT_EQ(dict.count("header"), 0u);
    std::set<std::string> keys;
    for (const auto& [k, v] : *dict.at("body").asDictionary()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"terminate", "event"}));
    // With the records on disk the lists must be empty, or the next session would write them a
    // second time.
    EXPECT_FALSE(state->hasJob());
    EXPECT_TRUE(state->ekvBeginTimes.empty() && state->eventBeginTimes.empty());
}

TEST_F(TallyInternalCacheTest, SessionEndWithoutRecordsWritesNoFile) {
    // This state does not load the old file, so the removal that follows is owed to its empty
    // lists and not to a session start.
    writeCacheFile({{"event", Value(archiveOf({makeEvent(1, "old")}))}});
    TallyInternal state;
    state.archiveCacheToFile();  // nothing to keep: the file goes
    EXPECT_FALSE(exists(cachePath()));
    state.saveAndCleanCache();
    EXPECT_FALSE(exists(cachePath()));
}

TEST_F(TallyInternalCacheTest, HeaderOnlyWhenAsked) {
    TallyInternal state;
    state.events.push_back(makeEvent(1, "e"));
    // Only the wrapper's type is set. The header must then carry "wrapper_type" and have no
    // "wrapper_version" key at all, not even an empty one.
    state.wrapperType = "flutter";
    auto without = state.archiveObjectsWithHeader(false);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->count("header"), 0u);
    auto with = state.archiveObjectsWithHeader(true);
    ASSERT_TRUE(with && with->count("header"));
    const auto& header = *with->at("header").asDictionary();
    for (const char* key : {"appkey", "channel", "sdk_type", "os", "os_version", "sdk_version", "app_version", "sv",
                            "device_model", "device_id", "idfv", "resolution", "access", "is_jailbroken", "carrier",
                            "country", "timezone", "language", "package_name", "display_name", "wrapper_type"})
        EXPECT_EQ(header.count(key), 1u) << key;
    EXPECT_EQ(header.count("wrapper_version"), 0u);
    EXPECT_EQ(header.at("app_version"), Value(kVersion));
    // A header alone is not worth a file: without records the result is empty even when the header
    // is asked for.
    TallyInternal empty;
    EXPECT_FALSE(empty.archiveObjectsWithHeader(true));
}

TEST_F(TallyInternalCacheTest, SessionStartTakesTheFileAfterTheWaitingRecords) {
    {
        // The block ends the first process before the second starts, so all that the second knows
        // comes from disk.
        auto first = startedProcess();
        file(*first, first->terminates, makeSession(1, 10));
        file(*first, first->events, makeEvent(2, "e"));
        file(*first, first->errors, makeError(3, "x"));
        file(*first, first->ekv, makeEkv(4, "k"));
        first->saveAndCleanCache();
    }
    ASSERT_TRUE(exists(cachePath()));
    // Built by hand and not by startedProcess(), because two records have to be waiting before the
    // session start runs.
    TallyInternal next;
    // Made before the session start: waiting.
    file(next, next.tmpContainer, makeEvent(20, "early"));
    file(next, next.tmpContainer, makeError(21, "early"));
    next.loadCacheFromTempContainer();
    next.loadCache();
    EXPECT_EQ(tags(next.terminates), std::vector<std::string>{"terminate:1"});
    // Time stamps play no part in the order: event:20 was moved from the waiting list before
    // event:2 was read from the file, so it stands first.
    EXPECT_EQ(tags(next.events), (std::vector<std::string>{"event:20", "event:2"}));
    EXPECT_EQ(tags(next.errors), (std::vector<std::string>{"error:21", "error:3"}));
    EXPECT_EQ(tags(next.ekv), std::vector<std::string>{"ekv:4"});
    // Waiting records were moved and not copied, and the file is gone once its records are taken;
    // either one staying behind would yield its records twice at a later start.
    EXPECT_TRUE(next.tmpContainer.empty());
    EXPECT_FALSE(exists(cachePath()));
}

// Cached errors count only for the application version that recorded them
// ("TLAppVersion", compared without regard to case).
TEST_F(TallyInternalCacheTest, CachedErrorsFollowTheStoredAppVersion) {
    // error:3 is in the cache file and error:7 already in the list. A different stored version
    // drops just the cached one; no stored version drops both.
    const struct {
        const char* name;
        std::optional<std::string> stored;
        std::vector<std::string> errors;
    } cases[] = {
        {"same version", std::string(kVersion), {"error:7", "error:3"}},
        {"same version, other case", std::string("2.5.0-beta"), {"error:7", "error:3"}},
        {"after an update", std::string("2.4.0"), {"error:7"}},
        {"none stored: the list's errors go too", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Each round needs an empty journal, as the records taken in the round before were
        // journaled and would join this round's lists.
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
        writeCacheFile({{"error", Value(archiveOf({makeError(3, "cached")}))},
                        {"event", Value(archiveOf({makeEvent(4, "cached")}))}});
        if (c.stored)
            TallyConfig::setConfigure(Value(*c.stored), kTallyAppVersionKey);
        else
            TallyConfig::removeConfigureWithKey(kTallyAppVersionKey);
        // loadCache is called alone: the error is placed in its list by hand and no record is
        // waiting.
        TallyInternal state;
        state.errors.push_back(makeError(7, "in the list"));
        state.loadCache();
        EXPECT_EQ(tags(state.errors), c.errors) << c.name;
        // The version rule is for errors only, so the cached event must come through in all four
        // cases, the one without a stored version included.
        EXPECT_EQ(tags(state.events), std::vector<std::string>{"event:4"}) << c.name;
    }
}

TEST_F(TallyInternalCacheTest, DamagedEntriesAreSkipped) {
    Data damaged = archiveOf({makeEvent(2, "e")});
    // A binary property list ends in a trailer that tells where its parts are, so half of the
    // archive keeps its opening bytes but cannot be parsed.
    damaged.resize(damaged.size() / 2);
    const struct {
        const char* name;
        Value event;
    } cases[] = {
        {"cut archive", Value(damaged)},
        {"not an archive", Value(Data(40, 0x41))},
        {"under 11 bytes", Value(Data{'b', 'p', 'l', 'i', 's', 't'})},
        {"not data", Value("text")},
        {"an archive of no records", Value(archiveOf({}))},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
        // The damaged entry has a sound list on each side. Both must still load, which shows that
        // one bad entry neither stops the loading nor spoils its neighbours, and the file is
        // removed all the same.
        writeCacheFile({{"terminate", Value(archiveOf({makeSession(1, 5)}))},
                        {"event", c.event},
                        {"ekv", Value(archiveOf({makeEkv(3, "k")}))}});
        auto state = startedProcess();
        EXPECT_EQ(tags(state->terminates), std::vector<std::string>{"terminate:1"}) << c.name;
        EXPECT_TRUE(state->events.empty()) << c.name;
        EXPECT_EQ(tags(state->ekv), std::vector<std::string>{"ekv:3"}) << c.name;
        EXPECT_FALSE(exists(cachePath())) << c.name;
    }
}

// A record that reads but cannot be archived again (a page name holding a
// NUL, which the archive's strings cannot hold when written) is refused as
// it is read; one that reaches the lists otherwise is left out of the file
// at the session end on its own. Neither takes a sound record with it.
TEST_F(TallyInternalCacheTest, AnUnwritableRecordTakesNoSoundRecordWithIt) {
    // The explicit length of 6 is needed: built from the bare literal, the string would end at the
    // NUL and hold "page", which archives without trouble.
    auto unwritable = [](double ts) {
        auto t = makeSession(ts, 20);
        t->pageViews = {Value::array({Value(std::string("page\0x", 6)), Value(1.5)})};
        return t;
    };
    // Checks the premise: if the archiver took this record, nothing below would test what it
    // claims to.
    ASSERT_FALSE(platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(unwritable(0)), true));
    // The stored form of such a record: the archive of a placeholder with
    // the NUL put into the bytes of its string (UTF-16 in the archive, as it
    // is not all ASCII).
    auto placeholder = makeSession(2, 20);
    // The first character is outside ASCII, which makes the archive store the whole string as
    // UTF-16, two bytes per character. The ASCII "Zx" after it leaves a byte pair that can be
    // turned into a NUL.
    placeholder->pageViews = {Value::array({Value("\u9875Zx"), Value(1.5)})};
    Data terminates = archiveOf({makeSession(1, 10), placeholder, makeSession(3, 30)});
    // The string as big-endian UTF-16: 98 75 is the first character, 00 5A is Z and 00 78 is x.
    const uint8_t marker[] = {0x98, 0x75, 0x00, 'Z', 0x00, 'x'};
    auto at = std::search(terminates.begin(), terminates.end(), std::begin(marker), std::end(marker));
    ASSERT_NE(at, terminates.end());
    // Byte 3 is the 5A of Z, so 00 5A becomes 00 00, a NUL character. No byte is added or removed,
    // so the offsets in the archive still hold and it stays readable.
    at[3] = 0;
    // In the order in which the helper below walks the lists. terminate:2 is the altered record
    // and is missing on purpose, while its neighbours 1 and 3 from the same archive must remain.
    const std::vector<std::string> sound = {"terminate:1", "terminate:3", "event:4", "error:5", "ekv:6"};
    auto all = [](const TallyInternal& state) {
        std::vector<std::string> out;
        for (const auto* list : {&state.terminates, &state.events, &state.errors, &state.ekv})
            for (const auto& t : tags(*list)) out.push_back(t);
        return out;
    };

    writeCacheFile({{"terminate", Value(terminates)},
                    {"event", Value(archiveOf({makeEvent(4, "e")}))},
                    {"error", Value(archiveOf({makeError(5, "c")}))},
                    {"ekv", Value(archiveOf({makeEkv(6, "k")}))}});
    auto state = startedProcess();
    EXPECT_EQ(all(*state), sound);
    // Over a session end and the next start.
    state->saveAndCleanCache();
    // The second round shows that the bad record was not carried along: were it still in the list,
    // archiving the terminates at the session end would have had to deal with it.
    EXPECT_EQ(all(*startedProcess()), sound);

    // One in the lists all the same (in memory, or from the journal's own
    // form): the session end leaves it out, and only it.
    std::filesystem::remove_all(TallyUtility::tallyDirectory());
    std::filesystem::create_directories(TallyUtility::tallyDirectory());
    auto next = startedProcess();
    file(*next, next->terminates, makeSession(1, 10));
    // Pushed straight into the list, so it is not journaled and only the session end meets it,
    // between two sound records of its own list.
    next->terminates.push_back(unwritable(2));
    file(*next, next->terminates, makeSession(3, 30));
    file(*next, next->events, makeEvent(4, "e"));
    file(*next, next->errors, makeError(5, "c"));
    file(*next, next->ekv, makeEkv(6, "k"));
    next->saveAndCleanCache();
    // The list is emptied although one record could not be written, so an unwritable record does
    // not linger and trouble each later session end.
    EXPECT_FALSE(next->hasJob());
    EXPECT_EQ(all(*startedProcess()), sound);
}

TEST_F(TallyInternalCacheTest, UnreadableFileYieldsNothingAndGoes) {
    // A text that is no property list, a property list whose root is an array and a file of no
    // bytes fail at different points of the reading, and all three must end with no records and no
    // file.
    for (const std::string& bytes : {std::string("not a property list"), std::string("<plist><array/></plist>"),
                                    std::string()}) {
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are in
        // the file before the session start reads it.
        std::ofstream(cachePath(), std::ios::binary) << bytes;
        auto state = startedProcess();
        EXPECT_FALSE(state->hasJob());
        EXPECT_FALSE(exists(cachePath()));
    }
}

// Python's plistlib reads the file: a dictionary whose body holds keyed
// archives (binary property lists) under the list names.
TEST_F(TallyInternalCacheTest, PythonReadsTheCacheFile) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not available";
    auto state = startedProcess();
    file(*state, state->terminates, makeSession(1, 10));
    file(*state, state->ekv, makeEkv(4, "k"));
    state->saveAndCleanCache();
    // Each record as Python finds it: its class, then the named fields
    // (references resolved), one line per record in archive order.
    const char* script = R"(
f = plistlib.load(open(sys.argv[1], 'rb'))
print('file', ','.join(sorted(f.keys())), 'body', ','.join(sorted(f['body'].keys())))
for key in sorted(f['body']):
    archive = plistlib.loads(f['body'][key])
    objects = archive['$objects']
    def get(o, k):
        v = o.get(k)
        return objects[v.data] if isinstance(v, plistlib.UID) else v
    root = objects[archive['$top']['root'].data]
    for ref in root['NS.objects']:
        o = objects[ref.data]
        cls = objects[o['$class'].data]['$classname']
        fields = [get(o, k) for k in ('self.type', 'self.ts', 'self.session_id', 'self.id', 'self.key', 'self.du',
                                        'self.duration', 'self.gps_time')]
        views = get(o, 'self.pageViews')
        if views is not None:
            fields.append([[objects[i.data] for i in objects[v.data]['NS.objects']] for v in views['NS.objects']])
        values = get(o, 'self.values')
        if values is not None:
            fields.append(sorted((objects[k.data], objects[v.data]) for k, v in zip(values['NS.keys'], values['NS.objects'])))
        print(archive['$archiver'], key, cls, fields)
)";
    // The cache file's path reaches the script as sys.argv[1]. The script imports nothing itself,
    // so runPython has to supply sys and plistlib.
    auto result = testsupport::runPython(script, {cachePath()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The body's keys are sorted, so ekv is printed before terminate. The script asks every record
    // for the same eight fields and prints None where a class has no such key: an ekv has no
    // duration or gps_time, and a terminate has no id, key or du.
    EXPECT_EQ(result.out,
              "file body body ekv,terminate\n"
              "KeyedArchiver ekv TLANEkv ['ekv', 4.0, 's1', 'k', 'k', 40, None, None, [('color', 'red'), ('n', 5)]]\n"
              "KeyedArchiver terminate TLANTerminate ['terminate', 1.0, 's1', None, None, None, 10.0, 1700000000123, "
              "[['home', 2.5], ['cart', 4]]]\n");
}

// ---- Keeping the records

// A session that ends while the application terminates keeps its records.
TEST_F(TallyInternalCacheTest, TerminatingSessionEndKeepsItsRecords) {
    {
        auto state = startedProcess();
        state->events.push_back(makeEvent(5, "last"));  // not journaled: only the cache file can keep it
        // Also pushed without journaling, like the event above, so that the journal cannot hide a
        // cache file that was not written.
        state->terminates.push_back(makeSession(6, 12));
        auto session = TallySession::sharedInstance();
        // Both flags are up during the session end, the state of an application that is killed
        // from the background; the records must be written all the same.
        session->appInBackGround = true;
        session->appBeKilling = true;
        state->saveAndCleanCache();
    }
    // The flag belongs to the shared session object and would outlive this imitated process,
    // whereas a newly started application is not being terminated.
    TallySession::sharedInstance()->appBeKilling = false;
    auto next = startedProcess();
    EXPECT_EQ(tags(next->events), std::vector<std::string>{"event:5"});
    EXPECT_EQ(tags(next->terminates), std::vector<std::string>{"terminate:6"});
}

// Read records stay on disk until the journal holds them: a process killed
// right after its session start still has them at the next.
TEST_F(TallyInternalCacheTest, ReadRecordsSurviveAKillAfterTheSessionStart) {
    {
        auto state = startedProcess();
        // Not journaled here, so the event is at first in the cache file alone.
        state->events.push_back(makeEvent(5, "cached"));
        state->saveAndCleanCache();
    }
    { auto killed = startedProcess(); }
    // The killed process had already taken the cache file at its start and ended without a session
    // end. The event can therefore only come from the journal, to which that start must have moved
    // it.
    auto next = startedProcess();
    EXPECT_EQ(tags(next->events), std::vector<std::string>{"event:5"});
}

// The journal's records come back at the first session start of a process,
// once, beside those already filed by the new process; it is hidden from the
// envelope listing.
TEST_F(TallyInternalCacheTest, JournalReplaysOnceAtTheFirstSessionStart) {
    {
        auto state = startedProcess();
        file(*state, state->events, makeEvent(1, "a"));
        file(*state, state->errors, makeError(2, "b"));
        // This one is journaled with the mark of a waiting record, which decides the list it
        // returns to below.
        file(*state, state->tmpContainer, makeEkv(3, "waiting"));
    }
    EXPECT_TRUE(TallyUtility::envelopeFiles().empty());
    TallyInternal next;
    // Filed while the journal still holds the earlier process's records untaken; appending must
    // leave those in place.
    file(next, next.tmpContainer, makeEvent(10, "new"));
    next.loadCacheFromTempContainer();
    next.loadCache();
    // The new event was moved to its list before the journal was read, so it stands ahead of the
    // replayed one.
    EXPECT_EQ(tags(next.events), (std::vector<std::string>{"event:10", "event:1"}));
    EXPECT_EQ(tags(next.errors), std::vector<std::string>{"error:2"});
    EXPECT_EQ(tags(next.tmpContainer), std::vector<std::string>{"ekv:3"});  // stays waiting
    // A second session start of the same process takes nothing again.
    next.loadCacheFromTempContainer();
    // Between the two starts ekv:3 was waiting. The second start moves it to its own list, while
    // the journal's records are not added again.
    next.loadCache();
    EXPECT_EQ(tags(next.events), (std::vector<std::string>{"event:10", "event:1"}));
    EXPECT_EQ(tags(next.ekv), std::vector<std::string>{"ekv:3"});
    // And a new process finds the same.
    auto third = startedProcess();
    EXPECT_EQ(tags(third->events), (std::vector<std::string>{"event:10", "event:1"}));
    // A record still marked as waiting in the journal would be in tmpContainer here, as ekv:3 was
    // in the process before. That it is in its list shows that the move was written to the journal
    // too.
    EXPECT_EQ(tags(third->ekv), std::vector<std::string>{"ekv:3"});
}

TEST_F(TallyInternalCacheTest, TornJournalTailIsIgnoredAndCut) {
    {
        auto state = startedProcess();
        file(*state, state->events, makeEvent(1, "a"));
        file(*state, state->events, makeEvent(2, "b"));
    }
    // Made only to ask for the path; it is not opened, so it leaves the file as it is.
    TLANJournal probe;
    const std::string path = probe.path();
    auto bytes = platform::readFile(path);
    ASSERT_TRUE(bytes);
    // Two ways for the last frame to be bad: cut, it has fewer bytes than its length says; with a
    // changed byte, the length is right but the checksum fails. Both cost event:2 and nothing
    // before it.
    const struct {
        const char* name;
        size_t cut;
        bool flip;
    } cases[] = {{"cut inside the last frame", 5, false}, {"damaged last byte", 0, true}};
    for (const auto& c : cases) {
        Data torn = *bytes;
        torn.resize(torn.size() - c.cut);
        // XOR with a value other than zero changes the byte whatever it was, so the checksum
        // cannot still match.
        if (c.flip) torn.back() ^= 0x5a;
        ASSERT_TRUE(platform::writeFileAtomically(path, torn));
        {
            TallyInternal state;
            // Filed before the session start, so the journal must first cut off the bad tail. Were
            // the new frame put behind the damaged bytes, reading would stop ahead of it and
            // event:3 would be lost at the next start.
            file(state, state.tmpContainer, makeEvent(3, "after"));
            state.loadCacheFromTempContainer();
            state.loadCache();
            EXPECT_EQ(tags(state.events), (std::vector<std::string>{"event:3", "event:1"})) << c.name;
        }
        // The state above had event:3 in memory anyway; this second process shows that it also
        // reached the disk at a place where it can be read.
        auto again = startedProcess();
        EXPECT_EQ(tags(again->events), (std::vector<std::string>{"event:3", "event:1"})) << c.name;
    }
}

TEST_F(TallyInternalCacheTest, ListDropsLeaveTheJournal) {
    // The waiting event:9 outlives all three drops, as they concern the filed lists. The kept tags
    // are in sorted order, like the result they are compared with, so "ekv:4" comes before
    // "error:3".
    const struct {
        const char* name;
        std::function<void(TallyInternal&)> drop;
        std::vector<std::string> kept;
    } cases[] = {
        {"removeCacheData", [](TallyInternal& s) { s.removeCacheData(); }, {"event:9"}},
        {"removeInstanceMsgs", [](TallyInternal& s) { s.removeInstanceMsgs(); }, {"event:9", "terminate:1"}},
        {"removeSessions", [](TallyInternal& s) { s.removeSessions(); },
         {"ekv:4", "error:3", "event:2", "event:9"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
        {
            auto state = startedProcess();
            file(*state, state->terminates, makeSession(1, 10));
            file(*state, state->events, makeEvent(2, "e"));
            file(*state, state->errors, makeError(3, "x"));
            file(*state, state->ekv, makeEkv(4, "k"));
            file(*state, state->tmpContainer, makeEvent(9, "waiting"));
            // The state ends right after the drop without a session end, so the next process sees
            // just what the drop left in the journal.
            c.drop(*state);
        }
        auto next = startedProcess();
        std::vector<std::string> all = tags(next->terminates);
        // The waiting list is included, because a replayed waiting record is not moved to its list
        // during that same start.
        for (const auto* list : {&next->events, &next->errors, &next->ekv, &next->tmpContainer})
            for (auto& t : tags(*list)) all.push_back(t);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, c.kept) << c.name;
    }
}

TEST_F(TallyInternalCacheTest, DummySessionIsJournaled) {
    {
        auto state = startedProcess();
        // The dummy session must carry the id of the current session, which is checked both in
        // memory and after the replay.
        state->sessionID = "current";
        state->buildDummySession();
        ASSERT_EQ(state->terminates.size(), 1u);
        auto t = std::dynamic_pointer_cast<TLANTerminate>(state->terminates[0]);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->duration, 60);
        EXPECT_EQ(t->session_id, "current");
    }
    auto next = startedProcess();
    // No session end ran in the block above, so the record can only have come from the journal.
    ASSERT_EQ(next->terminates.size(), 1u);
    EXPECT_EQ(next->terminates[0]->session_id, "current");
}

TEST_F(TallyInternalCacheTest, SaveEnvelopeNeverReplacesAFile) {
    auto state = startedProcess();
    file(*state, state->events, makeEvent(1, "a"));
    const std::string path = TallyUtility::generateEnvelopeFileNameWithTS("1700000000000");
    // Puts a file at the very path the envelope is to get. Replacing it would destroy the records
    // of an earlier envelope.
    std::ofstream(path) << "earlier";
    // The refusal is told by the result. The sealing in the crash point test relies on this: it
    // calls removeCacheData only after true, so a refused envelope leaves the records where they
    // are.
    EXPECT_FALSE(state->saveEnvelope(platform::dataFromString("new"), path));
    auto kept = platform::readFile(path);
    EXPECT_EQ(platform::stringFromData(kept.value_or(Data())), "earlier");
    state.reset();
    auto next = startedProcess();
    EXPECT_EQ(tags(next->events), std::vector<std::string>{"event:1"});  // still journaled
}

// ---- Crash points

// ---- The journal's record form

// Every field of every record kind reads back from the journal as written,
// values of every kind (mutable marks included) with them: the records'
// archived forms, which hold every field, are the same.
TEST_F(TallyInternalCacheTest, JournalRecordsReadBackEveryField) {
    // Holds a negative integer, a null and a false, each with a tag of its own in the journal, and
    // the list carries the mutable mark that must survive.
    Value mutableList = Value::array({Value(int64_t{-7}), Value(), Value(false)});
    mutableList.setMutableContainer(true);
    // An empty key and a number above 2^63 - 1, which comes back right only if the journal keeps
    // unsigned integers apart from signed ones.
    Value mutableDict = Value::dictionary({{"", Value(uint64_t{18000000000000000000ull})}});
    mutableDict.setMutableContainer(true);
    auto everyValue = makeEvent(1, "values");
    everyValue->values = Value::Dictionary{
        {"text", Value("\xE4\xB8\xAD\xE6\x96\x87")}, {"int", Value(int64_t{-1} << 40)}, {"real", Value(-0.125)},
        {"true", Value(true)}, {"data", Value(Data{0, 0xff, 7})}, {"date", Value(platform::Date{-12.5})},
        {"list", mutableList}, {"dict", Value::dictionary({{"in", mutableDict}})}, {"empty", Value::array()}};
    auto bare = std::make_shared<TLANEvent>();  // absent texts and values, empty texts apart
    bare->ts = 2;
    bare->type.reset();
    // Empty, while type and time are absent. The journal stores a text's length plus one and keeps
    // 0 for an absent text, so the two stay apart: "" is stored as 1.
    bare->date = "";
    bare->time.reset();
    // 2^33 - 5 is 8589934587; its low 32 bits read as a signed number are -5, which is expected
    // after decoding.
    bare->acc = (int64_t{1} << 33) - 5;  // kept as 32 bits, as the archive keeps it
    bare->du = -9;
    bare->sendingFlag = true;
    auto gkv = makeEkv(3, "g");
    gkv->type = "gkv";
    // The smallest 32-bit value, an end of the range for the journal's signed integers; gps_time
    // below does the same with 64 bits.
    gkv->du = INT32_MIN;
    auto bareEkv = std::make_shared<TLANEkv>();
    bareEkv->ts = 4;
    // Longer than 127 bytes, so its length no longer fits into one varint byte, which carries
    // seven bits.
    auto error = makeError(5, std::string(300, 'x') + "\n\0end");
    auto session = makeSession(6, 65.5);
    session->gps_time = INT64_MIN;
    auto noViews = std::make_shared<TLANTerminate>(0.0);
    noViews->ts = 7;
    // The waiting marks vary along the list, so a mark that slips to a neighbouring record is
    // noticed.
    const std::vector<TLANJournal::Entry> entries = {{everyValue, false}, {bare, true},    {gkv, false},
                                                     {bareEkv, true},     {error, false},  {session, false},
                                                     {noViews, true}};
    // 32 bytes, the size of the SHA-256 digest that the journal holds for the cache file.
    const Data digest(32, 0xab);
    // Uses every part of the header at once: the digest, the name of an envelope being sealed, the
    // activation time and the notes. The records follow in the order given.
    auto decoded = TLANJournal::decode(TLANJournal::encode(digest, std::string(".sealing.ab.1_envelope.log"), entries,
                                                           int64_t{1700000000999}, {"crash-1.note"}));
    ASSERT_TRUE(decoded.headerRead);
    EXPECT_FALSE(decoded.archivedRecords);
    EXPECT_EQ(decoded.cacheDigest, digest);
    EXPECT_EQ(decoded.sealed, ".sealing.ab.1_envelope.log");
    EXPECT_EQ(decoded.activation, 1700000000999);
    EXPECT_EQ(decoded.notes, std::vector<std::string>{"crash-1.note"});
    ASSERT_EQ(decoded.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& read = decoded.entries[i];
        EXPECT_EQ(tag(read.record), tag(entries[i].record)) << i;
        EXPECT_EQ(read.waiting, entries[i].waiting) << i;
        // The archived forms are compared byte by byte, which covers all archived fields without
        // naming them. It also works for acc, which both forms cut to 32 bits.
        EXPECT_EQ(archiveOf({read.record}), archiveOf({entries[i].record})) << tag(entries[i].record);
    }
    auto e = std::dynamic_pointer_cast<TLANEvent>(decoded.entries[0].record);
    ASSERT_TRUE(e && e->values);
    // The mutable mark belongs to each container on its own: the list and the innermost dictionary
    // have it, the dictionary between them does not.
    EXPECT_TRUE(e->values->at("list").isMutableContainer());
    EXPECT_TRUE(e->values->at("dict")["in"].isMutableContainer());
    EXPECT_FALSE(e->values->at("dict").isMutableContainer());
    EXPECT_EQ(e->values->at("dict")["in"][""].unsignedIntegerValue(), 18000000000000000000ull);
    auto b = std::dynamic_pointer_cast<TLANEvent>(decoded.entries[1].record);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->type);
    EXPECT_EQ(b->date, "");
    EXPECT_FALSE(b->time);
    EXPECT_FALSE(b->values);
    EXPECT_EQ(b->acc, -5);
    EXPECT_EQ(b->du, -9);
    EXPECT_TRUE(b->sendingFlag);
    auto r = std::dynamic_pointer_cast<TLANError>(decoded.entries[4].record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->context, error->context);
    auto t = std::dynamic_pointer_cast<TLANTerminate>(decoded.entries[5].record);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->gps_time, INT64_MIN);
    EXPECT_EQ(t->pageViews, session->pageViews);
}

// A record frame whose checksum holds but whose record does not read (cut
// short, a kind or value tag of no meaning, bytes left over, a count beyond
// the bytes) is skipped; the frames after it still read.
TEST_F(TallyInternalCacheTest, UnreadableJournalRecordsAreSkipped) {
    const Data good = TLANJournal::encode(std::nullopt, std::nullopt, {{makeEkv(1, "k"), false}});
    const Data header = TLANJournal::encode(std::nullopt, std::nullopt, {});
    // Both encodings begin with the same magic and header frame, so what the longer one has beyond
    // the shorter is the single record's frame.
    const Data frame(good.begin() + static_cast<std::ptrdiff_t>(header.size()), good.end());
    // A frame starts with 8 bytes, four for the payload's length and four for its checksum.
    const Data payload(frame.begin() + 8, frame.end());
    // Builds a frame around any payload with a correct length and CRC-32, both with the lowest
    // byte first. The damage in the cases below is thus in the record alone, and the frame passes
    // its own checks.
    auto framed = [](const Data& p) {
        Data out;
        for (uint32_t v : {static_cast<uint32_t>(p.size()), static_cast<uint32_t>(::crc32(0, p.data(), uInt(p.size())))})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Proves the helper against a real frame; otherwise the frames below might be turned away for
    // their framing.
    ASSERT_EQ(framed(payload), frame);
    // The values are the ekv's last field: where they start, the same
    // record without them has its last byte (the null tag).
    auto noValues = makeEkv(1, "k");
    noValues->values.reset();
    const size_t valuesAt =
        TLANJournal::encode(std::nullopt, std::nullopt, {{noValues, false}}).size() - header.size() - 8 - 1;
    // Guards the offset: if the record's layout changes, this fails instead of the cases below
    // damaging some other byte.
    ASSERT_EQ(payload[valuesAt], 11);      // a dictionary
    ASSERT_EQ(payload[valuesAt + 1], 2);   // of two pairs
    const struct {
        const char* name;
        // Byte 0 of a payload is the waiting mark and byte 1 the kind, so p[1] = 9 asks for a kind
        // beyond the four in use. The count of 0x7f announces 127 pairs where only two follow.
        std::function<Data()> payload;
    } cases[] = {
        {"cut short", [&] { return Data(payload.begin(), payload.end() - 3); }},
        {"no such kind", [&] { Data p = payload; p[1] = 9; return p; }},
        {"a byte left over", [&] { Data p = payload; p.push_back(0); return p; }},
        {"empty", [] { return Data(); }},
        {"values of no tag", [&] { Data p = payload; p[valuesAt] = 42; return p; }},
        {"a count beyond the bytes", [&] { Data p = payload; p[valuesAt + 1] = 0x7f; return p; }},
    };
    for (const auto& c : cases) {
        Data bytes = header;
        // The damaged frame goes first and the sound one behind it, so the sound record is found
        // only if reading carries on past the damage.
        for (const Data& f : {framed(c.payload()), frame}) bytes.insert(bytes.end(), f.begin(), f.end());
        auto decoded = TLANJournal::decode(bytes);
        // The whole file counts as valid, since both checksums hold. A skipped record is not a
        // torn tail, and cutting the file at it would lose the frames that follow.
        EXPECT_EQ(decoded.validLength, bytes.size()) << c.name;
        ASSERT_EQ(decoded.entries.size(), 1u) << c.name;
        EXPECT_EQ(tag(decoded.entries[0].record), "ekv:1") << c.name;
    }
}

// Python reads the journal by its described layout: the frames, their
// checksums, the header property list and each record's fields.
TEST_F(TallyInternalCacheTest, PythonReadsTheJournal) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not available";
    {
        auto state = startedProcess();
        auto ekv = makeEkv(4, "k");
        ekv->date.reset();
        ekv->time = "09:30:00";
        // A negative integer, a boolean and a nested list add value tags that the usual ekv does
        // not use. Signed numbers are stored in zigzag form: -5 is written as 9, and the script
        // gets it back as (9 >> 1) ^ -1.
        ekv->values = Value::Dictionary{{"color", Value("red")}, {"n", Value(int64_t{-5})},
                                        {"list", Value::array({Value(2.5), Value(true)})}};
        file(*state, state->ekv, ekv);
        auto session = makeSession(1, 10);
        session->date = "2026-12-12";
        session->time = "23:59:59";
        file(*state, state->terminates, session);
        auto error = makeError(2, "boom");
        error->date = "2026-12-13";
        error->time = "00:00:01";
        file(*state, state->errors, error);
        auto waiting = makeEvent(3, "w");
        waiting->acc = -2;
        // Filed as waiting, so its frame must start with 1 where the other three start with 0.
        file(*state, state->tmpContainer, waiting);
    }
    const char* script = R"(
import zlib
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'TLANJRN2', b[:8]
at = 8
frames = []
while at < len(b):
    n, c = struct.unpack('<II', b[at:at + 8])
    p = b[at + 8:at + 8 + n]
    assert len(p) == n and zlib.crc32(p) == c
    frames.append(p)
    at += 8 + n
header = plistlib.loads(frames[0])
print('header', sorted(header.keys()))
class R:
    def __init__(self, p): self.p, self.at = p, 0
    def byte(self):
        self.at += 1
        return self.p[self.at - 1]
    def varint(self):
        v, shift = 0, 0
        while True:
            x = self.byte()
            v |= (x & 0x7f) << shift
            shift += 7
            if not x & 0x80: return v
    def signed(self):
        v = self.varint()
        return (v >> 1) ^ -(v & 1)
    def real(self):
        self.at += 8
        return struct.unpack('<d', self.p[self.at - 8:self.at])[0]
    def raw(self, n):
        self.at += n
        return self.p[self.at - n:self.at]
    def text(self):
        n = self.varint()
        return None if n == 0 else self.raw(n - 1).decode()
    def value(self):
        t = self.byte()
        if t == 0: return None
        if t in (1, 2): return t == 2
        if t == 3: return self.signed()
        if t == 4: return self.varint()
        if t == 5: return self.real()
        if t == 6: return self.raw(self.varint()).decode()
        if t == 7: return self.raw(self.varint())
        if t in (9, 10): return [self.value() for _ in range(self.varint())]
        if t in (11, 12): return sorted((self.raw(self.varint()).decode(), self.value()) for _ in range(self.varint()))
        raise ValueError(t)
for p in frames[1:]:
    r = R(p)
    waiting, kind = r.byte(), r.byte()
    base = [r.real(), r.byte(), r.text(), r.text(), r.text(), r.text()]
    if kind == 1: own = [r.text(), r.text(), r.signed(), r.signed(), r.value()]
    elif kind == 2: own = [r.signed(), r.text(), r.text(), r.value()]
    elif kind == 3: own = [r.text()]
    elif kind == 4: own = [r.real(), r.value(), r.real(), r.real(), r.signed()]
    assert r.at == len(p)
    print(waiting, kind, base, own)
)";
    // The script checks as it goes: the magic, each frame's length and checksum, and that a
    // record's fields use up its payload exactly. A broken rule therefore ends it with an exit
    // code other than 0.
    auto result = testsupport::runPython(script, {TLANJournal().path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // One line per record in the order of filing, not by time or kind: the waiting mark, the kind,
    // the six common fields, then those of the class. The header holds nothing but the version, as
    // no digest, envelope, activation or notes were set.
    EXPECT_EQ(result.out,
              "header ['version']\n"
              "0 2 [4.0, 0, 'ekv', None, '09:30:00', 's1'] [40, 'k', 'k', [('color', 'red'), ('list', [2.5, True]), "
              "('n', -5)]]\n"
              "0 4 [1.0, 0, 'terminate', '2026-12-12', '23:59:59', 's1'] [10.0, [['home', 2.5], ['cart', 4]], 31.25, "
              "121.5, 1700000000123]\n"
              "0 3 [2.0, 0, 'error', '2026-12-13', '00:00:01', 's1'] ['boom']\n"
              "1 1 [3.0, 0, 'event', '2026-12-13', '10:00:00', 's1'] ['w', 'label of w', -2, 1200, None]\n");
}

// The journal an earlier version wrote (each record a keyed archive; the
// fixture was written by them), with `cut` bytes of its tail torn off, put
// in place of the analytics directory's journal, which holds nothing else.
// Its bytes.
Data placeEarlierJournal(size_t cut) {
    auto fixture = platform::readFile((testsupport::sourceDir() / "tests/analytics/fixtures/archived-records.journal").string());
    EXPECT_TRUE(fixture);
    Data bytes = fixture.value_or(Data());
    // The smaller of the two sizes is taken off, so a cut larger than the file gives no bytes
    // instead of wrapping around below zero.
    bytes.resize(bytes.size() - std::min(cut, bytes.size()));
    std::filesystem::remove_all(TallyUtility::tallyDirectory());
    std::filesystem::create_directories(TallyUtility::tallyDirectory());
    EXPECT_TRUE(platform::writeFileAtomically(TLANJournal().path(), bytes));
    return bytes;
}

// A journal the earlier versions wrote on a device (each record a keyed
// archive; the fixture was written by them) still reads, and is written
// again in the compact form that appended records follow.
TEST_F(TallyInternalCacheTest, AJournalOfTheEarlierFormStillReads) {
    const std::string path = TLANJournal().path();
    // event:5 is expected in tmpContainer: the fixture holds it as waiting, and the replay keeps
    // it so in both processes that are checked here.
    auto check = [](const TallyInternal& s, const std::string& also) {
        // Those the process filed before its first session start come first.
        EXPECT_EQ(tags(s.events), (std::vector<std::string>{also, "event:1"}));
        EXPECT_EQ(tags(s.ekv), std::vector<std::string>{"ekv:2"});
        EXPECT_EQ(tags(s.errors), std::vector<std::string>{"error:3"});
        EXPECT_EQ(tags(s.terminates), std::vector<std::string>{"terminate:4"});
        EXPECT_EQ(tags(s.tmpContainer), std::vector<std::string>{"event:5"});
    };
    const struct {
        const char* name;
        size_t cut;        // bytes of the fixture's tail torn off
        int stopAfter;     // file steps taken before the process is killed, -1: none
    } cases[] = {{"whole", 0, -1}, {"torn tail", 5, -1}, {"killed before it was written again", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeEarlierJournal(c.cut);
        if (c.stopAfter >= 0) {
            // With 0 steps allowed, opening can read the old journal but not replace it, like a
            // process killed just before the rewrite.
            TLANJournal::stopAfterSteps(c.stopAfter);
            { TLANJournal killed; killed.open(); }
            TLANJournal::stopAfterSteps(std::nullopt);
            // The file must still be the one of the earlier form; if it had changed already, the
            // part that follows would not test a second attempt.
            ASSERT_TRUE(TLANJournal::decode(platform::readFile(path).value_or(Data())).archivedRecords);
        }
        {
            TallyInternal state;
            // Filed before the session start: appended after the records read.
            file(state, state.events, makeEvent(6, "new"));
            // Only loadCache is called: event:6 is already in its list, and nothing waits in this
            // state before the journal is read.
            state.loadCache();
            if (c.cut == 0) check(state, "event:6");
        }
        auto decoded = TLANJournal::decode(platform::readFile(path).value_or(Data()));
        EXPECT_FALSE(decoded.archivedRecords);
        // The records now come from the compact file, so the checks on their fields cover both
        // steps, the reading of the archives and the writing in the new form.
        auto next = startedProcess();
        if (c.cut > 0) {
            // The torn frame held the waiting record.
            EXPECT_EQ(tags(next->events), (std::vector<std::string>{"event:6", "event:1"}));
            EXPECT_TRUE(next->tmpContainer.empty());
            continue;
        }
        check(*next, "event:6");
        // The sizes are checked first because the code below takes records by index.
        ASSERT_TRUE(next->events.size() == 2 && next->ekv.size() == 1 && next->errors.size() == 1 &&
                    next->terminates.size() == 1 && next->tmpContainer.size() == 1);
        // Index 1, as event:6 was filed before the journal was taken and stands at index 0.
        auto e = std::dynamic_pointer_cast<TLANEvent>(next->events[1]);
        ASSERT_TRUE(e && e->values);
        EXPECT_EQ(e->label, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xBA\x97");
        EXPECT_EQ(e->acc, 3);
        EXPECT_EQ(e->du, 1200);
        EXPECT_EQ(e->values->at("color"), Value("red"));
        EXPECT_EQ(e->values->at("big").unsignedIntegerValue(), 18000000000000000000ull);
        EXPECT_EQ(e->values->at("bytes"), Value(Data{0, 1, 2}));
        EXPECT_EQ(e->values->at("when"), Value(platform::Date::fromUnixTime(1700000000.5)));
        EXPECT_TRUE(e->values->at("nested").isMutableContainer());
        EXPECT_EQ(e->values->at("list"), Value::array({Value(1.5), Value("x")}));
        auto k = std::dynamic_pointer_cast<TLANEkv>(next->ekv[0]);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->type, "gkv");
        EXPECT_EQ(k->values, makeEkv(0, "")->values);
        auto r = std::dynamic_pointer_cast<TLANError>(next->errors[0]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->context, "boom");
        auto t = std::dynamic_pointer_cast<TLANTerminate>(next->terminates[0]);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->duration, 30.5);
        EXPECT_EQ(t->pageViews, makeSession(0, 0)->pageViews);
        EXPECT_EQ(t->gps_time, 1700000000123);
        auto w = std::dynamic_pointer_cast<TLANEvent>(next->tmpContainer[0]);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->sendingFlag);
        // The fixture's waiting event has no session id and no values. Both must stay absent
        // through the conversion and not become an empty text or dictionary.
        EXPECT_FALSE(w->session_id);
        EXPECT_FALSE(w->values);
    }
}

// Opening a journal of the earlier form, with nothing filed after it, writes
// it again in the compact form: the same records (a torn tail left out), in
// the same order and lists, and the same cache digest.
TEST_F(TallyInternalCacheTest, OpeningAJournalOfTheEarlierFormWritesItInTheCompactForm) {
    const struct {
        const char* name;
        size_t cut;  // bytes of the fixture's tail torn off
    } cases[] = {{"whole", 0}, {"torn tail", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Data bytes = placeEarlierJournal(c.cut);
        const std::string path = TLANJournal().path();
        // Decoded straight from the placed bytes, without opening a journal, to have the records
        // and the digest to compare with before the file changes.
        const auto earlier = TLANJournal::decode(bytes);
        ASSERT_TRUE(earlier.archivedRecords);
        ASSERT_FALSE(earlier.entries.empty());

        size_t pending = 0;
        {
            TLANJournal journal;
            // Opening alone has to convert the file. takePending then hands over the records read,
            // and their number must match whether or not the tail was torn.
            journal.open();
            pending = journal.takePending().size();
        }
        EXPECT_EQ(pending, earlier.entries.size());

        const auto written = platform::readFile(path).value_or(Data());
        ASSERT_GE(written.size(), 8u);
        EXPECT_EQ(std::string(written.begin(), written.begin() + 8), "TLANJRN2");
        const auto compact = TLANJournal::decode(written);
        EXPECT_FALSE(compact.archivedRecords);
        // The new file is readable to its last byte, so the torn tail was left out and not copied
        // along.
        EXPECT_EQ(compact.validLength, written.size());
        EXPECT_EQ(compact.cacheDigest, earlier.cacheDigest);
        // The records in the compact form are the ones read from the archives.
        EXPECT_EQ(TLANJournal::encode(std::nullopt, std::nullopt, compact.entries),
                  TLANJournal::encode(std::nullopt, std::nullopt, earlier.entries));
    }
}

// The journal stays open between appends, and still every record reaches
// the file that is the journal: after it was removed, or replaced by
// another object's rewrite or by a file renamed over it.
TEST_F(TallyInternalCacheTest, AppendsReachTheJournalThatIsThere) {
    // What is kept depends on the change. After a removal the journal is written anew from the
    // lists, so event:1 returns. After a rewrite or a rename the file found there stands: event:1
    // is not in it, and event:2 is appended to its records.
    const struct {
        const char* name;
        std::function<void(const std::string& path)> change;
        std::vector<std::string> next;
    } cases[] = {
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }, {"event:1", "event:2"}},
        {"rewritten by another journal object",
         [](const std::string&) {
             TLANJournal other;
             // Takes what the file held, event:1, and the rewrite then writes event:7 alone. This
             // is why event:1 is not expected in this case although the first state still has it
             // in memory.
             other.takePending();
             ASSERT_TRUE(other.rewrite({{makeEvent(7, "other"), false}}, std::nullopt));
         },
         {"event:2", "event:7"}},
        {"renamed over",
         [](const std::string& path) {
             // Puts a different file under the same name. A handle opened earlier still leads to
             // the old file, so a frame appended through it would not be in the journal that the
             // next process reads.
             ASSERT_TRUE(platform::writeFileAtomically(
                 path, TLANJournal::encode(std::nullopt, std::nullopt, {{makeEvent(8, "renamed"), false}})));
         },
         {"event:2", "event:8"}},
        // No frame goes after records of the other form: the lists are
        // written whole instead.
        {"renamed over by a journal of the earlier form",
         [](const std::string& path) {
             auto fixture = platform::readFile(
                 (testsupport::sourceDir() / "tests/analytics/fixtures/archived-records.journal").string());
             ASSERT_TRUE(fixture);
             ASSERT_TRUE(platform::writeFileAtomically(path, *fixture));
         },
         {"event:1", "event:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(TallyUtility::tallyDirectory());
        std::filesystem::create_directories(TallyUtility::tallyDirectory());
        {
            auto state = startedProcess();
            file(*state, state->events, makeEvent(1, "before"));
            // Made while the state has the journal open from its first append, so the second
            // filing has to notice that the file at the path is no longer the same.
            c.change(TLANJournal().path());
            file(*state, state->events, makeEvent(2, "after"));
        }
        auto next = startedProcess();
        auto all = tags(next->events);
        // Sorted, since this test asks which events are there and not in what order.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, c.next);
    }
}

// Every record is exactly once in the lists (waiting list included) or in an
// envelope file (whose test bytes list the tags it holds).
std::multiset<std::string> everyRecord(const TallyInternal& state) {
    // A multiset and not a set, so a record that is both in a list and in an envelope counts twice
    // and the comparison fails.
    std::multiset<std::string> all;
    for (const auto* list : {&state.terminates, &state.events, &state.errors, &state.ekv, &state.tmpContainer})
        for (const auto& r : *list) all.insert(tag(r));
    for (const auto& path : TallyUtility::envelopeFiles()) {
        auto bytes = platform::readFile(path);
        std::string text = platform::stringFromData(bytes.value_or(Data()));
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // A last line without a newline ends with the text. Empty lines are passed over, so
            // "event:1\nekv:2" yields two tags.
            if (end == std::string::npos) end = text.size();
            if (end > at) all.insert(text.substr(at, end - at));
            at = end + 1;
        }
    }
    return all;
}

// Leaves tmpContainer out, because waiting records are not sealed and must be found in the waiting
// list afterwards. The format is one tag per line, which everyRecord() splits again.
std::string sealedText(const TallyInternal& state) {
    std::string text;
    for (const auto* list : {&state.terminates, &state.events, &state.errors, &state.ekv})
        for (const auto& r : *list) text += tag(r) + "\n";
    return text;
}

TEST_F(TallyInternalCacheTest, EveryCrashPointKeepsEachRecordOnce) {
    // Filing the records of the scenario's first process.
    auto fill = [](TallyInternal& s, double base) {
        // A base of 100 gives the stamps 101 to 105 and one of 200 gives 201 to 205, so records of
        // different rounds cannot be mistaken for each other. One record is filed in every list,
        // the waiting one included.
        file(s, s.terminates, makeSession(base + 1, 10));
        file(s, s.events, makeEvent(base + 2, "e"));
        file(s, s.errors, makeError(base + 3, "x"));
        file(s, s.ekv, makeEkv(base + 4, "k"));
        file(s, s.tmpContainer, makeEvent(base + 5, "waiting"));
    };
    // Counted up at each sealing, so each run gets an envelope name of its own; saveEnvelope
    // refuses a path that is taken.
    int64_t envelopeName = 1700000000000;
    const struct {
        const char* name;
        // Runs before the crash point is set.
        std::function<std::unique_ptr<TallyInternal>()> before;
        // The operation under the crash point.
        std::function<void(std::unique_ptr<TallyInternal>&)> step;
        // At least this many file steps.
        int steps;
    } cases[] = {
        {"session end",
         [&] {
             auto s = startedProcess();
             fill(*s, 100);
             return s;
         },
         [](auto& s) { s->saveAndCleanCache(); },
         4},
        {"session end before any session start",
         [&] {
             {
                 auto s = startedProcess();
                 fill(*s, 100);
                 s->saveAndCleanCache();
                 fill(*s, 200);
             }
             // This state has not read the cache file or the journal that the first process left.
             // Its session end writes a cache file of its own and must not lose the records of
             // either.
             auto s = std::make_unique<TallyInternal>();
             file(*s, s->tmpContainer, makeEvent(300, "early"));
             return s;
         },
         [](auto& s) { s->saveAndCleanCache(); },
         4},
        {"second session end without a start between",
         [&] {
             auto s = startedProcess();
             fill(*s, 100);
             s->saveAndCleanCache();
             // The cache file of the first session end is still there, so the second one must join
             // error:300 to its records and not replace them.
             file(*s, s->errors, makeError(300, "crash"));  // filed straight into its list
             return s;
         },
         [](auto& s) { s->saveAndCleanCache(); },
         4},
        {"session start of a new process",
         [&] {
             {
                 auto s = startedProcess();
                 fill(*s, 100);
                 s->saveAndCleanCache();
                 fill(*s, 200);
             }
             auto s = std::make_unique<TallyInternal>();
             file(*s, s->tmpContainer, makeEvent(300, "early"));
             return s;
         },
         [](auto& s) {
             // The whole session start is the operation here, so stops also fall between the
             // moving of the waiting records, the journaling of what was read and the removal of
             // the cache file.
             s->loadCacheFromTempContainer();
             s->loadCache();
         },
         3},
        {"session start in the same process",
         [&] {
             // Differs from the case above in that the journal was already taken by this process;
             // only the cache file of its own session end is to be read.
             auto s = startedProcess();
             fill(*s, 100);
             s->saveAndCleanCache();
             file(*s, s->tmpContainer, makeEvent(300, "background"));
             return s;
         },
         [](auto& s) {
             s->loadCacheFromTempContainer();
             s->loadCache();
         },
         3},
        {"sealing",
         [&] {
             auto s = startedProcess();
             fill(*s, 100);
             return s;
         },
         [&](auto& s) {
             const std::string path = TallyUtility::generateEnvelopeFileNameWithTS(std::to_string(envelopeName++));
             // The lists are dropped only once the envelope is in place. A stop between the two
             // leaves the records in the envelope and in the journal, and the next start has to
             // settle that so they are not counted twice.
             if (s->saveEnvelope(platform::dataFromString(sealedText(*s)), path)) s->removeCacheData();
         },
         7},
        {"sealing with an earlier process's records not taken yet",
         [&] {
             {
                 auto s = startedProcess();
                 fill(*s, 100);
             }
             auto s = std::make_unique<TallyInternal>();
             file(*s, s->tmpContainer, makeEvent(300, "early"));
             // Only event:300 is in the lists and so in the envelope. The five records of the
             // earlier process are still in the journal alone, and dropping the sealed list must
             // not drop them.
             s->loadCacheFromTempContainer();  // into the lists; the journal not taken yet
             return s;
         },
         [&](auto& s) {
             const std::string path = TallyUtility::generateEnvelopeFileNameWithTS(std::to_string(envelopeName++));
             if (s->saveEnvelope(platform::dataFromString(sealedText(*s)), path)) s->removeCacheData();
         },
         7},
    };
    for (const auto& c : cases) {
        bool finished = false;
        int k = 0;
        // Repeats the operation with one more file step allowed each time, until a run is not
        // stopped. The limit of 40 ends the loop if that does not happen, and the check on
        // finished below then fails.
        for (; !finished && k < 40; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", stopped after step " + std::to_string(k));
            std::filesystem::remove_all(TallyUtility::tallyDirectory());
            std::filesystem::create_directories(TallyUtility::tallyDirectory());
            std::filesystem::remove(cachePath());
            TLANJournal::stopAfterSteps(std::nullopt);
            // Runs without a crash point, so the scenario is complete before any step is counted.
            auto state = c.before();
            // What the operation starts with: on disk and in memory.
            std::multiset<std::string> expected = everyRecord(*state);
            {
                // Records of an earlier process not taken yet count too.
                TLANJournal probe;
                // Decodes the file's bytes directly. Opening a journal here could change the file
                // and so the state that the operation starts with.
                auto decoded = TLANJournal::decode(platform::readFile(probe.path()).value_or(Data()));
                auto cache = platform::readFile(cachePath());
                // A fixed copy of the tags in memory: journal entries that merely mirror a listed
                // record are not expected a second time, while records of an earlier process are
                // added.
                std::set<std::string> inMemory(expected.begin(), expected.end());
                for (auto& e : decoded.entries)
                    if (!inMemory.count(tag(e.record))) expected.insert(tag(e.record));
                // The cache file counts only while its SHA-256 is the digest in the journal's
                // header. Without that match its records are not added to the expected ones.
                if (cache && decoded.cacheDigest && *decoded.cacheDigest == platform::Digest::sha256(*cache)) {
                    auto v = platform::PropertyList::read(*cache);
                    for (const auto& [key, archive] : *v->asDictionary()->at("body").asDictionary()) {
                        auto root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(recordArchiveClasses(),
                                                                                         *archive.asData());
                        for (const auto& item : *root.array())
                            if (!inMemory.count(tag(item.as<TLANBaseEvent>())))
                                expected.insert(tag(item.as<TLANBaseEvent>()));
                    }
                }
            }
            TLANJournal::stopAfterSteps(k);
            c.step(state);
            // Asked before the crash point is cleared. False from stopped() means the operation
            // got through all its file steps within k.
            finished = !TLANJournal::stopped();
            // Destroyed while the crash point still holds, so that the destructor cannot carry out
            // file steps which a killed process would not have taken.
            state.reset();  // killed: what it held in memory is gone
            TLANJournal::stopAfterSteps(std::nullopt);
            auto next = startedProcess();
            EXPECT_EQ(everyRecord(*next), expected);
            // Dropped without a session end, so the third process depends on what the second one's
            // start left on disk.
            next.reset();
            // Taking them changed nothing: a further process finds the same.
            auto third = startedProcess();
            EXPECT_EQ(everyRecord(*third), expected);
        }
        EXPECT_TRUE(finished) << c.name;
        // Each operation is several steps: the stops fell between them.
        EXPECT_GE(k, c.steps) << c.name;
    }
}

}  // namespace

// The statistics event store: its file in Documents (the old name moved to
// the hidden one, journals removed with it, a corrupt file replaced), the
// launch reset, storing events (cap, length limit, unusable JSON), the batch
// statements (retry limit, transactions), sends against a loopback server,
// the user record and the configuration rows. The file is also read with a
// second SQLite connection and with Python's sqlite3.
#include "pigeon/stat/PGStatStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatTime.h"
#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/Dispatch.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/StatService.h"

namespace {

// Each case in a process of its own: the statistics store is one per process, and the database hooks some cases set stay with it.
TOVARAN_EACH_CASE_APART(PGStatStoreTest);
TOVARAN_EACH_CASE_APART(PGStatStoreSendTest);

namespace fs = std::filesystem;
using pigeon::PGStatConfig;
using pigeon::PGStatStore;
using pigeon::PGStatStoreEvents;

using Rows = std::vector<std::vector<std::string>>;

// Reads with a connection of its own (NULL as "NULL").
Rows readDatabase(const std::string& path, const std::string& sql) {
    // Every column comes back as text, whatever its type, so callers compare counts and numbers as
    // strings, such as {{"0"}} for a count of nothing. A failed open or prepare records a test
    // failure and gives no rows.
    Rows rows;
    sqlite3* db = nullptr;
    // Read-only mode does not create a missing file, so a wrong path fails here instead of leaving
    // an empty database where the store would later look.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a connection object even when opening fails, and it has to be
        // closed all the same.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                // The pointer holds only until the next step or the finalize, so the text is
                // copied into the row at once. A real text "NULL" would look the same as a null
                // column.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row.emplace_back(text ? text : "NULL");
            }
            rows.push_back(std::move(row));
        }
    }
    // The statement has to go before the connection, since sqlite3_close refuses to close while
    // one is open. After a failed prepare the pointer is still null, and finalizing null does
    // nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Writes a database of the store's schema holding one waiting event.
void writeDatabaseWithEvent(const std::string& path, const std::string& content) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The content is pasted into the SQL as it is, so it must not hold a single quote. The fixed
    // values 1, 0 and 5 are the status, send count and time that show up as "|1|0|5" in the
    // expected rows.
    const std::string sql =
        "create table events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, status INTEGER, "
        "send_count INTEGER, ts INTEGER); insert into events(content, status, send_count, ts) values('" +
        content + "', 1, 0, 5);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // bytes are in the file when the function returns. An existing file is replaced, not added to.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PGStatStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture, so TearDown() has to take it off before the
        // fixture goes. Lines can come from the store's queue while the test thread reads them,
        // hence the lock.
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    void TearDown() override {
        // Queued work must finish first: until then it may still log through the sink and read the
        // clock, both of which are taken away below.
        drain();
        platform::setLogSink(nullptr);
        // Drops the manual clock that some cases set.
        platform::Clock::setCurrent(nullptr);
        platform::UserDefaults::resetStandardUserDefaults();
    }

    std::shared_ptr<PGStatStore> store() { return PGStatStore::getInstance(); }
    std::shared_ptr<PGStatConfig> config() { return PGStatConfig::getInstance(); }
    std::string path() { return PGStatStore::databasePath(); }
    std::string documents() { return fs::path(path()).parent_path().string(); }

    // Waits until the store's queue has run what was queued so far.
    void drain() { PGStatStore::getInstance()->taskQueue()->sync([] {}); }

    void insertRow(const std::string& content, int64_t status, int64_t sendCount, int64_t ts) {
        // The values are bound, so content may hold quotes. The row goes in behind the back of the
        // store's own counter: storedEventCount() does not change, and a case that depends on it
        // calls launch() afterwards. getStoredEventsNum() needs no such step.
        ASSERT_EQ(store()->updateDatabase("insert into events(content, status, send_count, ts) values(?, ?, ?, ?)",
                                          {content, status, sendCount, ts}),
                  0);
    }
    // content|status|send_count|ts of every row, in id order.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // The second connection sees only what the store has committed, so a case that queued work
        // calls drain() before asking for the rows.
        for (const auto& r : readDatabase(path(), "select content, status, send_count, ts from events order by event_id"))
            out.push_back(r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3]);
        return out;
    }
    size_t logged(const std::string& line) {
        // Only whole lines are counted; a line that merely contains the text does not match.
        std::lock_guard lock(logMutex);
        return size_t(std::count(logLines.begin(), logLines.end(), line));
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(PGStatStoreTest, TheFileMovesFromTheOldNameAndAJournalGoesWithItsDatabase) {
    struct Case {
        const char* what;
        bool old, hidden;
        const char* expected;  // the content of the one row afterwards
    };
    const std::vector<Case> cases = {
        {"only the old file: moved to the hidden name", true, false, "old"},
        {"both: the hidden one is replaced by the old one", true, true, "old"},
        {"only the hidden file: kept", false, true, "hidden"},
    };
    const std::string oldPath = documents() + "/" + pigeon::kPGStatOldDatabaseFileName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts without the hidden file. The old one is already gone, because the
        // round before checked that initDB() moved it away.
        store()->deleteDB();
        if (c.old) writeDatabaseWithEvent(oldPath, "old");
        if (c.hidden) {
            writeDatabaseWithEvent(path(), "hidden");
            // A stale journal of the hidden file must not be applied to the old one.
            writeFile(path() + "-journal", std::string(4096, 'j'));
        }
        store()->initDB();
        EXPECT_FALSE(fs::exists(oldPath));
        EXPECT_FALSE(fs::exists(path() + "-journal"));
        // The content tells which file survived: when both exist, "old" shows that the hidden file
        // was replaced and not merged or kept.
        EXPECT_EQ(events(), std::vector<std::string>{std::string(c.expected) + "|1|0|5"});
        EXPECT_EQ(store()->getStoredEventsNum(), 1u);
    }
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey(pigeon::kPGStatDatabaseVersionKey), 1);

    // deleteDB removes the file and whatever journal lies beside it.
    store()->closeDB();
    // The database is closed first, so the stray files are planted beside a file that the store no
    // longer holds open.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) writeFile(path() + suffix, "x");
    store()->deleteDB();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(path() + suffix)) << suffix;
}

TEST_F(PGStatStoreTest, PythonReadsTheTablesAndRowsAsWritten) {
    insertRow("{\"a\":\"it's\"}", 1, 0, 100);
    // The user table is still empty, so this call makes the record. Its uid, version and time
    // depend on the device and the moment, which is why the expected text below is built from the
    // returned object.
    auto user = store()->loadUser();
    ASSERT_TRUE(user);
    auto cfg = std::make_shared<pigeon::PGStatDataConfig>();
    cfg->type = 2;
    cfg->content = "{\"k\":1}";
    cfg->md5 = "abc";
    cfg->version = 7;
    store()->storeConfig(cfg);
    // The configuration has to be in the file before the store closes it and Python opens it.
    drain();
    store()->closeDB();

    // The query leaves out sqlite_sequence, which SQLite adds by itself for the AUTOINCREMENT
    // column. Ordering by rowid lists the tables in the order they were made: events, user,
    // config.
    const auto result = testsupport::runPython(R"(
import sqlite3
db = sqlite3.connect(sys.argv[1])
for (sql,) in db.execute("select sql from sqlite_master where type='table' and name != 'sqlite_sequence' order by rowid"):
    print(sql)
for table in ("events", "user", "config"):
    for row in db.execute("select * from " + table):
        print(table, repr(row))
)",
                                               {path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // SQLite keeps the statement that made a table, with its opening words in capitals. The
    // event's content holds both kinds of quote, so Python's repr puts it in single quotes and
    // escapes the inner one; the configuration's content has only double quotes and needs no
    // escape.
    const std::string expected =
        "CREATE TABLE events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, status INTEGER, "
        "send_count INTEGER, ts INTEGER)\n"
        "CREATE TABLE user(uid TEXT, user_type INTEGER, app_ver TEXT, ts INTEGER, PRIMARY KEY(uid))\n"
        "CREATE TABLE config(type INTEGER, content TEXT, md5sum TEXT, version INTEGER, PRIMARY KEY(type))\n"
        "events (1, '{\"a\":\"it\\'s\"}', 1, 0, 100)\n"
        "user ('" + *user->uid + "', 0, '" + *user->appVer + "', " + std::to_string(user->tagTime) + ")\n"
        "config (2, '{\"k\":1}', 'abc', 7)\n";
    EXPECT_EQ(result.out, expected);
}

TEST_F(PGStatStoreTest, LaunchPutsInFlightEventsBackAndCounts) {
    // Status 1 is waiting and 2 is in flight, so three of the five rows were left over from sends
    // that never ended.
    for (int64_t status : {1, 2, 2, 1, 2}) insertRow("e", status, 0, 10);
    EXPECT_EQ(store()->storedEventCount(), 0u);
    store()->launch();
    drain();
    // The counter goes from 0 to 5: launch() takes it from the table, after the in-flight rows are
    // waiting again. Their send count stays 0, so an interrupted send is not held against them.
    EXPECT_EQ(store()->storedEventCount(), 5u);
    EXPECT_EQ(events(), std::vector<std::string>(5, "e|1|0|10"));
}

TEST_F(PGStatStoreTest, UnreadableDatabaseIsReplacedByAFreshOne) {
    struct Case {
        const char* what;
        std::function<int(PGStatStore&)> reopen;
        int expectedResult;
    };
    // SQLite reads the file only when a statement needs it, so junk can go unnoticed at opening.
    // In the first case the statement that meets it still reports SQLITE_NOTADB to its caller,
    // though the file is replaced; in the second initDB() runs into it by itself.
    const std::vector<Case> cases = {
        {"a statement finds it", [](PGStatStore& s) { return s.updateDatabase("select count(*) from events"); },
         SQLITE_NOTADB},
        {"opening finds it", [](PGStatStore& s) { s.initDB(); return 0; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        insertRow("e", 1, 0, 1);
        store()->closeDB();
        // The junk lacks the header that a SQLite file starts with. The store is closed before, so
        // it has to open the file again and cannot go on with pages it already read.
        writeFile(path(), std::string(8192, '\x5a'));
        config()->debugEnable = true;
        EXPECT_EQ(c.reopen(*store()), c.expectedResult);
        config()->debugEnable = false;
        // A fresh, empty database with its tables.
        EXPECT_EQ(readDatabase(path(), "select count(*) from events"), Rows{{"0"}});
        // The new file must also be usable: the row goes in, and the "e" row from before the
        // damage is gone.
        insertRow("after", 1, 0, 2);
        EXPECT_EQ(events(), std::vector<std::string>{"after|1|0|2"});
        EXPECT_EQ(store()->updateDatabase("delete from events"), 0);
    }
    // The failing statement is logged with debugging on, and only the first case runs this one, so
    // the line appears once over both rounds.
    EXPECT_EQ(logged("Failed to execute sql:select count(*) from events for reason:file is not a database"), 1u);
}

TEST_F(PGStatStoreTest, FailedSendCountsUntilTheRetryLimit) {
    // With a limit of 3, a row that has failed twice reaches 3 with this failure and is deleted,
    // while one that has failed once goes to 2 and stays.
    config()->maxSendRetryCount = 3;
    insertRow("at-limit", 2, 2, 1);   // third failure: deleted
    insertRow("below", 2, 1, 2);      // back to waiting, count 2
    insertRow("fresh", 2, 0, 3);      // back to waiting, count 1
    PGStatStoreEvents batch;
    // The ids are 1 to 3 because the table is new. 3 - id gives send counts of 2, 1 and 0, the
    // same as in the rows inserted above.
    for (uint32_t id : {1u, 2u, 3u}) {
        auto e = std::make_shared<pigeon::PGStatStoreEvent>();
        e->eventId = id;
        e->status = 2;
        e->sendCount = 3 - id;
        batch.push_back(e);
    }
    store()->updateSendFailedEvents(batch);
    drain();
    EXPECT_EQ(events(), (std::vector<std::string>{"below|1|2|2", "fresh|1|1|3"}));
    // launch() was not called and insertRow() leaves the counter alone, so the 2 comes from
    // updateSendFailedEvents() itself.
    EXPECT_EQ(store()->storedEventCount(), 2u);
}

TEST_F(PGStatStoreTest, BatchStatementsUseATransactionOnlyForMoreThanOneEvent) {
    for (int i = 0; i < 3; ++i) insertRow("e", 1, 0, i);
    std::vector<std::string> statements;
    {
        // The trace runs on the queue's thread while the test waits in drain().
        sqlite3_trace_v2(
            store()->getDB(), SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) {
                // The text is the statement as prepared, with its question marks and without the
                // bound values, so both deletes of a batch look alike. The trace stays on the
                // connection and points at the local vector, so it is taken off further down.
                static_cast<std::vector<std::string>*>(context)->push_back(
                    sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
                return 0;
            },
            &statements);
    }
    PGStatStoreEvents all;
    store()->loadCachedEvents(all);
    ASSERT_EQ(all.size(), 3u);

    // A single statement is atomic by itself and needs no transaction around it. This call also
    // shows that a null completion is accepted.
    store()->deleteEvents({all[0]}, nullptr);
    drain();
    EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN TRANSACTION"), 0);
    EXPECT_EQ(std::count(statements.begin(), statements.end(), "delete from events where event_id = ?"), 1);

    statements.clear();
    bool called = false;
    store()->deleteEvents({all[1], all[2]}, [&] { called = true; });
    drain();
    sqlite3_trace_v2(store()->getDB(), 0, nullptr, nullptr);
    EXPECT_TRUE(called);
    // Two events give BEGIN, delete, delete, END at positions 0 to 3. Whatever the store runs
    // after that is not checked, hence "at least four".
    ASSERT_GE(statements.size(), 4u);
    EXPECT_EQ(statements[0], "BEGIN TRANSACTION");
    EXPECT_EQ(statements[3], "END TRANSACTION");
    EXPECT_TRUE(events().empty());

    // The status update stays an operation of its own.
    insertRow("s", 1, 0, 9);
    PGStatStoreEvents one;
    store()->loadCachedEvents(one);
    // Marks the loaded row as in flight: its status goes from 1 to 2, while its send count and
    // time stay as they were.
    store()->updateEvents(one, pigeon::kPGStatEventInFlight);
    drain();
    EXPECT_EQ(events(), std::vector<std::string>{"s|2|0|9"});
}

TEST_F(PGStatStoreTest, BoundValuesRoundTripAndNullColumnsReadAsEmpty) {
    // Pasted into a statement, this text would end the string early and run the drop. It comes
    // back unchanged only if it is bound as a value.
    const std::string quoted = "it's \"quoted\"; drop table events; --'";
    const std::string longText = std::string(3000, 'x') + "'";  // far past any statement buffer
    insertRow(quoted, 1, 0, 1);
    insertRow(longText, 1, 0, 2);
    // ts and send_count are left out of the column list, so they are null as well as the content.
    ASSERT_EQ(store()->updateDatabase("insert into events(content, status) values(NULL, 1)"), 0);
    PGStatStoreEvents loaded;
    store()->loadCachedEvents(loaded);
    ASSERT_EQ(loaded.size(), 3u);
    // NULL ts sorts first; NULL content and send_count read as "" and 0.
    EXPECT_EQ(loaded[0]->content, "");
    EXPECT_EQ(loaded[0]->ts, 0u);
    EXPECT_EQ(loaded[0]->sendCount, 0u);
    EXPECT_EQ(loaded[1]->content, quoted);
    EXPECT_EQ(loaded[2]->content, longText);

    auto user = store()->loadUser();
    ASSERT_TRUE(user);
    // Gives the row in the table the same uid as the record stored next, so storeUser() meets a
    // row that is already its own.
    ASSERT_EQ(store()->updateDatabase("update user set uid=?", {quoted}), 0);
    user->uid = quoted;
    user->appVer = longText;
    user->userType = 3;
    user->tagTime = 42;
    store()->storeUser(user);
    drain();
    auto reloaded = store()->loadUser();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->uid, quoted);
    EXPECT_EQ(reloaded->appVer, longText);
    EXPECT_EQ(reloaded->userType, 3);
    EXPECT_EQ(reloaded->tagTime, 42u);
    EXPECT_EQ(store()->getPGStatSlotUDID(), quoted);
}

TEST_F(PGStatStoreTest, ConfigurationRowsRoundTripOnePerType) {
    // This lambda hides the fixture's config() for the rest of the case.
    auto config = [](uint32_t type, std::string content, std::string md5, uint32_t version) {
        auto c = std::make_shared<pigeon::PGStatDataConfig>();
        c->type = type;
        c->content = std::move(content);
        c->md5 = std::move(md5);
        c->version = version;
        return c;
    };
    store()->storeConfig(config(1, "{\"s\":1}", "m1", 1));
    store()->storeConfig(config(2, "{\"a\":\"it's\"}", "m2", 4));
    store()->storeConfig(config(1, "{\"s\":2}", "m3", 2));  // replaces type 1
    drain();
    std::vector<std::string> rows;
    // The rows are used right after the call without a drain(), so the callback has to run before
    // loadConfig() returns. No order is promised for the types, which is why the rows are sorted
    // before they are compared.
    store()->loadConfig([&](std::shared_ptr<pigeon::PGStatDataConfig> c) {
        rows.push_back(std::to_string(c->type) + "|" + c->content.value_or("?") + "|" + c->md5.value_or("?") + "|" +
                       std::to_string(c->version));
    });
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1|{\"s\":2}|m3|2", "2|{\"a\":\"it's\"}|m2|4"}));
}

TEST_F(PGStatStoreTest, UserRecordIsMadeOnceAndLoadsFromTheQueueItself) {
    // With the clock standing still, the time in the record can be compared exactly, with no
    // tolerance for a passing second.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1'700'000'000));
    platform::Clock::setCurrent(clock);
    const auto env = pigeon::PGStatHelper::getInstance()->getEnv();

    auto user = store()->loadUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, env->deviceid);
    EXPECT_EQ(user->appVer, env->app_version);
    EXPECT_EQ(user->userType, 0);
    EXPECT_EQ(user->tagTime, uint32_t(pigeon::pgstatNowSeconds()));

    // Three days later a newly made record would carry another time. loadUser() gives back the
    // stored one as it is; moving the type and time on is left to the helper's getUser(), as the
    // next case shows.
    clock->advance(86400 * 3);
    std::shared_ptr<pigeon::PGStatUser> again;
    store()->taskQueue()->sync([&] { again = store()->loadUser(); });  // no wait on itself
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tagTime, user->tagTime);  // loaded, not made anew
    EXPECT_EQ(readDatabase(path(), "select count(*) from user"), Rows{{"1"}});
    EXPECT_EQ(store()->getPGStatSlotUDID(), env->deviceid);
}

TEST_F(PGStatStoreTest, UserTypeFollowsLocalDaysAndAppVersions) {
    // 2023-11-14 15:30 GMT: 23:30 on the device, eight hours ahead.
    constexpr int64_t kStart = 1'699'975'800;
    // The offset makes local midnight fall at 16:00 GMT, so the local day and the GMT day change
    // at different moments and the steps can tell which one is used.
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.timeZoneSecondsFromGMT = 8 * 3600; });
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(double(kStart)));
    platform::Clock::setCurrent(clock);
    auto helper = pigeon::PGStatHelper::getInstance();
    const auto env = helper->getEnv();
    // A record from an older version of the app, made a minute ago.
    ASSERT_EQ(store()->updateDatabase("insert into user values(?, ?, ?, ?)",
                                      {env->deviceid, int64_t(0), std::string("0.9"), int64_t(kStart - 60)}),
              0);

    struct Step {
        const char* what;
        double advance;
        int32_t type;
        int64_t tagTime;
    };
    // The advances add up, from 23:30 local time: 15 minutes lead to 23:45, still the same day,
    // and 20 more to 00:05 the next day, while it is 16:05 GMT on the same GMT day. So the time
    // becomes kStart + 35 * 60 and type 1 takes the place of 2. The last hour ends at 01:05 and
    // changes nothing.
    const std::vector<Step> steps = {
        {"another app version: bit 2", 0, 2, kStart},
        {"later the same local day: unchanged", 15 * 60, 2, kStart},
        {"past local midnight (not GMT's): type 1", 20 * 60, 1, kStart + 35 * 60},
        {"the same day again: unchanged", 3600, 1, kStart + 35 * 60},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        clock->advance(step.advance);
        // Unlike loadUser(), this brings the record up to date. The object returned is checked at
        // once, and the table after the drain.
        auto user = helper->getUser();
        ASSERT_TRUE(user);
        EXPECT_EQ(user->userType, step.type);
        EXPECT_EQ(user->appVer, env->app_version);
        EXPECT_EQ(user->tagTime, uint32_t(step.tagTime));
        drain();
        EXPECT_EQ(readDatabase(path(), "select uid, user_type, app_ver, ts from user"),
                  (Rows{{env->deviceid, std::to_string(step.type), env->app_version, std::to_string(step.tagTime)}}));
    }
}

// --- Storing events (needs the events' JSON text) ---------------------------

std::shared_ptr<pigeon::PGStatCustomEvent> customEvent(uint32_t ts, const std::string& id = "ev") {
    auto event = std::make_shared<pigeon::PGStatCustomEvent>();
    event->ts = ts;
    event->eventID = id;
    return event;
}

TEST_F(PGStatStoreTest, StoreEventKeepsOrDropsByLengthAndAlwaysCallsTheCompletion) {
    auto probe = customEvent(1);
    // Events made by customEvent() with the same arguments give a text of the same length, so this
    // one probe supplies the exact limits for the cases and the number in the log line below.
    const std::string json = probe->toJsonString(false);
    ASSERT_FALSE(json.empty());
    auto errorEvent = std::make_shared<pigeon::PGStatErrorEvent>();
    errorEvent->ts = 1;
    const size_t errorLength = errorEvent->toJsonString(false).size();

    auto unusable = customEvent(1);
    // Raw bytes have no form in JSON, so the event is there but its text comes out empty.
    unusable->kvs = platform::Value::Dictionary{{"bytes", platform::Value(platform::Data{1, 2})}};

    struct Case {
        const char* what;
        std::shared_ptr<pigeon::PGStatEvent> event;
        uint32_t limit;
        bool stored;
    };
    // The limit is inclusive: a text of exactly json.size() is kept, and with a limit one lower it
    // is dropped. An error event is stored even when it is too long.
    const std::vector<Case> cases = {
        {"length at the limit", customEvent(1), uint32_t(json.size()), true},
        {"one past the limit", customEvent(1), uint32_t(json.size() - 1), false},
        {"an error event past the limit", errorEvent, uint32_t(errorLength - 1), true},
        {"no event", nullptr, 4096, false},
        {"JSON text empty: bytes are no JSON", unusable, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config()->maxReportEventLength = c.limit;
        const uint32_t before = store()->getStoredEventsNum();
        // Atomic because the completion may run on the queue's thread. The count shows that it
        // comes exactly once, also for an event that is dropped.
        std::atomic<int> completions{0};
        store()->storeEvent(c.event, [&] { ++completions; });
        drain();
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(store()->getStoredEventsNum(), before + (c.stored ? 1 : 0));
        EXPECT_EQ(store()->storedEventCount(), store()->getStoredEventsNum());
    }

    EXPECT_GE(logged("error json format"), 1u);  // always, debugging off
    // One event was dropped for its length in the loop above, but with debugging off that left no
    // line.
    EXPECT_EQ(logged("[ERROR]Too large event content length to report:" + std::to_string(json.size())), 0u);
    config()->debugEnable = true;
    config()->maxReportEventLength = 1;
    store()->storeEvent(customEvent(1), [] {});
    drain();
    config()->debugEnable = false;
    EXPECT_EQ(logged("[ERROR]Too large event content length to report:" + std::to_string(json.size())), 1u);

    // Without a database the completion still comes.
    store()->deleteDB();
    fs::create_directories(path());  // a folder where the file should be: it cannot open
    bool called = false;
    store()->storeEvent(customEvent(2), [&] { called = true; });
    drain();
    EXPECT_TRUE(called);
    fs::remove(path());
}

TEST_F(PGStatStoreTest, AtTheCapTheOldestWaitingEventGoes) {
    config()->maxStoreEventCount = 4;
    insertRow("tie-first", 1, 0, 100);
    insertRow("tie-second", 1, 0, 100);
    insertRow("later", 1, 0, 200);
    insertRow("latest", 1, 0, 300);
    // Sets the counter to 4, the cap. It has to run before the in-flight row goes in: launch()
    // would put that row back to waiting and count it.
    store()->launch();
    drain();
    ASSERT_EQ(store()->storedEventCount(), 4u);
    // Older still, but in flight: not a candidate.
    insertRow("in-flight", 2, 0, 50);

    config()->debugEnable = true;
    store()->storeEvent(customEvent(400, "new"), [] {});
    drain();
    config()->debugEnable = false;
    EXPECT_EQ(logged("Too many events stored in db, erase oldest event"), 1u);
    const auto rows = readDatabase(path(), "select content, status from events order by event_id");
    // Only "tie-first" went: at equal times the row with the lower id counts as older. What is
    // left is tie-second, later, latest, in-flight and the new one.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"tie-second", "1"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"in-flight", "2"}));
    EXPECT_EQ(store()->storedEventCount(), 4u);
    // The table holds five rows but both counts say 4, since a row in flight is not counted as
    // stored.
    EXPECT_EQ(store()->getStoredEventsNum(), 4u);
}

// --- Sends through the dispatcher to a loopback server ------------------------

class PGStatStoreSendTest : public PGStatStoreTest {
protected:
    void SetUp() override {
        PGStatStoreTest::SetUp();
        server.route("POST", pigeon::kPGStatReportPath,
                     [this](const testsupport::TestServer::Request&) {
                         return testsupport::TestServer::Response{.status = answer.load()};
                     });
        server.start();
        config()->statReportURL = server.url(pigeon::kPGStatReportPath);
        // The expected numbers of requests and sent rows in the cases below follow from this batch
        // size of three.
        config()->maxLoadEventCount = 3;
    }
    void TearDown() override {
        // A send still under way needs the server and the queues, so the cycle runs out first,
        // then the base fixture takes down the log and the clock, and the server stops last.
        settle();
        PGStatStoreTest::TearDown();
        server.stop();
    }

    // Lets the send cycle (store queue, dispatcher queue, store queue ...)
    // run out: each round waits for what both queues hold.
    void settle() {
        // One round covers a pass through the store's queue and one through the dispatcher's. Six
        // are enough for the three batches of the longest case here; a case with many more batches
        // would need more rounds.
        for (int round = 0; round < 6; ++round) {
            drain();
            pigeon::PGStatDispatcher::getInstance()->taskQueue()->sync([] {});
        }
    }
    // Rows {"n":0} ... {"n":count-1}, oldest first, counted as waiting.
    void fill(int count) {
        // Ids go on rising after the delete because the column is AUTOINCREMENT, so cases identify
        // rows by their content and time. The rising times make the sending order definite, and
        // launch() brings the counter in line with the new rows.
        ASSERT_EQ(store()->updateDatabase("delete from events"), 0);
        for (int i = 0; i < count; ++i) insertRow("{\"n\":" + std::to_string(i) + "}", 1, 0, 1000 + i);
        store()->launch();
        drain();
    }
    // The events the server received, deciphered, in order.
    std::vector<std::string> received() {
        std::vector<std::string> texts;
        for (const auto& request : server.requests()) {
            platform::Data body(request.body.begin(), request.body.end());
            // Works in place, hence the copy of the body. RC4 is its own inverse, so the same call
            // that enciphers a text also deciphers it.
            pigeon::PGStatHelper::ChiperRC4(body);
            std::string text(body.begin(), body.end());
            if (text.size() < 2) continue;
            // Cuts off the brackets of the array. An empty array would give one empty text, which
            // then shows up as a difference in the comparison.
            text = text.substr(1, text.size() - 2);
            for (size_t start = 0; start <= text.size();) {
                // Splits after each "},", which is right only for flat objects without that pair
                // inside. For {"n":0},{"n":1} the pair is found at 6, so end is 7 and the first
                // text is 7 characters long; start moves to 8. Nothing more is found, so the
                // second text runs to 15, and start becomes 16 and ends the loop.
                size_t end = text.find("},", start);
                end = end == std::string::npos ? text.size() : end + 1;
                texts.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return texts;
    }
    // The upper bound is not included: numbered(0, 3) gives n 0, 1 and 2.
    static std::vector<std::string> numbered(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back("{\"n\":" + std::to_string(i) + "}");
        return out;
    }

    testsupport::TestServer server;
    // Read by the server's handler at each request and changed by the test between sends, so it is
    // atomic.
    std::atomic<int> answer{200};
};

TEST_F(PGStatStoreSendTest, SendsBatchesByCount) {
    struct Case {
        const char* what;
        int32_t count;
        int status;
        size_t requests;
        int sent;                            // the oldest `sent` rows went and are gone
        std::vector<std::string> remaining;  // content|status|send_count|ts
    };
    auto waiting = [](int from, int to, int sendCount) {
        std::vector<std::string> rows;
        for (int i = from; i < to; ++i)
            rows.push_back("{\"n\":" + std::to_string(i) + "}|1|" + std::to_string(sendCount) + "|" +
                           std::to_string(1000 + i));
        return rows;
    };
    // Seven rows in batches of three: -1 sends 3, 3 and 1. With 5, the first batch brings 3, which
    // is fewer than 5, so a second follows and makes 6, leaving one row. In the failed case the
    // server does receive three rows, so sent is 3, but they stay in the table with a send count
    // of 1.
    const std::vector<Case> cases = {
        {"-1: batch after batch until nothing waits", -1, 200, 3, 7, {}},
        {"0: one batch", 0, 200, 1, 3, waiting(3, 7, 0)},
        {"5: on while fewer than 5 went, and while 5 wait", 5, 200, 2, 6, waiting(6, 7, 0)},
        {"a failed send: counted, back to waiting, nothing follows", -1, 500, 1, 3, [&] {
             auto rows = waiting(3, 7, 0);
             auto failed = waiting(0, 3, 1);
             failed.insert(failed.end(), rows.begin(), rows.end());
             return failed;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fill(7);
        server.clearLog();
        answer = c.status;
        store()->sendCachedEvents(c.count);
        // Waits only until the expected number of requests has come. settle() then gives a surplus
        // request time to arrive, so that the exact comparison can catch it.
        ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount() >= c.requests; }));
        settle();
        EXPECT_EQ(server.requestCount(), c.requests);
        EXPECT_EQ(received(), numbered(0, c.sent));
        EXPECT_EQ(events(), c.remaining);
        EXPECT_EQ(store()->storedEventCount(), c.remaining.size());
    }
}

TEST_F(PGStatStoreSendTest, TwoSendsBackToBackNeverSendARowTwice) {
    fill(6);
    store()->sendCachedEvents(0);
    // Queued while the first send may still be under way. The rows of the first batch are in
    // flight by then, so this load has to pass over them and take the next three; six rows make
    // exactly two batches.
    store()->sendCachedEvents(0);
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount() >= 2; }));
    settle();
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(received(), numbered(0, 6));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(store()->storedEventCount(), 0u);
}

TEST_F(PGStatStoreSendTest, NothingIsSentWhileStatisticsAreOff) {
    fill(2);
    config()->statEnable = false;
    store()->sendCachedEvents(-1);
    // Lets a send that should not happen run its course, so that the count of zero means
    // something.
    settle();
    config()->statEnable = true;
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(events().size(), 2u);
}

// An earlier version stored events whose JSON text was empty. Within a batch
// such a row spoils it ("[{...},,{...}]"): the service refuses the whole
// batch and, after the retries, its good neighbours are lost with it. Such a
// row is deleted when a batch is loaded, never sent; a load of nothing else
// is followed by another.
TEST_F(PGStatStoreSendTest, RowsWithoutJsonTextAreDeletedNeverSent) {
    // Takes the place of the fixture's server for this case, because it decodes the reports and
    // refuses a malformed batch instead of answering with a fixed status.
    devserver::DevServer devServer;
    ASSERT_TRUE(devServer.start()) << devServer.error();
    config()->statReportURL = devServer.url(devserver::kStatReportPath);
    {
        // The file as the earlier version left it, before the store opens it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        const char* sql =
            "create table events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, status INTEGER, "
            "send_count INTEGER, ts INTEGER);"
            "insert into events(content, status, send_count, ts) values"
            "('{\"n\":0}', 1, 0, 10), ('', 1, 0, 11), ('{\"n\":1}', 1, 0, 12),"
            "(NULL, 1, 0, 13), ('', 1, 0, 14), ('', 1, 0, 15), ('{\"n\":2}', 1, 0, 16);";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    store()->launch();
    drain();
    // All seven rows are counted at launch, also the four without text. The count of 0 at the end
    // therefore shows that deleting such a row lowers the counter too.
    ASSERT_EQ(store()->storedEventCount(), 7u);

    store()->sendCachedEvents(-1);
    auto& stats = devServer.statService();
    // Two batches, or the first refused.
    ASSERT_TRUE(testsupport::runUntil([&] {
        const auto reports = stats.reports();
        return reports.size() >= 2 || (!reports.empty() && !reports[0].decoded());
    }));
    // The development server goes at the end of this case, before TearDown() runs, so the send
    // cycle has to run out here.
    settle();
    std::vector<std::vector<std::string>> batches;
    for (const auto& report : stats.reports()) {
        EXPECT_TRUE(report.decoded()) << report.error;
        batches.push_back(report.events);
    }
    // Three rows a load: n0, n1 (an empty row between them); then three
    // without text, followed by a load of n2.
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"{\"n\":0}", "{\"n\":1}"}, {"{\"n\":2}"}}));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(store()->storedEventCount(), 0u);
    // One line for each row deleted: one from the first load and three from the second.
    EXPECT_EQ(logged("error json format"), 4u);
}

}  // namespace

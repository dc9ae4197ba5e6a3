/*
 * Keeps statistics events in a SQLite file until they reach the dispatcher, alongside one user
 * record and the configuration rows. An event is inserted as waiting, marked in flight when a
 * batch takes it, then deleted on arrival, or put back to waiting or dropped after a failed send.
 * Queued closures do the writing and the send cycle, while the recursive store lock also covers
 * callers that read directly. The waiting count is cached in an atomic that starts at 0, so launch
 * belongs before the first send: it recovers rows left in flight and counts what waits.
 */
#include "pigeon/stat/PGStatStore.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "pigeon/internal/PGStatDatabase.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatTime.h"
#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/Dispatch.h"

namespace pigeon {

namespace {

// How long a statement waits for another connection's lock on the file.
constexpr int kBusyTimeoutMilliseconds = 5000;

using StoreLock = std::lock_guard<std::recursive_mutex>;

// These run each time the store initializes its tables, so an existing table is left as it is: a
// column added here would not reach a database already on the device. The loaders index columns by
// position and the user insert names none, so the column order matters too.
constexpr const char* kCreateStatements[] = {
    ("create table if not exists events(event_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, content TEXT, status "
     "INTEGER, send_count INTEGER, ts INTEGER)"),
    "create table if not exists user(uid TEXT, user_type INTEGER, app_ver TEXT, ts INTEGER, PRIMARY KEY(uid))",
    "create table if not exists config(type INTEGER, content TEXT, md5sum TEXT, version INTEGER, PRIMARY KEY(type))",
};
// The names are only labels: insertEvent binds by position, 1 to 4 in this order. event_id is left
// out so that SQLite assigns it.
constexpr const char* kInsertEventSQL =
    "insert into events(content, status, send_count,ts) values(@CONTENT, @STATUS, @SENDCOUNT, @TS)";
// type is the primary key, so storing a type a second time replaces its row instead of adding one.
constexpr const char* kReplaceConfigSQL =
    "replace into config(type, content, md5sum, version) values(@TYPE, @CONTENT, @MD5, @VER)";
// What lies beside a database file while it is open or after a crash.
constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

void debugLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The attribute on the declaration above lets the compiler check the arguments against the format.
void debugLogFormat(const char* format, ...) {
    if (!PGStatConfig::getInstance()->debugEnable) return;
    va_list args;
    va_start(args, format);
    platform::logFormatV(format, args);
    va_end(args);
}

// SQLITE_CORRUPT, and SQLITE_NOTADB for a file that is not a database at all
// (garbage over the file): both leave the store useless until it is replaced.
bool isCorruptResult(int result) {
    // The low byte of an extended result code is its primary code: 267 (0x10B) gives 11,
    // SQLITE_CORRUPT. The -1 that stands for a missing connection gives 255 and so is not taken
    // for corruption.
    return (result & 0xff) == SQLITE_CORRUPT || (result & 0xff) == SQLITE_NOTADB;
}

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Text without leading digits gives 0, which is how a NULL column, read as empty text, becomes the
// number 0.
int64_t integerOf(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A missing text is bound as NULL, which keeps it distinct from an empty one in the table.
PGStatSQLValue valueOf(const std::optional<std::string>& text) {
    if (text) return *text;
    return nullptr;
}

// The index counts from 1, as SQLite's parameters do. SQLITE_TRANSIENT makes SQLite copy the text
// during the call, so the value need not outlive the binding.
int bindValue(sqlite3_stmt* statement, int index, const PGStatSQLValue& value) {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                return sqlite3_bind_null(statement, index);
            else if constexpr (std::is_same_v<T, int64_t>)
                return sqlite3_bind_int64(statement, index, v);
            else
                return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        },
        value);
}

// Runs one statement with the values bound to its parameters in order, under
// the store lock; each result row goes to *rows when given (see below).
// 0 on success, SQLite's result code on failure (logged), -1 without a
// connection.
//
// Rows: a row whose first column is NULL is skipped; a NULL in a later column
// reads as the empty text (0 as a number), so a row always has every column.
int runStatement(sqlite3* db, const std::string& sql, const std::vector<PGStatSQLValue>& values, Rows* rows) {
    // Several callers pass getDB() straight in, so a failed open arrives here as a null
    // connection.
    if (!db) return -1;
    StoreLock lock(pgstatStoreLock());
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in the text is compiled. Text without a statement succeeds but
    // leaves the pointer null, hence the checks on it in both loops below.
    int result = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &statement, nullptr);
    // A failed binding ends this loop and also keeps the step loop from starting, so a statement
    // never runs with part of its values. Parameters beyond the given values stay NULL.
    for (size_t i = 0; result == SQLITE_OK && statement && i < values.size(); ++i)
        result = bindValue(statement, int(i + 1), values[i]);
    // SQLITE_DONE leaves result at SQLITE_OK, so success is 0 to the callers. Any other code that
    // is not a row, such as a busy file after the timeout, becomes the result, and rows gathered
    // before it stay in *rows.
    while (result == SQLITE_OK && statement) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) {
            result = step;
            break;
        }
        // Without a place for the rows the statement is still stepped to its end, so that its work
        // completes.
        if (!rows) continue;
        const int columns = sqlite3_column_count(statement);
        if (columns < 1 || sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
        Row row;
        row.reserve(size_t(columns));
        for (int c = 0; c < columns; ++c) {
            // The text is fetched before its byte count because the fetch may convert the column,
            // for instance an integer to decimal digits, and the count must describe the converted
            // text.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            row.emplace_back(text ? std::string(text, size_t(sqlite3_column_bytes(statement, c))) : std::string());
        }
        rows->push_back(std::move(row));
    }
    // The message is read before the finalize, which can change the connection's error state. The
    // logged SQL shows placeholders, not the bound values.
    if (result != SQLITE_OK) debugLogFormat("Failed to execute sql:%s for reason:%s", sql.c_str(), sqlite3_errmsg(db));
    // Needed on the failure paths as well; finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    return result;
}

// An empty result means there is no folder, and the callers then treat the database as
// unavailable.
std::string documentsDirectory() {
    const auto folders = platform::searchPathForDirectoriesInDomains(platform::SearchPathDirectory::Document,
                                                                     platform::UserDomainMask, true);
    return folders.empty() ? std::string() : folders.front();
}

}  // namespace

// Recursive because a statement that finds the database corrupt replaces it
// (close, delete, open, create) while the lock is held.
std::recursive_mutex& pgstatStoreLock() {
    // Allocated and never freed, so threads still running while the process exits can take the
    // lock after static objects are destroyed.
    static auto& lock = *new std::recursive_mutex;
    return lock;
}

// Returns a bare connection: creating the tables is left to the caller. deleteCurrent is called
// with the store lock held and must remove the file at the hidden path, so that the old file can
// be moved there.
sqlite3* pgstatOpenDatabase(const std::function<void()>& deleteCurrent) {
    StoreLock lock(pgstatStoreLock());
    const std::string documents = documentsDirectory();
    if (documents.empty()) {
        debugLogFormat("open sqlite db failed.");
        return nullptr;
    }
    const std::string oldPath = documents + "/" + kPGStatOldDatabaseFileName;
    const std::string path = documents + "/" + kPGStatDatabaseFileName;
    auto& files = platform::FileManager::defaultManager();
    // After a successful move the old name is gone, so later opens skip this block. Companions
    // must be renamed with the database because SQLite finds them by its name plus the suffix. A
    // failed move is logged, and the open below goes on with whatever is at the new path.
    if (files.fileExistsAtPath(oldPath)) {
        // The old file wins over a hidden one (which goes with its journal).
        if (files.fileExistsAtPath(path) && deleteCurrent) deleteCurrent();
        platform::Error error;
        if (!files.moveItemAtPath(oldPath, path, &error))
            debugLogFormat("Unable to move file: %s", error.description().c_str());
        // A journal left beside the old file belongs to it: it moves along,
        // so SQLite can still roll back what it guards.
        for (const char* suffix : kCompanionSuffixes)
            if (files.fileExistsAtPath(oldPath + suffix)) files.moveItemAtPath(oldPath + suffix, path + suffix);
    }
    sqlite3* db = nullptr;
    // Opening does not yet read the file's contents, so a damaged file usually passes here and
    // shows up at the first statement, which is why initDBReplacingCorrupt checks each result.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        debugLogFormat("open sqlite db failed.");
        // SQLite can hand back a connection even when the open fails, and it has to be closed as
        // well.
        sqlite3_close(db);
        return nullptr;
    }
    // Another connection to the file (a reader of another process) holds its
    // lock only briefly: wait for it rather than fail the statement.
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    return db;
}

std::shared_ptr<PGStatStore> PGStatStore::getInstance() {
    // The constructor runs inside this static initialization, so nothing it calls may come back to
    // getInstance.
    static const auto& instance = *new std::shared_ptr<PGStatStore>(std::make_shared<PGStatStore>());
    return instance;
}

// The file is opened and the tables are created on the thread that first asks for the store, not
// on the queue.
PGStatStore::PGStatStore() : taskQueue_(platform::DispatchQueue::create("StatStore")) { initDB(); }

PGStatStore::~PGStatStore() { closeDB(); }

std::string PGStatStore::databasePath() {
    const std::string documents = documentsDirectory();
    return documents.empty() ? std::string() : documents + "/" + kPGStatDatabaseFileName;
}

// --- Connection ------------------------------------------------------------

sqlite3* PGStatStore::getDB() {
    StoreLock lock(pgstatStoreLock());
    // Runs with db_ still null, so a deleteDB called back from the open has no connection to close
    // and only removes files. Reopening this way does not create tables; after a deletion that
    // takes initDB or initDBReplacingCorrupt.
    if (!db_) db_ = pgstatOpenDatabase([this] { deleteDB(); });
    return db_;
}

void PGStatStore::closeDB() {
    StoreLock lock(pgstatStoreLock());
    // The prepared statements belong to the connection: they go with it.
    sqlite3_finalize(insertStatement_);
    // Nulling the pointers makes a second close harmless and tells insertEvent and replaceConfig
    // to prepare again on the next connection.
    insertStatement_ = nullptr;
    sqlite3_finalize(replaceStatement_);
    replaceStatement_ = nullptr;
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void PGStatStore::deleteDB() {
    StoreLock lock(pgstatStoreLock());
    // The connection goes first, so that SQLite no longer works on the files being removed. db_ is
    // then null, and the next getDB starts a new file.
    closeDB();
    const std::string path = databasePath();
    if (path.empty()) return;
    auto& files = platform::FileManager::defaultManager();
    platform::Error error;
    if (files.fileExistsAtPath(path) && !files.removeItemAtPath(path, &error))
        debugLogFormat("Delete database failed reason:%s", error.description().c_str());
    // A journal left behind would be applied to the next database of this name.
    for (const char* suffix : kCompanionSuffixes) {
        platform::Error companionError;
        if (files.fileExistsAtPath(path + suffix) && !files.removeItemAtPath(path + suffix, &companionError))
            debugLogFormat("Delete database failed reason:%s", companionError.description().c_str());
    }
}

void PGStatStore::initDB() { initDBReplacingCorrupt(true); }

// A corrupt result deletes the file and calls this once more with false, which limits the
// replacement to one attempt: if the new file fails too, the recursion ends there.
void PGStatStore::initDBReplacingCorrupt(bool replaceCorrupt) {
    if (!getDB()) {
        debugLogFormat("NULL database to init table.");
        return;
    }
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // A stored 0 counts as no version yet; any other value is left alone.
    if (defaults->integerForKey(kPGStatDatabaseVersionKey) == 0) {
        defaults->setInteger(1, kPGStatDatabaseVersionKey);
        defaults->synchronize();
    }
    StoreLock lock(pgstatStoreLock());
    for (const char* sql : kCreateStatements) {
        // Uses runStatement because updateDatabase would start a replacement of its own. A failure
        // other than corruption does not stop the remaining tables from being created.
        const int result = runStatement(getDB(), sql, {}, nullptr);
        if (replaceCorrupt && isCorruptResult(result)) {
            deleteDB();
            initDBReplacingCorrupt(false);
            return;
        }
    }
}

// Replacing discards every stored event, the user record and the configuration rows, so the cached
// count must be taken again from the new file.
void PGStatStore::replaceIfCorrupt(int result) {
    if (!isCorruptResult(result)) return;
    StoreLock lock(pgstatStoreLock());
    deleteDB();
    initDBReplacingCorrupt(false);
    numStoredEvents_ = getStoredEventsNum();
}

int PGStatStore::updateDatabase(const std::string& sql, const std::vector<PGStatSQLValue>& values) {
    StoreLock lock(pgstatStoreLock());
    sqlite3* db = getDB();
    if (!db) return -1;
    // The original code is returned even after a replacement, so a batch in progress stops. Its
    // ROLLBACK then goes to the new connection, where no transaction is open, and that result is
    // ignored.
    const int result = runStatement(db, sql, values, nullptr);
    replaceIfCorrupt(result);
    return result;
}

// --- Reads on the caller's thread --------------------------------------------

uint32_t PGStatStore::getStoredEventsNum() {
    StoreLock lock(pgstatStoreLock());
    Rows rows;
    if (runStatement(getDB(), "select count(*) from events where status=?", {int64_t(kPGStatEventWaiting)},
                     &rows) != 0)
        return 0;
    // count(*) yields exactly one row with one column, even for an empty table.
    if (rows.size() != 1 || rows[0].size() != 1) return 0;
    const auto count = uint32_t(integerOf(rows[0][0]));
    debugLogFormat("%d unsent events.", int(count));
    return count;
}

// Only reads: the rows stay waiting until the caller marks them, so a second call would return the
// same ones. A failed statement is not reported and may append fewer events or none.
void PGStatStore::loadCachedEvents(PGStatStoreEvents& events) {
    const int64_t limit = PGStatConfig::getInstance()->maxLoadEventCount.load();
    StoreLock lock(pgstatStoreLock());
    Rows rows;
    runStatement(getDB(),
                 "select event_id, content, status, send_count,ts from events where status = ? order by ts, "
                 "event_id limit ?",
                 {int64_t(kPGStatEventWaiting), limit}, &rows);
    for (const auto& row : rows) {
        if (row.size() != 5) continue;
        auto event = std::make_shared<PGStatStoreEvent>();
        event->eventId = uint32_t(integerOf(row[0]));
        // A NULL content arrives here as empty text, which takeBatchForSending treats as a row
        // without JSON.
        event->content = row[1];
        event->status = uint32_t(integerOf(row[2]));
        event->sendCount = uint32_t(integerOf(row[3]));
        event->ts = uint32_t(integerOf(row[4]));
        events.push_back(std::move(event));
    }
}

// Copies the rows first and calls the block afterwards, so a configuration stored in between is
// not seen. Each call gets an object of its own, which the block may keep.
void PGStatStore::loadConfig(const std::function<void(std::shared_ptr<PGStatDataConfig>)>& block) {
    Rows rows;
    {
        StoreLock lock(pgstatStoreLock());
        runStatement(getDB(), "select type, content, md5sum, version from config;", {}, &rows);
    }
    // The block runs outside the lock: it may well call the store again.
    if (!block) return;
    for (const auto& row : rows) {
        if (row.size() != 4) continue;
        auto config = std::make_shared<PGStatDataConfig>();
        config->type = uint32_t(integerOf(row[0]));
        config->content = row[1];
        config->md5 = row[2];
        config->version = uint32_t(integerOf(row[3]));
        block(config);
    }
}

// Answers the uid saved in the user table and works out nothing itself. A row whose uid is NULL is
// skipped by runStatement, so it reads as the empty string.
std::string PGStatStore::getPGStatSlotUDID() {
    StoreLock lock(pgstatStoreLock());
    Rows rows;
    runStatement(getDB(), "select uid from user", {}, &rows);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// --- Prepared statements -----------------------------------------------------

int PGStatStore::insertEvent(const std::string& content, int64_t status, int64_t sendCount, int64_t ts) {
    StoreLock lock(pgstatStoreLock());
    sqlite3* db = getDB();
    if (!db) return -1;
    // Prepared on first use and kept for later inserts until a step fails or the connection
    // closes.
    if (!insertStatement_) {
        const int result = sqlite3_prepare_v2(db, kInsertEventSQL, -1, &insertStatement_, nullptr);
        if (result != SQLITE_OK) {
            sqlite3_finalize(insertStatement_);
            insertStatement_ = nullptr;
            debugLogFormat("Failed to prepare insert events");
            return result;
        }
    }
    sqlite3_bind_text64(insertStatement_, 1, content.data(), content.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(insertStatement_, 2, status);
    sqlite3_bind_int64(insertStatement_, 3, sendCount);
    sqlite3_bind_int64(insertStatement_, 4, ts);
    const int result = sqlite3_step(insertStatement_);
    // A finished step answers SQLITE_DONE, which is not 0, so it is translated to match what
    // runStatement returns.
    if (result == SQLITE_DONE) {
        // Clearing releases SQLite's copy of the content, and the reset is required before the
        // statement can be bound and run again.
        sqlite3_clear_bindings(insertStatement_);
        sqlite3_reset(insertStatement_);
        return 0;
    }
    // After a failure the statement is dropped rather than reset, and the next insert prepares a
    // new one.
    sqlite3_finalize(insertStatement_);
    insertStatement_ = nullptr;
    debugLogFormat("Failed to exec satement to insert events.");
    return result;
}

// Follows the same pattern as insertEvent, with its own cached statement and the same result
// codes; storeConfig handles corruption.
int PGStatStore::replaceConfig(int64_t type, const std::string& content, const std::string& md5, int64_t version) {
    StoreLock lock(pgstatStoreLock());
    sqlite3* db = getDB();
    if (!db) return -1;
    if (!replaceStatement_) {
        const int result = sqlite3_prepare_v2(db, kReplaceConfigSQL, -1, &replaceStatement_, nullptr);
        if (result != SQLITE_OK) {
            sqlite3_finalize(replaceStatement_);
            replaceStatement_ = nullptr;
            debugLogFormat("Failed to prepare replace configs");
            return result;
        }
    }
    sqlite3_bind_int64(replaceStatement_, 1, type);
    sqlite3_bind_text64(replaceStatement_, 2, content.data(), content.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_text64(replaceStatement_, 3, md5.data(), md5.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(replaceStatement_, 4, version);
    const int result = sqlite3_step(replaceStatement_);
    if (result == SQLITE_DONE) {
        sqlite3_clear_bindings(replaceStatement_);
        sqlite3_reset(replaceStatement_);
        return 0;
    }
    sqlite3_finalize(replaceStatement_);
    replaceStatement_ = nullptr;
    debugLogFormat("Failed to exec satement to insert configs.");
    return result;
}

// --- Work on the queue ---------------------------------------------------------
//
// The queued closures hold `this`: the store is a process-wide object that is
// never destroyed.

void PGStatStore::launch() {
    taskQueue_->async([this] {
        if (!getDB()) return;
        // The first value is the new status, the second the one to look for. Launching while a
        // batch is still with the dispatcher would return its rows to waiting, and they could be
        // sent again.
        updateDatabase("update events set status=?  where status = ?",
                       {int64_t(kPGStatEventWaiting), int64_t(kPGStatEventInFlight)});
        numStoredEvents_ = getStoredEventsNum();
    });
}

void PGStatStore::storeEvent(std::shared_ptr<PGStatEvent> event, std::function<void()> CB) {
    taskQueue_->async([this, event = std::move(event), CB = std::move(CB)]() mutable {
        storeEventOnQueue(event);
        // Drops the closure's reference before the completion runs, so the event is already
        // released by then unless someone else holds it. This is why the lambda is mutable.
        event.reset();
        if (CB) CB();
    });
}

void PGStatStore::storeEventOnQueue(const std::shared_ptr<PGStatEvent>& event) {
    if (!event) return;
    const std::string json = event->toJsonString(false);
    if (json.empty()) {
        platform::log("error json format");
        return;
    }
    auto config = PGStatConfig::getInstance();
    const size_t length = platform::utf16Length(json);
    // An event exactly at the limit is still stored.
    if (length > config->maxReportEventLength.load() && event->getType() != kPGStatEventTypeError) {
        debugLogFormat("[ERROR]Too large event content length to report:%lu", static_cast<unsigned long>(length));
        return;
    }
    // Held from the count check to the insert, so the count cannot be changed by a replacement on
    // another thread in between.
    StoreLock lock(pgstatStoreLock());
    if (!getDB()) return;
    // Only an event that will be stored makes room for itself.
    if (numStoredEvents_ >= config->maxStoreEventCount.load()) {
        debugLogFormat("Too many events stored in db, erase oldest event");
        // One event goes per insert: at a cap of 100 with 100 stored, the count falls to 99 and
        // returns to 100. If the cap is lowered while 120 wait, the count therefore stays at 120.
        // The check against 0 keeps the unsigned count from wrapping.
        if (deleteOldestWaitingEvent() && numStoredEvents_ > 0) --numStoredEvents_;
    }
    // An insert that meets a corrupt database is not repeated, so that event is lost along with
    // the old file.
    const int result = insertEvent(json, kPGStatEventWaiting, 0, event->ts);
    if (result == 0)
        ++numStoredEvents_;
    else
        replaceIfCorrupt(result);
}

bool PGStatStore::deleteOldestWaitingEvent() {
    StoreLock lock(pgstatStoreLock());
    // The subquery picks the row because a standard SQLite build accepts no ORDER BY or LIMIT on a
    // delete.
    const int result = updateDatabase(
        "delete from events where event_id in (select event_id from events where status = ? order by ts, event_id "
        "limit 1)",
        {int64_t(kPGStatEventWaiting)});
    // The result is tested first because a failed statement leaves the change count of an earlier
    // one. The lock keeps other statements from altering it before it is read.
    return result == 0 && db_ && sqlite3_changes(db_) > 0;
}

void PGStatStore::sendCachedEvents(int32_t count) {
    taskQueue_->async([this, count] { sendCachedEventsOnQueue(count); });
}

PGStatStoreEvents PGStatStore::takeBatchForSending() {
    StoreLock lock(pgstatStoreLock());
    PGStatStoreEvents batch;
    if (!getDB() || updateDatabase("BEGIN TRANSACTION") != 0) return batch;
    // A row without JSON text (an earlier version stored such events) would
    // spoil the whole batch, which the service then refuses: it is deleted,
    // never sent. A load that held only such rows is followed by another.
    bool ok = true;
    size_t dropped = 0;
    // droppedAll starts true to allow the first load. With a limit of 2 and waiting rows empty,
    // empty, empty, good, the first pass deletes two rows and loads again; the second deletes one
    // and takes the good one, giving a batch of 1 and dropped at 3. An empty load ends the loop.
    for (bool droppedAll = true; ok && batch.empty() && droppedAll;) {
        PGStatStoreEvents loaded;
        loadCachedEvents(loaded);
        droppedAll = !loaded.empty();
        for (const auto& event : loaded) {
            const auto id = int64_t(event->eventId);
            const bool empty = !event->content || event->content->empty();
            const int result = empty ? updateDatabase("delete from events where event_id = ?", {id})
                                     : updateDatabase("update events set status = ? where event_id = ?",
                                                      {int64_t(kPGStatEventInFlight), id});
            if (result != 0) {
                ok = false;
                break;
            }
            if (empty) {
                ++dropped;
                continue;
            }
            droppedAll = false;
            event->status = kPGStatEventInFlight;
            batch.push_back(event);
        }
    }
    // The commit can fail as well, and the batch may go out only once its in-flight marks are
    // stored.
    if (ok) ok = updateDatabase("END TRANSACTION") == 0;
    if (!ok) {
        // Undoes the marks and the deletions together, so the rows wait again and nothing may be
        // handed out or reported as dropped.
        updateDatabase("ROLLBACK");
        batch.clear();
        dropped = 0;
    }
    for (size_t i = 0; i < dropped; ++i) platform::log("error json format");
    // Rows in flight no longer count as waiting: 10 waiting with a batch of 4 leaves 6.
    numStoredEvents_ = getStoredEventsNum();
    return batch;
}

void PGStatStore::sendCachedEventsOnQueue(int32_t count) {
    // The cached count spares a transaction when nothing waits.
    if (!PGStatConfig::getInstance()->statEnable || numStoredEvents_ == 0) return;
    PGStatStoreEvents batch = takeBatchForSending();
    // The dispatcher never answers an empty batch.
    if (batch.empty()) return;
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const auto& event : batch) texts.push_back(event->content.value_or(std::string()));
    // The answer comes on the dispatcher's queue; the follow-up is ours.
    PGStatDispatcher::getInstance()->send(std::move(texts), [this, batch, count](bool arrived) {
        // The closure keeps the batch alive until the answer arrives, because its row ids and send
        // counts are needed to settle it.
        taskQueue_->async([this, batch, count, arrived] { sendFinishedOnQueue(batch, count, arrived); });
    });
}

void PGStatStore::sendFinishedOnQueue(const PGStatStoreEvents& batch, int32_t count, bool arrived) {
    if (!arrived) {
        // A failed send queues no follow-up: events put back to waiting stay until
        // sendCachedEvents is called again.
        runBatch(batch, BatchKind::SendFailed, 0);
        return;
    }
    // Must come before the checks below, since it also refreshes numStoredEvents_.
    runBatch(batch, BatchKind::Delete, 0);
    if (count < 0) {
        // Repeats until a send finds nothing waiting or a batch fails.
        sendCachedEvents(-1);
    } else if (count > 0) {
        // The size of a batch comes from maxLoadEventCount, not from count. With a count of 10, a
        // batch of 4 queues a send for the remaining 6. After a batch of 10, another send of 10
        // follows if 25 still wait, and none if 7 do.
        if (batch.size() < size_t(count)) sendCachedEvents(count - int32_t(batch.size()));
        if (uint32_t(count) <= numStoredEvents_) sendCachedEvents(count);
    }
}

void PGStatStore::updateEvents(PGStatStoreEvents events, uint32_t status) {
    // Changes the rows only; the status in the event objects stays as it was.
    taskQueue_->async([this, events = std::move(events), status] { runBatch(events, BatchKind::Status, status); });
}

void PGStatStore::deleteEvents(PGStatStoreEvents events, std::function<void()> callback) {
    taskQueue_->async([this, events = std::move(events), callback = std::move(callback)] {
        // The callback follows whether or not the deletion succeeded.
        runBatch(events, BatchKind::Delete, 0);
        if (callback) callback();
    });
}

void PGStatStore::updateSendFailedEvents(PGStatStoreEvents events) {
    taskQueue_->async([this, events = std::move(events)] { runBatch(events, BatchKind::SendFailed, 0); });
}

void PGStatStore::runBatch(const PGStatStoreEvents& events, BatchKind kind, uint32_t status) {
    const uint32_t maxRetry = PGStatConfig::getInstance()->maxSendRetryCount.load();
    // Held across the batch, so no statement of another thread lands inside
    // its transaction.
    StoreLock lock(pgstatStoreLock());
    // A single statement is atomic by itself, so only two or more events need a transaction. An
    // empty batch just recounts.
    const bool transaction = events.size() > 1;
    if (transaction) updateDatabase("BEGIN TRANSACTION");
    bool ok = true;
    for (const auto& event : events) {
        if (!event) continue;
        const auto id = int64_t(event->eventId);
        int result = 0;
        switch (kind) {
        case BatchKind::Status:
            result = updateDatabase("update events set status = ? where event_id = ?", {int64_t(status), id});
            break;
        case BatchKind::Delete:
            result = updateDatabase("delete from events where event_id = ?", {id});
            break;
        case BatchKind::SendFailed:
            event->sendCount += 1;
            // With a retry limit of 3, the first and second failures store counts 1 and 2 and put
            // the event back to waiting; the third makes 3 < 3 false and deletes it.
            if (event->sendCount < maxRetry)
                result = updateDatabase("update events set status=?,send_count=? where event_id = ?",
                                        {int64_t(kPGStatEventWaiting), int64_t(event->sendCount), id});
            else
                result = updateDatabase("delete from events where event_id = ?", {id});
            break;
        }
        if (result != 0) {
            ok = false;
            break;
        }
    }
    if (transaction) updateDatabase(ok ? "END TRANSACTION" : "ROLLBACK");
    // All three kinds can change how many rows wait, so the count is read again instead of
    // adjusted.
    numStoredEvents_ = getStoredEventsNum();
}

void PGStatStore::storeUser(std::shared_ptr<PGStatUser> user) {
    taskQueue_->async([this, user = std::move(user)] {
        if (!user) return;
        // Updates an existing row and never inserts one: the row comes from loadUser. A missing
        // uid is bound as NULL, which equals nothing in SQL, so no row changes.
        updateDatabase("update user set user_type=?, app_ver=?, ts=? where uid=?",
                       {int64_t(user->userType), valueOf(user->appVer), int64_t(user->tagTime), valueOf(user->uid)});
    });
}

void PGStatStore::storeConfig(std::shared_ptr<PGStatDataConfig> config) {
    taskQueue_->async([this, config = std::move(config)] {
        if (!config) return;
        // Missing texts are stored as empty ones here, unlike in storeUser, which keeps them as
        // NULL.
        const int result = replaceConfig(int64_t(config->type), config->content.value_or(std::string()),
                                         config->md5.value_or(std::string()), int64_t(config->version));
        replaceIfCorrupt(result);
    });
}

std::shared_ptr<PGStatUser> PGStatStore::loadUser() {
    // From the queue itself a wait would wait for itself: read directly.
    if (taskQueue_->isCurrent()) return loadUserOnQueue();
    std::shared_ptr<PGStatUser> user;
    // The caller must not hold the store lock: the queued work needs it, and each side would wait
    // for the other. Capturing by reference works because sync returns only after the closure has
    // run.
    taskQueue_->sync([&] { user = loadUserOnQueue(); });
    return user;
}

std::shared_ptr<PGStatUser> PGStatStore::loadUserOnQueue() {
    Rows rows;
    {
        StoreLock lock(pgstatStoreLock());
        sqlite3* db = getDB();
        if (!db) return nullptr;
        // A failed read answers nullptr instead of falling through, so it is not mistaken for a
        // first run that needs a new record.
        if (runStatement(db, "select uid,user_type,app_ver,ts from user", {}, &rows) != 0) return nullptr;
    }
    if (rows.empty()) {
        const auto env = PGStatHelper::getInstance()->getEnv();
        auto user = std::make_shared<PGStatUser>();
        user->uid = env->deviceid;
        user->userType = 0;
        user->appVer = env->app_version;
        user->tagTime = uint32_t(pgstatNowSeconds());
        // The values follow the column order of the create statement. The new record is returned
        // whether or not the insert succeeds.
        updateDatabase("insert into user values(?, ?, ?, ?)",
                       {valueOf(user->uid), int64_t(0), valueOf(user->appVer), int64_t(user->tagTime)});
        return user;
    }
    // More than one user row also answers nullptr, as no single record can be chosen.
    if (rows.size() != 1 || rows[0].size() != 4) return nullptr;
    auto user = std::make_shared<PGStatUser>();
    user->uid = rows[0][0];
    user->userType = int32_t(integerOf(rows[0][1]));
    // A NULL version comes back as empty text, so a reloaded record does not show that it was
    // missing.
    user->appVer = rows[0][2];
    user->tagTime = uint32_t(integerOf(rows[0][3]));
    return user;
}

}  // namespace pigeon

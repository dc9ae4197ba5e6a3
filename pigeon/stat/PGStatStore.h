// PGStatStore: the statistics client's SQLite store in the app's Documents
// folder. It keeps the events that are not sent at once, hands out batches
// of the oldest waiting events, deletes what was sent, counts failed sends
// and drops an event after too many, caps the number of stored events, and
// keeps the user record and the online configuration rows.
//
// One store per process, made on first use (safe from any thread) and never
// destroyed. Writes and the send cycle run on its serial queue "StatStore";
// every statement on the connection runs under the process-wide recursive
// lock "__PGSTAT_LOCK__", so the reads below that run on the caller's thread
// are safe too. Values are bound to statements, never formatted into them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pigeon/stat/PGStatUser.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
class DispatchQueue;
}

namespace pigeon {

class PGStatEvent;
class PGStatDataConfig;

// The database files in Documents: the old name and the hidden one in use.
inline constexpr const char* kPGStatOldDatabaseFileName = "heron_pgo_analysis.db";
inline constexpr const char* kPGStatDatabaseFileName = ".heron_pgo_analysis.db";
// The settings-store key of the database version (1).
inline constexpr const char* kPGStatDatabaseVersionKey = "PGSTAT_SDK_DB_VER";

// Event row statuses.
inline constexpr uint32_t kPGStatEventWaiting = 1;
inline constexpr uint32_t kPGStatEventInFlight = 2;

// One row of `events`.
class PGStatStoreEvent {
public:
    uint32_t eventId = 0;
    uint32_t status = 0;
    uint32_t sendCount = 0;
    uint32_t ts = 0;
    std::optional<std::string> content;
};

using PGStatStoreEvents = std::vector<std::shared_ptr<PGStatStoreEvent>>;

// A value bound to a statement parameter.
using PGStatSQLValue = std::variant<std::nullptr_t, int64_t, std::string>;

class PGStatStore {
public:
    static std::shared_ptr<PGStatStore> getInstance();

    // --- Work queued on "StatStore", in call order ----------------------------

    // Puts every event left in flight by an earlier run back to waiting and
    // recounts.
    void launch();
    // Stores one event (dropped when its JSON text is empty or too long, type
    // 3 exempt from the length); the completion runs on the queue afterwards
    // in every case. At the cap the oldest waiting event goes first.
    void storeEvent(std::shared_ptr<PGStatEvent> event, std::function<void()> CB);
    // Sends waiting events in batches: count < 0 while events wait, count > 0
    // while at least that many wait, 0 one batch. A batch is loaded and marked
    // in flight in one transaction before it goes to the dispatcher; a row
    // without JSON text is deleted then, never sent.
    void sendCachedEvents(int32_t count);
    void updateEvents(PGStatStoreEvents events, uint32_t status);
    void deleteEvents(PGStatStoreEvents events, std::function<void()> callback);
    void updateSendFailedEvents(PGStatStoreEvents events);
    void storeUser(std::shared_ptr<PGStatUser> user);
    void storeConfig(std::shared_ptr<PGStatDataConfig> config);

    // The user record, made and inserted on the first run; nullptr without a
    // database. Runs on the queue and waits, or directly when called from the
    // queue itself.
    std::shared_ptr<PGStatUser> loadUser();

    // --- On the caller's thread ------------------------------------------------

    // Opens the database and creates the tables.
    void initDB();
    // The open connection, opened first when needed (moving the old file to
    // the hidden name); nullptr on failure.
    sqlite3* getDB();
    // Closes the connection (finalizing its prepared statements) and forgets it.
    void closeDB();
    void close() { closeDB(); }
    // closeDB, then removes the database file with its journal.
    void deleteDB();
    // Runs one statement with the values bound to its parameters in order;
    // the SQLite result code, or -1 without a connection. A corrupt database
    // (11) is replaced by a fresh empty one; 11 is still returned.
    int updateDatabase(const std::string& sql, const std::vector<PGStatSQLValue>& values = {});
    // The number of waiting rows; 0 on any failure.
    uint32_t getStoredEventsNum();
    // The number of waiting events as last counted plus those stored since.
    uint32_t storedEventCount() const { return numStoredEvents_; }
    // Appends the oldest waiting events (at most maxLoadEventCount; by ts,
    // then event_id).
    void loadCachedEvents(PGStatStoreEvents& events);
    // Calls the block once per configuration row.
    void loadConfig(const std::function<void(std::shared_ptr<PGStatDataConfig>)>& block);
    // The uid of the first user row, or the empty string.
    std::string getPGStatSlotUDID();

    // The database file's path (Documents of the current sandbox).
    static std::string databasePath();
    const std::shared_ptr<platform::DispatchQueue>& taskQueue() const { return taskQueue_; }

    PGStatStore();
    ~PGStatStore();
    PGStatStore(const PGStatStore&) = delete;
    PGStatStore& operator=(const PGStatStore&) = delete;

private:
    enum class BatchKind { Status, Delete, SendFailed };

    // The queued work, run on taskQueue_.
    void storeEventOnQueue(const std::shared_ptr<PGStatEvent>& event);
    void sendCachedEventsOnQueue(int32_t count);
    void sendFinishedOnQueue(const PGStatStoreEvents& batch, int32_t count, bool arrived);
    void runBatch(const PGStatStoreEvents& events, BatchKind kind, uint32_t status);
    std::shared_ptr<PGStatUser> loadUserOnQueue();
    // Loads the oldest waiting events and marks them in flight, in one
    // transaction, deleting those without JSON text ("error json format");
    // empty when nothing waits or a statement fails.
    PGStatStoreEvents takeBatchForSending();
    // Deletes the oldest waiting event; true when one went.
    bool deleteOldestWaitingEvent();
    // The prepared insert and replace (under the store lock).
    int insertEvent(const std::string& content, int64_t status, int64_t sendCount, int64_t ts);
    int replaceConfig(int64_t type, const std::string& content, const std::string& md5, int64_t version);
    // Opens and prepares the tables; a database that is not one is replaced
    // once when `replaceCorrupt`.
    void initDBReplacingCorrupt(bool replaceCorrupt);
    // Replaces a corrupt database by a fresh one when `result` says so.
    void replaceIfCorrupt(int result);

    std::shared_ptr<platform::DispatchQueue> taskQueue_;
    sqlite3* db_ = nullptr;                    // under the store lock
    sqlite3_stmt* insertStatement_ = nullptr;  // of db_, under the store lock
    sqlite3_stmt* replaceStatement_ = nullptr; // of db_, under the store lock
    std::atomic<uint32_t> numStoredEvents_{0};
};

}  // namespace pigeon

// The analytics SDK's central state: the record lists, the page timing, the
// begin/end pairing tables, the current session identifier and the two
// operation queues; it runs every work item (workEvent). Its lists and
// tables are touched on the main thread only, where the work items run
// (TLWorkDispatch.h); the log-body builder reads them there too.
//
// Crash safety: every record filed in a list (or the waiting list) is also
// appended to the record journal, a hidden file of the analytics directory
// that mirrors the lists and is replayed at the next start; the journal is
// retired in one recoverable step with the write that supersedes it (the
// cache file, or an envelope file). See docs/architecture.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLCrashNote.h"
#include "analytics/internal/TLWorkDispatch.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/OperationQueue.h"

namespace analytics {

class TLANJournal;

class TallyInternal {
public:
    // Made once, under a lock, with a new session identifier.
    static std::shared_ptr<TallyInternal> sharedInstance();
    TallyInternal();

    // ---- Work items (sessions and work dispatch).

    // Runs one work item (on the main thread).
    void workEvent(const TLDispatchEvent& event);
    // The session end: stopSession, then saveAndCleanCache.
    void handleInactivate(double seconds);
    // Files the session record of `seconds` with the position given and the
    // page views collected.
    void stopSession(double seconds);
    // The list records of the work type go to: 1 terminates, 2 events,
    // 3 errors, 4 ekv (nullptr for any other type) while a session is active
    // in the foreground; the waiting list otherwise.
    TLANRecordList* arrayWithEventType(int32_t type);
    // Appends the record to the list (both present), writes its log line,
    // journals it and, in the foreground, asks for a job (trigger 1).
    void addEvent(const TLANRecord& record, TLANRecordList* inContainer);
    // The current session identifier into the record's session_id.
    void setEventSessionID(TLANBaseEvent& record);

    // ---- Pairing and page timing (events and page views).

    void eventBegin(const std::shared_ptr<TLANEvent>& event);
    void eventEnd(const std::shared_ptr<TLANEvent>& event);
    void ekvBegin(const std::shared_ptr<TLANEkv>& ekv);
    void ekvEnd(const std::shared_ptr<TLANEkv>& ekv);
    void pageBegin(const std::string& name);
    void pageEnd(const std::string& name);

    // ---- The local cache (with the record journal).

    void saveAndCleanCache();
    void archiveCacheToFile();
    // {"body": ...} (and "header" when asked), or nothing for an empty body.
    std::optional<platform::Value::Dictionary> archiveObjectsWithHeader(bool withHeader);
    void archiveObjects(platform::Value::Dictionary& body);
    platform::Value::Dictionary header();
    // The cache file's dictionary (empty when there is none).
    platform::Value::Dictionary loadCacheFile();
    void loadCache();
    void unarchiveObjects(const platform::Value::Dictionary& body);
    void unarchiveSessions(const platform::Value::Dictionary& body);
    void unarchiveEvents(const platform::Value::Dictionary& body);
    void unarchiveErrors(const platform::Value::Dictionary& body);
    // Files the waiting records in their lists.
    void loadCacheFromTempContainer();
    // Empties the four lists and the two pairing tables.
    void removeCacheData();
    // Any of the four lists holds a record.
    bool hasJob() const;
    // The log body's drops at a back-off level above 0: the events, errors
    // and key-value events / the session records.
    void removeInstanceMsgs();
    void removeSessions();
    // A 60-second session record of the current session, now, appended to
    // terminates.
    void buildDummySession();
    // Appends the record, just filed in a list or the waiting list, to the
    // record journal.
    void journalRecord(const TLANRecord& record);
    // Writes a sealed envelope at the path, in one recoverable step with
    // retiring the journal's records of the four lists (the waiting list's
    // stay journaled); false (nothing written, the journal as it was) when a
    // file exists at the path or the write fails. `activation`: the time of
    // the activation message the envelope carries, marked in the same step.
    bool saveEnvelope(const platform::Data& envelope, const std::string& path,
                      const std::optional<int64_t>& activation = std::nullopt);

    // ---- Crash capture (TallyInternalCrash.cpp, TallyUncaughtExceptionHandler.h).

    // Installs the crash handlers (run by the crash switch when reporting
    // is turned on while its installed flag is clear).
    static void installUncaughtExceptionHandler();
    // The image record of crash reports: stored (and pre-formatted for the
    // crash note) by the image-added callback on the loader's thread, read
    // under a lock.
    static void setErrorSupportInfo(const platform::Value::Dictionary& info);
    static platform::Value::Dictionary errorSupportInfo();
    // The handler of "TallyCrashCatch": its payload is the exception (a
    // std::exception_ptr); the crash text of its reason and the current
    // stack goes to error(). "TLAppVersion" is stored first.
    void saveCrashInfo(const platform::Notification& notification);
    // Records a crash text handed in while the process lives: an error
    // record of the current session (crash reporting on, an image record
    // stored), then the session ended as crashed.
    void error(const std::optional<std::string>& text);
    // The crash text: "%@\n%@\n%@" of the reason, the missing addresses
    // and the description of the stack lines.
    static std::string crashText(const std::string& reason, const std::vector<std::string>& stack);
    // An error record's context: the crash text and the image record's five
    // labelled lines.
    static std::string crashContext(const std::string& text, const platform::Value::Dictionary& image);
    // The crash notes an earlier process left in the analytics directory,
    // read: their file names and contents (notes that cannot be read are
    // named, with no content, so that they go too).
    static std::vector<std::pair<std::string, std::optional<TLCrashNote>>> readCrashNotes(const std::string& directory);
    // The records of a crash note: its error (with an image record) and,
    // when its session was running, the session's record up to the crash.
    void fileCrashNote(const TLCrashNote& note);

    // ---- Report scheduling.

    void beginPerformJob();
    // Drops missing, oversized, tiny and old files (deleting them) and sorts
    // the rest oldest first.
    void validateEnvelopeFiles(std::vector<std::string>& files);
    // Seals the lists into a new envelope file; empties them when it did.
    void generateEnvelopeFile();

    // ---- State.

    std::shared_ptr<platform::OperationQueue> sendLogQueue;  // 1 operation at a time
    std::shared_ptr<platform::OperationQueue> otherQueue;    // 2 at a time
    TLANRecordList terminates;                                // TLANTerminate
    TLANRecordList events;                                    // TLANEvent
    TLANRecordList errors;                                    // TLANError
    TLANRecordList ekv;                                       // TLANEkv
    TLANRecordList tmpContainer;                              // made outside a session
    // The image record (read and written through errorSupportInfo and
    // setErrorSupportInfo, under their lock).
    platform::Value::Dictionary error_support_info;
    std::string sessionID;
    std::optional<std::string> wrapperType;
    std::optional<std::string> wrapperVersion;
    // Page views of the current session, in the order they ended: each a
    // two-element array (page name, seconds as a number).
    platform::Value::Array pageItems;
    // Pages begun and not ended: page name -> begin time (seconds since 1970).
    std::map<std::string, double> pageItemsHash;
    // Begun records by pairing key, the most recent first.
    std::map<std::string, TLANRecordList> ekvBeginTimes;
    std::map<std::string, TLANRecordList> eventBeginTimes;

private:
    // The record journal of these lists (TallyInternalCache.cpp), opened on
    // first use: the first use of a process reads what an earlier one left.
    TLANJournal& recordJournal();
    std::shared_ptr<TLANJournal> journal_;
};

}  // namespace analytics

// The local cache and the record journal of TallyInternal.
//
// The cache file (".<package>_tallyCache.plist" in the caches directory) is
// an XML property list {"body": {"terminate"|"event"|"error"|"ekv": keyed
// archive of the list}}, written at a session end and read at the next
// session start. Every record of the four lists and the waiting list is also
// in the record journal (TLANJournal.h), which names the cache file it is
// relative to by its digest: the cache file's records count only while the
// journal names it, so each write below is one recoverable step:
//   session end    cache file written (atomically), then the journal
//                  rewritten relative to it with the waiting records only;
//   session start  the cache file's records (when they count) and, the first
//                  time in a process, the journal's records and the records
//                  of an earlier process's crash notes taken into the lists,
//                  the journal rewritten relative to nothing as a snapshot of
//                  the lists (naming the notes taken), then the cache file
//                  and the notes deleted;
//   sealing        the envelope written under a hidden name, the journal
//                  rewritten with the waiting records and the envelope's
//                  mark, the envelope renamed into place;
//   list drops     the journal rewritten as a snapshot.
#include <algorithm>

#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"

namespace analytics {

namespace {

constexpr const char* kBodyKey = "body";
constexpr const char* kHeaderKey = "header";
constexpr const char* kTerminateKey = "terminate";
constexpr const char* kEventKey = "event";
constexpr const char* kErrorKey = "error";
constexpr const char* kEkvKey = "ekv";
// An archive shorter than this holds nothing.
constexpr size_t kMinArchiveLength = 11;

void addEntries(std::vector<TLANJournal::Entry>& out, const TLANRecordList& list, bool waiting) {
    for (const auto& record : list)
        if (record) out.push_back({record, waiting});
}

// What the journal mirrors: the four lists, then the waiting list.
std::vector<TLANJournal::Entry> allEntries(const TallyInternal& state) {
    std::vector<TLANJournal::Entry> entries;
    addEntries(entries, state.terminates, false);
    addEntries(entries, state.events, false);
    addEntries(entries, state.errors, false);
    addEntries(entries, state.ekv, false);
    addEntries(entries, state.tmpContainer, true);
    return entries;
}

std::vector<TLANJournal::Entry> waitingEntries(const TallyInternal& state) {
    std::vector<TLANJournal::Entry> entries;
    addEntries(entries, state.tmpContainer, true);
    return entries;
}

void clearLists(TallyInternal& state) {
    state.terminates.clear();
    state.events.clear();
    state.errors.clear();
    state.ekv.clear();
    state.ekvBeginTimes.clear();
    state.eventBeginTimes.clear();
}

// Whether the record can be archived: a record read from foreign bytes may
// hold what an archive cannot be written with (a text holding a NUL, say).
bool archivable(const TLANRecord& record) {
    recordArchiveClasses();  // the classes registered
    return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(record), true).has_value();
}

// The list's archive. A record that cannot be archived is left out on its
// own: it never takes the rest of its list with it.
std::optional<platform::Data> archiveList(const TLANRecordList& list) {
    auto archive = [](const TLANRecordList& records, bool onlyArchivable) {
        platform::Object::Array items;
        items.reserve(records.size());
        for (const auto& record : records)
            if (record && (!onlyArchivable || archivable(record))) items.emplace_back(record);
        recordArchiveClasses();  // the classes registered
        return platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(std::move(items)), true);
    };
    if (auto whole = archive(list, false)) return whole;
    return archive(list, true);
}

// The records of class T in the body's archive under the key; none when the
// archive is short, damaged or holds a class outside the records' own. A
// record that could not be archived again is refused: it would be lost at
// the next session end.
template <class T>
TLANRecordList unarchiveList(const platform::Value::Dictionary& body, const char* key) {
    TLANRecordList records;
    auto it = body.find(key);
    if (it == body.end() || !it->second.isData()) return records;
    const platform::Data& archive = *it->second.asData();
    if (archive.size() < kMinArchiveLength) return records;
    platform::Object root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(recordArchiveClasses(), archive);
    const platform::Object::Array* items = root.array();
    if (!items) return records;
    for (const platform::Object& item : *items)
        if (auto record = item.as<T>(); record && archivable(record)) records.push_back(std::move(record));
    return records;
}

void append(TLANRecordList& to, TLANRecordList&& records) {
    to.insert(to.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

// The list a record of the four lists belongs to, by its class.
TLANRecordList* listForRecord(TallyInternal& state, const TLANRecord& record) {
    if (std::dynamic_pointer_cast<TLANTerminate>(record)) return &state.terminates;
    if (std::dynamic_pointer_cast<TLANEvent>(record)) return &state.events;
    if (std::dynamic_pointer_cast<TLANEkv>(record)) return &state.ekv;
    if (std::dynamic_pointer_cast<TLANError>(record)) return &state.errors;
    return nullptr;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

TLANJournal& TallyInternal::recordJournal() {
    if (!journal_) {
        journal_ = std::make_shared<TLANJournal>();
        journal_->open();
        // An envelope sealed with the activation message before the process
        // was killed, but not yet flagged: the message is not built again.
        if (journal_->sealedActivation()) {
            if (!TallyConfig::configureWithKey(kTallyActivateMsgKey))
                TallyConfig::setConfigure(platform::Value(*journal_->sealedActivation()), kTallyActivateMsgKey);
            TallyThrift::sharedInstance()->setActivateMsgFlag();
        }
    }
    return *journal_;
}

// ---- Session end

void TallyInternal::saveAndCleanCache() {
    TLANJournal& journal = recordJournal();
    // A session end before the first session start: what an earlier process
    // left is taken first, as the cache file written now replaces its file.
    if (journal.hasPending()) loadCache();
    if (!hasJob()) return;
    // A cache file whose records still count (two session ends without a
    // start between them) is taken too, not replaced.
    if (journal.cacheDigest()) loadCache();
    auto file = archiveObjectsWithHeader(false);
    if (!file) {
        // Nothing could be archived: the records stay in the lists (and the
        // journal), no cache file.
        TLANJournal::removeFile(TallyUtility::cacheFilePath());
        return;
    }
    // Written also while the application terminates: the records would be
    // lost with the process otherwise.
    auto bytes = platform::PropertyList::write(platform::Value(std::move(*file)), platform::PropertyListFormat::XML);
    const std::string path = TallyUtility::cacheFilePath();
    if (!bytes || !TLANJournal::writeFileAtomically(*bytes, path)) return;  // kept in the lists and the journal
    if (!journal.rewrite(waitingEntries(*this), platform::Digest::sha256(*bytes))) {
        // The journal still holds the records and does not name the new file.
        TLANJournal::removeFile(path);
        return;
    }
    clearLists(*this);
}

void TallyInternal::archiveCacheToFile() {
    const std::string path = TallyUtility::cacheFilePath();
    auto file = archiveObjectsWithHeader(false);
    if (!file) {
        TLANJournal::removeFile(path);
        return;
    }
    // Written also while the application terminates.
    auto bytes = platform::PropertyList::write(platform::Value(std::move(*file)), platform::PropertyListFormat::XML);
    if (bytes) TLANJournal::writeFileAtomically(*bytes, path);
}

std::optional<platform::Value::Dictionary> TallyInternal::archiveObjectsWithHeader(bool withHeader) {
    platform::Value::Dictionary body;
    archiveObjects(body);
    if (body.empty()) return std::nullopt;
    platform::Value::Dictionary file;
    file[kBodyKey] = platform::Value(std::move(body));
    if (withHeader) file[kHeaderKey] = platform::Value(header());
    return file;
}

void TallyInternal::archiveObjects(platform::Value::Dictionary& body) {
    const struct {
        const char* key;
        const TLANRecordList* list;
    } lists[] = {{kTerminateKey, &terminates}, {kEventKey, &events}, {kErrorKey, &errors}, {kEkvKey, &ekv}};
    for (const auto& [key, list] : lists) {
        if (list->empty()) continue;
        if (auto archive = archiveList(*list)) body[key] = platform::Value(std::move(*archive));
    }
}

platform::Value::Dictionary TallyInternal::header() {
    platform::Value::Dictionary h;
    auto put = [&h](const char* key, const std::string& value) { h[key] = platform::Value(value); };
    auto app = TallyApp::sharedInstance();
    put("appkey", app->appid.get().value_or(""));
    put("channel", app->channel.get().value_or(""));
    put("sdk_type", TLANUtil::sdkTypeString());
    put("os", TLANUtil::osString());
    put("os_version", TLANUtil::osVersionString());
    put("sdk_version", TLANUtil::sdkVersionString());
    put("app_version", TLANUtil::appVersionString());
    put("sv", TLANUtil::appShortVersionString());
    put("device_model", TLANUtil::deviceModelString());
    if (auto mc = TLANUtil::deviceMacAddressString(); !mc.empty()) put("mc", mc);
    put("device_id", TLANUtil::slotUDIDString());
    if (auto idfa = TLANUtil::idfa(); !idfa.empty()) put("idfa", idfa);
    auto idfv = TLANUtil::idfv();
    put("idfv", idfv == "00000000-0000-0000-0000-000000000000" ? std::string() : idfv);
    put("resolution", TLANUtil::resolutionString());
    put("access", TLANUtil::accessString());
    put("is_jailbroken", TLANUtil::deviceJailBreakString());
    put("carrier", TLANUtil::carrierString());
    put("country", TLANUtil::countryString());
    put("timezone", TLANUtil::timezoneString());
    put("language", TLANUtil::languageString());
    put("package_name", TLANUtil::appPackageNameString());
    put("display_name", TLANUtil::appDisplayNameString());
    if (!TLANUtil::isEmptyString(wrapperType)) put("wrapper_type", *wrapperType);
    if (!TLANUtil::isEmptyString(wrapperVersion)) put("wrapper_version", *wrapperVersion);
    return h;
}

// ---- Session start

platform::Value::Dictionary TallyInternal::loadCacheFile() {
    // Read only: the file is deleted once the journal no longer names it.
    TLANJournal& journal = recordJournal();
    auto bytes = platform::readFile(TallyUtility::cacheFilePath());
    if (!bytes) return {};
    // A file the journal does not name is a leftover whose records are in
    // the journal (or were sealed): it counts for nothing.
    if (!journal.cacheDigest() || *journal.cacheDigest() != platform::Digest::sha256(*bytes)) return {};
    auto value = platform::PropertyList::read(*bytes);
    if (!value || !value->isDictionary()) return {};
    return *value->asDictionary();
}

void TallyInternal::loadCache() {
    TLANJournal& journal = recordJournal();
    // The first session start of the process: an earlier process's crash
    // notes become records of the session they crashed in. The application
    // version they crashed in is stored first (as the crash would have).
    std::vector<std::pair<std::string, std::optional<TLCrashNote>>> notes;
    if (journal.hasPending()) {
        notes = readCrashNotes(journal.directory());
        for (const auto& [name, note] : notes)
            if (note) TallyConfig::setConfigure(platform::Value(note->appVersion), kTallyAppVersionKey);
    }
    const auto file = loadCacheFile();
    if (auto it = file.find(kBodyKey); it != file.end() && it->second.isDictionary() &&
                                       !it->second.asDictionary()->empty())
        unarchiveObjects(*it->second.asDictionary());
    if (journal.hasPending()) {
        // The first session start of the process: the records an earlier
        // process left in the journal, after the cache file's (they were
        // filed later); waiting records stay waiting.
        for (auto& entry : journal.takePending()) {
            if (entry.waiting) {
                tmpContainer.push_back(std::move(entry.record));
            } else if (TLANRecordList* list = listForRecord(*this, entry.record)) {
                list->push_back(std::move(entry.record));
            }
        }
    }
    std::vector<std::string> noteNames;
    for (const auto& [name, note] : notes) {
        if (note) fileCrashNote(*note);
        noteNames.push_back(name);
    }
    // Everything is in the lists now: the journal says so (naming the crash
    // notes it took: they are recorded once, even when the process is killed
    // before they are removed), then the cache file and the notes go.
    // (Should the journal not be written, the cache file goes all the same:
    // its records are in the lists, never to be taken twice.)
    if (!noteNames.empty()) journal.setTakenNotes(noteNames);
    const bool written = journal.rewrite(allEntries(*this), std::nullopt);
    TLANJournal::removeFile(TallyUtility::cacheFilePath());
    // Unwritten, the notes stay named for the next rewrite, which holds
    // their records (or names the cache file or envelope that does).
    if (noteNames.empty() || !written) return;
    bool removed = true;
    for (const auto& name : noteNames) removed = TLANJournal::removeFile(journal.directory() + "/" + name) && removed;
    if (removed) journal.setTakenNotes({});
}

void TallyInternal::unarchiveObjects(const platform::Value::Dictionary& body) {
    unarchiveSessions(body);
    unarchiveEvents(body);
    unarchiveErrors(body);
}

void TallyInternal::unarchiveSessions(const platform::Value::Dictionary& body) {
    append(terminates, unarchiveList<TLANTerminate>(body, kTerminateKey));
}

void TallyInternal::unarchiveEvents(const platform::Value::Dictionary& body) {
    append(events, unarchiveList<TLANEvent>(body, kEventKey));
    append(ekv, unarchiveList<TLANEkv>(body, kEkvKey));
}

void TallyInternal::unarchiveErrors(const platform::Value::Dictionary& body) {
    auto stored = TallyConfig::configureWithKey(kTallyAppVersionKey);
    if (!stored || !stored->isString()) {
        errors.clear();
        return;
    }
    if (!equalIgnoringCase(*stored->asString(), TLANUtil::appVersionString())) return;
    append(errors, unarchiveList<TLANError>(body, kErrorKey));
    if (!errors.empty() && errors.front()) errors.front()->outputTLLog();
}

void TallyInternal::loadCacheFromTempContainer() {
    if (tmpContainer.empty()) return;
    bool dropped = false;
    for (auto& record : tmpContainer) {
        if (std::dynamic_pointer_cast<TLANEvent>(record))
            events.push_back(std::move(record));
        else if (std::dynamic_pointer_cast<TLANEkv>(record))
            ekv.push_back(std::move(record));
        else if (std::dynamic_pointer_cast<TLANError>(record))
            errors.push_back(std::move(record));
        else
            dropped = true;
    }
    tmpContainer.clear();
    // Moving records between lists leaves the journal true; a dropped one
    // must leave it too.
    if (dropped) recordJournal().rewrite(allEntries(*this), recordJournal().cacheDigest());
}

// ---- The lists

void TallyInternal::removeCacheData() {
    clearLists(*this);
    recordJournal().rewrite(allEntries(*this), recordJournal().cacheDigest());
}

bool TallyInternal::hasJob() const { return !terminates.empty() || !events.empty() || !errors.empty() || !ekv.empty(); }

void TallyInternal::removeInstanceMsgs() {
    events.clear();
    errors.clear();
    ekv.clear();
    recordJournal().rewrite(allEntries(*this), recordJournal().cacheDigest());
}

void TallyInternal::removeSessions() {
    terminates.clear();
    recordJournal().rewrite(allEntries(*this), recordJournal().cacheDigest());
}

void TallyInternal::buildDummySession() {
    auto session = std::make_shared<TLANTerminate>(60);
    session->session_id = sessionID;
    terminates.push_back(session);
    journalRecord(session);
}

void TallyInternal::journalRecord(const TLANRecord& record) {
    if (!record) return;
    const bool waiting = (!tmpContainer.empty() && tmpContainer.back() == record) ||
                         std::find(tmpContainer.begin(), tmpContainer.end(), record) != tmpContainer.end();
    TLANJournal& journal = recordJournal();
    if (journal.append(record, waiting) || TLANJournal::stopped()) return;
    // Not appended (the journal could not be opened for writing): a whole
    // snapshot holds it.
    journal.rewrite(allEntries(*this), journal.cacheDigest());
}

bool TallyInternal::saveEnvelope(const platform::Data& envelope, const std::string& path,
                                 const std::optional<int64_t>& activation) {
    if (TallyUtility::isExistAtPath(path)) return false;
    TLANJournal& journal = recordJournal();
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (directory != journal.directory() || name.empty() || name.front() == '.') {
        // Not an envelope of the analytics directory: written plainly.
        return TallyUtility::saveData(envelope, path);
    }
    const std::string temporaryName = TLANJournal::temporaryEnvelopeName(name);
    const std::string temporary = directory + "/" + temporaryName;
    if (!TLANJournal::writeFileAtomically(envelope, temporary)) {
        TLANJournal::removeFile(temporary);
        return false;
    }
    // The sealed records leave the journal in the step that marks the file.
    if (!journal.rewrite(waitingEntries(*this), journal.cacheDigest(), temporaryName, activation)) {
        TLANJournal::removeFile(temporary);
        return false;
    }
    if (!TLANJournal::moveFile(temporary, path)) {
        // Undone: the journal holds every record again, the file goes.
        journal.rewrite(allEntries(*this), journal.cacheDigest());
        TLANJournal::removeFile(temporary);
        return false;
    }
    return true;
}

}  // namespace analytics

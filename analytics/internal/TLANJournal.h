// The record journal: a hidden file of the analytics directory
// (".records.journal", skipped by the envelope listing) that mirrors every
// record held in TallyInternal's four lists and its waiting list, so that a
// killed process loses none of them and puts none in two envelopes.
//
// Layout: the magic "TLANJRN2", then frames of [length, 32-bit little
// endian][CRC-32 of the payload][payload]. The first frame is the header, a
// binary property list {"cache": SHA-256 of the cache file the journal is
// relative to (absent: none), "sealed": the temporary envelope file being
// sealed (absent: none), "activated": the time of the activation message
// that envelope carries, kept by the rewrite that retires the mark}; each
// further frame is one record in the journal's compact form (a flag byte,
// 1: the waiting list; the record's kind; its fields written directly, as
// TLANJournal.cpp describes). A torn or damaged tail is ignored on reading
// and cut off before the next append.
//
// Earlier versions wrote the magic "TLANJRN1" and each record as a flag byte
// and the record's keyed archive. Such a journal still reads; opening it
// writes it again in the compact form.
//
// Writes: append() adds one record frame with one write, to the file kept
// open between appends (opened again when a rewrite or anyone else replaced
// or removed it); rewrite() replaces the whole file by a snapshot written
// under a temporary hidden name and renamed into place, so a reader sees the
// old journal or the new one.
//
// The journal names the cache file by its digest: the file's records count
// only while the journal names them, so writing the cache file and retiring
// the journal's records are one recoverable step (the rename of the journal).
// Sealing works the same way with the "sealed" mark: the envelope is written
// under a hidden temporary name, the journal rewritten without the sealed
// records and with the mark, and the file renamed into place; opening the
// journal renames a marked temporary envelope into place and deletes any other.
// The activation message rides on the same step: once the mark is written,
// the envelope holding it counts as sealed, so opening a journal whose mark
// carries "activated" stores the activation as sent (a kill before the flag
// was stored must not send it a second time).
//
// Crash notes (TLCrashNote.h) ride on the same step: the rewrite that takes
// a note's records into the journal names the note ("notes"), and opening a
// journal that names notes removes them, so a note is recorded once even
// when the process is killed before it removed the note itself.
//
// Main thread only (TallyInternal's work items).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/internal/TLANBaseEvent.h"
#include "platform/core/Data.h"

namespace analytics {

class TLANJournal {
public:
    struct Entry {
        TLANRecord record;
        bool waiting = false;  // in the waiting list, not in one of the four lists
    };

    // The journal of the analytics directory (TallyUtility::tallyDirectory()).
    TLANJournal();
    // The journal in another directory, the cache file at cachePath.
    TLANJournal(std::string directory, std::string cachePath);
    ~TLANJournal();
    TLANJournal(const TLANJournal&) = delete;
    TLANJournal& operator=(const TLANJournal&) = delete;

    // Reads the journal file, once: finishes or undoes an interrupted sealing,
    // keeps the records it holds as pending (for the first session start to
    // take), cuts a torn tail. A missing journal is made, relative to the
    // cache file when one exists (a cache file written before the journal
    // existed keeps its records).
    void open();
    bool isOpen() const { return opened_; }

    // The records the journal held when it was opened, until taken; every
    // rewrite before that keeps them and the digest they are relative to.
    bool hasPending() const { return !pendingTaken_; }
    std::vector<Entry> takePending();

    // The digest of the cache file the journal on disk is relative to.
    const std::optional<platform::Data>& cacheDigest() const { return cacheDigest_; }
    // The time of the activation message of an envelope whose sealing the
    // journal found marked when it was opened: that message went out (or
    // will, with its file), and must not be built again.
    const std::optional<int64_t>& sealedActivation() const { return sealedActivation_; }

    // One record frame, one write. False when it was not written.
    bool append(const TLANRecord& record, bool waiting);
    // The journal replaced by a snapshot: the pending records (while not
    // taken; with their digest), then the entries. `cacheDigest` is what the
    // new journal is relative to (ignored while pending records are kept);
    // `sealed` the temporary envelope file name to mark, `activation` the
    // time of the activation message it holds. False (the old journal in
    // place) when it was not written.
    bool rewrite(const std::vector<Entry>& entries, const std::optional<platform::Data>& cacheDigest,
                 const std::optional<std::string>& sealed = std::nullopt,
                 const std::optional<int64_t>& activation = std::nullopt);

    // The crash notes (file names in the directory) whose records the lists
    // hold: every rewrite names them until they are set again (to none once
    // they are removed).
    void setTakenNotes(std::vector<std::string> names) { takenNotes_ = std::move(names); }
    const std::vector<std::string>& takenNotes() const { return takenNotes_; }

    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }
    // A new temporary (hidden) name for sealing the envelope file `name`.
    static std::string temporaryEnvelopeName(const std::string& name);
    // The envelope name a temporary name stands for; nothing for other names.
    static std::optional<std::string> envelopeNameOfTemporary(const std::string& temporaryName);

    // The journal's bytes for the entries (for tests and the fuzz harness).
    static platform::Data encode(const std::optional<platform::Data>& cacheDigest,
                                 const std::optional<std::string>& sealed, const std::vector<Entry>& entries,
                                 const std::optional<int64_t>& activation = std::nullopt,
                                 const std::vector<std::string>& notes = {});
    struct Decoded {
        bool headerRead = false;
        std::optional<platform::Data> cacheDigest;
        std::optional<std::string> sealed;
        std::optional<int64_t> activation;
        std::vector<std::string> notes;
        std::vector<Entry> entries;
        size_t validLength = 0;  // bytes up to the end of the last whole frame
        bool archivedRecords = false;  // a journal of the earlier form
    };
    static Decoded decode(const platform::Data& bytes);

    // ---- Crash points for tests. Every change the cache, the journal, the
    // sealing and the upload worker make to the analytics files (a write, a
    // rename, a removal, a cut, an append) is one step. After
    // stopAfterSteps(k), the first k steps are taken and every later one is
    // not (as if the process had been killed there) until it is reset with
    // nothing.
    static void stopAfterSteps(std::optional<int> k);
    static int stepsTaken();
    // Whether the next step may run (counts it when it does). `what` names
    // the change ("write", "rename", "remove", "move", "append", "cut") and
    // `path` the file, for the observer.
    static bool takeStep(const char* what = "", const std::string& path = {});
    // Whether a stop was reached.
    static bool stopped();
    // Called with each step about to be taken (its number from 1), on the
    // thread taking it; nullptr: none.
    using StepObserver = void (*)(int step, const char* what, const std::string& path);
    static void setStepObserver(StepObserver observer);
    // Called on the thread that reaches the stop, before the step is refused
    // (a test program kills itself there); nullptr: none.
    static void setStopAction(void (*action)());

    // Writes the bytes to the path through a hidden temporary file beside it
    // (synced, then renamed into place): two steps.
    static bool writeFileAtomically(const platform::Data& bytes, const std::string& path);
    static bool removeFile(const std::string& path);
    // Renames, never replacing an existing file.
    static bool moveFile(const std::string& from, const std::string& to);

private:
    // The journal open for appending, checked to be the file at the path
    // and of the compact form; -1 when it cannot be.
    int openForAppending();
    void closeForAppending();

    std::string directory_;
    std::string cachePath_;
    std::string path_;
    int appendFd_ = -1;
    platform::Data frame_;  // the frame being appended, kept for the next
    bool opened_ = false;
    bool pendingTaken_ = false;
    std::vector<Entry> pending_;
    std::optional<platform::Data> cacheDigest_;
    std::optional<int64_t> sealedActivation_;
    std::vector<std::string> takenNotes_;
};

}  // namespace analytics

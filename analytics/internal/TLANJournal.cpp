#include "analytics/internal/TLANJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "analytics/internal/TallyUtility.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/files/FileManager.h"

namespace analytics {

namespace {

constexpr char kMagic[] = {'T', 'L', 'A', 'N', 'J', 'R', 'N', '1'};
constexpr size_t kMagicLength = sizeof(kMagic);
constexpr const char* kJournalName = ".records.journal";
constexpr const char* kSealingPrefix = ".sealing.";
// A frame longer than this is taken for damage (no record comes near it).
constexpr uint32_t kMaxFrameLength = 64u << 20;

std::atomic<int> gStepLimit{-1};  // -1: no stop
std::atomic<int> gSteps{0};
std::atomic<bool> gStopped{false};
std::atomic<TLANJournal::StepObserver> gStepObserver{nullptr};
std::atomic<void (*)()> gStopAction{nullptr};

uint32_t crc32Of(const uint8_t* bytes, size_t length) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)));
}

void putU32(platform::Data& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putFrame(platform::Data& out, const platform::Data& payload) {
    putU32(out, static_cast<uint32_t>(payload.size()));
    putU32(out, crc32Of(payload.data(), payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<platform::Data> recordPayload(const TLANRecord& record, bool waiting) {
    if (!record) return std::nullopt;
    recordArchiveClasses();  // the classes registered
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(record), true);
    if (!archive) return std::nullopt;
    platform::Data payload;
    payload.reserve(archive->size() + 1);
    payload.push_back(waiting ? 1 : 0);
    payload.insert(payload.end(), archive->begin(), archive->end());
    return payload;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// ---- Crash points

void TLANJournal::stopAfterSteps(std::optional<int> k) {
    gStepLimit = k ? *k : -1;
    gSteps = 0;
    gStopped = false;
}

int TLANJournal::stepsTaken() { return gSteps; }

bool TLANJournal::takeStep(const char* what, const std::string& path) {
    const int limit = gStepLimit;
    int taken = gSteps.load();
    do {
        if (limit >= 0 && taken >= limit) {
            gStopped = true;
            if (auto action = gStopAction.load()) action();
            return false;
        }
    } while (!gSteps.compare_exchange_weak(taken, taken + 1));
    if (auto observer = gStepObserver.load()) observer(taken + 1, what, path);
    return true;
}

void TLANJournal::setStepObserver(StepObserver observer) { gStepObserver = observer; }

void TLANJournal::setStopAction(void (*action)()) { gStopAction = action; }

bool TLANJournal::stopped() { return gStopped; }

// ---- File steps

bool TLANJournal::writeFileAtomically(const platform::Data& bytes, const std::string& path) {
    std::string base = baseName(path);
    const std::string temporary = joinPath(parentOf(path), (base.starts_with(".") ? "" : ".") + base + ".tmp");
    if (!takeStep("write", temporary)) return false;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (!takeStep("rename", path)) return false;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool TLANJournal::removeFile(const std::string& path) {
    if (!TallyUtility::isExistAtPath(path)) return true;
    if (!takeStep("remove", path)) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool TLANJournal::moveFile(const std::string& from, const std::string& to) {
    if (!takeStep("move", to)) return false;
    return platform::FileManager::defaultManager().moveItemAtPath(from, to);
}

// ---- Names

std::string TLANJournal::temporaryEnvelopeName(const std::string& name) {
    uint8_t token[8];
    if (!platform::SecureRandom::fill(token, sizeof token)) {
        const uint64_t fallback = static_cast<uint64_t>(::getpid()) << 32 | platform::SecureRandom::uint32();
        std::memcpy(token, &fallback, sizeof token);
    }
    return std::string(kSealingPrefix) + platform::Digest::hexString(platform::Data(token, token + sizeof token)) +
           "." + name;
}

std::optional<std::string> TLANJournal::envelopeNameOfTemporary(const std::string& temporaryName) {
    if (!temporaryName.starts_with(kSealingPrefix)) return std::nullopt;
    auto dot = temporaryName.find('.', std::strlen(kSealingPrefix));
    if (dot == std::string::npos || dot + 1 >= temporaryName.size()) return std::nullopt;
    std::string name = temporaryName.substr(dot + 1);
    if (name.find('/') != std::string::npos || name.starts_with(".")) return std::nullopt;
    return name;
}

// ---- Encoding

platform::Data TLANJournal::encode(const std::optional<platform::Data>& cacheDigest,
                                   const std::optional<std::string>& sealed, const std::vector<Entry>& entries,
                                   const std::optional<int64_t>& activation, const std::vector<std::string>& notes) {
    platform::Data out(kMagic, kMagic + kMagicLength);
    platform::Value::Dictionary header;
    header["version"] = platform::Value(int64_t{1});
    if (cacheDigest) header["cache"] = platform::Value(*cacheDigest);
    if (sealed) header["sealed"] = platform::Value(*sealed);
    if (activation) header["activated"] = platform::Value(*activation);
    if (!notes.empty()) {
        platform::Value::Array names;
        for (const auto& name : notes) names.emplace_back(name);
        header["notes"] = platform::Value(std::move(names));
    }
    auto headerBytes = platform::PropertyList::write(platform::Value(std::move(header)), platform::PropertyListFormat::Binary);
    putFrame(out, headerBytes ? *headerBytes : platform::Data());
    for (const Entry& entry : entries) {
        if (auto payload = recordPayload(entry.record, entry.waiting)) putFrame(out, *payload);
    }
    return out;
}

TLANJournal::Decoded TLANJournal::decode(const platform::Data& bytes) {
    Decoded decoded;
    if (bytes.size() < kMagicLength || std::memcmp(bytes.data(), kMagic, kMagicLength) != 0) return decoded;
    size_t at = kMagicLength;
    bool first = true;
    while (bytes.size() - at >= 8) {
        const uint32_t length = getU32(&bytes[at]);
        const uint32_t crc = getU32(&bytes[at + 4]);
        if (length > kMaxFrameLength || bytes.size() - at - 8 < length) break;
        const uint8_t* payload = &bytes[at + 8];
        if (crc32Of(payload, length) != crc) break;
        at += 8 + static_cast<size_t>(length);
        if (first) {
            first = false;
            auto header = platform::PropertyList::read(platform::Data(payload, payload + length));
            if (!header || !header->isDictionary()) break;
            const auto& dict = *header->asDictionary();
            if (auto it = dict.find("cache"); it != dict.end() && it->second.isData())
                decoded.cacheDigest = *it->second.asData();
            if (auto it = dict.find("sealed"); it != dict.end() && it->second.isString())
                decoded.sealed = *it->second.asString();
            if (auto it = dict.find("activated"); it != dict.end() && it->second.isInteger())
                decoded.activation = it->second.integerValue();
            if (auto it = dict.find("notes"); it != dict.end() && it->second.isArray()) {
                for (const auto& name : *it->second.asArray())
                    if (name.isString()) decoded.notes.push_back(*name.asString());
            }
            decoded.headerRead = true;
            decoded.validLength = at;
            continue;
        }
        decoded.validLength = at;
        if (length < 1) continue;
        const bool waiting = payload[0] == 1;
        platform::Object root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(
            recordArchiveClasses(), platform::Data(payload + 1, payload + length));
        if (auto record = root.as<TLANBaseEvent>()) decoded.entries.push_back({std::move(record), waiting});
    }
    return decoded;
}

// ---- The journal

TLANJournal::TLANJournal() : TLANJournal(TallyUtility::tallyDirectory(), TallyUtility::cacheFilePath()) {}

TLANJournal::TLANJournal(std::string directory, std::string cachePath)
    : directory_(std::move(directory)), cachePath_(std::move(cachePath)) {}

std::string TLANJournal::path() const { return joinPath(directory_, kJournalName); }

void TLANJournal::open() {
    if (opened_) return;
    opened_ = true;
    const std::string journalPath = path();
    auto bytes = platform::readFile(journalPath);
    Decoded decoded = bytes ? decode(*bytes) : Decoded{};
    if (!decoded.headerRead) {
        // No journal (or none that can be read): a cache file already there
        // was written without one, and keeps its records.
        if (auto cache = platform::readFile(cachePath_)) cacheDigest_ = platform::Digest::sha256(*cache);
        writeFileAtomically(encode(cacheDigest_, std::nullopt, {}), journalPath);
        return;
    }
    cacheDigest_ = decoded.cacheDigest;
    sealedActivation_ = decoded.activation;
    pending_ = std::move(decoded.entries);

    // An interrupted sealing: the marked temporary envelope (its records are
    // no longer in the journal) goes into place; any other holds records the
    // journal still has, and goes.
    std::optional<std::string> keep;
    if (decoded.sealed) {
        const std::string temporary = joinPath(directory_, *decoded.sealed);
        auto name = envelopeNameOfTemporary(*decoded.sealed);
        if (name && TallyUtility::isExistAtPath(temporary)) {
            const std::string target = joinPath(directory_, *name);
            if (TallyUtility::isExistAtPath(target))
                removeFile(temporary);
            else
                moveFile(temporary, target);
        }
    }
    if (auto names = platform::FileManager::defaultManager().contentsOfDirectoryAtPath(directory_)) {
        for (const auto& name : *names)
            if (name.starts_with(kSealingPrefix)) removeFile(joinPath(directory_, name));
    }
    // Crash notes whose records the journal holds are done with. One that
    // cannot be removed stays named.
    for (const auto& name : decoded.notes) {
        if (name.empty() || name.find('/') != std::string::npos) continue;
        const std::string note = joinPath(directory_, name);
        if (TallyUtility::isExistAtPath(note) && !removeFile(note)) takenNotes_.push_back(name);
    }
    if (decoded.sealed) {
        // The mark is done with: a later sealing must not find it. The
        // activation stays named until a later rewrite, when the settings
        // hold it.
        writeFileAtomically(encode(cacheDigest_, std::nullopt, pending_, sealedActivation_, takenNotes_),
                            journalPath);
    } else if (bytes && decoded.validLength < bytes->size()) {
        // A torn tail is cut, so that appended frames follow whole ones.
        if (takeStep("cut", journalPath)) {
            if (::truncate(journalPath.c_str(), static_cast<off_t>(decoded.validLength)) != 0)
                writeFileAtomically(encode(cacheDigest_, std::nullopt, pending_, std::nullopt, decoded.notes),
                                    journalPath);
        }
    }
}

std::vector<TLANJournal::Entry> TLANJournal::takePending() {
    open();
    pendingTaken_ = true;
    return std::exchange(pending_, {});
}

bool TLANJournal::append(const TLANRecord& record, bool waiting) {
    open();
    auto payload = recordPayload(record, waiting);
    if (!payload) return false;
    platform::Data frame;
    frame.reserve(payload->size() + 8);
    putFrame(frame, *payload);
    if (!takeStep("append", path())) return false;
    int fd = ::open(path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        // The journal is gone (removed from outside): made again whole.
        return false;
    }
    const bool ok = writeAll(fd, frame.data(), frame.size());
    ::close(fd);
    return ok;
}

bool TLANJournal::rewrite(const std::vector<Entry>& entries, const std::optional<platform::Data>& cacheDigest,
                          const std::optional<std::string>& sealed, const std::optional<int64_t>& activation) {
    open();
    std::optional<platform::Data> digest = cacheDigest;
    const std::vector<Entry>* all = &entries;
    std::vector<Entry> withPending;
    if (!pendingTaken_) {
        // Records of an earlier process not taken yet stay, relative to the
        // cache file they were relative to.
        digest = cacheDigest_;
        withPending = pending_;
        withPending.insert(withPending.end(), entries.begin(), entries.end());
        all = &withPending;
    }
    if (!writeFileAtomically(encode(digest, sealed, *all, sealed ? activation : std::nullopt, takenNotes_), path()))
        return false;
    cacheDigest_ = digest;
    return true;
}

}  // namespace analytics

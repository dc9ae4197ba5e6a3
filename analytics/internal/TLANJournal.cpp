#include "analytics/internal/TLANJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/files/FileManager.h"

namespace analytics {

namespace {

// The journal written now: records in the compact form below.
constexpr char kMagic[] = {'T', 'L', 'A', 'N', 'J', 'R', 'N', '2'};
// The journal of earlier versions: each record a keyed archive. Still read;
// opening one writes it again in the compact form.
constexpr char kArchiveMagic[] = {'T', 'L', 'A', 'N', 'J', 'R', 'N', '1'};
constexpr size_t kMagicLength = sizeof(kMagic);
static_assert(sizeof(kArchiveMagic) == kMagicLength);
constexpr const char* kJournalName = ".records.journal";
constexpr const char* kSealingPrefix = ".sealing.";
// A frame longer than this is taken for damage (no record comes near it).
constexpr uint32_t kMaxFrameLength = 64u << 20;
// The append buffer is let go when a record grew it past this.
constexpr size_t kKeptFrameCapacity = 64u << 10;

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

// ---- The compact record form
//
// A record frame's payload: a flag byte (bit 0: the waiting list), the kind
// (kEvent ...), then the fields in a fixed order, each written directly:
//   base       ts (8-byte double), sendingFlag (byte), type, date, time,
//              session_id (texts)
//   event      event_id, label (texts), acc, du (32-bit, as signed varints),
//              values (a value: a dictionary, or null for none)
//   ekv        du (signed varint), id, key (texts), values (as above)
//   error      context (text)
//   terminate  duration (double), pageViews (a value: an array), latitude,
//              longitude (doubles), gps_time (signed varint)
// A text is a varint of its length + 1 (0: none), then its bytes. A value is a
// tag byte (ValueTag) and its contents; a container's mutable mark is part of
// its tag, as the archived form keeps it. Numbers are little endian; varints
// are 7 bits a byte, low first; signed ones zig-zag. Reading checks every
// length and count against the bytes left, and nesting against kMaxDepth; a
// payload that does not read exactly is no record.

enum RecordKind : uint8_t { kEvent = 1, kEkv = 2, kError = 3, kTerminate = 4 };

enum class ValueTag : uint8_t {
    Null = 0,
    False = 1,
    True = 2,
    Integer = 3,   // signed varint
    Unsigned = 4,  // varint
    Real = 5,      // double
    String = 6,    // length varint, bytes
    Data = 7,      // length varint, bytes
    Date = 8,      // double, seconds since the reference date
    Array = 9,     // count varint, values
    MutableArray = 10,
    Dictionary = 11,  // count varint, then key (length varint, bytes) and value pairs
    MutableDictionary = 12,
    Uid = 13,  // varint
};

constexpr int kMaxDepth = 64;

class RecordWriter {
public:
    explicit RecordWriter(platform::Data& out) : out_(out) {}

    void byte(uint8_t b) { out_.push_back(b); }
    void varint(uint64_t v) {
        // Made in place, then appended at once.
        uint8_t bytes[10];
        size_t n = 0;
        while (v >= 0x80) {
            bytes[n++] = static_cast<uint8_t>(v) | 0x80;
            v >>= 7;
        }
        bytes[n++] = static_cast<uint8_t>(v);
        out_.insert(out_.end(), bytes, bytes + n);
    }
    void signedVarint(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
    void real(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
        out_.insert(out_.end(), bytes, bytes + 8);
    }
    void bytes(const void* p, size_t n) {
        varint(n);
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void text(const std::optional<std::string>& t) {
        if (!t) {
            varint(0);
            return;
        }
        varint(static_cast<uint64_t>(t->size()) + 1);
        out_.insert(out_.end(), t->begin(), t->end());
    }
    void value(const platform::Value& v) {
        using T = platform::Value::Type;
        switch (v.type()) {
            case T::Null: tag(ValueTag::Null); break;
            case T::Boolean: tag(*v.boolean() ? ValueTag::True : ValueTag::False); break;
            case T::Integer:
                tag(ValueTag::Integer);
                signedVarint(*v.integer());
                break;
            case T::UnsignedInteger:
                tag(ValueTag::Unsigned);
                varint(*v.unsignedInteger());
                break;
            case T::Real:
                tag(ValueTag::Real);
                real(*v.real());
                break;
            case T::String:
                tag(ValueTag::String);
                bytes(v.asString()->data(), v.asString()->size());
                break;
            case T::Data:
                tag(ValueTag::Data);
                bytes(v.asData()->data(), v.asData()->size());
                break;
            case T::Date:
                tag(ValueTag::Date);
                real(v.asDate()->timeIntervalSinceReferenceDate);
                break;
            case T::Array:
                tag(v.isMutableContainer() ? ValueTag::MutableArray : ValueTag::Array);
                varint(v.asArray()->size());
                for (const auto& item : *v.asArray()) value(item);
                break;
            case T::Dictionary:
                tag(v.isMutableContainer() ? ValueTag::MutableDictionary : ValueTag::Dictionary);
                varint(v.asDictionary()->size());
                for (const auto& [key, item] : *v.asDictionary()) {
                    bytes(key.data(), key.size());
                    value(item);
                }
                break;
            case T::Uid:
                tag(ValueTag::Uid);
                varint(v.asUid()->value);
                break;
        }
    }
    void dictionary(const std::optional<platform::Value::Dictionary>& d) {
        if (!d) {
            tag(ValueTag::Null);
            return;
        }
        tag(ValueTag::Dictionary);
        varint(d->size());
        for (const auto& [key, item] : *d) {
            bytes(key.data(), key.size());
            value(item);
        }
    }

private:
    void tag(ValueTag t) { out_.push_back(static_cast<uint8_t>(t)); }
    platform::Data& out_;
};

// Reads what RecordWriter wrote; any read past the end or out of shape sets
// the failure, after which every read gives nothing.
class RecordReader {
public:
    RecordReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

    bool failed() const { return failed_; }
    bool atEnd() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }

    uint8_t byte() {
        if (!need(1)) return 0;
        return *p_++;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (!need(1)) return 0;
            const uint8_t b = *p_++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        return fail();
    }
    int64_t signedVarint() {
        const uint64_t v = varint();
        return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    double real() {
        if (!need(8)) return 0;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    std::string bytes() {
        const uint64_t n = varint();
        if (failed_ || n > left()) return fail(), std::string();
        std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
        p_ += n;
        return s;
    }
    std::optional<std::string> text() {
        const uint64_t n = varint();
        if (failed_ || n == 0) return std::nullopt;
        if (n - 1 > left()) return fail(), std::nullopt;
        std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n - 1));
        p_ += n - 1;
        return s;
    }
    platform::Value value(int depth = 0) {
        if (depth > kMaxDepth) return fail(), platform::Value();
        switch (static_cast<ValueTag>(byte())) {
            case ValueTag::Null: return {};
            case ValueTag::False: return platform::Value(false);
            case ValueTag::True: return platform::Value(true);
            case ValueTag::Integer: return platform::Value(signedVarint());
            case ValueTag::Unsigned: return platform::Value(static_cast<unsigned long long>(varint()));
            case ValueTag::Real: return platform::Value(real());
            case ValueTag::String: return platform::Value(bytes());
            case ValueTag::Data: {
                std::string b = bytes();
                return platform::Value(platform::Data(b.begin(), b.end()));
            }
            case ValueTag::Date: return platform::Value(platform::Date{real()});
            case ValueTag::Array:
            case ValueTag::MutableArray: {
                const bool mutableMark = p_[-1] == static_cast<uint8_t>(ValueTag::MutableArray);
                const uint64_t count = varint();
                // Every value takes a byte at least.
                if (failed_ || count > left()) return fail(), platform::Value();
                platform::Value::Array items;
                items.reserve(static_cast<size_t>(count));
                for (uint64_t i = 0; i < count && !failed_; ++i) items.push_back(value(depth + 1));
                platform::Value v(std::move(items));
                v.setMutableContainer(mutableMark);
                return v;
            }
            case ValueTag::Dictionary:
            case ValueTag::MutableDictionary: {
                const bool mutableMark = p_[-1] == static_cast<uint8_t>(ValueTag::MutableDictionary);
                const uint64_t count = varint();
                // Every pair takes two bytes at least.
                if (failed_ || count > left() / 2) return fail(), platform::Value();
                platform::Value::Dictionary items;
                for (uint64_t i = 0; i < count && !failed_; ++i) {
                    std::string key = bytes();
                    platform::Value item = value(depth + 1);
                    if (!failed_) items.insert_or_assign(std::move(key), std::move(item));
                }
                platform::Value v(std::move(items));
                v.setMutableContainer(mutableMark);
                return v;
            }
            case ValueTag::Uid: return platform::Value(platform::Uid{varint()});
        }
        return fail(), platform::Value();
    }
    // A dictionary field: nothing for null or any other value.
    std::optional<platform::Value::Dictionary> dictionary() {
        platform::Value v = value();
        if (failed_ || !v.isDictionary()) return std::nullopt;
        return *v.asDictionary();
    }

private:
    bool need(size_t n) {
        if (failed_ || left() < n) {
            fail();
            return false;
        }
        return true;
    }
    uint64_t fail() {
        failed_ = true;
        p_ = end_;
        return 0;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool failed_ = false;
};

// Appends the record's payload; false (nothing appended) for a record of no
// kind the journal keeps.
bool writeJournalRecord(platform::Data& out, const TLANRecord& record, bool waiting) {
    if (!record) return false;
    const size_t start = out.size();
    RecordWriter w(out);
    w.byte(waiting ? 1 : 0);
    auto base = [&w](const TLANBaseEvent& r) {
        w.real(r.ts);
        w.byte(r.sendingFlag ? 1 : 0);
        w.text(r.type);
        w.text(r.date);
        w.text(r.time);
        w.text(r.session_id);
    };
    const TLANBaseEvent& r = *record;
    const auto& kind = typeid(r);
    if (kind == typeid(TLANEvent)) {
        const auto& e = static_cast<const TLANEvent&>(r);
        w.byte(kEvent);
        base(e);
        w.text(e.event_id);
        w.text(e.label);
        w.signedVarint(static_cast<int32_t>(e.acc));
        w.signedVarint(static_cast<int32_t>(e.du));
        w.dictionary(e.values);
    } else if (kind == typeid(TLANEkv)) {
        const auto& e = static_cast<const TLANEkv&>(r);
        w.byte(kEkv);
        base(e);
        w.signedVarint(e.du);
        w.text(e.id);
        w.text(e.key);
        w.dictionary(e.values);
    } else if (kind == typeid(TLANError)) {
        const auto& e = static_cast<const TLANError&>(r);
        w.byte(kError);
        base(e);
        w.text(e.context);
    } else if (kind == typeid(TLANTerminate)) {
        const auto& t = static_cast<const TLANTerminate&>(r);
        w.byte(kTerminate);
        base(t);
        w.real(t.duration);
        platform::Value views(t.pageViews);
        views.setMutableContainer(true);
        w.value(views);
        w.real(t.latitude);
        w.real(t.longitude);
        w.signedVarint(t.gps_time);
    } else {
        out.resize(start);
        return false;
    }
    return true;
}

std::optional<TLANJournal::Entry> readJournalRecord(const uint8_t* payload, size_t length) {
    RecordReader r(payload, length);
    const uint8_t flags = r.byte();
    const uint8_t kind = r.byte();
    auto base = [&r](TLANBaseEvent& e) {
        e.ts = r.real();
        e.sendingFlag = r.byte() != 0;
        e.type = r.text();
        e.date = r.text();
        e.time = r.text();
        e.session_id = r.text();
    };
    TLANRecord record;
    switch (kind) {
        case kEvent: {
            auto e = std::make_shared<TLANEvent>();
            base(*e);
            e->event_id = r.text();
            e->label = r.text();
            e->acc = static_cast<int32_t>(r.signedVarint());
            e->du = static_cast<int32_t>(r.signedVarint());
            e->values = r.dictionary();
            record = std::move(e);
            break;
        }
        case kEkv: {
            auto e = std::make_shared<TLANEkv>();
            base(*e);
            e->du = static_cast<int32_t>(r.signedVarint());
            e->id = r.text();
            e->key = r.text();
            e->values = r.dictionary();
            record = std::move(e);
            break;
        }
        case kError: {
            auto e = std::make_shared<TLANError>();
            base(*e);
            e->context = r.text();
            record = std::move(e);
            break;
        }
        case kTerminate: {
            auto t = std::make_shared<TLANTerminate>();
            base(*t);
            t->duration = r.real();
            platform::Value views = r.value();
            if (views.isArray()) t->pageViews = *views.asArray();
            t->latitude = r.real();
            t->longitude = r.real();
            t->gps_time = r.signedVarint();
            record = std::move(t);
            break;
        }
        default: return std::nullopt;
    }
    if (r.failed() || !r.atEnd()) return std::nullopt;
    return TLANJournal::Entry{std::move(record), (flags & 1) != 0};
}

// A record frame of the earlier journal: a waiting flag byte, then the
// record's keyed archive.
std::optional<TLANJournal::Entry> readArchivedRecord(const uint8_t* payload, size_t length) {
    if (length < 1) return std::nullopt;
    const bool waiting = payload[0] == 1;
    platform::Object root = platform::KeyedUnarchiver::unarchivedObjectOfClasses(
        recordArchiveClasses(), platform::Data(payload + 1, payload + length));
    auto record = root.as<TLANBaseEvent>();
    if (!record) return std::nullopt;
    return TLANJournal::Entry{std::move(record), waiting};
}

// Appends a record's frame (length, CRC-32, payload); false (nothing
// appended) when the record has no compact form.
bool putRecordFrame(platform::Data& out, const TLANRecord& record, bool waiting) {
    const size_t start = out.size();
    out.resize(start + 8);
    if (!writeJournalRecord(out, record, waiting)) {
        out.resize(start);
        return false;
    }
    const size_t length = out.size() - start - 8;
    const uint32_t crc = crc32Of(out.data() + start + 8, length);
    for (int i = 0; i < 4; ++i) {
        out[start + i] = static_cast<uint8_t>(length >> (8 * i));
        out[start + 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return true;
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
    header["version"] = platform::Value(int64_t{2});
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
    for (const Entry& entry : entries) putRecordFrame(out, entry.record, entry.waiting);
    return out;
}

TLANJournal::Decoded TLANJournal::decode(const platform::Data& bytes) {
    Decoded decoded;
    if (bytes.size() < kMagicLength) return decoded;
    if (std::memcmp(bytes.data(), kArchiveMagic, kMagicLength) == 0)
        decoded.archivedRecords = true;
    else if (std::memcmp(bytes.data(), kMagic, kMagicLength) != 0)
        return decoded;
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
        // A whole frame whose record does not read is skipped.
        auto entry = decoded.archivedRecords ? readArchivedRecord(payload, length) : readJournalRecord(payload, length);
        if (entry) decoded.entries.push_back(std::move(*entry));
    }
    return decoded;
}

// ---- The journal

TLANJournal::TLANJournal() : TLANJournal(TallyUtility::tallyDirectory(), TallyUtility::cacheFilePath()) {}

TLANJournal::TLANJournal(std::string directory, std::string cachePath)
    : directory_(std::move(directory)), cachePath_(std::move(cachePath)), path_(joinPath(directory_, kJournalName)) {}

TLANJournal::~TLANJournal() { closeForAppending(); }

void TLANJournal::closeForAppending() {
    if (appendFd_ >= 0) ::close(appendFd_);
    appendFd_ = -1;
}

int TLANJournal::openForAppending() {
    if (appendFd_ >= 0) {
        // Kept while it is still the journal: a rewrite (ours, or another
        // object's) renames a new file over it, a removal unlinks it.
        struct stat st;
        if (::fstat(appendFd_, &st) == 0 && st.st_nlink > 0) return appendFd_;
        closeForAppending();
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return -1;  // gone (removed from outside)
    // Frames are appended only to a journal of the compact form: one of
    // the earlier form (not yet written again) or any other file is made
    // again whole by the caller.
    char magic[kMagicLength];
    if (::pread(fd, magic, kMagicLength, 0) != static_cast<ssize_t>(kMagicLength) ||
        std::memcmp(magic, kMagic, kMagicLength) != 0) {
        ::close(fd);
        return -1;
    }
    appendFd_ = fd;
    return appendFd_;
}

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
    if (decoded.sealed || decoded.archivedRecords) {
        // The mark is done with: a later sealing must not find it. The
        // activation stays named until a later rewrite, when the settings
        // hold it. A journal of the earlier form is written again in the
        // compact one (a torn tail left out), so that frames can follow.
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
    frame_.clear();
    if (!putRecordFrame(frame_, record, waiting)) return false;
    if (frame_.capacity() > kKeptFrameCapacity && frame_.size() <= kKeptFrameCapacity) {
        // A large record's buffer is not kept for the small ones after it.
        frame_.shrink_to_fit();
    }
    if (!takeStep("append", path_)) return false;
    const int fd = openForAppending();
    if (fd < 0) return false;
    if (!writeAll(fd, frame_.data(), frame_.size())) {
        // Perhaps part of a frame is written: the caller's rewrite replaces
        // the file, and this descriptor with it.
        closeForAppending();
        return false;
    }
    return true;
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
    if (!writeFileAtomically(encode(digest, sealed, *all, sealed ? activation : std::nullopt, takenNotes_), path_))
        return false;
    closeForAppending();  // the file it appended to is replaced
    cacheDigest_ = digest;
    return true;
}

}  // namespace analytics

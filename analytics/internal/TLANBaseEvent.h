// What the analytics SDK records between a session's start and end: events,
// events with attributes ("ekv", or "gkv" for games), errors and the session
// records themselves. Each record is made on the caller's thread, handed to
// the main thread as a work item (TLWorkDispatch.h) and filed in one list of
// TallyInternal; from there it is archived into the cache file or turned into
// wire records for an envelope. A record is used by one thread at a time.
//
// Archived form (platform::KeyedArchive): the base fields under "self.ts"
// (double), "self.type", "self.date", "self.time", "self.session_id",
// "self.sendingFlag" (boolean); each subclass's fields after them under
// "self.<field>". Reading an archive takes every field from its key and does
// not consult the clock. The classes are registered under their own names
// and support secure coding; kTLANRecordArchiveClasses lists what a record
// archive may hold.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"

namespace analytics {

// Pairs of attributes an event record keeps; "__ct__" (a counter) comes on top.
inline constexpr size_t kMaxAttributes = 10;
inline constexpr const char* kCounterKey = "__ct__";

class TLANBaseEvent : public platform::Coding {
public:
    // date ("yyyy-MM-dd"), time ("HH:mm:ss") and ts from one reading of the
    // clock.
    TLANBaseEvent();
    ~TLANBaseEvent() override = default;

    // Creation time, seconds since 1970.
    double ts = 0;
    // "event", "ekv", "gkv", "error" or "terminate".
    std::optional<std::string> type;
    std::optional<std::string> date;
    std::optional<std::string> time;
    // The session the record belongs to (set when it is filed).
    std::optional<std::string> session_id;
    // Kept and archived only.
    bool sendingFlag = false;

    // The record's dictionary form (see each class).
    virtual platform::Value::Dictionary attributes() const;
    // The record's "TLLOG: ..." line while logging is on; none for the base.
    virtual void outputTLLog() const;

    // The same object, or the same class with exactly the same ts.
    bool isEqual(const TLANBaseEvent& other) const;
    // ts as an unsigned 64-bit integer.
    uint64_t hash() const;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<TLANBaseEvent> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

protected:
    struct FromArchive {};
    // Fields from the archive, the clock untouched.
    TLANBaseEvent(FromArchive, platform::KeyedUnarchiver& coder);
};

// A counted or timed event (type "event").
class TLANEvent final : public TLANBaseEvent {
public:
    TLANEvent();
    std::optional<std::string> event_id;
    std::optional<std::string> label;
    int64_t acc = 0;  // archived as a 32-bit integer
    int64_t du = 0;   // milliseconds; archived as a 32-bit integer
    // Only read from and written to archives.
    std::optional<platform::Value::Dictionary> values;

    // du = (now - ts) * 1000, truncated to 32 bits.
    void updateDu();

    platform::Value::Dictionary attributes() const override;
    void outputTLLog() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<TLANEvent> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    TLANEvent(FromArchive, platform::KeyedUnarchiver& coder);
};

// An event with attributes (type "ekv", or "gkv" for game events).
class TLANEkv final : public TLANBaseEvent {
public:
    TLANEkv();
    // Nullptr (after printing the reserved-key line) when a key of the values
    // is "id", "ts" or "du"; otherwise the record with the accepted values
    // (processDictionary).
    static std::shared_ptr<TLANEkv> createWithId(const std::optional<std::string>& id,
                                                 const std::optional<std::string>& key,
                                                 const std::optional<platform::Value::Dictionary>& values, bool isGKV);

    int32_t du = 0;  // milliseconds
    std::optional<std::string> id;
    // Pairing key of begin/end events with attributes.
    std::optional<std::string> key;
    std::optional<platform::Value::Dictionary> values;

    // The accepted pairs of the values, by the record's type.
    platform::Value::Dictionary processDictionary(const platform::Value::Dictionary& values) const;
    void updateDu();

    platform::Value::Dictionary attributes() const override;
    void outputTLLog() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<TLANEkv> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    TLANEkv(FromArchive, platform::KeyedUnarchiver& coder);
};

// An error or crash (type "error").
class TLANError final : public TLANBaseEvent {
public:
    TLANError();
    std::optional<std::string> context;

    platform::Value::Dictionary attributes() const override;
    void outputTLLog() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<TLANError> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    TLANError(FromArchive, platform::KeyedUnarchiver& coder);
};

// The record of one session (type "terminate").
class TLANTerminate final : public TLANBaseEvent {
public:
    TLANTerminate();
    explicit TLANTerminate(double duration);

    double duration = 0;  // seconds
    // Page views in the order they ended: each a two-element array (page
    // name, seconds as a number).
    platform::Value::Array pageViews;
    double latitude = 0;
    double longitude = 0;
    int64_t gps_time = 0;  // milliseconds since 1970

    // Both coordinates non-zero and gps_time above 0.
    bool hasGPSInfo() const;

    platform::Value::Dictionary attributes() const override;
    void outputTLLog() const override;
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<TLANTerminate> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

private:
    TLANTerminate(FromArchive, platform::KeyedUnarchiver& coder);
};

using TLANRecord = std::shared_ptr<TLANBaseEvent>;
using TLANRecordList = std::vector<TLANRecord>;

// The classes a record archive (a list of records) may be made of: the four
// record classes and the values of their fields.
const platform::ClassList& recordArchiveClasses();

}  // namespace analytics

// The log body: what the SDK recorded (TallyInternal's lists) and the device
// and application facts, as one TLTUALogEntry, encoded and compressed for
// the next envelope; the service's answer (TLTResponse) with its imprint;
// the id tracking of the device identifiers.
//
// Times in the records are milliseconds since 1970 (the records' own times
// and durations are seconds, page views whole seconds). Settings: "tlImprint"
// (the encoded imprint), "tlIDTracking" (the encoded id tracking),
// "tlActivateMsg", the id domains' counters "tl<domain>VersionNum" and the
// request statistics (TallyConfig.h).
//
// Failures: a body that cannot be encoded is not made and the records stay
// where they are; a body of 4 MiB or more before compression, or 205 KiB or
// more after it, drops the whole cache (it would block every later report)
// and is not made either. An imprint whose checksum does not match is not
// used. Undecodable stored bytes read as absent.
//
// Threads: bodies are built on the main thread (they read TallyInternal's
// lists there); verifyResponseData, saveIdTracking and clearControlPolicy
// run on the upload worker's thread. The body record, the id tracking and
// the stored imprint's read-modify-write are guarded by the object's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/records/TLTRecords.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace analytics {

// Limits of one body: the encoded record, and the record once compressed.
inline constexpr size_t kTallyMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr size_t kTallyMaxEntityBytes = 205 * 1024;

class TallyThrift {
public:
    // Made once: device, app and misc info, the log entry, the activation
    // message (when none was sent yet), the id tracking.
    static std::shared_ptr<TallyThrift> sharedInstance();
    TallyThrift();
    virtual ~TallyThrift() = default;

    // The compressed body for the next envelope, or nothing (an encoding or
    // compression failure, or a body over the limits: 4 MiB before
    // compression, 205 KiB after, when the whole cache is dropped).
    std::optional<platform::Data> entityData();
    // The encoded, uncompressed body, or nothing (encoding failed: the
    // records stay; too large: the cache is dropped). Main thread.
    std::optional<platform::Data> toData();
    // Decodes a log entry (nothing in the SDK calls it): the fields read
    // before a decoding failure.
    std::shared_ptr<TLTUALogEntry> fromData(const platform::Data& data);
    // Whether the service accepted the envelope: the body decodes as a
    // TLTResponse and its resp_code is 1; then a valid imprint it carries is
    // applied. A body that is no answer of the service (it does not decode,
    // or holds no resp_code) is not accepted, and the error says so; a
    // decoded refusal leaves the error untouched.
    bool verifyResponseData(const platform::Data& data, platform::Error* error = nullptr);
    // After a delivered envelope: the journals are emptied and the id
    // tracking stored (nothing while it has no snapshot).
    void saveIdTracking();
    // The control policy leaves the body (after every post attempt).
    void clearControlPolicy();
    // The activation message has gone out: its time is stored (once) and it
    // leaves the body.
    void setActivateMsgFlag();
    // The time of the activation message the body holds, if it holds one.
    std::optional<int64_t> activationInBody();
    // The active user from "TLProfilePUID" and "TLProfileProvider" (unset
    // without a stored id). Nothing in the SDK calls it.
    void buildActiveUser();
    // Merges an incoming imprint into the stored one ("defcon" goes to the
    // scheduling) and stores it with its version and a new checksum.
    void updateImprint(const TLTImprint& imprint);

    // The stored imprint's value for the key, or nothing.
    static std::optional<std::string> imprintPropertyValueWithKey(const std::string& key);
    // False for no imprint or one without a property map; else whether its
    // checksum is the one generateImprintChecksum computes.
    static bool validateImprintChecksum(const std::shared_ptr<TLTImprint>& imprint);
    // MD5 (32 lower-case hex digits) of, for each property key in
    // case-insensitive order, the key, the value, the ts (decimal) and the
    // guid ("(null)" for an absent text), then the version (decimal).
    static std::string generateImprintChecksum(const TLTImprint& imprint);

    // The body record (read it under lock()).
    std::shared_ptr<TLTUALogEntry> UALogEntry;
    std::shared_ptr<TLTIdTracking> idTracking;
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

protected:
    // Writes the body record to the protocol: the encoding step of toData.
    // Raises libthrift's exceptions (or the allocator's); a subclass may
    // stand in for an encoder that fails.
    virtual void writeLogEntry(const TLTUALogEntry& entry, TLTProtocol* protocol);

private:
    // Creation-time parts.
    void buildDeviceInfo();
    void buildAppInfo();
    void buildMiscInfo();
    void buildLogEntry();
    void buildActivateMsg();
    void buildIdTracking();
    // A fresh id tracking (a snapshot and a journal per available domain),
    // stored under "tlIDTracking".
    void writeIdTracking();

    // Per-body parts.
    void buildClientStats();
    void buildSessionsAndInstantMessages();
    void buildSessions();
    void buildInstantMessages();
    void buildImprint();
    void buildControlPolicy();
    // The body record's bytes, or nothing when the encoding failed.
    std::optional<platform::Data> encodeLogEntry();

    std::recursive_mutex mutex_;
    std::shared_ptr<TLTDeviceInfo> deviceInfo;
    std::shared_ptr<TLTAppInfo> appInfo;
    std::shared_ptr<TLTMiscInfo> miscInfo;
    std::shared_ptr<TLTActivateMsg> activateMsg;
    std::shared_ptr<TLTClientStats> clientStats;
    TLTList<TLTSession> sessions;
    TLTList<TLTInstantMsg> instantMessages;
};

}  // namespace analytics

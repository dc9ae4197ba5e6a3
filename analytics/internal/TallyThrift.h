// The log body: what the SDK recorded (TallyInternal's lists) and the device
// and application facts, as one TLTUALogEntry, encoded and compressed for
// the next envelope; the service's answer (TLTResponse) with its imprint;
// the id tracking of the device identifiers.
//
// Bodies are built on the main thread; verifyResponseData, saveIdTracking
// and clearControlPolicy run on the upload worker's thread. The body record
// and the id tracking are guarded by the object's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/records/TLTRecords.h"
#include "platform/core/Data.h"

namespace analytics {

class TallyThrift {
public:
    // Made once: device, app and misc info, the log entry, the activation
    // message (when none was sent yet), the id tracking.
    static std::shared_ptr<TallyThrift> sharedInstance();
    TallyThrift();

    // The compressed body for the next envelope, or nothing (nothing to
    // send, an encoding failure, or a body over the limits: 4 MiB before
    // compression, 205 KiB after, when the whole cache is dropped).
    std::optional<platform::Data> entityData();
    // The encoded, uncompressed body, or nothing.
    std::optional<platform::Data> toData();
    // Decodes a log entry (nothing in the SDK calls it).
    std::shared_ptr<TLTUALogEntry> fromData(const platform::Data& data);
    // Whether the service accepted the envelope (resp_code 1); applies a
    // valid imprint.
    bool verifyResponseData(const platform::Data& data);
    // After a delivered envelope: the journals are emptied and the id
    // tracking stored.
    void saveIdTracking();
    void clearControlPolicy();
    // The activation message has gone out.
    void setActivateMsgFlag();
    void buildActiveUser();

    // The stored imprint's value for the key, or nothing.
    static std::optional<std::string> imprintPropertyValueWithKey(const std::string& key);
    static bool validateImprintChecksum(const std::shared_ptr<TLTImprint>& imprint);
    static std::string generateImprintChecksum(const TLTImprint& imprint);

    // The body record (read it under lock()).
    std::shared_ptr<TLTUALogEntry> UALogEntry;
    std::shared_ptr<TLTIdTracking> idTracking;
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace analytics

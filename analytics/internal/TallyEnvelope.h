// Seals log bodies into envelopes (TLEnvelope, encoded with the Thrift
// binary protocol) and writes each one to its own file in the analytics
// directory, named by the sealing time in milliseconds ("<ms>_envelope.log").
// The signature of the installation, the serial numbers and the guid and
// checksum of each envelope are built here. Main thread; the serial number
// step takes the object's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/records/TLTRecords.h"
#include "platform/core/Data.h"

namespace analytics {

class TallyEnvelope {
public:
    static std::shared_ptr<TallyEnvelope> sharedInstance();
    TallyEnvelope();

    // Seals the log body (TallyThrift::entityData) and writes the envelope
    // file (TallyInternal::saveEnvelope); the encoded envelope, or nothing
    // when there was no body or the file was not written. The serial number
    // advances in every case.
    std::optional<platform::Data> makeEnvelopeData();
    // The encoded envelope for the entity; nothing for none.
    std::optional<platform::Data> toDataWithEntity(const std::optional<platform::Data>& entity);

    // The length of the uncompressed body, set before each sealing.
    void setLength(int32_t length);
    int32_t length() const;
    // The installation signature (32 bytes), empty until the first sealing.
    platform::Data signature() const;

private:
    mutable std::mutex mutex_;
};

}  // namespace analytics

// Seals log bodies into envelopes (TLEnvelope, encoded with the Thrift
// binary protocol) and writes each one to its own file in the analytics
// directory, named by the sealing time in milliseconds ("<ms>_envelope.log").
// The signature of the installation, the serial numbers and the guid and
// checksum of each envelope are built here.
//
// An envelope carries the compressed log body (the entity), enciphered with
// AES-128 under bytes 1..16 of the signature when the imprint's "codex" is
// "1" (or, with no "codex", when the encrypt switch is on); a guid of 32
// bytes that interleaves the MD5 of the entity (even bytes) with the MD5 of
// the device identity (IDFV then SlotUDID; odd bytes), its first two and
// last two bytes taken from the signature, every byte XOR the sealing time
// in seconds (4 bytes, least significant first); and a checksum, the MD5 of
// signature, serial number, time, body length and guid as text. The first
// envelope of an installation makes the signature: its guid, stored under
// "tlSignature" and never replaced (a stored value of another length than
// 32 bytes counts as none and is made anew). "tlSerialNum" holds the serial
// number of the next envelope and advances on every sealing attempt, from
// 2^31-1 round to 1.
//
// Failures give no envelope, never a part of one: no body, a cipher that
// fails, an encoding cut short, or a file that cannot be written. Two
// envelopes sealed within the same millisecond get two files: the later one
// takes the next free millisecond's name.
//
// Main thread. The state is guarded by the object's lock, so the signature
// and the body length may be read from any thread.
#pragma once

#include <array>
#include <cstddef>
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
    // Version "V1.0", the address from the application key, the identity
    // (buildIdentity), the stored signature (fetchSignature) and a new
    // TLEnvelope with version and address set.
    TallyEnvelope();

    // Seals the log body (TallyThrift::entityData) and writes the envelope
    // file (TallyInternal::saveEnvelope); the encoded envelope, or nothing
    // when there was no body, the sealing failed or the file was not written.
    // The serial number advances in every case.
    std::optional<platform::Data> makeEnvelopeData();
    // makeEnvelopeData with the body given rather than TallyThrift's;
    // `activation` the time of the activation message the body holds.
    std::optional<platform::Data> makeEnvelopeDataWithEntity(const std::optional<platform::Data>& entity,
                                                             const std::optional<int64_t>& activation = std::nullopt);
    // The encoded envelope for the entity (at the sealing time last set by
    // makeEnvelopeData); nothing for no entity, a cipher failure or an
    // encoding cut short. Takes the imprint's "codex".
    std::optional<platform::Data> toDataWithEntity(const std::optional<platform::Data>& entity);
    // toDataWithEntity with the imprint's "codex" value given.
    std::optional<platform::Data> toDataWithEntity(const std::optional<platform::Data>& entity,
                                                   const std::optional<std::string>& codex);

    // The length of the uncompressed body, set before each sealing.
    void setLength(int32_t length);
    int32_t length() const;
    // The installation signature (32 bytes), empty until the first sealing.
    platform::Data signature() const;

    // ---- The steps of a sealing.

    // identityMD5 = MD5 of the IDFV followed by the SlotUDID ("%@%@"; an
    // absent one reads "(null)").
    void buildIdentity();
    // Takes "tlSignature" into the signature when it holds 32 bytes.
    void fetchSignature();
    // serialNum = "tlSerialNum", or 1 (then stored) when nothing is stored;
    // a stored value outside 1..2^31-1 reads as 1. Into the record's
    // serial_num.
    void buildSerialNum();
    // guid = merge, its bytes 0, 1, 30, 31 from the source (0 without one or
    // past its end), every byte XOR the sealing time's byte i mod 4.
    void buildGUIDWithData(const std::optional<platform::Data>& source);
    // As buildGUIDWithData; without a source the guid is first made the
    // signature (as the first sealing does) and rebuilt from it.
    void buildGUIDWithSignature(const std::optional<platform::Data>& source);
    // Ignored for absent or empty bytes; else they become the signature,
    // are stored under "tlSignature" when it holds no data, and the guid is
    // rebuilt from the signature.
    void setSignatureWithData(const std::optional<platform::Data>& data);
    // M[2k] = entityMD5[k], M[2k+1] = identityMD5[k].
    std::array<uint8_t, 32> mergeEntityAndIdentity() const;
    // checksum = MD5 of "%@%d%d%d%@" (signature hex, serial number, time,
    // length, guid hex) as 32 lower-case hex digits; into the record.
    void generateChecksum();
    // The inverse checks of the guid (nothing in the SDK calls them): the
    // time in the guid's ends against the sealing time, the digests in its
    // middle against entityMD5 and identityMD5.
    bool verifyTimestamp() const;
    bool verifyChecksum() const;
    // Logs "< " + "%02x " per byte + ">\n".
    static void printBytes(const uint8_t* bytes, size_t length);

    // ---- The state of the last sealing (copies).

    int32_t serialNum() const;
    // Sealing time, whole seconds since 1970.
    int32_t timestamp() const;
    void setTimestamp(int32_t seconds);
    platform::Data guid() const;
    std::string checksum() const;
    std::array<uint8_t, 16> identityMD5() const;
    std::array<uint8_t, 16> entityMD5() const;
    std::optional<platform::Data> envelopeData() const;

private:
    // The stored signature when "tlSignature" holds 32 bytes of data;
    // anything else counts as none.
    static std::optional<platform::Data> storedSignature();
    // The stored serial number, none when nothing is stored; a stored value
    // whose integer reading is not from 1 to 2^31-1 reads as 1.
    static std::optional<int32_t> storedSerialNum();
    // The next free envelope file path at or after the millisecond; nothing
    // when every name tried is taken.
    static std::optional<std::string> freeEnvelopePath(int64_t milliseconds);

    mutable std::recursive_mutex mutex_;
    std::array<uint8_t, 16> identityMD5_{};
    std::array<uint8_t, 16> entityMD5_{};
    std::string signatureString_;
    std::string guidString_;
    std::string checksum_;
    std::string version_;
    std::optional<std::string> address_;
    int32_t timestamp_ = 0;
    int32_t serialNum_ = 0;
    int32_t length_ = 0;
    std::shared_ptr<TLEnvelope> enveloper_;
    platform::Data signature_;
    platform::Data guid_;
    std::optional<platform::Data> envelopeData_;
};

}  // namespace analytics

#include "analytics/internal/TallyEnvelope.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"

namespace analytics {

namespace {

constexpr const char* kEnvelopeVersion = "V1.0";
// The installation signature's length in bytes (a guid's).
constexpr size_t kSignatureLength = 32;
// How many milliseconds after the sealing time are tried for a file name
// before the envelope is given up: far more envelopes than one job seals.
constexpr int kEnvelopeNameProbes = 1000;

// A missing identifier reads as the platform prints a missing object.
std::string identifierText(const std::string& identifier) { return identifier.empty() ? "(null)" : identifier; }

std::string lowerHex(const uint8_t* bytes, size_t length) {
    return TLANUtil::bytesToHexString(bytes, static_cast<int64_t>(length));
}

std::array<uint8_t, 16> md5Of(const platform::Data& data) {
    const platform::Data digest = TLANUtil::md5DataWithData(data);
    std::array<uint8_t, 16> out{};
    for (size_t n = 0; n < out.size() && n < digest.size(); ++n) out[n] = digest[n];
    return out;
}

}  // namespace

std::shared_ptr<TallyEnvelope> TallyEnvelope::sharedInstance() {
    static const auto& instance = *new std::shared_ptr<TallyEnvelope>(std::make_shared<TallyEnvelope>());
    return instance;
}

TallyEnvelope::TallyEnvelope() : version_(kEnvelopeVersion), address_(TallyApp::sharedInstance()->appid.get()) {
    buildIdentity();
    fetchSignature();
    enveloper_ = std::make_shared<TLEnvelope>();
    enveloper_->setVersion(version_);
    enveloper_->setAddress(address_);
}

// ---- Files.

std::optional<platform::Data> TallyEnvelope::makeEnvelopeData() {
    auto thrift = TallyThrift::sharedInstance();
    // Taken before the body: the message the body holds.
    const auto activation = thrift->activationInBody();
    return makeEnvelopeDataWithEntity(thrift->entityData(), activation);
}

std::optional<platform::Data> TallyEnvelope::makeEnvelopeDataWithEntity(const std::optional<platform::Data>& entity,
                                                                        const std::optional<int64_t>& activation) {
    const double now = platform::Date::now().timeIntervalSince1970();
    const auto codex = entity ? TallyThrift::imprintPropertyValueWithKey("codex") : std::nullopt;
    std::optional<platform::Data> envelope;
    {
        // The other objects of the SDK are called outside the lock.
        std::lock_guard lock(mutex_);
        // Whole seconds, kept in 32 bits as the envelope carries them (from
        // 2038 on they wrap round, a defined conversion through 64 bits).
        timestamp_ = static_cast<int32_t>(static_cast<int64_t>(std::trunc(now)));
        envelope = toDataWithEntity(entity, codex);
        // Every attempt uses up a serial number, a failed one too. It is
        // stored before the file is written: a process killed in between
        // leaves a gap in the numbers, never a number sent twice. After
        // 2^31-1 the numbers wrap round to 1 (never to a negative one).
        const int32_t stored = storedSerialNum().value_or(0);
        const int32_t next = stored == std::numeric_limits<int32_t>::max() ? 1 : stored + 1;
        TallyConfig::setConfigure(platform::Value(int64_t{next}), kTallySerialNumKey);
    }
    if (envelope) {
        // An envelope sealed within the millisecond of an earlier one that
        // is still on disk takes the next free name rather than being lost.
        const auto path = freeEnvelopePath(static_cast<int64_t>(now * 1000.0));
        if (path && TallyInternal::sharedInstance()->saveEnvelope(*envelope, *path, activation)) {
            TallyThrift::sharedInstance()->setActivateMsgFlag();
        } else {
            // The records stay where they are for a later envelope.
            TLANLogLine("envelope not written: %@", path ? *path : std::string("no free name"));
            envelope.reset();
        }
    }
    return envelope;
}

std::optional<std::string> TallyEnvelope::freeEnvelopePath(int64_t milliseconds) {
    for (int n = 0; n < kEnvelopeNameProbes; ++n) {
        std::string path = TallyUtility::generateEnvelopeFileNameWithTS(std::to_string(milliseconds + n));
        if (!TallyUtility::isExistAtPath(path)) return path;
    }
    return std::nullopt;
}

// ---- Sealing.

std::optional<platform::Data> TallyEnvelope::toDataWithEntity(const std::optional<platform::Data>& entity) {
    if (!entity) return std::nullopt;
    return toDataWithEntity(entity, TallyThrift::imprintPropertyValueWithKey("codex"));
}

std::optional<platform::Data> TallyEnvelope::toDataWithEntity(const std::optional<platform::Data>& entity,
                                                              const std::optional<std::string>& codex) {
    std::lock_guard lock(mutex_);
    if (!entity) return std::nullopt;
    buildSerialNum();
    platform::Data body = *entity;
    entityMD5_ = md5Of(body);
    if (const auto stored = storedSignature()) {
        buildGUIDWithData(stored);
    } else {
        // The first envelope of the installation: its guid becomes the
        // signature, and the guid is rebuilt from it.
        buildGUIDWithData(std::nullopt);
        setSignatureWithData(guid_);
    }

    const bool encipher = codex ? *codex == "1" : TallyApp::sharedInstance()->encryptEnabled.load();
    if (encipher) {
        // The key: the signature less its first byte, cut to 16 bytes.
        const size_t from = std::min<size_t>(1, signature_.size());
        const size_t to = std::min<size_t>(17, signature_.size());
        const platform::Data key(signature_.begin() + static_cast<std::ptrdiff_t>(from),
                                 signature_.begin() + static_cast<std::ptrdiff_t>(to));
        auto cipher = TallyUtility::AES128EncryptData(body, key);
        if (!cipher) {
            // An envelope without its entity would be taken and lost.
            TLANLogLine("envelope not sealed: the body could not be enciphered");
            return std::nullopt;
        }
        body = std::move(*cipher);
        entityMD5_ = md5Of(body);
        buildGUIDWithData(signature_);
        enveloper_->setCodex(1);
    } else {
        enveloper_->setCodex(0);
    }
    enveloper_->setEntity(std::move(body));

    guidString_ = lowerHex(guid_.data(), guid_.size());
    enveloper_->setGuid(guidString_);
    enveloper_->setLength(length_);
    enveloper_->setTs_secs(timestamp_);
    signatureString_ = lowerHex(signature_.data(), signature_.size());
    enveloper_->setSignature(signatureString_);
    generateChecksum();

    platform::Error error;
    auto encoded = TLTEncodeWhole(*enveloper_, &error);
    if (!encoded) {
        TLANLogLine("envelope not sealed: %@", error.localizedDescription());
        return std::nullopt;
    }
    envelopeData_ = encoded;
    return encoded;
}

void TallyEnvelope::setLength(int32_t length) {
    std::lock_guard lock(mutex_);
    length_ = length;
}

int32_t TallyEnvelope::length() const {
    std::lock_guard lock(mutex_);
    return length_;
}

platform::Data TallyEnvelope::signature() const {
    std::lock_guard lock(mutex_);
    return signature_;
}

// ---- The steps.

void TallyEnvelope::buildIdentity() {
    const std::string identity =
        platform::stringWithFormat("%@%@", identifierText(TLANUtil::idfv()), identifierText(TLANUtil::slotUDIDString()));
    std::lock_guard lock(mutex_);
    identityMD5_ = TLANUtil::md5BytesWithString(identity);
}

std::optional<platform::Data> TallyEnvelope::storedSignature() {
    const auto stored = TallyConfig::configureWithKey(kTallySignatureKey);
    // Anything but 32 bytes is a damaged store: it counts as no signature,
    // so the next sealing makes one anew (a short one would give envelopes a
    // short signature and, enciphered, a key too short to seal with).
    if (!stored || !stored->asData() || stored->asData()->size() != kSignatureLength) return std::nullopt;
    return *stored->asData();
}

std::optional<int32_t> TallyEnvelope::storedSerialNum() {
    const auto stored = TallyConfig::configureWithKey(kTallySerialNumKey);
    if (!stored) return std::nullopt;
    // Serial numbers run from 1 to 2^31-1; a stored value that reads as
    // none of them (a damaged store) starts again from 1.
    const int64_t value = stored->integerValue();
    if (value < 1 || value > std::numeric_limits<int32_t>::max()) return 1;
    return static_cast<int32_t>(value);
}

void TallyEnvelope::fetchSignature() {
    if (auto stored = storedSignature()) {
        std::lock_guard lock(mutex_);
        signature_ = std::move(*stored);
    }
}

void TallyEnvelope::buildSerialNum() {
    std::lock_guard lock(mutex_);
    if (const auto stored = storedSerialNum()) {
        serialNum_ = *stored;
    } else {
        serialNum_ = 1;
        TallyConfig::setConfigure(platform::Value(int64_t{1}), kTallySerialNumKey);
    }
    enveloper_->setSerial_num(serialNum_);
}

std::array<uint8_t, 32> TallyEnvelope::mergeEntityAndIdentity() const {
    std::lock_guard lock(mutex_);
    std::array<uint8_t, 32> merged{};
    for (size_t k = 0; k < 16; ++k) {
        merged[2 * k] = entityMD5_[k];
        merged[2 * k + 1] = identityMD5_[k];
    }
    return merged;
}

void TallyEnvelope::buildGUIDWithData(const std::optional<platform::Data>& source) {
    std::lock_guard lock(mutex_);
    std::array<uint8_t, 32> m = mergeEntityAndIdentity();
    for (size_t i : {size_t{0}, size_t{1}, size_t{30}, size_t{31}}) {
        m[i] = source && i < source->size() ? (*source)[i] : 0;
    }
    const auto t = static_cast<uint32_t>(timestamp_);
    for (size_t i = 0; i < m.size(); ++i) m[i] ^= static_cast<uint8_t>(t >> (8 * (i % 4)));
    guid_.assign(m.begin(), m.end());
}

void TallyEnvelope::buildGUIDWithSignature(const std::optional<platform::Data>& source) {
    std::lock_guard lock(mutex_);
    buildGUIDWithData(source);
    if (!source) setSignatureWithData(guid_);
}

void TallyEnvelope::setSignatureWithData(const std::optional<platform::Data>& data) {
    if (!data || data->empty()) return;
    std::lock_guard lock(mutex_);
    signature_ = *data;
    if (!storedSignature()) TallyConfig::setConfigure(platform::Value(signature_), kTallySignatureKey);
    buildGUIDWithData(signature_);
}

void TallyEnvelope::generateChecksum() {
    std::lock_guard lock(mutex_);
    const std::string text =
        platform::stringWithFormat("%@%d%d%d%@", signatureString_, serialNum_, timestamp_, length_, guidString_);
    const auto digest = TLANUtil::md5BytesWithString(text);
    checksum_ = lowerHex(digest.data(), digest.size());
    enveloper_->setChecksum(checksum_);
}

bool TallyEnvelope::verifyTimestamp() const {
    std::lock_guard lock(mutex_);
    if (guid_.size() != 32) return false;
    if (signature_.size() < 32) {
        TLANLogLine("Exception occurred: %@, %@", std::string("signature shorter than the guid"),
                    std::string("NSRangeException"));
        return true;
    }
    const uint32_t t = uint32_t{static_cast<uint8_t>(guid_[0] ^ signature_[0])} |
                       uint32_t{static_cast<uint8_t>(guid_[1] ^ signature_[1])} << 8 |
                       uint32_t{static_cast<uint8_t>(guid_[30] ^ signature_[30])} << 16 |
                       uint32_t{static_cast<uint8_t>(guid_[31] ^ signature_[31])} << 24;
    if (serialNum_ == 1 && t == 0) return true;
    return t == static_cast<uint32_t>(timestamp_);
}

bool TallyEnvelope::verifyChecksum() const {
    std::lock_guard lock(mutex_);
    if (guid_.size() != 32) return false;
    const auto t = static_cast<uint32_t>(timestamp_);
    for (size_t k = 2; k <= 13; ++k) {
        const auto even = static_cast<uint8_t>(guid_[2 * k] ^ static_cast<uint8_t>(t >> (8 * ((2 * k) % 4))));
        const auto odd = static_cast<uint8_t>(guid_[2 * k + 1] ^ static_cast<uint8_t>(t >> (8 * ((2 * k + 1) % 4))));
        if (even != entityMD5_[k] || odd != identityMD5_[k]) return false;
    }
    return true;
}

void TallyEnvelope::printBytes(const uint8_t* bytes, size_t length) {
    std::string text = "< ";
    for (size_t n = 0; n < length; ++n) text += platform::stringWithFormat("%02x ", bytes[n]);
    TLANLogLine("%@", text + ">\n");
}

// ---- State.

int32_t TallyEnvelope::serialNum() const {
    std::lock_guard lock(mutex_);
    return serialNum_;
}

int32_t TallyEnvelope::timestamp() const {
    std::lock_guard lock(mutex_);
    return timestamp_;
}

void TallyEnvelope::setTimestamp(int32_t seconds) {
    std::lock_guard lock(mutex_);
    timestamp_ = seconds;
}

platform::Data TallyEnvelope::guid() const {
    std::lock_guard lock(mutex_);
    return guid_;
}

std::string TallyEnvelope::checksum() const {
    std::lock_guard lock(mutex_);
    return checksum_;
}

std::array<uint8_t, 16> TallyEnvelope::identityMD5() const {
    std::lock_guard lock(mutex_);
    return identityMD5_;
}

std::array<uint8_t, 16> TallyEnvelope::entityMD5() const {
    std::lock_guard lock(mutex_);
    return entityMD5_;
}

std::optional<platform::Data> TallyEnvelope::envelopeData() const {
    std::lock_guard lock(mutex_);
    return envelopeData_;
}

}  // namespace analytics

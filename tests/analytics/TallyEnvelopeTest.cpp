// The envelope record (TLEnvelope) against byte tables written by hand, and
// the sealing of envelopes: the signature made by the first envelope, the
// guid and checksum worked out by hand, the codex decision, the serial
// numbers, the envelope files and their names, and the failures that give
// no envelope (no body, a cipher failure, a file that cannot be written).
#include "analytics/internal/TallyEnvelope.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyUtility.h"
#include "analytics/records/TLTRecords.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "tests/analytics/TLTRecordsTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/analytics/TallyTestSandbox.h"

using namespace analytics;
using platform::Data;
using tltest::hex;
using tltest::wire;

namespace {

Data bytesOf(const std::string& text) { return Data(text.begin(), text.end()); }

std::string lowerHex(const Data& data) { return platform::Digest::hexString(data); }

// ---- The record.

std::shared_ptr<TLEnvelope> fullEnvelope() {
    return std::make_shared<TLEnvelope>(kTLTAllFields, std::string("V1.0"), std::string("key"), std::string("sig"), 7,
                                        1700000000, 300, bytesOf("\x01\x02"), std::string("g"), std::string("c"), 1);
}

// Every field, 1 to 10 in that order, then the field stop.
const Data kFullEnvelopeBytes = wire({0x0b, 0x00, 0x01, "V1.0",                   // version
                                      0x0b, 0x00, 0x02, "key",                    // address
                                      0x0b, 0x00, 0x03, "sig",                    // signature
                                      0x08, 0x00, 0x04, 0, 0, 0, 0x07,            // serial_num 7
                                      0x08, 0x00, 0x05, 0x65, 0x53, 0xf1, 0x00,   // ts_secs 1700000000
                                      0x08, 0x00, 0x06, 0, 0, 0x01, 0x2c,         // length 300
                                      0x0b, 0x00, 0x07, 0, 0, 0, 0x02, 0x01, 0x02,  // entity
                                      0x0b, 0x00, 0x08, "g",                      // guid
                                      0x0b, 0x00, 0x09, "c",                      // checksum
                                      0x08, 0x00, 0x0a, 0, 0, 0, 0x01,            // codex 1
                                      0x00});

TEST(TLEnvelopeTest, EncodesEveryFieldInIdOrderThenTheStop) {
    EXPECT_EQ(hex(TLTEncode(*fullEnvelope())), hex(kFullEnvelopeBytes));

    const std::vector<std::pair<const char*, std::function<void(TLEnvelope&)>>> cases = {
        {"an entity set to nothing stays off the wire", [](TLEnvelope& e) { e.setEntity(std::nullopt); }},
        {"an unset entity stays off the wire", [](TLEnvelope& e) { e.unsetEntity(); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto envelope = fullEnvelope();
        change(*envelope);
        EXPECT_EQ(hex(TLTEncode(*envelope)), hex(wire({0x0b, 0x00, 0x01, "V1.0",                  // version
                                                        0x0b, 0x00, 0x02, "key",                   // address
                                                        0x0b, 0x00, 0x03, "sig",                   // signature
                                                        0x08, 0x00, 0x04, 0, 0, 0, 0x07,           // serial_num
                                                        0x08, 0x00, 0x05, 0x65, 0x53, 0xf1, 0x00,  // ts_secs
                                                        0x08, 0x00, 0x06, 0, 0, 0x01, 0x2c,        // length
                                                        0x0b, 0x00, 0x08, "g",                     // guid
                                                        0x0b, 0x00, 0x09, "c",                     // checksum
                                                        0x08, 0x00, 0x0a, 0, 0, 0, 0x01,           // codex
                                                        0x00})));
        EXPECT_EQ(envelope->entity(), std::nullopt);
    }
    TLEnvelope empty;
    empty.setEntity(Data{});
    EXPECT_EQ(hex(TLTEncode(empty)), hex(wire({0x0b, 0x00, 0x07, "", 0x00})));
}

TEST(TLEnvelopeTest, ReadRestoresAllTenFieldsAndSkipsUnknownOnes) {
    const auto back = TLTDecoded<TLEnvelope>(kFullEnvelopeBytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description(), fullEnvelope()->description());
    EXPECT_EQ(hex(TLTEncode(*back)), hex(kFullEnvelopeBytes));
    EXPECT_TRUE(back->codexIsSet());
    EXPECT_EQ(back->entity(), bytesOf("\x01\x02"));

    // An unknown id, a known id with the wrong wire type and a nested record
    // are skipped; the fields around them are read.
    const Data mixed = wire({0x08, 0x00, 0x0b, 0, 0, 0, 0x05,              // id 11, i32
                             0x0b, 0x00, 0x04, "seven",                    // serial_num as a text
                             0x0c, 0x00, 0x0c, 0x08, 0x00, 0x01, 0, 0, 0, 1, 0x00,  // id 12, a record
                             0x08, 0x00, 0x07, 0, 0, 0, 0x09,              // entity as an i32
                             0x0b, 0x00, 0x07, "xy",                       // entity
                             0x08, 0x00, 0x0a, 0, 0, 0, 0x00,              // codex 0
                             0x00});
    const auto read = TLTDecoded<TLEnvelope>(mixed);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->serial_numIsSet());
    EXPECT_TRUE(read->entityIsSet());
    EXPECT_EQ(read->entity(), bytesOf("xy"));
    EXPECT_TRUE(read->codexIsSet());
    EXPECT_EQ(read->codex(), 0);
    EXPECT_FALSE(read->versionIsSet());
}

TEST(TLEnvelopeTest, ValidateNamesTheFirstMissingRequiredField) {
    const std::vector<std::pair<const char*, std::function<void(TLEnvelope&)>>> cases = {
        {"version", [](TLEnvelope& e) { e.unsetVersion(); }},
        {"address", [](TLEnvelope& e) { e.unsetAddress(); }},
        {"signature", [](TLEnvelope& e) { e.unsetSignature(); }},
        {"serial_num", [](TLEnvelope& e) { e.unsetSerial_num(); }},
        {"ts_secs", [](TLEnvelope& e) { e.unsetTs_secs(); }},
        {"length", [](TLEnvelope& e) { e.unsetLength(); }},
        {"entity", [](TLEnvelope& e) { e.unsetEntity(); }},
        {"guid", [](TLEnvelope& e) { e.unsetGuid(); }},
        {"checksum", [](TLEnvelope& e) { e.unsetChecksum(); e.unsetGuid(); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto envelope = fullEnvelope();
        change(*envelope);
        try {
            envelope->validate();
            ADD_FAILURE() << "no exception";
        } catch (const apache::thrift::protocol::TProtocolException& e) {
            // The checksum case clears the guid too: the guid comes first.
            const std::string field = std::string(name) == "checksum" ? "guid" : name;
            EXPECT_EQ(std::string(e.what()), "Required field '" + field + "' is not set.");
        }
    }
    auto noCodex = fullEnvelope();
    noCodex->unsetCodex();
    EXPECT_NO_THROW(noCodex->validate());
}

TEST(TLEnvelopeTest, DescriptionQuotesTextsAndBytes) {
    const std::string bytes = platform::Value(bytesOf("\x01\x02")).description();
    EXPECT_EQ(fullEnvelope()->description(),
              "TLEnvelope(version:\"V1.0\",address:\"key\",signature:\"sig\",serial_num:7,ts_secs:1700000000,"
              "length:300,entity:\"" + bytes + "\",guid:\"g\",checksum:\"c\",codex:1)");
    EXPECT_EQ(TLEnvelope().description(),
              "TLEnvelope(version:\"(null)\",address:\"(null)\",signature:\"(null)\",serial_num:0,ts_secs:0,"
              "length:0,entity:\"(null)\",guid:\"(null)\",checksum:\"(null)\",codex:0)");
}

TEST(TLEnvelopeTest, KeyedCodingKeepsTheEntity) {
    platform::Error error;
    const auto archive =
        platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(fullEnvelope()), true, &error);
    ASSERT_TRUE(archive) << error.localizedDescription();
    const auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLEnvelope>(*archive, &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->description(), fullEnvelope()->description());
}

// ---- Sealing.

class TallyEnvelopeTest : public tallytest::EnvelopeTest {
protected:
    // The envelope as it was written.
    static std::shared_ptr<TLEnvelope> decoded(const Data& bytes) {
        platform::Error error;
        auto envelope = TLTDecoded<TLEnvelope>(bytes, &error);
        EXPECT_TRUE(envelope) << error.localizedDescription();
        return envelope;
    }
    std::vector<std::string> fileNames() const {
        std::vector<std::string> names;
        for (const auto& path : TallyUtility::envelopeFiles()) names.push_back(std::filesystem::path(path).filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::optional<int64_t> storedSerial() {
        const auto value = TallyConfig::configureWithKey(kTallySerialNumKey);
        return value ? std::optional<int64_t>(value->integerValue()) : std::nullopt;
    }
    static Data storedSignature() {
        const auto value = TallyConfig::configureWithKey(kTallySignatureKey);
        return value && value->asData() ? *value->asData() : Data{};
    }
};

// The guid by hand: the entity's and the identity's MD5 interleaved, the
// ends from the source (0 without one), every byte XOR the time's bytes,
// least significant first.
Data handGuid(const Data& entityMD5, const Data& identityMD5, const std::optional<Data>& source, uint32_t ts) {
    Data m(32);
    for (size_t k = 0; k < 16; ++k) {
        m[2 * k] = entityMD5[k];
        m[2 * k + 1] = identityMD5[k];
    }
    for (size_t i : {0, 1, 30, 31}) m[i] = source ? (*source)[i] : 0;
    const uint8_t t[4] = {uint8_t(ts), uint8_t(ts >> 8), uint8_t(ts >> 16), uint8_t(ts >> 24)};
    for (size_t i = 0; i < 32; ++i) m[i] ^= t[i % 4];
    return m;
}

Data identityMD5() {
    return platform::Digest::md5(TLANUtil::idfv() + TLANUtil::slotUDIDString());
}

Data counting(uint8_t from) {
    Data out(32);
    for (size_t n = 0; n < out.size(); ++n) out[n] = static_cast<uint8_t>(from + n);
    return out;
}

// The guid, signature and checksum of sealed envelopes, worked out by hand.
TEST_F(TallyEnvelopeTest, GuidAndChecksumByHand) {
    ASSERT_EQ(TLANUtil::idfv().size(), 36u);
    ASSERT_EQ(TLANUtil::slotUDIDString().size(), 40u);
    struct Case {
        const char* name;
        std::optional<Data> storedSignature;
        std::optional<int64_t> storedSerial;
        double now;
        std::string entity;
        const char* entityMD5;  // of the entity, known
        int32_t length;
    };
    const std::vector<Case> cases = {
        {"first envelope, no serial stored", std::nullopt, std::nullopt, 1700000000.25, "abc",
         "900150983cd24fb0d6963f7d28e17f72", 3},
        {"stored signature", counting(0xa0), 41, 1401234567.5, "abc", "900150983cd24fb0d6963f7d28e17f72", 1234},
        {"the last second of 32 bits", counting(0x10), 2, 2147483647.0, "", "d41d8cd98f00b204e9800998ecf8427e", 0},
        {"time 0", counting(0x30), 9, 0.0, "message digest", "f96b697d7cb7938d525a2f31aaf161d0", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyConfig::removeConfigureWithKey(kTallySignatureKey);
        TallyConfig::removeConfigureWithKey(kTallySerialNumKey);
        if (c.storedSignature) TallyConfig::setConfigure(platform::Value(*c.storedSignature), kTallySignatureKey);
        if (c.storedSerial) TallyConfig::setConfigure(platform::Value(*c.storedSerial), kTallySerialNumKey);
        clock->set(platform::Date::fromUnixTime(c.now));
        TallyEnvelope envelope;
        envelope.setLength(c.length);
        const auto bytes = envelope.makeEnvelopeDataWithEntity(bytesOf(c.entity));
        ASSERT_TRUE(bytes);
        const auto record = decoded(*bytes);
        ASSERT_TRUE(record);

        const auto ts = static_cast<uint32_t>(c.now);
        const Data entityMD5 = platform::Digest::md5(c.entity);
        ASSERT_EQ(lowerHex(entityMD5), c.entityMD5);
        Data signature;
        if (c.storedSignature) {
            signature = *c.storedSignature;
        } else {
            // The first guid (ends 0) is the signature; the guid is then
            // rebuilt from it, so its ends are 0.
            signature = handGuid(entityMD5, identityMD5(), std::nullopt, ts);
        }
        const Data guid = handGuid(entityMD5, identityMD5(), signature, ts);
        if (!c.storedSignature) {
            EXPECT_EQ(hex(Data{guid[0], guid[1], guid[30], guid[31]}), "00 00 00 00");
        }
        const int32_t serial = c.storedSerial ? static_cast<int32_t>(*c.storedSerial) : 1;
        const std::string checksum = platform::Digest::md5Hex(lowerHex(signature) + std::to_string(serial) +
                                                              std::to_string(static_cast<int32_t>(ts)) +
                                                              std::to_string(c.length) + lowerHex(guid));

        EXPECT_EQ(record->version(), "V1.0");
        EXPECT_EQ(record->address(), "5a1b2c3d4e5f601122334455");
        EXPECT_EQ(record->signature(), lowerHex(signature));
        EXPECT_EQ(record->serial_num(), serial);
        EXPECT_EQ(record->ts_secs(), static_cast<int32_t>(ts));
        EXPECT_EQ(record->length(), c.length);
        EXPECT_EQ(record->entity(), bytesOf(c.entity));
        EXPECT_EQ(record->guid(), lowerHex(guid));
        EXPECT_EQ(record->checksum(), checksum);
        EXPECT_EQ(record->codex(), 0);
        EXPECT_EQ(hex(storedSignature()), hex(signature));
        EXPECT_EQ(envelope.signature(), signature);
        EXPECT_TRUE(envelope.verifyTimestamp());
        EXPECT_TRUE(envelope.verifyChecksum());
        // Every field but codex is required, and every one is set.
        EXPECT_NO_THROW(record->validate());
        EXPECT_EQ(storedSerial(), serial + 1);
    }
}

// A later signature never replaces the stored one; the guid follows the
// signature the object holds.
TEST_F(TallyEnvelopeTest, StoredSignatureIsNeverReplaced) {
    TallyEnvelope envelope;
    envelope.setTimestamp(0x01020304);
    EXPECT_TRUE(envelope.signature().empty());
    envelope.setSignatureWithData(std::nullopt);
    envelope.setSignatureWithData(Data{});
    EXPECT_TRUE(envelope.signature().empty());
    EXPECT_EQ(TallyConfig::configureWithKey(kTallySignatureKey), std::nullopt);

    // Without a source, the guid becomes the signature as at the first sealing.
    envelope.buildGUIDWithSignature(std::nullopt);
    const Data first = storedSignature();
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(envelope.signature(), first);
    const Data guid = envelope.guid();
    EXPECT_EQ(hex(Data{guid[0], guid[1], guid[30], guid[31]}), "00 00 00 00");

    envelope.setSignatureWithData(counting(0));
    EXPECT_EQ(envelope.signature(), counting(0));
    EXPECT_EQ(storedSignature(), first);
    EXPECT_EQ(envelope.guid()[0], 0x00 ^ 0x04);
    EXPECT_EQ(envelope.guid()[31], 31 ^ 0x01);

    // A new object takes the stored signature.
    EXPECT_EQ(TallyEnvelope().signature(), first);
}

// Whether the entity is enciphered: the imprint's "codex" when there is one,
// the encrypt switch when there is none.
TEST_F(TallyEnvelopeTest, CodexDecidesEnciphering) {
    const Data iv = {0x5e, 0x2b, 0x7d, 0x90, 0xc4, 0xa1, 0x3f, 0x68, 0xb1, 0xd0, 0x7e, 0x5a, 0x92, 0xc6, 0xf8, 0x34};
    const Data signature = counting(0x40);
    const Data key(signature.begin() + 1, signature.begin() + 17);
    const Data entity = bytesOf("the compressed log body");
    TallyConfig::setConfigure(platform::Value(signature), kTallySignatureKey);
    const struct {
        const char* name;
        std::optional<std::string> codex;
        bool encryptSwitch;
        bool enciphered;
    } cases[] = {
        {"no codex, switch off", std::nullopt, false, false},
        {"no codex, switch on", std::nullopt, true, true},
        {"codex 0, switch on", "0", true, false},
        {"codex 1, switch off", "1", false, true},
        {"codex 1, switch on", "1", true, true},
        {"codex 2, switch on", "2", true, false},
        {"empty codex, switch on", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyApp::sharedInstance()->encryptEnabled = c.encryptSwitch;
        TallyEnvelope envelope;
        envelope.setTimestamp(1700000123);
        const auto bytes = envelope.toDataWithEntity(entity, c.codex);
        ASSERT_TRUE(bytes);
        const auto record = decoded(*bytes);
        ASSERT_TRUE(record && record->entity());
        EXPECT_EQ(record->codex(), c.enciphered ? 1 : 0);
        Data expected = entity;
        if (c.enciphered) {
            EXPECT_NE(*record->entity(), entity);
            const auto plain = platform::Cipher::aes128CBCDecrypt(*record->entity(), key, iv);
            ASSERT_TRUE(plain);
            EXPECT_EQ(*plain, entity);
            expected = *record->entity();
        }
        EXPECT_EQ(*record->entity(), expected);
        // The entity MD5 and the guid describe the bytes that were sealed.
        const Data entityMD5 = platform::Digest::md5(expected);
        const auto held = envelope.entityMD5();
        EXPECT_EQ(Data(held.begin(), held.end()), entityMD5);
        EXPECT_EQ(record->guid(), lowerHex(handGuid(entityMD5, identityMD5(), signature, 1700000123)));
        EXPECT_TRUE(envelope.verifyChecksum());
    }

    // With nothing stored under "tlImprint" there is no codex: the switch decides.
    TallyApp::sharedInstance()->encryptEnabled = true;
    TallyEnvelope envelope;
    const auto bytes = envelope.toDataWithEntity(entity);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decoded(*bytes)->codex(), 1);
    EXPECT_EQ(envelope.toDataWithEntity(std::nullopt), std::nullopt);
}

// Envelopes sealed within one millisecond each get a file: the next free
// millisecond's name.
TEST_F(TallyEnvelopeTest, SameMillisecondTakesTheNextFreeName) {
    clock->set(platform::Date::fromUnixTime(1401234567.5));
    TallyEnvelope envelope;
    std::vector<Data> sealed;
    for (const char* body : {"first", "second", "third"}) {
        const auto bytes = envelope.makeEnvelopeDataWithEntity(bytesOf(body));
        ASSERT_TRUE(bytes) << body;
        sealed.push_back(*bytes);
    }
    const std::vector<std::string> expected = {"1401234567500_envelope.log", "1401234567501_envelope.log",
                                               "1401234567502_envelope.log"};
    ASSERT_EQ(fileNames(), expected);
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(platform::readFile(directory + "/" + expected[n]), sealed[n]) << expected[n];
        EXPECT_EQ(decoded(sealed[n])->serial_num(), static_cast<int32_t>(n + 1));
    }

    // A name taken by an earlier envelope is skipped over, whatever the time.
    clock->advance(0.001);  // 1401234567501: taken
    const auto fourth = envelope.makeEnvelopeDataWithEntity(bytesOf("fourth"));
    ASSERT_TRUE(fourth);
    EXPECT_EQ(platform::readFile(directory + "/1401234567503_envelope.log"), *fourth);
}

// A sealing whose file was not written gives nothing, so that the records
// stay for a later envelope; the serial number still advances.
TEST_F(TallyEnvelopeTest, UnwrittenEnvelopeGivesNothing) {
    TallyConfig::setConfigure(platform::Value(int64_t{7}), kTallySerialNumKey);
    TallyEnvelope envelope;
    std::filesystem::remove_all(directory);
    std::ofstream(directory) << "a file where the directory was";
    EXPECT_EQ(envelope.makeEnvelopeDataWithEntity(bytesOf("body")), std::nullopt);
    EXPECT_EQ(storedSerial(), 8);
    std::filesystem::remove(directory);
    std::filesystem::create_directories(directory);
    EXPECT_TRUE(fileNames().empty());

    const auto bytes = envelope.makeEnvelopeDataWithEntity(bytesOf("body"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decoded(*bytes)->serial_num(), 8);
    EXPECT_EQ(storedSerial(), 9);
}

// A body that cannot be enciphered gives no envelope, never one without its
// entity: here the signature given to the object is too short to give a
// 16-byte key (the store keeps its own, whole signature).
TEST_F(TallyEnvelopeTest, CipherFailureGivesNoEnvelope) {
    TallyConfig::setConfigure(platform::Value(Data(32, 0x5a)), kTallySignatureKey);
    TallyApp::sharedInstance()->encryptEnabled = true;
    TallyEnvelope envelope;
    envelope.setSignatureWithData(Data{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(storedSignature(), Data(32, 0x5a));
    EXPECT_EQ(envelope.toDataWithEntity(bytesOf("body"), std::nullopt), std::nullopt);
    EXPECT_EQ(envelope.makeEnvelopeDataWithEntity(bytesOf("body")), std::nullopt);
    EXPECT_TRUE(fileNames().empty());
    EXPECT_EQ(storedSerial(), 2);

    // Plain envelopes are still sealed with that signature.
    TallyApp::sharedInstance()->encryptEnabled = false;
    const auto bytes = envelope.makeEnvelopeDataWithEntity(bytesOf("body"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decoded(*bytes)->entity(), bytesOf("body"));
}

// A stored signature of another length than 32 bytes (a damaged store)
// counts as none: the first sealing makes a new one, stores it and seals
// with it, enciphered too, and the later sealings keep it.
TEST_F(TallyEnvelopeTest, StoredSignatureOfTheWrongLengthIsMadeAnew) {
    const struct {
        const char* name;
        platform::Value stored;
    } cases[] = {
        {"8 bytes", platform::Value(Data{1, 2, 3, 4, 5, 6, 7, 8})},
        {"31 bytes", platform::Value(Data(31, 0x11))},
        {"33 bytes", platform::Value(Data(33, 0x22))},
        {"one byte", platform::Value(Data{0x7f})},
        {"a text", platform::Value(std::string(64, 'a'))},
    };
    TallyApp::sharedInstance()->encryptEnabled = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyConfig::setConfigure(c.stored, kTallySignatureKey);
        TallyEnvelope envelope;
        const auto first = envelope.makeEnvelopeDataWithEntity(bytesOf("body"));
        ASSERT_TRUE(first);
        const Data made = storedSignature();
        ASSERT_EQ(made.size(), 32u);
        EXPECT_EQ(envelope.signature(), made);
        const auto record = decoded(*first);
        EXPECT_EQ(record->signature(), lowerHex(made));
        EXPECT_EQ(record->codex(), 1);
        // The body deciphers under the new signature's bytes 1..16.
        EXPECT_EQ(TallyUtility::AES128DecryptData(record->entity(), Data(made.begin() + 1, made.begin() + 17)),
                  bytesOf("body"));

        clock->advance(1);
        const auto second = envelope.makeEnvelopeDataWithEntity(bytesOf("body"));
        ASSERT_TRUE(second);
        EXPECT_EQ(decoded(*second)->signature(), lowerHex(made));
        EXPECT_EQ(storedSignature(), made);
        clock->advance(1);
    }
    TallyApp::sharedInstance()->encryptEnabled = false;
}

// "tlSerialNum" holds the next serial number and advances on every attempt;
// after 2^31-1 it wraps round to 1, and a stored value outside 1..2^31-1 (a
// damaged store) is read as 1.
TEST_F(TallyEnvelopeTest, SerialNumberAdvancesOnEveryAttempt) {
    const struct {
        const char* name;
        std::optional<int64_t> stored;
        std::optional<std::string> entity;
        std::optional<int32_t> carried;  // nothing: no envelope
        int64_t after;
    } cases[] = {
        {"nothing stored", std::nullopt, "body", 1, 2},
        {"7 stored", 7, "body", 7, 8},
        {"no body", 7, std::nullopt, std::nullopt, 8},
        {"no body, nothing stored", std::nullopt, std::nullopt, std::nullopt, 1},
        {"2^31-1 stored", INT32_MAX, "body", INT32_MAX, 1},
        {"2^31-1 stored, no body", INT32_MAX, std::nullopt, std::nullopt, 1},
        {"2^31 stored", int64_t{INT32_MAX} + 1, "body", 1, 2},
        {"0 stored", 0, "body", 1, 2},
        {"-5 stored", -5, "body", 1, 2},
        {"-5 stored, no body", -5, std::nullopt, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TallyConfig::removeConfigureWithKey(kTallySerialNumKey);
        if (c.stored) TallyConfig::setConfigure(platform::Value(*c.stored), kTallySerialNumKey);
        TallyEnvelope envelope;
        const auto bytes =
            envelope.makeEnvelopeDataWithEntity(c.entity ? std::optional<Data>(bytesOf(*c.entity)) : std::nullopt);
        ASSERT_EQ(bytes.has_value(), c.carried.has_value());
        if (bytes) EXPECT_EQ(decoded(*bytes)->serial_num(), *c.carried);
        EXPECT_EQ(storedSerial(), c.after);
        clock->advance(1);
    }
}

// From 2038 on the sealing time no longer fits 32 bits: it wraps round as the
// envelope carries it, and the file keeps its name in milliseconds.
TEST_F(TallyEnvelopeTest, SealingTimePast2038WrapsRoundIn32Bits) {
    clock->set(platform::Date::fromUnixTime(2147483648.5));  // 2038-01-19T03:14:08.5Z
    TallyEnvelope envelope;
    const auto bytes = envelope.makeEnvelopeDataWithEntity(bytesOf("body"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decoded(*bytes)->ts_secs(), INT32_MIN);
    EXPECT_EQ(fileNames(), std::vector<std::string>{"2147483648500_envelope.log"});
}

TEST_F(TallyEnvelopeTest, InverseChecksSeeAChangedTimeOrBody) {
    TallyEnvelope envelope;
    ASSERT_TRUE(envelope.makeEnvelopeDataWithEntity(bytesOf("body")));
    ASSERT_TRUE(envelope.makeEnvelopeDataWithEntity(bytesOf("body")));
    EXPECT_TRUE(envelope.verifyTimestamp());
    EXPECT_TRUE(envelope.verifyChecksum());
    envelope.setTimestamp(envelope.timestamp() + 0x00010000);
    EXPECT_FALSE(envelope.verifyTimestamp());
    EXPECT_FALSE(envelope.verifyChecksum());
}

TEST_F(TallyEnvelopeTest, PrintBytesLogsEachByteInHex) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    TallyApp::setLogEnabled(true);
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5};
    TallyEnvelope::printBytes(bytes, sizeof bytes);
    TallyEnvelope::printBytes(bytes, 0);
    TallyApp::setLogEnabled(false);
    platform::setLogSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("TLLOG: < 00 0f a5 >"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("TLLOG: < >"), std::string::npos) << lines[1];
}

}  // namespace

// Independent readers of the envelope files: Python's Thrift library with the
// code the Thrift compiler generated from the records' schema reads an
// envelope file, hashlib checks its checksum and guid, zlib inflates its
// entity and the log entry inside is read again; the openssl command
// deciphers an enciphered entity.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyEnvelope.h"
#include "analytics/internal/TallyUtility.h"
#include "analytics/records/TLTRecords.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Files.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "tests/analytics/TLTRecordsTestSupport.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tests/analytics/TallyTestSandbox.h"

using namespace analytics;
using platform::Data;

namespace {

// Works out the checksum and guid of an envelope file afresh, sharing no code with the sealing
// under test. The 32 guid bytes alternate the MD5s of entity and identity, take bytes 0, 1, 30 and
// 31 from the signature and are then XORed with the little-endian time: for 1700000000
// (0x6553f100) byte 1 is signature[1] ^ 0xf1. The time is masked to 32 bits because to_bytes
// raises on a negative number. The tests rely on the order and count of the printed lines: five
// for codex 0, three otherwise, since an enciphered entity cannot be inflated.
const char* const kEnvelopeScript = R"PY(
import hashlib, sys, zlib
sys.path.insert(0, sys.argv[1])
from thrift.transport import TTransport
from thrift.protocol import TBinaryProtocol
from tally_records import ttypes

def read(record, data):
    record.read(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(data)))
    return record

def encode(record):
    out = TTransport.TMemoryBuffer()
    record.write(TBinaryProtocol.TBinaryProtocol(out))
    return out.getvalue()

envelope = read(ttypes.TLEnvelope(), open(sys.argv[2], 'rb').read())
identity = sys.argv[3].encode('utf-8')
text = '%s%d%d%d%s' % (envelope.signature, envelope.serial_num, envelope.ts_secs, envelope.length, envelope.guid)
print('checksum', 'ok' if hashlib.md5(text.encode('utf-8')).hexdigest() == envelope.checksum else 'bad')

signature = bytes.fromhex(envelope.signature)
e, i = hashlib.md5(envelope.entity).digest(), hashlib.md5(identity).digest()
guid = bytearray(b for pair in zip(e, i) for b in pair)
for n in (0, 1, 30, 31): guid[n] = signature[n]
t = (envelope.ts_secs & 0xffffffff).to_bytes(4, 'little')
guid = bytes(b ^ t[n % 4] for n, b in enumerate(guid))
print('guid', 'ok' if guid.hex() == envelope.guid else 'bad')
print(envelope.version, envelope.address, envelope.serial_num, envelope.ts_secs, envelope.codex)

if envelope.codex == 0:
    body = zlib.decompress(envelope.entity)
    print('length', 'ok' if len(body) == envelope.length else 'bad')
    entry = read(ttypes.UALogEntry(), body)
    print(encode(entry).hex())
)PY";

// Runs the script over one sealed file at a time, so the envelope directory must be empty before
// each call of seal.
class TallyEnvelopeCheckTest : public tallytest::EnvelopeTest {
protected:
    // Seals the body and answers the envelope file's path.
    std::string seal(TallyEnvelope& envelope, const Data& body) {
        const auto bytes = envelope.makeEnvelopeDataWithEntity(body);
        EXPECT_TRUE(bytes);
        const auto files = TallyUtility::envelopeFiles();
        // Only EXPECT works here, as ASSERT cannot return from a function with a result; the empty
        // path returned on failure then makes the script fail to open its file.
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : files.front();
    }

    std::vector<std::string> python(const std::string& path) {
        // With -c, sys.argv[0] is "-c", so these three arguments are argv[1] to argv[3]: the
        // generated module's folder, the envelope and the identity text hashed into the guid.
        const auto result = testsupport::runProcess({testsupport::kPython, "-c", kEnvelopeScript,
                                                     TOVARAN_ANALYTICS_RECORDS_GEN_PY, path,
                                                     TLANUtil::idfv() + TLANUtil::slotUDIDString()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> lines;
        size_t start = 0;
        // Text after the last newline would be dropped, but print ends every line with one:
        // "a\nb\n" gives "a" and "b".
        for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(result.out.substr(start, end - start));
        }
        return lines;
    }
};

std::string envelopeHex(const Data& data) { return platform::Digest::hexString(data); }

TEST_F(TallyEnvelopeCheckTest, PythonReadsTheEnvelopeFileAndItsLogEntry) {
    const Data entry = TLTEncode(*tltest::sampleLogEntry());
    const auto body = TLANUtil::deflatedData(entry);
    ASSERT_TRUE(body);
    // The first envelope makes the signature; the second is sealed with it.
    for (int32_t serial : {1, 2}) {
        SCOPED_TRACE(serial);
        // Leaves seal a single file to find in the second round; the serial number and signature
        // are kept elsewhere and carry over.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        clock->advance(61.5);
        TallyEnvelope envelope;
        // The length is that of the encoded entry before deflating, which the script compares with
        // the inflated size.
        envelope.setLength(static_cast<int32_t>(entry.size()));
        const std::string path = seal(envelope, *body);
        const auto lines = python(path);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "checksum ok");
        EXPECT_EQ(lines[1], "guid ok");
        EXPECT_EQ(lines[2], "V1.0 5a1b2c3d4e5f601122334455 " + std::to_string(serial) + " " +
                                std::to_string(envelope.timestamp()) + " 0");
        EXPECT_EQ(lines[3], "length ok");
        // Python decodes the entry and encodes it again, so equal hex means that no field was lost
        // or changed on the way.
        EXPECT_EQ(lines[4], envelopeHex(entry));
    }
}

TEST_F(TallyEnvelopeCheckTest, OpensslDeciphersAnEncipheredEntity) {
    // With the switch on and no codex given by an imprint, the entity is enciphered and the record
    // carries codex 1.
    TallyApp::sharedInstance()->encryptEnabled = true;
    const auto body = TLANUtil::deflatedData(TLTEncode(*tltest::sampleLogEntry()));
    ASSERT_TRUE(body);
    TallyEnvelope envelope;
    const std::string path = seal(envelope, *body);
    const auto lines = python(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "checksum ok");
    EXPECT_EQ(lines[1], "guid ok");
    // The leading space makes sure that the whole last field is 1, not just its final digit.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 2), " 1");

    const auto file = platform::readFile(path);
    ASSERT_TRUE(file);
    const auto record = TLTDecoded<TLEnvelope>(*file);
    ASSERT_TRUE(record && record->entity());
    const std::string cipherPath = directory + "/entity.bin";
    const std::string plainPath = directory + "/entity.out";
    // Only the entity is ciphertext, so it goes into a file of its own for openssl.
    ASSERT_TRUE(platform::writeFileAtomically(cipherPath, *record->entity()));
    const Data signature = envelope.signature();
    // Must hold before the key is cut out below, which reads up to byte 16.
    ASSERT_EQ(signature.size(), 32u);
    // Bytes 1 to 16 of the signature, 16 in all, give the 32 hex digits of an AES-128 key.
    const std::string key = envelopeHex(Data(signature.begin() + 1, signature.begin() + 17));
    // The IV is fixed and must stay equal to the one the sealing uses; openssl also strips the
    // padding, so the output can be compared whole.
    const auto result = testsupport::runProcess({"openssl", "enc", "-d", "-aes-128-cbc", "-K", key, "-iv",
                                                 "5e2b7d90c4a13f68b1d07e5a92c6f834", "-in", cipherPath, "-out",
                                                 plainPath});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The plaintext is the deflated body, not the log entry, because compression comes before
    // enciphering.
    EXPECT_EQ(platform::readFile(plainPath), *body);
}

}  // namespace

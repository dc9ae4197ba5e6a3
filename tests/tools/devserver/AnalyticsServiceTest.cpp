// The development server's analytics log service, against envelopes sealed
// here by hand with the generated wire records (plain and enciphered ones,
// and every way one can be broken), posted over loopback HTTP to both of its
// ports: what it takes and decodes, what it refuses and why, the signed
// imprint it answers, reposts, and each scripted failure.
#include "tools/devserver/AnalyticsService.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TallyRecords_types.h"
#include "platform/core/JSON.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using devserver::AnalyticsEndpoint;
using devserver::AnalyticsPost;
using devserver::AnalyticsReply;
using devserver::AnalyticsService;

// The fixture gives this key to the service. It is also the default envelope address, the key
// inside the sample entry and the source of the MD5 in the SDK header, so an unchanged `Seal` with
// unchanged headers agrees everywhere.
constexpr const char* kAppKey = "5f881b4e3be2aae22be5f039";
constexpr int32_t kTimestamp = 1765600000;  // 0x693CE300: four different bytes

// Returns the 16 raw digest bytes, not text. The guid is built from raw bytes; wherever the wire
// wants text, the caller wraps the result in `hex`.
std::string md5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// Iterating as `unsigned char` matters: a signed char above 0x7f would be widened to a negative
// int and print as eight digits. `two` holds two digits and the terminating NUL. Upper case is for
// the MD5 in the SDK header; the envelope's own fields are lower case.
std::string hex(const std::string& bytes, bool upper = false) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", c);
        out += two;
    }
    return out;
}

// Serializes a generated record with Thrift's binary protocol into memory. The same function makes
// the log entry that goes into an entity and the envelope that becomes the HTTP body.
template <class Record>
std::string encode(const Record& record) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    record.write(&protocol);
    return buffer->getBufferAsString();
}

// Reads a record back from binary Thrift. Thrift reports short or malformed input by throwing,
// which becomes false here; `record` may then be partly filled. Bytes left over after the record
// are not noticed.
template <class Record>
bool decode(const std::string& bytes, Record& record) {
    try {
        // A TMemoryBuffer built this way observes the caller's bytes instead of copying them,
        // which is why the const has to be cast away. It is only read from, and `bytes` outlives
        // it.
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                                      uint32_t(bytes.size()));
        TBinaryProtocol protocol(buffer);
        record.read(&protocol);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string zlibCompress(const std::string& bytes) {
    // compressBound gives the worst-case size, so compress2 has room even for input that does not
    // shrink. `room` is in and out: the capacity going in, the bytes written coming back, to which
    // the string is then cut.
    uLongf room = compressBound(uLong(bytes.size()));
    std::string out(room, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &room, reinterpret_cast<const Bytef*>(bytes.data()),
              uLong(bytes.size()), Z_DEFAULT_COMPRESSION);
    out.resize(room);
    return out;
}

// Enciphers with AES-128 in CBC mode under a fixed initialization vector, so the same input and
// key give the same bytes on each run. The vector is not put in front of the result. `key` must
// hold at least 16 bytes, since OpenSSL reads that many from the pointer whatever the string's
// length.
std::string aes128CBC(const std::string& plain, const std::string& key) {
    static const unsigned char iv[16] = {0x5e, 0x2b, 0x7d, 0x90, 0xc4, 0xa1, 0x3f, 0x68,
                                         0xb1, 0xd0, 0x7e, 0x5a, 0x92, 0xc6, 0xf8, 0x34};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // OpenSSL's default padding adds 1 to 16 bytes, a whole block when the input is already a
    // multiple of 16: 32 bytes become 48. One extra block is therefore always enough room.
    std::string out(plain.size() + 16, '\0');
    int written = 0, last = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    // The final call writes the padded last block, so it must continue where the update stopped.
    // The true length is the sum of both counts.
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(size_t(written + last));
    return out;
}

// A log entry with a session of two pages, an event, an error, the
// activation message and an id journal.
tally_records::UALogEntry sampleEntry(const std::string& sessionId = "S1") {
    tally_records::UALogEntry entry;
    // The generated `__set_` functions also raise the field's `__isset` flag. Assigning a member
    // directly would leave the flag down, and Thrift would then leave an optional field out of the
    // encoding.
    tally_records::AppInfo app;
    app.__set_key(kAppKey);
    app.__set_version("1.0");
    entry.__set_app_info(app);
    tally_records::ActivateMsg activate;
    // The times inside the entry are in milliseconds, the envelope's in seconds. The product,
    // 1765600000000, does not fit 32 bits, so the widening has to come before the multiplication.
    activate.__set_ts(int64_t(kTimestamp) * 1000 - 5000);
    entry.__set_activate_msg(activate);
    tally_records::IdJournal journal;
    journal.__set_domain("oid");
    journal.__set_new_id("0123456789abcdef0123456789abcdef01234567");
    journal.__set_ts(int64_t(kTimestamp) * 1000 - 5000);
    tally_records::IdTracking tracking;
    tracking.__set_journals({journal});
    tracking.__set_checksum("checksum");
    entry.__set_id_tracking(tracking);
    tally_records::Session session;
    session.__set_id(sessionId);
    // The session runs from 90 to 30 seconds before the envelope's timestamp, which agrees with
    // its duration of 60000 ms. The event at 40 and the error at 35 seconds before the timestamp
    // both fall inside it.
    session.__set_start_time(int64_t(kTimestamp) * 1000 - 90000);
    session.__set_end_time(int64_t(kTimestamp) * 1000 - 30000);
    session.__set_duration(60000);
    tally_records::Page home, cart;
    home.__set_page_name("Home");
    home.__set_duration(12000);
    cart.__set_page_name("Cart");
    cart.__set_duration(3000);
    session.__set_pages({home, cart});
    entry.__set_sessions({session});
    tally_records::PropertyValue label;
    label.__set_string_value("blue");
    tally_records::Event event;
    event.__set_name("buy");
    // The property is filed under the event's own name; the output test looks for it as
    // "buy=blue".
    event.__set_properties({{"buy", label}});
    event.__set_acc(1);
    event.__set_ts(int64_t(kTimestamp) * 1000 - 40000);
    tally_records::Error error;
    error.__set_ts(int64_t(kTimestamp) * 1000 - 35000);
    error.__set_context("crash in main");
    // Events and errors travel in separate instant messages, tied to the session by carrying its
    // id.
    tally_records::InstantMsg events, errors;
    events.__set_id(sessionId);
    events.__set_events({event});
    errors.__set_id(sessionId);
    errors.__set_errors({error});
    entry.__set_instant_msgs({events, errors});
    return entry;
}

// The 32 bytes of an installation's signature, made from a word.
std::string signatureFrom(const std::string& word) { return md5(word + "/0") + md5(word + "/1"); }

// What an envelope is sealed from, as the SDK seals one.
struct Seal {
    std::string appKey = kAppKey;
    // Raw bytes, 32 of them. `sealEnvelope` sends them as hex, takes the cipher key from them and
    // copies four of them into the guid.
    std::string signature = signatureFrom("installation");
    // The two adjacent literals join into one string before hashing. The second is the same id as
    // the sample entry's journal holds. These 16 bytes fill the odd places of the guid.
    std::string identity = md5("IDFV-0000" "0123456789abcdef0123456789abcdef01234567");
    // The service wants this to rise from one accepted envelope of an app key to the next, so a
    // test that sends a second one must raise it, and `ts` with it to get another guid.
    int32_t serial = 1;
    int32_t ts = kTimestamp;
    // 0 sends the compressed entry as it is, 1 enciphers it first. Other values are sent as given,
    // without enciphering.
    int32_t codex = 0;
    // Has no effect on the envelope once `plain` is set.
    tally_records::UALogEntry entry = sampleEntry();
    // The encoded log entry, when not the entry's.
    std::optional<std::string> plain;
    // The compressed entity, when not the plain's.
    std::optional<std::string> compressed;
    // Changes the finished envelope; the checksum is then made again unless
    // `keepChecksum`.
    std::function<void(tally_records::TLEnvelope&)> tamper;
    bool keepChecksum = false;
};

// Hashes the texts as the envelope carries them: hex signature, decimal serial number, timestamp
// and length, then hex guid. For a default seal the numbers begin "1" "1765600000". The entity is
// not hashed here directly; it is bound in through its MD5 inside the guid.
std::string checksumOf(const tally_records::TLEnvelope& e) {
    return hex(md5(e.signature + std::to_string(e.serial_num) + std::to_string(e.ts_secs) + std::to_string(e.length) +
                   e.guid));
}

// Builds from the inside out: entry, plain bytes, compressed entity, cipher, guid, checksum, and
// `tamper` last. An override replaces its stage, and what follows is computed from it, so the
// result is still consistent from that stage on. The exception is `length`, which follows the
// plain bytes even when `compressed` is given.
tally_records::TLEnvelope sealEnvelope(const Seal& seal) {
    const std::string plain = seal.plain.value_or(encode(seal.entry));
    std::string entity = seal.compressed.value_or(zlibCompress(plain));
    // The key is bytes 1 to 16 of the raw signature, not 0 to 15. One of the refusal cases uses
    // the wrong range on purpose.
    if (seal.codex == 1) entity = aes128CBC(entity, seal.signature.substr(1, 16));
    // The guid: the entity's and the identity's MD5 interleaved, the
    // signature's end bytes at the ends, all XORed with the timestamp's bytes.
    const std::string entityMD5 = md5(entity);
    std::string guid(32, '\0');
    for (size_t k = 0; k < 16; ++k) {
        guid[2 * k] = entityMD5[k];
        guid[2 * k + 1] = seal.identity[k];
    }
    // Overwrites the first and last byte of both digests. What survives of the entity's MD5 is its
    // bytes 1 to 14, at guid positions 2, 4 and so on up to 28; the identity's are at 3 to 29.
    for (size_t i : {0, 1, 30, 31}) guid[i] = seal.signature[i];
    // Byte i is XORed with byte i % 4 of the timestamp, lowest byte first. For 1765600000 the mask
    // repeats 0x00, 0xEB, 0x3C, 0x69. The guid can therefore be unmasked only with the envelope's
    // own timestamp, and a new timestamp gives a new guid even for the same entity.
    for (size_t i = 0; i < 32; ++i) guid[i] = char(uint8_t(guid[i]) ^ uint8_t(uint32_t(seal.ts) >> (8 * (i % 4))));

    tally_records::TLEnvelope e;
    e.__set_version("V1.0");
    e.__set_address(seal.appKey);
    e.__set_signature(hex(seal.signature));
    e.__set_serial_num(seal.serial);
    e.__set_ts_secs(seal.ts);
    // The size of the encoded entry before compression, not the size of the entity.
    e.__set_length(int32_t(plain.size()));
    e.__set_entity(entity);
    e.__set_guid(hex(guid));
    e.__set_codex(seal.codex);
    // Comes after the fields it covers have been set; `checksumOf` reads them from the record.
    e.__set_checksum(checksumOf(e));
    // Remaking the checksum after a change lets a case break one field without also failing on the
    // checksum. Cases about the checksum itself set `keepChecksum`, or their change would be
    // repaired here.
    if (seal.tamper) {
        seal.tamper(e);
        if (!seal.keepChecksum) e.__set_checksum(checksumOf(e));
    }
    return e;
}

// The whole HTTP body for a seal, ready for `post`.
std::string sealed(const Seal& seal) { return encode(sealEnvelope(seal)); }

// The SDK header has the form "iOS/version name/version model/system MD5", with the display name
// percent-escaped and the app key's MD5 in upper case. X-Tally-UTC is in milliseconds, here
// 1765600000123. `appKey` must be the key the envelope is addressed from.
httplib::Headers goodHeaders(const std::string& appKey = kAppKey) {
    return {{"Msg-Type", "envelope"},
            {"X-Tally-Sdk", "iOS/3.4.8 Tovaran%20Seller/1.0 x86_64/8.1 " + hex(md5(appKey), true)},
            {"X-Tally-UTC", std::to_string(int64_t(kTimestamp) * 1000 + 123)}};
}

// GoogleTest makes a new fixture for each test, so serial numbers, guids, signatures and scripted
// replies start afresh in each of them. Within one test they carry over from post to post.
class AnalyticsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ports are known only once the service has started. A fatal failure here keeps the
        // test body from running and posting to a server that is not there.
        ASSERT_TRUE(service.start()) << service.error();
        service.setAppKey(kAppKey);
    }

    // Posts as the SDK's upload worker does ("Content-Type: envelope").
    httplib::Result post(const std::string& body, AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary,
                         httplib::Headers headers = goodHeaders(), const std::string& contentType = "envelope") {
        // A new client for each post, so a dropped connection in one case leaves nothing behind
        // for the next.
        httplib::Client client("127.0.0.1", service.port(endpoint));
        client.set_read_timeout(30, 0);
        return client.Post(devserver::kAnalyticsLogPath, headers, body, contentType);
    }

    // The answer decoded; fails the test when it is not a 200 Response.
    tally_records::Response answer(const httplib::Result& result) {
        tally_records::Response response;
        // GoogleTest's ASSERT macros need a function returning void, so this one records the
        // failure and returns early with an empty Response. The early return also keeps the later
        // lines from dereferencing a result that holds no response.
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        if (!result) return response;
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_TRUE(decode(result->body, response)) << "not a Response: " << result->body;
        return response;
    }

    AnalyticsService service;
};

// Sends one envelope of each codex, each to a different port, and expects a single list holding
// both in order of arrival. The second has serial number 2 under the same signature, so it is also
// the next valid envelope of the same app key.
TEST_F(AnalyticsServiceTest, TakesPlainAndEncipheredEnvelopesOnBothPortsAndDecodesTheirLogEntries) {
    Seal plain;
    Seal enciphered;
    enciphered.codex = 1;
    enciphered.serial = 2;
    enciphered.ts = kTimestamp + 95;
    enciphered.entry = sampleEntry("S2");
    const tally_records::TLEnvelope first = sealEnvelope(plain);
    const tally_records::TLEnvelope second = sealEnvelope(enciphered);
    // 78 9c is the header zlib writes at its default compression level. Finding it here would mean
    // the enciphering step had been skipped, and the codex 1 half of the test would show nothing.
    ASSERT_NE(second.entity.substr(0, 2), "\x78\x9c") << "the enciphered entity is not a bare zlib stream";

    EXPECT_EQ(answer(post(encode(first), AnalyticsEndpoint::Primary)).resp_code, 1);
    EXPECT_EQ(answer(post(encode(second), AnalyticsEndpoint::Fallback)).resp_code, 1);

    const auto envelopes = service.envelopes();
    ASSERT_EQ(envelopes.size(), 2u);
    const struct {
        // A reference to `first` or `second`, both of which live to the end of the test.
        const tally_records::TLEnvelope& sent;
        AnalyticsEndpoint endpoint;
        int32_t codex;
        const char* session;
    } expected[] = {{first, AnalyticsEndpoint::Primary, 0, "S1"}, {second, AnalyticsEndpoint::Fallback, 1, "S2"}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& got = envelopes[i];
        EXPECT_TRUE(got.failures.empty()) << ::testing::PrintToString(got.failures);
        EXPECT_EQ(got.endpoint, expected[i].endpoint);
        EXPECT_EQ(got.serial(), expected[i].sent.serial_num);
        EXPECT_EQ(got.guid(), expected[i].sent.guid);
        EXPECT_EQ(got.codex(), expected[i].codex);
        // Compares the whole record, not just the fields named above, so a field lost or altered
        // in decoding fails here.
        EXPECT_EQ(got.envelope, expected[i].sent);
        // Asked for in lower case though sent as "X-Tally-UTC": the lookup ignores case.
        EXPECT_EQ(got.header("x-tally-utc"), std::to_string(int64_t(kTimestamp) * 1000 + 123));
        // Stops the test if nothing was decoded, since the lines below dereference the entry.
        ASSERT_TRUE(got.logEntry);
        EXPECT_EQ(*got.logEntry, sampleEntry(expected[i].session));
        EXPECT_EQ(got.plainEntity, encode(sampleEntry(expected[i].session)));
        ASSERT_EQ(got.logEntry->sessions.size(), 1u);
        EXPECT_EQ(got.logEntry->sessions[0].pages[1].page_name, "Cart");
    }
    const auto posts = service.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].outcome, AnalyticsPost::Outcome::Accepted);
    EXPECT_EQ(posts[1].outcome, AnalyticsPost::Outcome::Accepted);
    EXPECT_EQ(posts[1].endpoint, AnalyticsEndpoint::Fallback);
    EXPECT_EQ(posts[1].serial, 2);
}

TEST_F(AnalyticsServiceTest, AnswersAnImprintSignedOverItsKeysSortedWithoutRegardToCase) {
    service.setImprintEntry("defcon", {"2", 1765600000001, "g-defcon"});
    service.setImprintEntry("codex", {"1", 1765600000002, "g-codex"});
    service.setImprintEntry("latent", {"30", 1765600000003, "g-latent"});
    // Upper-case letters sort before lower-case ones in byte order, so a plain sort would put Zone
    // first. Ignoring case puts it last, and the two orders give different checksums.
    service.setImprintEntry("Zone", {"east", 1765600000004, "g-zone"});  // before "codex" in byte order
    service.setImprintVersion(7);

    const tally_records::Response response = answer(post(sealed(Seal{})));
    EXPECT_EQ(response.resp_code, 1);
    // Checked apart from the contents, because reading the member of an absent imprint would just
    // give default values.
    ASSERT_TRUE(response.__isset.imprint);
    const tally_records::Imprint& imprint = response.imprint;
    EXPECT_EQ(imprint.version, 7);
    ASSERT_EQ(imprint.property.size(), 4u);
    EXPECT_EQ(imprint.property.at("defcon").value, "2");
    EXPECT_EQ(imprint.property.at("codex").value, "1");
    EXPECT_EQ(imprint.property.at("latent").value, "30");
    EXPECT_EQ(imprint.property.at("latent").ts, 1765600000003);
    EXPECT_EQ(imprint.property.at("latent").guid, "g-latent");
    // Key, value, ts and guid per entry, keys in the order codex, defcon,
    // latent, Zone; then the version.
    const std::string text =
        "codex11765600000002g-codex" "defcon21765600000001g-defcon" "latent301765600000003g-latent"
        "Zoneeast1765600000004g-zone" "7";
    // The fields are joined without separators: for latent, "latent" + "30" + "1765600000003" +
    // "g-latent".
    EXPECT_EQ(imprint.checksum, hex(md5(text)));

    // A set value gets a time and guid of its own; a removed one is gone; no
    // entries at all sign the version alone.
    service.setImprintValue("codex", "0");
    EXPECT_EQ(service.imprintValues().at("codex").value, "0");
    // The time given by the service is not a fixed number, so it is only compared with the one
    // scripted for this key before. The guid is checked by its length for the same reason.
    EXPECT_GT(service.imprintValues().at("codex").ts, 1765600000002);
    EXPECT_EQ(service.imprintValues().at("codex").guid.size(), 32u);
    for (const char* key : {"defcon", "codex", "latent", "Zone"}) service.setImprintValue(key, std::nullopt);
    Seal next;
    next.serial = 2;
    next.ts = kTimestamp + 1;
    const tally_records::Response empty = answer(post(sealed(next)));
    // The map is present and empty, not missing. The two differ on the wire, and only the flag
    // shows which was sent.
    EXPECT_TRUE(empty.imprint.__isset.property);
    EXPECT_TRUE(empty.imprint.property.empty());
    // With no entries the signed text is just the version, "7".
    EXPECT_EQ(empty.imprint.checksum, hex(md5("7")));

    // Scripted: a refusal, and an imprint whose checksum is wrong.
    service.setReply({.respCode = 0, .wrongImprintChecksum = true});
    next.serial = 3;
    next.ts = kTimestamp + 2;
    const tally_records::Response refused = answer(post(sealed(next)));
    EXPECT_EQ(refused.resp_code, 0);
    // The checksum is wrong but still 32 characters long, so a client can find it out only by
    // computing the checksum itself, not by looking at the length.
    EXPECT_NE(refused.imprint.checksum, hex(md5("7")));
    EXPECT_EQ(refused.imprint.checksum.size(), 32u);
}

// Each case breaks a sealed envelope in one way and names a piece of the failure text it must
// cause. Some changes break more than one check, so the failures are joined and searched instead
// of counted. A refusal still arrives as HTTP 200, with response code 0 and no imprint.
TEST_F(AnalyticsServiceTest, RefusesEnvelopesWhoseFieldsOrEntityDoNotCheck) {
    const std::string plain = encode(sampleEntry());
    struct Case {
        const char* what;
        Seal seal;
        const char* failure;
    };
    // Wraps a change to the finished envelope in an otherwise default seal. Pass true to send the
    // checksum as the change leaves it.
    const auto tampered = [](std::function<void(tally_records::TLEnvelope&)> tamper, bool keepChecksum = false) {
        Seal seal;
        seal.tamper = std::move(tamper);
        seal.keepChecksum = keepChecksum;
        return seal;
    };
    // `i` counts raw guid bytes, and byte i is written as the hex digits 2i and 2i + 1. This
    // replaces the first of them with another lower-case digit, so the text keeps its form and
    // only the value check can object.
    const auto flipGuidByte = [](size_t i) {
        return [i](tally_records::TLEnvelope& e) { e.guid[2 * i] = e.guid[2 * i] == '0' ? '1' : '0'; };
    };
    std::vector<Case> cases;
    // Without the true, `sealEnvelope` would put the right checksum back.
    cases.push_back({"wrong checksum", tampered([](auto& e) { e.checksum = hex(md5("other")); }, true), "checksum"});
    cases.push_back({"checksum in upper case", tampered([](auto& e) {
                         std::transform(e.checksum.begin(), e.checksum.end(), e.checksum.begin(), ::toupper);
                     }, true), "checksum"});
    cases.push_back(
        {"checksum of another serial number", tampered([](auto& e) { e.serial_num = 5; }, true), "checksum"});
    // The checksum is remade over the shortened length, so it is the comparison with the inflated
    // entry that has to fail.
    cases.push_back({"length one short", tampered([](auto& e) { e.length -= 1; }), "length"});
    // Bytes 2 and 28 hold bytes 1 and 14 of the entity's MD5, the first and last that the
    // signature's end bytes leave in place. Together the two cases show that the comparison
    // reaches both ends.
    cases.push_back({"guid's even byte of the entity's MD5 (byte 2)", tampered(flipGuidByte(2)), "entity's MD5"});
    cases.push_back({"guid's even byte of the entity's MD5 (byte 28)", tampered(flipGuidByte(28)), "entity's MD5"});
    cases.push_back({"guid's first end byte", tampered(flipGuidByte(0)), "end bytes"});
    // Character 62 is the first digit of byte 31, the last of the guid.
    cases.push_back({"guid's last end bytes", tampered([](auto& e) { e.guid[62] = e.guid[62] == 'a' ? 'b' : 'a'; }),
                     "end bytes"});
    // One second more changes the lowest mask byte from 0x00 to 0x01, so guid bytes 0, 4, 8 and so
    // on no longer unmask to what was sealed.
    cases.push_back({"guid sealed at another time", tampered([](auto& e) { e.ts_secs += 1; }), "guid"});
    cases.push_back({"guid in upper case", tampered([](auto& e) {
                         std::transform(e.guid.begin(), e.guid.end(), e.guid.begin(), ::toupper);
                     }), "guid is not 64 lower-case hex"});
    // 62 hex digits are 31 bytes, one short of a signature.
    cases.push_back({"signature too short", tampered([](auto& e) { e.signature.resize(62); }), "signature is not 64"});
    cases.push_back({"version", tampered([](auto& e) { e.version = "V2.0"; }), "version"});
    cases.push_back({"another app key", tampered([](auto& e) { e.address = "another"; }), "not the app key"});
    // Lowering the flag makes the generated writer leave the field out, so the service sees an
    // envelope without it and not one with an empty value.
    cases.push_back({"no entity", tampered([](auto& e) { e.__isset.entity = false; }), "no entity"});
    cases.push_back({"no guid", tampered([](auto& e) { e.__isset.guid = false; }), "no guid"});
    cases.push_back({"serial number 0", tampered([](auto& e) { e.serial_num = 0; }), "serial number 0"});
    cases.push_back({"codex 2", tampered([](auto& e) { e.codex = 2; }), "codex 2"});
    cases.push_back({"codex 1 on a plain entity", tampered([](auto& e) { e.codex = 1; }), "does not decipher"});
    Seal notEnciphered;
    notEnciphered.codex = 1;
    // The guid was made over the enciphered bytes and still fits. Only the claim that they are
    // plain is false, so the failure shows up when they are inflated.
    notEnciphered.tamper = [](auto& e) { e.codex = 0; };
    cases.push_back({"codex 0 on an enciphered entity", notEnciphered, "zlib"});
    Seal wrongKey;
    wrongKey.codex = 1;
    wrongKey.compressed = zlibCompress(plain);
    // The new entity is put in after the guid was made over the properly enciphered one, so the
    // guid no longer matches. That is the failure this case looks for.
    wrongKey.tamper = [](auto& e) {
        // Enciphered with bytes 0 to 15 of the signature instead.
        std::string signature;
        // Turns the hex signature back into raw bytes, two digits at a time, because the key is
        // cut from the raw bytes.
        for (size_t i = 0; i < 64; i += 2) signature += char(std::stoi(e.signature.substr(i, 2), nullptr, 16));
        e.entity = aes128CBC(zlibCompress(encode(sampleEntry())), signature.substr(0, 16));
    };
    cases.push_back({"enciphered with the signature's first 16 bytes", wrongKey, "guid"});
    Seal gzipEntity;
    // The explicit length is needed because the literal has a NUL in it, where a string made from
    // the bare pointer would stop. The first two bytes are gzip's magic number, which zlib's own
    // format does not begin with.
    gzipEntity.compressed = std::string("\x1f\x8b\x08\x00", 4) + "not zlib";
    cases.push_back({"not a zlib stream", gzipEntity, "zlib stream"});
    Seal trailing;
    // The stream itself is whole and would inflate; the two extra characters are what gets it
    // refused.
    trailing.compressed = zlibCompress(plain) + "xy";
    cases.push_back({"bytes after the zlib stream", trailing, "2 bytes after"});
    Seal cutShort;
    cutShort.compressed = zlibCompress(plain).substr(0, 20);
    cases.push_back({"a zlib stream cut short", cutShort, "no whole zlib stream"});
    Seal huge;
    // One byte over the limit: 4 << 20 is 4194304. The zeros compress to very little, so the size
    // can only show during inflating, not from the entity.
    huge.plain = std::string((4u << 20) + 1, '\0');  // the SDK sends no log entry of 4 MiB or more
    cases.push_back({"a log entry beyond 4 MiB", huge, "inflates beyond 4194304 bytes"});
    Seal notEntry;
    notEntry.plain = "this is not thrift";
    cases.push_back({"not a log entry", notEntry, "not a UALogEntry"});
    Seal entryAndMore;
    // Thrift ends a struct with a zero byte, and this adds a second one. Reading stops at the
    // first and leaves one byte over, which must not pass unnoticed.
    entryAndMore.plain = plain + std::string(1, '\0');
    cases.push_back({"a byte after the log entry", entryAndMore, "not a UALogEntry: 1 bytes after"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Many cases share the default guid and serial number. Forgetting the earlier ones keeps a
        // case from being judged as a repeat, and lets the lists below hold just its own post.
        service.clear();
        const tally_records::Response response = answer(post(sealed(c.seal)));
        EXPECT_EQ(response.resp_code, 0);
        EXPECT_FALSE(response.__isset.imprint);
        EXPECT_NE(response.msg.find("refused"), std::string::npos) << response.msg;
        const auto envelopes = service.envelopes();
        ASSERT_EQ(envelopes.size(), 1u);
        EXPECT_FALSE(envelopes[0].accepted());
        std::string failures;
        for (const auto& failure : envelopes[0].failures) failures += failure + "\n";
        EXPECT_NE(failures.find(c.failure), std::string::npos) << failures;
        EXPECT_EQ(service.posts().at(0).outcome, AnalyticsPost::Outcome::Refused);
    }

    // Each sealed untouched checks.
    service.clear();
    // The control for the cases above: the same seal without a change is accepted, so the refusals
    // come from the changes and not from the way the test seals.
    EXPECT_EQ(answer(post(sealed(Seal{}))).resp_code, 1);
}

TEST_F(AnalyticsServiceTest, RefusesEnvelopesSentWithoutTheWorkersHeaders) {
    // Takes the good headers and replaces one of them, or leaves it out when `value` is empty. The
    // erase has to come first, because httplib's headers are a multimap and emplacing would add a
    // second header of that name.
    const auto with = [](const std::string& name, const std::string& value) {
        httplib::Headers headers = goodHeaders();
        headers.erase(name);
        if (!value.empty()) headers.emplace(name, value);
        return headers;
    };
    const std::string keyMD5 = hex(md5(kAppKey), true);
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string contentType;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"no Msg-Type", with("Msg-Type", ""), "envelope", "Msg-Type"},
        {"Msg-Type of another kind", with("Msg-Type", "log"), "envelope", "Msg-Type"},
        {"Content-Type of bytes", goodHeaders(), "application/octet-stream", "Content-Type"},
        {"no X-Tally-Sdk", with("X-Tally-Sdk", ""), "envelope", "X-Tally-Sdk"},
        {"X-Tally-Sdk without the device", with("X-Tally-Sdk", "iOS/3.4.8 Tovaran/1.0 " + keyMD5), "envelope",
         "X-Tally-Sdk"},
        {"X-Tally-Sdk of another SDK type", with("X-Tally-Sdk", "Android/3.4.8 Tovaran/1.0 x86_64/8.1 " + keyMD5),
         "envelope", "X-Tally-Sdk"},
        {"X-Tally-Sdk with the key's MD5 in lower case",
         with("X-Tally-Sdk", "iOS/3.4.8 Tovaran/1.0 x86_64/8.1 " + hex(md5(kAppKey))), "envelope",
         "MD5 of the app key"},
        {"X-Tally-Sdk of another app key",
         with("X-Tally-Sdk", "iOS/3.4.8 Tovaran/1.0 x86_64/8.1 " + hex(md5("other"), true)), "envelope",
         "MD5 of the app key"},
        {"no X-Tally-UTC", with("X-Tally-UTC", ""), "envelope", "X-Tally-UTC"},
        {"X-Tally-UTC not a number", with("X-Tally-UTC", "soon"), "envelope", "X-Tally-UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.clear();
        const tally_records::Response response =
            answer(post(sealed(Seal{}), AnalyticsEndpoint::Primary, c.headers, c.contentType));
        EXPECT_EQ(response.resp_code, 0);
        const auto envelopes = service.envelopes();
        ASSERT_EQ(envelopes.size(), 1u);
        // The envelope itself is sound, so exactly one failure is expected. A second would mean
        // that one bad header also upsets another check.
        ASSERT_EQ(envelopes[0].failures.size(), 1u) << ::testing::PrintToString(envelopes[0].failures);
        EXPECT_NE(envelopes[0].failures[0].find(c.failure), std::string::npos) << envelopes[0].failures[0];
    }
    // A model name with blanks, an empty display name, and a name whose
    // escapes the server decodes to blanks and slashes are of the form.
    service.clear();
    EXPECT_EQ(answer(post(sealed(Seal{}), AnalyticsEndpoint::Primary,
                          with("X-Tally-Sdk", "iOS/3.4.8 /1.0 Stand In Phone/8.1 " + keyMD5)))
                  .resp_code,
              1);
    Seal next;
    // This one follows an accepted envelope, so it needs a higher serial number and, through the
    // timestamp, another guid.
    next.serial = 2;
    next.ts = kTimestamp + 1;
    EXPECT_EQ(answer(post(sealed(next), AnalyticsEndpoint::Primary,
                          with("X-Tally-Sdk", "iOS/3.4.8 A%2FB%20Shop/1.0%20beta x86_64/8.1 " + keyMD5)))
                  .resp_code,
              1)
        << ::testing::PrintToString(service.envelopes().back().failures);
    // The header is kept decoded: %2F has become a slash and %20 a blank. The display name can
    // thus hold the same characters that separate the header's parts.
    EXPECT_EQ(service.envelopes().back().header("X-Tally-Sdk"), "iOS/3.4.8 A/B Shop/1.0 beta x86_64/8.1 " + keyMD5);
}

TEST_F(AnalyticsServiceTest, HoldsEachAppKeyToOneSignatureAndRisingSerialNumbers) {
    // Counted up by the lambda through its reference capture, so the envelopes are sealed 1 to 8
    // seconds after the base time.
    int32_t sealings = 0;
    const auto envelope = [&](int32_t serial, const std::string& signatureWord, const std::string& appKey = kAppKey) {
        Seal seal;
        seal.serial = serial;
        seal.ts = kTimestamp + ++sealings;  // another guid each time
        seal.signature = signatureFrom(signatureWord);
        seal.appKey = appKey;
        return sealed(seal);
    };
    service.setAppKey("");  // any app key
    struct Step {
        const char* what;
        std::string body;
        std::string appKey;
        const char* failure;  // nullptr: accepted
    };
    // The steps build on each other and the service is not cleared between them, so their order
    // matters. Key one goes 1, 3, refuses 3 and 2, refuses 4 under signature B, then takes 4 under
    // A. Had the refused 4 been remembered, the accepted one would fail as "4 after 4". The second
    // key starts again at 1 and is bound to B by its first envelope.
    const std::vector<Step> steps = {
        {"the first", envelope(1, "A"), kAppKey, nullptr},
        {"serial numbers may skip", envelope(3, "A"), kAppKey, nullptr},
        {"the same serial number again", envelope(3, "A"), kAppKey, "serial number 3 after 3"},
        {"a smaller serial number", envelope(2, "A"), kAppKey, "serial number 2 after 3"},
        {"another signature", envelope(4, "B"), kAppKey, "but the app key's is"},
        {"a refused envelope moved nothing", envelope(4, "A"), kAppKey, nullptr},
        {"another app key has its own", envelope(1, "B", "other-key"), "other-key", nullptr},
        {"and keeps it", envelope(2, "A", "other-key"), "other-key", "but the app key's is"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The MD5 in the header must follow the step's app key, or the step would fail on the
        // header as well.
        const tally_records::Response response =
            answer(post(step.body, AnalyticsEndpoint::Primary, goodHeaders(step.appKey)));
        // Refused envelopes are kept too, together with their failures, so the last one in the
        // list is this step's in either case.
        const auto taken = service.envelopes().back();
        if (!step.failure) {
            EXPECT_EQ(response.resp_code, 1) << response.msg;
            EXPECT_TRUE(taken.accepted()) << ::testing::PrintToString(taken.failures);
        } else {
            EXPECT_EQ(response.resp_code, 0);
            // One failure and no more: a step that breaks the signature rule must not break the
            // serial rule too, and the other way round.
            ASSERT_EQ(taken.failures.size(), 1u) << ::testing::PrintToString(taken.failures);
            EXPECT_NE(taken.failures[0].find(step.failure), std::string::npos) << taken.failures[0];
        }
    }
    EXPECT_EQ(service.envelopeCount(), steps.size());
}

TEST_F(AnalyticsServiceTest, KeepsARepostedEnvelopeOnceAndAnswersItAsBefore) {
    service.setImprintEntry("defcon", {"0", 1765600000000, "g"});
    // Sealed once and sent twice, so the two bodies are the same byte for byte.
    const std::string body = sealed(Seal{});
    const tally_records::Response first = answer(post(body, AnalyticsEndpoint::Primary));
    // The repost comes through the fallback after a kill before the file's deletion.
    const tally_records::Response again = answer(post(body, AnalyticsEndpoint::Fallback));
    EXPECT_EQ(first.resp_code, 1);
    // The whole response must be the same, imprint included, so a client that missed the first
    // answer loses nothing by posting again.
    EXPECT_EQ(again, first);
    // One envelope but two posts: the repost goes into the log of posts without adding to the list
    // of envelopes, and reposts are recognized across the two ports.
    EXPECT_EQ(service.envelopeCount(), 1u);
    EXPECT_EQ(service.duplicateCount(), 1u);
    const auto posts = service.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].outcome, AnalyticsPost::Outcome::Duplicate);
    EXPECT_EQ(posts[1].guid, posts[0].guid);

    // The same guid with other bytes is no repost.
    Seal other;
    other.serial = 2;
    other.ts = kTimestamp + 1;
    // Sealing is repeatable, so a fresh default seal has the same guid as the one already
    // accepted. The borrowed guid was masked with another timestamp, which is why the failures are
    // joined and searched below instead of counted.
    other.tamper = [&](tally_records::TLEnvelope& e) { e.guid = sealEnvelope(Seal{}).guid; };
    const tally_records::Response response = answer(post(sealed(other)));
    EXPECT_EQ(response.resp_code, 0);
    // Still 1: the refused envelope counts as an envelope of its own, the second, and not as a
    // duplicate.
    EXPECT_EQ(service.duplicateCount(), 1u);
    ASSERT_EQ(service.envelopeCount(), 2u);
    const auto envelopes = service.envelopes();
    std::string failures;
    for (const auto& failure : envelopes[1].failures) failures += failure + "\n";
    EXPECT_NE(failures.find("guid of an envelope taken before"), std::string::npos) << failures;
}

TEST_F(AnalyticsServiceTest, AnswersScriptedFailuresPerPortWithoutTakingTheEnvelope) {
    struct Case {
        const char* what;
        AnalyticsReply::Kind kind;
        // A function returning void, so the cases can use ASSERT to stop before they dereference a
        // missing result. Each case needs its own check, because a dropped connection gives no
        // response at all while the others differ in status and body.
        std::function<void(const httplib::Result&)> check;
    };
    const std::vector<Case> cases = {
        {"server error", AnalyticsReply::Kind::ServerError,
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 500);
         }},
        {"empty body", AnalyticsReply::Kind::EmptyBody,
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200);
             EXPECT_TRUE(r->body.empty());
         }},
        {"not Thrift", AnalyticsReply::Kind::NotThrift,
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200);
             // A page, as a portal that stands in for the service answers.
             EXPECT_TRUE(r->body.starts_with("<!DOCTYPE html>")) << r->body;
         }},
        {"dropped connection", AnalyticsReply::Kind::DropConnection,
         [](const httplib::Result& r) { EXPECT_FALSE(r) << r->status; }},
    };
    // Declared outside the loop so that it rises from case to case. One envelope is accepted in
    // each case, through the fallback, and the next must be numbered after it.
    int32_t serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.clear();
        // Scripts the primary port alone; the fallback must go on answering normally in the same
        // case.
        service.setReply(AnalyticsEndpoint::Primary, {.kind = c.kind});
        Seal seal;
        seal.serial = ++serial;
        const std::string body = sealed(seal);
        c.check(post(body, AnalyticsEndpoint::Primary));
        // A scripted failure is logged as a post, but the envelope is not stored and its guid not
        // remembered. That is what lets the same body be taken as new on the other port.
        EXPECT_EQ(service.envelopeCount(), 0u);
        ASSERT_EQ(service.posts().size(), 1u);
        EXPECT_EQ(service.posts()[0].outcome, AnalyticsPost::Outcome::Scripted);
        // The serial number is in the log though the envelope was not taken, so a test can tell
        // which envelope met the failure.
        EXPECT_EQ(service.posts()[0].serial, serial);
        // The fallback still answers, and takes the envelope as new.
        EXPECT_EQ(answer(post(body, AnalyticsEndpoint::Fallback)).resp_code, 1);
        EXPECT_EQ(service.envelopeCount(), 1u);
        EXPECT_EQ(service.duplicateCount(), 0u);
        // Puts the default reply back before the next case.
        service.setReply(AnalyticsReply{});
    }
}

TEST_F(AnalyticsServiceTest, AnswersABodyThatIsNoEnvelopeWith400) {
    // A field in binary Thrift starts with a type byte and a two-byte id. 0x7b is no type. 0x0b is
    // a string, here with id 1 and a stated length of 0x7fffffff, or 2147483647, with three bytes
    // behind it. The lengths given to the strings keep the NUL bytes inside. The last body is a
    // good envelope with one byte too many, which must not be accepted either.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"empty", ""},
        {"a type code that is none", std::string("\x7b\x00\x01", 3)},
        {"text", "hello"},
        {"a text longer than the body", std::string("\x0b\x00\x01\x7f\xff\xff\xff", 7) + "abc"},
        {"an envelope and more", sealed(Seal{}) + "x"},
    };
    for (const auto& [what, body] : bodies) {
        SCOPED_TRACE(what);
        service.clear();
        // Not passed through `answer`, which expects a 200 and a Response.
        const httplib::Result result = post(body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        EXPECT_EQ(service.envelopeCount(), 0u);
        ASSERT_EQ(service.posts().size(), 1u);
        EXPECT_EQ(service.posts()[0].outcome, AnalyticsPost::Outcome::NotEnvelope);
        EXPECT_FALSE(service.posts()[0].error.empty());
    }
}

TEST_F(AnalyticsServiceTest, WritesEachEnvelopeDecodedToTheOutput) {
    std::ostringstream output;
    service.setOutput(&output);
    Seal seal;
    // Enciphered, so the entry's details can appear in the text only if the service deciphered,
    // inflated and decoded the entity.
    seal.codex = 1;
    const tally_records::TLEnvelope envelope = sealEnvelope(seal);
    answer(post(encode(envelope)));
    // Detaches the stream, which belongs to this test and is destroyed before the fixture's
    // service is.
    service.setOutput(nullptr);
    const std::string text = output.str();
    // Fragments taken from the sample entry and the envelope. Each is searched for on its own, so
    // the order and layout of the output are left open.
    const std::vector<std::string> parts = {"serial 1",  "guid " + envelope.guid, "codex 1",
                                            "session S1", "page Cart, 3000 ms",    "event buy",
                                            "buy=blue",   "crash in main",         "id journal oid",
                                            "activation message"};
    for (const std::string& part : parts) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }
}

// The share-count route on either port: the scripted reply (per app key over
// the one for every key, {} until scripted) and a log of each request; paths
// that are not "/share/api/<key>/" get 404 and are not logged.
TEST_F(AnalyticsServiceTest, AnswersTheShareRouteAsScriptedAndLogsWhatArrived) {
    httplib::Client primary("127.0.0.1", service.port(AnalyticsEndpoint::Primary));
    httplib::Client fallback("127.0.0.1", service.port(AnalyticsEndpoint::Fallback));
    // The targets go out as written.
    primary.set_url_encode(false);
    fallback.set_url_encode(false);
    // Sent before anything is scripted, so it sees the default reply. It is also the first entry
    // in the request log below.
    auto first = primary.Get("/share/api/k1/?platform=a%26b,c&date=1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "{}");

    service.setShareReply({.status = 503, .body = "busy", .contentType = "text/plain"});
    // The reply for k2 wins over the general one set just before, which goes on serving k1.
    service.setShareReply("k2", {.status = 200, .body = R"({"ok":1})"});
    struct Case {
        const char* name;
        httplib::Client* client;
        const char* method;
        const char* target;
        // Used by the POST case alone; the GET cases leave it empty.
        const char* body;
        int status;
        const char* replyBody;
    };
    const Case cases[] = {
        {"every key's reply", &fallback, "GET", "/share/api/k1/?x=1", "", 503, "busy"},
        {"the key's own reply", &primary, "POST", "/share/api/k2/?usid=u1", "data={\"a\":{}}", 200, R"({"ok":1})"},
        {"no key", &primary, "GET", "/share/api//?x=1", "", 404, nullptr},
        {"no trailing slash", &primary, "GET", "/share/api/k1?x=1", "", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = std::string(c.method) == "GET" ? c.client->Get(c.target)
                                                     : c.client->Post(c.target, c.body, "text/plain");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        // A null `replyBody` leaves the 404 cases' text unchecked.
        if (c.replyBody) EXPECT_EQ(result->body, c.replyBody);
    }

    const auto requests = service.shareRequests();
    // The request made before scripting and the two cases that reached a key. The two answered
    // with 404 left no entry.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].endpoint, AnalyticsEndpoint::Primary);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].appKey, "k1");
    // The query is logged as it arrived: %26 is still escaped, so it cannot be mistaken for the &
    // between two parameters.
    EXPECT_EQ(requests[0].query, "platform=a%26b,c&date=1");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].endpoint, AnalyticsEndpoint::Fallback);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].appKey, "k2");
    EXPECT_EQ(requests[2].query, "usid=u1");
    EXPECT_EQ(requests[2].body, "data={\"a\":{}}");
    // No envelope was taken or counted on the way.
    EXPECT_EQ(service.posts().size(), 0u);
    service.clear();
    EXPECT_TRUE(service.shareRequests().empty());
}

// The online services' routes on either port: the form body's "content"
// decoded and read as JSON, logged per route; the reply scripted per route
// and port ({} until scripted); other methods get 404 and are not logged.
TEST_F(AnalyticsServiceTest, AnswersTheOnlineRoutesAsScriptedAndLogsTheirJSON) {
    httplib::Client primary("127.0.0.1", service.port(AnalyticsEndpoint::Primary));
    httplib::Client fallback("127.0.0.1", service.port(AnalyticsEndpoint::Fallback));
    const std::string form = "application/x-www-form-urlencoded";
    // Set without a port, this reply holds on both. The config reply that follows names the
    // primary, so the fallback keeps the default {} for that route.
    service.setFormReply(devserver::kAnalyticsUpdatePath, {.status = 200, .body = R"({"update":"YES"})"});
    service.setFormReply(AnalyticsEndpoint::Primary, devserver::kAnalyticsConfigPath,
                         {.status = 503, .body = "busy", .contentType = "text/plain"});
    struct Case {
        const char* name;
        httplib::Client* client;
        const char* path;
        std::string body;
        int status;
        const char* replyBody;
        const char* json;  // the JSON the service read; nullptr: null
    };
    // The contents are percent-escaped JSON: %7B%22type%22 stands for {"type". In a form body a
    // plus means a space, so App+Store must be read as "App Store". The last two cases show that a
    // missing or unreadable content is still answered and logged, with null for its JSON.
    const Case cases[] = {
        {"config on the primary: its own reply", &primary, devserver::kAnalyticsConfigPath,
         "content=%7B%22appkey%22%3A%22k1%22%2C%22ad_request%22%3A1%7D", 503, "busy",
         R"({"ad_request":1,"appkey":"k1"})"},
        {"config on the fallback: not scripted there", &fallback, devserver::kAnalyticsConfigPath,
         "content=%7B%22type%22%3A%22online_config%22%7D", 200, "{}", R"({"type":"online_config"})"},
        {"update on either port, a space as plus", &fallback, devserver::kAnalyticsUpdatePath,
         "content=%7B%22channel%22%3A%22App+Store%22%7D", 200, R"({"update":"YES"})",
         R"({"channel":"App Store"})"},
        {"advertising, another field first", &primary, devserver::kAnalyticsAdPath,
         "x=1&content=%5B%22%E6%98%A5%22%5D", 200, "{}", R"(["春"])"},
        {"no content field", &primary, devserver::kAnalyticsAdPath, "data=1", 200, "{}", nullptr},
        {"content that is not JSON", &primary, devserver::kAnalyticsAdPath, "content=%7Bno", 200, "{}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.client->Post(c.path, c.body, form);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.replyBody);
    }
    // These routes take POST. The refused GET must not show up in the log, which the count at the
    // end of the route loop below would reveal.
    auto get = primary.Get(devserver::kAnalyticsConfigPath);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);

    size_t checked = 0;
    for (const char* path : {devserver::kAnalyticsConfigPath, devserver::kAnalyticsUpdatePath,
                             devserver::kAnalyticsAdPath}) {
        // The log is kept per route, while the cases mix the routes. The inner loop picks out one
        // route's cases in the order they were sent and steps through its log alongside them.
        const auto requests = service.formRequests(path);
        size_t index = 0;
        for (const Case& c : cases) {
            // Compared as strings, because comparing the two pointers would ask whether they are
            // the same literal and not whether the text is equal.
            if (std::string(c.path) != path) continue;
            SCOPED_TRACE(c.name);
            // Fatal, because the next line indexes the log.
            ASSERT_LT(index, requests.size());
            const auto& request = requests[index++];
            EXPECT_EQ(request.endpoint,
                      c.client == &primary ? AnalyticsEndpoint::Primary : AnalyticsEndpoint::Fallback);
            EXPECT_EQ(request.contentType, form);
            EXPECT_EQ(request.body, c.body);
            if (c.json) {
                // Compared as parsed values, not as text: the first case sent appkey before
                // ad_request, and its expectation lists them the other way round.
                EXPECT_EQ(request.json, *platform::JSON::read(std::string_view(c.json)));
            } else {
                EXPECT_TRUE(request.json.isNull());
            }
            ++checked;
        }
        // Catches entries beyond the expected ones, such as a logged GET.
        EXPECT_EQ(index, requests.size());
    }
    // Makes sure that each case was matched to one of the three routes; a path missing from the
    // list above would otherwise go unchecked without notice.
    EXPECT_EQ(checked, std::size(cases));
    // Nothing of it counts as an envelope or a share.
    EXPECT_EQ(service.posts().size(), 0u);
    EXPECT_TRUE(service.shareRequests().empty());
    service.clear();
    EXPECT_TRUE(service.formRequests(devserver::kAnalyticsAdPath).empty());
}

// Uses services of its own instead of the fixture, because here starting is what is tested.
TEST(AnalyticsServiceStartTest, FailsOnAnAddressNotOfThisMachineAndRunsOnce) {
    AnalyticsService running;
    ASSERT_TRUE(running.start()) << running.error();
    EXPECT_NE(running.port(AnalyticsEndpoint::Primary), running.port(AnalyticsEndpoint::Fallback));
    EXPECT_EQ(running.url(AnalyticsEndpoint::Fallback),
              "http://127.0.0.1:" + std::to_string(running.port(AnalyticsEndpoint::Fallback)) + "/app_logs");
    AnalyticsService elsewhere;
    EXPECT_FALSE(elsewhere.start("203.0.113.1"));  // a documentation address
    // A failed start returns false and leaves its reason in `error()`; it does not throw.
    EXPECT_NE(elsewhere.error().find("cannot listen"), std::string::npos) << elsewhere.error();
    running.stop();
    // A service that was stopped does not start again: a second run needs a new object.
    EXPECT_FALSE(running.start());
    EXPECT_NE(running.error().find("already ran"), std::string::npos) << running.error();
}

}  // namespace

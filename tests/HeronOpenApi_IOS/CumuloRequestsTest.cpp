/*
 * Exercises a cloud-storage client from both ends: hex decoding, chunk building and reply parsing
 * are checked on plain bytes, and whole uploads, downloads, listings and posts run against a
 * development server on the same machine. The fixture points the app's host settings at that
 * server and signs a session in, and each end-to-end test then sends a record and waits until the
 * shared callback has gathered an answer. An upload or download has two phases, first an API
 * request and then a storage transfer that uses what the API answered, and the final answer nests
 * the first one under "jsonResponse". Tests steer the second phase by scripting server replies or
 * by letting the callback refuse or edit a step, then compare the client's answer with what the
 * server recorded.
 */
#include "HeronOpenApi_IOS/CumuloRequests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/HBlogRequests.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "HeronOpenApi_IOS/internal/CumuloStorage.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Crypto.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/net/ServerTrust.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"
#include "tools/devserver/CumuloServer.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/OtterServer.h"

using namespace otter;

using devserver::CumuloServer;
using platform::Data;
using platform::Value;

namespace {

// The same digits stand in the app's "heron1187430265" URL scheme and are expected back as
// oauth_consumer_key in the microblog test, so a change here must be made in those places too.
constexpr const char* kOtterAppId = "1187430265";

// Bytes that do not repeat within a chunk.
Data sampleBytes(size_t size, uint32_t seed = 1) {
    Data data(size);
    // The steps below are an xorshift generator, which would stay at zero forever if it started
    // there. The + 1 keeps seed 0 usable, as its state becomes 1. The unsigned product wraps, so a
    // given seed yields the same bytes on every run.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = uint8_t(state);
    }
    return data;
}

// The digits come out in lower case: a test below compares them directly with the output of
// Python's hexdigest.
std::string sha1Hex(const Data& data) { return platform::Digest::hexString(platform::Digest::sha1(data)); }

// Walks nested dictionaries one key at a time and returns the value under the last key, or nullptr
// when the JSON is absent, a key is missing or a value on the way is not a dictionary. The result
// points into the dictionary passed in, so that must outlive it. An empty key list gives nullptr
// as well.
const Value* path(const std::optional<Value::Dictionary>& json, std::initializer_list<const char*> keys) {
    if (!json) return nullptr;
    const Value::Dictionary* at = &*json;
    const Value* value = nullptr;
    for (const char* key : keys) {
        if (!at) return nullptr;
        auto found = at->find(key);
        if (found == at->end()) return nullptr;
        value = &found->second;
        // This turns null for a value that is not a dictionary, which is fine for the last key.
        // Only a further key makes it a failure, through the check at the top of the loop.
        at = value->asDictionary();
    }
    return value;
}

// The record's callback: keeps the answers and what it was asked.
class Callback : public HRAPIRequestDelegate {
public:
    bool respondsToDidResponse() const override { return true; }
    void didResponse(const std::shared_ptr<HRAPIRequest>&, const std::shared_ptr<APIResponse>& response) override {
        answers.push_back(response);
    }
    // Answering false here stands for a delegate that does not implement the optional question, so
    // with asks off the storage steps go ahead unasked.
    bool respondsToShouldBeginUploadingStorageRequest() const override { return asks; }
    bool shouldBeginUploadingStorageRequest(const std::shared_ptr<HRAPIRequest>&,
                                            const std::shared_ptr<platform::URLRequest>& request) override {
        asked.push_back(request);
        // The request is counted before the comparison, so allowedSteps is the number of steps let
        // through: 0 refuses the first, 1 lets the first pass and refuses the second. Uploads and
        // downloads share the one count, and a test that wants a fresh one has to clear asked.
        return int(asked.size()) <= allowedSteps;
    }
    bool respondsToShouldBeginDownloadingStorageRequest() const override { return asks; }
    bool shouldBeginDownloadingStorageRequest(const std::shared_ptr<HRAPIRequest>&,
                                              const std::shared_ptr<platform::URLRequest>& request) override {
        asked.push_back(request);
        // The edit works on the same object that was just stored in asked, so a look at asked
        // afterwards shows the edited request and not the one first prepared.
        if (edit) edit(*request);
        return int(asked.size()) <= allowedSteps;
    }
    // Changes the prepared download request before it is sent.
    std::function<void(platform::URLRequest&)> edit;

    // Off by default, so most tests run without being asked. It must be switched on before a
    // record is sent for allowedSteps or edit to have any effect.
    bool asks = false;
    int allowedSteps = 1000;
    std::vector<std::shared_ptr<platform::URLRequest>> asked;
    std::vector<std::shared_ptr<APIResponse>> answers;
};

// Nothing needs overriding, because the fixture signs in by setting the token, open id and expiry
// directly and runs no login that would report to a delegate.
class PageDelegate : public HeronSessionDelegate {};

// The client on a device, signed in, with the Otter development server (its
// HTTPS listener) as the cloud-storage and open-API host.
class CumuloTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink([](std::string_view) {});
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        // The server must be running before the bundle information is built below, since the host
        // and port strings written there are asked from it.
        server = std::make_unique<devserver::OtterServer>(
            devserver::OtterServer::Options{certificates->certificatePEM, certificates->keyPEM});
        ASSERT_TRUE(server->start()) << server->error();

        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        // All the listed host keys get the plain HTTP address first. The cloud-storage and
        // open-API keys are set afterwards, so the HTTPS address wins for those two.
        for (const char* key : kOtterHostInfoKeys) info.extraKeys[key] = Value(server->hostPort());
        info.extraKeys[kOtterCumuloApiHostInfoKey] = Value(server->httpsHostPort());
        info.extraKeys[kOtterOpenApiHostInfoKey] = Value(server->httpsHostPort());
        auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // The bundle is written before its sandbox becomes the current one, and the session is
        // created only after that, so the client meets the redirected hosts from its first look at
        // the settings.
        platform::Sandbox::setCurrent(sandbox);

        oauth = std::make_shared<HeronOAuth>(std::string(kOtterAppId), delegate);
        oauth->setAccessToken("token-1");
        oauth->setOpenId("open-1");
        // An expiry one hour ahead keeps the session valid for the whole test, so a record is not
        // held back for want of a sign-in.
        oauth->expirationDate = platform::Date::now().addingTimeInterval(3600);
    }
    void TearDown() override {
        // The session goes before the server it talks to. The server pointer can still be null
        // here, because GoogleTest runs TearDown even when an assertion in SetUp has failed.
        oauth.reset();
        if (server) server->stop();
        // The trust anchors and the log sink are process-wide, set through static functions, so
        // they are put back here to keep one test from affecting the next.
        platform::ServerTrust::setAdditionalSystemAnchors({});
        platform::setLogSink(nullptr);
    }

    CumuloServer& storage() { return server->cumulo(); }

    // Sends the record and waits for its final answer.
    std::shared_ptr<APIResponse> send(const std::shared_ptr<HRAPIRequest>& record) {
        // The count is taken before sending because the callback is shared and keeps the answers
        // of earlier records. One answer more than before means this record is done, which holds
        // only while a single record is under way. A record that is refused at sending, or gets no
        // answer while runUntil waits, yields nullptr, so callers assert on the result first.
        const size_t before = callback->answers.size();
        if (!oauth->sendAPIRequest(record, callback)) return nullptr;
        if (!testsupport::runUntil([&] { return callback->answers.size() > before; })) return nullptr;
        return callback->answers.back();
    }

    // Builds a photo upload whose digests and size really match the data, so a test that wants a
    // bad parameter overwrites just that one afterwards. The size travels as decimal text, and the
    // bytes themselves are set apart from the query parameters.
    std::shared_ptr<Cumulo_upload_photo_GET> uploadRecord(const Data& data) {
        auto record = std::make_shared<Cumulo_upload_photo_GET>();
        record->setParam_sha(sha1Hex(data));
        record->setParam_size(std::to_string(data.size()));
        record->setParam_name("a.jpg");
        record->setParam_md5(platform::Digest::hexString(platform::Digest::md5(data)));
        record->setParam_upload_type("0");
        record->setParamUploadData(data);
        return record;
    }

    // The storage server's upload answer, scripted whole around `data`.
    void scriptUploadAnswer(const std::string& dataJSON) {
        // The argument is pasted in as JSON and not quoted, so a plain string needs its own
        // quotation marks: passing "nothing" with them gives {"ret":0,"data":"nothing"}. The
        // script stays in force for later uploads until the reply body is set back to
        // std::nullopt.
        storage().setApiReplyBody("/cumulo/upload_photo", R"({"ret":0,"data":)" + dataJSON + "}");
    }

    // Gives the offset and length of the chunks the server has recorded, in its order. Chunks of
    // earlier uploads in the same test can be among them, so a test with several uploads has to
    // skip those.
    std::vector<std::pair<uint32_t, uint32_t>> chunkRanges() {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (const auto& chunk : storage().chunks()) ranges.emplace_back(chunk.offset, chunk.length);
        return ranges;
    }

    // Declared first and therefore destroyed last, after the server, session and callback. Its
    // folder also holds the configured sandbox and the files the tests write.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    std::unique_ptr<devserver::OtterServer> server;
    std::shared_ptr<PageDelegate> delegate = std::make_shared<PageDelegate>();
    std::shared_ptr<HeronOAuth> oauth;
    std::shared_ptr<Callback> callback = std::make_shared<Callback>();
};

// --- Hexadecimal --------------------------------------------------------------------------------

TEST(HRDataFromHexStringTest, DecodesPairsOfDigits) {
    // Blanks are dropped before digits are paired, so " 0 1 " gives the single byte 0x01, and
    // empty or all-blank text gives empty data, which is distinct from the std::nullopt of a
    // refusal. The last literal is written in two pieces because "\xA91" would be read as one
    // longer hex escape.
    const struct {
        std::string text;
        std::optional<Data> bytes;
    } cases[] = {
        {"", Data{}},
        {"00ff7A", Data{0x00, 0xFF, 0x7A}},
        {"de AD be EF", Data{0xDE, 0xAD, 0xBE, 0xEF}},
        {" 0 1 ", Data{0x01}},
        {"   ", Data{}},
        {"abc", std::nullopt},           // odd
        {"0g", std::nullopt},            // not a digit
        {"0x12", std::nullopt},
        {"12\t34", std::nullopt},        // only spaces are blanks
        {"1-2", std::nullopt},
        {"\xC3\xA9" "1", std::nullopt},  // not ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HRDataFromHexString(c.text), c.bytes);
    }
}

// --- The chunk layout ---------------------------------------------------------------------------

TEST(CumuloStorageTest, ChunkBodyLayout) {
    // The check sum is deliberately longer than its 304-byte field, and the three inputs use
    // different seeds, so a field copied from the wrong source or to the wrong place shows up.
    const Data checkSum = sampleBytes(400);
    const Data sha = sampleBytes(20, 2);
    const Data chunk = sampleBytes(10, 3);
    auto body = cumulo::chunkRequestBody(checkSum, sha, 1000000, 524288, chunk);
    ASSERT_TRUE(body);
    // The 16-byte head is followed by 340 bytes of description, made of 2 + 304 for the check sum,
    // 2 + 20 for the SHA-1 and three 4-byte numbers, and then by the 10 bytes of the chunk.
    ASSERT_EQ(body->size(), 16u + 340u + 10u);
    const Data head(body->begin(), body->begin() + 16);
    // Numbers are big-endian. 0x03E8 is the command 1000, and 0x015E is 350, which counts
    // everything after the head: 340 + 10.
    EXPECT_EQ(head, (Data{0xAB, 0xCD, 0x98, 0x76, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0x01, 0x5E}));
    EXPECT_EQ(Data(body->begin() + 16, body->begin() + 18), (Data{0x01, 0x30}));
    EXPECT_EQ(Data(body->begin() + 18, body->begin() + 322), Data(checkSum.begin(), checkSum.begin() + 304));
    EXPECT_EQ(Data(body->begin() + 322, body->begin() + 324), (Data{0x00, 0x14}));
    EXPECT_EQ(Data(body->begin() + 324, body->begin() + 344), sha);
    // Total size, offset and chunk length in that order: 0x000F4240 is 1000000, 0x00080000 is
    // 524288, and the last is 10.
    EXPECT_EQ(Data(body->begin() + 344, body->begin() + 356),
              (Data{0x00, 0x0F, 0x42, 0x40, 0x00, 0x08, 0x00, 0x00, 0, 0, 0, 10}));
    EXPECT_EQ(Data(body->begin() + 356, body->end()), chunk);

    // A short check sum is zero-filled.
    auto shortSum = cumulo::chunkRequestBody(Data{1, 2}, sha, 10, 0, chunk);
    ASSERT_TRUE(shortSum);
    Data zeroFilled(304, 0);
    zeroFilled[0] = 1;
    zeroFilled[1] = 2;
    EXPECT_EQ(Data(shortSum->begin() + 18, shortSum->begin() + 322), zeroFilled);

    // The layout's 32-bit fields: at the limit and one past it.
    const struct {
        uint64_t total, offset;
        size_t shaSize;
        bool made;
    } limits[] = {
        {0xFFFFFFFFull, 0xFFFFFFF0ull, 20, true},
        {0x100000000ull, 0, 20, false},
        {0xFFFFFFFFull, 0x100000000ull, 20, false},
        {10, 0, 19, false},
        {10, 0, 21, false},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.total);
        EXPECT_EQ(cumulo::chunkRequestBody({}, Data(l.shaSize, 1), l.total, l.offset, chunk).has_value(), l.made);
    }
}

Data reply(std::initializer_list<uint8_t> bytes) { return Data(bytes); }

// A reply has a 16-byte head, with the magic, a signed result code, four bytes that are not looked
// at (the 9s in the first row) and the length of the body. The body opens with a status: 0 is
// followed by a 4-byte next offset, 1 means finished and 2 means send again. Bytes beyond the
// announced length are ignored, but fewer than announced make the reply malformed. 0xFFFFFFFE in
// the result code reads as -2, and such a refusal needs no body.
TEST(CumuloStorageTest, ChunkRepliesReadOnlyInsideTheirBytes) {
    using Kind = cumulo::ChunkReply::Kind;
    const struct {
        const char* name;
        Data bytes;
        Kind kind;
        int32_t resultCode;
        uint32_t nextOffset;
    } cases[] = {
        {"next", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 5, 0, 0, 8, 0, 0}), Kind::Next, 0, 0x80000},
        {"finished", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}), Kind::Finished, 0, 0},
        {"again, more bytes than announced",
         reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 7, 7}), Kind::Again, 0, 0},
        {"unknown status", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3}), Kind::UnknownStatus, 0, 0},
        {"refused", reply({0xAB, 0xCD, 0x98, 0x76, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0}), Kind::Refused, -2, 0},
        {"15 bytes", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Kind::Malformed, 0, 0},
        {"wrong magic", reply({0xAB, 0xCD, 0x98, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}), Kind::Malformed, 0, 0},
        {"body shorter than announced", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1}),
         Kind::Malformed, 0, 0},
        {"huge length", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}),
         Kind::Malformed, 0, 0},
        {"no status", reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), Kind::Malformed, 0, 0},
        {"status 0 without the offset",
         reply({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 8, 0, 0}), Kind::Malformed, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = cumulo::parseChunkReply(c.bytes);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.resultCode, c.resultCode);
        // The offset has a meaning only when the server asks for the next chunk, so it is left
        // unchecked for the other kinds.
        if (c.kind == Kind::Next) EXPECT_EQ(parsed.nextOffset, c.nextOffset);
    }
}

// --- Record classes -------------------------------------------------------------------------------

TEST_F(CumuloTest, RecordClassesTakePathAndMethodFromTheirNames) {
    // The open-API host was set to the HTTPS address in SetUp, so the addresses expected below
    // also show that the records take their host from the bundle settings. The Cumulo classes lie
    // under /cumulo and the HBlog ones under /t, with the rest of the name as the last path part
    // and its ending as the method.
    const std::string api = "https://" + server->httpsHostPort();
    const struct {
        std::shared_ptr<HRAPIRequest> record;
        std::string url;
        std::string method;
    } cases[] = {
        {std::make_shared<Cumulo_upload_photo_GET>(), api + "/cumulo/upload_photo", "GET"},
        {std::make_shared<Cumulo_upload_video_GET>(), api + "/cumulo/upload_video", "GET"},
        {std::make_shared<Cumulo_upload_music_GET>(), api + "/cumulo/upload_music", "GET"},
        {std::make_shared<Cumulo_download_photo_GET>(), api + "/cumulo/download_photo", "GET"},
        {std::make_shared<Cumulo_get_photo_thumb_GET>(), api + "/cumulo/get_photo_thumb", "GET"},
        {std::make_shared<Cumulo_download_video_GET>(), api + "/cumulo/download_video", "GET"},
        {std::make_shared<Cumulo_download_music_GET>(), api + "/cumulo/download_music", "GET"},
        {std::make_shared<Cumulo_get_photo_list_GET>(), api + "/cumulo/get_photo_list", "GET"},
        {std::make_shared<Cumulo_get_video_list_GET>(), api + "/cumulo/get_video_list", "GET"},
        {std::make_shared<Cumulo_get_music_list_GET>(), api + "/cumulo/get_music_list", "GET"},
        {std::make_shared<Cumulo_delete_photo_GET>(), api + "/cumulo/delete_photo", "GET"},
        {std::make_shared<Cumulo_delete_video_GET>(), api + "/cumulo/delete_video", "GET"},
        {std::make_shared<Cumulo_delete_music_GET>(), api + "/cumulo/delete_music", "GET"},
        {std::make_shared<Cumulo_check_record_GET>(), api + "/cumulo/check_record", "GET"},
        {std::make_shared<Cumulo_delete_record_GET>(), api + "/cumulo/delete_record", "GET"},
        {std::make_shared<Cumulo_get_record_GET>(), api + "/cumulo/get_record", "GET"},
        {std::make_shared<Cumulo_create_record_POST>(), api + "/cumulo/create_record", "POST"},
        {std::make_shared<Cumulo_modify_record_POST>(), api + "/cumulo/modify_record", "POST"},
        {std::make_shared<Cumulo_query_all_record_GET>(), api + "/cumulo/query_all_record", "GET"},
        {std::make_shared<HBlog_add_t_POST>(), api + "/t/add_t", "POST"},
        {std::make_shared<HBlog_add_pic_t_POST>(), api + "/t/add_pic_t", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record->recordClass().name);
        EXPECT_EQ(c.record->apiURL(), c.url);
        EXPECT_EQ(c.record->method(), c.method);
        // Setting up a class reports what it could not resolve as a list of failures, so an empty
        // list is the good result.
        EXPECT_TRUE(HRAPIRequest::classSetUp(c.record->recordClass()).failures.empty());
    }
    // Inherited parameters reach the subclass's entries under their keys.
    Cumulo_get_photo_thumb_GET thumb;
    thumb.setParam_file_id("f9");
    thumb.setParam_thumb("small");
    EXPECT_EQ(thumb.keyEnumerator(), (std::vector<std::string>{"file_id", "thumb"}));
    // Setting std::nullopt takes the parameter away again, and the neighbouring one has to survive
    // it.
    thumb.setParam_file_id(std::nullopt);
    EXPECT_FALSE(thumb.param_file_id());
    EXPECT_EQ(thumb.param_thumb(), "small");
}

// --- Uploads --------------------------------------------------------------------------------------

// Reads the header and block of each chunk file with Python's struct module.
std::string readChunkHeads(const std::vector<std::string>& files) {
    static const char* script = R"(
import struct, sys
for name in sys.argv[1:]:
    h = open(name, 'rb').read()
    magic, command, zero, rest = struct.unpack('>4sIII', h[:16])
    csum_size, = struct.unpack('>H', h[16:18])
    sha_size, = struct.unpack('>H', h[322:324])
    total, offset, length = struct.unpack('>III', h[344:356])
    print(magic.hex(), command, zero, rest, csum_size, h[18:322].hex().upper(), sha_size, h[324:344].hex(),
          total, offset, length)
)";
    // With -c, Python puts the names after the script into sys.argv from index 1 on, which is
    // where the script's loop starts.
    std::vector<std::string> argv{"python3", "-c", script};
    argv.insert(argv.end(), files.begin(), files.end());
    const auto result = testsupport::runProcess(argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// Follows one file through the whole round trip. 1000000 bytes exceed the chunk size of 524288, so
// the second chunk carries the remaining 475712, and the server must end up with exactly the bytes
// that were sent.
TEST_F(CumuloTest, AMillionBytesGoInTwoChunksAndComeBack) {
    const Data data = sampleBytes(1000000);
    auto record = uploadRecord(data);
    auto userData = std::make_shared<int>(5);
    record->setParamUserData(userData);
    auto answer = send(record);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->retCode, 0);
    EXPECT_EQ(answer->detailRetCode, 0);
    EXPECT_EQ(answer->errorMsg, "操作成功");
    // The answer carries the user data as a std::any around a shared_ptr<void>, and any_cast needs
    // that exact type: asking for shared_ptr<int> would give null. The comparison after it is by
    // address, which shows that the same object came back.
    const auto* held = std::any_cast<std::shared_ptr<void>>(&answer->userData);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->get(), userData.get());
    // The first answer's JSON is nested in the final one.
    const Value* fileId = path(answer->jsonResponse, {"jsonResponse", "data", "file_id"});
    ASSERT_TRUE(fileId && fileId->isString());
    EXPECT_EQ(record->state(), HRAPIRequest::kAnswered);
    EXPECT_FALSE(record->autoRequest());

    EXPECT_EQ(chunkRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 524288}, {524288, 475712}}));
    const auto chunks = storage().chunks();
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.problem, "");
        EXPECT_EQ(chunk.userAgent, "HR_OTTERF_IOS");
        EXPECT_EQ(chunk.connection, "Keep-Alive");
        EXPECT_EQ(chunk.pragma, "no-cache");
    }
    const auto files = storage().files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fileId, fileId->stringValue());
    EXPECT_EQ(files[0].bytes, std::string(data.begin(), data.end()));

    // An independent reader of the layout: Python's struct on the chunk heads.
    std::vector<std::string> names;
    for (size_t i = 0; i < chunks.size(); ++i) {
        names.push_back((app.folder() / ("chunk" + std::to_string(i))).string());
        // Binary mode matters, as these bytes are read back at fixed offsets.
        std::ofstream(names.back(), std::ios::binary) << chunks[i].head;
    }
    const std::string csum = path(answer->jsonResponse, {"jsonResponse", "data", "csum"})->stringValue();
    const std::string sha = sha1Hex(data);
    // The fourth number of a line is the 340 bytes of description plus the chunk: 340 + 524288 =
    // 524628 and 340 + 475712 = 476052.
    EXPECT_EQ(readChunkHeads(names), "abcd9876 1000 0 524628 304 " + csum + " 20 " + sha + " 1000000 0 524288\n" +
                                         "abcd9876 1000 0 476052 304 " + csum + " 20 " + sha +
                                         " 1000000 524288 475712\n");

    // The same file downloaded with the cookie of the API's answer, written
    // to a file and read back.
    auto download = std::make_shared<Cumulo_download_photo_GET>();
    download->setParam_file_id(fileId->stringValue());
    auto downloaded = send(download);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->detailRetCode, 0);
    const Value* bytes = path(downloaded->jsonResponse, {"data"});
    ASSERT_TRUE(bytes && bytes->isData());
    // On success a download's "ret" is the string "0", whereas a storage error gives a number, as
    // the table of download replies further down shows.
    EXPECT_EQ(path(downloaded->jsonResponse, {"ret"})->stringValue(), "0");
    const auto written = app.folder() / "downloaded.jpg";
    std::ofstream(written, std::ios::binary).write(reinterpret_cast<const char*>(bytes->asData()->data()),
                                                   std::streamsize(bytes->asData()->size()));
    // Hashing the written file in Python keeps the check independent of the Digest code that
    // produced the upload's own SHA-1.
    const auto check = testsupport::runProcess(
        {"python3", "-c", "import hashlib,sys; print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())",
         written.string()});
    EXPECT_EQ(check.out, sha + "\n");
    const auto downloads = storage().downloads();
    ASSERT_EQ(downloads.size(), 1u);
    const Value* cookieName = path(downloaded->jsonResponse, {"jsonResponse", "data", "dl_cookie_name"});
    const Value* cookieValue = path(downloaded->jsonResponse, {"jsonResponse", "data", "dl_cookie_value"});
    ASSERT_TRUE(cookieName && cookieValue);
    // The cookie sent to storage is put together from the name and value in the API's answer,
    // joined by an equals sign.
    EXPECT_EQ(downloads[0].cookie, cookieName->stringValue() + "=" + cookieValue->stringValue());
    EXPECT_EQ(downloads[0].method, "POST");
    EXPECT_EQ(downloads[0].userAgent, "HR_OTTERF_IOS");
    EXPECT_EQ(downloads[0].acceptEncoding, "gzip,deflate");
}

// The string counterpart of reply(). Building from the iterator pair keeps zero bytes, at which a
// string made from a plain character pointer would end.
std::string raw(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Scripts what storage replies to each chunk and checks both the final code and exactly which
// ranges were sent. A next offset equal to the data's size is an error like one beyond it, since
// nothing is left to send and the server has not said it is finished. Status 2 repeats the same
// range: with 600000 bytes the last chunk, 524288 to 600000, goes out twice as 75712 bytes.
TEST_F(CumuloTest, StorageRepliesDecideTheNextChunkOrTheEnd) {
    using Script = CumuloServer::ChunkScript;
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    const std::string kMalformed[] = {
        raw({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        raw({0x00, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}),
        raw({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1}),
        raw({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        raw({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 8}),
        "<html>busy</html>",
        "",
    };
    struct Case {
        std::string name;
        size_t size;
        std::vector<Script> scripts;  // the replies of the first chunks; then the server's own
        // The detailRetCode expected: 0 when storage reports the file finished, 1 when it refuses
        // with a result code, and 7 when the reply cannot be used.
        int32_t code;
        std::optional<int64_t> ret;  // the final answer's JSON "ret"
        Ranges ranges;
    };
    std::vector<Case> cases = {
        {"finished at once", 600000, {Script{.status = 1}}, 0, std::nullopt, {{0, 524288}}},
        {"status 0 to the data's end", 600000, {Script{.status = 0, .nextOffset = 600000}}, 7, std::nullopt,
         {{0, 524288}}},
        {"status 0 past the data's end", 600000, {Script{.status = 0, .nextOffset = 700000}}, 7, std::nullopt,
         {{0, 524288}}},
        {"the last chunk sent again", 600000,
         {Script{.status = 0, .nextOffset = 524288}, Script{.status = 2}}, 0, std::nullopt,
         {{0, 524288}, {524288, 75712}, {524288, 75712}}},
        {"the first chunk sent again", 100, {Script{.status = 2}}, 0, std::nullopt, {{0, 100}, {0, 100}}},
        {"refused by the server", 600000, {Script{.resultCode = -7}}, 1, -7, {{0, 524288}}},
        {"unknown status", 600000, {Script{.status = 3}}, 7, std::nullopt, {{0, 524288}}},
    };
    for (const std::string& bytes : kMalformed)
        cases.push_back({"malformed " + platform::hexEncode(std::string_view(bytes)), 600000, {Script{.raw = bytes}}, 7,
                         std::nullopt, {{0, 524288}}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        // The number is read after clear() so that the comparison below covers only this case's
        // chunks, whether or not clearing empties that list.
        const size_t chunksBefore = storage().chunks().size();
        for (const auto& script : c.scripts) storage().scriptChunkReply(script);
        auto answer = send(uploadRecord(sampleBytes(c.size)));
        ASSERT_TRUE(answer);
        // retCode stays 0 even in the failing cases, because a reply did arrive. Only
        // detailRetCode and "ret" tell what became of the upload.
        EXPECT_EQ(answer->retCode, 0);
        EXPECT_EQ(answer->detailRetCode, c.code);
        const Value* ret = path(answer->jsonResponse, {"ret"});
        EXPECT_EQ(ret ? std::optional<int64_t>(ret->integerValue()) : std::nullopt, c.ret);
        EXPECT_TRUE(path(answer->jsonResponse, {"jsonResponse", "data", "file_id"})) << "the first answer, nested";
        const auto ranges = chunkRanges();
        EXPECT_EQ(Ranges(ranges.begin() + long(chunksBefore), ranges.end()), c.ranges);
    }
}

// The two groups of failures are told apart by their code: 8 when the record itself lacks a usable
// SHA-1 or data, 7 when the API's answer lacks usable storage information. The first row's 38
// digits decode well but to 19 bytes and not 20, so decoding alone is not enough to pass.
TEST_F(CumuloTest, UnusableParametersOrStorageInformationStopBeforeTheFirstChunk) {
    const std::string goodHost = storage().storageHostPort();
    const struct {
        const char* name;
        std::optional<std::string> sha;  // none: the data's own
        std::optional<std::string> answerData;  // none: the server's own
        bool withData;
        int32_t code;
    } cases[] = {
        {"38 hex digits", "0123456789abcdef0123456789abcdef012345", std::nullopt, true, 8},
        {"a character outside the digits", "0123456789abcdef0123456789abcdef0123456g", std::nullopt, true, 8},
        {"no data", std::nullopt, std::nullopt, false, 8},
        {"no host", std::nullopt, R"({"csum":"00","file_id":"f","port":"1"})", true, 7},
        {"no port", std::nullopt, R"({"csum":"00","file_id":"f","host":")" + goodHost + R"("})", true, 7},
        {"no file id", std::nullopt, R"({"csum":"00","port":"1","host":")" + goodHost + R"("})", true, 7},
        {"check sum not hex", std::nullopt, R"({"csum":"0Z","file_id":"f","port":"1","host":")" + goodHost + R"("})",
         true, 7},
        {"check sum a number", std::nullopt, R"({"csum":12,"file_id":"f","port":"1","host":")" + goodHost + R"("})",
         true, 7},
        {"host with a path", std::nullopt,
         R"({"csum":"00","file_id":"f","port":"1","host":")" + goodHost + R"(/x?y="})", true, 7},
        {"data not a dictionary", std::nullopt, R"("nothing")", true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answerData) scriptUploadAnswer(*c.answerData);
        const Data data = sampleBytes(1000);
        auto record = uploadRecord(data);
        if (c.sha) record->setParam_sha(*c.sha);
        if (!c.withData) record->paramUploadData.reset();
        auto answer = send(record);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->retCode, 0);
        EXPECT_EQ(answer->detailRetCode, c.code);
        // Only "ret" is looked up in the nested answer, since in some rows its "data" is
        // incomplete or no dictionary at all.
        EXPECT_TRUE(path(answer->jsonResponse, {"jsonResponse", "ret"})) << "the first answer, nested";
        // Goes back to the server's own answer, so that a scripted one does not reach the next row
        // or the good upload after the loop.
        storage().setApiReplyBody("/cumulo/upload_photo", std::nullopt);
    }
    // This has to come before the upload below, which is meant to succeed and does send a chunk.
    EXPECT_TRUE(storage().chunks().empty());

    // Lower-case digits with blanks are a good SHA-1.
    const Data data = sampleBytes(1000);
    auto record = uploadRecord(data);
    std::string spaced;
    for (char digit : sha1Hex(data)) spaced += std::string(1, digit) + " ";
    record->setParam_sha(spaced);
    auto answer = send(record);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->detailRetCode, 0);
}

// The check sum has a fixed field of 304 bytes in the chunk: 400 bytes lose their last 96, and 5
// bytes are followed by 299 zeros.
TEST_F(CumuloTest, CheckSumsAreCutOrZeroFilledTo304Bytes) {
    const std::string host = storage().storageHostPort();
    const Data longSum = sampleBytes(400, 9);
    const Data shortSum = sampleBytes(5, 9);
    for (const Data& sum : {longSum, shortSum}) {
        SCOPED_TRACE(sum.size());
        // The port given here is 1, yet the chunk reaches the storage server, because the host
        // text already carries the real port. The field must still be there: an answer without it
        // is refused in the test above.
        scriptUploadAnswer(R"({"csum":")" + platform::hexEncode(sum) + R"(","file_id":"f","port":1,"host":")" + host +
                           R"("})");
        // Ends the upload after one chunk without keeping a file, as the scripted file id and
        // check sum do not belong to this data.
        storage().scriptChunkReply({.status = 1, .store = false});
        const size_t before = storage().chunks().size();
        auto answer = send(uploadRecord(sampleBytes(100)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->detailRetCode, 0);
        const auto chunks = storage().chunks();
        ASSERT_EQ(chunks.size(), before + 1);
        Data expected(304, 0);
        std::copy_n(sum.begin(), std::min<size_t>(sum.size(), 304), expected.begin());
        // The field begins after the 16-byte head and its own 2-byte length, hence 18.
        EXPECT_EQ(chunks.back().head.substr(18, 304), std::string(expected.begin(), expected.end()));
    }
}

TEST_F(CumuloTest, TheCallbackDecidesEachStorageStep) {
    callback->asks = true;

    // Refusing the first chunk: the first answer is the final one.
    callback->allowedSteps = 0;
    auto answer = send(uploadRecord(sampleBytes(600000)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->detailRetCode, 0);
    EXPECT_TRUE(path(answer->jsonResponse, {"data", "file_id"}));
    EXPECT_TRUE(storage().chunks().empty());
    ASSERT_EQ(callback->asked.size(), 1u);
    EXPECT_EQ(callback->asked[0]->HTTPMethod, "POST");
    EXPECT_EQ(callback->asked[0]->URL->absoluteString(), "http://" + storage().storageHostPort() + "/fxn_handler");

    // Refusing the second: the upload ends after one chunk with no answer.
    callback->asked.clear();
    callback->allowedSteps = 1;
    const size_t answers = callback->answers.size();
    auto record = uploadRecord(sampleBytes(600000));
    // Not sent through send(), which would wait for an answer that does not come. The second
    // question is the sign to wait for: 600000 bytes need two chunks, so it is asked once the
    // first chunk has been answered.
    ASSERT_TRUE(oauth->sendAPIRequest(record, callback));
    ASSERT_TRUE(testsupport::runUntil([&] { return callback->asked.size() == 2; }));
    EXPECT_EQ(storage().chunks().size(), 1u);
    EXPECT_EQ(callback->answers.size(), answers);
    // The record stays in its loading state after the refusal, so code that relies on the state
    // alone cannot tell this ending from an upload still running.
    EXPECT_EQ(record->state(), HRAPIRequest::kLoading);
    EXPECT_FALSE(record->autoRequest());
}

// The API request succeeds and names a storage address with no server of the test behind it.
// Unlike a bad storage reply, a failed connection also sets retCode to 1, and the message is the
// general one for network trouble.
TEST_F(CumuloTest, AStorageTransportFailureEndsWithTheMappedError) {
    scriptUploadAnswer(R"({"csum":"00","file_id":"f","port":"1","host":"127.0.0.1:1"})");
    auto answer = send(uploadRecord(sampleBytes(100)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->retCode, 1);
    EXPECT_EQ(answer->detailRetCode, 5);  // cannot connect
    EXPECT_EQ(answer->errorMsg, "网络异常或没有网络");
}

// When the API itself reports an error, no storage step follows, so its JSON is the final answer
// without any nesting. The server's 100014 becomes the client's 3, while retCode stays 0 because
// the request was answered.
TEST_F(CumuloTest, AnAPIFailureIsTheFinalAnswer) {
    storage().setApiReplyBody("/cumulo/upload_photo", R"({"ret":100014,"msg":"token invalid"})");
    auto record = uploadRecord(sampleBytes(100));
    auto answer = send(record);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->retCode, 0);
    EXPECT_EQ(answer->detailRetCode, 3);
    EXPECT_FALSE(path(answer->jsonResponse, {"jsonResponse"}));
    EXPECT_TRUE(storage().chunks().empty());
}

// --- Downloads ---------------------------------------------------------------------------------------

TEST_F(CumuloTest, DownloadRepliesAreTheFileOrTheServersError) {
    // A download must be told apart from an error by its bytes alone. Ordinary 16-byte content and
    // JSON that looks like an error both come back as files, but 16 bytes that form an error
    // header are read as one, and its result code 42 becomes "ret". That holds even when they are
    // the stored file's real content.
    const std::string file16 = "sixteen bytes!!!";
    const std::string jsonError = R"({"error":"looks like an error body"})";
    const std::string errorHeader16 = raw({0xAB, 0xCD, 0x98, 0x76, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0});
    // A server that answers every path with its 404 page.
    testsupport::TestServer pages;
    pages.start();
    struct Case {
        std::string name;
        std::string fileBytes;
        std::optional<std::string> answerData;  // none: the server's own for the file
        std::optional<std::string> cookie;      // replaces the prepared request's Cookie
        int32_t code;
        std::optional<Value> ret;
        bool isFile;
        bool reachesStorage;
    };
    // Code 7 stands for download information that is refused before anything is sent: a missing
    // port, an empty cookie value, a line break that would start another header line, or a "?" or
    // "#" that would change the request's address. The HTTP error page differs, as it is fetched
    // from the second server, so it gives 12 with the HTTP status as "ret" and still does not
    // reach storage.
    const std::vector<Case> cases = {
        {"a file", "x", std::nullopt, std::nullopt, 0, Value("0"), true, true},
        {"an empty file", "", std::nullopt, std::nullopt, 0, Value("0"), true, true},
        {"a 16-byte file", file16, std::nullopt, std::nullopt, 0, Value("0"), true, true},
        {"a file that reads as a JSON error", jsonError, std::nullopt, std::nullopt, 0, Value("0"), true, true},
        {"a 16-byte file that is an error header", errorHeader16, std::nullopt, std::nullopt, 1, Value(42), false, true},
        {"a wrong cookie", "x", std::nullopt, "FTN5K=wrong", 1, Value(devserver::kStorageWrongCookie), false, true},
        {"an HTTP error page", "x",
         R"({"dl_encrypt_url":"E","dl_cookie_name":"a","dl_cookie_value":"b","dl_svr_host":"127.0.0.1","dl_svr_port":")" +
             std::to_string(pages.port()) + R"("})",
         std::nullopt, 12, Value(404), false, false},
        {"a cookie with a line break", "x",
         R"({"dl_encrypt_url":"E","dl_cookie_name":"a","dl_cookie_value":"b\r\nX: y","dl_svr_host":"127.0.0.1","dl_svr_port":1})",
         std::nullopt, 7, std::nullopt, false, false},
        {"no port", "x", R"({"dl_encrypt_url":"E","dl_cookie_name":"a","dl_cookie_value":"b","dl_svr_host":"127.0.0.1"})",
         std::nullopt, 7, std::nullopt, false, false},
        {"an empty cookie value", "x",
         R"({"dl_encrypt_url":"E","dl_cookie_name":"a","dl_cookie_value":"","dl_svr_host":"127.0.0.1","dl_svr_port":1})",
         std::nullopt, 7, std::nullopt, false, false},
        {"a URL that leaves the handler", "x",
         R"({"dl_encrypt_url":"E?x=#","dl_cookie_name":"a","dl_cookie_value":"b","dl_svr_host":"127.0.0.1","dl_svr_port":1})",
         std::nullopt, 7, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fileId = storage().putFile("photo", "f.bin", c.fileBytes);
        if (c.answerData) storage().setApiReplyBody("/cumulo/download_photo", R"({"ret":0,"data":)" + *c.answerData + "}");
        // The callback is asked, and so runs the edit, only in the row that replaces the cookie.
        // The other rows have no cookie to set, and running the edit there would pass an empty
        // optional for the header.
        callback->asks = c.cookie.has_value();
        callback->edit = [&](platform::URLRequest& request) { request.setValue(c.cookie, "Cookie"); };
        const size_t before = storage().downloads().size();
        auto record = std::make_shared<Cumulo_download_photo_GET>();
        record->setParam_file_id(fileId);
        auto answer = send(record);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->retCode, 0);
        EXPECT_EQ(answer->detailRetCode, c.code);
        const Value* ret = path(answer->jsonResponse, {"ret"});
        // Comparing whole values checks the type as well as the content, so the string "0" of a
        // success is not mistaken for a number.
        EXPECT_EQ(ret ? std::optional<Value>(*ret) : std::nullopt, c.ret);
        const Value* data = path(answer->jsonResponse, {"data"});
        // A fatal check on purpose: the next line reads through the pointer when a file is
        // expected.
        ASSERT_EQ(data && data->isData(), c.isFile);
        if (c.isFile) EXPECT_EQ(std::string(data->asData()->begin(), data->asData()->end()), c.fileBytes);
        EXPECT_TRUE(path(answer->jsonResponse, {"jsonResponse", "data"})) << "the first answer, nested";
        // What the request parsed from the body after the raw answer does not
        // replace the final answer.
        EXPECT_EQ(record->response(), answer);
        // Counting only what this row added shows whether the request went to storage, which
        // matters most for the rows refused beforehand.
        EXPECT_EQ(storage().downloads().size() - before, c.reachesStorage ? 1u : 0u);
        if (c.cookie) EXPECT_EQ(storage().downloads().back().cookie, *c.cookie);
        // The rows without scripted data count on the server's real answer for the file just
        // stored, so the script is removed after each pass.
        storage().setApiReplyBody("/cumulo/download_photo", std::nullopt);
    }
}

// --- Listing, deletion, records, microblog --------------------------------------------------------

TEST_F(CumuloTest, ListingAndDeletion) {
    // A video is stored between the two photos to show that each listing counts only its own kind:
    // 2 photos and 1 video.
    const std::string first = storage().putFile("photo", "one.jpg", "1");
    storage().putFile("video", "clip.mp4", "22");
    const std::string third = storage().putFile("photo", "three.jpg", "333");

    // The video list record is passed here too, which works because its class derives from the
    // photo list class and inherits the offset and number parameters.
    auto list = [&](std::shared_ptr<Cumulo_get_photo_list_GET> record, std::string offset, std::string number) {
        record->setParam_offset(offset);
        record->setParam_number(number);
        return send(record);
    };
    auto photos = list(std::make_shared<Cumulo_get_photo_list_GET>(), "0", "10");
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->detailRetCode, 0);
    EXPECT_EQ(path(photos->jsonResponse, {"data", "total"})->integerValue(), 2);
    const auto* items = path(photos->jsonResponse, {"data", "list"})->asArray();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[1].find("name")->stringValue(), "three.jpg");
    auto videos = list(std::make_shared<Cumulo_get_video_list_GET>(), "0", "10");
    ASSERT_TRUE(videos);
    EXPECT_EQ(path(videos->jsonResponse, {"data", "total"})->integerValue(), 1);

    auto remove = std::make_shared<Cumulo_delete_photo_GET>();
    remove->setParam_file_id(first);
    auto removed = send(remove);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->detailRetCode, 0);
    // A new record is made for the second deletion. The file is already gone, so the server's
    // error has to reach the caller as a mapped code.
    auto again = std::make_shared<Cumulo_delete_photo_GET>();
    again->setParam_file_id(first);
    auto missing = send(again);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->detailRetCode, 8);  // the server's 100016

    auto after = list(std::make_shared<Cumulo_get_photo_list_GET>(), "0", "10");
    ASSERT_TRUE(after);
    const auto* left = path(after->jsonResponse, {"data", "list"})->asArray();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].find("file_id")->stringValue(), third);

    // The query as the server saw it: the record's parameters and the session's.
    std::optional<devserver::OtterServer::Request> request;
    // The loop keeps the last match, which is the second deletion. Both deletions carried the same
    // file id, so the checks below hold for either.
    for (const auto& received : server->requests())
        if (received.path == "/cumulo/delete_photo") request = received;
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->https);
    EXPECT_EQ(request->queryValues["file_id"], first);
    // The record set only the file id. The token and open id come from the session prepared in
    // SetUp, and the format is added by the client.
    EXPECT_EQ(request->queryValues["access_token"], "token-1");
    EXPECT_EQ(request->queryValues["openid"], "open-1");
    EXPECT_EQ(request->queryValues["format"], "json");
}

// Compares what the client was given with what the server stored, for plain form posts and for one
// with a picture. The value of a key-value record goes in as bytes and comes back as a JSON
// string.
TEST_F(CumuloTest, KeyValueRecordsAndMicroblogPostsAsTheServerSawThem) {
    auto create = std::make_shared<Cumulo_create_record_POST>();
    create->setParam_key("k1");
    create->setParam_value(platform::dataFromString("v1"));
    auto created = send(create);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->detailRetCode, 0);
    auto modify = std::make_shared<Cumulo_modify_record_POST>();
    modify->setParam_key("k1");
    modify->setParam_value(platform::dataFromString("v2"));
    ASSERT_TRUE(send(modify));
    // A single entry with the new value shows that the modification replaced the record and did
    // not add a second one.
    EXPECT_EQ(storage().records(), (std::map<std::string, std::string>{{"k1", "v2"}}));
    auto get = std::make_shared<Cumulo_get_record_GET>();
    get->setParam_key("k1");
    auto got = send(get);
    ASSERT_TRUE(got);
    EXPECT_EQ(path(got->jsonResponse, {"data", "value"})->stringValue(), "v2");

    auto post = std::make_shared<HBlog_add_t_POST>();
    // Non-ASCII text, blanks and an ampersand are chosen because they survive only if the form
    // body is encoded properly: a bare & would split the field in two.
    post->setParam_content("你好 & welcome");
    post->setParam_clientip("10.0.0.1");
    post->setParam_longitude("113.9");
    post->setParam_latitude("22.5");
    post->setParam_compatibleflag("0");
    auto posted = send(post);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->detailRetCode, 0);

    auto picture = std::make_shared<HBlog_add_pic_t_POST>();
    picture->setParam_content("with a picture");
    // 4 by 4 pixels at 4 bytes each need exactly 64 bytes, all set to 200.
    auto image = platform::Image::create(4, 4, std::vector<uint8_t>(64, 200));
    picture->setParam_pic(image);
    EXPECT_EQ(picture->param_pic(), image);
    ASSERT_TRUE(send(picture));

    const auto posts = storage().blogPosts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/t/add_t");
    EXPECT_EQ(posts[0].fields.at("content"), "你好 & welcome");
    EXPECT_EQ(posts[0].fields.at("clientip"), "10.0.0.1");
    EXPECT_EQ(posts[0].fields.at("longitude"), "113.9");
    EXPECT_EQ(posts[0].fields.at("latitude"), "22.5");
    EXPECT_EQ(posts[0].fields.at("compatibleflag"), "0");
    EXPECT_EQ(posts[0].fields.at("oauth_consumer_key"), "1187430265");
    // A post without an image carries no file part, so there is no picture name. The image post
    // further down has to switch to a multipart body to hold one.
    EXPECT_FALSE(posts[0].picName);
    EXPECT_EQ(posts[1].path, "/t/add_pic_t");
    EXPECT_TRUE(posts[1].contentType.starts_with("multipart/form-data"));
    EXPECT_EQ(posts[1].fields.at("content"), "with a picture");
    EXPECT_EQ(posts[1].picName, "picture");
    // The uploaded bytes are checked by decoding them and not by comparing them with the source,
    // because the image travels in an encoded form and not as its raw pixels.
    auto decoded = platform::Image::imageWithData(Data(posts[1].pic.begin(), posts[1].pic.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixelWidth(), 4);
}

}  // namespace

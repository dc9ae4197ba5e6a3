// The development server's statistics service: its own decoding of report
// bodies (good ones and every way one can be broken), the report log and its
// text form, the scripted replies (status, encipherment, holding, closing
// without a reply), and the client's dispatcher sending to it.
#include "tools/devserver/StatService.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "platform/threads/Dispatch.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace {

using devserver::decodeStatReport;
using devserver::DevServer;
using devserver::StatReply;
using devserver::statRC4;

std::string gzip(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string lengthPrefix(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

TEST(StatDecoderTest, DecodesGoodBodiesAndRefusesBrokenOnes) {
    const std::string plain = R"([{"type":1,"n":"首页"},{"type":2}])";
    const std::string zipped = gzip(plain);
    struct Case {
        const char* what;
        std::string encoding;
        std::string body;
        bool ok;
        std::string errorPart;
    };
    const std::vector<Case> cases = {
        {"rc4", "rc4", statRC4(plain), true, ""},
        {"rc4,gzip", "rc4,gzip", statRC4(lengthPrefix(uint32_t(plain.size())) + zipped), true, ""},
        {"any case and blanks", "RC4 , Gzip", statRC4(lengthPrefix(uint32_t(plain.size())) + zipped), true, ""},
        {"not enciphered", "", plain, true, ""},
        {"unknown encoding", "rc4,br", statRC4(plain), false, "unknown Content-Encoding"},
        {"not deciphered", "rc4", plain, false, "not JSON"},
        {"length too small", "rc4,gzip", statRC4(lengthPrefix(uint32_t(plain.size() - 1)) + zipped), false,
         "inflated"},
        {"length too large", "rc4,gzip", statRC4(lengthPrefix(uint32_t(plain.size() + 1)) + zipped), false,
         "declared plain length"},
        {"huge length", "rc4,gzip", statRC4(lengthPrefix(0xffffffffu) + zipped), false, "beyond"},
        {"cut short", "rc4,gzip", statRC4(lengthPrefix(uint32_t(plain.size())) + zipped.substr(0, zipped.size() - 5)),
         false, "broken or cut short"},
        {"bytes after the stream", "rc4,gzip", statRC4(lengthPrefix(uint32_t(plain.size())) + zipped + "xx"), false,
         "after the gzip stream"},
        {"no length", "rc4,gzip", statRC4("ab"), false, "shorter than its 4-byte length"},
        {"an object, not an array", "rc4", statRC4(R"({"type":1})"), false, "not an array"},
        {"empty body", "rc4", "", false, "not JSON"},
        {"too deep", "", std::string(300, '[') + std::string(300, ']'), false, "deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto decoded = decodeStatReport(c.encoding, c.body, &error);
        EXPECT_EQ(decoded.has_value(), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(decoded, plain);
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
}

class DevServerStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error();
        config->statReportURL = server.url(devserver::kStatReportPath);
    }

    // A report posted as the client would, answered by the service.
    httplib::Result post(const std::string& plain) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(30, 0);
        return client.Post(devserver::kStatReportPath, {{"Content-Encoding", "rc4"}}, statRC4(plain), "json");
    }

    std::optional<bool> dispatch(std::vector<std::string> events) {
        auto done = std::make_shared<std::atomic<int>>(-1);
        pigeon::PGStatDispatcher::getInstance()->send(std::move(events),
                                                      [done](bool arrived) { *done = arrived ? 1 : 0; });
        if (!testsupport::runUntil([&] { return *done >= 0; })) return std::nullopt;
        return *done == 1;
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::shared_ptr<pigeon::PGStatConfig> config = pigeon::PGStatConfig::getInstance();
    DevServer server;
    devserver::StatService& stats = server.statService();
};

TEST_F(DevServerStatTest, LogsTheClientsBatchesAndPrintsThem) {
    std::ostringstream printed;
    stats.setOutput(&printed);
    // Plain replies: the client's URL loading does not take enciphered ones yet.
    stats.setReply(StatReply{.rc4 = false});
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back(R"({"type":1000,"i":)" + std::to_string(i) + "}");
    ASSERT_EQ(dispatch({R"({"type":1,"n":"首页"})"}), true);
    ASSERT_EQ(dispatch(many), true);
    stats.setOutput(nullptr);

    const auto reports = stats.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].decoded()) << reports[0].error;
    EXPECT_EQ(reports[0].header("Content-Encoding"), "rc4");
    EXPECT_EQ(reports[0].header("content-type"), "json");
    EXPECT_EQ(reports[0].events, std::vector<std::string>{R"({"type":1,"n":"首页"})"});
    EXPECT_EQ(reports[0].sentSize, reports[0].plainSize);
    EXPECT_TRUE(reports[1].decoded()) << reports[1].error;
    EXPECT_EQ(reports[1].header("Content-Encoding"), "rc4,gzip");
    EXPECT_EQ(reports[1].events, many);
    EXPECT_LT(reports[1].sentSize, reports[1].plainSize);
    EXPECT_EQ(server.hitCount(devserver::kStatReportPath), 2u);

    const std::string text = printed.str();
    EXPECT_NE(text.find(devserver::formatStatReport(reports[0])), std::string::npos);
    EXPECT_NE(text.find("stat report: sent " + std::to_string(reports[1].sentSize) + " bytes, plain " +
                        std::to_string(reports[1].plainSize) + " bytes, 40 events"),
              std::string::npos);
    EXPECT_NE(text.find("  Content-Encoding: rc4,gzip\n"), std::string::npos);
    EXPECT_NE(text.find("  [40] {\"type\":1000,\"i\":39}\n"), std::string::npos);
}

TEST_F(DevServerStatTest, ScriptedReplies) {
    // The default: 200, the enciphered {"rc":0}, "Content-Encoding: rc4".
    auto reply = post("[{}]");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Encoding"), "rc4");
    EXPECT_EQ(statRC4(reply->body), R"({"rc":0})");

    stats.setReply(StatReply{.status = 203, .rc4 = false, .body = R"({"cfg":{}})"});
    reply = post("[{}]");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 203);
    EXPECT_FALSE(reply->has_header("Content-Encoding"));
    EXPECT_EQ(reply->body, R"({"cfg":{}})");

    // A batch that does not decode is refused, and logged with the reason.
    httplib::Client client("127.0.0.1", server.port());
    reply = client.Post(devserver::kStatReportPath, {{"Content-Encoding", "rc4,gzip"}}, statRC4("xyzzy"), "json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_FALSE(stats.reports().back().decoded());
    EXPECT_NE(stats.reports().back().error.find("beyond"), std::string::npos);

    // Closed without a byte of reply: the client gets no response at all.
    stats.setReply(StatReply{.closeWithoutReply = true});
    reply = post("[{}]");
    EXPECT_FALSE(reply);
    EXPECT_EQ(reply.error(), httplib::Error::Read);
    EXPECT_EQ(stats.reportCount(), 4u) << "logged all the same";

    // Held until released.
    stats.setReply(StatReply{.rc4 = false, .hold = true});
    std::atomic<int> status{0};
    std::thread waiting([&] {
        auto held = post("[{}]");
        status = held ? held->status : -1;
    });
    ASSERT_TRUE(testsupport::runUntil([&] { return stats.heldCount() == 1; }));
    EXPECT_EQ(status, 0);
    stats.release();
    waiting.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(stats.heldCount(), 0u);
}

TEST_F(DevServerStatTest, StoppingLetsAHeldReplyGo) {
    stats.setReply(StatReply{.hold = true});
    std::thread waiting([&] { post("[{}]"); });
    ASSERT_TRUE(testsupport::runUntil([&] { return stats.heldCount() == 1; }));
    server.stop();
    waiting.join();
    EXPECT_FALSE(server.isRunning());
}

TEST_F(DevServerStatTest, TheClientSeesRefusalsAndClosedConnectionsAsNotArrived) {
    struct Case {
        const char* what;
        StatReply reply;
        bool arrived;
    };
    const std::vector<Case> cases = {
        {"plain 200", StatReply{.rc4 = false}, true},
        {"404", StatReply{.status = 404, .rc4 = false, .body = "gone"}, false},
        {"closed without a reply", StatReply{.closeWithoutReply = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stats.setReply(c.reply);
        EXPECT_EQ(dispatch({R"({"type":1})"}), c.arrived);
    }
    EXPECT_EQ(stats.reportCount(), cases.size());

    // A held reply keeps the dispatcher's queue until it is released.
    stats.setReply(StatReply{.rc4 = false, .hold = true});
    auto done = std::make_shared<std::atomic<int>>(-1);
    pigeon::PGStatDispatcher::getInstance()->send({"{}"}, [done](bool arrived) { *done = arrived ? 1 : 0; });
    ASSERT_TRUE(testsupport::runUntil([&] { return stats.heldCount() == 1; }));
    EXPECT_EQ(*done, -1);
    stats.release();
    ASSERT_TRUE(testsupport::runUntil([&] { return *done >= 0; }));
    EXPECT_EQ(*done, 1);
}

}  // namespace

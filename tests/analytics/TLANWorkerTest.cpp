// The upload worker against two loopback log services (primary and
// fallback, named by the client's bundle): order, deletion, the fallback,
// the background stop, the failure rules and the request's headers.
#include "analytics/internal/TLANWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/TallyHosts.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/records/TLTRecords.h"
#include "tests/analytics/TallyJobTestSupport.h"
#include "tests/support/TestServer.h"

using namespace analytics;
using analytics::testing::kTestNow;
using testsupport::TestServer;

namespace {

using platform::Value;

std::string responseBody(int32_t code) {
    TLTResponse response;
    response.setResp_code(code);
    const auto bytes = TLTEncode(response);
    return std::string(bytes.begin(), bytes.end());
}

// The service's answers and what a request in the way of it may get.
TestServer::Response accepted() { return {.status = 200, .body = responseBody(1)}; }
TestServer::Response refused() { return {.status = 200, .body = responseBody(0)}; }
TestServer::Response serverError() { return {.status = 500, .body = "internal error"}; }
TestServer::Response empty() { return {.status = 200, .body = ""}; }
TestServer::Response portalPage() {
    return {.status = 200,
            .headers = {{"Content-Type", "text/html"}},
            .body = "<html><body>Sign in to the hotel network</body></html>"};
}
// Thrift's field stop alone: a record without its response code.
TestServer::Response noResponseCode() { return {.status = 200, .body = std::string(1, '\0')}; }
TestServer::Response dropped() { return {.closeWithoutAnswer = true}; }

constexpr const char* kWorkerAppKey = "5b9f3c1e2d4a6f7081920a1b";

class TLANWorkerTest : public analytics::testing::TallyJobFixture {
protected:
    platform::AppBundleInfo bundleInfo() override {
        primary.start();
        fallback.start();
        auto info = TallyJobFixture::bundleInfo();
        info.displayName = "Tovaran Seller 店";
        info.version = "230";
        info.extraKeys[kTallyLogHostInfoKey] = Value("127.0.0.1:" + std::to_string(primary.port()));
        info.extraKeys[kTallyLogFallbackHostInfoKey] = Value("127.0.0.1:" + std::to_string(fallback.port()));
        return info;
    }
    void TearDown() override {
        TallyJobFixture::TearDown();
        primary.stop();
        fallback.stop();
    }

    // Three envelope files, oldest first.
    std::vector<std::string> threeFiles() {
        return {writeEnvelope("1700000000300_envelope.log", "first envelope", 300),
                writeEnvelope("1700000000100_envelope.log", "second envelope", 200),
                writeEnvelope("1700000000200_envelope.log", "third envelope", 100)};
    }

    // Runs a worker with the files on the test's sendLogQueue, as the
    // scheduling queues it, until it has finished.
    std::shared_ptr<TLANWorker> run(std::vector<std::string> files) {
        auto worker = std::make_shared<TLANWorker>();
        worker->envelopeFilePaths = std::move(files);
        TallyJob::sharedInstance()->jobRunning = true;
        queue->addOperation(worker);
        EXPECT_TRUE(testsupport::runUntil([&] { return worker->isFinished(); }));
        EXPECT_FALSE(TallyJob::sharedInstance()->jobRunning);
        return worker;
    }

    static std::vector<std::string> bodies(const TestServer& server) {
        std::vector<std::string> result;
        for (const auto& request : server.requests()) result.push_back(request.body);
        return result;
    }

    TestServer primary;
    TestServer fallback;
};

// Every file goes to the primary endpoint, oldest first, and is deleted once
// the service has taken it.
TEST_F(TLANWorkerTest, PostsEveryFileOldestFirstAndDeletesIt) {
    primary.route("POST", "/app_logs", accepted());
    fallback.route("POST", "/app_logs", accepted());
    const auto files = threeFiles();
    auto worker = run(files);

    EXPECT_EQ(bodies(primary), (std::vector<std::string>{"first envelope", "second envelope", "third envelope"}));
    EXPECT_EQ(fallback.requestCount(), 0u);
    for (const auto& file : files) EXPECT_FALSE(exists(file)) << file;
    EXPECT_TRUE(worker->envelopeFilePaths.empty());
    EXPECT_EQ(storedInt(kTallySuccessfulRequestsKey), 3);
    EXPECT_EQ(storedInt(kTallyFailedRequestsKey), 0);
}

// A file that is gone by the time its turn comes (another run delivered it)
// is passed over without a request.
TEST_F(TLANWorkerTest, FileGoneMeanwhileIsPassedOver) {
    primary.route("POST", "/app_logs", accepted());
    const auto files = threeFiles();
    std::filesystem::remove(files[1]);
    auto worker = run(files);

    EXPECT_EQ(bodies(primary), (std::vector<std::string>{"first envelope", "third envelope"}));
    EXPECT_TRUE(worker->envelopeFilePaths.empty());
    EXPECT_FALSE(exists(files[0]));
    EXPECT_FALSE(exists(files[2]));
}

// The request as the service sees it.
TEST_F(TLANWorkerTest, RequestHeaders) {
    primary.route("POST", "/app_logs", accepted());
    TallyApp::sharedInstance()->appid = std::optional<std::string>(kWorkerAppKey);
    TallyApp::setAppVersion("2.3 beta");
    run({writeEnvelope("1700000000300_envelope.log", "first envelope")});

    ASSERT_EQ(primary.requestCount(), 1u);
    const auto request = primary.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/app_logs");
    EXPECT_EQ(request.body, "first envelope");
    const std::string sdk =
        "iOS/3.4.8 Tovaran%20Seller%20%E5%BA%97/2.3%20beta Phone6,2/7.0 F993C68EC9656C5B44B0D1597B298C43";
    // The loopback server hands header values over with their percent
    // escapes decoded; the escaped text is what the request holds.
    const struct {
        const char* name;
        std::string value, received;
    } headers[] = {
        {"Msg-Type", "envelope", "envelope"},
        {"Content-Type", "envelope", "envelope"},
        {"X-Tally-Sdk", sdk, "iOS/3.4.8 Tovaran Seller 店/2.3 beta Phone6,2/7.0 F993C68EC9656C5B44B0D1597B298C43"},
        {"X-Tally-UTC", "1700000000000", "1700000000000"},
    };
    const auto prepared = TLANWorker().setupRequest(primary.url("/app_logs"));
    EXPECT_EQ(prepared.cachePolicy, platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    for (const auto& header : headers) {
        EXPECT_EQ(request.headerValues(header.name), std::vector<std::string>{header.received}) << header.name;
        EXPECT_EQ(prepared.valueForHTTPHeaderField(header.name), header.value) << header.name;
    }
}

// A failed attempt at the primary endpoint moves on to the fallback with the
// same file; each file goes out twice at most.
TEST_F(TLANWorkerTest, FallbackTakesWhatThePrimaryDoesNot) {
    const struct {
        const char* name;
        std::optional<TestServer::Response> primaryAnswer;  // none: nothing listens
    } cases[] = {
        {"unreachable", std::nullopt},
        {"connection dropped", dropped()},
        {"status 500", serverError()},
        {"empty 200", empty()},
        {"200 that is not the service's answer", portalPage()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        primary = TestServer();
        fallback = TestServer();
        SetUp();
        primary.route("POST", "/app_logs", c.primaryAnswer.value_or(accepted()));
        if (!c.primaryAnswer) primary.stop();
        fallback.route("POST", "/app_logs", accepted());
        const auto files = threeFiles();
        auto worker = run(files);

        EXPECT_EQ(bodies(fallback), (std::vector<std::string>{"first envelope", "second envelope", "third envelope"}));
        if (c.primaryAnswer) EXPECT_EQ(primary.requestCount(), 3u);
        for (const auto& file : files) EXPECT_FALSE(exists(file)) << file;
        EXPECT_TRUE(worker->envelopeFilePaths.empty());
        EXPECT_EQ(storedInt(kTallyFailedRequestsKey), 3);
    }
}

// The application leaving the foreground ends the run after the file being
// delivered; the others stay for a later job.
TEST_F(TLANWorkerTest, BackgroundEndsTheRunAfterTheDeliveredFile) {
    primary.route("POST", "/app_logs", [](const TestServer::Request&) {
        TallySession::sharedInstance()->appInBackGround = true;
        return accepted();
    });
    const auto files = threeFiles();
    auto worker = run(files);

    EXPECT_EQ(bodies(primary), std::vector<std::string>{"first envelope"});
    EXPECT_FALSE(exists(files[0]));
    EXPECT_TRUE(exists(files[1]));
    EXPECT_TRUE(exists(files[2]));
    EXPECT_EQ(worker->envelopeFilePaths, (std::vector<std::string>{files[1], files[2]}));
}

// Failed attempts. At level 0 without a delay both endpoints are tried and
// the file stays; at a back-off level above 0 the first failure gives every
// file up; with a delay drawn the run ends after the primary. A 200 that is
// not the service's response record is a failure like the others. A refusal
// the service decoded and answered still takes the file away.
TEST_F(TLANWorkerTest, FailureRules) {
    const struct {
        const char* name;
        TestServer::Response answer;
        int defcon;
        int32_t latency;
        size_t requests;
        bool kept;
        int failures;
    } cases[] = {
        {"500, level 0", serverError(), 0, 0, 2, true, 2},
        {"empty 200, level 0", empty(), 0, 0, 2, true, 2},
        {"dropped connection, level 0", dropped(), 0, 0, 2, true, 2},
        {"portal page, level 0", portalPage(), 0, 0, 2, true, 2},
        {"no response code, level 0", noResponseCode(), 0, 0, 2, true, 2},
        {"500, level 2", serverError(), 2, 0, 1, false, 1},
        {"portal page, level 2", portalPage(), 2, 0, 1, false, 1},
        {"500, delay drawn", serverError(), 0, 5, 1, true, 1},
        {"portal page, delay drawn", portalPage(), 0, 5, 1, true, 1},
        {"refused", refused(), 0, 0, 3, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        primary = TestServer();
        fallback = TestServer();
        SetUp();
        primary.route("POST", "/app_logs", c.answer);
        fallback.route("POST", "/app_logs", c.answer);
        setDefcon(c.defcon);
        TallyJob::sharedInstance()->latency = c.latency;
        const auto files = threeFiles();
        auto worker = run(files);

        EXPECT_EQ(primary.requestCount() + fallback.requestCount(), c.requests);
        for (const auto& file : files) EXPECT_EQ(exists(file), c.kept) << file;
        EXPECT_EQ(worker->envelopeFilePaths, c.kept ? files : std::vector<std::string>{});
        EXPECT_EQ(storedInt(kTallyFailedRequestsKey), c.failures);
        EXPECT_EQ(storedInt(kTallySuccessfulRequestsKey), 0);
    }
}

// Every attempt, whatever its outcome, records the post time and takes the
// control policy out of the log body.
TEST_F(TLANWorkerTest, EveryAttemptRecordsThePostAndClearsTheControlPolicy) {
    const struct {
        const char* name;
        TestServer::Response answer;
    } cases[] = {{"accepted", accepted()}, {"500", serverError()}, {"portal page", portalPage()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        primary.route("POST", "/app_logs", c.answer);
        fallback.route("POST", "/app_logs", c.answer);
        TallyConfig::removeConfigureWithKey(kTallyLastPostIntervalKey);
        auto thrift = TallyThrift::sharedInstance();
        {
            auto lock = thrift->lock();
            thrift->UALogEntry = std::make_shared<TLTUALogEntry>();
            auto policy = std::make_shared<TLTControlPolicy>();
            policy->setLatent(std::make_shared<TLTLatent>(kTLTAllFields, 30, 0));
            thrift->UALogEntry->setControl_policy(policy);
        }
        clock->advance(60);
        run({writeEnvelope("1700000000300_envelope.log", "first envelope")});

        const auto stored = TallyConfig::configureWithKey(kTallyLastPostIntervalKey);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->doubleValue(), clock->now().timeIntervalSince1970());
        auto lock = thrift->lock();
        EXPECT_FALSE(thrift->UALogEntry->control_policyIsSet());
        std::filesystem::remove(directory + "/1700000000300_envelope.log");
    }
}

// The service's answer is tens of bytes: an answer longer than the upload's
// bound is refused before it is collected, by its declared length or as its
// bytes pass the bound, and the attempt fails like any other (the file
// stays). An accepting record of exactly the bound is still taken.
TEST_F(TLANWorkerTest, AnAnswerLongerThanItsBoundFailsAndKeepsTheFile) {
    // An accepting record of `size` bytes: its message makes up the length.
    const auto acceptedOfSize = [](size_t size) {
        TLTResponse response;
        response.setResp_code(1);
        response.setMsg(std::string(size, 'm'));
        const size_t overhead = TLTEncode(response).size() - size;
        response.setMsg(std::string(size - overhead, 'm'));
        const auto bytes = TLTEncode(response);
        EXPECT_EQ(bytes.size(), size);
        return std::string(bytes.begin(), bytes.end());
    };
    const size_t bound = size_t(kTLANUploadMaxAnswerSize);
    const struct {
        const char* name;
        size_t size;
        TestServer::Framing framing;
        bool kept;
    } cases[] = {
        {"declared, at the bound", bound, TestServer::Framing::contentLength, false},
        {"declared, one byte past", bound + 1, TestServer::Framing::contentLength, true},
        {"chunked, at the bound", bound, TestServer::Framing::chunked, false},
        {"chunked, one byte past", bound + 1, TestServer::Framing::chunked, true},
        {"chunked, 8 MiB", 8u << 20, TestServer::Framing::chunked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestServer::Response answer{.body = acceptedOfSize(c.size), .framing = c.framing};
        primary.route("POST", "/app_logs", answer);
        fallback.route("POST", "/app_logs", answer);
        const auto file = writeEnvelope("1700000000300_envelope.log", "first envelope");
        auto worker = run({file});
        EXPECT_EQ(exists(file), c.kept);
        EXPECT_EQ(worker->envelopeFilePaths.empty(), !c.kept);
        std::filesystem::remove(file);
    }
}

// A service that trickles its answer holds the upload no longer than its
// total time-out (by the device clock), at each endpoint in turn: the run
// then ends as failed and the file stays for the next job.
TEST_F(TLANWorkerTest, ATricklingServiceEndsAtTheUploadDeadlineAndKeepsTheFile) {
    TLTResponse response;
    response.setResp_code(1);
    response.setMsg(std::string(4000, 'm'));
    const auto bytes = TLTEncode(response);
    // One byte every 20 ms: never idle, done in some 80 seconds.
    const TestServer::Response trickle{.body = std::string(bytes.begin(), bytes.end()),
                                       .framing = TestServer::Framing::chunked,
                                       .chunkSize = 1,
                                       .chunkDelay = 0.02};
    primary.route("POST", "/app_logs", trickle);
    fallback.route("POST", "/app_logs", trickle);
    const auto file = writeEnvelope("1700000000300_envelope.log", "first envelope");
    auto worker = std::make_shared<TLANWorker>();
    worker->envelopeFilePaths = {file};
    TallyJob::sharedInstance()->jobRunning = true;
    queue->addOperation(worker);

    ASSERT_TRUE(primary.waitForRequests(1, std::chrono::seconds(30)));
    clock->advance(kTLANUploadTotalTimeout + 1);
    ASSERT_TRUE(fallback.waitForRequests(1, std::chrono::seconds(30)));
    clock->advance(kTLANUploadTotalTimeout + 1);
    ASSERT_TRUE(testsupport::runUntil([&] { return worker->isFinished(); }));
    EXPECT_FALSE(TallyJob::sharedInstance()->jobRunning);
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(worker->envelopeFilePaths, std::vector<std::string>{file});
    EXPECT_EQ(storedInt(kTallyFailedRequestsKey), 2);
}

// The hosts: the bundle's values, else the loopback defaults.
TEST_F(TLANWorkerTest, HostsComeFromTheBundle) {
    EXPECT_EQ(tallyHost(kTallyLogHostInfoKey), "127.0.0.1:" + std::to_string(primary.port()));
    EXPECT_EQ(tallyHost(kTallyLogFallbackHostInfoKey), "127.0.0.1:" + std::to_string(fallback.port()));

    auto info = TallyJobFixture::bundleInfo();
    info.extraKeys[kTallyLogHostInfoKey] = Value("");
    auto other = platform::Sandbox::create((processHome() / "defaults").string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(platform::Bundle::writeAppBundle(other->bundlePath(), info));
    platform::Sandbox::setCurrent(other);
    EXPECT_EQ(tallyHost(kTallyLogHostInfoKey), "127.0.0.1:8092");
    EXPECT_EQ(tallyHost(kTallyLogFallbackHostInfoKey), "127.0.0.1:8093");
    platform::Sandbox::setCurrent(sandbox);
}

}  // namespace

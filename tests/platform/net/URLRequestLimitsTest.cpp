// A request's total time-out and body bound, as the loading engine applies
// them to connections, sessions and synchronous sends, against loopback
// servers that trickle an answer or send one far longer than asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

constexpr int64_t kBound = 64 * 1024;

// Counts what a connection hands over.
class CountingDelegate : public URLConnectionDelegate {
public:
    std::atomic<int64_t> received{0};
    std::atomic<bool> responded{false}, done{false};
    std::mutex mutex;
    std::optional<Error> error;

    void didReceiveResponse(const std::shared_ptr<URLConnection>&, const std::shared_ptr<const URLResponse>&) override {
        responded = true;
    }
    void didReceiveData(const std::shared_ptr<URLConnection>&, const Data& data) override {
        received += int64_t(data.size());
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { done = true; }
    void didFailWithError(const std::shared_ptr<URLConnection>&, const Error& e) override {
        {
            std::lock_guard lock(mutex);
            error = e;
        }
        done = true;
    }
    int64_t errorCode() {
        std::lock_guard lock(mutex);
        return error ? error->code : 0;
    }
};

// A body of one byte every 20 ms: some 80 seconds in all, never idle long
// enough for the idle time-out.
TestServer::Response trickle() {
    return {.body = std::string(4000, 't'), .framing = TestServer::Framing::chunked, .chunkSize = 1, .chunkDelay = 0.02};
}

class URLRequestLimits : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>(Date{1000});
        Clock::setCurrent(clock);
        server.start();
    }
    void TearDown() override {
        server.stop();
        Clock::setCurrent(nullptr);
    }

    URLRequest request(const std::string& path) {
        URLRequest r(URL::create(server.url(path)), URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
        return r;
    }

    // Runs `r` as a data task of `session` until the server has it, moves
    // the clock 61 seconds on and gives the error the task ended with.
    std::optional<Error> errorAfter61Seconds(const std::shared_ptr<URLSession>& session, const URLRequest& r) {
        std::atomic<bool> done{false};
        std::optional<Error> error;
        auto task = session->dataTaskWithRequest(r, [&](std::optional<Data>, std::shared_ptr<const URLResponse>,
                                                        std::optional<Error> e) {
            error = e;
            done = true;
        });
        task->resume();
        EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
        clock->advance(61);
        EXPECT_TRUE(runUntil([&] { return bool(done); }));
        session->invalidateAndCancel();
        return error;
    }

    std::shared_ptr<ManualClock> clock;
    TestServer server;
};

// The deadline counts by the replaceable clock from the start, however
// steadily bytes come: just before it the trickle goes on, just past it the
// load fails as timed out. A connection's request carries it; a session
// holds its configuration's resource time-out the same way.
TEST_F(URLRequestLimits, ATricklingAnswerEndsAtTheTotalDeadline) {
    server.route("GET", "/trickle", trickle());
    URLRequest r = request("/trickle");
    r.totalTimeoutInterval = 60;
    auto delegate = std::make_shared<CountingDelegate>();
    auto connection = URLConnection::create(r, delegate, true);
    ASSERT_TRUE(runUntil([&] { return delegate->received >= 3; }));

    clock->advance(59.5);
    const int64_t before = delegate->received;
    ASSERT_TRUE(runUntil([&] { return delegate->received >= before + 3 || delegate->done; }));
    EXPECT_FALSE(delegate->done) << "failed before its deadline: " << delegate->errorCode();

    clock->advance(1);
    ASSERT_TRUE(runUntil([&] { return bool(delegate->done); }));
    EXPECT_EQ(delegate->errorCode(), URLError::TimedOut);
    EXPECT_LT(delegate->received, 4000);
}

TEST_F(URLRequestLimits, ASessionTaskEndsAtItsResourceTimeOutByTheSameClock) {
    server.route("GET", "/trickle", trickle());
    auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.timeoutIntervalForResource = 60;
    const auto error = errorAfter61Seconds(URLSession::sessionWithConfiguration(configuration), request("/trickle"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, URLError::TimedOut);
}

// The shorter of the request's total time-out and the session's resource
// time-out holds.
TEST_F(URLRequestLimits, TheShorterOfRequestAndSessionLimitHolds) {
    server.route("GET", "/trickle", trickle());
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration());
    URLRequest r = request("/trickle");
    r.totalTimeoutInterval = 60;  // the session's is a week
    const auto error = errorAfter61Seconds(session, r);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, URLError::TimedOut);
}

// Answers against a bound of 64 KiB: at the bound they arrive whole, one byte
// more is refused, as a declared length when the head arrives (the client
// never hears of the response) or as the bytes pass the bound (what was
// handed over stays within it). The bound counts decoded bytes.
struct BoundCase {
    const char* name;
    size_t length;
    TestServer::Framing framing;
    bool gzip;
    bool refused;
    bool headRefused;  // by its declared length, before any byte
};

const BoundCase kBoundCases[] = {
    {"declared length at the bound", size_t(kBound), TestServer::Framing::contentLength, false, false, false},
    {"declared length one past", size_t(kBound) + 1, TestServer::Framing::contentLength, false, true, true},
    {"declared 8 MiB", 8u << 20, TestServer::Framing::contentLength, false, true, true},
    {"chunked at the bound", size_t(kBound), TestServer::Framing::chunked, false, false, false},
    {"chunked one past", size_t(kBound) + 1, TestServer::Framing::chunked, false, true, false},
    {"chunked 8 MiB", 8u << 20, TestServer::Framing::chunked, false, true, false},
    {"until close 8 MiB", 8u << 20, TestServer::Framing::untilClose, false, true, false},
    {"gzip that decodes to 8 MiB", 8u << 20, TestServer::Framing::contentLength, true, true, false},
};

TEST_F(URLRequestLimits, ALongerAnswerThanTheBoundIsRefusedBeforeItIsCollected) {
    for (const auto& c : kBoundCases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/answer", {.body = std::string(c.length, 'a'), .framing = c.framing, .gzip = c.gzip});
        URLRequest r = request("/answer");
        r.maximumBodySize = kBound;

        // A connection handing the body over in pieces.
        auto delegate = std::make_shared<CountingDelegate>();
        auto connection = URLConnection::create(r, delegate, true);
        ASSERT_TRUE(runUntil([&] { return bool(delegate->done); }));
        if (c.refused) {
            EXPECT_EQ(delegate->errorCode(), URLError::DataLengthExceedsMaximum);
            EXPECT_LE(delegate->received, kBound);
            EXPECT_EQ(bool(delegate->responded), !c.headRefused);
        } else {
            EXPECT_EQ(delegate->errorCode(), 0);
            EXPECT_EQ(delegate->received, int64_t(c.length));
        }

        // A synchronous send collecting it.
        Error error;
        std::shared_ptr<const URLResponse> response;
        auto body = URLConnection::sendSynchronousRequest(r, &response, &error);
        if (c.refused) {
            EXPECT_FALSE(body);
            EXPECT_EQ(error.code, URLError::DataLengthExceedsMaximum);
        } else {
            ASSERT_TRUE(body);
            EXPECT_EQ(body->size(), c.length);
        }
    }
}

// A bound or deadline of 0 leaves the load as it was: the 8 MiB answer comes whole.
TEST_F(URLRequestLimits, NoBoundTakesTheWholeAnswer) {
    server.route("GET", "/answer", {.body = std::string(8u << 20, 'a'), .framing = TestServer::Framing::chunked});
    auto body = URLConnection::sendSynchronousRequest(request("/answer"));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 8u << 20);
}

}  // namespace

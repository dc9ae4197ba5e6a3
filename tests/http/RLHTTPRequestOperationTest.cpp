// Request operations against loopback servers: closures, notifications,
// text decoding, cancel, pause and resume, output streams, batches,
// background expiry, archiving, copying and TLS through the security policy.
#include "http/RLHTTPRequestOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/RLSecurityPolicy.h"
#include "platform/core/Crypto.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/http/HTTPTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace relay;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

using httptest::bytesOf;

URLRequest get(const std::string& url) { return URLRequest(URL::create(url)); }

// What the closures of one operation saw.
struct OperationOutcome {
    // The counters are atomic because the closures may run on another thread than the test's, as
    // they do once an operation has a completion queue of its own.
    std::atomic<int> successes{0}, failures{0};
    // This starts true and is only ever cleared, so a single call off the main thread shows at the
    // end. It also stays true when no closure ran at all, which is why it tells something only
    // together with the counts.
    std::atomic<bool> onMain{true};
    std::optional<Error> error;
    std::any object;

    // The closure captures this object by plain pointer, so the outcome must outlive the
    // operation's completion. The tests see to that by waiting for done() before the outcome
    // leaves its scope.
    RLHTTPRequestOperation::SuccessBlock success() {
        return [this](const auto&, const std::any& o) {
            if (!RunLoop::isMainThread()) onMain = false;
            object = o;
            // Counting comes last on purpose: done() looks at the counters alone, so whoever sees
            // it turn true finds the object already stored. Counting first would let the test read
            // `object` while it is still being written.
            ++successes;
        };
    }
    RLHTTPRequestOperation::FailureBlock failure() {
        return [this](const auto&, const Error& e) {
            if (!RunLoop::isMainThread()) onMain = false;
            // As in success(), the error is stored before the count goes up, so a test may read it
            // without a lock once done() is true.
            error = e;
            ++failures;
        };
    }
    // The two counters are loaded one after the other, not as a pair. That is enough here because
    // neither ever goes down: once the sum is above zero it stays there.
    bool done() const { return successes + failures > 0; }
};

// A body served in slow pieces, honouring "Range" (206 with Content-Range
// and an ETag) or ignoring it (the whole body, 200).
// The "Range" and "If-Range" of each request, as "range|if-range". Shared
// with the handler: a request may still be handled after the test ended.
struct RangeLog {
    std::mutex mutex;
    std::vector<std::string> ranges;
};

TestServer::Handler slowBody(std::string body, bool honourRanges, std::shared_ptr<RangeLog> log) {
    // The handler captures by copy, so it owns its body and a share of the log and depends on
    // nothing in the test's frame.
    return [=](const TestServer::Request& r) {
        std::string range = r.header("Range");
        {
            // The lock covers the log entry alone and is given back before the response is put
            // together, because the test thread takes the same mutex to read the entries.
            std::lock_guard lock(log->mutex);
            log->ranges.push_back(range + "|" + r.header("If-Range"));
        }
        // The whole body with status 200 is the starting point, changed below only for a range
        // that is honoured. Small delayed pieces keep the load running long enough to be paused:
        // 256 KiB makes 64 pieces of 4096 bytes.
        TestServer::Response response{.headers = {{"ETag", "\"v1\""}, {"Content-Type", "application/octet-stream"}},
                                      .body = body,
                                      .framing = TestServer::Framing::chunked,
                                      .chunkSize = 4096,
                                      .chunkDelay = 0.01};
        if (honourRanges && range.starts_with("bytes=")) {
            // For "bytes=8192-" the part after the sixth character is "8192-", and stoul stops at
            // the dash, giving 8192. With a body of 65536 bytes the answer is then "bytes
            // 8192-65535/65536" with 57344 bytes. The offset must lie within the body, since
            // substr throws for one past its end.
            size_t from = std::stoul(range.substr(6));
            response.status = 206;
            response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                             std::to_string(body.size() - 1) + "/" +
                                                             std::to_string(body.size())});
            response.body = body.substr(from);
            // Only the first part has to be slow, to leave time for a pause; the rest may come at
            // once.
            response.chunkDelay = 0;
        }
        return response;
    };
}

// Pauses the operation once, when its body has passed `bytes`.
void pauseOnceAfter(const std::shared_ptr<RLHTTPRequestOperation>& operation, int64_t bytes) {
    // The flag sits behind a shared pointer so that copies of the closure share one flag. A flag
    // held by value would also take away the closure's copyability, as an atomic cannot be copied,
    // and std::function needs it.
    auto paused = std::make_shared<std::atomic<bool>>(false);
    // The operation stores this closure, so a strong pointer in it would make a cycle and the
    // operation would never be freed.
    std::weak_ptr<RLHTTPRequestOperation> weak = operation;
    operation->setDownloadProgressBlock([weak, paused, bytes](uint64_t, int64_t total, int64_t) {
        auto strong = weak.lock();
        // The order of the tests matters. The total is checked before exchange(), so early reports
        // below the limit do not use up the one pause. exchange() returns the old value: false the
        // first time, which pauses, and true afterwards, so the resumed load, whose totals are
        // past the limit too, runs on.
        if (strong && total >= bytes && !paused->exchange(true)) strong->pause();
    });
}

// An output stream that fails, or has no space until told, after a number of bytes.
class ChokingStream : public OutputStream {
public:
    enum class Mode { Fail, Full };
    // The limit counts all the bytes ever taken, not those of one write. With Mode::Full and
    // SIZE_MAX the stream never chokes in practice and serves the tests as a plain recorder of
    // what was written.
    ChokingStream(Mode mode, size_t limit) : mode_(mode), limit_(limit) {}

    void open() override { status_ = StreamStatus::Open; }
    void close() override {
        // An error outlasts closing, so streamError() still has an answer when the operation
        // closes the stream first and asks for the reason afterwards.
        if (status_ != StreamStatus::Error) status_ = StreamStatus::Closed;
    }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override {
        if (status_ != StreamStatus::Error) return std::nullopt;
        return Error::make("ChokingStream", 7, "the disk is full");
    }
    // Returns the count taken, which may be less than `length`, 0 when there is no room for now,
    // and -1 on failure or when the stream is not open. With a limit of 1000 in Fail mode, three
    // writes of 600 bytes give 600, 400 and -1.
    int64_t write(const uint8_t* buffer, uint64_t length) override {
        std::lock_guard lock(mutex_);
        if (status_ != StreamStatus::Open) return -1;
        // The sizes are unsigned, so the subtraction is done only when the limit is the larger;
        // otherwise it would wrap round to a huge amount of room. Once makeRoom() was called the
        // limit no longer counts.
        size_t room = open_ ? length : (limit_ > bytes_.size() ? limit_ - bytes_.size() : 0);
        if (room == 0) {
            if (mode_ == Mode::Fail) {
                status_ = StreamStatus::Error;
                return -1;
            }
            return 0;
        }
        size_t n = std::min<size_t>(room, length);
        bytes_.insert(bytes_.end(), buffer, buffer + n);
        return int64_t(n);
    }
    // Like a file stream, it tells how far it has written.
    Value propertyForKey(const std::string& key) const override {
        // Any other key gets an empty value.
        if (key != kStreamFileCurrentOffsetKey) return Value();
        std::lock_guard lock(mutex_);
        return Value(int64_t(bytes_.size()));
    }
    bool hasSpaceAvailable() const override {
        std::lock_guard lock(mutex_);
        // In Fail mode the stream claims space even at its limit, so that a writer that asks first
        // still goes on to write() and meets the error there. In Full mode the answer turns false
        // at the limit, and a writer has to wait for makeRoom().
        return mode_ == Mode::Fail || open_ || bytes_.size() < limit_;
    }
    // This only sets the flag and tells nobody, so a load that was held up goes on when it next
    // asks for space.
    void makeRoom() {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    Data bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    const Mode mode_;
    const size_t limit_;
    // Guards `bytes_` and `open_`, which the test reads and changes while a load is writing. The
    // status is atomic instead, since streamStatus() reads it without the lock. It is mutable
    // because the const readers lock it as well.
    mutable std::mutex mutex_;
    Data bytes_;
    bool open_ = false;
    std::atomic<StreamStatus> status_{StreamStatus::NotOpen};
};

class RLHTTPRequestOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text mixes ASCII with two characters of three bytes each, 12 bytes in UTF-8, so a
        // wrong decoding or a count of characters in place of bytes shows up in the tests.
        server.route("GET", "/hello", TestServer::Response{.headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                                           .body = "hello 世界"});
        server.route("GET", "/missing", TestServer::Response{.status = 404, .body = "no such page"});
        server.start();
    }

    // Runs the operation on a queue nobody keeps, and waits for its closures.
    void run(const std::shared_ptr<RLHTTPRequestOperation>& operation, OperationOutcome& outcome) {
        // The closures go on before the operation is queued, because it may start, and even
        // finish, as soon as the queue has it. The closures point into `outcome`, which the caller
        // must therefore keep alive.
        operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
        std::make_shared<OperationQueue>()->addOperation(operation);
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // next lines still run after a timeout.
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    }

    TestServer server;
};

TEST_F(RLHTTPRequestOperationTest, SuccessRunsOnceOnTheMainQueueWithTheNotifications) {
    auto center = NotificationCenter::defaultCenter();
    std::vector<std::string> seen;
    auto startToken = center->addObserver(RLNetworkingOperationDidStartNotification, nullptr, nullptr,
                                          [&](const Notification& n) { seen.push_back(n.name); });
    auto finishToken = center->addObserver(RLNetworkingOperationDidFinishNotification, nullptr, nullptr,
                                           [&](const Notification& n) { seen.push_back(n.name); });
    OperationOutcome outcome;
    // After the inner scope this weak pointer is all the test has left of the operation, so
    // whether it expires depends only on who else still holds on to it.
    std::weak_ptr<RLHTTPRequestOperation> weak;
    {
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
        weak = operation;
        EXPECT_EQ(operation->state(), RLOperationReadyState);
        run(operation, outcome);
        EXPECT_EQ(operation->responseString(), "hello 世界");
        EXPECT_EQ(operation->responseStringEncoding(), StringEncoding::UTF8);
        EXPECT_EQ(operation->HTTPResponse()->statusCode(), 200);
        EXPECT_EQ(operation->state(), RLOperationFinishedState);
        // The pointer form of any_cast gives null for another type where the value form would
        // throw, so a wrong object fails the next assertion instead of ending the test with an
        // exception.
        const Data* body = std::any_cast<Data>(&outcome.object);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, bytesOf("hello 世界"));
    }
    // The notifications get a wait of their own, since done() only tells that a closure ran and
    // says nothing about them.
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{RLNetworkingOperationDidStartNotification,
                                              RLNetworkingOperationDidFinishNotification}));
    // Here a timeout is the wanted result: runUntil() gives false when no second closure came
    // within the 0.2 it is given. The line therefore takes that whole time on every good run.
    EXPECT_FALSE(runUntil([&] { return outcome.successes + outcome.failures > 1; }, 0.2));
    EXPECT_EQ(outcome.successes, 1);
    EXPECT_TRUE(outcome.onMain);
    // Once its completion ran and was cleared, nothing keeps the operation.
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
    // The observers write to `seen` by reference, so they have to be gone before it leaves scope;
    // the default center outlives this test.
    center->removeObserver(startToken);
    center->removeObserver(finishToken);
}

// The completion holds the operation until it ran, not until every other
// member of its completion group is done: a group that other work keeps
// busy (a process-wide one under steady traffic) would keep every finished
// operation and its body.
TEST_F(RLHTTPRequestOperationTest, AnOperationIsLetGoOnceItsCompletionRanWhileItsGroupStillWaits) {
    auto group = DispatchGroup::create();
    // This keeps the group from becoming empty during the whole check, so a release that waited
    // for the group could not happen before the last line.
    group->enter();  // the caller's other work, still going
    OperationOutcome outcome;
    std::weak_ptr<RLHTTPRequestOperation> weak;
    {
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
        weak = operation;
        operation->setCompletionGroup(group);
        run(operation, outcome);
    }
    EXPECT_EQ(outcome.successes, 1);
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
    // The group is left only after the operation was seen to go. Any earlier, an operation held
    // until the group is empty would pass as well.
    group->leave();
}

// A 404 lies outside the initial 200 to 299, so the load itself completes but its validation
// fails. The closure's error and the operation's own must agree, and the body stays readable so
// that a caller can show what the server said.
TEST_F(RLHTTPRequestOperationTest, StatusOutsideTheAcceptedRangeFailsWithTheBodyKept) {
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/missing")));
    OperationOutcome outcome;
    run(operation, outcome);
    EXPECT_EQ(outcome.failures, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, RLURLResponseSerializationErrorDomain);
    EXPECT_EQ(outcome.error->code, -1011);
    EXPECT_EQ(operation->responseData(), bytesOf("no such page"));
    EXPECT_EQ(operation->error()->code, -1011);
}

// The plain serializer's response object is the body itself, as is that of a
// subclass that keeps the plain way of making objects; a body set afterwards
// leaves the object made before alone, and a new serializer makes its object
// from the body held then.
TEST_F(RLHTTPRequestOperationTest, ThePlainSerializersObjectIsTheBodyAndOutlivesABodySetLater) {
    // It overrides nothing, so the object is made by inherited code under another dynamic type.
    // That catches a shortcut for the plain case that compares the exact type and forgets
    // subclasses.
    class KeepsThePlainObject : public RLHTTPResponseSerializer {};
    // The table holds factories, not instances, because each round calls one twice: once for the
    // load, and once later to put a new serializer on the finished operation.
    const std::pair<const char*, std::function<std::shared_ptr<RLHTTPResponseSerializer>()>> serializers[] = {
        {"plain", [] { return RLHTTPResponseSerializer::serializer(); }},
        {"subclass", [] { return std::make_shared<KeepsThePlainObject>(); }},
    };
    for (const auto& [name, make] : serializers) {
        SCOPED_TRACE(name);
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
        operation->setResponseSerializer(make());
        OperationOutcome outcome;
        run(operation, outcome);
        ASSERT_EQ(outcome.successes, 1);
        const Data* delivered = std::any_cast<Data>(&outcome.object);
        ASSERT_TRUE(delivered);
        EXPECT_EQ(*delivered, bytesOf("hello 世界"));
        EXPECT_EQ(operation->responseData(), bytesOf("hello 世界"));

        operation->setResponseData(bytesOf("other"));
        EXPECT_EQ(operation->responseData(), bytesOf("other"));
        // The object is kept in a local because the pointer form of any_cast needs something to
        // point into that lives beyond the expression.
        std::any object = operation->responseObject();
        ASSERT_TRUE(std::any_cast<Data>(&object));
        EXPECT_EQ(std::any_cast<Data>(object), bytesOf("hello 世界"));

        // Setting a serializer drops the object made by the last one. The next call makes it anew
        // from the body held now, so the answer changes from the greeting to "other".
        operation->setResponseSerializer(make());
        object = operation->responseObject();
        ASSERT_TRUE(std::any_cast<Data>(&object));
        EXPECT_EQ(std::any_cast<Data>(object), bytesOf("other"));
    }
}

// An operation's initial serializer accepts 200 to 299; the one the getter
// hands out is the operation's own, so changing it changes what this
// operation accepts and nothing else; none set means nothing is checked.
TEST_F(RLHTTPRequestOperationTest, TheSerializerHandedOutIsTheOperationsOwn) {
    struct Case {
        const char* name;
        std::function<void(RLHTTPRequestOperation&)> prepare;
        bool succeeds;
    };
    // The order of the rows matters. The third repeats the first after the second has inserted 404
    // into its serializer's set; if operations shared one serializer or one set, the third would
    // suddenly succeed.
    const Case cases[] = {
        {"initial", [](RLHTTPRequestOperation&) {}, false},
        {"changed through the getter",
         [](RLHTTPRequestOperation& operation) { operation.responseSerializer()->acceptableStatusCodes->insert(404); },
         true},
        {"initial again, after another's was changed", [](RLHTTPRequestOperation&) {}, false},
        {"none", [](RLHTTPRequestOperation& operation) { operation.setResponseSerializer(nullptr); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/missing")));
        c.prepare(*operation);
        OperationOutcome outcome;
        run(operation, outcome);
        EXPECT_EQ(outcome.successes, c.succeeds ? 1 : 0);
        EXPECT_EQ(outcome.failures, c.succeeds ? 0 : 1);
    }
    std::set<int64_t> initialCodes;
    for (int64_t code = 200; code < 300; ++code) initialCodes.insert(code);
    auto fresh = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    ASSERT_TRUE(fresh->responseSerializer());
    // Both calls must give the same pointer. If the getter made a new serializer each time, a
    // change made through it, like the insert above, would be lost.
    EXPECT_EQ(fresh->responseSerializer(), fresh->responseSerializer());
    EXPECT_EQ(fresh->responseSerializer()->acceptableStatusCodes, initialCodes);
    // A copy of one without a serializer, or with the initial one never
    // asked for, has an initial serializer of its own.
    auto untouched = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    auto none = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    none->setResponseSerializer(nullptr);
    // Neither original may have its getter called before the copy: asking `untouched` for its
    // serializer would turn it into the ordinary case, where there is one to copy.
    for (const auto& original : {untouched, none}) {
        auto copy = std::dynamic_pointer_cast<RLHTTPRequestOperation>(original->copy());
        ASSERT_TRUE(copy && copy->responseSerializer());
        EXPECT_EQ(copy->responseSerializer()->acceptableStatusCodes, initialCodes);
        // Equal codes alone would also hold for a serializer shared with another operation, so the
        // pointers are compared too.
        EXPECT_NE(copy->responseSerializer(), fresh->responseSerializer());
    }
}

TEST_F(RLHTTPRequestOperationTest, TextIsDecodedWithTheDeclaredCharacterSetOrUTF8) {
    struct Case {
        const char* name;
        std::string contentType;
        Data body;
        std::optional<std::string> text;
        uint64_t encoding;
    };
    // The bodies are given as raw bytes because two of them are not valid UTF-8. A lone 0xE9 is
    // "é" in Latin-1 only. 0xC3 announces a second byte between 0x80 and 0xBF, and 0x28 is not
    // one, so that text is missing although the encoding is still reported as UTF-8.
    const Case cases[] = {
        {"latin-1 declared", "text/plain; charset=iso-8859-1", Data{'c', 'a', 'f', 0xE9}, "café", StringEncoding::ISOLatin1},
        {"unknown name: UTF-8", "text/plain; charset=x-unheard-of", bytesOf("café"), "café", StringEncoding::UTF8},
        {"none declared: UTF-8", "application/octet-stream", bytesOf("plain"), "plain", StringEncoding::UTF8},
        {"does not decode", "text/plain; charset=utf-8", Data{0xC3, 0x28}, std::nullopt, StringEncoding::UTF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round puts its own answer under the same path before its request goes out, so the
        // rounds have to run one after the other.
        server.route("GET", "/text", TestServer::Response{.headers = {{"Content-Type", c.contentType}},
                                                          .body = std::string(c.body.begin(), c.body.end())});
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/text")));
        OperationOutcome outcome;
        run(operation, outcome);
        EXPECT_EQ(outcome.successes, 1) << "success runs whether the text decodes or not";
        EXPECT_EQ(operation->responseString(), c.text);
        EXPECT_EQ(operation->responseStringEncoding(), c.encoding);
    }
}

TEST_F(RLHTTPRequestOperationTest, CancelledBeforeItStartsItFailsWithoutAConnection) {
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    // The cancel comes before the operation has a queue or closures. It has to be remembered and
    // reported later, when run() has supplied both.
    operation->cancel();
    OperationOutcome outcome;
    run(operation, outcome);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
    EXPECT_EQ(outcome.error->code, URLError::Cancelled);
    EXPECT_EQ(outcome.error->userInfo.at(kURLErrorFailingURLErrorKey), Value(server.url("/hello")));
    // The fixture, and the server in it, is made anew for each test, so the count covers this
    // operation alone.
    EXPECT_EQ(server.requestCount(), 0u);
    // Pause and resume on a finished operation do nothing.
    operation->pause();
    operation->resume();
    EXPECT_EQ(operation->state(), RLOperationFinishedState);
}

// Pausing mid-body and resuming gives the whole body, whether the server
// sends the rest (206) or everything again (200), and the resumed request
// asks for the rest.
TEST_F(RLHTTPRequestOperationTest, PauseAndResumeAgainstServersThatHonourOrIgnoreRanges) {
    std::string body(256 * 1024, '\0');
    // The pattern repeats every 23 bytes, which does not divide the piece size: 4096 is 178 times
    // 23 plus 2. A piece lost or sent twice therefore shifts the letters that follow and shows in
    // the content, not just in the length.
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 23);
    for (bool honour : {true, false}) {
        SCOPED_TRACE(honour ? "ranges honoured" : "ranges ignored");
        auto log = std::make_shared<RangeLog>();
        server.route("GET", "/slow", slowBody(body, honour, log));
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
        pauseOnceAfter(operation, 8192);
        OperationOutcome outcome;
        operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
        auto queue = std::make_shared<OperationQueue>();
        queue->addOperation(operation);
        ASSERT_TRUE(runUntil([&] { return operation->isPaused(); }));
        // The pause falls wherever the load happens to be, at 8192 bytes or later, so the test
        // reads the offset from the paused operation's request instead of assuming one.
        const auto offset = operation->request().valueForHTTPHeaderField("Range");
        ASSERT_TRUE(offset);
        // The value is the ETag of the first response, quotes included. It ties the rest to the
        // same version of the body: under HTTP a server whose body has changed answers with the
        // whole new one.
        EXPECT_EQ(operation->request().valueForHTTPHeaderField("If-Range"), "\"v1\"");
        operation->resume();
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        EXPECT_EQ(outcome.successes, 1);
        ASSERT_TRUE(operation->responseData());
        // With ranges ignored, all 262144 bytes come again although a part is already held. They
        // must replace that part; appended to it, the body would be too long and this comparison
        // would fail.
        EXPECT_TRUE(*operation->responseData() == bytesOf(body)) << operation->responseData()->size();
        std::lock_guard lock(log->mutex);
        ASSERT_EQ(log->ranges.size(), 2u);
        EXPECT_EQ(log->ranges[0], "|");
        // If the paused request said "bytes=12288-", its part after the sixth character is
        // "12288-", and the log entry must read `bytes=12288-|"v1"`. The first entry is a bare
        // "|", as a fresh load sends neither header.
        EXPECT_EQ(log->ranges[1], "bytes=" + offset->substr(6) + "|\"v1\"");
    }
}

// Observers of the operation (its queue among them) see each state's key path change.
TEST_F(RLHTTPRequestOperationTest, ObserversSeeTheStatesKeyPathsChange) {
    auto log = std::make_shared<RangeLog>();
    server.route("GET", "/slow", slowBody(std::string(64 * 1024, 'o'), true, log));
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
    std::vector<std::string> changes;
    std::mutex changesMutex;
    operation->addStateObserver([&](Operation&, std::string_view keyPath, bool prior) {
        // Observers are called before a change as well as after it; only the calls after it are
        // counted.
        if (prior || keyPath == kOperationIsCancelledKey) return;
        std::lock_guard lock(changesMutex);
        // Equal neighbours are folded into one. Leaving ready and entering executing, then leaving
        // executing and entering paused, reports isExecuting twice in a row, and the list should
        // show it once.
        if (changes.empty() || changes.back() != keyPath) changes.emplace_back(keyPath);
    });
    pauseOnceAfter(operation, 4096);
    OperationOutcome outcome;
    operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
    std::make_shared<OperationQueue>()->addOperation(operation);
    ASSERT_TRUE(runUntil([&] { return operation->isPaused(); }));
    operation->resume();
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    std::lock_guard lock(changesMutex);
    // ready -> executing, executing -> paused, paused -> ready -> executing, executing -> finished.
    EXPECT_EQ(changes, (std::vector<std::string>{"isReady", "isExecuting", "isPaused", "isReady", "isExecuting",
                                                 "isFinished"}))
        << ::testing::PrintToString(changes);
}

// Bytes already written to a caller's stream cannot be taken back, so a full body sent again has
// no place to go. That is why the same answer that succeeds with the operation's own stream in the
// pause and resume test must be an error here.
TEST_F(RLHTTPRequestOperationTest, AResumedLoadIntoTheCallersStreamFailsWhenTheServerIgnoresTheRange) {
    const std::string body(128 * 1024, 'z');
    auto log = std::make_shared<RangeLog>();
    server.route("GET", "/slow", slowBody(body, false, log));
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
    auto stream = std::make_shared<ChokingStream>(ChokingStream::Mode::Full, SIZE_MAX);
    operation->setOutputStream(stream);
    pauseOnceAfter(operation, 8192);
    OperationOutcome outcome;
    operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
    std::make_shared<OperationQueue>()->addOperation(operation);
    ASSERT_TRUE(runUntil([&] { return operation->isPaused(); }));
    // The size is taken while the operation is paused, so any growth after this point comes from
    // the resumed load.
    const size_t kept = stream->size();
    operation->resume();
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.error->code, URLError::BadServerResponse);
    EXPECT_EQ(stream->size(), kept) << "nothing of the whole body was appended";
}

// A resumed load must go on where the written body ends: a 206 that starts
// elsewhere ("bytes 0-99/..." after a pause past 100) fails the operation,
// whichever stream it writes to, instead of ending with part of the body.
TEST_F(RLHTTPRequestOperationTest, AResumedLoadFailsWhenTheServerSendsAnotherPartOfTheBody) {
    std::string body(128 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 19);
    auto log = std::make_shared<RangeLog>();
    // It is made to ignore ranges so that its own 206 does not get in the way; the handler below
    // adds the wrong one by itself.
    auto whole = slowBody(body, false, log);
    server.route("GET", "/slow", [whole, body](const TestServer::Request& r) {
        TestServer::Response response = whole(r);
        // The first request has no "Range" and gets the slow whole body. The resumed one asks for
        // byte 8192 or later and is given bytes 0 to 99 instead.
        if (r.hasHeader("Range")) {
            response.status = 206;
            response.headers.push_back({"Content-Range", "bytes 0-99/" + std::to_string(body.size())});
            response.body = body.substr(0, 100);
        }
        return response;
    });
    for (bool callersStream : {false, true}) {
        SCOPED_TRACE(callersStream ? "the caller's stream" : "the operation's own stream");
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
        // The stream is made in both rounds but attached only in the second. In the first it stays
        // empty, so the size comparison at the end says something only about the caller's stream.
        auto stream = std::make_shared<ChokingStream>(ChokingStream::Mode::Full, SIZE_MAX);
        if (callersStream) operation->setOutputStream(stream);
        pauseOnceAfter(operation, 8192);
        OperationOutcome outcome;
        operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
        std::make_shared<OperationQueue>()->addOperation(operation);
        ASSERT_TRUE(runUntil([&] { return operation->isPaused(); }));
        const size_t kept = stream->size();
        operation->resume();
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        EXPECT_EQ(outcome.successes, 0);
        ASSERT_EQ(outcome.failures, 1);
        EXPECT_TRUE(outcome.error->is(kURLErrorDomain, URLError::BadServerResponse)) << outcome.error->description();
        // The part held from before the pause must not be handed out as if it were the body.
        EXPECT_FALSE(operation->responseData());
        EXPECT_EQ(stream->size(), kept) << "nothing of the other part was appended";
    }
}

// A caller's own "Range" on a fresh load is no resume: whatever the server
// answers (the part asked for, or the whole body) is the operation's body.
TEST_F(RLHTTPRequestOperationTest, ACallersOwnRangeOnAFreshLoadIsTakenAsItComes) {
    std::string body(64 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('A' + i % 17);
    for (bool honour : {true, false}) {
        for (bool callersStream : {false, true}) {
            SCOPED_TRACE(std::string(honour ? "ranges honoured" : "ranges ignored") + ", " +
                         (callersStream ? "the caller's stream" : "the operation's own stream"));
            auto log = std::make_shared<RangeLog>();
            server.route("GET", "/slow", slowBody(body, honour, log));
            URLRequest request = get(server.url("/slow"));
            // The header is the caller's own and no byte was written before the load, so a 200
            // with the whole body is a fine answer here, though after a pause it fails a load into
            // a caller's stream.
            request.setValue("bytes=100-", "Range");
            auto operation = std::make_shared<RLHTTPRequestOperation>(request);
            auto serializer = RLHTTPResponseSerializer::serializer();
            serializer->acceptableStatusCodes = std::set<int64_t>{200, 206};
            operation->setResponseSerializer(serializer);
            auto stream = std::make_shared<ChokingStream>(ChokingStream::Mode::Full, SIZE_MAX);
            if (callersStream) operation->setOutputStream(stream);
            OperationOutcome outcome;
            run(operation, outcome);
            EXPECT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
            // Honoured, the range skips 100 of 65536 bytes and leaves 65436; ignored, all of them
            // arrive. Both status codes were put into the serializer above.
            const std::string expected = honour ? body.substr(100) : body;
            if (callersStream) {
                EXPECT_TRUE(stream->bytes() == bytesOf(expected)) << stream->size();
            } else {
                ASSERT_TRUE(operation->responseData());
                EXPECT_TRUE(*operation->responseData() == bytesOf(expected)) << operation->responseData()->size();
            }
        }
    }
}

TEST_F(RLHTTPRequestOperationTest, CancellingAPausedOperationFinishesItOnce) {
    const std::string body(128 * 1024, 'p');
    auto log = std::make_shared<RangeLog>();
    server.route("GET", "/slow", slowBody(body, true, log));
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
    // This pauses at every report, not just once, as the operation is never resumed. The closure
    // refers to the local pointer and does not copy it, so the operation does not hold itself.
    operation->setDownloadProgressBlock([&](uint64_t, int64_t, int64_t) { operation->pause(); });
    OperationOutcome outcome;
    operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
    auto queue = std::make_shared<OperationQueue>();
    queue->addOperation(operation);
    ASSERT_TRUE(runUntil([&] { return operation->isPaused(); }));
    // A paused operation gets no more data that could bring it to an end, so the cancel itself has
    // to finish it and run the failure closure.
    operation->cancel();
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.error->code, URLError::Cancelled);
    // The queue is kept in a variable so that it can be asked here: it lets go of the operation
    // only once that counts as finished.
    EXPECT_TRUE(runUntil([&] { return queue->operationCount() == 0; }));
    EXPECT_FALSE(runUntil([&] { return outcome.successes + outcome.failures > 1; }, 0.2));
}

TEST_F(RLHTTPRequestOperationTest, AFailingOutputStreamFailsTheOperationWithItsError) {
    server.route("GET", "/big", TestServer::Response{.body = std::string(512 * 1024, 'b')});
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/big")));
    // The stream takes 1000 of the 524288 bytes and then returns -1. The domain and code checked
    // below are those its streamError() gives, so the error must arrive as the stream made it and
    // not wrapped in another.
    operation->setOutputStream(std::make_shared<ChokingStream>(ChokingStream::Mode::Fail, 1000));
    OperationOutcome outcome;
    run(operation, outcome);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.error->domain, "ChokingStream");
    EXPECT_EQ(outcome.error->code, 7);
}

// Bytes a file stream still buffers are written when it is closed at the
// end: a disk that cannot take them (here the full device) fails the
// operation with the file's error, however small the body.
TEST_F(RLHTTPRequestOperationTest, AFileStreamTheDiskCannotTakeFailsTheOperation) {
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    operation->setOutputStream(OutputStream::createToFileAtPath("/dev/full", false));
    OperationOutcome outcome;
    run(operation, outcome);
    EXPECT_EQ(outcome.successes, 0);
    ASSERT_EQ(outcome.failures, 1);
    // The body is only 12 bytes, which fit in a buffer, so every write may look fine and the
    // failure may first appear at the close. The operation must look at the stream once more after
    // the last byte, before it reports success.
    EXPECT_TRUE(outcome.error->is(kPOSIXErrorDomain, ENOSPC)) << outcome.error->description();
    EXPECT_FALSE(operation->responseData());
}

// A declared length is only a hint: a server that declares a large body and
// sends a few bytes leaves the operation's own stream holding little.
TEST_F(RLHTTPRequestOperationTest, ADeclaredLengthReservesLittleBeforeTheBodyArrives) {
    // The response declares 16777216 bytes, but the connection closes after 10 of them.
    server.route("GET", "/declared",
                 TestServer::Response{.body = std::string(16 << 20, 'd'), .closeAfterBodyBytes = 10});
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/declared")));
    OperationOutcome outcome;
    run(operation, outcome);
    ASSERT_EQ(outcome.failures, 1);
    EXPECT_EQ(operation->response()->expectedContentLength(), 16 << 20);
    auto kept = operation->outputStream()->takeDataWrittenToMemory();
    ASSERT_TRUE(kept);
    // At most 10, not exactly 10, since the connection may break before all of them are delivered.
    // The capacity may reach 1 MiB, a sixteenth of the declared length, so a buffer reserved from
    // the declaration would fail here.
    EXPECT_LE(kept->size(), 10u);
    EXPECT_LE(kept->capacity(), size_t(1) << 20);
}

// A stream without space holds its own load only; once it has space the
// whole body arrives.
TEST_F(RLHTTPRequestOperationTest, AFullOutputStreamHoldsOnlyItsOwnLoad) {
    const std::string big(3 << 20, 'f');
    server.route("GET", "/big", TestServer::Response{.body = big});
    auto held = std::make_shared<RLHTTPRequestOperation>(get(server.url("/big")));
    auto stream = std::make_shared<ChokingStream>(ChokingStream::Mode::Full, 64 * 1024);
    held->setOutputStream(stream);
    OperationOutcome heldOutcome;
    held->setCompletionBlockWithSuccess(heldOutcome.success(), heldOutcome.failure());
    auto queue = std::make_shared<OperationQueue>();
    queue->addOperation(held);
    // At exactly 65536 bytes the stream is full and the load is known to be stuck. Starting the
    // other operation earlier would prove nothing about a held load.
    ASSERT_TRUE(runUntil([&] { return stream->size() == 64 * 1024; }));

    auto other = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    OperationOutcome otherOutcome;
    run(other, otherOutcome);
    EXPECT_EQ(otherOutcome.successes, 1) << "other loads go on";
    // The held load must still be waiting: it may neither fail for lack of space nor finish by
    // dropping what did not fit.
    EXPECT_FALSE(heldOutcome.done());

    stream->makeRoom();
    ASSERT_TRUE(runUntil([&] { return heldOutcome.done(); }));
    EXPECT_EQ(heldOutcome.successes, 1);
    // The write that reaches the limit may be taken only in part, so the bytes left over must be
    // offered again from the right place. Comparing the content finds a gap or a repeat there.
    EXPECT_TRUE(stream->bytes() == bytesOf(big)) << stream->size();
}

TEST_F(RLHTTPRequestOperationTest, BatchesCallTheirCompletionOnceAllAreDone) {
    std::vector<std::shared_ptr<RLURLConnectionOperation>> none;
    std::atomic<int> emptyCalls{0};
    auto only = RLURLConnectionOperation::batchOfRequestOperations(none, nullptr, [&](const auto& ops) {
        EXPECT_TRUE(ops.empty());
        ++emptyCalls;
    });
    // Even an empty batch gives back one operation, the one that calls the completion, so the
    // caller hears about it without a special case.
    ASSERT_EQ(only.size(), 1u);
    auto queue = std::make_shared<OperationQueue>();
    queue->addOperation(only[0]);
    ASSERT_TRUE(runUntil([&] { return emptyCalls == 1; }));

    std::vector<std::shared_ptr<RLURLConnectionOperation>> operations;
    for (int i = 0; i < 3; ++i) operations.push_back(std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello"))));
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::atomic<int> calls{0};
    size_t delivered = 0;
    auto batch = RLURLConnectionOperation::batchOfRequestOperations(
        operations, [&](uint64_t finished, uint64_t total) { progress.emplace_back(finished, total); },
        [&](const auto& ops) {
            // The size is stored before the count goes up, because the test waits for the count
            // and then reads the size.
            delivered = ops.size();
            ++calls;
        });
    // Three loads and the operation that calls the completion make four. The batch starts nothing
    // by itself: the caller has to queue all of them, or the completion never runs.
    ASSERT_EQ(batch.size(), 4u);
    for (const auto& op : batch) queue->addOperation(op);
    ASSERT_TRUE(runUntil([&] { return calls == 1; }));
    EXPECT_EQ(delivered, 3u);
    ASSERT_EQ(progress.size(), 3u);
    for (const auto& [finished, total] : progress) EXPECT_EQ(total, 3u);
    EXPECT_EQ(progress.back().first, 3u);
}

TEST_F(RLHTTPRequestOperationTest, ABackgroundTaskThatRunsOutCancelsTheOperation) {
    auto log = std::make_shared<RangeLog>();
    server.route("GET", "/slow", slowBody(std::string(512 * 1024, 's'), true, log));
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
    std::atomic<bool> handled{false};
    // The background task begins with this call and not when the operation starts, so there is an
    // identifier before any queue has seen the operation.
    operation->setShouldExecuteAsBackgroundTaskWithExpirationHandler([&] { handled = true; });
    EXPECT_NE(operation->backgroundTaskIdentifier(), kBackgroundTaskInvalid);
    OperationOutcome outcome;
    operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
    std::make_shared<OperationQueue>()->addOperation(operation);
    // The expiry has to meet a running operation. The body's 128 delayed pieces keep it running
    // until then.
    ASSERT_TRUE(runUntil([&] { return operation->isExecuting(); }));
    // The application object is shared by the whole process, so the count of 1 also relies on no
    // other test having left a background task behind.
    EXPECT_EQ(Application::sharedApplication()->expireBackgroundTasks(), 1u);
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_TRUE(handled);
    EXPECT_EQ(outcome.error->code, URLError::Cancelled);
    // Expiry must also end the task: the operation forgets its identifier and the application no
    // longer lists it.
    EXPECT_EQ(operation->backgroundTaskIdentifier(), kBackgroundTaskInvalid);
    EXPECT_TRUE(Application::sharedApplication()->backgroundTasks().empty());
}

TEST_F(RLHTTPRequestOperationTest, ArchivingAnExecutingOperationPausesItAndWritesReady) {
    auto log = std::make_shared<RangeLog>();
    server.route("GET", "/slow", slowBody(std::string(256 * 1024, 'a'), true, log));
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/slow")));
    auto serializer = RLHTTPResponseSerializer::serializer();
    // This set differs from the initial 200 to 299, so the comparison further down tells whether
    // the codes went through the archive or the restored operation just got its initial
    // serializer.
    serializer->acceptableStatusCodes = std::set<int64_t>{200, 206};
    operation->setResponseSerializer(serializer);
    auto queue = std::make_shared<OperationQueue>();
    queue->addOperation(operation);
    // Without this wait the archive could be made before any response arrived, and there would be
    // none to find in the restored operation.
    ASSERT_TRUE(runUntil([&] { return operation->response() != nullptr; }));

    Error error;
    auto archive = KeyedArchiver::archivedDataWithRootObject(operation, true, &error);
    ASSERT_TRUE(archive) << error.description();
    // Archiving changes the original: it is left paused and goes on only if somebody resumes it.
    EXPECT_TRUE(operation->isPaused());
    auto copy = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestOperation>(*archive, &error);
    ASSERT_TRUE(copy) << error.description();
    EXPECT_EQ(copy->state(), RLOperationReadyState);
    EXPECT_EQ(copy->request().URL->absoluteString(), server.url("/slow"));
    // The restored operation is ready, not paused, and its request already carries the offset, so
    // queueing it would ask for the rest of the body.
    EXPECT_TRUE(copy->request().valueForHTTPHeaderField("Range"));
    ASSERT_TRUE(copy->HTTPResponse());
    EXPECT_EQ(copy->HTTPResponse()->statusCode(), 200);
    EXPECT_EQ(copy->responseSerializer()->acceptableStatusCodes, serializer->acceptableStatusCodes);
    // The original is still paused and would stay in its queue; cancelling it lets the queue empty
    // before the test ends.
    operation->cancel();
    EXPECT_TRUE(runUntil([&] { return queue->operationCount() == 0; }));
}

TEST_F(RLHTTPRequestOperationTest, CopiesCarryTheClosuresAndQueuesButNotTheState) {
    auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/hello")));
    std::atomic<int> progressCalls{0};
    operation->setDownloadProgressBlock([&](uint64_t, int64_t, int64_t) { ++progressCalls; });
    auto queue = DispatchQueue::create("copy-test", DispatchQueueAttributes::Serial);
    // A private queue moves the closures off the main thread, which makes `onMain` the sign that
    // the copy uses the queue too.
    operation->setCompletionQueue(queue);
    OperationOutcome first;
    run(operation, first);

    auto copy = std::dynamic_pointer_cast<RLHTTPRequestOperation>(operation->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->state(), RLOperationReadyState);
    EXPECT_FALSE(copy->response());
    EXPECT_EQ(copy->completionQueue(), queue);
    EXPECT_NE(copy->responseSerializer(), operation->responseSerializer());
    // Original and copy share the one progress closure and its counter, so the count is noted
    // first and only a further rise is put down to the copy.
    const int before = progressCalls;
    OperationOutcome second;
    run(copy, second);
    EXPECT_EQ(second.successes, 1);
    EXPECT_FALSE(second.onMain) << "the completion queue was carried over";
    EXPECT_TRUE(runUntil([&] { return progressCalls > before; }));

    // A finished operation archives as finished, with its response and body.
    Error error;
    auto archive = KeyedArchiver::archivedDataWithRootObject(operation, true, &error);
    ASSERT_TRUE(archive) << error.description();
    auto restored = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestOperation>(*archive, &error);
    ASSERT_TRUE(restored) << error.description();
    EXPECT_EQ(restored->state(), RLOperationFinishedState);
    EXPECT_EQ(restored->responseData(), bytesOf("hello 世界"));
    EXPECT_EQ(restored->responseString(), "hello 世界");
    EXPECT_EQ(restored->totalBytesRead(), int64_t(bytesOf("hello 世界").size()));
}

// TLS: the operation answers the server-trust challenge through its policy.
TEST(RLHTTPRequestOperationTLSTest, TheSecurityPolicyDecidesAboutTheServer) {
    const auto& certificates = testsupport::TestCertificates::shared();
    // The anchors are set for the whole process and make the test authority count as trusted;
    // without them even the default policy would turn the server down.
    ServerTrust::setAdditionalSystemAnchors({Certificate::createWithData(certificates.ca.certificateDER)});
    auto server = TestServer::https(certificates);
    server.route("GET", "/secret", TestServer::Response{.body = "over TLS"});
    server.start();
    struct Case {
        const char* name;
        std::shared_ptr<RLSecurityPolicy> policy;
        bool accepted;
    };
    // Pinning is set on copies, so the default policy of the first row is left as it is.
    auto pinnedElsewhere = RLSecurityPolicy::defaultPolicy()->copy();
    pinnedElsewhere->SSLPinningMode = RLSSLPinningMode::Certificate;
    // The server's chain is still valid under the anchors set above, so a refusal in this case can
    // come only from the pinned certificate that does not match.
    pinnedElsewhere->setPinnedCertificates(std::vector<Data>{certificates.unrelated.certificateDER});
    auto pinned = RLSecurityPolicy::defaultPolicy()->copy();
    pinned->SSLPinningMode = RLSSLPinningMode::Certificate;
    pinned->setPinnedCertificates(std::vector<Data>{certificates.ca.certificateDER, certificates.server.certificateDER});
    const Case cases[] = {
        {"default policy, trusted authority", RLSecurityPolicy::defaultPolicy(), true},
        {"pinned to the server's chain", pinned, true},
        {"pinned to another certificate", pinnedElsewhere, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<RLHTTPRequestOperation>(get(server.url("/secret")));
        operation->setSecurityPolicy(c.policy);
        OperationOutcome outcome;
        operation->setCompletionBlockWithSuccess(outcome.success(), outcome.failure());
        std::make_shared<OperationQueue>()->addOperation(operation);
        // The wait has to be inside the loop because each round's outcome is a local that the
        // closures point into.
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        EXPECT_EQ(outcome.successes, c.accepted ? 1 : 0);
        if (c.accepted) EXPECT_EQ(operation->responseString(), "over TLS");
        if (!c.accepted) EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
    }
    // The anchors are taken back so that tests running later in the same process do not trust the
    // test authority by accident.
    ServerTrust::setAdditionalSystemAnchors({});
}

}  // namespace

// URL sessions and their tasks against the loopback test server.
#include "platform/net/URLSession.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/net/Stream.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/net/URLLoadingTestSupport.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using testsupport::TestServer;
using namespace std::chrono_literals;

namespace {

using testsupport::runUntil;

URLRequest requestFor(const std::string& url) { return URLRequest(URL::create(url)); }
using nettest::statusOf;
using nettest::text;

// Records what the session tells its delegate.
class SessionRecorder : public URLSessionDelegate {
public:
    // Guards events. The other plain fields are written by delegate calls, which must not overlap,
    // and are read by a test after it has seen one of the atomic flags turn true.
    std::mutex mutex;
    // One entry per call, in order, except that neighbouring data calls share a single entry.
    std::vector<std::string> events;
    Data body;
    std::optional<Error> error;
    std::atomic<bool> completed{false}, invalid{false};
    // Goes from true to false and not back. It means something just when queue is set; without a
    // queue, note() has nothing to compare with.
    std::atomic<bool> onDelegateQueue{true};
    // To be set before a task starts, as note() reads it without the lock.
    std::shared_ptr<OperationQueue> queue;
    // Running totals as the last call gave them, not sums made here.
    int64_t totalSent = 0, totalWritten = 0;
    // The file's contents, read during the call that announces it, as the file doesn't outlast the
    // delegate's last call.
    std::string downloaded;
    std::string location;
    // Kept so that a test can compare the tasks in the delegate calls with the ones it made
    // itself.
    std::shared_ptr<URLSessionDataTask> becameFrom;
    std::shared_ptr<URLSessionDownloadTask> becameTask;
    std::shared_ptr<URLSessionTask> completedTask;

    // Answers to the questions; unset means the default.
    std::optional<URLSessionResponseDisposition> disposition;
    // Read while a redirect is being answered, so it has to be set before the task is resumed.
    bool refuseRedirects = false;
    // Called anew for each question, so that a repeated one gets an unread stream.
    std::function<std::shared_ptr<InputStream>()> bodyStream;

    // Checks the queue first, then records. Calls that go through here are the ones whose queue is
    // checked; data and progress calls are not.
    void note(const std::string& e) {
        if (queue && OperationQueue::currentQueue() != queue) onDelegateQueue = false;
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    // Returns a copy, so a test can compare it while calls still arrive.
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return events;
    }

    // An unset disposition means the delegate doesn't take the question at all, which is why
    // didReceiveResponse can dereference it. Tests that leave it unset see no response entry in
    // their events.
    bool respondsToDidReceiveResponse() const override { return disposition.has_value(); }
    void didReceiveResponse(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
                            const std::shared_ptr<const URLResponse>& response,
                            std::function<void(URLSessionResponseDisposition)> completion) override {
        note("response " + std::to_string(statusOf(response)));
        // Answered later, from elsewhere: data must wait for it.
        auto d = *disposition;
        // The answer comes after this call has returned, so the block holds its own copies of the
        // completion and the decision.
        DispatchQueue::global()->asyncAfter(0.05, [completion, d] { completion(d); });
    }
    void didReceiveData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
                        const Data& data) override {
        {
            // How many pieces a body comes in depends on the transfer, so a run of them is
            // recorded once and the expected lists stay fixed: three pieces after the response
            // give "response 200", "data".
            std::lock_guard lock(mutex);
            if (events.empty() || events.back() != "data") events.push_back("data");
        }
        // Appended outside the lock. This relies on the session making its delegate calls one at a
        // time, also on a queue that could run several.
        body.insert(body.end(), data.begin(), data.end());
    }
    bool respondsToWillPerformHTTPRedirection() const override { return true; }
    void willPerformHTTPRedirection(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                                    const std::shared_ptr<const HTTPURLResponse>& response, const URLRequest& request,
                                    std::function<void(std::optional<URLRequest>)> completion) override {
        note("redirect " + std::to_string(response->statusCode()));
        // No request refuses the redirect; handing back the proposed one follows it.
        completion(refuseRedirects ? std::nullopt : std::optional<URLRequest>(request));
    }
    // As with the disposition, setting the answer is what makes the delegate respond, so
    // bodyStream isn't called while empty.
    bool respondsToNeedNewBodyStream() const override { return bool(bodyStream); }
    void needNewBodyStream(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                           std::function<void(std::shared_ptr<InputStream>)> completion) override {
        note("needNewBodyStream");
        completion(bodyStream());
    }
    void didSendBodyData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&, int64_t,
                         int64_t total, int64_t) override {
        // The session passes the total so far, so the last value replaces the earlier one.
        totalSent = total;
    }
    void didWriteData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&, int64_t,
                      int64_t total, int64_t) override {
        totalWritten = total;
    }
    void didFinishDownloadingToURL(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
                                   const std::shared_ptr<const URL>& url) override {
        note("downloaded");
        // Path and contents are taken before returning. The path is kept so that a test can later
        // see the file disappear.
        location = *url->path();
        if (auto data = readFile(location)) downloaded = text(*data);
    }
    void didBecomeDownloadTask(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>& dataTask,
                               const std::shared_ptr<URLSessionDownloadTask>& downloadTask) override {
        note("became download");
        becameFrom = dataTask;
        becameTask = downloadTask;
    }
    void didResumeAtOffset(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
                           int64_t offset, int64_t expected) override {
        // Both numbers go into the entry; an expected size of -1 stands for one the server didn't
        // tell.
        note("resumed at " + std::to_string(offset) + " of " + std::to_string(expected));
    }
    void didCompleteWithError(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>& task,
                              const std::optional<Error>& e) override {
        // A delegate must already see the finished state in its last call for the task.
        EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
        note("complete");
        completedTask = task;
        error = e;
        // Set last: a test waiting for it reads error, completedTask and body right after, without
        // a lock.
        completed = true;
    }
    void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&, const std::optional<Error>&) override {
        note("invalid");
        // TearDown waits for this before the fixture goes away.
        invalid = true;
    }
};

// Starts a server with three common routes for each test and ends the sessions the test
// registered. Tests add routes of their own while the server runs. A test that builds a session
// itself must put it in sessions or invalidate it, or TearDown won't know of it.
class URLSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/hello", TestServer::Response{.headers = {{"Content-Type", "text/plain"}}, .body = "hello"});
        server.route("POST", "/echo", [](const TestServer::Request& r) { return TestServer::Response{.body = r.body}; });
        // 1 MiB, sent in chunks, so that a body arrives in several pieces and without a stated
        // length.
        server.route("GET", "/big", TestServer::Response{.body = std::string(1 << 20, 'x'),
                                                         .framing = TestServer::Framing::chunked});
        server.start();
    }

    // A session whose delegate records, on a queue of the test's own.
    std::shared_ptr<URLSession> session(const std::shared_ptr<SessionRecorder>& recorder) {
        recorder->queue = std::make_shared<OperationQueue>("delegate");
        // One operation at a time makes the queue serial, so the recorder's calls come in order by
        // the queue alone. The test with the wide queue does without this.
        recorder->queue->setMaxConcurrentOperationCount(1);
        // Ephemeral, so that a cache or cookies filled by one session don't change what another
        // one loads.
        auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
        auto s = URLSession::sessionWithConfiguration(config, recorder, recorder->queue);
        // Keeps the session alive after a test drops the result, as many do by calling a task
        // method on it directly.
        sessions.push_back(s);
        return s;
    }
    void TearDown() override {
        // All are cancelled first and waited for afterwards, so the waits overlap instead of
        // adding up.
        for (auto& s : sessions) s->invalidateAndCancel();
        for (auto& s : sessions) {
            // The delegate is null once a session has finished invalidating, as it then lets go of
            // it; there is nothing left to wait for. A delegate still there needs the wait, so
            // that its calls don't run on into the next test.
            auto d = std::dynamic_pointer_cast<SessionRecorder>(s->delegate());
            if (d) runUntil([&] { return d->invalid.load(); });
        }
    }

    // Declared before the sessions, so it is destroyed after them.
    TestServer server;
    std::vector<std::shared_ptr<URLSession>> sessions;
};

TEST_F(URLSessionTest, DataTaskWithCompletionHandler) {
    // The shared session has no recorder here; the handler is the one way the result comes back.
    auto s = URLSession::sharedSession();
    std::atomic<bool> done{false};
    std::optional<Data> result;
    std::shared_ptr<const URLResponse> response;
    auto task = s->dataTaskWithURL(URL::create(server.url("/hello")),
                                   [&](std::optional<Data> data, std::shared_ptr<const URLResponse> r, std::optional<Error>) {
                                       result = data;
                                       response = r;
                                       // Set after the result and the response, which the test
                                       // thread reads once it sees this.
                                       done = true;
                                   });
    // A second task on the same URL has to be a task of its own, with another identifier. It is
    // left suspended and serves the cancelling check below.
    auto other = s->dataTaskWithURL(URL::create(server.url("/hello")));
    EXPECT_NE(task->taskIdentifier(), other->taskIdentifier());
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    // Making tasks sends nothing; a request goes out after resume().
    EXPECT_EQ(server.requestCount(), 0u);
    task->resume();
    EXPECT_EQ(task->state(), URLSessionTaskState::Running);
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    ASSERT_TRUE(result);
    EXPECT_EQ(text(*result), "hello");
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(task->countOfBytesReceived(), 5);
    // The very object the handler was given, compared by pointer.
    EXPECT_EQ(task->response(), response);
    EXPECT_FALSE(task->error());
    // Cancelling must also complete a task that was never resumed, with Cancelled as its error.
    other->cancel();
    // The completion goes to the delegate queue at once, so the task may be done already.
    EXPECT_THAT(other->state(), testing::AnyOf(URLSessionTaskState::Canceling, URLSessionTaskState::Completed));
    ASSERT_TRUE(runUntil([&] { return other->state() == URLSessionTaskState::Completed; }));
    EXPECT_EQ(other->error()->code, URLError::Cancelled);
}

// A session's additional header field that would break the request (a line
// break in it) fails each task before anything is sent.
TEST_F(URLSessionTest, AdditionalHeaderFieldsThatWouldBreakTheRequestAreNeverSent) {
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    // Written out as it stands, the value would end the X-Note line and begin a second field,
    // X-Injected.
    config.HTTPAdditionalHeaders["X-Note"] = "a\r\nX-Injected: 1";
    auto s = URLSession::sessionWithConfiguration(config);
    std::atomic<bool> done{false};
    std::optional<Error> error;
    auto task = s->dataTaskWithURL(
        URL::create(server.url("/hello")),
        [&](std::optional<Data>, std::shared_ptr<const URLResponse>, std::optional<Error> e) {
            error = e;
            done = true;
        });
    task->resume();
    // The failure still arrives through the completion handler, so a caller waits for it as for
    // any other result.
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kURLErrorDomain, URLError::BadURL)) << error->description();
    EXPECT_EQ(server.requestCount(), 0u);
    // Built without the fixture's session(), so TearDown doesn't know it and the test ends it
    // here.
    s->finishTasksAndInvalidate();
}

TEST_F(URLSessionTest, DelegateDecidesAboutTheResponseBeforeDataArrives) {
    // Both rounds load the same 1 MiB body and differ in the answer alone, which the recorder
    // gives 0.05 seconds after the question. A session that didn't wait for it would show data in
    // the second round.
    for (auto disposition : {URLSessionResponseDisposition::Allow, URLSessionResponseDisposition::Cancel}) {
        auto recorder = std::make_shared<SessionRecorder>();
        recorder->disposition = disposition;
        auto task = session(recorder)->dataTaskWithRequest(requestFor(server.url("/big")));
        task->resume();
        ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
        EXPECT_TRUE(recorder->onDelegateQueue);
        if (disposition == URLSessionResponseDisposition::Allow) {
            EXPECT_EQ(recorder->list(), (std::vector<std::string>{"response 200", "data", "complete"}));
            EXPECT_EQ(recorder->body.size(), size_t(1 << 20));
            EXPECT_FALSE(recorder->error);
        } else {
            // A refused response still ends in a completion call, without a data entry before it.
            EXPECT_EQ(recorder->list(), (std::vector<std::string>{"response 200", "complete"}));
            ASSERT_TRUE(recorder->error);
            EXPECT_EQ(recorder->error->code, URLError::Cancelled);
            // The body waited for the decision: none of it was received.
            EXPECT_EQ(task->countOfBytesReceived(), 0);
        }
    }
}

TEST_F(URLSessionTest, OnAWideDelegateQueueCallsComeOneAtATimeInOrder) {
    std::string counted;
    // Running numbers, 0,1,2, and so on, until there are at least 2 MiB. Pieces that were swapped,
    // lost or doubled would change this text, where a body of equal letters would hide a swap.
    for (int i = 0; counted.size() < (2u << 20); ++i) counted += std::to_string(i) + ",";
    server.route("GET", "/counted", TestServer::Response{.body = counted, .framing = TestServer::Framing::chunked});
    auto recorder = std::make_shared<SessionRecorder>();
    recorder->disposition = URLSessionResponseDisposition::Allow;
    recorder->queue = std::make_shared<OperationQueue>("wide");  // runs many operations at once
    // Not made with session(), which would put a serial queue in place of this one.
    auto s = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(), recorder,
                                                  recorder->queue);
    sessions.push_back(s);
    s->dataTaskWithRequest(requestFor(server.url("/counted")))->resume();
    ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
    EXPECT_TRUE(recorder->onDelegateQueue);
    // Overlapping calls would show here as a wrong order, or below as a damaged body, since the
    // recorder appends without a lock.
    EXPECT_EQ(recorder->list(), (std::vector<std::string>{"response 200", "data", "complete"}));
    // Compared inside EXPECT_TRUE, so a failure prints the size and not two texts of 2 MiB.
    EXPECT_TRUE(text(recorder->body) == counted) << recorder->body.size();
}

TEST_F(URLSessionTest, UploadTasksSendDataFilesAndStreams) {
    testsupport::TempDir dir;
    auto path = (dir.path() / "up.bin").string();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the upload task is made from it.
    std::ofstream(path, std::ios::binary) << std::string(300000, 'f');
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = session(recorder);
    auto post = requestFor(server.url("/echo"));
    post.HTTPMethod = "POST";
    post.setValue("application/octet-stream", "Content-Type");

    std::atomic<int> done{0};
    // Sized beforehand: each handler writes its own element and the vector doesn't move.
    std::vector<std::string> bodies(2);
    auto collect = [&](int i) {
        // The index is copied, as the parameter is gone by the time the handler runs. The rest is
        // referenced and lives until the wait below has ended.
        return [&, i](std::optional<Data> data, std::shared_ptr<const URLResponse>, std::optional<Error> error) {
            // The message is evaluated just when the check fails, so a missing error isn't
            // dereferenced.
            EXPECT_FALSE(error) << error->description();
            bodies[i] = data ? text(*data) : "";
            ++done;
        };
    };
    auto fromData = s->uploadTaskWithRequest(post, dataFromString("data body"), collect(0));
    auto fromFile = s->uploadTaskWithRequest(post, URL::fileURL(path), collect(1));
    // Known before the task starts, from the file's size.
    EXPECT_EQ(fromFile->countOfBytesExpectedToSend(), 300000);
    fromData->resume();
    fromFile->resume();
    ASSERT_TRUE(runUntil([&] { return done == 2; }));
    EXPECT_EQ(bodies[0], "data body");
    EXPECT_TRUE(bodies[1] == std::string(300000, 'f')) << bodies[1].size();
    EXPECT_EQ(fromFile->countOfBytesSent(), 300000);

    // A streamed upload asks the delegate for its body.
    recorder->bodyStream = [] { return InputStream::createWithData(dataFromString(std::string(200000, 's'))); };
    // No handler this time, so the outcome goes to the delegate.
    auto streamed = s->uploadTaskWithStreamedRequest(post);
    streamed->resume();
    ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
    EXPECT_FALSE(recorder->error);
    // The two uploads with handlers ran in the same session and left no entries, so the question
    // for the stream comes first.
    EXPECT_EQ(recorder->list().front(), "needNewBodyStream");
    EXPECT_TRUE(text(recorder->body) == std::string(200000, 's')) << recorder->body.size();
    // The last progress call must have reached the full body.
    EXPECT_EQ(recorder->totalSent, 200000);
}

TEST_F(URLSessionTest, DownloadTasksHandOverATemporaryFile) {
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = session(recorder);
    auto task = s->downloadTaskWithRequest(requestFor(server.url("/big")));
    task->resume();
    ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
    // The body goes to the file, so there is no data entry; the file is announced before the
    // completion.
    EXPECT_EQ(recorder->list(), (std::vector<std::string>{"downloaded", "complete"}));
    EXPECT_TRUE(recorder->downloaded == std::string(1 << 20, 'x')) << recorder->downloaded.size();
    // 1048576 bytes, the total given by the last progress call.
    EXPECT_EQ(recorder->totalWritten, 1 << 20);
    // Removed once the delegate's last call has returned.
    EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(recorder->location); }));

    // With a completion handler the file is there while the handler runs.
    std::atomic<bool> done{false};
    std::string contents, where;
    s->downloadTaskWithURL(URL::create(server.url("/hello")),
                           [&](std::shared_ptr<const URL> location, std::shared_ptr<const URLResponse>, std::optional<Error>) {
                               where = *location->path();
                               // Read inside the handler, as the file may be gone as soon as it
                               // returns. An unreadable file gives an empty text and fails the
                               // comparison below.
                               contents = text(readFile(where).value_or(Data()));
                               done = true;
                           })
        ->resume();
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    EXPECT_EQ(contents, "hello");
    ASSERT_TRUE(runUntil([&] { return !std::filesystem::exists(where); }));
}

// Every byte reaches the file, or the data delegate, once and in order,
// whether it comes in pieces the transfer hands over as they are (a body sent
// whole arrives in pieces as large as the receive buffer) or in small pieces
// it gathers first, or decoded.
TEST_F(URLSessionTest, BodiesArriveWholeAndInOrderWhateverTheirPieces) {
    // 3145728 bytes from a simple generator with a fixed start value: the same in each run, yet
    // irregular enough that a shifted or repeated piece doesn't match by chance.
    std::string pattern(3 << 20, '\0');
    uint32_t state = 12345;
    for (auto& c : pattern) {
        // The unsigned arithmetic wraps at 32 bits, which the generator relies on.
        state = state * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after few steps;
        // the lowest one merely alternates.
        c = char(state >> 24);
    }
    struct Case {
        const char* name;
        TestServer::Framing framing;
        size_t size;
        // 0 leaves the server's own chunk size in place.
        size_t chunkSize;
        bool gzip;
    };
    // The sizes lie on both sides of the receive buffer: chunks of 10000 bytes are far smaller,
    // chunks of 300 << 10, or 307200 bytes, are larger. The second row has 262144 + 1000 = 263144
    // bytes, which leaves a short rest after a full buffer.
    const Case cases[] = {
        {"whole, 3 MiB", TestServer::Framing::contentLength, pattern.size(), 0, false},
        {"whole, a little over the receive buffer", TestServer::Framing::contentLength, (256 << 10) + 1000, 0, false},
        {"small pieces", TestServer::Framing::chunked, pattern.size(), 10000, false},
        {"pieces larger than the receive buffer", TestServer::Framing::chunked, pattern.size(), 300 << 10, false},
        {"until the connection closes", TestServer::Framing::untilClose, pattern.size(), 64 << 10, false},
        {"gzip", TestServer::Framing::contentLength, pattern.size(), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the row's index, so the paths run from
        // /pattern/0 to /pattern/5. This needs c to be a reference into the array, not a copy.
        const std::string path = std::string("/pattern/") + std::to_string(&c - cases);
        const std::string expected = pattern.substr(0, c.size);
        TestServer::Response response{.body = expected, .framing = c.framing, .gzip = c.gzip};
        if (c.chunkSize) response.chunkSize = c.chunkSize;
        server.route("GET", path, response);

        // One after the other: the server's library ends a chunked answer
        // through a buffer all its connections share.
        auto downloads = std::make_shared<SessionRecorder>();
        // The session is kept by the fixture and the recorder by this scope, so the task can be
        // started without a name.
        session(downloads)->downloadTaskWithRequest(requestFor(server.url(path)))->resume();
        ASSERT_TRUE(runUntil([&] { return downloads->completed.load(); }));
        EXPECT_FALSE(downloads->error);
        EXPECT_TRUE(downloads->downloaded == expected) << downloads->downloaded.size();
        // Counts bytes as written to the file. In the gzip row that is the decoded 3145728, not
        // the smaller number sent.
        EXPECT_EQ(downloads->totalWritten, int64_t(expected.size()));

        auto data = std::make_shared<SessionRecorder>();
        // The same path again, now as a data task, so both ways of handing over a body are held to
        // the same bytes.
        session(data)->dataTaskWithRequest(requestFor(server.url(path)))->resume();
        ASSERT_TRUE(runUntil([&] { return data->completed.load(); }));
        EXPECT_FALSE(data->error);
        EXPECT_TRUE(text(data->body) == expected) << data->body.size();
    }
}

TEST_F(URLSessionTest, RedirectsCanBeRefusedAndTasksCancelled) {
    server.redirect("/old", "/hello", 301);
    auto recorder = std::make_shared<SessionRecorder>();
    recorder->refuseRedirects = true;
    auto s = session(recorder);
    s->dataTaskWithRequest(requestFor(server.url("/old")))->resume();
    ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
    // The refused redirect is where the task ends: no data entry for the 301, and no request for
    // its target.
    EXPECT_EQ(recorder->list(), (std::vector<std::string>{"redirect 301", "complete"}));
    EXPECT_EQ(server.requestCount("/hello"), 0u);

    // The delay is long enough that the answer can't come before the cancel.
    server.route("GET", "/slow", TestServer::Response{.body = "late", .delay = 30});
    // The recorder is used a second time. Left true, the flag would end the next wait before the
    // slow task has completed.
    recorder->completed = false;
    auto slow = s->dataTaskWithRequest(requestFor(server.url("/slow")));
    slow->resume();
    // /old was the first request and /slow is the second. Waiting for it makes the cancel hit a
    // transfer under way, not a task still to be sent.
    ASSERT_TRUE(server.waitForRequests(2, 20s));
    slow->cancel();
    ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
    EXPECT_EQ(recorder->error->code, URLError::Cancelled);
    EXPECT_EQ(slow->state(), URLSessionTaskState::Completed);
}

TEST_F(URLSessionTest, InvalidationComesAfterTheLastTask) {
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = session(recorder);
    auto task = s->dataTaskWithRequest(requestFor(server.url("/hello")));
    task->resume();
    // Called while the task may still be running; it lets that one finish, unlike
    // invalidateAndCancel.
    s->finishTasksAndInvalidate();
    // From here on the session makes no new tasks and returns null, so callers have to check what
    // they get.
    EXPECT_FALSE(s->dataTaskWithRequest(requestFor(server.url("/hello"))));
    ASSERT_TRUE(runUntil([&] { return recorder->invalid.load(); }));
    EXPECT_EQ(recorder->list().back(), "invalid");
    // The running task got its whole body although the session was already closing.
    EXPECT_EQ(text(recorder->body), "hello");
    // The session gives up its delegate at the end, which breaks a reference cycle when the
    // delegate holds the session. TearDown allows for this null.
    EXPECT_FALSE(s->delegate());
}

TEST_F(URLSessionTest, ResumeAndSuspendPassThroughTheInstalledHooks) {
    std::mutex mutex;
    std::vector<std::string> seen;
    // Makes a hook that notes the state before and after the real call. The label is copied, as
    // the parameter doesn't outlive this call.
    auto record = [&](const char* what) {
        return [&, what](URLSessionTask& task, const std::function<void()>& original) {
            auto before = task.state();
            // The hook stands in for the method: without this call the task wouldn't start.
            original();
            std::lock_guard lock(mutex);
            seen.push_back(std::string(what) + " " + std::to_string(int64_t(before)) + "->" +
                           std::to_string(int64_t(task.state())));
        };
    };
    // Hooks are static and so apply to tasks in all sessions. The setters return the earlier hook,
    // which is kept to be put back.
    auto previousResume = URLSessionTask::setResumeHook(record("resume"));
    auto previousSuspend = URLSessionTask::setSuspendHook(record("suspend"));
    std::atomic<bool> done{false};
    auto task = URLSession::sharedSession()->dataTaskWithURL(
        URL::create(server.url("/hello")), [&](auto, auto, auto) { done = true; });
    task->resume();
    task->resume();
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    // Comes after completion on purpose: the hook still runs, but the state stays as it was.
    task->suspend();
    // Put back before the test ends, as the hooks refer to its local mutex and list.
    URLSessionTask::setResumeHook(previousResume);
    URLSessionTask::setSuspendHook(previousSuspend);
    // The numbers are the states: 1 is Suspended, 0 Running, 3 Completed. So "resume 1->0" is the
    // first start, and "resume 0->0" a repeated one that changes nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"resume 1->0", "resume 0->0", "suspend 3->3"}));
}

TEST_F(URLSessionTest, ManyTasksAtOnceAllComplete) {
    // Sends back the number from the query, so each answer can be told from the others.
    server.route("GET", "/n", [](const TestServer::Request& r) { return TestServer::Response{.body = r.queryValue("i")}; });
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = session(recorder);
    std::atomic<int> ok{0}, done{0};
    for (int i = 0; i < 100; ++i) {
        s->dataTaskWithURL(URL::create(server.url("/n?i=" + std::to_string(i))),
                           [&, i](std::optional<Data> data, auto, std::optional<Error> error) {
                               // Comparing with this task's own number catches answers handed to
                               // the wrong task; counting completions alone wouldn't.
                               if (!error && data && text(*data) == std::to_string(i)) ++ok;
                               // Raised after ok, so once done reaches 100 the count of good
                               // answers is final.
                               ++done;
                           })
            ->resume();
    }
    ASSERT_TRUE(runUntil([&] { return done == 100; }));
    EXPECT_EQ(ok, 100);
}

// A kept connection stays watched between requests; one the server drops
// while idle is replaced (its descriptor number often comes back for the new
// socket), and nothing waits for events that never come.
TEST_F(URLSessionTest, KeptConnectionsTheServerDropsAreReplaced) {
    auto s = URLSession::sharedSession();
    // Starts a task and waits for it, so the locals its handler refers to are still there when it
    // runs. A missing result gives "(failed)", which differs from an empty body.
    auto fetch = [&] {
        std::atomic<bool> done{false};
        std::optional<Data> result;
        s->dataTaskWithURL(URL::create(server.url("/hello")), [&](std::optional<Data> data, auto, auto) {
             result = data;
             done = true;
         })->resume();
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        return result ? text(*result) : std::string("(failed)");
    };
    // The first fetch of rounds two to four, and the one after the loop, begins with a kept
    // connection that the server has just closed.
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(fetch(), "hello");
        EXPECT_EQ(fetch(), "hello");  // on the kept connection
        server.closeConnections();
    }
    EXPECT_EQ(fetch(), "hello");
}

// The network thread may hold a report of a kept socket (the server dropped
// it) while a task started on this thread closes it: the report's round
// leaves the number alone, as it may be another thread's descriptor by then.
// Here a thread opens and closes folders all along, taking such numbers; the
// thread sanitizer sees a round that touches one.
TEST_F(URLSessionTest, ADescriptorClosedByAnotherRoundIsLeftToItsNextOwner) {
    std::atomic<bool> stop{false};
    // A newly opened descriptor takes the lowest free number, so this loop soon picks up one that
    // the session has just closed.
    std::thread opener([&] {
        while (!stop.load()) {
            if (DIR* folder = opendir("/")) closedir(folder);
        }
    });
    auto s = URLSession::sharedSession();
    int fetched = 0;
    // Thirty rounds, as the overlap depends on timing: dropping the connection right after an
    // answer lets its report meet the start of the next task.
    for (int round = 0; round < 30; ++round) {
        std::atomic<bool> done{false};
        std::optional<Data> result;
        s->dataTaskWithURL(URL::create(server.url("/hello")), [&](std::optional<Data> data, auto, auto) {
             result = data;
             done = true;
         })->resume();
        // EXPECT and not ASSERT: leaving the test here would destroy the running thread object,
        // which ends the program.
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        if (result && text(*result) == "hello") ++fetched;
        server.closeConnections();
    }
    // Stopped and joined before the check, while the flag the thread reads still exists.
    stop = true;
    opener.join();
    EXPECT_EQ(fetched, 30);
}

TEST_F(URLSessionTest, DataTasksBecomeDownloadTasksWhenTheDelegateAsks) {
    server.route("GET", "/empty", TestServer::Response{.body = ""});
    // The empty body is the edge case: no data arrives that could cause the file to be made, yet
    // the download has to hand one over.
    for (const auto& [path, expected] : {std::pair<std::string, std::string>{"/big", std::string(1 << 20, 'x')},
                                         std::pair<std::string, std::string>{"/empty", ""}}) {
        SCOPED_TRACE(path);
        auto recorder = std::make_shared<SessionRecorder>();
        recorder->disposition = URLSessionResponseDisposition::BecomeDownload;
        auto dataTask = session(recorder)->dataTaskWithRequest(requestFor(server.url(path)));
        dataTask->resume();
        ASSERT_TRUE(runUntil([&] { return recorder->completed.load(); }));
        EXPECT_TRUE(recorder->onDelegateQueue);
        // No data entry: the bytes go to the file from the start. There is one completion for the
        // two tasks, and it belongs to the download task, as the checks below show.
        EXPECT_EQ(recorder->list(),
                  (std::vector<std::string>{"response 200", "became download", "downloaded", "complete"}));
        EXPECT_FALSE(recorder->error);
        EXPECT_TRUE(recorder->downloaded == expected) << recorder->downloaded.size();
        EXPECT_EQ(recorder->totalWritten, int64_t(expected.size()));
        // Removed once the delegate's last call returned.
        EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(recorder->location); }));

        // The download task took over: a task of its own, with the data task's request and response.
        ASSERT_TRUE(recorder->becameTask);
        EXPECT_EQ(recorder->becameFrom, dataTask);
        EXPECT_EQ(recorder->completedTask, recorder->becameTask);
        EXPECT_NE(recorder->becameTask->taskIdentifier(), dataTask->taskIdentifier());
        EXPECT_EQ(recorder->becameTask->originalRequest().URL->absoluteString(), server.url(path));
        EXPECT_EQ(recorder->becameTask->response(), dataTask->response());
        // The new task counts the body as its own received bytes.
        EXPECT_EQ(recorder->becameTask->countOfBytesReceived(), int64_t(expected.size()));
        // The data task ends as completed without an error, though the delegate gets no completion
        // call for it.
        EXPECT_EQ(dataTask->state(), URLSessionTaskState::Completed);
        EXPECT_FALSE(dataTask->error());
    }
}

// A download cancelled for resume data keeps its partial file; the task made
// from the data asks for the rest and appends it, or starts afresh when the
// server sends the whole body again.
TEST_F(URLSessionTest, CancelledDownloadsContinueFromTheirResumeData) {
    std::string body;
    // At least 1500000 bytes of running numbers, so a rest joined at the wrong place doesn't
    // match.
    for (int i = 0; body.size() < 1500000; ++i) body += std::to_string(i) + ";";
    // Holds its own copy of the body, as the routes made from it stay with the server after this
    // test's locals are gone.
    const auto answer = [body](const TestServer::Request& r, bool honoursRanges) {
        // Chunks of 16384 bytes with pauses make about 92 pieces. The 100000 bytes waited for
        // below are there after the seventh, so the cancel comes well before the end.
        TestServer::Response response{.body = body, .framing = TestServer::Framing::chunked,
                                      .chunkSize = 16 * 1024, .chunkDelay = 0.02};
        if (honoursRanges) response.headers = {{"ETag", "\"v1\""}};
        const std::string range = r.header("Range");
        // A partial answer needs both a byte range and the matching validator; otherwise the whole
        // body goes out with the default status.
        if (honoursRanges && range.rfind("bytes=", 0) == 0 && r.header("If-Range") == "\"v1\"") {
            // Skips the six characters of "bytes=". For "bytes=114688-" the number is read from
            // "114688-" and stops at the dash, giving 114688.
            const size_t from = std::stoul(range.substr(6));
            response.status = 206;
            // The last position is inclusive, hence size - 1: a body of 1500000 bytes continued at
            // 114688 gives "bytes 114688-1499999/1500000".
            response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                             std::to_string(body.size() - 1) + "/" +
                                                             std::to_string(body.size())});
            response.body = body.substr(from);
            response.framing = TestServer::Framing::contentLength;
        }
        return response;
    };
    server.route("GET", "/ranged", [answer](const TestServer::Request& r) { return answer(r, true); });
    server.route("GET", "/whole", [answer](const TestServer::Request& r) { return answer(r, false); });

    for (const bool ranged : {true, false}) {
        const std::string path = ranged ? "/ranged" : "/whole";
        SCOPED_TRACE(path);
        auto first = std::make_shared<SessionRecorder>();
        auto task = session(first)->downloadTaskWithRequest(requestFor(server.url(path)));
        task->resume();
        // Waits until part of the body is there, as without it there would be nothing to continue
        // from.
        ASSERT_TRUE(runUntil([&] { return task->countOfBytesReceived() >= 100000; }));
        std::optional<Data> resumeData;
        task->cancelByProducingResumeData([&](std::optional<Data> data) {
            first->note("resume data");
            resumeData = std::move(data);
        });
        ASSERT_TRUE(runUntil([&] { return first->completed.load(); }));
        // The resume data comes before the completion, so a delegate that starts again in its last
        // call already has it. No file is announced for a cancelled download.
        EXPECT_EQ(first->list(), (std::vector<std::string>{"resume data", "complete"}));
        ASSERT_TRUE(first->error);
        EXPECT_EQ(first->error->code, URLError::Cancelled);
        ASSERT_TRUE(resumeData);

        // What the data says, read by another reader.
        testsupport::TempDir dir;
        const auto dataPath = (dir.path() / "resume.plist").string();
        ASSERT_TRUE(writeFileAtomically(dataPath, *resumeData));
        // Prints four fields separated by spaces, which the stream below splits again. A missing
        // validator is printed as None.
        auto read = testsupport::runPython(
            "import os\n"
            "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
            "print(d['URLSessionResumeURL'], d['URLSessionResumeLength'], os.path.getsize(d['URLSessionResumeFile']),"
            " d.get('URLSessionResumeValidator'))",
            {dataPath});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        std::istringstream fields(read.out);
        std::string url, validator;
        // The two start out different, so empty output can't pass as a matching length and size.
        int64_t length = 0, fileSize = -1;
        fields >> url >> length >> fileSize >> validator;
        EXPECT_EQ(url, server.url(path));
        // At least, not exactly: more chunks may arrive between the wait and the cancel.
        EXPECT_GE(length, 100000);
        EXPECT_LT(length, int64_t(body.size()));
        // The recorded length must be the partial file's real size, as the next request begins at
        // that position and its answer is appended there.
        EXPECT_EQ(fileSize, length);
        EXPECT_EQ(validator, ranged ? "\"v1\"" : "None");

        auto second = std::make_shared<SessionRecorder>();
        // A new session with a new recorder: the data alone has to be enough to go on from.
        auto resumed = session(second)->downloadTaskWithResumeData(*resumeData);
        ASSERT_TRUE(resumed);
        resumed->resume();
        ASSERT_TRUE(runUntil([&] { return second->completed.load(); }));
        EXPECT_FALSE(second->error);
        // With /whole the server sends everything again, so the offset goes back to 0, and as that
        // answer is chunked the expected size is -1.
        const std::string resumedAt = ranged ? "resumed at " + std::to_string(length) + " of " + std::to_string(body.size())
                                             : "resumed at 0 of -1";
        EXPECT_EQ(second->list(), (std::vector<std::string>{resumedAt, "downloaded", "complete"}));
        EXPECT_TRUE(second->downloaded == body) << second->downloaded.size();
        // The total includes the bytes from before the cancel; counting the second transfer alone
        // would give body.size() - length for /ranged.
        EXPECT_EQ(second->totalWritten, int64_t(body.size()));
        auto last = server.lastRequest();
        ASSERT_TRUE(last);
        // The range is asked for in both rounds. If-Range goes along when the first answer had an
        // ETag, so that a changed body would be sent whole instead of being joined to the old
        // part.
        EXPECT_EQ(last->header("Range"), "bytes=" + std::to_string(length) + "-");
        EXPECT_EQ(last->header("If-Range"), ranged ? "\"v1\"" : "");
        EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(second->location); }));
    }

    // Nothing to continue: a task cancelled before it ever started, or data that isn't resume data.
    auto recorder = std::make_shared<SessionRecorder>();
    auto s = session(recorder);
    auto unstarted = s->downloadTaskWithRequest(requestFor(server.url("/ranged")));
    std::atomic<bool> answered{false};
    // Starts as true, so the check below passes just when the handler was called without data.
    bool gotData = true;
    unstarted->cancelByProducingResumeData([&](std::optional<Data> data) {
        gotData = data.has_value();
        answered = true;
    });
    // The handler and the completion call are separate, and both must come even for a task that
    // was never started.
    ASSERT_TRUE(runUntil([&] { return answered.load() && recorder->completed.load(); }));
    EXPECT_FALSE(gotData);
    // Data that can't be read as resume data gives no task, so callers must check for null.
    EXPECT_FALSE(s->downloadTaskWithResumeData(dataFromString("not resume data")));
}

TEST_F(URLSessionTest, BackgroundSessionsBehaveAsDefaultOnesAndCanRefuseUploadTasks) {
    auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("com.tovaran.seller.uploads");
    EXPECT_EQ(config.identifier, "com.tovaran.seller.uploads");
    // Compared by pointer: a background session uses the shared cache and cookie store, not ones
    // of its own.
    EXPECT_EQ(config.URLCache, URLCache::sharedURLCache());
    EXPECT_EQ(config.HTTPCookieStorage, HTTPCookieStorage::sharedHTTPCookieStorage());
    auto recorder = std::make_shared<SessionRecorder>();
    // Set up by hand, as session() would use an ephemeral configuration.
    recorder->queue = std::make_shared<OperationQueue>("delegate");
    recorder->queue->setMaxConcurrentOperationCount(1);
    auto s = URLSession::sessionWithConfiguration(config, recorder, recorder->queue);
    sessions.push_back(s);
    EXPECT_EQ(s->configuration().identifier, "com.tovaran.seller.uploads");

    auto post = requestFor(server.url("/echo"));
    post.HTTPMethod = "POST";
    // Refuses the next three upload tasks. The data, streamed and file uploads below use these up;
    // the data task between them isn't counted, so the fourth upload is made and runs.
    s->refuseUploadTasksForTesting(3);
    EXPECT_FALSE(s->uploadTaskWithRequest(post, dataFromString("one")));
    EXPECT_FALSE(s->uploadTaskWithStreamedRequest(post));
    EXPECT_TRUE(s->dataTaskWithRequest(requestFor(server.url("/hello")))) << "only upload tasks are refused";
    EXPECT_FALSE(s->uploadTaskWithRequest(post, URL::fileURL("/dev/null")));
    std::atomic<bool> done{false};
    std::string echoed;
    auto upload = s->uploadTaskWithRequest(post, dataFromString("four"), [&](std::optional<Data> data, auto, auto) {
        echoed = data ? text(*data) : "";
        done = true;
    });
    ASSERT_TRUE(upload);
    upload->resume();
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    EXPECT_EQ(echoed, "four");
}

TEST_F(URLSessionTest, ConfigurationsArchiveTheirSettings) {
    auto background = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("com.tovaran.seller.sync");
    // The values from here on are chosen for the test, and the checks below look for them again
    // after decoding.
    background.requestCachePolicy = URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
    background.timeoutIntervalForRequest = 12.5;
    background.timeoutIntervalForResource = 600;
    background.allowsCellularAccess = false;
    background.HTTPAdditionalHeaders = {{"Accept-Language", "zh-Hans"}, {"X-Client", "seller"}};
    background.HTTPShouldSetCookies = false;
    background.HTTPMaximumConnectionsPerHost = 2;

    // Archives a copy of the configuration, held by a shared pointer as the archiver takes an
    // object, and decodes it again. Null comes back when either step fails, which is why each
    // result is checked before use.
    auto roundTrip = [](const URLSessionConfiguration& config) {
        auto data = KeyedArchiver::archivedDataWithRootObject(std::make_shared<URLSessionConfiguration>(config), true);
        EXPECT_TRUE(data);
        return data ? KeyedUnarchiver::unarchivedObjectOfClass<URLSessionConfiguration>(*data) : nullptr;
    };
    auto decoded = roundTrip(background);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identifier, "com.tovaran.seller.sync");
    EXPECT_EQ(decoded->requestCachePolicy, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(decoded->timeoutIntervalForRequest, 12.5);
    EXPECT_EQ(decoded->timeoutIntervalForResource, 600);
    EXPECT_FALSE(decoded->allowsCellularAccess);
    EXPECT_EQ(decoded->HTTPAdditionalHeaders, background.HTTPAdditionalHeaders);
    EXPECT_FALSE(decoded->HTTPShouldSetCookies);
    // Not set above; a field left alone must come back unchanged as well.
    EXPECT_FALSE(decoded->HTTPShouldUsePipelining);
    EXPECT_EQ(decoded->HTTPMaximumConnectionsPerHost, 2);
    // The shared cache comes back as the same object and not as a copy, so a decoded configuration
    // goes on sharing it.
    EXPECT_EQ(decoded->URLCache, URLCache::sharedURLCache());
    EXPECT_EQ(decoded->HTTPCookieStorage, HTTPCookieStorage::sharedHTTPCookieStorage());

    // A session's own cache and cookie store come back as fresh ones of its own.
    auto ephemeral = URLSessionConfiguration::ephemeralSessionConfiguration();
    auto own = roundTrip(ephemeral);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->identifier);
    ASSERT_TRUE(own->URLCache);
    EXPECT_NE(own->URLCache, URLCache::sharedURLCache());
    EXPECT_NE(own->URLCache, ephemeral.URLCache);
    // The cache's contents aren't compared, but the fresh one has to have the same capacity.
    EXPECT_EQ(own->URLCache->memoryCapacity(), ephemeral.URLCache->memoryCapacity());
    ASSERT_TRUE(own->HTTPCookieStorage);
    EXPECT_NE(own->HTTPCookieStorage, HTTPCookieStorage::sharedHTTPCookieStorage());
    // The default timeout, as the ephemeral configuration was archived unchanged.
    EXPECT_EQ(own->timeoutIntervalForRequest, 60);
    EXPECT_TRUE(own->HTTPShouldSetCookies);

    // Has neither a cache nor a cookie store. Null must stay null and not turn into a fresh or
    // shared one.
    URLSessionConfiguration bare;
    auto none = roundTrip(bare);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->URLCache);
    EXPECT_FALSE(none->HTTPCookieStorage);
}

}  // namespace

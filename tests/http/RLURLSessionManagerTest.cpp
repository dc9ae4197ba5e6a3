// The session manager against loopback servers: data, upload and download
// tasks with their completion handlers and progress, the completion queue and
// notification, resume and suspend announcements of a manager's own tasks, a
// data task that becomes a download, download destinations and failed moves,
// retried background upload tasks, invalidation, archiving and copying.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/RLSecurityPolicy.h"
#include "http/RLURLResponseSerialization.h"
#include "http/RLURLSessionManager.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/URL.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/RunLoop.h"
#include "tests/http/HTTPTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace relay;
using testsupport::runUntil;
using testsupport::TempDir;
using testsupport::TestServer;

namespace {

using httptest::bytesOf;
std::string textOf(const Data& d) { return std::string(d.begin(), d.end()); }
URLRequest requestFor(const std::string& url) { return URLRequest(URL::create(url)); }

// Gives -1 for a null response as well as for one that isn't HTTP, since the cast yields null for
// both. A comparison with 200 then fails as an ordinary mismatch instead of crashing.
int64_t statusOf(const std::shared_ptr<const URLResponse>& response) {
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(response);
    return http ? http->statusCode() : -1;
}

// Runs the main queue until everything queued on it before this call has run.
void drainMainQueue() {
    std::atomic<bool> reached{false};
    DispatchQueue::main()->async([&] { reached = true; });
    // A fatal assertion returns from this helper alone, not from the test that called it, so a
    // timeout here marks the test as failed while its remaining lines still run.
    ASSERT_TRUE(runUntil([&] { return reached.load(); }));
}

// What one completion handler saw.
struct CompletionOutcome {
    // Set last by the handler and atomic, so a thread that reads true here also sees the plain
    // fields below fully written. Read those fields after done, not before.
    std::atomic<bool> done{false};
    bool onMainThread = false;
    std::string queueLabel;
    std::shared_ptr<const URLResponse> response;
    std::any object;
    std::optional<Error> error;

    // The returned closure holds a pointer to this object, not a copy of it. The outcome must
    // therefore stay in scope until its task has completed, which is why the tests wait on it
    // before leaving the block that declares it.
    RLURLSessionManager::CompletionHandler handler() {
        return [this](const auto& r, const std::any& o, const std::optional<Error>& e) {
            onMainThread = RunLoop::isMainThread();
            queueLabel = DispatchQueue::currentLabel();
            response = r;
            object = o;
            error = e;
            done = true;
        };
    }
    // The waiting has to go through runUntil rather than a blocking wait: by default the handler
    // runs on the main thread, the same one the test occupies, so blocking it would keep done from
    // ever being set.
    bool wait() {
        return runUntil([this] { return done.load(); });
    }
};

// The completion notifications posted, in order.
struct CompletionLog {
    // Guards completions, which the observer appends to and forTask searches.
    std::mutex mutex;
    std::vector<RLURLSessionTaskCompletion> completions;
    NotificationObserverToken token;

    // The observer keeps a pointer to this log, so the log can't be copied or moved elsewhere and
    // must unregister in its destructor. Register it before the task is resumed, or the posting
    // may be missed.
    CompletionLog() {
        token = NotificationCenter::defaultCenter()->addObserver(
            RLNetworkingTaskDidCompleteNotification, nullptr, [this](const Notification& n) {
                ASSERT_TRUE(RunLoop::isMainThread());
                auto* completion = n.payloadAs<RLURLSessionTaskCompletion>();
                ASSERT_NE(completion, nullptr);
                // The notification names its task twice, as the raw object pointer and inside the
                // payload; both must be the same task, because forTask searches by the payload's
                // one.
                EXPECT_EQ(n.object, completion->task.get());
                std::lock_guard lock(mutex);
                // A copy is stored, because the payload belongs to the notification. The copy also
                // shares ownership of the task, so a later task can't reuse its address and be
                // mistaken for it.
                completions.push_back(*completion);
            });
    }
    ~CompletionLog() { NotificationCenter::defaultCenter()->removeObserver(token); }
    // Returns a copy of the first match, so the caller can go on using it after the lock is
    // released. Nothing recorded yet gives nullopt, which the first test relies on to show that
    // the notification has not been posted.
    std::optional<RLURLSessionTaskCompletion> forTask(const std::shared_ptr<URLSessionTask>& task) {
        std::lock_guard lock(mutex);
        for (const auto& c : completions)
            if (c.task == task) return c;
        return std::nullopt;
    }
    bool waitFor(const std::shared_ptr<URLSessionTask>& task) {
        return runUntil([&] { return forTask(task).has_value(); });
    }
};

// An input stream over bytes that doesn't say how many there are.
class UnsizedStream : public InputStream {
public:
    // The bytes sit in an ordinary in-memory stream, and the overrides below pass reading and
    // state through to it. Nothing here reports a length, so a task given this stream can't learn
    // the size from it and has to look elsewhere.
    explicit UnsizedStream(Data data) : inner_(InputStream::createWithData(std::move(data))) {}
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    StreamStatus streamStatus() const override { return inner_->streamStatus(); }
    std::optional<Error> streamError() const override { return inner_->streamError(); }
    int64_t read(uint8_t* buffer, uint64_t maxLength) override { return inner_->read(buffer, maxLength); }
    bool hasBytesAvailable() const override { return inner_->hasBytesAvailable(); }

private:
    std::shared_ptr<InputStream> inner_;
};

// Gives each test a running loopback server with a fixed set of routes and a place to register
// managers. Managers from makeManager are kept in a list that TearDown invalidates and then waits
// for. The wait works through an observer that records the address of each session that reports
// itself invalid, so the observer is installed before any manager exists and removed after the
// last one has ended.
class RLURLSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/json",
                     TestServer::Response{.headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"});
        server.route(
            "GET", "/missing",
            TestServer::Response{
                .status = 404, .headers = {{"Content-Type", "application/json"}}, .body = R"({"why":"gone"})"});
        // Closes the connection with no status line or body, so the client sees a transport
        // failure rather than an HTTP error.
        server.route("GET", "/drop", TestServer::Response{.closeWithoutAnswer = true});
        server.route("POST", "/echo", [](const TestServer::Request& r) {
            return TestServer::Response{.headers = {{"Content-Type", "application/octet-stream"}}, .body = r.body};
        });
        // Chunked framing sends no Content-Length, so the client can't know the size in advance.
        // The 300002 bytes of fileBody go out as four full chunks of 65536 and a last one of
        // 37858, which makes the download arrive in several pieces.
        server.route("GET", "/file",
                     TestServer::Response{.headers = {{"Content-Type", "application/octet-stream"}},
                                          .body = fileBody,
                                          .framing = TestServer::Framing::chunked,
                                          .chunkSize = 64 * 1024});
        // The delay keeps a task in flight while a test suspends, resumes or cancels it; the tests
        // that use this route don't wait for its body.
        server.route("GET", "/slow", TestServer::Response{.body = "late", .delay = 20});
        server.start();
        // Records the session's address, since the notification's object is a bare pointer.
        // isInvalidated and the invalidation test search this list.
        invalidations = NotificationCenter::defaultCenter()->addObserver(RLURLSessionDidInvalidateNotification, nullptr,
                                                                         [this](const Notification& n) {
                                                                             std::lock_guard lock(mutex);
                                                                             invalidated.push_back(n.object);
                                                                         });
    }

    void TearDown() override {
        // Every manager ends; the session lets go of it only then.
        for (const auto& m : managers) m->invalidateSessionCancelingTasks(true);
        // All managers are told to end before the first wait, so they wind down side by side.
        // EXPECT rather than ASSERT lets the loop and the cleanup below it go on when one of them
        // doesn't finish in time.
        for (const auto& m : managers) EXPECT_TRUE(runUntil([&] { return isInvalidated(m); }));
        managers.clear();
        NotificationCenter::defaultCenter()->removeObserver(invalidations);
    }

    // Use this rather than constructing a manager directly, unless the test is about the manager's
    // own release: the list holds a strong reference until TearDown, so a manager made here can't
    // go away during the test.
    std::shared_ptr<RLURLSessionManager> makeManager(
        URLSessionConfiguration configuration = URLSessionConfiguration::ephemeralSessionConfiguration()) {
        auto manager = std::make_shared<RLURLSessionManager>(configuration);
        managers.push_back(manager);
        return manager;
    }

    // Compares addresses, which is reliable while the manager is held, because its session then
    // stays allocated and no other session can take the same address.
    bool isInvalidated(const std::shared_ptr<RLURLSessionManager>& m) {
        std::lock_guard lock(mutex);
        return std::find(invalidated.begin(), invalidated.end(), m->session().get()) != invalidated.end();
    }

    // Counts upwards, "0,1,2,", until the text reaches 300000 bytes. The last number added is
    // 51851, at 299996 bytes, and its six characters bring the total to 300002. Because the
    // numbers keep changing, a lost, repeated or reordered piece shows up in a comparison, which a
    // run of one letter would hide.
    const std::string fileBody = [] {
        std::string body;
        for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
        return body;
    }();
    TestServer server;
    std::vector<std::shared_ptr<RLURLSessionManager>> managers;
    // Guards invalidated: the observer writes it, while TearDown and the invalidation test poll
    // it.
    std::mutex mutex;
    std::vector<const void*> invalidated;
    NotificationObserverToken invalidations;
};

// Runs three answers through one manager: a good one, an HTTP error whose body still parses, and a
// dropped connection. For each it compares what the handler received with what the notification
// carries, and checks that the handler comes first. No serializer is set, so the manager's default
// one does the parsing.
TEST_F(RLURLSessionManagerTest, DataTasksCompleteWithTheSerializerOutcomeThenNotify) {
    struct Case {
        const char* path;
        bool hasObject;
        std::optional<std::pair<std::string, int64_t>> error;  // domain, code
    };
    const Case cases[] = {
        {"/json", true, std::nullopt},
        // The serializer's error, with the object as it parsed it.
        {"/missing", true, std::pair<std::string, int64_t>{RLURLResponseSerializationErrorDomain, -1011}},
        // A transport error: no object.
        {"/drop", false, std::pair<std::string, int64_t>{kURLErrorDomain, URLError::NetworkConnectionLost}},
    };
    auto manager = makeManager();
    CompletionLog log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CompletionOutcome outcome;
        auto task = manager->dataTaskWithRequest(requestFor(server.url(c.path)), outcome.handler());
        ASSERT_NE(task, nullptr);
        // A new task is idle until resume, which leaves room to check it before anything is sent.
        EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
        // The description is the mark by which a manager knows its own tasks; the resume and
        // suspend test below depends on it.
        EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
        task->resume();
        ASSERT_TRUE(outcome.wait());
        EXPECT_TRUE(outcome.onMainThread);
        // The log is filled on the main thread, where this test also runs. The check therefore
        // holds because wait() returns before the main queue reaches the posting.
        EXPECT_FALSE(log.forTask(task).has_value());  // the notification comes after the handler
        ASSERT_TRUE(log.waitFor(task));
        // A copy of the dictionary, so operator[] below can't alter the log. Ask with count()
        // before indexing a key, since indexing a missing one would add it with an empty value.
        auto details = log.forTask(task)->userInfo;
        EXPECT_TRUE(details.count(RLNetworkingTaskDidCompleteResponseSerializerKey));
        EXPECT_TRUE(details.count(RLNetworkingTaskDidCompleteResponseDataKey));
        EXPECT_FALSE(details.count(RLNetworkingTaskDidCompleteAssetPathKey));

        EXPECT_EQ(outcome.object.has_value(), c.hasObject);
        // With no object the key is left out altogether rather than present with an empty value,
        // so observers can test for its presence.
        EXPECT_EQ(details.count(RLNetworkingTaskDidCompleteSerializedResponseKey), c.hasObject ? 1u : 0u);
        if (c.hasObject) {
            const Value* value = std::any_cast<Value>(&outcome.object);
            ASSERT_NE(value, nullptr);
            EXPECT_TRUE(value->isDictionary());
        }
        // Fatal, because the branch below reads the error through c.error: if the two disagreed,
        // outcome.error could be empty there.
        ASSERT_EQ(outcome.error.has_value(), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(outcome.error->domain, c.error->first);
            EXPECT_EQ(outcome.error->code, c.error->second);
            // The pointer form of any_cast gives null when the key is absent or holds another
            // type, so the next line reports a failure instead of an exception being thrown.
            auto* notified = std::any_cast<Error>(&details[RLNetworkingTaskDidCompleteErrorKey]);
            ASSERT_NE(notified, nullptr);
            EXPECT_TRUE(notified->is(c.error->first, c.error->second));
        } else {
            EXPECT_EQ(textOf(std::any_cast<Data>(details[RLNetworkingTaskDidCompleteResponseDataKey])), R"({"a":1})");
            EXPECT_FALSE(details.count(RLNetworkingTaskDidCompleteErrorKey));
        }
    }
}

// Holds the handler inside the group until the test has seen the group occupied, then releases it
// and waits on the group itself. That proves the handler counts as part of the group, and not
// merely that it ran on the right queue.
TEST_F(RLURLSessionManagerTest, CompletionHandlersRunOnTheCompletionQueueInTheCompletionGroup) {
    auto manager = makeManager();
    manager->completionQueue = DispatchQueue::create("test.completion");
    manager->completionGroup = DispatchGroup::create();
    std::atomic<bool> release{false};
    CompletionOutcome outcome;
    auto task =
        manager->dataTaskWithRequest(requestFor(server.url("/json")), [&](const auto& r, const auto& o, const auto& e) {
            // Holds the group until the test lets go.
            while (!release) std::this_thread::yield();
            outcome.handler()(r, o, e);
        });
    task->resume();
    // A wait of zero returns at once, and returns false while the group has work in it. The loop
    // thus ends as soon as the completion has entered the group, which stays occupied because the
    // handler is spinning.
    ASSERT_TRUE(runUntil([&] { return !manager->completionGroup->wait(0); }));
    release = true;
    // This blocks the main thread, which works here because the handler has a queue of its own.
    // With the default main queue it would hold up the very handler it waits for.
    EXPECT_TRUE(manager->completionGroup->wait(testsupport::kTestTimeout));
    // Needs no polling: the handler set done before it left the group, and the group has just been
    // seen empty.
    ASSERT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.onMainThread);
    EXPECT_EQ(outcome.queueLabel, "test.completion");
    EXPECT_EQ(statusOf(outcome.response), 200);
}

// Sends the same 100000 bytes from memory, from a file and from a stream, and has the server echo
// them. The three ways must end alike, with equal bytes and a progress of 100000 out of 100000;
// they differ in whether the total is known at the start.
TEST_F(RLURLSessionManagerTest, UploadsFromDataFileAndStreamReportProgress) {
    const std::string body(100000, 'u');
    TempDir dir;
    const std::string file = (dir.path() / "upload.bin").string();
    ASSERT_TRUE(writeFileAtomically(file, bytesOf(body)));
    auto post = [&] {
        URLRequest request = requestFor(server.url("/echo"));
        request.HTTPMethod = "POST";
        request.setValue("application/octet-stream", "Content-Type");
        return request;
    };
    auto manager = makeManager();
    // This serializer hands the body back as raw Data, which the any_cast below needs; the echoed
    // bytes are not JSON.
    manager->setResponseSerializer(RLHTTPResponseSerializer::serializer());
    std::atomic<int64_t> lastReportedTotal{0};
    manager->setTaskDidSendBodyDataBlock(
        [&](const auto&, const auto&, int64_t, int64_t, int64_t expected) { lastReportedTotal = expected; });

    // Declared as std::string so that == below compares the text; with a const char* it would
    // compare pointers.
    for (const std::string kind : {"data", "file", "stream"}) {
        SCOPED_TRACE(kind);
        CompletionOutcome outcome;
        std::shared_ptr<Progress> progress;
        std::shared_ptr<URLSessionUploadTask> task;
        if (kind == "data") {
            task = manager->uploadTaskWithRequest(post(), bytesOf(body), &progress, outcome.handler());
        } else if (kind == "file") {
            task = manager->uploadTaskWithRequest(post(), URL::fileURL(file), &progress, outcome.handler());
        } else {
            URLRequest request = post();
            request.setHTTPBodyStream(InputStream::createWithData(bytesOf(body)));
            task = manager->uploadTaskWithStreamedRequest(request, &progress, outcome.handler());
        }
        ASSERT_NE(task, nullptr);
        ASSERT_NE(progress, nullptr);
        // The caller's progress is the very object the manager keeps for the task, not a snapshot,
        // so it goes on changing after this call.
        EXPECT_EQ(progress, manager->uploadProgressForTask(task));
        // A stream's length is known once it is sent.
        EXPECT_EQ(progress->totalUnitCount(), kind == "stream" ? kURLSessionTransferSizeUnknown : int64_t(body.size()));
        task->resume();
        ASSERT_TRUE(outcome.wait());
        ASSERT_FALSE(outcome.error) << outcome.error->description();
        EXPECT_EQ(textOf(std::any_cast<Data>(outcome.object)), body);
        EXPECT_EQ(progress->completedUnitCount(), int64_t(body.size()));
        EXPECT_EQ(progress->totalUnitCount(), int64_t(body.size()));
        EXPECT_TRUE(testsupport::runUntil([&] { return lastReportedTotal.load() == int64_t(body.size()); }));
        // The delegate goes with the task (on the delegate queue, which may
        // still be finishing when the handler has run).
        EXPECT_TRUE(testsupport::runUntil([&] { return manager->uploadProgressForTask(task) == nullptr; }));
    }
}

// Shows where the total comes from when the stream gives none: the request's Content-Length
// header. It then uses the same progress to steer the task, so control runs both ways between the
// two.
TEST_F(RLURLSessionManagerTest, UploadProgressOfUnknownLengthTakesContentLengthAndDrivesTheTask) {
    auto manager = makeManager();
    URLRequest request = requestFor(server.url("/echo"));
    request.HTTPMethod = "POST";
    request.setValue("application/octet-stream", "Content-Type");
    request.setValue("2048", "Content-Length");
    // Exactly as many bytes as the header above announces; change both together.
    request.setHTTPBodyStream(std::make_shared<UnsizedStream>(Data(2048, 'x')));
    CompletionOutcome outcome;
    std::shared_ptr<Progress> progress;
    auto task = manager->uploadTaskWithStreamedRequest(request, &progress, outcome.handler());
    ASSERT_NE(task, nullptr);
    // The task itself still reports an unknown size, so the 2048 found in the progress on the next
    // line can't have come from the task.
    EXPECT_EQ(task->countOfBytesExpectedToSend(), kURLSessionTransferSizeUnknown);
    EXPECT_EQ(progress->totalUnitCount(), 2048);

    // Pausing the progress suspends the task; cancelling it cancels the task.
    task->resume();
    progress->pause();
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    // Cancelled while still suspended, and the handler must run all the same; a caller waiting for
    // completion is not left hanging by a paused task.
    progress->cancel();
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(kURLErrorDomain, URLError::Cancelled));
}

// Follows one download from the temporary file through the destination closure to the final path,
// and checks that handler, disk and notification agree on where the file went.
TEST_F(RLURLSessionManagerTest, DownloadsMoveTheFileToTheirDestination) {
    TempDir dir;
    const auto target = URL::fileURL((dir.path() / "saved.txt").string());
    auto manager = makeManager();
    CompletionLog log;
    // The plain variables here and below are filled in by the closures and read after done is seen
    // true. The temporary location is kept in order to check later that nothing was left behind
    // there.
    std::shared_ptr<const URL> temporary;
    int64_t statusSeen = 0;
    std::atomic<int> failedMoves{0};
    auto token = NotificationCenter::defaultCenter()->addObserver(RLURLSessionDownloadTaskDidFailToMoveFileNotification,
                                                                  nullptr, [&](const Notification&) { ++failedMoves; });

    std::shared_ptr<Progress> progress;
    std::atomic<bool> done{false};
    std::shared_ptr<const URL> filePath;
    std::optional<Error> error;
    auto task = manager->downloadTaskWithRequest(
        requestFor(server.url("/file")), &progress,
        [&](const std::shared_ptr<const URL>& location, const std::shared_ptr<const URLResponse>& response) {
            temporary = location;
            statusSeen = statusOf(response);
            return target;
        },
        [&](const auto&, const std::shared_ptr<const URL>& path, const std::optional<Error>& e) {
            filePath = path;
            error = e;
            done = true;
        });
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress, manager->downloadProgressForTask(task));
    task->resume();
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    ASSERT_FALSE(error);
    EXPECT_EQ(statusSeen, 200);
    ASSERT_NE(filePath, nullptr);
    EXPECT_EQ(filePath->absoluteString(), target->absoluteString());
    // value_or turns an unreadable or missing file into empty text, so the failure appears as a
    // mismatch with fileBody.
    EXPECT_EQ(textOf(readFile(*target->path()).value_or(Data())), fileBody);
    // The file was moved, not copied: its temporary path no longer exists.
    EXPECT_FALSE(std::filesystem::exists(*temporary->path()));
    EXPECT_EQ(progress->completedUnitCount(), int64_t(fileBody.size()));
    ASSERT_TRUE(log.waitFor(task));
    auto details = log.forTask(task)->userInfo;
    // Compares shared pointers, so the notification must carry the same URL object the destination
    // closure returned, not merely an equal one.
    EXPECT_EQ(std::any_cast<std::shared_ptr<const URL>>(details[RLNetworkingTaskDidCompleteAssetPathKey]), target);
    // For a file saved to disk the notification gives the path in place of the data.
    EXPECT_FALSE(details.count(RLNetworkingTaskDidCompleteResponseDataKey));
    EXPECT_EQ(failedMoves.load(), 0);
    NotificationCenter::defaultCenter()->removeObserver(token);
}

// Makes the move fail in two ways, a folder that doesn't exist and a name already in use, and by
// both routes a destination can come from, the task's closure and the manager's. In each case the
// caller must get the error and no path.
TEST_F(RLURLSessionManagerTest, ADownloadWhoseFileCannotBeMovedFailsWithTheMoveError) {
    TempDir dir;
    const std::string existing = (dir.path() / "taken.txt").string();
    ASSERT_TRUE(writeFileAtomically(existing, bytesOf("mine")));
    struct Case {
        const char* name;
        std::string destination;
        bool throughManagerBlock;  // the manager's finished-downloading closure instead of a destination
        int64_t code;
    };
    const Case cases[] = {
        {"missing folder", (dir.path() / "no" / "such" / "file.txt").string(), false, FoundationError::FileNoSuchFile},
        {"file exists", existing, false, FoundationError::FileWriteFileExists},
        {"manager closure", (dir.path() / "nowhere" / "file.txt").string(), true, FoundationError::FileNoSuchFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        const auto target = URL::fileURL(c.destination);
        // This closure supplies the destination in the third case, where the task is created with
        // an empty one.
        if (c.throughManagerBlock)
            manager->setDownloadTaskDidFinishDownloadingBlock(
                [&](const auto&, const auto&, const auto&) { return target; });
        std::mutex notifiedMutex;
        std::vector<Value> notified;
        auto token = NotificationCenter::defaultCenter()->addObserver(
            RLURLSessionDownloadTaskDidFailToMoveFileNotification, nullptr, [&](const Notification& n) {
                std::lock_guard lock(notifiedMutex);
                notified.push_back(n.userInfo);
            });
        CompletionLog log;
        std::atomic<bool> done{false};
        // Starts as a non-null URL so that the null check further down proves the handler really
        // passed null; a variable that began as null would pass even if it had not been written.
        std::shared_ptr<const URL> filePath = URL::create("http://placeholder/");
        std::optional<Error> error;
        // An empty DownloadDestination leaves the choice of path to the manager's closure;
        // otherwise the lambda returns the target for this task alone.
        auto task = manager->downloadTaskWithRequest(
            requestFor(server.url("/file")), nullptr,
            c.throughManagerBlock ? RLURLSessionManager::DownloadDestination()
                                  : [&](const auto&, const auto&) { return target; },
            [&](const auto&, const std::shared_ptr<const URL>& path, const std::optional<Error>& e) {
                filePath = path;
                error = e;
                done = true;
            });
        task->resume();
        ASSERT_TRUE(runUntil([&] { return done.load(); }));
        // Removed before notified is read below, and before the locals its closure refers to go
        // out of scope at the end of this round.
        NotificationCenter::defaultCenter()->removeObserver(token);
        // No success with a URL where no file is: the move error, no URL.
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(kFoundationErrorDomain, c.code)) << error->description();
        EXPECT_EQ(filePath, nullptr);
        // Checked without polling, so the failed move must have been announced by the time the
        // completion handler ran, and exactly once.
        ASSERT_EQ(notified.size(), 1u);
        EXPECT_EQ(notified[0], Value(error->userInfo));
        // A name already in use must not be overwritten: the old content "mine" is still there. In
        // the other cases nothing may appear at the destination.
        if (c.code == FoundationError::FileWriteFileExists)
            EXPECT_EQ(textOf(readFile(existing).value_or(Data())), "mine");
        else
            EXPECT_FALSE(std::filesystem::exists(c.destination));
        ASSERT_TRUE(log.waitFor(task));
        auto details = log.forTask(task)->userInfo;
        EXPECT_TRUE(details.count(RLNetworkingTaskDidCompleteErrorKey));
        EXPECT_FALSE(details.count(RLNetworkingTaskDidCompleteAssetPathKey));
        EXPECT_FALSE(details.count(RLNetworkingTaskDidCompleteSerializedResponseKey));
    }
}

// The response closure turns the data task into a download halfway through. The handler was given
// to the data task, so it can be reached only if the manager carries its record over to the new
// task; the closures below observe that handover.
TEST_F(RLURLSessionManagerTest, ADataTaskThatBecomesADownloadKeepsItsCompletionHandler) {
    TempDir dir;
    const auto target = URL::fileURL((dir.path() / "became.txt").string());
    auto manager = makeManager();
    manager->setDataTaskDidReceiveResponseBlock(
        [](const auto&, const auto&, const auto&) { return URLSessionResponseDisposition::BecomeDownload; });
    std::shared_ptr<URLSessionDataTask> from;
    std::shared_ptr<URLSessionDownloadTask> to;
    std::shared_ptr<Progress> progressOfDownload, progressOfData;
    // Looks up both progresses inside the closure, at the moment of the change: by then the
    // download task must have one and the data task none. The manager is captured by reference, so
    // the closure it stores doesn't keep it alive.
    manager->setDataTaskDidBecomeDownloadTaskBlock([&](const auto&, const auto& dataTask, const auto& downloadTask) {
        from = dataTask;
        to = downloadTask;
        progressOfDownload = manager->downloadProgressForTask(downloadTask);
        progressOfData = manager->downloadProgressForTask(dataTask);
    });
    // A data task is created without a destination closure, so the manager's own has to name the
    // final path.
    manager->setDownloadTaskDidFinishDownloadingBlock([&](const auto&, const auto&, const auto&) { return target; });

    CompletionOutcome outcome;
    auto task = manager->dataTaskWithRequest(requestFor(server.url("/file")), outcome.handler());
    task->resume();
    ASSERT_TRUE(outcome.wait());
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(from, task);
    ASSERT_NE(to, nullptr);
    EXPECT_NE(progressOfDownload, nullptr);  // the delegate moved to the download task
    EXPECT_EQ(progressOfData, nullptr);
    // The handler was set up for a data task, yet its object is now the file's URL, not a
    // serialized body. Code that sets the BecomeDownload disposition must expect this type.
    auto* file = std::any_cast<std::shared_ptr<const URL>>(&outcome.object);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(*file, target);
    EXPECT_EQ(textOf(readFile(*target->path()).value_or(Data())), fileBody);
}

// Drives four tasks and compares the full list of announcements in order. Tasks from two managers,
// one made on the session directly and one already cancelled show who is announced and who is not,
// while a second, platform-level notification counts each real start.
TEST_F(RLURLSessionManagerTest, ResumeAndSuspendAreAnnouncedForTheManagersOwnTasksOnly) {
    auto mine = makeManager();
    auto other = makeManager();
    std::mutex logMutex;
    std::vector<std::string> log;
    auto record = [&](const char* what) {
        // The parameter what is captured by value because it is gone once record returns, whereas
        // the log, its mutex and the manager are locals of the test and can be referred to.
        return [&, what](const Notification& n) {
            EXPECT_TRUE(RunLoop::isMainThread());
            auto task = n.objectAs<URLSessionTask>();
            ASSERT_NE(task, nullptr);
            std::lock_guard lock(logMutex);
            // Builds entries such as "resume 1 mine". The owner is part of the entry because tasks
            // of two sessions may have the same identifier.
            log.push_back(std::string(what) + " " + std::to_string(task->taskIdentifier()) + " " +
                          (task->taskDescription().empty()                                     ? "-"
                           : task->taskDescription() == mine->taskDescriptionForSessionTasks() ? "mine"
                                                                                               : "other"));
        };
    };
    auto center = NotificationCenter::defaultCenter();
    auto resumed = center->addObserver(RLNetworkingTaskDidResumeNotification, nullptr, record("resume"));
    auto suspended = center->addObserver(RLNetworkingTaskDidSuspendNotification, nullptr, record("suspend"));
    std::atomic<int> platformResumes{0};
    auto anyResume = center->addObserver(RLNSURLSessionTaskDidResumeNotification, nullptr,
                                         [&](const Notification&) { ++platformResumes; });

    auto own = mine->dataTaskWithRequest(requestFor(server.url("/slow")), nullptr);
    auto foreign = other->dataTaskWithRequest(requestFor(server.url("/slow")), nullptr);
    // Made on the session itself, so it lacks the manager's mark and must not show up in the log,
    // although it belongs to the same session.
    auto direct = mine->session()->dataTaskWithRequest(requestFor(server.url("/slow")));
    const std::string id = std::to_string(own->taskIdentifier());

    own->resume();
    own->resume();  // already running: nothing
    own->suspend();
    own->suspend();  // already suspended: nothing
    own->resume();
    foreign->resume();
    direct->resume();
    direct->suspend();
    // A task that was cancelled doesn't start again: its resume is not announced.
    auto cancelled = mine->dataTaskWithRequest(requestFor(server.url("/slow")), nullptr);
    cancelled->cancel();
    cancelled->resume();
    // The announcements arrive on the main thread, so the queue has to run dry before the
    // observers are removed and the log is read; without this the list could come up short.
    drainMainQueue();
    center->removeObserver(resumed);
    center->removeObserver(suspended);
    center->removeObserver(anyResume);

    // Seven resumes and three suspends were called, but four entries remain: the repeated calls,
    // the direct task and the cancelled one add nothing.
    const std::vector<std::string> expected = {"resume " + id + " mine", "suspend " + id + " mine",
                                               "resume " + id + " mine",
                                               "resume " + std::to_string(foreign->taskIdentifier()) + " other"};
    EXPECT_EQ(log, expected);
    // The platform-wide announcement covers every task, the direct one too.
    EXPECT_EQ(platformResumes.load(), 4);
    direct->cancel();
}

// Makes the session refuse a chosen number of upload tasks and checks whether the manager asks
// again. It does so when three things hold together: a background session, the attempts flag set,
// and a file as the source. The last three cases each take one of them away.
TEST_F(RLURLSessionManagerTest, BackgroundUploadTasksAreAskedForAgainWhenAllowed) {
    TempDir dir;
    const std::string file = (dir.path() / "up.bin").string();
    ASSERT_TRUE(writeFileAtomically(file, bytesOf("payload")));
    struct Case {
        const char* name;
        bool background;
        bool attempts;
        int refusals;
        bool fromFile;
        bool expectTask;
    };
    // The manager asks once and then up to three times more. With three refusals the fourth
    // request gets a task; with four, all of the requests are used up and the caller receives
    // null.
    const Case cases[] = {
        {"three refusals are retried", true, true, 3, true, true},
        {"a fourth is not", true, true, 4, true, false},
        {"retries off", true, false, 1, true, false},
        {"not a background session", false, true, 1, true, false},
        {"uploads from data are not retried", true, true, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager =
            makeManager(c.background ? URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("bg")
                                     : URLSessionConfiguration::ephemeralSessionConfiguration());
        manager->setResponseSerializer(RLHTTPResponseSerializer::serializer());
        manager->attemptsToRecreateUploadTasksForBackgroundSessions = c.attempts;
        // Set on this round's own session before the upload is requested, so refusals left over
        // from one case can't affect the next.
        manager->session()->refuseUploadTasksForTesting(c.refusals);
        URLRequest request = requestFor(server.url("/echo"));
        request.HTTPMethod = "POST";
        request.setValue("application/octet-stream", "Content-Type");
        CompletionOutcome outcome;
        std::shared_ptr<Progress> progress;
        auto task = c.fromFile
                        ? manager->uploadTaskWithRequest(request, URL::fileURL(file), &progress, outcome.handler())
                        : manager->uploadTaskWithRequest(request, bytesOf("payload"), &progress, outcome.handler());
        ASSERT_EQ(task != nullptr, c.expectTask);
        if (!task) {
            // When no task could be made, the caller's progress pointer stays null and the manager
            // lists no task, so a failed request leaves nothing behind.
            EXPECT_EQ(progress, nullptr);
            EXPECT_TRUE(manager->tasks().empty());
            // Without a task the handler has nothing to report, so waiting for it here would run
            // into the timeout.
            continue;
        }
        task->resume();
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(textOf(std::any_cast<Data>(outcome.object)), "payload");
    }
}

// Ends a manager in both ways, cancelling its task or letting it finish, after the test has given
// up its own reference. The handler, the invalidation closure and the notification must still
// arrive, and the manager must be destroyed afterwards.
TEST_F(RLURLSessionManagerTest, InvalidationCancelsOrFinishesTasksAndReleasesTheManager) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelling" : "finishing");
        {
            // The session made next may take the address of the one that went.
            std::lock_guard lock(mutex);
            invalidated.clear();
        }
        // Made directly instead of through makeManager, whose list would hold a strong reference
        // and keep the weak pointer below from expiring.
        auto manager = std::make_shared<RLURLSessionManager>(URLSessionConfiguration::ephemeralSessionConfiguration());
        std::atomic<bool> invalidBlockCalled{false};
        manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { invalidBlockCalled = true; });
        CompletionOutcome outcome;
        // The slow route leaves something to cancel; the quick one can run to its end, so the
        // handler then reports no error.
        auto task = manager->dataTaskWithRequest(requestFor(server.url(cancel ? "/slow" : "/json")), outcome.handler());
        task->resume();
        EXPECT_EQ(manager->tasks().size(), 1u);
        EXPECT_EQ(manager->dataTasks().size(), 1u);
        EXPECT_TRUE(manager->downloadTasks().empty());
        // Taken now because the manager is no longer reachable from here after the reset. The
        // address is used for comparison alone and is not dereferenced.
        const void* session = manager->session().get();
        std::weak_ptr<RLURLSessionManager> weak = manager;
        manager->invalidateSessionCancelingTasks(cancel);
        manager.reset();  // the session holds it until it is invalid
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard lock(mutex);
            return std::find(invalidated.begin(), invalidated.end(), session) != invalidated.end();
        }));
        ASSERT_TRUE(outcome.wait());
        // Cancelling must produce an error and finishing must not, so the flag itself is the
        // expected value.
        EXPECT_EQ(outcome.error.has_value(), cancel);
        if (cancel) EXPECT_TRUE(outcome.error->is(kURLErrorDomain, URLError::Cancelled));
        EXPECT_TRUE(invalidBlockCalled);
        // Polled, because the last reference may be dropped a little after the invalidation has
        // been announced.
        EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
    }
}

// Builds a second manager by archiving and a third by copying. Both must have the same
// configuration as the first but a session and a task mark of their own.
TEST_F(RLURLSessionManagerTest, ArchivesAndCopiesCarryTheSessionConfiguration) {
    auto configuration = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("org.test.bg");
    // A value set on purpose, so finding 12 in the others shows that it was carried over and not
    // filled in from a default.
    configuration.timeoutIntervalForRequest = 12;
    auto manager = makeManager(configuration);
    EXPECT_EQ(manager->sessionConfiguration().identifier, "org.test.bg");

    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(manager, true, &error);
    ASSERT_TRUE(data) << error.description();
    auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<RLURLSessionManager>(*data, &error);
    ASSERT_NE(decoded, nullptr) << error.description();
    // Added by hand, as is the copy below, since neither comes from makeManager; TearDown would
    // otherwise not end their sessions.
    managers.push_back(decoded);
    auto copy = manager->copy();
    managers.push_back(copy);
    for (const auto& other : {decoded, copy}) {
        EXPECT_NE(other->session(), manager->session());
        EXPECT_EQ(other->session()->configuration().identifier, "org.test.bg");
        EXPECT_EQ(other->session()->configuration().timeoutIntervalForRequest, 12);
        // Sharing the mark would make one manager's tasks look like the other's, and their
        // announcements could no longer be told apart.
        EXPECT_NE(other->taskDescriptionForSessionTasks(), manager->taskDescriptionForSessionTasks());
    }
    // A decoded manager works.
    CompletionOutcome outcome;
    // The task isn't kept in a variable: once resumed it runs on without the caller's reference,
    // and the handler still fires.
    decoded->dataTaskWithRequest(requestFor(server.url("/json")), outcome.handler())->resume();
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.error);
    EXPECT_NE(manager->description().find("RLURLSessionManager: 0x"), std::string::npos) << manager->description();
}

// Connects to a TLS server whose certificate chains to the test CA and varies who decides on it.
// The third case pairs the refusing policy with a closure that accepts; its success shows that the
// policy isn't consulted once the closure has answered.
TEST_F(RLURLSessionManagerTest, ServerTrustGoesThroughThePolicyUnlessTheSessionClosureAnswers) {
    const auto& certificates = testsupport::TestCertificates::shared();
    // Applies to the whole process, not to this server, so the test sets the list back to empty at
    // its end. Without the test CA as an anchor, the default policy would have no root to end the
    // chain at.
    ServerTrust::setAdditionalSystemAnchors({Certificate::createWithData(certificates.ca.certificateDER)});
    TestServer tls = TestServer::https(certificates);
    tls.route("GET", "/json",
              TestServer::Response{.headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"});
    tls.start();
    // A policy that pins a certificate the server doesn't present refuses it.
    auto refusing = RLSecurityPolicy::defaultPolicy()->copy();
    refusing->SSLPinningMode = RLSSLPinningMode::Certificate;
    // The chain itself is still good; the handshake is refused because the pinned certificate
    // isn't among those the server presents.
    refusing->setPinnedCertificates(RLSecurityPolicy::CertificateList{certificates.unrelated.certificateDER});

    struct Case {
        const char* name;
        bool refusingPolicy;
        bool closure;
        bool succeeds;
    };
    const Case cases[] = {
        {"default policy", false, false, true},
        {"refusing policy", true, false, false},
        {"closure answers, policy not asked", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        if (c.refusingPolicy) manager->securityPolicy = refusing;
        std::atomic<int> asked{0};
        if (c.closure) {
            // The closure answers by filling in the credential and returning UseCredential; the
            // credential is built from the very trust object the server's challenge brought.
            manager->setSessionDidReceiveAuthenticationChallengeBlock(
                [&](const auto&, const auto& challenge, std::shared_ptr<URLCredential>* credential) {
                    ++asked;
                    *credential = URLCredential::credentialForTrust(challenge->protectionSpace()->serverTrust());
                    return URLSessionAuthChallengeDisposition::UseCredential;
                });
        }
        CompletionOutcome outcome;
        manager->dataTaskWithRequest(requestFor(tls.url("/json")), outcome.handler())->resume();
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(!outcome.error, c.succeeds) << (outcome.error ? outcome.error->description() : "");
        // A refusal by the policy reaches the handler as a cancelled request, the same code as a
        // cancel by the caller, so the code alone doesn't tell the two apart.
        if (!c.succeeds && outcome.error) EXPECT_TRUE(outcome.error->is(kURLErrorDomain, URLError::Cancelled));
        // Each case has a new manager and thus a new session, so the closure is asked once per
        // case, and the count stays 0 where none is set.
        EXPECT_EQ(asked.load(), c.closure ? 1 : 0);
    }
    ServerTrust::setAdditionalSystemAnchors({});
}

}  // namespace

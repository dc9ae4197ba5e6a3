// The HTTP session manager against a loopback server: each verb on the wire,
// HEAD's closure, base URLs, serializer errors, multipart uploads, copies,
// archives and the description.
#include "http/RLHTTPSessionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/RLMultipartFormData.h"
#include "platform/core/Crypto.h"
#include "platform/core/URL.h"
#include "platform/threads/RunLoop.h"
#include "tests/http/HTTPTestSupport.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace relay;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

using httptest::bytesOf;

// Whether the object is of exactly that class.
template <class T, class P>
bool hasClass(const std::shared_ptr<P>& pointer) {
    // A null pointer counts as a mismatch, so callers can pass a getter's result straight in and
    // the dereference below is never reached with null.
    if (!pointer) return false;
    const P& object = *pointer;
    // For a class with virtual functions, typeid looks at the object rather than at P, so a
    // pointer to the base still reveals the real class. An object of a class derived from T gives
    // false, where a dynamic cast would accept it.
    return typeid(object) == typeid(T);
}

using TaskOutcome = httptest::CallOutcome<RLHTTPSessionManager::DataTask>;

// GoogleTest builds a new fixture for each test, so every test begins with its own server, its own
// request log and an empty manager list.
class RLHTTPSessionManagerTest : public ::testing::Test {
protected:
    // The wildcard route is the fallback. Tests that need another answer add a narrower route
    // after it and rely on that one being chosen.
    void SetUp() override {
        // Echoes the method as JSON for any method and path.
        server.route("*", "/*", [](const TestServer::Request& r) {
            // The method comes back inside the body, so a test can compare what the server saw
            // with what the response serializer parsed: a GET yields {"ok":true,"method":"GET"}.
            return TestServer::Response{.headers = {{"Content-Type", "application/json"}},
                                        .body = R"({"ok":true,"method":")" + r.method + "\"}"};
        });
        server.start();
    }

    // Every manager made here ends with its session, so that none outlives
    // the test (a session holds its manager until it becomes invalid).
    void TearDown() override {
        // Invalidation has to come first: dropping the pointers alone would leave each session
        // still holding its manager. Passing true cancels tasks that are still running instead of
        // waiting for them.
        for (auto& manager : managers) manager->invalidateSessionCancelingTasks(true);
        // The weak pointers must be taken before the list is cleared. They watch the managers
        // without keeping them alive.
        std::vector<std::weak_ptr<RLURLSessionManager>> gone(managers.begin(), managers.end());
        managers.clear();
        // The sessions let go of their managers asynchronously, so this waits until every weak
        // pointer has expired. A manager that something still holds makes the test fail here.
        EXPECT_TRUE(runUntil([&] {
            for (auto& weak : gone)
                if (!weak.expired()) return false;
            return true;
        }));
    }

    // Takes any manager type and returns the same pointer with its type intact, so a call can be
    // wrapped in place. Null passes through unrecorded, which lets a caller wrap a decode or cast
    // that may fail and assert on the result afterwards.
    template <class M>
    std::shared_ptr<M> keep(std::shared_ptr<M> manager) {
        if (manager) managers.push_back(manager);
        return manager;
    }
    // The path is given without the server's address, and the manager is already registered for
    // TearDown.
    std::shared_ptr<RLHTTPSessionManager> managerAt(const std::string& path) {
        return keep(std::make_shared<RLHTTPSessionManager>(URL::create(server.url(path))));
    }

    TestServer server;
    // Held by the base class, because one test decodes an archive as RLURLSessionManager and has
    // to register that too.
    std::vector<std::shared_ptr<RLURLSessionManager>> managers;
};

// ---------------------------------------------------------------------------
// Verbs on the wire

TEST_F(RLHTTPSessionManagerTest, EachVerbSendsItsMethodAndParametersAndSucceedsOnMain) {
    auto manager = managerAt("/api");
    // Set once before the loop: the header belongs to the serializer, so all six requests must
    // carry it.
    manager->requestSerializer()->setValue("seller-7", "X-Shop");
    // The value holds a blank and an ampersand, both of which need escaping, and the keys are
    // given out of alphabetical order.
    const RLParameterValue parameters = RLParameterValue::dictionary({{"q", "a b&c"}, {"n", 2}});
    using Call = std::function<RLHTTPSessionManager::DataTask(TaskOutcome&)>;
    // One row for each verb. The lambdas capture the manager and the parameters by reference, so
    // the table must not outlive either of them. HEAD alone needs its own success closure, as it
    // delivers no object.
    struct Case {
        const char* method;
        Call call;
        bool inQuery;
    };
    const Case cases[] = {
        {"GET", [&](TaskOutcome& o) { return manager->GET("items", parameters, o.success(), o.failure()); }, true},
        {"HEAD", [&](TaskOutcome& o) { return manager->HEAD("items", parameters, o.headSuccess(), o.failure()); }, true},
        {"DELETE", [&](TaskOutcome& o) { return manager->DELETE("items", parameters, o.success(), o.failure()); }, true},
        {"POST", [&](TaskOutcome& o) { return manager->POST("items", parameters, o.success(), o.failure()); }, false},
        {"PUT", [&](TaskOutcome& o) { return manager->PUT("items", parameters, o.success(), o.failure()); }, false},
        {"PATCH", [&](TaskOutcome& o) { return manager->PATCH("items", parameters, o.success(), o.failure()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // Without this, lastRequest() could return the previous verb's request and hide one that
        // never arrived.
        server.clearLog();
        TaskOutcome outcome;
        // The verb resumes the task itself: the request reaches the server.
        auto task = c.call(outcome);
        ASSERT_TRUE(task);
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
        EXPECT_TRUE(outcome.onMain);
        // The closure must receive the very task that the call returned, not merely an equal one.
        EXPECT_EQ(outcome.item, task);

        auto request = server.lastRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->path, "/api/items");
        EXPECT_EQ(request->header("X-Shop"), "seller-7");
        // Pairs are sorted by key, so n precedes q although q was given first. The blank becomes
        // %20 rather than a plus sign, and the ampersand becomes %26 so that it cannot split the
        // value into two pairs.
        const std::string encoded = "n=2&q=a%20b%26c";
        // GET, HEAD and DELETE carry the parameters in the URL and send an empty body; the other
        // three send the same string as a form body and leave the query empty.
        if (c.inQuery) {
            EXPECT_EQ(request->query, encoded);
            EXPECT_EQ(request->body, "");
        } else {
            EXPECT_EQ(request->query, "");
            EXPECT_EQ(request->body, encoded);
            EXPECT_EQ(request->header("Content-Type"), "application/x-www-form-urlencoded");
        }
        // The JSON body is parsed (HEAD has neither body nor object).
        if (std::string(c.method) != "HEAD") {
            // The pointer form of any_cast returns null for an empty or differently typed object
            // instead of throwing, so the assertion below reports it.
            const Value* object = std::any_cast<Value>(&outcome.object);
            ASSERT_TRUE(object);
            EXPECT_EQ((*object)["method"].stringValue(), c.method);
        }
    }
}

TEST_F(RLHTTPSessionManagerTest, DataTaskWithHTTPMethodIsNotResumedAndSendsItsOwnMethod) {
    auto manager = managerAt("/api/");
    TaskOutcome outcome;
    // Unlike the verb methods, this one hands back a task that the caller must resume. OPTIONS has
    // no method of its own on the manager among those tested here, which shows that the given
    // string is sent as it stands.
    auto task = manager->dataTaskWithHTTPMethod("OPTIONS", "things", std::nullopt, outcome.success(), outcome.failure());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    // The task carries its manager's description string, which is set before the task is ever
    // resumed.
    EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
    EXPECT_EQ(server.requestCount(), 0u);

    task->resume();
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.successes, 1);
    ASSERT_TRUE(server.lastRequest());
    EXPECT_EQ(server.lastRequest()->method, "OPTIONS");
    // The base already ends in a slash, and no second one appears in the joined path.
    EXPECT_EQ(server.lastRequest()->path, "/api/things");
}

TEST_F(RLHTTPSessionManagerTest, HeadSuccessGetsTheTaskWithoutAnObject) {
    // Narrower than the wildcard route. The 204 checked below proves that this route answered,
    // since the wildcard sets no status.
    server.route("HEAD", "/api/ping", {.status = 204, .headers = {{"X-Seen", "1"}}});
    auto manager = managerAt("/api");
    // A JSON serializer would complain of a body; HEAD has none and succeeds.
    TaskOutcome outcome;
    auto task = manager->HEAD("ping", std::nullopt, outcome.headSuccess(), outcome.failure());
    ASSERT_TRUE(task);
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
    EXPECT_EQ(outcome.item, task);
    // The success closure for HEAD has no object parameter, so the recorded object must stay
    // empty.
    EXPECT_FALSE(outcome.object.has_value());
    // The task exposes its response by a general type; the cast gives access to the status code
    // and yields null for a response that is not HTTP.
    auto response = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 204);

    // A HEAD without closures still runs.
    auto bare = manager->HEAD("ping", std::nullopt, nullptr, nullptr);
    // With no closures there is no outcome to wait for, so the task's own state is polled. The
    // pointer is asserted first because the lambda dereferences it.
    ASSERT_TRUE(bare);
    EXPECT_TRUE(runUntil([&] { return bare->state() == URLSessionTaskState::Completed; }));
}

TEST_F(RLHTTPSessionManagerTest, FailuresOfTheResponseAndTransportReachFailureWithTheTask) {
    // The body is valid JSON under a JSON content type, so parsing cannot be the cause of the
    // failure; only the status can.
    server.route("GET", "/api/missing", {.status = 404,
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = R"({"error":"no such item"})"});
    auto manager = managerAt("/api");
    // Set before the request so that its closure runs on this queue instead of on main. The label
    // is what the outcome is compared with.
    manager->completionQueue = DispatchQueue::create("test.session.completion", DispatchQueueAttributes::Serial);

    TaskOutcome notFound;
    auto task = manager->GET("missing", std::nullopt, notFound.success(), notFound.failure());
    ASSERT_TRUE(runUntil([&] { return notFound.done(); }));
    ASSERT_EQ(notFound.failures, 1);
    EXPECT_EQ(notFound.item, task);
    EXPECT_EQ(notFound.queueLabel, "test.session.completion");
    EXPECT_FALSE(notFound.onMain);
    // This domain shows that an answer arrived and was rejected by the response serializer, in
    // contrast to the refused connection below.
    EXPECT_EQ(notFound.error->domain, RLURLResponseSerializationErrorDomain);
    EXPECT_EQ(notFound.error->code, -1011);

    // Nobody listens on a port of a stopped server.
    TestServer dead;
    // Starting the server yields a real local port; its URL is read while it runs, and stopping it
    // then leaves nothing to accept the connection.
    dead.start();
    const std::string unreachable = dead.url("/x");
    dead.stop();
    TaskOutcome refused;
    // The string is a complete URL, so the manager's own base plays no part and the request does
    // not go to the fixture's server.
    auto refusedTask = manager->GET(unreachable, std::nullopt, refused.success(), refused.failure());
    ASSERT_TRUE(runUntil([&] { return refused.done(); }));
    ASSERT_EQ(refused.failures, 1);
    EXPECT_EQ(refused.item, refusedTask);
    // The error of the transport keeps its own domain and is not wrapped in a serializer error.
    EXPECT_EQ(refused.error->domain, kURLErrorDomain);
}

// ---------------------------------------------------------------------------
// Base URLs

TEST_F(RLHTTPSessionManagerTest, BaseURLGetsATrailingSlashOnItsPathOnly) {
    // The slash matters because relative resolution replaces everything after the last slash:
    // "items" against /api would give /items, but against /api/ it gives /api/items. A base with
    // an empty path is stored unchanged.
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {
        {"http://shop.example/api", "http://shop.example/api/"},
        {"http://shop.example/api/", "http://shop.example/api/"},
        {"http://shop.example/a/b", "http://shop.example/a/b/"},
        {"http://shop.example", "http://shop.example"},
        {"http://shop.example/", "http://shop.example/"},
        // The slash goes on the path, not after the query.
        {"http://shop.example/api?key=k1", "http://shop.example/api/?key=k1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto manager = std::make_shared<RLHTTPSessionManager>(URL::create(c.given));
        ASSERT_TRUE(manager->baseURL());
        EXPECT_EQ(manager->baseURL()->absoluteString(), c.stored);
    }
    // The factory without arguments makes a manager with no base URL at all, not an empty one.
    EXPECT_EQ(RLHTTPSessionManager::manager()->baseURL(), nullptr);
}

TEST_F(RLHTTPSessionManagerTest, RelativeStringsResolveAgainstTheBaseURL) {
    // A leading slash replaces the whole base path, ".." climbs from /api/ to the root, and a
    // complete URL ignores the base. "items/7?full=1" shows that a query within the string
    // survives.
    const struct {
        std::string base;  // a path on the server, or "" for no base URL
        std::string string;
        std::string target;
    } cases[] = {
        {"/api", "items", "/api/items"},
        {"/api/", "items", "/api/items"},
        {"/api/v2", "items/7?full=1", "/api/v2/items/7?full=1"},
        {"/api", "/root", "/root"},
        {"/api", "../up", "/up"},
        {"/api", server.url("/absolute"), "/absolute"},
        {"", server.url("/absolute"), "/absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.string);
        // An empty base selects the manager without a base URL, for which the table holds only a
        // complete URL.
        auto manager = c.base.empty() ? keep(RLHTTPSessionManager::manager()) : managerAt(c.base);
        TaskOutcome outcome;
        server.clearLog();
        // A new manager used at once, its task not kept: the closure still comes.
        ASSERT_TRUE(manager->GET(c.string, std::nullopt, outcome.success(), outcome.failure()));
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        EXPECT_EQ(outcome.successes, 1);
        ASSERT_TRUE(server.lastRequest());
        // The target is compared rather than the path because it includes the query, as in
        // /api/v2/items/7?full=1.
        EXPECT_EQ(server.lastRequest()->target, c.target);
    }
}

// ---------------------------------------------------------------------------
// Serializer errors

TEST_F(RLHTTPSessionManagerTest, SerializerErrorsCallFailureWithoutATask) {
    auto manager = managerAt("/api");
    // Adds one ordinary part, so the URL is the only thing wrong with the multipart case.
    const auto formBody = [](RLMultipartFormData& form) { form.appendPartWithFormData(bytesOf("v"), "k"); };
    using Call = std::function<bool(TaskOutcome&)>;  // whether a task was returned
    // Each call reduces the returned task to a bool, which lets plain and multipart tasks share
    // one table.
    const struct {
        const char* name;
        Call call;
    } cases[] = {
        // A blank makes the string no URL.
        {"GET with a bad URL",
         [&](TaskOutcome& o) { return !!manager->GET("a b", std::nullopt, o.success(), o.failure()); }},
        {"HEAD with a bad URL",
         [&](TaskOutcome& o) { return !!manager->HEAD("a b", std::nullopt, o.headSuccess(), o.failure()); }},
        {"dataTask with a bad URL",
         [&](TaskOutcome& o) {
             return !!manager->dataTaskWithHTTPMethod("PUT", "a b", std::nullopt, o.success(), o.failure());
         }},
        {"multipart POST with a bad URL",
         [&](TaskOutcome& o) { return !!manager->POST("a b", std::nullopt, formBody, o.success(), o.failure()); }},
        // Query parameters must be a dictionary.
        {"DELETE with array parameters",
         [&](TaskOutcome& o) {
             return !!manager->DELETE("items", RLParameterValue::array({1, 2}), o.success(), o.failure());
         }},
        {"POST with array parameters",
         [&](TaskOutcome& o) {
             // The initial request serializer encodes a POST body as key and value pairs too, so
             // an array fails here just as it does in a query.
             return !!manager->POST("items", RLParameterValue::array({1}), o.success(), o.failure());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskOutcome outcome;
        EXPECT_FALSE(c.call(outcome));
        // Never called before the call returned: the failure is asynchronous.
        EXPECT_FALSE(outcome.done());
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        EXPECT_EQ(outcome.failures, 1);
        EXPECT_EQ(outcome.successes, 0);
        // No request could be built, so there is no task to hand to the closure.
        EXPECT_EQ(outcome.item, nullptr);
        EXPECT_TRUE(outcome.onMain);
        // The domain is that of request serialization, whereas a bad status is reported in the
        // response domain.
        EXPECT_EQ(outcome.error->domain, RLURLRequestSerializationErrorDomain);
        EXPECT_EQ(outcome.error->code, -1000);
    }
    // Checked after all the cases: none of them reached the server or left a task behind in the
    // manager.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(manager->tasks().empty());

    // On the completion queue, and in the completion group, when set.
    manager->completionQueue = DispatchQueue::create("test.session.failures", DispatchQueueAttributes::Serial);
    // The group lets a caller wait for closures; here it replaces polling.
    manager->completionGroup = std::make_shared<DispatchGroup>();
    TaskOutcome queued;
    EXPECT_FALSE(manager->GET("a b", std::nullopt, queued.success(), queued.failure()));
    // This blocks the test's thread, which works because the closure goes to the serial queue and
    // not to main. It also requires GET to have entered the group before returning, or the wait
    // could end before the closure has run.
    manager->completionGroup->wait();
    EXPECT_EQ(queued.failures, 1);
    EXPECT_EQ(queued.queueLabel, "test.session.failures");

    // Without a failure closure nothing is called and nothing breaks.
    EXPECT_FALSE(manager->GET("a b", std::nullopt, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Multipart POST

TEST_F(RLHTTPSessionManagerTest, MultipartPostStreamsTheWholeBody) {
    auto manager = managerAt("/upload");
    // Large enough to take many reads of the body stream.
    const Data photo = *SecureRandom::bytes(300 * 1024);
    TaskOutcome outcome;
    // The parameters become parts of the form as well, next to those that the lambda appends.
    auto task = manager->POST(
        "photo", RLParameterValue::dictionary({{"shop", "s1"}, {"tags", RLParameterValue::array({"a", "b"})}}),
        [&](RLMultipartFormData& form) {
            form.appendPartWithFileData(photo, "file", "cut.jpg", "image/jpeg");
            form.appendPartWithFormData(bytesOf("收银台"), "note");
        },
        outcome.success(), outcome.failure());
    ASSERT_TRUE(task);
    // A multipart POST is returned as a data task but is really an upload task.
    EXPECT_TRUE(std::dynamic_pointer_cast<URLSessionUploadTask>(task));
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
    EXPECT_EQ(outcome.item, task);

    auto request = server.lastRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/upload/photo");
    // Only the prefix is compared, as the boundary that follows is not known to the test.
    EXPECT_TRUE(request->header("Content-Type").starts_with("multipart/form-data; boundary="));
    // Two parts come from the lambda, one from "shop" and two from "tags", whose array gives one
    // part for each element.
    ASSERT_EQ(request->formParts.size(), 5u);
    const auto& parts = request->formParts;  // ordered by name
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, "cut.jpg");
    EXPECT_EQ(parts[0].contentType, "image/jpeg");
    // The string is built from the whole range, so zero bytes count and do not end the comparison
    // early.
    EXPECT_EQ(parts[0].content, std::string(photo.begin(), photo.end()));
    EXPECT_EQ(parts[1].name, "note");
    EXPECT_EQ(parts[1].content, "收银台");
    EXPECT_EQ(parts[2].name, "shop");
    EXPECT_EQ(parts[2].content, "s1");
    EXPECT_EQ(parts[3].name, "tags[]");
    EXPECT_EQ(parts[4].name, "tags[]");
    // Both parts bear the same name, so joining their contents checks the order as well: "ba"
    // would fail.
    EXPECT_EQ(parts[3].content + parts[4].content, "ab");
}

// ---------------------------------------------------------------------------
// Copies, archives, description

// A manager whose every setting differs from the initial ones.
std::shared_ptr<RLHTTPSessionManager> customised(const std::string& baseURL) {
    // The configuration is filled in before the manager is constructed, since the session is
    // created with it.
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForRequest = 17;
    configuration.HTTPAdditionalHeaders = {{"X-Client", "tovaran"}};
    auto manager = std::make_shared<RLHTTPSessionManager>(URL::create(baseURL), configuration);
    // A JSON serializer in place of the initial form serializer, so a copy that fell back to the
    // initial one would show up by its class.
    auto request = RLJSONRequestSerializer::serializer();
    request->setValue("seller-7", "X-Shop");
    manager->setRequestSerializer(request);
    // The plain response serializer hands over the raw bytes. Accepting 404 gives it a status set
    // that can be told from the initial one.
    auto response = RLHTTPResponseSerializer::serializer();
    response->acceptableStatusCodes = std::set<int64_t>{200, 404};
    manager->setResponseSerializer(response);
    return manager;
}

// The base URL must be passed in its stored form, with the trailing slash. A fatal assertion
// leaves only this helper, and the calling test carries on after it.
void expectCustomised(const RLHTTPSessionManager& manager, const std::string& baseURL) {
    ASSERT_TRUE(manager.baseURL());
    EXPECT_EQ(manager.baseURL()->absoluteString(), baseURL);
    EXPECT_EQ(manager.session()->configuration().timeoutIntervalForRequest, 17);
    EXPECT_EQ(manager.session()->configuration().HTTPAdditionalHeaders.at("X-Client"), "tovaran");
    auto request = std::dynamic_pointer_cast<RLJSONRequestSerializer>(manager.requestSerializer());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Shop"), "seller-7");
    auto response = manager.responseSerializer();
    ASSERT_TRUE(response);
    // An exact match is wanted: a cast would also let through a serializer of a derived class.
    EXPECT_TRUE(hasClass<RLHTTPResponseSerializer>(response));
    EXPECT_EQ(response->acceptableStatusCodes, (std::set<int64_t>{200, 404}));
}

TEST_F(RLHTTPSessionManagerTest, InitialSerializers) {
    auto manager = RLHTTPSessionManager::manager();
    auto request = manager->requestSerializer();
    auto response = manager->responseSerializer();
    EXPECT_TRUE(hasClass<RLHTTPRequestSerializer>(request));
    // JSON applies to responses only; requests start with the plain serializer, which encodes
    // forms.
    EXPECT_TRUE(hasClass<RLJSONResponseSerializer>(response));
    // nullptr leaves the request serializer in place.
    manager->setRequestSerializer(nullptr);
    EXPECT_TRUE(manager->requestSerializer());
}

TEST_F(RLHTTPSessionManagerTest, CopyCarriesBaseURLConfigurationAndCopiesOfTheSerializers) {
    auto original = keep(customised(server.url("/api")));
    // copy() returns a more general pointer. The cast gives null if the copy lost its HTTP class,
    // and the assertion catches that.
    auto copied = keep(std::dynamic_pointer_cast<RLHTTPSessionManager>(original->copy()));
    ASSERT_TRUE(copied);
    expectCustomised(*copied, server.url("/api/"));
    // Equal settings but different objects: changing a serializer on one manager must not affect
    // the other, and ending one session must not end both.
    EXPECT_NE(copied->session(), original->session());
    EXPECT_NE(copied->requestSerializer(), original->requestSerializer());
    EXPECT_NE(copied->responseSerializer(), original->responseSerializer());

    // The copy works on its own: the copied JSON serializer writes the body.
    TaskOutcome outcome;
    ASSERT_TRUE(copied->POST("items", RLParameterValue::dictionary({{"n", 1}}), outcome.success(), outcome.failure()));
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.successes, 1);
    ASSERT_TRUE(server.lastRequest());
    EXPECT_EQ(server.lastRequest()->path, "/api/items");
    // The initial form serializer would have sent n=1 instead.
    EXPECT_EQ(server.lastRequest()->body, R"({"n":1})");
    EXPECT_EQ(server.lastRequest()->header("X-Client"), "tovaran");
    // The copied response serializer does not parse, so the object is Data although the server
    // answers with JSON.
    EXPECT_TRUE(std::any_cast<Data>(&outcome.object));
}

TEST_F(RLHTTPSessionManagerTest, ArchiveRoundTripKeepsEverySetting) {
    auto original = keep(customised(server.url("/api")));
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(original, true, &error);
    ASSERT_TRUE(data) << error.description();
    auto decoded = keep(KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPSessionManager>(*data, &error));
    ASSERT_TRUE(decoded) << error.description();
    expectCustomised(*decoded, server.url("/api/"));

    // Read as its base class, it is still an HTTP session manager.
    auto asBase = keep(KeyedUnarchiver::unarchivedObjectOfClass<RLURLSessionManager>(*data, &error));
    ASSERT_TRUE(asBase) << error.description();
    EXPECT_TRUE(std::dynamic_pointer_cast<RLHTTPSessionManager>(asBase));

    // A manager without a base URL archives without one.
    auto plain = keep(RLHTTPSessionManager::manager());
    auto plainData = KeyedArchiver::archivedDataWithRootObject(plain, true);
    ASSERT_TRUE(plainData);
    auto plainDecoded = keep(KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPSessionManager>(*plainData));
    ASSERT_TRUE(plainDecoded);
    EXPECT_EQ(plainDecoded->baseURL(), nullptr);
    auto response = plainDecoded->responseSerializer();
    EXPECT_TRUE(hasClass<RLJSONResponseSerializer>(response));
}

// Writes what an archive of a manager with only a background identifier holds.
struct IdentifierOnlyArchive : Coding {
    std::string identifier, baseURL;
    // Only these two keys are written, so the decoder finds neither a configuration nor any
    // serializers.
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeObject(Value(identifier), "identifier");
        coder.encodeObject(Value(baseURL), "baseURL");
    }
    // Present for registration only. The archive names RLHTTPSessionManager, so decoding goes to
    // that class and never comes here.
    static std::shared_ptr<IdentifierOnlyArchive> createWithCoder(KeyedUnarchiver&) { return nullptr; }
    static bool supportsSecureCoding() { return true; }
};

TEST_F(RLHTTPSessionManagerTest, ArchiveWithOnlyAnIdentifierGetsABackgroundConfiguration) {
    // Static, so the class is registered once per process even when the tests are repeated within
    // one run.
    static const bool registered = ClassRegistry::registerClass<IdentifierOnlyArchive>("TestIdentifierOnlyArchive");
    ASSERT_TRUE(registered);
    auto archive = std::make_shared<IdentifierOnlyArchive>();
    archive->identifier = "org.tovaran.background.7";
    archive->baseURL = server.url("/bg");
    KeyedArchiver archiver(true);
    // Makes the archive record the manager's name for this class, so that the manager's decoder
    // reads these keys. It must be set before the root object is encoded.
    archiver.setClassName("RLHTTPSessionManager", "TestIdentifierOnlyArchive");
    archiver.encodeRootObject(archive);
    auto data = archiver.encodedData();
    ASSERT_TRUE(data);

    Error error;
    auto decoded = keep(KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPSessionManager>(*data, &error));
    ASSERT_TRUE(decoded) << error.description();
    EXPECT_EQ(decoded->session()->configuration().identifier, "org.tovaran.background.7");
    // Decoding adds the trailing slash too: the archive holds /bg and the manager reports /bg/.
    EXPECT_EQ(decoded->baseURL()->absoluteString(), server.url("/bg/"));
    // Missing serializers keep the initial ones, so the manager still works.
    TaskOutcome outcome;
    ASSERT_TRUE(decoded->GET("ping", std::nullopt, outcome.success(), outcome.failure()));
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.successes, 1);
    EXPECT_EQ(server.lastRequest()->path, "/bg/ping");
}

TEST_F(RLHTTPSessionManagerTest, CorruptArchivesMakeNoManager) {
    struct BadBaseURL : Coding {
        void encodeWithCoder(KeyedArchiver& coder) const override {
            // The blanks keep this from being a URL. The key is present but unusable, unlike in an
            // archive that has no base URL.
            coder.encodeObject(Value("not a url"), "baseURL");
        }
        static std::shared_ptr<BadBaseURL> createWithCoder(KeyedUnarchiver&) { return nullptr; }
        static bool supportsSecureCoding() { return true; }
    };
    static const bool registered = ClassRegistry::registerClass<BadBaseURL>("TestBadBaseURLArchive");
    ASSERT_TRUE(registered);
    KeyedArchiver archiver(true);
    archiver.setClassName("RLHTTPSessionManager", "TestBadBaseURLArchive");
    archiver.encodeRootObject(std::make_shared<BadBaseURL>());
    auto data = archiver.encodedData();
    ASSERT_TRUE(data);
    Error error;
    // Decoding must fail as a whole rather than give a manager with a null base URL, which would
    // pass for a valid one.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPSessionManager>(*data, &error));
    EXPECT_EQ(error.code, FoundationError::CoderReadCorrupt);
}

TEST_F(RLHTTPSessionManagerTest, Description) {
    // The variable holds the description text, not the manager.
    auto manager = std::make_shared<RLHTTPSessionManager>(URL::create("http://shop.example/api"))->description();
    // regex_match must cover the entire string. Addresses and the queue's name vary from run to
    // run, so only their form is fixed.
    EXPECT_TRUE(std::regex_match(manager, std::regex("<RLHTTPSessionManager: 0x[0-9a-f]+, baseURL: "
                                                     "http://shop.example/api/, session: <URLSession: 0x[0-9a-f]+>, "
                                                     "operationQueue: <OperationQueue: 0x[0-9a-f]+>\\{name = '.*'\\}>")))
        << manager;
    // A missing base URL is printed as (null) and not left out.
    EXPECT_NE(RLHTTPSessionManager::manager()->description().find("baseURL: (null), "), std::string::npos);
}

}  // namespace

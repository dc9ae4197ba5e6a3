// The request-operation manager against loopback servers: each verb on the
// wire, base URLs, serializer errors, the settings it hands its operations,
// its queue, copies, archives, description and TLS.
#include "http/RLHTTPRequestOperationManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/RLMultipartFormData.h"
#include "platform/core/Crypto.h"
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
using testsupport::TestServer;

namespace {

using httptest::bytesOf;

// Lets go of an operation that is never run: its completion closure holds it
// until it has run.
void discard(const std::shared_ptr<RLHTTPRequestOperation>& operation) {
    // A null pointer is accepted, so a test can hand over whatever a call returned. Setting the
    // completion block to nullptr drops the closure that kept the operation alive, and the last
    // shared_ptr outside can then free it.
    if (operation) operation->setCompletionBlock(nullptr);
}

using Outcome = httptest::CallOutcome<std::shared_ptr<RLHTTPRequestOperation>>;

// GoogleTest builds a new fixture for each test, so every test here has its own loopback server
// and request log. The managers come from managerAt or are built in the test, and whatever they
// send to this server is answered by the one catch-all route, which tests then compare with what
// the server logged.
class RLHTTPRequestOperationManagerTest : public ::testing::Test {
protected:
    // The route is registered before the server starts, so no request can arrive while there is
    // nothing to answer it.
    void SetUp() override {
        // Every method and path: JSON naming the method.
        server.route("*", "/*", [](const TestServer::Request& r) {
            // The body is joined from three pieces, the first ending in an open quote. For PATCH
            // it reads {"ok":true,"method":"PATCH"}, so the decoded response alone shows which
            // verb arrived.
            return TestServer::Response{.headers = {{"Content-Type", "application/json"}},
                                        .body = R"({"ok":true,"method":")" + r.method + "\"}"};
        });
        server.start();
    }

    // The path is passed on as given. Most tests use "/api" without a closing slash and rely on
    // the manager to add it, as URLStringsResolveAgainstTheBaseURL checks.
    std::shared_ptr<RLHTTPRequestOperationManager> managerAt(const std::string& path) {
        return std::make_shared<RLHTTPRequestOperationManager>(URL::create(server.url(path)));
    }

    // As a fixture member it outlives the locals of the test body, so managers and outcomes are
    // gone before the server is.
    TestServer server;
};

// ---------------------------------------------------------------------------
// Verbs on the wire

TEST_F(RLHTTPRequestOperationManagerTest, EachVerbSendsItsMethodParametersAndHeaders) {
    auto manager = managerAt("/api");
    // Set once on the manager's serializer, not per request, so finding the header on all six
    // verbs shows that each of them builds its request through that serializer.
    manager->requestSerializer()->setValue("seller-7", "X-Shop");
    const RLParameterValue parameters = RLParameterValue::dictionary({{"q", "a b&c"}, {"n", 2}});
    using Call = std::function<std::shared_ptr<RLHTTPRequestOperation>(Outcome&)>;
    // One row per verb. The call takes the outcome as an argument because each pass of the loop
    // makes a new one.
    struct Case {
        const char* method;
        Call call;
        // True where the parameters belong in the URL's query, false where they belong in the
        // body.
        bool inQuery;
    };
    // The lambdas capture the manager and parameters by reference, which works because the table
    // lives no longer than they do. HEAD takes headSuccess, since its success closure receives the
    // operation but no response object.
    const Case cases[] = {
        {"GET", [&](Outcome& o) { return manager->GET("items", parameters, o.success(), o.failure()); }, true},
        {"HEAD", [&](Outcome& o) { return manager->HEAD("items", parameters, o.headSuccess(), o.failure()); }, true},
        {"DELETE", [&](Outcome& o) { return manager->DELETE("items", parameters, o.success(), o.failure()); }, true},
        {"POST", [&](Outcome& o) { return manager->POST("items", parameters, o.success(), o.failure()); }, false},
        {"PUT", [&](Outcome& o) { return manager->PUT("items", parameters, o.success(), o.failure()); }, false},
        {"PATCH", [&](Outcome& o) { return manager->PATCH("items", parameters, o.success(), o.failure()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // With the log emptied, lastRequest() below cannot return the request of the verb before.
        server.clearLog();
        // The closures hold a plain pointer to this outcome, so it has to stay in scope until one
        // of them has run.
        Outcome outcome;
        auto operation = c.call(outcome);
        ASSERT_TRUE(operation);
        // Each closure raises its counter as its last step, so once done() is true the item, queue
        // label and error or object are already stored and can be read without the mutex.
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        // done() is also true after a failure, hence the separate check for success, which prints
        // the error if there was one.
        ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
        // The flag starts as true and is only ever cleared, so it says something only because a
        // closure is known to have run by now.
        EXPECT_TRUE(outcome.onMain);
        // Compares pointers: the closure receives the very operation that the call returned.
        EXPECT_EQ(outcome.item, operation);

        auto request = server.lastRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->path, "/api/items");
        EXPECT_EQ(request->header("X-Shop"), "seller-7");
        // The pairs come out in key order, n before q, although q is written first above. The
        // space becomes %20 and the ampersand %26; left bare, the ampersand would split the value
        // into two pairs.
        const std::string encoded = "n=2&q=a%20b%26c";
        // Both places are checked for every verb, so parameters sent in the query and the body at
        // once would fail as well.
        if (c.inQuery) {
            EXPECT_EQ(request->query, encoded);
            EXPECT_EQ(request->body, "");
        } else {
            EXPECT_EQ(request->query, "");
            EXPECT_EQ(request->body, encoded);
            EXPECT_EQ(request->header("Content-Type"), "application/x-www-form-urlencoded");
        }
        // The JSON response serializer is the manager's default.
        if (std::string(c.method) != "HEAD") {
            // The pointer form of any_cast gives null instead of throwing when the object is empty
            // or of another type. HEAD is left out because headSuccess stores no object.
            const Value* json = std::any_cast<Value>(&outcome.object);
            ASSERT_TRUE(json);
            EXPECT_EQ((*json)["method"], Value(c.method));
        }
    }

    // HEAD without closures: nothing to call, nothing breaks.
    server.clearLog();
    auto bare = manager->HEAD("items", std::nullopt, nullptr, nullptr);
    ASSERT_TRUE(bare);
    // With no closures there is no outcome to watch, so the operation's own state and the server's
    // log are used. The log was just cleared, so a count of 1 means this request.
    ASSERT_TRUE(runUntil([&] { return bare->isFinished() && server.requestCount() == 1; }));
    EXPECT_FALSE(bare->error());
}

// Covers the POST overload that takes a form-building closure. The title is non-ASCII, so the test
// also shows that its bytes survive the trip unchanged.
TEST_F(RLHTTPRequestOperationManagerTest, MultipartPostSendsFieldsAndParts) {
    auto manager = managerAt("/api/");
    Outcome outcome;
    auto operation = manager->POST(
        "upload", RLParameterValue::dictionary({{"title", "蓝色杯子"}}),
        [](RLMultipartFormData& form) {
            // The arguments are the bytes, the field name, the file name and the content type,
            // each checked separately on the server's side below.
            form.appendPartWithFileData(bytesOf("cup bytes"), "photo", "cup.jpg", "image/jpeg");
        },
        outcome.success(), outcome.failure());
    ASSERT_TRUE(operation);
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
    auto request = server.lastRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/api/upload");
    // The boundary's own value is not known here, so only the fixed beginning is compared. The
    // server could not have split the parts below without it.
    EXPECT_TRUE(request->header("Content-Type").starts_with("multipart/form-data; boundary="));
    // One part comes from the closure and one from the parameters. The closure's file is expected
    // first and the title field after it, although the parameters come first in the call.
    ASSERT_EQ(request->formParts.size(), 2u);
    EXPECT_EQ(request->formParts[0].name, "photo");
    EXPECT_EQ(request->formParts[0].filename, "cup.jpg");
    EXPECT_EQ(request->formParts[0].contentType, "image/jpeg");
    EXPECT_EQ(request->formParts[0].content, "cup bytes");
    EXPECT_EQ(request->formParts[1].name, "title");
    EXPECT_EQ(request->formParts[1].content, "蓝色杯子");
}

// ---------------------------------------------------------------------------
// Base URLs

TEST_F(RLHTTPRequestOperationManagerTest, URLStringsResolveAgainstTheBaseURL) {
    const std::string root = server.baseURL();
    // A row gives the base as passed in, the base as the manager reports it, the string to resolve
    // and the full URL expected on the operation's request.
    struct Case {
        // Empty stands for a manager made with a null base URL; storedBase is then not looked at.
        std::optional<std::string> base;
        std::string storedBase;  // baseURL() afterwards
        std::string string;
        std::string resolved;
    };
    // With base /api/v1, stored as /api/v1/, "../v2/items" climbs out of v1 and gives
    // /api/v2/items, while "/root" replaces the whole path. A base without a path gets no slash
    // added. A query in the base stays in baseURL(), with the slash put before it, but is not
    // passed on to the resolved URL. A fragment in the string is kept.
    const Case cases[] = {
        // One segment without "/" then one segment: beneath it, not beside it.
        {root + "/api", root + "/api/", "items", root + "/api/items"},
        {root + "/api/", root + "/api/", "items", root + "/api/items"},
        {root + "/api/v1", root + "/api/v1/", "../v2/items", root + "/api/v2/items"},
        {root + "/api", root + "/api/", "/root", root + "/root"},
        {root + "/api", root + "/api/", "items?page=1#top", root + "/api/items?page=1#top"},
        {root, root, "items", root + "/items"},
        {root + "/api?key=1", root + "/api/?key=1", "items", root + "/api/items"},
        // Absolute strings ignore the base, and need none.
        {"http://127.0.0.1:1/elsewhere", "http://127.0.0.1:1/elsewhere/", root + "/abs", root + "/abs"},
        {std::nullopt, "", root + "/abs", root + "/abs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base.value_or("(no base)") + " + " + c.string);
        auto manager = std::make_shared<RLHTTPRequestOperationManager>(c.base ? URL::create(*c.base) : nullptr);
        if (c.base) {
            ASSERT_TRUE(manager->baseURL());
            EXPECT_EQ(manager->baseURL()->absoluteString(), c.storedBase);
        } else {
            EXPECT_FALSE(manager->baseURL());
        }
        // This call builds the operation without sending it, so a row may name a port where
        // nothing is expected to answer.
        auto operation = manager->HTTPRequestOperationWithHTTPMethod("GET", c.string, std::nullopt, nullptr, nullptr);
        ASSERT_TRUE(operation);
        EXPECT_EQ(operation->request().URL->absoluteString(), c.resolved);
        // Made, not enqueued.
        EXPECT_EQ(manager->operationQueue->operationCount(), 0);
        // The ready state shows that the operation has not begun, beyond merely being absent from
        // the queue.
        EXPECT_EQ(operation->state(), RLOperationReadyState);
        discard(operation);
    }
    EXPECT_FALSE(RLHTTPRequestOperationManager::manager()->baseURL());

    // Over the wire: an absolute URL string with parameters, beside a base elsewhere.
    auto manager = std::make_shared<RLHTTPRequestOperationManager>(URL::create("http://127.0.0.1:1/elsewhere"));
    Outcome outcome;
    // The base points at another port than the test server, so a success can only come from the
    // absolute string being used as it is. The parameters are still added to it: "/abs" with k=v
    // goes out as "/abs?k=v".
    manager->GET(server.url("/abs"), RLParameterValue::dictionary({{"k", "v"}}), outcome.success(), outcome.failure());
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.successes, 1);
    ASSERT_TRUE(server.lastRequest());
    EXPECT_EQ(server.lastRequest()->target, "/abs?k=v");
}

// ---------------------------------------------------------------------------
// Serializer errors

TEST_F(RLHTTPRequestOperationManagerTest, ASerializerErrorCallsFailureWithoutAnOperation) {
    // The label is what tells the queues apart: record() stores the label of the queue it runs on,
    // and the check below compares it with this one.
    const auto queue = DispatchQueue::create("org.tovaran.test.manager-completion");
    // Unlike the table of verbs, the call also takes the manager, because every case is run on a
    // new one.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<RLHTTPRequestOperation>(RLHTTPRequestOperationManager&, Outcome&)> call;
    };
    // An array is a valid value, but it has no keys from which name=value pairs could be made.
    const RLParameterValue notADictionary = RLParameterValue(Value::array({1, 2}));
    // Every row fails while the request is being built, before anything is sent: two through their
    // parameters, two through a space or a bar in the URL string, and one through the serializer's
    // settings.
    const Case cases[] = {
        {"GET with parameters that are not a dictionary",
         [&](auto& m, Outcome& o) { return m.GET("items", notADictionary, o.success(), o.failure()); }},
        {"POST with parameters that are not a dictionary",
         [&](auto& m, Outcome& o) { return m.POST("items", RLParameterValue("a=1"), o.success(), o.failure()); }},
        {"HEAD with a URL string that does not parse",
         [&](auto& m, Outcome& o) { return m.HEAD("it ems", std::nullopt, o.headSuccess(), o.failure()); }},
        {"multipart POST with a URL string that does not parse",
         [&](auto& m, Outcome& o) {
             // The form closure adds nothing, so the URL string is the only thing here that can
             // fail.
             return m.POST("a|b", std::nullopt, [](RLMultipartFormData&) {}, o.success(), o.failure());
         }},
        {"a method on its own with a style but no closure",
         [&](auto& m, Outcome& o) {
             // This changes the manager's own serializer for good. It cannot affect other rows,
             // since each gets its own manager.
             m.requestSerializer()->setQueryStringSerializationWithStyle(1);
             return m.HTTPRequestOperationWithHTTPMethod("DELETE", "items", RLParameterValue::dictionary({{"a", 1}}),
                                                         o.success(), o.failure());
         }},
    };
    // Five cases run twice, ten calls in all: first with the default completion on the main
    // thread, then with a queue and group of the test's own.
    for (const bool ownQueue : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ownQueue ? ", own completion queue and group" : ""));
            auto manager = managerAt("/api");
            if (ownQueue) {
                // The queue is shared by all cases, but the group is new for each, so waiting on
                // it concerns this case's failure alone.
                manager->completionQueue = queue;
                manager->completionGroup = DispatchGroup::create();
            }
            Outcome outcome;
            // The returned pointer is null, so the caller learns the reason solely through the
            // failure closure.
            EXPECT_FALSE(c.call(*manager, outcome));
            EXPECT_EQ(manager->operationQueue->operationCount(), 0);
            if (ownQueue) {
                // The failure is a member of the completion group.
                ASSERT_TRUE(manager->completionGroup->wait(testsupport::kTestTimeout));
                // Checked straight after the wait and without runUntil: the closure must have run
                // before the group became empty, so a caller may rely on the group alone.
                EXPECT_EQ(outcome.failures, 1);
            }
            ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
            EXPECT_EQ(outcome.failures, 1);
            EXPECT_EQ(outcome.successes, 0);
            // No operation was made, so the failure closure gets a null pointer. Closures passed
            // to the manager have to allow for that before using their first argument.
            EXPECT_FALSE(outcome.item);
            ASSERT_TRUE(outcome.error);
            // Unusable parameters and unusable URL strings share one domain and code, so callers
            // cannot tell them apart by these two.
            EXPECT_TRUE(outcome.error->is(RLURLRequestSerializationErrorDomain, URLError::BadURL))
                << outcome.error->description();
            if (ownQueue) EXPECT_EQ(outcome.queueLabel, queue->label());
            else EXPECT_TRUE(outcome.onMain);
        }
    }
    // Without a failure closure there is nothing to call.
    auto manager = managerAt("/api");
    // The result is still null and nothing is queued, which is the one sign of the error when no
    // failure closure is given.
    EXPECT_FALSE(manager->GET("items", notADictionary, nullptr, nullptr));
    EXPECT_EQ(manager->operationQueue->operationCount(), 0);
}

// ---------------------------------------------------------------------------
// Settings, queue, reachability

TEST_F(RLHTTPRequestOperationManagerTest, OperationsTakeTheManagersSettings) {
    auto manager = managerAt("/api");
    // These checks pin down the defaults. They also give the later part its meaning, where
    // settings are changed and then looked for on an operation.
    EXPECT_TRUE(manager->shouldUseCredentialStorage);
    EXPECT_FALSE(manager->credential);
    EXPECT_FALSE(manager->completionQueue);
    EXPECT_FALSE(manager->completionGroup);
    ASSERT_TRUE(manager->securityPolicy);
    EXPECT_EQ(manager->securityPolicy->SSLPinningMode, RLSSLPinningMode::None);
    EXPECT_EQ(manager->reachabilityManager, RLNetworkReachabilityManager::sharedManager());
    EXPECT_TRUE(std::dynamic_pointer_cast<RLJSONResponseSerializer>(manager->responseSerializer()));
    // Typeid through a reference gives the object's real class. A dynamic cast would also accept a
    // subclass such as the JSON request serializer, and the default has to be exactly the plain
    // one.
    const RLHTTPRequestSerializer& initialRequestSerializer = *manager->requestSerializer();
    EXPECT_EQ(typeid(initialRequestSerializer), typeid(RLHTTPRequestSerializer));
    EXPECT_EQ(manager->operationQueue->maxConcurrentOperationCount(),
              kOperationQueueDefaultMaxConcurrentOperationCount);
    // A manager always has serializers.
    const auto requestSerializer = manager->requestSerializer();
    // Passing null is ignored instead of clearing the serializer: the request serializer
    // afterwards is the same object as before.
    manager->setRequestSerializer(nullptr);
    manager->setResponseSerializer(nullptr);
    EXPECT_EQ(manager->requestSerializer(), requestSerializer);
    EXPECT_TRUE(manager->responseSerializer());

    const auto completionQueue = DispatchQueue::create("org.tovaran.test.manager-settings");
    // Each setting from here on is moved away from its default, so finding it on the operation
    // cannot be a coincidence of equal defaults.
    manager->shouldUseCredentialStorage = false;
    manager->credential = URLCredential::credentialWithUser("seller", "secret", URLCredentialPersistence::None);
    manager->securityPolicy = RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode::PublicKey);
    manager->setResponseSerializer(RLHTTPResponseSerializer::serializer());
    manager->completionQueue = completionQueue;
    manager->completionGroup = DispatchGroup::create();
    manager->operationQueue = std::make_shared<OperationQueue>("org.tovaran.test.manager-operations");
    // Suspending holds the operation back while it is inspected. On a running queue it might have
    // finished and left before the checks below.
    manager->operationQueue->setSuspended(true);

    Outcome outcome;
    auto operation = manager->GET("items", std::nullopt, outcome.success(), outcome.failure());
    ASSERT_TRUE(operation);
    // The operation holds the manager's own serializer object, not a copy, so changes made to that
    // object later are visible to both. The credential, policy and completion group are compared
    // the same way.
    EXPECT_EQ(operation->responseSerializer(), manager->responseSerializer());
    EXPECT_FALSE(operation->shouldUseCredentialStorage());
    EXPECT_EQ(operation->credential(), manager->credential);
    EXPECT_EQ(operation->securityPolicy(), manager->securityPolicy);
    EXPECT_EQ(operation->completionQueue(), completionQueue);
    EXPECT_EQ(operation->completionGroup(), manager->completionGroup);
    // Waiting in the manager's own queue, not yet sent.
    EXPECT_EQ(manager->operationQueue->operations(), std::vector<std::shared_ptr<Operation>>{operation});

    manager->operationQueue->setSuspended(false);
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
    // Once a completion queue is set, the closures run there and no longer on the main thread.
    EXPECT_EQ(outcome.queueLabel, completionQueue->label());
    EXPECT_TRUE(manager->completionGroup->wait(testsupport::kTestTimeout));
    // The plain response serializer gives the bytes.
    const Data* body = std::any_cast<Data>(&outcome.object);
    // A null here means that the object was not raw bytes, for example because the JSON serializer
    // was still in use and had produced a Value.
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, bytesOf(R"({"ok":true,"method":"GET"})"));
    // Waited for instead of checked at once, because a closure having run does not mean that the
    // operation has already left the queue.
    EXPECT_TRUE(runUntil([&] { return manager->operationQueue->operationCount() == 0; }));

    // Without a queue the operation is returned, not run.
    manager->operationQueue = nullptr;
    // Everything but the last step still happens: the operation is built and handed back in its
    // ready state, and starting it is up to the caller.
    auto idle = manager->GET("items", std::nullopt, nullptr, nullptr);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->state(), RLOperationReadyState);
    discard(idle);

    // A request of the caller's own is not enqueued either.
    auto own = manager->HTTPRequestOperationWithRequest(URLRequest(URL::create(server.url("/api/own"))), nullptr,
                                                        nullptr);
    // The URL is taken from the request unchanged, with no resolving against the base, yet the
    // manager's credential is applied just as for the verbs.
    EXPECT_EQ(own->request().URL->absoluteString(), server.url("/api/own"));
    EXPECT_EQ(own->credential(), manager->credential);
    discard(own);
}

// The object addresses differ from run to run, so the text is matched against a pattern. The dots
// of the server's URL are escaped first; otherwise each would match any character.
TEST_F(RLHTTPRequestOperationManagerTest, DescriptionNamesTheBaseURLAndTheQueue) {
    auto manager = managerAt("/api");
    manager->operationQueue->setName("uploads");
    const std::regex withBase("<RLHTTPRequestOperationManager: 0x[0-9a-f]+, baseURL: " +
                              std::regex_replace(server.url("/api/"), std::regex(R"([.])"), R"(\.)") +
                              R"(, operationQueue: <OperationQueue: 0x[0-9a-f]+>\{name = 'uploads'\}>)");
    // regex_match demands that the whole string fits, so extra text before or after the
    // description fails too.
    EXPECT_TRUE(std::regex_match(manager->description(), withBase)) << manager->description();
    const std::string bare = RLHTTPRequestOperationManager::manager()->description();
    // A manager without a base URL prints (null) in its place, keeping the other fields where they
    // are.
    EXPECT_NE(bare.find(", baseURL: (null), "), std::string::npos) << bare;
}

// ---------------------------------------------------------------------------
// Copies and archives

// A manager configured apart from its defaults.
std::shared_ptr<RLHTTPRequestOperationManager> configured(const std::string& base) {
    // Two groups of settings are made here. The base URL and both serializers must survive a copy
    // or an archive; the credential, completion queue, group and policy are set so that
    // expectCarried can see them dropped.
    auto manager = std::make_shared<RLHTTPRequestOperationManager>(URL::create(base));
    auto requests = RLJSONRequestSerializer::serializer();
    requests->setValue("seller-7", "X-Shop");
    manager->setRequestSerializer(requests);
    auto responses = RLHTTPResponseSerializer::serializer();
    // A set chosen for the test, so that finding exactly 200 and 404 later proves the setting was
    // carried over and not created anew.
    responses->acceptableStatusCodes = std::set<int64_t>{200, 404};
    manager->setResponseSerializer(responses);
    manager->shouldUseCredentialStorage = false;
    manager->credential = URLCredential::credentialWithUser("seller", "secret", URLCredentialPersistence::None);
    manager->completionQueue = DispatchQueue::create("org.tovaran.test.manager-copy");
    manager->completionGroup = DispatchGroup::create();
    manager->securityPolicy = RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode::Certificate);
    return manager;
}

// What a copy and a decoded archive share with the original.
void expectCarried(const RLHTTPRequestOperationManager& original, const RLHTTPRequestOperationManager& other) {
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next step.
    ASSERT_TRUE(other.baseURL());
    EXPECT_EQ(other.baseURL()->absoluteString(), original.baseURL()->absoluteString());
    // Serializers of the same classes and settings, not the same objects.
    EXPECT_NE(other.requestSerializer(), original.requestSerializer());
    EXPECT_TRUE(std::dynamic_pointer_cast<RLJSONRequestSerializer>(other.requestSerializer()));
    EXPECT_EQ(other.requestSerializer()->valueForHTTPHeaderField("X-Shop"), "seller-7");
    EXPECT_NE(other.responseSerializer(), original.responseSerializer());
    // The exact class matters: a new manager starts with the JSON response serializer, so the
    // plain class shows that the original's choice replaced the default.
    const RLHTTPResponseSerializer& responses = *other.responseSerializer();
    EXPECT_EQ(typeid(responses), typeid(RLHTTPResponseSerializer));
    // The parentheses keep the comma inside the braces from being read by the macro as a separator
    // between arguments.
    EXPECT_EQ(other.responseSerializer()->acceptableStatusCodes, (std::set<int64_t>{200, 404}));
    // Everything else starts afresh, with a queue of its own.
    ASSERT_TRUE(other.operationQueue);
    // With separate queues, suspending or renaming one manager's queue leaves the other's alone.
    EXPECT_NE(other.operationQueue, original.operationQueue);
    EXPECT_TRUE(other.shouldUseCredentialStorage);
    EXPECT_FALSE(other.credential);
    EXPECT_FALSE(other.completionQueue);
    EXPECT_FALSE(other.completionGroup);
    // The original was set to Certificate, so None here means that pinning is not inherited. Code
    // that copies or decodes a manager has to set its policy, credential and completion queue
    // again.
    EXPECT_EQ(other.securityPolicy->SSLPinningMode, RLSSLPinningMode::None);
}

// Copying and archiving are held to the same helper, so a property added to one path and not the
// other shows up here.
TEST_F(RLHTTPRequestOperationManagerTest, CopiesAndArchivesKeepTheBaseURLAndSerializers) {
    auto manager = configured(server.url("/api"));
    auto copy = manager->copy();
    ASSERT_TRUE(copy);
    expectCarried(*manager, *copy);

    Error error;
    auto archive = KeyedArchiver::archivedDataWithRootObject(manager, true, &error);
    ASSERT_TRUE(archive) << error.description();
    auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestOperationManager>(*archive, &error);
    ASSERT_TRUE(decoded) << error.description();
    expectCarried(*manager, *decoded);

    // The decoded manager works: JSON body, the header, its own queue.
    Outcome outcome;
    // The decoded request serializer decides the body's form: n = 1 goes out as {"n":1}, where the
    // plain serializer would have written n=1.
    decoded->POST("items", RLParameterValue::dictionary({{"n", 1}}), outcome.success(), outcome.failure());
    ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.successes, 1);
    ASSERT_TRUE(server.lastRequest());
    EXPECT_EQ(server.lastRequest()->path, "/api/items");
    EXPECT_EQ(server.lastRequest()->body, R"({"n":1})");
    EXPECT_EQ(server.lastRequest()->header("X-Shop"), "seller-7");

    // No base URL archives as none.
    archive = KeyedArchiver::archivedDataWithRootObject(RLHTTPRequestOperationManager::manager(), true, &error);
    ASSERT_TRUE(archive) << error.description();
    decoded = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestOperationManager>(*archive, &error);
    ASSERT_TRUE(decoded) << error.description();
    EXPECT_FALSE(decoded->baseURL());
    // Copying has to cope with a missing base URL in the same way as archiving does.
    EXPECT_FALSE(RLHTTPRequestOperationManager::manager()->copy()->baseURL());
}

// An archive written by hand, under the manager's class name.
class ForgedManager : public Coding {
public:
    // Each entry becomes one encoded object under its key, such as baseURL or responseSerializer.
    // A key left out is absent from the archive, which is how missing fields are tested.
    std::map<std::string, Object> fields;
    void encodeWithCoder(KeyedArchiver& coder) const override {
        for (const auto& [key, value] : fields) coder.encodeObject(value, key);
    }
    // Instances are only ever written. The archives carry the manager's class name, so reading
    // them goes through the manager's own decoding and not through here.
    static std::shared_ptr<ForgedManager> createWithCoder(KeyedUnarchiver&) { return nullptr; }
    static bool supportsSecureCoding() { return true; }
};

// Builds an archive that a real manager would not write, with missing or ill-typed fields, and
// returns its bytes for decoding as RLHTTPRequestOperationManager.
std::optional<Data> forgedArchive(std::map<std::string, Object> fields) {
    // A static local, so the class is registered once however many archives are made.
    static const bool registered = ClassRegistry::registerClass<ForgedManager>("TVForgedManager");
    (void)registered;
    auto forged = std::make_shared<ForgedManager>();
    forged->fields = std::move(fields);
    KeyedArchiver archiver(true);
    // Has to come before the root object is encoded, because the class name is written along with
    // it.
    archiver.setClassName("RLHTTPRequestOperationManager", "TVForgedManager");
    archiver.encodeRootObject(Object(forged));
    return archiver.encodedData();
}

// First shows that absent fields are accepted, then that a present field of the wrong kind makes
// the whole decoding fail instead of falling back to a default.
TEST(RLHTTPRequestOperationManagerArchiveTest, MissingSerializersKeepTheirDefaultsAndWrongOnesFail) {
    Error error;
    // Only a base URL: the serializers keep their initial classes.
    auto data = forgedArchive({{"baseURL", Object(Value("http://example.com/api"))}});
    ASSERT_TRUE(data);
    auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestOperationManager>(*data, &error);
    ASSERT_TRUE(decoded) << error.description();
    // The decoded base gains its closing slash just as one passed to the constructor does, which
    // is why "x" below resolves to /api/x and not to /x.
    EXPECT_EQ(decoded->baseURL()->absoluteString(), "http://example.com/api/");
    ASSERT_TRUE(decoded->requestSerializer());
    EXPECT_TRUE(std::dynamic_pointer_cast<RLJSONResponseSerializer>(decoded->responseSerializer()));
    // The operation is built but never started, so nothing is sent to example.com.
    auto operation = decoded->HTTPRequestOperationWithHTTPMethod("GET", "x", std::nullopt, nullptr, nullptr);
    ASSERT_TRUE(operation);
    EXPECT_EQ(operation->request().URL->absoluteString(), "http://example.com/api/x");
    discard(operation);

    struct Case {
        const char* name;
        std::map<std::string, Object> fields;
    };
    // Each row spoils a single field and leaves the others out. Since missing fields are harmless
    // by themselves, a failure must come from the spoiled one.
    const Case cases[] = {
        {"a base URL that does not parse", {{"baseURL", Object(Value("http://exa mple.com/"))}}},
        {"a base URL that is not a string", {{"baseURL", Object(Value(7))}}},
        {"a request serializer that is a response serializer",
         {{"requestSerializer", Object(RLJSONResponseSerializer::serializer())}}},
        {"a response serializer that is text", {{"responseSerializer", Object(Value("json"))}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data = forgedArchive(c.fields);
        ASSERT_TRUE(data);
        // The same error object serves every case, so it is reset to keep an earlier case's domain
        // from passing the check below.
        error = Error();
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestOperationManager>(*data, &error));
        EXPECT_EQ(error.domain, kFoundationErrorDomain);
    }
}

// ---------------------------------------------------------------------------
// TLS

TEST(RLHTTPRequestOperationManagerTLSTest, TheManagersSecurityPolicyDecidesAboutTheServer) {
    const auto& certificates = testsupport::TestCertificates::shared();
    // Makes the system's trust check accept the test's own authority, without which the default
    // policy would have no known root for this server. The setting lies outside the manager and
    // lasts until it is cleared at the end.
    ServerTrust::setAdditionalSystemAnchors({Certificate::createWithData(certificates.ca.certificateDER)});
    auto server = TestServer::https(certificates);
    server.route("GET", "/secure/items", TestServer::Response{.headers = {{"Content-Type", "application/json"}},
                                                              .body = R"({"items":[1,2]})"});
    server.start();
    auto pinnedElsewhere = RLSecurityPolicy::policyWithPinningMode(RLSSLPinningMode::Certificate);
    // Pins a certificate that the server does not present, so the chain is valid but the pin
    // cannot match.
    pinnedElsewhere->setPinnedCertificates(std::vector<Data>{certificates.unrelated.certificateDER});
    const std::string base = server.baseURL("localhost") + "/secure";
    // The default policy goes first and must succeed. That shows the server and its chain work, so
    // the failure in the second pass is down to the pin, the one thing that differs.
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned to another certificate" : "default policy");
        auto manager = std::make_shared<RLHTTPRequestOperationManager>(URL::create(base));
        // Set before GET, because an operation receives the manager's policy when it is made.
        if (pinned) manager->securityPolicy = pinnedElsewhere;
        Outcome outcome;
        manager->GET("items", std::nullopt, outcome.success(), outcome.failure());
        ASSERT_TRUE(runUntil([&] { return outcome.done(); }));
        if (!pinned) {
            ASSERT_EQ(outcome.successes, 1) << (outcome.error ? outcome.error->description() : "");
            const Value* json = std::any_cast<Value>(&outcome.object);
            ASSERT_TRUE(json);
            EXPECT_EQ((*json)["items"], Value::array({1, 2}));
        } else {
            ASSERT_EQ(outcome.failures, 1);
            EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
            // Here the operation exists and was run, so the failure closure receives it, unlike a
            // serializer error, where the pointer is null.
            EXPECT_EQ(outcome.item->request().URL->absoluteString(), base + "/items");
        }
    }
    // Clears the added authority again, so tests that run later in the same process do not trust
    // it.
    ServerTrust::setAdditionalSystemAnchors({});
}

}  // namespace

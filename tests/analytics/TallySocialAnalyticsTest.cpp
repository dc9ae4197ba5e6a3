// Share counts against the loopback analytics service (named by the client's
// bundle): the request's URL and body as the service reads them, each post's
// own answer, the arguments refused, a refused connection and the URL cache.
#include "analytics/TallySocialAnalytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "analytics/TLANSlotUDID.h"
#include "analytics/Tally.h"
#include "analytics/TallyHosts.h"
#include "analytics/internal/TallyApp.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/Dispatch.h"
#include "tests/analytics/TallyTestSandbox.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/AnalyticsService.h"

using namespace analytics;

namespace {

// Each case in a process of its own: the analytics SDK is one per process.
TOVARAN_EACH_CASE_APART(TallySocialAnalyticsTest);

using Blogs = std::vector<std::shared_ptr<TallySocialBlog>>;

std::shared_ptr<TallySocialBlog> blog(std::optional<std::string> platformType, std::optional<std::string> blogId,
                                      std::optional<std::string> usid,
                                      std::optional<TLANJsonDictionary> param = std::nullopt) {
    return std::make_shared<TallySocialBlog>(std::move(platformType), std::move(blogId), std::move(usid),
                                             std::move(param));
}

// What one post's completion got, and how often it was called.
struct Outcome {
    int calls = 0;
    std::optional<TLANJsonValue> answer;
    std::optional<platform::Error> error;
};

class TallySocialAnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = tallytest::processSandbox();
        ASSERT_TRUE(sandbox);
        platform::Sandbox::setCurrent(sandbox);
        ASSERT_TRUE(service.start()) << service.error();
        pointBundleAt(service.hostPort());
    }
    void TearDown() override {
        // Nothing of this test may still be under way when the next starts.
        TallySocialAnalytics::sharedInstance()->operationQueue->waitUntilAllOperationsAreFinished();
        drainMainQueue();
        service.stop();
        platform::URLCache::setSharedURLCache(nullptr);
    }

    void pointBundleAt(const std::string& host) {
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        info.extraKeys[kTallyShareHostInfoKey] = platform::Value(host);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
    }

    // Posts and keeps what the completion gets in outcomes[name].
    void post(const std::string& name, const Blogs& blogs, std::optional<std::string> appKey,
              std::optional<std::string> topic = std::nullopt) {
        outcomes[name];
        TallySocialAnalytics::postBlogCounts(blogs, appKey, topic,
                                             [this, name](std::optional<TLANJsonValue> answer,
                                                          std::optional<platform::Error> error) {
                                                 Outcome& outcome = outcomes[name];
                                                 ++outcome.calls;
                                                 outcome.answer = std::move(answer);
                                                 outcome.error = std::move(error);
                                             });
    }
    bool called(const std::string& name) { return outcomes[name].calls > 0; }

    // Runs the main queue until everything queued on it so far has run.
    static void drainMainQueue() {
        bool reached = false;
        platform::DispatchQueue::main()->async([&reached] { reached = true; });
        ASSERT_TRUE(testsupport::runUntil([&reached] { return reached; }));
    }

    // The requests' queries with the date's digits replaced by "D".
    std::vector<std::string> queries() {
        std::vector<std::string> found;
        for (const auto& request : service.shareRequests()) {
            found.push_back(std::regex_replace(request.query, std::regex("&date=[0-9]+$"), "&date=D"));
        }
        return found;
    }

    std::shared_ptr<platform::Sandbox> sandbox;
    devserver::AnalyticsService service;
    std::map<std::string, Outcome> outcomes;
};

// The query of each post, as the service got it; values are escaped one by
// one, the commas between them stay.
TEST_F(TallySocialAnalyticsTest, RequestURLAsTheServiceReadsIt) {
    struct Case {
        const char* name;
        Blogs blogs;
        std::optional<std::string> topic;
        std::string expected;  // from "&platform=" up to the date
    };
    const std::vector<Case> cases = {
        {"two shares, the second without ids",
         {blog("rookery", "1", "u1"), blog("heron", std::nullopt, std::nullopt)},
         std::nullopt,
         "&platform=rookery,heron&channel=3&version=3.4.8&usid=u1,&blogid=1,"},
        {"one share without a post id leaves the blogid out",
         {blog("rookery", std::nullopt, "u1")},
         std::nullopt,
         "&platform=rookery&channel=3&version=3.4.8&usid=u1"},
        {"one share with an empty post id leaves the blogid out",
         {blog("rookery", "", "u1")},
         std::nullopt,
         "&platform=rookery&channel=3&version=3.4.8&usid=u1"},
        {"a topic with spaces and Chinese characters",
         {blog("rookery", "7", "u1")},
         "spring sale 春",
         "&platform=rookery&channel=3&version=3.4.8&usid=u1&blogid=7&topic=spring%20sale%20%E6%98%A5"},
        {"ids with query characters are escaped",
         {blog("rook&ery", "x#1", "u=2&blogid=9"), blog("heron", "a,b", "u+3")},
         std::nullopt,
         "&platform=rook%26ery,heron&channel=3&version=3.4.8&usid=u%3D2%26blogid%3D9,u%2B3&blogid=x%231,a%2Cb"},
    };
    const std::string head = "deviceid=" + TLANSlotUDID::value() + ",02:00:00:00:00:00&idtype=slotudid,mac";
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        post(cases[i].name, cases[i].blogs, "5a1b2c3d", cases[i].topic);
        ASSERT_TRUE(testsupport::runUntil([&] { return called(cases[i].name); }));
        const auto requests = service.shareRequests();
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests.back().appKey, "5a1b2c3d");
        EXPECT_EQ(requests.back().method, "GET");
        EXPECT_EQ(queries().back(), head + cases[i].expected + "&date=D");
    }
}

// Without any param the post is a GET without a body; with one, a POST whose
// form body holds the JSON of each platform's param (the later share of a
// platform winning), and the answer reaches the completion.
TEST_F(TallySocialAnalyticsTest, GetWithoutBodyAndPostWithJSONBody) {
    service.setShareReply({.status = 200, .body = R"({"success":"ok","count":2})"});
    post("get", {blog("rookery", "1", "u1")}, "k1");
    ASSERT_TRUE(testsupport::runUntil([&] { return called("get"); }));

    TLANJsonDictionary first;
    first.setObject(TLANJsonValue(std::string("old")), std::string("title"));
    TLANJsonDictionary second;
    second.setObject(TLANJsonValue(std::string("新品")), std::string("title"));
    TLANJsonDictionary other;
    other.setObject(TLANJsonValue(3), std::string("n"));
    post("post", {blog("rookery", "1", "u1", first), blog("heron", "2", "u2", other), blog("rookery", "3", "u3", second)},
         "k1");
    ASSERT_TRUE(testsupport::runUntil([&] { return called("post"); }));

    const auto requests = service.shareRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    ASSERT_EQ(requests[1].body.rfind("data=", 0), 0u) << requests[1].body;
    const auto body = platform::JSON::read(std::string_view(requests[1].body).substr(5));
    ASSERT_TRUE(body) << requests[1].body;
    const platform::Value expected(platform::Value::Dictionary{
        {"rookery", platform::Value(platform::Value::Dictionary{{"title", platform::Value(std::string("新品"))}})},
        {"heron", platform::Value(platform::Value::Dictionary{{"n", platform::Value(int64_t(3))}})},
    });
    EXPECT_EQ(*body, expected);

    for (const char* name : {"get", "post"}) {
        SCOPED_TRACE(name);
        const Outcome& outcome = outcomes[name];
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.error);
        ASSERT_TRUE(outcome.answer && outcome.answer->isDictionary());
        const TLANJsonValue* success = outcome.answer->objectForKey("success");
        ASSERT_TRUE(success && success->asString());
        EXPECT_EQ(*success->asString(), "ok");
    }
}

// A reply that is not JSON reaches the completion as no answer and no error.
TEST_F(TallySocialAnalyticsTest, ReplyThatIsNotJSONIsAnAbsentAnswer) {
    service.setShareReply({.status = 200, .body = "<html>sign in</html>", .contentType = "text/html"});
    post("html", {blog("rookery", "1", "u1")}, "k1");
    ASSERT_TRUE(testsupport::runUntil([&] { return called("html"); }));
    EXPECT_FALSE(outcomes["html"].answer);
    EXPECT_FALSE(outcomes["html"].error);
}

// A share count's reply is a short JSON object: one of the SDK's bound (16
// KiB) comes through, one byte more reaches the completion as a failed load
// before it is collected.
TEST_F(TallySocialAnalyticsTest, ReplyLongerThanItsBoundIsAFailedLoad) {
    constexpr size_t kBound = 16 * 1024;
    const auto replyOfSize = [](size_t size) { return R"({"p":")" + std::string(size - 8, 'x') + R"("})"; };
    const struct {
        const char* name;
        size_t size;
        bool refused;
    } cases[] = {{"at the bound", kBound, false}, {"one byte past", kBound + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(replyOfSize(c.size).size(), c.size);
        service.setShareReply({.status = 200, .body = replyOfSize(c.size)});
        post(c.name, {blog("rookery", "1", "u1")}, "k1");
        ASSERT_TRUE(testsupport::runUntil([&] { return called(c.name); }));
        const Outcome& outcome = outcomes[c.name];
        EXPECT_EQ(bool(outcome.answer), !c.refused);
        EXPECT_EQ(outcome.error ? outcome.error->code : 0,
                  c.refused ? platform::URLError::DataLengthExceedsMaximum : 0);
    }
}

// An empty list or an empty or absent key sends nothing and never calls the
// completion.
TEST_F(TallySocialAnalyticsTest, EmptyListOrKeySendsNothing) {
    struct Case {
        const char* name;
        Blogs blogs;
        std::optional<std::string> appKey;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, "k1"},
        {"empty key", {blog("rookery", "1", "u1")}, ""},
        {"absent key", {blog("rookery", "1", "u1")}, std::nullopt},
    };
    for (const Case& c : cases) post(c.name, c.blogs, c.appKey);
    // A good post after them: once it is answered, anything the others sent
    // would have arrived before it.
    post("good", {blog("rookery", "1", "u1")}, "k1");
    ASSERT_TRUE(testsupport::runUntil([&] { return called("good"); }));
    TallySocialAnalytics::sharedInstance()->operationQueue->waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_EQ(service.shareRequests().size(), 1u);
    for (const Case& c : cases) EXPECT_EQ(outcomes[c.name].calls, 0) << c.name;
}

// A refused connection reaches the completion as the error; the process's
// URL cache is emptied and its capacities stay 0.
TEST_F(TallySocialAnalyticsTest, RefusedConnectionGivesErrorAndEmptiesURLCache) {
    auto cache = std::make_shared<platform::URLCache>(1 << 20, 1 << 20);
    platform::URLCache::setSharedURLCache(cache);
    // Looked up with a policy that takes any entry, fresh or not.
    const platform::URLRequest cachedRequest(platform::URL::create("http://127.0.0.1:1/image.png"),
                                             platform::URLRequestCachePolicy::ReturnCacheDataElseLoad);
    cache->storeCachedResponse(
        std::make_shared<platform::CachedURLResponse>(
            platform::HTTPURLResponse::create(cachedRequest.URL, 200, "HTTP/1.1", {}), platform::Data{1, 2, 3}),
        cachedRequest);
    ASSERT_TRUE(cache->cachedResponseForRequest(cachedRequest));

    // A port that was just listened on and is closed now.
    const std::string closedHost = service.hostPort();
    service.stop();
    pointBundleAt(closedHost);

    post("refused", {blog("rookery", "1", "u1")}, "k1");
    ASSERT_TRUE(testsupport::runUntil([&] { return called("refused"); }));
    const Outcome& outcome = outcomes["refused"];
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.answer);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, platform::kURLErrorDomain);
    EXPECT_FALSE(cache->cachedResponseForRequest(cachedRequest));
    EXPECT_EQ(cache->memoryCapacity(), 0u);
    EXPECT_EQ(cache->diskCapacity(), 0u);
}

// Two posts in flight at once: each completion gets its own post's answer,
// once.
TEST_F(TallySocialAnalyticsTest, TwoPostsInFlightEachGetTheirOwnAnswerOnce) {
    service.setShareReply("keyA", {.status = 200, .body = R"({"post":"a"})"});
    service.setShareReply("keyB", {.status = 200, .body = R"({"post":"b"})"});
    // Both are posted before the main queue runs either answer.
    post("a", {blog("rookery", "1", "u1")}, "keyA");
    post("b", {blog("heron", "2", "u2")}, "keyB");
    ASSERT_TRUE(testsupport::runUntil([&] { return service.shareRequests().size() == 2; }));
    TallySocialAnalytics::sharedInstance()->operationQueue->waitUntilAllOperationsAreFinished();
    drainMainQueue();
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const Outcome& outcome = outcomes[name];
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.error);
        ASSERT_TRUE(outcome.answer && outcome.answer->isDictionary());
        const TLANJsonValue* post = outcome.answer->objectForKey("post");
        ASSERT_TRUE(post && post->asString());
        EXPECT_EQ(*post->asString(), name);
    }
}

// The log lines of the share counts and the update check print only while
// logging is on; the hint of the advertising address asked for before the
// start prints whatever the switch says.
TEST_F(TallySocialAnalyticsTest, LogLinesFollowTheLogSwitch) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    // Puts the sink and the switch back however the test ends.
    struct Restore {
        ~Restore() {
            TallyApp::setLogEnabled(false);
            platform::setLogSink(nullptr);
        }
    } restore;
    TallyApp::sharedInstance()->appid.set(std::nullopt);
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string line;
        bool always;
    };
    const Case cases[] = {
        {"update check with a selector of no parameter",
         [] { Tally::checkUpdateWithDelegate(nullptr, std::string("appUpdate")); },
         "TLLOG: [Tally checkUpdate:selector] selector must have one parameter of NSDictionary * !", false},
        {"share without a platform name", [] { blog(std::nullopt, "1", "u1"); },
         "TLLOG: TallySocialAnalytics: 请提供分享平台名称", false},
        {"empty share list", [] { TallySocialAnalytics::postBlogCounts({}, "k1", std::nullopt, nullptr); },
         "TLLOG: TallySocialAnalytics: 请提供分享平台名称", false},
        {"empty app key",
         [] { TallySocialAnalytics::postBlogCounts({blog("rookery", "1", "u1")}, "", std::nullopt, nullptr); },
         "TLLOG: TallySocialAnalytics: appKey 不能为空", false},
        {"an element that is no share",
         [this] {
             post("no share", {nullptr}, "k1");
             ASSERT_TRUE(testsupport::runUntil([&] { return called("no share"); }));
             outcomes.erase("no share");
         },
         "TLLOG: TallySocialAnalytics: the element in blogs must be TallySocialBlog object!", false},
        {"an empty list joined", [] { TallySocialAnalytics::convertArrayToString({}); },
         "TLLOG: TallySocialAnalytics: you must pass a NSArray!", false},
        {"advertising address before the start", [] { Tally::getAdURL(); },
         "TLLOG: 请在 [Tally startWithAppkey:] 之后调用 [Tally getAdURL]", true},
    };
    for (const Case& c : cases) {
        for (const bool on : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (on ? ", logging on" : ", logging off"));
            TallyApp::setLogEnabled(on);
            {
                std::lock_guard lock(linesMutex);
                lines.clear();
            }
            c.run();
            std::lock_guard lock(linesMutex);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), on || c.always ? 1 : 0);
        }
    }
}

}  // namespace

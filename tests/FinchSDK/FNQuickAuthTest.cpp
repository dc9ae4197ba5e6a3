// The quick authorisation object: its redirect reading driven through the
// redirect event (no request sends it), one answer per object, the object's
// own lifetime, and the outcomes of real delegate-form requests against a
// loopback server. Every answer is followed to the host's Finch delegate by
// the open-URL road the client's application delegate takes.
#include "FinchSDK/FNQuickAuth.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FinchSDK.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/device/Keychain.h"
#include "platform/net/URLResponse.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tests/support/TestServer.h"

using namespace finch;

using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

const platform::Date kNow{800000000};
const std::string kCallback = "https://tovaran.example/finch/callback";

// The host's Finch delegate.
class RecordingSDKDelegate : public FinchSDKDelegate {
public:
    std::vector<std::shared_ptr<FNBaseResponse>> responses;
    void didReceiveFinchRequest(const std::shared_ptr<FNBaseRequest>&) override {}
    void didReceiveFinchResponse(const std::shared_ptr<FNBaseResponse>& response) override {
        responses.push_back(response);
    }
};

// The client's application delegate: hands every URL to the SDK with the
// host's Finch delegate, as the shell does.
class ForwardingAppDelegate : public platform::ApplicationDelegate {
public:
    explicit ForwardingAppDelegate(std::shared_ptr<FinchSDKDelegate> sdk) : sdk_(std::move(sdk)) {}
    std::vector<std::string> urls;
    std::vector<std::optional<std::string>> sources;
    bool respondsToOpenURL() const override { return true; }
    bool openURL(platform::Application&, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>& source, const Value&) override {
        urls.push_back(url->absoluteString());
        sources.push_back(source);
        return FinchSDK::handleOpenURL(url, sdk_);
    }

private:
    std::shared_ptr<FinchSDKDelegate> sdk_;
};

Value::Dictionary texts(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Value::Dictionary dictionary;
    for (const auto& [key, value] : pairs) dictionary[key] = Value(value);
    return dictionary;
}

class FNQuickAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(clock);
        platform::Application::sharedApplication()->setDelegate(appDelegate);
    }
    void TearDown() override {
        platform::Application::sharedApplication()->setDelegate(nullptr);
        platform::Clock::setCurrent(nullptr);
        FinchSDK::enableDebugMode(false);
        platform::setLogSink(nullptr);
    }

    std::shared_ptr<FNAuthorizeRequest> makeRequest() {
        auto request = FNAuthorizeRequest::request();
        request->redirectURI = kCallback;
        request->app = FinchSDK3rdApp::currentApp();
        return request;
    }

    // Waits for the host's Finch delegate to have `count` answers, then for
    // anything more the main queue would still deliver.
    std::vector<std::shared_ptr<FNAuthorizeResponse>> answers(size_t count) {
        EXPECT_TRUE(runUntil([&] { return sdkDelegate->responses.size() >= count; }));
        EXPECT_TRUE(finchtest::drainMainQueue());
        std::vector<std::shared_ptr<FNAuthorizeResponse>> found;
        for (const auto& response : sdkDelegate->responses) {
            auto authorize = std::dynamic_pointer_cast<FNAuthorizeResponse>(response);
            EXPECT_TRUE(authorize) << "not an authorisation response";
            if (authorize) found.push_back(authorize);
        }
        for (size_t i = 0; i < appDelegate->urls.size(); ++i) {
            EXPECT_EQ(appDelegate->sources[i], "com.rookery.finch");
            EXPECT_EQ(appDelegate->urls[i].rfind("fn3920175846://response?id=", 0), 0u) << appDelegate->urls[i];
        }
        return found;
    }

    finchtest::WebPageHost host;
    std::shared_ptr<RecordingSDKDelegate> sdkDelegate = std::make_shared<RecordingSDKDelegate>();
    std::shared_ptr<ForwardingAppDelegate> appDelegate = std::make_shared<ForwardingAppDelegate>(sdkDelegate);
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
};

TEST_F(FNQuickAuthTest, TheRedirectIsReadAndAnsweredOnceThenTheObjectIsGone) {
    const struct {
        const char* name;
        std::string redirect;
        int64_t status;
        std::optional<std::string> userID, token, refresh;
        std::optional<double> expiresAfter;
        std::vector<std::pair<std::string, std::string>> info;
    } cases[] = {
        {"token in the fragment",
         kCallback + "#access_token=T1&expires_in=3600&uid=42&refresh_token=R1",
         0,
         "42",
         "T1",
         "R1",
         3600,
         {{"access_token", "T1"}, {"expires_in", "3600"}, {"refresh_token", "R1"}, {"uid", "42"}}},
        {"error in the query",
         kCallback + "?error=access_denied&error_code=21330",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"error", "access_denied"}, {"error_code", "21330"}}},
        {"neither pair",
         kCallback + "?state=1&access_token=T#expires=60",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"URL", kCallback + "?state=1&access_token=T#expires=60"}}},
        {"no query and no fragment", kCallback, -3, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         {{"URL", kCallback}}},
        {"the fragment holds no pair: the query is read",
         kCallback + "?access_token=T2&expires_in=60&uid=7#state=abc",
         0,
         "7",
         "T2",
         std::nullopt,
         60,
         {{"access_token", "T2"}, {"expires_in", "60"}, {"uid", "7"}}},
        {"a pair in the fragment wins over the query",
         kCallback + "?error=e&error_code=1#access_token=T3&expires_in=5&uid=9",
         0,
         "9",
         "T3",
         std::nullopt,
         5,
         {{"access_token", "T3"}, {"expires_in", "5"}, {"uid", "9"}}},
        {"a token pair named in capitals is no success",
         kCallback + "#ACCESS_TOKEN=T5&EXPIRES_IN=60",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"URL", kCallback + "#ACCESS_TOKEN=T5&EXPIRES_IN=60"}}},
        {"a token pair split by a fragment is no success",
         kCallback + "?access_token=T6#expires_in=60",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"URL", kCallback + "?access_token=T6#expires_in=60"}}},
        {"the error pair wins over a token pair",
         kCallback + "?access_token=T4&expires_in=60&error=e&error_code=2",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"access_token", "T4"}, {"error", "e"}, {"error_code", "2"}, {"expires_in", "60"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdkDelegate->responses.clear();
        appDelegate->urls.clear();
        appDelegate->sources.clear();
        auto request = makeRequest();
        std::weak_ptr<FNQuickAuth> weak = FNQuickAuth::create(request);
        ASSERT_FALSE(weak.expired()) << "the object holds itself until it finishes";
        weak.lock()->didReciveRedirectResponseWithURI(nullptr, platform::URL::create(c.redirect));
        EXPECT_TRUE(weak.expired()) << "the object lets go of itself once it finished";

        const auto found = answers(1);
        ASSERT_EQ(found.size(), 1u);
        const auto& response = found[0];
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_EQ(response->userID, c.userID);
        EXPECT_EQ(response->accessToken, c.token);
        EXPECT_EQ(response->refreshToken, c.refresh);
        if (c.expiresAfter) {
            ASSERT_TRUE(response->expirationDate);
            EXPECT_DOUBLE_EQ(response->expirationDate->timeIntervalSinceReferenceDate,
                             kNow.timeIntervalSinceReferenceDate + *c.expiresAfter);
        } else {
            EXPECT_FALSE(response->expirationDate);
        }
        EXPECT_EQ(Value(response->userInfo().value_or(Value::Dictionary{})), Value(texts(c.info)));
    }
}

TEST_F(FNQuickAuthTest, ASecondEventAfterFinishingDoesNothing) {
    const std::shared_ptr<const platform::URLResponse> ok =
        platform::HTTPURLResponse::create(platform::URL::create(kCallback), 200, "HTTP/1.1", {});
    // Successes with a user id: a success without one is refused on receipt.
    const auto redirect = platform::URL::create(kCallback + "#access_token=X&expires_in=1&uid=5");
    const struct {
        const char* name;
        std::function<void(FNQuickAuth&)> event;
    } events[] = {
        {"a response", [&](FNQuickAuth& q) { q.didReceiveResponse(nullptr, ok); }},
        {"a failure", [](FNQuickAuth& q) { q.didFailWithError(nullptr, platform::Error("NSURLErrorDomain", -1005)); }},
        {"a redirect", [&](FNQuickAuth& q) { q.didReciveRedirectResponseWithURI(nullptr, redirect); }},
        {"a direct finish", [](FNQuickAuth& q) { q.authorizeDidFinishWithResponseCode(0, texts({{"uid", "1"}, {"access_token", "Y"}, {"expires_in", "2"}})); }},
    };
    for (const auto& first : events) {
        for (const auto& second : events) {
            SCOPED_TRACE(std::string(first.name) + ", then " + second.name);
            sdkDelegate->responses.clear();
            appDelegate->urls.clear();
            appDelegate->sources.clear();
            auto quickAuth = FNQuickAuth::create(makeRequest());
            std::weak_ptr<FNQuickAuth> weak = quickAuth;
            first.event(*quickAuth);
            EXPECT_TRUE(quickAuth->finished());
            second.event(*quickAuth);
            EXPECT_EQ(answers(1).size(), 1u);
            quickAuth.reset();
            EXPECT_TRUE(weak.expired());
        }
    }
}

TEST_F(FNQuickAuthTest, ARealRequestsAnswerFinishesTheObject) {
    TestServer server;
    server.route("GET", "/oauth2/quick_authorize/ok", {.body = "signed in elsewhere"});
    server.route("GET", "/oauth2/quick_authorize/busy", {.status = 503, .body = "busy"});
    server.route("GET", "/oauth2/quick_authorize/drop", {.closeWithoutAnswer = true});
    server.route("GET", "/cb", {.body = "<html>home</html>"});
    server.start();
    // The redirect's target is the loopback callback; what the server put
    // into the fragment or the query is not read: the request follows the
    // redirect and the answer at its end finishes the object.
    server.redirect("/oauth2/quick_authorize/fragment", server.url("/cb#access_token=T&expires_in=60&uid=1"));
    server.redirect("/oauth2/quick_authorize/query", server.url("/cb?access_token=T&expires_in=60&uid=1"));

    const struct {
        const char* name;
        std::string path;
        bool failure;
        std::vector<std::string> followed;  // the callback requests the server saw
    } cases[] = {
        {"200", "/oauth2/quick_authorize/ok", false, {}},
        {"503", "/oauth2/quick_authorize/busy", false, {}},
        {"dropped connection", "/oauth2/quick_authorize/drop", true, {}},
        {"302 with the result in the fragment", "/oauth2/quick_authorize/fragment", false, {"/cb"}},
        {"302 with the result in the query", "/oauth2/quick_authorize/query", false,
         {"/cb?access_token=T&expires_in=60&uid=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdkDelegate->responses.clear();
        appDelegate->urls.clear();
        appDelegate->sources.clear();
        server.clearLog();
        auto request = makeRequest();
        std::weak_ptr<FNQuickAuth> weak;
        std::shared_ptr<FNHttpRequest> http;
        {
            auto quickAuth = FNQuickAuth::create(request);
            weak = quickAuth;
            http = FNHttpRequest::create(server.url(c.path), "GET", {}, quickAuth, "quick_authorize");
            quickAuth->realRequest = http;
        }
        // Only the object itself keeps it alive for its request.
        ASSERT_TRUE(runUntil([&] { return weak.expired(); }));
        EXPECT_TRUE(http->delegate.expired());

        const auto found = answers(1);
        ASSERT_EQ(found.size(), 1u);
        const auto& response = found[0];
        EXPECT_EQ(response->statusCode, -3);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_FALSE(response->accessToken);
        const auto info = response->userInfo();
        if (c.failure) {
            ASSERT_TRUE(info);
            ASSERT_EQ(info->size(), 1u);
            const std::string url = info->count("URL") ? info->at("URL").stringValue() : "";
            EXPECT_EQ(url.rfind("didFailWithError :Error Domain=", 0), 0u) << url;
        } else {
            EXPECT_FALSE(info);
        }
        std::vector<std::string> followed;
        for (const auto& seen : server.requests())
            if (seen.path == "/cb") followed.push_back(seen.target);
        EXPECT_EQ(followed, c.followed);
    }
}

TEST_F(FNQuickAuthTest, NothingStartsAQuickSignIn) {
    auto quickAuth = FNQuickAuth::create(makeRequest());
    EXPECT_FALSE(quickAuth->load());
    EXPECT_FALSE(quickAuth->tokenFromKeyChain());
    EXPECT_FALSE(quickAuth->realRequest);
    EXPECT_FALSE(quickAuth->finished());
    quickAuth->authorizeDidFinishWithResponseCode(-3, std::nullopt);
    EXPECT_EQ(answers(1).size(), 1u);
}

TEST_F(FNQuickAuthTest, TestLogsTheKeychainItemsAttributesButNoSecret) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    FinchSDK::enableDebugMode(true);
    auto quickAuth = FNQuickAuth::create(makeRequest());

    quickAuth->test();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "(null)") << "no item";

    platform::KeychainItem item;
    item.service = "kFNSDKKeyChainAuthService";
    item.account = "kFNSDKKeyChainUDID";
    item.label = "finch-label";
    item.data = platform::Data{'s', 'e', 'c', 'r', 'e', 't', '-', '4', '2'};
    ASSERT_EQ(platform::Keychain::forDevice()->add(item), platform::KeychainStatus::Success);
    item.account = "second-account";
    ASSERT_EQ(platform::Keychain::forDevice()->add(item), platform::KeychainStatus::Success);
    lines.clear();
    quickAuth->test();
    ASSERT_EQ(lines.size(), 1u);
    for (const char* shown : {"kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID", "second-account", "finch-label"})
        EXPECT_NE(lines[0].find(shown), std::string::npos) << shown << " in " << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];

    FinchSDK::enableDebugMode(false);
    lines.clear();
    quickAuth->test();
    EXPECT_TRUE(lines.empty()) << "trace lines only in debug mode";

    quickAuth->authorizeDidFinishWithResponseCode(-3, std::nullopt);
    EXPECT_EQ(answers(1).size(), 1u);
}

}  // namespace

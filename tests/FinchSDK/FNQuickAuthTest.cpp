// The quick authorisation object: its redirect reading driven through the
// redirect event (no request sends it), one answer per object, the object's
// own lifetime, and the outcomes of real delegate-form requests against the
// development Finch server's quick-authorisation endpoint. Every answer is
// followed to the host's Finch delegate by the open-URL road the client's
// application delegate takes.
#include "FinchSDK/FNQuickAuth.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/device/Keychain.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchServer.h"

using namespace finch;

using platform::Value;
using devserver::FinchServer;
using testsupport::runUntil;

namespace {

using finchtest::ForwardingAppDelegate;
using finchtest::RecordingSDKDelegate;

// The manual clock stands at this instant, so an expiry can be checked exactly: an expires_in of
// 3600 must give 800003600.
const platform::Date kNow{800000000};
// The redirect events receive this address as plain text. The server tests send a different
// redirect_uri through params(), one that points at the development server.
const std::string kCallback = "https://tovaran.example/finch/callback";

using finchtest::texts;

// Installs the process-wide clock and application delegate for a test and collects what comes
// back. An answer travels from the quick authorisation object through an open-URL call to
// appDelegate, which passes it on to sdkDelegate, and answers() reads it there.
class FNQuickAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(clock);
        platform::Application::sharedApplication()->setDelegate(appDelegate);
    }
    // Everything undone here is process-wide and would leak into the next test. The log sink
    // matters in particular: the keychain test installs one that refers to a local vector and
    // leaves its removal to this method.
    void TearDown() override {
        platform::Application::sharedApplication()->setDelegate(nullptr);
        platform::Clock::setCurrent(nullptr);
        FinchSDK::enableDebugMode(false);
        platform::setLogSink(nullptr);
    }

    // Builds a fresh request per call, so that comparing requestID later shows the answer belongs
    // to this request and not to one from an earlier row.
    std::shared_ptr<FNAuthorizeRequest> makeRequest() {
        auto request = FNAuthorizeRequest::request();
        request->redirectURI = kCallback;
        request->app = FinchSDK3rdApp::currentApp();
        return request;
    }

    // Waits for the host's Finch delegate to have `count` answers, then for
    // anything more the main queue would still deliver.
    std::vector<std::shared_ptr<FNAuthorizeResponse>> answers(size_t count) {
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one. After a timeout the list is simply too short, and the
        // callers' size check fails as well.
        EXPECT_TRUE(runUntil([&] { return sdkDelegate->responses.size() >= count; }));
        // The wait above ends as soon as count is reached, so a surplus answer could still be
        // queued. Draining lets it arrive, and callers comparing the size with exactly 1 then
        // notice it.
        EXPECT_TRUE(finchtest::drainMainQueue());
        std::vector<std::shared_ptr<FNAuthorizeResponse>> found;
        for (const auto& response : sdkDelegate->responses) {
            // A response of another type fails the test here and is left out of the list, so
            // callers can use the entries without a null check.
            auto authorize = std::dynamic_pointer_cast<FNAuthorizeResponse>(response);
            EXPECT_TRUE(authorize) << "not an authorisation response";
            if (authorize) found.push_back(authorize);
        }
        // The two lists are parallel: entry i of sources belongs to entry i of urls. Tests must
        // therefore clear both together.
        for (size_t i = 0; i < appDelegate->urls.size(); ++i) {
            EXPECT_EQ(appDelegate->sources[i], "com.rookery.finch");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The id after it differs per response and is not compared.
            EXPECT_EQ(appDelegate->urls[i].rfind("fn3920175846://response?id=", 0), 0u) << appDelegate->urls[i];
        }
        return found;
    }

    finchtest::WebPageHost host;
    // Members are initialised in the order they are declared, and appDelegate is constructed from
    // this pointer, so this one has to stay above it.
    std::shared_ptr<RecordingSDKDelegate> sdkDelegate = std::make_shared<RecordingSDKDelegate>();
    std::shared_ptr<ForwardingAppDelegate> appDelegate = std::make_shared<ForwardingAppDelegate>(sdkDelegate);
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow);
};

// Feeds redirect addresses straight into the redirect event and checks the resulting answer field
// by field, together with the object's lifetime: alive with no outside owner before the event,
// gone right after it.
TEST_F(FNQuickAuthTest, TheRedirectIsReadAndAnsweredOnceThenTheObjectIsGone) {
    // The fragment is tried first and the query second, and a pair must lie whole in one of them.
    // With "?access_token=T6#expires_in=60" neither part holds both names, so the status is -3 and
    // the info is the complete address under "URL". When a pair is found, the info holds the
    // values of that part alone, as in the T3 row, where the query's error is absent.
    const struct {
        const char* name;
        std::string redirect;
        int64_t status;
        std::optional<std::string> userID, token, refresh;
        // Seconds after kNow, or none where the answer must carry no expiry date at all.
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
        // The recorders belong to the fixture and outlive a row. Left uncleared, the previous
        // row's answer would satisfy answers(1) at once and be checked against the wrong
        // expectations.
        sdkDelegate->responses.clear();
        appDelegate->urls.clear();
        appDelegate->sources.clear();
        auto request = makeRequest();
        // The shared pointer that create returns dies at the end of this statement. If the weak
        // pointer is still live afterwards, the object must be holding itself.
        std::weak_ptr<FNQuickAuth> weak = FNQuickAuth::create(request);
        ASSERT_FALSE(weak.expired()) << "the object holds itself until it finishes";
        // The temporary from lock() keeps the object alive until the statement ends, so the object
        // can drop its own hold in the middle of the call. No connection exists here, hence the
        // null first argument.
        weak.lock()->didReciveRedirectResponseWithURI(nullptr, platform::URL::create(c.redirect));
        EXPECT_TRUE(weak.expired()) << "the object lets go of itself once it finished";

        const auto found = answers(1);
        // The size is asserted before found[0] is read, since an empty list has no first element.
        ASSERT_EQ(found.size(), 1u);
        const auto& response = found[0];
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_EQ(response->userID, c.userID);
        EXPECT_EQ(response->accessToken, c.token);
        EXPECT_EQ(response->refreshToken, c.refresh);
        // For the first row this expects 800000000 + 3600 = 800003600. The ASSERT comes before the
        // dereference because the date is optional.
        if (c.expiresAfter) {
            ASSERT_TRUE(response->expirationDate);
            EXPECT_DOUBLE_EQ(response->expirationDate->timeIntervalSinceReferenceDate,
                             kNow.timeIntervalSinceReferenceDate + *c.expiresAfter);
        } else {
            EXPECT_FALSE(response->expirationDate);
        }
        // Comparing whole dictionaries catches extra keys as well as missing ones. An absent
        // userInfo counts as an empty dictionary.
        EXPECT_EQ(Value(response->userInfo().value_or(Value::Dictionary{})), Value(texts(c.info)));
    }
}

// Runs the four ways of finishing in all 16 ordered pairs, a repeat of the same event included,
// and expects one answer from each pair.
TEST_F(FNQuickAuthTest, ASecondEventAfterFinishingDoesNothing) {
    const std::shared_ptr<const platform::URLResponse> ok =
        platform::HTTPURLResponse::create(platform::URL::create(kCallback), 200, "HTTP/1.1", {});
    // Successes with a user id: a success without one is refused on receipt.
    const auto redirect = platform::URL::create(kCallback + "#access_token=X&expires_in=1&uid=5");
    // These take the object by reference, so calling them adds no owner and cannot disturb the
    // lifetime check at the end of the loop.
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
            // A strong pointer is kept here, unlike in the redirect test, because the object lets
            // go of itself on finishing and the second event still needs a live target.
            auto quickAuth = FNQuickAuth::create(makeRequest());
            std::weak_ptr<FNQuickAuth> weak = quickAuth;
            first.event(*quickAuth);
            EXPECT_TRUE(quickAuth->finished());
            second.event(*quickAuth);
            // The second event has already run by now, and answers() drains the main queue, so a
            // second answer would make the size 2.
            EXPECT_EQ(answers(1).size(), 1u);
            // This was the last outside owner. If the weak pointer survived it, the second event
            // would have made the object hold itself again.
            quickAuth.reset();
            EXPECT_TRUE(weak.expired());
        }
    }
}

// Against the development Finch server's quick-authorisation endpoint
// (HTTPS, on the sign-in host of the client's Info.plist).
class FNQuickAuthServerTest : public FNQuickAuthTest {
protected:
    // The base part comes first so that the clock and delegates are in place. A failed ASSERT in
    // SetUp skips the test body, though TearDown still runs.
    void SetUp() override {
        FNQuickAuthTest::SetUp();
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        server = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, "", finchtest::kFinchKey});
        ASSERT_TRUE(server->start()) << server->error();
        // The server's address is read after a successful start and stored as the sign-in host,
        // which is where endpoint() gets it from.
        host.configure({{kFinchSignInHostInfoKey, server->httpsHostPort()}});
    }
    void TearDown() override {
        // The pointer is null when SetUp gave up before creating the server, for instance because
        // no certificates could be made.
        if (server) server->stop();
        platform::ServerTrust::setAdditionalSystemAnchors({});
        FNQuickAuthTest::TearDown();
    }

    // The endpoint with the app's key and a redirect address on the server
    // itself, so that a followed redirect stays on loopback.
    std::string endpoint() const {
        return "https://" + finchHost(kFinchSignInHostInfoKey) + std::string(devserver::kFinchQuickAuthorizePath);
    }
    FNHttpParams params() const {
        return {{"client_id", std::string(finchtest::kFinchKey)}, {"redirect_uri", server->httpsURL(kCallbackPath)}};
    }

    // The tests also look this path up in the server's log to learn whether a redirect was
    // followed.
    static constexpr const char* kCallbackPath = "/quick_callback";
    std::unique_ptr<FinchServer> server;
};

// A load that stops at the first redirect: the redirect's response is the answer.
class StopAtRedirect : public platform::URLConnectionDelegate {
public:
    std::shared_ptr<const platform::HTTPURLResponse> response;
    bool done = false;
    bool respondsToWillSendRequest() const override { return true; }
    // Without a redirect response this is the initial request, which goes out unchanged. With one,
    // returning no request declines to follow it, so the Location header can be read from the 302
    // itself.
    std::optional<platform::URLRequest> willSendRequest(
        const std::shared_ptr<platform::URLConnection>&, const platform::URLRequest& request,
        const std::shared_ptr<const platform::URLResponse>& redirectResponse) override {
        if (redirectResponse) return std::nullopt;
        return request;
    }
    // A response that is not HTTP leaves a null pointer here, which the test's check of
    // stop->response reports.
    void didReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                            const std::shared_ptr<const platform::URLResponse>& received) override {
        response = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(received);
    }
    void connectionDidFinishLoading(const std::shared_ptr<platform::URLConnection>&) override { done = true; }
    // Failure sets the same flag as success, so the waiting test does not run into its timeout.
    // Whether the load was any good is judged by the stored response.
    void didFailWithError(const std::shared_ptr<platform::URLConnection>&, const platform::Error&) override {
        done = true;
    }
};

// Runs real requests with the quick authorisation object as their delegate. All of these ends give
// status -3 and no token, even the redirects that carry a token, because the object sees the
// outcome of the followed request and not the redirect.
TEST_F(FNQuickAuthServerTest, EachAnswerOfARealRequestFinishesTheObjectOnce) {
    using End = FinchServer::QuickAuthEnd;
    using Query = std::map<std::string, std::string>;
    // A default script supplies the expected query values. The rows below change nothing but the
    // end of their own default script, so both sides agree.
    const FinchServer::QuickAuthScript scripted;
    const struct {
        const char* name;
        End end;
        bool failure;
        // The request that following the redirect made, as the server saw
        // its query (a fragment never goes to a server); none: no request.
        std::optional<Query> followed;
    } cases[] = {
        // A 302 is followed by the request itself: the answer at the
        // redirect's end (the server's 404) finishes the object, and what
        // the redirect carried is never read.
        {"302 with the result in the fragment", End::Fragment, false, Query{}},
        {"302 with the result in the query", End::Query, false,
         Query{{"access_token", scripted.accessToken},
               {"expires_in", scripted.expiresIn},
               {"refresh_token", scripted.refreshToken},
               {"uid", scripted.uid}}},
        {"302 with an error", End::Error, false,
         Query{{"error", scripted.error}, {"error_code", scripted.errorCode}, {"error_description", "用户取消授权"}}},
        {"200", End::Page, false, std::nullopt},
        {"dropped connection", End::Drop, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinchServer::QuickAuthScript script;
        script.end = c.end;
        server->setQuickAuthScript(script);
        // Empties the server's request log, so the counts of exactly one request below cover this
        // row alone.
        server->clear();
        sdkDelegate->responses.clear();
        appDelegate->urls.clear();
        appDelegate->sources.clear();
        auto request = makeRequest();
        std::weak_ptr<FNQuickAuth> weak;
        std::shared_ptr<FNHttpRequest> http;
        {
            // The inner block limits this strong pointer. Once it closes, the object lives by its
            // own hold, and its end can be observed through weak.
            auto quickAuth = FNQuickAuth::create(request);
            weak = quickAuth;
            http = FNHttpRequest::create(endpoint(), "GET", params(), quickAuth, std::nullopt);
            // The object owns the request while the request refers back to its delegate weakly, so
            // the two do not keep each other alive.
            quickAuth->realRequest = http;
        }
        // Only the object itself keeps it alive for its request.
        ASSERT_TRUE(runUntil([&] { return weak.expired(); }));
        // The request outlives its delegate here, as the test still holds http. Its reference must
        // have lapsed with the object.
        EXPECT_TRUE(http->delegate.expired());

        const auto found = answers(1);
        ASSERT_EQ(found.size(), 1u);
        const auto& response = found[0];
        EXPECT_EQ(response->statusCode, -3);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_FALSE(response->accessToken);
        const auto info = response->userInfo();
        // A failed connection is described in a single entry under "URL" that begins with
        // "didFailWithError :Error Domain=". Ends that delivered a response carry no info.
        if (c.failure) {
            ASSERT_TRUE(info);
            ASSERT_EQ(info->size(), 1u);
            // The count check avoids the exception at() throws for a missing key, so a wrong key
            // shows up as a failed comparison against an empty text.
            const std::string url = info->count("URL") ? info->at("URL").stringValue() : "";
            EXPECT_EQ(url.rfind("didFailWithError :Error Domain=", 0), 0u) << url;
        } else {
            EXPECT_FALSE(info);
        }

        const auto asked = server->requestsTo(devserver::kFinchQuickAuthorizePath);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].https);
        EXPECT_EQ(asked[0].queryValues.at("redirect_uri"), server->httpsURL(kCallbackPath));
        const auto callbacks = server->requestsTo(kCallbackPath);
        // An empty Query and no Query mean different things. The fragment row expects one callback
        // request with no values, while the page and drop rows expect no callback request.
        if (c.followed) {
            ASSERT_EQ(callbacks.size(), 1u);
            EXPECT_EQ(callbacks[0].queryValues, *c.followed);
        } else {
            EXPECT_TRUE(callbacks.empty());
        }
    }
}

// Joins the two halves tested apart above: the server's real Location header is captured by a load
// that stops there, then handed to the redirect event, which must turn it into a sign-in or an
// error.
TEST_F(FNQuickAuthServerTest, TheServersRedirectReadByTheRedirectEventSignsIn) {
    using End = FinchServer::QuickAuthEnd;
    // Declared before the table because the rows copy their expected user id and token from it.
    // The loop changes just its end.
    FinchServer::QuickAuthScript script;
    const struct {
        const char* name;
        End end;
        int64_t status;
        std::optional<std::string> userID, token;
    } cases[] = {
        {"fragment", End::Fragment, 0, script.uid, script.accessToken},
        {"query", End::Query, 0, script.uid, script.accessToken},
        {"error", End::Error, -3, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.end = c.end;
        server->setQuickAuthScript(script);
        sdkDelegate->responses.clear();
        appDelegate->urls.clear();
        appDelegate->sources.clear();
        // Where the server sends the client, as a client that stops there sees it.
        auto stop = std::make_shared<StopAtRedirect>();
        // Uses the same endpoint and parameters as the delegate-form requests, serialised into one
        // GET address, so the server sees an ordinary quick-authorisation call.
        auto connection = platform::URLConnection::create(
            platform::URLRequest(platform::URL::create(FNHttpRequest::serializeURL(endpoint(), params(), "GET"))), stop);
        ASSERT_TRUE(runUntil([&] { return stop->done; }));
        ASSERT_TRUE(stop->response);
        EXPECT_EQ(stop->response->statusCode(), 302);
        const auto location = stop->response->valueForHTTPHeaderField("Location");
        ASSERT_TRUE(location);

        auto request = makeRequest();
        // The temporary from create lasts until the end of this statement, long enough for the
        // object to finish and release itself within the call.
        FNQuickAuth::create(request)->didReciveRedirectResponseWithURI(nullptr, platform::URL::create(*location));
        const auto found = answers(1);
        ASSERT_EQ(found.size(), 1u);
        const auto& response = found[0];
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_EQ(response->userID, c.userID);
        EXPECT_EQ(response->accessToken, c.token);
        if (c.status == 0) {
            EXPECT_EQ(response->refreshToken, script.refreshToken);
            ASSERT_TRUE(response->expirationDate);
            // The script's expiresIn is expected to amount to 3600 seconds, which gives 800003600
            // on the manual clock.
            EXPECT_DOUBLE_EQ(response->expirationDate->timeIntervalSinceReferenceDate,
                             kNow.timeIntervalSinceReferenceDate + 3600);
        } else {
            const auto info = response->userInfo();
            ASSERT_TRUE(info);
            EXPECT_EQ(info->at("error").stringValue(), script.error);
            EXPECT_EQ(info->at("error_code").stringValue(), script.errorCode);
        }
    }
}

// A new object neither loads, finds a token nor owns a request, and it stays unfinished until
// something finishes it from outside.
TEST_F(FNQuickAuthTest, NothingStartsAQuickSignIn) {
    auto quickAuth = FNQuickAuth::create(makeRequest());
    EXPECT_FALSE(quickAuth->load());
    EXPECT_FALSE(quickAuth->tokenFromKeyChain());
    EXPECT_FALSE(quickAuth->realRequest);
    EXPECT_FALSE(quickAuth->finished());
    // The object holds itself until it finishes, so without this call it would outlive the test.
    // It also shows that a finish without info still produces an answer.
    quickAuth->authorizeDidFinishWithResponseCode(-3, std::nullopt);
    EXPECT_EQ(answers(1).size(), 1u);
}

// Calls test() in three states: an empty keychain, two stored items and debug mode switched off.
// The sink collects the lines, which makes both the shown attributes and the absent data
// checkable.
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
    // Spells secret-42, a text found in none of the attributes, so a match in the log could come
    // from the data alone.
    item.data = platform::Data{'s', 'e', 'c', 'r', 'e', 't', '-', '4', '2'};
    ASSERT_EQ(platform::Keychain::forDevice()->add(item), platform::KeychainStatus::Success);
    // The same item is added again under another account, which makes it a second entry. Both
    // accounts must then appear in the one logged line.
    item.account = "second-account";
    ASSERT_EQ(platform::Keychain::forDevice()->add(item), platform::KeychainStatus::Success);
    lines.clear();
    quickAuth->test();
    ASSERT_EQ(lines.size(), 1u);
    for (const char* shown : {"kFNSDKKeyChainAuthService", "kFNSDKKeyChainUDID", "second-account", "finch-label"})
        EXPECT_NE(lines[0].find(shown), std::string::npos) << shown << " in " << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];

    // The items are still stored, so the silence that follows is due to the mode and not to an
    // empty keychain.
    FinchSDK::enableDebugMode(false);
    lines.clear();
    quickAuth->test();
    EXPECT_TRUE(lines.empty()) << "trace lines only in debug mode";

    // Ends the object's hold on itself, which the calls to test() leave untouched.
    quickAuth->authorizeDidFinishWithResponseCode(-3, std::nullopt);
    EXPECT_EQ(answers(1).size(), 1u);
}

}  // namespace

/*
 * Drives the sign-in web page against two local servers: one plays the Finch sign-in host, the
 * other the redirect address. A served script sends the page to a redirect, the page decides
 * whether that address holds a result, and if so it refuses the navigation, closes and hands one
 * answer to the host's recorder. Some tests skip the script and call the navigation decision
 * directly. The last two exercise the static address functions with no page at all. Servers and
 * routes must be ready before a page is presented, because presenting starts the load.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FNSDKAuthorizeWebViewController.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "platform/core/Clock.h"
#include "platform/core/URL.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/ServerTrust.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"

using namespace finch;

using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

using finchtest::kHtml;
// The manual clock stands here, so an expires_in of 60 must give an expiry of exactly 800000060.
const platform::Date kAuthorizeNow{800000000};

// The sign-in page as the Finch server serves it: its script "signs in" at
// once and goes to the redirect address with the result.
std::string signInPage(const std::string& redirect) {
    // The address goes into a quoted script string without escaping, so the redirects used in
    // these tests must not contain double quotes or backslashes.
    return "<html><head><title>Finch</title></head><body><script>location.href = \"" + redirect +
           "\";</script></body></html>";
}

// Holds the two servers, the page host and the stopped clock. The tests watch both sides: what the
// servers were asked for, and what reached host.recorder.
class FNSDKAuthorizeWebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sign-in server uses a certificate issued by the test authority. Unless that
        // authority is added as an anchor, the page's HTTPS load would fail before any script
        // runs.
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(testsupport::TestCertificates::shared().ca.certificateDER)});
        signIn.start();
        // This page is reached only by redirects that hold no result. A redirect with a result
        // must leave this server's log empty.
        callback.route("GET", "/cb", {.headers = {{"Content-Type", kHtml}}, .body = "<html><body>home</body></html>"});
        callback.start();
        // The port is known once the server has started, so the sign-in host is configured after
        // signIn.start().
        host.configure({{kFinchSignInHostInfoKey, "127.0.0.1:" + std::to_string(signIn.port())}});
        platform::Clock::setCurrent(clock);
    }
    // Clock and anchors are process-wide and would otherwise carry over into later tests.
    void TearDown() override {
        platform::Clock::setCurrent(nullptr);
        platform::ServerTrust::setAdditionalSystemAnchors({});
    }

    std::shared_ptr<FNAuthorizeRequest> makeRequest() {
        auto request = FNAuthorizeRequest::request();
        request->redirectURI = "https://tovaran.example/finch/callback";
        request->scope = "all";
        request->app = FinchSDK3rdApp::currentApp();
        return request;
    }

    // Presents a sign-in page for the request whose Finch page redirects to
    // `redirect` (a path of the callback server).
    std::shared_ptr<FNSDKAuthorizeWebViewController> open(const std::shared_ptr<FNAuthorizeRequest>& request,
                                                          const std::string& redirect) {
        // The route is set before the page is presented, as the load follows at once. Tests that
        // loop call this once per row, so a later route has to replace the earlier one for the
        // same path.
        signIn.route("GET", "/oauth2/authorize",
                     {.headers = {{"Content-Type", kHtml}}, .body = signInPage(callback.url(redirect))});
        auto page = std::make_shared<FNSDKAuthorizeWebViewController>(request);
        host.present(page);
        return page;
    }

    finchtest::WebPageHost host;
    TestServer signIn = TestServer::https(testsupport::TestCertificates::shared());
    TestServer callback;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kAuthorizeNow);
};

// Checks the query of the first request as the server received it, once with all values present
// and once with the optional ones missing.
TEST_F(FNSDKAuthorizeWebViewControllerTest, TheFirstRequestCarriesTheAppsIdentityInKeyOrder) {
    const struct {
        const char* name;
        std::optional<std::string> aid;
        bool withRequestValues;
        // A list of pairs and not a map, so that the comparison covers the order of the items as
        // well as their values.
        std::vector<std::pair<std::string, std::string>> query;
    } cases[] = {
        {"everything",
         "AID-1",
         true,
         {{"aid", "AID-1"},
          {"client_id", finchtest::kFinchKey},
          {"key_hash", FinchSDK::hashKey()},
          {"packagename", finchtest::kClientIdentifier},
          {"redirect_uri", "https://tovaran.example/finch/callback"},
          {"response_type", "code"},
          {"scope", "all"},
          {"version", "003013000"}}},
        {"no aid, no redirect, scope or app record",
         std::nullopt,
         false,
         {{"key_hash", FinchSDK::hashKey()}, {"response_type", "code"}, {"version", "003013000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signIn.clearLog();
        // The app's aid is read from the user defaults. The second row stores an empty value,
        // clearing what the first row left behind, and expects no aid item.
        platform::UserDefaults::standardUserDefaults()->setObject(c.aid ? Value(*c.aid) : Value(), "FINCHSDKAID");
        auto request = makeRequest();
        if (!c.withRequestValues) {
            // Values that are not set must be left out of the query altogether, not sent as empty
            // items.
            request->redirectURI.reset();
            request->scope.reset();
            request->app.reset();
        }
        auto page = std::make_shared<FNSDKAuthorizeWebViewController>(request);
        EXPECT_EQ(page->navigationBarTitle(), "雀博登录");
        // This direct call is checked for scheme and path. The query is judged further down, on
        // the request that actually arrives at the server.
        auto first = page->urlRequestFromFinchSDKRequest(request, Value::Dictionary{{"ignored", Value("x")}});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->URL->scheme(), "https");
        EXPECT_EQ(first->URL->path(), "/oauth2/authorize");

        signIn.route("GET", "/oauth2/authorize", {.headers = {{"Content-Type", kHtml}}, .body = "<html></html>"});
        host.present(page);
        ASSERT_TRUE(runUntil([&] { return signIn.requestCount() == 1; }));
        const auto seen = signIn.requests()[0];
        EXPECT_EQ(seen.path, "/oauth2/authorize");
        // Compares complete lists, so an unexpected extra item fails the test just like a missing
        // one.
        EXPECT_EQ(seen.queryItems, (TestServer::Headers(c.query.begin(), c.query.end())));
        // The page is closed and its disappearance awaited, so the next row starts with no page
        // shown.
        page->closeBtnClicked();
        ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
    }
}

// Lets the served script go to an address with a result and checks the one answer that follows:
// its source, its opening URL, its fields and the page's state at that moment.
TEST_F(FNSDKAuthorizeWebViewControllerTest, TheRedirectWithTheResultEndsThePageWithOneAnswer) {
    // Only the text after the last marker counts:
    // "/cb?next=/a?b?access_token=T5&expires_in=60&uid=5" loses next, and the OLD token vanishes
    // because a later question mark starts the error pair. Names match in any case, yet the info
    // keeps their spelling. A token pair without a uid turns into -3 with no token in its field,
    // though the info still shows the pairs.
    const struct {
        const char* name;
        std::string redirect;
        int64_t status;
        std::optional<std::string> userID, token, refresh;
        std::vector<std::pair<std::string, std::string>> info;
    } cases[] = {
        {"token in the fragment",
         "/cb#access_token=T1&expires_in=60&uid=42&refresh_token=R1",
         0,
         "42",
         "T1",
         "R1",
         {{"access_token", "T1"}, {"expires_in", "60"}, {"refresh_token", "R1"}, {"uid", "42"}}},
        {"token in the query",
         "/cb?access_token=T2&expires_in=60&uid=7",
         0,
         "7",
         "T2",
         std::nullopt,
         {{"access_token", "T2"}, {"expires_in", "60"}, {"uid", "7"}}},
        {"the fragment wins over other values in the query",
         "/cb?error=x&uid=1#access_token=T3&expires_in=60&uid=9",
         0,
         "9",
         "T3",
         std::nullopt,
         {{"access_token", "T3"}, {"expires_in", "60"}, {"uid", "9"}}},
        {"error pair",
         "/cb?error=access_denied&error_code=21330",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"error", "access_denied"}, {"error_code", "21330"}}},
        {"error pair beside a token pair",
         "/cb?access_token=T4&expires_in=60&error=e&error_code=1&uid=3",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"access_token", "T4"}, {"error", "e"}, {"error_code", "1"}, {"expires_in", "60"}, {"uid", "3"}}},
        {"several question marks: the last one cuts",
         "/cb?next=/a?b?access_token=T5&expires_in=60&uid=5",
         0,
         "5",
         "T5",
         std::nullopt,
         {{"access_token", "T5"}, {"expires_in", "60"}, {"uid", "5"}}},
        {"several question marks: an error after the last",
         "/cb?access_token=OLD&expires_in=60?error=late&error_code=2",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"error", "late"}, {"error_code", "2"}}},
        {"names in capitals are read as they were found",
         "/cb#ACCESS_TOKEN=T6&EXPIRES_IN=60&UID=6&Refresh_Token=R6",
         0,
         "6",
         "T6",
         "R6",
         {{"ACCESS_TOKEN", "T6"}, {"EXPIRES_IN", "60"}, {"Refresh_Token", "R6"}, {"UID", "6"}}},
        {"a token without a user id is a sign-in that failed",
         "/cb#ACCESS_TOKEN=a&EXPIRES_IN=1",
         -3,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"ACCESS_TOKEN", "a"}, {"EXPIRES_IN", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the wait below would end at once on the previous row's answer.
        host.recorder->answers.clear();
        callback.clearLog();
        auto request = makeRequest();
        auto page = open(request, c.redirect);
        ASSERT_TRUE(runUntil([&] { return !host.recorder->answers.empty(); }));
        // Checked right after the first answer is seen, so it shows the order of events: the page
        // is already gone when the answer arrives.
        EXPECT_FALSE(host.pageShown()) << "the page closes before it answers";
        // Zero requests show that the page refused the navigation itself and read the result from
        // the address alone.
        EXPECT_EQ(callback.requestCount(), 0u) << "the redirect is not loaded";
        ASSERT_EQ(host.recorder->answers.size(), 1u);
        const auto& answer = host.recorder->answers[0];
        EXPECT_EQ(answer.source, "com.rookery.finch");
        auto response = std::dynamic_pointer_cast<FNAuthorizeResponse>(answer.response);
        ASSERT_TRUE(response);
        // The address carries the response's own id, so it is built here from the response that
        // was received and not from a constant.
        EXPECT_EQ(answer.url, "fn3920175846://response?id=" + *response->responseID + "&sdkversion=003013000");
        EXPECT_EQ(response->statusCode, c.status);
        // No error here means the response passes its own check on receipt. This holds for the
        // failed sign-ins too, so they are not dropped on the way to the application.
        EXPECT_EQ(response->validateAfterReceive(), std::nullopt) << "the application gets every answer";
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_EQ(response->userID, c.userID);
        EXPECT_EQ(response->accessToken, c.token);
        EXPECT_EQ(response->refreshToken, c.refresh);
        if (c.status == 0) {
            // "expires_in" 60: one minute after the redirect was seen.
            ASSERT_TRUE(response->expirationDate);
            EXPECT_DOUBLE_EQ(response->expirationDate->timeIntervalSinceReferenceDate,
                             kAuthorizeNow.timeIntervalSinceReferenceDate + 60);
        } else {
            EXPECT_FALSE(response->expirationDate);
        }
        Value::Dictionary info;
        // The pairs are turned into a dictionary, so order plays no part here, unlike in the
        // request test.
        for (const auto& [key, value] : c.info) info[key] = Value(value);
        EXPECT_EQ(Value(response->userInfo().value_or(Value::Dictionary{})), Value(info));
    }
}

// Half a pair is no result, and the page then behaves like a plain browser: it loads the address,
// stays open and answers nothing.
TEST_F(FNSDKAuthorizeWebViewControllerTest, ARedirectWithoutAResultLoadsLikeAnyPage) {
    // A pair needs both of its names. The last row also shows that a name must match as a whole,
    // since xaccess_token merely ends in the right one.
    const char* const redirects[] = {
        "/cb?access_token=T",      // no expires_in
        "/cb?expires_in=60",       // no token
        "/cb?error=e",             // no error_code
        "/cb#error_code=1&uid=1",  // no error
        "/cb?xaccess_token=T&xexpires_in=60",
    };
    for (const char* redirect : redirects) {
        SCOPED_TRACE(redirect);
        callback.clearLog();
        auto page = open(makeRequest(), redirect);
        const std::string path = std::string(redirect).substr(0, std::string(redirect).find_first_of("?#"));
        // Three things must hold together: the server was asked once, the web view shows the full
        // address and loading has ended. The fragment is never sent to a server, so it can be
        // checked only on the web view's side. The current request may still be null in early
        // rounds.
        ASSERT_TRUE(runUntil([&] {
            auto current = page->webView()->request();
            return callback.requestCount() == 1 && current && current->URL &&
                   current->URL->absoluteString() == callback.url(redirect) &&
                   !page->webView()->internalWebView()->isLoading();
        }));
        EXPECT_FALSE(page->isClosing());
        EXPECT_TRUE(host.pageShown());
        EXPECT_TRUE(host.recorder->answers.empty());
        // A redirect without a result leaves the page open, so the test has to close it before the
        // next row presents another.
        page->closeBtnClicked();
        ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
    }
}

// Closing by the button ends the page silently, and a result that turns up afterwards must not
// revive it.
TEST_F(FNSDKAuthorizeWebViewControllerTest, TheCloseButtonHandsNothingBack) {
    signIn.route("GET", "/oauth2/authorize", {.headers = {{"Content-Type", kHtml}}, .body = "<html></html>"});
    auto page = std::make_shared<FNSDKAuthorizeWebViewController>(makeRequest());
    host.present(page);
    // Waits until the first load has ended, so the button is tapped on a settled page and no
    // pending load can interfere.
    ASSERT_TRUE(
        runUntil([&] { return page->webView()->request() && !page->webView()->internalWebView()->isLoading(); }));
    ASSERT_TRUE(page->navigationItem()->leftBarButtonItem()->tap());
    ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
    // A result the page would still navigate to is refused and answers nothing.
    platform::URLRequest late(platform::URL::create(callback.url("/cb#access_token=T&expires_in=60")));
    EXPECT_FALSE(page->fnsdk_shouldStartLoadWithRequest(page->webView(), late, platform::WebViewNavigationType::Other));
    // A wrongly sent answer would be delivered by the main queue. Draining it first gives the
    // emptiness check below its meaning.
    ASSERT_TRUE(finchtest::drainMainQueue());
    EXPECT_TRUE(host.recorder->answers.empty());
}

// Calls the navigation decision twice in a row, before the main queue can run, which puts the
// second result into the time when the page is still closing.
TEST_F(FNSDKAuthorizeWebViewControllerTest, OnlyTheFirstResultAnswers) {
    auto page = std::make_shared<FNSDKAuthorizeWebViewController>(makeRequest());
    host.present(page);
    const auto webView = page->webView();
    const auto other = platform::WebViewNavigationType::Other;
    // Includes a uid, as a token pair without one would count as a failed sign-in and carry no
    // token to recognise it by.
    platform::URLRequest first(platform::URL::create(callback.url("/cb#access_token=A&expires_in=1&uid=2")));
    platform::URLRequest second(platform::URL::create(callback.url("/cb?error=e&error_code=1")));
    EXPECT_FALSE(page->fnsdk_shouldStartLoadWithRequest(webView, first, other));
    // The error result is refused like the first, so it does not load either, but it must not
    // replace or add to the answer under way.
    EXPECT_FALSE(page->fnsdk_shouldStartLoadWithRequest(webView, second, other));
    // Waits for the answer and for the page's removal, then drains the queue, so a late second
    // answer would be counted.
    ASSERT_TRUE(runUntil([&] { return !host.recorder->answers.empty() && !host.pageShown(); }));
    ASSERT_TRUE(finchtest::drainMainQueue());
    ASSERT_EQ(host.recorder->answers.size(), 1u);
    auto response = std::dynamic_pointer_cast<FNAuthorizeResponse>(host.recorder->answers[0].response);
    ASSERT_TRUE(response);
    // Token A belongs to the first address. Had the second one won, the response would hold no
    // token.
    EXPECT_EQ(response->accessToken, "A");
}

// The dismissal's completion holds the answer, not the page: a page let go of
// while it closes is gone at once, and its answer still arrives.
TEST_F(FNSDKAuthorizeWebViewControllerTest, TheDismissalsCompletionDoesNotHoldThePage) {
    auto request = makeRequest();
    auto page = std::make_shared<FNSDKAuthorizeWebViewController>(request);
    auto navigation = host.present(page);
    // Observes the page without owning it, so its end can be seen once the strong pointers below
    // are dropped.
    std::weak_ptr<FNSDKAuthorizeWebViewController> weak = page;
    platform::URLRequest result(platform::URL::create(callback.url("/cb#access_token=A&expires_in=1&uid=2")));
    EXPECT_FALSE(
        page->fnsdk_shouldStartLoadWithRequest(page->webView(), result, platform::WebViewNavigationType::Other));
    // The dismissal is under way; only the screens hold the page now.
    navigation.reset();
    page.reset();
    ASSERT_TRUE(runUntil([&] { return !host.recorder->answers.empty(); }));
    // If the completion had captured the page, it would still be alive while its answer is being
    // delivered.
    EXPECT_TRUE(weak.expired());
    auto response = std::dynamic_pointer_cast<FNAuthorizeResponse>(host.recorder->answers[0].response);
    ASSERT_TRUE(response);
    // The answer still names the right request although the page that produced it no longer
    // exists.
    EXPECT_EQ(response->requestID, request->requestID);
    EXPECT_EQ(response->userID, "2");
}

// ---------------------------------------------------------------------------
// Cutting
// ---------------------------------------------------------------------------

TEST_F(FNSDKAuthorizeWebViewControllerTest, CuttingKeepsWhatFollowsTheLastMarker) {
    const struct {
        const char* text;
        const char* marker;
        std::optional<std::string> cut;
    } cases[] = {
        {"http://a/cb#x=1", "#", "https://fnsdk.invalid/?x=1"},
        {"http://a/cb#x=1#y=2", "#", "https://fnsdk.invalid/?y=2"},
        {"http://a/cb?x=1?y=2#z", "?", "https://fnsdk.invalid/?y=2#z"},
        {"http://a/cb", "#", std::nullopt},
        {"http://a/cb", "?", std::nullopt},
        {"http://a/cb#", "#", "https://fnsdk.invalid/?"},
        {"", "#", std::nullopt},
        {"http://a/cb?x", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.marker);
        EXPECT_EQ(FNSDKAuthorizeWebViewController::fixedUrlStringFromURL(c.text, c.marker), c.cut);
    }
}

// Tests the reading of results without a page: the cut at the last "#" is tried first, then the
// one at the last "?", and an address with no pair in either gives no result.
TEST_F(FNSDKAuthorizeWebViewControllerTest, ResultsAreReadFromTheLastCut) {
    // In "#access_token=T&expires_in=1#uid=2" the last cut leaves uid=2, so the token is lost and
    // there is no result. In the row ending in "#nothing" the fragment has no pair, so the query
    // is read and gives status 0. Where both pairs stand in one part, the error wins, as with uid
    // 6. A question mark between error and error_code does not hide the error pair.
    const struct {
        const char* text;
        std::optional<int64_t> status;
        const char* uid;
    } cases[] = {
        {"x://h/p#a#access_token=T&expires_in=1&uid=1", 0, "1"},
        {"x://h/p#access_token=T&expires_in=1#uid=2", std::nullopt, ""},
        {"x://h/p?a?b?error=e&error_code=1&uid=3", -3, "3"},
        {"x://h/p?access_token=T&expires_in=1&uid=4#nothing", 0, "4"},
        {"x://h/p?error=e&error_code=1#access_token=T&expires_in=1&uid=5", 0, "5"},
        {"x://h/p#error=e&error_code=1&access_token=T&expires_in=1&uid=6", -3, "6"},
        {"x://h/p#error=e?error_code=1&uid=7", -3, "7"},
        {"x://h/p", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = FNSDKAuthorizeWebViewController::redirectResultFromURLString(c.text);
        // Both sides must agree on whether there is a result. After that, the skip below is enough
        // to make reading either optional valid.
        ASSERT_EQ(result.has_value(), c.status.has_value());
        if (!result) continue;
        EXPECT_EQ(result->statusCode, *c.status);
        EXPECT_EQ(Value(result->info["uid"]), Value(c.uid));
    }
}

}  // namespace

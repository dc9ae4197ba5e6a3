#include "HeronOpenApi_IOS/HRLoginViewKit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterHosts.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/OtterAuthPages.h"
#include "tools/devserver/OtterServer.h"
#include "tools/standin/Browser.h"

using namespace otter;

using devserver::OtterAuthPages;
using devserver::OtterServer;
using platform::Date;
using platform::URL;
using platform::Value;
using testsupport::TestServer;
using Pairs = std::map<std::string, std::string>;

namespace {

constexpr const char* kAppId = "1187430265";
constexpr const char* kHeronScheme = "heron1187430265";
constexpr const char* kCallbackHost = "callback.example";
constexpr const char* kPortalHost = "portal.example";
constexpr const char* kClientBundle = "com.tovaran.seller";
constexpr const char* kAuthorizePath = "/oauth2.0/m_authorize";

// The sign-in page: got(answer) keeps the JSON text of each answer it is given.
constexpr const char* kSignInPage = R"(<html><head><title>Sign in</title><script>
var answers = [];
function got(answer) { answers.push(JSON.stringify(answer)); }
var page = { got: got };
</script></head><body>sign in</body></html>)";

// What the kit tells its login delegate.
class LoginRecorder : public HRLoginViewDelegate {
public:
    // An absent error is how a cancelled sign-in is told apart from a failed one.
    struct Failure {
        std::optional<platform::Error> error;
        std::optional<std::string> serial;
    };
    std::vector<std::optional<std::string>> successes;
    std::vector<Failure> failures;
    // The kit's session when success was told.
    std::optional<std::string> token, openId;
    std::optional<Date> expiry;

    void loginViewKitDidSucceedLogin(const std::shared_ptr<HRLoginViewKit>& kit,
                                     const std::optional<std::string>& serial) override {
        // The session is read inside the callback, so a kit that told of success before storing
        // its token would be caught.
        successes.push_back(serial);
        token = kit->accessToken();
        openId = kit->openId();
        expiry = kit->expirationDate();
    }
    void didFailuredWithError(const std::shared_ptr<HRLoginViewKit>&, const std::optional<platform::Error>& error,
                              const std::optional<std::string>& serial) override {
        failures.push_back({error, serial});
    }
    bool respondsToLoginViewKitDidSucceedLogin() const override { return true; }
    bool respondsToDidFailuredWithError() const override { return true; }
    // Counts both outcomes, so a check for 1 also proves that success and failure were not both
    // reported.
    size_t told() const { return successes.size() + failures.size(); }
};

// The token as the open platform sends it back: each byte XORed with the
// key's byte at the same index modulo the key's length, two hex digits each.
std::string scrambled(const std::string& token, const std::string& key) {
    // The key must not be empty, as its length is the divisor. With token TO and key a1, 0x54 ^
    // 0x61 gives 35 and 0x4f ^ 0x31 gives 7e, so the result is 357e.
    std::string out;
    for (size_t i = 0; i < token.size(); ++i)
        out += platform::stringWithFormat("%02x", unsigned(uint8_t(token[i]) ^ uint8_t(key[i % key.size()])));
    return out;
}

// The query pairs of a URL text (after the first "?"), decoded.
Pairs queryOf(const std::string& text) {
    // Each piece is cut at its first equals sign, pieces without one are skipped and a later
    // duplicate replaces an earlier one: x?a=1&b&c=2=3 gives a as 1 and c as 2=3. The kit's own
    // parseURLParams() gives 2 for that c.
    Pairs pairs;
    const size_t at = text.find('?');
    if (at == std::string::npos) return pairs;
    for (const auto& piece : platform::split(text.substr(at + 1), "&")) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        // A value that cannot be decoded turns into visible text, so a failed comparison does not
        // look like a missing key.
        pairs[piece.substr(0, eq)] = platform::percentUnescape(piece.substr(eq + 1)).value_or("(undecodable)");
    }
    return pairs;
}

// Gives a missing key a text of its own, which lets the expected tables demand absence as well as
// a value; an empty value stays an empty string.
std::string valueOf(const Pairs& pairs, const std::string& key) {
    auto found = pairs.find(key);
    return found == pairs.end() ? "(absent)" : found->second;
}

// Holds the local HTTPS server, the client's bundle, a window for the app and the current kit with
// its recorder. A test may call makeKit() repeatedly; a fresh recorder has to be set before that
// call, because the kit is handed the recorder at construction.
class HRLoginViewKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the test authority among the trust anchors, the kit's HTTPS requests to the
        // local server would be refused.
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(testsupport::TestCertificates::shared().ca.certificateDER)});
        server.route("GET", kAuthorizePath, {.headers = {{"Content-Type", "text/html"}}, .body = kSignInPage});
        server.route("GET", "/error", {.headers = {{"Content-Type", "text/html"}},
                                       .body = "<html><head><title>Oops</title></head></html>"});
        // Starts before the bundle is written, since the bundle's OAuth host contains the port.
        server.start();
        useClientBundle({kHeronScheme});
        appWindow = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        appWindow->makeKeyAndVisible();
        // The log of opened URLs is static, so entries from an earlier test would otherwise show
        // up in opened().
        platform::Application::clearOpenedURLs();
    }
    void TearDown() override {
        // Closes a window left open by the test without waiting for an animation, while the server
        // and recorder still exist.
        if (kit) kit->doCloseWithNotAnimation();
        // The anchors are set through a static call as well and are taken back for the tests that
        // follow.
        platform::ServerTrust::setAdditionalSystemAnchors({});
    }

    // The client's bundle declaring `schemes`, with the OAuth host at the
    // test server and the callback and portal hosts.
    void useClientBundle(const std::vector<std::string>& schemes) {
        auto info = testsupport::appBundleInfo(kClientBundle, schemes);
        info.extraKeys[kOtterOpenApiHostInfoKey] = Value("127.0.0.1:" + std::to_string(server.port()));
        info.extraKeys[kOtterSignInCallbackHostInfoKey] = Value(kCallbackHost);
        info.extraKeys[kOtterPortalWebHostInfoKey] = Value(kPortalHost);
        auto sandbox = platform::Sandbox::create((app.folder() / ("client-" + std::to_string(++bundles))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    std::shared_ptr<HRLoginViewKit> makeKit(
        std::optional<std::string> redirect = std::string("http://portal.example/")) {
        kit = std::make_shared<HRLoginViewKit>(kAppId, redirect, std::vector<std::string>{"get_user_info", "add_share"},
                                               recorder);
        // The serial identifies the sign-in: it names the entry in loginDict, comes back in the
        // browser's answer and is passed to the delegate.
        kit->serial = "7";
        return kit;
    }

    bool pageLoaded() const {
        // A web view that was never given a request is not loading either, so the request has to
        // be present before the idle state counts as loaded.
        auto page = kit->webViewController;
        return page && page->webview && page->webview->request().has_value() && !page->webview->isLoading();
    }

    // Opens the web view sign-in and waits for the page.
    void openPage() {
        ASSERT_TRUE(kit->openWithExtraParams(std::nullopt));
        ASSERT_TRUE(testsupport::runUntil([&] { return pageLoaded(); }));
    }

    // Usable only while the web view exists; after the kit has closed, the controller pointer is
    // gone and a test needs a web view it kept itself.
    std::string page(const std::string& script) const {
        return kit->webViewController->webview->stringByEvaluatingJavaScriptFromString(script);
    }

    // The page navigates to the URL, then to a page call that sets the title;
    // returns once that has run (so the navigation has been decided).
    void pageNavigates(const std::string& url) {
        // A fresh mark for each call keeps the title of an earlier call from ending the wait
        // early. The wait also ends when the controller is gone, because the navigation under test
        // may close the kit before the title call runs.
        const std::string mark = "mark-" + std::to_string(++marks);
        page("location.href = " + platform::stringWithFormat("'%@'", platform::javaScriptStringContent(url)) +
             "; location.href = 'HRWebViewKit://setNavigationTitle-/" + mark + "';");
        ASSERT_TRUE(testsupport::runUntil([&] {
            return !kit->webViewController || kit->webViewController->navigationItem()->title == mark;
        }));
    }

    std::vector<testsupport::TestServer::Request> authorizeRequests() const {
        std::vector<testsupport::TestServer::Request> found;
        for (const auto& request : server.requests())
            if (request.path == kAuthorizePath) found.push_back(request);
        return found;
    }

    static std::vector<std::string> opened() {
        std::vector<std::string> urls;
        for (const auto& record : platform::Application::openedURLs()) urls.push_back(record.url->absoluteString());
        return urls;
    }

    // Starts a browser sign-in (a system browser is installed) and answers
    // the token key it sent.
    std::string startBrowserSignIn() {
        if (!browserInstalled) EXPECT_TRUE(browserInstalled = app.installApp("com.standin.browser", {"http", "https"}));
        platform::Application::clearOpenedURLs();
        EXPECT_TRUE(kit->openWithSafari());
        const auto urls = opened();
        // An empty result means that no URL was opened; an opened URL without the key gives
        // "(absent)".
        return urls.empty() ? std::string() : valueOf(queryOf(urls.back()), "token_key");
    }

    bool answer(const std::string& pairs, const std::string& host = kCallbackHost) {
        return kit->handleOpenURL(URL::create(std::string(kHeronScheme) + "://" + host + "/?#" + pairs));
    }

    // Destruction runs from the bottom up: the kit goes before the recorder, the window and the
    // server it talks to.
    testsupport::AppOnDevice app{kClientBundle, {kHeronScheme}};
    TestServer server = TestServer::https(testsupport::TestCertificates::shared());
    std::shared_ptr<platform::Window> appWindow;
    std::shared_ptr<LoginRecorder> recorder = std::make_shared<LoginRecorder>();
    std::shared_ptr<HRLoginViewKit> kit;
    bool browserInstalled = false;
    int bundles = 0;
    int marks = 0;
};

// --- Web view sign-in ---------------------------------------------------------------

TEST_F(HRLoginViewKitTest, WebViewSignInAsksTheAuthorisePage) {
    makeKit("https://portal.example/back/here");
    kit->extraParams = Value::Dictionary{{"isadd", Value("1")}};
    // The display passed here reaches the query as pc, and isadd, given both as a property and as
    // a parameter, arrives with the value 1.
    ASSERT_TRUE(kit->openWithExtraParams(Value::Dictionary{{"isadd", Value("1")}, {"display", Value("pc")}}));
    ASSERT_TRUE(testsupport::runUntil([&] { return pageLoaded(); }));
    EXPECT_EQ(kit->redirectURI, "portal.example/back/here");
    // The kit is the delegate of its own web view layer, which is how it gets to decide the page's
    // navigations.
    EXPECT_EQ(kit->delegate.lock(), kit);

    ASSERT_EQ(authorizeRequests().size(), 1u);
    const auto query = queryOf(authorizeRequests()[0].target);
    const Pairs expected = {
        {"response_type", "token"}, {"client_id", kAppId},  {"redirect_uri", "auth://portal.example/back/here"},
        {"display", "pc"},          {"state", "test"},      {"switch", "1"},
        {"isadd", "1"},             {"scope", "get_user_info,add_share"}, {"sdkv", "2.9"},
        {"sdkp", "i"},              {"browser_error", "(absent)"},        {"browser", "(absent)"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(valueOf(query, key), value) << key;
    EXPECT_EQ(kit->requestUrl, "https://127.0.0.1:" + std::to_string(server.port()) + authorizeRequests()[0].target);

    // Without an app id nothing opens.
    auto bare = std::make_shared<HRLoginViewKit>();
    EXPECT_FALSE(bare->openWithExtraParams(std::nullopt));
    EXPECT_FALSE(bare->window);
}

TEST_F(HRLoginViewKitTest, NavigationDecisionsOfTheSignInPage) {
    const std::string redirect = "auth://portal.example/";
    const struct {
        const char* name;
        std::string navigation;
        // Told on close: "success" or "cancel" (no error).
        std::string told;
        std::optional<std::string> token, openId;
        double expiresIn = 0;
        // Pairs the kit does not use itself end up here: in the first row nick is left over,
        // together with pay_token, while the token, the expiry, state, page_type and auth_time are
        // gone.
        Pairs passData;
    } cases[] = {
        {"token by fragment",
         redirect + "#access_token=TOK%2B1&openid=OID&expires_in=3600&encrytoken=ENC&pay_token=PAY&state=test&"
                    "page_type=1&auth_time=5&nick=%E5%B0%8F%E6%9E%97",
         "success", "TOK+1", "OID", 3600, {{"pay_token", "PAY"}, {"nick", "小林"}}},
        {"token by query, no expiry: expires now", redirect + "?access_token=TOK&openid=OID", "success", "TOK", "OID",
         0, {}},
        {"redirect without a token", redirect + "#error=access_denied", "cancel", std::nullopt, std::nullopt, 0, {}},
        {"cancel", std::string(kHeronScheme) + "://cancel", "cancel", std::nullopt, std::nullopt, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_shared<LoginRecorder>();
        makeKit();
        openPage();
        // Brackets the expiry without knowing the exact moment of the callback: for 3600 it must
        // lie at least 3600 seconds after this instant and at most 3600 seconds after the check.
        const Date before = Date::now();
        pageNavigates(c.navigation);
        // Closing and telling are separate events, so the wait covers both before the count is
        // checked.
        ASSERT_TRUE(testsupport::runUntil([&] { return !kit->window && recorder->told() > 0; }));
        EXPECT_EQ(recorder->told(), 1u);
        if (c.told == "success") {
            ASSERT_EQ(recorder->successes.size(), 1u);
            EXPECT_EQ(recorder->successes[0], "7");
            EXPECT_EQ(recorder->token, c.token);
            EXPECT_EQ(recorder->openId, c.openId);
            ASSERT_TRUE(recorder->expiry);
            EXPECT_GE(recorder->expiry->timeIntervalSinceDate(before), c.expiresIn);
            EXPECT_LE(recorder->expiry->timeIntervalSinceDate(Date::now()), c.expiresIn);
            Value::Dictionary pass;
            for (const auto& [key, value] : c.passData) pass[key] = Value(value);
            EXPECT_EQ(kit->passData(), pass);
            // "encrytoken" is taken out, "pay_token" is also left in place.
            const bool paid = c.passData.contains("pay_token");
            // The first row carries both encrytoken and pay_token and the second neither, so one
            // flag serves for the two checks.
            EXPECT_EQ(kit->encryToken(), paid ? std::optional<std::string>("ENC") : std::nullopt);
            EXPECT_EQ(kit->payToken(), paid ? std::optional<std::string>("PAY") : std::nullopt);
        } else {
            ASSERT_EQ(recorder->failures.size(), 1u);
            EXPECT_FALSE(recorder->failures[0].error);
            EXPECT_EQ(recorder->failures[0].serial, "7");
        }
    }

    // The page's own address and other pages load; a request without a URL does not.
    recorder = std::make_shared<LoginRecorder>();
    makeKit();
    openPage();
    // Asks for the kit's decision directly, without a navigation in the web view, so a foreign
    // address needs no server.
    const auto decide = [&](std::shared_ptr<const URL> url) {
        return kit->shouldStartLoadWithRequest(std::static_pointer_cast<HRWebViewKit>(kit), platform::URLRequest(url),
                                               platform::WebViewNavigationType::Other);
    };
    EXPECT_TRUE(decide(URL::create(*kit->requestUrl)));
    // An access_token in the fragment means nothing unless the address is the redirect: the page
    // just loads and the delegate hears nothing.
    EXPECT_TRUE(decide(URL::create("https://elsewhere.example/page#access_token=x")));
    EXPECT_FALSE(decide(nullptr));
    EXPECT_TRUE(kit->window);
    EXPECT_EQ(recorder->told(), 0u);
}

TEST_F(HRLoginViewKitTest, ALoadFailureFailsTheSignIn) {
    server.stop();
    makeKit();
    ASSERT_TRUE(kit->openWithExtraParams(std::nullopt));
    ASSERT_TRUE(testsupport::runUntil([&] { return recorder->failures.size() == 1; }));
    // The delegate must get the loading error itself; a missing error would read as a cancel.
    ASSERT_TRUE(recorder->failures[0].error);
    EXPECT_EQ(recorder->failures[0].error->domain, platform::kURLErrorDomain);
}

TEST_F(HRLoginViewKitTest, PageSwitchToTheBrowser) {
    // No browser can be opened: "fall_to_wv" reloads the page in the web view
    // once with "browser_error"; "redir" shows the error page; else the page
    // carries on.
    makeKit();
    openPage();
    pageNavigates("auth://browser?fall_to_wv=1");
    ASSERT_TRUE(testsupport::runUntil([&] { return authorizeRequests().size() == 2 && pageLoaded(); }));
    EXPECT_EQ(valueOf(queryOf(authorizeRequests()[1].target), "browser_error"), "1");
    // The flag belongs to the one reload and must be down again afterwards.
    EXPECT_FALSE(kit->isBrowserError);
    EXPECT_TRUE(kit->window);

    const std::string errorPage = "https://127.0.0.1:" + std::to_string(server.port()) + "/error";
    pageNavigates("auth://browser?redir=" + platform::percentEscape(errorPage, {}, ":/?&=").value_or(""));
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/error") == 1 && pageLoaded(); }));
    EXPECT_EQ(kit->errorUrl, errorPage);
    // The title is the kit's own text, the Chinese word for error, and not the "Oops" of the page
    // served.
    EXPECT_EQ(kit->webViewController->webTitle, "错误");
    EXPECT_EQ(recorder->told(), 0u);

    // A browser takes it: the page's navigation goes on (no app owns "auth"),
    // and its failure is not the sign-in's.
    ASSERT_TRUE(browserInstalled = app.installApp("com.standin.browser", {"http", "https"}));
    kit->errorUrl.reset();
    pageNavigates("auth://browser");
    EXPECT_TRUE(kit->isUseSafari);
    // The entry under the serial marks a browser sign-in still waiting for its answer.
    EXPECT_TRUE(kit->loginDict.contains("7"));
    const auto urls = opened();
    ASSERT_FALSE(urls.empty());
    EXPECT_TRUE(urls.back().starts_with("https://127.0.0.1:")) << urls.back();
    EXPECT_EQ(recorder->told(), 0u);
    // Closing now is silent: the outcome is left to the pending browser sign-in, so neither
    // success nor failure may be told.
    kit->doClose();
    ASSERT_TRUE(testsupport::runUntil([&] { return !kit->window; }));
    EXPECT_EQ(recorder->told(), 0u);
}

// --- Browser sign-in ------------------------------------------------------------------

TEST_F(HRLoginViewKitTest, BrowserSignInSendsThePageToTheBrowser) {
    // An authMode of 1 asks for response_type code, 0 for token; the other values checked are the
    // same for both.
    for (const int32_t mode : {0, 1}) {
        makeKit("https://portal.example/back");
        kit->authMode = mode;
        // b_time is in milliseconds. The lower bound is rounded down, so a kit that sends whole
        // milliseconds does not fail by a fraction.
        const double before = Date::now().timeIntervalSince1970() * 1000;
        const std::string key = startBrowserSignIn();
        ASSERT_EQ(opened().size(), 1u);
        const auto query = queryOf(opened()[0]);
        EXPECT_EQ(valueOf(query, "response_type"), mode == 1 ? "code" : "token");
        EXPECT_EQ(valueOf(query, "redirect_uri"), "heron1187430265://portal.example/back");
        EXPECT_EQ(valueOf(query, "browser"), "1");
        EXPECT_EQ(valueOf(query, "serial"), "7");
        EXPECT_EQ(valueOf(query, "scope"), "get_user_info,add_share");
        EXPECT_EQ(valueOf(query, "sdkv"), "2.9");
        const double sent = platform::Value(valueOf(query, "b_time")).doubleValue();
        EXPECT_GE(sent, std::floor(before));
        EXPECT_LE(sent, Date::now().timeIntervalSince1970() * 1000);
        EXPECT_TRUE(key.size() >= 2 && key.size() <= 16 && key.size() % 2 == 0) << key;
        // The kit keeps the key it sent, because it needs the same one to unscramble the token in
        // the answer.
        EXPECT_EQ(kit->loginDict.at("7").tokenKey, key);
        EXPECT_TRUE(kit->isUseSafari);
    }
}

// Takes away one condition at a time and restores it before the next, so each refusal has a single
// cause: serial, app id, multitasking, and last the app's own scheme in the bundle.
TEST_F(HRLoginViewKitTest, BrowserSignInRefusals) {
    makeKit();
    ASSERT_TRUE(app.installApp("com.standin.browser", {"http", "https"}));
    kit->serial.reset();
    EXPECT_FALSE(kit->openWithSafari());
    kit->serial = "7";
    kit->appId.reset();
    EXPECT_FALSE(kit->openWithSafari());
    kit->appId = kAppId;

    app.device()->updateFacts([](platform::DeviceFacts& f) { f.multitaskingSupported = false; });
    EXPECT_FALSE(kit->openWithSafari());
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.multitaskingSupported = true; });

    useClientBundle({"someotherscheme"});
    EXPECT_FALSE(kit->openWithSafari());
    EXPECT_TRUE(opened().empty());
}

TEST_F(HRLoginViewKitTest, OtterBrowsersAreAskedFirst) {
    // An ordinary browser is installed as well, so the expected lists also prove that no plain
    // https address is opened here.
    ASSERT_TRUE(app.installApp("com.standin.browser", {"http", "https"}));
    ASSERT_TRUE(app.installApp("com.otter.browser", {"motterbrowser"}));
    ASSERT_TRUE(app.installApp("com.otter.oldbrowser", {"mhrbrowser"}));
    // Both schemes are opened on 7.0, in this order, but only the first on 5.1. The scheme is
    // followed by url= and the page's https address.
    const struct {
        const char* systemVersion;
        std::vector<std::string> schemes;
    } cases[] = {
        {"7.0", {"motterbrowser", "mhrbrowser"}},
        {"5.1", {"motterbrowser"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemVersion);
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = c.systemVersion; });
        makeKit();
        platform::Application::clearOpenedURLs();
        ASSERT_TRUE(kit->openWithSafari());
        std::vector<std::string> schemes;
        for (const auto& url : opened()) {
            schemes.push_back(url.substr(0, url.find("://")));
            EXPECT_TRUE(url.starts_with(schemes.back() + "://url=https://127.0.0.1:")) << url;
        }
        EXPECT_EQ(schemes, c.schemes);
    }
}

TEST_F(HRLoginViewKitTest, BrowserAnswers) {
    const Date now = Date::now();
    // A cancel is a missing error, or access_denied without a code; access_denied with
    // error_code=100 counts as an error. A token with no expiry, or with an expiry of 0, is
    // stored, yet neither success nor failure is told.
    const struct {
        const char* name;
        std::string pairs;  // "{token}" is the token scrambled with the sign-in's key
        std::string told;   // "success", "cancel", "error" or "" (nothing)
        std::optional<std::string> token;
        double expiresIn = 0;
    } cases[] = {
        {"token and expiry", "access_token={token}&openid=OID&expires_in=3600&serial=7", "success", "TOKEN-1.a", 3600},
        {"no expiry: no success", "access_token={token}&openid=OID&serial=7", "", "TOKEN-1.a", 0},
        {"expiry 0: no success", "access_token={token}&expires_in=0&serial=7", "", "TOKEN-1.a", 0},
        {"denied", "error=access_denied&serial=7", "cancel", std::nullopt, 0},
        {"no error at all", "serial=7", "cancel", std::nullopt, 0},
        {"an error code", "error=access_denied&error_code=100&serial=7", "error", std::nullopt, 0},
        {"another error", "error=server_error&serial=7", "error", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = std::make_shared<LoginRecorder>();
        makeKit();
        const std::string key = startBrowserSignIn();
        ASSERT_FALSE(key.empty());
        std::string pairs = c.pairs;
        // 7 is the length of "{token}". The token is scrambled here and not in the table, since
        // the key is known only after the sign-in has started.
        if (auto at = pairs.find("{token}"); at != std::string::npos) pairs.replace(at, 7, scrambled("TOKEN-1.a", key));

        EXPECT_TRUE(answer(pairs));
        // The answer uses up the pending entry, which is why the same URL is refused further down.
        EXPECT_FALSE(kit->loginDict.contains("7"));
        EXPECT_EQ(kit->accessToken(), c.token);
        EXPECT_EQ(recorder->told(), c.told.empty() ? 0u : 1u);
        if (c.told == "success") {
            ASSERT_EQ(recorder->successes.size(), 1u);
            EXPECT_EQ(recorder->successes[0], "7");
            EXPECT_EQ(recorder->token, "TOKEN-1.a");
            EXPECT_EQ(recorder->openId, "OID");
            ASSERT_TRUE(recorder->expiry);
            EXPECT_GE(recorder->expiry->timeIntervalSinceDate(now), c.expiresIn);
        } else if (!c.told.empty()) {
            ASSERT_EQ(recorder->failures.size(), 1u);
            EXPECT_EQ(recorder->failures[0].serial, "7");
            EXPECT_EQ(recorder->failures[0].error.has_value(), c.told == "error");
            if (c.told == "error") EXPECT_EQ(recorder->failures[0].error->code, 0);
        }

        // The same serial's second answer is refused and changes nothing.
        const size_t told = recorder->told();
        EXPECT_FALSE(answer(pairs));
        EXPECT_EQ(recorder->told(), told);
    }
}

TEST_F(HRLoginViewKitTest, AnswersNotForThisKitChangeNothing) {
    makeKit();
    openPage();
    // The open page alone is not a pending browser sign-in, so even an answer with the right
    // serial is refused.
    EXPECT_FALSE(answer("error=access_denied&serial=7"));  // nothing pending
    const std::string key = startBrowserSignIn();
    const std::string token = "access_token=" + scrambled("T", key) + "&expires_in=60&serial=";
    EXPECT_FALSE(answer(token + "8&cb=got"));                       // another serial: no script, no close
    EXPECT_TRUE(kit->window);
    // Whatever the answer queued on the main queue has run by the time a later item runs.
    bool drained = false;
    platform::DispatchQueue::main()->async([&drained] { drained = true; });
    ASSERT_TRUE(testsupport::runUntil([&] { return drained; }));
    EXPECT_EQ(page("answers.length"), "0");
    EXPECT_TRUE(kit->window);
    EXPECT_FALSE(answer(token + "7", "elsewhere.example"));         // another host
    EXPECT_FALSE(kit->handleOpenURL(URL::create("heron1187430265://" + std::string(kCallbackHost))));  // no pairs
    EXPECT_FALSE(kit->handleOpenURL(nullptr));
    // None of the refused answers may use up the entry, or the genuine one below would fail.
    EXPECT_TRUE(kit->loginDict.contains("7"));
    EXPECT_EQ(recorder->told(), 0u);
    // The redirect address of the browser sign-in is an answer too.
    EXPECT_TRUE(kit->handleOpenURL(URL::create(kit->getOwnBaseUrl() + "?" + token + "7")));
    EXPECT_EQ(recorder->successes.size(), 1u);
}

TEST_F(HRLoginViewKitTest, ServiceDisabledAnswerOpensTheBrowserAgain) {
    makeKit();
    startBrowserSignIn();
    // Clears the log so that the single opened URL below can only come from the answer.
    platform::Application::clearOpenedURLs();
    EXPECT_TRUE(answer("error=service_disabled_use_browser&serial=7"));
    EXPECT_EQ(opened().size(), 1u);
    // The sign-in starts over under the same serial, so it is still pending and the delegate hears
    // nothing yet.
    EXPECT_TRUE(kit->loginDict.contains("7"));
    EXPECT_EQ(recorder->told(), 0u);
}

TEST_F(HRLoginViewKitTest, AnswerCallsOnlyAPlainPageFunction) {
    // The page function named "cb" gets the answer as a JSON object; a name
    // that is not a plain script name runs nothing, and the kit closes.
    const struct {
        const char* cb;
        // True only if the page's function received the answer. "$_x1.got" has a valid form but
        // names nothing on the page, so it stays false like the rejected names.
        bool called;
    } cases[] = {
        {"got", true},
        {"page.got", true},
        {"$_x1.got", false},  // a name that does not exist: called, nothing happens
        {"got(1);got", false},
        {"alert(1)//", false},
        {"1got", false},
        {"page..got", false},
        {"page.", false},
        {"", false},
        {"got\u2028", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cb);
        makeKit();
        openPage();
        // Kept because the kit lets go of its controller on closing, while the recorded answers
        // are read after that.
        const auto webview = kit->webViewController->webview;
        const std::string key = startBrowserSignIn();
        // U+2028 and U+2029 count as line ends in older JavaScript string literals, and the quote
        // could end one. The function must still receive this text unchanged.
        const std::string value = "line\u2028break\u2029end \"</script>";
        ASSERT_TRUE(answer("error=access_denied&serial=7&note=" +
                           platform::percentEscape(value, {}, "&=?/").value_or("") +
                           "&cb=" + platform::percentEscape(c.cb, {}, "&=?/").value_or("")));
        ASSERT_TRUE(testsupport::runUntil([&] { return !kit->window; }));
        // The script, when there was one, ran before the close.
        const std::string answers = webview->stringByEvaluatingJavaScriptFromString("answers.join('|')");
        if (!c.called) {
            EXPECT_EQ(answers, "");
            continue;
        }
        auto got = platform::JSON::read(answers);
        ASSERT_TRUE(got && got->isDictionary()) << answers;
        EXPECT_EQ(*got, Value(Value::Dictionary{{"error", Value("access_denied")},
                                                {"serial", Value("7")},
                                                {"note", Value(value)},
                                                {"cb", Value(c.cb)}}));
    }
}

// --- Helpers ---------------------------------------------------------------------------

TEST_F(HRLoginViewKitTest, ParseURLParams) {
    // The text is cut at "&" and a pair at "=", so c=2=3 keeps only 2. Values are decoded and keys
    // are not: k%20 stays as it is. A plus sign is left alone, and pairs whose value is broken
    // (%4) or not UTF-8 (%FF) are dropped.
    const struct {
        std::optional<std::string> text;
        std::optional<Pairs> expected;
    } cases[] = {
        {"a=1&b&c=2=3", Pairs{{"a", "1"}, {"c", "2"}}},
        {std::nullopt, std::nullopt},
        {"", Pairs{}},
        {"a=1&a=2", Pairs{{"a", "2"}}},
        {"k=%E4%B8%AD%20x+y", Pairs{{"k", "中 x+y"}}},
        {"k=%FF&j=%4", Pairs{}},
        {"=x&k%20=v", Pairs{{"", "x"}, {"k%20", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        const auto parsed = HRLoginViewKit::parseURLParams(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        Value::Dictionary expected;
        for (const auto& [key, value] : *c.expected) expected[key] = Value(value);
        EXPECT_EQ(*parsed, expected);
    }
}

TEST_F(HRLoginViewKitTest, AddressesOfTheKit) {
    EXPECT_EQ(HRLoginViewKit::generateUrlString("https://h/p", std::nullopt), "https://h/p");
    // Values are escaped but keys are not, hence "a b" with its space; a null value leaves "o="
    // with nothing behind it.
    EXPECT_EQ(HRLoginViewKit::generateUrlString(
                  "https://h/p", Value::Dictionary{{"a b", Value("x y&z")}, {"n", Value(int64_t(5))}, {"o", Value()}}),
              "https://h/p?a b=x%20y%26z&n=5&o=");

    makeKit("http://portal.example/");
    EXPECT_EQ(kit->getOwnBaseUrl(), "heron1187430265://http://portal.example/");
    const struct {
        const char* url;
        bool handled;
    } cases[] = {
        {"heron1187430265://callback.example/?#a=1", true},
        {"heron1187430265://callback.examplex", true},  // a prefix, as designed
        {"heron1187430265://http://portal.example/?a=1", true},
        {"heron1187430265://portal.example/", false},
        {"heron999://callback.example/", false},
        {"https://callback.example/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kit->canHandleOpenURL(URL::create(c.url)), c.handled) << c.url;
}

TEST_F(HRLoginViewKitTest, RotationAnswersComeFromTheLoginDelegate) {
    class Rotating : public LoginRecorder {
    public:
        bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRLoginViewKit>&,
                                                    platform::InterfaceOrientation) override {
            return false;
        }
        platform::InterfaceOrientationMask supportedInterfaceOrientationsWithLoginWebkit(
            const std::shared_ptr<HRLoginViewKit>&) override {
            return platform::InterfaceOrientationMask(2);
        }
        bool shouldAutorotateWithLoginWebkit(const std::shared_ptr<HRLoginViewKit>&) override { return false; }
        bool respondsToLoginViewKitShouldAutorotateToInterfaceOrientation() const override { return true; }
        bool respondsToSupportedInterfaceOrientationsWithLoginWebkit() const override { return true; }
        bool respondsToShouldAutorotateWithLoginWebkit() const override { return true; }
    };
    makeKit();
    openPage();
    const auto screen = kit->webViewController;
    // The plain recorder overrides none of the rotation methods, so these are the kit's own
    // answers.
    EXPECT_TRUE(kit->shouldAutorotateToInterfaceOrientation(screen, platform::InterfaceOrientation::Portrait));
    EXPECT_EQ(kit->supportedInterfaceOrientationsWithWebVC(screen), platform::kInterfaceOrientationMaskAll);
    EXPECT_TRUE(kit->shouldAutorotateWithWebVC(screen));

    auto rotating = std::make_shared<Rotating>();
    // The delegate can be exchanged while the page is open; the kit asks the new one from the next
    // call on.
    kit->loginDelegate = rotating;
    EXPECT_FALSE(kit->shouldAutorotateToInterfaceOrientation(screen, platform::InterfaceOrientation::Portrait));
    EXPECT_EQ(kit->supportedInterfaceOrientationsWithWebVC(screen), platform::InterfaceOrientationMask(2));
    EXPECT_FALSE(kit->shouldAutorotateWithWebVC(screen));
}

// --- End to end: the development Otter server's sign-in pages over HTTPS --------------
// The kit in the SDK's window signs in through the authorise page, and through
// the stand-in browser (an Otter browser) that the page switches to, whose
// answer comes back to the app by URL and calls the page function it names.
// The open id service answers for the token.

constexpr const char* kRoadCallbackHost = "openmobile.callback.example";

// Like LoginRecorder, but made for one sign-in: it counts outcomes and keeps the session and
// serial of the last success.
class RoadRecorder : public HRLoginViewDelegate {
public:
    size_t successes = 0;
    size_t failures = 0;
    std::optional<std::string> token, openId, serial;
    std::optional<Date> expiry;

    void loginViewKitDidSucceedLogin(const std::shared_ptr<HRLoginViewKit>& kit,
                                     const std::optional<std::string>& forSerial) override {
        ++successes;
        token = kit->accessToken();
        openId = kit->openId();
        expiry = kit->expirationDate();
        serial = forSerial;
    }
    void didFailuredWithError(const std::shared_ptr<HRLoginViewKit>&, const std::optional<platform::Error>&,
                              const std::optional<std::string>&) override {
        ++failures;
    }
    bool respondsToLoginViewKitDidSucceedLogin() const override { return true; }
    bool respondsToDidFailuredWithError() const override { return true; }
};

// The client app: hands every URL opened in it to the sign-in kit.
class ClientApp : public platform::ApplicationDelegate {
public:
    // Weak, so the app does not keep the kit alive; it is set only after launch, when the kit has
    // been made.
    std::weak_ptr<HRLoginViewKit> kit;
    std::vector<std::string> received;
    bool openURL(platform::Application&, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>&, const Value&) override {
        received.push_back(url ? url->absoluteString() : "(none)");
        auto signIn = kit.lock();
        // When the kit is gone the URL is reported as not handled.
        return signIn && signIn->handleOpenURL(url);
    }
    bool respondsToOpenURL() const override { return true; }
};

class HRLoginViewKitRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        otter = std::make_unique<OtterServer>(OtterServer::Options{certificates->certificatePEM, certificates->keyPEM});
        ASSERT_TRUE(otter->start()) << otter->error();

        auto info = testsupport::appBundleInfo(kClientBundle, {kHeronScheme});
        // Points each listed key at the server's plain address first. The two assignments below
        // come later so that they win for a key in both places.
        for (const char* key : kOtterHostInfoKeys) info.extraKeys[key] = Value(otter->hostPort());
        info.extraKeys[kOtterOpenApiHostInfoKey] = Value(otter->httpsHostPort());
        info.extraKeys[kOtterSignInCallbackHostInfoKey] = Value(kRoadCallbackHost);
        auto sandbox = platform::Sandbox::create((app.folder() / "client").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        ASSERT_TRUE(platform::Application::sharedApplication()->launch(client));

        appWindow = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        appWindow->makeKeyAndVisible();
        // The portal host is looked up after the bundle became current, so the redirect is the
        // development server's address.
        kit = std::make_shared<HRLoginViewKit>(kAppId, otterHost(kOtterPortalWebHostInfoKey),
                                               std::vector<std::string>{"get_user_info"}, roadRecorder);
        kit->serial = "1001";
        client->kit = kit;
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed ASSERT, so these pointers can still be
        // null.
        if (kit) kit->doCloseWithNotAnimation();
        if (browser) browser->uninstall();
        if (otter) otter->stop();
        platform::ServerTrust::setAdditionalSystemAnchors({});
    }

    void script(const std::function<void(OtterAuthPages::SignInScript&)>& change) {
        // Changes a copy of the present script and puts it back, so the settings a test does not
        // name keep their values.
        auto current = otter->signIn().script();
        change(current);
        otter->signIn().setScript(current);
    }

    // The open id service's answer for a token.
    std::string me(const std::string& token) {
        platform::URLRequest request(platform::URL::create(otter->httpsURL("/oauth2.0/m_me?access_token=" + token)));
        auto body = platform::URLConnection::sendSynchronousRequest(request, nullptr, nullptr);
        return body ? platform::stringFromData(*body) : "(failed)";
    }

    testsupport::AppOnDevice app{kClientBundle, {kHeronScheme}};
    std::unique_ptr<OtterServer> otter;
    std::shared_ptr<standin::Browser> browser;
    std::shared_ptr<ClientApp> client = std::make_shared<ClientApp>();
    std::shared_ptr<platform::Window> appWindow;
    std::shared_ptr<RoadRecorder> roadRecorder = std::make_shared<RoadRecorder>();
    std::shared_ptr<HRLoginViewKit> kit;
};

TEST_F(HRLoginViewKitRoadTest, SignsInThroughTheAuthorisePage) {
    const auto expected = otter->signIn().script();
    const Date before = Date::now();
    ASSERT_TRUE(kit->openWithExtraParams(std::nullopt));
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return roadRecorder->successes + roadRecorder->failures > 0 && !kit->window; }));
    ASSERT_EQ(roadRecorder->successes, 1u);
    EXPECT_EQ(roadRecorder->serial, "1001");
    EXPECT_EQ(roadRecorder->token, expected.accessToken);
    EXPECT_EQ(roadRecorder->openId, expected.openid);
    ASSERT_TRUE(roadRecorder->expiry);
    // 7776000 seconds are 90 days. As the moment of the callback is unknown, the lifetime is
    // measured from the start of the sign-in and again from the time of the check.
    EXPECT_GE(roadRecorder->expiry->timeIntervalSinceDate(before), 7776000.0);
    EXPECT_LE(roadRecorder->expiry->timeIntervalSinceDate(Date::now()), 7776000.0);
    EXPECT_EQ(kit->passData(), Value::Dictionary{});

    // The page was asked over HTTPS for a token returning to "auth://" + the portal host.
    ASSERT_EQ(otter->hitCount(devserver::kOtterAuthorizePath), 1u);
    // Taken before me() is called, which sends requests of its own to this server.
    const auto request = otter->requests().back();
    EXPECT_TRUE(request.https);
    EXPECT_EQ(request.queryValues.at("redirect_uri"), "auth://" + otter->hostPort());
    EXPECT_EQ(request.queryValues.at("client_id"), kAppId);

    // The open id service knows the token.
    auto answer = me(expected.accessToken);
    ASSERT_TRUE(answer.starts_with("callback( ") && answer.ends_with(" );")) << answer;
    // The opening "callback( " takes 10 characters and the closing part 3, so the JSON between
    // them is size - 13 long.
    auto json = platform::JSON::read(answer.substr(10, answer.size() - 13));
    ASSERT_TRUE(json) << answer;
    EXPECT_EQ(*json, Value(Value::Dictionary{{"client_id", Value(kAppId)}, {"openid", Value(expected.openid)}}));
    EXPECT_NE(me("unknown").find("100016"), std::string::npos);
}

TEST_F(HRLoginViewKitRoadTest, PageCancelFailsWithoutAnError) {
    script([](OtterAuthPages::SignInScript& s) { s.webViewEnd = OtterAuthPages::PageEnd::Cancel; });
    ASSERT_TRUE(kit->openWithExtraParams(std::nullopt));
    ASSERT_TRUE(testsupport::runUntil([&] { return roadRecorder->failures > 0 && !kit->window; }));
    EXPECT_EQ(roadRecorder->successes, 0u);
}

TEST_F(HRLoginViewKitRoadTest, SignsInThroughTheBrowserThePageSwitchesTo) {
    // Installed before the page opens, because the page switches to a browser on its own during
    // the sign-in.
    browser = standin::installBrowser({standin::kOtterBrowserScheme});
    ASSERT_TRUE(browser);
    script([](OtterAuthPages::SignInScript& s) {
        s.webViewEnd = OtterAuthPages::PageEnd::Browser;
        s.cb = "authPage.onAnswer";
        // Must equal the callback host in the bundle; an answer from another host is refused by
        // the kit.
        s.callbackHost = kRoadCallbackHost;
    });
    const auto expected = otter->signIn().script();

    ASSERT_TRUE(kit->openWithExtraParams(std::nullopt));
    std::shared_ptr<platform::WebView> page;
    ASSERT_TRUE(testsupport::runUntil([&] {
        // The web view is caught while the kit is open and kept alive here, because the page's
        // record is read after the window has closed.
        if (kit->webViewController && kit->webViewController->webview) page = kit->webViewController->webview;
        return roadRecorder->successes + roadRecorder->failures > 0 && !kit->window;
    }));
    ASSERT_EQ(roadRecorder->successes, 1u);
    EXPECT_EQ(roadRecorder->failures, 0u);
    EXPECT_EQ(roadRecorder->serial, "1001");
    EXPECT_EQ(roadRecorder->token, expected.accessToken);
    EXPECT_EQ(roadRecorder->openId, expected.openid);
    EXPECT_TRUE(kit->loginDict.empty());

    // The browser showed the page (in the Otter browser) and handed its
    // answer to the client, which took it.
    ASSERT_EQ(browser->visits().size(), 1u);
    EXPECT_TRUE(browser->visits()[0].url.starts_with("motterbrowser://url=https://")) << browser->visits()[0].url;
    ASSERT_EQ(client->received.size(), 1u);
    EXPECT_TRUE(client->received[0].starts_with(std::string(kHeronScheme) + "://" + kRoadCallbackHost + "/?#"));
    EXPECT_EQ(client->received[0].find(expected.accessToken), std::string::npos);  // scrambled on the way

    // The page function the answer named got the answer's values.
    ASSERT_TRUE(page);
    // The page keeps each answer as JSON text, so two readings are needed: one for the list, one
    // for the text of its single element.
    auto answers =
        platform::JSON::read(page->stringByEvaluatingJavaScriptFromString("JSON.stringify(authPage.answers)"));
    ASSERT_TRUE(answers && answers->isArray() && answers->asArray()->size() == 1);
    const Value& answer = (*answers->asArray())[0];
    auto values = platform::JSON::read(*answer.asString());
    ASSERT_TRUE(values && values->isDictionary());
    EXPECT_EQ(values->find("serial")->stringValue(), "1001");
    EXPECT_EQ(values->find("openid")->stringValue(), expected.openid);
    EXPECT_EQ(values->find("cb")->stringValue(), "authPage.onAnswer");
}

}  // namespace

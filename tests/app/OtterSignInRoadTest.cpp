// The Otter sign-in half end to end, as an app built on the client meets it:
// the client installed as it ships (its Info.plist, its SDK bundle, every
// Otter host at the development Otter server, whose sign-in pages and open
// API answer over HTTPS) and launched, so that URLs opened in it reach the
// SDK through the client's own URL entry; the stand-in Otter and OtterZone
// apps and the browser on the same device. A session object signs the user
// in through the Otter app (general and named pasteboard), in the SDK's
// window, or through the browser the page asks for; asks the open API for
// the nick name; sets the head picture on the SDK's screen; and hears the
// user cancel on the page or in the Otter app. Each road ends by checking
// what the server and the other apps saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"
#include "HeronOpenApi_IOS/Common/UINotifyView.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Crypto.h"
#include "platform/core/URL.h"
#include "platform/graphics/Image.h"
#include "platform/net/ServerTrust.h"
#include "platform/ui/Controls.h"
#include "tests/app/OtterRoadTestHelpers.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/Subprocess.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/OtterAuthPages.h"
#include "tools/devserver/OtterOpenApiRoutes.h"
#include "tools/devserver/OtterServer.h"
#include "tools/standin/Browser.h"
#include "tools/standin/OtterApp.h"
#include "tools/standin/OtterZoneApp.h"

using namespace platform;
using namespace tovaran;
using namespace shelltest;
using devserver::OtterAuthPages;
using devserver::OtterOpenApiRoutes;
using devserver::OtterServer;
using otter::APIResponse;
using otter::HeronOAuth;

namespace {

using otterroadtest::kHeronScheme;
using otterroadtest::valueOf;
constexpr const char* kUserInfoPath = "user/get_simple_userinfo";
constexpr const char* kSetUserFacePath = "user/set_user_face";
// The nick name the development server's user information answers.
constexpr const char* kServerNick = "开发者小欧";

// The page container of an app that signs its user in: records what the
// session tells it.
class SessionRecorder : public otter::HeronSessionDelegate {
public:
    void heronDidLogin() override { events.push_back("didLogin"); }
    void heronDidNotLogin(bool cancelled) override { events.push_back(cancelled ? "cancelled" : "notLogin"); }
    void heronDidNotNetWork() override { events.push_back("noNetwork"); }
    bool respondsToHeronDidLogin() const override { return true; }
    bool respondsToHeronDidNotLogin() const override { return true; }
    bool respondsToHeronDidNotNetWork() const override { return true; }

    void getUserInfoResponse(const std::shared_ptr<APIResponse>& response) override { userInfo.push_back(response); }
    bool respondsToGetUserInfoResponse() const override { return true; }
    void setUserHeadpicResponse(const std::shared_ptr<APIResponse>& response) override {
        headpic.push_back(response);
    }
    bool respondsToSetUserHeadpicResponse() const override { return true; }
    void doCloseViewController(const std::shared_ptr<HeronOAuth>&,
                               const std::shared_ptr<ViewController>& viewController) override {
        closes.push_back(viewController);
    }
    bool respondsToDoCloseViewController() const override { return true; }

    std::vector<std::string> events;
    std::vector<std::shared_ptr<APIResponse>> userInfo;
    std::vector<std::shared_ptr<APIResponse>> headpic;
    std::vector<std::shared_ptr<ViewController>> closes;
};

// A picture whose every pixel differs from its neighbours.
std::shared_ptr<const Image> gradientImage(int32_t w, int32_t h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y), p[3] = 255;
        }
    return Image::create(w, h, std::move(rgba));
}

// What PIL (the system Python's) makes of image bytes: "<format> <width> <height>".
std::string readWithPIL(const std::string& bytes) {
    const auto result = testsupport::runProcess(
        {"/usr/bin/python3", "-c",
         "import io, sys\nfrom PIL import Image\nim = Image.open(io.BytesIO(sys.stdin.buffer.read())); im.load()\n"
         "print(im.format, im.width, im.height)"},
        bytes);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

class OtterSignInRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        otter = std::make_unique<OtterServer>(OtterServer::Options{certificates->certificatePEM, certificates->keyPEM});
        ASSERT_TRUE(otter->start()) << otter->error();

        // The client as installed, every Otter host at the Otter server; the
        // open platform's HTTPS host at its HTTPS listener, whose sign-in
        // pages name that host as the callback host of their answers.
        auto info = clientBundleInfo(server.hostPort(), otter->hostPort());
        info.extraKeys[otter::kOtterOpenApiHostInfoKey] = Value(otter->httpsHostPort());
        info.extraKeys[otter::kOtterSignInCallbackHostInfoKey] = Value(otter->httpsHostPort());
        ASSERT_TRUE(device->installApp(info));
        ASSERT_TRUE(enterClient(device));
        browser = standin::installBrowser();
        ASSERT_TRUE(browser);
        zone = standin::installOtterZoneApp();
        ASSERT_TRUE(zone);
        launch();
    }

    void TearDown() override {
        if (oauth && oauth->loginViewKit) oauth->loginViewKit->doCloseWithNotAnimation();
        oauth.reset();
        ShellTest::TearDown();
        if (otter) otter->stop();
        ServerTrust::setAdditionalSystemAnchors({});
    }

    // A new session object of the app (the one the sign-on layer answers).
    void newSession() {
        oauth.reset();
        session = std::make_shared<SessionRecorder>();
        oauth = std::make_shared<HeronOAuth>(std::string(kOtterAppId), session);
    }

    void installOtterApp(std::vector<std::string> schemes = standin::otterAppProbeSchemes()) {
        if (otterApp) ASSERT_TRUE(otterApp->uninstall());
        otterApp = standin::installOtterApp(std::move(schemes));
        ASSERT_TRUE(otterApp);
    }

    void script(const std::function<void(OtterAuthPages::SignInScript&)>& change) {
        auto current = otter->signIn().script();
        change(current);
        otter->signIn().setScript(current);
    }

    // Asks for a sign-in, which takes the road of `roadState` (1 the Otter
    // app, 2 the web), and waits for its one result, which it returns.
    std::string signInResult(int32_t roadState, const std::vector<std::string>& permissions = {"get_user_info"}) {
        const size_t before = session->events.size();
        EXPECT_TRUE(oauth->authorize(permissions));
        EXPECT_EQ(HeronOAuth::authorizeState(), roadState);
        EXPECT_TRUE(runUntil([&] { return session->events.size() > before; })) << "no sign-in result";
        return session->events.size() > before ? session->events.back() : "(none)";
    }

    // The first URL handed to the client after `from` (an index of
    // Application::openedURLs()) whose text starts with `prefix`.
    static std::optional<std::string> deliveredToClient(size_t from, const std::string& prefix) {
        const auto opened = Application::openedURLs();
        for (size_t i = from; i < opened.size(); ++i)
            if (opened[i].delivered && opened[i].application == kClientBundleIdentifier && opened[i].url &&
                opened[i].url->absoluteString().starts_with(prefix))
                return opened[i].url->absoluteString();
        return std::nullopt;
    }

    std::vector<OtterServer::Request> requestsTo(std::string_view path) const {
        std::vector<OtterServer::Request> found;
        for (const auto& request : otter->requests())
            if (request.path == path) found.push_back(request);
        return found;
    }
    std::vector<OtterOpenApiRoutes::Call> callsTo(const std::string& apiPath) const {
        std::vector<OtterOpenApiRoutes::Call> found;
        for (const auto& call : otter->openApi().calls())
            if (call.apiPath == apiPath) found.push_back(call);
        return found;
    }
    // Waits until the numeric usage reports hold every action of `actions`.
    bool reportsArrive(const std::vector<std::string>& actions) const {
        return runUntil([&] {
            std::vector<std::string> sent;
            for (const auto& report : otter->reports())
                if (report.kind == OtterServer::ReportKind::Numeric) sent.push_back(valueOf(report.query, "nValue"));
            return std::all_of(actions.begin(), actions.end(), [&](const std::string& action) {
                return std::find(sent.begin(), sent.end(), action) != sent.end();
            });
        });
    }

    // The SDK's sign-in window is gone (or never opened).
    bool signInWindowClosed() const { return !oauth->loginViewKit || !oauth->loginViewKit->window; }

    std::unique_ptr<OtterServer> otter;
    std::shared_ptr<standin::Browser> browser;
    std::shared_ptr<standin::OtterZoneApp> zone;
    std::shared_ptr<standin::OtterApp> otterApp;
    std::shared_ptr<SessionRecorder> session;
    std::shared_ptr<HeronOAuth> oauth;
};

TEST_F(OtterSignInRoadTest, TheOtterAppSignsTheUserInOnEitherPasteboardAndTheOpenApiGivesTheNick) {
    struct Case {
        const char* name;
        const char* systemVersion;
        std::vector<std::string> schemes;
        int32_t level;
        bool general;
    } cases[] = {
        // The Otter app as it comes: it takes the general pasteboard.
        {"general pasteboard", "7.0", standin::otterAppProbeSchemes(), 4, true},
        // Only the sign-on scheme, on a system older than 7.0.
        {"named pasteboard", "6.1", {standin::kOtterSignOnScheme}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->updateFacts([&](DeviceFacts& facts) { facts.systemVersion = c.systemVersion; });
        installOtterApp(c.schemes);
        EXPECT_EQ(HeronOAuth::iphoneOtterVersion(), c.level);
        const std::string token = std::string("otter-token-") + (c.general ? "g" : "n");
        otterApp->setSignOnReply(standin::OtterSignOnReply::token(token, "OTTER0PENID", Value("7200")));
        newSession();
        const size_t opened = Application::openedURLs().size();
        const size_t calls = callsTo(kUserInfoPath).size();

        EXPECT_EQ(signInResult(1, {"get_user_info", "add_share"}), "didLogin");
        EXPECT_TRUE(oauth->isSessionValid());
        EXPECT_EQ(oauth->accessToken(), token);
        EXPECT_EQ(oauth->openId(), "OTTER0PENID");
        EXPECT_EQ(HeronOAuth::authorizeState(), 0);
        EXPECT_FALSE(oauth->loginViewKit) << "no web sign-in";

        // The Otter app read the request where the SDK put it, and its answer
        // reached the SDK through the client's URL entry.
        const auto received = otterApp->received();
        ASSERT_EQ(received.size(), 1u);
        const auto& request = received[0];
        EXPECT_TRUE(request.isSignOn) << request.url;
        EXPECT_EQ(request.sourceApplication, kClientBundleIdentifier);
        EXPECT_EQ(request.callerScheme, kHeronScheme);
        EXPECT_EQ(request.signOnOnGeneralPasteboard, c.general);
        ASSERT_TRUE(request.signOnRequest);
        Value::Dictionary expected{{"scope", Value("get_user_info,add_share")},
                                   {"app_id", Value(kOtterAppId)},
                                   {"client_id", Value(kOtterAppId)},
                                   {"app_name", Value("Tovaran")},
                                   {"response_type", Value("token")},
                                   {"bundleid", Value(kClientBundleIdentifier)}};
        for (const auto& [key, value] : expected) {
            auto found = request.signOnRequest->find(key);
            ASSERT_NE(found, request.signOnRequest->end()) << key;
            EXPECT_EQ(found->second, value) << key;
        }
        EXPECT_TRUE(request.answerOpened);
        EXPECT_TRUE(deliveredToClient(opened, kHeronScheme + "://ozapp/otter/0?generalpastboard=" +
                                                  (c.general ? "1" : "0")));

        // The nick name, from the open API over HTTPS with the new token.
        ASSERT_TRUE(oauth->getUserInfo());
        ASSERT_TRUE(runUntil([&] { return !session->userInfo.empty(); }));
        const auto& answer = session->userInfo.front();
        EXPECT_EQ(answer->retCode, 0);
        ASSERT_TRUE(answer->jsonResponse);
        auto nick = answer->jsonResponse->find("nickname");
        ASSERT_NE(nick, answer->jsonResponse->end());
        EXPECT_EQ(nick->second, Value(kServerNick));
        EXPECT_EQ(oauth->userNick, kServerNick);
        const auto userInfoCalls = callsTo(kUserInfoPath);
        ASSERT_EQ(userInfoCalls.size(), calls + 1);
        const auto& call = userInfoCalls.back();
        EXPECT_TRUE(call.https);
        EXPECT_FALSE(call.sessionKey);
        EXPECT_EQ(call.method, "GET");
        EXPECT_EQ(valueOf(call.params, "access_token"), token);
        EXPECT_EQ(valueOf(call.params, "openid"), "OTTER0PENID");
        EXPECT_EQ(valueOf(call.params, "oauth_consumer_key"), kOtterAppId);
    }
    // The sign-on report; OtterZone was never asked.
    EXPECT_TRUE(reportsArrive({"10786"}));
    EXPECT_TRUE(zone->received().empty());
    EXPECT_TRUE(requestsTo(devserver::kOtterAuthorizePath).empty());
}

TEST_F(OtterSignInRoadTest, WithoutTheOtterAppTheAuthorisePageSignsInInTheSDKWindow) {
    struct Case {
        const char* name;
        bool redirectCarriesOpenId;
        size_t openIdFetches;
    } cases[] = {
        {"the redirect names the open id", true, 0},
        {"the open id is fetched from m_me", false, 1},
    };
    const auto expected = otter->signIn().script();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script([&](OtterAuthPages::SignInScript& s) { s.answersCarryOpenId = c.redirectCarriesOpenId; });
        newSession();
        const size_t pages = requestsTo(devserver::kOtterAuthorizePath).size();
        const size_t fetches = requestsTo(devserver::kOtterMePath).size();

        ASSERT_TRUE(oauth->authorize({"get_user_info"}));
        EXPECT_EQ(HeronOAuth::getLastErrorMsg(), "otterversion < kOtterVersion4_0");
        EXPECT_EQ(HeronOAuth::authorizeState(), 2);
        ASSERT_TRUE(oauth->loginViewKit);
        EXPECT_TRUE(oauth->loginViewKit->window) << "the page shows in the SDK's window";
        ASSERT_TRUE(runUntil([&] { return !session->events.empty() && signInWindowClosed(); }));
        EXPECT_EQ(session->events, std::vector<std::string>{"didLogin"});
        EXPECT_TRUE(oauth->isSessionValid());
        EXPECT_EQ(oauth->accessToken(), expected.accessToken);
        EXPECT_EQ(oauth->openId(), expected.openid);
        EXPECT_EQ(HeronOAuth::authorizeState(), 0);
        EXPECT_TRUE(oauth->loginDict.empty());

        // One authorise page over HTTPS, for a token back to the portal host.
        const auto served = requestsTo(devserver::kOtterAuthorizePath);
        ASSERT_EQ(served.size(), pages + 1);
        const auto& page = served.back();
        EXPECT_TRUE(page.https);
        EXPECT_EQ(valueOf(page.queryValues, "client_id"), kOtterAppId);
        EXPECT_EQ(valueOf(page.queryValues, "response_type"), "token");
        EXPECT_EQ(valueOf(page.queryValues, "redirect_uri"), "auth://" + otter->hostPort());
        EXPECT_EQ(valueOf(page.queryValues, "scope"), "get_user_info");
        EXPECT_EQ(page.queryValues.count("browser"), 0u);
        const auto asked = requestsTo(devserver::kOtterMePath);
        ASSERT_EQ(asked.size(), fetches + c.openIdFetches);
        if (c.openIdFetches) {
            EXPECT_TRUE(asked.back().https);
            EXPECT_EQ(valueOf(asked.back().queryValues, "access_token"), expected.accessToken);
        }
    }
    EXPECT_TRUE(zone->received().empty());
    EXPECT_TRUE(browser->visits().empty());
}

TEST_F(OtterSignInRoadTest, ThePageSendsTheSignInToTheBrowserWhichReturnsItToTheClient) {
    script([](OtterAuthPages::SignInScript& s) { s.webViewEnd = OtterAuthPages::PageEnd::Browser; });
    const auto expected = otter->signIn().script();
    newSession();
    const size_t opened = Application::openedURLs().size();

    EXPECT_EQ(signInResult(2), "didLogin");
    EXPECT_TRUE(oauth->isSessionValid());
    EXPECT_EQ(oauth->accessToken(), expected.accessToken) << "unscrambled with the sign-in's key";
    EXPECT_EQ(oauth->openId(), expected.openid);
    EXPECT_EQ(HeronOAuth::authorizeState(), 0);
    EXPECT_TRUE(runUntil([&] { return signInWindowClosed(); }));

    // The browser was handed the authorise page by the client and loaded it
    // in its browser form.
    const auto visits = browser->visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].sourceApplication, kClientBundleIdentifier);
    const auto served = requestsTo(devserver::kOtterAuthorizePath);
    ASSERT_EQ(served.size(), 2u) << "the SDK window's page, then the browser's";
    EXPECT_EQ(served[0].queryValues.count("browser"), 0u);
    const auto& inBrowser = served[1];
    EXPECT_TRUE(inBrowser.https);
    EXPECT_EQ(valueOf(inBrowser.queryValues, "browser"), "1");
    EXPECT_EQ(valueOf(inBrowser.queryValues, "redirect_uri"), kHeronScheme + "://" + otter->hostPort());
    EXPECT_NE(valueOf(inBrowser.queryValues, "token_key"), "(none)");
    EXPECT_NE(valueOf(inBrowser.queryValues, "serial"), "(none)");

    // Its answer came back to the client on the client's scheme, the token
    // scrambled on the way.
    auto answer = deliveredToClient(opened, kHeronScheme + "://" + otter->httpsHostPort() + "/?#");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find(expected.accessToken), std::string::npos) << *answer;
    const auto handed = browser->handedOver();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].opened);
    EXPECT_TRUE(zone->received().empty());
}

TEST_F(OtterSignInRoadTest, TheHeadPictureIsChosenOnTheSDKScreenAndUploaded) {
    installOtterApp();
    newSession();
    ASSERT_EQ(signInResult(1), "didLogin");
    ASSERT_FALSE(oauth->userNick) << "a sign-in forgets the nick name";

    auto record = otter::HRSetUserHeadpic::dictionary();
    record->setParamImage(gradientImage(400, 300));
    record->setParamFileName(std::string("head.png"));
    ASSERT_TRUE(oauth->setUserHeadpic(record));
    ASSERT_TRUE(oauth->hrUiKit && oauth->hrUiKit->window);
    auto screen =
        std::dynamic_pointer_cast<otter::SetHeadImageViewController>(oauth->hrUiKit->window->rootViewController());
    ASSERT_TRUE(screen);

    // The SDK asks the open API for the nick name itself; it goes to the
    // screen, not to the app. The image follows the nick after 0.01 s.
    ASSERT_TRUE(runUntil([&] { return screen->nick() == kServerNick; }));
    EXPECT_TRUE(session->userInfo.empty());
    clock->advance(0.01);
    ASSERT_TRUE(runUntil([&] { return screen->image() != nullptr; }));

    // "选取": the cut goes up 0.01 s later; the server keeps the picture.
    ASSERT_TRUE(screen->selectButton()->tap());
    clock->advance(0.01);
    ASSERT_TRUE(runUntil([&] { return !session->headpic.empty(); }));
    EXPECT_EQ(session->headpic[0]->retCode, 0);
    EXPECT_EQ(session->headpic[0]->detailRetCode, 0);
    const auto uploads = callsTo(kSetUserFacePath);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].https);
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(valueOf(uploads[0].params, "access_token"), oauth->accessToken().value_or(""));
    EXPECT_EQ(valueOf(uploads[0].params, "openid"), oauth->openId().value_or(""));
    const auto pictures = otter->openApi().pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].fileName, "head.png");
    // An independent reader sees the PNG our decoder sees.
    auto decoded = Image::imageWithData(Data(pictures[0].bytes.begin(), pictures[0].bytes.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(readWithPIL(pictures[0].bytes), "PNG " + std::to_string(decoded->pixelWidth()) + " " +
                                                  std::to_string(decoded->pixelHeight()) + "\n");

    // "设置成功" for 1.1 s, then the window closes 0.1 s later.
    ASSERT_TRUE(screen->notifyView());
    EXPECT_EQ(screen->notifyView()->text(), "设置成功");
    clock->advance(1.1);
    ASSERT_TRUE(runUntil([&] { return !screen->notifyView(); }));
    EXPECT_TRUE(oauth->hrUiKit->window);
    clock->advance(0.1);
    ASSERT_TRUE(runUntil([&] { return !oauth->hrUiKit->window; }));
    EXPECT_EQ(session->closes, std::vector<std::shared_ptr<ViewController>>{nullptr});
    EXPECT_TRUE(oauth->apiRequests.empty());
    EXPECT_EQ(callsTo(kUserInfoPath).size(), 1u);
    EXPECT_TRUE(reportsArrive({"10653", "10655", "10658", "10659"}));
}

TEST_F(OtterSignInRoadTest, ACancelOnThePageOrInTheOtterAppIsACancelledSignIn) {
    struct Case {
        const char* name;
        bool otterApp;
    } cases[] = {
        {"on the authorise page", false},
        {"in the Otter app", true},
    };
    script([](OtterAuthPages::SignInScript& s) { s.webViewEnd = OtterAuthPages::PageEnd::Cancel; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otterApp) {
            installOtterApp();
            otterApp->setSignOnReply(standin::OtterSignOnReply::cancelled());
        }
        newSession();
        const size_t opened = Application::openedURLs().size();
        const size_t pages = requestsTo(devserver::kOtterAuthorizePath).size();

        EXPECT_EQ(signInResult(c.otterApp ? 1 : 2), "cancelled");
        EXPECT_FALSE(oauth->isSessionValid());
        EXPECT_FALSE(oauth->accessToken());
        EXPECT_EQ(HeronOAuth::authorizeState(), 0);
        EXPECT_TRUE(runUntil([&] { return signInWindowClosed(); }));
        EXPECT_EQ(session->events.size(), 1u);

        if (c.otterApp) {
            ASSERT_EQ(otterApp->received().size(), 1u);
            EXPECT_TRUE(otterApp->received()[0].isSignOn);
            EXPECT_TRUE(deliveredToClient(opened, kHeronScheme + "://ozapp/otter/0"));
            EXPECT_EQ(requestsTo(devserver::kOtterAuthorizePath).size(), pages) << "no page";
        } else {
            // The page's cancel stayed in the SDK's window: nothing was
            // opened in the client.
            EXPECT_EQ(requestsTo(devserver::kOtterAuthorizePath).size(), pages + 1);
            EXPECT_FALSE(deliveredToClient(opened, kHeronScheme));
        }
    }
    EXPECT_TRUE(callsTo(kUserInfoPath).empty());
    EXPECT_TRUE(zone->received().empty());
}

}  // namespace

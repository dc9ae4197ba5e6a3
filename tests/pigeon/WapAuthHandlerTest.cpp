// The Pigeon web sign-in end to end: the SDK's page presented in the app,
// Pigeon's pages on a loopback HTTPS server that the test authority signs,
// and the returning URLs handed to the app by the platform, as on the phone.
#include "pigeon/WapAuthHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pigeon/PGApi.h"
#include "pigeon/internal/PGApiStringAdditions.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/ServerTrust.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "tests/pigeon/PigeonTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/PigeonWebPages.h"

using namespace pigeon;

using devserver::PigeonWebPages;
using platform::Application;
using platform::NavigationController;
using platform::URL;
using platform::Value;
using pigeontest::kAppId;
using testsupport::runUntil;

namespace {

// Stands in for the app's SDK delegate and keeps each answer in order of arrival, so a test can
// check how many answers came as well as what they hold.
class WapAuthRecordingDelegate : public PGApiDelegate {
public:
    std::vector<std::shared_ptr<BaseResp>> resps;
    // Runs inside onResp, before it returns.
    std::function<void()> whenAnswered;
    // The answer is stored before the hook runs, so whatever the hook looks at already counts it.
    void onResp(const std::shared_ptr<BaseResp>& resp) override {
        resps.push_back(resp);
        if (whenAnswered) whenAnswered();
    }
    bool respondsToOnResp() const override { return true; }

    // Gives the answer only when exactly one has come and it is a SendAuthResp. A second answer or
    // one of another type gives null, so a test that asserts on the result also rules out
    // duplicates.
    std::shared_ptr<SendAuthResp> answer() const {
        return resps.size() == 1 ? std::dynamic_pointer_cast<SendAuthResp>(resps[0]) : nullptr;
    }
};

// The app's delegate: every URL opened in the app goes to the Pigeon SDK, as
// the shell passes on returning URLs that are not another SDK's.
class AppDelegate : public platform::ApplicationDelegate {
public:
    std::shared_ptr<PGApiDelegate> pigeonDelegate;
    std::vector<std::pair<std::string, bool>> received;  // URL, whether the SDK took it

    bool openURL(Application&, const std::shared_ptr<const URL>& url, const std::optional<std::string>&,
                 const Value&) override {
        // The entry is added only after the SDK returns. An answer delivered inside the call is
        // therefore in the recording delegate before its URL shows up in received.
        const bool taken = PGApi::handleOpenURL(url, pigeonDelegate);
        received.emplace_back(url->absoluteString(), taken);
        return taken;
    }
    bool respondsToOpenURL() const override { return true; }
};

// The handler is one shared instance, so a flow left running by one test would still be running in
// the next; TearDown ends it for that reason.
std::shared_ptr<WapAuthHandler> handler() { return WapAuthHandler::shareWapAuthHandlerInstance(); }

// Gives each test its own server, folders, clock and window. The current sandbox, device, clock
// and trust anchors are process-wide, so whatever SetUp installs TearDown has to take out again.
class WapAuthHandlerTest : public ::testing::Test {
protected:
    const testsupport::TestCertificates& certificates = testsupport::TestCertificates::shared();
    // Must stay below certificates: members are initialised in the order they are declared, and
    // this initialiser reads the certificate and key from there.
    PigeonWebPages pages{certificates.server.certificatePEM, certificates.server.keyPEM};
    testsupport::TempDir tmp;
    // Time in the app stands still until a test advances this clock, which lets a test look at the
    // page before its delayed first load.
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<WapAuthRecordingDelegate> delegate = std::make_shared<WapAuthRecordingDelegate>();
    std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
    std::shared_ptr<platform::Window> window;
    std::shared_ptr<platform::ViewController> root = std::make_shared<platform::ViewController>();

    void SetUp() override {
        ASSERT_TRUE(pages.start()) << pages.error();
        // The pages' certificate is signed by the test authority, so that authority has to be an
        // anchor before the web view makes its first HTTPS request.
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(certificates.ca.certificateDER)});

        // The app, with the pages' server as Pigeon's web host.
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {kAppId});
        // Has to be set before writeAppBundle below, which puts info into the bundle; a later
        // change would not reach the app.
        info.extraKeys[kPGOpenWebHostInfoKey] = Value(pages.hostPort());
        auto sandbox = platform::Sandbox::create((tmp.path() / "client").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        auto device = platform::Device::create((tmp.path() / "device").string());
        ASSERT_TRUE(device);
        platform::Sandbox::setCurrent(sandbox);
        platform::Device::setCurrent(device);
        Application::resetSharedApplication();

        // Certificates are checked against the clock: it starts at the real time.
        clock = std::make_shared<platform::ManualClock>(platform::Date::now());
        platform::Clock::setCurrent(clock);

        ASSERT_TRUE(PGApi::registerApp(std::string(kAppId)));
        // Set before launch, so no URL can reach the app delegate while it still has no SDK
        // delegate to pass on.
        app->pigeonDelegate = delegate;
        ASSERT_TRUE(Application::sharedApplication()->launch(app));
        window = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        // The sign-in page is presented over this root controller, so it needs to be in a visible
        // window before a test begins a flow.
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }

    void TearDown() override {
        // Ends a flow that a failed or unfinished test left behind. After a finished flow this
        // returns false and changes nothing.
        handler()->endWapAuth();
        // Waits for the page to go and for its animations to finish while the window, clock and
        // application are still in place; only then are they taken down.
        runUntil([&] { return !root->presentedViewController() && platform::View::animationsInFlight() == 0; });
        pigeontest::settleStatistics();
        platform::Clock::setCurrent(nullptr);
        platform::ServerTrust::setAdditionalSystemAnchors({});
        window = nullptr;
        Application::resetSharedApplication();
        platform::Device::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
        pages.stop();
    }

    // A state of nullopt leaves the field unset, which is a different request from one with an
    // empty string.
    static std::shared_ptr<SendAuthReq> authReq(std::optional<std::string> state) {
        auto req = std::make_shared<SendAuthReq>();
        req->scope = "snsapi_userinfo";
        req->state = std::move(state);
        return req;
    }

    // The sign-in page shown over the root, once it has appeared.
    std::shared_ptr<PGUIWebViewControll> shownPage() {
        std::shared_ptr<PGUIWebViewControll> page;
        // The page sits inside a navigation controller, so it is reached in two steps: root's
        // presented controller, then its top view controller. Page is assigned afresh on each
        // look, and is null while either step finds something else.
        runUntil([&] {
            auto navigation = std::dynamic_pointer_cast<NavigationController>(root->presentedViewController());
            page = navigation ? std::dynamic_pointer_cast<PGUIWebViewControll>(navigation->topViewController())
                              : nullptr;
            // Being presented is not enough: the page counts only once its appearance has
            // finished, so a test that taps or replaces it does not act in the middle of the
            // transition.
            return page && page->appearanceState() == platform::AppearanceState::Appeared;
        });
        return page;
    }

    // The one logged request for the path.
    std::optional<PigeonWebPages::Request> requestFor(std::string_view path) const {
        std::optional<PigeonWebPages::Request> found;
        for (const auto& request : pages.requests()) {
            if (request.path != path) continue;
            if (found) return std::nullopt;
            found = request;
        }
        return found;
    }

    static std::string value(const PigeonWebPages::Request& request, const std::string& name) {
        auto it = request.queryValues.find(name);
        return it == request.queryValues.end() ? "<none>" : it->second;
    }
};

// Each case runs a whole flow: the check page returns to the app with a wapoauth URL, the handler
// goes on to the SMS page with what that URL carried, and the oauth URL that comes back becomes
// the answer.
TEST_F(WapAuthHandlerTest, SignsInThroughTheCheckAndSmsPages) {
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::string code;
        int32_t errCode;
        std::optional<std::string> answeredCode;
    };
    // The code column is what the page returns and answeredCode is what the app gets. They differ
    // only in the last case, where "authdeny" arrives as errCode -4 with no code at all.
    const Case cases[] = {
        {"plain state", "xyz_123", "PGCODE0001", 0, "PGCODE0001"},
        {"state with query characters", "a&b=c d#e", "PGCODE0001", 0, "PGCODE0001"},
        {"state beyond ASCII", "状态+1/?", "C-2", 0, "C-2"},
        {"no state", std::nullopt, "C-3", 0, "C-3"},
        {"refused", "s1", "authdeny", -4, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the server log and both delegates. Without clearing them, requestFor
        // would find two hits from the second case on, and answer() would see more than one
        // answer.
        pages.clearRequests();
        delegate->resps.clear();
        app->received.clear();
        auto script = pages.script();
        script.code = c.code;
        pages.setScript(script);

        ASSERT_TRUE(PGApi::sendAuthReq(authReq(c.state), root, delegate)) << "Pigeon is not installed: the web page";
        auto page = shownPage();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->title(), "鸽信登录");
        auto cancel = page->navigationItem()->leftBarButtonItem();
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->title, "取消");
        EXPECT_EQ(cancel->style, platform::BarButtonItemStyle::Bordered);
        EXPECT_FALSE(page->webView()->request()) << "the first load waits 0.1 s";
        EXPECT_EQ(pages.requests().size(), 0u);

        // Moves the clock exactly to the moment the first load is due. The requests after that are
        // real loopback traffic, hence the polling below.
        clock->advance(0.1);
        ASSERT_TRUE(runUntil([&] { return delegate->resps.size() == 1; }));
        auto resp = delegate->answer();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->errCode, c.errCode);
        EXPECT_EQ(resp->code, c.answeredCode);
        // The answer's values stand as the page wrote them: escaped. A
        // request without a state sends an empty one.
        ASSERT_TRUE(resp->state);
        EXPECT_EQ(platform::percentDecode(*resp->state), c.state.value_or(""));

        auto check = requestFor("/connect/mobilecheck");
        auto sms = requestFor("/connect/smsauthorize");
        ASSERT_TRUE(check && sms);
        EXPECT_EQ(value(*check, "appid"), kAppId);
        const std::string uid = value(*check, "uid");
        // Checked apart from the digits, because the search for a non-digit also finds nothing in
        // an empty string.
        EXPECT_FALSE(uid.empty());
        EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos) << uid;
        EXPECT_EQ(value(*sms, "appid"), kAppId);
        EXPECT_EQ(value(*sms, "redirect_uri"), std::string(kAppId) + "://oauth");
        EXPECT_EQ(value(*sms, "response_type"), "code");
        EXPECT_EQ(value(*sms, "scope"), "snsapi_userinfo");
        // The query values are compared in decoded form here, so "a&b=c d#e" has to come back as
        // one whole value and not be cut at the ampersand or the hash.
        EXPECT_EQ(value(*sms, "state"), c.state.value_or(""));
        // The same uid on both requests ties the SMS page to the check page of this flow.
        EXPECT_EQ(value(*sms, "uid"), uid);
        EXPECT_EQ(value(*sms, "mobile"), "13800000001") << "the check page's remainder follows";
        EXPECT_EQ(value(*sms, "ticket"), "tk-0001");
        // Looks at the raw query, since the decoded values cannot show how the state was escaped.
        // Having "&uid=" directly behind it also shows where the state ends.
        EXPECT_NE(sms->query.find("&state=" + pgApi_stringByEscapingForURLArgument(c.state.value_or("")) + "&uid="),
                  std::string::npos)
            << sms->query;
        // Written out literally so that it does not lean on the escaping function: letters, digits
        // and the underscore must pass through unchanged.
        if (c.state == "xyz_123") EXPECT_NE(sms->query.find("&state=xyz_123&"), std::string::npos);

        // Both returning URLs came through the app to the SDK.
        ASSERT_EQ(app->received.size(), 2u);
        EXPECT_EQ(app->received[0].first, std::string(kAppId) + "://wapoauth?mobile=13800000001&ticket=tk-0001");
        EXPECT_TRUE(app->received[0].second);
        EXPECT_TRUE(platform::hasPrefix(app->received[1].first, std::string(kAppId) + "://oauth?code="));
        EXPECT_TRUE(app->received[1].second);

        EXPECT_FALSE(handler()->isRunning());
        // Waiting here also matters for the next case, which presents its page over the same root.
        EXPECT_TRUE(runUntil([&] { return !root->presentedViewController(); })) << "the answer closes the page";
    }
}

// The SMS page is told to wait for the user, so the flow is still open when the cancel button is
// tapped and the only possible answer is the cancellation.
TEST_F(WapAuthHandlerTest, CancelAnswersBeforeThePageCloses) {
    auto script = pages.script();
    script.waitForUser = true;
    pages.setScript(script);
    ASSERT_TRUE(PGApi::sendAuthReq(authReq("s1"), root, delegate));
    auto page = shownPage();
    ASSERT_TRUE(page);
    clock->advance(0.1);
    ASSERT_TRUE(runUntil([&] { return pages.hitCount("/connect/smsauthorize") == 1 && !page->webView()->isLoading(); }));

    bool shownWhenAnswered = false;
    // Takes its picture at the moment of the answer, since afterwards the page is closing anyway.
    // It holds references to this test's locals, so it may run only while the test body does.
    delegate->whenAnswered = [&] {
        shownWhenAnswered = root->presentedViewController() && !page->isBeingDismissed() && handler()->isRunning();
    };
    auto cancel = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(cancel->tap());
    // There is no wait between the tap and this line: the answer has to be given inside tap()
    // itself.
    auto resp = delegate->answer();
    ASSERT_TRUE(resp);
    // Cancelling is -2, apart from the -4 that a refusal on the page gives.
    EXPECT_EQ(resp->errCode, -2);
    EXPECT_FALSE(resp->code);
    EXPECT_TRUE(shownWhenAnswered) << "the answer comes before the page closes";
    EXPECT_FALSE(handler()->isRunning());
    EXPECT_TRUE(runUntil([&] { return !root->presentedViewController(); }));
    // A running flow takes a URL of this form, so its refusal here shows that the cancel really
    // ended the flow.
    EXPECT_FALSE(PGApi::handleOpenURL(URL::create(std::string(kAppId) + "://wapoauth?mobile=1"), delegate))
        << "no flow runs any more";
}

TEST_F(WapAuthHandlerTest, HideTakesTheCancelButtonAwayAndTheNextAddressBringsItBack) {
    auto script = pages.script();
    script.hideCancel = true;
    script.waitForUser = true;
    pages.setScript(script);
    ASSERT_TRUE(PGApi::sendAuthReq(authReq("s1"), root, delegate));
    auto page = shownPage();
    ASSERT_TRUE(page);
    // Kept so that the end of the test can compare pointers: the very same button has to return,
    // not a new one like it.
    auto cancel = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(cancel);

    clock->advance(0.1);
    ASSERT_TRUE(runUntil([&] { return pages.hitCount("/connect/smsauthorize") == 1 && !page->webView()->isLoading(); }));
    // The address is read from the web view because a fragment such as "#hide" is not sent to the
    // server and so cannot appear in the request log.
    auto shown = page->webView()->request();
    ASSERT_TRUE(shown && shown->URL);
    EXPECT_TRUE(platform::hasSuffix(shown->URL->absoluteString(), "#hide")) << shown->URL->absoluteString();
    EXPECT_FALSE(page->navigationItem()->leftBarButtonItem()) << "\"#hide\" takes the cancel button away";

    // The user authorises: the answer's address is an ordinary one.
    EXPECT_EQ(page->webView()->stringByEvaluatingJavaScriptFromString("authorize(); 'ok'"), "ok");
    ASSERT_TRUE(runUntil([&] { return delegate->resps.size() == 1; }));
    EXPECT_EQ(page->navigationItem()->leftBarButtonItem(), cancel) << "the next address brings it back";
    auto resp = delegate->answer();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->errCode, 0);
    EXPECT_EQ(resp->code, "PGCODE0001");
}

// Both begins go through the one shared handler, so the second has to replace the first: its page,
// its pending load and the state it would answer with.
TEST_F(WapAuthHandlerTest, ASecondBeginClosesTheFirstPage) {
    auto script = pages.script();
    script.waitForUser = true;
    pages.setScript(script);
    ASSERT_TRUE(PGApi::sendAuthReq(authReq("first"), root, delegate));
    auto first = shownPage();
    ASSERT_TRUE(first);

    // Begun again before the first page loaded anything.
    ASSERT_TRUE(PGApi::sendAuthReq(authReq("second"), root, delegate));
    auto second = shownPage();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->presentingViewController()) << "the first page was dismissed";
    EXPECT_EQ(first->appearanceState(), platform::AppearanceState::Disappeared);

    // The clock has not moved since either begin, so this one step makes both first loads due. Had
    // the first one not been dropped, it would run now too.
    clock->advance(0.1);
    ASSERT_TRUE(runUntil([&] { return pages.hitCount("/connect/smsauthorize") == 1 && !second->webView()->isLoading(); }));
    // Asks whether the view is loaded before touching the web view, as a page dismissed this early
    // may have nothing loaded.
    EXPECT_FALSE(first->isViewLoaded() && first->webView()->request()) << "the first flow's load was dropped";
    second->webView()->stringByEvaluatingJavaScriptFromString("deny()");
    ASSERT_TRUE(runUntil([&] { return delegate->resps.size() == 1; }));
    auto resp = delegate->answer();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->errCode, -4);
    // Compared without decoding, since "second" has no character that escaping would change.
    EXPECT_EQ(resp->state, "second");
    EXPECT_EQ(pages.hitCount("/connect/mobilecheck"), 1u);
    auto check = requestFor("/connect/mobilecheck");
    auto sms = requestFor("/connect/smsauthorize");
    ASSERT_TRUE(check && sms);
    // With a single check request logged, equal uids show that both requests belong to the second
    // flow.
    EXPECT_EQ(value(*check, "uid"), value(*sms, "uid"));
}

TEST_F(WapAuthHandlerTest, OnlyARunningFlowTakesARedirectWithSomethingAfterIt) {
    const std::string base = std::string(kAppId) + "://wapoauth";
    EXPECT_FALSE(PGApi::handleOpenURL(URL::create(base + "?mobile=1&ticket=2"), delegate)) << "idle";
    EXPECT_FALSE(handler()->handleWapOAuthOpenUrl(URL::create(base + "?mobile=1&ticket=2")));
    EXPECT_FALSE(handler()->endWapAuth()) << "nothing to end";

    // Without a view controller to present from, the flow runs with no page, which is enough to
    // test which URLs it takes.
    ASSERT_TRUE(handler()->beginWapAuth(authReq("s"), nullptr, kAppId, delegate)) << "not shown, but running";
    struct Case {
        std::string url;
        bool taken;
    };
    // Refused are an empty query, no query, a slash before the query, another app's scheme and
    // another host. The one good URL comes last, so it also shows that the refusals left the flow
    // running.
    const Case cases[] = {
        {base + "?", false},
        {base, false},
        {base + "/?mobile=1", false},
        {"pg0000000000000000://wapoauth?mobile=1", false},
        {std::string(kAppId) + "://oauthx?mobile=1", false},
        {base + "?mobile=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(handler()->handleWapOAuthOpenUrl(URL::create(c.url)), c.taken);
    }
    EXPECT_FALSE(handler()->handleWapOAuthOpenUrl(nullptr));
    // The flow is still there to be ended, so taking a redirect does not finish it. The second
    // call returns false because nothing runs any more.
    EXPECT_TRUE(handler()->endWapAuth());
    EXPECT_FALSE(handler()->endWapAuth());
    // Ending a flow from the app's side is silent: the delegate gets no cancel answer for it.
    EXPECT_TRUE(delegate->resps.empty());
}

TEST(WapAuthHandlerParamsTest, SplitsAtAmpersandsAndTheFirstEquals) {
    const Value::Dictionary expected{{"a", Value("1")}, {"b", Value("x=y")}, {"c", Value("")}, {"", Value("v")},
                                     {"d", Value("%20")}};
    // Read piece by piece: the later "a=1" replaces "a=0", "b=x=y" splits only at its first equals
    // sign, "c=" keeps an empty value and "=v" an empty name. "flag" and the empty piece between
    // the two ampersands have no equals sign and are dropped, and "%20" stays escaped.
    EXPECT_EQ(WapAuthHandler::parseURLParams("a=0&a=1&b=x=y&c=&=v&flag&&d=%20"), expected);
    EXPECT_TRUE(WapAuthHandler::parseURLParams("").empty());
}

}  // namespace

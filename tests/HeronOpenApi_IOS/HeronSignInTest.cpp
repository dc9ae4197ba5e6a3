#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "HeronOpenApi_IOS/HeronIncrAuthLogic.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Reachability.h"
#include "platform/ui/Alert.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tools/standin/OtterApp.h"

using namespace otter;

using platform::AlertView;
using platform::Reachability;
using platform::URL;
using platform::Value;

namespace {

// Each case in a process of its own: the SDK's registration (its data store and configuration) is one per process.
TOVARAN_EACH_CASE_APART(HeronSSOTest);

constexpr const char* kSignInAppId = "1187430265";
// The client's URL scheme is "heron" followed by the app id. The same text appears in the alert
// for a missing scheme, in the pasteboard key and in the URL the Otter app answers with, so the
// two constants must change together.
constexpr const char* kSignInScheme = "heron1187430265";

// A page container that records what the sign-in flows tell it.
class SignInRecordingDelegate : public HeronSessionDelegate {
public:
    bool respondsToHeronDidLogin() const override { return true; }
    bool respondsToHeronDidNotLogin() const override { return true; }
    bool respondsToHeronDidNotNetWork() const override { return true; }
    bool respondsToHeronDidUpdate() const override { return true; }
    bool respondsToHeronFailedUpdate() const override { return true; }
    void heronDidLogin() override { events.push_back("didLogin"); }
    // The flag is turned into two different event names, which lets a test tell a user's cancel
    // from a failed sign-in by comparing texts.
    void heronDidNotLogin(bool cancelled) override { events.push_back(cancelled ? "cancelled" : "notLogin"); }
    void heronDidNotNetWork() override { events.push_back("noNetwork"); }
    void heronDidUpdate(const std::shared_ptr<HeronOAuth>&) override { events.push_back("didUpdate"); }
    // The reason number is part of the event text, so a comparison of events checks it too.
    void heronFailedUpdate(int32_t reason) override { events.push_back("failedUpdate " + std::to_string(reason)); }

    std::vector<std::string> events;
};

// A web sign-in kit whose page opens (or not) at once and shows nothing.
class FakeKit : public HRLoginViewKit {
public:
    // Records the call and returns at once. The result of the page is not produced here; the tests
    // report it themselves by calling loginViewKitDidSucceedLogin or didFailuredWithError on the
    // sign-in object with the kit's serial.
    bool openWithExtraParams(const std::optional<Value::Dictionary>& extra) override {
        ++opened;
        openedWith = extra;
        return opens;
    }
    bool opens = true;
    int opened = 0;
    std::optional<Value::Dictionary> openedWith;
};

// The app's delegate: URLs opened in the app go to the SDK, as the shell
// passes them on.
class AppDelegate : public platform::ApplicationDelegate {
public:
    bool openURL(platform::Application&, const std::shared_ptr<const URL>& url, const std::optional<std::string>&,
                 const Value&) override {
        // This is how the Otter app's answers and other apps' URLs enter the SDK. It is reached
        // once the application has been launched with this delegate, which HeronSSOTest does.
        return HeronOAuth::HandleOpenURL(url);
    }
    bool respondsToOpenURL() const override { return true; }
};

// Flattens each alert to "title | message | first button", so that number, order and wording are
// compared in one step. An alert without buttons ends in an empty text.
std::vector<std::string> visibleAlerts() {
    std::vector<std::string> alerts;
    for (const auto& alert : AlertView::visibleAlertViews())
        alerts.push_back(alert->title + " | " + alert->message + " | " + alert->buttonTitleAtIndex(0).value_or(""));
    return alerts;
}

class HeronSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink([](std::string_view) {});
        // Reachability is process-wide, and authorize gives up early when there is no network, so
        // each test starts from a known connected state.
        Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    }
    void TearDown() override {
        // Alerts outlive the sign-in object that showed them; one left open would appear in the
        // next test's visibleAlerts.
        AlertView::dismissAllVisible();
        Reachability::setNetworkState(Reachability::NetworkState::WiFi);
        platform::setLogSink(nullptr);
    }

    // The sign-in object with a fake kit in place of the web page.
    std::shared_ptr<HeronOAuth> signIn() {
        // The two objects are linked in both directions: the sign-in object opens pages through
        // the kit, and the kit knows whom to report to. The links are made before authorize, which
        // needs the kit.
        auto oauth = std::make_shared<HeronOAuth>(std::string(kSignInAppId), delegate);
        kit->loginDelegate = oauth;
        oauth->loginViewKit = kit;
        return oauth;
    }

    // Members are built in this order, so the device with its app and declared scheme exists
    // before the delegate and the kit, and goes away after them.
    testsupport::AppOnDevice app{"com.tovaran.seller", {kSignInScheme}};
    std::shared_ptr<SignInRecordingDelegate> delegate = std::make_shared<SignInRecordingDelegate>();
    std::shared_ptr<FakeKit> kit = std::make_shared<FakeKit>();
};

TEST_F(HeronSignInTest, WithoutTheOtterAppTheSignInOpensTheWebKit) {
    // The installed app declares "motter" but not the sign-on scheme, so it cannot take the
    // request and the web road is chosen.
    ASSERT_TRUE(app.installApp("com.heron.motter", {"motter"}));
    auto oauth = signIn();
    EXPECT_TRUE(oauth->authorize({"get_user_info", "add_share"}));

    EXPECT_EQ(HeronOAuth::getLastErrorMsg(), "otterversion < kOtterVersion4_0");
    // State 2 stands for a web sign-in in progress; it goes back to 0 once the result has been
    // handled.
    EXPECT_EQ(HeronOAuth::authorizeState(), 2);
    EXPECT_EQ(oauth->permissions, (std::vector<std::string>{"get_user_info", "add_share"}));
    ASSERT_EQ(kit->opened, 1);
    // The serial is the key for the rest of the flow, so the test stops here if the kit was not
    // given one.
    ASSERT_TRUE(kit->serial);
    EXPECT_EQ(kit->permissions, oauth->permissions);
    EXPECT_EQ(kit->newloginDelegate.lock(), oauth);
    // The table holds the sign-in object under the kit's serial. A result finds its receiver
    // through this entry, and removing the entry is what makes a result count once.
    ASSERT_EQ(oauth->loginDict.count(*kit->serial), 1u);
    const auto& waiter = oauth->loginDict.at(*kit->serial);
    EXPECT_FALSE(waiter.owned) << "the sign-in object itself is not owned by its own table";
    EXPECT_EQ(waiter.lock(), oauth);
    EXPECT_TRUE(oauth->reachHost) << "the network is watched while the page is open";

    // Success (server-side mode needs no open id): the waiter is told and goes.
    oauth->authMode = 1;
    // The serial is passed as the kit would report it. The waiter hears didLogin, its entry goes,
    // the state returns to 0 and the network watch stops.
    oauth->loginViewKitDidSucceedLogin(kit, kit->serial);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"didLogin"});
    EXPECT_TRUE(oauth->loginDict.empty());
    EXPECT_EQ(HeronOAuth::authorizeState(), 0);
    EXPECT_FALSE(oauth->reachHost);
    // A second result for the same serial reaches nobody.
    oauth->loginViewKitDidSucceedLogin(kit, kit->serial);
    EXPECT_EQ(delegate->events.size(), 1u);

    // Token mode without an open id and without a session to fetch it with:
    // the waiter hears that the sign-in failed rather than nothing at all.
    oauth->authMode = 0;
    // A new authorize is needed because the previous waiter was removed with its result; without
    // it there would be nobody to hear the failure.
    ASSERT_TRUE(oauth->authorize({"get_user_info"}));
    oauth->loginViewKitDidSucceedLogin(kit, kit->serial);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"didLogin", "notLogin"}));
    EXPECT_TRUE(oauth->loginDict.empty());
}

TEST_F(HeronSignInTest, TheDelegateMayReplaceThePermissions) {
    class Choosing : public SignInRecordingDelegate {
    public:
        bool respondsToGetAuthorizedPermissions() const override { return true; }
        std::optional<std::vector<std::string>> getAuthorizedPermissions(
            const std::vector<std::string>&, const std::optional<Value::Dictionary>& extra) override {
            // Keeps the extra parameters as handed over, so the test can show that the delegate
            // sees them before it picks the permissions.
            seenExtra = extra;
            return std::vector<std::string>{"chosen"};
        }
        std::optional<Value::Dictionary> seenExtra;
    };
    auto oauth = signIn();
    auto choosing = std::make_shared<Choosing>();
    // Set before authorizing, because the mode shapes the request: it is copied to the kit and
    // adds "server_side" to the permissions.
    oauth->authMode = 1;
    const Value::Dictionary extra{{"k", Value("v")}};
    // The delegate is given with the call, not taken from the fixture, and its answer replaces the
    // permissions asked for: {"asked"} becomes {"chosen"}, to which the mode adds "server_side".
    EXPECT_TRUE(oauth->authorizeWithPermissions({"asked"}, extra, choosing, false));
    EXPECT_EQ(choosing->seenExtra, extra);
    EXPECT_EQ(kit->permissions, (std::vector<std::string>{"chosen", "server_side"}));
    EXPECT_EQ(kit->openedWith, extra);
    EXPECT_EQ(kit->authMode, 1);
}

TEST_F(HeronSignInTest, AnUndeclaredSchemeShowsTheConfigurationAlert) {
    // A second device with no declared scheme takes the place of the fixture's for this test. It
    // has to exist before authorize looks up the schemes of the running app.
    testsupport::AppOnDevice undeclared{"com.tovaran.seller", {}};
    auto oauth = signIn();
    // authorize returns true even though no sign-in starts, so the return value alone does not say
    // that a page was opened. The alert, the untouched kit and the idle state show what happened.
    EXPECT_TRUE(oauth->authorize({"get_user_info"}));
    EXPECT_EQ(visibleAlerts(), std::vector<std::string>{"配置错误 | 应用工程配置错误，scheme(heron1187430265)没有配置，"
                                                        "请检查appid并参考SDK使用文档 | 我知道啦"});
    EXPECT_EQ(kit->opened, 0);
    EXPECT_EQ(HeronOAuth::authorizeState(), 0);
    EXPECT_TRUE(oauth->loginDict.empty());
}

TEST_F(HeronSignInTest, TheNetworkWatchAlertsWhileTheHostIsUnreachable) {
    auto oauth = signIn();
    // Unreachable at the start: no page, the delegate hears it.
    Reachability::setNetworkState(Reachability::NetworkState::None);
    // With no network the call still returns true, and the caller learns of the problem through
    // heronDidNotNetWork. No page opens, no watch starts and the state stays 0.
    EXPECT_TRUE(oauth->authorize({"get_user_info"}));
    EXPECT_EQ(kit->opened, 0);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"noNetwork"});
    EXPECT_EQ(HeronOAuth::authorizeState(), 0);
    EXPECT_FALSE(oauth->reachHost);

    Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    ASSERT_TRUE(oauth->authorize({"get_user_info"}));
    ASSERT_TRUE(oauth->reachHost);
    EXPECT_TRUE(visibleAlerts().empty());

    // The check keeps the watch and shows one alert however often it runs.
    Reachability::setNetworkState(Reachability::NetworkState::None);
    // The timer callback is called by hand, twice, to show that a second check adds no second
    // alert. No loop has run since the network state changed, so the watch has not yet been told
    // of the change.
    oauth->onTimer();
    oauth->onTimer();
    EXPECT_TRUE(oauth->reachHost);
    const std::vector<std::string> networkAlert{"网络错误 | 网络连接不可用。 | 我知道啦"};
    EXPECT_EQ(visibleAlerts(), networkAlert);
    // The change itself ends the watch.
    ASSERT_TRUE(testsupport::runUntil([&] { return !oauth->reachHost; }));
    EXPECT_EQ(visibleAlerts(), networkAlert);

    // A page that failed for the network tells the waiter and alerts.
    AlertView::dismissAllVisible();
    Reachability::setNetworkState(Reachability::NetworkState::WiFi);
    ASSERT_TRUE(oauth->authorize({"get_user_info"}));
    // The error is reported for the waiting serial. Code -1009 is treated as a lost network, so
    // the waiter hears noNetwork, not notLogin, and its entry is removed.
    oauth->didFailuredWithError(kit, platform::Error("NSURLErrorDomain", -1009), kit->serial);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"noNetwork", "noNetwork"}));
    EXPECT_EQ(visibleAlerts(), networkAlert);
    // Looks for this serial alone, since the claim is about the waiter that was just told.
    EXPECT_EQ(oauth->loginDict.count(*kit->serial), 0u);
}

TEST_F(HeronSignInTest, IncrementalSignInAnswersWithUpdates) {
    auto oauth = signIn();
    // Adding permissions needs an existing token and a non-empty list. If either is missing, the
    // call returns false and the kit is left alone, as the count of opened pages shows.
    EXPECT_FALSE(oauth->incrAuthWithPermissions({"add_share"})) << "no token";
    oauth->setAccessToken("t0k");
    EXPECT_FALSE(oauth->incrAuthWithPermissions({})) << "no permissions";
    EXPECT_EQ(kit->opened, 0);

    // A failure without an error object gives reason 2, code -1001 gives 1 and code -1009 gives 3.
    // Each row runs a complete incremental sign-in, because a result removes its waiter.
    const struct {
        std::optional<platform::Error> error;
        const char* event;
    } failures[] = {
        {std::nullopt, "failedUpdate 2"},
        {platform::Error("NSURLErrorDomain", -1001), "failedUpdate 1"},
        {platform::Error("NSURLErrorDomain", -1009), "failedUpdate 3"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.event);
        delegate->events.clear();
        ASSERT_TRUE(oauth->incrAuthWithPermissions({"add_share"}));
        // The page is told that this is an addition, and the current token goes along with it.
        // Both travel as texts.
        EXPECT_EQ(kit->openedWith, (Value::Dictionary{{"isadd", Value("1")}, {"access_token", Value("t0k")}}));
        ASSERT_EQ(oauth->loginDict.count(*kit->serial), 1u);
        // The logic is owned while it waits, by nobody after its result.
        auto logic = std::dynamic_pointer_cast<HeronIncrAuthLogic>(oauth->loginDict.at(*kit->serial).owned);
        ASSERT_TRUE(logic);
        EXPECT_FALSE(logic->reportAction) << "the web road sends no report of its own";
        std::weak_ptr<HeronIncrAuthLogic> weakLogic = logic;
        // The test's own reference is dropped before the result arrives. If the logic is gone
        // afterwards, the table was its last owner; keeping this pointer would make the expiry
        // check fail.
        logic.reset();
        oauth->didFailuredWithError(kit, c.error, kit->serial);
        EXPECT_EQ(delegate->events, std::vector<std::string>{c.event});
        EXPECT_TRUE(weakLogic.expired());
        EXPECT_TRUE(oauth->loginDict.empty());
        // Cleared for each row so that an alert shown for one failure does not stay visible during
        // the next.
        AlertView::dismissAllVisible();
    }

    // Success of a repeated sign-in.
    delegate->events.clear();
    ASSERT_TRUE(oauth->reauthorizeWithPermissions({"get_user_info"}));
    // Set after the sign-in has started, which works because the mode is read again when the
    // result arrives. In this mode no open id is needed for success.
    oauth->authMode = 1;
    oauth->loginViewKitDidSucceedLogin(kit, kit->serial);
    // A repeated sign-in reports didUpdate, not didLogin, though it is finished through the same
    // success callback as a first one.
    EXPECT_EQ(delegate->events, std::vector<std::string>{"didUpdate"});
    EXPECT_TRUE(oauth->loginDict.empty());
}

TEST_F(HeronSignInTest, NeedingMorePermissionsAsksTheSessionDelegate) {
    class Deciding : public SignInRecordingDelegate {
    public:
        bool respondsToHeronNeedPerformIncrAuth() const override { return true; }
        bool respondsToHeronNeedPerformReAuth() const override { return true; }
        // Overridden with a switch, because the sign-in object asks the two questions of a
        // delegate just when it can also receive heronDidUpdate.
        bool respondsToHeronDidUpdate() const override { return hasUpdate; }
        bool heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>&, const std::vector<std::string>&) override {
            return false;
        }
        bool heronNeedPerformReAuth(const std::shared_ptr<HeronOAuth>&) override { return false; }
        bool hasUpdate = true;
    };
    auto deciding = std::make_shared<Deciding>();
    auto oauth = std::make_shared<HeronOAuth>(std::string(kSignInAppId), deciding);
    // With an empty list the delegate is not consulted: it would have answered false, and the
    // result is true.
    EXPECT_TRUE(oauth->heronNeedPerformIncrAuth(oauth, {})) << "nothing missing";
    EXPECT_FALSE(oauth->heronNeedPerformIncrAuth(oauth, {"add_share"}));
    EXPECT_FALSE(oauth->heronNeedPerformReAuth(oauth));
    // From here on the delegate would still answer false, but without heronDidUpdate it is not
    // asked, and both calls fall back to true.
    deciding->hasUpdate = false;
    EXPECT_TRUE(oauth->heronNeedPerformIncrAuth(oauth, {"add_share"})) << "asked only with heronDidUpdate";
    EXPECT_TRUE(oauth->heronNeedPerformReAuth(oauth));
}

// ---------------------------------------------------------------------------
// Single sign-on with the stand-in Otter app
// ---------------------------------------------------------------------------

// The Otter app's two sign-in forms: the general pasteboard (newer systems
// with an app that takes it) and a named pasteboard.
const struct PasteboardForm {
    const char* name;
    const char* systemVersion;
    // The two rows differ in system version and in the third scheme at once. Together they cover
    // both roads, but not a newer system with an app that lacks that scheme, or the reverse.
    std::vector<std::string> schemes;
    bool general;
} kPasteboardForms[] = {
    {"general", "7.0", {"motter", standin::kOtterSignOnScheme, "motteropensdkapiV2"}, true},
    {"named", "6.1", {"motter", standin::kOtterSignOnScheme}, false},
};

class HeronSSOTest : public HeronSignInTest {
protected:
    void SetUp() override {
        // The base part comes first, so the network is up before the application launches.
        HeronSignInTest::SetUp();
        // Launching with this delegate makes URLs opened in the client arrive at HandleOpenURL.
        // Without it the Otter app's answer would have nowhere to go.
        ASSERT_TRUE(platform::Application::sharedApplication()->launch(appDelegate));
    }
    std::shared_ptr<AppDelegate> appDelegate = std::make_shared<AppDelegate>();
};

TEST_F(HeronSSOTest, TheOtterAppSignsTheUserInInBothPasteboardForms) {
    for (const auto& form : kPasteboardForms) {
        SCOPED_TRACE(form.name);
        // Each form gets a device of its own in place of the fixture's. The system version is set
        // on it before the launch and the sign-in, as it takes part in choosing the pasteboard.
        testsupport::AppOnDevice device{"com.tovaran.seller", {kSignInScheme}};
        device.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.systemVersion = form.systemVersion; });
        // SetUp launched the app on the fixture's device; the new device needs its own launch for
        // URLs to be delivered.
        ASSERT_TRUE(platform::Application::sharedApplication()->launch(appDelegate));
        auto otter = standin::installOtterApp(form.schemes);
        ASSERT_TRUE(otter);
        // The values differ from one another, so a token, open id or encry token stored in the
        // wrong place shows up in the comparisons below.
        otter->setSignOnReply(standin::OtterSignOnReply::token("t0k", "0PEN", Value("7200"), "enc"));
        delegate->events.clear();

        auto oauth = signIn();
        ASSERT_TRUE(oauth->authorize({"get_user_info", "add_share"}));
        // Checked before the loop runs: the request has been handed over and the answer is still
        // to come.
        EXPECT_EQ(HeronOAuth::authorizeState(), 1);
        EXPECT_EQ(kit->opened, 0) << "no web page";
        // The answer travels back as an opened URL, which is delivered when the run loop turns.
        ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->events.empty(); }));
        EXPECT_EQ(delegate->events, std::vector<std::string>{"didLogin"});
        EXPECT_TRUE(oauth->isSessionValid());
        EXPECT_EQ(oauth->accessToken(), "t0k");
        EXPECT_EQ(oauth->openId(), "0PEN");
        EXPECT_EQ(oauth->encryToken(), "enc");
        EXPECT_EQ(HeronOAuth::authorizeState(), 0);

        const auto received = otter->received();
        ASSERT_EQ(received.size(), 1u);
        const auto& request = received[0];
        EXPECT_TRUE(request.isSignOn);
        EXPECT_EQ(request.callerScheme, kSignInScheme);
        EXPECT_EQ(request.signOnOnGeneralPasteboard, form.general);
        // On the general pasteboard the request lies under "com.heron." plus the client's scheme.
        // For the named form the test does not fix the key.
        if (form.general) EXPECT_EQ(request.signOnKey, "com.heron.heron1187430265");
        ASSERT_TRUE(request.signOnRequest);
        // A missing key gives "(none)", so a failure shows whether the entry was absent or merely
        // empty.
        auto entry = [&](const char* key) {
            auto found = request.signOnRequest->find(key);
            return found == request.signOnRequest->end() ? std::string("(none)") : found->second.description();
        };
        // The list of permissions is sent as one text joined by commas, without spaces.
        EXPECT_EQ(entry("scope"), "get_user_info,add_share");
        EXPECT_EQ(entry("app_id"), kSignInAppId);
        EXPECT_EQ(entry("client_id"), kSignInAppId);
        EXPECT_EQ(entry("app_name"), "App");
        EXPECT_EQ(entry("response_type"), "token");
        EXPECT_EQ(entry("bundleid"), "com.tovaran.seller");
        EXPECT_EQ(entry("sdkv"), "2.9");
        // The URL tells the client which pasteboard to read, 1 for the general and 0 for the named
        // one. The parameter is spelled "generalpastboard" in the URL, and the expected text has
        // to follow that spelling.
        EXPECT_EQ(request.answerURL, std::string("heron1187430265://ozapp/otter/0?generalpastboard=") +
                                         (form.general ? "1" : "0"));
    }
}

TEST_F(HeronSSOTest, TheOtterAppsCancelAndAnswersReachTheDelegate) {
    auto otter = standin::installOtterApp({"motter", standin::kOtterSignOnScheme, "motteropensdkapiV2"});
    ASSERT_TRUE(otter);
    auto oauth = signIn();

    otter->setSignOnReply(standin::OtterSignOnReply::cancelled());
    ASSERT_TRUE(oauth->authorize({"get_user_info"}));
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->events.empty(); }));
    // A cancel in the Otter app arrives as heronDidNotLogin(true), and no session comes of it.
    EXPECT_EQ(delegate->events, std::vector<std::string>{"cancelled"});
    EXPECT_FALSE(oauth->isSessionValid());
}

TEST_F(HeronSSOTest, IncrementalSignInThroughTheOtterAppKeepsItsLogicAndReports) {
    testsupport::TestServer reports;
    reports.route("GET", "/report/report", testsupport::TestServer::Response{.body = "{}"});
    // The port is known once the server has started, and it goes into the bundle information
    // below, so this has to come first.
    reports.start();
    auto info = testsupport::appBundleInfo("com.tovaran.seller", {kSignInScheme});
    // Sends the SDK's numeric reports to the local server through a key in the app's bundle
    // information, instead of to their usual host.
    info.extraKeys[kOtterNumericReportHostInfoKey] = Value("127.0.0.1:" + std::to_string(reports.port()));
    auto sandbox = platform::Sandbox::create((app.folder() / "reports").string());
    ASSERT_TRUE(sandbox);
    // The bundle is written completely before its sandbox becomes the current one, so the key is
    // there when the SDK reads it. Both steps come before the first sign-in.
    ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
    platform::Sandbox::setCurrent(sandbox);

    auto otter = standin::installOtterApp({"motter", standin::kOtterSignOnScheme, "motteropensdkapiV2"});
    ASSERT_TRUE(otter);
    otter->setSignOnReply(standin::OtterSignOnReply::token("t1", "0PEN"));
    auto oauth = signIn();
    // An incremental sign-in is refused without a token. "t0" also differs from the "t1" in the
    // reply, which shows later that the token was replaced.
    oauth->setAccessToken("t0");
    oauth->expirationDate = platform::Date::now().addingTimeInterval(60);

    // Nobody but the sign-in object holds the logic while the Otter app answers.
    ASSERT_TRUE(oauth->incrAuthWithPermissions({"add_share"}));
    EXPECT_EQ(HeronOAuth::authorizeState(), 1);
    // The logic must survive this stretch with nobody in the test holding it. Were it freed early,
    // no didUpdate would arrive and the wait would run out.
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->events.empty(); }));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"didUpdate"});
    EXPECT_EQ(oauth->accessToken(), "t1");
    EXPECT_FALSE(OpenApi::loginDelegate()) << "the finished logic is gone";
    // The report goes out on its own and may arrive after the delegate was told, hence the second
    // wait. The whole log is searched, so other reports and their order do not matter.
    ASSERT_TRUE(testsupport::runUntil([&] {
        for (const auto& request : reports.requests())
            if (request.queryValue("nValue") == "10788") return true;
        return false;
    }));
}

TEST_F(HeronSSOTest, AnIndependentReaderReadsTheRequestAndTheAnswerRecord) {
    // The check needs python3 with plistlib on the machine running the tests; without it the test
    // counts as skipped, not failed.
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "no python3 with plistlib";
    auto otter = standin::installOtterApp({"motter", standin::kOtterSignOnScheme, "motteropensdkapiV2"});
    ASSERT_TRUE(otter);
    standin::OtterSignOnReply silent;
    silent.answers = false;
    otter->setSignOnReply(silent);
    auto oauth = signIn();
    ASSERT_TRUE(oauth->authorize({"get_user_info"}));
    ASSERT_TRUE(testsupport::runUntil([&] { return !otter->received().empty(); }));

    const auto request = platform::Pasteboard::general()->dataForPasteboardType("com.heron.heron1187430265");
    ASSERT_TRUE(request);
    // The numbers 2, 1 and 5 differ, so fields swapped in the archive would change the printed
    // line. The text outside ASCII and the negative number test the encodings too.
    standin::OtterAnswerRecord record;
    record.detailRetCode = 2;
    record.retCode = 1;
    record.seq = 5;
    record.errorMsg = "用户取消";
    record.jsonResponse = Value::Dictionary{{"ret", Value(int64_t(-1))}};
    record.message = "AddFriend";
    const auto answer = standin::archiveAnswerRecord(record);
    ASSERT_TRUE(answer);
    // Writes the bytes unchanged and returns the path for the script. The stream is a temporary,
    // so it is closed and flushed at the end of its statement, before Python opens the file.
    const auto write = [&](const char* name, const platform::Data& bytes) {
        const auto path = app.folder() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path.string();
    };

    // The script uses plistlib instead of the project's own unarchiver, so a mistake shared by
    // writer and reader would not go unnoticed. A keyed archive is a flat list in which objects
    // refer to each other by index: the script follows the root index, then pairs NS.keys with
    // NS.objects to rebuild each dictionary. The first argument is the request, the second the
    // answer record.
    auto result = testsupport::runPython(R"PY(
def load(path):
    a = plistlib.load(open(path, 'rb'))
    objs = a['$objects']
    return a, objs, objs[a['$top']['root'].data]
def classname(objs, o):
    return objs[o['$class'].data]['$classname']
a, objs, root = load(sys.argv[1])
print(a['$archiver'], classname(objs, root))
pairs = dict((objs[k.data], objs[v.data]) for k, v in zip(root['NS.keys'], root['NS.objects']))
for key in ('scope', 'app_id', 'client_id', 'app_name', 'response_type', 'bundleid', 'sdkv', 'sdkp'):
    print(key, pairs[key])
a, objs, root = load(sys.argv[2])
print(classname(objs, root), root['detailRetCode'], root['retCode'], root['seq'], objs[root['errorMsg'].data],
      objs[root['message'].data])
json = objs[root['jsonResponse'].data]
print(dict((objs[k.data], objs[v.data]) for k, v in zip(json['NS.keys'], json['NS.objects'])))
)PY",
                                         {write("request.plist", *request), write("answer.plist", *answer)});
    // Stops here with Python's error output, since comparing the text of a script that failed
    // would say little.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "KeyedArchiver NSDictionary\n"
              "scope get_user_info\n"
              "app_id 1187430265\n"
              "client_id 1187430265\n"
              "app_name App\n"
              "response_type token\n"
              "bundleid com.tovaran.seller\n"
              "sdkv 2.9\n"
              "sdkp i\n"
              "APIResponse 2 1 5 用户取消 AddFriend\n"
              "{'ret': -1}\n");
}

// ---------------------------------------------------------------------------
// Replies nobody asked for
// ---------------------------------------------------------------------------

// Another app on the device: it writes on the pasteboards and opens URLs in
// the client as it likes.
class OtherApp : public platform::StandInApp {
public:
    OtherApp() : StandInApp(testsupport::appBundleInfo("com.other.app", {"otherapp"})) {}
    // This app is there to send; it declines URLs opened in it.
    bool handleOpenURL(const std::shared_ptr<const URL>&, const std::string&) override { return false; }

    // A sign-in reply in the Otter app's form: a keyed archive of the
    // dictionary, under `key` on the general pasteboard, or on the named
    // pasteboard `key`.
    static void placeReply(const Value::Dictionary& reply, bool general, const std::string& key) {
        // Both roads carry the same archived bytes. On the general pasteboard the key names the
        // data type; on the named road it names the pasteboard itself, which is created if needed,
        // and the type is a fixed constant.
        const auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(reply)));
        ASSERT_TRUE(bytes);
        if (general)
            platform::Pasteboard::general()->setData(*bytes, key);
        else
            platform::Pasteboard::pasteboardWithName(key, true)->setData(*bytes, kOpenApiNamedPasteboardType);
    }
    // Opens the URL in the client; whether the client got it.
    bool open(const std::string& text) {
        // Emptied first, so the last entry seen below belongs to this URL and not to an earlier
        // one.
        platform::Application::clearOpenedURLs();
        if (!openURL(URL::create(text))) return false;
        // Waits for delivery, not for acceptance. The callers check that nothing happened, and
        // that means something just when the client is known to have received the URL.
        return testsupport::runUntil([] {
            const auto opened = platform::Application::openedURLs();
            return !opened.empty() && opened.back().delivered;
        });
    }
};

std::shared_ptr<OtherApp> launchOtherApp() {
    // Returns null if the launch fails, so a test has to assert the pointer before using it.
    auto other = std::make_shared<OtherApp>();
    if (!other->launch()) return nullptr;
    return other;
}

const Value::Dictionary kPlantedReply{
    {"access_token", Value("planted-token")}, {"openid", Value("PLANTED")}, {"expires_in", Value("7200")}};

// With no sign-in handed to the Otter app, a well-formed sign-in reply that
// another app places and opens in the client signs nobody in, on every road
// a returning URL takes: the Otter app's reply on either pasteboard, the
// browser's answer, an answer at the redirect address, a reply of another
// path length. Nor does it while a web sign-in waits for its own result.
TEST_F(HeronSSOTest, ASignInReplyNobodyAskedForSignsNobodyIn) {
    auto other = launchOtherApp();
    ASSERT_TRUE(other);
    auto oauth = signIn();
    // Each URL below starts with the client's own scheme, so the system hands it to the client
    // whichever app opened it.
    const std::string own = std::string(kSignInScheme) + "://";
    // Uses the key of the last request if there was one, otherwise the key the SDK would use on
    // the general pasteboard, so the reply lies where the client looks for it.
    const std::string boardKey = OpenApi::lastPasteboardKey().value_or(OpenApi::getGeneralPastboardNameKey());
    // The browser's form: the token as hex text, and the serial of the sign-in
    // it answers (appended).
    const std::string browserPairs = "#access_token=706c616e746564&openid=PLANTED&expires_in=7200&serial=";
    const struct {
        const char* name;
        std::optional<bool> generalPasteboard;  // none: nothing on a pasteboard
        std::string url;
        // Browser-style replies end in "serial=" and get a serial appended at the time of opening;
        // for the Otter app's form the URL is complete as it stands.
        bool withSerial;
    } cases[] = {
        {"Otter reply on the general pasteboard", true, own + "ozapp/otter/0?generalpastboard=1", false},
        {"Otter reply on a named pasteboard", false, own + "ozapp/otter/0?generalpastboard=0", false},
        {"Otter reply without the pasteboard form", false, own + "ozapp/otter/0", false},
        {"browser answer", std::nullopt, own + otterHost(kOtterSignInCallbackHostInfoKey) + "/cb" + browserPairs, true},
        {"answer at the redirect address", std::nullopt, own + *oauth->redirectURI + "/" + browserPairs, true},
        {"reply of four parts", std::nullopt, own + "ozapp/otter/0/cb" + browserPairs, true},
    };
    // Looks at each place a sign-in would leave a trace: the delegate, the sign-in object's token,
    // open id and expiry, and the shared data store. The state must be the one from before, 0 or
    // 2, so a refused reply does not end a waiting sign-in either.
    const auto expectNobodySignedIn = [&](int32_t state) {
        EXPECT_TRUE(delegate->events.empty());
        EXPECT_FALSE(oauth->accessToken());
        EXPECT_FALSE(oauth->openId());
        EXPECT_FALSE(oauth->expirationDate);
        EXPECT_FALSE(oauth->isSessionValid());
        EXPECT_FALSE(OtterApiDatastore::instance()->openId) << "the messaging half";
        EXPECT_FALSE(OtterApiDatastore::instance()->webviewToken) << "the web share pages";
        EXPECT_EQ(HeronOAuth::authorizeState(), state);
    };

    // The idle round has to come first: the second round starts a web sign-in that is never
    // answered, and the state stays at 2 from then on.
    for (const bool webSignInWaits : {false, true}) {
        if (webSignInWaits) {
            // No Otter app: the sign-in opens the (fake) web page and waits.
            ASSERT_TRUE(oauth->authorize({"get_user_info"}));
            ASSERT_EQ(kit->opened, 1);
            ASSERT_EQ(HeronOAuth::authorizeState(), 2);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (webSignInWaits ? " while a web sign-in waits" : ""));
            // The reply is placed anew for each case that uses a pasteboard, so a case does not
            // depend on what the one before it left there.
            if (c.generalPasteboard) OtherApp::placeReply(kPlantedReply, *c.generalPasteboard, boardKey);
            // While idle the serial is an arbitrary one. In the second round it is the serial
            // really being waited for, so a refusal there cannot be put down to a serial that
            // matches nothing.
            const std::string serial = webSignInWaits ? *kit->serial : std::string("1001");
            ASSERT_TRUE(other->open(c.url + (c.withSerial ? serial : std::string())));
            expectNobodySignedIn(webSignInWaits ? 2 : 0);
        }
    }
    EXPECT_EQ(oauth->loginDict.count(*kit->serial), 1u) << "the web sign-in still waits for its result";
}

// A sign-in takes one reply: after the Otter app signed the user in (either
// pasteboard form) or the user cancelled there, the same reply placed and
// opened again signs nobody in; the next sign-in is answered as usual.
TEST_F(HeronSSOTest, ASignInReplyCountsOnce) {
    for (const auto& form : kPasteboardForms) {
        SCOPED_TRACE(form.name);
        testsupport::AppOnDevice device{"com.tovaran.seller", {kSignInScheme}};
        device.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.systemVersion = form.systemVersion; });
        // The launch belongs to the device just created, and both the Otter app's answers and the
        // other app's URLs are delivered through it.
        ASSERT_TRUE(platform::Application::sharedApplication()->launch(appDelegate));
        auto otter = standin::installOtterApp(form.schemes);
        ASSERT_TRUE(otter);
        auto other = launchOtherApp();
        ASSERT_TRUE(other);
        // Kept in a variable because its values are placed again later; the repeated reply is the
        // same as the accepted one.
        const auto reply = standin::OtterSignOnReply::token("t0k", "0PEN", Value("7200"));
        otter->setSignOnReply(reply);
        delegate->events.clear();
        auto oauth = signIn();

        // Signed in through the Otter app.
        ASSERT_TRUE(oauth->authorize({"get_user_info"}));
        ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->events.empty(); }));
        ASSERT_EQ(delegate->events, std::vector<std::string>{"didLogin"});
        ASSERT_EQ(oauth->accessToken(), "t0k");
        // The received request supplies the pasteboard key and the answer URL, so the repetition
        // below uses exactly the place and address of the genuine answer.
        const auto request = otter->received().at(0);

        // The user signs out; the reply comes again.
        oauth->setAccessToken(std::nullopt);
        // Token, open id and expiry are all cleared, so that if the repeated reply were taken, it
        // would show as a new session and not be hidden by the old one.
        oauth->setOpenId(std::nullopt);
        oauth->expirationDate.reset();
        delegate->events.clear();
        OtherApp::placeReply(reply.values, form.general, request.signOnKey);
        // Once this returns true the client has handled the delivery of the URL, so the empty
        // event list means that the reply was ignored.
        ASSERT_TRUE(other->open(request.answerURL));
        EXPECT_TRUE(delegate->events.empty());
        EXPECT_FALSE(oauth->accessToken());
        EXPECT_FALSE(oauth->isSessionValid());
        EXPECT_FALSE(OtterApiDatastore::instance()->webviewToken);

        // Cancelled in the Otter app: a token reply after it is not taken.
        otter->setSignOnReply(standin::OtterSignOnReply::cancelled());
        // The cancel uses up this sign-in just as a success does. The events were emptied above,
        // so the wait ends on the cancel itself.
        ASSERT_TRUE(oauth->authorize({"get_user_info"}));
        ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->events.empty(); }));
        ASSERT_EQ(delegate->events, std::vector<std::string>{"cancelled"});
        // back() picks the cancelled request, the latest one received, and not the first one used
        // above.
        OtherApp::placeReply(reply.values, form.general, otter->received().back().signOnKey);
        ASSERT_TRUE(other->open(otter->received().back().answerURL));
        // Still the single "cancelled" entry: the token placed afterwards added no event.
        EXPECT_EQ(delegate->events, std::vector<std::string>{"cancelled"});
        EXPECT_FALSE(oauth->isSessionValid());

        // The next sign-in is answered.
        otter->setSignOnReply(standin::OtterSignOnReply::token("t1", "1PEN"));
        delegate->events.clear();
        ASSERT_TRUE(oauth->authorize({"get_user_info"}));
        ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->events.empty(); }));
        EXPECT_EQ(delegate->events, std::vector<std::string>{"didLogin"});
        EXPECT_EQ(oauth->accessToken(), "t1");
        // An accepted sign-in also reaches the shared data store, the same field that the refused
        // replies must leave empty.
        EXPECT_EQ(OtterApiDatastore::instance()->webviewToken, "t1");
    }
}

}  // namespace

// The launch against the development server: the login check and what its
// reply decides, the first screen, push token and alerts, the badge, the
// routing of returning URLs and the delegate's share helpers.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/CenterPageContentViewController.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "app/ShareTargets.h"
#include "platform/core/Files.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/ui/Alert.h"
#include "tests/app/ShellTestSupport.h"

using namespace platform;

using namespace tovaran;
using namespace finch;
using namespace shelltest;

namespace {

// Adds nothing to ShellTest but the suite's name. A test here sets the server's reply and the
// stored values before it calls launch(), because the login check goes out during the launch and
// its result is read right after.
class LaunchTest : public ShellTest {};

// With nothing stored the check still goes out, once, and carries the literal text "(null)" for
// the phone and the password. The server must therefore expect that text, not an empty or absent
// parameter.
TEST_F(LaunchTest, FirstLaunchChecksTheLoginWithNullCredentialsAndShowsTheEntrance) {
    launch();
    // The count is asserted first, so a launch without a check ends the test here and doesn't
    // index an empty list.
    ASSERT_EQ(server.loginChecks().size(), 1u);
    const auto check = server.loginChecks()[0];
    EXPECT_EQ(check.phone, "(null)");
    EXPECT_EQ(check.password, "(null)");
    EXPECT_EQ(check.clientVersion, kClientShortVersion);
    EXPECT_EQ(check.version, "102");
    EXPECT_TRUE(topAs<EntranceViewController>());
    EXPECT_EQ(navigation()->viewControllers().size(), 1u);
    EXPECT_TRUE(delegate->window->isKeyWindow());
    // Push notifications were asked for.
    auto app = Application::sharedApplication();
    EXPECT_TRUE(app->hasRequestedRemoteNotifications());
    ASSERT_TRUE(app->currentUserNotificationSettings());
    EXPECT_EQ(app->currentUserNotificationSettings()->types, 7u);
    // The image cache answers every load.
    EXPECT_TRUE(std::dynamic_pointer_cast<CustomURLCache>(URLCache::sharedURLCache()));
}

// The password holds characters that would break an unescaped query: "&" would end the value, "#"
// would start a fragment and "+" can be read as a space. Getting the same text back from the
// server shows that escaping and unescaping cancel out.
TEST_F(LaunchTest, CredentialsReachTheLoginCheckEscaped) {
    signedIn("13800000001", "a&b#c +中=", "1");
    launch();
    ASSERT_EQ(server.loginChecks().size(), 1u);
    EXPECT_EQ(server.loginChecks()[0].phone, "13800000001");
    EXPECT_EQ(server.loginChecks()[0].password, "a&b#c +中=");
}

// One login reply and what the launch must make of it. A set rawBody replaces the whole body even
// when it is "", so an empty body is a different case from std::nullopt.
struct ReplyCase {
    const char* name;
    std::optional<std::string> rawBody;  // else the object with the values below
    // A value of std::nullopt is for a key absent from the reply, which is tested apart from a key
    // present with "".
    std::map<std::string, std::optional<std::string>> values;
    std::string server;  // "" : the bundle's default host
    std::string version;
    bool statistic;
    bool cleared;
};

// Runs a full launch per reply. Server and version fall back one by one when they are empty or
// absent, while a reply that isn't an object of strings is refused as a whole.
TEST_F(LaunchTest, TheLoginReplyDecidesServerVersionAndFlags) {
    // A good reply of the requests' bound, and one a byte longer (refused
    // like a server that was not reached): padding makes up the length.
    const std::string goodHead = R"({"server":"shop.example:8080","version":"103","statistic":"1","pad":")";
    // The 2 is for the closing quote and brace, so head, padding and end add up to exactly
    // kServerReplyMaxSize. The head takes 69 characters, so the bound must be at least 71 or this
    // unsigned subtraction wraps around.
    const std::string padding(size_t(kServerReplyMaxSize) - goodHead.size() - 2, ' ');
    // The extra byte is one more space inside the "pad" value. Both texts stay valid JSON with the
    // same server and version, so only the length can explain a different result.
    const std::string atBound = goodHead + padding + "\"}", pastBound = goodHead + padding + " \"}";
    // A flag counts only as "1": "yes" and "2" leave it off. In the "numbers" row the server is a
    // proper string, yet it is dropped with the rest because the other values aren't strings.
    const ReplyCase cases[] = {
        {"good", std::nullopt,
         {{"server", "shop.example:8080"}, {"version", "103"}, {"statistic", "1"}, {"clearcache", "0"}},
         "shop.example:8080", "103", true, false},
        {"empty values", std::nullopt, {{"server", ""}, {"version", ""}, {"statistic", "1"}}, "", "102", true, false},
        {"missing keys", std::nullopt,
         {{"server", std::nullopt}, {"version", std::nullopt}, {"statistic", std::nullopt}, {"clearcache", std::nullopt}},
         "", "102", false, false},
        {"clearcache", std::nullopt, {{"clearcache", "1"}, {"statistic", "0"}}, "", "102", false, true},
        {"other flag values", std::nullopt, {{"clearcache", "yes"}, {"statistic", "2"}}, "", "102", false, false},
        {"empty body", "", {}, "", "102", false, false},
        {"not JSON", "<html>busy</html>", {}, "", "102", false, false},
        {"an array", "[\"shop.example\", \"103\"]", {}, "", "102", false, false},
        {"numbers", "{\"server\": \"shop.example\", \"version\": 103, \"statistic\": 1}", {}, "", "102", false, false},
        {"a reply of the bound", atBound, {}, "shop.example:8080", "103", true, false},
        {"a reply a byte past the bound", pastBound, {}, "", "102", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same server answers the whole loop, so a raw body or value set by an earlier row has
        // to be undone before this row's reply is built.
        server.resetLoginReply();
        if (c.rawBody) server.setLoginReplyBody(*c.rawBody);
        for (const auto& [key, value] : c.values) server.setLoginReplyValue(key, value);
        // A cached picture that "clearcache" must remove.
        const std::string folder = Sandbox::current()->cachesDirectory() + "/URLCACHE";
        // The folder must exist before the launch, or its absence afterwards would prove nothing
        // about "clearcache".
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(writeFileAtomically(folder + "/marker", Data{1, 2, 3}));

        launch();
        // An empty expected server means the reply named no usable one, and the address stays that
        // of the test's own server.
        EXPECT_EQ(delegate->serverAddress(), c.server.empty() ? server.hostPort() : c.server);
        EXPECT_EQ(delegate->serverVersion(), c.version);
        EXPECT_EQ(delegate->statisticShare(), c.statistic);
        EXPECT_EQ(!std::filesystem::exists(folder), c.cleared);
        // Ends this row's launch so that the next row starts the app anew with its own reply.
        tearDownLaunch();
    }
}

// The server is stopped before the launch, so the login check finds nobody. The launch must still
// reach a first screen, with the default host, version "102" and the statistic flag off.
TEST_F(LaunchTest, WithoutTheServerTheBuiltInValuesAreUsed) {
    server.stop();
    launch();
    EXPECT_EQ(delegate->serverAddress(), defaultServerHost());
    EXPECT_EQ(delegate->serverVersion(), "102");
    EXPECT_FALSE(delegate->statisticShare());
    EXPECT_TRUE(topAs<EntranceViewController>());
}

// The stored isHaveShop picks the screen: "1" opens the centre, "0" the page for creating a shop,
// and another value or none the entrance. An empty username or password leads to the entrance even
// when isHaveShop is "1".
TEST_F(LaunchTest, TheFirstScreenFollowsTheStoredSeller) {
    struct Case {
        const char* username;
        const char* password;
        const char* isHaveShop;  // nullptr: not stored
        const char* expected;
    } cases[] = {
        {"13800000001", "tovaran1", "1", "center"},
        {"13800000002", "tovaran2", "0", "create"},
        {"13800000002", "tovaran2", "2", "entrance"},
        {"13800000002", "tovaran2", nullptr, "entrance"},
        {"", "tovaran1", "1", "entrance"},
        {"13800000001", "", "1", "entrance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.username) + "/" + c.password + "/" + (c.isHaveShop ? c.isHaveShop : "-"));
        auto defaults = UserDefaults::standardUserDefaults();
        // Values outlive a launch, so they are removed first. Without this the nullptr row would
        // still find the "2" stored by the row before it.
        for (const char* key : {"username", "password", "isHaveShop"}) defaults->removeObjectForKey(key);
        store("username", c.username);
        store("password", c.password);
        if (c.isHaveShop) store("isHaveShop", c.isHaveShop);
        launch();
        // One controller means the first screen is the root itself and wasn't pushed on top of
        // another.
        ASSERT_EQ(navigation()->viewControllers().size(), 1u);
        const std::string expected = c.expected;
        if (expected == "center") {
            EXPECT_TRUE(topAs<CenterPageContentViewController>());
        } else if (expected == "entrance") {
            EXPECT_TRUE(topAs<EntranceViewController>());
        } else {
            auto page = waitForPage(kCreateStorePath);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->navigationItem()->title, "创建店铺");
            EXPECT_TRUE(page->isShowTopBar);
            EXPECT_TRUE(page->isShowBackButton);
            EXPECT_FALSE(navigation()->isNavigationBarHidden());
            // The address is made of the host, the version "102", the page's path and the stored
            // credentials as query values.
            EXPECT_EQ(page->url->absoluteString(),
                      "http://" + server.hostPort() + "/102/TovaranPellora/" + kCreateStorePath +
                          "?username=13800000002&password=tovaran2");
            // The root page stays where it is when its back arrow is used.
            page->Back();
            // Gives a pop that Back() might have started the time to finish, so that the
            // comparison would notice it.
            settle();
            EXPECT_EQ(top(), page);
        }
        tearDownLaunch();
    }
}

// Each byte becomes two lowercase digits with its leading zero kept, so 0x0a gives "0a" and the
// seven bytes give fourteen digits, without spaces or brackets.
TEST_F(LaunchTest, PushTokenIsStoredAsBareHexDigits) {
    launch();
    ASSERT_TRUE(Application::sharedApplication()->deliverDeviceToken(Data{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60}));
    // The token may be stored only after deliverDeviceToken() has returned, so the test waits for
    // it.
    EXPECT_TRUE(runUntil([] { return stored("tokenid").has_value(); }));
    EXPECT_EQ(stored("tokenid"), "0a1b2c3d4e5f60");
}

// The text is taken from "alert" itself when that is a string, or from its "body" when it is a
// dictionary. A notification without "alert" still shows the alert view, with an empty message.
TEST_F(LaunchTest, PushAlertsShowTheirText) {
    launch();
    struct Case {
        Value notification;
        std::string message;
    } cases[] = {
        {Value::dictionary({{"aps", Value::dictionary({{"alert", "新订单"}})}}), "新订单"},
        {Value::dictionary({{"aps", Value::dictionary({{"alert", Value::dictionary({{"body", "订单已付款"}})}})}}),
         "订单已付款"},
        {Value::dictionary({{"aps", Value::dictionary({{"badge", 3}})}}), ""},
    };
    for (const auto& c : cases) {
        Application::sharedApplication()->deliverRemoteNotification(c.notification);
        ASSERT_TRUE(runUntil([] { return !AlertView::visibleAlertViews().empty(); }));
        auto alert = AlertView::visibleAlertViews().back();
        EXPECT_EQ(alert->title, "提示");
        EXPECT_EQ(alert->message, c.message);
        EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"取消", "确认"}));
        // Either button only closes it.
        alert->tapButtonAtIndex(1);
        // The alert must be gone before the next notification, or the wait for a visible alert
        // would be met at once by the old one.
        EXPECT_TRUE(runUntil([] { return AlertView::visibleAlertViews().empty(); }));
    }
    // The last notification carried a badge of 3, but receiving it leaves the icon's number at 0.
    EXPECT_EQ(Application::sharedApplication()->applicationIconBadgeNumber, 0);
}

// Going to the background keeps the 5 and only the return to the foreground sets it to 0. The
// count from setBadge(2) then drops by one to 1.
TEST_F(LaunchTest, ReturningToTheForegroundClearsTheBadge) {
    launch();
    auto app = Application::sharedApplication();
    app->applicationIconBadgeNumber = 5;
    ASSERT_TRUE(app->enterBackground());
    EXPECT_EQ(app->applicationIconBadgeNumber, 5);
    ASSERT_TRUE(app->enterForeground());
    EXPECT_EQ(app->applicationIconBadgeNumber, 0);
    delegate->setBadge(2);
    delegate->countDownBadge();
    EXPECT_EQ(app->applicationIconBadgeNumber, 1);
}

TEST_F(LaunchTest, ReturningURLsGoToTheirSDK) {
    launch();
    // The Finch SDK takes its own returning URLs (one without an "id" needs
    // nothing more), wherever "fn" + key stands in the text; the Pigeon SDK
    // gets the rest and takes none it doesn't know.
    EXPECT_TRUE(delegate->routeOpenURL(URL::create("fn3920175846://response?platform=finch")));
    EXPECT_FALSE(delegate->routeOpenURL(URL::create("http://127.0.0.1/x?back=fn3920175846://")));
    EXPECT_FALSE(delegate->routeOpenURL(URL::create("lo4q2j49i6z03r5b22://platformId=pigeon")));
    EXPECT_FALSE(delegate->routeOpenURL(URL::create("heron1187430265://?#action=shareToOtter&result=cancel")));
    // A null URL is turned down with false and not passed on as a URL to read.
    EXPECT_FALSE(delegate->routeOpenURL(nullptr));
    // Opened by another app, the URL reaches the delegate through the application.
    ASSERT_TRUE(Application::sharedApplication()->openURL(URL::create("fn3920175846://back")));
    // The opening is recorded before it has necessarily been delivered, so the loop waits for the
    // record of this URL to be marked as delivered. It searches the whole list because other
    // openings may be in it.
    EXPECT_TRUE(runUntil([] {
        for (const auto& opened : Application::openedURLs())
            if (opened.url->absoluteString() == "fn3920175846://back" && opened.delivered) return true;
        return false;
    }));
}

TEST_F(LaunchTest, FinchShareResponsesKeepTheTokenAndUser) {
    launch();
    auto response = std::make_shared<FNSendMessageToFinchResponse>();
    response->authResponse = std::make_shared<FNAuthorizeResponse>();
    response->authResponse->accessToken = "token-1";
    response->authResponse->userID = "user-1";
    delegate->didReceiveFinchResponse(response);
    EXPECT_EQ(delegate->fntoken, "token-1");
    EXPECT_EQ(delegate->fnCurrentUserID, "user-1");
    // A response without them, or of another kind, keeps what is there.
    response->authResponse->accessToken.reset();
    delegate->didReceiveFinchResponse(response);
    delegate->didReceiveFinchResponse(std::make_shared<FNAuthorizeResponse>());
    EXPECT_EQ(delegate->fntoken, "token-1");
}

// Values 1 and 2 are taken, while 5 and -1 leave the scene as it was. Setting 1 first makes a
// refused value visible, whether it were stored or reset the scene.
TEST_F(LaunchTest, SceneTakesOnlyKnownValues) {
    launch();
    delegate->changeScene(1);
    EXPECT_EQ(delegate->_scene, 1);
    delegate->changeScene(5);
    delegate->changeScene(-1);
    EXPECT_EQ(delegate->_scene, 1);
    delegate->changeScene(2);
    EXPECT_EQ(delegate->_scene, 2);
}

// The side that exceeds its limit most sets the scale for both: 300 by 150 in 100 by 100 is scaled
// by 1/3 to 100 by 50. An image that already fits isn't enlarged.
TEST_F(LaunchTest, ThumbnailsFitTheLimit) {
    // Four bytes per pixel; the cast on the first factor makes the whole product a size_t.
    auto image = [](int w, int h) {
        return Image::create(w, h, std::vector<uint8_t>(size_t(w) * h * 4, 200));
    };
    struct Case {
        int w, h;
        double ew, eh;
    } cases[] = {{300, 150, 100, 50}, {150, 300, 50, 100}, {80, 60, 80, 60}, {200, 200, 100, 100}};
    for (const auto& c : cases) {
        auto source = image(c.w, c.h);
        auto thumb = thumbImageWithImage(source, {100, 100});
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb->size().width, c.ew);
        EXPECT_EQ(thumb->size().height, c.eh);
        if (c.w <= 100 && c.h <= 100) {
            // This compares the pointers: an image within the limit comes back as the same object,
            // not as a copy.
            EXPECT_EQ(thumb, source);
        }
    }
    // Without a source image there is no thumbnail.
    EXPECT_FALSE(thumbImageWithImage(nullptr, {100, 100}));
}

// The return value tells whether the server was reached: true while it runs and false once it is
// stopped. The password's "&" and space must arrive as part of one value.
TEST_F(LaunchTest, ShareResultsReachTheServerEscaped) {
    signedIn("13800000001", "p&w d", "1");
    launch();
    EXPECT_TRUE(delegate->sendShareResult(0));
    bool found = false;
    for (const auto& request : server.requests()) {
        // The server's list also holds the launch's own requests, such as the login check, so
        // those for other paths are skipped.
        if (request.path.find(kShareResultPath) == std::string::npos) continue;
        found = true;
        EXPECT_EQ(request.queryValues.at("phoneNum"), "13800000001");
        EXPECT_EQ(request.queryValues.at("password"), "p&w d");
        EXPECT_EQ(request.queryValues.at("code"), "0");
    }
    // Without this the test would pass even if no share result had been sent, as the checks in the
    // loop would never run.
    EXPECT_TRUE(found);
    server.stop();
    EXPECT_FALSE(delegate->sendShareResult(0));
}

}  // namespace

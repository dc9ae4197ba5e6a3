/*
 * Exercises the kit that shows the head image screen in a window of its own, hands it out as an
 * embedded controller, or opens web dialogs. The fixture supplies a visible key window standing
 * for the app, and the cases open a screen, let the clock tick so the delayed image arrives, then
 * close by one of several routes. What they compare is mostly shared state: window frames, the key
 * window, the kit's own fields, and the numeric reports sent on opening and closing. Opening has
 * to come before data or answers are passed on, because without a screen the kit refuses both.
 */
#include "HeronOpenApi_IOS/Common/HRUiKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"
#include "HeronOpenApi_IOS/Common/UINotifyView.h"
#include "tests/HeronOpenApi_IOS/HeadPicTestSupport.h"

using namespace otter;
using headpictest::patternImage;
using headpictest::ScreenDelegate;
using platform::Rect;
using platform::Value;

namespace {

// A window of one of the system's kinds (keyboard, alerts), known by its description.
class SystemWindow : public platform::Window {
public:
    SystemWindow(const Rect& frame, std::string prefix) : platform::Window(frame), prefix_(std::move(prefix)) {}
    // The text decides how the kit treats the window: with these prefixes it is expected to stay
    // in place even though its frame covers the screen.
    std::string description() const override { return prefix_ + ": 0x1; frame = (0 0; 320 568)>"; }

private:
    std::string prefix_;
};

class HRUiKitTest : public headpictest::HeadPicTest {
protected:
    // The app window is made key here so that the kit has a previous key window to remember and
    // give back.
    void SetUp() override {
        HeadPicTest::SetUp();
        appWindow = std::make_shared<platform::Window>(screen());
        appWindow->makeKeyAndVisible();
    }

    static Rect screen() { return platform::Screen::mainScreen()->bounds(); }
    // Shifts by the rectangle's own width, not the screen's: {-99, -99, 100, 100} becomes {1, -99,
    // 100, 100}, while a full-screen window ends up exactly one screen to the right.
    static Rect movedRight(const Rect& r) { return {r.origin.x + r.size.width, r.origin.y, r.size.width, r.size.height}; }

    // Null both when no window is open and when its root is another kind of controller, so one
    // check on the result covers the two.
    std::shared_ptr<SetHeadImageViewController> windowScreen() const {
        return kit->window ? std::dynamic_pointer_cast<SetHeadImageViewController>(kit->window->rootViewController())
                           : nullptr;
    }

    // The reports, once `count` arrived, in sorted order (each is a request
    // of its own, so they may arrive in any order).
    std::vector<std::string> sortedReports(size_t count) {
        // Blocks until the reports are in; sorting a partial list would make the comparison depend
        // on timing.
        auto sent = waitForReports(count);
        std::sort(sent.begin(), sent.end());
        return sent;
    }

    // Owned by the fixture because the screen refers to its delegate weakly; nothing else shown
    // here would keep it alive.
    std::shared_ptr<ScreenDelegate> delegate = std::make_shared<ScreenDelegate>();
    std::shared_ptr<HRUiKit> kit = std::make_shared<HRUiKit>("1187430265");
    std::shared_ptr<platform::Window> appWindow;
};

TEST_F(HRUiKitTest, OpensTheScreenInItsOwnWindowAndMovesTheOthersAway) {
    // Parked wholly off the screen: right of it (the maximum edge is
    // outside) and above it.
    auto parkedRight = std::make_shared<platform::Window>(Rect{screen().size.width, 0, 100, 100});
    parkedRight->setHidden(false);
    // From y -300 with height 200 it ends at y -100, so no part of it reaches the screen.
    auto parkedAbove = std::make_shared<platform::Window>(Rect{0, -300, 100, 200});
    parkedAbove->setHidden(false);
    // One corner on the screen is enough to count as on it.
    auto corner = std::make_shared<platform::Window>(Rect{-99, -99, 100, 100});
    // It spans -99 to 1 on both axes, which leaves an overlap of one by one point.
    corner->setHidden(false);
    std::vector<std::shared_ptr<platform::Window>> system = {
        std::make_shared<SystemWindow>(screen(), "<UITextEffectsWindow"),
        std::make_shared<SystemWindow>(screen(), "<_UIAlertNormalizingOverlayWindow"),
        std::make_shared<SystemWindow>(screen(), "<_UIAlertOverlayWindow"),
    };
    for (auto& w : system) w->setHidden(false);
    // The kit remembers whichever window is key at the moment of opening, so this comes after the
    // other windows were shown.
    appWindow->makeKeyWindow();

    const auto image = patternImage(640, 480);
    // The empty file name is there to bring out the default name, and the nick decides which close
    // report is sent at the end.
    ASSERT_TRUE(kit->popSetHeadImageViewWnd(delegate, image, "", "Bob"));
    ASSERT_TRUE(kit->window);
    EXPECT_TRUE(kit->window->isKeyWindow());
    EXPECT_EQ(kit->window->frame(), screen());
    EXPECT_EQ(kit->window->windowLevel, platform::kWindowLevelNormal);
    EXPECT_EQ(kit->keywindow, appWindow);
    ASSERT_TRUE(kit->windowsArray);
    // The list names windows that were not moved: the two already off the screen and the kit's
    // own. The app window and the corner window are missing because they were shifted, and the
    // system windows are left out although they stay put.
    EXPECT_EQ(*kit->windowsArray,
              (std::vector<std::shared_ptr<platform::Window>>{parkedRight, parkedAbove, kit->window}));

    EXPECT_EQ(appWindow->frame(), movedRight(screen()));
    EXPECT_EQ(corner->frame(), movedRight(Rect{-99, -99, 100, 100}));
    EXPECT_EQ(parkedRight->frame(), (Rect{screen().size.width, 0, 100, 100}));
    EXPECT_EQ(parkedAbove->frame(), (Rect{0, -300, 100, 200}));
    for (auto& w : system) EXPECT_EQ(w->frame(), screen()) << w->description();

    auto shown = windowScreen();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->wantsFullScreenLayout);
    EXPECT_EQ(shown->fileName, "otterPic") << "an empty file name";
    EXPECT_EQ(shown->appId, "1187430265");
    EXPECT_EQ(shown->delegate.lock(), delegate);
    EXPECT_EQ(waitForReports(1), std::vector<std::string>{"10653"});

    // A second window is refused while this one shows.
    EXPECT_FALSE(kit->popSetHeadImageViewWnd(delegate, image, "x", "Ann"));
    EXPECT_EQ(windowScreen(), shown);
    // Still the two parked windows plus the kit's own, so the refused call did not touch the list
    // that closing relies on.
    EXPECT_EQ(kit->windowsArray->size(), 3u);

    // The image reaches the screen from the timer.
    EXPECT_FALSE(shown->image());
    // The image and nick are held for the timer until this tick; once delivered, the kit drops
    // both the timer and its user info.
    tick(0.01);
    EXPECT_EQ(shown->image(), image);
    EXPECT_EQ(shown->nick(), "Bob");
    EXPECT_FALSE(kit->timer);
    EXPECT_FALSE(kit->timerUserInfo);

    // Closing brings every moved window back and the key window with it.
    const auto sdkWindow = kit->window;
    kit->doClose();
    EXPECT_FALSE(kit->window);
    EXPECT_FALSE(kit->windowsArray);
    EXPECT_FALSE(kit->keywindow);
    EXPECT_TRUE(sdkWindow->isHidden());
    EXPECT_FALSE(sdkWindow->rootViewController());
    EXPECT_TRUE(appWindow->isKeyWindow());
    EXPECT_EQ(appWindow->frame(), screen());
    EXPECT_EQ(corner->frame(), (Rect{-99, -99, 100, 100}));
    EXPECT_EQ(parkedRight->frame(), (Rect{screen().size.width, 0, 100, 100}));
    EXPECT_EQ(parkedAbove->frame(), (Rect{0, -300, 100, 200}));
    for (auto& w : system) EXPECT_EQ(w->frame(), screen());
    EXPECT_EQ(sortedReports(2), (std::vector<std::string>{"10653", "10659"})) << "closed with a nick name";

    // Closed, it opens again.
    EXPECT_TRUE(kit->popSetHeadImageViewWnd(delegate, image, "x", std::nullopt));
    kit->doClose();
}

TEST_F(HRUiKitTest, RefusesAMissingImage) {
    // Both entry points turn down a null image before anything changes: no window is made and the
    // app window keeps its frame and key status.
    EXPECT_FALSE(kit->popSetHeadImageViewWnd(delegate, nullptr, "x", "Bob"));
    EXPECT_FALSE(kit->getHeadImageViewController(delegate, nullptr, "x", "Bob"));
    EXPECT_FALSE(kit->window);
    EXPECT_EQ(appWindow->frame(), screen());
    EXPECT_TRUE(appWindow->isKeyWindow());
}

TEST_F(HRUiKitTest, WithoutANickTheCloseReportSaysSo) {
    // An absent file name gives the same default as an empty one. The absent nick changes the
    // close report from 10659 to 10661.
    ASSERT_TRUE(kit->popSetHeadImageViewWnd(delegate, patternImage(200, 200), std::nullopt, std::nullopt));
    tick(0.01);
    EXPECT_FALSE(windowScreen()->nick());
    EXPECT_EQ(windowScreen()->fileName, "otterPic");
    kit->doClose();
    EXPECT_EQ(sortedReports(2), (std::vector<std::string>{"10653", "10661"}));
}

TEST_F(HRUiKitTest, TheEmbeddedScreenGetsItsImageLaterAndNoWindow) {
    const auto image = patternImage(200, 200);
    // Kept in a variable so the first screen stays alive, which makes the pointer comparison below
    // meaningful: a freed address could be reused.
    auto first = kit->getHeadImageViewController(delegate, image, "me.png", std::nullopt);
    auto controller = kit->getHeadImageViewController(delegate, image, "me.png", "Ann");
    ASSERT_TRUE(controller);
    EXPECT_NE(controller, first) << "a new screen replaces the earlier one";
    EXPECT_EQ(kit->headImageViewController, controller);
    EXPECT_FALSE(kit->window);
    EXPECT_EQ(appWindow->frame(), screen());
    EXPECT_TRUE(appWindow->isKeyWindow());
    auto screenController = std::dynamic_pointer_cast<SetHeadImageViewController>(controller);
    ASSERT_TRUE(screenController);
    EXPECT_EQ(screenController->fileName, "me.png");

    tick(0.05);
    EXPECT_FALSE(screenController->image()) << "the embedded screen waits 0.1 s";
    // 0.05 + 0.05 reaches the 0.1 s delay. The windowed screen, by contrast, has its image after a
    // single tick of 0.01.
    tick(0.05);
    EXPECT_EQ(screenController->image(), image);
    EXPECT_EQ(screenController->nick(), "Ann");

    // The app presents it itself; data and answers reach it.
    EXPECT_TRUE(kit->setViewControllerData(Value::Dictionary{{"nick", Value("水獭")}}));
    EXPECT_EQ(screenController->nick(), "水獭");

    kit->doClose();
    EXPECT_FALSE(kit->headImageViewController);
    // One 10653 for each of the two screens that were requested, the replaced one included.
    EXPECT_EQ(waitForReports(2), (std::vector<std::string>{"10653", "10653"}));
}

TEST_F(HRUiKitTest, ForwardsDataAndAnswersToTheScreenThatTakesThem) {
    auto response = std::make_shared<APIResponse>();
    response->jsonResponse = Value::Dictionary{{"ret", Value(0)}};
    // Nobody to take them.
    EXPECT_FALSE(kit->setViewControllerData(Value::Dictionary{{"nick", Value("Bob")}}));
    EXPECT_FALSE(kit->setViewControllerResponse(response));

    ASSERT_TRUE(kit->popSetHeadImageViewWnd(delegate, patternImage(200, 200), "x", std::nullopt));
    tick(0.01);
    auto shown = windowScreen();
    // Absent data and a dictionary without "nick" are both refused, and the nick stays unset. Only
    // a true result means the screen took something.
    EXPECT_FALSE(kit->setViewControllerData(std::nullopt));
    EXPECT_FALSE(kit->setViewControllerData(Value::Dictionary{{"name", Value("Bob")}}));
    EXPECT_FALSE(shown->nick());
    EXPECT_TRUE(kit->setViewControllerData(Value::Dictionary{{"nick", Value("Bob")}}));
    EXPECT_EQ(shown->nick(), "Bob");

    EXPECT_FALSE(kit->setViewControllerResponse(nullptr));
    EXPECT_TRUE(kit->setViewControllerResponse(response));
    // The answer with "ret" 0 makes the screen put up its notice, so the view has to exist before
    // its text is read.
    ASSERT_TRUE(shown->notifyView());
    EXPECT_EQ(shown->notifyView()->text(), "设置成功");
    kit->doClose();
}

TEST_F(HRUiKitTest, GoingAwayClosesTheWindowButLeavesTheOthersMoved) {
    ASSERT_TRUE(kit->popSetHeadImageViewWnd(delegate, patternImage(200, 200), "x", std::nullopt));
    const auto sdkWindow = kit->window;
    // A slide that stopped early changes nothing; the end of "moveOutOfFrame" closes.
    kit->animationFinished("moveOutOfFrame", false, nullptr);
    kit->animationFinished("moveIntoFrame", true, nullptr);
    EXPECT_TRUE(kit->window);
    // Both conditions now hold: the right name and a finished slide. The two calls above each met
    // just one of them.
    kit->animationFinished("moveOutOfFrame", true, nullptr);
    EXPECT_FALSE(kit->window);
    EXPECT_TRUE(sdkWindow->isHidden());
    EXPECT_TRUE(appWindow->isKeyWindow());
    // Unlike doClose, this route gives back the key status but not the position, so the app window
    // is still one width to the right.
    EXPECT_EQ(appWindow->frame(), movedRight(screen()));

    ASSERT_TRUE(kit->popSetHeadImageViewWnd(delegate, patternImage(200, 200), "x", std::nullopt));
    const auto second = kit->window;
    // Destroying the kit closes its open window too: it is hidden and the app window becomes key
    // again. The local pointer keeps the window available for checking.
    kit.reset();
    EXPECT_TRUE(second->isHidden());
    EXPECT_TRUE(appWindow->isKeyWindow());
    tick(0.01);  // the hand-over finds nobody
    // Two openings (10653) and two closings without a nick (10661), one of the latter coming from
    // the kit's destruction.
    EXPECT_EQ(sortedReports(4), (std::vector<std::string>{"10653", "10653", "10661", "10661"}));
}

TEST_F(HRUiKitTest, WebDialogsReuseTheirKit) {
    testsupport::TestServer pages;
    pages.route("GET", "/*", testsupport::TestServer::Response{.headers = {{"Content-Type", "text/html"}},
                                                               .body = "<html><title>t</title></html>"});
    pages.start();
    auto webDelegate = std::make_shared<HRWebViewKitDelegate>();

    EXPECT_TRUE(kit->popWebViewWnd(pages.url("/first"), "一", webDelegate));
    // Holds the first web kit after the outer kit lets go of it, so that reuse and later
    // replacement can be told apart.
    const auto webKit = kit->webViewKit;
    ASSERT_TRUE(webKit);
    ASSERT_TRUE(webKit->window);
    EXPECT_TRUE(webKit->window->isKeyWindow());
    EXPECT_EQ(webKit->requestUrl, pages.url("/first"));
    EXPECT_EQ(webKit->delegate.lock(), webDelegate);

    // A web dialog opened over another takes its place, whereas a second head image window is
    // refused.
    EXPECT_TRUE(kit->popWebViewWnd(pages.url("/second"), "二", webDelegate));
    EXPECT_EQ(kit->webViewKit, webKit) << "the kit shows the next dialog";
    EXPECT_EQ(webKit->requestUrl, pages.url("/second"));
    EXPECT_EQ(webKit->webTitle, "二");
    ASSERT_TRUE(testsupport::runUntil([&] { return pages.requestCount("/second") == 1; }));

    // A screen for the app to present: the kit's window goes, a new kit serves it.
    auto controller = kit->getWebViewController(pages.url("/third"), "三", webDelegate);
    ASSERT_TRUE(std::dynamic_pointer_cast<HRWebViewController>(controller));
    EXPECT_NE(kit->webViewKit, webKit);
    EXPECT_EQ(kit->webViewKit->webViewController, controller);
    // The old window may go at once or through a closing phase, so either state is accepted here;
    // the wait at the end checks that it is really gone.
    EXPECT_TRUE(webKit->isClosing || !webKit->window);

    // The sign-in windows are the web sign-in kit's.
    EXPECT_FALSE(kit->getLoginViewController("1", std::nullopt, "1", std::nullopt, nullptr, nullptr));
    EXPECT_TRUE(kit->popLoginWnd("1", std::nullopt, "1", std::nullopt, nullptr, nullptr));
    ASSERT_TRUE(testsupport::runUntil([&] { return !webKit->window; }));
}

}  // namespace

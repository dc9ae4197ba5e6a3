// The native screens and the page container: the entrance with its picture
// and buttons, the personal centre's tiles, the container's bars, back arrow,
// network check and load-error picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/Tally.h"
#include "app/CenterPageContentViewController.h"
#include "app/Endpoints.h"
#include "app/EntranceViewController.h"
#include "app/UIDeviceResolutions.h"
#include "platform/core/Log.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "tests/app/ShellTestSupport.h"

using namespace platform;

using namespace tovaran;
using namespace analytics;
using namespace shelltest;

namespace {

// Taps through the native screens and the web page containers against a local server, checking
// which page opens and with what address, title and bars. A test that calls signedIn before launch
// starts at the personal centre; without it the launch ends at the entrance. Pages load
// asynchronously, so tests wait for a page before inspecting it and let the navigation settle
// after going back. The server's hit counts tell whether a page was really requested, and the
// simulated network can be switched off to reach the alert and the load-error picture.
class ScreensTest : public ShellTest {
protected:
    // The user taps the view: its first tap recogniser fires.
    static void tapView(const std::shared_ptr<View>& view) {
        // A failed ASSERT leaves this helper but not the calling test, so callers still check the
        // page or alert that the tap should have produced.
        ASSERT_TRUE(view);
        ASSERT_FALSE(view->gestureRecognizers().empty());
        auto tap = std::dynamic_pointer_cast<TapGestureRecognizer>(view->gestureRecognizers().front());
        ASSERT_TRUE(tap);
        tap->fire();
    }
    // Ends with a slash, so the path constants are appended as they are. It is built on each call
    // because the host and port come from the running server.
    std::string base() const { return "http://" + server.hostPort() + "/102/TovaranPellora/"; }
};

TEST_F(ScreensTest, TheScreenClassPicksTheEntrancePicture) {
    struct Case {
        UserInterfaceIdiom idiom;
        // Height is in points, and height times scale gives the pixel height in the picture's
        // name: 568 x 2 = 1136, 736 x 3 = 2208. The width is 320 in every row, so it cannot be
        // what tells the classes apart.
        double height, scale;
        // False stands for a device that does not report its scale. A 480-point phone is then
        // classed as Retina4 instead of Standard, and a pad as iPadStandard.
        bool answersScale;
        UIDeviceResolution resolution;
        // Both pad classes share the picture of the Retina4 phone, so the class and the picture
        // need separate columns.
        const char* picture;
    } cases[] = {
        {UserInterfaceIdiom::Phone, 480, 1, true, UIDeviceResolution_iPhoneStandard, "APP首页_320x480.png"},
        {UserInterfaceIdiom::Phone, 480, 2, true, UIDeviceResolution_iPhoneRetina35, "APP首页_640x960.png"},
        {UserInterfaceIdiom::Phone, 568, 2, true, UIDeviceResolution_iPhoneRetina4, "APP首页_640x1136.png"},
        {UserInterfaceIdiom::Phone, 667, 2, true, UIDeviceResolution_iPhoneRetina47, "APP首页_750x1334.png"},
        {UserInterfaceIdiom::Phone, 736, 3, true, UIDeviceResolution_iPhoneRetina55, "APP首页_1242x2208.png"},
        {UserInterfaceIdiom::Phone, 480, 1, false, UIDeviceResolution_iPhoneRetina4, "APP首页_640x1136.png"},
        {UserInterfaceIdiom::Pad, 1024, 2, true, UIDeviceResolution_iPadRetina, "APP首页_640x1136.png"},
        {UserInterfaceIdiom::Pad, 1024, 1, false, UIDeviceResolution_iPadStandard, "APP首页_640x1136.png"},
    };
    for (const auto& c : cases) {
        // Each row overwrites all four facts, so nothing carries over from the previous row.
        device->updateFacts([&](DeviceFacts& f) {
            f.userInterfaceIdiom = c.idiom;
            f.screenBounds = {320, c.height};
            f.screenScale = c.scale;
            f.screenAnswersScale = c.answersScale;
        });
        SCOPED_TRACE(c.picture);
        EXPECT_EQ(currentResolution(), c.resolution);
        EXPECT_EQ(EntranceViewController::backgroundImageName(), c.picture);
        // This follows the resolution class and not the height, so it is also true for the phone
        // that does not report its scale.
        EXPECT_EQ(isRunningOniPhone5(), c.resolution == UIDeviceResolution_iPhoneRetina4);
        auto entrance = std::make_shared<EntranceViewController>();
        EXPECT_TRUE(entrance->getBackgroundImage()) << "the bundle has the picture";
    }
}

TEST_F(ScreensTest, EntranceButtonsOpenTheSignInAndInviteCodePages) {
    launch();
    auto entrance = topAs<EntranceViewController>();
    ASSERT_TRUE(entrance);
    EXPECT_TRUE(navigation()->isNavigationBarHidden());
    const Rect bounds = entrance->view()->bounds();
    const double W = bounds.size.width, H = bounds.size.height;
    // The buttons share the bottom edge, each half the width, with a height in the ratio 50 to 298
    // of the full width. For a 320 x 568 view the height is about 53.7 and the top edge about
    // 514.3.
    EXPECT_EQ(entrance->signInButton->frame(), (Rect{0, H - W * 50 / 298, W / 2, W * 50 / 298}));
    EXPECT_EQ(entrance->inviteCodeButton->frame(), (Rect{W / 2, H - W * 50 / 298, W / 2, W * 50 / 298}));

    struct Case {
        std::shared_ptr<View> button;
        const char* path;
        const char* title;
    } cases[] = {{entrance->signInButton, kLoginPagePath, "登录"},
                 {entrance->inviteCodeButton, kInviteCodePath, "Tovaran邀请码"}};
    for (const auto& c : cases) {
        tapView(c.button);
        auto page = waitForPage(c.path);
        ASSERT_TRUE(page);
        // waitForPage was given just the path, so the complete address, including host and root,
        // is compared here.
        EXPECT_EQ(page->url->absoluteString(), base() + c.path);
        EXPECT_EQ(page->navigationItem()->title, c.title);
        EXPECT_FALSE(navigation()->isNavigationBarHidden());
        ASSERT_TRUE(page->navigationItem()->leftBarButtonItem());
        // The back arrow returns to the entrance, whose bar is hidden again.
        page->navigationItem()->leftBarButtonItem()->tap();
        settle();
        // Compares the object itself: going back must uncover the same entrance, not build a new
        // one.
        EXPECT_EQ(top(), entrance);
        EXPECT_TRUE(navigation()->isNavigationBarHidden());
    }
}

TEST_F(ScreensTest, EntranceWithoutNetworkOnlyAlerts) {
    launch();
    auto entrance = topAs<EntranceViewController>();
    ASSERT_TRUE(entrance);
    // Cut after the launch, so that the tap is what meets the missing network.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::None);
    tapView(entrance->signInButton);
    ASSERT_EQ(AlertView::visibleAlertViews().size(), 1u);
    auto alert = AlertView::visibleAlertViews()[0];
    EXPECT_EQ(alert->title, "消息");
    EXPECT_EQ(alert->message, "请检查网络连接");
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"OK"});
    // The alert replaces the navigation: no page may have been pushed beneath it.
    EXPECT_EQ(top(), entrance);
}

TEST_F(ScreensTest, EachTileOpensItsPage) {
    signedIn("13800000001", "tovaran1", "1");
    launch();
    auto center = topAs<CenterPageContentViewController>();
    ASSERT_TRUE(center);
    EXPECT_TRUE(navigation()->isNavigationBarHidden());
    // The same phone number and password that signedIn was given. The first four tiles pass them
    // in the query; the about and settings pages get none.
    const std::string credentials = "username=13800000001&password=tovaran1";
    struct Case {
        std::shared_ptr<ImageView> tile;
        std::string address;
        const char* title;
        // True for the shop tile alone, whose page is a ShopViewController and has a right bar
        // button; the other pages must have neither.
        bool shop;
    } cases[] = {
        {center->bt1ImageView, base() + kShopProductsPath + "?" + credentials + "&searchType=0", "店铺", true},
        {center->bt2ImageView, base() + kStockOrderListPath + "?" + credentials, "我的订单", false},
        {center->bt3ImageView, base() + kMyIncomePath + "?" + credentials, "我的收入", false},
        {center->bt4ImageView, base() + kOptionFeedbackPath + "?" + credentials, "意见反馈", false},
        {center->bt5ImageView, "http://" + server.hostPort() + "/m/102/iphone/about.php", "关于Tovaran", false},
        {center->bt6ImageView, base() + kSetUpPath, "设置", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        tapView(c.tile);
        auto page = waitForPage(c.address);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->url->absoluteString(), c.address);
        EXPECT_EQ(page->navigationItem()->title, c.title);
        EXPECT_EQ(std::dynamic_pointer_cast<ShopViewController>(page) != nullptr, c.shop);
        EXPECT_EQ(page->navigationItem()->rightBarButtonItem() != nullptr, c.shop);
        EXPECT_FALSE(navigation()->isNavigationBarHidden());
        // The page leaves only through its back arrow or the bridge.
        EXPECT_FALSE(navigation()->interactivePopGestureRecognizer()->isEnabled());
        // Back to the personal centre: a plain pop, no script in a native screen.
        page->Back();
        settle();
        // The next row taps a tile of this same centre, so every row has to end back here.
        EXPECT_EQ(top(), center);
        EXPECT_TRUE(navigation()->isNavigationBarHidden());
    }
}

TEST_F(ScreensTest, ShopCategoryButtonOpensTheCategories) {
    signedIn("13800000001", "tovaran1", "1");
    launch();
    tapView(topAs<CenterPageContentViewController>()->bt1ImageView);
    auto shop = std::dynamic_pointer_cast<ShopViewController>(waitForPage(kShopProductsPath));
    ASSERT_TRUE(shop);
    auto item = shop->navigationItem()->rightBarButtonItem();
    // Checked before the tap because the category button is a bar item built around a custom view.
    ASSERT_TRUE(item && item->customView);
    item->tap();
    auto category = waitForPage(kCategoryPath);
    ASSERT_TRUE(category);
    // Unlike the shop page it was opened from, the category page is addressed without credentials
    // or any other query.
    EXPECT_EQ(category->url->absoluteString(), base() + kCategoryPath);
    EXPECT_EQ(category->navigationItem()->title, "商品分类");
}

TEST_F(ScreensTest, BackRefreshesThePageBelow) {
    signedIn("13800000001", "tovaran1", "1");
    launch();
    tapView(topAs<CenterPageContentViewController>()->bt2ImageView);
    auto orders = waitForPage(kStockOrderListPath);
    ASSERT_TRUE(orders);
    // Built by hand to put one web page on top of another. The address and both flags are set
    // before the push, so they are in place when the page is shown.
    auto detail = std::make_shared<CommonViewController>();
    detail->url = URL::create(base() + "html/stockOrder/ios/orderDetail.html?orderId=1001");
    detail->isShowTopBar = true;
    detail->isShowBackButton = true;
    navigation()->pushViewController(detail, true);
    ASSERT_TRUE(waitForPage("orderDetail.html"));
    detail->Back();
    settle();
    EXPECT_EQ(top(), orders);
    // The test page collects the calls it receives in tovaranLog. Finding refresh_all there shows
    // that going back ran a script in the page below.
    EXPECT_NE(orders->webView->stringByEvaluatingJavaScriptFromString("tovaranLog.join(',')").find("refresh_all"),
              std::string::npos);
    // Coming back does not load the page again.
    EXPECT_EQ(server.hitCount(kStockOrderListPath), 1u);
}

TEST_F(ScreensTest, WithoutTopBarThereIsNoBackArrow) {
    signedIn("13800000001", "tovaran1", "1");
    launch();
    auto page = std::make_shared<CommonViewController>();
    page->url = URL::create(base() + kSetUpPath);
    // The two flags disagree on purpose: the hidden top bar wins and the request for a back button
    // has no effect.
    page->isShowTopBar = false;
    page->isShowBackButton = true;
    navigation()->pushViewController(page, true);
    ASSERT_TRUE(waitForPage(kSetUpPath));
    EXPECT_TRUE(navigation()->isNavigationBarHidden());
    EXPECT_FALSE(page->navigationItem()->leftBarButtonItem());
}

TEST_F(ScreensTest, TheLoadErrorPictureRetriesOnTap) {
    signedIn("13800000001", "tovaran1", "1");
    launch();
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::None);
    tapView(topAs<CenterPageContentViewController>()->bt3ImageView);
    settle();
    // Takes the top page directly, since without a network there is no finished load for
    // waitForPage to wait for.
    auto page = topPage();
    ASSERT_TRUE(page);
    // The picture lies inside the web view and is found by its tag, the same way the later steps
    // check that it was replaced or removed.
    auto errorView = std::dynamic_pointer_cast<ImageView>(page->webView->viewWithTag(kLoadErrorViewTag));
    ASSERT_TRUE(errorView);
    ASSERT_TRUE(errorView->image);
    // Shown at half the image's own width, so an image 400 wide takes up 200.
    EXPECT_EQ(errorView->frame().size.width, errorView->image->size().width / 2);
    EXPECT_EQ(errorView->center(), page->webView->center());
    // The network check comes before the request, so the server must not have been asked at all.
    EXPECT_EQ(server.hitCount(kMyIncomePath), 0u);

    // Still no network: a new picture takes the old one's place.
    tapView(errorView);
    auto again = page->webView->viewWithTag(kLoadErrorViewTag);
    ASSERT_TRUE(again);
    // errorView still holds the old picture, so its address cannot be reused and the inequality
    // really means a new object.
    EXPECT_NE(again, errorView);
    size_t pictures = 0;
    // viewWithTag returns a single match and would miss a leftover picture, so the subviews are
    // counted; each comparison adds 0 or 1.
    for (const auto& subview : page->webView->subviews()) pictures += subview->tag == kLoadErrorViewTag;
    EXPECT_EQ(pictures, 1u);

    // With the network back the tap loads the page.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::Cellular);
    tapView(again);
    // The picture has to be gone as soon as the tap returns, before the page has been waited for.
    EXPECT_FALSE(page->webView->viewWithTag(kLoadErrorViewTag));
    EXPECT_TRUE(waitForPage(kMyIncomePath));
}

TEST_F(ScreensTest, PagesReportTheirViews) {
    signedIn("13800000001", "tovaran1", "1");
    launch();
    // The analytics SDK tells what it records in its log lines.
    std::mutex mutex;
    // Filled by the sink and read by the wait below, both under the mutex, as log lines may arrive
    // from another thread.
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    // Switched on before the tile is tapped, so that logging already runs when the page view
    // begins.
    Tally::setLogEnabled(true);
    tapView(topAs<CenterPageContentViewController>()->bt4ImageView);
    auto page = waitForPage(kOptionFeedbackPath);
    ASSERT_TRUE(page);
    // Moves the test clock while the page is showing. The time between appearing and Back is
    // therefore exactly 3 seconds, which the log prints as 3.000000.
    clock->advance(3);
    page->Back();
    settle();
    // The page view is recorded under the one name every page uses.
    const std::string recorded = std::string("TLLOG: pageEnd=") + kPageViewName + ", duration:3.000000";
    // The line may be logged some time after the page closes, so this polls. The lock is taken
    // anew on each try, which leaves the sink free to add lines in between.
    EXPECT_TRUE(runUntil([&] {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), recorded) != lines.end();
    }));
    // Logging stops and the sink is removed before the vector and mutex it captured go out of
    // scope.
    Tally::setLogEnabled(false);
    platform::setLogSink(nullptr);
}

}  // namespace

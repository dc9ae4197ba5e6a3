// The share panel end to end: a page's "share" shows it over the page with the
// targets the device's apps and the page's probes allow; its layout, showing
// and hiding; the targets' actions (Pigeon link share with its thumbnail,
// Otter result alerts, copy link); and the Pigeon answers the client reports.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/ShareTargets.h"
#include "app/ui/ButtonView.h"
#include "app/ui/ShareActivityView.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Pasteboard.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

using namespace platform;

using namespace tovaran;
using namespace pigeon;
using namespace shelltest;

namespace {

// Listed in the order the panel shows them; tests compare whole lists, so a target in the wrong
// place fails just like a missing one.
const std::vector<std::string> kAllTargets = {"鸽信好友", "鸽友圈", "Otter好友", "Otter空间", "鸟舍雀博", "复制链接"};

// A picture of random pixels (noise compresses worst).
std::shared_ptr<Image> shareSheetNoise(int32_t width, int32_t height, uint32_t seed = 7) {
    // The fixed seed gives the same pixels on each run, so the encoded sizes that the limit tests
    // depend on don't vary.
    std::mt19937 random(seed);
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    // Each fourth byte is the alpha, held at 255 so the picture is opaque; the generator isn't
    // advanced for those bytes.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : uint8_t(random());
    return Image::create(width, height, std::move(rgba));
}

// Reads the texts in buttonArray order, so comparing the result checks both which targets are
// there and how they are arranged.
std::vector<std::string> labels(const std::shared_ptr<ShareActivityView>& panel) {
    std::vector<std::string> out;
    for (const auto& button : panel->buttonArray) out.push_back(button->text);
    return out;
}

// Runs each test against a launched shop. The usual path is openOrders, then shareFrom for the
// panel, then target for one button, a tap on its imageButton, and waitUntilGone before anything
// else is shared from the same page.
class ShareSheetTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before launching on a half-made fixture.
        if (HasFatalFailure()) return;
        launchWithShop();
        // A fatal failure here keeps the test body from running, so the tests can use navigation()
        // without checking it.
        ASSERT_TRUE(navigation());
    }

    // The orders page with the probes' answers in its query ("" for the
    // page's defaults, which answer "1").
    std::shared_ptr<CommonViewController> openOrders(
        const std::string& query = "showPigeon=0&showOtter=0&showFinch=0") {
        // A null page is only noted here, because ASSERT can't be used in a function that returns
        // a value. shareFrom passes the null on, and the caller's ASSERT_TRUE(panel) ends the
        // test.
        auto page = openServerPage(kStockOrderListPath, query);
        EXPECT_TRUE(page);
        return page;
    }

    // Looks only at the web view's direct subviews and answers the first panel. One that is still
    // sliding out would be found too, so a test sharing twice from a page waits for the first
    // panel to go.
    static std::shared_ptr<ShareActivityView> panelOf(const std::shared_ptr<CommonViewController>& page) {
        if (!page || !page->webView) return nullptr;
        for (const auto& view : page->webView->subviews())
            if (auto panel = std::dynamic_pointer_cast<ShareActivityView>(view)) return panel;
        return nullptr;
    }

    // The page's own share() (the orders page shares the shop page with
    // its first picture); answers the panel once it shows.
    std::shared_ptr<ShareActivityView> shareFrom(const std::shared_ptr<CommonViewController>& page) {
        if (!page) return nullptr;
        js("share();");
        // The panel need not be there when the script call returns, so the loop runs until it is
        // attached. On a timeout the failure is recorded and the caller gets null.
        EXPECT_TRUE(runUntil([&] { return panelOf(page) != nullptr; })) << "no share panel";
        return panelOf(page);
    }

    // Finds a button by its exact text. ADD_FAILURE stands in for ASSERT, which can't be used in a
    // function returning a value.
    static std::shared_ptr<ButtonView> target(const std::shared_ptr<ShareActivityView>& panel,
                                              const std::string& label) {
        for (const auto& button : panel->buttonArray)
            if (button->text == label) return button;
        ADD_FAILURE() << "no target " << label;
        return nullptr;
    }

    static bool waitUntilGone(const std::shared_ptr<ShareActivityView>& panel) {
        // Both conditions matter: the panel must have left its superview, and nothing may still be
        // animating. The animation count covers every view, so an unrelated animation also holds
        // this back.
        return runUntil([&] { return !panel->superview() && View::animationsInFlight() == 0; });
    }

    void installApp(const std::string& identifier, const std::vector<std::string>& schemes) {
        // A failure leaves only this helper, not the calling test. The identifier is recorded
        // after the install succeeds, so uninstallApps never handles an app that isn't there.
        ASSERT_TRUE(device->installApp(testsupport::appBundleInfo(identifier, schemes))) << identifier;
        installed.push_back(identifier);
    }
    // Lets one test run several device set-ups in turn, each starting without the apps of the one
    // before.
    void uninstallApps() {
        for (const auto& identifier : installed) device->uninstallApp(identifier);
        installed.clear();
    }

    // The message the Pigeon SDK left for the Pigeon app (and takes it away),
    // read as the Pigeon app reads it: the general pasteboard's "content" is
    // a property list { app id: message }.
    static std::optional<Value::Dictionary> pigeonMessage() {
        auto board = Pasteboard::general();
        auto bytes = board->dataForPasteboardType("content");
        if (!bytes) return std::nullopt;
        auto all = PropertyList::read(*bytes);
        if (!all) return std::nullopt;
        // Emptied once the list has been read, so a later tap that sends nothing can't pass on an
        // earlier message. Content that can't be read as a property list is left in place.
        board->setData(Data(), "content");
        // The message is filed under the sending app's id; one under another id counts as no
        // message, though the pasteboard has been emptied by then.
        const Value* message = all->find(kPigeonAppId);
        if (!message || !message->isDictionary()) return std::nullopt;
        // Returned as a copy, since message points into the local list, which ends with this
        // function.
        return *message->asDictionary();
    }

    std::vector<std::string> installed;
};

// --- Which targets ----------------------------------------------------------------------------------

TEST_F(ShareSheetTest, TheTargetsFollowTheAppsOnTheDeviceAndThePageProbes) {
    using Apps = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Both schemes together count as a Pigeon that has the share API. With "pigeon" alone, the
    // cases below expect its two targets only when the page asks for them.
    const Apps pigeon = {{"com.pigeon.app", {"pigeon", "pigeonapp"}}};
    // A group is expected when its app is installed or when the page's probe answers exactly "1";
    // either is enough. The copy target is in each expected list, whatever the device and the page
    // say.
    struct Case {
        const char* name;
        Apps apps;
        std::string query;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing", {}, "showPigeon=0&showOtter=0&showFinch=0", {"复制链接"}},
        {"the page asks for every group", {}, "", kAllTargets},
        {"Pigeon with its API", pigeon, "showPigeon=0&showOtter=0&showFinch=0", {"鸽信好友", "鸽友圈", "复制链接"}},
        {"Pigeon without its API",
         {{"com.pigeon.app", {"pigeon"}}},
         "showPigeon=0&showOtter=0&showFinch=0",
         {"复制链接"}},
        {"Pigeon without its API, the page asks",
         {{"com.pigeon.app", {"pigeon"}}},
         "showPigeon=1&showOtter=0&showFinch=0",
         {"鸽信好友", "鸽友圈", "复制链接"}},
        {"only the exact text 1 counts", {}, "showPigeon=01&showOtter=yes&showFinch=true", {"复制链接"}},
        {"Otter",
         {{"com.heron.motter", {"motter"}}},
         "showPigeon=0&showOtter=0&showFinch=0",
         {"Otter好友", "Otter空间", "复制链接"}},
        {"Finch",
         {{"com.rookery.finch", {"finchapp"}}},
         "showPigeon=0&showOtter=0&showFinch=0",
         {"鸟舍雀博", "复制链接"}},
        {"Finch HD",
         {{"com.rookery.finch.hd", {"finchapphd"}}},
         "showPigeon=0&showOtter=0&showFinch=0",
         {"鸟舍雀博", "复制链接"}},
        {"everything installed",
         {pigeon[0], {"com.heron.motter", {"motter"}}, {"com.rookery.finch", {"finchapp"}}},
         "showPigeon=0&showOtter=0&showFinch=0",
         kAllTargets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The apps go on the device before the page opens and shares, so whenever the targets are
        // worked out, this case's set is in place.
        for (const auto& [identifier, schemes] : c.apps) installApp(identifier, schemes);
        auto page = openOrders(c.query);
        auto panel = shareFrom(page);
        ASSERT_TRUE(panel);
        EXPECT_EQ(labels(panel), c.expected);
        // The page is popped with its panel still showing, and settled before the apps go, so the
        // next case starts from a clean stack and a bare device.
        navigation()->popViewControllerAnimated(false);
        settle();
        uninstallApps();
    }

    // A page without the probe functions is offered no group.
    auto page = openOrders("");
    // With an empty query these probes would answer "1" and all groups would show, so the short
    // list below can only come from the functions being undefined.
    js("shouldDisplayPigeon = undefined; shouldDisplayOtter = undefined; shouldDisplayFinch = undefined;");
    auto panel = shareFrom(page);
    ASSERT_TRUE(panel);
    EXPECT_EQ(labels(panel), std::vector<std::string>{"复制链接"});
}

TEST_F(ShareSheetTest, EachTargetHasItsPictureAndTheSharedValues) {
    // Matched by index with kAllTargets. The check of the labels below has to come before the
    // loop, since it is what makes pictures[i] belong to button i and keeps i in range.
    const char* pictures[] = {"share_platform_pigeon",       "share_platform_pigeontimeline",
                              "share_platform_otterfriends", "share_platform_otterzone",
                              "share_platform_finch",        "share_platform_copy"};
    auto page = openOrders("");
    auto panel = shareFrom(page);
    ASSERT_TRUE(panel);
    ASSERT_EQ(labels(panel), kAllTargets);
    for (size_t i = 0; i < panel->buttonArray.size(); ++i) {
        const auto& button = panel->buttonArray[i];
        SCOPED_TRACE(button->text);
        auto expected = Image::imageNamed(pictures[i]);
        ASSERT_TRUE(expected) << pictures[i] << " is not in the bundle";
        ASSERT_TRUE(button->image);
        EXPECT_EQ(button->image->size(), (Size{kButtonViewImageSide, kButtonViewImageSide}));
        // Compared pixel by pixel, because a button carrying another target's icon of the same
        // size would pass the size check.
        EXPECT_EQ(button->image->rgba(), expected->rgba());
        EXPECT_EQ(button->imageButton->imageForState(kControlStateNormal), button->image);
        EXPECT_EQ(button->textLabel->text, button->text);
        // The button refers back to its panel through a weak pointer; the panel owns its buttons,
        // so a strong one would make a cycle.
        EXPECT_EQ(button->activityView.lock(), panel);
    }
    // The page's share command filled the values the targets read.
    const auto& view = *page->webView;
    EXPECT_EQ(view.shareLink, "http://" + serverLink(kShopProductsPath));
    EXPECT_EQ(view.shareImgLink, "http://" + serverLink("img/p1.png"));
    EXPECT_EQ(view.shareTitle, js("shopTitle"));
    // The comparison above would also hold if both the page's title and the shared one were empty,
    // so that is ruled out separately.
    EXPECT_FALSE(view.shareTitle.empty());
    EXPECT_EQ(view.shareDesc, "新品上架，欢迎光临小店！");

    // Finch's answer is not looked at here: the panel just goes.
    ASSERT_TRUE(target(panel, "鸟舍雀博")->imageButton->tap());
    ASSERT_TRUE(waitUntilGone(panel));
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());
}

TEST_F(ShareSheetTest, TheWayNamesTheTarget) {
    EXPECT_EQ(linkWithWay("http://h/shop.html", 3), "http://h/shop.html?way=3");
    EXPECT_EQ(linkWithWay("http://h/shop.html?id=5", 3), "http://h/shop.html?id=5&way=3");
    // A question mark already in the link is enough to choose "&", even with nothing after it,
    // which gives "?&way=1".
    EXPECT_EQ(linkWithWay("http://h/?", 1), "http://h/?&way=1");
}

// --- Layout ---------------------------------------------------------------------------------------------

TEST_F(ShareSheetTest, SixTargetsOnA320PointPageMakeTwoRowsOfFour) {
    auto page = openOrders("");
    auto panel = shareFrom(page);
    ASSERT_TRUE(panel);
    // The frames are read after the slide-in has finished, so they are the resting layout.
    ASSERT_TRUE(runUntil([] { return View::animationsInFlight() == 0; }));
    const Rect refer = page->webView->bounds();
    // The horizontal numbers below hold only for this width. The height is taken from the page, so
    // the vertical ones are worked out from it.
    ASSERT_EQ(refer.size.width, 320);
    const double height = refer.size.height;

    EXPECT_EQ(panel->title, "分享到");
    EXPECT_EQ(panel->titleLabel->text, "分享到");
    EXPECT_EQ(panel->titleLabel->font, Font::systemFontOfSize(18));
    EXPECT_EQ(panel->titleLabel->textAlignment, TextAlignment::Center);
    // Six were asked for, but six widgets of 70 need 420 of the 320 points, so the panel works
    // with four. Those take 280, and the 40 left over are shared among five gaps of 8. The asked
    // number itself stays at six, so that a wider page can use it later.
    EXPECT_EQ(panel->numberOfButtonPerLine(), 6);
    EXPECT_EQ(panel->workingNumberOfButtonPerLine, 4);
    EXPECT_EQ(panel->buttonSpace, 8);
    EXPECT_EQ(panel->lines, 2);
    EXPECT_TRUE(panel->isShowing());
    EXPECT_EQ(panel->alpha(), 1);
    EXPECT_EQ(panel->backgroundColor(), Color::blackColor().withAlpha(0.3));
    EXPECT_EQ(panel->bgColor(), Color::whiteColor().withAlpha(0.95));
    EXPECT_EQ(panel->contentView->backgroundColor(), panel->bgColor());
    EXPECT_EQ(panel->cancelButton->titleForState(kControlStateNormal), "取 消");
    EXPECT_EQ(panel->cancelButton->titleColorForState(kControlStateNormal), Color::fromWhite(192.0 / 255));

    // 8, title 30, 8, icons 70 x 2 + 8 x 3 = 164, 8, cancel 30, 8.
    const double content = 256;
    EXPECT_EQ(panel->frame(), refer);
    // The close area takes all the height the content leaves, so it ends exactly where the content
    // area begins.
    EXPECT_EQ(panel->closeButton->frame(), Rect(0, 0, 320, height - content));
    EXPECT_EQ(panel->contentView->frame(), Rect(0, height - content, 320, content));
    EXPECT_EQ(panel->titleLabel->frame(), Rect(0, 8, 320, 30));
    // The icon area starts below the top gap, the title and another gap: 8 + 30 + 8 = 46. The
    // cancel button follows at 46 + 164 + 8 = 218.
    EXPECT_EQ(panel->iconView->frame(), Rect(0, 46, 320, 164));
    EXPECT_EQ(panel->cancelButton->frame(), Rect(0, 218, 320, 30));
    // Each step is a 70 point widget plus a gap of 8, so columns start at 8, 86, 164 and 242. The
    // fifth widget wraps to the second row at 8 + 78 = 86.
    const Point origins[] = {{8, 8}, {86, 8}, {164, 8}, {242, 8}, {8, 86}, {86, 86}};
    for (size_t i = 0; i < panel->buttonArray.size(); ++i) {
        const auto& button = panel->buttonArray[i];
        SCOPED_TRACE(button->text);
        EXPECT_EQ(button->superview(), panel->iconView);
        EXPECT_EQ(button->frame(), Rect(origins[i], {70, 70}));
        // In the button's own coordinates: the 50 point picture is centred in 70, leaving 10 on
        // each side, and the label fills the 20 points below it.
        EXPECT_EQ(button->imageButton->frame(), Rect(10, 0, 50, 50));
        EXPECT_EQ(button->textLabel->frame(), Rect(0, 50, 70, 20));
        EXPECT_EQ(button->textLabel->font, Font::systemFontOfSize(13));
        EXPECT_EQ(button->textLabel->textAlignment, TextAlignment::Center);
    }

    // The same rules as constraints: the content area held to the bottom,
    // the icon area's height, each widget's top and leading edge.
    ASSERT_TRUE(panel->contentViewAndViewConstraint);
    EXPECT_EQ(panel->contentViewAndViewConstraint->firstItem.lock(), panel->contentView);
    EXPECT_EQ(panel->contentViewAndViewConstraint->firstAttribute, LayoutAttribute::Bottom);
    ASSERT_TRUE(panel->iconViewHeightConstraint);
    EXPECT_EQ(panel->iconViewHeightConstraint->constant, 164);
    // Two constraints for each of the six widgets, top first and then leading edge. Widget n,
    // counted from 0, therefore has its top at index 2n and its leading edge at 2n + 1.
    ASSERT_EQ(panel->buttonConstraintsArray.size(), 12u);
    EXPECT_EQ(panel->buttonConstraintsArray[8]->constant, 86);   // the fifth widget's top
    EXPECT_EQ(panel->buttonConstraintsArray[7]->constant, 242);  // the fourth widget's leading edge
}

TEST_F(ShareSheetTest, TheSpacingFallsBackWhenTheRowIsTooWide) {
    // The gap is what the working widgets leave of the width, divided by one more than their
    // number. At 480 with six it is (480 - 420) / 7, at 320 with three (320 - 210) / 4, and at 290
    // with four (290 - 280) / 5 = 2.
    struct Case {
        double width;
        // When the asked number doesn't fit, or is 0, four is used; if four don't fit either, as
        // many as do. At 250 wide, four need 280, so three are used and the gap is 40 / 4 = 10. At
        // 60 not even one fits, so one is used with a gap of 0.
        int32_t asked, working;
        double space;
        // Six divided by the working number, rounded up: four in a row give 2 lines, one in a row
        // gives 6.
        int32_t lines;  // for six widgets
    } cases[] = {
        {320, 6, 4, 8, 2},
        {480, 6, 6, 60.0 / 7, 1},
        {320, 3, 3, 110.0 / 4, 2},
        {290, 5, 4, 2, 2},
        // Not even four fit: as many as fit, at least one, never a negative gap.
        {250, 6, 3, 10, 2},
        {60, 6, 1, 0, 6},
        {0, 6, 1, 0, 6},
        {320, 0, 4, 8, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, " << c.asked << " asked");
        // A bare view stands in for the page, so the width can be chosen freely.
        auto refer = std::make_shared<View>(Rect(0, 0, c.width, 400));
        auto panel = ShareActivityView::create("t", refer);
        EXPECT_EQ(panel->numberOfButtonPerLine(), 4);
        // The working number and the gap are worked out in the setter itself; they are checked
        // before there is any widget and before the panel shows.
        panel->setNumberOfButtonPerLine(c.asked);
        EXPECT_EQ(panel->workingNumberOfButtonPerLine, c.working);
        EXPECT_DOUBLE_EQ(panel->buttonSpace, c.space);
        for (int i = 0; i < 6; ++i) panel->addButtonView(ButtonView::create("b", nullptr));
        panel->show();
        EXPECT_EQ(panel->lines, c.lines);
        EXPECT_EQ(panel->iconView->frame().size.height, ShareActivityView::iconViewHeight(c.lines));
        // The height written out by hand, so the helper used in the line above is checked too: two
        // lines give 140 + 24 = 164.
        EXPECT_EQ(panel->iconViewHeightConstraint->constant, 70.0 * c.lines + 8 * (c.lines + 1));
        const auto last = panel->buttonArray.back()->frame();
        // The last of six widgets has index 5. With four in a row it is in column 1 of the second
        // row, at x = 70 + 2 x 8 = 86 and y = 70 + 2 x 8 = 86.
        const int32_t column = 5 % c.working;
        // Compared with a tolerance, because a gap such as 60 / 7 has no exact binary value.
        EXPECT_DOUBLE_EQ(last.origin.x, 70.0 * column + (column + 1) * c.space);
        EXPECT_DOUBLE_EQ(last.origin.y, 70.0 * (c.lines - 1) + 8 * c.lines);
    }
}

TEST_F(ShareSheetTest, RotatingPlacesTheTargetsForTheNewWidth) {
    auto refer = std::make_shared<View>(Rect(0, 0, 320, 568));
    auto panel = ShareActivityView::create("t", refer);
    panel->setNumberOfButtonPerLine(6);
    for (int i = 0; i < 6; ++i) panel->addButtonView(ButtonView::create("b", nullptr));
    panel->show();
    ASSERT_EQ(panel->lines, 2);

    refer->setFrame({0, 0, 568, 320});
    // Called directly, in place of a posted notification, and after the new frame is set, because
    // the panel measures the view it covers.
    panel->deviceRotate(Notification{});
    EXPECT_EQ(panel->workingNumberOfButtonPerLine, 6);
    EXPECT_EQ(panel->lines, 1);
    // All six now fit: they take 420 of the 568 points, and the remaining 148 are shared among
    // seven gaps.
    EXPECT_DOUBLE_EQ(panel->buttonSpace, (568 - 420) / 7.0);
    EXPECT_EQ(panel->buttonConstraintsArray.size(), 12u);
    // Placing the widgets again has to replace the old constraints. If they were kept, there would
    // be 25 here, and the old positions would conflict with the new ones.
    EXPECT_EQ(panel->iconView->constraints().size(), 13u) << "the widgets' and the height, nothing twice";
    // One row: 70 + 2 x 8 = 86. The content area is then 8 + 30 + 8 + 86 + 8 + 30 + 8 = 178 high,
    // which is the number used for its frame below.
    EXPECT_EQ(panel->iconViewHeightConstraint->constant, 86);
    EXPECT_EQ(panel->frame(), Rect(0, 0, 568, 320));
    EXPECT_EQ(panel->contentView->frame(), Rect(0, 320 - 178, 568, 178));
}

// --- Showing and hiding --------------------------------------------------------------------------------------

TEST_F(ShareSheetTest, ShowSlidesUpAndEachWayOfClosingTakesThePanelAway) {
    auto refer = std::make_shared<View>(Rect(0, 0, 320, 480));
    // Each panel made here has a single widget, hence the content height for one line further
    // down.
    auto make = [&] {
        auto panel = ShareActivityView::create("t", refer);
        panel->addButtonView(ButtonView::create("b", nullptr));
        return panel;
    };

    auto panel = make();
    EXPECT_FALSE(panel->isShowing());
    panel->hide();  // not showing: nothing
    // Clears what earlier code recorded, so the single animation expected below belongs to show.
    // The second show call must add neither another animation nor another subview.
    View::clearRecordedAnimations();
    panel->show();
    panel->show();  // showing already: nothing
    EXPECT_TRUE(panel->isShowing());
    EXPECT_EQ(refer->subviews(), std::vector<std::shared_ptr<View>>{panel});
    EXPECT_EQ(panel->alpha(), 1);
    const auto animations = View::recordedAnimations();
    ASSERT_EQ(animations.size(), 1u);
    EXPECT_EQ(animations[0].duration, 0.25);
    EXPECT_EQ(panel->contentView->frame().origin.y, 480 - ShareActivityView::contentViewHeight(1));
    // Showing adds four constraints to the covered view, and closing must take them off again, or
    // they would pile up each time the panel is shown.
    EXPECT_EQ(refer->constraints().size(), 4u) << "the panel's size and place";

    // The close area.
    ASSERT_TRUE(panel->closeButton->tap());
    // The alpha and the frame hold their final values as soon as the tap returns, while the panel
    // itself stays attached until the animation ends. That is why its removal is only checked
    // after waitUntilGone.
    EXPECT_EQ(panel->alpha(), 0);
    EXPECT_EQ(panel->contentView->frame().origin.y, 480) << "slid below the bottom edge";
    // Closing drops the constraint that holds the content to the bottom edge, which frees it to
    // slide below.
    EXPECT_FALSE(panel->contentViewAndViewConstraint);
    ASSERT_TRUE(waitUntilGone(panel));
    EXPECT_FALSE(panel->isShowing());
    EXPECT_TRUE(refer->constraints().empty());

    // Shown again, then the cancel button.
    panel->show();
    EXPECT_TRUE(panel->isShowing());
    // The same panel object can be shown again after it has been removed, and it returns to the
    // view it was made for.
    EXPECT_EQ(panel->superview(), refer);
    ASSERT_TRUE(panel->cancelButton->tap());
    ASSERT_TRUE(waitUntilGone(panel));

    // A downward swipe closes; other directions, or with the gesture off, don't.
    auto swipe = [](const std::shared_ptr<ShareActivityView>& p, SwipeGestureRecognizerDirection direction) {
        auto recognizer = std::dynamic_pointer_cast<SwipeGestureRecognizer>(p->gestureRecognizers().front());
        // The answer says whether the recognizer took the direction, not whether the panel closed:
        // with useGesturer off, a downward swipe still answers true and the panel stays.
        return recognizer && recognizer->fire(direction);
    };
    panel = make();
    panel->show();
    EXPECT_FALSE(swipe(panel, kSwipeGestureRecognizerDirectionUp));
    panel->useGesturer = false;
    EXPECT_TRUE(swipe(panel, kSwipeGestureRecognizerDirectionDown));
    // A panel that was closing would need time to go, so the check that it still shows means
    // something only after the animations have ended.
    EXPECT_TRUE(runUntil([] { return View::animationsInFlight() == 0; }));
    EXPECT_TRUE(panel->isShowing());
    panel->useGesturer = true;
    EXPECT_TRUE(swipe(panel, kSwipeGestureRecognizerDirectionDown));
    ASSERT_TRUE(waitUntilGone(panel));

    // A target runs its handler with itself, then the panel goes.
    panel = ShareActivityView::create("t", refer);
    std::vector<std::string> tapped;
    // The handler is given the button that was tapped, so it can read the text from it without
    // holding a pointer to it.
    panel->addButtonView(ButtonView::create("x", nullptr, [&](ButtonView& b) { tapped.push_back(b.text); }));
    panel->addButtonView(ButtonView::create("no handler", nullptr));
    panel->show();
    // The handler runs inside the tap, so its effect can be checked at once; only the closing
    // takes time.
    ASSERT_TRUE(panel->buttonArray[0]->imageButton->tap());
    EXPECT_EQ(tapped, std::vector<std::string>{"x"});
    ASSERT_TRUE(waitUntilGone(panel));
    panel->show();
    // A button without a handler must not call an empty function, yet it closes the panel all the
    // same.
    ASSERT_TRUE(panel->buttonArray[1]->imageButton->tap());
    ASSERT_TRUE(waitUntilGone(panel));

    // Without the view to cover nothing shows.
    auto orphan = ShareActivityView::create("t", nullptr);
    orphan->show();
    EXPECT_FALSE(orphan->isShowing());
    EXPECT_FALSE(orphan->superview());
}

TEST_F(ShareSheetTest, APanelOverAPageThatGoesAwayIsReleased) {
    std::weak_ptr<ShareActivityView> weakPanel;
    std::weak_ptr<CommonWebviewController> weakView;
    {
        auto page = openOrders("");
        auto panel = shareFrom(page);
        ASSERT_TRUE(panel);
        // Only weak pointers leave this block. The strong page and panel end with it, so anything
        // still alive afterwards is held by someone else.
        weakPanel = panel;
        weakView = page->webView;
        navigation()->popViewControllerAnimated(false);
        settle();
    }
    // Waits until nothing is animating, in case a running animation still refers to one of the
    // views.
    ASSERT_TRUE(runUntil([] { return View::animationsInFlight() == 0; }));
    EXPECT_TRUE(weakPanel.expired());
    EXPECT_TRUE(weakView.expired()) << "the targets' actions must not keep the page's web view";
}

// --- The targets' actions ---------------------------------------------------------------------------------------

TEST_F(ShareSheetTest, CopyLinkCopiesTheLinkWithoutAWayAndSaysSo) {
    auto page = openOrders();
    auto panel = shareFrom(page);
    ASSERT_TRUE(panel);
    // A known text is put there first, so finding the link afterwards proves that this tap wrote
    // it.
    Pasteboard::general()->setString("before");
    ASSERT_TRUE(target(panel, "复制链接")->imageButton->tap());
    EXPECT_EQ(Pasteboard::general()->string(), page->webView->shareLink);
    EXPECT_EQ(Pasteboard::general()->string()->find("way="), std::string::npos);
    const auto alerts = AlertView::visibleAlertViews();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->message, "复制成功");
    EXPECT_EQ(alerts[0]->numberOfButtons(), 0);
    ASSERT_TRUE(waitUntilGone(panel));
}

TEST_F(ShareSheetTest, OtterResultsAreShownAsErrorAlerts) {
    // Code 0 and the codes without a text of their own stay silent, and 3, 4 and 5 share one
    // message. The unlisted values 10000 and -2 show that an unknown code raises no alert.
    struct Case {
        int32_t result;
        const char* message;  // nullptr: no alert
    } cases[] = {
        {-1, "发送失败"},    {0, nullptr},        {1, "未安装手Otter"}, {2, "API接口不支持"},
        {3, "发送参数错误"}, {4, "发送参数错误"}, {5, "发送参数错误"},  {6, "App未注册"},
        {7, nullptr},        {8, nullptr},        {10000, nullptr},     {-2, nullptr},
    };
    auto page = openOrders();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // Removes the previous case's alert, so the count of one below covers this code alone.
        AlertView::dismissAllVisible();
        OtterShare::handleSendResult(c.result);
        const auto alerts = AlertView::visibleAlertViews();
        if (!c.message) {
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title, "Error");
        EXPECT_EQ(alerts[0]->message, c.message);
        EXPECT_EQ(alerts[0]->buttonTitles(), std::vector<std::string>{"取消"});
        EXPECT_EQ(alerts[0]->cancelButtonIndex, 0);
        // With no delegate, tapping the alert's only button just closes it and nothing in the
        // client is told.
        EXPECT_FALSE(alerts[0]->delegate.lock());
    }
    AlertView::dismissAllVisible();

    // Through the panel: without the Otter app, and with an Otter app that
    // lacks the share API, the link goes to the web share page, which no
    // browser of this device can open: the SDK answers "not installed".
    auto panel = shareFrom(openOrders("showOtter=1&showPigeon=0&showFinch=0"));
    ASSERT_TRUE(panel);
    ASSERT_TRUE(target(panel, "Otter好友")->imageButton->tap());
    // The answer comes back during the tap, so the alert is looked for without waiting.
    ASSERT_EQ(AlertView::visibleAlertViews().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlertViews()[0]->message, "未安装手Otter");
    ASSERT_TRUE(waitUntilGone(panel));
    AlertView::dismissAllVisible();

    installApp("com.heron.motter", {"motter"});
    // The page opened above is still on top and is used again. Its query already asked for the
    // Otter group, so the target is offered whether or not the installed app counts.
    panel = shareFrom(topPage());
    ASSERT_TRUE(panel);
    ASSERT_TRUE(target(panel, "Otter空间")->imageButton->tap());
    ASSERT_EQ(AlertView::visibleAlertViews().size(), 1u);
    EXPECT_EQ(AlertView::visibleAlertViews()[0]->message, "未安装手Otter");
}

// --- Pigeon ------------------------------------------------------------------------------------------------------

TEST_F(ShareSheetTest, ThumbnailsAreEncodedToFitTheSDKLimits) {
    // The larger side decides the scale: 1600 to 100 is a sixteenth, which makes the height 1200 /
    // 16 = 75.
    auto thumb = thumbImageWithImage(shareSheetNoise(1600, 1200), {100, 100});
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->size(), (Size{100, 75}));
    const auto best = JPEGRepresentation(thumb, 1.0);
    ASSERT_TRUE(best);

    // Within the limit the best quality is kept.
    EXPECT_EQ(thumbDataWithImage(thumb), best);
    EXPECT_LE(best->size(), kPigeonThumbDataLimit);

    // A limit the best quality breaks: the quality goes down step by step to
    // the first encoding that fits.
    const size_t limit = best->size() / 2;
    // Half the size of the best encoding is used as the limit, so quality 1.0 is certain not to
    // fit and the quality has to be lowered.
    auto fitted = thumbDataWithImage(thumb, limit);
    ASSERT_TRUE(fitted);
    EXPECT_LE(fitted->size(), limit);
    bool found = false;
    // Repeats the search from 1.0 down in steps of 0.1. The first encoding that fits must match
    // byte for byte, so a result of needlessly low quality fails even though it is within the
    // limit.
    for (int step = 10; step >= 0 && !found; --step) {
        auto data = JPEGRepresentation(thumb, step / 10.0);
        ASSERT_TRUE(data);
        if (data->size() <= limit) {
            EXPECT_EQ(*data, *fitted) << "quality " << step / 10.0;
            found = true;
        }
    }
    // Without this, a loop in which no quality fitted would pass without comparing anything.
    EXPECT_TRUE(found);
    auto decoded = Image::imageWithData(*fitted);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), (Size{100, 75}));

    // Nothing fits: no thumbnail.
    EXPECT_FALSE(thumbDataWithImage(thumb, 200));
    EXPECT_FALSE(thumbDataWithImage(nullptr));

    // Finch takes the PNG while it fits its limit too; a noisy picture with
    // transparency doesn't, and goes as a JPEG that does.
    auto plain = Image::create(100, 100, std::vector<uint8_t>(100 * 100 * 4, 200));
    EXPECT_EQ(FinchShare::thumbnailData(plain), PNGRepresentation(plain));
    std::mt19937 random(3);
    std::vector<uint8_t> rgba(100 * 100 * 4);
    // Here the alpha bytes are random as well, unlike in shareSheetNoise, which gives the picture
    // its transparency.
    for (auto& byte : rgba) byte = uint8_t(random());
    auto translucent = Image::create(100, 100, std::move(rgba));
    // Makes sure this picture really takes the JPEG path; if its PNG fitted, the checks below
    // would test the wrong branch.
    ASSERT_GT(PNGRepresentation(translucent)->size(), kFinchThumbDataLimit);
    auto finch = FinchShare::thumbnailData(translucent);
    ASSERT_TRUE(finch);
    EXPECT_LE(finch->size(), kFinchThumbDataLimit);
    EXPECT_EQ(*finch, *thumbDataWithImage(translucent, kFinchThumbDataLimit));
    EXPECT_FALSE(FinchShare::thumbnailData(nullptr));
}

TEST_F(ShareSheetTest, PigeonFriendsAndMomentsShareTheLinkWithItsWayAndAThumbnail) {
    // A big noisy picture from another server: its own best-quality JPEG is
    // far over Pigeon's limit; its thumbnail must fit.
    auto picture = shareSheetNoise(800, 600, 11);
    auto png = PNGRepresentation(picture);
    ASSERT_TRUE(png);
    // Establishes that the picture is too big as it is, so a thumbnail within the limit shows that
    // it was really reduced.
    ASSERT_GT(JPEGRepresentation(picture, 1.0)->size(), kPigeonThumbDataLimit);
    testsupport::TestServer pictures;
    pictures.route(
        "GET", "/big.png",
        testsupport::TestServer::Response{200, {{"Content-Type", "image/png"}}, std::string(png->begin(), png->end())});
    pictures.start();

    installApp("com.pigeon.app", {"pigeon", "pigeonapp"});
    auto page = openOrders();
    // The scene tells Pigeon where the link goes, and the way marks the link with the target it
    // was shared through. The two count differently: friends are scene 0 and way 1, the other
    // target scene 1 and way 2.
    struct Case {
        const char* label;
        const char* scene;
        int32_t way;
    } cases[] = {{"鸽信好友", "0", 1}, {"鸽友圈", "1", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto panel = shareFrom(page);
        ASSERT_TRUE(panel);
        // Changed only after shareFrom, because the page's share command fills these same fields
        // and would overwrite values set earlier.
        auto& view = *page->webView;
        // The targets read the values when tapped.
        view.shareImgLink = pictures.url("/big.png");
        view.shareTitle = "小林的店";
        view.shareDesc = "新品上架 100%";
        ASSERT_TRUE(target(panel, c.label)->imageButton->tap());
        // Read right after the tap, by which time the picture has been fetched, reduced and put in
        // the message.
        auto message = pigeonMessage();
        ASSERT_TRUE(message) << "nothing was sent to Pigeon";
        EXPECT_EQ((*message)["title"].stringValue(), "小林的店");
        EXPECT_EQ((*message)["description"].stringValue(), "新品上架 100%");
        EXPECT_EQ((*message)["scene"].stringValue(), c.scene);
        EXPECT_EQ((*message)["objectType"].stringValue(), "5");
        EXPECT_EQ((*message)["mediaUrl"].stringValue(), linkWithWay(view.shareLink, c.way));
        ASSERT_TRUE((*message)["thumbData"].isData());
        const Data thumb = *(*message)["thumbData"].asData();
        EXPECT_LE(thumb.size(), kPigeonThumbDataLimit);
        auto decoded = Image::imageWithData(thumb);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), (Size{100, 75}));
        ASSERT_TRUE(waitUntilGone(panel));
    }
    // The client remembers the scene of the last share sent, which was the second case's.
    EXPECT_EQ(delegate->_scene, 1);

    // A picture that can't be had: the share goes without a thumbnail.
    auto panel = shareFrom(page);
    ASSERT_TRUE(panel);
    page->webView->shareImgLink = pictures.url("/missing.png");
    ASSERT_TRUE(target(panel, "鸽信好友")->imageButton->tap());
    auto message = pigeonMessage();
    ASSERT_TRUE(message);
    // The key itself must be missing; an empty thumbnail under it would not do.
    EXPECT_FALSE(message->count("thumbData"));
    EXPECT_EQ((*message)["scene"].stringValue(), "0");
}

TEST_F(ShareSheetTest, OnlySuccessfulShareAnswersAreReportedWithTheirResultCode) {
    // Collects the codes of all reports since the requests were last cleared, so the list grows
    // from check to check. A report without a code makes at() throw, which fails the test.
    auto reports = [&] {
        std::vector<std::string> codes;
        for (const auto& request : server.requests())
            if (request.path.ends_with(kShareResultPath)) codes.push_back(request.queryValues.at("code"));
        return codes;
    };
    // The result and the kind are set separately, so an answer with 0 and 5 can show which of the
    // two is reported.
    auto shareAnswer = [](int32_t errCode, int32_t type) {
        auto resp = std::make_shared<SendMessageToPGResp>();
        resp->errCode = errCode;
        resp->type = type;
        return resp;
    };
    auto signInAnswer = std::make_shared<SendAuthResp>();
    // This answer has a code of its own, which must not be mistaken for a share's result code.
    signInAnswer->code = "c0de";

    // Statistics off (the server's default): nothing is reported.
    ASSERT_FALSE(delegate->statisticShare());
    // Drops the requests made while launching, so only what the answers cause is counted.
    server.clearRequests();
    delegate->onResp(shareAnswer(0, 0));
    EXPECT_TRUE(reports().empty());

    delegate->setStatisticShare(true);
    delegate->onResp(shareAnswer(0, 0));
    EXPECT_EQ(reports(), std::vector<std::string>{"0"});
    // The code is the answer's result, whatever its kind field holds.
    delegate->onResp(shareAnswer(0, 5));
    EXPECT_EQ(reports(), (std::vector<std::string>{"0", "0"}));
    // Failed or cancelled shares, sign-in answers and other answers are no
    // successful share.
    delegate->onResp(shareAnswer(-2, 0));
    delegate->onResp(shareAnswer(-1, 0));
    delegate->onResp(signInAnswer);
    delegate->onResp(std::make_shared<AddCardToPGCardPackageResp>());
    delegate->onResp(nullptr);
    // Still the two reports from the successful shares: neither the failed ones nor the other
    // kinds of answer, nor a null one, added any.
    EXPECT_EQ(reports().size(), 2u);

    // Requests from Pigeon change nothing.
    delegate->onReq(std::make_shared<GetMessageFromPGReq>());
    delegate->onReq(std::make_shared<LaunchFromPGReq>());
    delegate->onReq(nullptr);
    EXPECT_EQ(reports().size(), 2u);
}

}  // namespace

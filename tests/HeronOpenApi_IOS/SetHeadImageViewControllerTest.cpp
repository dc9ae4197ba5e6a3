/*
 * Drives the screen on which a user moves and zooms a picture under a square frame and hands the
 * cut to a delegate. A test shows the screen in a window, sets zoom and offset, taps the choose
 * button and lets simulated time pass; the delegate records the cuts and answers with a sequence
 * number, or -1 to refuse. A response then ends the upload, brings up a notice and, after a
 * success, a request to close. Usage reports arrive at a local server and are compared by their
 * numbers. Layout, zoom limits, cutting and nick truncation are checked with worked figures.
 */
#include "HeronOpenApi_IOS/Common/SetHeadImageViewController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HRWebViewController.h"
#include "HeronOpenApi_IOS/Common/UINotifyView.h"
#include "platform/core/Text.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/HeronOpenApi_IOS/HeadPicTestSupport.h"

using namespace otter;
using headpictest::patternImage;
using headpictest::patternPixel;
using headpictest::ScreenDelegate;
using platform::Rect;
using platform::Value;

namespace {

// One delegate serves the whole test, while show() replaces the screen and the window. A test that
// calls show() in a loop therefore has to clear the delegate's lists itself, or counts from the
// previous row carry over.
class SetHeadImageViewControllerTest : public headpictest::HeadPicTest {
protected:
    // The screen as the window manager sets it up, shown in a window, then
    // given the nick and the image.
    void show(const std::shared_ptr<const platform::Image>& image, const std::optional<std::string>& nick = "Bob") {
        screen = std::make_shared<SetHeadImageViewController>();
        screen->wantsFullScreenLayout = true;
        screen->fileName = "me.png";
        screen->delegate = delegate;
        screen->appId = "1187430265";
        window = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        window->setRootViewController(screen);
        window->makeKeyAndVisible();
        // Without a nick the setter isn't called at all, and without an image the screen stays in
        // its waiting state with the spinner.
        if (nick) screen->setNick(nick);
        if (image) screen->setImage(image);
    }

    // The user taps "选取" (or "重试") and the cut runs.
    void choose() {
        ASSERT_TRUE(screen->selectButton()->tap());
        // The button is disabled by the tap itself, but the cut comes later, so this check has to
        // stand before the tick. After choose() returns, the button may be enabled again, as it is
        // when there is no network.
        EXPECT_FALSE(screen->selectButton()->enabled);
        tick(0.01);
    }

    // Leaving out the JSON stands for a reply without a usable body, which the screen treats as a
    // network failure even when retCode is 0.
    static std::shared_ptr<APIResponse> answer(int32_t retCode, std::optional<Value::Dictionary> json) {
        auto response = std::make_shared<APIResponse>();
        response->retCode = retCode;
        response->jsonResponse = std::move(json);
        return response;
    }

    // Takes a copy, so the caller's list keeps its order. Both sides of a comparison go through it
    // where the order in which reports arrive doesn't matter.
    static std::vector<std::string> sorted(std::vector<std::string> values) {
        std::sort(values.begin(), values.end());
        return values;
    }

    std::shared_ptr<ScreenDelegate> delegate = std::make_shared<ScreenDelegate>();
    std::shared_ptr<SetHeadImageViewController> screen;
    std::shared_ptr<platform::Window> window;
};

TEST_F(SetHeadImageViewControllerTest, LaysOutTheSquareBandsAndToolbarForTheScreen) {
    const struct {
        double width, height;  // the screen's bounds
        // W is the shorter side, H the longer and T the height of a band above or below the
        // square: T = (H - W) / 2, so 320 x 569 gives 249 / 2 = 124.5.
        double W, H, T;
    } screens[] = {
        {320, 480, 320, 480, 80},
        {375, 667, 375, 667, 146},
        {667, 375, 375, 667, 146},  // landscape: the shorter side is still W
        {320, 569, 320, 569, 124.5},
    };
    for (const auto& s : screens) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        useScreen(s.width, s.height);
        // The bar starts visible so that hiding it on show and giving it back on leaving can both
        // be seen.
        platform::Application::sharedApplication()->statusBarHidden = false;
        show(nullptr, std::nullopt);
        EXPECT_EQ(SetHeadImageViewController::screenSizeOrientationIndependent(), (platform::Size{s.W, s.H}));
        EXPECT_TRUE(platform::Application::sharedApplication()->statusBarHidden);

        EXPECT_EQ(screen->scrollView()->frame(), (Rect{0, 0, s.W, s.H}));
        EXPECT_FALSE(screen->scrollView()->showsHorizontalScrollIndicator);
        EXPECT_FALSE(screen->scrollView()->showsVerticalScrollIndicator);
        EXPECT_EQ(screen->topView()->frame(), (Rect{0, 0, s.W, s.T}));
        // The lower band starts where the square ends. For 320 x 480 that is 80 + 320 = 400, and
        // its 80 points reach the bottom edge at 480.
        EXPECT_EQ(screen->bottomView()->frame(), (Rect{0, s.T + s.W, s.W, s.T}));
        EXPECT_EQ(screen->topView()->backgroundColor(), platform::Color::blackColor().withAlpha(0.6));
        EXPECT_EQ(screen->destRectView()->frame(), (Rect{0, s.T, s.W, s.W}));
        EXPECT_FALSE(screen->destRectView()->userInteractionEnabled);

        EXPECT_EQ(screen->toolbar()->superview(), screen->bottomView());
        // The frame is relative to the lower band: with T = 80 the toolbar runs from 25 to 80 and
        // so ends at the edge of the screen.
        EXPECT_EQ(screen->toolbar()->frame(), (Rect{0, s.T - 55, s.W, 55}));
        const auto& items = screen->toolbar()->items;
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0]->title, "取消");
        EXPECT_EQ(items[0]->width, 60);
        EXPECT_EQ(items[0]->style, platform::BarButtonItemStyle::Done);
        EXPECT_EQ(items[1]->systemItem(), platform::BarButtonSystemItem::FlexibleSpace);
        EXPECT_EQ(items[2]->title, "选取");
        EXPECT_EQ(items[2]->width, 60);
        EXPECT_EQ(screen->hintLabel()->text, "移动和缩放");
        EXPECT_EQ(screen->hintLabel()->frame(), (Rect{(s.W - 90) / 2, 12.5, 90, 30}));

        EXPECT_EQ(screen->otterImageView()->frame().size, (platform::Size{18, 20}));
        ASSERT_TRUE(screen->otterImageView()->image) << "ottericon from the SDK bundle";
        EXPECT_EQ(screen->otterImageView()->image->size(), (platform::Size{18, 20}));

        // Waiting for the image: a large white spinner at (centre x, 240).
        ASSERT_TRUE(screen->activityView);
        EXPECT_TRUE(screen->activityView->isAnimating());
        // The x comes from the width of the bounds and not from W, so in landscape it is 667 / 2 =
        // 333.5 and not 187.5.
        EXPECT_EQ(screen->activityView->center(), (platform::Point{s.width / 2, 240}));

        // Leaving gives the status bar back as it was.
        window->setHidden(true);
        EXPECT_FALSE(platform::Application::sharedApplication()->statusBarHidden);
    }
}

TEST_F(SetHeadImageViewControllerTest, FitsTheImageUnderTheSquareWithItsZoomLimits) {
    useScreen(320, 480);
    const struct {
        int32_t w, h;
        // The shorter side is fitted to the 320 points of the square. 640 x 480 shows at 426.67 x
        // 320, a minimum zoom of about 0.667. The maximum is 1 as long as the minimum is at most
        // 0.5, and twice the minimum above that: 0.2 gives 1, 1.6 gives 3.2.
        double displayW, displayH, minimum, maximum;
    } cases[] = {
        {640, 480, 640.0 * 320 / 480, 320, float(640.0 * 320 / 480 / 640), 2 * double(float(640.0 * 320 / 480 / 640))},
        {200, 200, 320, 320, 1.6, 3.2},
        {1600, 1600, 320, 320, 0.2, 1.0},
        {640, 640, 320, 320, 0.5, 1.0},  // exactly 0.5: the maximum stays 1
        {300, 900, 320, 960, float(320.0 / 300), 2 * double(float(320.0 / 300))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        show(patternImage(c.w, c.h));
        EXPECT_FALSE(screen->activityView) << "the image stops the spinner";
        const auto display = SetHeadImageViewController::ajustDisplaySize({double(c.w), double(c.h)});
        EXPECT_NEAR(display.width, c.displayW, 1e-9);
        EXPECT_NEAR(display.height, c.displayH, 1e-9);
        const auto& scroll = screen->scrollView();
        EXPECT_NEAR(scroll->minimumZoomScale, c.minimum, 1e-6);
        EXPECT_NEAR(scroll->maximumZoomScale, c.maximum, 1e-6);
        EXPECT_NEAR(scroll->zoomScale(), c.minimum, 1e-6);
        // The insets let the edges of the image be scrolled to the square. T is 80 here, and the
        // bottom and right get one point more.
        EXPECT_EQ(scroll->contentInset.top, 80);
        EXPECT_EQ(scroll->contentInset.bottom, 81);
        EXPECT_EQ(scroll->contentInset.right, 1);
        EXPECT_EQ(screen->headImageView()->image, screen->image());
        // The image starts centred sideways: 640 x 480 is shifted by (426.67 - 320) / 2 = 53.33
        // points, a square one by 0.
        EXPECT_NEAR(scroll->contentOffset().x, (c.displayW - 320) / 2, 1e-3);
    }
}

TEST_F(SetHeadImageViewControllerTest, RedrawsImagesWithASideOver2048) {
    show(nullptr);
    const struct {
        int32_t w, h;
        double expectW, expectH;
        // True means that the very same image object is kept, compared by pointer, and not just
        // one of equal size.
        bool same;
    } cases[] = {
        {4000, 1000, 2048, 512, false},
        {2048, 2048, 2048, 2048, true},
        {2049, 1, 2048, 2048.0 / 2049, false},  // a side one over 2048, whatever the area
        {1, 2049, 2048.0 / 2049, 2048, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        auto image = patternImage(c.w, c.h);
        screen->setImage(image);
        ASSERT_TRUE(screen->image());
        EXPECT_EQ(screen->image() == image, c.same);
        // The longer side becomes 2048 and the other follows: 4000 x 1000 is scaled by 0.512 to
        // 2048 x 512. One unit of tolerance allows for sides that don't come out whole, such as
        // 2048 / 2049.
        EXPECT_NEAR(screen->image()->size().width, c.expectW, 1);
        EXPECT_NEAR(screen->image()->size().height, c.expectH, 1);
    }
}

TEST_F(SetHeadImageViewControllerTest, CutsTheSquareUnderTheFrameAndScalesLargeCutsTo640) {
    useScreen(320, 480);
    const struct {
        double zoom;
        int32_t side;  // of the cut handed over
        // -1 turns off the pixel check below, which the redrawn cut skips because scaling doesn't
        // keep the source pixels one for one.
        int32_t originX, originY;
    } cases[] = {
        // 318 / 0.4 = 795 > 640: redrawn to 640 × 640.
        {0.4, 640, -1, -1},
        // 318 / 0.5 = 636: sent as cut, the rect's origin at ((ox + 1) / z, (oy + T + 1) / z).
        {0.5, 636, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        delegate->cuts.clear();
        show(patternImage(1600, 1600));
        auto scroll = screen->scrollView();
        // Zoom goes first, because the offset is measured in zoomed points and means another place
        // in the picture at another zoom.
        scroll->setZoomScale(c.zoom);
        scroll->setContentOffset({99, 19});  // the cut starts at (100 / z, (19 + 80 + 1) / z)
        choose();
        ASSERT_EQ(delegate->cuts.size(), 1u);
        const auto cut = delegate->cuts[0];
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->pixelWidth(), c.side);
        EXPECT_EQ(cut->pixelHeight(), c.side);
        EXPECT_EQ(delegate->fileNames[0], "me.png");
        // At zoom 0.5 both coordinates are 100 / 0.5 = 200, so the first pixel of the cut has to
        // be the picture's pixel (200, 200).
        if (c.originX == 0) EXPECT_EQ(cut->pixel(0, 0), patternPixel(200, 200));
        // The sequence number is the delegate's answer to the cut, and it stays until a response
        // arrives.
        EXPECT_EQ(screen->seq(), 7);
        EXPECT_TRUE(screen->isSetUserPic());
        ASSERT_TRUE(screen->activityView);
        EXPECT_TRUE(screen->activityView->isAnimating()) << "a spinner while the upload runs";
    }
}

TEST_F(SetHeadImageViewControllerTest, ClipsACutPastTheImageAndFallsBackToTheMiddleForAnEmptyOne) {
    useScreen(320, 480);
    show(patternImage(1600, 1600));
    auto scroll = screen->scrollView();
    scroll->setZoomScale(0.5);

    // The square reaches past the right edge: only the part on the bitmap.
    scroll->setContentOffset({699, 19});  // x = 1400, side 636
    choose();
    ASSERT_EQ(delegate->cuts.size(), 1u);
    ASSERT_TRUE(delegate->cuts[0]);
    // The square would cover 1400 to 2036, but the bitmap ends at 1600, which leaves 200 columns.
    // The height is untouched, so a cut needn't be square.
    EXPECT_EQ(delegate->cuts[0]->pixelWidth(), 200);
    EXPECT_EQ(delegate->cuts[0]->pixelHeight(), 636);
    EXPECT_EQ(delegate->cuts[0]->pixel(199, 0), patternPixel(1599, 200));

    // Wholly past it: nothing is cut, the delegate answers -1, and the middle
    // of the image is tried: (w/4, h/4) and half the shorter side, 800 > 640.
    screen->setUserHeadPicResponse(nullptr);
    delegate->cuts.clear();
    scroll->setContentOffset({899, 19});  // x = 1800
    choose();
    // A single tap makes two calls here. The second one has a side of 800 before it is redrawn to
    // 640.
    ASSERT_EQ(delegate->cuts.size(), 2u);
    EXPECT_FALSE(delegate->cuts[0]);
    ASSERT_TRUE(delegate->cuts[1]);
    EXPECT_EQ(delegate->cuts[1]->pixelWidth(), 640);
    EXPECT_EQ(screen->seq(), 7);

    // Both refused: only the button comes back; the attempt stays marked.
    screen->setUserHeadPicResponse(nullptr);
    delegate->cuts.clear();
    // The answers are used in order, one for the cut and one for the middle, so that neither
    // attempt starts an upload.
    delegate->answers = {-1, -1};
    scroll->setContentOffset({99, 19});
    choose();
    EXPECT_EQ(delegate->cuts.size(), 2u);
    EXPECT_EQ(screen->seq(), -1);
    EXPECT_TRUE(screen->selectButton()->enabled);
    // This differs from the case without network, where the flag is false and a notice appears.
    // Here no notice tells the user that both cuts were refused.
    EXPECT_TRUE(screen->isSetUserPic());
    EXPECT_FALSE(screen->notifyView());
}

// The square is measured in points of the picture as the user sees it:
// upright, and as large as its points. A turned, mirrored or @2x picture is
// cut there, pixel for pixel, and handed over upright; so is the middle
// tried when the first cut was refused.
TEST_F(SetHeadImageViewControllerTest, CutsWhatTheUserSawOfATurnedOrScaledPicture) {
    useScreen(320, 480);  // T = 80
    using platform::ImageOrientation;
    const struct {
        ImageOrientation orientation;
        int32_t scale;
    } cases[] = {
        {ImageOrientation::Up, 1},    {ImageOrientation::Right, 1}, {ImageOrientation::LeftMirrored, 1},
        {ImageOrientation::Up, 2},    {ImageOrientation::Right, 2}, {ImageOrientation::LeftMirrored, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(int(c.orientation)) + ", scale " + std::to_string(c.scale));
        delegate->cuts.clear();
        // Refusing the first cut makes one tap deliver both the square and the middle, so the two
        // can be checked together.
        delegate->answers = {-1, 7};
        // 800 × 600 points, its quarters meeting at (400, 300).
        show(headpictest::quarteredPicture(800, 600, c.orientation, c.scale));
        ASSERT_EQ(screen->image()->size(), (platform::Size{800, 600}));
        auto scroll = screen->scrollView();
        scroll->setZoomScale(1);
        // The shorter side of 600 gives a minimum zoom of 320 / 600 = 0.533 and a maximum of about
        // 1.067, so 1 lies within the limits. If it were clamped, the figures below would no
        // longer hold.
        ASSERT_EQ(scroll->zoomScale(), 1);
        scroll->setContentOffset({249, 69});  // the square from (250, 150), 318 points a side
        choose();
        ASSERT_EQ(delegate->cuts.size(), 2u);
        // The square spans 250 to 568 across and 150 to 468 down, so the meeting point of the
        // quarters lies inside it and a turned or mirrored cut can't pass. At @2x, 318 points are
        // 636 pixels, still below the 640 at which a cut is redrawn.
        EXPECT_EQ(headpictest::pixelsNotAsSeen(delegate->cuts[0], 800, 600, 250, 150, 318, c.scale), 0);
        // The middle: from (800 / 4, 600 / 4), half the shorter side.
        EXPECT_EQ(headpictest::pixelsNotAsSeen(delegate->cuts[1], 800, 600, 200, 150, 300, c.scale), 0);
        for (const auto& cut : delegate->cuts) {
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->orientation(), ImageOrientation::Up);
            EXPECT_EQ(cut->scale(), 1);
        }
        EXPECT_EQ(screen->seq(), 7);
        // Ends the upload so that the next row starts without one in flight.
        screen->setUserHeadPicResponse(nullptr);
    }
}

TEST_F(SetHeadImageViewControllerTest, TruncatesTheNickByItsCostWithADot) {
    const std::string ch12 = "一二三四五六七八九十百千";
    const std::string emoji = "\U0001F9A6";  // two UTF-16 units, cost 4
    const struct {
        const char* name;
        // An ASCII letter costs 1 and a Chinese character 2. A text over the limit keeps the
        // longest beginning that costs at most limit - 1, then gets the dot: 13 Chinese characters
        // cost 26, so 11 of them (22) stay, as a twelfth would make 24. An emoji is dropped whole
        // where the cut would fall between its two units. No text stays none, and an empty one
        // gets no dot.
        uint32_t limit;
        std::optional<std::string> text, expected;
    } cases[] = {
        {"none", 24, std::nullopt, std::nullopt},
        {"24 ASCII fit", 24, std::string(24, 'a'), std::string(24, 'a')},
        {"25 ASCII", 24, std::string(25, 'a'), std::string(23, 'a') + "…"},
        {"30 ASCII", 24, std::string(30, 'a'), std::string(23, 'a') + "…"},
        {"12 Chinese fit", 24, ch12, ch12},
        {"13 Chinese", 24, ch12 + "万", platform::utf16SubstringTo(ch12, 11) + "…"},
        {"a pair would be split", 24, platform::utf16SubstringTo(ch12, 10) + emoji + "x",
         platform::utf16SubstringTo(ch12, 10) + "…"},
        {"a pair that does not fit", 24, platform::utf16SubstringTo(ch12, 10) + "ab" + emoji,
         platform::utf16SubstringTo(ch12, 10) + "ab…"},
        {"nothing fits", 1, std::string("水獭"), std::string("…")},
        {"empty", 0, std::string(), std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetHeadImageViewController::stringByHROSDKTruncateWithDotAtLimit(c.limit, c.text), c.expected);
    }
}

TEST_F(SetHeadImageViewControllerTest, ShowsTheNickBesideTheIcon) {
    useScreen(320, 480);
    show(patternImage(200, 200), std::nullopt);
    screen->setNick(std::string(30, 'a'));
    // The setter stores the shortened nick, so the original can't be read back from the screen.
    EXPECT_EQ(screen->nick(), std::string(23, 'a') + "…");
    EXPECT_EQ(screen->nickLabel()->text, *screen->nick());
    // 23 letters of 9 points and the dot of 18 in the 18-point font, 22 high.
    const double tw = 23 * 9 + 18, x = float((320 - tw - 18) / 2);
    // tw is 23 * 9 + 18 = 225, so x is (320 - 225 - 18) / 2 = 38.5 and the label starts at 60. The
    // gap of 3.5 isn't part of the centring, which puts the pair slightly to the right.
    EXPECT_EQ(screen->otterImageView()->frame(), (Rect{x, 25, 18, 20}));
    EXPECT_EQ(screen->nickLabel()->frame(), (Rect{x + 18 + 3.5, 25, tw, 22}));

    // The result tells whether the data held a usable nick: an empty text and a number are both
    // turned down.
    EXPECT_FALSE(screen->setViewControllerData({{"nick", Value("")}}));
    EXPECT_FALSE(screen->setViewControllerData({{"nick", Value(3)}}));
    EXPECT_TRUE(screen->setViewControllerData({{"nick", Value("水獭")}}));
    EXPECT_EQ(screen->nick(), "水獭");
    screen->setNick(std::nullopt);
    EXPECT_FALSE(screen->nick());
}

TEST_F(SetHeadImageViewControllerTest, ShowsTheOutcomeAndClosesOnlyAfterASuccess) {
    const struct {
        const char* name;
        std::shared_ptr<APIResponse> response;
        // A ret that isn't a number is the odd row: the notice has neither text nor image, yet the
        // screen still asks to close as after a success.
        std::optional<std::string> text;
        const char* image;  // from the SDK bundle, or none
        const char* report;
        bool closes;
    } cases[] = {
        {"ret 0", answer(0, Value::Dictionary{{"ret", Value(0)}}), "设置成功", "success", "10658", true},
        {"server refusal", answer(0, Value::Dictionary{{"ret", Value(1001)}}), "设置出错了，请重新登录再尝试下呢:)",
         "error", "10660", false},
        {"transport failure", answer(1, std::nullopt), "网络有问题，检查一下网络再重试:)", "error", "10660", false},
        {"no JSON", answer(0, std::nullopt), "网络有问题，检查一下网络再重试:)", "error", "10660", false},
        {"ret not a number", answer(0, Value::Dictionary{{"ret", Value("0")}}), std::nullopt, nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's log and the delegate outlive a row, so both are emptied before the next
        // screen is shown.
        reportServer.clearLog();
        delegate->cancels.clear();
        show(patternImage(640, 640));
        choose();
        ASSERT_EQ(screen->seq(), 7);

        screen->setUserHeadPicResponse(c.response);
        EXPECT_EQ(screen->seq(), -1);
        EXPECT_FALSE(screen->isSetUserPic());
        EXPECT_TRUE(screen->selectButton()->enabled);
        EXPECT_FALSE(screen->activityView->isAnimating());
        auto notice = screen->notifyView();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->superview(), screen->view());
        EXPECT_EQ(notice->center(), screen->view()->center());
        EXPECT_EQ(notice->text(), c.text);
        EXPECT_EQ(bool(notice->image()), c.image != nullptr);
        if (c.image)
            EXPECT_EQ(notice->image()->rgba(), SetHeadImageViewController::sdkBundleImage(c.image)->rgba());
        EXPECT_TRUE(notice->isAnimating());
        EXPECT_EQ(screen->selectButton()->title, c.closes ? "选取" : "重试");

        // The notice goes after 1.1 s; only a finished screen asks to close.
        tick(1.09);
        EXPECT_EQ(screen->notifyView(), notice);
        EXPECT_TRUE(delegate->cancels.empty());
        tick(0.02);
        EXPECT_FALSE(screen->notifyView());
        EXPECT_FALSE(notice->superview());
        // The request to close carries the sequence number, which the response has already reset
        // to -1.
        EXPECT_EQ(delegate->cancels, c.closes ? std::vector<int32_t>{-1} : std::vector<int32_t>{});
        if (c.report) {
            // Two reports are expected, one for the choice and one for the outcome. The row
            // without a report number isn't checked.
            const auto sent = waitForReports(2);
            EXPECT_EQ(sorted(sent), sorted({"10655", c.report}));
        }
        window->setHidden(true);
    }
}

TEST_F(SetHeadImageViewControllerTest, RetryReportsItsOwnAction) {
    show(patternImage(640, 640));
    choose();
    screen->setUserHeadPicResponse(answer(1, std::nullopt));
    EXPECT_EQ(screen->selectButton()->title, "重试");
    // Both reports of the first attempt have to be in before the log is cleared; a late one would
    // otherwise be counted with the retry.
    waitForReports(2);
    reportServer.clearLog();
    tick(1.1);

    choose();
    EXPECT_EQ(delegate->cuts.size(), 2u);
    // The choice is reported by another number once the button reads "重试".
    EXPECT_EQ(waitForReports(1), std::vector<std::string>{"10657"});
}

TEST_F(SetHeadImageViewControllerTest, WithoutNetworkTheCutWaitsForARetry) {
    show(patternImage(640, 640));
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::None);
    choose();
    // The network is checked before the delegate is asked, so no cut is handed over and no upload
    // is marked as begun.
    EXPECT_TRUE(delegate->cuts.empty());
    EXPECT_TRUE(screen->selectButton()->enabled);
    EXPECT_EQ(screen->selectButton()->title, "重试");
    EXPECT_FALSE(screen->isSetUserPic());
    ASSERT_TRUE(screen->notifyView());
    EXPECT_EQ(screen->notifyView()->text(), "网络有问题，检查一下网络再重试:)");
    tick(1.1);
    EXPECT_FALSE(screen->notifyView());
    EXPECT_TRUE(delegate->cancels.empty());

    // The network state is set through a static call and not on the screen, so it has to be put
    // back before the retry can go through.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
    choose();
    EXPECT_EQ(delegate->cuts.size(), 1u);
}

TEST_F(SetHeadImageViewControllerTest, ComingBackToTheAppDuringAnUploadChoosesAgain) {
    show(patternImage(640, 640));
    choose();
    ASSERT_EQ(delegate->cuts.size(), 1u);
    waitForReports(1);
    reportServer.clearLog();

    const auto comeBack = [] {
        platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
    };
    // With an upload in flight, becoming active works like a tap on the button: it is disabled at
    // once, and the cut follows after the tick.
    comeBack();
    EXPECT_FALSE(screen->selectButton()->enabled);
    tick(0.01);
    EXPECT_EQ(delegate->cuts.size(), 2u);
    EXPECT_EQ(waitForReports(1), std::vector<std::string>{"10655"});

    // Once answered, coming back shows the notice still fading once more and
    // chooses nothing.
    screen->setUserHeadPicResponse(answer(0, Value::Dictionary{{"ret", Value(0)}}));
    // The animations have to finish before the record is cleared, so that the count below belongs
    // to the return to the app alone.
    ASSERT_TRUE(testsupport::runUntil([] { return platform::View::animationsInFlight() == 0; }));
    platform::View::clearRecordedAnimations();
    comeBack();
    EXPECT_EQ(delegate->cuts.size(), 2u);
    EXPECT_EQ(platform::View::recordedAnimations().size(), 1u) << "the notice fades in again";
    tick(1.1);
    EXPECT_FALSE(screen->notifyView());
    // Showing the notice a second time doesn't repeat the request to close.
    EXPECT_EQ(delegate->cancels, std::vector<int32_t>{-1});
}

TEST_F(SetHeadImageViewControllerTest, CancelTellsTheDelegateWithTheUploadInFlight) {
    show(patternImage(640, 640));
    // These three seconds are what the first cancel reports as its elapsed time.
    tick(3);
    screen->cancelButton()->tap();
    EXPECT_EQ(delegate->cancels, std::vector<int32_t>{-1});
    choose();
    // A memory warning takes the same path as the cancel button: it passes the number of the
    // running upload, 7, and sends the same report.
    screen->didReceiveMemoryWarning();
    EXPECT_EQ(delegate->cancels, (std::vector<int32_t>{-1, 7}));
    // Three reports are due: two cancels and the choice between them.
    const auto sent = waitForReports(3);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "10656"), 2);
    // The requests are searched as a whole, since the timed cancel needn't be the first to arrive.
    bool timed = false;
    for (const auto& request : reportServer.requests())
        if (request.queryValue("nValue") == "10656" && request.queryValue("elt") == "3") timed = true;
    EXPECT_TRUE(timed) << "the first cancel carries the 3 s since the screen loaded";

    // Dragging the image is reported; the screen stays upright.
    reportServer.clearLog();
    EXPECT_TRUE(screen->scrollView()->simulateDrag({-10, -10}));
    EXPECT_EQ(waitForReports(1), std::vector<std::string>{"10654"});
    EXPECT_EQ(screen->supportedInterfaceOrientations(), 2u);
    EXPECT_FALSE(screen->shouldAutorotate());
}

}  // namespace

/*
 * Checks a 280 by 45 notice view from its making to the end of its showing. Two plain tests cover
 * defaults, layout and setters, and compare positions with expectCentred, which works them out
 * again from the measured text. The timed test runs on a hand-driven clock: the view fades in,
 * stays and fades out, and the test steps the clock and turns the run loop to get from one stage
 * to the next. The wait for the fade-in looks at a count shared by all views, so an animation left
 * over from another view would hold it up too.
 */
#include "HeronOpenApi_IOS/Common/UINotifyView.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace otter;

namespace {

std::shared_ptr<const platform::Image> image(int32_t width, int32_t height) {
    // Four bytes for each pixel, all 0xff. The cast stands first so that the whole product is
    // computed in size_t: 40 by 24 gives 3840 bytes.
    return platform::Image::create(width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0xff));
}

double measured(const std::string& text) {
    // Measures with the label's own font and the box's height of 45 but no limit on width, so the
    // result is the width the label should be given.
    return platform::textSize(text, platform::Font::boldSystemFontOfSize(14), {platform::kTextUnlimited, 45}).width;
}

// Icon and text sit side by side, centred together in the box; the icon is
// centred vertically and the label fills the box's height.
void expectCentred(UINotifyView& view, platform::Size icon, const std::string& text) {
    auto iconFrame = view.imageView()->frame();
    auto labelFrame = view.textLabel()->frame();
    double textWidth = measured(text);
    EXPECT_EQ(iconFrame.size, icon);
    // A 40 by 24 image shows as 20 by 12: x is 130 less half the text width, y is (45 - 12) * 0.5
    // = 16.5, and the label starts 20 to the right of the icon. With a {0, 0} icon the label alone
    // is centred.
    EXPECT_DOUBLE_EQ(iconFrame.origin.x, (280 - icon.width - textWidth) * 0.5);
    EXPECT_DOUBLE_EQ(iconFrame.origin.y, (45 - icon.height) * 0.5);
    EXPECT_EQ(labelFrame, (platform::Rect{iconFrame.origin.x + icon.width, 0, textWidth, 45}));
}

TEST(UINotifyViewTest, MadeWithItsDefaultsAndLaidOut) {
    const struct {
        const char* name;
        int32_t imageWidth, imageHeight;  // 0: no image
        platform::Size icon;
    } cases[] = {
        {"no image: text centred alone", 0, 0, {0, 0}},
        {"image drawn at half size", 40, 24, {20, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto icon = c.imageWidth ? image(c.imageWidth, c.imageHeight) : nullptr;
        auto view = UINotifyView::notifyViewWithImage(icon, "上传成功");
        EXPECT_EQ(view->frame(), (platform::Rect{0, 0, 280, 45}));
        // Fatal on failure, because the next lines index the three subviews. Their order is also
        // the stacking order, with the background at the back.
        ASSERT_EQ(view->subviews().size(), 3u);
        EXPECT_EQ(view->subviews()[0], view->backgroundView());
        EXPECT_EQ(view->subviews()[1], view->imageView());
        EXPECT_EQ(view->subviews()[2], view->textLabel());
        EXPECT_EQ(view->backgroundView()->frame(), view->bounds());
        EXPECT_EQ(view->backgroundView()->layer()->cornerRadius, 10.0);
        EXPECT_EQ(view->backgroundView()->layer()->borderWidth, 1.0);
        EXPECT_EQ(view->backgroundView()->layer()->borderColor, platform::Color::clearColor());
        EXPECT_EQ(view->imageView()->image, icon);
        EXPECT_EQ(view->textLabel()->text, "上传成功");
        EXPECT_EQ(view->textLabel()->font, platform::Font::boldSystemFontOfSize(14));
        EXPECT_EQ(view->textLabel()->textColor, platform::Color::whiteColor());
        // A new notice is laid out but not yet visible. destinationOpacity only says where a later
        // fade-in ends; currentOpacity is still 0.
        EXPECT_EQ(view->textLabel()->alpha(), 0.0);
        EXPECT_EQ(view->destinationOpacity, 0.75);
        EXPECT_EQ(view->currentOpacity(), 0.0);
        EXPECT_FALSE(view->isAnimating());
        expectCentred(*view, c.icon, "上传成功");
    }
}

TEST(UINotifyViewTest, SettersReachTheSubviewsAndRecentre) {
    // Starting from a one-character text makes the next text change the width, so a layout left as
    // it was would fail expectCentred.
    auto view = UINotifyView::notifyViewWithImage(nullptr, "短");
    view->setText("一条更长的提示文字");
    EXPECT_EQ(view->textLabel()->text, "一条更长的提示文字");
    expectCentred(*view, {0, 0}, "一条更长的提示文字");

    // An image given after the notice was made shows at half its size.
    auto icon = image(30, 30);
    view->setImage(icon);
    EXPECT_EQ(view->imageView()->image, icon);
    expectCentred(*view, {15, 15}, "一条更长的提示文字");

    view->setRoundness(4);
    view->setBorderColor(platform::Color::redColor());
    EXPECT_EQ(view->backgroundView()->layer()->cornerRadius, 4.0);
    EXPECT_EQ(view->backgroundView()->layer()->borderColor, platform::Color::redColor());
}

class UINotifyViewTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::ManualClock>(platform::Date{1000});
        // The current clock is shared by the whole process, so TearDown has to take this one out
        // again before other tests run.
        platform::Clock::setCurrent(clock);
    }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    // Runs what is due now without letting time pass.
    void drain() {
        auto loop = platform::RunLoop::current();
        // Date::now() comes from the manual clock, so the limit is the present moment. The loop
        // goes on until a pass reports nothing more to run, which also covers work queued by
        // earlier work.
        while (loop->runMode(platform::kRunLoopDefaultMode, platform::Date::now())) {
        }
    }

    std::shared_ptr<platform::ManualClock> clock;
};

TEST_F(UINotifyViewTimeTest, FadesInStaysAndFadesOut) {
    const struct {
        const char* name;
        double destination;
        bool withCompletion;
        double contentAlphaShown;
    } cases[] = {
        {"shown", 0.75, true, 1.0},
        {"no completion closure", 0.75, false, 1.0},
        {"destination 0: both animations, content stays invisible", 0.0, true, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = UINotifyView::notifyViewWithImage(image(20, 20), "完成");
        view->destinationOpacity = c.destination;
        int completions = 0;
        std::function<void()> completion;
        // Without this assignment the closure stays an empty std::function, and the view must
        // finish its fade-out without calling it.
        if (c.withCompletion) completion = [&] { ++completions; };
        view->presentWithDuration(1.0, 0.5, nullptr, completion);
        EXPECT_TRUE(view->isAnimating());

        // isAnimating cannot mark the end of the fade-in, since it stays true through the stay and
        // the fade-out. The count of running animations can.
        ASSERT_TRUE(testsupport::runUntil([] { return platform::View::animationsInFlight() == 0; }));
        EXPECT_EQ(view->currentOpacity(), c.destination);
        EXPECT_EQ(view->backgroundView()->backgroundColor(), platform::Color::blackColor().withAlpha(c.destination));
        EXPECT_EQ(view->textLabel()->alpha(), c.contentAlphaShown);
        EXPECT_EQ(view->imageView()->alpha(), c.contentAlphaShown);

        // The stay is the 1.0 given to presentWithDuration. At 0.99 the notice must still be up;
        // the next step brings the sum to 1.01, just past the end.
        clock->advance(0.99);
        drain();
        EXPECT_TRUE(view->isAnimating()) << "still staying";
        EXPECT_EQ(view->currentOpacity(), c.destination);

        clock->advance(0.02);
        ASSERT_TRUE(testsupport::runUntil([&] { return !view->isAnimating(); }));
        EXPECT_EQ(view->currentOpacity(), 0.0);
        EXPECT_EQ(view->textLabel()->alpha(), 0.0);
        EXPECT_EQ(view->imageView()->alpha(), 0.0);
        EXPECT_EQ(completions, c.withCompletion ? 1 : 0);
        EXPECT_FALSE(view->superview()) << "the notice does not remove itself";
    }
}

}  // namespace

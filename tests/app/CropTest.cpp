// The image crop screen: its layout and numbers on a phone screen, the
// landscape distances, the scroll view's zoom limits and its recovery from a
// resize, the double tap, cancel, and crops compared pixel for pixel with an
// independent computation in Python's PIL for all eight orientations.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/ICKImageCropViewController.h"
#include "app/ImageFixOrientation.h"
#include "app/ui/ICKImageScrollView.h"
#include "platform/core/Files.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/ViewController.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace tovaran;

namespace {

using testsupport::runUntil;

// Opaque random pixels: every pixel differs from its neighbours, so a crop
// one pixel off shows.
std::shared_ptr<Image> cropNoise(int32_t width, int32_t height, ImageOrientation orientation = ImageOrientation::Up,
                                 uint32_t seed = 11) {
    std::mt19937 random(seed);
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : uint8_t(random());
    return Image::create(width, height, std::move(rgba), 1, orientation, false);
}

// Records what the screen tells its delegate; answers cancel only when asked to.
class CropRecordingDelegate : public ICKImageCropViewControllerDelegate {
public:
    explicit CropRecordingDelegate(bool answersCancel = true) : answersCancel(answersCancel) {}
    bool answersCancel;
    int cancels = 0;
    int crops = 0;
    std::shared_ptr<const Image> cropped;
    void imageCropViewControllerDidCancelCrop(ICKImageCropViewController&) override { ++cancels; }
    bool respondsToImageCropViewControllerDidCancelCrop() const override { return answersCancel; }
    void didCropImage(ICKImageCropViewController&, const std::shared_ptr<const Image>& image) override {
        ++crops;
        cropped = image;
    }
    bool respondsToDidCropImage() const override { return true; }
};

// Stands in for the scroll view as its own delegate (it zooms the same
// view) and notes the end of an animated scroll.
class ScrollRecorder : public ScrollViewDelegate {
public:
    explicit ScrollRecorder(std::shared_ptr<ICKImageScrollView> scroll) : scroll(std::move(scroll)) {}
    std::shared_ptr<ICKImageScrollView> scroll;
    int animatedScrolls = 0;
    std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return scroll->zoomView; }
    void scrollViewDidEndScrollingAnimation(ScrollView&) override { ++animatedScrolls; }
};

class CropTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::markMainThread();
        device = Device::createTemporary();
        ASSERT_TRUE(device);
        Device::setCurrent(device);
        sandbox = Sandbox::createTemporary();
        ASSERT_TRUE(sandbox);
        Sandbox::setCurrent(sandbox);
        window = std::make_shared<Window>(Screen::mainScreen()->bounds());
        root = std::make_shared<ViewController>();
        navigation = std::make_shared<NavigationController>(root);
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        runUntil([] { return View::animationsInFlight() == 0; });
        window.reset();
        navigation.reset();
        root.reset();
        Application::resetSharedApplication();
        Sandbox::setCurrent(nullptr);
        sandbox.reset();
        Device::setCurrent(nullptr);
    }

    // Pushes a crop screen for the picture and waits until it shows it.
    std::shared_ptr<ICKImageCropViewController> show(const std::shared_ptr<const Image>& image,
                                                     const std::shared_ptr<CropRecordingDelegate>& delegate = nullptr) {
        auto screen = std::make_shared<ICKImageCropViewController>(image);
        screen->delegate = delegate;
        navigation->pushViewController(screen, false);
        EXPECT_TRUE(runUntil([&] { return screen->imageScrollView()->zoomView != nullptr; }));
        return screen;
    }

    // Crops as "选择" does and waits for the delegate.
    std::shared_ptr<const Image> choose(const std::shared_ptr<ICKImageCropViewController>& screen,
                                        const std::shared_ptr<CropRecordingDelegate>& delegate) {
        const int before = delegate->crops;
        EXPECT_TRUE(screen->chooseButton()->tap());
        EXPECT_TRUE(runUntil([&] { return delegate->crops > before; }));
        return delegate->cropped;
    }

    std::shared_ptr<Device> device;
    std::shared_ptr<Sandbox> sandbox;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
    std::shared_ptr<NavigationController> navigation;
};

TEST_F(CropTest, AWidePictureOnAPortraitPhone) {
    auto app = Application::sharedApplication();
    ASSERT_FALSE(app->statusBarHidden);
    ASSERT_FALSE(navigation->isNavigationBarHidden());
    const auto navigationColour = navigation->view()->backgroundColor();
    auto screen = show(cropNoise(1000, 500));
    auto scroll = screen->imageScrollView();

    // The hole's square, the scroll view on it and the overlay twice the view.
    EXPECT_EQ(screen->view()->bounds(), Rect(0, 0, 320, 568));
    EXPECT_EQ(screen->maskRect(), Rect(15, 139, 290, 290));
    EXPECT_EQ(scroll->frame(), Rect(15, 139, 290, 290));
    EXPECT_FALSE(scroll->clipsToBounds());
    EXPECT_EQ(screen->overlayView()->frame(), Rect(0, 0, 640, 1136));
    // Zoom limits, and the screen's reset to the view's width over the picture's.
    EXPECT_DOUBLE_EQ(scroll->minimumZoomScale, 0.29);
    EXPECT_DOUBLE_EQ(scroll->maximumZoomScale, 2);
    EXPECT_DOUBLE_EQ(scroll->zoomScale(), 0.32);

    // The mask: the overlay with an oval hole, even-odd, black at 0.7, its
    // path change animated under "path".
    auto mask = screen->maskLayer();
    ASSERT_TRUE(mask->path);
    EXPECT_EQ(mask->fillRule, FillRule::EvenOdd);
    EXPECT_EQ(mask->fillColor, Color::blackColor().withAlpha(0.7));
    EXPECT_TRUE(mask->path->containsPoint({5, 5}, FillRule::EvenOdd));
    EXPECT_FALSE(mask->path->containsPoint({160, 284}, FillRule::EvenOdd));      // the hole's centre
    EXPECT_TRUE(mask->path->containsPoint({20, 144}, FillRule::EvenOdd));        // the square's corner
    EXPECT_EQ(mask->superlayer(), screen->overlayView()->layer());
    ASSERT_FALSE(mask->animationLog().empty());
    EXPECT_EQ(mask->animationLog().back().first, "path");
    // The overlay passes touches to the scroll view.
    EXPECT_EQ(screen->overlayView()->hitTest({160, 20}), scroll);
    EXPECT_EQ(screen->overlayView()->hitTest({-1, 20}), nullptr);

    // Controls: the empty label 64 below the top, the buttons 13 from the
    // sides and 21 above the bottom.
    EXPECT_EQ(screen->moveAndScaleLabel()->text, "");
    EXPECT_EQ(screen->moveAndScaleLabel()->frame().minY(), 64);
    EXPECT_DOUBLE_EQ(screen->moveAndScaleLabel()->frame().midX(), 160);
    EXPECT_EQ(screen->cancelButton()->currentTitle(), "取消");
    EXPECT_EQ(screen->chooseButton()->currentTitle(), "选择");
    EXPECT_EQ(screen->cancelButton()->frame().minX(), 13);
    EXPECT_EQ(screen->chooseButton()->frame().maxX(), 320 - 13);
    EXPECT_EQ(screen->cancelButton()->frame().maxY(), 568 - 21);
    EXPECT_EQ(screen->chooseButton()->frame().maxY(), 568 - 21);
    EXPECT_TRUE(screen->didSetupConstraints);
    EXPECT_EQ(screen->moveAndScaleLabelTopConstraint->constant, 64);
    EXPECT_EQ(screen->cancelButtonBottomConstraint->constant, 21);
    const auto& subviews = screen->view()->subviews();
    ASSERT_EQ(subviews.size(), 5u);
    EXPECT_EQ(subviews[0], scroll);
    EXPECT_EQ(subviews[1], screen->overlayView());
    EXPECT_EQ(screen->doubleTapGestureRecognizer()->numberOfTapsRequired, 2);
    EXPECT_FALSE(screen->doubleTapGestureRecognizer()->delaysTouchesEnded);

    // Bars hidden and the navigation view black while shown; restored after.
    EXPECT_TRUE(app->statusBarHidden);
    EXPECT_TRUE(navigation->isNavigationBarHidden());
    EXPECT_EQ(navigation->view()->backgroundColor(), Color::blackColor());
    navigation->popViewControllerAnimated(false);
    runUntil([&] { return !navigation->isTransitioning(); });
    EXPECT_FALSE(app->statusBarHidden);
    EXPECT_FALSE(navigation->isNavigationBarHidden());
    EXPECT_EQ(navigation->view()->backgroundColor(), navigationColour);
}

TEST_F(CropTest, ScrollViewStartsWithThePictureFillingTheSquare) {
    struct Case {
        int32_t w, h;
        double minimum, maximum, initial;
        Point offset;
    };
    // B = 290: xs = 290 / w, ys = 290 / h.
    const Case cases[] = {
        {1000, 500, 0.29, 2, 0.58, {145, 0}},
        {500, 1000, 0.29, 2, 0.58, {0, 145}},
        {290, 290, 1, 1, 1, {0, 0}},
        {100, 50, 2.9, 5.8, 5.8, {145, 0}},  // a small picture is enlarged to fill
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto scroll = ICKImageScrollView::create({0, 0, 290, 290});
        scroll->displayImage(cropNoise(c.w, c.h));
        EXPECT_NEAR(scroll->minimumZoomScale, c.minimum, 1e-12);
        EXPECT_NEAR(scroll->maximumZoomScale, c.maximum, 1e-12);
        EXPECT_NEAR(scroll->zoomScale(), c.initial, 1e-12);
        EXPECT_NEAR(scroll->contentOffset().x, c.offset.x, 1e-9);
        EXPECT_NEAR(scroll->contentOffset().y, c.offset.y, 1e-9);
        EXPECT_EQ(scroll->imageSize, (Size{double(c.w), double(c.h)}));
    }
    // A second picture replaces the first view.
    auto scroll = ICKImageScrollView::create({0, 0, 290, 290});
    scroll->displayImage(cropNoise(10, 10));
    auto first = scroll->zoomView;
    scroll->displayImage(cropNoise(1000, 500));
    EXPECT_NE(scroll->zoomView, first);
    EXPECT_EQ(first->superview(), nullptr);
    EXPECT_EQ(scroll->subviews().size(), 1u);
    // Bounds without area leave the limits alone (nothing divides by zero).
    auto empty = ICKImageScrollView::create({0, 0, 0, 0});
    empty->displayImage(cropNoise(1000, 500));
    EXPECT_EQ(empty->zoomScale(), 1);
    EXPECT_TRUE(std::isfinite(empty->minimumZoomScale) && std::isfinite(empty->maximumZoomScale));
}

TEST_F(CropTest, LandscapeMovesTheControlsAndShrinksTheHole) {
    auto screen = show(cropNoise(1000, 500));
    device->updateFacts([](DeviceFacts& f) { f.orientation = DeviceOrientation::LandscapeLeft; });
    window->setFrame({0, 0, 568, 320});
    ASSERT_TRUE(runUntil([&] { return screen->view()->bounds().size == (Size{568, 320}) && !screen->view()->needsLayout(); }));
    EXPECT_EQ(screen->maskRect(), Rect(169, 45, 230, 230));
    EXPECT_EQ(screen->imageScrollView()->frame(), Rect(169, 45, 230, 230));
    EXPECT_EQ(screen->moveAndScaleLabelTopConstraint->constant, 12);
    EXPECT_EQ(screen->cancelButtonBottomConstraint->constant, 12);
    EXPECT_EQ(screen->chooseButtonBottomConstraint->constant, 12);
    EXPECT_EQ(screen->moveAndScaleLabel()->frame().minY(), 12);
    EXPECT_EQ(screen->cancelButton()->frame().maxY(), 320 - 12);
    EXPECT_EQ(screen->chooseButton()->frame().maxX(), 568 - 13);
    // The constraints were made once and only their constants change.
    const size_t constraints = screen->view()->constraints().size();
    // Back to portrait: 64 and 21 again.
    device->updateFacts([](DeviceFacts& f) { f.orientation = DeviceOrientation::Portrait; });
    window->setFrame({0, 0, 320, 568});
    ASSERT_TRUE(runUntil([&] { return screen->view()->bounds().size == (Size{320, 568}) && !screen->view()->needsLayout(); }));
    EXPECT_EQ(screen->moveAndScaleLabelTopConstraint->constant, 64);
    EXPECT_EQ(screen->cancelButtonBottomConstraint->constant, 21);
    EXPECT_EQ(screen->maskRect(), Rect(15, 139, 290, 290));
    EXPECT_EQ(screen->view()->constraints().size(), constraints);
    // A double tap on a wider-than-tall view zooms to its height.
    device->updateFacts([](DeviceFacts& f) { f.orientation = DeviceOrientation::LandscapeLeft; });
    window->setFrame({0, 0, 568, 320});
    ASSERT_TRUE(runUntil([&] { return screen->view()->bounds().size == (Size{568, 320}) && !screen->view()->needsLayout(); }));
    ASSERT_TRUE(screen->doubleTapGestureRecognizer()->fire());
    EXPECT_DOUBLE_EQ(screen->imageScrollView()->zoomScale(), 320.0 / 500);
}

TEST_F(CropTest, AResizeKeepsTheCentreAndTheZoom) {
    struct Case {
        const char* name;
        double zoom;         // before; 0: at the minimum
        Point offset;        // before
        double newSide;
        double zoomAfter;
        Point offsetAfter;
    };
    // A 1000 x 500 picture in a 290 square, resized to another square.
    const Case cases[] = {
        // Zoomed in: the centre (445, 245) of the picture stays at the centre.
        {"zoomed in, smaller", 1, {300, 100}, 230, 1, {330, 130}},
        // The new offset is held within the content: (655, 155) → (600, 100).
        {"zoomed in, larger, at the corner", 1, {710, 210}, 400, 1, {600, 100}},
        // Held at the minimum: the new minimum, offset kept within (0, 0)...
        {"at the minimum", 0, {0, 0}, 400, 0.4, {0, 0}},
        // At the maximum, into a much smaller square: (645, 345) stays centred.
        {"at the maximum, much smaller", 2, {500, 200}, 100, 2, {595, 295}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scroll = ICKImageScrollView::create({15, 139, 290, 290});
        scroll->displayImage(cropNoise(1000, 500));
        scroll->setZoomScale(c.zoom == 0 ? scroll->minimumZoomScale : c.zoom);
        scroll->setContentOffset(c.offset);
        scroll->setFrame({15, 139, c.newSide, c.newSide});
        EXPECT_NEAR(scroll->zoomScale(), c.zoomAfter, 1e-12);
        EXPECT_NEAR(scroll->contentOffset().x, c.offsetAfter.x, 1e-9);
        EXPECT_NEAR(scroll->contentOffset().y, c.offsetAfter.y, 1e-9);
    }
    // Moving without resizing changes neither zoom nor offset.
    auto scroll = ICKImageScrollView::create({15, 139, 290, 290});
    scroll->displayImage(cropNoise(1000, 500));
    scroll->setZoomScale(1.3);
    scroll->setContentOffset({40, 50});
    scroll->setFrame({0, 0, 290, 290});
    EXPECT_DOUBLE_EQ(scroll->zoomScale(), 1.3);
    EXPECT_EQ(scroll->contentOffset(), (Point{40, 50}));
    // A zoom view smaller than the bounds is centred by layout.
    scroll->setZoomScale(scroll->minimumZoomScale);
    scroll->layoutSubviews();
    EXPECT_EQ(scroll->zoomView->frame(), Rect(0, 72.5, 290, 145));
}

TEST_F(CropTest, DoubleTapResetsZoomAndCentreAnimated) {
    auto screen = show(cropNoise(1000, 500));
    auto scroll = screen->imageScrollView();
    auto recorder = std::make_shared<ScrollRecorder>(scroll);
    scroll->delegate = recorder;
    scroll->setZoomScale(1.5);
    scroll->setContentOffset({200, 120});
    ASSERT_TRUE(screen->doubleTapGestureRecognizer()->fire());
    EXPECT_DOUBLE_EQ(scroll->zoomScale(), 0.32);
    // The zoom view is 320 x 160 in the 290 square: centred.
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 15);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, -65);
    EXPECT_TRUE(runUntil([&] { return recorder->animatedScrolls == 1; }));
}

TEST_F(CropTest, CancelTellsOnlyADelegateThatAnswersIt) {
    auto delegate = std::make_shared<CropRecordingDelegate>(true);
    auto screen = show(cropNoise(40, 30), delegate);
    ASSERT_TRUE(screen->cancelButton()->tap());
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_EQ(delegate->crops, 0);

    auto silent = std::make_shared<CropRecordingDelegate>(false);
    screen->delegate = silent;
    ASSERT_TRUE(screen->cancelButton()->tap());
    EXPECT_EQ(silent->cancels, 0);
    EXPECT_EQ(silent->crops, 0);
    // Nothing is popped by the screen itself.
    EXPECT_EQ(navigation->topViewController(), screen);
}

TEST_F(CropTest, FixOrientationTurnsEveryFormUpright) {
    for (int o = 0; o < 8; ++o) {
        SCOPED_TRACE(o);
        auto image = cropNoise(13, 7, ImageOrientation(o), uint32_t(o + 1));
        auto upright = fixOrientation(image);
        ASSERT_TRUE(upright);
        EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
        EXPECT_EQ(upright->size(), image->size());
        EXPECT_FALSE(upright->hasAlpha());
        EXPECT_EQ(upright->rgba(), image->uprightImage()->rgba());
    }
    auto up = cropNoise(3, 3);
    EXPECT_EQ(fixOrientation(up), up);
    EXPECT_EQ(fixOrientation(nullptr), nullptr);
}

TEST_F(CropTest, AnUprightPartIsTheUprightCutOfThatPart) {
    // The crop turns a part of the bitmap upright without cutting it out
    // first (and, when the part is opaque, without a context); it must give
    // what turning the cut-out upright gives, translucent pixels and parts on
    // every edge among them.
    struct Part {
        const char* name;
        Rect rect;  // stored pixels
    };
    const Part parts[] = {{"whole", {0, 0, 13, 7}},       {"top left", {0, 0, 5, 4}},   {"bottom right", {9, 3, 4, 4}},
                          {"inside", {2, 1, 8, 5}},       {"one column", {12, 0, 1, 7}}, {"one row", {0, 6, 13, 1}}};
    // Clear pixels keep their colour bytes; "no alpha" pictures are drawn
    // into an opaque context, where a clear pixel shows black.
    enum class Alpha { None, OpaqueWithAlpha, Translucent, LastPixelTranslucent, ClearPixels, ClearPixelsNoAlpha };
    for (int o = 0; o < 8; ++o)
        for (Alpha alpha : {Alpha::None, Alpha::OpaqueWithAlpha, Alpha::Translucent, Alpha::LastPixelTranslucent,
                            Alpha::ClearPixels, Alpha::ClearPixelsNoAlpha}) {
            auto opaque = cropNoise(13, 7, ImageOrientation(o), uint32_t(40 + o));
            std::vector<uint8_t> rgba = opaque->rgba();
            if (alpha == Alpha::Translucent)
                for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = uint8_t(i * 37 % 256);
            if (alpha == Alpha::LastPixelTranslucent) rgba.back() = 90;
            if (alpha == Alpha::ClearPixels || alpha == Alpha::ClearPixelsNoAlpha)
                for (size_t i = 3; i < rgba.size(); i += 4 * 5) rgba[i] = 0;
            const bool hasAlpha = alpha != Alpha::None && alpha != Alpha::ClearPixelsNoAlpha;
            auto image = Image::create(13, 7, std::move(rgba), 2, ImageOrientation(o), hasAlpha);
            for (const Part& part : parts) {
                SCOPED_TRACE(testing::Message() << "orientation " << o << " alpha " << int(alpha) << " " << part.name);
                auto cut = image->imageByCroppingToRect(part.rect);
                ASSERT_TRUE(cut);
                auto expected = fixOrientation(Image::imageWithImage(cut, 1, image->orientation()));
                auto upright = fixOrientationOfPart(image, part.rect);
                ASSERT_TRUE(expected && upright);
                EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
                EXPECT_EQ(upright->scale(), expected->scale());
                EXPECT_EQ(upright->hasAlpha(), expected->hasAlpha());
                EXPECT_EQ(upright->pixelWidth(), expected->pixelWidth());
                EXPECT_EQ(upright->pixelHeight(), expected->pixelHeight());
                EXPECT_TRUE(upright->rgba() == expected->rgba()) << "pixels differ";
                // Both are the cut-out's pixels turned; a turn draws a clear
                // pixel as transparent black (opaque black without alpha).
                std::vector<uint8_t> turned = Image::imageWithImage(cut, 1, image->orientation())->uprightImage()->rgba();
                for (size_t i = 0; o != 0 && i < turned.size(); i += 4)
                    if (turned[i + 3] == 0) turned[i] = turned[i + 1] = turned[i + 2] = 0, turned[i + 3] = hasAlpha ? 0 : 255;
                EXPECT_TRUE(upright->rgba() == turned) << "pixels differ from the turned cut-out";
            }
        }
}

// --- Crops against PIL ----------------------------------------------------------------------

// Reads lines "png orientation zoom offsetX offsetY side", computes the crop
// rectangle from the scroll view's state on its own (scale in single
// precision; rectangle in the stored bitmap by the orientation; rounded out
// and cut to the bitmap), cuts the stored PNG and turns it upright with PIL;
// checks that it equals the same square cut from the upright picture; prints
// "w h hex" per line, or "none".
constexpr const char* kCropScript = R"PY(
import math, struct, sys
from PIL import Image

TRANSPOSE = {0: None, 1: Image.Transpose.ROTATE_180, 2: Image.Transpose.ROTATE_90,
             3: Image.Transpose.ROTATE_270, 4: Image.Transpose.FLIP_LEFT_RIGHT,
             5: Image.Transpose.FLIP_TOP_BOTTOM, 6: Image.Transpose.TRANSPOSE,
             7: Image.Transpose.TRANSVERSE}

def cut(image, x, y, w, h):
    x0, y0 = max(math.floor(x), 0), max(math.floor(y), 0)
    x1, y1 = min(math.ceil(x + w), image.width), min(math.ceil(y + h), image.height)
    if x1 <= x0 or y1 <= y0:
        return None
    return image.crop((x0, y0, x1, y1))

for line in sys.stdin:
    path, o, zoom, ox, oy, side = line.split()
    o = int(o)
    stored = Image.open(path).convert('RGBA')
    s = struct.unpack('f', struct.pack('f', 1.0 / float(zoom)))[0]
    x, y, w, h = s * float(ox), s * float(oy), s * float(side), s * float(side)
    swap = o in (2, 3, 6, 7)
    W, H = (stored.height, stored.width) if swap else (stored.width, stored.height)
    rect = {0: (x, y, w, h), 4: (W - w - x, y, w, h),
            1: (W - w - x, H - h - y, w, h), 5: (x, H - h - y, w, h),
            2: (H - h - y, x, h, w), 6: (y, x, h, w),
            3: (y, W - w - x, h, w), 7: (H - h - y, W - w - x, h, w)}[o]
    piece = cut(stored, *rect)
    if TRANSPOSE[o] is not None:
        upright = stored.transpose(TRANSPOSE[o])
        if piece is not None:
            piece = piece.transpose(TRANSPOSE[o])
    else:
        upright = stored
    # What the user saw: the same square of the upright picture.
    seen = cut(upright, x, y, w, h)
    if (piece is None) != (seen is None) or (piece is not None and piece.tobytes() != seen.tobytes()):
        print('mismatch with the upright picture:', line.strip(), file=sys.stderr)
        sys.exit(2)
    if piece is None:
        print('none')
    else:
        print(piece.width, piece.height, piece.tobytes().hex())
)PY";

std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

TEST_F(CropTest, CropsMatchPILForAllOrientationsAndPositions) {
    struct Position {
        const char* name;
        double zoom;    // 0: as the screen starts
        Point offset;   // used when zoom is set
    };
    const Position positions[] = {
        {"as shown", 0, {}},
        {"zoomed in and moved", 1.7, {40.3, 25.7}},
        {"zoomed in at the far corner", 2, {1000, 1000}},
        {"zoomed out", -1, {3.25, 0}},
        {"moved partly off the picture", 0.9, {-37.6, 81.2}},
        {"moved off the picture", 1, {2000, 2000}},
    };
    std::string input;
    std::vector<std::shared_ptr<const Image>> ours;
    std::vector<std::string> names;
    for (int o = 0; o < 8; ++o) {
        // 220 x 150 stored; the swapped forms show 150 x 220.
        auto image = cropNoise(220, 150, ImageOrientation(o), uint32_t(100 + o));
        const std::string png = sandbox->temporaryDirectory() + "stored" + std::to_string(o) + ".png";
        ASSERT_TRUE(writeFileAtomically(png, *PNGRepresentation(image)));
        auto delegate = std::make_shared<CropRecordingDelegate>();
        auto screen = show(image, delegate);
        auto scroll = screen->imageScrollView();
        for (const Position& p : positions) {
            if (p.zoom > 0) scroll->setZoomScale(p.zoom);
            if (p.zoom < 0) scroll->setZoomScale(scroll->minimumZoomScale);
            if (p.zoom != 0) scroll->setContentOffset(p.offset);
            std::ostringstream line;
            line << std::setprecision(17) << png << ' ' << o << ' ' << scroll->zoomScale() << ' '
                 << scroll->contentOffset().x << ' ' << scroll->contentOffset().y << ' ' << scroll->bounds().width()
                 << '\n';
            input += line.str();
            names.push_back(std::to_string(o) + " " + p.name);
            ours.push_back(choose(screen, delegate));
        }
        navigation->popViewControllerAnimated(false);
    }
    auto result = testsupport::runProcess({"/usr/bin/python3", "-c", kCropScript}, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream out(result.out);
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string first;
        ASSERT_TRUE(out >> first);
        if (first == "none") {
            EXPECT_EQ(ours[i], nullptr);
            continue;
        }
        int32_t w = std::stoi(first), h = 0;
        std::string hex;
        out >> h >> hex;
        ASSERT_TRUE(ours[i]);
        EXPECT_EQ(ours[i]->orientation(), ImageOrientation::Up);
        ASSERT_EQ(ours[i]->pixelWidth(), w);
        ASSERT_EQ(ours[i]->pixelHeight(), h);
        EXPECT_TRUE(hexOf(ours[i]->rgba()) == hex) << "pixels differ";
    }
}

TEST_F(CropTest, ACameraPortraitComesBackUprightWithItsSidesSwapped) {
    // Stored 400 x 300, shown 300 x 400: the square of the 290 hole at the
    // start covers the full upright width.
    auto delegate = std::make_shared<CropRecordingDelegate>();
    auto screen = show(cropNoise(400, 300, ImageOrientation::Right), delegate);
    auto scroll = screen->imageScrollView();
    scroll->setZoomScale(1);
    scroll->setContentOffset({5, 60});
    auto cropped = choose(screen, delegate);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->pixelWidth(), 290);
    EXPECT_EQ(cropped->pixelHeight(), 290);
    // Its top-left pixel is the upright picture's (5, 60).
    auto upright = cropNoise(400, 300, ImageOrientation::Right)->uprightImage();
    EXPECT_EQ(upright->pixelWidth(), 300);
    EXPECT_EQ(cropped->pixel(0, 0), upright->pixel(5, 60));
    EXPECT_EQ(cropped->pixel(289, 289), upright->pixel(294, 349));
}

}  // namespace

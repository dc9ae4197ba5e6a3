/*
 * Checks a software drawing context pixel by pixel: coordinate systems, transforms, clipping,
 * blending, paths, images and the stack of image contexts. A typical test creates a small context,
 * sets its state, draws, and compares the resulting bytes with values worked out by hand. Pixel
 * reads count rows from the top, whichever way the context's own y axis runs, and this is where
 * many expected values come from. Most tests own their contexts, while the image context stack is
 * shared by the free drawing functions, so each begin there needs its matching end.
 */
#include "platform/graphics/BitmapContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "platform/device/Device.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;

namespace {

using graphicstest::kClear;
using graphicstest::kPi;
constexpr PixelRGBA8 kRed{255, 0, 0, 255};
constexpr PixelRGBA8 kBlue{0, 0, 255, 255};

// Colours encode positions: pixel (x, y) holds red x * 50 + 5 and green y * 50 + 5, so (1, 0) is
// {55, 5, 77, 255}. A misplaced, flipped or turned pixel is thus recognisable. All pixels are
// opaque, so drawing one replaces what lies below. Larger sizes wrap past 255, which does no harm
// where only the dimensions are used.
std::shared_ptr<Image> rampImage(int32_t w, int32_t h, ImageOrientation o = ImageOrientation::Up) {
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) rgba.insert(rgba.end(), {uint8_t(x * 50 + 5), uint8_t(y * 50 + 5), 77, 255});
    return Image::create(w, h, std::move(rgba), 1, o);
}

// The device pixels of the context equal to `color`, as "x,y" texts.
std::vector<std::string> pixelsOf(const BitmapContext& ctx, PixelRGBA8 color) {
    std::vector<std::string> out;
    for (int32_t y = 0; y < ctx.height(); ++y)
        for (int32_t x = 0; x < ctx.width(); ++x)
            if (ctx.pixel(x, y) == color) out.push_back(std::to_string(x) + "," + std::to_string(y));
    return out;
}

TEST(BitmapContextTest, OriginsOfBitmapAndImageContexts) {
    // The platform's bitmap context is y-up: a rect at y 0 is the bottom row.
    auto bitmap = BitmapContext::create(4, 3);
    bitmap->setFillColor(Color::redColor());
    bitmap->fillRect({0, 0, 4, 1});
    EXPECT_EQ(bitmap->pixel(0, 2), kRed);
    EXPECT_EQ(bitmap->pixel(0, 0), kClear);

    // Image contexts are y-down and scaled.
    auto image = BitmapContext::createForImage({2, 1.5}, false, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 4);
    EXPECT_EQ(image->height(), 3);
    image->setFillColor(Color::redColor());
    image->fillRect({0, 0, 1, 1});
    EXPECT_EQ(pixelsOf(*image, kRed), (std::vector<std::string>{"0,0", "1,0", "0,1", "1,1"}));
    auto snapshot = image->makeImage();
    EXPECT_EQ(snapshot->scale(), 2);
    // The image keeps the context's scale and so reports its size in points again: 4 / 2 by 3 / 2.
    EXPECT_EQ(snapshot->size(), (Size{2, 1.5}));
    EXPECT_TRUE(snapshot->hasAlpha());

    // Sizes that can't be made give no context at all. The 20000 × 20000 one would need 400
    // million pixels and is refused with an error code; zero and NaN are refused too.
    EXPECT_FALSE(BitmapContext::create(0, 5));
    Error error;
    EXPECT_FALSE(BitmapContext::create(20000, 20000, false, &error));
    EXPECT_EQ(error.code, ImageError::TooLarge);
    EXPECT_FALSE(BitmapContext::createForImage({std::numeric_limits<double>::quiet_NaN(), 4}, false, 1));
}

TEST(BitmapContextTest, TransformsAndGraphicsStates) {
    auto ctx = BitmapContext::createForImage({10, 10}, false, 1);
    ctx->setFillColor(Color::redColor());
    ctx->saveGState();
    ctx->translateCTM(10, 0);
    ctx->rotateCTM(kPi / 2);  // user (x, y) → device (10 − y, x)
    ctx->fillRect({0, 0, 2, 3});
    ctx->restoreGState();
    // Traced through that mapping: x 0...2 becomes device rows 0 and 1, and y 0...3 becomes device
    // x 10 − 3 = 7 up to 10. The order of the calls matters: the rotation acts on the points first
    // and the translation then brings them back into view.
    std::vector<std::string> expected;
    for (int y = 0; y < 2; ++y)
        for (int x = 7; x < 10; ++x) expected.push_back(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(pixelsOf(*ctx, kRed), expected);
    EXPECT_EQ(ctx->pixel(6, 0), kClear);

    // The state came back: the CTM is the base one again.
    EXPECT_EQ(ctx->ctm(), ctx->baseCTM());
    ctx->saveGState();
    ctx->scaleCTM(2, 2);
    ctx->setFillColor(Color::blueColor());
    // Doubled, the unit rect at (1, 4) covers device x 2...4 and y 8...10, hence the four pixels
    // expected below.
    ctx->fillRect({1, 4, 1, 1});
    ctx->restoreGState();
    EXPECT_EQ(pixelsOf(*ctx, kBlue), (std::vector<std::string>{"2,8", "3,8", "2,9", "3,9"}));
    // Colours belong to the saved state as much as the transform does, so blue is gone again.
    EXPECT_EQ(ctx->state().fillColor, Color::redColor());
    ctx->restoreGState();  // nothing saved: no change
    EXPECT_EQ(ctx->savedStateCount(), 0u);
}

TEST(BitmapContextTest, ClipsIntersectInUserSpace) {
    auto ctx = BitmapContext::createForImage({8, 8}, false, 1);
    ctx->setFillColor(Color::redColor());
    ctx->saveGState();
    ctx->translateCTM(1, 1);
    ctx->clipToRect({1, 1, 4, 4});  // device 2...6
    ctx->clipToRect({3, 0, 10, 3});  // device x 4...6, y 2...4
    // The intersection is device x 4...6, y 2...4. The box is answered in current user space, so
    // the translation by 1 is taken off again: origin (3, 1), size 2 × 2.
    EXPECT_EQ(ctx->clipBoundingBox(), Rect(3, 1, 2, 2));
    // Far larger than the context, so whatever shape appears is the clip's alone.
    ctx->fillRect({-100, -100, 200, 200});
    ctx->restoreGState();
    EXPECT_EQ(pixelsOf(*ctx, kRed), (std::vector<std::string>{"4,2", "5,2", "4,3", "5,3"}));

    // The clip went with the state.
    ctx->fillRect({0, 7, 1, 1});
    EXPECT_EQ(ctx->pixel(0, 7), kRed);

    // Under rotation the clip is the rotated rect itself (a coverage mask).
    auto rotated = BitmapContext::createForImage({20, 20}, false, 1);
    rotated->setFillColor(Color::blueColor());
    rotated->translateCTM(10, 10);
    rotated->rotateCTM(kPi / 4);
    rotated->clipToRect({-5, -5, 10, 10});
    // Turns the axes back after clipping. The clip stays as it was set, in device space, while the
    // fill below is an upright rect covering the whole context.
    rotated->rotateCTM(-kPi / 4);
    rotated->fillRect({-10, -10, 20, 20});
    EXPECT_EQ(rotated->pixel(10, 10), kBlue);
    EXPECT_EQ(rotated->pixel(10, 5), kBlue);  // a diamond: the top tip is at y ≈ 2.93
    EXPECT_GT(rotated->pixel(10, 3).a, 0);
    EXPECT_LT(rotated->pixel(10, 3).a, 255);
    // A square of side 10 turned by 45 degrees reaches 5√2 ≈ 7.07 from the centre, measured as
    // |dx| + |dy|. Even the nearest corner of this pixel, (6, 6), is 4 + 4 = 8 away.
    EXPECT_EQ(rotated->pixel(5, 5), kClear);  // the rect's bounding box corner is outside
    EXPECT_EQ(rotated->pixel(10, 1), kClear);

    // Clipping to nothing draws nothing.
    auto none = BitmapContext::create(4, 4);
    // The null rect makes an empty clip; it does not count as having no clip, which would let the
    // fill through.
    none->clipToRect(Rect::null());
    none->fillRect({0, 0, 4, 4});
    EXPECT_TRUE(pixelsOf(*none, kClear).size() == 16);
}

TEST(BitmapContextTest, BlendingClearingAndCoverage) {
    struct Case {
        const char* what;
        bool opaque;
        Color background;
        BlendMode mode;
        Color fill;
        double alpha;
        PixelRGBA8 expected;
    } cases[] = {
        {"half red over white", false, Color::whiteColor(), BlendMode::Normal, Color(1, 0, 0, 0.5), 1,
         {255, 128, 128, 255}},
        {"half red over nothing", false, Color::clearColor(), BlendMode::Normal, Color(1, 0, 0, 0.5), 1,
         {255, 0, 0, 128}},
        {"context alpha multiplies", false, Color::whiteColor(), BlendMode::Normal, Color::redColor(), 0.5,
         {255, 128, 128, 255}},
        {"copy replaces", false, Color::whiteColor(), BlendMode::Copy, Color(0, 0, 1, 0.5), 1, {0, 0, 255, 128}},
        {"clear mode", false, Color::whiteColor(), BlendMode::Clear, Color::redColor(), 1, kClear},
        {"opaque: seen over black", true, Color::blackColor(), BlendMode::Copy, Color(1, 1, 1, 0.5), 1,
         {128, 128, 128, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = BitmapContext::create(2, 2, c.opaque);
        // The background is painted while mode and alpha still have their initial values; setting
        // those earlier would blend the background as well.
        ctx->setFillColor(c.background);
        ctx->fillRect({0, 0, 2, 2});
        ctx->setBlendMode(c.mode);
        ctx->setAlpha(c.alpha);
        ctx->setFillColor(c.fill);
        ctx->fillRect({0, 0, 2, 2});
        EXPECT_EQ(ctx->pixel(1, 1), c.expected);
    }

    // clearRect ignores blend mode and alpha; opaque contexts clear to black.
    for (bool opaque : {false, true}) {
        auto ctx = BitmapContext::create(2, 1, opaque);
        ctx->setFillColor(Color::whiteColor());
        ctx->fillRect({0, 0, 2, 1});
        // Would leave a trace of white in the cleared pixel if clearing were drawn like a fill at
        // this alpha.
        ctx->setAlpha(0.1);
        ctx->clearRect({0, 0, 1, 1});
        EXPECT_EQ(ctx->pixel(0, 0), opaque ? (PixelRGBA8{0, 0, 0, 255}) : kClear);
        EXPECT_EQ(ctx->pixel(1, 0), (PixelRGBA8{255, 255, 255, 255}));
        EXPECT_EQ(ctx->makeImage()->hasAlpha(), !opaque);
    }

    // A half-pixel edge is half covered; without anti-aliasing a pixel is
    // in when its centre is.
    auto aa = BitmapContext::create(3, 1);
    aa->setFillColor(Color::redColor());
    // Spans x 0.5 to 1.5: half of pixel 0 and half of pixel 1, each with alpha 128.
    aa->fillRect({0.5, 0, 1, 1});
    EXPECT_EQ(aa->pixel(0, 0), (PixelRGBA8{255, 0, 0, 128}));
    EXPECT_EQ(aa->pixel(1, 0), (PixelRGBA8{255, 0, 0, 128}));
    auto sharp = BitmapContext::create(3, 1);
    sharp->setShouldAntialias(false);
    sharp->setFillColor(Color::redColor());
    // The centres are at 0.5 and 1.5, right on the two edges. The left edge counts as inside and
    // the right one as outside, so one pixel is painted and neighbouring rects would not both
    // claim it.
    sharp->fillRect({0.5, 0, 1, 1});
    EXPECT_EQ(pixelsOf(*sharp, kRed), (std::vector<std::string>{"0,0"}));
}

TEST(BitmapContextTest, PathsFillByRuleAndStroke) {
    // A rect with an ellipse inside it in one path: even-odd counts two crossings at the centre
    // and leaves a hole, while non-zero fills it, as the two outlines wind the same way.
    Path mask = Path::withRect({0, 0, 20, 20});
    mask.addEllipseInRect({5, 5, 10, 10});
    for (FillRule rule : {FillRule::EvenOdd, FillRule::NonZero}) {
        auto ctx = BitmapContext::createForImage({20, 20}, false, 1);
        ctx->setFillColor(Color::fromWhite(0, 0.7));
        ctx->fillPath(mask, rule);
        EXPECT_EQ(ctx->pixel(1, 1), (PixelRGBA8{0, 0, 0, 179}));
        // Under the non-zero rule the doubly enclosed centre has the same alpha as the rest, 0.7 ×
        // 255 = 178.5 read as 179: a path is painted once as a whole, not once per outline.
        EXPECT_EQ(ctx->pixel(10, 10), rule == FillRule::EvenOdd ? kClear : (PixelRGBA8{0, 0, 0, 179}));
    }

    struct Case {
        LineCap cap;
        double from, to;  // covered x range on the line's rows
    } cases[] = {{LineCap::Butt, 2, 8}, {LineCap::Square, 1, 9}, {LineCap::Round, 1, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cap));
        auto ctx = BitmapContext::createForImage({10, 10}, false, 1);
        ctx->setStrokeColor(Color::redColor());
        ctx->setLineWidth(2);
        ctx->setLineCap(c.cap);
        Path line;
        line.moveTo({2, 5});
        line.lineTo({8, 5});
        ctx->strokePath(line);
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 10; ++x) {
                // Three zones are told apart: the body between the end points, full for every cap;
                // the cap pixels, full for square and only partly covered for round; and all the
                // rest, which must stay untouched.
                const bool inside = (y == 4 || y == 5) && x >= c.from && x < c.to;
                const bool core = (y == 4 || y == 5) && x >= 2 && x < 8;
                if (core || (inside && c.cap == LineCap::Square)) EXPECT_EQ(ctx->pixel(x, y), kRed) << x << "," << y;
                else if (!inside) EXPECT_EQ(ctx->pixel(x, y).a, 0) << x << "," << y;
                else EXPECT_GT(ctx->pixel(x, y).a, 0) << x << "," << y;  // round caps cover part
            }
    }
}

TEST(BitmapContextTest, ImagesDrawInEitherConvention) {
    auto image = rampImage(2, 2);
    // In a y-up bitmap context the stored bitmap lands upright...
    auto bitmap = BitmapContext::create(2, 2);
    bitmap->drawImage({0, 0, 2, 2}, image);
    // The whole buffers are compared: at one image pixel per device pixel, drawing must not
    // resample or shift anything.
    EXPECT_EQ(bitmap->rgba(), image->rgba());
    // ...in a y-down image context it lands upside down, unless drawn upright.
    auto flipped = BitmapContext::createForImage({2, 2}, false, 1);
    flipped->drawImage({0, 0, 2, 2}, image);
    EXPECT_EQ(flipped->pixel(0, 0), image->pixel(0, 1));
    auto upright = BitmapContext::createForImage({2, 2}, false, 1);
    upright->drawImageUpright({0, 0, 2, 2}, image);
    EXPECT_EQ(upright->rgba(), image->rgba());

    // Upright drawing applies the orientation; at scale 2 one point holds
    // 2 × 2 pixels of a 2× bitmap.
    auto oriented = Image::imageWithImage(rampImage(4, 2), 2, ImageOrientation::Right);
    // The stored 4 × 2 pixels turn into 2 × 4 upright, which at scale 2 is 1 × 2 points. The
    // context therefore has exactly the image's pixels, and the bytes can be compared without
    // interpolation in between.
    auto ctx = BitmapContext::createForImage(oriented->size(), false, 2);
    ctx->drawImageUpright({{0, 0}, oriented->size()}, oriented);
    EXPECT_EQ(ctx->makeImage()->rgba(), oriented->uprightImage()->rgba());

    // Interpolation None picks pixels; enlarging by 3 makes 3 × 3 blocks.
    auto big = BitmapContext::create(6, 6);
    big->setInterpolationQuality(InterpolationQuality::None);
    big->drawImage({0, 0, 6, 6}, image);
    // Device pixels 0 to 2 come from image pixel 0 and 3 to 5 from image pixel 1. (2, 2) sits at
    // the very edge of its block, where smoothing would mix in a neighbour.
    EXPECT_EQ(big->pixel(2, 2), image->pixel(0, 0));
    EXPECT_EQ(big->pixel(3, 5), image->pixel(1, 1));
}

// The crop screen's upright copy, as the client builds it: a bitmap context of
// the upright size receives a transform per orientation and draws the stored
// bitmap (h × w for the left and right forms).
std::shared_ptr<Image> fixOrientation(const std::shared_ptr<Image>& image) {
    if (image->orientation() == ImageOrientation::Up) return image;
    // The size is that of the upright image, so for the left and right forms w is the stored
    // height and h the stored width.
    const double w = image->size().width, h = image->size().height;
    AffineTransform t = AffineTransform::identity();
    // Every turn about the origin throws the bitmap outside the context, and the translation
    // brings it back. For Left, (x, y) turns to (−y, x) and moves to (w − y, x), which lies in
    // 0...w by 0...h. Mirrored forms share the turn of their plain partner.
    switch (image->orientation()) {
        case ImageOrientation::Down:
        case ImageOrientation::DownMirrored: t = t.translatedBy(w, h).rotatedBy(kPi); break;
        case ImageOrientation::Left:
        case ImageOrientation::LeftMirrored: t = t.translatedBy(w, 0).rotatedBy(kPi / 2); break;
        case ImageOrientation::Right:
        case ImageOrientation::RightMirrored: t = t.translatedBy(0, h).rotatedBy(-kPi / 2); break;
        default: break;
    }
    // Mirrors across the stored bitmap's own width, since this acts before the turn: x becomes w −
    // x, or h − x where the sides are swapped.
    switch (image->orientation()) {
        case ImageOrientation::UpMirrored:
        case ImageOrientation::DownMirrored: t = t.translatedBy(w, 0).scaledBy(-1, 1); break;
        case ImageOrientation::LeftMirrored:
        case ImageOrientation::RightMirrored: t = t.translatedBy(h, 0).scaledBy(-1, 1); break;
        default: break;
    }
    auto ctx = BitmapContext::create(int32_t(w), int32_t(h));
    ctx->concatCTM(t);
    // The rect is given in the stored bitmap's proportions; the transform swaps the sides. Using
    // the upright ones for a turned image would stretch it.
    ctx->drawImage(orientationSwapsSides(image->orientation()) ? Rect(0, 0, h, w) : Rect(0, 0, w, h), image);
    return ctx->makeImage();
}

TEST(BitmapContextTest, TheClientsUprightCopyMatchesTheOrientation) {
    // Unequal sides make a wrongly swapped width and height visible, and 5 columns keep the
    // colours below the wrap.
    auto stored = rampImage(5, 3);
    for (int value = 0; value < 8; ++value) {
        SCOPED_TRACE(value);
        auto oriented = stored->imageWithOrientation(ImageOrientation(value));
        auto drawn = fixOrientation(oriented);
        auto turned = oriented->uprightImage();
        // Compared before the bytes because 5 × 3 and 3 × 5 images have equally many bytes.
        ASSERT_EQ(drawn->pixelWidth(), turned->pixelWidth());
        EXPECT_EQ(drawn->rgba(), turned->rgba());
    }
}

TEST(BitmapContextTest, ImageContextStackAndImageDrawing) {
    EXPECT_FALSE(currentContext());
    EXPECT_FALSE(imageFromCurrentImageContext());
    // A begin that fails pushes nothing, so it must not be paired with an end.
    EXPECT_FALSE(beginImageContext({0, 10}));
    EXPECT_FALSE(currentContext());

    ASSERT_TRUE(beginImageContext({4, 4}));
    auto outer = currentContext();
    // Contexts nest: the inner one hides the outer until it is ended, and its 2 points at scale 2
    // make the 4 pixels checked below.
    ASSERT_TRUE(beginImageContextWithOptions({2, 2}, true, 2));
    EXPECT_NE(currentContext(), outer);
    auto innerImage = imageFromCurrentImageContext();
    ASSERT_TRUE(innerImage);
    EXPECT_EQ(innerImage->pixelWidth(), 4);
    EXPECT_FALSE(innerImage->hasAlpha());
    endImageContext();
    EXPECT_EQ(currentContext(), outer);

    // Drawing helpers draw into the current context.
    currentContext()->setFillColor(Color::blueColor());
    rectFill({0, 0, 4, 4});
    // Covers pixels 1 and 2 both ways, so device (2, 2) shows the image's (1, 1). Being upright,
    // it is not flipped as a plain drawImage would be here.
    rampImage(2, 2)->drawAtPoint({1, 1});
    // Alpha 0 must leave the blue at (0, 0) alone.
    rampImage(1, 1)->drawInRect({0, 0, 1, 1}, BlendMode::Normal, 0.0);
    auto drawn = imageFromCurrentImageContext();
    EXPECT_EQ(drawn->pixel(0, 0), kBlue);
    EXPECT_EQ(drawn->pixel(2, 2), rampImage(2, 2)->pixel(1, 1));

    // A context pushed by hand is no image context.
    pushContext(BitmapContext::create(1, 1));
    EXPECT_FALSE(imageFromCurrentImageContext());
    // Ending an image context does nothing while a context pushed by hand is on top. That one has
    // to be popped first, and only then does the next end reach the outer image context.
    endImageContext();
    EXPECT_NE(currentContext(), outer);
    popContext();
    endImageContext();
    EXPECT_FALSE(currentContext());

    // Scale 0 is the main screen's.
    Device::current()->updateFacts([](DeviceFacts& f) { f.screenScale = 3; });
    ASSERT_TRUE(beginImageContextWithOptions({1, 2}, false, 0));
    // 2 points at the screen scale of 3 give 6 pixels.
    EXPECT_EQ(imageFromCurrentImageContext()->pixelHeight(), 6);
    endImageContext();
}

TEST(BitmapContextTest, ResizableImagesKeepTheirCaps) {
    // Red | green | blue columns, one point each at scale 1.
    std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255};
    auto strip = Image::create(3, 1, rgba);
    // Insets go top, left, bottom, right: one red column is kept on the left, one blue on the
    // right, and the green one between them stretches.
    auto resizable = strip->resizableImageWithCapInsets({0, 1, 0, 1});
    auto ctx = BitmapContext::createForImage({10, 1}, false, 1);
    ctx->drawImageUpright({0, 0, 10, 1}, resizable);
    EXPECT_EQ(ctx->pixel(0, 0), kRed);
    // Of the 10 columns the caps take one each and keep their width; the 8 between must be pure
    // green, with no red or blue bleeding in from the caps.
    for (int32_t x = 1; x < 9; ++x) EXPECT_EQ(ctx->pixel(x, 0), (PixelRGBA8{0, 255, 0, 255})) << x;
    EXPECT_EQ(ctx->pixel(9, 0), kBlue);

    auto stretchable = rampImage(10, 11)->stretchableImage(4, 5);
    // The stretching part is a single pixel, so the far caps are what remains: right 10 − 4 − 1 =
    // 5 and bottom 11 − 5 − 1 = 5.
    EXPECT_EQ(stretchable->capInsets(), (EdgeInsets{5, 4, 5, 5}));
    EXPECT_EQ(stretchable->leftCapWidth(), 4);
    // A cap of 0 means that direction has no caps at all, so the bottom is 0 and not 11 − 0 − 1 =
    // 10.
    EXPECT_EQ(rampImage(10, 11)->stretchableImage(4, 0)->capInsets(), (EdgeInsets{0, 4, 0, 5}));
}

TEST(BitmapContextTest, HostileGeometryDrawsNothingOrClipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    auto ctx = BitmapContext::create(8, 8);
    ctx->setFillColor(Color::redColor());
    ctx->fillRect({nan, 0, 4, 4});
    ctx->fillRect({0, 0, inf, 4});
    // These coordinates are finite, but their products are not: 1e300 squared overflows to
    // infinity, so lengths and intersections can turn infinite or NaN on the way.
    Path wild;
    wild.moveTo({-1e300, -1e300});
    wild.lineTo({1e300, 5});
    wild.lineTo({4, 1e300});
    ctx->fillPath(wild);
    ctx->strokePath(wild);
    ctx->setLineWidth(1e200);
    ctx->strokePath(Path::withRect({1, 1, 2, 2}));
    // A zero scale collapses everything to a point and has no inverse, which mapping device pixels
    // back to the image would need. It comes last because it stays in force for the rest of this
    // context's use.
    ctx->scaleCTM(0, 0);
    ctx->drawImage({0, 0, 8, 8}, rampImage(2, 2));
    ctx->fillRect({0, 0, 8, 8});
    SUCCEED();  // reaching here, sanitizers quiet, is the point
    // A huge but finite rect is cut to the device.
    auto plain = BitmapContext::create(4, 4);
    plain->setFillColor(Color::redColor());
    // Its edges, at ±1e12, are far beyond 32-bit integers, so it has to be cut to the 4 × 4 device
    // before they are turned into pixel indices.
    plain->fillRect({-1e12, -1e12, 2e12, 2e12});
    EXPECT_EQ(pixelsOf(*plain, kRed).size(), 16u);
}

}  // namespace

// The Finch SDK's image helpers, checked on pixels: pictures are four
// coloured quadrants, so that where each quadrant lands shows how an image
// was turned, flipped, scaled or cut. Files are written by the Python
// imaging library, an independent writer (with EXIF orientations).
#include "FinchSDK/FNSDKImageUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"

using namespace finch;
using namespace platform;

namespace {

// Each channel is 0 or 255, so two different colours differ by 255 in at least one channel. A
// quadrant that lands in the wrong place therefore can't be taken for the right one, even with the
// small tolerance the JPEG checks allow.
constexpr PixelRGBA8 kRed{255, 0, 0, 255};
constexpr PixelRGBA8 kGreen{0, 255, 0, 255};
constexpr PixelRGBA8 kBlue{0, 0, 255, 255};
constexpr PixelRGBA8 kYellow{255, 255, 0, 255};
constexpr PixelRGBA8 kWhite{255, 255, 255, 255};

// Stored quadrants: red top left, green top right, blue bottom left, yellow
// bottom right.
std::shared_ptr<Image> quadrants(int32_t width, int32_t height, ImageOrientation orientation = ImageOrientation::Up,
                                 double scale = 1) {
    // Four bytes a pixel, row after row. The sides are widened to size_t before they are
    // multiplied, so the byte count isn't worked out in 32 bits.
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    uint8_t* out = rgba.data();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x, out += 4) {
            // Integer halves give the extra column or row of an odd side to the right or bottom:
            // at width 11 columns 0 to 4 are left and 5 to 10 right. At width 1 the half is 0, so
            // the single column counts as right.
            const bool right = x >= width / 2, bottom = y >= height / 2;
            const PixelRGBA8 p = bottom ? (right ? kYellow : kBlue) : (right ? kGreen : kRed);
            out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
        }
    // The buffer is moved into the call, so neither rgba nor out may be used after this.
    return Image::create(width, height, std::move(rgba), scale, orientation, false);
}

// The pixel at the middle of each quadrant of an image: top left, top right,
// bottom left, bottom right.
struct Corners {
    PixelRGBA8 topLeft, topRight, bottomLeft, bottomRight;
    // Lets one EXPECT_EQ compare all four samples exactly; JPEG results need near() on each corner
    // instead.
    bool operator==(const Corners&) const = default;
};

// Samples a quarter of the way in from the edges, clear of the seams where scaling blends
// neighbouring colours: 20 × 20 is read at 5 and 15 on both axes. The coordinates are those of the
// stored bitmap, so for an image that isn't Up this is not what is seen on screen.
Corners corners(const Image& image) {
    const int32_t w = image.pixelWidth(), h = image.pixelHeight();
    return {image.pixel(w / 4, h / 4), image.pixel(w * 3 / 4, h / 4), image.pixel(w / 4, h * 3 / 4),
            image.pixel(w * 3 / 4, h * 3 / 4)};
}

std::ostream& operator<<(std::ostream& os, const PixelRGBA8& p) {
    // The channels are bytes, which a stream would write as characters; the casts make them
    // numbers.
    return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}
// Top row, slash, bottom row, in the order the expected Corners are written, so that a failed
// comparison can be read as a picture.
std::ostream& operator<<(std::ostream& os, const Corners& c) {
    return os << c.topLeft << " " << c.topRight << " / " << c.bottomLeft << " " << c.bottomRight;
}

// Every pixel of the two images within the tolerance (all four channels).
void expectSamePixels(const Image& actual, const Image& expected, int tolerance = 0) {
    // The loop below indexes both buffers by the length of the first, so the sizes must agree
    // before it runs. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(actual.pixelWidth(), expected.pixelWidth());
    ASSERT_EQ(actual.pixelHeight(), expected.pixelHeight());
    // Keeps the largest difference and checks it once, so that a wrong image gives one failure and
    // not one for each byte. With the default tolerance of 0 the bytes must be equal.
    int most = 0;
    for (size_t i = 0; i < actual.rgba().size(); ++i)
        most = std::max(most, std::abs(int(actual.rgba()[i]) - int(expected.rgba()[i])));
    EXPECT_LE(most, tolerance);
}

// --- The upload form and redrawing ----------------------------------------------------

TEST(FNSDKImageUtilsTest, TheUploadFormIsAtMost1600PointsOnASideAndAlwaysRedrawn) {
    // The longer side in points sets the factor, and both sides take it: 2000 × 1000 gets 1600 /
    // 2000 = 0.8 and becomes 1600 × 800. At scale 2, 3202 pixels are 1601 points, just over the
    // limit, while 40 × 30 pixels are 20 × 15 points and fit.
    const struct {
        int32_t width, height;
        double scale;
        int32_t resultWidth, resultHeight;
    } cases[] = {
        {2000, 1000, 1, 1600, 800},
        {800, 600, 1, 800, 600},
        // 1600 on a side is kept, 1601 is fitted.
        {1600, 20, 1, 1600, 20},
        {1601, 20, 1, 1600, 20},
        {20, 1600, 1, 20, 1600},
        {21, 1601, 1, 21, 1600},
        {3, 2000, 1, 2, 1600},  // 3 × 0.8 = 2.4 rounds to 2
        // Points decide, and the result has one pixel per point.
        {3202, 40, 2, 1600, 20},
        {40, 30, 2, 20, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.scale));
        auto photo = quadrants(c.width, c.height, ImageOrientation::Up, c.scale);
        auto upload = fnsdk_resizedImageWithCompressionLevelHighResolution(photo);
        ASSERT_TRUE(upload);
        // Even a photo within the limit must come back as a new object, not as the one passed in.
        EXPECT_NE(upload.get(), photo.get());
        EXPECT_EQ(upload->pixelWidth(), c.resultWidth);
        EXPECT_EQ(upload->pixelHeight(), c.resultHeight);
        EXPECT_EQ(upload->scale(), 1);
        EXPECT_EQ(upload->orientation(), ImageOrientation::Up);
        EXPECT_FALSE(upload->hasAlpha());
        // The result 2 pixels wide is left out: its first column covers one and a half of the
        // three source columns, so it may blend red with green and has no clean quadrant to
        // sample.
        if (c.resultWidth >= 4 && c.resultHeight >= 4)
            EXPECT_EQ(corners(*upload), (Corners{kRed, kGreen, kBlue, kYellow}));
    }
}

TEST(FNSDKImageUtilsTest, APhotoThatFitsKeepsItsSizeButIsRedrawnUprightOnWhite) {
    // 800 × 600 stored upside down: transparent on the stored left half,
    // opaque red on the right.
    std::vector<uint8_t> rgba(800 * 600 * 4);
    // i counts bytes, so i / 4 is the pixel and its remainder by 800 the column. Red is set in the
    // transparent pixels too: a redrawing that dropped alpha without blending would show red where
    // white is expected.
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 255;
        rgba[i + 3] = (i / 4) % 800 < 400 ? 0 : 255;
    }
    auto photo = Image::create(800, 600, std::move(rgba), 1, ImageOrientation::Down);
    auto upload = fnsdk_resizedImageWithCompressionLevelHighResolution(photo);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->pixelWidth(), 800);
    EXPECT_EQ(upload->pixelHeight(), 600);
    EXPECT_EQ(upload->orientation(), ImageOrientation::Up);
    EXPECT_FALSE(upload->hasAlpha());
    // Down is a half turn, so column x shows stored column 799 − x. Column 100 comes from 699,
    // which is opaque red; column 700 comes from 99, which is transparent and lets the white
    // through.
    EXPECT_EQ(upload->pixel(100, 300), kRed);
    EXPECT_EQ(upload->pixel(700, 300), kWhite);
}

TEST(FNSDKImageUtilsTest, APhotoStoredInLeftOrientationComesOutTransposedAndUpright) {
    // Stored 40 × 30; shown turned a quarter counterclockwise, 30 × 40.
    auto photo = quadrants(40, 30, ImageOrientation::Left);
    // size() already has the orientation applied, while the bitmap is still stored 40 wide. The
    // test rests on this difference, so it is checked first.
    ASSERT_EQ(photo->size(), (Size{30, 40}));
    auto upload = fnsdk_resizedImageWithCompressionLevelHighResolution(photo);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->pixelWidth(), 30);
    EXPECT_EQ(upload->pixelHeight(), 40);
    EXPECT_EQ(upload->orientation(), ImageOrientation::Up);
    // The stored top right corner is now the top left one.
    EXPECT_EQ(corners(*upload), (Corners{kGreen, kYellow, kRed, kBlue}));
    // Nothing is scaled here, so the redrawing has to match the upright bitmap byte for byte.
    expectSamePixels(*upload, *photo->uprightImage()->imageWithOrientation(ImageOrientation::Up));
}

TEST(FNSDKImageUtilsTest, RedrawingAppliesEveryOrientation) {
    const ImageOrientation orientations[] = {
        ImageOrientation::Up,         ImageOrientation::Down,         ImageOrientation::Left,
        ImageOrientation::Right,      ImageOrientation::UpMirrored,   ImageOrientation::DownMirrored,
        ImageOrientation::LeftMirrored, ImageOrientation::RightMirrored,
    };
    for (const ImageOrientation orientation : orientations) {
        SCOPED_TRACE(int(orientation));
        // The sides differ so that a quarter turn shows in the size as well as in the colours:
        // Left, Right and their mirrored forms come out 16 × 24.
        auto photo = quadrants(24, 16, orientation);
        auto upright = photo->uprightImage();
        // At its own size the redrawing is the upright bitmap itself.
        auto same = fnsdk_resizedImage(photo, photo->size(), InterpolationQuality::Default);
        ASSERT_TRUE(same);
        expectSamePixels(*same, *upright);
        // At twice the size each quadrant lands where the upright one is.
        const Size doubled{photo->size().width * 2, photo->size().height * 2};
        auto big = fnsdk_resizedImage(photo, doubled, InterpolationQuality::High);
        ASSERT_TRUE(big);
        EXPECT_EQ(big->pixelWidth(), int32_t(doubled.width));
        // Compared by quadrant and not by pixel: enlarging blends colours along the seams, but the
        // middle of each quadrant must stay pure.
        EXPECT_EQ(corners(*big), corners(*upright));
    }
}

TEST(FNSDKImageUtilsTest, ARedrawingWithABackgroundColourKeepsAlpha) {
    std::vector<uint8_t> rgba(8 * 8 * 4, 0);  // transparent
    for (int x = 4; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            // Byte offset of pixel (x, y) in a row of 8. Only blue and alpha need setting, as the
            // buffer starts out as zeros.
            uint8_t* p = &rgba[size_t(y * 8 + x) * 4];
            p[2] = 255, p[3] = 255;  // opaque blue on the right half
        }
    auto image = Image::create(8, 8, std::move(rgba));
    // Half transparent on purpose: an opaque background couldn't show whether the result keeps an
    // alpha channel.
    const Color halfGreen = Color::fromRGBA8(0, 255, 0, 128);
    auto drawn = fnsdk_resizedImage(image, Size{8, 8}, InterpolationQuality::Default, halfGreen);
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(drawn->hasAlpha());
    // Under a fully transparent pixel the background comes through unchanged, its alpha of 128
    // included; under the opaque blue one nothing of it is left.
    EXPECT_EQ(drawn->pixel(1, 4), (PixelRGBA8{0, 255, 0, 128}));
    EXPECT_EQ(drawn->pixel(6, 4), kBlue);
    // Without one the same picture lies on opaque white.
    auto onWhite = fnsdk_resizedImage(image, Size{8, 8}, InterpolationQuality::Default);
    ASSERT_TRUE(onWhite);
    EXPECT_FALSE(onWhite->hasAlpha());
    EXPECT_EQ(onWhite->pixel(1, 4), kWhite);
}

TEST(FNSDKImageUtilsTest, ARedrawingToNoPixelsGivesNothing) {
    auto image = quadrants(8, 8);
    // No width, no height, a width that is not a number and one far too large for a bitmap. Both
    // the call with a background colour and the one without must turn them down, as they draw into
    // different kinds of bitmap.
    for (const Size size : {Size{0, 8}, Size{8, 0}, Size{std::nan(""), 8}, Size{1e9, 8}}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(fnsdk_resizedImage(image, size, InterpolationQuality::Default));
        EXPECT_FALSE(fnsdk_resizedImage(image, size, InterpolationQuality::Default, Color::redColor()));
    }
    // A fraction of a pixel rounds outward to a whole one.
    auto tiny = fnsdk_resizedImage(image, Size{0.25, 2.5}, InterpolationQuality::Default);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->pixelWidth(), 1);
    EXPECT_EQ(tiny->pixelHeight(), 3);
    EXPECT_FALSE(fnsdk_resizedImage(nullptr, Size{8, 8}, InterpolationQuality::Default));
}

TEST(FNSDKImageUtilsTest, TheOrientationTransformTurnsTheBitmapIntoTheNewSize) {
    // Where the corners of the drawing rect land in a 30 × 20 bitmap.
    const Size size{30, 20};
    // An affine transform is fixed by where it sends the origin and the two unit steps, so these
    // three points describe it completely. For Left the rect to draw in is 20 × 30, and its far
    // corner (20, 30) lands at (30 − 30, 0 + 20) = (0, 20): the turned rect fills the 30 × 20
    // bitmap exactly.
    const struct {
        ImageOrientation orientation;
        Point origin;     // image of (0, 0)
        Point unitX;      // image of (1, 0) − image of (0, 0)
        // Image of (0, 1) − image of (0, 0).
        Point unitY;
    } cases[] = {
        {ImageOrientation::Up, {0, 0}, {1, 0}, {0, 1}},
        {ImageOrientation::Down, {30, 20}, {-1, 0}, {0, -1}},
        {ImageOrientation::Left, {30, 0}, {0, 1}, {-1, 0}},
        {ImageOrientation::Right, {0, 20}, {0, -1}, {1, 0}},
        {ImageOrientation::UpMirrored, {30, 0}, {-1, 0}, {0, 1}},
        {ImageOrientation::DownMirrored, {0, 20}, {1, 0}, {0, -1}},
        {ImageOrientation::LeftMirrored, {30, 20}, {0, -1}, {-1, 0}},
        {ImageOrientation::RightMirrored, {0, 0}, {0, 1}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.orientation));
        // The picture serves only to carry the orientation. The offsets in the table are sides of
        // size, so none of its own 4 pixels may turn up in the result.
        const AffineTransform t = fnsdk_transformForOrientation(quadrants(4, 4, c.orientation), size);
        // Subtracting the image of the origin from the other two takes out the shift and leaves
        // the turn or flip alone.
        const Point o = t.apply(Point{0, 0}), x = t.apply(Point{1, 0}), y = t.apply(Point{0, 1});
        EXPECT_NEAR(o.x, c.origin.x, 1e-9);
        EXPECT_NEAR(o.y, c.origin.y, 1e-9);
        EXPECT_NEAR(x.x - o.x, c.unitX.x, 1e-9);
        EXPECT_NEAR(x.y - o.y, c.unitX.y, 1e-9);
        EXPECT_NEAR(y.x - o.x, c.unitY.x, 1e-9);
        EXPECT_NEAR(y.y - o.y, c.unitY.y, 1e-9);
    }
}

// --- Content modes ------------------------------------------------------------------------

TEST(FNSDKImageUtilsTest, ResizingByContentModeFitsOrFillsAndRoundsHalvesAway) {
    // Fit takes the smaller of the two side ratios, fill the larger. 200 × 100 into 100 × 100 has
    // ratios 0.5 and 1: fit gives 100 × 50, fill 200 × 100. A filled result is not cut to the
    // bounds, so it may be larger than they are, as with 100 × 200 into 50 × 300, where 1.5 gives
    // 150 × 300.
    const struct {
        int32_t width, height;
        ViewContentMode mode;
        Size bounds;
        int32_t resultWidth, resultHeight;
    } cases[] = {
        {200, 100, ViewContentMode::ScaleAspectFit, {100, 100}, 100, 50},
        {200, 100, ViewContentMode::ScaleAspectFill, {100, 100}, 200, 100},
        {100, 200, ViewContentMode::ScaleAspectFill, {50, 300}, 150, 300},
        {5, 3, ViewContentMode::ScaleAspectFit, {2.5, 10}, 3, 2},  // 2.5 → 3, 1.5 → 2
        {10, 10, ViewContentMode::ScaleAspectFit, {25, 25}, 25, 25},  // enlarged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " mode " +
                     std::to_string(int(c.mode)));
        auto resized = fnsdk_resizedImageWithContentMode(quadrants(c.width, c.height), c.mode, c.bounds,
                                                         InterpolationQuality::Default);
        ASSERT_TRUE(resized);
        EXPECT_EQ(resized->pixelWidth(), c.resultWidth);
        EXPECT_EQ(resized->pixelHeight(), c.resultHeight);
    }
}

TEST(FNSDKImageUtilsTest, AContentModeOtherThanFitOrFillRaises) {
    // Held as plain integers and cast at the call, so that the number expected in the message is
    // the one passed in, −1 included.
    for (const int64_t mode : {0, 3, 12, -1}) {
        SCOPED_TRACE(mode);
        try {
            fnsdk_resizedImageWithContentMode(quadrants(4, 4), ViewContentMode(mode), {2, 2},
                                              InterpolationQuality::Default);
            // Reached only if the call returned. Without this line a version that raised nothing
            // would pass, since the checks sit in the handler.
            ADD_FAILURE() << "no exception";
        } catch (const FNSDKJCException& e) {
            EXPECT_EQ(e.name(), FNSDKJCException::Name::InvalidArgument);
            EXPECT_EQ(e.reason(), "Unsupported content mode: " + std::to_string(mode));
        }
    }
}

TEST(FNSDKImageUtilsTest, AnImageOfNoSizeInPointsScalesToNothing) {
    // One pixel at a scale so large that its size in points is as good as 0:
    // every ratio to it is infinite.
    auto speck = Image::create(1, 1, {255, 0, 0, 255}, 1e308);
    ASSERT_TRUE(speck);
    EXPECT_FALSE(fnsdk_resizedImageWithContentMode(speck, ViewContentMode::ScaleAspectFit, {10, 10},
                                                   InterpolationQuality::Default));
    EXPECT_FALSE(fnsdk_resizedImageWithCompressionLevelHighResolution(speck));
    EXPECT_FALSE(fnsdk_imageByScalingAndCroppingForSize(speck, {4, 4}));
    EXPECT_FALSE(fnsdk_imageWithSize(speck, {4, 4}));
}

TEST(FNSDKImageUtilsTest, ResizingIntoNoRoomGivesNothing) {
    // Fitting 4 × 4 into 0 × 100 has ratios 0 and 25, and the smaller one leaves nothing to draw;
    // one empty side is enough. With −5 on both sides the factor is negative.
    for (const Size bounds : {Size{0, 0}, Size{0, 100}, Size{-5, -5}}) {
        SCOPED_TRACE(bounds);
        EXPECT_FALSE(fnsdk_resizedImageWithContentMode(quadrants(4, 4), ViewContentMode::ScaleAspectFit, bounds,
                                                       InterpolationQuality::Default));
    }
}

// --- Cropping and cover-scaling -------------------------------------------------------------

TEST(FNSDKImageUtilsTest, CroppingTakesPointsTimesTheScaleAndKeepsScaleAndOrientation) {
    // 40 × 40 pixels at scale 2: 20 × 20 points.
    auto image = quadrants(40, 40, ImageOrientation::Down, 2);
    // The rect is doubled into pixels and then cut to the bitmap: 15 to 115 points becomes 30 to
    // 230 and is cut at 40, leaving 10 pixels; −5 to 5 becomes −10 to 10 and also leaves 10. The
    // orientation plays no part in finding the pixels: the first case reads the stored green
    // quadrant, although a Down image shows blue at its top right.
    const struct {
        Rect rect;
        int32_t width, height;
        PixelRGBA8 first;
    } cases[] = {
        {{10, 0, 10, 10}, 20, 20, kGreen},   // the top right quadrant, whole
        {{5, 5, 10, 10}, 20, 20, kRed},
        {{15, 15, 100, 100}, 10, 10, kYellow},  // reaching off the image: cut to it
        {{-5, -5, 10, 10}, 10, 10, kRed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rect);
        auto cut = fnsdk_croppedImage(image, c.rect);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->pixelWidth(), c.width);
        EXPECT_EQ(cut->pixelHeight(), c.height);
        EXPECT_EQ(cut->scale(), 2);
        EXPECT_EQ(cut->orientation(), ImageOrientation::Down);
        EXPECT_EQ(cut->pixel(0, 0), c.first);
    }
    // Nothing of the rect on the image, or an empty rect (whose edges would
    // round outward to a pixel): nothing.
    for (const Rect rect : {Rect{30, 30, 5, 5}, Rect{5, 5, 0, 10}, Rect{2.75, 5, 0, 10}, Rect{1, 1.25, 4, 0},
                            Rect::null()}) {
        SCOPED_TRACE(rect);
        EXPECT_FALSE(fnsdk_croppedImage(image, rect));
    }
}

TEST(FNSDKImageUtilsTest, CroppingBySourceRectTakesPixelsAtScaleOne) {
    // Scale 2 and Right are there to be ignored. The rect is in stored pixels, so (20, 10) is the
    // first yellow one, and 20 × 10 pixels are left from there to the edges. Read as points, the
    // rect would start at pixel (40, 20), outside the bitmap.
    auto image = quadrants(40, 20, ImageOrientation::Right, 2);
    auto cut = fnsdk_cropImageWithSourceImage(image, {20, 10, 30, 30});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->pixelWidth(), 20);
    EXPECT_EQ(cut->pixelHeight(), 10);
    EXPECT_EQ(cut->scale(), 1);
    // Unlike fnsdk_croppedImage, which hands the orientation on, this one drops it together with
    // the scale.
    EXPECT_EQ(cut->orientation(), ImageOrientation::Up);
    EXPECT_EQ(cut->pixel(0, 0), kYellow);
    EXPECT_FALSE(fnsdk_cropImageWithSourceImage(image, {50, 0, 10, 10}));
    EXPECT_FALSE(fnsdk_cropImageWithSourceImage(image, {0, 0, 0, 10}));
    // The edges of this rect would round outward to a whole pixel, but its width is 0, so nothing
    // may come back.
    EXPECT_FALSE(fnsdk_cropImageWithSourceImage(image, {0.5, 0, 0, 10}));
    EXPECT_FALSE(fnsdk_cropImageWithSourceImage(nullptr, {0, 0, 10, 10}));
}

TEST(FNSDKImageUtilsTest, ScalingAndCroppingCoversTheTargetCentred) {
    // 40 × 20 into 20 × 20: scaled by 1, 10 points cut off on either side.
    auto wide = quadrants(40, 20);
    // The ratios are 0.5 and 1, and the larger one covers the target. Columns 10 to 29 are kept,
    // so the seam at 20 lands at 10, again in the middle; a cut that wasn't centred would move it.
    auto square = fnsdk_imageByScalingAndCroppingForSize(wide, {20, 20});
    ASSERT_TRUE(square);
    EXPECT_EQ(square->pixelWidth(), 20);
    EXPECT_EQ(square->pixelHeight(), 20);
    EXPECT_EQ(square->scale(), 1);
    EXPECT_EQ(corners(*square), (Corners{kRed, kGreen, kBlue, kYellow}));
    EXPECT_EQ(square->pixel(0, 0), kRed);
    EXPECT_EQ(square->pixel(19, 0), kGreen);
    // A tall one into a wide target: scaled by 4, the middle rows kept.
    auto tall = quadrants(10, 40);
    // Scaled by 4 the picture is 40 × 160, of which rows 70 to 89 are kept. The seam at 80 becomes
    // row 10, so rows 2 and 17 are well away from the blended colours.
    auto band = fnsdk_imageByScalingAndCroppingForSize(tall, {40, 20});
    ASSERT_TRUE(band);
    EXPECT_EQ(band->pixelWidth(), 40);
    EXPECT_EQ(band->pixelHeight(), 20);
    EXPECT_EQ(band->pixel(5, 2), kRed);
    EXPECT_EQ(band->pixel(5, 17), kBlue);
    EXPECT_EQ(band->pixel(35, 17), kYellow);
}

TEST(FNSDKImageUtilsTest, ScalingAndCroppingThatCantDrawLogsAndGivesNothing) {
    std::vector<std::string> lines;
    // The sink holds a reference to lines, a local, so it must be removed before the test ends.
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_FALSE(fnsdk_imageByScalingAndCroppingForSize(quadrants(4, 4), {0, 10}));
    EXPECT_FALSE(fnsdk_imageByScalingAndCroppingForSize(quadrants(4, 4), {-3, 10}));
    // The checks above are EXPECT and not ASSERT, so a failure there can't skip this reset and
    // leave the sink pointing at a dead vector.
    setLogSink(nullptr);
    // Compares the whole list: one line for each refused size and nothing else logged in between.
    EXPECT_EQ(lines, (std::vector<std::string>{"could not scale image", "could not scale image"}));
}

// Supplies a running app whose device has a screen scale of 3. That differs from the images' own
// scale of 1, so a result can show which of the two was used.
class FNSDKImageOnScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.device()->updateFacts([](DeviceFacts& facts) { facts.screenScale = 3; });
    }
    // A member, so it is built before SetUp changes the device and lives until the test is over;
    // googletest makes a new fixture for each test.
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

TEST_F(FNSDKImageOnScreenTest, ImageWithSizeCoversTheSizeAtTheScreensScale) {
    auto image = quadrants(40, 20, ImageOrientation::Left);  // upright 20 × 40
    // Upright the picture is 20 × 40 points. The ratios are 0.5 and 0.25, so it is scaled by 0.5
    // to 10 × 20, and the middle 10 points of its height are kept. Three pixels a point make that
    // 30 × 30.
    auto covered = fnsdk_imageWithSize(image, {10, 10});
    ASSERT_TRUE(covered);
    EXPECT_EQ(covered->scale(), 3);
    EXPECT_EQ(covered->orientation(), ImageOrientation::Up);
    EXPECT_EQ(covered->size(), (Size{10, 10}));
    EXPECT_EQ(covered->pixelWidth(), 30);
    // The middle of the upright picture: green and yellow over red and blue.
    EXPECT_EQ(corners(*covered), (Corners{kGreen, kYellow, kRed, kBlue}));
    for (const Size size : {Size{0, 10}, Size{10, -1}}) EXPECT_FALSE(fnsdk_imageWithSize(image, size));
    EXPECT_FALSE(fnsdk_imageWithSize(nullptr, {10, 10}));
}

// --- Files ------------------------------------------------------------------------------------

// Writes a four-quadrant picture (stored colours as quadrants() has them)
// with the Python imaging library: PNG, or JPEG with an EXIF orientation tag
// (0: none).
void writeWithPython(const std::filesystem::path& path, const char* format, int width, int height,
                     int exifOrientation = 0) {
    // With -c, argv[0] is the switch itself, so the path is argv[1]. The boxes are split with
    // whole-number division, as quadrants() does, so both make the same picture for the same size.
    // 0x0112 is the EXIF orientation tag; it only labels the file, and the pixels are stored
    // unturned. For PNG the orientation is ignored.
    static const char* const kScript = R"PY(
import sys
from PIL import Image
path, fmt, w, h, orientation = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
im = Image.new('RGB', (w, h))
im.paste((255, 0, 0), (0, 0, w // 2, h // 2))
im.paste((0, 255, 0), (w // 2, 0, w, h // 2))
im.paste((0, 0, 255), (0, h // 2, w // 2, h))
im.paste((255, 255, 0), (w // 2, h // 2, w, h))
if fmt == 'JPEG':
    exif = Image.Exif()
    if orientation:
        exif[0x0112] = orientation
    im.save(path, 'JPEG', quality=95, exif=exif.tobytes())
else:
    im.save(path, fmt)
)PY";
    auto result = testsupport::runProcess({"/usr/bin/python3", "-c", kScript, path.string(), format,
                                           std::to_string(width), std::to_string(height),
                                           std::to_string(exifOrientation)});
    // A failure ends this helper but not the test that called it, which then goes on without its
    // file. The script's error output is printed to tell the cause.
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

// Within a JPEG's rounding of flat colours.
bool near(PixelRGBA8 a, PixelRGBA8 b) {
    // The bytes are promoted to int before the subtraction, so a difference can be negative and
    // doesn't wrap. Alpha is compared exactly, because JPEG has none to lose.
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8 && a.a == b.a;
}

TEST(FNSDKImageUtilsFileTest, ThumbnailsFromAFileApplyItsOrientation) {
    testsupport::TempDir dir;
    // The longer side comes down to 30: 120 × 80 by 0.25 is 30 × 20, and tags 6 and 8 swap the
    // sides. With 6 the stored left column, red over blue, becomes the top row, blue then red;
    // with 8 the stored right column, green over yellow, becomes the top row in that order.
    const struct {
        int exif;
        int32_t width, height;  // of the thumbnail
        Corners upright;
    } cases[] = {
        {0, 30, 20, {kRed, kGreen, kBlue, kYellow}},
        {6, 20, 30, {kBlue, kRed, kYellow, kGreen}},   // right: turned clockwise
        {8, 20, 30, {kGreen, kYellow, kRed, kBlue}},   // left: turned counterclockwise
        {3, 30, 20, {kYellow, kBlue, kGreen, kRed}},   // down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exif);
        const auto path = dir.path() / ("photo" + std::to_string(c.exif) + ".jpg");
        writeWithPython(path, "JPEG", 120, 80, c.exif);
        auto thumbnail = fnsdk_resizeImageToMaxSize(30, path.string());
        ASSERT_TRUE(thumbnail);
        EXPECT_EQ(thumbnail->pixelWidth(), c.width);
        EXPECT_EQ(thumbnail->pixelHeight(), c.height);
        EXPECT_EQ(thumbnail->scale(), 1);
        EXPECT_EQ(thumbnail->orientation(), ImageOrientation::Up);
        const Corners got = corners(*thumbnail);
        // Compared by near() and not by ==, since the colours have been through JPEG compression.
        // The corners are printed because a bare EXPECT_TRUE wouldn't show them.
        EXPECT_TRUE(near(got.topLeft, c.upright.topLeft) && near(got.topRight, c.upright.topRight) &&
                    near(got.bottomLeft, c.upright.bottomLeft) && near(got.bottomRight, c.upright.bottomRight))
            << got;
    }
    // Never enlarged.
    const auto png = dir.path() / "small.png";
    writeWithPython(png, "PNG", 12, 8);
    auto same = fnsdk_resizeImageToMaxSize(100, png.string());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->pixelWidth(), 12);
    EXPECT_EQ(same->pixelHeight(), 8);
}

TEST(FNSDKImageUtilsFileTest, NoThumbnailWithoutAnImageFile) {
    testsupport::TempDir dir;
    const auto text = dir.path() / "note.jpg";
    // Named like a JPEG but holding plain text, so a reader that went by the extension alone would
    // be caught out.
    ASSERT_TRUE(writeFileAtomically(text.string(), Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
    const auto png = dir.path() / "small.png";
    // A good image, so that the last two checks can fail on the size limit alone: 0, and a value
    // that is not a number.
    writeWithPython(png, "PNG", 12, 8);
    EXPECT_FALSE(fnsdk_resizeImageToMaxSize(30, (dir.path() / "missing.jpg").string()));
    EXPECT_FALSE(fnsdk_resizeImageToMaxSize(30, text.string()));
    EXPECT_FALSE(fnsdk_resizeImageToMaxSize(30, dir.path().string()));
    EXPECT_FALSE(fnsdk_resizeImageToMaxSize(30, ""));
    EXPECT_FALSE(fnsdk_resizeImageToMaxSize(0, png.string()));
    EXPECT_FALSE(fnsdk_resizeImageToMaxSize(std::nan(""), png.string()));
}

TEST(FNSDKImageUtilsFileTest, ImageSizeIsReadFromTheHeaderAlone) {
    testsupport::TempDir dir;
    const auto png = dir.path() / "a.png", jpeg = dir.path() / "b.jpg", rotated = dir.path() / "c.jpg";
    // Two different odd sides, so that swapped or rounded values would show.
    writeWithPython(png, "PNG", 37, 29);
    writeWithPython(jpeg, "JPEG", 64, 48);
    writeWithPython(rotated, "JPEG", 64, 48, 6);
    EXPECT_EQ(fnsdk_imageSizeWithoutLoadingWithPath(png.string()), (Size{37, 29}));
    EXPECT_EQ(fnsdk_imageSizeWithoutLoadingWithPath(jpeg.string()), (Size{64, 48}));
    // The stored size: the orientation is not applied.
    EXPECT_EQ(fnsdk_imageSizeWithoutLoadingWithPath(rotated.string()), (Size{64, 48}));

    // A JPEG cut off right after its scan header still states its size,
    // though its pixels can't be decoded any more.
    Data bytes = *readFile(jpeg.string());
    // 0 can stand for "not found", because a JPEG begins with the marker FF D8 and so can't have
    // FF DA at offset 0.
    size_t scan = 0;
    // Looks for FF DA, the start-of-scan marker, and keeps the last one found. Testing i + 1
    // against the size keeps the second read inside the buffer, and an empty file skips the loop.
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) scan = i;
    ASSERT_GT(scan, 0u);
    // Keeps the two marker bytes and drops the rest. The frame header, which holds the width and
    // height, comes before the scan and so survives.
    bytes.resize(scan + 2);
    const auto cut = dir.path() / "cut.jpg";
    ASSERT_TRUE(writeFileAtomically(cut.string(), bytes));
    // Shows that the cut did its work: decoding fails, so the size read next can't have come from
    // a full load.
    EXPECT_FALSE(Image::imageWithContentsOfFile(cut.string()));
    EXPECT_EQ(fnsdk_imageSizeWithoutLoadingWithPath(cut.string()), (Size{64, 48}));

    // Nothing to read: a zero size.
    const auto signatureOnly = dir.path() / "d.png";
    // The eight signature bytes of a PNG and nothing more. The size stands in the IHDR chunk that
    // should follow, so the file is recognisable but has no size to give.
    ASSERT_TRUE(writeFileAtomically(signatureOnly.string(), Data{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    for (const std::string& path : {std::string(), (dir.path() / "missing.png").string(), signatureOnly.string(),
                                   dir.path().string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fnsdk_imageSizeWithoutLoadingWithPath(path), Size::zero());
    }
}

// --- Colours, rotations, caps ------------------------------------------------------------------

TEST(FNSDKImageUtilsTest, APureColourImageIsRoundedOutwardToWholePoints) {
    auto image = fnsdk_imageWithPureColorBackgroundImage(Color::fromRGBA8(10, 20, 30, 128), {2.5, 3.2});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 3);
    EXPECT_EQ(image->pixelHeight(), 4);
    EXPECT_EQ(image->scale(), 1);
    EXPECT_TRUE(image->hasAlpha());
    // Takes in the last column and row, which the requested 2.5 × 3.2 covers only in part: they
    // carry the full colour too, with no fading at the edge. The channels come back as given, not
    // multiplied by the alpha.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(image->pixel(x, y), (PixelRGBA8{10, 20, 30, 128}));
    for (const Size size : {Size{0, 3}, Size{3, 0}, Size{1e9, 1}})
        EXPECT_FALSE(fnsdk_imageWithPureColorBackgroundImage(Color::redColor(), size));
}

TEST(FNSDKImageUtilsTest, RotatingTurnsAboutTheCentre) {
    auto image = quadrants(40, 20, ImageOrientation::Up, 2);  // 20 × 10 points
    // A half turn keeps the size and swaps opposite quadrants. A turn about the origin instead of
    // the centre would carry the picture out of its own frame.
    auto turned = rotatedImageWithtransform(image, AffineTransform::makeRotation(std::numbers::pi));
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->scale(), 2);
    EXPECT_EQ(turned->size(), (Size{20, 10}));
    EXPECT_EQ(corners(*turned), (Corners{kYellow, kBlue, kGreen, kRed}));

    // Cut to the right half (points), kept at the receiver's scale.
    auto half = rotatedImageWithtransform(image, AffineTransform::makeRotation(std::numbers::pi), {10, 0, 10, 10});
    ASSERT_TRUE(half);
    EXPECT_EQ(half->pixelWidth(), 20);
    EXPECT_EQ(half->pixelHeight(), 20);
    EXPECT_EQ(half->scale(), 2);
    EXPECT_EQ(half->pixel(5, 5), kBlue);
    EXPECT_EQ(half->pixel(5, 15), kRed);
    EXPECT_FALSE(rotatedImageWithtransform(image, AffineTransform::identity(), {30, 0, 10, 10}));
    EXPECT_FALSE(rotatedImageWithtransform(image, AffineTransform::identity(), {0, 0, 0, 10}));

    // A quarter turn into a context of the turned size: it fills it.
    auto custom = customRotateImageWithtransform(image, AffineTransform::makeRotation(std::numbers::pi / 2),
                                                 {0, 0, 10, 20});
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->scale(), 2);
    EXPECT_EQ(custom->size(), (Size{10, 20}));
    // Turned clockwise on screen (y down): the left column becomes the top row.
    EXPECT_EQ(corners(*custom), (Corners{kBlue, kRed, kYellow, kGreen}));
    // The first and last pixels of the 20 × 40 bitmap are both covered, so the turned picture
    // reaches opposite corners with no gap and no shift.
    EXPECT_EQ(custom->pixel(0, 0), kBlue);
    EXPECT_EQ(custom->pixel(19, 39), kGreen);
}

TEST(FNSDKImageUtilsTest, StretchableCapsSitOneShortOfTheCentreOnEvenSides) {
    // The cap before the centre is (n − 1) / 2 in whole points: 4 for 10, 5 for 11 and 0 for both
    // 1 and 2. One point is left to stretch, and the far cap takes the remainder: 10 − 4 − 1 = 5.
    const struct {
        int32_t width, height;
        double scale;
        int64_t left, top;  // by centre
        // Not stored by the image but worked out by the helpers from its size in points and the
        // near cap.
        int64_t right, bottom;
    } cases[] = {
        {10, 11, 1, 4, 5, 5, 5},
        {11, 10, 1, 5, 4, 5, 5},
        {20, 22, 2, 4, 5, 5, 5},  // points count: 10 × 11
        {1, 2, 1, 0, 0, 0, 1},
        {3, 4, 1, 1, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.scale));
        auto image = quadrants(c.width, c.height, ImageOrientation::Up, c.scale);
        auto both = fnsdk_stretchableImageByCenter(image);
        ASSERT_TRUE(both);
        EXPECT_EQ(both->leftCapWidth(), c.left);
        EXPECT_EQ(both->topCapHeight(), c.top);
        EXPECT_EQ(fnsdk_rightCapWidth(both), c.right);
        EXPECT_EQ(fnsdk_bottomCapHeight(both), c.bottom);
        auto widthOnly = fnsdk_stretchableImageByWidthCenter(image);
        ASSERT_TRUE(widthOnly);
        // Centring one direction must leave the cap of the other at 0, here and in the height-only
        // form below.
        EXPECT_EQ(widthOnly->leftCapWidth(), c.left);
        EXPECT_EQ(widthOnly->topCapHeight(), 0);
        auto heightOnly = fnsdk_stretchableImageByHeightCenter(image);
        ASSERT_TRUE(heightOnly);
        EXPECT_EQ(heightOnly->leftCapWidth(), 0);
        EXPECT_EQ(heightOnly->topCapHeight(), c.top);
    }
    EXPECT_FALSE(fnsdk_stretchableImageByCenter(nullptr));
    // With no image there is no cap to measure, and the answer is a plain 0.
    EXPECT_EQ(fnsdk_rightCapWidth(nullptr), 0);
}

}  // namespace

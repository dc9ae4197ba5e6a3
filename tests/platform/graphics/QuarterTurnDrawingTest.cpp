// Drawing an image under quarter turns and mirrors with whole-number
// translations copies its pixels exactly, as turning a picture upright by
// drawing it into a bitmap context needs; and cropping cuts fractional or
// partly outside rects to whole pixels of the bitmap.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;

namespace {

using graphicstest::kAllOrientations;
using graphicstest::kPi;

// Random pixels; opaque unless `alphaFloor` is below 255 (then alpha runs
// from alphaFloor to 255, never 0, whose colour no premultiplied drawing keeps).
std::shared_ptr<Image> orientedNoise(int32_t w, int32_t h, ImageOrientation o, uint32_t seed, int alphaFloor = 255) {
    std::mt19937 random(seed);
    std::vector<uint8_t> rgba;
    for (int32_t i = 0; i < w * h; ++i) {
        rgba.push_back(uint8_t(random()));
        rgba.push_back(uint8_t(random()));
        rgba.push_back(uint8_t(random()));
        rgba.push_back(uint8_t(alphaFloor + int(random() % uint32_t(256 - alphaFloor))));
    }
    return Image::create(w, h, std::move(rgba), 1, o, alphaFloor < 255);
}

// The upright copy made by drawing: a y-up bitmap context of the upright
// size, the transform of the orientation built from turns by pi and pi/2,
// translations and a mirror, and the bitmap drawn at the origin.
std::shared_ptr<Image> drawnUpright(const Image& image) {
    const double w = image.size().width, h = image.size().height;
    AffineTransform t = AffineTransform::identity();
    switch (image.orientation()) {
        case ImageOrientation::Down:
        case ImageOrientation::DownMirrored: t = t.translatedBy(w, h).rotatedBy(kPi); break;
        case ImageOrientation::Left:
        case ImageOrientation::LeftMirrored: t = t.translatedBy(w, 0).rotatedBy(kPi / 2); break;
        case ImageOrientation::Right:
        case ImageOrientation::RightMirrored: t = t.translatedBy(0, h).rotatedBy(-kPi / 2); break;
        default: break;
    }
    switch (image.orientation()) {
        case ImageOrientation::UpMirrored:
        case ImageOrientation::DownMirrored: t = t.translatedBy(w, 0).scaledBy(-1, 1); break;
        case ImageOrientation::LeftMirrored:
        case ImageOrientation::RightMirrored: t = t.translatedBy(h, 0).scaledBy(-1, 1); break;
        default: break;
    }
    auto context = BitmapContext::create(int32_t(w), int32_t(h), !image.hasAlpha());
    if (!context) return nullptr;
    context->concatCTM(t);
    const bool swap = orientationSwapsSides(image.orientation());
    context->drawImage(Rect(0, 0, swap ? h : w, swap ? w : h), image.shared_from_this());
    return context->makeImage();
}

TEST(QuarterTurnDrawingTest, UprightCopiesByDrawingAreExactForAllOrientations) {
    struct Case {
        int32_t w, h;
        int alphaFloor;
    };
    // Odd and even sides, a single row, opaque and translucent pixels.
    const Case cases[] = {{7, 5, 255}, {64, 33, 255}, {1, 9, 255}, {31, 16, 1}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        for (ImageOrientation o : kAllOrientations) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " alpha>=" << c.alphaFloor << " orientation "
                                            << int(o));
            auto image = orientedNoise(c.w, c.h, o, seed++, c.alphaFloor);
            auto drawn = drawnUpright(*image);
            auto expected = image->uprightImage();
            ASSERT_TRUE(drawn && expected);
            ASSERT_EQ(drawn->pixelWidth(), expected->pixelWidth());
            ASSERT_EQ(drawn->pixelHeight(), expected->pixelHeight());
            EXPECT_EQ(drawn->rgba(), expected->rgba());
        }
    }
}

TEST(QuarterTurnDrawingTest, WholePixelTranslationsOfTurnedImagesLandExactly) {
    // A quarter turn by rotateCTM (whose sine and cosine are not exact
    // zeros) with a whole-number offset copies the pixels one to one.
    auto image = orientedNoise(5, 3, ImageOrientation::Up, 99);
    auto context = BitmapContext::create(10, 10);
    context->translateCTM(6, 2);
    context->rotateCTM(kPi / 2);
    context->drawImage(Rect(0, 0, 5, 3), image);
    // User (u, v) → device (6 - v, 10 - 2 - u) in the y-up bitmap; the
    // image's stored row 0 is at user v in [2, 3).
    for (int32_t sy = 0; sy < 3; ++sy)
        for (int32_t sx = 0; sx < 5; ++sx) {
            const int32_t dx = 6 - (2 - sy) - 1, dy = 10 - 2 - sx - 1;
            EXPECT_EQ(context->pixel(dx, dy), image->pixel(sx, sy)) << sx << "," << sy;
        }
    // Nothing around it.
    int32_t covered = 0;
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 10; ++x) covered += context->pixel(x, y).a != 0;
    EXPECT_EQ(covered, 15);
}

TEST(QuarterTurnDrawingTest, CroppingRoundsOutAndCutsToTheBitmap) {
    auto image = orientedNoise(10, 8, ImageOrientation::Up, 5);
    struct Case {
        Rect rect;
        Rect expected;  // null: no image
    };
    const Case cases[] = {
        {{2, 3, 4, 2}, {2, 3, 4, 2}},                   // whole pixels
        {{2.25, 3.5, 4.5, 2}, {2, 3, 5, 3}},            // fractional edges go outwards
        {{1.9999999, 0, 3, 1}, {1, 0, 4, 1}},           // even by a hair
        {{-3.5, -1, 6, 4}, {0, 0, 3, 3}},               // partly outside: the intersection
        {{8.5, 6.5, 10, 10}, {8, 6, 2, 2}},             // past the far corner
        {{10, 0, 3, 3}, Rect::null()},                  // touches the edge only
        {{-5, -5, 2, 2}, Rect::null()},                 // wholly outside
        {{6, 5, -4, -2}, {2, 3, 4, 2}},                 // negative size: standardized
        {{2, 2, 0, 3}, {2, 2, 0, 3}},                   // zero width: rounds to nothing
        {Rect::infinite(), {0, 0, 10, 8}},              // the whole bitmap
        {{std::nan(""), 0, 3, 3}, Rect::null()},        // not a number: nothing
        {{0, 0, std::nan(""), 3}, Rect::null()},
        {{0, 0, std::numeric_limits<double>::infinity(), 3}, {0, 0, 10, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect);
        auto cropped = image->imageByCroppingToRect(c.rect);
        if (c.expected.isNull() || c.expected.isEmpty()) {
            EXPECT_EQ(cropped, nullptr);
            continue;
        }
        ASSERT_TRUE(cropped);
        ASSERT_EQ(cropped->pixelWidth(), int32_t(c.expected.width()));
        ASSERT_EQ(cropped->pixelHeight(), int32_t(c.expected.height()));
        for (int32_t y = 0; y < cropped->pixelHeight(); ++y)
            for (int32_t x = 0; x < cropped->pixelWidth(); ++x)
                ASSERT_EQ(cropped->pixel(x, y),
                          image->pixel(int32_t(c.expected.minX()) + x, int32_t(c.expected.minY()) + y));
    }
}

}  // namespace

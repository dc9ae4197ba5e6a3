// Images drawn one pixel per pixel under quarter turns and mirrors with
// whole-number offsets are composited directly; the bytes must be those the
// resampling path gives, for every orientation, translucent pixels, clear,
// translucent and opaque destinations, clips and images partly outside.
#include <gtest/gtest.h>

#include <functional>
#include <numbers>
#include <random>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/internal/ImageDrawing.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;

namespace {

using graphicstest::kPi;

// Random straight RGBA: a third of the pixels opaque, some fully clear, the
// rest of any alpha.
std::shared_ptr<Image> mixedAlphaNoise(int32_t w, int32_t h, uint32_t seed, ImageOrientation o = ImageOrientation::Up) {
    std::mt19937 random(seed);
    std::vector<uint8_t> rgba;
    for (int32_t i = 0; i < w * h; ++i) {
        for (int k = 0; k < 3; ++k) rgba.push_back(uint8_t(random()));
        const uint32_t kind = random() % 8;
        rgba.push_back(kind < 3 ? 255 : kind == 3 ? 0 : uint8_t(random()));
    }
    return Image::create(w, h, std::move(rgba), 1, o, true);
}

// Every colour value at every alpha: pixel (c, a) is (c, 255 - c, c ^ 0x5a, a).
std::shared_ptr<Image> allValues() {
    std::vector<uint8_t> rgba;
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c)
            rgba.insert(rgba.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ 0x5a), uint8_t(a)});
    return Image::create(256, 256, std::move(rgba), 1, ImageOrientation::Up, true);
}

enum class Destination { Clear, Translucent, Opaque };

struct DirectCopies {
    explicit DirectCopies(bool on) { imagedrawing::setDirectPixelCopies(on); }
    ~DirectCopies() { imagedrawing::setDirectPixelCopies(true); }
};

// The context's bytes after `draw`, with direct copies on or off; the
// background is always drawn by resampling.
std::vector<uint8_t> render(int32_t w, int32_t h, Destination destination, bool direct,
                            const std::function<void(BitmapContext&)>& draw) {
    auto context = BitmapContext::create(w, h, destination == Destination::Opaque);
    if (destination != Destination::Clear) {
        DirectCopies off(false);
        context->drawImage(Rect(0, 0, w, h), mixedAlphaNoise(w, h, 4242));
    }
    DirectCopies copies(direct);
    draw(*context);
    return context->rgba();
}

void expectSameBytes(int32_t w, int32_t h, const std::function<void(BitmapContext&)>& draw) {
    for (Destination destination : {Destination::Clear, Destination::Translucent, Destination::Opaque}) {
        SCOPED_TRACE(testing::Message() << "destination " << int(destination));
        const std::vector<uint8_t> resampled = render(w, h, destination, false, draw);
        const std::vector<uint8_t> direct = render(w, h, destination, true, draw);
        ASSERT_EQ(direct.size(), resampled.size());
        size_t differing = 0, first = direct.size();
        for (size_t i = 0; i < direct.size(); ++i)
            if (direct[i] != resampled[i]) ++differing, first = std::min(first, i);
        EXPECT_EQ(differing, 0u) << "first at pixel " << first / 4 << " channel " << first % 4;
    }
}

// A quarter turn (0...3) with an optional mirror: exact integer entries, or
// from rotateCTM, whose sines and cosines are off by rounding.
void orient(BitmapContext& context, int turns, bool mirrored, bool exact) {
    if (exact) {
        static const AffineTransform kTurns[4] = {{1, 0, 0, 1, 0, 0}, {0, 1, -1, 0, 0, 0}, {-1, 0, 0, -1, 0, 0},
                                                  {0, -1, 1, 0, 0, 0}};
        context.concatCTM(kTurns[turns]);
    } else {
        context.rotateCTM(turns * kPi / 2);
    }
    if (mirrored) context.scaleCTM(-1, 1);
}

TEST(DirectImageDrawingTest, QuarterTurnsAndMirrorsMatchResamplingByteForByte) {
    struct Placement {
        double tx, ty;  // where the image's centre goes
        Rect clip;      // device-aligned clip in user space (null: none)
    };
    // Inside, partly outside two edges, and under a fractional clip.
    const Placement placements[] = {
        {20, 18, Rect::null()}, {3, 34, Rect::null()}, {37, 2, Rect::null()}, {20, 18, Rect(2.3, 4.7, 30.2, 25.5)}};
    auto image = mixedAlphaNoise(23, 17, 7);
    for (const Placement& place : placements)
        for (bool exact : {true, false})
            for (int turns = 0; turns < 4; ++turns)
                for (bool mirrored : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "at " << place.tx << "," << place.ty << " clip "
                                                    << !place.clip.isNull() << " exact " << exact << " turns "
                                                    << turns << " mirrored " << mirrored);
                    expectSameBytes(40, 36, [&](BitmapContext& context) {
                        if (!place.clip.isNull()) context.clipToRect(place.clip);
                        context.translateCTM(place.tx, place.ty);
                        orient(context, turns, mirrored, exact);
                        context.drawImage(Rect(-11, -8, 23, 17), image);
                    });
                }
}

TEST(DirectImageDrawingTest, EveryColourAtEveryAlphaMatchesResampling) {
    auto image = allValues();
    for (int turns : {0, 1})
        for (bool mirrored : {false, true}) {
            SCOPED_TRACE(testing::Message() << "turns " << turns << " mirrored " << mirrored);
            expectSameBytes(256, 256, [&](BitmapContext& context) {
                context.translateCTM(128, 128);
                orient(context, turns, mirrored, true);
                context.drawImage(Rect(-128, -128, 256, 256), image);
            });
        }
}

TEST(DirectImageDrawingTest, UprightDrawingMatchesResampling) {
    // drawImageUpright turns by the image's orientation, through transforms
    // whose entries are off by the rounding of 1/width × width.
    for (int o = 0; o < 8; ++o) {
        const auto orientation = ImageOrientation(o);
        SCOPED_TRACE(testing::Message() << "orientation " << o);
        auto image = mixedAlphaNoise(9, 14, uint32_t(100 + o), orientation);
        const Size size = image->size();
        expectSameBytes(int32_t(size.width) + 4, int32_t(size.height) + 3, [&](BitmapContext& context) {
            context.drawImageUpright(Rect(2, 1, size.width, size.height), image);
        });
    }
}

TEST(DirectImageDrawingTest, DrawingThatIsNotOneToOneIsLeftToResampling) {
    // Each of these must come out as resampling gives it, whether or not a
    // direct path is tried.
    auto image = mixedAlphaNoise(12, 10, 11);
    const std::function<void(BitmapContext&)> draws[] = {
        [&](BitmapContext& c) { c.setAlpha(0.5), c.drawImage(Rect(3, 4, 12, 10), image); },
        [&](BitmapContext& c) { c.setBlendMode(BlendMode::Copy), c.drawImage(Rect(3, 4, 12, 10), image); },
        [&](BitmapContext& c) { c.drawImage(Rect(3.5, 4, 12, 10), image); },
        [&](BitmapContext& c) { c.drawImage(Rect(3, 4, 24, 10), image); },
        [&](BitmapContext& c) { c.drawImage(Rect(3, 4, 11, 10), image); },
        [&](BitmapContext& c) { c.translateCTM(10, 10), c.rotateCTM(0.3), c.drawImage(Rect(0, 0, 12, 10), image); },
        [&](BitmapContext& c) {
            c.clipToPath(Path::withOvalInRect(Rect(2, 2, 14, 12)));
            c.drawImage(Rect(3, 4, 12, 10), image);
        },
    };
    for (size_t i = 0; i < std::size(draws); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        expectSameBytes(20, 18, draws[i]);
    }
}

TEST(DirectImageDrawingTest, CopiesAndClearsMatchTheGeneralPathWhereTakenAndWhereRefused) {
    // Copy-mode drawing one to one and clears of whole device pixels go
    // straight to the pixels; the rest goes through the rasterizer. Either
    // way the bytes must be the general path's.
    auto image = mixedAlphaNoise(12, 10, 21);
    auto values = allValues();
    struct Case {
        const char* name;
        int32_t width, height;
        std::function<void(BitmapContext&)> draw;
    };
    const Case cases[] = {
        // Taken.
        {"copy, every colour at every alpha", 256, 256,
         [&](BitmapContext& c) { c.setBlendMode(BlendMode::Copy), c.drawImage(Rect(0, 0, 256, 256), values); }},
        {"copy, flipped", 20, 18,
         [&](BitmapContext& c) {
             c.translateCTM(0, 18), c.scaleCTM(1, -1), c.setBlendMode(BlendMode::Copy);
             c.drawImage(Rect(3, 4, 12, 10), image);
         }},
        {"copy, mirrored", 20, 18,
         [&](BitmapContext& c) {
             c.translateCTM(20, 0), c.scaleCTM(-1, 1), c.setBlendMode(BlendMode::Copy);
             c.drawImage(Rect(3, 4, 12, 10), image);
         }},
        {"copy, rect clip and partly outside", 20, 18,
         [&](BitmapContext& c) {
             c.clipToRect(Rect(2.3, 1.6, 11.2, 14.5)), c.setBlendMode(BlendMode::Copy);
             c.drawImage(Rect(-4, 9, 12, 10), image);
         }},
        {"clear, whole pixels", 20, 18, [](BitmapContext& c) { c.clearRect(Rect(3, 4, 9, 7)); }},
        {"clear, rect clip", 20, 18,
         [](BitmapContext& c) { c.clipToRect(Rect(5.4, 2.2, 8.3, 9.9)), c.clearRect(Rect(3, 4, 9, 7)); }},
        {"clear, partly outside", 20, 18, [](BitmapContext& c) { c.clearRect(Rect(-5, 12, 9, 17)); }},
        {"clear, flipped and moved", 20, 18,
         [](BitmapContext& c) { c.translateCTM(2, 18), c.scaleCTM(1, -1), c.clearRect(Rect(3, 4, 9, 7)); }},
        {"clear, quarter turn", 20, 18,
         [](BitmapContext& c) { c.translateCTM(20, 0), c.concatCTM({0, 1, -1, 0, 0, 0}), c.clearRect(Rect(3, 4, 9, 7)); }},
        {"clear, empty", 20, 18, [](BitmapContext& c) { c.clearRect(Rect(3, 4, 0, 7)); }},
        // Refused.
        {"copy, half alpha", 20, 18,
         [&](BitmapContext& c) {
             c.setAlpha(0.5), c.setBlendMode(BlendMode::Copy), c.drawImage(Rect(3, 4, 12, 10), image);
         }},
        {"copy, scaled", 20, 18,
         [&](BitmapContext& c) { c.setBlendMode(BlendMode::Copy), c.drawImage(Rect(3, 4, 15, 7), image); }},
        {"copy, turned", 20, 18,
         [&](BitmapContext& c) {
             c.translateCTM(10, 2), c.rotateCTM(0.4), c.setBlendMode(BlendMode::Copy);
             c.drawImage(Rect(0, 0, 12, 10), image);
         }},
        {"copy, oval clip", 20, 18,
         [&](BitmapContext& c) {
             c.clipToPath(Path::withOvalInRect(Rect(2, 2, 14, 12))), c.setBlendMode(BlendMode::Copy);
             c.drawImage(Rect(3, 4, 12, 10), image);
         }},
        {"clear blend mode", 20, 18,
         [&](BitmapContext& c) { c.setBlendMode(BlendMode::Clear), c.drawImage(Rect(3, 4, 12, 10), image); }},
        {"clear, fractional edges", 20, 18, [](BitmapContext& c) { c.clearRect(Rect(3.25, 4.5, 9.5, 7.75)); }},
        {"clear, turned", 20, 18,
         [](BitmapContext& c) { c.translateCTM(10, 2), c.rotateCTM(0.4), c.clearRect(Rect(0, 0, 9, 7)); }},
        {"clear, oval clip", 20, 18,
         [](BitmapContext& c) {
             c.clipToPath(Path::withOvalInRect(Rect(2, 2, 14, 12))), c.clearRect(Rect(3, 4, 9, 7));
         }},
        {"clear, scaled to half pixels", 20, 18,
         [](BitmapContext& c) { c.scaleCTM(1.5, 1.5), c.clearRect(Rect(1, 1, 5, 5)); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        expectSameBytes(test.width, test.height, test.draw);
    }
}

}  // namespace

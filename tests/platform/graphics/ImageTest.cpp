/*
 * Checks that pictures keep their pixels, size, scale, orientation and alpha through decoding,
 * encoding, cropping, turning and scaling. Helper writers build PNG, GIF and JPEG bytes in memory
 * with libpng, giflib, the JPEG library or by hand, so each expected pixel comes from a formula or
 * a separate reference rather than from the code under test. The tests then pass those bytes to
 * Image, ImageSource or imagePropertiesOfData and compare. The JPEG tests further down use
 * imagecodec::decodeJPEG as the reference for images whose parts are asked for before the whole
 * bitmap. The writers and the expectation helpers share their sample and colour formulas, so the
 * two sides have to change together.
 */
#include "platform/graphics/Image.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <random>
#include <thread>

// After <cstdio>: the JPEG library's header needs FILE and size_t.
#include <jpeglib.h>

#include "platform/core/Files.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/internal/ImageCodecs.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"
#include "tests/support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define IMAGE_TEST_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This check sits in its own #if because a preprocessor that lacks __has_feature cannot parse the
// call, even behind a defined() test on the same line.
#define IMAGE_TEST_HEAP_HOOKS 1
#endif
#endif
#ifdef IMAGE_TEST_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

using namespace platform;

namespace {

using PixelFn = std::function<PixelRGBA8(int32_t x, int32_t y)>;

// Calls fn row by row from the top, left to right, which is the byte order the bitmap is stored
// in. The alpha argument is handed on separately from the alpha bytes, so an image can be declared
// opaque whatever fn returns.
std::shared_ptr<Image> imageFromPixels(int32_t w, int32_t h, const PixelFn& fn, double scale = 1,
                                       ImageOrientation o = ImageOrientation::Up, bool alpha = true) {
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const PixelRGBA8 p = fn(x, y);
            rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
        }
    return Image::create(w, h, std::move(rgba), scale, o, alpha);
}

// Distinct opaque colours per pixel.
PixelRGBA8 distinct(int32_t x, int32_t y) { return {uint8_t(x * 40 + 10), uint8_t(y * 40 + 20), uint8_t(x ^ y), 255}; }

// --- PNG writer for the variants libpng can store ------------------------------------

struct PNGVariant {
    const char* name;
    int colorType;
    int bitDepth;
    bool interlaced;
    // Writes a tRNS chunk and also forces sample 1 into column 0 of every row, so that there is
    // something for the chunk to act on.
    bool trns;
};

// The sample of channel c at (x, y) for the bit depth.
uint32_t sample(int32_t x, int32_t y, int c, int depth) {
    // The three factors make neighbouring pixels and channels differ. For x = 2, y = 1, c = 0 the
    // value is 17: depth 4 stores 17 % 16 = 1, and depth 16 stores 17 × 257 = 4369, which is
    // 0x1111.
    const uint32_t v = uint32_t(x * 7 + y * 3 + c * 5);
    if (depth == 16) return (v % 256) * 257;  // reduces to v % 256 exactly
    return v % (1u << depth);
}

// Stretches a sample to the full 0 to 255 range. At depth 2 a sample of 2 gives 2 × 255 / 3 = 170,
// and at depth 1 a sample of 1 gives 255. The divisions leave no remainder, as 255 is a multiple
// of 1, 3, 15 and 255, so the decoder can be held to exact equality.
uint8_t to8(uint32_t s, int depth) {
    if (depth == 16) return uint8_t(s / 257);
    return uint8_t(s * 255 / ((1u << depth) - 1));
}

// Packs the samples by hand into rows at the variant's own bit depth and lets libpng add only the
// chunks, filters and compression. No libpng transformation is switched on, so the file holds just
// the samples that expectedVariantPixel computes again.
Data writeVariant(const PNGVariant& v, int32_t w, int32_t h) {
    Data out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The address of out travels as libpng's io pointer, and the callback appends each run of
    // bytes to it.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep bytes, size_t n) {
            auto* d = static_cast<Data*>(png_get_io_ptr(p));
            d->insert(d->end(), bytes, bytes + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, v.bitDepth, v.colorType, v.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    if (v.colorType == PNG_COLOR_TYPE_PALETTE) {
        // The palette is filled to the last index the bit depth can express, so no sample points
        // outside it. The products wrap at 256 (entry 24 has blue 264 - 256 = 8), and
        // expectedVariantPixel wraps the same way.
        for (int i = 0; i < (1 << v.bitDepth); ++i)
            palette.push_back({uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 11)});
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    // Transparency: index/sample 1 is transparent (palette: entry 1 half).
    png_byte paletteAlpha[2] = {255, 128};
    png_color_16 key{};
    // The key is in samples of the file's own depth, not in 8-bit values. For RGB a pixel is
    // transparent only when all three channels equal it, which is why the writer puts 1 in each
    // channel of column 0.
    key.gray = 1, key.red = 1, key.green = 1, key.blue = 1;
    if (v.trns) {
        // Only two palette alphas are stored; PNG treats the entries after them as opaque.
        if (v.colorType == PNG_COLOR_TYPE_PALETTE) png_set_tRNS(png, info, paletteAlpha, 2, nullptr);
        else png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    // A palette image has one channel, the index, so the packing below treats it just like grey.
    const int channels = png_get_channels(png, info);
    // Returns 7 for Adam7 and 1 otherwise. The whole image has to be handed over that many times.
    const int passes = png_set_interlace_handling(png);
    std::vector<std::vector<uint8_t>> rows;
    for (int32_t y = 0; y < h; ++y) {
        // Rows are rounded up to whole bytes: 13 pixels of 1 bit take (13 + 7) / 8 = 2 bytes, and
        // 13 of 4 bits take 7. They start as zeros because samples under 8 bits are merged in with
        // OR.
        std::vector<uint8_t> row((size_t(w) * channels * v.bitDepth + 7) / 8, 0);
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // Keep one pixel of sample 1 per row so tRNS matters.
                const uint32_t s = (x == 0 && v.trns) ? 1 : sample(x, y, c, v.bitDepth);
                // PNG puts the leftmost pixel in a byte's highest bits. At depth 2 with one
                // channel, x = 5 starts at bit 10, so it goes to byte 1 shifted left by 8 - 2 - 2
                // = 4. Samples of 16 bits are stored with the high byte first.
                const size_t bit = (size_t(x) * channels + c) * v.bitDepth;
                if (v.bitDepth == 16) row[bit / 8] = uint8_t(s >> 8), row[bit / 8 + 1] = uint8_t(s);
                else if (v.bitDepth == 8) row[bit / 8] = uint8_t(s);
                else row[bit / 8] |= uint8_t(s << (8 - v.bitDepth - bit % 8));
            }
        rows.push_back(std::move(row));
    }
    // Full rows are passed in every pass and libpng picks out the pixels that belong to it, so the
    // rows are kept until the last pass is done.
    for (int pass = 0; pass < passes; ++pass)
        for (auto& row : rows) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Works out the pixel from the same sample formula as writeVariant, without reading the file. The
// two functions have to agree on column 0, the palette colours and the transparency.
PixelRGBA8 expectedVariantPixel(const PNGVariant& v, int32_t x, int32_t y) {
    auto s = [&](int c) { return (x == 0 && v.trns) ? 1u : sample(x, y, c, v.bitDepth); };
    // For the keyed grey and RGB variants only column 0 can match the key. Elsewhere the first
    // channel is 7x + 3y, which is never 1 and reaches at most 7 × 12 + 3 × 10 = 114 in the 13 ×
    // 11 test image, so it doesn't wrap round to 1 either.
    const bool keyed = v.trns && x == 0;
    switch (v.colorType) {
        case PNG_COLOR_TYPE_GRAY: {
            const uint8_t g = to8(s(0), v.bitDepth);
            return {g, g, g, uint8_t(keyed ? 0 : 255)};
        }
        case PNG_COLOR_TYPE_GRAY_ALPHA: {
            const uint8_t g = to8(s(0), v.bitDepth);
            return {g, g, g, to8(s(1), v.bitDepth)};
        }
        case PNG_COLOR_TYPE_RGB:
            return {to8(s(0), v.bitDepth), to8(s(1), v.bitDepth), to8(s(2), v.bitDepth), uint8_t(keyed ? 0 : 255)};
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return {to8(s(0), v.bitDepth), to8(s(1), v.bitDepth), to8(s(2), v.bitDepth), to8(s(3), v.bitDepth)};
        case PNG_COLOR_TYPE_PALETTE: {
            const uint32_t i = s(0);
            // Palette transparency follows the index, not the column. At depth 2, pixel (1, 2) has
            // index 13 % 4 = 1 and so is half transparent as well, although it lies outside column
            // 0.
            const uint8_t a = !v.trns ? 255 : i == 0 ? 255 : i == 1 ? 128 : 255;
            return {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 11), a};
        }
    }
    return {};
}

// --- GIF writer -----------------------------------------------------------------------

struct GIFFrame {
    // Position and size in pixels of the logical screen; the frame may cover only a part of it.
    int left, top, width, height;
    std::vector<uint8_t> indexes;  // width × height, rows top to bottom
    // Goes into the control block unchanged: 1 leaves the frame in place, 2 clears its rectangle,
    // 3 brings back what was there before it.
    int disposal = 0;
    int delayHundredths = 0;
    // A colour index that paints nothing; a negative value means the frame has none.
    int transparent = -1;
    bool interlaced = false;
    std::vector<GifColorType> localColors;  // empty: the global table
};

// Leaves interlacing off and the local table empty. A test that needs either sets the field on the
// returned frame.
GIFFrame gifFrame(int left, int top, int width, int height, std::vector<uint8_t> indexes, int disposal = 0,
                  int delayHundredths = 0, int transparent = -1) {
    GIFFrame f;
    f.left = left, f.top = top, f.width = width, f.height = height, f.indexes = std::move(indexes);
    f.disposal = disposal, f.delayHundredths = delayHundredths, f.transparent = transparent;
    return f;
}

// Indexes 1, 2 and 3 are red, green and blue, which the frame data in the tests relies on. The
// count has to stay a power of two, or GifMakeMapObject returns null.
const std::vector<GifColorType> kGlobal = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Writes the screen, the optional loop block, then each frame as a control block followed by its
// image. A negative loops leaves the loop block out altogether, which differs from 0, the value
// for endless repetition.
Data writeGIF(int width, int height, const std::vector<GIFFrame>& frames, int loops = -1) {
    Data out;
    int err = 0;
    GifFileType* gif = EGifOpen(
        &out,
        [](GifFileType* g, const GifByteType* bytes, int n) {
            // The callback returns how many bytes it took; giflib treats a smaller number than it
            // passed as a write failure.
            auto* d = static_cast<Data*>(g->UserData);
            d->insert(d->end(), bytes, bytes + n);
            return n;
        },
        &err);
    // Selects the 89a version, since control and application blocks don't exist in 87a.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = GifMakeMapObject(int(kGlobal.size()), kGlobal.data());
    EGifPutScreenDesc(gif, width, height, 8, 0, global);
    if (loops >= 0) {
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
        // The sub-block is the id 1 followed by the count, low byte first: 300 loops would be 1,
        // 0x2C, 0x01.
        const uint8_t sub[3] = {1, uint8_t(loops), uint8_t(loops >> 8)};
        EGifPutExtensionBlock(gif, 3, sub);
        EGifPutExtensionTrailer(gif);
    }
    for (const GIFFrame& f : frames) {
        // The first byte carries the disposal from bit 2 upward and the transparency flag in bit
        // 0, so disposal 3 with a transparent index is 3 << 2 | 1 = 13. The delay follows low byte
        // first: 150 hundredths is 0x96, 0x00.
        const uint8_t gce[4] = {uint8_t(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0)), uint8_t(f.delayHundredths),
                                uint8_t(f.delayHundredths >> 8), uint8_t(f.transparent >= 0 ? f.transparent : 0)};
        // A control block applies to the image after it, so it has to be written before that
        // image's descriptor.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
        ColorMapObject* local =
            f.localColors.empty() ? nullptr : GifMakeMapObject(int(f.localColors.size()), f.localColors.data());
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local);
        std::vector<int> order;
        if (f.interlaced) {
            // giflib writes lines in the order it is given them, so the interlaced order is made
            // here: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
            // Ten rows go out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
            for (int start : {0, 4, 2, 1})
                for (int y = start; y < f.height; y += start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2)
                    order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            // The row is copied because EGifPutLine takes a pointer to non-const pixels while the
            // frame is const.
            std::vector<GifPixelType> line(f.indexes.begin() + y * f.width, f.indexes.begin() + (y + 1) * f.width);
            EGifPutLine(gif, line.data(), f.width);
        }
        if (local) GifFreeMapObject(local);
    }
    // Closing writes the trailer byte and frees the GIF object, so gif must not be used after
    // this. The map made for the global table still belongs to this function.
    EGifCloseFile(gif, &err);
    GifFreeMapObject(global);
    return out;
}

// A GIF of one-pixel frames on a 1 × 1 screen, written byte by byte (giflib's
// writer is slow for thousands of frames): each frame a control block
// (disposal 1, 2 hundredths), then its image with a full local colour table
// of 256 entries whose entry 0 is (9, 8, 7).
Data tinyFramesGIF(size_t frames) {
    // After the signature come a 1 × 1 screen, low byte first, and 0x80, which announces a global
    // table of two colours. These are the black and white at the end.
    Data gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    for (size_t i = 0; i < frames; ++i) {
        // In the control block 0x04 is disposal 1 in bit 2 and the next two bytes are the delay.
        // After 0x2C come left, top, width and height, two bytes each. The last byte, 0x87,
        // announces a local table of 2^(7 + 1) = 256 entries.
        gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x04, 2, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x87});
        gif.insert(gif.end(), {9, 8, 7});
        // Fills entries 1 to 255, so that the table has the 768 bytes that its descriptor
        // promises.
        gif.insert(gif.end(), 255 * 3, 0);
        // A minimum code size of 2 makes codes 3 bits wide, packed from the low bits up: clear is
        // 4, then 0, then end is 5. That gives 4 + (0 << 3) + (5 << 6) = 0x144, stored as 0x44,
        // 0x01 in a sub-block of two bytes.
        gif.insert(gif.end(), {0x02, 0x02, 0x44, 0x01, 0x00});  // LZW: clear, index 0, end
    }
    gif.push_back(0x3B);
    return gif;
}

#ifdef IMAGE_TEST_HEAP_HOOKS
// The heap bytes allocated while a HeapCount lives (on any thread), through
// the address sanitizer's allocation hooks: what is live now and the most
// that was live at once, both counted from its start.
std::atomic<bool> heapCounting{false};
// The live count is signed because it can go below zero: a block allocated before counting began
// and freed during it is subtracted without having been added.
std::atomic<int64_t> heapLive{0}, heapPeak{0};

class HeapCount {
public:
    HeapCount() {
        // The static installs the hooks once per process, at the first construction. They stay in
        // place afterwards and do nothing while heapCounting is off. The counters are global, so
        // two HeapCounts must not live at the same time: the second would reset the first.
        static const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
        (void)installed;
        heapLive = 0;
        heapPeak = 0;
        // Counting is switched on last, after both counters are back at zero.
        heapCounting = true;
    }
    ~HeapCount() { heapCounting = false; }
    int64_t live() const { return heapLive; }
    int64_t peak() const { return heapPeak; }

private:
    static void onMalloc(const volatile void*, size_t size) {
        if (!heapCounting) return;
        const int64_t live = heapLive += int64_t(size);
        int64_t peak = heapPeak;
        // Raises the peak without a lock. When another thread changes it first, the failed
        // exchange reloads peak, and the loop ends as soon as the stored peak is at least this
        // thread's count.
        while (live > peak && !heapPeak.compare_exchange_weak(peak, live)) {
        }
    }
    static void onFree(const volatile void* p) {
        // A free hook gets only the pointer, so the sanitizer is asked for the block's size.
        // Freeing null releases nothing and is skipped.
        if (heapCounting && p) heapLive -= int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
    }
};
#endif

PixelRGBA8 rgb(const GifColorType& c) { return {c.Red, c.Green, c.Blue, 255}; }
using graphicstest::kClear;

// --- Tests ------------------------------------------------------------------------------

TEST(ImageTest, PNGRoundTripKeepsEveryPixel) {
    auto withAlpha = imageFromPixels(7, 5, [](int32_t x, int32_t y) {
        return PixelRGBA8{uint8_t(x * 30), uint8_t(y * 50), 200, uint8_t(x * 40)};  // alpha 0 in column 0
    });
    auto png = PNGRepresentation(withAlpha);
    ASSERT_TRUE(png);
    // Column 0 has alpha 0 but different colours from row to row. Comparing all the bytes
    // therefore also demands that colours under full transparency survive, which a premultiplying
    // round trip would lose.
    auto back = Image::imageWithData(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba(), withAlpha->rgba());
    EXPECT_TRUE(back->hasAlpha());

    // Without alpha the file is RGB (colour type 2) and reads back opaque.
    auto opaque = imageFromPixels(3, 4, distinct, 1, ImageOrientation::Up, false);
    png = PNGRepresentation(opaque);
    ASSERT_TRUE(png);
    // The signature takes 8 bytes and the header chunk's length and type 8 more; width and height
    // fill bytes 16 to 23, the bit depth is byte 24 and the colour type byte 25.
    EXPECT_EQ((*png)[25], 2);
    back = Image::imageWithData(*png, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba(), opaque->rgba());
    EXPECT_FALSE(back->hasAlpha());
    EXPECT_EQ(back->scale(), 2);
    // The size is in points: 3 × 4 pixels at scale 2 are 1.5 × 2.
    EXPECT_EQ(back->size(), (Size{1.5, 2}));
    EXPECT_FALSE(PNGRepresentation(nullptr));
}

// Covers the grey, RGB and palette forms at several depths, with and without alpha, keys and
// interlacing. Each has to come out as 8-bit RGBA equal to the formula: in "grey 2" the pixel (2,
// 1) has sample 17 % 4 = 1 and must read 85.
TEST(ImageTest, PNGVariantsDecodeToRGBA) {
    const PNGVariant variants[] = {
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, false, false},
        {"grey 2", PNG_COLOR_TYPE_GRAY, 2, false, false},
        {"grey 4 interlaced", PNG_COLOR_TYPE_GRAY, 4, true, false},
        {"grey 8 keyed", PNG_COLOR_TYPE_GRAY, 8, false, true},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false, false},
        {"grey alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
        {"grey alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
        {"rgb 8 keyed", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"rgb 16", PNG_COLOR_TYPE_RGB, 16, false, false},
        {"rgba 8 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
        {"rgba 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
        {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
        {"palette 2 with alpha", PNG_COLOR_TYPE_PALETTE, 2, false, true},
        {"palette 4 interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, false},
        {"palette 8 with alpha", PNG_COLOR_TYPE_PALETTE, 8, true, true},
    };
    const int32_t w = 13, h = 11;  // odd sizes exercise every interlace pass and partial bytes
    for (const PNGVariant& v : variants) {
        SCOPED_TRACE(v.name);
        Error error;
        auto image = Image::imageWithData(writeVariant(v, w, h), 1, &error);
        ASSERT_TRUE(image) << error.description();
        ASSERT_EQ(image->pixelWidth(), w);
        ASSERT_EQ(image->pixelHeight(), h);
        // The mask tests the alpha bit of the colour type, which only grey with alpha and RGBA
        // carry. A tRNS chunk counts as alpha too, for grey, RGB and palette files.
        const bool alpha = (v.colorType & PNG_COLOR_MASK_ALPHA) || v.trns;
        EXPECT_EQ(image->hasAlpha(), alpha);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const PixelRGBA8 want = expectedVariantPixel(v, x, y), got = image->pixel(x, y);
                ASSERT_EQ(got, want) << x << "," << y << " got " << int(got.r) << " " << int(got.g) << " "
                                     << int(got.b) << " " << int(got.a);
            }
    }
}

TEST(ImageTest, JPEGEncodingMapsQualityAndKeepsOrientation) {
    auto smooth = imageFromPixels(32, 24, [](int32_t x, int32_t y) {
        // None of the channels wraps at this size: red ends at 248, green at 230 and blue stays
        // between 105 and 159. A wrap would put a sharp edge in the picture, and the loss there
        // could exceed the tolerance below.
        return PixelRGBA8{uint8_t(x * 8), uint8_t(y * 10), uint8_t(128 + x - y), 255};
    });
    auto best = JPEGRepresentation(smooth, 1.0);
    auto worst = JPEGRepresentation(smooth, 0.0);
    ASSERT_TRUE(best && worst);
    EXPECT_GT(best->size(), worst->size());
    // The quality maps to lround(q × 100) held to 1...100.
    EXPECT_EQ(*JPEGRepresentation(smooth, 1.5), *best);
    // 0.004 gives lround(0.4) = 0 and -1 gives -100. Both are raised to 1, as is the 0.0 used for
    // worst, so the files are equal byte for byte.
    EXPECT_EQ(*JPEGRepresentation(smooth, 0.004), *worst);
    EXPECT_EQ(*JPEGRepresentation(smooth, -1), *worst);

    auto back = Image::imageWithData(*best);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->hasAlpha());
    int maxDiff = 0;
    // JPEG is lossy, so the largest difference over all bytes is bounded instead of asking for
    // equality.
    for (size_t i = 0; i < back->rgba().size(); ++i)
        maxDiff = std::max(maxDiff, std::abs(int(back->rgba()[i]) - int(smooth->rgba()[i])));
    EXPECT_LE(maxDiff, 12);

    // Alpha is dropped as if over black.
    auto translucent = imageFromPixels(8, 8, [](int32_t, int32_t) { return PixelRGBA8{255, 255, 255, 0}; });
    back = Image::imageWithData(*JPEGRepresentation(translucent, 1));
    // White with alpha 0 has to come out black; the 2 leaves room for compression loss.
    EXPECT_LE(back->pixel(4, 4).r, 2);

    // The orientation travels in the EXIF tag and comes back as the image's.
    for (int value = 0; value < 8; ++value) {
        // Counts on the eight orientations having the values 0 to 7.
        const auto o = ImageOrientation(value);
        SCOPED_TRACE(value);
        auto oriented = Image::imageWithImage(smooth, 1, o);
        auto jpeg = JPEGRepresentation(oriented, 0.8);
        ASSERT_TRUE(jpeg);
        auto decoded = Image::imageWithData(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->orientation(), o);
        // Sizes follow the orientation, so a quarter turn that was lost would show here as swapped
        // sides. The check below reads the same tag through the header-only path.
        EXPECT_EQ(decoded->size(), oriented->size());
        EXPECT_EQ(imagePropertiesOfData(*jpeg)->orientation, o);
    }
}

TEST(ImageTest, OrientationTurnsSizeAndPixelsUpright) {
    struct Case {
        ImageOrientation o;
        // In points and upright: 40 × 20 pixels at scale 2 are 20 × 10, and the quarter turns swap
        // that to 10 × 20.
        Size size;
        // The stored pixel that shows at the upright top-left and top-right.
        std::pair<int32_t, int32_t> topLeft, topRight;
    } cases[] = {
        {ImageOrientation::Up, {20, 10}, {0, 0}, {39, 0}},
        {ImageOrientation::Down, {20, 10}, {39, 19}, {0, 19}},
        {ImageOrientation::Left, {10, 20}, {39, 0}, {39, 19}},
        {ImageOrientation::Right, {10, 20}, {0, 19}, {0, 0}},
        {ImageOrientation::UpMirrored, {20, 10}, {39, 0}, {0, 0}},
        {ImageOrientation::DownMirrored, {20, 10}, {0, 19}, {39, 19}},
        {ImageOrientation::LeftMirrored, {10, 20}, {0, 0}, {0, 19}},
        {ImageOrientation::RightMirrored, {10, 20}, {39, 19}, {39, 0}},
    };
    // The colours repeat in places at this size, but the four corners that the cases look at stay
    // distinct. Red is 10 in column 0 and 1570 % 256 = 34 in column 39; green is 20 in row 0 and
    // 780 % 256 = 12 in row 19.
    auto stored = imageFromPixels(40, 20, distinct, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.o));
        auto image = stored->imageWithOrientation(c.o);
        EXPECT_EQ(image->size(), c.size);
        EXPECT_EQ(image->pixelWidth(), 40);  // the stored bitmap is untouched
        auto upright = image->uprightImage();
        EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
        EXPECT_EQ(upright->size(), c.size);
        EXPECT_EQ(upright->scale(), 2);
        EXPECT_EQ(upright->pixel(0, 0), stored->pixel(c.topLeft.first, c.topLeft.second));
        EXPECT_EQ(upright->pixel(upright->pixelWidth() - 1, 0), stored->pixel(c.topRight.first, c.topRight.second));
    }
    // An image that is already upright is returned as the same object, not as a copy.
    EXPECT_EQ(stored->uprightImage().get(), stored.get());
}

// The source has scale 2 and a quarter turn, yet rectangles are read in stored pixels and the
// cut-out comes back at scale 1 and upright. Neither property of the source may affect which
// pixels are cut.
TEST(ImageTest, CroppingCutsStoredPixels) {
    auto image = imageFromPixels(10, 8, distinct, 2, ImageOrientation::Right);
    struct Case {
        Rect rect;
        // Fractions widen the part to whole pixels: x from 2.5 to 3.5 and y from 3.2 to 4.2 become
        // 2 to 4 and 3 to 5. A negative size is turned round first, so {6, 5, -4, -2} covers the
        // same pixels as {2, 3, 4, 2}.
        Rect expected;  // in stored pixels; null: no image
    } cases[] = {
        {{2, 3, 4, 2}, {2, 3, 4, 2}},
        {{2.5, 3.2, 1, 1}, {2, 3, 2, 2}},      // rounded outward
        {{8, 6, 10, 10}, {8, 6, 2, 2}},        // cut to the bitmap
        {{6, 5, -4, -2}, {2, 3, 4, 2}},        // standardized
        {{-5, -5, 100, 100}, {0, 0, 10, 8}},
        {{20, 0, 5, 5}, Rect::null()},
        {{3, 3, 0, 4}, Rect::null()},
        {Rect::null(), Rect::null()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(stringFromRect(c.rect));
        auto cut = image->imageByCroppingToRect(c.rect);
        const auto part = image->bitmapPart(c.rect);
        // A part that is empty or misses the bitmap gives no result from any of the three methods,
        // so there is nothing further to compare.
        if (c.expected.isNull()) {
            EXPECT_FALSE(cut);
            EXPECT_FALSE(part);
            EXPECT_FALSE(image->uprightImageOfPart(c.rect));
            continue;
        }
        ASSERT_TRUE(cut);
        EXPECT_EQ(part, c.expected);
        EXPECT_EQ(cut->scale(), 1);
        EXPECT_EQ(cut->orientation(), ImageOrientation::Up);
        ASSERT_EQ(cut->pixelWidth(), int32_t(c.expected.width()));
        ASSERT_EQ(cut->pixelHeight(), int32_t(c.expected.height()));
        for (int32_t y = 0; y < cut->pixelHeight(); ++y)
            for (int32_t x = 0; x < cut->pixelWidth(); ++x)
                ASSERT_EQ(cut->pixel(x, y),
                          image->pixel(x + int32_t(c.expected.minX()), y + int32_t(c.expected.minY())));
        // The same part turned upright without the cut-out, in every
        // orientation, is the cut-out's upright image.
        for (int o = 0; o < 8; ++o) {
            SCOPED_TRACE(o);
            const auto orientation = ImageOrientation(o);
            // This route turns the part straight from the big bitmap, and the next line cuts first
            // and turns afterwards. Comparing both catches a turn that is taken about the whole
            // bitmap instead of the part.
            auto turned = image->imageWithOrientation(orientation)->uprightImageOfPart(c.rect);
            auto expected = cut->imageWithOrientation(orientation)->uprightImage();
            ASSERT_TRUE(turned);
            EXPECT_EQ(turned->scale(), 1);
            EXPECT_EQ(turned->orientation(), ImageOrientation::Up);
            EXPECT_EQ(turned->pixelWidth(), expected->pixelWidth());
            EXPECT_EQ(turned->rgba(), expected->rgba());
        }
    }
}

// There are two ways to scale. imageScaledToPixelSize resamples the stored bitmap and keeps scale
// and orientation, while imageScaledToSize draws the picture as it is seen and returns it upright.
TEST(ImageTest, ScalingResamples) {
    // 2 × 2 blocks of one colour each shrink to exactly that colour.
    const PixelRGBA8 colors[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 128}, {10, 20, 30, 255}};
    auto blocks = imageFromPixels(
        4, 4, [&](int32_t x, int32_t y) { return colors[(y / 2) * 2 + x / 2]; }, 2, ImageOrientation::Left);
    auto half = blocks->imageScaledToPixelSize(2, 2);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->scale(), 2);
    EXPECT_EQ(half->orientation(), ImageOrientation::Left);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(half->pixel(i % 2, i / 2), colors[i]) << i;

    // Shrinking a one-pixel checkerboard by 4 averages it to grey.
    auto checker = imageFromPixels(16, 16, [](int32_t x, int32_t y) {
        const uint8_t v = (x + y) % 2 ? 255 : 0;
        return PixelRGBA8{v, v, v, 255};
    });
    // So does drawing it upright under a quarter turn.
    for (auto grey : {checker->imageScaledToPixelSize(4, 4),
                      checker->imageWithOrientation(ImageOrientation::Right)->imageScaledToSize({4, 4})}) {
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) EXPECT_NEAR(grey->pixel(x, y).r, 128, 1) << x << "," << y;
    }

    // Drawing into a size in points turns the image upright; sides round up.
    auto drawn = blocks->imageScaledToSize({37.5, 150}, 1);
    ASSERT_TRUE(drawn);
    // 37.5 points at scale 1 don't fill whole pixels, so the width goes up to 38.
    EXPECT_EQ(drawn->pixelWidth(), 38);
    EXPECT_EQ(drawn->pixelHeight(), 150);
    EXPECT_EQ(drawn->orientation(), ImageOrientation::Up);
    // Left: the stored top-right block shows at the upright top-left.
    EXPECT_EQ(drawn->pixel(2, 2), colors[1]);
    // A side of zero gives no image, with both methods.
    EXPECT_FALSE(blocks->imageScaledToSize({0, 10}));
    EXPECT_FALSE(blocks->imageScaledToPixelSize(0, 3));
}

TEST(ImageTest, GIFFirstFrameLiesOnTheLogicalScreen) {
    // The shell's frame files: one image placed inside a larger screen.
    GIFFrame frame = gifFrame(2, 1, 3, 2, {1, 2, 3, 3, 2, 1});
    frame.delayHundredths = 7;
    auto image = Image::imageWithData(writeGIF(6, 4, {frame}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 6);
    EXPECT_EQ(image->pixelHeight(), 4);
    EXPECT_TRUE(image->hasAlpha());
    EXPECT_EQ(image->pixel(0, 0), kClear);
    // The frame's top-left pixel lies at (2, 1) and its bottom-right at (4, 2), the first and last
    // entries of its index list, both 1. Pixels outside the frame stay clear, not the screen's
    // background colour.
    EXPECT_EQ(image->pixel(2, 1), rgb(kGlobal[1]));
    EXPECT_EQ(image->pixel(4, 2), rgb(kGlobal[1]));
    EXPECT_EQ(image->pixel(5, 3), kClear);

    // Interlaced rows land where they belong; a local table wins.
    GIFFrame tall = gifFrame(0, 0, 1, 10, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1});
    // Rows are stored in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. A decoder that put them down as
    // they arrive would show row 8's colour in row 1 and break the alternation checked below.
    tall.interlaced = true;
    // Index 1 is red in the global table, so the expected (200, 100, 50) can only come from this
    // one.
    tall.localColors = {{9, 9, 9}, {200, 100, 50}};
    image = Image::imageWithData(writeGIF(1, 10, {tall}));
    ASSERT_TRUE(image);
    for (int32_t y = 0; y < 10; ++y)
        EXPECT_EQ(image->pixel(0, y), y % 2 ? (PixelRGBA8{200, 100, 50, 255}) : (PixelRGBA8{9, 9, 9, 255})) << y;
}

// A frame's disposal takes effect when the next frame is drawn. The image at an index therefore
// shows the screen with that frame painted and the disposals of the earlier ones already carried
// out.
TEST(ImageTest, GIFFramesAreComposedByTheirDisposal) {
    // A 4 × 1 screen. Frame 1 fills it red; each later frame paints one pixel.
    std::vector<GIFFrame> frames;
    frames.push_back(gifFrame(0, 0, 4, 1, {1, 1, 1, 1}, /*disposal*/ 1, /*delay*/ 10));
    // Disposal 2 clears only this frame's own rectangle, pixel 1, and leaves the red around it.
    // That pixel stays clear in both later images.
    frames.push_back(gifFrame(1, 0, 1, 1, {2}, 2, 20));      // green, then cleared
    frames.push_back(gifFrame(2, 0, 2, 1, {3, 0}, 3, 0, 0));   // blue + transparent index 0, then restored
    // Frame 3 painted pixel 2 blue with disposal 3, so the red from before it has to be back when
    // this frame is drawn.
    frames.push_back(gifFrame(0, 0, 1, 1, {2}, 0, 150));     // green over what is left
    auto source = ImageSource::create(writeGIF(4, 1, frames, 0));
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 4u);
    const PixelRGBA8 R = rgb(kGlobal[1]), G = rgb(kGlobal[2]), B = rgb(kGlobal[3]);
    const std::vector<PixelRGBA8> expected[4] = {
        {R, R, R, R},
        {R, G, R, R},
        {R, kClear, B, R},  // frame 2's pixel cleared; index 0 leaves pixel 3 as it was
        {G, kClear, R, R},  // frame 3 undone
    };
    const double delays[4] = {0.1, 0.2, 0, 1.5};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto image = source->imageAtIndex(i);
        ASSERT_TRUE(image);
        for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(image->pixel(x, 0), expected[i][size_t(x)]) << x;
        EXPECT_DOUBLE_EQ(source->delayAtIndex(i), delays[i]);
    }
    // The clamped delay replaces 0 by a tenth of a second and leaves 1.5 seconds alone, while
    // delayAtIndex reports the file's value as it is.
    EXPECT_DOUBLE_EQ(source->clampedDelayAtIndex(2), 0.1);
    EXPECT_DOUBLE_EQ(source->clampedDelayAtIndex(3), 1.5);
    EXPECT_EQ(source->loopCount(), 0);
    EXPECT_FALSE(source->imageAtIndex(4));
    // Without a loop block the count is absent, which callers can tell apart from the 0 of endless
    // repetition checked above.
    EXPECT_EQ(ImageSource::create(writeGIF(4, 1, frames))->loopCount(), std::nullopt);
}

TEST(ImageTest, AnAnimatedPictureKeepsAtMostTheFrameLimit) {
    // Pins the limit itself, so a change of the constant shows up here and not only through the
    // counts below.
    ASSERT_EQ(kImageSourceMaxFrames, 4096u);
    struct Case {
        size_t frames;
        size_t kept;
    };
    // One file lies exactly at the limit and one is a frame longer. The longer one must still
    // open, with the extra frame dropped rather than the whole picture refused.
    for (const Case& c : {Case{kImageSourceMaxFrames, kImageSourceMaxFrames},
                          Case{kImageSourceMaxFrames + 1, kImageSourceMaxFrames}}) {
        SCOPED_TRACE(c.frames);
        auto source = ImageSource::create(tinyFramesGIF(c.frames));
        ASSERT_TRUE(source);
        EXPECT_EQ(source->count(), c.kept);
        auto last = source->imageAtIndex(c.kept - 1);
        ASSERT_TRUE(last);
        // Reading the last kept frame shows that it has real pixels and its own local table, whose
        // entry 0 differs from the black of the global one.
        EXPECT_EQ(last->pixel(0, 0), (PixelRGBA8{9, 8, 7, 255}));
        EXPECT_DOUBLE_EQ(source->delayAtIndex(c.kept - 1), 0.02);
    }
}

// A frame of no pixels has nothing to show past the screen: it does not
// stretch it (a 126-byte file made a canvas of 8196 x 2307 pixels so, tens of
// megabytes written for nothing).
TEST(ImageTest, AGIFFrameOfNoPixelsDoesNotStretchTheScreen) {
    // A screen of width × height, then `frames` frames of the given size at
    // (left, 0), each without image data; two colours.
    auto gifOf = [](int screenWidth, int screenHeight, int left, int width, int height, size_t frames) {
        Data gif{'G', 'I', 'F', '8', '9', 'a'};
        // GIF numbers are stored low byte first: 8196 is 0x2004 and goes out as 0x04, 0x20.
        auto le = [&gif](int v) { gif.insert(gif.end(), {uint8_t(v), uint8_t(v >> 8)}); };
        le(screenWidth);
        le(screenHeight);
        // 0x80 announces a global table of two colours, (9, 8, 7) and (1, 2, 3), after the
        // background index and the aspect byte.
        gif.insert(gif.end(), {0x80, 0, 0, 9, 8, 7, 1, 2, 3});
        for (size_t i = 0; i < frames; ++i) {
            gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x04, 2, 0, 0, 0, 0x2C});
            le(left);
            le(0);
            le(width);
            le(height);
            // LZW: clear, index 0, end (one pixel; nothing for a frame of none).
            gif.insert(gif.end(), {0x00, 0x02, 0x02, 0x44, 0x01, 0x00});
        }
        gif.push_back(0x3B);
        return gif;
    };
    struct Case {
        const char* what;
        Data gif;
        // The canvas size expected. A frame with pixels widens it to left + width, 8000 + 1 = 8001
        // in the last case. A frame of zero width leaves it at the screen's size, even when its
        // height is 2307.
        int32_t width, height;
        size_t frames;
    } cases[] = {
        {"a frame of no pixels", gifOf(8196, 3, 388, 0, 2307, 1), 8196, 3, 1},
        {"a frame of no pixels beside", gifOf(10, 3, 0, 40, 0, 1), 10, 3, 1},
        {"a frame widening the screen", gifOf(1, 1, 8000, 1, 1, 1), 8001, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        auto image = Image::imageWithData(c.gif, 1, &error);
        auto source = ImageSource::create(c.gif);
        ASSERT_TRUE(image) << error.description();
        EXPECT_EQ(image->pixelWidth(), c.width);
        EXPECT_EQ(image->pixelHeight(), c.height);
        ASSERT_TRUE(source);
        // The frame of no pixels still counts as a frame; it just doesn't affect the canvas.
        EXPECT_EQ(source->count(), c.frames);
    }
}

TEST(ImageTest, DecodingAnAnimatedPictureHoldsNothingPerFrameBeyondTheFrames) {
#ifdef IMAGE_TEST_HEAP_HOOKS
    // 4096 one-pixel frames, each with its own 768-byte colour table. What
    // the decoder holds while it reads, beyond the frames it hands back, is
    // its working state and the frames' list: not a copy of each table read
    // so far (over 3 MiB here) nor an array of records grown one by one.
    const Data gif = tinyFramesGIF(kImageSourceMaxFrames);
    std::shared_ptr<ImageSource> source;
    int64_t working = 0, kept = 0;
    {
        // The file's bytes exist before counting starts and source is declared outside this block,
        // so the counts cover what create allocates and the frames outlive the counter.
        HeapCount heap;
        source = ImageSource::create(gif);
        // What is live at the end belongs to the source that was handed back. The peak minus that
        // is the extra memory held at the worst moment.
        working = heap.peak() - heap.live();
        kept = heap.live();
    }
    ASSERT_TRUE(source);
    EXPECT_EQ(source->count(), kImageSourceMaxFrames);
    // The limit is 1 MiB. Keeping a copy of each table would take 4096 × 768 = 3,145,728 bytes,
    // three times as much.
    EXPECT_LT(working, 1 << 20) << "kept " << kept;
#else
    GTEST_SKIP() << "counts the heap through the address sanitizer";
#endif
}
#undef IMAGE_TEST_HEAP_HOOKS

// Header properties describe the stored bitmap: the JPEG turned to the right still reports 12 × 7,
// with the orientation beside it, and the 16-bit grey file reports its own depth and colour model
// rather than those of the decoded RGBA.
TEST(ImageTest, HeadersAreReadWithoutDecoding) {
    auto image = imageFromPixels(12, 7, distinct);
    const Data png = *PNGRepresentation(image);
    const Data jpeg = *JPEGRepresentation(image->imageWithOrientation(ImageOrientation::Right), 0.5);
    // The only frame covers one pixel of the 9 × 5 screen and has no transparent index. The header
    // reports no alpha channel for it, although decoding a frame that leaves part of the screen
    // bare gives an image with alpha.
    const Data gif = writeGIF(9, 5, {gifFrame(0, 0, 1, 1, {1})});
    const Data grey16 = writeVariant({"grey 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false}, 3, 2);
    struct Case {
        const Data* data;
        ImageType type;
        int32_t w, h;
        ImageOrientation o;
        ImageColorModel model;
        int32_t bits;
        bool alpha;
    } cases[] = {
        {&png, ImageType::PNG, 12, 7, ImageOrientation::Up, ImageColorModel::RGB, 8, true},
        {&grey16, ImageType::PNG, 3, 2, ImageOrientation::Up, ImageColorModel::Gray, 16, true},
        {&jpeg, ImageType::JPEG, 12, 7, ImageOrientation::Right, ImageColorModel::RGB, 8, false},
        {&gif, ImageType::GIF, 9, 5, ImageOrientation::Up, ImageColorModel::RGB, 8, false},
    };
    for (const Case& c : cases) {
        auto props = imagePropertiesOfData(*c.data);
        ASSERT_TRUE(props);
        EXPECT_EQ(props->type, c.type);
        EXPECT_EQ(props->pixelWidth, c.w);
        EXPECT_EQ(props->pixelHeight, c.h);
        EXPECT_EQ(props->orientation, c.o);
        EXPECT_EQ(props->colorModel, c.model);
        EXPECT_EQ(props->bitsPerComponent, c.bits);
        EXPECT_EQ(props->hasAlphaChannel, c.alpha);
    }
    // The thumbnail is upright and bounded, never enlarged.
    auto source = ImageSource::create(jpeg);
    ASSERT_TRUE(source);
    auto thumb = source->thumbnail(4);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->orientation(), ImageOrientation::Up);
    // Upright, the picture is 7 × 12. Bringing the longer side to 4 makes the shorter one 7 × 4 /
    // 12 = 2.33, which becomes 2.
    EXPECT_EQ(thumb->pixelWidth(), 2);
    EXPECT_EQ(thumb->pixelHeight(), 4);
    EXPECT_EQ(source->thumbnail(100)->pixelHeight(), 12);
    // A limit of zero gives no thumbnail.
    EXPECT_FALSE(source->thumbnail(0));
}

TEST(ImageTest, FilesGiveTheirScaleByName) {
    testsupport::TempDir dir;
    const Data png = *PNGRepresentation(imageFromPixels(4, 6, distinct));
    for (auto [name, scale] : {std::pair{"icon.png", 1.0}, {"icon@2x.png", 2.0}, {"icon@3x.png", 3.0}}) {
        const std::string path = (dir.path() / name).string();
        ASSERT_TRUE(writeFileAtomically(path, png));
        auto image = Image::imageWithContentsOfFile(path);
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(image->scale(), scale);
        EXPECT_EQ(image->size(), (Size{4 / scale, 6 / scale}));
    }
    Error error;
    EXPECT_FALSE(Image::imageWithContentsOfFile((dir.path() / "missing.png").string(), &error));
    EXPECT_EQ(error.code, FoundationError::FileReadNoSuchFile);
}

// --- Hostile bytes ---------------------------------------------------------------------

Data withPNGSize(Data png, uint32_t w, uint32_t h) {
    // Width and height are at bytes 16 and 20 of a PNG, high byte first: 16000 becomes 00 00 3E
    // 80.
    for (int i = 0; i < 4; ++i) png[16 + i] = uint8_t(w >> (24 - 8 * i)), png[20 + i] = uint8_t(h >> (24 - 8 * i));
    // The checksum covers the chunk's type and its 13 data bytes, 17 in all from byte 12, and is
    // stored at byte 29. Without a new one the file would be refused as damaged before its size
    // was looked at.
    const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return png;
}

Data withJPEGSize(Data jpeg, uint16_t w, uint16_t h) {
    // Looks for the baseline frame header, 0xFF 0xC0. After the marker come two length bytes and
    // the precision, then the height at offset 5 and the width at offset 7. A file without that
    // marker, such as a progressive one, comes back unchanged.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
            jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
            break;
        }
    return jpeg;
}

TEST(ImageTest, HostileBytesGiveErrors) {
    auto small = imageFromPixels(8, 8, distinct);
    const Data png = *PNGRepresentation(small);
    const Data jpeg = *JPEGRepresentation(small, 0.9);
    const Data gif = writeGIF(4, 4, {gifFrame(0, 0, 4, 4, std::vector<uint8_t>(16, 1))});
    auto cut = [](const Data& d, size_t n) { return Data(d.begin(), d.begin() + ptrdiff_t(std::min(n, d.size()))); };
    Data gifHugeScreen = gif;
    // Bytes 6 to 9 hold the screen's width and height, so both become 65535.
    gifHugeScreen[6] = gifHugeScreen[7] = gifHugeScreen[8] = gifHugeScreen[9] = 0xff;
    Data gifGarbage = gif;
    // Overwrites the end of the image data but keeps the last byte, the trailer, so the file still
    // ends like a complete GIF.
    for (size_t i = gifGarbage.size() - 30; i < gifGarbage.size() - 1; ++i) gifGarbage[i] = 0xff;
    Data pngBadCRC = png;
    // Byte 30 belongs to the header's stored checksum, so the header fields themselves stay intact
    // and only the check fails.
    pngBadCRC[30] ^= 0xff;

    // Each case is broken in one place, to reach a particular refusal. "GIF without image" keeps
    // 13 bytes of header and screen plus 4 × 3 bytes of colour table, so it is well formed up to
    // the point where the first frame should start.
    struct Case {
        const char* what;
        Data data;
        int64_t code;  // 0: any image error
    } cases[] = {
        {"empty", {}, ImageError::UnknownFormat},
        {"text", dataFromString("<html>not an image</html>"), ImageError::UnknownFormat},
        {"PNG signature only", cut(png, 8), ImageError::Corrupt},
        {"PNG cut in its data", cut(png, png.size() - 20), ImageError::Corrupt},
        {"PNG header damaged", pngBadCRC, ImageError::Corrupt},
        {"PNG over the pixel limit", withPNGSize(png, 16000, 16000), ImageError::TooLarge},
        {"PNG over the side limit", withPNGSize(png, 100000, 1), 0},
        {"PNG of no pixels", withPNGSize(png, 0, 0), 0},
        {"JPEG marker only", cut(jpeg, 3), ImageError::Corrupt},
        {"JPEG header cut", cut(jpeg, 100), ImageError::Corrupt},
        {"JPEG over the limits", withJPEGSize(jpeg, 60000, 60000), ImageError::TooLarge},
        {"JPEG of no pixels", withJPEGSize(jpeg, 0, 8), ImageError::Corrupt},
        {"GIF signature only", cut(gif, 6), ImageError::Corrupt},
        {"GIF without image", cut(gif, 13 + 12), 0},
        {"GIF screen over the limits", gifHugeScreen, ImageError::TooLarge},
        {"GIF with broken image data", gifGarbage, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Error error;
        EXPECT_FALSE(Image::imageWithData(c.data, 1, &error));
        EXPECT_EQ(error.domain, kImageErrorDomain);
        if (c.code) {
            EXPECT_EQ(error.code, c.code) << error.description();
        }
        // A source may either refuse the bytes at once or open and then give no first image; both
        // count as an error here.
        EXPECT_FALSE(ImageSource::create(c.data) && ImageSource::create(c.data)->imageAtIndex(0));
    }
    // A JPEG cut inside its scan still shows what arrived, as the platform
    // shows a partly loaded photo.
    auto partial = Image::imageWithData(cut(jpeg, jpeg.size() - 40));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->pixelWidth(), 8);
    // Opaque throughout, what arrived and what did not.
    size_t translucent = 0;
    // The alpha is the fourth byte of each pixel. Rows that never arrived must have it at 255 too,
    // as the image counts as opaque.
    for (size_t i = 3; i < partial->rgba().size(); i += 4) translucent += partial->rgba()[i] != 255;
    EXPECT_EQ(translucent, 0u);
}

// --- JPEG pictures decoded when their pixels are first used -----------------------------

// How a test JPEG is laid out: colour planes and their sampling, restart
// markers, progressive scans.
struct JPEGLayout {
    const char* name;
    int components;  // 1 grey, 3 colour
    // Only the luma factors are set by writeJPEG; the chroma keeps the 1 × 1 that
    // jpeg_set_defaults gives it. Luma 2 × 2 therefore means one chroma sample for four pixels.
    int lumaH, lumaV;  // the luma plane's sampling (chroma at 1 × 1)
    // Rows of coded blocks between two restart markers; 0 writes none.
    int restartRows;
    bool progressive;
};

// The damage test picks the entries 0, 5 and 6 by position, and others take entry 0, so a new
// layout belongs at the end.
const JPEGLayout kJPEGLayouts[] = {
    {"4:2:0", 3, 2, 2, 0, false},
    {"4:2:2", 3, 2, 1, 0, false},
    {"4:4:4", 3, 1, 1, 0, false},
    {"4:4:0", 3, 1, 2, 0, false},
    {"grey", 1, 1, 1, 0, false},
    {"4:2:0 with restart markers", 3, 2, 2, 1, false},
    {"progressive", 3, 2, 2, 0, true},
};

// A w × h JPEG of colour noise over gradients, so that every pixel's colour
// depends on its neighbours' chroma wherever the planes are smoothed.
Data writeJPEG(const JPEGLayout& layout, int32_t w, int32_t h) {
    // The seed depends only on the size, and the standard fixes this generator's sequence, so a
    // given layout and size has the same samples on every run.
    std::mt19937 random(uint32_t(w * 131 + h));
    std::vector<uint8_t> samples(size_t(w) * size_t(h) * size_t(layout.components));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < layout.components; ++c)
                samples[(size_t(y) * size_t(w) + size_t(x)) * size_t(layout.components) + size_t(c)] =
                    uint8_t((x * (3 + c) + y * (5 - c) + int(random() % 90)) % 256);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager has to be in place before the compressor is created, because creation can
    // already report through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer the library allocates and grows the memory itself; it has to be released
    // with free after the compressor is done.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = layout.components;
    cinfo.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Fills in the parameters from the colour space and component count set above. It also resets
    // sampling, restarts and scans, so the layout's own settings have to come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    cinfo.comp_info[0].h_samp_factor = layout.lumaH;
    cinfo.comp_info[0].v_samp_factor = layout.lumaV;
    cinfo.restart_in_rows = layout.restartRows;
    if (layout.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = samples.data() + size_t(cinfo.next_scanline) * size_t(w) * size_t(layout.components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The size is final only after jpeg_finish_compress, which writes out the last bytes and the
    // end marker.
    Data out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

using graphicstest::kAllOrientations;

// The stored part (whole pixels within the bitmap) of a bitmap W pixels wide
// turned upright, placed through the orientation's map of the normalised
// bitmap: every stored pixel centre lands in the upright pixel it shows in.
std::vector<uint8_t> turnedPart(const std::vector<uint8_t>& rgba, int32_t W, const Rect& part,
                                ImageOrientation orientation) {
    const int32_t x0 = int32_t(part.minX()), y0 = int32_t(part.minY());
    const int32_t w = int32_t(part.width()), h = int32_t(part.height());
    const bool swap = orientationSwapsSides(orientation);
    // The part's sides as they are after turning; uw is also the row length of the result.
    const int32_t uw = swap ? h : w, uh = swap ? w : h;
    const AffineTransform map = orientationTransform(orientation);
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    for (int32_t sy = 0; sy < h; ++sy)
        for (int32_t sx = 0; sx < w; ++sx) {
            // Centres are mapped, not corners. In a mirrored row of 4, pixel 0 has its centre at
            // 0.125, which goes to 0.875 and 0.875 × 4 = 3.5, so column 3. Its corner would map to
            // 1.0 and land in column 4, outside the row.
            const Point p = map.apply(Point{(sx + 0.5) / w, (sy + 0.5) / h});
            const auto dx = size_t(std::floor(p.x * uw)), dy = size_t(std::floor(p.y * uh));
            // The source is addressed with the full bitmap's width W, the result with the part's
            // upright width.
            const size_t from = size_t(y0 + sy) * size_t(W) + size_t(x0 + sx);
            std::memcpy(&out[(dy * size_t(uw) + dx) * 4], &rgba[from * 4], 4);
        }
    return out;
}

// The bitmap the decoder gives for the whole of the bytes, as decoding at
// once did.
std::vector<uint8_t> decodedAtOnce(const Data& jpeg) {
    // Failure gives an empty vector, which the callers notice by size or by comparison.
    auto bitmap = imagecodec::decodeJPEG(jpeg.data(), jpeg.size(), nullptr);
    return bitmap ? bitmap->rgba : std::vector<uint8_t>{};
}

// Parts of a 150 × 70 bitmap: whole, at the edges, inside away from block
// bounds, on block bounds, single pixels and lines, and reaching out of it.
const Rect kJPEGParts[] = {
    {0, 0, 150, 70},  {1, 1, 148, 68},  {37, 5, 50, 41}, {64, 16, 16, 16}, {48, 8, 33, 17}, {70, 30, 1, 1},
    {149, 0, 1, 70},  {0, 69, 150, 1},  {0, 0, 1, 1},    {100, 20, 45, 33}, {120, 50, 60, 40}, {-5, -5, 20, 20},
    {33.5, 7.25, 40, 12.5},
};

// Asks for each part first and for the whole bitmap last, in every layout and orientation, and
// compares both with the eager decoder. The order matters: after rgba() has been called, the parts
// could be taken from the finished pixels and would no longer show how they come out of the bytes.
TEST(ImageTest, JPEGPicturesDecodeOnFirstUseToTheSamePixels) {
    constexpr int32_t W = 150, H = 70;
    for (const JPEGLayout& layout : kJPEGLayouts) {
        SCOPED_TRACE(layout.name);
        const Data jpeg = writeJPEG(layout, W, H);
        const std::vector<uint8_t> whole = decodedAtOnce(jpeg);
        ASSERT_EQ(whole.size(), size_t(W) * H * 4);
        for (ImageOrientation orientation : kAllOrientations) {
            SCOPED_TRACE(int(orientation));
            // Made from the bytes and never decoded whole in this loop: every
            // part comes from the bytes on its own.
            auto image = Image::imageWithImage(Image::imageWithData(jpeg, 2), 2, orientation);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->pixelWidth(), W);
            EXPECT_EQ(image->pixelHeight(), H);
            EXPECT_EQ(image->scale(), 2);
            EXPECT_FALSE(image->hasAlpha());
            EXPECT_TRUE(image->isOpaqueInPart(Rect(0, 0, W, H)));
            for (const Rect& rect : kJPEGParts) {
                SCOPED_TRACE(testing::Message() << rect.minX() << "," << rect.minY() << " " << rect.width() << "x"
                                                << rect.height());
                // The part as whole pixels inside the bitmap: {33.5, 7.25, 40, 12.5} becomes {33,
                // 7, 41, 13}. Each rectangle in the list touches the bitmap, so there is a value
                // to take.
                const Rect part = *image->bitmapPart(rect);
                auto upright = image->uprightImageOfPart(rect);
                ASSERT_TRUE(upright);
                const bool swap = orientationSwapsSides(orientation);
                EXPECT_EQ(upright->pixelWidth(), int32_t(swap ? part.height() : part.width()));
                EXPECT_EQ(upright->pixelHeight(), int32_t(swap ? part.width() : part.height()));
                EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
                EXPECT_EQ(upright->scale(), 1);
                EXPECT_FALSE(upright->hasAlpha());
                // Compared inside EXPECT_TRUE so that a mismatch doesn't print the buffers; the
                // whole bitmap has 150 × 70 × 4 = 42,000 bytes.
                EXPECT_TRUE(upright->rgba() == turnedPart(whole, W, part, orientation));
                // Cropping keeps the stored direction, so its bytes equal the turned part's only
                // when nothing is turned.
                if (orientation == ImageOrientation::Up) {
                    auto cut = image->imageByCroppingToRect(rect);
                    ASSERT_TRUE(cut);
                    EXPECT_EQ(cut->pixelWidth(), int32_t(part.width()));
                    EXPECT_TRUE(cut->rgba() == upright->rgba());
                }
            }
            // Decoded whole at last: the pixels of decoding at once, and the
            // parts made from them the same as before.
            EXPECT_TRUE(image->rgba() == whole);
            EXPECT_EQ(image->pixel(W - 1, H - 1), (PixelRGBA8{whole[whole.size() - 4], whole[whole.size() - 3],
                                                              whole[whole.size() - 2], 255}));
            EXPECT_TRUE(image->uprightImageOfPart(kJPEGParts[2])->rgba() ==
                        turnedPart(whole, W, kJPEGParts[2], orientation));
        }
    }
    // The orientation written in the file's EXIF segment is read with the
    // header.
    auto right = Image::imageWithData(writeJPEG(kJPEGLayouts[0], W, H));
    auto saved = JPEGRepresentation(right->imageWithOrientation(ImageOrientation::Right), 0.9);
    auto back = Image::imageWithData(*saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->orientation(), ImageOrientation::Right);
    // At scale 1 the stored 150 × 70 pixels show as 70 × 150 points after the quarter turn.
    EXPECT_EQ(back->size(), (Size{double(H), double(W)}));
    // The reference is decoded from the saved file, since encoding a second time changes the
    // pixels of the first JPEG slightly.
    EXPECT_TRUE(back->uprightImageOfPart(kJPEGParts[4])->rgba() ==
                turnedPart(decodedAtOnce(*saved), W, kJPEGParts[4], ImageOrientation::Right));
}

// For each damaged file both decoders have to agree: either both refuse it with the same error, or
// both accept it with the same size and pixels. The test doesn't say which of the two should
// happen.
TEST(ImageTest, DamagedJPEGPicturesFailOrShowAsDecodingAtOnceDid) {
    constexpr int32_t W = 150, H = 70;
    for (const JPEGLayout& layout : {kJPEGLayouts[0], kJPEGLayouts[5], kJPEGLayouts[6]}) {
        SCOPED_TRACE(layout.name);
        const Data jpeg = writeJPEG(layout, W, H);
        size_t scan = 0;  // the first byte after the start-of-scan segment
        for (size_t i = 2; i + 3 < jpeg.size(); ++i)
            if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) {
                // The segment's length field follows the two marker bytes, high byte first, and
                // counts itself. With a length of 12 the scan data starts at i + 14. A progressive
                // file has several scans, and this finds the first.
                scan = i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
                break;
            }
        ASSERT_GT(scan, 0u);
        auto cut = [&](size_t n) { return Data(jpeg.begin(), jpeg.begin() + ptrdiff_t(n)); };
        auto damaged = [&](size_t from, size_t count, uint8_t value) {
            Data d = jpeg;
            // Stops short of the last two bytes, so the end marker survives and the damage stays
            // within the data before it.
            for (size_t i = from; i < from + count && i + 2 < d.size(); ++i) d[i] = value;
            return d;
        };
        Data trailing = jpeg;
        trailing.insert(trailing.end(), {0x12, 0x34, 0xff, 0xd9, 0x00});
        const struct Case {
            const char* what;
            Data data;
        } cases[] = {
            {"whole", jpeg},
            {"cut in the header", cut(scan - 4)},
            {"cut where the scan starts", cut(scan)},
            {"cut inside the scan", cut(scan + (jpeg.size() - scan) / 3)},
            {"cut before its end marker", cut(jpeg.size() - 2)},
            {"scan bytes set to ones", damaged(scan + (jpeg.size() - scan) / 2, 40, 0xff)},
            {"scan bytes set to zero", damaged(scan + 20, 200, 0x00)},
            {"scan bytes scrambled", damaged(scan + 100, 7, 0x5a)},
            {"bytes after its end", trailing},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Error before, now;
            auto atOnce = imagecodec::decodeJPEG(c.data.data(), c.data.size(), &before);
            auto image = Image::imageWithData(c.data, 1, &now);
            // Compares only success here; the error or the pixels are checked below, depending on
            // the outcome.
            ASSERT_EQ(bool(image), bool(atOnce));
            if (!image) {
                EXPECT_EQ(now.domain, before.domain);
                EXPECT_EQ(now.code, before.code);
                continue;
            }
            EXPECT_EQ(image->pixelWidth(), atOnce->width);
            EXPECT_EQ(image->pixelHeight(), atOnce->height);
            // These are the whole bitmap, an inner part and one that reaches past the lower right
            // corner, {120, 50, 60, 40}, which is cut to 30 × 20. They are asked for before rgba()
            // below, so damaged data also goes through the part route first.
            for (const Rect& rect : {kJPEGParts[0], kJPEGParts[2], kJPEGParts[10]}) {
                const Rect part = *image->bitmapPart(rect);
                auto turned = Image::imageWithImage(image, 1, ImageOrientation::Left)->uprightImageOfPart(rect);
                EXPECT_TRUE(turned->rgba() == turnedPart(atOnce->rgba, W, part, ImageOrientation::Left));
            }
            EXPECT_TRUE(image->rgba() == atOnce->rgba);
        }
    }
}

// Starts four threads on a picture whose pixels nobody has used yet, with different first calls:
// two want the whole bitmap, one a single pixel and one a turned part. Each must get what a lone
// caller would.
TEST(ImageTest, AJPEGPictureTouchedFirstOnSeveralThreadsDecodesOnce) {
    constexpr int32_t W = 150, H = 70;
    const Data jpeg = writeJPEG(kJPEGLayouts[0], W, H);
    const std::vector<uint8_t> whole = decodedAtOnce(jpeg);
    // Each round makes a new image, since the first use can happen only once per image.
    for (int round = 0; round < 8; ++round) {
        std::shared_ptr<const Image> image =
            Image::imageWithImage(Image::imageWithData(jpeg), 1, ImageOrientation::Right);
        ASSERT_TRUE(image);
        constexpr int kThreads = 4;
        std::latch start(kThreads);
        // Each thread writes only its own slot, and the slots are read after all threads have
        // joined, so no lock is needed.
        std::vector<uint8_t> seen[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Holds every thread until the last has started, so that their first calls fall
                // close together.
                start.arrive_and_wait();
                switch (t) {
                    case 0:
                    case 1: seen[t] = image->rgba(); break;
                    case 2: {
                        const PixelRGBA8 p = image->pixel(3, 4);
                        seen[t] = {p.r, p.g, p.b, p.a};
                        break;
                    }
                    default: seen[t] = image->uprightImageOfPart(kJPEGParts[2])->rgba(); break;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(seen[0] == whole);
        EXPECT_TRUE(seen[1] == whole);
        // Pixel (3, 4) starts at byte (4 × 150 + 3) × 4 = 2412 of the stored bitmap. pixel() takes
        // stored coordinates, so the Right orientation plays no part.
        EXPECT_TRUE(seen[2] == std::vector<uint8_t>(whole.begin() + (4 * W + 3) * 4, whole.begin() + (4 * W + 4) * 4));
        EXPECT_TRUE(seen[3] == turnedPart(whole, W, kJPEGParts[2], ImageOrientation::Right));
        // Repeated calls have to give a reference to the same buffer, not to a new one each time.
        EXPECT_EQ(&image->rgba(), &image->rgba());
    }
}

// Opacity is decided by the alpha bytes within the part, not by the image's alpha flag, which is
// set here throughout.
TEST(ImageTest, OpacityOfAPartIsReadFromItsPixels) {
    // One translucent pixel at (5, 3) of an 8 × 6 bitmap.
    auto image = imageFromPixels(8, 6, [](int32_t x, int32_t y) {
        return PixelRGBA8{uint8_t(x), uint8_t(y), 9, uint8_t(x == 5 && y == 3 ? 254 : 255)};
    });
    // A part with fractions counts each pixel it touches: {4.5, 2.5, 1, 1} widens to columns 4 and
    // 5 and rows 2 and 3 and so meets the translucent pixel. A part that is empty or outside the
    // bitmap holds no translucent pixel and counts as opaque.
    const struct {
        Rect part;
        bool opaque;
    } cases[] = {
        {{0, 0, 8, 6}, false}, {{5, 3, 1, 1}, false}, {{4.5, 2.5, 1, 1}, false}, {{0, 0, 5, 6}, true},
        {{6, 0, 2, 6}, true},  {{0, 4, 8, 2}, true},  {{20, 20, 4, 4}, true},    {{0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.part.minX() << "," << c.part.minY() << " " << c.part.width());
        EXPECT_EQ(image->isOpaqueInPart(c.part), c.opaque);
        // The part is in stored pixels, so turning the image doesn't change the answer.
        EXPECT_EQ(image->imageWithOrientation(ImageOrientation::Left)->isOpaqueInPart(c.part), c.opaque);
    }
    // A JPEG's pixels all have full alpha.
    auto jpeg = Image::imageWithData(*JPEGRepresentation(image, 0.9));
    // The source had one pixel of alpha 254, but encoding dropped its alpha, so the whole picture
    // reads back opaque.
    EXPECT_TRUE(jpeg->isOpaqueInPart(Rect(0, 0, 8, 6)));
}

}  // namespace

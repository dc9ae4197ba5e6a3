// The GIF splitter and view against an independent reader: Debian's Python
// imaging library makes the fixtures (frame offsets, local tables, transparent
// indexes, disposal 0-3, delays), decodes our frame files and composes the
// frames its own way; the composed frames must match it pixel for pixel.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <sstream>

#include "app/ClientInstall.h"
#include "app/CommonViewController.h"
#include "app/CommonWebviewController.h"
#include "app/ui/GIFImageView.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/Subprocess.h"

using namespace platform;
using namespace tovaran;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// "make": every fixture as lines "fixture NAME BASE64", "ends OFFSET..." (where
// each image's data ends), "raw X Y W H HEX" per frame (the frame's own
// pixels, its transparent index clear) and "composed W H HEX" per frame as
// the library composes them. "read": base64 files on stdin → "W H HEX" each.
const char* const kScript = R"PY(
import sys, io, base64
from PIL import Image, ImageSequence

# The image data PIL writes for the indices (interlaced when PIL chooses).
def lzw(indices, w, h, bits):
    im = Image.new('P', (w, h))
    im.putdata(indices)
    im.putpalette([(i * 37) % 256 for i in range(3 << bits)])
    buf = io.BytesIO()
    im.save(buf, 'GIF', optimize=False)
    d = buf.getvalue()
    assert list(Image.open(io.BytesIO(d)).getdata()) == indices
    i = 13 + (3 * (2 << (d[10] & 7)) if d[10] & 0x80 else 0)
    while d[i] != 0x2C:
        assert d[i] == 0x21
        i += 2
        while d[i]:
            i += d[i] + 1
        i += 1
    i += 10
    interlaced = d[i - 1] & 0x40
    if d[i - 1] & 0x80:
        i += 3 * (2 << (d[i - 1] & 7))
    start = i
    i += 1
    while d[i]:
        i += d[i] + 1
    return d[start:i + 1], interlaced

def table(colours, bits):
    flat = [v for c in colours for v in c]
    return bytes(flat + [0] * (3 * (2 << bits) - len(flat)))

def gif(sw, sh, gct, frames, version=b'GIF89a'):
    out = bytearray(version)
    gbits = 2
    packed = (0x80 | 0x70 | gbits) if gct else 0x70
    out += bytes([sw & 255, sw >> 8, sh & 255, sh >> 8, packed, 0, 0])
    if gct:
        out += table(gct, gbits)
    ends = []
    for f in frames:
        disposal, delay, transp = f['gce']
        out += bytes([0x21, 0xF9, 4, (disposal << 2) | (1 if transp is not None else 0), delay & 255, delay >> 8,
                      transp or 0, 0])
        x, y, w, h = f['area']
        local = f.get('local')
        pixels, interlaced = lzw(f['indices'], w, h, 1 if local else gbits)
        lp = ((0x80 | 1) if local else 0) | interlaced
        out += bytes([0x2C, x & 255, x >> 8, y & 255, y >> 8, w & 255, w >> 8, h & 255, h >> 8, lp])
        if local:
            out += table(local, 1)
        out += pixels
        ends.append(len(out))
    out += b';'
    return bytes(out), ends

def pattern(w, h, n, k):
    return [(x * 3 + y * 5 + k) % n for y in range(h) for x in range(w)]

GCT = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255), (128, 64, 32), (10, 20, 30)]
LOCAL = [(200, 100, 50), (50, 100, 200), (90, 90, 90), (250, 250, 250)]

FIXTURES = {
    'dispose012': (20, 16, [
        dict(gce=(0, 10, 7), area=(0, 0, 20, 16), indices=pattern(20, 16, 8, 0)),
        dict(gce=(1, 20, None), area=(3, 2, 8, 6), local=LOCAL, indices=pattern(8, 6, 4, 1)),
        dict(gce=(2, 0, 3), area=(10, 5, 9, 9), indices=pattern(9, 9, 5, 2)),
        dict(gce=(1, 5, 0), area=(0, 0, 6, 4), indices=pattern(6, 4, 3, 0)),
        dict(gce=(0, 7, None), area=(12, 0, 8, 8), indices=pattern(8, 8, 7, 3)),
    ]),
    'dispose3': (12, 10, [
        dict(gce=(0, 10, 7), area=(0, 0, 12, 10), indices=pattern(12, 10, 8, 4)),
        dict(gce=(3, 10, None), area=(2, 1, 7, 6), local=LOCAL, indices=pattern(7, 6, 4, 0)),
        dict(gce=(1, 10, 2), area=(5, 4, 6, 5), indices=pattern(6, 5, 4, 1)),
    ]),
    'delays': (6, 5, [
        dict(gce=(1, d, None), area=(0, 0, 6, 5), indices=pattern(6, 5, 7, i)) for i, d in enumerate([10, 20, 30])
    ]),
}

def rgba(colours, transp, indices):
    out = bytearray()
    for i in indices:
        out += bytes(colours[i]) + bytes([0 if i == transp else 255])
    return out.hex()

cmd = sys.argv[1]
if cmd == 'make':
    for name, (sw, sh, frames) in FIXTURES.items():
        data, ends = gif(sw, sh, GCT, frames)
        print('fixture', name, base64.b64encode(data).decode())
        print('ends', *ends)
        for f in frames:
            print('raw', *f['area'], rgba(f.get('local') or GCT, f['gce'][2], f['indices']))
        for f in ImageSequence.Iterator(Image.open(io.BytesIO(data))):
            print('composed', f.width, f.height, f.convert('RGBA').tobytes().hex())
elif cmd == 'read':
    for line in sys.stdin.read().split():
        im = Image.open(io.BytesIO(base64.b64decode(line)))
        im.load()
        print(im.width, im.height, im.convert('RGBA').tobytes().hex())
)PY";

testsupport::ProcessResult python(const std::string& command, const std::string& input = {}) {
    return testsupport::runProcess({kPython, "-c", kScript, command}, input);
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Transparent pixels compare equal whatever colour they carry.
std::vector<uint8_t> normalised(std::vector<uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    return rgba;
}

struct RawFrame {
    Rect area;
    std::vector<uint8_t> rgba;
};

struct Fixture {
    Data data;
    std::vector<size_t> ends;
    std::vector<RawFrame> raw;
    std::vector<std::vector<uint8_t>> composed;
    int32_t width = 0, height = 0;
};

const std::map<std::string, Fixture>& fixtures() {
    static auto& all = *new std::map<std::string, Fixture>([] {
        std::map<std::string, Fixture> made;
        auto result = python("make");
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::istringstream lines(result.out);
        std::string line;
        Fixture* current = nullptr;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "fixture") {
                std::string name, b64;
                words >> name >> b64;
                current = &made[name];
                current->data = *base64Decode(b64);
            } else if (kind == "ends") {
                size_t end;
                while (words >> end) current->ends.push_back(end);
            } else if (kind == "raw") {
                double x, y, w, h;
                std::string hex;
                words >> x >> y >> w >> h >> hex;
                current->raw.push_back({Rect{x, y, w, h}, fromHex(hex)});
            } else if (kind == "composed") {
                std::string hex;
                words >> current->width >> current->height >> hex;
                current->composed.push_back(normalised(fromHex(hex)));
            }
        }
        return made;
    }());
    return all;
}

struct Decoded {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

std::vector<Decoded> readWithPython(const std::vector<Data>& files) {
    std::string input;
    for (const auto& file : files) input += base64Encode(std::span<const uint8_t>(file)) + "\n";
    auto result = python("read", input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<Decoded> decoded;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        Decoded d;
        std::string hex;
        std::istringstream(line) >> d.width >> d.height >> hex;
        d.rgba = fromHex(hex);
        decoded.push_back(std::move(d));
    }
    return decoded;
}

std::vector<uint8_t> crop(const std::vector<uint8_t>& rgba, int32_t width, const Rect& area) {
    std::vector<uint8_t> out;
    for (int32_t y = int32_t(area.origin.y); y < int32_t(area.origin.y + area.size.height); ++y) {
        const size_t from = (size_t(y) * size_t(width) + size_t(area.origin.x)) * 4;
        out.insert(out.end(), rgba.begin() + long(from), rgba.begin() + long(from + size_t(area.size.width) * 4));
    }
    return out;
}

// A GIF of one-pixel images (LZW: clear, 0, end) on a screen of the size,
// each after the bytes given for it (a control block, an extension ...).
Data onePixelGif(int32_t width, int32_t height, const std::vector<Data>& beforeEachImage,
                 const char* version = "GIF89a") {
    Data gif(version, version + 6);
    gif.insert(gif.end(), {uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), 0x80, 0, 0});
    gif.insert(gif.end(), {0, 0, 0, 255, 255, 255});
    for (const auto& before : beforeEachImage) {
        gif.insert(gif.end(), before.begin(), before.end());
        gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00});
    }
    gif.push_back(0x3B);
    return gif;
}

Data control(int disposal, int delay) {
    return {0x21, 0xF9, 0x04, uint8_t(disposal << 2), uint8_t(delay), uint8_t(delay >> 8), 0, 0};
}

TEST(GifTest, EachFrameFileReadByTheLibraryHoldsTheFramesOwnPixels) {
    for (const auto& [name, fixture] : fixtures()) {
        SCOPED_TRACE(name);
        auto frames = GIFImageView::getGifFrames(fixture.data);
        ASSERT_EQ(frames.size(), fixture.raw.size());
        std::vector<Data> files;
        for (const auto& frame : frames) files.push_back(frame->data);
        auto decoded = readWithPython(files);
        ASSERT_EQ(decoded.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& frame = *frames[i];
            EXPECT_EQ(frame.area, fixture.raw[i].area);
            EXPECT_EQ(Data(frame.data.begin(), frame.data.begin() + 6), dataFromString("GIF89a"));
            ASSERT_EQ(frame.header.size(), 8u);
            EXPECT_EQ(Data(frame.header.begin(), frame.header.begin() + 3), (Data{0x21, 0xF9, 0x04}));
            // Every frame file keeps the input's screen size.
            EXPECT_EQ(decoded[i].width, fixture.width);
            EXPECT_EQ(decoded[i].height, fixture.height);
            EXPECT_EQ(normalised(crop(decoded[i].rgba, decoded[i].width, frame.area)),
                      normalised(fixture.raw[i].rgba));
        }
    }
    // The frame with a local table carries it as its file's global table,
    // the screen's packed byte rewritten to its size (four entries: bits 1).
    auto frames = GIFImageView::getGifFrames(fixtures().at("dispose012").data);
    EXPECT_EQ(frames[1]->data[10], 0x80 | 0x70 | 1);
    EXPECT_EQ(frames[0]->data[10], 0x80 | 0x70 | 2);
}

TEST(GifTest, ComposedFramesMatchTheLibraryPixelForPixel) {
    for (const auto& [name, fixture] : fixtures()) {
        SCOPED_TRACE(name);
        auto view = GIFImageView::createWithGIFData(fixture.data);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->animationImages.size(), fixture.composed.size());
        for (size_t i = 0; i < fixture.composed.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& image = *view->animationImages[i];
            ASSERT_EQ(image.pixelWidth(), fixture.width);
            ASSERT_EQ(image.pixelHeight(), fixture.height);
            EXPECT_EQ(normalised(image.rgba()), fixture.composed[i]);
        }
        EXPECT_EQ(view->image, view->animationImages.front());
        EXPECT_EQ(view->frame(), (Rect{0, 0, double(fixture.width), double(fixture.height)}));
    }
}

TEST(GifTest, AfterADisposalThreeFrameTheCanvasIsExactlyWhatItWasBefore) {
    const auto& fixture = fixtures().at("dispose3");
    auto view = GIFImageView::createWithGIFData(fixture.data);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->animationImages.size(), 3u);
    // Frame 1 (disposal 3) covers pixels that frame 0 left transparent: a
    // restore that only draws the old canvas over would keep them.
    const Rect restoredArea = view->GIF_frames[1]->area;
    const Rect nextArea = view->GIF_frames[2]->area;
    const auto& before = *view->animationImages[0];
    const auto& after = *view->animationImages[2];
    bool coveredTransparent = false;
    for (int32_t y = 0; y < fixture.height; ++y) {
        for (int32_t x = 0; x < fixture.width; ++x) {
            if (nextArea.containsPoint(Point{x + 0.5, y + 0.5})) continue;
            if (restoredArea.containsPoint(Point{x + 0.5, y + 0.5}) && before.pixel(x, y).a == 0)
                coveredTransparent = true;
            EXPECT_EQ(after.pixel(x, y), before.pixel(x, y)) << x << "," << y;
        }
    }
    EXPECT_TRUE(coveredTransparent);
}

TEST(GifTest, DelaysMakeTheAnimationsLengthAndZeroBecomesTen) {
    auto delays = GIFImageView::createWithGIFData(fixtures().at("delays").data);
    ASSERT_TRUE(delays);
    EXPECT_EQ(delays->animationImages.size(), 3u);
    EXPECT_DOUBLE_EQ(delays->animationDuration, 0.6);
    EXPECT_EQ(delays->animationRepeatCount, 0);
    EXPECT_TRUE(delays->isAnimating());

    // Delays 10, 20, 0, 5, 7: the 0 counts as 10.
    auto mixed = GIFImageView::createWithGIFData(fixtures().at("dispose012").data);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->GIF_frames[2]->delay, 10);
    EXPECT_DOUBLE_EQ(mixed->animationDuration, (10 + 20 + 10 + 5 + 7) / 100.0);

    auto none = GIFImageView::createWithGIFData(onePixelGif(1, 1, {control(0, 0), control(1, 0)}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->animationImages.size(), 2u);
    EXPECT_DOUBLE_EQ(none->animationDuration, 0.2);
}

TEST(GifTest, SignatureShortAndForeignInput) {
    for (const std::string text : {"", "G", "GI", "GIF"}) {
        SCOPED_TRACE(text.size());
        EXPECT_FALSE(GIFImageView::createWithGIFData(dataFromString(text)));
    }
    EXPECT_TRUE(GIFImageView::isGifImage(dataFromString("GIF8")));
    EXPECT_FALSE(GIFImageView::isGifImage(dataFromString("GIF9a")));
    // Four bytes: a view, but nothing the platform can show.
    auto bare = GIFImageView::createWithGIFData(dataFromString("GIF8"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->image);
    EXPECT_TRUE(bare->animationImages.empty());

    // Not a GIF: a plain image view of the data.
    auto picture = Image::create(3, 2, std::vector<uint8_t>(3 * 2 * 4, 200));
    auto png = PNGRepresentation(picture);
    ASSERT_TRUE(png);
    auto plain = GIFImageView::createWithGIFData(*png);
    ASSERT_TRUE(plain && plain->image);
    EXPECT_EQ(plain->image->pixelWidth(), 3);
    EXPECT_TRUE(plain->animationImages.empty());
    EXPECT_FALSE(plain->isAnimating());
    EXPECT_EQ(plain->frame(), (Rect{0, 0, 3, 2}));

    // A GIF without control blocks has no frames: the platform's still image.
    auto still = GIFImageView::createWithGIFData(onePixelGif(1, 1, {{}}));
    ASSERT_TRUE(still && still->image);
    EXPECT_TRUE(still->GIF_frames.empty());
    EXPECT_TRUE(still->animationImages.empty());

    // Version 87a splits the same way.
    Data old = fixtures().at("delays").data;
    std::copy_n("GIF87a", 6, old.begin());
    auto split87 = GIFImageView::getGifFrames(old);
    auto split89 = GIFImageView::getGifFrames(fixtures().at("delays").data);
    ASSERT_EQ(split87.size(), 3u);
    for (size_t i = 0; i < split87.size(); ++i) EXPECT_EQ(split87[i]->data, split89[i]->data);

    // Index access past the frames.
    auto view = GIFImageView::createWithGIFData(fixtures().at("delays").data);
    EXPECT_TRUE(view->getFrameAsDataAtIndex(2));
    EXPECT_TRUE(view->getFrameAsImageAtIndex(0));
    EXPECT_FALSE(view->getFrameAsDataAtIndex(3));
    EXPECT_FALSE(view->getFrameAsDataAtIndex(-1));
    EXPECT_FALSE(view->getFrameAsImageAtIndex(3));
}

TEST(GifTest, AnApplicationExtensionHoldingF904IsTakenForAControlBlock) {
    // An application extension whose identifier bytes hold F9 04: the five
    // bytes after them are read as a control block (disposal 1, delay 42),
    // the rest of the extension is passed over byte by byte.
    const Data application{0x21, 0xFF, 0x0B, 'A', 'B', 0xF9, 0x04, 0x04, 42, 0, 0, 0, 'Q', 'R', 'S', 'T', 0x00};
    auto frames = GIFImageView::getGifFrames(onePixelGif(1, 1, {application}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->delay, 42);
    EXPECT_EQ(frames[0]->disposalMethod, 1);
    EXPECT_EQ(frames[0]->header, (Data{0x21, 0xF9, 0x04, 0x04, 42, 0, 0, 0}));
    // Without F9 04 the same extension makes no frame.
    Data plain = application;
    plain[5] = 'C';
    EXPECT_TRUE(GIFImageView::getGifFrames(onePixelGif(1, 1, {plain})).empty());
}

TEST(GifTest, ImagesWithoutTheirOwnControlBlock) {
    // An image before the first control block is dropped; a second image
    // after one control block replaces the first; a control block that no
    // image follows makes no frame.
    const Data twoControls = [] {
        Data d = control(0, 3);
        Data more = control(2, 4);
        d.insert(d.end(), more.begin(), more.end());
        return d;
    }();
    auto frames = GIFImageView::getGifFrames(onePixelGif(2, 2, {{}, control(0, 7), {}, twoControls}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->delay, 7);
    EXPECT_EQ(frames[1]->delay, 4);
    EXPECT_EQ(frames[1]->disposalMethod, 2);
}

TEST(GifTest, TruncationAtEveryOffsetKeepsTheFramesCompletedSoFar) {
    for (const auto& [name, fixture] : fixtures()) {
        SCOPED_TRACE(name);
        const auto whole = GIFImageView::getGifFrames(fixture.data);
        for (size_t n = 0; n <= fixture.data.size(); ++n) {
            SCOPED_TRACE(n);
            const Data prefix(fixture.data.begin(), fixture.data.begin() + long(n));
            const auto frames = GIFImageView::getGifFrames(prefix);
            const size_t complete = size_t(std::count_if(fixture.ends.begin(), fixture.ends.end(),
                                                         [&](size_t end) { return end <= n; }));
            ASSERT_EQ(frames.size(), complete);
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i]->data, whole[i]->data);
                EXPECT_EQ(frames[i]->delay, whole[i]->delay);
            }
            auto view = GIFImageView::createWithGIFData(prefix);
            if (n < 4) {
                EXPECT_FALSE(view);
            } else {
                ASSERT_TRUE(view);
                EXPECT_EQ(view->animationImages.size(), complete);
            }
        }
    }
}

TEST(GifTest, ComposedFramesOverTheMemoryBudgetAreNotAnimated) {
    // 4096 × 2048 RGBA is 32 MiB a frame: four fit the 128 MiB budget, five don't.
    ASSERT_EQ(kGIFAnimationMemoryBudget, uint64_t(128) << 20);
    struct Case {
        size_t frames;
        bool animated;
    };
    for (const Case& c : {Case{4, true}, Case{5, false}}) {
        SCOPED_TRACE(c.frames);
        auto view = GIFImageView::createWithGIFData(
            onePixelGif(4096, 2048, std::vector<Data>(c.frames, control(1, 10))));
        ASSERT_TRUE(view && view->image);
        EXPECT_EQ(view->animationImages.size(), c.animated ? c.frames : 0u);
        EXPECT_EQ(view->isAnimating(), c.animated);
        EXPECT_EQ(view->image->pixelWidth(), 4096);
    }
}

TEST(GifTest, AGifOfManyTinyFramesKeepsAtMostTheFrameLimit) {
    // One-pixel frames cost next to nothing in pixels: what bounds them is
    // the frame limit. Up to it every frame is split; past it the split ends
    // there.
    ASSERT_EQ(kGIFMaxFrames, 4096u);
    struct Case {
        size_t frames;
        size_t kept;
    };
    for (const Case& c : {Case{kGIFMaxFrames, kGIFMaxFrames}, Case{kGIFMaxFrames + 1, kGIFMaxFrames},
                          Case{20000, kGIFMaxFrames}}) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(GIFImageView::getGifFrames(onePixelGif(1, 1, std::vector<Data>(c.frames, control(1, 2)))).size(),
                  c.kept);
    }

    // The view of 20000 frames (about 500 KB) plays the first 4096.
    auto view = GIFImageView::createWithGIFData(onePixelGif(1, 1, std::vector<Data>(20000, control(1, 2))));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->GIF_frames.size(), kGIFMaxFrames);
    EXPECT_EQ(view->animationImages.size(), kGIFMaxFrames);
    EXPECT_TRUE(view->isAnimating());
    EXPECT_DOUBLE_EQ(view->animationDuration, 0.02 * double(kGIFMaxFrames));
    // What it holds: a pixel per frame, and per frame its file (43 bytes
    // with a two-colour table), its control block and the records, all
    // well under a kilobyte.
    EXPECT_EQ(view->composedPixelBytes, 4 * kGIFMaxFrames);
    EXPECT_GT(view->frameDataBytes, (43 + 8) * kGIFMaxFrames);
    EXPECT_LT(view->frameDataBytes, 1024 * kGIFMaxFrames);
}

TEST(GifTest, ARunOfControlBlocksWithoutImagesHoldsOneFrameRecord) {
    // 20000 control blocks and one image: the last block takes the image,
    // and the blocks before it never pile up as frames.
    Data blocks;
    for (int i = 0; i < 20000; ++i) {
        const Data block = control(0, i % 100);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    auto frames = GIFImageView::getGifFrames(onePixelGif(1, 1, {blocks}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->delay, 19999 % 100);
    // Control blocks without images don't count toward the frame limit.
    std::vector<Data> imagesAfterRuns(kGIFMaxFrames, control(0, 0));
    imagesAfterRuns[0] = blocks;
    EXPECT_EQ(GIFImageView::getGifFrames(onePixelGif(1, 1, imagesAfterRuns)).size(), kGIFMaxFrames);
}

TEST(GifTest, FrameDataOverItsBudgetShowsTheStillImage) {
    // Frames whose files carry more than the frame data budget beside a few
    // pixels: each file is a one-pixel GIF followed by bytes that no decoder
    // reads (past its trailer), as much as the case asks.
    const Data onePixel = onePixelGif(1, 1, {control(1, 10)});
    struct Case {
        uint64_t bytesPerFrame;
        bool animated;
    };
    for (const Case& c : {Case{kGIFFrameDataBudget / 2 - (64 << 10), true},
                          Case{kGIFFrameDataBudget / 2 + (64 << 10), false}}) {
        SCOPED_TRACE(c.bytesPerFrame);
        std::vector<std::shared_ptr<GifDecoderFrame>> frames;
        for (int i = 0; i < 2; ++i) {
            auto frame = std::make_shared<GifDecoderFrame>();
            frame->data = onePixel;
            frame->data.resize(c.bytesPerFrame, 0);
            frame->data.shrink_to_fit();
            frame->header = control(1, 10);
            frame->area = Rect{0, 0, 1, 1};
            frames.push_back(frame);
        }
        GIFImageView view;
        view.setGIF_frames(frames);
        EXPECT_EQ(view.isAnimating(), c.animated);
        EXPECT_EQ(view.animationImages.size(), c.animated ? 2u : 0u);
        ASSERT_TRUE(view.image);
        EXPECT_EQ(view.composedPixelBytes, c.animated ? 8u : 0u);
        EXPECT_GE(view.frameDataBytes, 2 * c.bytesPerFrame);
        EXPECT_EQ(view.frameDataBytes <= kGIFFrameDataBudget, c.animated);
    }
}

TEST(GifTest, TheBundlesLoadingAnimationPlaysInThePageAndGoesAway) {
    RunLoop::markMainThread();
    auto device = Device::createTemporary();
    ASSERT_TRUE(device);
    ASSERT_TRUE(installClient(*device, "127.0.0.1:9"));
    ASSERT_TRUE(enterClient(device));

    auto webView = std::make_shared<CommonWebviewController>(Rect{0, 64, 320, 416});
    auto errorView = std::make_shared<ImageView>(Rect{0, 0, 10, 10});
    errorView->tag = kLoadErrorViewTag;
    webView->addSubview(errorView);

    webView->startLoadingAnimation();
    EXPECT_FALSE(errorView->superview());
    auto loading = std::dynamic_pointer_cast<GIFImageView>(webView->viewWithTag(kLoadingAnimationViewTag));
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->superview(), webView);
    EXPECT_GT(loading->animationImages.size(), 1u);
    EXPECT_TRUE(loading->isAnimating());
    EXPECT_EQ(loading->center(), (Point{160, 208}));

    webView->addSubview(errorView);
    webView->stopLoadingAnimation();
    EXPECT_FALSE(webView->viewWithTag(kLoadingAnimationViewTag));
    EXPECT_FALSE(webView->viewWithTag(kLoadErrorViewTag));

    webView->startLoadingAnimation();
    webView->addSubview(errorView);
    webView->stopErrorPage();
    EXPECT_FALSE(webView->viewWithTag(kLoadingAnimationViewTag));
    EXPECT_FALSE(webView->viewWithTag(kLoadErrorViewTag));

    Sandbox::setCurrent(nullptr);
    Device::setCurrent(nullptr);
}

}  // namespace

// Our codecs against an independent implementation: Debian's Python imaging
// library reads what we write and writes what we read, in a subprocess.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <span>
#include <sstream>

#include "platform/core/Text.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/ImageSource.h"
#include "tests/support/Subprocess.h"

using namespace platform;

namespace {

// An absolute path, so PATH does not decide which interpreter runs. That interpreter must have PIL
// installed, or the script stops at its import with a non-zero exit code.
constexpr const char* kPython = "/usr/bin/python3";

// Commands:
//   read           stdin: base64 file → "W H ORIENTATION HEX" (RGBA as the library decodes it;
//                  ORIENTATION is the EXIF tag or 0)
//   make           → lines "NAME W H BASE64 HEX", HEX the RGBA of the library's own decoding;
//                  GIF frames as further lines "NAME#i DURATION_MS HEX"
const char* const kScript = R"PY(
import sys, io, base64
from PIL import Image, ImageSequence

def rgba_hex(im):
    return im.convert('RGBA').tobytes().hex()

cmd = sys.argv[1]
if cmd == 'read':
    im = Image.open(io.BytesIO(base64.b64decode(sys.stdin.read())))
    im.load()
    o = im.getexif().get(0x0112, 0)
    print(im.width, im.height, o, rgba_hex(im))
elif cmd == 'make':
    W, H = 23, 17
    def pattern(mode):
        im = Image.new(mode, (W, H))
        px = im.load()
        for y in range(H):
            for x in range(W):
                r, g, b = (x * 11) % 256, (y * 15) % 256, (x * y) % 256
                if mode == 'RGBA': px[x, y] = (r, g, b, (x * 13 + y * 7) % 256)
                elif mode == 'RGB': px[x, y] = (r, g, b)
                elif mode == 'L': px[x, y] = (x * 11 + y) % 256
                elif mode == 'CMYK': px[x, y] = (r, g, b, 0)
                elif mode == 'P': px[x, y] = (x + y) % 4
        return im
    def emit(name, im, fmt, **opts):
        buf = io.BytesIO()
        im.save(buf, fmt, **opts)
        data = buf.getvalue()
        back = Image.open(io.BytesIO(data))
        back.load()
        print(name, back.width, back.height, base64.b64encode(data).decode(), rgba_hex(back))
    emit('png-rgba', pattern('RGBA'), 'PNG')
    emit('png-rgb', pattern('RGB'), 'PNG')
    emit('png-grey', pattern('L'), 'PNG')
    pal = pattern('P')
    pal.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 10] + [0] * 756)
    emit('png-palette', pal, 'PNG', transparency=2)
    emit('jpeg-rgb', pattern('RGB'), 'JPEG', quality=90)
    emit('jpeg-grey', pattern('L'), 'JPEG', quality=90)
    emit('jpeg-cmyk', pattern('CMYK'), 'JPEG', quality=90)
    emit('jpeg-progressive', pattern('RGB'), 'JPEG', quality=80, progressive=True)
    frames = []
    for i, colour in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255)]):
        f = Image.new('RGB', (8, 6), (255, 255, 255))
        for y in range(6):
            for x in range(i * 2, i * 2 + 3):
                f.putpixel((x, y), colour)
        frames.append(f)
    buf = io.BytesIO()
    frames[0].save(buf, 'GIF', save_all=True, append_images=frames[1:], duration=[100, 200, 300], loop=0)
    data = buf.getvalue()
    back = Image.open(io.BytesIO(data))
    print('gif', back.width, back.height, base64.b64encode(data).decode(), rgba_hex(back))
    for i, f in enumerate(ImageSequence.Iterator(back)):
        print('gif#%d' % i, f.info.get('duration', 0), rgba_hex(f))
)PY";

// With -c the script's own arguments start at sys.argv[1], so the first element of args is the
// command.
testsupport::ProcessResult python(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{kPython, "-c", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProcess(argv, input);
}

// Takes two digits at a time, so "ff00" gives 255, 0. A lone last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The fields follow the order of the line printed by the read command. The zeros stay when nothing
// was printed, so the callers' size checks then fail.
struct Decoded {
    int32_t width = 0, height = 0;
    int orientation = 0;
    std::vector<uint8_t> rgba;
};

// The file travels as base64 because the script reads stdin as text. A failed run is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value; parsing then goes on
// with whatever was printed.
Decoded readWithPython(const Data& file) {
    auto result = python({"read"}, base64Encode(std::span<const uint8_t>(file)));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    Decoded d;
    std::string hex;
    std::istringstream(result.out) >> d.width >> d.height >> d.orientation >> hex;
    d.rgba = fromHex(hex);
    return d;
}

// The largest and the mean difference of the colour channels (alpha ignored).
std::pair<int, double> difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int most = 0;
    double sum = 0;
    size_t n = 0;
    // Only the common length is walked, so buffers of different sizes are not reported here.
    // Channel differences of 0, 3 and 6 give a largest of 6 and a mean of 3.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (i % 4 == 3) continue;
        const int d = std::abs(int(a[i]) - int(b[i]));
        most = std::max(most, d);
        sum += d, ++n;
    }
    // Empty input has no channels to average and gives {0, 0} instead of dividing by zero.
    return {most, n ? sum / double(n) : 0};
}

// The colours change smoothly, which JPEG keeps well: at 64 by 48 the third channel peaks at (63 +
// 47) * 2 = 220 and never wraps. With alpha on, pixel (0, 0) has alpha 0 and others are partly
// transparent, so a round trip must also keep the colour under transparent pixels.
std::shared_ptr<Image> interopGradient(int32_t w, int32_t h, bool alpha) {
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x + y) * 2),
                                     uint8_t(alpha ? (x * 7 + y * 3) % 256 : 255)});
    return Image::create(w, h, std::move(rgba), 1, ImageOrientation::Up, alpha);
}

TEST(ImageInteropTest, TheLibraryReadsOurPNGExactly) {
    // The opaque round checks that a picture without transparency comes back with alpha 255
    // throughout.
    for (bool alpha : {true, false}) {
        SCOPED_TRACE(alpha);
        auto image = interopGradient(37, 29, alpha);
        const Decoded d = readWithPython(*PNGRepresentation(image));
        EXPECT_EQ(d.width, 37);
        EXPECT_EQ(d.height, 29);
        EXPECT_EQ(d.rgba, image->rgba());
    }
}

TEST(ImageInteropTest, TheLibraryReadsOurJPEGAndItsOrientation) {
    auto image = interopGradient(64, 48, false);
    const Data jpeg = *JPEGRepresentation(image->imageWithOrientation(ImageOrientation::Right), 0.95);
    const Decoded d = readWithPython(jpeg);
    // Still 64 by 48: the orientation is written as a tag and the stored pixels are not turned.
    // EXIF value 6 is the one that asks for a quarter turn clockwise on display.
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, 48);
    EXPECT_EQ(d.orientation, 6);
    auto [most, mean] = difference(d.rgba, image->rgba());
    // Measured against the source pixels, so this includes the loss from encoding. The first bound
    // limits the worst single channel, the second catches a slight shift across the whole picture.
    EXPECT_LE(most, 24);
    EXPECT_LE(mean, 2.0);
    // Both decoders sit on the same kind of decoder; they agree closely.
    auto ours = Image::imageWithData(jpeg);
    ASSERT_TRUE(ours);
    // Both sides decode the same bytes, so the encoding loss cancels out and the bound can be much
    // tighter.
    EXPECT_LE(difference(d.rgba, ours->rgba()).first, 2);
}

// A file written by the library, with the library's own decoding of it as the expected pixels.
struct Made {
    int32_t width = 0, height = 0;
    Data file;
    std::vector<uint8_t> rgba;
};

TEST(ImageInteropTest, WeReadWhatTheLibraryWrites) {
    // One run produces all the samples; without its output there is nothing to parse, so a failure
    // ends the test.
    auto result = python({"make"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::map<std::string, Made> made;
    std::vector<std::pair<int, std::vector<uint8_t>>> gifFrames;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        // Matches only names that begin with "gif#". These lines have three fields, not five, and
        // must be taken out before the general parse; the plain "gif" line carries the file and
        // falls through. Frames arrive in playing order, so their position in gifFrames is the
        // frame index.
        if (name.rfind("gif#", 0) == 0) {
            int duration = 0;
            std::string hex;
            in >> duration >> hex;
            gifFrames.push_back({duration, fromHex(hex)});
            continue;
        }
        Made m;
        std::string b64, hex;
        in >> m.width >> m.height >> b64 >> hex;
        m.file = *base64Decode(b64);
        m.rgba = fromHex(hex);
        made[name] = std::move(m);
    }
    // Four PNGs, four JPEGs and one GIF. Checking the count first reports a lost line here, before
    // made.at throws for a missing name.
    ASSERT_EQ(made.size(), 9u);

    // Lossless formats must match exactly. JPEG decoders may round differently, and CMYK gets one
    // step more because it is also converted to RGB.
    struct Case {
        const char* name;
        int tolerance;  // 0: exact, alpha included
    } cases[] = {
        {"png-rgba", 0}, {"png-rgb", 0},       {"png-grey", 0},         {"png-palette", 0},
        {"jpeg-rgb", 2}, {"jpeg-grey", 2},     {"jpeg-cmyk", 3},        {"jpeg-progressive", 2},
        {"gif", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Made& m = made.at(c.name);
        Error error;
        auto image = Image::imageWithData(m.file, 1, &error);
        ASSERT_TRUE(image) << error.description();
        EXPECT_EQ(image->pixelWidth(), m.width);
        EXPECT_EQ(image->pixelHeight(), m.height);
        // The exact branch compares size and alpha too; the tolerant one looks at colour only,
        // through difference.
        if (c.tolerance == 0) EXPECT_EQ(image->rgba(), m.rgba);
        else EXPECT_LE(difference(image->rgba(), m.rgba).first, c.tolerance);
    }
    // Decoded pixels are RGBA for either file, so the colour model of the source has to be read
    // from the properties.
    EXPECT_EQ(imagePropertiesOfData(made.at("jpeg-cmyk").file)->colorModel, ImageColorModel::CMYK);
    EXPECT_EQ(imagePropertiesOfData(made.at("jpeg-grey").file)->colorModel, ImageColorModel::Gray);
    // The palette's transparent entry reads as transparent.
    EXPECT_EQ(Image::imageWithData(made.at("png-palette").file)->pixel(2, 0).a, 0);

    // The animated GIF: frames as the library composes them, delays in seconds.
    auto source = ImageSource::create(made.at("gif").file);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), gifFrames.size());
    // Fixes the number of frames itself: two empty lists would agree above, and the loop below
    // would then check nothing.
    ASSERT_EQ(gifFrames.size(), 3u);
    // The script saves with loop=0, which in a GIF means repeating without end.
    EXPECT_EQ(source->loopCount(), 0);
    for (size_t i = 0; i < gifFrames.size(); ++i) {
        SCOPED_TRACE(i);
        // The script prints milliseconds, so 100 must read as 0.1. GIF stores hundredths of a
        // second, which hold 100, 200 and 300 ms without rounding.
        EXPECT_DOUBLE_EQ(source->delayAtIndex(i), gifFrames[i].first / 1000.0);
        // Whole composed frames are compared: frame 1 has green columns 2 to 4 on white, with
        // nothing left of the red columns 0 and 1 from frame 0.
        EXPECT_EQ(source->imageAtIndex(i)->rgba(), gifFrames[i].second);
    }
}

}  // namespace

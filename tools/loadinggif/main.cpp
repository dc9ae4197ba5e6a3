// Draws the client's loading spinner, app/Resources/loading.gif, with giflib
// (run again after a change: `build/tools/loadinggif/tovaran-loading-gif
// app/Resources/loading.gif`).
//
// Twelve dots on a ring, each a shade lighter than the one ahead of it; every
// frame turns the shades one dot on. Transparent background, each frame
// cleared before the next (disposal 2), 8 hundredths a frame, looping for ever.
#include <gif_lib.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSide = 48;
constexpr int kDots = 12;
constexpr double kRing = 17;  // radius of the ring the dots sit on
constexpr double kDot = 3.5;  // radius of a dot
constexpr int kDelayHundredths = 8;
constexpr int kAccent[3] = {222, 72, 52};
constexpr GifByteType kTransparent = 0;  // palette index left transparent
constexpr int kPaletteSize = 16;         // a power of two holding 1 + kDots colours

// Index 0 transparent (white), 1..kDots the accent faded towards white.
std::vector<GifColorType> palette() {
    std::vector<GifColorType> colours(kPaletteSize, GifColorType{255, 255, 255});
    for (int shade = 0; shade < kDots; ++shade) {
        const double keep = 1.0 - double(shade) / kDots * 0.85;
        auto fade = [&](int c) { return GifByteType(std::lround(c * keep + 255 * (1 - keep))); };
        colours[1 + shade] = GifColorType{fade(kAccent[0]), fade(kAccent[1]), fade(kAccent[2])};
    }
    return colours;
}

std::vector<GifByteType> frame(int step) {
    std::vector<GifByteType> pixels(kSide * kSide, kTransparent);
    const double centre = kSide / 2.0;
    for (int dot = 0; dot < kDots; ++dot) {
        const double angle = 2 * M_PI * dot / kDots - M_PI / 2;
        const double x = centre + kRing * std::cos(angle), y = centre + kRing * std::sin(angle);
        const int shade = ((step - dot) % kDots + kDots) % kDots;
        for (int py = 0; py < kSide; ++py)
            for (int px = 0; px < kSide; ++px) {
                const double dx = px + 0.5 - x, dy = py + 0.5 - y;
                if (dx * dx + dy * dy <= kDot * kDot) pixels[py * kSide + px] = GifByteType(1 + shade);
            }
    }
    return pixels;
}

bool fail(GifFileType* gif, const char* what, int error) {
    std::fprintf(stderr, "tovaran-loading-gif: %s: %s\n", what, GifErrorString(error));
    if (gif) EGifCloseFile(gif, nullptr);
    return false;
}

bool write(const char* path) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path, false, &error);
    if (!gif) return fail(nullptr, "cannot open the output", error);
    EGifSetGifVersion(gif, true);
    auto colours = palette();
    ColorMapObject* map = GifMakeMapObject(kPaletteSize, colours.data());
    const int screen = EGifPutScreenDesc(gif, kSide, kSide, 8, 0, map);
    GifFreeMapObject(map);
    if (screen == GIF_ERROR) return fail(gif, "screen", gif->Error);

    // Loop for ever: the application extension "NETSCAPE2.0" with a count of 0.
    const GifByteType loop[] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
        return fail(gif, "loop extension", gif->Error);

    for (int step = 0; step < kDots; ++step) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSE_BACKGROUND;
        control.DelayTime = kDelayHundredths;
        control.TransparentColor = kTransparent;
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&control, extension);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_ERROR)
            return fail(gif, "frame control", gif->Error);
        if (EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr) == GIF_ERROR)
            return fail(gif, "frame", gif->Error);
        auto pixels = frame(step);
        for (int row = 0; row < kSide; ++row)
            if (EGifPutLine(gif, pixels.data() + row * kSide, kSide) == GIF_ERROR)
                return fail(gif, "frame pixels", gif->Error);
    }
    if (EGifCloseFile(gif, &error) == GIF_ERROR) {
        std::fprintf(stderr, "tovaran-loading-gif: close: %s\n", GifErrorString(error));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.gif\n", argv[0]);
        return 2;
    }
    return write(argv[1]) ? 0 : 1;
}

// The shell's GIF view (split into frame files, each decoded by the platform,
// composed on a bitmap context) beside giflib decoding the same file and
// composing the same frames plainly into RGBA buffers. The file: 200 frames
// on a 480 × 270 screen, a full first frame, then moving patches with
// disposal 1, 2 and 3 and a transparent index, as a screen recording gives.
//
// Each pair runs twice. SplitAndCompose hands the heap back to the system as
// glibc starts out doing (blocks of 128 KiB and more mapped afresh, free
// space at the top over 128 KiB returned), so every frame buffer is touched
// fresh and both sides mostly pay page faults. SplitAndComposeReused keeps
// freed memory in the process (nothing mapped apart, nothing returned) after
// one warm-up pass, so frame buffers are reused from one run to the next and
// both sides pay only for the work they do on the pixels.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/ui/GIFImageView.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"

namespace {

constexpr int kWidth = 480, kHeight = 270, kFrames = 200;
constexpr int kTransparent = 255;

int appendOutput(GifFileType* gif, const GifByteType* bytes, int length) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + length);
    return length;
}

const std::vector<uint8_t>& sampleGif() {
    static auto& data = *new std::vector<uint8_t>([] {
        std::vector<uint8_t> out;
        int error = 0;
        GifFileType* gif = EGifOpen(&out, appendOutput, &error);
        GifColorType colours[256];
        for (int i = 0; i < 256; ++i)
            colours[i] = {GifByteType(i), GifByteType((i * 7) & 255), GifByteType(255 - i)};
        ColorMapObject* map = GifMakeMapObject(256, colours);
        EGifSetGifVersion(gif, true);
        EGifPutScreenDesc(gif, kWidth, kHeight, 8, 0, map);
        std::vector<GifPixelType> line(kWidth);
        for (int f = 0; f < kFrames; ++f) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = f == 0 ? DISPOSE_DO_NOT : 1 + f % 3;
            gcb.DelayTime = 4;
            gcb.TransparentColor = kTransparent;
            GifByteType extension[4];
            const size_t length = EGifGCBToExtension(&gcb, extension);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension);
            const int w = f == 0 ? kWidth : 160, h = f == 0 ? kHeight : 90;
            const int left = f == 0 ? 0 : (f * 13) % (kWidth - w), top = f == 0 ? 0 : (f * 7) % (kHeight - h);
            EGifPutImageDesc(gif, left, top, w, h, false, nullptr);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x)
                    line[size_t(x)] = (x + y) % 17 == 0 ? kTransparent : GifPixelType((x / 8 + y / 8 + f) % 200);
                EGifPutLine(gif, line.data(), w);
            }
        }
        EGifCloseFile(gif, &error);
        GifFreeMapObject(map);
        return out;
    }());
    return data;
}

struct Input {
    const std::vector<uint8_t>* data;
    size_t at = 0;
};

int readInput(GifFileType* gif, GifByteType* bytes, int length) {
    auto* input = static_cast<Input*>(gif->UserData);
    const size_t n = std::min(size_t(length), input->data->size() - input->at);
    std::memcpy(bytes, input->data->data() + input->at, n);
    input->at += n;
    return int(n);
}

// giflib's frames composed as the view composes them: each frame over the
// canvas (its transparent index leaves the canvas), a copy of the canvas per
// frame, then disposal 2 clears the area and 3 restores the canvas.
std::vector<std::vector<uint8_t>> decodeWithGiflib(const std::vector<uint8_t>& data) {
    Input input{&data};
    int error = 0;
    GifFileType* gif = DGifOpen(&input, readInput, &error);
    std::vector<std::vector<uint8_t>> frames;
    if (!gif || DGifSlurp(gif) != GIF_OK) {
        if (gif) DGifCloseFile(gif, &error);
        return frames;
    }
    const int width = gif->SWidth, height = gif->SHeight;
    std::vector<uint8_t> canvas(size_t(width) * size_t(height) * 4, 0);
    frames.reserve(size_t(gif->ImageCount));
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        const int left = image.ImageDesc.Left, top = image.ImageDesc.Top;
        const int w = image.ImageDesc.Width, h = image.ImageDesc.Height;
        std::vector<uint8_t> before;
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) before = canvas;
        for (int y = 0; y < h; ++y) {
            if (top + y >= height) break;
            for (int x = 0; x < w; ++x) {
                if (left + x >= width) break;
                const int index = image.RasterBits[size_t(y) * size_t(w) + size_t(x)];
                if (index == gcb.TransparentColor || !map || index >= map->ColorCount) continue;
                uint8_t* p = &canvas[(size_t(top + y) * size_t(width) + size_t(left + x)) * 4];
                p[0] = map->Colors[index].Red, p[1] = map->Colors[index].Green, p[2] = map->Colors[index].Blue;
                p[3] = 255;
            }
        }
        frames.push_back(canvas);
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = std::move(before);
        } else if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
            for (int y = top; y < std::min(height, top + h); ++y)
                std::fill_n(&canvas[(size_t(y) * size_t(width) + size_t(left)) * 4],
                            size_t(std::min(w, width - left)) * 4, uint8_t(0));
        }
    }
    DGifCloseFile(gif, &error);
    return frames;
}

// The heap's policy for a run: fresh pages for every large buffer, or
// freed memory kept for the next one.
enum class Heap { Fresh, Reused };

void useHeap(Heap heap) {
    if (heap == Heap::Fresh) {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    } else {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
}

void splitAndComposeOurs(benchmark::State& state, Heap heap) {
    const auto& data = sampleGif();
    useHeap(heap);
    if (heap == Heap::Reused) benchmark::DoNotOptimize(tovaran::GIFImageView::createWithGIFData(data));
    bench::ProcessMeter meter;
    for (auto _ : state) {
        auto view = tovaran::GIFImageView::createWithGIFData(data);
        if (!view || view->animationImages.size() != size_t(kFrames)) state.SkipWithError("frames missing");
        benchmark::DoNotOptimize(view);
    }
    meter.report(state, kFrames, "frame");
}

void splitAndComposeGiflib(benchmark::State& state, Heap heap) {
    const auto& data = sampleGif();
    useHeap(heap);
    if (heap == Heap::Reused) benchmark::DoNotOptimize(decodeWithGiflib(data));
    bench::ProcessMeter meter;
    for (auto _ : state) {
        auto frames = decodeWithGiflib(data);
        if (frames.size() != size_t(kFrames)) state.SkipWithError("frames missing");
        benchmark::DoNotOptimize(frames);
    }
    meter.report(state, kFrames, "frame");
}

void BM_SplitAndCompose_Ours(benchmark::State& state) { splitAndComposeOurs(state, Heap::Fresh); }
void BM_SplitAndCompose_Giflib(benchmark::State& state) { splitAndComposeGiflib(state, Heap::Fresh); }
void BM_SplitAndComposeReused_Ours(benchmark::State& state) { splitAndComposeOurs(state, Heap::Reused); }
void BM_SplitAndComposeReused_Giflib(benchmark::State& state) { splitAndComposeGiflib(state, Heap::Reused); }

BENCHMARK(BM_SplitAndCompose_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitAndCompose_Giflib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitAndComposeReused_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitAndComposeReused_Giflib)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides must make the same pictures (transparent pixels compare equal
// whatever colour they carry).
void checkSamePictures() {
    const auto& data = sampleGif();
    auto view = tovaran::GIFImageView::createWithGIFData(data);
    const auto theirs = decodeWithGiflib(data);
    bool same = view && view->animationImages.size() == theirs.size();
    for (size_t i = 0; same && i < theirs.size(); ++i) {
        const auto& ours = view->animationImages[i]->rgba();
        same = ours.size() == theirs[i].size();
        for (size_t p = 0; same && p < ours.size(); p += 4)
            same = ours[p + 3] == theirs[i][p + 3] && (ours[p + 3] == 0 || std::equal(&ours[p], &ours[p] + 3, &theirs[i][p]));
    }
    if (!same) {
        std::fprintf(stderr, "gif_bench: ours and giflib's frames differ\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {.repetitions = 5,
                                             .heading = "ours / giflib",
                                             .pairs = bench::pairsBySuffix("_Ours", "_Giflib"),
                                             .beforeRun = checkSamePictures});
}

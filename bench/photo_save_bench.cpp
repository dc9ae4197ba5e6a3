// The shell's photo save road on a 4000 × 3000 phone photo, beside libjpeg
// and libpng used directly on the same file in the same run.
//
// The photo: a synthetic 4000 × 3000 picture (gradients under a fine
// sensor-like grain) written once at start-up as a JPEG of quality 90 with
// the EXIF orientation "right" (6), as a phone held upright writes it; it is
// 3000 × 4000 upright.
//
// The crop: the centred square of 2720 × 2720 pixels of the upright picture,
// about what the crop screen's hole shows at its first zoom on a portrait
// phone, mapped to the stored bitmap as the screen maps it.
//
// What each case does, per iteration, from the JPEG bytes in memory:
//   Save_Ours     Image::imageWithData (the platform's decode, the EXIF
//                 orientation read), the crop screen's crop
//                 (ICKImageCropViewController::croppedImage: the cut and
//                 fixOrientation to upright), CommonWebviewController::
//                 imageWithImageSimple to 100 pixels wide, PNGRepresentation.
//   Save_Libjpeg  libjpeg decoding only the crop's rect of the file to RGB,
//                 as ours decodes only the crop (libjpeg-turbo's column crop
//                 and row skip; the rows below it never decoded; the
//                 orientation read from the saved APP1 segment), a plain
//                 box-filter downscale of it to 100 × 100 upright, read
//                 straight from the stored rows, and libpng encoding it (RGB,
//                 default settings) to memory. Its buffers (the crop's
//                 pixels, the box sums) are kept from one save to the next
//                 within a run, as ours' heap keeps its crop's block.
// The PNG is kept in memory on both sides: the file write of the shell's
// saveImage is left out. Before the first benchmark both sides' PNGs are
// decoded and compared (the same size, and pixels within a small tolerance
// of each other, as the two filters weigh the edges of a box differently).
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <malloc.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "app/CommonWebviewController.h"
#include "app/ICKImageCropViewController.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "platform/graphics/Image.h"

namespace {

using platform::Image;
using platform::ImageOrientation;

constexpr int kStoredWidth = 4000, kStoredHeight = 3000;  // the stored bitmap; upright 3000 × 4000
constexpr int kUprightWidth = kStoredHeight, kUprightHeight = kStoredWidth;
constexpr int kCropSide = 2720;
constexpr int kCropX = (kUprightWidth - kCropSide) / 2, kCropY = (kUprightHeight - kCropSide) / 2;
constexpr int kOutSide = int(tovaran::kSavedPictureWidth);  // the crop is square: 100 × 100

// The crop square in the stored bitmap, as the crop screen maps an upright
// rect (x, y, w, h) for a picture of orientation "right": (y, W − w − x, h, w)
// with W the upright width.
platform::Rect storedCropRect() {
    return {double(kCropY), double(kUprightWidth - kCropSide - kCropX), double(kCropSide), double(kCropSide)};
}

const platform::Data& samplePhoto() {
    static auto& data = *new platform::Data([] {
        std::vector<uint8_t> rgba(size_t(kStoredWidth) * kStoredHeight * 4);
        std::mt19937 random(7);
        for (int y = 0; y < kStoredHeight; ++y)
            for (int x = 0; x < kStoredWidth; ++x) {
                uint8_t* p = &rgba[(size_t(y) * kStoredWidth + size_t(x)) * 4];
                const int grain = int(random() % 25) - 12;
                // Red along the stored rows, green down the stored columns:
                // a picture turned the wrong way compares badly.
                p[0] = uint8_t(std::clamp(20 + x * 210 / kStoredWidth + grain, 0, 255));
                p[1] = uint8_t(std::clamp(30 + y * 200 / kStoredHeight + grain, 0, 255));
                p[2] = uint8_t(std::clamp(128 + ((x / 200 + y / 150) % 2 ? 50 : -50) + grain, 0, 255));
                p[3] = 255;
            }
        auto image = Image::create(kStoredWidth, kStoredHeight, std::move(rgba), 1, ImageOrientation::Right, false);
        auto jpeg = image ? platform::JPEGRepresentation(image, 0.9) : std::nullopt;
        if (!jpeg) {
            std::fprintf(stderr, "photo_save_bench: the sample photo could not be encoded\n");
            std::exit(1);
        }
        return std::move(*jpeg);
    }());
    return data;
}

// --- Ours ----------------------------------------------------------------------------------------

std::optional<platform::Data> saveRoadOurs(const platform::Data& jpeg) {
    auto image = Image::imageWithData(jpeg);
    if (!image) return std::nullopt;
    auto cropped = tovaran::ICKImageCropViewController::croppedImage(image, storedCropRect());
    if (!cropped) return std::nullopt;
    auto scaled = tovaran::CommonWebviewController::imageWithImageSimple(
        cropped, {tovaran::kSavedPictureWidth, tovaran::kSavedPictureWidth});
    if (!scaled) return std::nullopt;
    return platform::PNGRepresentation(scaled);
}

// --- libjpeg and libpng --------------------------------------------------------------------------

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

uint16_t read16(const uint8_t* p, bool little) { return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p, bool little) {
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The orientation tag (0x0112) of the first image directory of an APP1
// "Exif" segment; 1 when there is none.
int exifOrientation(const jpeg_saved_marker_ptr markers) {
    for (auto m = markers; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        const uint8_t* tiff = m->data + 6;
        const size_t size = m->data_length - 6;
        const bool little = tiff[0] == 'I';
        const uint32_t ifd = read32(tiff + 4, little);
        if (size < 2 || ifd > size - 2) continue;
        const uint16_t entries = read16(tiff + ifd, little);
        for (uint32_t i = 0; i < entries; ++i) {
            const size_t at = ifd + 2 + size_t(i) * 12;
            if (at + 12 > size) break;
            if (read16(tiff + at, little) == 0x0112) return read16(tiff + at + 8, little);
        }
    }
    return 1;
}

// The crop as libjpeg decoded it: rows [firstRow, firstRow + rows) of the
// stored bitmap, columns [firstColumn, firstColumn + width) (libjpeg widens
// the columns asked for to whole blocks), RGB.
struct DecodedCrop {
    int orientation = 1;
    int storedWidth = 0, storedHeight = 0;
    int firstRow = 0, rows = 0, firstColumn = 0, width = 0;
    std::vector<uint8_t> rgb;
};

// What the baseline keeps from one save to the next, as a careful user
// keeps them: the crop's pixels and the box sums (ours' heap keeps its
// crop's block between saves likewise). Made empty before a run: its first
// save pays for the pages, as ours' does.
struct LibjpegBuffers {
    DecodedCrop crop;
    std::vector<uint32_t> sums, counts;
    std::vector<uint8_t> out;
};

// Decodes only the stored rect (x, y, w, h) of the JPEG: libjpeg-turbo's
// column crop (jpeg_crop_scanline) and row skip (jpeg_skip_scanlines, which
// leaves out the inverse transform of the rows above), stopping after the
// rect's last row.
bool decodeCropWithLibjpeg(const platform::Data& bytes, int x, int y, int w, int h, DecodedCrop& out) {
    jpeg_decompress_struct info{};
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegFail;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), (unsigned long)bytes.size());
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    out.orientation = exifOrientation(info.marker_list);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.storedWidth = int(info.output_width);
    out.storedHeight = int(info.output_height);
    if (x < 0 || y < 0 || x + w > out.storedWidth || y + h > out.storedHeight) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    JDIMENSION column = JDIMENSION(x), width = JDIMENSION(w);
    jpeg_crop_scanline(&info, &column, &width);
    out.firstColumn = int(column);
    out.width = int(width);
    out.firstRow = y;
    out.rows = h;
    if (jpeg_skip_scanlines(&info, JDIMENSION(y)) != JDIMENSION(y)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.rgb.resize(size_t(out.width) * size_t(h) * 3);
    for (int row = 0; row < h;) {
        JSAMPROW at = &out.rgb[size_t(row) * size_t(out.width) * 3];
        const JDIMENSION read = jpeg_read_scanlines(&info, &at, 1);
        if (read != 1) {
            jpeg_destroy_decompress(&info);
            return false;
        }
        ++row;
    }
    // The rows below the rect are never decoded.
    jpeg_abort_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The upright crop square averaged into kOutSide × kOutSide boxes: every
// stored pixel of the crop is added to the box its upright position falls
// in. Orientation 6 only (the photo's): upright (u, v) is stored
// (v, height − 1 − u).
void boxDownscale(LibjpegBuffers& buffers) {
    const DecodedCrop& photo = buffers.crop;
    auto& sums = buffers.sums;
    auto& counts = buffers.counts;
    sums.assign(size_t(kOutSide) * kOutSide * 3, 0);
    counts.assign(size_t(kOutSide) * kOutSide, 0);
    int boxOf[kCropSide];
    for (int i = 0; i < kCropSide; ++i) boxOf[i] = i * kOutSide / kCropSide;
    // Stored rows [height − 1 − (kCropX + side − 1), height − 1 − kCropX],
    // stored columns [kCropY, kCropY + side).
    const size_t columnAt = size_t(kCropY - photo.firstColumn);
    for (int u = kCropX; u < kCropX + kCropSide; ++u) {
        const int storedY = photo.storedHeight - 1 - u;
        const uint8_t* row = &photo.rgb[(size_t(storedY - photo.firstRow) * size_t(photo.width) + columnAt) * 3];
        const int boxX = boxOf[u - kCropX];
        for (int v = 0; v < kCropSide; ++v) {
            const size_t box = size_t(boxOf[v]) * kOutSide + size_t(boxX);
            sums[box * 3] += row[v * 3];
            sums[box * 3 + 1] += row[v * 3 + 1];
            sums[box * 3 + 2] += row[v * 3 + 2];
            ++counts[box];
        }
    }
    buffers.out.resize(sums.size());
    for (size_t box = 0; box < counts.size(); ++box)
        for (size_t c = 0; c < 3; ++c)
            buffers.out[box * 3 + c] = uint8_t((sums[box * 3 + c] + counts[box] / 2) / counts[box]);
}

void appendPng(png_structp png, png_bytep bytes, png_size_t length) {
    auto* out = static_cast<platform::Data*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + length);
}

std::optional<platform::Data> encodeWithLibpng(const std::vector<uint8_t>& rgb, int width, int height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    platform::Data out;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, appendPng, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, &rgb[size_t(y) * size_t(width) * 3]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::optional<platform::Data> saveRoadLibjpeg(const platform::Data& jpeg, LibjpegBuffers& buffers) {
    const platform::Rect rect = storedCropRect();
    if (!decodeCropWithLibjpeg(jpeg, int(rect.origin.x), int(rect.origin.y), int(rect.size.width),
                               int(rect.size.height), buffers.crop) ||
        buffers.crop.orientation != 6 || buffers.crop.storedWidth != kStoredWidth ||
        buffers.crop.storedHeight != kStoredHeight)
        return std::nullopt;
    boxDownscale(buffers);
    return encodeWithLibpng(buffers.out, kOutSide, kOutSide);
}

// --- Benchmarks ----------------------------------------------------------------------------------

template <class Road>
void runRoad(benchmark::State& state, Road&& road) {
    const auto& jpeg = samplePhoto();
    // Freed memory that the heap kept from the run before (glibc keeps
    // blocks below its 32 MiB mapping limit, such as ours of 2720 × 2720
    // pixels) goes back to the system: neither side starts with the other's
    // leftovers counted in its peak, nor reuses pages the other side paid for.
    malloc_trim(0);
    bench::ProcessMeter meter;
    for (auto _ : state) {
        auto png = road(jpeg);
        if (!png || png->empty()) {
            state.SkipWithError("no PNG");
            break;
        }
        benchmark::DoNotOptimize(png);
    }
    meter.report(state);
}

void BM_Save_Ours(benchmark::State& state) { runRoad(state, saveRoadOurs); }
void BM_Save_Libjpeg(benchmark::State& state) {
    LibjpegBuffers buffers;  // empty: the run's first save makes them
    runRoad(state, [&](const platform::Data& jpeg) { return saveRoadLibjpeg(jpeg, buffers); });
}

BENCHMARK(BM_Save_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save_Libjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides must save the same picture: 100 × 100, upright, the same crop.
void checkSamePictures() {
    const auto& jpeg = samplePhoto();
    auto decoded = Image::imageWithData(jpeg);
    auto oursPng = saveRoadOurs(jpeg);
    LibjpegBuffers buffers;
    auto theirsPng = saveRoadLibjpeg(jpeg, buffers);
    auto ours = oursPng ? Image::imageWithData(*oursPng) : nullptr;
    auto theirs = theirsPng ? Image::imageWithData(*theirsPng) : nullptr;
    bool same = decoded && decoded->orientation() == ImageOrientation::Right && ours && theirs &&
                ours->pixelWidth() == kOutSide && ours->pixelHeight() == kOutSide &&
                theirs->pixelWidth() == kOutSide && theirs->pixelHeight() == kOutSide;
    int worst = 0;
    for (int y = 0; same && y < kOutSide; ++y)
        for (int x = 0; x < kOutSide; ++x) {
            const auto a = ours->pixel(x, y), b = theirs->pixel(x, y);
            worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
    // The blue checks have sharp edges: a box that straddles one differs most.
    if (!same || worst > 24) {
        std::fprintf(stderr, "photo_save_bench: ours and libjpeg/libpng's pictures differ (worst %d)\n", worst);
        std::exit(1);
    }
    std::printf("photo: %zu bytes of JPEG; saved PNG: ours %zu bytes, libpng %zu bytes; worst channel difference %d\n",
                jpeg.size(), oursPng->size(), theirsPng->size(), worst);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {.repetitions = 5,
                                             .heading = "ours / libjpeg+libpng",
                                             .pairs = bench::pairsBySuffix("_Ours", "_Libjpeg"),
                                             .beforeRun = checkSamePictures});
}

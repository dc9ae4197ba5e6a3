// The decoders and encoders behind Image and ImageSource (libpng, libjpeg,
// giflib). Internal to the image code: callers use Image.h and ImageSource.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"

namespace platform::imagecodec {

// A decoded bitmap: straight RGBA8, rows top to bottom.
struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba;
    bool hasAlpha = true;
    ImageOrientation orientation = ImageOrientation::Up;
};

struct GIFFrame {
    Bitmap bitmap;     // composed on the canvas
    double delay = 0;  // seconds, as stored
};

struct GIFImage {
    std::vector<GIFFrame> frames;
    std::optional<int> loopCount;
};

// Fills error (kImageErrorDomain) and returns false when a bitmap of the size
// may not be made.
bool checkBitmapSize(int64_t width, int64_t height, Error* error);
Error imageError(int64_t code, const std::string& description);

std::optional<Bitmap> decodePNG(const uint8_t* data, size_t size, Error* error);
std::optional<Bitmap> decodeJPEG(const uint8_t* data, size_t size, Error* error);

// What decodeJPEG would give, short of the pixels where they can wait: the
// size and the orientation, or the error it would report (it fails only on
// what the header and the decoder's set-up hold). decodesLater: a single scan
// of RGB or grey, which the decoder reads from the bytes only as it puts out
// rows, so decoding it later, whole or in part, gives the same pixels and
// meets no error that decodeJPEG would have reported. Any other picture (the
// decoder's start reads its scans whole) comes decoded, in bitmap.
struct JPEGHeader {
    int32_t width = 0;
    int32_t height = 0;
    ImageOrientation orientation = ImageOrientation::Up;
    bool decodesLater = false;
    std::optional<Bitmap> bitmap;
};
std::optional<JPEGHeader> inspectJPEG(const uint8_t* data, size_t size, Error* error);

// A part of a JPEG's bitmap to decode on its own: the stored pixels
// (x0, y0, width × height), each put in a bitmap of `pixels` pixels at
// origin + sx × stepX + sy × stepY (pixels), (sx, sy) its place in the part.
struct JPEGPart {
    int64_t x0 = 0, y0 = 0, width = 0, height = 0;
    int64_t origin = 0, stepX = 1, stepY = 0;
    size_t pixels = 0;
};
// The RGBA bitmap of the part of JPEG bytes that inspectJPEG found to decode
// later, with the pixels decodeJPEG gives there (the rows of a cut-short
// scan are black, as there); only the part's rows and the columns around it
// are decoded. nullopt for other bytes or a part outside the bitmap.
std::optional<std::vector<uint8_t>> decodeJPEGPart(const uint8_t* data, size_t size, const JPEGPart& part);
// Decodes at most maxFrames frames (1: only the first).
std::optional<GIFImage> decodeGIF(const uint8_t* data, size_t size, size_t maxFrames, Error* error);

// The EXIF orientation tag of an APP1 "Exif" payload (starting with
// "Exif\0\0"); nullopt when there is none.
std::optional<int> exifOrientation(const uint8_t* data, size_t size);

std::optional<Data> encodePNG(const Image& image, Error* error);
std::optional<Data> encodeJPEG(const Image& image, int quality, Error* error);

}  // namespace platform::imagecodec

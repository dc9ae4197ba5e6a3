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
// Decodes at most maxFrames frames (1: only the first).
std::optional<GIFImage> decodeGIF(const uint8_t* data, size_t size, size_t maxFrames, Error* error);

// The EXIF orientation tag of an APP1 "Exif" payload (starting with
// "Exif\0\0"); nullopt when there is none.
std::optional<int> exifOrientation(const uint8_t* data, size_t size);

std::optional<Data> encodePNG(const Image& image, Error* error);
std::optional<Data> encodeJPEG(const Image& image, int quality, Error* error);

}  // namespace platform::imagecodec

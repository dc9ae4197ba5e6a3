// Reading image files: their kind, pixel size and orientation from the
// headers alone, every frame of an animated GIF with its delay, and
// thumbnails.
//
// GIF frames are composed as a viewer shows them: the canvas is the logical
// screen (grown to hold the first frame when the screen is smaller; a zero
// screen takes the first frame's extent), transparent at the start; each
// frame is laid over what its predecessor left, and before the next one its
// disposal method is applied (0 and 1 leave it, 2 clears its area to
// transparent, 3 restores the canvas as it was before the frame). Pixels of
// the transparent index, and indexes beyond the colour table, leave the canvas
// unchanged. The background colour of the screen is not used (the canvas
// starts transparent). A frame's delay is the graphic control extension's
// value in seconds (hundredths / 100), as stored; clampedDelayAtIndex gives
// what players show (delays of 0.01 s or less count as 0.1 s).
//
// Animated GIFs are bounded: at most kImageSourceMaxFrames frames, and the
// composed frames together at most kImageMaxPixels pixels; frames beyond
// either are dropped (count() tells how many were kept).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/graphics/Image.h"

namespace platform {

inline constexpr size_t kImageSourceMaxFrames = 4096;

enum class ImageType { Unknown, PNG, JPEG, GIF };

// The kind of image by its first bytes.
ImageType imageTypeOfData(const Data& data);

enum class ImageColorModel { RGB, Gray, CMYK };

// The header facts of an image file, read without decoding pixels.
struct ImageProperties {
    ImageType type = ImageType::Unknown;
    int32_t pixelWidth = 0;
    int32_t pixelHeight = 0;
    ImageOrientation orientation = ImageOrientation::Up;  // from a JPEG's EXIF tag
    // As stored: a palette counts as RGB; JPEG YCbCr as RGB and YCCK as CMYK.
    ImageColorModel colorModel = ImageColorModel::RGB;
    int32_t bitsPerComponent = 8;
    // Whether the format stores an alpha channel (a PNG's colour type; a
    // PNG's tRNS chunk and a GIF's transparent index are not looked for).
    bool hasAlphaChannel = false;
};

// nullopt (with an error) when the kind is unknown or the header cannot be
// read or states no size.
std::optional<ImageProperties> imagePropertiesOfData(const Data& data, Error* error = nullptr);

class ImageSource {
    struct Private {};

public:
    // Reads the header (and, for a GIF, decodes and composes every frame).
    // nullptr with an error for unknown or broken data; a GIF whose first
    // frame cannot be decoded is broken, a later broken frame ends the list.
    static std::shared_ptr<ImageSource> create(const Data& data, Error* error = nullptr);

    ImageType type() const { return properties_.type; }
    const ImageProperties& properties() const { return properties_; }
    // Frames: 1 for PNG and JPEG, the composed frames of a GIF.
    size_t count() const;
    // The frame's image (scale 1; a JPEG's EXIF orientation applied as the
    // image's orientation); nullptr past the end or when decoding fails.
    std::shared_ptr<Image> imageAtIndex(size_t index, Error* error = nullptr) const;
    // Seconds, as stored (0 for PNG, JPEG and frames without a control block).
    double delayAtIndex(size_t index) const;
    double clampedDelayAtIndex(size_t index) const;
    // The GIF's loop count from its application extension: 0 means forever;
    // nullopt when the file has none (or is not a GIF).
    std::optional<int> loopCount() const { return loopCount_; }

    // The first image, upright, shrunk so that no side exceeds maxPixelSize
    // (never enlarged), scale 1. nullptr when decoding fails or maxPixelSize
    // is below 1.
    std::shared_ptr<Image> thumbnail(int32_t maxPixelSize, Error* error = nullptr) const;

    struct Frame {
        std::shared_ptr<Image> image;
        double delay = 0;
    };
    ImageSource(Private, Data data, ImageProperties properties, std::vector<Frame> frames, std::optional<int> loops);

private:
    Data data_;
    ImageProperties properties_;
    std::vector<Frame> frames_;  // GIF only
    std::optional<int> loopCount_;
};

}  // namespace platform

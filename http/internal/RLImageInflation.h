// Making images of response bodies for RLImageResponseSerializer: decoding at
// a scale, and inflating (redrawing the decoded bitmap into one of its own so
// that showing the image later decodes nothing).
#pragma once

#include <memory>

#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace platform {
class Image;
class URLResponse;
}  // namespace platform

namespace relay {

// Bitmaps above this many pixels are not inflated (left to decode lazily).
inline constexpr int64_t RLImageInflationMaxPixels = 1024 * 1024;

// The body's image at the scale (0, less or not finite: 1) with its own
// orientation; an animated image comes back as decoded. nullptr, with the
// decoder's error, when the bytes are no image.
std::shared_ptr<platform::Image> RLImageWithDataAtScale(const platform::Data& data, double scale,
                                                        platform::Error* error = nullptr);

// The body's image, inflated: a PNG or JPEG response (by its MIME type) is
// decoded straight from the bytes (a JPEG in CMYK is not), any other from the
// image of RLImageWithDataAtScale; the bitmap is drawn into a new bitmap
// context of the same size (opaque when it has no alpha) and becomes an image
// at the scale with that image's orientation. An animated image, a bitmap
// above RLImageInflationMaxPixels or above 8 bits per component, or a context
// that cannot be made leave the image as RLImageWithDataAtScale made it.
// *inflated (when given) says whether the bitmap was redrawn.
std::shared_ptr<platform::Image> RLInflatedImageFromResponseWithDataAtScale(
    const std::shared_ptr<const platform::URLResponse>& response, const platform::Data& data, double scale,
    bool* inflated = nullptr, platform::Error* error = nullptr);

}  // namespace relay

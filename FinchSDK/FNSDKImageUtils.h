// Image helpers of the Finch SDK: the upload form of a photo (redrawn
// upright, at most 1600 points on a side), resizing by content mode,
// redrawing with the orientation applied, cropping, cover-scaling,
// thumbnails and sizes read from files, plain colour images, rotations, and
// stretchable images with centred caps.
//
// Sizes and rectangles are in points unless said otherwise; an image's size
// is its upright size (pixels / scale, sides swapped for the left and right
// orientations). A missing image (nullptr) answers nullptr, as a message to
// no object does. Drawing failures are not reported beyond a nullptr
// result; the one exception raised here is for a content mode other than
// aspect-fit and aspect-fill, which is a caller's error. Any thread (each
// drawing uses a context of its own, or the calling thread's stack of
// current contexts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/View.h"

namespace finch {

// --- Resizing -------------------------------------------------------------------

// The form in which the share composer uploads a photo: an image of at most
// 1600 × 1600 points is redrawn at its own size, a larger one aspect-fitted
// into 1600 × 1600; either way upright, on white, at scale 1 (so one of
// 2000 × 1000 points becomes 1600 × 800 pixels).
std::shared_ptr<platform::Image> fnsdk_resizedImageWithCompressionLevelHighResolution(
    const std::shared_ptr<const platform::Image>& image);

// The image scaled by the smaller (ScaleAspectFit) or the larger
// (ScaleAspectFill) of bounds / own size per axis, each new side rounded to
// the nearest whole number (halves away from zero, single precision), then
// redrawn by fnsdk_resizedImage. Any other content mode raises
// FNSDKJCException (InvalidArgument, "Unsupported content mode: <n>").
// nullptr for an image without area or a new size below one pixel.
std::shared_ptr<platform::Image> fnsdk_resizedImageWithContentMode(const std::shared_ptr<const platform::Image>& image,
                                                                   platform::ViewContentMode contentMode,
                                                                   platform::Size bounds,
                                                                   platform::InterpolationQuality interpolationQuality);

// The image redrawn at newSize (rounded outward to whole pixels) with its
// orientation applied: an opaque bitmap filled with white, or, with a
// background colour, a bitmap with alpha filled with that colour. The result
// has scale 1 and orientation up. nullptr when a side of the new size is
// below one pixel or beyond the image limits.
std::shared_ptr<platform::Image> fnsdk_resizedImage(const std::shared_ptr<const platform::Image>& image,
                                                    platform::Size newSize,
                                                    platform::InterpolationQuality interpolationQuality);
std::shared_ptr<platform::Image> fnsdk_resizedImage(const std::shared_ptr<const platform::Image>& image,
                                                    platform::Size newSize,
                                                    platform::InterpolationQuality interpolationQuality,
                                                    const platform::Color& withBackgroundColor);

// The drawing step of the two above: the stored pixels are drawn, in a y-up
// bitmap of newSize under `transform`, into (0, 0, newSize), or into
// (0, 0, newSize.height, newSize.width) when drawTransposed.
std::shared_ptr<platform::Image> fnsdk_resizedImage(const std::shared_ptr<const platform::Image>& image,
                                                    platform::Size newSize, const platform::AffineTransform& transform,
                                                    bool drawTransposed,
                                                    platform::InterpolationQuality interpolationQuality);
std::shared_ptr<platform::Image> fnsdk_resizedImage(const std::shared_ptr<const platform::Image>& image,
                                                    platform::Size newSize, const platform::AffineTransform& transform,
                                                    bool drawTransposed,
                                                    platform::InterpolationQuality interpolationQuality,
                                                    const platform::Color& withBackgroundColor);

// The transform that turns the stored pixels upright in a y-up bitmap of
// newSize (w × h): down forms turn by π about (w/2, h/2), left forms by
// +π/2 and a shift of w, right forms by −π/2 and a shift of h; mirrored
// forms are first flipped across the width (the up and down forms) or the
// height (the left and right forms). The identity for an up image (and for
// no image).
platform::AffineTransform fnsdk_transformForOrientation(const std::shared_ptr<const platform::Image>& image,
                                                        platform::Size newSize);

// --- Cropping and scaling ----------------------------------------------------------

// The stored pixels inside the rect (points, multiplied by the image's
// scale), cut to the bitmap, with the image's scale and orientation. nullptr
// when nothing of the rect lies on the image.
std::shared_ptr<platform::Image> fnsdk_croppedImage(const std::shared_ptr<const platform::Image>& image,
                                                    const platform::Rect& bounds);

// The image scaled by the larger of target / own size per axis, centred on
// the target size with the overflow cut off, in an image context of the
// target size at scale 1. nullptr, and the line "could not scale image" in
// the platform log, when it can't be drawn (a target side below one point,
// an image without area).
std::shared_ptr<platform::Image> fnsdk_imageByScalingAndCroppingForSize(
    const std::shared_ptr<const platform::Image>& image, platform::Size targetSize);

// The same cover-scaling into a transparent context of the size at the main
// screen's scale; the result has that scale and orientation up. nullptr
// when a side of the size is 0 or less or the image has no area.
std::shared_ptr<platform::Image> fnsdk_imageWithSize(const std::shared_ptr<const platform::Image>& image,
                                                     platform::Size size);

// A thumbnail of the image file at the path, no side longer than maxSize
// pixels (never enlarged), with the file's orientation applied; scale 1,
// orientation up. nullptr when the file can't be read as an image or
// maxSize is below 1.
std::shared_ptr<platform::Image> fnsdk_resizeImageToMaxSize(double maxSize, const std::string& sourcePath);

// The stored pixels of the image inside the rect (pixels), cut to the
// bitmap, as a new image at scale 1, orientation up; nullptr when nothing
// is left.
std::shared_ptr<platform::Image> fnsdk_cropImageWithSourceImage(const std::shared_ptr<const platform::Image>& image,
                                                                const platform::Rect& rect);

// The stored pixel width and height of the image file at the path, from its
// header (the pixels are not decoded). Zero for an empty path, a file that
// can't be read and one whose header states no size.
platform::Size fnsdk_imageSizeWithoutLoadingWithPath(const std::string& path);

// A new image of the size (rounded outward to whole points, one pixel each)
// filled with the colour, with alpha. nullptr for a side below one pixel.
std::shared_ptr<platform::Image> fnsdk_imageWithPureColorBackgroundImage(const platform::Color& color,
                                                                         platform::Size withSize);

// --- Rotating -------------------------------------------------------------------------

// The image drawn under the transform about its centre, in a transparent
// image context of its own size and scale.
std::shared_ptr<platform::Image> rotatedImageWithtransform(const std::shared_ptr<const platform::Image>& image,
                                                           const platform::AffineTransform& rotation);
// That rotated image cut to the rect (points, multiplied by the rotated
// image's scale), carrying the receiver's scale and the rotated image's
// orientation; nullptr when nothing of the rect lies on it.
std::shared_ptr<platform::Image> rotatedImageWithtransform(const std::shared_ptr<const platform::Image>& image,
                                                           const platform::AffineTransform& rotation,
                                                           const platform::Rect& croppedToRect);
// The image drawn under the transform with its centre on the centre of a
// transparent context of the rect's size, at the receiver's scale.
std::shared_ptr<platform::Image> customRotateImageWithtransform(const std::shared_ptr<const platform::Image>& image,
                                                                const platform::AffineTransform& rotation,
                                                                const platform::Rect& croppedToRect);

// --- Stretchable images --------------------------------------------------------------

// The platform's stretchable image with both caps (left, top) by the centre
// rule, with the left cap only (top 0), or with the top cap only (left 0).
// The centre cap of a side (points) is floor(side / 2) in single precision,
// one less when that is exactly the half: a 10-point side gets 4, an
// 11-point one 5 (never below 0).
std::shared_ptr<platform::Image> fnsdk_stretchableImageByCenter(const std::shared_ptr<const platform::Image>& image);
std::shared_ptr<platform::Image> fnsdk_stretchableImageByWidthCenter(
    const std::shared_ptr<const platform::Image>& image);
std::shared_ptr<platform::Image> fnsdk_stretchableImageByHeightCenter(
    const std::shared_ptr<const platform::Image>& image);

// Whole width − left cap − 1, and whole height − top cap − 1 (points); 0 for
// no image.
int64_t fnsdk_rightCapWidth(const std::shared_ptr<const platform::Image>& image);
int64_t fnsdk_bottomCapHeight(const std::shared_ptr<const platform::Image>& image);

}  // namespace finch

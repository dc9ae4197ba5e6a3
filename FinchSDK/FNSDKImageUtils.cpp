/*
 * Resizes, crops, rotates and stretches images, and reads picture sizes from files. The resizing
 * calls narrow down step by step: a content mode becomes a size, the size and the image's
 * orientation become a transform, and drawResized paints the result into a bitmap. Scaling to fill
 * and rotating draw through drawInImageContext instead, which works in points at a chosen scale.
 * Sizes are checked before drawing, and an input that cannot be drawn gives nullptr, or a zero
 * size or cap where no image is returned.
 */
#include "FinchSDK/FNSDKImageUtils.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/graphics/ImageSource.h"

namespace finch {

using platform::AffineTransform;
using platform::BitmapContext;
using platform::Color;
using platform::Image;
using platform::ImageOrientation;
using platform::InterpolationQuality;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// The longest side of a photo the share composer uploads, in points.
constexpr double kUploadMaxSide = 1600;

// A value as a whole number, truncated towards zero; 0 for NaN, and held to
// the range of int64_t.
int64_t wholeNumber(double value) {
    // NaN is the one value unequal to itself. It is sorted out first because converting NaN or an
    // out-of-range double to an integer is undefined in C++.
    if (!(value == value)) return 0;
    // The bound lies a little below the largest int64_t, about 9.22e18, so whatever passes both
    // tests converts without overflow.
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return int64_t(value);
}

// A side of a bitmap, when it is a whole number of pixels the image limits
// allow.
std::optional<int32_t> bitmapSide(double side) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused along with
    // sides below 1 and above the limit.
    if (!(side >= 1 && side <= platform::kImageMaxDimension)) return std::nullopt;
    return int32_t(side);
}

// Whether a size has area (NaN has none).
bool hasArea(Size size) { return size.width > 0 && size.height > 0; }

// Whether a size can be drawn: area, and finite sides (an image as good as
// no size in points scales by an infinite factor).
bool isDrawable(Size size) { return hasArea(size) && std::isfinite(size.width) && std::isfinite(size.height); }

// The centre cap of a side: the floor of the half in single precision, one
// less when the side is even so that the floor is the half itself.
int64_t centerCap(double side) {
    // A side of 11 has the half 5.5 and the cap 5, leaving 5 + 1 + 5. A side of 10 has the half 5,
    // which equals its floor, so the cap is 4, leaving 4 + 1 + 5. Either way one point in the
    // middle is left to stretch.
    const float half = float(side) * 0.5f;
    const float cap = std::floor(half);
    const int64_t whole = wholeNumber(cap == half ? cap - 1 : cap);
    // A side of 0 gives a cap of -1 above, which is raised to 0.
    return whole < 0 ? 0 : whole;
}

// The shared end of the resizing calls. newSize is the size of the finished bitmap; transform and
// drawTransposed have to fit each other, since together they decide whether the drawn rectangle
// covers that bitmap.
std::shared_ptr<Image> drawResized(const std::shared_ptr<const Image>& image, Size newSize,
                                   const AffineTransform& transform, bool drawTransposed,
                                   InterpolationQuality interpolationQuality, const std::optional<Color>& background) {
    // A side of no length (or a negative one, which would draw the image off
    // the bitmap) leaves nothing to draw.
    if (!image || !hasArea(newSize)) return nullptr;
    // The bitmap and the drawn rectangle both take their sides from this one rectangle, so they
    // agree when newSize has fractions.
    const Rect newRect = Rect(0, 0, newSize.width, newSize.height).integral();
    const auto width = bitmapSide(newRect.width()), height = bitmapSide(newRect.height());
    if (!width || !height) return nullptr;
    // Without a background colour the bitmap has no alpha, so the photo ends
    // up on white whatever transparency it had.
    auto context = BitmapContext::create(*width, *height, /*opaque=*/!background);
    if (!context) return nullptr;
    context->setFillColor(background ? *background : Color::whiteColor());
    // Filled before the transform is applied: the fill has to cover the whole bitmap, not a turned
    // or shifted copy of it.
    context->fillRect(Rect(0, 0, *width, *height));
    context->concatCTM(transform);
    context->setInterpolationQuality(interpolationQuality);
    // A quarter turn swaps the sides, so the rectangle is swapped beforehand. For a 300 x 400
    // result the image is drawn 400 wide and 300 high, and the transform turns that into 300 x
    // 400.
    const Rect transposedRect(0, 0, newRect.height(), newRect.width());
    context->drawImage(drawTransposed ? transposedRect : newRect, image);
    return context->makeImage();
}

// Draws into a fresh image context of the size at the scale (0: the main
// screen's) and answers its image; nullptr when the context can't be made.
template <class Draw>
std::shared_ptr<Image> drawInImageContext(Size size, double scale, Draw&& draw) {
    // When no context was made there is none to end, so this return comes before the pairing with
    // endImageContext below.
    if (!platform::beginImageContextWithOptions(size, /*opaque=*/false, scale)) return nullptr;
    draw(*platform::currentContext());
    // The image has to be taken while the context is still current, that is, before
    // endImageContext.
    auto image = platform::imageFromCurrentImageContext();
    platform::endImageContext();
    return image;
}

}  // namespace

// --- Resizing ---------------------------------------------------------------------

std::shared_ptr<Image> fnsdk_resizedImageWithCompressionLevelHighResolution(const std::shared_ptr<const Image>& image) {
    // A photo of 3200 x 2400 gets bounds of 1600 x 1600 and comes out as 1600 x 1200. One that
    // already fits uses its own size as bounds, so the ratio is 1 and it is not enlarged. It is
    // still redrawn, which turns it by its orientation and puts it on white.
    if (!image) return nullptr;
    const Size own = image->size();
    const Size bounds =
        own.width <= kUploadMaxSide && own.height <= kUploadMaxSide ? own : Size{kUploadMaxSide, kUploadMaxSide};
    return fnsdk_resizedImageWithContentMode(image, platform::ViewContentMode::ScaleAspectFit, bounds,
                                             InterpolationQuality::Default);
}

// Scales both sides by one ratio, so the proportions stay. An image of 400 x 200 in bounds of 100
// x 100 has the ratios 0.25 and 0.5: fitting takes 0.25 and gives 100 x 50, filling takes 0.5 and
// gives 200 x 100. Filling does not crop, so that result reaches beyond the bounds.
std::shared_ptr<Image> fnsdk_resizedImageWithContentMode(const std::shared_ptr<const Image>& image,
                                                         platform::ViewContentMode contentMode, Size bounds,
                                                         InterpolationQuality interpolationQuality) {
    if (!image) return nullptr;
    const Size own = image->size();
    const double horizontalRatio = bounds.width / own.width;
    const double verticalRatio = bounds.height / own.height;
    double ratio;
    // The mode is judged before the image's area, so an unsupported mode throws even for an image
    // without area; a null image has already returned. The ratios may be infinite or NaN here,
    // which does no harm until the area check below.
    switch (contentMode) {
        case platform::ViewContentMode::ScaleAspectFit: ratio = std::fmin(horizontalRatio, verticalRatio); break;
        case platform::ViewContentMode::ScaleAspectFill: ratio = std::fmax(horizontalRatio, verticalRatio); break;
        default:
            // %d of the mode, as the platform formats it: its low 32 bits.
            throw FNSDKJCException(FNSDKJCException::Name::InvalidArgument,
                                   "Unsupported content mode: " +
                                       std::to_string(int32_t(static_cast<int64_t>(contentMode))));
    }
    // An image without area has no ratio to scale by.
    if (!hasArea(own)) return nullptr;
    // Sides are rounded to whole numbers, and a very thin image can lose one: 1000 x 3 fitted into
    // 100 x 100 has the ratio 0.1, its height 0.3 rounds to 0, and drawResized answers nullptr.
    const Size newSize{std::round(float(own.width * ratio)), std::round(float(own.height * ratio))};
    return fnsdk_resizedImage(image, newSize, interpolationQuality);
}

// newSize is the size of the picture as it is seen, after its orientation is applied. Transform
// and transposition are both taken from the same orientation, which keeps them matched.
std::shared_ptr<Image> fnsdk_resizedImage(const std::shared_ptr<const Image>& image, Size newSize,
                                          InterpolationQuality interpolationQuality) {
    if (!image) return nullptr;
    return fnsdk_resizedImage(image, newSize, fnsdk_transformForOrientation(image, newSize),
                              platform::orientationSwapsSides(image->orientation()), interpolationQuality);
}

// Works as the call without a colour, but the colour fills the bitmap first and the bitmap keeps
// its alpha, so a translucent colour is not flattened onto white.
std::shared_ptr<Image> fnsdk_resizedImage(const std::shared_ptr<const Image>& image, Size newSize,
                                          InterpolationQuality interpolationQuality,
                                          const Color& withBackgroundColor) {
    if (!image) return nullptr;
    return fnsdk_resizedImage(image, newSize, fnsdk_transformForOrientation(image, newSize),
                              platform::orientationSwapsSides(image->orientation()), interpolationQuality,
                              withBackgroundColor);
}

// For callers with a transform of their own; the image's orientation is not consulted here.
std::shared_ptr<Image> fnsdk_resizedImage(const std::shared_ptr<const Image>& image, Size newSize,
                                          const AffineTransform& transform, bool drawTransposed,
                                          InterpolationQuality interpolationQuality) {
    return drawResized(image, newSize, transform, drawTransposed, interpolationQuality, std::nullopt);
}

std::shared_ptr<Image> fnsdk_resizedImage(const std::shared_ptr<const Image>& image, Size newSize,
                                          const AffineTransform& transform, bool drawTransposed,
                                          InterpolationQuality interpolationQuality,
                                          const Color& withBackgroundColor) {
    return drawResized(image, newSize, transform, drawTransposed, interpolationQuality, withBackgroundColor);
}

// Builds the transform that sets a stored picture upright within newSize, in two stages: the turn,
// then the mirroring. A step added later acts on the drawn points earlier, so a mirrored picture
// is flipped in its stored position and turned afterwards. A null image or the orientation Up
// gives the identity.
AffineTransform fnsdk_transformForOrientation(const std::shared_ptr<const Image>& image, Size newSize) {
    AffineTransform transform = AffineTransform::identity();
    if (!image) return transform;
    const double w = newSize.width, h = newSize.height;
    switch (image->orientation()) {
        case ImageOrientation::Down:
        case ImageOrientation::DownMirrored:
            // A half turn about the origin moves the picture to negative coordinates and the
            // translation brings it back: a point (x, y) lands on (w - x, h - y).
            transform = transform.translatedBy(w, h).rotatedBy(std::numbers::pi);
            break;
        case ImageOrientation::Left:
        case ImageOrientation::LeftMirrored:
            // A point (x, y) lands on (w - y, x). With a result of 300 x 400 the transposed
            // rectangle's corner (400, 300) goes to (0, 400), inside the bitmap.
            transform = transform.translatedBy(w, 0).rotatedBy(std::numbers::pi / 2);
            break;
        case ImageOrientation::Right:
        case ImageOrientation::RightMirrored:
            // The opposite quarter turn: (x, y) lands on (y, h - x), so here the shift is along
            // the height.
            transform = transform.translatedBy(0, h).rotatedBy(-std::numbers::pi / 2);
            break;
        case ImageOrientation::Up:
        case ImageOrientation::UpMirrored: break;
    }
    switch (image->orientation()) {
        case ImageOrientation::UpMirrored:
        case ImageOrientation::DownMirrored: transform = transform.translatedBy(w, 0).scaledBy(-1, 1); break;
        case ImageOrientation::LeftMirrored:
        // The shift is h and not w because the flip happens before the quarter turn, where the
        // transposed picture is h wide.
        case ImageOrientation::RightMirrored: transform = transform.translatedBy(h, 0).scaledBy(-1, 1); break;
        case ImageOrientation::Up:
        case ImageOrientation::Down:
        case ImageOrientation::Left:
        case ImageOrientation::Right: break;
    }
    return transform;
}

// --- Cropping and scaling -------------------------------------------------------------

std::shared_ptr<Image> fnsdk_croppedImage(const std::shared_ptr<const Image>& image, const Rect& bounds) {
    if (!image || bounds.isEmpty()) return nullptr;
    const double scale = image->scale();
    // The bounds are in points and the cut is made in pixels: at scale 2, (10, 10, 50, 50) becomes
    // (20, 20, 100, 100).
    const Rect pixels = AffineTransform::makeScale(scale, scale).apply(bounds);
    auto cut = image->imageByCroppingToRect(pixels);
    if (!cut) return nullptr;
    // Wrapping the cut with the old scale makes it measure 50 x 50 points again in that example,
    // and the orientation is carried over because the pixels were not turned.
    return Image::imageWithImage(cut, scale, image->orientation());
}

// Fills targetSize completely and keeps the proportions. For 200 x 100 into 100 x 100 the factors
// are 0.5 and 1; the larger gives 200 x 100, and origin.x becomes (100 - 200) * 0.5 = -50, so 50
// is cut off on either side.
std::shared_ptr<Image> fnsdk_imageByScalingAndCroppingForSize(const std::shared_ptr<const Image>& image,
                                                              Size targetSize) {
    if (!image) return nullptr;
    const Size own = image->size();
    std::shared_ptr<Image> result;
    // An image without area has no factor to scale by.
    if (hasArea(own)) {
        Size scaled = targetSize;
        Point origin;
        // Equal sizes skip the arithmetic and are drawn at the origin, unscaled.
        if (own != targetSize) {
            const double widthFactor = targetSize.width / own.width;
            const double heightFactor = targetSize.height / own.height;
            const double scaleFactor = widthFactor > heightFactor ? widthFactor : heightFactor;
            scaled = {own.width * scaleFactor, own.height * scaleFactor};
            // Centred: the overflow on the longer axis is cut off evenly.
            if (widthFactor > heightFactor)
                origin.y = (targetSize.height - scaled.height) * 0.5;
            else if (widthFactor < heightFactor)
                origin.x = (targetSize.width - scaled.width) * 0.5;
        }
        if (isDrawable(scaled))
            result = drawInImageContext(targetSize, 1, [&](platform::GraphicsContext&) {
            image->drawInRect(Rect(origin, scaled));
        });
    }
    // Reached by an image without area, an undrawable size and a context that could not be made; a
    // null image returned earlier without a log entry.
    if (!result) platform::log("could not scale image");
    return result;
}

// The same centred fill as fnsdk_imageByScalingAndCroppingForSize, but drawn at the main screen's
// scale and without a log entry on failure.
std::shared_ptr<Image> fnsdk_imageWithSize(const std::shared_ptr<const Image>& image, Size size) {
    if (!image || !hasArea(size)) return nullptr;
    const Size own = image->size();
    if (!hasArea(own)) return nullptr;
    const double factor = std::fmax(size.width / own.width, size.height / own.height);
    const Size scaled{own.width * factor, own.height * factor};
    if (!isDrawable(scaled)) return nullptr;
    const Point origin{(size.width - scaled.width) / 2, (size.height - scaled.height) / 2};
    return drawInImageContext(size, 0, [&](platform::GraphicsContext&) { image->drawInRect(Rect(origin, scaled)); });
}

std::shared_ptr<Image> fnsdk_resizeImageToMaxSize(double maxSize, const std::string& sourcePath) {
    // The negated test also refuses NaN, which would pass a plain check for maxSize < 1.
    if (!(maxSize >= 1)) return nullptr;
    auto data = platform::readFile(sourcePath);
    if (!data) return nullptr;
    auto source = platform::ImageSource::create(*data);
    if (!source) return nullptr;
    // Held to INT32_MAX because a larger double cannot be converted; fractions are dropped, so
    // 99.9 asks for 99.
    const int32_t maxPixelSize = maxSize >= double(INT32_MAX) ? INT32_MAX : int32_t(maxSize);
    return source->thumbnail(maxPixelSize);
}

// The rectangle is passed on as it stands, with no scale applied: for (10, 10, 50, 50) at scale 2,
// fnsdk_croppedImage cuts (20, 20, 100, 100) but this call cuts (10, 10, 50, 50).
std::shared_ptr<Image> fnsdk_cropImageWithSourceImage(const std::shared_ptr<const Image>& image, const Rect& rect) {
    if (!image || rect.isEmpty()) return nullptr;
    return image->imageByCroppingToRect(rect);
}

// The size is in pixels as stored. An empty path, an unreadable file and data without picture
// properties all give the zero size, so a caller cannot tell them apart.
Size fnsdk_imageSizeWithoutLoadingWithPath(const std::string& path) {
    if (path.empty()) return Size::zero();
    auto data = platform::readFile(path);
    if (!data) return Size::zero();
    auto properties = platform::imagePropertiesOfData(*data);
    if (!properties) return Size::zero();
    return {double(properties->pixelWidth), double(properties->pixelHeight)};
}

std::shared_ptr<Image> fnsdk_imageWithPureColorBackgroundImage(const Color& color, Size withSize) {
    const Rect rect = Rect(0, 0, withSize.width, withSize.height).integral();
    const auto width = bitmapSide(rect.width()), height = bitmapSide(rect.height());
    // A size with a side under one pixel, over the limit or NaN has no bitmap, and the answer is
    // nullptr.
    if (!width || !height) return nullptr;
    auto context = BitmapContext::create(*width, *height);
    if (!context) return nullptr;
    context->setFillColor(color);
    context->fillRect(Rect(0, 0, *width, *height));
    return context->makeImage();
}

// --- Rotating -------------------------------------------------------------------------------

std::shared_ptr<Image> rotatedImageWithtransform(const std::shared_ptr<const Image>& image,
                                                 const AffineTransform& rotation) {
    // The image turned about its centre in a context of its own size.
    if (!image) return nullptr;
    // The canvas keeps the image's own size, so what turns beyond it is lost: 200 x 100 after a
    // quarter turn loses 50 at the top and bottom and leaves 50 empty on either side.
    return customRotateImageWithtransform(image, rotation, Rect(0, 0, image->size().width, image->size().height));
}

std::shared_ptr<Image> rotatedImageWithtransform(const std::shared_ptr<const Image>& image,
                                                 const AffineTransform& rotation, const Rect& croppedToRect) {
    if (!image || croppedToRect.isEmpty()) return nullptr;
    // Rotation comes first, so croppedToRect refers to points of the turned picture, not of the
    // original.
    auto rotated = rotatedImageWithtransform(image, rotation);
    if (!rotated) return nullptr;
    const double scale = rotated->scale();
    auto cut = rotated->imageByCroppingToRect(AffineTransform::makeScale(scale, scale).apply(croppedToRect));
    if (!cut) return nullptr;
    return Image::imageWithImage(cut, image->scale(), rotated->orientation());
}

// The size of croppedToRect sets the canvas, and the image is drawn at its own size with its
// centre on the canvas's centre.
std::shared_ptr<Image> customRotateImageWithtransform(const std::shared_ptr<const Image>& image,
                                                      const AffineTransform& rotation, const Rect& croppedToRect) {
    if (!image) return nullptr;
    const Size own = image->size();
    const Size size = croppedToRect.size;
    return drawInImageContext(size, image->scale(), [&](platform::GraphicsContext& context) {
        // Read from the last call to the first: the image's centre moves to the origin, the
        // rotation turns about it, and the result moves to the canvas's centre. For 200 x 100 on a
        // canvas of 100 x 100, (100, 50) goes to (0, 0) and then to (50, 50).
        context.translateCTM(size.width / 2, size.height / 2);
        context.concatCTM(rotation);
        context.translateCTM(-own.width / 2, -own.height / 2);
        image->drawInRect(Rect(0, 0, own.width, own.height));
    });
}

// --- Stretchable images --------------------------------------------------------------------

std::shared_ptr<Image> fnsdk_stretchableImageByCenter(const std::shared_ptr<const Image>& image) {
    if (!image) return nullptr;
    const Size size = image->size();
    return image->stretchableImage(centerCap(size.width), centerCap(size.height));
}

std::shared_ptr<Image> fnsdk_stretchableImageByWidthCenter(const std::shared_ptr<const Image>& image) {
    if (!image) return nullptr;
    // A top cap of 0 leaves the height without a cap, so only the width is divided about its
    // centre.
    return image->stretchableImage(centerCap(image->size().width), 0);
}

std::shared_ptr<Image> fnsdk_stretchableImageByHeightCenter(const std::shared_ptr<const Image>& image) {
    if (!image) return nullptr;
    return image->stretchableImage(0, centerCap(image->size().height));
}

int64_t fnsdk_rightCapWidth(const std::shared_ptr<const Image>& image) {
    if (!image) return 0;
    // The width is the left cap, one stretching point and the right cap: 10 with a left cap of 4
    // leaves 5. A fractional width is cut to a whole number first.
    return wholeNumber(image->size().width) - image->leftCapWidth() - 1;
}

int64_t fnsdk_bottomCapHeight(const std::shared_ptr<const Image>& image) {
    if (!image) return 0;
    return wholeNumber(image->size().height) - image->topCapHeight() - 1;
}

}  // namespace finch

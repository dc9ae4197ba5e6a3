#include "app/ImageFixOrientation.h"

#include <cstdint>
#include <numbers>

#include "platform/graphics/BitmapContext.h"

using namespace platform;

namespace tovaran {

namespace {

// The upright pixels of the stored part (x0, y0, width × height) of the
// bitmap, with the given scale and the bitmap's orientation (not up).
std::shared_ptr<const Image> uprightPart(const Image& image, int32_t x0, int32_t y0, int32_t width, int32_t height,
                                         double scale) {
    const ImageOrientation orientation = image.orientation();
    // Whole pixels, so a picture of another scale keeps its resolution.
    const bool swap = orientationSwapsSides(orientation);
    const double w = swap ? height : width;
    const double h = swap ? width : height;
    constexpr double pi = std::numbers::pi;

    AffineTransform transform = AffineTransform::identity();
    switch (orientation) {
        case ImageOrientation::Down:
        case ImageOrientation::DownMirrored: transform = transform.translatedBy(w, h).rotatedBy(pi); break;
        case ImageOrientation::Left:
        case ImageOrientation::LeftMirrored: transform = transform.translatedBy(w, 0).rotatedBy(pi / 2); break;
        case ImageOrientation::Right:
        case ImageOrientation::RightMirrored: transform = transform.translatedBy(0, h).rotatedBy(-pi / 2); break;
        case ImageOrientation::Up:
        case ImageOrientation::UpMirrored: break;
    }
    switch (orientation) {
        case ImageOrientation::UpMirrored:
        case ImageOrientation::DownMirrored: transform = transform.translatedBy(w, 0).scaledBy(-1, 1); break;
        case ImageOrientation::LeftMirrored:
        case ImageOrientation::RightMirrored: transform = transform.translatedBy(h, 0).scaledBy(-1, 1); break;
        default: break;
    }

    auto context = BitmapContext::create(int32_t(w), int32_t(h), !image.hasAlpha());
    if (!context) return nullptr;
    context->concatCTM(transform);
    // The part's stored pixels fill (0, 0, width, height) with the first row
    // at the top (y up); the rest of the bitmap falls outside the context.
    const double W = image.pixelWidth(), H = image.pixelHeight();
    context->drawImage(Rect(-double(x0), double(height) + double(y0) - H, W, H), image.shared_from_this());
    auto upright = context->makeImage();
    return upright ? Image::imageWithImage(upright, scale, ImageOrientation::Up) : nullptr;
}

}  // namespace

std::shared_ptr<const Image> fixOrientation(const std::shared_ptr<const Image>& image) {
    if (!image) return nullptr;
    if (image->orientation() == ImageOrientation::Up) return image;
    const int32_t width = image->pixelWidth(), height = image->pixelHeight();
    // Drawing an opaque pixel one to one puts it down as it is, in an opaque
    // context as on a clear one, so an opaque picture is turned by copying
    // its pixels, without a context and the copy of its snapshot.
    if (image->isOpaqueInPart(Rect(0, 0, width, height))) return image->uprightImage();
    return uprightPart(*image, 0, 0, width, height, image->scale());
}

std::shared_ptr<const Image> fixOrientationOfPart(const std::shared_ptr<const Image>& image, const Rect& part) {
    if (!image || part.isNull() || part.isEmpty()) return nullptr;
    if (image->orientation() == ImageOrientation::Up) {
        auto cut = image->imageByCroppingToRect(part);
        return cut ? Image::imageWithImage(cut, 1, ImageOrientation::Up) : nullptr;
    }
    const int32_t x0 = int32_t(part.minX()), y0 = int32_t(part.minY());
    const int32_t width = int32_t(part.width()), height = int32_t(part.height());
    if (image->isOpaqueInPart(part)) return image->uprightImageOfPart(part);
    return uprightPart(*image, x0, y0, width, height, 1);
}

}  // namespace tovaran

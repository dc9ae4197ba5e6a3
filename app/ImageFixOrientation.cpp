#include "app/ImageFixOrientation.h"

#include <numbers>

#include "platform/graphics/BitmapContext.h"

using namespace platform;

namespace tovaran {

std::shared_ptr<const Image> fixOrientation(const std::shared_ptr<const Image>& image) {
    if (!image) return nullptr;
    const ImageOrientation orientation = image->orientation();
    if (orientation == ImageOrientation::Up) return image;

    // Whole pixels, so a picture of another scale keeps its resolution.
    const bool swap = orientationSwapsSides(orientation);
    const double w = swap ? image->pixelHeight() : image->pixelWidth();
    const double h = swap ? image->pixelWidth() : image->pixelHeight();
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

    auto context = BitmapContext::create(int32_t(w), int32_t(h), !image->hasAlpha());
    if (!context) return nullptr;
    context->concatCTM(transform);
    context->drawImage(swap ? Rect(0, 0, h, w) : Rect(0, 0, w, h), image);
    auto upright = context->makeImage();
    return upright ? Image::imageWithImage(upright, image->scale(), ImageOrientation::Up) : nullptr;
}

}  // namespace tovaran

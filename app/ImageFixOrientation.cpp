#include "app/ImageFixOrientation.h"

#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/graphics/BitmapContext.h"

using namespace platform;

namespace tovaran {

namespace {

// The upright pixels of the stored part as uprightPart below gives them,
// when every pixel of the part is opaque; nullptr otherwise (or for a size
// over the limits). Drawing an opaque pixel one to one puts it down as it is,
// in an opaque context as on a clear one, so the turned pixels are copied
// straight into the new bitmap, without a context and the copy of its
// snapshot.
std::shared_ptr<const Image> turnedOpaquePart(const Image& image, int32_t x0, int32_t y0, int32_t width,
                                              int32_t height, double scale) {
    const ImageOrientation orientation = image.orientation();
    const bool swap = orientationSwapsSides(orientation);
    const int32_t uw = swap ? height : width, uh = swap ? width : height;
    // The part's pixel (sx, sy) shown at upright (dx, dy).
    auto source = [&](int64_t dx, int64_t dy) -> std::pair<int64_t, int64_t> {
        switch (orientation) {
            case ImageOrientation::Up: return {dx, dy};
            case ImageOrientation::Down: return {width - 1 - dx, height - 1 - dy};
            case ImageOrientation::Left: return {width - 1 - dy, dx};
            case ImageOrientation::Right: return {dy, height - 1 - dx};
            case ImageOrientation::UpMirrored: return {width - 1 - dx, dy};
            case ImageOrientation::DownMirrored: return {dx, height - 1 - dy};
            case ImageOrientation::LeftMirrored: return {dy, dx};
            case ImageOrientation::RightMirrored: return {width - 1 - dy, height - 1 - dx};
        }
        return {dx, dy};
    };
    const int64_t stride = image.pixelWidth();
    auto offset = [&](std::pair<int64_t, int64_t> p) { return (y0 + p.second) * stride + (x0 + p.first); };
    const int64_t origin = offset(source(0, 0));
    const int64_t stepX = offset(source(1, 0)) - origin, stepY = offset(source(0, 1)) - origin;
    if (int64_t(uw) * int64_t(uh) > kImageMaxPixels) return nullptr;
    std::vector<uint8_t> out(size_t(uw) * size_t(uh) * 4);
    const uint8_t* pixels = image.rgba().data();
    uint8_t* p = out.data();
    for (int64_t dy = 0; dy < uh; ++dy) {
        int64_t at = origin + dy * stepY;
        for (int64_t dx = 0; dx < uw; ++dx, at += stepX, p += 4) {
            const uint8_t* s = pixels + size_t(at) * 4;
            if (s[3] != 255) return nullptr;
            std::memcpy(p, s, 4);
        }
    }
    return Image::create(uw, uh, std::move(out), scale, ImageOrientation::Up, image.hasAlpha());
}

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

    if (auto turned = turnedOpaquePart(image, x0, y0, width, height, scale)) return turned;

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
    return uprightPart(*image, 0, 0, image->pixelWidth(), image->pixelHeight(), image->scale());
}

std::shared_ptr<const Image> fixOrientationOfPart(const std::shared_ptr<const Image>& image, const Rect& part) {
    if (!image || part.isNull() || part.isEmpty()) return nullptr;
    if (image->orientation() == ImageOrientation::Up) {
        auto cut = image->imageByCroppingToRect(part);
        return cut ? Image::imageWithImage(cut, 1, ImageOrientation::Up) : nullptr;
    }
    return uprightPart(*image, int32_t(part.minX()), int32_t(part.minY()), int32_t(part.width()),
                       int32_t(part.height()), 1);
}

}  // namespace tovaran

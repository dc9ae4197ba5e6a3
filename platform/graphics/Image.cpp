#include "platform/graphics/Image.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/core/Files.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/internal/ImageCodecs.h"

namespace platform {

// --- Orientation -----------------------------------------------------------------

bool orientationSwapsSides(ImageOrientation o) {
    switch (o) {
        case ImageOrientation::Left:
        case ImageOrientation::Right:
        case ImageOrientation::LeftMirrored:
        case ImageOrientation::RightMirrored: return true;
        default: return false;
    }
}

ImageOrientation orientationFromEXIF(int value) {
    switch (value) {
        case 2: return ImageOrientation::UpMirrored;
        case 3: return ImageOrientation::Down;
        case 4: return ImageOrientation::DownMirrored;
        case 5: return ImageOrientation::LeftMirrored;
        case 6: return ImageOrientation::Right;
        case 7: return ImageOrientation::RightMirrored;
        case 8: return ImageOrientation::Left;
        default: return ImageOrientation::Up;
    }
}

int exifFromOrientation(ImageOrientation o) {
    switch (o) {
        case ImageOrientation::Up: return 1;
        case ImageOrientation::UpMirrored: return 2;
        case ImageOrientation::Down: return 3;
        case ImageOrientation::DownMirrored: return 4;
        case ImageOrientation::LeftMirrored: return 5;
        case ImageOrientation::Right: return 6;
        case ImageOrientation::RightMirrored: return 7;
        case ImageOrientation::Left: return 8;
    }
    return 1;
}

AffineTransform orientationTransform(ImageOrientation o) {
    // (x, y) stored → (a x + c y + tx, b x + d y + ty) upright, both in 0...1.
    switch (o) {
        case ImageOrientation::Up: return {1, 0, 0, 1, 0, 0};
        case ImageOrientation::Down: return {-1, 0, 0, -1, 1, 1};               // (1 − x, 1 − y)
        case ImageOrientation::Left: return {0, -1, 1, 0, 0, 1};                // (y, 1 − x)
        case ImageOrientation::Right: return {0, 1, -1, 0, 1, 0};               // (1 − y, x)
        case ImageOrientation::UpMirrored: return {-1, 0, 0, 1, 1, 0};          // (1 − x, y)
        case ImageOrientation::DownMirrored: return {1, 0, 0, -1, 0, 1};        // (x, 1 − y)
        case ImageOrientation::LeftMirrored: return {0, 1, 1, 0, 0, 0};         // (y, x)
        case ImageOrientation::RightMirrored: return {0, -1, -1, 0, 1, 1};      // (1 − y, 1 − x)
    }
    return {};
}

// --- Image -----------------------------------------------------------------------

Image::Image(Private, int32_t width, int32_t height, std::shared_ptr<const std::vector<uint8_t>> pixels, double scale,
             ImageOrientation orientation, bool hasAlpha)
    : width_(width),
      height_(height),
      pixels_(std::move(pixels)),
      scale_(scale > 0 && std::isfinite(scale) ? scale : 1),
      orientation_(orientation),
      hasAlpha_(hasAlpha) {}

std::shared_ptr<Image> Image::create(int32_t width, int32_t height, std::vector<uint8_t> rgba, double scale,
                                     ImageOrientation orientation, bool hasAlpha, Error* error) {
    if (width < 1 || height < 1) {
        if (error) *error = imagecodec::imageError(ImageError::InvalidArgument, "An image needs at least one pixel.");
        return nullptr;
    }
    if (!imagecodec::checkBitmapSize(width, height, error)) return nullptr;
    if (rgba.size() != size_t(width) * size_t(height) * 4) {
        if (error)
            *error = imagecodec::imageError(ImageError::InvalidArgument, "The pixels do not match the image size.");
        return nullptr;
    }
    return std::make_shared<Image>(Private{}, width, height,
                                   std::make_shared<const std::vector<uint8_t>>(std::move(rgba)), scale, orientation,
                                   hasAlpha);
}

std::shared_ptr<Image> Image::imageWithData(const Data& data, double scale, Error* error) {
    std::optional<imagecodec::Bitmap> bitmap;
    switch (imageTypeOfData(data)) {
        case ImageType::PNG: bitmap = imagecodec::decodePNG(data.data(), data.size(), error); break;
        case ImageType::JPEG: bitmap = imagecodec::decodeJPEG(data.data(), data.size(), error); break;
        case ImageType::GIF:
            if (auto gif = imagecodec::decodeGIF(data.data(), data.size(), 1, error))
                bitmap = std::move(gif->frames.front().bitmap);
            break;
        case ImageType::Unknown:
            if (error) *error = imagecodec::imageError(ImageError::UnknownFormat, "The data is not a known image format.");
            return nullptr;
    }
    if (!bitmap) return nullptr;
    return create(bitmap->width, bitmap->height, std::move(bitmap->rgba), scale, bitmap->orientation,
                  bitmap->hasAlpha, error);
}

std::shared_ptr<Image> Image::imageWithContentsOfFile(const std::string& path, Error* error) {
    const auto data = readFile(path, error);
    if (!data) return nullptr;
    const std::string stem = std::filesystem::path(path).stem().string();
    double scale = 1;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@2x") == 0) scale = 2;
    else if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@3x") == 0) scale = 3;
    return imageWithData(*data, scale, error);
}

std::shared_ptr<Image> Image::imageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    auto bundle = Bundle::main();
    if (!bundle) return nullptr;
    const std::filesystem::path given(name);
    std::string stem = name, type = "png";
    if (given.has_extension()) {
        stem = (given.parent_path() / given.stem()).string();
        type = given.extension().string().substr(1);
    }
    const int scale = int(std::lround(Device::current()->facts().screenScale));
    std::vector<std::string> candidates;
    if (scale >= 2) candidates.push_back(stem + "@" + std::to_string(scale) + "x");
    candidates.push_back(stem);
    for (const auto& candidate : candidates) {
        if (auto path = bundle->pathForResource(candidate, type)) {
            if (auto image = imageWithContentsOfFile(*path)) return image;
        }
    }
    return nullptr;
}

std::shared_ptr<Image> Image::imageWithImage(const std::shared_ptr<const Image>& bitmap, double scale,
                                             ImageOrientation orientation) {
    if (!bitmap) return nullptr;
    return bitmap->copyWith(scale, orientation);
}

std::shared_ptr<Image> Image::animatedImage(std::vector<std::shared_ptr<const Image>> images, double duration) {
    std::erase(images, nullptr);
    if (images.empty()) return nullptr;
    auto image = images.front()->copyWith(images.front()->scale_, images.front()->orientation_);
    image->images_ = std::move(images);
    image->duration_ = duration;
    return image;
}

std::shared_ptr<Image> Image::copyWith(double scale, ImageOrientation orientation) const {
    return std::make_shared<Image>(Private{}, width_, height_, pixels_, scale, orientation, hasAlpha_);
}

PixelRGBA8 Image::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const uint8_t* p = pixels_->data() + (size_t(y) * size_t(width_) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

Size Image::size() const {
    const double w = width_ / scale_, h = height_ / scale_;
    return orientationSwapsSides(orientation_) ? Size{h, w} : Size{w, h};
}

std::shared_ptr<Image> Image::imageByCroppingToRect(const Rect& pixelRect) const {
    if (pixelRect.isNull()) return nullptr;
    // A coordinate that is not a number would fall out of the intersection
    // below as the whole bitmap.
    if (std::isnan(pixelRect.origin.x) || std::isnan(pixelRect.origin.y) || std::isnan(pixelRect.size.width) ||
        std::isnan(pixelRect.size.height))
        return nullptr;
    const Rect r = pixelRect.integral().intersection(Rect(0, 0, width_, height_));
    if (r.isNull() || r.isEmpty()) return nullptr;
    const int32_t x0 = int32_t(r.minX()), y0 = int32_t(r.minY()), w = int32_t(r.width()), h = int32_t(r.height());
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = pixels_->data() + (size_t(y0 + y) * size_t(width_) + size_t(x0)) * 4;
        std::copy(src, src + size_t(w) * 4, out.begin() + ptrdiff_t(size_t(y) * size_t(w) * 4));
    }
    return create(w, h, std::move(out), 1, ImageOrientation::Up, hasAlpha_);
}

std::shared_ptr<Image> Image::imageWithOrientation(ImageOrientation orientation) const {
    return copyWith(scale_, orientation);
}

std::shared_ptr<const Image> Image::uprightImage() const {
    if (orientation_ == ImageOrientation::Up) return shared_from_this();
    const bool swap = orientationSwapsSides(orientation_);
    const int32_t W = width_, H = height_;
    const int32_t uw = swap ? H : W, uh = swap ? W : H;
    std::vector<uint8_t> out(size_t(uw) * size_t(uh) * 4);
    const uint8_t* src = pixels_->data();
    for (int32_t dy = 0; dy < uh; ++dy) {
        for (int32_t dx = 0; dx < uw; ++dx) {
            int32_t sx = dx, sy = dy;
            switch (orientation_) {
                case ImageOrientation::Up: break;
                case ImageOrientation::Down: sx = W - 1 - dx, sy = H - 1 - dy; break;
                case ImageOrientation::Left: sx = W - 1 - dy, sy = dx; break;
                case ImageOrientation::Right: sx = dy, sy = H - 1 - dx; break;
                case ImageOrientation::UpMirrored: sx = W - 1 - dx; break;
                case ImageOrientation::DownMirrored: sy = H - 1 - dy; break;
                case ImageOrientation::LeftMirrored: sx = dy, sy = dx; break;
                case ImageOrientation::RightMirrored: sx = W - 1 - dy, sy = H - 1 - dx; break;
            }
            const uint8_t* p = src + (size_t(sy) * size_t(W) + size_t(sx)) * 4;
            std::copy(p, p + 4, out.begin() + ptrdiff_t((size_t(dy) * size_t(uw) + size_t(dx)) * 4));
        }
    }
    return create(uw, uh, std::move(out), scale_, ImageOrientation::Up, hasAlpha_);
}

std::shared_ptr<Image> Image::imageScaledToPixelSize(int32_t width, int32_t height) const {
    auto context = BitmapContext::create(width, height, false);
    if (!context) return nullptr;
    context->setBlendMode(BlendMode::Copy);
    // The bitmap context is y-up, so the stored first row lands on top.
    context->drawImage(Rect(0, 0, width, height), shared_from_this());
    return create(width, height, context->rgba(), scale_, orientation_, hasAlpha_);
}

std::shared_ptr<Image> Image::imageScaledToSize(Size size, double scale) const {
    auto context = BitmapContext::createForImage(size, false, scale);
    if (!context) return nullptr;
    context->drawImageUpright(Rect(Point{}, size), shared_from_this());
    return context->makeImage();
}

std::shared_ptr<Image> Image::resizableImageWithCapInsets(const EdgeInsets& insets, ImageResizingMode mode) const {
    auto image = copyWith(scale_, orientation_);
    image->capInsets_ = insets;
    image->resizingMode_ = mode;
    return image;
}

std::shared_ptr<Image> Image::stretchableImage(int64_t leftCapWidth, int64_t topCapHeight) const {
    const Size s = size();
    EdgeInsets caps;
    if (leftCapWidth > 0) caps.left = double(leftCapWidth), caps.right = std::max(0.0, s.width - caps.left - 1);
    if (topCapHeight > 0) caps.top = double(topCapHeight), caps.bottom = std::max(0.0, s.height - caps.top - 1);
    return resizableImageWithCapInsets(caps, ImageResizingMode::Stretch);
}

void Image::drawAtPoint(Point point) const { drawInRect(Rect(point, size())); }

void Image::drawInRect(const Rect& rect) const { drawInRect(rect, BlendMode::Normal, 1); }

void Image::drawInRect(const Rect& rect, BlendMode blendMode, double alpha) const {
    auto context = currentContext();
    if (!context) return;
    context->saveGState();
    context->setBlendMode(blendMode);
    context->setAlpha(alpha);
    context->drawImageUpright(rect, shared_from_this());
    context->restoreGState();
}

// --- Encoding ---------------------------------------------------------------------

std::optional<Data> PNGRepresentation(const std::shared_ptr<const Image>& image, Error* error) {
    if (!image) {
        if (error) *error = imagecodec::imageError(ImageError::InvalidArgument, "No image.");
        return std::nullopt;
    }
    return imagecodec::encodePNG(*image, error);
}

std::optional<Data> JPEGRepresentation(const std::shared_ptr<const Image>& image, double compressionQuality,
                                       Error* error) {
    if (!image) {
        if (error) *error = imagecodec::imageError(ImageError::InvalidArgument, "No image.");
        return std::nullopt;
    }
    const double q = std::isnan(compressionQuality) ? 0 : std::clamp(compressionQuality, 0.0, 1.0);
    const int quality = std::clamp(int(std::lround(q * 100)), 1, 100);
    return imagecodec::encodeJPEG(*image, quality, error);
}

}  // namespace platform

#include "http/internal/RLImageInflation.h"

#include <cmath>
#include <optional>
#include <string>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/ImageSource.h"
#include "platform/net/URLResponse.h"

namespace relay {

using platform::Data;
using platform::Image;

namespace {

double usableScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// The bitmap of the bytes by the decoder of the given kind, with its header
// facts; nullptr when the bytes are not of that kind or do not decode.
std::shared_ptr<const Image> decodeDirectly(const Data& data, platform::ImageType type,
                                            platform::ImageProperties* properties) {
    if (platform::imageTypeOfData(data) != type) return nullptr;
    auto source = platform::ImageSource::create(data);
    if (!source || source->count() == 0) return nullptr;
    *properties = source->properties();
    // A JPEG in a CMYK colour space is not drawn from directly.
    if (type == platform::ImageType::JPEG && properties->colorModel == platform::ImageColorModel::CMYK)
        return nullptr;
    return source->imageAtIndex(0);
}

}  // namespace

std::shared_ptr<Image> RLImageWithDataAtScale(const Data& data, double scale, platform::Error* error) {
    auto image = Image::imageWithData(data, 1, error);
    if (!image || !image->images().empty()) return image;
    return Image::imageWithImage(image, usableScale(scale), image->orientation());
}

std::shared_ptr<Image> RLInflatedImageFromResponseWithDataAtScale(
    const std::shared_ptr<const platform::URLResponse>& response, const Data& data, double scale, bool* inflated,
    platform::Error* error) {
    if (inflated) *inflated = false;
    if (data.empty()) return nullptr;

    const std::optional<std::string> mime = response ? response->MIMEType() : std::nullopt;
    platform::ImageProperties properties;
    std::shared_ptr<const Image> bitmap;
    if (mime == "image/png")
        bitmap = decodeDirectly(data, platform::ImageType::PNG, &properties);
    else if (mime == "image/jpeg")
        bitmap = decodeDirectly(data, platform::ImageType::JPEG, &properties);

    auto image = RLImageWithDataAtScale(data, scale, error);
    if (!bitmap) {
        if (!image || !image->images().empty()) return image;
        bitmap = image;
        if (auto facts = platform::imagePropertiesOfData(data)) properties = *facts;
    }

    const int32_t width = bitmap->pixelWidth();
    const int32_t height = bitmap->pixelHeight();
    if (int64_t(width) * int64_t(height) > RLImageInflationMaxPixels || properties.bitsPerComponent > 8)
        return image;

    auto context = platform::BitmapContext::create(width, height, /*opaque=*/!bitmap->hasAlpha());
    if (!context) return image;
    // The bitmap lands one to one, replacing the context's pixels: what is
    // drawn is exactly what was decoded.
    context->setBlendMode(platform::BlendMode::Copy);
    context->drawImage(platform::Rect(0, 0, width, height), bitmap);
    auto drawn = context->makeImage();
    if (!drawn) return image;
    if (inflated) *inflated = true;
    return Image::imageWithImage(drawn, usableScale(scale),
                                 image ? image->orientation() : platform::ImageOrientation::Up);
}

}  // namespace relay

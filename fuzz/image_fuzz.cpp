// Decodes the input as an image (PNG, JPEG or GIF), every GIF frame, the
// header facts and a thumbnail. Whatever decodes must encode to PNG and read
// back the same.
#include <cstddef>
#include <cstdint>

#include "platform/graphics/Image.h"
#include "platform/graphics/ImageSource.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    platform::Error error;
    platform::imagePropertiesOfData(bytes);

    const auto image = platform::Image::imageWithData(bytes, 1, &error);
    if (!image) {
        check(error.domain == platform::kImageErrorDomain);
    } else {
        check(image->pixelWidth() >= 1 && image->pixelHeight() >= 1);
        check(image->rgba().size() == size_t(image->pixelWidth()) * size_t(image->pixelHeight()) * 4);
        if (int64_t(image->pixelWidth()) * image->pixelHeight() <= 4096) {
            const auto png = platform::PNGRepresentation(image);
            check(png.has_value());
            const auto back = platform::Image::imageWithData(*png);
            check(back && back->rgba() == image->rgba());
        }
    }

    if (const auto source = platform::ImageSource::create(bytes)) {
        for (size_t i = 0; i < source->count(); ++i) {
            const auto frame = source->imageAtIndex(i);
            check(frame || source->type() != platform::ImageType::GIF);
            source->delayAtIndex(i);
        }
        if (int64_t(source->properties().pixelWidth) * source->properties().pixelHeight <= 1 << 20)
            source->thumbnail(8);
    }
    return 0;
}

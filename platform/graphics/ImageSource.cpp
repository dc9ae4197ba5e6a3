/*
 * Recognises PNG, JPEG and GIF bytes by their signature, reads size and colour facts from the
 * header without decoding pixels, and serves the images inside. A GIF is decoded in full when the
 * source is created, and its frames are then handed out as shared images. For PNG and JPEG only
 * the header is checked at creation; the bytes are kept and go through Image::imageWithData on
 * each request, so a source can be created and still fail to give an image. Thumbnails build on
 * the first image, turned upright.
 */
#include "platform/graphics/ImageSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/internal/ImageCodecs.h"

namespace platform {

// Each size test comes before the bytes are read, so short or empty data falls through to Unknown.
// Four bytes are enough for GIF because GIF87a and GIF89a both begin with them.
ImageType imageTypeOfData(const Data& data) {
    static constexpr uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (data.size() >= 8 && std::memcmp(data.data(), kPNG, 8) == 0) return ImageType::PNG;
    if (data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return ImageType::JPEG;
    if (data.size() >= 4 && std::memcmp(data.data(), "GIF8", 4) == 0) return ImageType::GIF;
    return ImageType::Unknown;
}

namespace {

// Callers check the bounds first; these read two or four bytes unconditionally. The bytes 01 02
// give 258 in big-endian order (PNG, JPEG) and 513 in little-endian order (GIF).
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }

// The three exclusions lie inside the frame marker range but are not frames: c4 holds Huffman
// tables, c8 is reserved and cc holds arithmetic coding conditioning.
bool isStartOfFrame(uint8_t marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Walks the JPEG segments up to the first start-of-frame for its size, and
// the EXIF orientation before it.
bool readJPEGHeader(const Data& data, ImageProperties& props) {
    // Skips the two bytes of the start-of-image marker, which imageTypeOfData has already matched.
    size_t pos = 2;
    const size_t n = data.size();
    while (pos < n) {
        if (data[pos] != 0xff) return false;
        while (pos < n && data[pos] == 0xff) ++pos;  // fill bytes
        if (pos >= n) return false;
        const uint8_t marker = data[pos++];
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
        if (marker == 0xd9 || marker == 0xda) return false;  // end of image or scan before any frame
        if (n - pos < 2) return false;
        // The length counts its own two bytes but not the marker, so 2 is the smallest valid value
        // and means an empty segment. Checking it against the remaining bytes keeps the segment
        // reads and the advance of pos within the data.
        const size_t length = be16(&data[pos]);
        if (length < 2 || length > n - pos) return false;
        const uint8_t* segment = &data[pos + 2];
        const size_t segmentSize = length - 2;
        if (marker == 0xe1) {
            if (auto o = imagecodec::exifOrientation(segment, segmentSize)) props.orientation = orientationFromEXIF(*o);
        } else if (isStartOfFrame(marker)) {
            // The fields read are precision (1 byte), height (2), width (2) and component count
            // (1), with height before width.
            if (segmentSize < 6) return false;
            props.bitsPerComponent = segment[0];
            props.pixelHeight = int32_t(be16(segment + 1));
            props.pixelWidth = int32_t(be16(segment + 3));
            props.colorModel = segment[5] == 1   ? ImageColorModel::Gray
                               : segment[5] == 4 ? ImageColorModel::CMYK
                                                 : ImageColorModel::RGB;
            return true;
        }
        pos += length;
    }
    return false;
}

}  // namespace

// The failing paths return nullopt and fill error if given: UnknownFormat for an unrecognised
// signature, Corrupt for a header that is too short, malformed or has a zero side. The
// kImageMaxDimension limit is not applied here.
std::optional<ImageProperties> imagePropertiesOfData(const Data& data, Error* error) {
    ImageProperties props;
    props.type = imageTypeOfData(data);
    bool ok = false;
    switch (props.type) {
        case ImageType::Unknown:
            if (error) *error = imagecodec::imageError(ImageError::UnknownFormat, "The data is not a known image format.");
            return std::nullopt;
        case ImageType::PNG:
            // Signature, then the IHDR chunk: length, type, width, height.
            if (data.size() >= 26 && std::memcmp(&data[12], "IHDR", 4) == 0) {
                const uint32_t w = be32(&data[16]), h = be32(&data[20]);
                const uint8_t depth = data[24], colorType = data[25];
                // Larger values would not fit the int32_t fields; leaving ok false turns them into
                // the Corrupt error below.
                if (w <= 0x7fffffff && h <= 0x7fffffff) {
                    props.pixelWidth = int32_t(w), props.pixelHeight = int32_t(h);
                    // Palette entries are 8-bit colours whatever the index size.
                    props.bitsPerComponent = colorType == 3 ? 8 : depth;
                    // Colour type is a bit set: 2 means colour, 4 means an alpha channel. So 6 is
                    // RGB with alpha, 4 is gray with alpha, and palette type 3 counts as RGB
                    // without an alpha channel.
                    props.colorModel = (colorType & 2) ? ImageColorModel::RGB : ImageColorModel::Gray;
                    props.hasAlphaChannel = (colorType & 4) != 0;
                    ok = true;
                }
            }
            break;
        case ImageType::JPEG: ok = readJPEGHeader(data, props); break;
        case ImageType::GIF:
            if (data.size() >= 10) {
                // The logical screen size follows the six signature bytes, little-endian.
                props.pixelWidth = int32_t(le16(&data[6]));
                props.pixelHeight = int32_t(le16(&data[8]));
                ok = true;
            }
            break;
    }
    if (!ok || props.pixelWidth <= 0 || props.pixelHeight <= 0) {
        if (error) *error = imagecodec::imageError(ImageError::Corrupt, "The image header cannot be read.");
        return std::nullopt;
    }
    return props;
}

ImageSource::ImageSource(Private, Data data, ImageProperties properties, std::vector<Frame> frames,
                         std::optional<int> loops)
    : data_(std::move(data)), properties_(properties), frames_(std::move(frames)), loopCount_(loops) {}

std::shared_ptr<ImageSource> ImageSource::create(const Data& data, Error* error) {
    ImageProperties props;
    if (imageTypeOfData(data) == ImageType::GIF) {
        auto gif = imagecodec::decodeGIF(data.data(), data.size(), kImageSourceMaxFrames, error);
        if (!gif) return nullptr;
        std::vector<Frame> frames;
        for (auto& f : gif->frames) {
            // The pixels are moved out of the decoded frame; its delay is still read afterwards.
            // One frame that Image::create refuses fails the whole source.
            auto image = Image::create(f.bitmap.width, f.bitmap.height, std::move(f.bitmap.rgba), 1,
                                       ImageOrientation::Up, true, error);
            if (!image) return nullptr;
            frames.push_back({std::move(image), f.delay});
        }
        props.type = ImageType::GIF;
        props.pixelWidth = frames.front().image->pixelWidth();
        props.pixelHeight = frames.front().image->pixelHeight();
        // The source gets empty Data because the decoded frames replace the bytes; imageAtIndex
        // must therefore not decode data_ for a GIF.
        return std::make_shared<ImageSource>(Private{}, Data{}, props, std::move(frames), gif->loopCount);
    }
    auto header = imagePropertiesOfData(data, error);
    if (!header) return nullptr;
    return std::make_shared<ImageSource>(Private{}, data, *header, std::vector<Frame>{}, std::nullopt);
}

size_t ImageSource::count() const { return properties_.type == ImageType::GIF ? frames_.size() : 1; }

std::shared_ptr<Image> ImageSource::imageAtIndex(size_t index, Error* error) const {
    if (index >= count()) {
        if (error) *error = imagecodec::imageError(ImageError::InvalidArgument, "No frame at that index.");
        return nullptr;
    }
    if (properties_.type == ImageType::GIF) return frames_[index].image;
    // Decodes anew on each call, so two calls give separate Image objects, unlike the shared GIF
    // frames.
    return Image::imageWithData(data_, 1, error);
}

double ImageSource::delayAtIndex(size_t index) const {
    return properties_.type == ImageType::GIF && index < frames_.size() ? frames_[index].delay : 0;
}

// Delays up to 0.01 s become 0.1 s, while 0.02 stays as it is. The small tolerance makes a delay
// of 0.01 count despite floating-point rounding. An index out of range, or a source that is not a
// GIF, has delay 0 and so also gives 0.1.
double ImageSource::clampedDelayAtIndex(size_t index) const {
    const double d = delayAtIndex(index);
    return d <= 0.01 + 1e-9 ? 0.1 : d;
}

std::shared_ptr<Image> ImageSource::thumbnail(int32_t maxPixelSize, Error* error) const {
    if (maxPixelSize < 1) {
        if (error) *error = imagecodec::imageError(ImageError::InvalidArgument, "The thumbnail size must be positive.");
        return nullptr;
    }
    auto first = imageAtIndex(0, error);
    if (!first) return nullptr;
    // Turning upright comes first so that the sides measured below are those seen on display. An
    // image that is already up is returned as itself, and the wrapper then shares its bitmap.
    auto upright = Image::imageWithImage(first->uprightImage(), 1, ImageOrientation::Up);
    const int32_t w = upright->pixelWidth(), h = upright->pixelHeight();
    const int32_t longest = std::max(w, h);
    // Images that already fit are never enlarged.
    if (longest <= maxPixelSize) return upright;
    const double f = double(maxPixelSize) / longest;
    // A 4000 × 3000 image with a limit of 100 has f = 0.025 and becomes 100 × 75. For 1000 × 1 the
    // short side rounds to 0, and the minimum of 1 keeps imageScaledToPixelSize from refusing it.
    return upright->imageScaledToPixelSize(std::max(1, int32_t(std::lround(w * f))),
                                           std::max(1, int32_t(std::lround(h * f))));
}

}  // namespace platform

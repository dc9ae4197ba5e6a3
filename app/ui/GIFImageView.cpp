#include "app/ui/GIFImageView.h"

#include <algorithm>
#include <utility>

#include "platform/core/Files.h"
#include "platform/graphics/BitmapContext.h"

using namespace platform;

namespace tovaran {

namespace {

constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kGraphicControlSize = 0x04;
// A delay of 0 or less is shown as this many hundredths.
constexpr double kDefaultDelay = 10;

// The block a shared pointer made with its object keeps beside it (two counts
// and the block's table pointer).
constexpr uint64_t kSharedBlockBytes = 16;
// What a split frame holds beside its file and control block: its entry in
// the list and its record.
constexpr uint64_t kFrameRecordBytes =
    sizeof(std::shared_ptr<GifDecoderFrame>) + sizeof(GifDecoderFrame) + kSharedBlockBytes;
// What a composed image holds beside its pixels: its entry in the list, its
// record and its pixel buffer's record.
constexpr uint64_t kImageRecordBytes = sizeof(std::shared_ptr<const Image>) + sizeof(Image) + kSharedBlockBytes +
                                       sizeof(std::vector<uint8_t>) + kSharedBlockBytes;

int32_t littleEndian16(const Data& bytes, size_t at) { return int32_t(bytes[at]) | (int32_t(bytes[at + 1]) << 8); }

}  // namespace

// --- Reading --------------------------------------------------------------------------

bool GIFImageView::GIFGetBytes(int64_t length) {
    const auto size = int64_t(GIF_pointer.size());
    if (length < 0 || dataPointer < 0 || dataPointer > size || length > size - dataPointer) {
        GIF_buffer.clear();
        return false;
    }
    GIF_buffer.assign(GIF_pointer.begin() + dataPointer, GIF_pointer.begin() + dataPointer + length);
    dataPointer += length;
    return true;
}

bool GIFImageView::GIFSkipBytes(int64_t length) {
    const auto size = int64_t(GIF_pointer.size());
    if (length < 0 || dataPointer < 0 || dataPointer > size || length > size - dataPointer) return false;
    dataPointer += length;
    return true;
}

bool GIFImageView::isGifImage(const Data& data) {
    return data.size() >= 4 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F' && data[3] == '8';
}

std::vector<std::shared_ptr<GifDecoderFrame>> GIFImageView::getGifFrames(const Data& data) {
    GIFImageView reader;
    reader.decodeGIF(data);
    return std::move(reader.GIF_frames);
}

void GIFImageView::decodeGIF(const Data& data) {
    GIF_pointer = data;
    GIF_buffer.clear();
    GIF_screen.clear();
    GIF_global.clear();
    GIF_frames.clear();
    GIF_sorted = GIF_colorS = GIF_colorC = GIF_colorF = 0;
    dataPointer = 0;

    // The signature (its version is not looked at), then the screen.
    if (GIFSkipBytes(6) && GIFGetBytes(7)) {
        GIF_screen = GIF_buffer;
        const uint8_t packed = GIF_screen[4];
        GIF_colorF = (packed & 0x80) ? 1 : 0;
        GIF_sorted = (packed & 0x08) ? 1 : 0;
        GIF_colorC = packed & 0x07;
        GIF_colorS = 2 << GIF_colorC;
        const bool haveTable = GIF_colorF != 1 || GIFGetBytes(int64_t(GIF_colorS) * 3);
        if (haveTable) {
            if (GIF_colorF == 1) GIF_global = GIF_buffer;
            while (GIFGetBytes(1)) {
                const uint8_t block = GIF_buffer[0];
                if (block == kTrailer) break;
                if (block == kExtensionIntroducer) {
                    if (!GIFReadExtensions()) break;
                    // A control block that would start one frame more ends
                    // the split: the frames before it are all complete.
                    if (GIF_frames.size() > kGIFMaxFrames) {
                        GIF_frames.pop_back();
                        break;
                    }
                } else if (block == kImageSeparator) {
                    if (!GIFReadDescriptor()) break;
                }
                // Any other byte is passed over.
            }
        }
    }

    // A control block that no image followed (or whose image was cut short)
    // made no frame file.
    std::erase_if(GIF_frames, [](const auto& frame) { return frame->data.empty(); });
    GIF_buffer.clear();
    GIF_screen.clear();
    GIF_global.clear();
}

bool GIFImageView::GIFReadExtensions() {
    int previous = -1;
    while (true) {
        if (!GIFGetBytes(1)) return false;
        const uint8_t byte = GIF_buffer[0];
        if (previous == kGraphicControlLabel && byte == kGraphicControlSize) {
            if (!GIFGetBytes(5)) return false;
            // A frame that no image filled would be dropped at the end: the
            // new one takes its place, so that a run of control blocks
            // holds one record, not one each.
            if (!GIF_frames.empty() && GIF_frames.back()->data.empty()) GIF_frames.pop_back();
            auto frame = std::make_shared<GifDecoderFrame>();
            frame->disposalMethod = (GIF_buffer[0] >> 2) & 7;
            frame->delay = double(littleEndian16(GIF_buffer, 1));
            frame->header = {kExtensionIntroducer, kGraphicControlLabel, kGraphicControlSize, GIF_buffer[0],
                             GIF_buffer[1], GIF_buffer[2], GIF_buffer[3], GIF_buffer[4]};
            GIF_frames.push_back(std::move(frame));
            return true;
        }
        if (byte == 0) return true;
        previous = byte;
    }
}

bool GIFImageView::GIFReadDescriptor() {
    // The frame this image belongs to (none before the first control block:
    // the image is read and dropped).
    std::shared_ptr<GifDecoderFrame> frame = GIF_frames.empty() ? nullptr : GIF_frames.back();
    auto cutShort = [&] {
        // A frame whose image is incomplete is no frame.
        if (frame) frame->data.clear();
        return false;
    };

    if (!GIFGetBytes(9)) return cutShort();
    const Data descriptor = GIF_buffer;
    const Rect area{double(littleEndian16(descriptor, 0)), double(littleEndian16(descriptor, 2)),
                    double(littleEndian16(descriptor, 4)), double(littleEndian16(descriptor, 6))};

    const uint8_t packed = descriptor[8];
    GIF_colorF = (packed & 0x80) ? 1 : 0;
    const int32_t sizeBits = GIF_colorF ? (packed & 0x07) : GIF_colorC;
    const int32_t sorted = GIF_colorF ? ((packed & 0x20) ? 1 : 0) : GIF_sorted;

    Data table;
    if (GIF_colorF) {
        if (!GIFGetBytes(int64_t(2 << sizeBits) * 3)) return cutShort();
        table = GIF_buffer;
    } else {
        table = GIF_global;
    }

    // The frame's own table becomes its file's global table. Without any
    // table the file says it has none, rather than claim bytes it lacks.
    const uint8_t oldPacked = GIF_screen[4];
    GIF_screen[4] = table.empty() ? uint8_t(oldPacked & 0x70)
                                  : uint8_t(0x80 | (sorted ? 0x08 : 0) | sizeBits | (oldPacked & 0x70));

    // The LZW minimum code size and the data sub-blocks up to the empty one.
    const int64_t dataStart = dataPointer;
    if (!GIFSkipBytes(1)) return cutShort();
    while (true) {
        if (!GIFGetBytes(1)) return cutShort();
        const uint8_t blockSize = GIF_buffer[0];
        if (blockSize == 0) break;
        if (!GIFSkipBytes(blockSize)) return cutShort();
    }
    const int64_t dataEnd = dataPointer;

    if (!frame) return true;
    Data file;
    file.reserve(6 + 7 + table.size() + frame->header.size() + 10 + size_t(dataEnd - dataStart) + 1);
    static constexpr uint8_t kSignature[] = {'G', 'I', 'F', '8', '9', 'a'};
    file.insert(file.end(), std::begin(kSignature), std::end(kSignature));
    file.insert(file.end(), GIF_screen.begin(), GIF_screen.end());
    file.insert(file.end(), table.begin(), table.end());
    file.insert(file.end(), frame->header.begin(), frame->header.end());
    file.push_back(kImageSeparator);
    file.insert(file.end(), descriptor.begin(), descriptor.end() - 1);
    file.push_back(uint8_t(packed & 0x40));
    file.insert(file.end(), GIF_pointer.begin() + dataStart, GIF_pointer.begin() + dataEnd);
    file.push_back(kTrailer);
    frame->data = std::move(file);
    frame->area = area;
    return true;
}

// --- Frames -----------------------------------------------------------------------------

std::optional<Data> GIFImageView::getFrameAsDataAtIndex(int64_t index) const {
    if (index < 0 || uint64_t(index) >= GIF_frames.size()) return std::nullopt;
    return GIF_frames[size_t(index)]->data;
}

std::shared_ptr<Image> GIFImageView::getFrameAsImageAtIndex(int64_t index) const {
    auto data = getFrameAsDataAtIndex(index);
    return data ? Image::imageWithData(*data) : nullptr;
}

void GIFImageView::setGIF_frames(std::vector<std::shared_ptr<GifDecoderFrame>> frames) {
    GIF_frames = std::move(frames);
    loadImageData();
}

// --- Views ------------------------------------------------------------------------------

std::shared_ptr<GIFImageView> GIFImageView::createWithGIFFile(const std::string& path) {
    auto data = readFile(path);
    return data ? createWithGIFData(*data) : nullptr;
}

std::shared_ptr<GIFImageView> GIFImageView::createWithGIFData(const Data& data) {
    if (data.size() < 4) return nullptr;
    auto view = std::make_shared<GIFImageView>();
    bool animated = false;
    if (isGifImage(data)) {
        view->decodeGIF(data);
        // Over a budget at the screen's size already: not even decoded.
        const uint64_t screenPixels =
            data.size() >= 10 ? uint64_t(littleEndian16(data, 6)) * uint64_t(littleEndian16(data, 8)) : 0;
        animated = !view->GIF_frames.empty() && view->fitsBudgets(screenPixels) && view->loadImageData();
    }
    if (!animated) {
        view->stopAnimating();
        view->animationImages.clear();
        view->image = Image::imageWithData(data);
        view->composedPixelBytes = 0;
        view->frameDataBytes = view->splitFrameBytes();
    }
    view->fitToImage();
    return view;
}

void GIFImageView::fitToImage() { setFrame(Rect{{0, 0}, image ? image->size() : Size{0, 0}}); }

uint64_t GIFImageView::splitFrameBytes() const {
    uint64_t bytes = 0;
    for (const auto& frame : GIF_frames) bytes += kFrameRecordBytes + frame->data.capacity() + frame->header.capacity();
    return bytes;
}

bool GIFImageView::fitsBudgets(uint64_t canvasPixels) const {
    const uint64_t frames = GIF_frames.size();
    return frames <= kGIFMaxFrames && canvasPixels * 4 * frames <= kGIFAnimationMemoryBudget &&
           splitFrameBytes() + frames * kImageRecordBytes <= kGIFFrameDataBudget;
}

bool GIFImageView::loadImageData() {
    stopAnimating();
    animationImages.clear();
    composedPixelBytes = 0;
    frameDataBytes = splitFrameBytes();

    std::shared_ptr<BitmapContext> canvas;
    int32_t width = 0, height = 0;
    std::vector<std::shared_ptr<const Image>> images;
    double totalDelay = 0;
    for (const auto& frame : GIF_frames) {
        // Decoded one at a time: only the composed frames are kept.
        auto picture = Image::imageWithData(frame->data);
        if (!picture) continue;  // a frame the platform can't decode is left out
        if (!canvas) {
            width = picture->pixelWidth();
            height = picture->pixelHeight();
            if (!fitsBudgets(uint64_t(width) * uint64_t(height)) || !(canvas = BitmapContext::create(width, height))) {
                image = picture;
                return false;
            }
        }
        // The canvas is y-up: the frame's area, given from the top, is flipped.
        const Rect& area = frame->area;
        const Rect flipped{area.origin.x, height - area.origin.y - area.size.height, area.size.width,
                           area.size.height};
        std::shared_ptr<Image> before;
        canvas->saveGState();
        if (frame->disposalMethod == 3) before = canvas->makeImage();
        // Outside its area a frame's image is transparent: every frame is
        // drawn clipped to it (disposal 1 to 3 ask for that; for the others it
        // only spares blending pixels that can't change).
        canvas->clipToRect(flipped);
        // The frame's image laid with its top at the canvas's top, one to one.
        canvas->drawImage(Rect{0, double(height - picture->pixelHeight()), double(picture->pixelWidth()),
                               double(picture->pixelHeight())},
                          picture);
        canvas->restoreGState();

        if (frame->delay <= 0) frame->delay = kDefaultDelay;
        totalDelay += frame->delay;
        images.push_back(canvas->makeImage());

        if (frame->disposalMethod == 3) {
            // The canvas becomes exactly what it was before the frame.
            canvas->saveGState();
            canvas->setBlendMode(BlendMode::Copy);
            canvas->drawImage(Rect{0, 0, double(width), double(height)}, before);
            canvas->restoreGState();
        } else if (frame->disposalMethod == 2) {
            canvas->clearRect(flipped);
        }
    }
    if (images.empty()) return false;

    for (const auto& composed : images)
        composedPixelBytes += uint64_t(composed->pixelWidth()) * uint64_t(composed->pixelHeight()) * 4;
    frameDataBytes += images.size() * kImageRecordBytes;
    image = images.front();
    animationImages = std::move(images);
    animationDuration = totalDelay / 100;
    animationRepeatCount = 0;
    startAnimating();
    fitToImage();
    return true;
}

}  // namespace tovaran

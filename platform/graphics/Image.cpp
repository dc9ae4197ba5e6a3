/*
 * Loads, holds, cuts, turns and scales bitmaps, and hands them to the encoders. An image is a
 * light, const-shared view (scale, orientation, caps, frames) on a Pixels object that several
 * images may share, so changing the view copies no pixels. Encoded data comes in through
 * imageWithData, which either decodes at once or keeps a JPEG's bytes until its pixels are asked
 * for. Cropping and turning first try to decode just the part they need from those bytes, and fall
 * back to the whole bitmap. Width, height and pixel rects refer to the stored bitmap; size()
 * refers to the upright picture in points.
 */
#include "platform/graphics/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/core/Files.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/internal/ImageCodecs.h"

namespace platform {

// --- Orientation -----------------------------------------------------------------

bool orientationSwapsSides(ImageOrientation o) {
    // The four listed orientations involve a quarter turn, so a stored 40 × 20 bitmap shows as 20
    // × 40. The others keep width and height in place.
    switch (o) {
        case ImageOrientation::Left:
        case ImageOrientation::Right:
        case ImageOrientation::LeftMirrored:
        case ImageOrientation::RightMirrored: return true;
        default: return false;
    }
}

ImageOrientation orientationFromEXIF(int value) {
    // Value 1 and anything outside 1...8 fall to the default, so a bad tag leaves the picture as
    // stored.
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
    // Reached only by an enum value outside the named ones; it counts as Up.
    return 1;
}

// Works on the unit square, so it holds for any bitmap size. For Right, the stored top left (0, 0)
// lands at (1, 0), the upright top right. turnedUpright and uprightPlacement below hold the same
// turns in whole pixels, so the three tables must change together.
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

// --- Pixels ----------------------------------------------------------------------

// The RGBA of a bitmap, or the JPEG bytes it is decoded from on first use.
// Images are shared across threads as const: the first decode runs under a
// lock, and a flag set after it lets later readers pass without one.
class Image::Pixels {
public:
    // Starts out decoded, so readers do not take the lock. An opaque value of false means only
    // that full alpha is not known; the pixels may still all have it.
    Pixels(std::vector<uint8_t> rgba, bool opaque) : rgba_(std::move(rgba)), opaque_(opaque), decoded_(true) {}
    // A JPEG that imagecodec::inspectJPEG found to decode later, of that size.
    Pixels(Data jpeg, int32_t width, int32_t height)
        : jpeg_(std::make_shared<const Data>(std::move(jpeg))),
          width_(width),
          height_(height),
          opaque_(true),
          decoded_(false) {}

    const std::vector<uint8_t>& rgba() const {
        // The acquire pairs with the release store in decode(): a thread that sees the flag set
        // also sees the filled rgba_. The vector is not changed after that, so the reference can
        // be read without the lock.
        if (!decoded_.load(std::memory_order_acquire)) decode();
        return rgba_;
    }
    // The JPEG bytes while they are not decoded; nullptr once they are.
    std::shared_ptr<const Data> undecodedJPEG() const {
        if (decoded_.load(std::memory_order_acquire)) return nullptr;
        // Another thread may finish decoding between the check above and this lock; jpeg_ is then
        // already reset and nullptr comes back, as it should. The returned shared pointer keeps
        // the bytes alive for the caller even if a decode drops them meanwhile.
        std::lock_guard lock(mutex_);
        return jpeg_;
    }
    // Every pixel has full alpha, known without reading them (decoders that
    // give every pixel full alpha say so).
    bool opaque() const { return opaque_; }

private:
    void decode() const {
        std::lock_guard lock(mutex_);
        // Threads that waited on the lock while the first one decoded leave here. Relaxed order is
        // enough because the mutex already orders the two.
        if (decoded_.load(std::memory_order_relaxed)) return;
        const size_t size = size_t(width_) * size_t(height_) * 4;
        auto bitmap = imagecodec::decodeJPEG(jpeg_->data(), jpeg_->size(), nullptr);
        // The size must match what the header promised, since every index into the pixels is
        // computed from the image's width and height.
        if (bitmap && bitmap->rgba.size() == size) {
            rgba_ = std::move(bitmap->rgba);
        } else {
            // Not met: the bytes decoded at once when they were checked. Had
            // they failed, the picture would be black, as rows a short scan
            // leaves out are.
            rgba_.assign(size, 0);
            for (size_t i = 3; i < size; i += 4) rgba_[i] = 255;
        }
        jpeg_.reset();
        // Must come last: once the flag is set, readers pass without the lock and use rgba_ at
        // once.
        decoded_.store(true, std::memory_order_release);
    }

    // The fields below are mutable because images hold their Pixels as const, and a first read
    // through a const image still has to fill them in.
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Data> jpeg_;
    mutable std::vector<uint8_t> rgba_;
    int32_t width_ = 0, height_ = 0;
    bool opaque_ = false;
    mutable std::atomic<bool> decoded_;
};

// --- Image -----------------------------------------------------------------------

Image::Image(Private, int32_t width, int32_t height, std::shared_ptr<const Pixels> pixels, double scale,
             ImageOrientation orientation, bool hasAlpha)
    : width_(width),
      height_(height),
      pixels_(std::move(pixels)),
      scale_(scale > 0 && std::isfinite(scale) ? scale : 1),
      orientation_(orientation),
      hasAlpha_(hasAlpha) {}

// The checked way in for ready pixels: dimensions of at least 1, a size the codecs accept, and
// exactly four bytes per pixel. The other members rely on that last rule when they index rows
// without further checks. The pixels are marked as not known to be opaque, even when hasAlpha is
// false.
std::shared_ptr<Image> Image::create(int32_t width, int32_t height, std::vector<uint8_t> rgba, double scale,
                                     ImageOrientation orientation, bool hasAlpha, Error* error) {
    if (width < 1 || height < 1) {
        if (error) *error = imagecodec::imageError(ImageError::InvalidArgument, "An image needs at least one pixel.");
        return nullptr;
    }
    if (!imagecodec::checkBitmapSize(width, height, error)) return nullptr;
    // Widening before multiplying keeps the product out of 32-bit arithmetic.
    if (rgba.size() != size_t(width) * size_t(height) * 4) {
        if (error)
            *error = imagecodec::imageError(ImageError::InvalidArgument, "The pixels do not match the image size.");
        return nullptr;
    }
    return std::make_shared<Image>(Private{}, width, height, std::make_shared<const Pixels>(std::move(rgba), false),
                                   scale, orientation, hasAlpha);
}

// The format is taken from the data itself, not from a file name. PNG and GIF bitmaps pass through
// create() at the end; JPEGs build their image here, because create() would lose the knowledge
// that they are opaque.
std::shared_ptr<Image> Image::imageWithData(const Data& data, double scale, Error* error) {
    std::optional<imagecodec::Bitmap> bitmap;
    switch (imageTypeOfData(data)) {
        case ImageType::PNG: bitmap = imagecodec::decodePNG(data.data(), data.size(), error); break;
        case ImageType::JPEG: {
            // A single scan is decoded when its pixels are first used, and
            // then perhaps only in part: everything that can fail is in its
            // header and set-up, checked now.
            auto header = imagecodec::inspectJPEG(data.data(), data.size(), error);
            if (!header) return nullptr;
            if (header->decodesLater) {
                // This path and the one below do not pass through create(), so they check the size
                // themselves. Here only the header's dimensions are known, and decode() later
                // sizes its buffer from them.
                if (!imagecodec::checkBitmapSize(header->width, header->height, error)) return nullptr;
                return std::make_shared<Image>(Private{}, header->width, header->height,
                                               std::make_shared<const Pixels>(data, header->width, header->height),
                                               scale, header->orientation, false);
            }
            bitmap = std::move(header->bitmap);
            if (!imagecodec::checkBitmapSize(bitmap->width, bitmap->height, error)) return nullptr;
            // The decoder gives every pixel full alpha.
            return std::make_shared<Image>(Private{}, bitmap->width, bitmap->height,
                                           std::make_shared<const Pixels>(std::move(bitmap->rgba), true), scale,
                                           bitmap->orientation, bitmap->hasAlpha);
        }
        case ImageType::GIF:
            // Just the first frame is used, so an animated GIF gives a still image. On failure
            // bitmap stays empty and the test after the switch returns nullptr.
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
    // "icons/star.jpg" is split into the stem "icons/star" and the type "jpg", because the scale
    // suffix has to go between them. A name without an extension is looked up as a PNG.
    if (given.has_extension()) {
        stem = (given.parent_path() / given.stem()).string();
        type = given.extension().string().substr(1);
    }
    const int scale = int(std::lround(Device::current()->facts().screenScale));
    std::vector<std::string> candidates;
    // On a screen of scale 3, "star" is tried as "star@3x" and then as "star"; "star@2x" is not
    // tried. The loader reads the scale back from the name of the file that was found.
    if (scale >= 2) candidates.push_back(stem + "@" + std::to_string(scale) + "x");
    candidates.push_back(stem);
    for (const auto& candidate : candidates) {
        if (auto path = bundle->pathForResource(candidate, type)) {
            // A file that is found but cannot be loaded does not end the search; the next
            // candidate gets its turn.
            if (auto image = imageWithContentsOfFile(*path)) return image;
        }
    }
    return nullptr;
}

std::shared_ptr<Image> Image::imageWithImage(const std::shared_ptr<const Image>& bitmap, double scale,
                                             ImageOrientation orientation) {
    if (!bitmap) return nullptr;
    // The new image shares the pixels and takes the given scale and orientation in place of the
    // bitmap's own.
    return bitmap->copyWith(scale, orientation);
}

std::shared_ptr<Image> Image::animatedImage(std::vector<std::shared_ptr<const Image>> images, double duration) {
    // Null frames go first, so that front() below exists and can be dereferenced.
    std::erase(images, nullptr);
    if (images.empty()) return nullptr;
    // The animated image is itself a copy of the first frame, so code that ignores the frames
    // draws that one. The copy has to be made before the vector is moved into it.
    auto image = images.front()->copyWith(images.front()->scale_, images.front()->orientation_);
    image->images_ = std::move(images);
    image->duration_ = duration;
    return image;
}

// Shares the pixels, decoded or not, so a decode through either image serves both. Cap insets,
// resizing mode, frames and duration are not carried over; the copy starts with their defaults.
std::shared_ptr<Image> Image::copyWith(double scale, ImageOrientation orientation) const {
    return std::make_shared<Image>(Private{}, width_, height_, pixels_, scale, orientation, hasAlpha_);
}

const std::vector<uint8_t>& Image::rgba() const { return pixels_->rgba(); }

// Coordinates are those of the stored bitmap, first row 0, with no regard to orientation. Outside
// it a default pixel comes back. In a bitmap 10 wide, (3, 2) starts at byte (2 × 10 + 3) × 4 = 92.
PixelRGBA8 Image::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const uint8_t* p = rgba().data() + (size_t(y) * size_t(width_) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool Image::isOpaqueInPart(const Rect& pixelRect) const {
    // Answering from the flag spares a JPEG its decoding.
    if (pixels_->opaque()) return true;
    const auto r = bitmapPart(pixelRect);
    // A part that misses the bitmap holds no pixel that could be transparent, so it counts as
    // opaque.
    if (!r) return true;
    const int32_t x0 = int32_t(r->minX()), y0 = int32_t(r->minY()), w = int32_t(r->width()), h = int32_t(r->height());
    const uint8_t* pixels = rgba().data();
    for (int32_t y = y0; y < y0 + h; ++y) {
        const uint8_t* row = pixels + (size_t(y) * size_t(width_) + size_t(x0)) * 4;
        for (int32_t x = 0; x < w; ++x)
            if (row[size_t(x) * 4 + 3] != 255) return false;
    }
    return true;
}

Size Image::size() const {
    // scale_ is positive and finite, since the constructor replaces anything else with 1. A stored
    // 40 × 20 bitmap at scale 2 is 20 × 10 points, or 10 × 20 when the orientation swaps the
    // sides.
    const double w = width_ / scale_, h = height_ / scale_;
    return orientationSwapsSides(orientation_) ? Size{h, w} : Size{w, h};
}

std::optional<Rect> Image::bitmapPart(const Rect& pixelRect) const {
    if (pixelRect.isNull()) return std::nullopt;
    // A coordinate that is not a number would fall out of the intersection
    // below as the whole bitmap.
    if (std::isnan(pixelRect.origin.x) || std::isnan(pixelRect.origin.y) || std::isnan(pixelRect.size.width) ||
        std::isnan(pixelRect.size.height))
        return std::nullopt;
    // Rounds outwards before clipping, so partly covered pixels are included: (1.5, 2, 3, 4)
    // becomes (1, 2, 4, 4). The result has whole coordinates within the bitmap, which lets the
    // callers cast it to int32_t.
    const Rect r = pixelRect.integral().intersection(Rect(0, 0, width_, height_));
    // A rect that only touches the bitmap's edge gives a zero-width or zero-height result that is
    // not null, so both tests count.
    if (r.isNull() || r.isEmpty()) return std::nullopt;
    return r;
}

// The rect is in stored pixels, and the result drops this image's scale and orientation: it has
// scale 1 and is Up. Nullptr when the rect covers no pixel.
std::shared_ptr<Image> Image::imageByCroppingToRect(const Rect& pixelRect) const {
    const auto r = bitmapPart(pixelRect);
    if (!r) return nullptr;
    const int32_t x0 = int32_t(r->minX()), y0 = int32_t(r->minY()), w = int32_t(r->width()), h = int32_t(r->height());
    // Nothing comes back when the pixels are already decoded or the part could not be decoded; the
    // copy below then works from the full bitmap. A part decoded here is not kept in this image,
    // which stays undecoded.
    if (auto part = undecodedPartUpright(x0, y0, w, h, ImageOrientation::Up)) return part;
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    const uint8_t* pixels = rgba().data();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = pixels + (size_t(y0 + y) * size_t(width_) + size_t(x0)) * 4;
        std::copy(src, src + size_t(w) * 4, out.begin() + ptrdiff_t(size_t(y) * size_t(w) * 4));
    }
    return create(w, h, std::move(out), 1, ImageOrientation::Up, hasAlpha_);
}

std::shared_ptr<Image> Image::imageWithOrientation(ImageOrientation orientation) const {
    // Only relabels the same pixels; uprightImage is what moves them.
    return copyWith(scale_, orientation);
}

namespace {

// The stored part (x0, y0, w × h) of a bitmap W pixels wide turned
// upright by the orientation.
std::vector<uint8_t> turnedUpright(const uint8_t* src, int32_t W, int32_t x0, int32_t y0, int32_t w, int32_t h,
                                   ImageOrientation orientation) {
    const bool swap = orientationSwapsSides(orientation);
    // The size of the upright result; the loops below run over it, so output is written in order
    // while the source is read in steps.
    const int64_t uw = swap ? h : w, uh = swap ? w : h;
    // The stored pixel (sx, sy) of the part shown at upright (dx, dy).
    auto stored = [&](int64_t dx, int64_t dy) -> std::pair<int64_t, int64_t> {
        switch (orientation) {
            case ImageOrientation::Up: break;
            case ImageOrientation::Down: return {w - 1 - dx, h - 1 - dy};
            case ImageOrientation::Left: return {w - 1 - dy, dx};
            case ImageOrientation::Right: return {dy, h - 1 - dx};
            case ImageOrientation::UpMirrored: return {w - 1 - dx, dy};
            case ImageOrientation::DownMirrored: return {dx, h - 1 - dy};
            case ImageOrientation::LeftMirrored: return {dy, dx};
            case ImageOrientation::RightMirrored: return {w - 1 - dy, h - 1 - dx};
        }
        return {dx, dy};
    };
    // The mapping is affine: a step right or down upright is a fixed step in
    // the stored pixels.
    auto index = [&](std::pair<int64_t, int64_t> p) { return (y0 + p.second) * int64_t(W) + (x0 + p.first); };
    // For a 4 × 2 bitmap turned Right, the upright top left shows stored index 4, a step right
    // adds -4 and a step down adds 1. The first output row is then pixels 4 and 0, the second 5
    // and 1.
    const int64_t origin = index(stored(0, 0));
    // With a part one pixel wide or high these neighbours may lie outside it. They serve only to
    // work out the step and are not read.
    const int64_t stepX = index(stored(1, 0)) - origin, stepY = index(stored(0, 1)) - origin;
    std::vector<uint8_t> out(size_t(uw) * size_t(uh) * 4);
    uint8_t* p = out.data();
    for (int64_t dy = 0; dy < uh; ++dy) {
        int64_t at = origin + dy * stepY;
        for (int64_t dx = 0; dx < uw; ++dx, at += stepX, p += 4) std::memcpy(p, src + size_t(at) * 4, 4);
    }
    return out;
}

// Where the stored part of w × h pixels goes in its upright bitmap: the
// upright place (pixel index) of the part's first stored pixel, and how far a
// step right and a step down in the stored part move it there.
imagecodec::JPEGPart uprightPlacement(int64_t w, int64_t h, ImageOrientation orientation) {
    const bool swap = orientationSwapsSides(orientation);
    // Only the upright width is needed, since it is the row length of the bitmap being written.
    const int64_t uw = swap ? h : w;
    // The upright pixel (dx, dy) showing the stored pixel (sx, sy) of the
    // part: the inverse of turnedUpright's map.
    auto upright = [&](int64_t sx, int64_t sy) -> std::pair<int64_t, int64_t> {
        switch (orientation) {
            case ImageOrientation::Up: break;
            case ImageOrientation::Down: return {w - 1 - sx, h - 1 - sy};
            case ImageOrientation::Left: return {sy, w - 1 - sx};
            case ImageOrientation::Right: return {h - 1 - sy, sx};
            case ImageOrientation::UpMirrored: return {w - 1 - sx, sy};
            case ImageOrientation::DownMirrored: return {sx, h - 1 - sy};
            case ImageOrientation::LeftMirrored: return {sy, sx};
            case ImageOrientation::RightMirrored: return {h - 1 - sy, w - 1 - sx};
        }
        return {sx, sy};
    };
    auto index = [&](std::pair<int64_t, int64_t> p) { return p.second * uw + p.first; };
    imagecodec::JPEGPart part;
    part.width = w, part.height = h;
    // For a 4 × 2 part turned Right the upright bitmap is 2 wide: the first stored pixel goes to
    // index 1, a step right adds 2 and a step down adds -1. Stored (3, 1) so lands at 1 + 6 - 1 =
    // 6, which is upright (0, 3).
    part.origin = index(upright(0, 0));
    part.stepX = index(upright(1, 0)) - part.origin;
    part.stepY = index(upright(0, 1)) - part.origin;
    part.pixels = size_t(w) * size_t(h);
    return part;
}

}  // namespace

// Decodes one part straight into its upright place, without filling the shared pixels. Callers
// pass a part already clipped by bitmapPart and must take nullptr as "use the decoded bitmap", not
// as a failure.
std::shared_ptr<Image> Image::undecodedPartUpright(int32_t x0, int32_t y0, int32_t w, int32_t h,
                                                   ImageOrientation orientation) const {
    // Held for the whole call, so the bytes survive another thread decoding the full image
    // meanwhile.
    const auto jpeg = pixels_->undecodedJPEG();
    if (!jpeg) return nullptr;
    imagecodec::JPEGPart part = uprightPlacement(w, h, orientation);
    // uprightPlacement knows only the part's size; where it starts in the stored bitmap is added
    // here.
    part.x0 = x0, part.y0 = y0;
    auto pixels = imagecodec::decodeJPEGPart(jpeg->data(), jpeg->size(), part);
    if (!pixels) return nullptr;
    const bool swap = orientationSwapsSides(orientation);
    // The decoder gives every pixel full alpha, as it does decoding the whole.
    return std::make_shared<Image>(Private{}, swap ? h : w, swap ? w : h,
                                   std::make_shared<const Pixels>(std::move(*pixels), true), 1, ImageOrientation::Up,
                                   hasAlpha_);
}

std::shared_ptr<const Image> Image::uprightImage() const {
    // Returns this very object, with its caps and frames. shared_from_this needs the image to be
    // owned by a shared_ptr, as those from the factories are.
    if (orientation_ == ImageOrientation::Up) return shared_from_this();
    const bool swap = orientationSwapsSides(orientation_);
    // A turned copy keeps the scale, so size() gives the same points as before.
    return create(swap ? height_ : width_, swap ? width_ : height_,
                  turnedUpright(rgba().data(), width_, 0, 0, width_, height_, orientation_), scale_,
                  ImageOrientation::Up, hasAlpha_);
}

// The rect is in stored pixels, before turning, while the result's sides are the upright ones.
// Unlike uprightImage, the result has scale 1.
std::shared_ptr<const Image> Image::uprightImageOfPart(const Rect& pixelRect) const {
    const auto r = bitmapPart(pixelRect);
    if (!r) return nullptr;
    const int32_t x0 = int32_t(r->minX()), y0 = int32_t(r->minY()), w = int32_t(r->width()), h = int32_t(r->height());
    // Passing the orientation lets the decoder write each pixel to its final place, with no second
    // pass to turn them.
    if (auto part = undecodedPartUpright(x0, y0, w, h, orientation_)) return part;
    const bool swap = orientationSwapsSides(orientation_);
    return create(swap ? h : w, swap ? w : h, turnedUpright(rgba().data(), width_, x0, y0, w, h, orientation_), 1,
                  ImageOrientation::Up, hasAlpha_);
}

// Resamples the stored bitmap without turning it: width and height are stored sides, and the
// orientation is passed on to the result. The scale is kept too, so the size in points changes
// with the pixels.
std::shared_ptr<Image> Image::imageScaledToPixelSize(int32_t width, int32_t height) const {
    auto context = BitmapContext::create(width, height, false);
    if (!context) return nullptr;
    // Copy puts the source pixels, alpha included, in place of the context's own instead of
    // blending over them.
    context->setBlendMode(BlendMode::Copy);
    // The bitmap context is y-up, so the stored first row lands on top.
    context->drawImage(Rect(0, 0, width, height), shared_from_this());
    return create(width, height, context->rgba(), scale_, orientation_, hasAlpha_);
}

std::shared_ptr<Image> Image::imageScaledToSize(Size size, double scale) const {
    auto context = BitmapContext::createForImage(size, false, scale);
    if (!context) return nullptr;
    // Drawn upright, so here the orientation goes into the pixels, and the size is that of the
    // upright picture in points.
    context->drawImageUpright(Rect(Point{}, size), shared_from_this());
    return context->makeImage();
}

std::shared_ptr<Image> Image::resizableImageWithCapInsets(const EdgeInsets& insets, ImageResizingMode mode) const {
    // Works on a copy, because images are shared as const and other holders must not see the new
    // caps.
    auto image = copyWith(scale_, orientation_);
    image->capInsets_ = insets;
    image->resizingMode_ = mode;
    return image;
}

std::shared_ptr<Image> Image::stretchableImage(int64_t leftCapWidth, int64_t topCapHeight) const {
    const Size s = size();
    EdgeInsets caps;
    // Leaves a single point between the caps to stretch: 21 points wide with a left cap of 10
    // gives a right cap of 10. The maximum keeps the right cap from going negative when the left
    // one takes the whole width. A cap of zero or less leaves both insets of that axis at zero.
    if (leftCapWidth > 0) caps.left = double(leftCapWidth), caps.right = std::max(0.0, s.width - caps.left - 1);
    if (topCapHeight > 0) caps.top = double(topCapHeight), caps.bottom = std::max(0.0, s.height - caps.top - 1);
    return resizableImageWithCapInsets(caps, ImageResizingMode::Stretch);
}

void Image::drawAtPoint(Point point) const { drawInRect(Rect(point, size())); }

void Image::drawInRect(const Rect& rect) const { drawInRect(rect, BlendMode::Normal, 1); }

void Image::drawInRect(const Rect& rect, BlendMode blendMode, double alpha) const {
    auto context = currentContext();
    // Outside any current context drawing does nothing.
    if (!context) return;
    // The save and restore keep the blend mode and alpha set here from affecting what the caller
    // draws next.
    context->saveGState();
    context->setBlendMode(blendMode);
    context->setAlpha(alpha);
    context->drawImageUpright(rect, shared_from_this());
    context->restoreGState();
}

// --- Encoding ---------------------------------------------------------------------

std::optional<Data> PNGRepresentation(const std::shared_ptr<const Image>& image, Error* error) {
    // Checked here because the encoder takes the image by reference.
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
    // NaN is sorted out first, since clamp would let it through and rounding it to an integer has
    // no defined result.
    const double q = std::isnan(compressionQuality) ? 0 : std::clamp(compressionQuality, 0.0, 1.0);
    // The encoder gets a whole number from 1 to 100: 0.85 becomes 85, while 0 and NaN become 1.
    const int quality = std::clamp(int(std::lround(q * 100)), 1, 100);
    return imagecodec::encodeJPEG(*image, quality, error);
}

}  // namespace platform

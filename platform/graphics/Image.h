// Images: an immutable bitmap with a scale and an orientation, decoded from
// PNG, JPEG or GIF and encoded to PNG or JPEG, with cropping, scaling and
// re-orienting.
//
// Pixels are 8-bit RGBA, *straight* (not premultiplied) alpha, rows top to
// bottom, 4 bytes per pixel, no padding (bytesPerRow = 4 × pixelWidth). The
// stored pixels are the bitmap as encoded; the orientation says how to turn
// them upright for display, and size() is the upright size in points
// (pixels / scale, width and height swapped for the left and right forms).
//
// Limits: no side above kImageMaxDimension and no bitmap above
// kImageMaxPixels pixels; decoding anything larger fails with an error
// instead of allocating.
//
// Orientations are those of the platform (values as its enumeration) and map
// to the EXIF orientation tag as: up 1, down 3, left 8, right 6, up-mirrored 2,
// down-mirrored 4, left-mirrored 5, right-mirrored 7. "Right" is what a
// camera held upright writes: the stored bitmap is turned 90° clockwise for
// display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"

namespace platform {

inline constexpr int32_t kImageMaxDimension = 16384;
inline constexpr int64_t kImageMaxPixels = int64_t(1) << 25;  // 8192 × 4096, 128 MiB of RGBA

// Error domain and codes of image decoding and encoding.
inline constexpr const char* kImageErrorDomain = "ImageErrorDomain";
namespace ImageError {
inline constexpr int64_t UnknownFormat = 1;  // not PNG, JPEG or GIF
inline constexpr int64_t Corrupt = 2;        // the decoder refused the bytes
inline constexpr int64_t TooLarge = 3;       // above the dimension or pixel limit
inline constexpr int64_t NoImage = 4;        // a GIF without a single image
inline constexpr int64_t InvalidArgument = 5;
inline constexpr int64_t EncodingFailed = 6;
}  // namespace ImageError

enum class ImageOrientation : int64_t {
    Up = 0,
    Down = 1,
    Left = 2,
    Right = 3,
    UpMirrored = 4,
    DownMirrored = 5,
    LeftMirrored = 6,
    RightMirrored = 7,
};

// True for the left and right forms (mirrored or not), whose upright width is
// the stored height.
bool orientationSwapsSides(ImageOrientation orientation);
// EXIF tag value (1...8) → orientation; anything else is up.
ImageOrientation orientationFromEXIF(int value);
int exifFromOrientation(ImageOrientation orientation);
// The map from a point of the stored bitmap, normalised to 0...1 on both
// axes (y down), to the same point of the upright image (normalised to its
// sides).
AffineTransform orientationTransform(ImageOrientation orientation);

// How the drawn pixels combine with those below (of drawing calls and of
// graphics contexts).
enum class BlendMode : int32_t {
    Normal = 0,  // source over
    Clear = 16,  // the covered pixels become transparent
    Copy = 17,   // the source replaces the pixels it covers
};

// How the middle parts of a resizable image fill their area. Both are drawn
// stretched by this stand-in.
enum class ImageResizingMode : int64_t { Tile = 0, Stretch = 1 };

struct PixelRGBA8 {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const PixelRGBA8&) const = default;
};

class Image : public std::enable_shared_from_this<Image> {
    struct Private {};

public:
    // --- Making images -------------------------------------------------------

    // An image of the given straight RGBA8 pixels (width × height × 4 bytes).
    // nullptr (InvalidArgument or TooLarge) when the sizes do not fit; a scale
    // of 0 or less counts as 1. hasAlpha says whether the bitmap is to be
    // treated as carrying alpha (encoders and opaque checks read it).
    static std::shared_ptr<Image> create(int32_t width, int32_t height, std::vector<uint8_t> rgba, double scale = 1,
                                         ImageOrientation orientation = ImageOrientation::Up, bool hasAlpha = true,
                                         Error* error = nullptr);
    // The first image of PNG, JPEG or GIF bytes. A JPEG's EXIF orientation
    // becomes the image's orientation; a GIF's first frame is laid on its
    // logical screen (see ImageSource.h). nullptr with an error otherwise.
    static std::shared_ptr<Image> imageWithData(const Data& data, double scale = 1, Error* error = nullptr);
    // The file's image; a file name ending in "@2x" or "@3x" before its
    // extension gives that scale, as bundle resources do.
    static std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path, Error* error = nullptr);
    // An image of the main bundle's resources by name: "back" or "back.png"
    // (no extension means PNG), preferring the "@2x"/"@3x" file that matches
    // the main screen's scale, then the plain one. nullptr when there is none
    // or it can't be decoded. Not cached.
    static std::shared_ptr<Image> imageNamed(const std::string& name);
    // The same bitmap with another scale and orientation (the bitmap is shared).
    static std::shared_ptr<Image> imageWithImage(const std::shared_ptr<const Image>& bitmap, double scale,
                                                 ImageOrientation orientation);
    // An animated image: the first image's bitmap, with the frames and the
    // duration of one pass (seconds). nullptr without images.
    static std::shared_ptr<Image> animatedImage(std::vector<std::shared_ptr<const Image>> images, double duration);

    // --- The bitmap ----------------------------------------------------------

    int32_t pixelWidth() const { return width_; }
    int32_t pixelHeight() const { return height_; }
    size_t bytesPerRow() const { return size_t(width_) * 4; }
    // Straight RGBA8, rows top to bottom. A JPEG picture is decoded on the
    // first call (once, on whichever thread asks first), not when it is made.
    const std::vector<uint8_t>& rgba() const;
    // The stored pixel at (x, y), y from the top; transparent black outside.
    PixelRGBA8 pixel(int32_t x, int32_t y) const;
    bool hasAlpha() const { return hasAlpha_; }
    // Whether every stored pixel of the part (cut to whole pixels of the
    // bitmap as bitmapPart does) has full alpha; true when nothing is left.
    // A decoded JPEG's pixels all have: that is known without decoding or
    // reading them.
    bool isOpaqueInPart(const Rect& pixelRect) const;

    double scale() const { return scale_; }
    ImageOrientation orientation() const { return orientation_; }
    // The upright size in points.
    Size size() const;

    // The frames of an animated image (empty otherwise) and their duration.
    const std::vector<std::shared_ptr<const Image>>& images() const { return images_; }
    double duration() const { return duration_; }

    // Caps of a resizable image, in points; zero insets for a plain image.
    const EdgeInsets& capInsets() const { return capInsets_; }
    ImageResizingMode resizingMode() const { return resizingMode_; }
    // The caps as the older stretchable form reports them.
    int64_t leftCapWidth() const { return int64_t(capInsets_.left); }
    int64_t topCapHeight() const { return int64_t(capInsets_.top); }

    // --- Derived images ------------------------------------------------------

    // The stored pixels inside the rect (stored-bitmap pixels, orientation and
    // scale not applied): the rect is standardized, rounded out to whole
    // pixels and cut to the bitmap. The result has scale 1, orientation up and
    // no caps. nullptr when nothing is left (or the rect is null, has a
    // coordinate that is not a number, or is infinite in a way that leaves
    // nothing).
    std::shared_ptr<Image> imageByCroppingToRect(const Rect& pixelRect) const;
    // The whole-pixel part of the bitmap that imageByCroppingToRect cuts for
    // the rect (rounded out, cut to the bitmap); nullopt when nothing is left.
    std::optional<Rect> bitmapPart(const Rect& pixelRect) const;
    // The cut-out of imageByCroppingToRect turned upright by this image's
    // orientation (scale 1, orientation up), made without the cut-out copy;
    // nullptr when nothing is left.
    std::shared_ptr<const Image> uprightImageOfPart(const Rect& pixelRect) const;
    // The same bitmap and scale with another orientation.
    std::shared_ptr<Image> imageWithOrientation(ImageOrientation orientation) const;
    // The pixels turned upright (orientation up, same scale); this image
    // itself when it is already up.
    std::shared_ptr<const Image> uprightImage() const;
    // The stored pixels resampled to another pixel size (area-weighted when
    // shrinking, bilinear when enlarging); scale and orientation kept.
    // nullptr for sides below 1 or above the limits.
    std::shared_ptr<Image> imageScaledToPixelSize(int32_t width, int32_t height) const;
    // The image drawn upright into size (points) at the scale, as drawing it
    // into an image context of that size would: pixel sides are
    // ceil(size × scale). nullptr when a side comes out below 1.
    std::shared_ptr<Image> imageScaledToSize(Size size, double scale = 1) const;
    // A copy that draws with caps: the insets (points) are kept as they are
    // and stay unscaled when the image is drawn bigger.
    std::shared_ptr<Image> resizableImageWithCapInsets(const EdgeInsets& insets,
                                                       ImageResizingMode mode = ImageResizingMode::Tile) const;
    // The older form: left and top caps, the right cap is width − left − 1 and
    // the bottom cap height − top − 1 (points); a zero cap stretches that axis
    // whole.
    std::shared_ptr<Image> stretchableImage(int64_t leftCapWidth, int64_t topCapHeight) const;

    // --- Drawing into the current context ------------------------------------
    // Upright (orientation applied), top of the image at the rect's minY, as
    // the UI layer draws in its top-left contexts; caps of a resizable image
    // stay at their size. Nothing happens without a current context.

    void drawAtPoint(Point point) const;
    void drawInRect(const Rect& rect) const;
    void drawInRect(const Rect& rect, BlendMode blendMode, double alpha) const;

    // The bitmap's pixels, shared by the images made from one another
    // without a change of pixels (Image.cpp).
    class Pixels;

    // For make_shared only.
    Image(Private, int32_t width, int32_t height, std::shared_ptr<const Pixels> pixels, double scale,
          ImageOrientation orientation, bool hasAlpha);

private:
    std::shared_ptr<Image> copyWith(double scale, ImageOrientation orientation) const;
    // The stored part (x0, y0, w × h) of a JPEG not decoded yet, turned
    // upright by the orientation and decoded on its own; nullptr when the
    // picture is decoded already (or the part decode fails).
    std::shared_ptr<Image> undecodedPartUpright(int32_t x0, int32_t y0, int32_t w, int32_t h,
                                                ImageOrientation orientation) const;

    int32_t width_ = 0, height_ = 0;
    std::shared_ptr<const Pixels> pixels_;
    double scale_ = 1;
    ImageOrientation orientation_ = ImageOrientation::Up;
    bool hasAlpha_ = true;
    EdgeInsets capInsets_;
    ImageResizingMode resizingMode_ = ImageResizingMode::Tile;
    std::vector<std::shared_ptr<const Image>> images_;
    double duration_ = 0;
};

// PNG bytes of the stored pixels (8-bit RGBA, or RGB when the image has no
// alpha). The orientation is not written (the platform drops it too). nullopt
// for a null image.
std::optional<Data> PNGRepresentation(const std::shared_ptr<const Image>& image, Error* error = nullptr);
// JPEG bytes of the stored pixels, with an EXIF orientation tag when the
// orientation is not up. compressionQuality 0...1 maps to the encoder's
// quality as lround(q × 100) clamped to 1...100 (so 0 is the encoder's 1, the
// lowest it has). Alpha is not kept: the pixels are laid over black, as they
// are premultiplied on the platform. nullopt for a null image.
std::optional<Data> JPEGRepresentation(const std::shared_ptr<const Image>& image, double compressionQuality,
                                       Error* error = nullptr);

}  // namespace platform

// Graphics contexts: a graphics state with a current transformation matrix
// (CTM), clipping, fills and strokes of rects and paths, and image drawing;
// the bitmap context that rasterizes them; and the per-thread stack of
// current contexts with the image contexts of the UI layer.
//
// Spaces. Drawing calls take user-space coordinates; the CTM maps them to
// device space, whose unit is one pixel with (0, 0) at the top-left corner of
// the bitmap and y growing downwards (row 0 of the bitmap is its top row).
//   - BitmapContext::create makes the platform's plain bitmap context: origin
//     at the bottom left, y up, one unit per pixel (base CTM [1 0 0 -1 0 h]).
//   - BitmapContext::createForImage and beginImageContext make the UI layer's
//     image contexts: origin at the top left, y down, `scale` pixels per
//     point (base CTM [s 0 0 s 0 0]). This is what the client draws into.
//
// Images. drawImage(rect, image) draws the stored bitmap the way the
// platform's bitmap contexts do: its first row at the rect's maxY, i.e.
// upright in a y-up space and upside down in a y-down one; the image's
// orientation is ignored. drawImageUpright(rect, image) draws the way the UI
// layer's images do: turned upright by its orientation, its top at the
// rect's minY, caps of a resizable image kept at their size. Sampling is
// area-weighted when shrinking and bilinear when enlarging for transforms
// that keep axes (scales, translations, flips and quarter turns); under other
// rotations it is bilinear only. Interpolation quality None samples the
// nearest pixel.
//
// Rasterization. Fills are anti-aliased (16 sub-rows per pixel row, exact
// horizontal coverage) unless shouldAntialias is off, where a pixel is
// covered when its centre is inside. Strokes are the union of a quad per
// segment with round joins, caps per lineCap (butt, round, square). Pixels
// are straight RGBA8 as Image keeps them; blending is done premultiplied in
// floating point and stored back rounded, so opaque colours and images
// drawn one-to-one land exactly.
//
// Clipping. clipToRect under a transform that keeps axes intersects a device
// rect, inclusive of the pixels whose centres lie inside; under rotation,
// and for clipToPath, an anti-aliased coverage mask is intersected instead.
// Clips are part of the graphics state (saveGState/restoreGState).
//
// Opaque contexts have no alpha: every pixel stays opaque, clearing gives
// black, and their images report no alpha.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/Error.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Path.h"

namespace platform {

enum class InterpolationQuality : int32_t { Default = 0, None = 1, Low = 2, High = 3, Medium = 4 };

enum class LineCap : int32_t { Butt = 0, Round = 1, Square = 2 };

struct GraphicsState {
    AffineTransform ctm;  // user space → device pixels
    // The clip's bounds in device pixels, and, when the clip is not a device
    // rect, its coverage (one byte per device pixel).
    Rect clipBox;
    std::shared_ptr<const std::vector<uint8_t>> clipMask;
    Color fillColor = Color::blackColor();
    Color strokeColor = Color::blackColor();
    double lineWidth = 1;
    LineCap lineCap = LineCap::Butt;
    double alpha = 1;
    BlendMode blendMode = BlendMode::Normal;
    InterpolationQuality interpolationQuality = InterpolationQuality::Default;
    bool shouldAntialias = true;
};

class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // The device size in pixels, and pixels per point.
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    double scale() const { return scale_; }

    // --- Graphics state -------------------------------------------------------

    const GraphicsState& state() const { return state_; }
    virtual void saveGState();
    // Restores the last saved state; does nothing when none is saved.
    virtual void restoreGState();
    size_t savedStateCount() const { return saved_.size(); }

    AffineTransform ctm() const { return state_.ctm; }
    // The CTM this context started with (its origin and unit).
    AffineTransform baseCTM() const { return base_; }
    void translateCTM(double tx, double ty);
    void scaleCTM(double sx, double sy);
    void rotateCTM(double angle);
    void concatCTM(const AffineTransform& transform);

    void setFillColor(const Color& color) { state_.fillColor = color; }
    void setStrokeColor(const Color& color) { state_.strokeColor = color; }
    void setLineWidth(double width) { state_.lineWidth = width; }
    void setLineCap(LineCap cap) { state_.lineCap = cap; }
    // Multiplies everything drawn (0...1).
    void setAlpha(double alpha) { state_.alpha = alpha; }
    void setBlendMode(BlendMode mode) { state_.blendMode = mode; }
    void setInterpolationQuality(InterpolationQuality quality) { state_.interpolationQuality = quality; }
    void setShouldAntialias(bool on) { state_.shouldAntialias = on; }

    // The clip's bounds in user space (null when nothing is left).
    Rect clipBoundingBox() const;
    // Intersects the clip with the rect or the filled path (user space).
    virtual void clipToRect(const Rect& rect);
    virtual void clipToPath(const Path& path, FillRule rule = FillRule::NonZero);

    // --- Drawing ---------------------------------------------------------------

    virtual void fillRect(const Rect& rect) = 0;
    // Makes the rect transparent (black in an opaque context), whatever the
    // blend mode and alpha.
    virtual void clearRect(const Rect& rect) = 0;
    virtual void fillPath(const Path& path, FillRule rule = FillRule::NonZero) = 0;
    virtual void strokePath(const Path& path) = 0;
    void strokeRect(const Rect& rect) { strokePath(Path::withRect(rect)); }
    void fillEllipseInRect(const Rect& rect) { fillPath(Path::withOvalInRect(rect)); }
    void strokeEllipseInRect(const Rect& rect) { strokePath(Path::withOvalInRect(rect)); }
    // The stored bitmap, first row at the rect's maxY (see above).
    virtual void drawImage(const Rect& rect, const std::shared_ptr<const Image>& image) = 0;
    // Upright, top at the rect's minY, with caps (see above).
    virtual void drawImageUpright(const Rect& rect, const std::shared_ptr<const Image>& image) = 0;

protected:
    GraphicsContext(int32_t width, int32_t height, double scale, const AffineTransform& base);
    GraphicsState state_;

private:
    int32_t width_, height_;
    double scale_;
    AffineTransform base_;
    std::vector<GraphicsState> saved_;
};

class BitmapContext : public GraphicsContext {
    struct Private {};

public:
    // The platform's bitmap context: width × height pixels, origin at the
    // bottom left, y up. Transparent (black when opaque) at the start.
    // nullptr (InvalidArgument, TooLarge) for sizes outside the image limits.
    static std::shared_ptr<BitmapContext> create(int32_t width, int32_t height, bool opaque = false,
                                                 Error* error = nullptr);
    // The UI layer's image context: size in points at `scale` pixels per
    // point (0 or less: the main screen's scale), pixel sides
    // ceil(size × scale), origin at the top left, y down.
    static std::shared_ptr<BitmapContext> createForImage(Size size, bool opaque, double scale,
                                                         Error* error = nullptr);

    bool isOpaque() const { return opaque_; }
    // The device pixel (row y from the top), straight RGBA.
    PixelRGBA8 pixel(int32_t x, int32_t y) const;
    const std::vector<uint8_t>& rgba() const { return pixels_; }

    // A snapshot of the pixels: scale of the context, orientation up, alpha
    // unless the context is opaque.
    std::shared_ptr<Image> makeImage() const;

    void clipToRect(const Rect& rect) override;
    void clipToPath(const Path& path, FillRule rule = FillRule::NonZero) override;
    void fillRect(const Rect& rect) override;
    void clearRect(const Rect& rect) override;
    void fillPath(const Path& path, FillRule rule = FillRule::NonZero) override;
    void strokePath(const Path& path) override;
    void drawImage(const Rect& rect, const std::shared_ptr<const Image>& image) override;
    void drawImageUpright(const Rect& rect, const std::shared_ptr<const Image>& image) override;

    BitmapContext(Private, int32_t width, int32_t height, double scale, const AffineTransform& base, bool opaque);

private:
    friend struct BitmapContextDrawing;
    bool opaque_;
    std::vector<uint8_t> pixels_;
};

// --- Current contexts (per thread) --------------------------------------------
// A stack of contexts per thread, as the UI layer keeps one: drawing helpers
// (Image::drawInRect, rectFill, ...) draw into the top one.

void pushContext(std::shared_ptr<GraphicsContext> context);
// Pops the top context (nothing when the stack is empty).
void popContext();
// The top context; nullptr when the stack is empty.
std::shared_ptr<GraphicsContext> currentContext();

// An image context of the size in points, pushed as the current context.
// beginImageContext(size) is beginImageContextWithOptions(size, false, 1).
// A size with a side of 0 or less (or one over the limits) pushes nothing
// and answers false, as the platform only complains there.
bool beginImageContext(Size size);
bool beginImageContextWithOptions(Size size, bool opaque, double scale);
// The current image context's pixels as an image; nullptr when the current
// context is not one made by beginImageContext.
std::shared_ptr<Image> imageFromCurrentImageContext();
// Pops the current context when it is an image context.
void endImageContext();

// Fills the rect in the current context with its fill colour.
void rectFill(const Rect& rect);

}  // namespace platform

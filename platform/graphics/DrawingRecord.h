// A graphics context that records instead of drawing: each call becomes an
// operation with the graphics state it was made under, to be read back (as
// tests of drawing code do) or replayed into another context (as a view's
// drawing is rendered into an image).
//
// The record's device space is the user space it was made with: unscaled, no
// flip, bounds (0, 0, size). Operations keep their CTM relative to it.
#pragma once

#include <memory>
#include <vector>

#include "platform/graphics/BitmapContext.h"

namespace platform {

struct DrawingOperation {
    enum class Kind {
        SaveGState,
        RestoreGState,
        ClipToRect,
        ClipToPath,
        FillRect,
        ClearRect,
        FillPath,
        StrokePath,
        DrawImage,         // the stored bitmap, first row at the rect's maxY
        DrawImageUpright,  // upright, top at the rect's minY
    };

    Kind kind = Kind::FillRect;
    Rect rect;                                // clip, fill, clear and image rects
    Path path;                                // path fills, strokes and clips
    FillRule rule = FillRule::NonZero;        // path fills and clips
    std::shared_ptr<const Image> image;       // image drawing
    // The state the operation was recorded under.
    AffineTransform ctm;
    Color fillColor;
    Color strokeColor;
    double lineWidth = 1;
    LineCap lineCap = LineCap::Butt;
    double alpha = 1;
    BlendMode blendMode = BlendMode::Normal;
};

class DrawingRecord : public GraphicsContext {
public:
    // A record for drawing into bounds of the size (points).
    explicit DrawingRecord(Size size);
    static std::shared_ptr<DrawingRecord> create(Size size) { return std::make_shared<DrawingRecord>(size); }

    const std::vector<DrawingOperation>& operations() const { return operations_; }
    void clear() { operations_.clear(); }

    // Plays the operations into the target, in the target's current user
    // space (which stands for the record's device space); the target's state
    // is as before afterwards, except for the clips the record leaves set at
    // its top level.
    void replay(GraphicsContext& target) const;

    // Saving and restoring are recorded too.
    void saveGState() override;
    void restoreGState() override;

    void clipToRect(const Rect& rect) override;
    void clipToPath(const Path& path, FillRule rule = FillRule::NonZero) override;
    void fillRect(const Rect& rect) override;
    void clearRect(const Rect& rect) override;
    void fillPath(const Path& path, FillRule rule = FillRule::NonZero) override;
    void strokePath(const Path& path) override;
    void drawImage(const Rect& rect, const std::shared_ptr<const Image>& image) override;
    void drawImageUpright(const Rect& rect, const std::shared_ptr<const Image>& image) override;

private:
    DrawingOperation& record(DrawingOperation::Kind kind);
    std::vector<DrawingOperation> operations_;
};

}  // namespace platform

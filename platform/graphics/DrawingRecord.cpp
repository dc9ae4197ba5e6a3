/*
 * Keeps drawing calls as a list of operations instead of rasterizing them, and plays the list back
 * into another context. State setters and CTM changes leave no entry of their own; they reach the
 * list through the state copied into each operation. Saves, restores and clips are entries too,
 * and also go to the base class so that the state copied later is right.
 */
#include "platform/graphics/DrawingRecord.h"

#include <cmath>

namespace platform {

namespace {

// Rounds up to at least 1: 100.5 gives 101 and 0.2 gives 1. NaN and values above 1e9 also give 1,
// which keeps the cast in range.
int32_t side(double v) {
    const double c = std::ceil(v);
    return c >= 1 && c <= 1e9 ? int32_t(c) : 1;
}

}  // namespace

// The identity base means a recorded CTM holds just the transforms applied while recording, so
// replay can concatenate it onto the target's own.
DrawingRecord::DrawingRecord(Size size)
    : GraphicsContext(side(size.width), side(size.height), 1, AffineTransform::identity()) {}

// Callers fill in the operands through the returned reference at once, before another operation is
// appended.
DrawingOperation& DrawingRecord::record(DrawingOperation::Kind kind) {
    DrawingOperation op;
    op.kind = kind;
    op.ctm = state_.ctm;
    op.fillColor = state_.fillColor;
    op.strokeColor = state_.strokeColor;
    op.lineWidth = state_.lineWidth;
    op.lineCap = state_.lineCap;
    op.alpha = state_.alpha;
    op.blendMode = state_.blendMode;
    operations_.push_back(std::move(op));
    return operations_.back();
}

void DrawingRecord::saveGState() {
    record(DrawingOperation::Kind::SaveGState);
    GraphicsContext::saveGState();
}

void DrawingRecord::restoreGState() {
    // An unmatched restore is dropped, so recorded restores pair with recorded saves.
    if (savedStateCount() == 0) return;
    GraphicsContext::restoreGState();
    record(DrawingOperation::Kind::RestoreGState);
}

void DrawingRecord::clipToRect(const Rect& rect) {
    record(DrawingOperation::Kind::ClipToRect).rect = rect;
    GraphicsContext::clipToRect(rect);
}

void DrawingRecord::clipToPath(const Path& path, FillRule rule) {
    auto& op = record(DrawingOperation::Kind::ClipToPath);
    op.path = path;
    op.rule = rule;
    GraphicsContext::clipToPath(path, rule);
}

void DrawingRecord::fillRect(const Rect& rect) { record(DrawingOperation::Kind::FillRect).rect = rect; }

void DrawingRecord::clearRect(const Rect& rect) { record(DrawingOperation::Kind::ClearRect).rect = rect; }

void DrawingRecord::fillPath(const Path& path, FillRule rule) {
    auto& op = record(DrawingOperation::Kind::FillPath);
    op.path = path;
    op.rule = rule;
}

void DrawingRecord::strokePath(const Path& path) { record(DrawingOperation::Kind::StrokePath).path = path; }

void DrawingRecord::drawImage(const Rect& rect, const std::shared_ptr<const Image>& image) {
    if (!image) return;
    auto& op = record(DrawingOperation::Kind::DrawImage);
    op.rect = rect;
    op.image = image;
}

void DrawingRecord::drawImageUpright(const Rect& rect, const std::shared_ptr<const Image>& image) {
    if (!image) return;
    auto& op = record(DrawingOperation::Kind::DrawImageUpright);
    op.rect = rect;
    op.image = image;
}

// Clips recorded outside a save stay on the target afterwards.
void DrawingRecord::replay(GraphicsContext& target) const {
    using Kind = DrawingOperation::Kind;
    // Counts saves still open; the final loop closes them, leaving the target's stack balanced.
    size_t depth = 0;
    for (const DrawingOperation& op : operations_) {
        switch (op.kind) {
            case Kind::SaveGState:
                target.saveGState();
                ++depth;
                continue;
            case Kind::RestoreGState:
                if (depth == 0) continue;
                target.restoreGState();
                --depth;
                continue;
            // A clip must outlast its operation, so it can't sit inside a save and restore; its
            // geometry is transformed instead of the target's CTM.
            case Kind::ClipToRect: {
                const AffineTransform& t = op.ctm;
                // Under scales and quarter turns a rect stays a rect: [2 0 0 2 10 0] takes (1, 1,
                // 3, 3) to (12, 2, 6, 6). Other transforms need a path.
                if ((t.b == 0 && t.c == 0) || (t.a == 0 && t.d == 0)) target.clipToRect(t.apply(op.rect));
                else target.clipToPath(Path::withRect(op.rect).transformed(t));
                continue;
            }
            case Kind::ClipToPath: target.clipToPath(op.path.transformed(op.ctm), op.rule); continue;
            default: break;
        }
        target.saveGState();
        target.concatCTM(op.ctm);
        target.setFillColor(op.fillColor);
        target.setStrokeColor(op.strokeColor);
        target.setLineWidth(op.lineWidth);
        target.setLineCap(op.lineCap);
        // Replaces the target's alpha rather than multiplying into it.
        target.setAlpha(op.alpha);
        target.setBlendMode(op.blendMode);
        switch (op.kind) {
            case Kind::FillRect: target.fillRect(op.rect); break;
            case Kind::ClearRect: target.clearRect(op.rect); break;
            case Kind::FillPath: target.fillPath(op.path, op.rule); break;
            case Kind::StrokePath: target.strokePath(op.path); break;
            case Kind::DrawImage: target.drawImage(op.rect, op.image); break;
            case Kind::DrawImageUpright: target.drawImageUpright(op.rect, op.image); break;
            default: break;
        }
        target.restoreGState();
    }
    while (depth-- > 0) target.restoreGState();
}

}  // namespace platform

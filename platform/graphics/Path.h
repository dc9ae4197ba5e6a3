// Vector paths: subpaths of lines and quadratic and cubic Bézier curves, with
// the platform's shape helpers (rects, rounded rects, ellipses, arcs), bounds,
// hit testing under either fill rule, and flattening to polygons.
//
// Angles are radians measured from +x towards +y. Paths are mostly built in
// the UI layer's top-left coordinates (y down), so addArc's `clockwise` means
// clockwise on such a screen: the angle grows from startAngle to endAngle.
// (In a y-up space the same arc runs counter-clockwise.) Arcs, ellipses and
// rounded corners are stored as cubic curves.
//
// A Path is a value type: copying it copies its elements.
#pragma once

#include <vector>

#include "platform/graphics/Geometry.h"

namespace platform {

enum class FillRule {
    NonZero,  // inside where the winding number is not zero
    EvenOdd,  // inside where a ray crosses the outline an odd number of times
};

enum class PathElementType { MoveToPoint, AddLineToPoint, AddQuadCurveToPoint, AddCurveToPoint, CloseSubpath };

struct PathElement {
    PathElementType type = PathElementType::MoveToPoint;
    // MoveTo and LineTo: points[0]; quad: control, end; cubic: control 1,
    // control 2, end; close: none.
    Point points[3];
    bool operator==(const PathElement&) const = default;
};

// One flattened subpath.
struct Polyline {
    std::vector<Point> points;
    bool closed = false;
    bool operator==(const Polyline&) const = default;
};

class Path {
public:
    Path() = default;

    // Shapes as new paths.
    static Path withRect(const Rect& rect);
    static Path withOvalInRect(const Rect& rect);
    static Path withRoundedRect(const Rect& rect, double cornerRadius);
    static Path withArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);

    // Starts a subpath.
    void moveTo(Point p);
    // Lines and curves from the current point; without one they start a
    // subpath at their first point instead (the platform would complain).
    void lineTo(Point p);
    void addQuadCurve(Point control, Point end);
    void addCurve(Point control1, Point control2, Point end);
    // An arc of the circle; a line joins the current point to the arc's
    // start (with no current point the arc starts a subpath). A sweep of a
    // full turn or more draws the whole circle.
    void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
    // Closes the current subpath with a line back to its start; the next
    // segment starts there.
    void closeSubpath();

    // Closed subpaths of their own. The rect runs (minX, minY) → (maxX, minY)
    // → (maxX, maxY) → (minX, maxY); the ellipse starts at (maxX, midY) and
    // runs the same way round. A rounded rect's radius is limited to half
    // the shorter side.
    void addRect(const Rect& rect);
    void addEllipseInRect(const Rect& rect);
    void addRoundedRect(const Rect& rect, double cornerRadius);
    // The other path's elements, transformed.
    void addPath(const Path& other, const AffineTransform& transform = AffineTransform::identity());

    void applyTransform(const AffineTransform& transform);
    Path transformed(const AffineTransform& transform) const;

    bool isEmpty() const { return elements_.empty(); }
    const std::vector<PathElement>& elements() const { return elements_; }
    // Where the next segment starts: the last point added, or after
    // closeSubpath the closed subpath's start. None for an empty path.
    bool hasCurrentPoint() const { return hasCurrent_; }
    Point currentPoint() const { return current_; }

    // The bounds of all points, control points included; null for an empty
    // path.
    Rect boundingBox() const;
    // The bounds of the curves themselves (flattened finely); null when empty.
    Rect pathBoundingBox() const;

    // Whether the point lies inside the filled path (every subpath taken as
    // closed).
    bool containsPoint(Point p, FillRule rule = FillRule::NonZero) const;

    // The subpaths as polylines, curves replaced by lines that stay within
    // `tolerance` of them. A subpath of a single point gives a one-point
    // polyline.
    std::vector<Polyline> flatten(double tolerance = 0.1) const;

    bool operator==(const Path&) const = default;

private:
    std::vector<PathElement> elements_;
    Point current_;
    Point subpathStart_;
    bool hasCurrent_ = false;
};

// Whether the point is inside the polygons (each taken as closed).
bool polygonsContainPoint(const std::vector<Polyline>& polygons, Point p, FillRule rule);

}  // namespace platform

/*
 * Builds vector paths as a flat list of elements and answers questions about them by turning
 * curves into short lines. Shapes are reduced to moveTo, lineTo, addCurve and closeSubpath, which
 * keep the current point and the subpath's start in step with the list; an element appended any
 * other way would leave both stale. After a close no new MoveToPoint is stored, so flatten itself
 * begins the next polyline at the old start. Curve bounds and hit tests take a tolerance from the
 * control-point box, then work on the flattened result.
 */
#include "platform/graphics/Path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Curves are split into at most this many lines, whatever the tolerance.
constexpr int kMaxCurveSegments = 1024;

Point lerp(Point a, Point b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

double length(double x, double y) { return std::sqrt(x * x + y * y); }

// The gap between chords and curve shrinks with the square of their number, hence the square root.
// The factor is an eighth of the second derivative's bound per unit of second difference: 2/8 =
// 0.25 for a quadratic, 6/8 = 0.75 for a cubic. For example 200, 0.25 and 0.1 give sqrt(500) =
// 22.4, so 23 lines.
int segmentsFor(double secondDifference, double factor, double tolerance) {
    if (!std::isfinite(secondDifference) || !(tolerance > 0)) return 1;
    const double n = std::ceil(std::sqrt(secondDifference * factor / tolerance));
    if (!(n >= 1)) return 1;
    // Compared as a double before the cast, because a tiny tolerance can make n too large for an
    // int.
    return n > kMaxCurveSegments ? kMaxCurveSegments : int(n);
}

}  // namespace

Path Path::withRect(const Rect& rect) {
    Path p;
    p.addRect(rect);
    return p;
}

Path Path::withOvalInRect(const Rect& rect) {
    Path p;
    p.addEllipseInRect(rect);
    return p;
}

Path Path::withRoundedRect(const Rect& rect, double cornerRadius) {
    Path p;
    p.addRoundedRect(rect, cornerRadius);
    return p;
}

Path Path::withArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
    Path p;
    p.addArc(center, radius, startAngle, endAngle, clockwise);
    return p;
}

void Path::moveTo(Point p) {
    PathElement e;
    e.type = PathElementType::MoveToPoint;
    e.points[0] = p;
    elements_.push_back(e);
    current_ = subpathStart_ = p;
    hasCurrent_ = true;
}

void Path::lineTo(Point p) {
    if (!hasCurrent_) return moveTo(p);
    PathElement e;
    e.type = PathElementType::AddLineToPoint;
    e.points[0] = p;
    elements_.push_back(e);
    current_ = p;
}

void Path::addQuadCurve(Point control, Point end) {
    // The curve is still stored after this move, so it starts at its own control point.
    if (!hasCurrent_) moveTo(control);
    PathElement e;
    e.type = PathElementType::AddQuadCurveToPoint;
    e.points[0] = control;
    e.points[1] = end;
    elements_.push_back(e);
    current_ = end;
}

void Path::addCurve(Point control1, Point control2, Point end) {
    if (!hasCurrent_) moveTo(control1);
    PathElement e;
    e.type = PathElementType::AddCurveToPoint;
    e.points[0] = control1;
    e.points[1] = control2;
    e.points[2] = end;
    elements_.push_back(e);
    current_ = end;
}

void Path::closeSubpath() {
    // A second close in a row is dropped. hasCurrent_ stays true after a close, so a following
    // lineTo draws from subpathStart_.
    if (!hasCurrent_ || elements_.empty() || elements_.back().type == PathElementType::CloseSubpath) return;
    PathElement e;
    e.type = PathElementType::CloseSubpath;
    elements_.push_back(e);
    current_ = subpathStart_;
}

// Works with one signed sweep, positive when clockwise, cut into equal cubics. A negative radius
// counts as its absolute value. The slack of 1e-9 keeps a sweep that rounding puts just above a
// quarter turn in one piece, and the minimum of one piece avoids dividing by zero for an empty
// sweep.
void Path::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
    if (!std::isfinite(radius) || !std::isfinite(startAngle) || !std::isfinite(endAngle)) return;
    radius = std::fabs(radius);
    double sweep = endAngle - startAngle;
    if (clockwise) {
        // An end angle behind the start is wrapped forward: from 0 to -π/2 clockwise, the sweep
        // becomes 3π/2.
        if (sweep >= kTwoPi) sweep = kTwoPi;
        else if (sweep < 0) sweep = std::fmod(sweep, kTwoPi) + (std::fmod(sweep, kTwoPi) < 0 ? kTwoPi : 0);
    } else {
        if (sweep <= -kTwoPi) sweep = -kTwoPi;
        else if (sweep > 0) sweep = std::fmod(sweep, kTwoPi) - (std::fmod(sweep, kTwoPi) > 0 ? kTwoPi : 0);
    }
    const Point start{center.x + radius * std::cos(startAngle), center.y + radius * std::sin(startAngle)};
    if (hasCurrent_) lineTo(start);
    else moveTo(start);
    // Pieces of at most a quarter turn, each one cubic.
    const int pieces = std::max(1, int(std::ceil(std::fabs(sweep) / (std::numbers::pi / 2) - 1e-9)));
    const double step = sweep / pieces;
    // Length of the control arms relative to the radius, about 0.5523 for a quarter turn. It takes
    // the sign of step, so the formulas below serve both directions.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double a = startAngle;
    for (int i = 0; i < pieces; ++i) {
        const double b = a + step;
        const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        addCurve({center.x + radius * (ca - k * sa), center.y + radius * (sa + k * ca)},
                 {center.x + radius * (cb + k * sb), center.y + radius * (sb - k * cb)},
                 {center.x + radius * cb, center.y + radius * sb});
        a = b;
    }
}

void Path::addRect(const Rect& rect) {
    if (rect.isNull()) return;
    const Rect r = rect.standardized();
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    closeSubpath();
}

void Path::addEllipseInRect(const Rect& rect) {
    if (rect.isNull()) return;
    const Rect r = rect.standardized();
    const double rx = r.width() / 2, ry = r.height() / 2, cx = r.midX(), cy = r.midY();
    const double k = 4.0 / 3.0 * (std::numbers::sqrt2 - 1);  // a quarter circle as one cubic
    moveTo({cx + rx, cy});
    addCurve({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry});
    addCurve({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy});
    addCurve({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry});
    addCurve({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy});
    closeSubpath();
}

void Path::addRoundedRect(const Rect& rect, double cornerRadius) {
    if (rect.isNull()) return;
    const Rect r = rect.standardized();
    // NaN would pass through the clamp, so a radius that is not finite becomes 0 first. A radius
    // of 80 on a 100 by 40 rect becomes 20.
    const double radius = std::clamp(std::isfinite(cornerRadius) ? cornerRadius : 0.0, 0.0,
                                     std::min(r.width(), r.height()) / 2);
    if (radius <= 0) return addRect(r);
    const double k = radius * (1 - 4.0 / 3.0 * (std::numbers::sqrt2 - 1));  // control point inset
    const double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
    moveTo({x0 + radius, y0});
    lineTo({x1 - radius, y0});
    addCurve({x1 - k, y0}, {x1, y0 + k}, {x1, y0 + radius});
    lineTo({x1, y1 - radius});
    addCurve({x1, y1 - k}, {x1 - k, y1}, {x1 - radius, y1});
    lineTo({x0 + radius, y1});
    addCurve({x0 + k, y1}, {x0, y1 - k}, {x0, y1 - radius});
    lineTo({x0, y0 + radius});
    addCurve({x0, y0 + k}, {x0 + k, y0}, {x0 + radius, y0});
    closeSubpath();
}

// Replays the elements through this path's own builders, so current_ and subpathStart_ end up
// transformed too. Mapping the control points is enough, because an affine map of a Bézier curve
// is the curve of the mapped points.
void Path::addPath(const Path& other, const AffineTransform& transform) {
    for (const PathElement& e : other.elements_) {
        switch (e.type) {
            case PathElementType::MoveToPoint: moveTo(transform.apply(e.points[0])); break;
            case PathElementType::AddLineToPoint: lineTo(transform.apply(e.points[0])); break;
            case PathElementType::AddQuadCurveToPoint:
                addQuadCurve(transform.apply(e.points[0]), transform.apply(e.points[1]));
                break;
            case PathElementType::AddCurveToPoint:
                addCurve(transform.apply(e.points[0]), transform.apply(e.points[1]), transform.apply(e.points[2]));
                break;
            case PathElementType::CloseSubpath: closeSubpath(); break;
        }
    }
}

void Path::applyTransform(const AffineTransform& transform) { *this = transformed(transform); }

Path Path::transformed(const AffineTransform& transform) const {
    Path p;
    p.addPath(*this, transform);
    return p;
}

Rect Path::boundingBox() const {
    Rect box = Rect::null();
    auto add = [&](Point p) { box = box.unionWith(Rect(p.x, p.y, 0, 0)); };
    for (const PathElement& e : elements_) {
        switch (e.type) {
            case PathElementType::MoveToPoint:
            case PathElementType::AddLineToPoint: add(e.points[0]); break;
            case PathElementType::AddQuadCurveToPoint: add(e.points[0]), add(e.points[1]); break;
            case PathElementType::AddCurveToPoint: add(e.points[0]), add(e.points[1]), add(e.points[2]); break;
            case PathElementType::CloseSubpath: break;
        }
    }
    return box;
}

Rect Path::pathBoundingBox() const {
    const Rect coarse = boundingBox();
    if (coarse.isNull()) return coarse;
    // A millionth of the longer side, 0.001 for a path 1000 wide; the floor keeps the tolerance
    // above zero when all points coincide.
    const double tolerance = std::max(1e-9, std::max(coarse.width(), coarse.height()) * 1e-6);
    Rect box = Rect::null();
    for (const Polyline& line : flatten(tolerance))
        for (Point p : line.points) box = box.unionWith(Rect(p.x, p.y, 0, 0));
    return box;
}

std::vector<Polyline> Path::flatten(double tolerance) const {
    std::vector<Polyline> out;
    Point current, start;
    auto startNew = [&](Point p) {
        out.push_back(Polyline{{p}, false});
        current = start = p;
    };
    for (const PathElement& e : elements_) {
        switch (e.type) {
            case PathElementType::MoveToPoint: startNew(e.points[0]); break;
            case PathElementType::AddLineToPoint:
                // A segment that follows a close has no MoveToPoint of its own, and must not be
                // added to the finished polyline.
                if (out.empty() || out.back().closed) startNew(current);
                out.back().points.push_back(e.points[0]);
                current = e.points[0];
                break;
            case PathElementType::AddQuadCurveToPoint: {
                if (out.empty() || out.back().closed) startNew(current);
                const Point p0 = current, p1 = e.points[0], p2 = e.points[1];
                const double dd = length(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
                const int n = segmentsFor(dd, 0.25, tolerance);
                // Starts at 1 because p0 is already the polyline's last point.
                for (int i = 1; i <= n; ++i) {
                    const double t = double(i) / n;
                    out.back().points.push_back(lerp(lerp(p0, p1, t), lerp(p1, p2, t), t));
                }
                // The stored end point, not the computed one, so rounding does not carry into the
                // next segment.
                current = p2;
                break;
            }
            case PathElementType::AddCurveToPoint: {
                if (out.empty() || out.back().closed) startNew(current);
                const Point p0 = current, p1 = e.points[0], p2 = e.points[1], p3 = e.points[2];
                // A cubic's second derivative is 6 times a blend of these two differences, so the
                // larger one bounds it.
                const double dd = std::max(length(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y),
                                           length(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y));
                const int n = segmentsFor(dd, 0.75, tolerance);
                for (int i = 1; i <= n; ++i) {
                    const double t = double(i) / n;
                    const Point a = lerp(p0, p1, t), b = lerp(p1, p2, t), c = lerp(p2, p3, t);
                    out.back().points.push_back(lerp(lerp(a, b, t), lerp(b, c, t), t));
                }
                current = p3;
                break;
            }
            case PathElementType::CloseSubpath:
                // Only the flag is set; the start point is not repeated, so users of the polyline
                // must supply the closing edge.
                if (!out.empty()) out.back().closed = true;
                current = start;
                break;
        }
    }
    return out;
}

// Casts a ray from p towards +x and adds 1 for each edge crossing it with growing y, -1 for the
// others. Points on an edge fall to one side: in a square from (0, 0) to (10, 10), the corner (0,
// 0) is inside and (10, 10) outside.
bool polygonsContainPoint(const std::vector<Polyline>& polygons, Point p, FillRule rule) {
    int winding = 0;
    for (const Polyline& poly : polygons) {
        const size_t n = poly.points.size();
        if (n < 3) continue;
        for (size_t i = 0; i < n; ++i) {
            const Point a = poly.points[i], b = poly.points[(i + 1) % n];
            // Half-open in y, so a vertex on the ray is counted once.
            if ((a.y <= p.y) == (b.y <= p.y)) continue;
            // The test above leaves only edges whose ends differ in y, so the divisor is not zero.
            const double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
            if (x > p.x) winding += b.y > a.y ? 1 : -1;
        }
    }
    // Each crossing changes winding by one either way, so its lowest bit is the parity of the
    // crossings. Inside two nested rects of the same direction winding is 2: inside for NonZero,
    // outside for EvenOdd.
    return rule == FillRule::EvenOdd ? (winding & 1) != 0 : winding != 0;
}

bool Path::containsPoint(Point p, FillRule rule) const {
    const Rect box = boundingBox();
    if (box.isNull() || !std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    // A hundred-thousandth of the longer side, 0.01 for a path 1000 wide. A point closer to a
    // curve than its chords are may be judged either way.
    const double tolerance = std::max(1e-9, std::max(box.width(), box.height()) * 1e-5);
    return polygonsContainPoint(flatten(tolerance), p, rule);
}

}  // namespace platform

// Two-dimensional geometry in points: Point, Size, Rect, EdgeInsets and
// AffineTransform, with the platform's helpers.
//
// Rect semantics, as the platform has them:
// - A rect may have a negative width or height; the accessors (minX, maxX,
//   width(), ...) and every operation work on its standardized form (positive
//   size, origin moved accordingly).
// - The null rect (Rect::null()) is "no rect at all": its origin is +infinity
//   and its size zero. Intersecting disjoint rects gives it, union ignores it,
//   offsetting, insetting and transforming it keep it null.
// - An empty rect has zero (or null) area; a null rect is also empty.
// - containsPoint uses half-open ranges: minX <= x < maxX, minY <= y < maxY.
// - Rects that only touch intersect in a zero-width (or zero-height) rect,
//   which is not null; intersects() is true only when that intersection is
//   neither null nor empty.
//
// AffineTransform maps (x, y) to (a*x + c*y + tx, b*x + d*y + ty). concat(t1, t2)
// is "t1, then t2"; translatedBy / scaledBy / rotatedBy apply the new step
// first and the receiver after it, as the platform's transform functions do.
// Angles are radians; positive angles turn from +x towards +y.
#pragma once

#include <cmath>
#include <iosfwd>
#include <limits>
#include <string>

namespace platform {

struct Point {
    double x = 0;
    double y = 0;

    static constexpr Point zero() { return {}; }
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;

    static constexpr Size zero() { return {}; }
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point origin, Size size) : origin(origin), size(size) {}
    constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

    static constexpr Rect zero() { return {}; }
    static constexpr Rect null() {
        return {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0, 0};
    }
    // The rect that contains every point.
    static constexpr Rect infinite() {
        constexpr double big = std::numeric_limits<double>::max();
        return {-big / 2, -big / 2, big, big};
    }

    bool isNull() const {
        return (std::isinf(origin.x) && origin.x > 0) || (std::isinf(origin.y) && origin.y > 0);
    }
    bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }
    bool isInfinite() const { return *this == infinite(); }

    double minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
    double maxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
    double midX() const { return origin.x + size.width / 2; }
    double minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
    double maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return std::fabs(size.width); }
    double height() const { return std::fabs(size.height); }

    // The same rect with a non-negative size. The null rect stays null.
    Rect standardized() const {
        if (isNull()) return null();
        return {minX(), minY(), width(), height()};
    }
    // The smallest rect with integer edges that contains this one.
    Rect integral() const {
        if (isNull()) return null();
        const double x0 = std::floor(minX()), y0 = std::floor(minY());
        return {x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0};
    }
    // Moved by (dx, dy).
    Rect offsetBy(double dx, double dy) const {
        if (isNull()) return null();
        return {origin.x + dx, origin.y + dy, size.width, size.height};
    }
    // Shrunk by dx on the left and right and dy at the top and bottom (negative
    // values grow it). Null when the result would have a negative size.
    Rect insetBy(double dx, double dy) const {
        if (isNull()) return null();
        const Rect s = standardized();
        const double w = s.size.width - 2 * dx, h = s.size.height - 2 * dy;
        if (w < 0 || h < 0) return null();
        return {s.origin.x + dx, s.origin.y + dy, w, h};
    }
    // The common part; null when the rects do not meet.
    Rect intersection(const Rect& other) const {
        if (isNull() || other.isNull()) return null();
        const double x0 = std::fmax(minX(), other.minX()), x1 = std::fmin(maxX(), other.maxX());
        const double y0 = std::fmax(minY(), other.minY()), y1 = std::fmin(maxY(), other.maxY());
        if (x1 < x0 || y1 < y0) return null();
        return {x0, y0, x1 - x0, y1 - y0};
    }
    // The smallest rect containing both; a null rect takes no part.
    Rect unionWith(const Rect& other) const {
        if (isNull()) return other.standardized();
        if (other.isNull()) return standardized();
        const double x0 = std::fmin(minX(), other.minX()), x1 = std::fmax(maxX(), other.maxX());
        const double y0 = std::fmin(minY(), other.minY()), y1 = std::fmax(maxY(), other.maxY());
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const Rect& other) const { return !intersection(other).isEmpty(); }
    bool containsPoint(Point p) const {
        if (isNull()) return false;
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    // True when other lies wholly inside (edges may coincide).
    bool containsRect(const Rect& other) const {
        if (isNull() || other.isNull()) return false;
        return other.minX() >= minX() && other.maxX() <= maxX() && other.minY() >= minY() &&
               other.maxY() <= maxY();
    }

    bool operator==(const Rect&) const = default;
};

// Insets of a rect's edges, as a view's content or a resizable image's caps.
struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;

    static constexpr EdgeInsets zero() { return {}; }
    bool operator==(const EdgeInsets&) const = default;
};

// The rect less the insets (not standardized first; may come out with a
// negative size, as the platform's helper does).
inline Rect insetRect(const Rect& rect, const EdgeInsets& insets) {
    return {rect.origin.x + insets.left, rect.origin.y + insets.top, rect.size.width - insets.left - insets.right,
            rect.size.height - insets.top - insets.bottom};
}

struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static constexpr AffineTransform identity() { return {}; }
    static constexpr AffineTransform makeTranslation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
    static constexpr AffineTransform makeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform makeRotation(double angle) {
        const double s = std::sin(angle), co = std::cos(angle);
        return {co, s, -s, co, 0, 0};
    }
    // t1 applied first, then t2.
    static constexpr AffineTransform concat(const AffineTransform& t1, const AffineTransform& t2) {
        return {t1.a * t2.a + t1.b * t2.c,
                t1.a * t2.b + t1.b * t2.d,
                t1.c * t2.a + t1.d * t2.c,
                t1.c * t2.b + t1.d * t2.d,
                t1.tx * t2.a + t1.ty * t2.c + t2.tx,
                t1.tx * t2.b + t1.ty * t2.d + t2.ty};
    }

    // The step first, then this transform.
    AffineTransform translatedBy(double dx, double dy) const { return concat(makeTranslation(dx, dy), *this); }
    AffineTransform scaledBy(double sx, double sy) const { return concat(makeScale(sx, sy), *this); }
    AffineTransform rotatedBy(double angle) const { return concat(makeRotation(angle), *this); }
    // This transform first, then other.
    AffineTransform concatenating(const AffineTransform& other) const { return concat(*this, other); }

    double determinant() const { return a * d - b * c; }
    bool isInvertible() const { return determinant() != 0 && std::isfinite(determinant()); }
    // The inverse; a transform that cannot be inverted comes back unchanged.
    AffineTransform inverted() const {
        const double det = determinant();
        if (det == 0 || !std::isfinite(det)) return *this;
        return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    bool isIdentity() const { return *this == identity(); }

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // Sizes are vectors: the translation takes no part.
    Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
    // The bounding box of the transformed corners; the null rect stays null.
    Rect apply(const Rect& r) const {
        if (r.isNull()) return Rect::null();
        const Point p[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}),
                            apply(Point{r.minX(), r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
        double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
        for (const Point& q : p) {
            x0 = std::fmin(x0, q.x), x1 = std::fmax(x1, q.x);
            y0 = std::fmin(y0, q.y), y1 = std::fmax(y1, q.y);
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }

    bool operator==(const AffineTransform&) const = default;
};

// The platform's texts: "{1.5, 2}", "{{0, 0}, {10, 20}}",
// "{top, left, bottom, right}", "[a, b, c, d, tx, ty]". Numbers are printed in
// their shortest exact form.
std::string stringFromPoint(Point p);
std::string stringFromSize(Size s);
std::string stringFromRect(const Rect& r);
std::string stringFromEdgeInsets(const EdgeInsets& e);
std::string stringFromAffineTransform(const AffineTransform& t);

// For test output.
std::ostream& operator<<(std::ostream& os, Point p);
std::ostream& operator<<(std::ostream& os, Size s);
std::ostream& operator<<(std::ostream& os, const Rect& r);
std::ostream& operator<<(std::ostream& os, const EdgeInsets& e);
std::ostream& operator<<(std::ostream& os, const AffineTransform& t);

}  // namespace platform

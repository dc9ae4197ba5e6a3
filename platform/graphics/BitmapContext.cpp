#include "platform/graphics/BitmapContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "platform/device/Device.h"
#include "platform/graphics/internal/ImageCodecs.h"
#include "platform/graphics/internal/ImageDrawing.h"

namespace platform {

namespace imagedrawing {

namespace {
thread_local bool directCopiesEnabled = true;
}  // namespace

void setDirectPixelCopies(bool enabled) { directCopiesEnabled = enabled; }
bool directPixelCopies() { return directCopiesEnabled; }

}  // namespace imagedrawing

// --- GraphicsContext -----------------------------------------------------------

GraphicsContext::GraphicsContext(int32_t width, int32_t height, double scale, const AffineTransform& base)
    : width_(width), height_(height), scale_(scale), base_(base) {
    state_.ctm = base;
    state_.clipBox = Rect(0, 0, width, height);
}

void GraphicsContext::saveGState() { saved_.push_back(state_); }

void GraphicsContext::restoreGState() {
    if (saved_.empty()) return;
    state_ = std::move(saved_.back());
    saved_.pop_back();
}

void GraphicsContext::translateCTM(double tx, double ty) { state_.ctm = state_.ctm.translatedBy(tx, ty); }
void GraphicsContext::scaleCTM(double sx, double sy) { state_.ctm = state_.ctm.scaledBy(sx, sy); }
void GraphicsContext::rotateCTM(double angle) { state_.ctm = state_.ctm.rotatedBy(angle); }
void GraphicsContext::concatCTM(const AffineTransform& t) { state_.ctm = AffineTransform::concat(t, state_.ctm); }

Rect GraphicsContext::clipBoundingBox() const {
    if (state_.clipBox.isNull()) return Rect::null();
    return state_.ctm.inverted().apply(state_.clipBox);
}

void GraphicsContext::clipToRect(const Rect& rect) {
    if (rect.isNull()) {
        state_.clipBox = Rect::null();
        return;
    }
    state_.clipBox = state_.clipBox.intersection(state_.ctm.apply(rect.standardized()));
}

void GraphicsContext::clipToPath(const Path& path, FillRule) {
    state_.clipBox = state_.clipBox.intersection(state_.ctm.apply(path.boundingBox()));
}

// --- Rasterization -------------------------------------------------------------

namespace {

constexpr double kCoordinateLimit = 1e15;

// Integer pixel bounds [x0, x1) × [y0, y1).
struct PixelBounds {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The pixels whose centres lie in the rect, within the device.
PixelBounds pixelBounds(const Rect& r, int32_t width, int32_t height) {
    if (r.isNull() || r.isEmpty()) return {};
    auto edge = [](double v, int32_t limit) {
        const double e = std::ceil(v - 0.5);
        return int32_t(std::clamp(e, 0.0, double(limit)));
    };
    return {edge(r.minX(), width), edge(r.minY(), height), edge(r.maxX(), width), edge(r.maxY(), height)};
}

struct Edge {
    double x0, y0, x1, y1;
    int dir;
};

double clampCoordinate(double v) { return std::clamp(v, -kCoordinateLimit, kCoordinateLimit); }

// Calls row(y, x0, x1, coverage) for every pixel row of the bounds that the
// polygons touch; coverage[i] is the covered part (0...1) of pixel x0 + i.
template <typename RowFn>
void rasterize(const std::vector<Polyline>& polygons, FillRule rule, bool antialias, PixelBounds bounds, RowFn&& row) {
    if (bounds.empty()) return;
    std::vector<Edge> edges;
    double ymin = INFINITY, ymax = -INFINITY;
    for (const Polyline& poly : polygons) {
        const size_t n = poly.points.size();
        if (n < 2) continue;
        bool finite = true;
        for (const Point& p : poly.points) finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
        if (!finite) continue;
        for (size_t i = 0; i < n; ++i) {
            Point a = poly.points[i], b = poly.points[(i + 1) % n];
            a = {clampCoordinate(a.x), clampCoordinate(a.y)};
            b = {clampCoordinate(b.x), clampCoordinate(b.y)};
            if (a.y == b.y) continue;
            const int dir = b.y > a.y ? 1 : -1;
            if (dir < 0) std::swap(a, b);
            edges.push_back({a.x, a.y, b.x, b.y, dir});
            ymin = std::min(ymin, a.y), ymax = std::max(ymax, b.y);
        }
    }
    if (edges.empty()) return;
    const int32_t rowBegin = std::max(bounds.y0, int32_t(std::clamp(std::floor(ymin), -1.0, double(bounds.y1))));
    const int32_t rowEnd = std::min(bounds.y1, int32_t(std::clamp(std::ceil(ymax), -1.0, double(bounds.y1))));
    if (rowBegin >= rowEnd) return;
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });

    const int samples = antialias ? 16 : 1;
    const float weight = 1.0f / float(samples);
    const double left = bounds.x0, right = bounds.x1;
    // Partly covered pixels go straight into coverage; runs of whole pixels
    // into delta, summed up once per row.
    const size_t span = size_t(bounds.x1 - bounds.x0);
    std::vector<float> coverage(span + 1, 0.0f), delta(span + 1, 0.0f);
    // Indexed by device x.
    auto cov = [&](int32_t x) -> float& { return coverage[size_t(x - bounds.x0)]; };
    auto dlt = [&](int32_t x) -> float& { return delta[size_t(x - bounds.x0)]; };
    std::vector<size_t> active;
    std::vector<std::pair<double, int>> crossings;
    size_t next = 0;

    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        int32_t touchedBegin = bounds.x1, touchedEnd = bounds.x0;
        for (int k = 0; k < samples; ++k) {
            const double sy = y + (k + 0.5) / samples;
            while (next < edges.size() && edges[next].y0 <= sy) active.push_back(next++);
            crossings.clear();
            for (size_t i = 0; i < active.size();) {
                const Edge& e = edges[active[i]];
                if (e.y1 <= sy) {
                    active[i] = active.back();
                    active.pop_back();
                    continue;
                }
                const double t = (sy - e.y0) / (e.y1 - e.y0);
                crossings.push_back({e.x0 + t * (e.x1 - e.x0), e.dir});
                ++i;
            }
            if (crossings.size() < 2) continue;
            std::sort(crossings.begin(), crossings.end());
            int winding = 0;
            for (size_t i = 0; i + 1 < crossings.size(); ++i) {
                winding += crossings[i].second;
                const bool inside = rule == FillRule::EvenOdd ? (winding & 1) != 0 : winding != 0;
                if (!inside) continue;
                const double xa = std::clamp(crossings[i].first, left, right);
                const double xb = std::clamp(crossings[i + 1].first, left, right);
                if (xb <= xa) continue;
                if (!antialias) {
                    // Pixels whose centres are inside the span.
                    const int32_t ia = int32_t(std::ceil(xa - 0.5)), ib = int32_t(std::ceil(xb - 0.5));
                    if (ia >= ib) continue;
                    dlt(ia) += 1.0f, dlt(ib) -= 1.0f;
                    touchedBegin = std::min(touchedBegin, ia), touchedEnd = std::max(touchedEnd, ib);
                    continue;
                }
                const int32_t ia = int32_t(std::floor(xa));
                const int32_t ib = std::min(int32_t(std::floor(xb)), bounds.x1 - 1);
                touchedBegin = std::min(touchedBegin, ia);
                touchedEnd = std::max(touchedEnd, ib + 1);
                if (ia == ib) {
                    cov(ia) += float(xb - xa) * weight;
                    continue;
                }
                cov(ia) += float(ia + 1 - xa) * weight;
                cov(ib) += float(xb - ib) * weight;
                dlt(ia + 1) += weight, dlt(ib) -= weight;
            }
        }
        if (touchedBegin < touchedEnd) {
            float run = 0;
            for (int32_t x = touchedBegin; x < touchedEnd; ++x) {
                run += dlt(x);
                cov(x) += run;
            }
            row(y, touchedBegin, touchedEnd, &cov(touchedBegin));
            std::fill(&cov(touchedBegin), &cov(touchedEnd) + 1, 0.0f);
            std::fill(&dlt(touchedBegin), &dlt(touchedEnd) + 1, 0.0f);
        }
    }
}

// --- Paints: the colour of each covered pixel, premultiplied -----------------

struct Paint {
    virtual ~Paint() = default;
    virtual void beginRow(int32_t) {}
    // Premultiplied RGBA in 0...1.
    virtual void at(int32_t x, float out[4]) = 0;
};

struct SolidPaint : Paint {
    float color[4];
    SolidPaint(const Color& c, double alpha) {
        const float a = float(std::clamp(c.alpha * alpha, 0.0, 1.0));
        color[0] = float(std::clamp(c.red, 0.0, 1.0)) * a;
        color[1] = float(std::clamp(c.green, 0.0, 1.0)) * a;
        color[2] = float(std::clamp(c.blue, 0.0, 1.0)) * a;
        color[3] = a;
    }
    void at(int32_t, float out[4]) override { std::copy(color, color + 4, out); }
};

// A straight RGBA8 pixel premultiplied, in 0...1.
inline void premultiplied(const uint8_t* p, float out[4]) {
    const float a = p[3] / 255.0f;
    out[0] = p[0] / 255.0f * a, out[1] = p[1] / 255.0f * a, out[2] = p[2] / 255.0f * a, out[3] = a;
}

// One tap of a resampling filter.
struct Tap {
    int32_t index;
    float weight;
};

// The source pixels (within [lo, hi)) that make the device pixel whose
// centre maps to source coordinate u, when one device pixel spans `span`
// source pixels: the pixels under the footprint [u - span/2, u + span/2]
// weighted by their overlap when shrinking (area averaging), a tent of one
// pixel (bilinear) otherwise. Weights are normalised.
void filterTaps(double u, double span, int32_t lo, int32_t hi, bool nearest, std::vector<Tap>& taps) {
    taps.clear();
    auto single = [&] { taps.push_back({int32_t(std::clamp(std::floor(u), double(lo), double(hi - 1))), 1.0f}); };
    if (nearest) return single();
    double sum = 0;
    if (span > 1) {
        const double a = u - span / 2, b = u + span / 2;
        const double first = std::max(double(lo), std::floor(a)), last = std::min(double(hi - 1), std::ceil(b) - 1);
        for (double i = first; i <= last; ++i) {
            const double w = std::min(b, i + 1) - std::max(a, i);
            if (w <= 0) continue;
            taps.push_back({int32_t(i), float(w)});
            sum += w;
        }
    } else {
        const double first = std::max(double(lo), std::floor(u - 1.5)), last = std::min(double(hi - 1), std::ceil(u + 0.5));
        for (double i = first; i <= last; ++i) {
            const double w = 1 - std::fabs(i + 0.5 - u);
            if (w <= 0) continue;
            taps.push_back({int32_t(i), float(w)});
            sum += w;
        }
    }
    if (taps.empty() || !(sum > 0)) {
        taps.clear();
        return single();
    }
    for (Tap& t : taps) t.weight = float(t.weight / sum);
}

// Samples an image for the device pixels. Transforms that keep the axes
// filter separably (area-averaging when shrinking): either each device
// column maps to source columns and each row to source rows, or, under a
// quarter turn, the other way round. Anything else samples bilinearly.
struct ImagePaint : Paint {
    enum class Mode { Straight, Swapped, General };

    const uint8_t* pixels;
    int32_t stride;  // pixels per row
    int32_t sx0, sy0, sx1, sy1;
    AffineTransform deviceToSource;
    float alpha;
    bool nearest;
    Mode mode;
    int32_t regionX0 = 0;
    int32_t currentRow = 0;
    // Per device column: the source taps it reads (columns when straight,
    // rows when swapped).
    std::vector<std::vector<Tap>> columnTaps;
    std::vector<Tap> rowTaps;
    // Straight: the source rows of the current device row, each filtered
    // along the device columns (kept for the next row when shared).
    std::vector<std::pair<int32_t, std::vector<float>>> filteredRows, spareRows;
    // Swapped: the source rows the region reads, each filtered along the
    // current device row's source columns.
    int32_t swappedRow0 = 0, swappedRow1 = 0;
    std::vector<float> swappedColumn;
    std::vector<float> rowBuffer;  // the current device row's colours

    ImagePaint(const Image& image, PixelBounds source, const AffineTransform& deviceToSource, double alpha,
               bool nearest, PixelBounds region)
        : pixels(image.rgba().data()),
          stride(image.pixelWidth()),
          sx0(source.x0),
          sy0(source.y0),
          sx1(source.x1),
          sy1(source.y1),
          deviceToSource(deviceToSource),
          alpha(float(std::clamp(alpha, 0.0, 1.0))),
          nearest(nearest) {
        const AffineTransform& t = deviceToSource;
        mode = t.b == 0 && t.c == 0 ? Mode::Straight : t.a == 0 && t.d == 0 ? Mode::Swapped : Mode::General;
        if (mode == Mode::General) return;
        regionX0 = region.x0;
        columnTaps.resize(size_t(std::max(0, region.x1 - region.x0)));
        swappedRow0 = sy1, swappedRow1 = sy0;
        for (int32_t x = region.x0; x < region.x1; ++x) {
            auto& taps = columnTaps[size_t(x - region.x0)];
            if (mode == Mode::Straight) {
                filterTaps(t.a * (x + 0.5) + t.tx, std::fabs(t.a), sx0, sx1, nearest, taps);
            } else {
                filterTaps(t.b * (x + 0.5) + t.ty, std::fabs(t.b), sy0, sy1, nearest, taps);
                for (const Tap& tap : taps)
                    swappedRow0 = std::min(swappedRow0, tap.index), swappedRow1 = std::max(swappedRow1, tap.index + 1);
            }
        }
        rowBuffer.resize(columnTaps.size() * 4);
    }

    void source(int32_t x, int32_t y, float out[4]) const {
        premultiplied(pixels + (size_t(y) * size_t(stride) + size_t(x)) * 4, out);
    }

    void beginRow(int32_t y) override {
        currentRow = y;
        if (mode == Mode::Straight) beginStraightRow(y);
        else if (mode == Mode::Swapped) beginSwappedRow(y);
    }

    void beginStraightRow(int32_t y) {
        filterTaps(deviceToSource.d * (y + 0.5) + deviceToSource.ty, std::fabs(deviceToSource.d), sy0, sy1, nearest,
                   rowTaps);
        std::swap(filteredRows, spareRows);
        filteredRows.clear();
        float px[4];
        // The taps, and so the last row's filtered rows, run in ascending
        // source rows: the ones this row shares with the last are found by
        // walking both once (a search for each tap would cost the square of
        // the taps, thousands of them where a tall picture shrinks to a few
        // rows).
        auto spare = spareRows.begin();
        for (const Tap& t : rowTaps) {
            while (spare != spareRows.end() && spare->first < t.index) ++spare;
            if (spare != spareRows.end() && spare->first == t.index) {
                filteredRows.push_back(std::move(*spare++));
                continue;
            }
            std::vector<float> filtered(columnTaps.size() * 4, 0.0f);
            for (size_t c = 0; c < columnTaps.size(); ++c) {
                for (const Tap& h : columnTaps[c]) {
                    source(h.index, t.index, px);
                    for (int k = 0; k < 4; ++k) filtered[c * 4 + k] += px[k] * h.weight;
                }
            }
            filteredRows.push_back({t.index, std::move(filtered)});
        }
        spareRows.clear();
        std::fill(rowBuffer.begin(), rowBuffer.end(), 0.0f);
        for (size_t i = 0; i < rowTaps.size(); ++i) {
            const std::vector<float>& filtered = filteredRows[i].second;
            const float w = rowTaps[i].weight;
            for (size_t k = 0; k < rowBuffer.size(); ++k) rowBuffer[k] += filtered[k] * w;
        }
    }

    void beginSwappedRow(int32_t y) {
        // The device row reads one set of source columns...
        filterTaps(deviceToSource.c * (y + 0.5) + deviceToSource.tx, std::fabs(deviceToSource.c), sx0, sx1, nearest,
                   rowTaps);
        swappedColumn.assign(size_t(std::max(0, swappedRow1 - swappedRow0)) * 4, 0.0f);
        float px[4];
        for (int32_t j = swappedRow0; j < swappedRow1; ++j) {
            float* out = swappedColumn.data() + size_t(j - swappedRow0) * 4;
            for (const Tap& t : rowTaps) {
                source(t.index, j, px);
                for (int k = 0; k < 4; ++k) out[k] += px[k] * t.weight;
            }
        }
        // ...and each device column its own source rows of them.
        std::fill(rowBuffer.begin(), rowBuffer.end(), 0.0f);
        for (size_t c = 0; c < columnTaps.size(); ++c)
            for (const Tap& t : columnTaps[c]) {
                const float* in = swappedColumn.data() + size_t(t.index - swappedRow0) * 4;
                for (int k = 0; k < 4; ++k) rowBuffer[c * 4 + k] += in[k] * t.weight;
            }
    }

    void at(int32_t x, float out[4]) override {
        if (mode != Mode::General) {
            const float* p = rowBuffer.data() + size_t(x - regionX0) * 4;
            for (int k = 0; k < 4; ++k) out[k] = std::min(1.0f, p[k]) * alpha;
            return;
        }
        const Point s = deviceToSource.apply(Point{x + 0.5, currentRow + 0.5});
        if (nearest) {
            source(int32_t(std::clamp(std::floor(s.x), double(sx0), double(sx1 - 1))),
                   int32_t(std::clamp(std::floor(s.y), double(sy0), double(sy1 - 1))), out);
        } else {
            const double fx = s.x - 0.5, fy = s.y - 0.5;
            const double ix = std::floor(fx), iy = std::floor(fy);
            const float tx = float(fx - ix), ty = float(fy - iy);
            auto clampX = [&](double v) { return int32_t(std::clamp(v, double(sx0), double(sx1 - 1))); };
            auto clampY = [&](double v) { return int32_t(std::clamp(v, double(sy0), double(sy1 - 1))); };
            float p00[4], p10[4], p01[4], p11[4];
            source(clampX(ix), clampY(iy), p00);
            source(clampX(ix + 1), clampY(iy), p10);
            source(clampX(ix), clampY(iy + 1), p01);
            source(clampX(ix + 1), clampY(iy + 1), p11);
            for (int k = 0; k < 4; ++k)
                out[k] = (p00[k] * (1 - tx) + p10[k] * tx) * (1 - ty) + (p01[k] * (1 - tx) + p11[k] * tx) * ty;
        }
        for (int k = 0; k < 4; ++k) out[k] *= alpha;
    }
};

uint8_t toByte(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return uint8_t(std::lround(v * 255.0f));
}

void blend(uint8_t* p, const float src[4], float coverage, BlendMode mode, bool opaque) {
    const float da = p[3] / 255.0f;
    const float d[4] = {p[0] / 255.0f * da, p[1] / 255.0f * da, p[2] / 255.0f * da, da};
    float out[4];
    switch (mode) {
        case BlendMode::Clear:
            for (int k = 0; k < 4; ++k) out[k] = d[k] * (1 - coverage);
            break;
        case BlendMode::Copy:
            for (int k = 0; k < 4; ++k) out[k] = src[k] * coverage + d[k] * (1 - coverage);
            break;
        case BlendMode::Normal:
        default: {
            const float sa = src[3] * coverage;
            for (int k = 0; k < 4; ++k) out[k] = src[k] * coverage + d[k] * (1 - sa);
            break;
        }
    }
    if (opaque) {
        // No alpha channel: what is left is seen over black.
        p[0] = toByte(out[0]), p[1] = toByte(out[1]), p[2] = toByte(out[2]), p[3] = 255;
        return;
    }
    if (out[3] <= 0.5f / 255.0f) {
        p[0] = p[1] = p[2] = p[3] = 0;
        return;
    }
    for (int k = 0; k < 3; ++k) p[k] = toByte(out[k] / out[3]);
    p[3] = toByte(out[3]);
}

double expansion(const AffineTransform& t) {
    return std::sqrt(std::max(t.a * t.a + t.b * t.b, t.c * t.c + t.d * t.d));
}

bool keepsAxes(const AffineTransform& t) { return (t.b == 0 && t.c == 0) || (t.a == 0 && t.d == 0); }

double signedArea(const std::vector<Point>& pts) {
    double area = 0;
    for (size_t i = 0, n = pts.size(); i < n; ++i) {
        const Point a = pts[i], b = pts[(i + 1) % n];
        area += a.x * b.y - b.x * a.y;
    }
    return area / 2;
}

// Polygons all wound the same way, so a non-zero fill gives their union.
void addOriented(std::vector<Polyline>& out, std::vector<Point> pts) {
    if (signedArea(pts) < 0) std::reverse(pts.begin(), pts.end());
    out.push_back(Polyline{std::move(pts), true});
}

void addDisc(std::vector<Polyline>& out, Point c, double r, int segments) {
    std::vector<Point> pts;
    pts.reserve(size_t(segments));
    for (int i = 0; i < segments; ++i) {
        const double a = 2 * std::numbers::pi * i / segments;
        pts.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    addOriented(out, std::move(pts));
}

// The outline of a stroke of the polylines (user space) as polygons whose
// non-zero fill is the stroke.
std::vector<Polyline> strokeOutline(const std::vector<Polyline>& lines, double halfWidth, LineCap cap,
                                    int discSegments) {
    std::vector<Polyline> out;
    for (const Polyline& line : lines) {
        std::vector<Point> pts;
        for (const Point& p : line.points)
            if (pts.empty() || !(p == pts.back())) pts.push_back(p);
        if (line.closed && pts.size() > 1 && pts.front() == pts.back()) pts.pop_back();
        if (pts.size() == 1) {
            // A lone point shows only with round or square caps.
            if (cap == LineCap::Round) addDisc(out, pts[0], halfWidth, discSegments);
            else if (cap == LineCap::Square)
                addOriented(out, {{pts[0].x - halfWidth, pts[0].y - halfWidth},
                                  {pts[0].x + halfWidth, pts[0].y - halfWidth},
                                  {pts[0].x + halfWidth, pts[0].y + halfWidth},
                                  {pts[0].x - halfWidth, pts[0].y + halfWidth}});
            continue;
        }
        if (pts.empty()) continue;
        const bool closed = line.closed && pts.size() > 2;
        const size_t segments = closed ? pts.size() : pts.size() - 1;
        for (size_t i = 0; i < segments; ++i) {
            Point a = pts[i], b = pts[(i + 1) % pts.size()];
            const double len = std::hypot(b.x - a.x, b.y - a.y);
            if (!(len > 0) || !std::isfinite(len)) continue;
            const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
            if (!closed && cap == LineCap::Square) {
                if (i == 0) a = {a.x - ux * halfWidth, a.y - uy * halfWidth};
                if (i + 1 == segments) b = {b.x + ux * halfWidth, b.y + uy * halfWidth};
            }
            const double nx = -uy * halfWidth, ny = ux * halfWidth;
            addOriented(out, {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
        }
        // Round joins, and round caps at the ends of open lines.
        for (size_t i = 0; i < pts.size(); ++i) {
            const bool end = !closed && (i == 0 || i + 1 == pts.size());
            if (end && cap != LineCap::Round) continue;
            addDisc(out, pts[i], halfWidth, discSegments);
        }
    }
    return out;
}

std::vector<Polyline> toDevice(std::vector<Polyline> polygons, const AffineTransform& ctm) {
    for (Polyline& p : polygons)
        for (Point& q : p.points) q = ctm.apply(q);
    return polygons;
}

}  // namespace

// Drawing with access to the context's pixels.
struct BitmapContextDrawing {
    static std::shared_ptr<BitmapContext> make(int32_t width, int32_t height, double scale,
                                               const AffineTransform& base, bool opaque, Error* error) {
        if (width < 1 || height < 1) {
            if (error)
                *error = imagecodec::imageError(ImageError::InvalidArgument, "A context needs at least one pixel.");
            return nullptr;
        }
        if (!imagecodec::checkBitmapSize(width, height, error)) return nullptr;
        return std::make_shared<BitmapContext>(BitmapContext::Private{}, width, height, scale, base, opaque);
    }
    static PixelBounds drawableBounds(const BitmapContext& ctx) {
        return pixelBounds(ctx.state_.clipBox, ctx.width(), ctx.height());
    }

    static void fill(BitmapContext& ctx, const std::vector<Polyline>& devicePolygons, FillRule rule, Paint& paint,
                     BlendMode mode) {
        const PixelBounds bounds = drawableBounds(ctx);
        const std::vector<uint8_t>* mask = ctx.state_.clipMask.get();
        const int32_t width = ctx.width();
        uint8_t* pixels = ctx.pixels_.data();
        const bool opaque = ctx.opaque_;
        rasterize(devicePolygons, rule, ctx.state_.shouldAntialias, bounds,
                  [&](int32_t y, int32_t x0, int32_t x1, const float* coverage) {
                      paint.beginRow(y);
                      float color[4];
                      for (int32_t x = x0; x < x1; ++x) {
                          float c = std::min(1.0f, coverage[x - x0]);
                          if (mask) c *= (*mask)[size_t(y) * size_t(width) + size_t(x)] / 255.0f;
                          if (c <= 0) continue;
                          paint.at(x, color);
                          blend(pixels + (size_t(y) * size_t(width) + size_t(x)) * 4, color, c, mode, opaque);
                      }
                  });
    }

    static double userTolerance(const BitmapContext& ctx) {
        const double e = expansion(ctx.state_.ctm);
        return e > 0 && std::isfinite(e) ? 0.2 / e : 0.2;
    }

    static std::vector<Polyline> devicePolygons(const BitmapContext& ctx, const Path& path) {
        return toDevice(path.flatten(userTolerance(ctx)), ctx.state_.ctm);
    }

    // Composites the source pixel rect straight onto the device pixels when
    // sourceToDevice is a quarter turn or mirror (or none) at one pixel per
    // pixel with a whole-number offset, drawn normally at full alpha with no
    // clip beyond a device rect; false, drawing nothing, otherwise. Turns
    // built from sines and cosines are off by rounding only; such errors are
    // far below what the resampling path can show. There every pixel the
    // image covers is covered wholly and its filter reads exactly the one
    // source pixel whose centre lands on its own, so compositing that pixel
    // at full coverage, as blend() does, gives the same bytes. An opaque
    // source pixel, or any pixel drawn onto a clear one, is copied as is, as
    // blend()'s round trip through premultiplied floats gives it back.
    static bool compositeWholePixels(BitmapContext& ctx, const Image& image, PixelBounds source,
                                     const AffineTransform& t) {
        const GraphicsState& state = ctx.state_;
        const BlendMode mode = state.blendMode;
        if ((mode != BlendMode::Normal && mode != BlendMode::Copy) || !(state.alpha >= 1) || state.clipMask)
            return false;
        // Within rounding of whole numbers; offsets small enough for exact
        // integer arithmetic.
        auto whole = [](double v, double tolerance, double limit, int64_t& out) {
            const double r = std::round(v);
            if (!(std::fabs(v - r) <= tolerance) || !(std::fabs(r) <= limit)) return false;
            out = int64_t(r);
            return true;
        };
        int64_t a, b, c, d, tx, ty;
        if (!whole(t.a, 1e-12, 1, a) || !whole(t.b, 1e-12, 1, b) || !whole(t.c, 1e-12, 1, c) ||
            !whole(t.d, 1e-12, 1, d) || !whole(t.tx, 1e-9, 1e9, tx) || !whole(t.ty, 1e-9, 1e9, ty))
            return false;
        const bool straight = b == 0 && c == 0 && a != 0 && d != 0;
        const bool swapped = a == 0 && d == 0 && b != 0 && c != 0;
        if (!straight && !swapped) return false;

        // Source pixel (sx, sy) lands on device pixel
        // (a sx + c sy + tx + min(0, a + c), b sx + d sy + ty + min(0, b + d)):
        // a step of -1 puts the pixel on the left of (above) its corner.
        const int64_t offX = tx + std::min<int64_t>(0, a + c), offY = ty + std::min<int64_t>(0, b + d);
        int64_t dx0 = INT64_MAX, dx1 = INT64_MIN, dy0 = INT64_MAX, dy1 = INT64_MIN;
        for (const int64_t sx : {int64_t(source.x0), int64_t(source.x1) - 1})
            for (const int64_t sy : {int64_t(source.y0), int64_t(source.y1) - 1}) {
                const int64_t x = a * sx + c * sy + offX, y = b * sx + d * sy + offY;
                dx0 = std::min(dx0, x), dx1 = std::max(dx1, x + 1), dy0 = std::min(dy0, y), dy1 = std::max(dy1, y + 1);
            }
        const PixelBounds clip = drawableBounds(ctx);
        dx0 = std::max<int64_t>(dx0, clip.x0), dx1 = std::min<int64_t>(dx1, clip.x1);
        dy0 = std::max<int64_t>(dy0, clip.y0), dy1 = std::min<int64_t>(dy1, clip.y1);
        if (dx0 >= dx1 || dy0 >= dy1) return true;

        // The inverse of a quarter turn or mirror is its transpose: device
        // pixel (x, y) reads source pixel (a u + b v, c u + d v) with
        // (u, v) = (x - offX, y - offY); one step right is (a, c) there.
        const uint8_t* pixels = image.rgba().data();
        const size_t stride = size_t(image.pixelWidth());
        const size_t width = size_t(ctx.width());
        uint8_t* device = ctx.pixels_.data();
        const bool opaque = ctx.opaque_;
        // Copying replaces each pixel with the source's, which is what
        // drawing normally onto a clear pixel gives (see above): transparent
        // source pixels become transparent black, others are copied as is.
        const bool copy = mode == BlendMode::Copy;
        for (int64_t y = dy0; y < dy1; ++y) {
            int64_t sx = a * (dx0 - offX) + b * (y - offY), sy = c * (dx0 - offX) + d * (y - offY);
            uint8_t* p = device + (size_t(y) * width + size_t(dx0)) * 4;
            if (copy && !opaque && a == 1 && c == 0) {
                // A source row copied along a device row, a word per pixel.
                const uint8_t* s = pixels + (size_t(sy) * stride + size_t(sx)) * 4;
                for (int64_t n = dx1 - dx0; n > 0; --n, s += 4, p += 4) {
                    uint32_t v;
                    std::memcpy(&v, s, 4);
                    if (s[3] == 0) v = 0;
                    std::memcpy(p, &v, 4);
                }
                continue;
            }
            for (int64_t x = dx0; x < dx1; ++x, sx += a, sy += c, p += 4) {
                const uint8_t* s = pixels + (size_t(sy) * stride + size_t(sx)) * 4;
                if (s[3] == 255) {
                    p[0] = s[0], p[1] = s[1], p[2] = s[2], p[3] = 255;
                } else if (!opaque && (copy || p[3] == 0)) {
                    if (s[3] == 0) p[0] = p[1] = p[2] = p[3] = 0;
                    else p[0] = s[0], p[1] = s[1], p[2] = s[2], p[3] = s[3];
                } else {
                    float color[4];
                    premultiplied(s, color);
                    blend(p, color, 1.0f, mode, opaque);
                }
            }
        }
        return true;
    }

    // Clears the rect straight away when it lands on whole device pixels
    // under a transform that keeps axes, with no clip beyond a device rect;
    // false, clearing nothing, otherwise. The rasterizer covers every pixel
    // inside such a rect wholly (its sub-row weights add up to exactly 1) and
    // none outside, and a wholly covered cleared pixel becomes transparent
    // black (opaque black in an opaque context).
    static bool clearWholePixels(BitmapContext& ctx, const Rect& rect) {
        const GraphicsState& state = ctx.state_;
        if (state.clipMask || !keepsAxes(state.ctm)) return false;
        const Rect r = state.ctm.apply(rect.standardized());
        if (r.isNull()) return false;
        double edges[4] = {r.minX(), r.minY(), r.maxX(), r.maxY()};
        for (double& e : edges) {
            const double whole = std::round(e);
            if (!(std::fabs(e - whole) <= 1e-9) || !(std::fabs(whole) <= 1e9)) return false;
            e = whole;
        }
        const PixelBounds clip = drawableBounds(ctx);
        const int32_t x0 = int32_t(std::clamp(edges[0], double(clip.x0), double(clip.x1)));
        const int32_t y0 = int32_t(std::clamp(edges[1], double(clip.y0), double(clip.y1)));
        const int32_t x1 = int32_t(std::clamp(edges[2], double(clip.x0), double(clip.x1)));
        const int32_t y1 = int32_t(std::clamp(edges[3], double(clip.y0), double(clip.y1)));
        uint8_t* pixels = ctx.pixels_.data();
        const size_t width = size_t(ctx.width());
        for (int32_t y = y0; y < y1 && x0 < x1; ++y) {
            uint8_t* p = pixels + (size_t(y) * width + size_t(x0)) * 4;
            std::memset(p, 0, size_t(x1 - x0) * 4);
            if (ctx.opaque_)
                for (int32_t x = x0; x < x1; ++x) p[size_t(x - x0) * 4 + 3] = 255;
        }
        return true;
    }

    // Draws the source pixel rect of the image mapped into user space by
    // sourceToUser.
    static void drawMapped(BitmapContext& ctx, const Image& image, PixelBounds source,
                           const AffineTransform& sourceToUser) {
        if (source.empty()) return;
        const AffineTransform sourceToDevice = AffineTransform::concat(sourceToUser, ctx.state_.ctm);
        if (!sourceToDevice.isInvertible()) return;
        if (imagedrawing::directPixelCopies() && compositeWholePixels(ctx, image, source, sourceToDevice)) return;
        const Point corners[4] = {sourceToDevice.apply(Point{double(source.x0), double(source.y0)}),
                                  sourceToDevice.apply(Point{double(source.x1), double(source.y0)}),
                                  sourceToDevice.apply(Point{double(source.x1), double(source.y1)}),
                                  sourceToDevice.apply(Point{double(source.x0), double(source.y1)})};
        std::vector<Polyline> quad{Polyline{{corners[0], corners[1], corners[2], corners[3]}, true}};
        // The device region the quad may touch, for the separable filter's
        // column taps.
        Rect box = Rect::null();
        for (const Point& p : corners) box = box.unionWith(Rect(p.x, p.y, 0, 0));
        const PixelBounds clip = drawableBounds(ctx);
        PixelBounds region{std::max(clip.x0, int32_t(std::clamp(std::floor(box.minX()), -1.0, double(clip.x1)))),
                           clip.y0,
                           std::min(clip.x1, int32_t(std::clamp(std::floor(box.maxX()) + 1, -1.0, double(clip.x1)))),
                           clip.y1};
        if (region.x0 >= region.x1) return;
        const bool nearest = ctx.state_.interpolationQuality == InterpolationQuality::None;
        ImagePaint paint(image, source, sourceToDevice.inverted(), ctx.state_.alpha, nearest, region);
        fill(ctx, quad, FillRule::NonZero, paint, ctx.state_.blendMode);
    }
};

// --- BitmapContext ---------------------------------------------------------------

BitmapContext::BitmapContext(Private, int32_t width, int32_t height, double scale, const AffineTransform& base,
                             bool opaque)
    : GraphicsContext(width, height, scale, base), opaque_(opaque) {
    pixels_.assign(size_t(width) * size_t(height) * 4, 0);
    if (opaque)
        for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
}


std::shared_ptr<BitmapContext> BitmapContext::create(int32_t width, int32_t height, bool opaque, Error* error) {
    return BitmapContextDrawing::make(width, height, 1, AffineTransform{1, 0, 0, -1, 0, double(height)}, opaque, error);
}

std::shared_ptr<BitmapContext> BitmapContext::createForImage(Size size, bool opaque, double scale, Error* error) {
    if (!(scale > 0)) {
        const DeviceFacts facts = Device::current()->facts();
        scale = facts.screenAnswersScale && facts.screenScale > 0 ? facts.screenScale : 1;
    }
    const double w = std::ceil(size.width * scale - 1e-9), h = std::ceil(size.height * scale - 1e-9);
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > kImageMaxDimension ||
        h > kImageMaxDimension) {
        if (error)
            *error = imagecodec::imageError(w >= 1 && h >= 1 ? ImageError::TooLarge : ImageError::InvalidArgument,
                                            "Invalid image context size " + stringFromSize(size) + ".");
        return nullptr;
    }
    return BitmapContextDrawing::make(int32_t(w), int32_t(h), scale, AffineTransform::makeScale(scale, scale), opaque, error);
}

PixelRGBA8 BitmapContext::pixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return {};
    const uint8_t* p = pixels_.data() + (size_t(y) * size_t(width()) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<Image> BitmapContext::makeImage() const {
    return Image::create(width(), height(), pixels_, scale(), ImageOrientation::Up, !opaque_);
}

void BitmapContext::clipToRect(const Rect& rect) {
    if (rect.isNull() || keepsAxes(state_.ctm)) return GraphicsContext::clipToRect(rect);
    clipToPath(Path::withRect(rect));
}

void BitmapContext::clipToPath(const Path& path, FillRule rule) {
    GraphicsContext::clipToPath(path, rule);
    const std::vector<Polyline> polygons = BitmapContextDrawing::devicePolygons(*this, path);
    auto mask = std::make_shared<std::vector<uint8_t>>(size_t(width()) * size_t(height()), 0);
    const std::vector<uint8_t>* old = state_.clipMask.get();
    rasterize(polygons, rule, state_.shouldAntialias, PixelBounds{0, 0, width(), height()},
              [&](int32_t y, int32_t x0, int32_t x1, const float* coverage) {
                  for (int32_t x = x0; x < x1; ++x) {
                      const size_t i = size_t(y) * size_t(width()) + size_t(x);
                      float c = std::min(1.0f, coverage[x - x0]);
                      if (old) c *= (*old)[i] / 255.0f;
                      (*mask)[i] = toByte(c);
                  }
              });
    state_.clipMask = std::move(mask);
}

void BitmapContext::fillRect(const Rect& rect) {
    if (rect.isNull()) return;
    fillPath(Path::withRect(rect), FillRule::NonZero);
}

void BitmapContext::clearRect(const Rect& rect) {
    if (rect.isNull()) return;
    if (imagedrawing::directPixelCopies() && BitmapContextDrawing::clearWholePixels(*this, rect)) return;
    SolidPaint paint(Color::clearColor(), 1);
    BitmapContextDrawing::fill(*this, BitmapContextDrawing::devicePolygons(*this, Path::withRect(rect)),
                               FillRule::NonZero, paint, BlendMode::Clear);
}

void BitmapContext::fillPath(const Path& path, FillRule rule) {
    SolidPaint paint(state_.fillColor, state_.alpha);
    BitmapContextDrawing::fill(*this, BitmapContextDrawing::devicePolygons(*this, path), rule, paint,
                               state_.blendMode);
}

void BitmapContext::strokePath(const Path& path) {
    const double e = expansion(state_.ctm);
    // A width of 0 or less draws the thinnest line the device shows.
    double halfWidth = state_.lineWidth / 2;
    if (!(halfWidth > 0) && e > 0) halfWidth = 0.5 / e;
    if (!(halfWidth > 0) || !std::isfinite(halfWidth)) return;
    const int discSegments = int(std::clamp(std::ceil(halfWidth * e * 4), 8.0, 128.0));
    const std::vector<Polyline> outline = strokeOutline(path.flatten(BitmapContextDrawing::userTolerance(*this)),
                                                        halfWidth, state_.lineCap, discSegments);
    SolidPaint paint(state_.strokeColor, state_.alpha);
    BitmapContextDrawing::fill(*this, toDevice(outline, state_.ctm), FillRule::NonZero, paint, state_.blendMode);
}

void BitmapContext::drawImage(const Rect& rect, const std::shared_ptr<const Image>& image) {
    if (!image || rect.isNull() || rect.isEmpty()) return;
    const Rect r = rect.standardized();
    const AffineTransform sourceToUser{r.width() / image->pixelWidth(), 0, 0, -r.height() / image->pixelHeight(),
                                       r.minX(), r.maxY()};
    BitmapContextDrawing::drawMapped(*this, *image, PixelBounds{0, 0, image->pixelWidth(), image->pixelHeight()},
                                     sourceToUser);
}

void BitmapContext::drawImageUpright(const Rect& rect, const std::shared_ptr<const Image>& image) {
    if (!image || rect.isNull() || rect.isEmpty()) return;
    const Rect r = rect.standardized();
    const Size upright = image->size();  // points
    if (!(upright.width > 0) || !(upright.height > 0)) return;
    const double W = image->pixelWidth(), H = image->pixelHeight();
    const AffineTransform orient = orientationTransform(image->orientation());
    // Stored pixels → upright points.
    const AffineTransform pixelsToUpright = AffineTransform::concat(
        AffineTransform::concat(AffineTransform::makeScale(1 / W, 1 / H), orient),
        AffineTransform::makeScale(upright.width, upright.height));
    const AffineTransform uprightToPixels = pixelsToUpright.inverted();

    // Slices along one axis: source [s0, s1) in upright points to dest [d0, d1).
    struct Slice {
        double s0, s1, d0, d1;
    };
    auto slices = [](double capLo, double capHi, double sourceLength, double destStart, double destLength) {
        capLo = std::clamp(capLo, 0.0, sourceLength), capHi = std::clamp(capHi, 0.0, sourceLength - capLo);
        std::vector<Slice> out;
        if (capLo == 0 && capHi == 0) {
            out.push_back({0, sourceLength, destStart, destStart + destLength});
            return out;
        }
        // Caps keep their size unless the destination is too small for them.
        const double shrink = capLo + capHi > destLength ? destLength / (capLo + capHi) : 1;
        const double lo = capLo * shrink, hi = capHi * shrink;
        out.push_back({0, capLo, destStart, destStart + lo});
        out.push_back({capLo, sourceLength - capHi, destStart + lo, destStart + destLength - hi});
        out.push_back({sourceLength - capHi, sourceLength, destStart + destLength - hi, destStart + destLength});
        return out;
    };
    const EdgeInsets caps = image->capInsets();
    const auto columns = slices(caps.left, caps.right, upright.width, r.minX(), r.width());
    const auto rows = slices(caps.top, caps.bottom, upright.height, r.minY(), r.height());
    for (const Slice& row : rows) {
        for (const Slice& col : columns) {
            if (!(col.s1 > col.s0) || !(row.s1 > row.s0) || !(col.d1 > col.d0) || !(row.d1 > row.d0)) continue;
            // The slice in stored pixels, rounded to whole pixels.
            const Rect stored = uprightToPixels.apply(Rect(col.s0, row.s0, col.s1 - col.s0, row.s1 - row.s0));
            const PixelBounds source{int32_t(std::clamp(std::round(stored.minX()), 0.0, W)),
                                     int32_t(std::clamp(std::round(stored.minY()), 0.0, H)),
                                     int32_t(std::clamp(std::round(stored.maxX()), 0.0, W)),
                                     int32_t(std::clamp(std::round(stored.maxY()), 0.0, H))};
            if (source.empty()) continue;
            // Stored pixels → upright points → the slice's place in user space.
            const AffineTransform sliceToDest{(col.d1 - col.d0) / (col.s1 - col.s0),
                                              0,
                                              0,
                                              (row.d1 - row.d0) / (row.s1 - row.s0),
                                              col.d0 - col.s0 * (col.d1 - col.d0) / (col.s1 - col.s0),
                                              row.d0 - row.s0 * (row.d1 - row.d0) / (row.s1 - row.s0)};
            BitmapContextDrawing::drawMapped(*this, *image, source,
                                             AffineTransform::concat(pixelsToUpright, sliceToDest));
        }
    }
}

// --- Current contexts -------------------------------------------------------------

namespace {

struct StackEntry {
    std::shared_ptr<GraphicsContext> context;
    bool imageContext;
};

std::vector<StackEntry>& contextStack() {
    thread_local std::vector<StackEntry> stack;
    return stack;
}

}  // namespace

void pushContext(std::shared_ptr<GraphicsContext> context) {
    if (context) contextStack().push_back({std::move(context), false});
}

void popContext() {
    if (!contextStack().empty()) contextStack().pop_back();
}

std::shared_ptr<GraphicsContext> currentContext() {
    return contextStack().empty() ? nullptr : contextStack().back().context;
}

bool beginImageContext(Size size) { return beginImageContextWithOptions(size, false, 1); }

bool beginImageContextWithOptions(Size size, bool opaque, double scale) {
    auto context = BitmapContext::createForImage(size, opaque, scale);
    if (!context) return false;
    contextStack().push_back({std::move(context), true});
    return true;
}

std::shared_ptr<Image> imageFromCurrentImageContext() {
    if (contextStack().empty() || !contextStack().back().imageContext) return nullptr;
    return static_cast<BitmapContext&>(*contextStack().back().context).makeImage();
}

void endImageContext() {
    if (!contextStack().empty() && contextStack().back().imageContext) contextStack().pop_back();
}

void rectFill(const Rect& rect) {
    if (auto context = currentContext()) context->fillRect(rect);
}

}  // namespace platform

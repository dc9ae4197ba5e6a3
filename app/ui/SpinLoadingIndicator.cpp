#include "app/ui/SpinLoadingIndicator.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Path.h"

using namespace platform;

namespace tovaran {

namespace {

// The indicator's angles are converted with pi in single precision.
constexpr float kPi = 3.1415927f;
// More rays than this would be a degree setting of almost nothing; the ring
// stops there rather than looping without end.
constexpr float kMostRays = 3600;

float radians(float degrees) { return degrees * kPi / 180.0f; }

const Color kGrey = Color::grayColor();

}  // namespace

SpinLoadingIndicator::SpinLoadingIndicator(const Rect& frame) : View(frame) {
    const Rect b = bounds();
    center = Point{b.midX(), b.midY()};
    startY_ = uncurledStartY();
    setBackgroundColor(Color::clearColor());
    opaque = false;
}

SpinLoadingIndicator::~SpinLoadingIndicator() {
    if (indicatorTimer) indicatorTimer->invalidate();
}

float SpinLoadingIndicator::uncurledStartY() const { return -2.0f * kPi * radius; }

void SpinLoadingIndicator::didScroll(float distance) {
    if (startY_ == 0) {
        // The circle was completed by the last step: loading starts.
        if (auto d = delegate.lock()) d->startLoading();
        startY_ = 1;
        return;
    }
    if (startY_ != 1) {
        // Pulling: the tail shortens and the arc grows by the same length.
        startY_ += distance;
        endAngle_ += distance / radius * 180.0f / kPi;
        if (std::round(startY_) >= 0) {
            endAngle_ = 270;
            startY_ = 0;
        }
    } else {
        // Spinning. The counter runs through every 32-bit value except -1,
        // wrapping without overflow.
        counter_ = counter_ == -2 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(counter_) + 1u);
    }
    setNeedsDisplay();
}

void SpinLoadingIndicator::indicatorStart() {
    // A running timer keeps running: dropping it here would leave the
    // indicator running with no timer, frozen.
    if (isRunning && indicatorTimer && indicatorTimer->isValid()) return;
    if (indicatorTimer) {
        indicatorTimer->invalidate();
        indicatorTimer.reset();
    }
    std::weak_ptr<View> weak = shared_from_this();
    indicatorTimer = Timer::scheduledTimer(kSpinLoadingIndicatorInterval, true, [weak](Timer& timer) {
        auto self = std::static_pointer_cast<SpinLoadingIndicator>(weak.lock());
        if (!self) {
            timer.invalidate();
            return;
        }
        self->indicatorTick(timer);
    });
    isRunning = true;
}

void SpinLoadingIndicator::indicatorTick(Timer& timer) {
    if (!isRunning) timer.invalidate();
    didScroll(kSpinLoadingIndicatorTickDistance);
}

void SpinLoadingIndicator::indicatorStop() {
    if (indicatorTimer) {
        indicatorTimer->invalidate();
        indicatorTimer.reset();
    }
    isRunning = false;
}

void SpinLoadingIndicator::stopLoading() {
    endAngle_ = -90;
    startY_ = uncurledStartY();
    setNeedsDisplay();
    if (auto d = delegate.lock()) d->stopLoading();
}

void SpinLoadingIndicator::drawRect(const Rect&) {
    auto context = currentContext();
    if (!context) return;
    GraphicsContext& g = *context;
    g.saveGState();
    g.setShouldAntialias(true);
    g.setStrokeColor(kGrey);
    g.setFillColor(kGrey);
    g.setLineWidth(2);

    const double cx = center.x;
    const double cy = center.y;

    // The tail down to the top of the circle, then the arc.
    Path line;
    line.moveTo({cx, cy - radius + startY_});
    line.lineTo({cx, cy - radius});
    line.addArc(center, radius, radians(startAngle_), radians(endAngle_), true);
    const Point arcEnd = line.currentPoint();
    g.strokePath(line);

    if (startY_ >= 0) {
        // Curled or spinning: the ring of rays around the centre, turned by the
        // spin counter, each ray breathing with the spring.
        g.translateCTM(cx, cy);
        const int rays = radianceDegree > 0 ? static_cast<int>(std::min(360.0f / radianceDegree, kMostRays)) : 0;
        const float base = -radius - radianceOffset;
        AffineTransform turn;
        Path ring;
        for (int i = 0; i < rays; ++i) {
            const float degrees = i == 0 ? static_cast<float>(counter_) * rotationSpeed : radianceDegree;
            turn = turn.rotatedBy(radians(degrees));
            if (springDirection_ == 0) {
                spring_ += kSpinLoadingIndicatorSpringStep;
                if (spring_ >= sprintMax) springDirection_ = 1;
            }
            if (springDirection_ == 1) {
                spring_ -= kSpinLoadingIndicatorSpringStep;
                if (spring_ <= 0) springDirection_ = 0;
            }
            const bool odd = i % 2 == 1;
            const float inner = odd ? base - radianceMinLength + spring_ : base - radianceMinLength - spring_;
            const float outer = odd ? base - radianceMaxLength - spring_ : base - radianceMaxLength + spring_;
            ring.moveTo(turn.apply(Point{0, inner}));
            ring.lineTo(turn.apply(Point{0, outer}));
        }
        g.strokePath(ring);
    } else {
        // Pulling: an arrow head at the arc's end, pointing the way the arc
        // grows (clockwise on screen). The direction comes from the end
        // point's angle about the centre, so ends level with or straight
        // below the centre point the right way too.
        const double angle = std::atan2(arcEnd.y - cy, arcEnd.x - cx) + M_PI;
        g.translateCTM(arcEnd.x, arcEnd.y);
        g.rotateCTM(angle);
        const double e = arrowEdgeLength;
        Path arrow;
        arrow.moveTo({0, -0.57735026 * e});
        arrow.lineTo({-0.5 * e, 0.28867513 * e});
        arrow.lineTo({0.5 * e, 0.28867513 * e});
        arrow.closeSubpath();
        g.fillPath(arrow);
    }
    g.restoreGState();
}

}  // namespace tovaran

// A small drawn indicator for pull-to-load lists. While the user pulls, a grey
// tail with a circle and an arrow head follows the pull (didScroll with the
// distance); once the pull has run one circumference the tail has curled into
// a full circle, the next step tells the delegate startLoading, and from then
// on every step turns a ring of twelve grey rays around the circle.
// indicatorStart runs those steps by itself on a timer of 1/33 second;
// indicatorStop stops it, and stopLoading returns to the uncurled shape and
// tells the delegate stopLoading.
//
// Drawing: drawRect strokes and fills into the current graphics context (the
// view's recording while it displays), in the view's own coordinates (y down).
// The circle sits at `center`, the middle of the view's bounds when it is
// made. Lengths and angles are single precision, as the indicator keeps them.
//
// Time: the timer runs on the main run loop and reads the replaceable clock.
// The timer holds the indicator weakly; an indicator that goes away stops its
// timer. Main thread only. No screen of the shell places the indicator.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/graphics/Geometry.h"
#include "platform/threads/Timer.h"
#include "platform/ui/View.h"

namespace tovaran {

class SpinLoadingIndicator;

// What the indicator tells its owner; both optional.
class SpinLoadingIndicatorDelegate {
public:
    virtual ~SpinLoadingIndicatorDelegate() = default;
    // The tail has curled into a full circle: loading starts.
    virtual void startLoading() {}
    // stopLoading was called: the indicator is back in its start shape.
    virtual void stopLoading() {}
};

// The spin timer's interval: 1/33 second, taken in single precision.
inline constexpr double kSpinLoadingIndicatorInterval = static_cast<double>(1.0f / 33.0f);
// The distance every timer step advances the drawing by.
inline constexpr float kSpinLoadingIndicatorTickDistance = 0.5f;
// The spring's step per ray.
inline constexpr float kSpinLoadingIndicatorSpringStep = 0.005f;

class SpinLoadingIndicator : public platform::View {
public:
    // initWithFrame: sets the values below; clear background, not opaque.
    explicit SpinLoadingIndicator(const platform::Rect& frame);
    ~SpinLoadingIndicator() override;

    // Circle radius, points.
    float radius = 10;
    // Centre of the circle, in the view's own coordinates. (The view's frame
    // centre in its superview stays View::center().)
    platform::Point center;
    // Side of the arrow head's equilateral triangle.
    float arrowEdgeLength = 5;
    // Angle between rays, degrees (12 rays).
    float radianceDegree = 30;
    // Gap between the circle and the rays.
    float radianceOffset = 2;
    // Inner and outer end of a ray, beyond the gap.
    float radianceMinLength = 2;
    float radianceMaxLength = 7;
    // Amplitude limit of the rays' spring.
    float sprintMax = 0;
    // Degrees the ring turns per spin step.
    float rotationSpeed = 5;
    // The animation timer while it runs.
    std::shared_ptr<platform::Timer> indicatorTimer;
    // Whether the spin timer runs.
    bool isRunning = false;
    std::weak_ptr<SpinLoadingIndicatorDelegate> delegate;

    // Advances the drawing by a pull distance (points).
    void didScroll(float distance);
    // Starts the spin timer; while it runs already, the running timer stays.
    void indicatorStart();
    // The timer's action: stops the timer once isRunning is off, and in every
    // case advances by kSpinLoadingIndicatorTickDistance.
    void indicatorTick(platform::Timer& timer);
    // Stops the spin timer.
    void indicatorStop();
    // Back to the uncurled start shape; tells the delegate stopLoading.
    void stopLoading();

    void drawRect(const platform::Rect& rect) override;

    // The drawing state, as the steps leave it.
    float startAngle() const { return startAngle_; }
    float endAngle() const { return endAngle_; }
    // The length of the straight tail still to run (negative while pulling);
    // 0 once the circle is full, 1 while spinning.
    float startY() const { return startY_; }
    float spring() const { return spring_; }
    int32_t springDirection() const { return springDirection_; }
    int32_t counter() const { return counter_; }

private:
    // One circumference, negative: the tail's length at the start.
    float uncurledStartY() const;

    float startAngle_ = -90;
    float endAngle_ = -90;
    float startY_ = 0;
    float spring_ = 0;
    int32_t springDirection_ = 0;  // 0 growing, 1 shrinking
    int32_t counter_ = 0;
};

}  // namespace tovaran

/*
 * Plays gestures synchronously: fire() asks mayBegin() for permission, moves through the states
 * with enter(), which runs the actions before it returns, and finishes with reset(). Because
 * actions run inside fire(), they can change the recognizer midway, and state_ is how fire()
 * notices. Disabling it during a pan or pinch leaves Possible behind; the step loops stop on that
 * and answer false.
 */
#include "platform/ui/GestureRecognizer.h"

#include "platform/ui/View.h"

namespace platform {

void GestureRecognizer::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled && (state_ == GestureRecognizerState::Began || state_ == GestureRecognizerState::Changed)) {
        enter(GestureRecognizerState::Cancelled);
        reset();
    }
}

Point GestureRecognizer::defaultLocation() const {
    auto v = view();
    if (!v) return {};
    const Rect b = v->bounds();
    return {b.midX(), b.midY()};
}

Point GestureRecognizer::locationInView(const std::shared_ptr<const View>& target) const {
    auto v = view();
    if (!v) return location_;
    return v->convertPointToView(location_, target);
}

// A disabled or detached recognizer is turned down before anything is stored. The location is set
// before the delegate is asked, so the delegate can read it. A refusal passes through Failed
// without running actions and is back at Possible on return.
bool GestureRecognizer::mayBegin(std::optional<Point> location, size_t touches) {
    auto v = view();
    if (!enabled_ || !v) return false;
    location_ = location ? *location : defaultLocation();
    touches_ = touches;
    if (auto d = delegate.lock(); d && !d->gestureRecognizerShouldBegin(*this)) {
        state_ = GestureRecognizerState::Failed;
        reset();
        return false;
    }
    return true;
}

// The state is stored first so that actions read the new one. The recognizer must be owned by a
// shared_ptr, otherwise shared_from_this() throws std::bad_weak_ptr.
void GestureRecognizer::enter(GestureRecognizerState state) {
    state_ = state;
    auto keep = shared_from_this();
    actions_.send(*this, 1);
}

bool TapGestureRecognizer::fire(std::optional<Point> location) {
    if (!mayBegin(location, size_t(std::max<int64_t>(1, numberOfTouchesRequired)))) return false;
    enter(GestureRecognizerState::Ended);
    reset();
    return true;
}

bool SwipeGestureRecognizer::fire(SwipeGestureRecognizerDirection swipe, std::optional<Point> location) {
    // Directions are bits: Right and Left together are 3, which a Left swipe (2) matches. A
    // mismatch returns before the delegate is asked.
    if (!(swipe & direction)) return false;
    if (!mayBegin(location, size_t(std::max<int64_t>(1, numberOfTouchesRequired)))) return false;
    enter(GestureRecognizerState::Ended);
    reset();
    return true;
}

Point PanGestureRecognizer::translationInView(const std::shared_ptr<const View>& target) const {
    auto v = view();
    if (!v || !target || target == v) return translation_;
    // Converting both ends and subtracting cancels the offset between the views. With a shift of
    // (10, 20), a translation of (5, 0) becomes (15, 20) minus (10, 20), again (5, 0).
    const Point a = v->convertPointToView({0, 0}, target);
    const Point b = v->convertPointToView(translation_, target);
    return {b.x - a.x, b.y - a.y};
}

void PanGestureRecognizer::setTranslation(Point translation, const std::shared_ptr<const View>& target) {
    auto v = view();
    if (!v || !target || target == v) {
        translation_ = translation;
        return;
    }
    const Point a = v->convertPointFromView({0, 0}, target);
    const Point b = v->convertPointFromView(translation, target);
    translation_ = {b.x - a.x, b.y - a.y};
}

Point PanGestureRecognizer::velocityInView(const std::shared_ptr<const View>& target) const {
    auto v = view();
    if (!v || !target || target == v) return velocity_;
    const Point a = v->convertPointToView({0, 0}, target);
    const Point b = v->convertPointToView(velocity_, target);
    return {b.x - a.x, b.y - a.y};
}

bool PanGestureRecognizer::fire(Point translation, Point velocity, std::optional<Point> start, int steps) {
    if (!mayBegin(start, size_t(std::max<int64_t>(1, minimumNumberOfTouches)))) return false;
    const Point origin = location_;
    steps = std::max(1, steps);
    translation_ = {};
    velocity_ = {};
    enter(GestureRecognizerState::Began);
    // Code may reset the translation in its action; each step adds its share.
    for (int i = 0; i < steps && state() != GestureRecognizerState::Possible; ++i) {
        const Point d{translation.x / steps, translation.y / steps};
        translation_ = {translation_.x + d.x, translation_.y + d.y};
        // Counted from origin, not from translation_, so an action that resets the translation
        // doesn't move the finger.
        location_ = {origin.x + translation.x * (i + 1) / steps, origin.y + translation.y * (i + 1) / steps};
        enter(GestureRecognizerState::Changed);
    }
    if (state() == GestureRecognizerState::Possible) return false;  // disabled while it ran
    velocity_ = velocity;
    enter(GestureRecognizerState::Ended);
    reset();
    return true;
}

bool PinchGestureRecognizer::fire(double toScale, double v, std::optional<Point> location, int steps) {
    if (!mayBegin(location, 2)) return false;
    steps = std::max(1, steps);
    scale = 1;
    velocity = 0;
    enter(GestureRecognizerState::Began);
    double reached = 1;
    for (int i = 0; i < steps && state() != GestureRecognizerState::Possible; ++i) {
        // To reach 3 in 2 steps, next is 2 and then 3. Left alone, scale becomes 2 and then 2 * 3
        // / 2 = 3; reset to 1 after the first change, it becomes 1.5, the growth since the reset.
        const double next = 1 + (toScale - 1) * (i + 1) / steps;
        // Relative to what the code left in `scale` (it may reset it to 1).
        scale = scale * next / reached;
        reached = next;
        enter(GestureRecognizerState::Changed);
    }
    if (state() == GestureRecognizerState::Possible) return false;
    velocity = v;
    enter(GestureRecognizerState::Ended);
    reset();
    return true;
}

}  // namespace platform

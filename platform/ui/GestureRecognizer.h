// Gesture recognizers: tap, swipe, pan and pinch, attached to a view, with
// targets and actions and the platform's states.
//
// No touches are tracked: a test (or Window::tapAt) plays the gesture with
// fire(). A recognizer takes part only when it is enabled, attached to a view
// and its delegate (when it has one) lets it begin; then it goes through its
// states, calling its actions at each: a discrete gesture (tap, swipe) is
// recognized (Ended) once; a continuous one (pan, pinch) begins, changes
// (once per step) and ends. Afterwards it is possible again. fire() answers
// whether the gesture was recognized. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/ui/TargetAction.h"

namespace platform {

class View;
class GestureRecognizer;
struct Touch;

enum class GestureRecognizerState : int64_t {
    Possible = 0,
    Began = 1,
    Changed = 2,
    Ended = 3,
    Cancelled = 4,
    Failed = 5,
    Recognized = Ended,
};

class GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;
    virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
        (void)recognizer;
        return true;
    }
    virtual bool shouldReceiveTouch(GestureRecognizer& recognizer, const Touch& touch) {
        (void)recognizer;
        (void)touch;
        return true;
    }
    virtual bool shouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer& recognizer,
                                                                    GestureRecognizer& other) {
        (void)recognizer;
        (void)other;
        return false;
    }
};

class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
public:
    using Action = std::function<void(GestureRecognizer&)>;

    GestureRecognizer() = default;
    // initWithTarget:action: — the target is known by its address and not
    // retained; the action gets the recognizer.
    GestureRecognizer(const void* target, Action action) { addTarget(target, std::move(action)); }
    // The target held weakly; its method takes the recognizer or nothing.
    template <class T, class Method>
    GestureRecognizer(const std::shared_ptr<T>& target, Method method) {
        addTarget(target, method);
    }
    virtual ~GestureRecognizer() = default;
    GestureRecognizer(const GestureRecognizer&) = delete;
    GestureRecognizer& operator=(const GestureRecognizer&) = delete;

    void addTarget(const void* target, Action action) { actions_.add(target, std::move(action), 1); }
    template <class T, class Method>
    void addTarget(const std::shared_ptr<T>& target, Method method) {
        addWeakTarget(actions_, target, method, 1);
    }
    // Removes the target's actions (every action when target is nullptr).
    void removeTarget(const void* target) { actions_.remove(target, 1); }

    GestureRecognizerState state() const { return state_; }
    bool isEnabled() const { return enabled_; }
    // Disabling a gesture in progress cancels it.
    void setEnabled(bool enabled);
    std::shared_ptr<View> view() const { return view_.lock(); }

    std::weak_ptr<GestureRecognizerDelegate> delegate;
    bool cancelsTouchesInView = true;
    bool delaysTouchesBegan = false;
    bool delaysTouchesEnded = true;

    // Where the gesture is, in the view's coordinates (nullptr: the window's).
    Point locationInView(const std::shared_ptr<const View>& view) const;
    size_t numberOfTouches() const { return state_ == GestureRecognizerState::Possible ? 0 : touches_; }

    void requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>& other) { mustFail_ = other; }
    std::shared_ptr<GestureRecognizer> requiredToFail() const { return mustFail_.lock(); }

protected:
    // Whether the gesture may start at the location (of the view): enabled,
    // on a view, and let by the delegate. Marks it failed otherwise.
    bool mayBegin(std::optional<Point> location, size_t touches);
    // Moves to the state and calls the actions.
    void enter(GestureRecognizerState state);
    void reset() { state_ = GestureRecognizerState::Possible; }
    Point defaultLocation() const;
    Point location_;

private:
    friend class View;
    TargetActionList<GestureRecognizer> actions_;
    GestureRecognizerState state_ = GestureRecognizerState::Possible;
    bool enabled_ = true;
    size_t touches_ = 1;
    std::weak_ptr<View> view_;
    std::weak_ptr<GestureRecognizer> mustFail_;
};

class TapGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    int64_t numberOfTapsRequired = 1;
    int64_t numberOfTouchesRequired = 1;
    // The user taps (as many times and with as many fingers as required) at
    // the point of the view (its bounds' centre by default).
    bool fire(std::optional<Point> location = std::nullopt);
};

using SwipeGestureRecognizerDirection = uint64_t;
inline constexpr SwipeGestureRecognizerDirection kSwipeGestureRecognizerDirectionRight = 1 << 0;
inline constexpr SwipeGestureRecognizerDirection kSwipeGestureRecognizerDirectionLeft = 1 << 1;
inline constexpr SwipeGestureRecognizerDirection kSwipeGestureRecognizerDirectionUp = 1 << 2;
inline constexpr SwipeGestureRecognizerDirection kSwipeGestureRecognizerDirectionDown = 1 << 3;

class SwipeGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    SwipeGestureRecognizerDirection direction = kSwipeGestureRecognizerDirectionRight;
    int64_t numberOfTouchesRequired = 1;
    // The user swipes in one direction; recognized only when it is one of
    // the recognizer's directions.
    bool fire(SwipeGestureRecognizerDirection swipe, std::optional<Point> location = std::nullopt);
};

class PanGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    int64_t minimumNumberOfTouches = 1;
    int64_t maximumNumberOfTouches = INT64_MAX;
    // The finger's movement since the gesture began, in the view's
    // coordinates (nullptr or the recognizer's view: as stored).
    Point translationInView(const std::shared_ptr<const View>& view) const;
    void setTranslation(Point translation, const std::shared_ptr<const View>& view);
    // Points per second.
    Point velocityInView(const std::shared_ptr<const View>& view) const;
    // The user drags by `translation` from `start` (the view's centre by
    // default), reported in `steps` equal changes, at `velocity` when lifting.
    bool fire(Point translation, Point velocity = {}, std::optional<Point> start = std::nullopt, int steps = 1);

private:
    Point translation_;
    Point velocity_;
};

class PinchGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    // The scale relative to the touches' distance when the gesture began;
    // code may reset it (to 1) in its action.
    double scale = 1;
    double velocity = 0;
    // The user pinches until the scale is reached, in `steps` equal changes.
    bool fire(double toScale, double velocity = 0, std::optional<Point> location = std::nullopt, int steps = 1);
};

}  // namespace platform

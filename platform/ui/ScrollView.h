// Scroll views: a view whose bounds' origin is the content offset, with
// content size and insets, zooming of one content view, and the delegate
// callbacks of dragging, decelerating and zooming.
//
// The offsets the content rests at run, on each axis, from −inset (top or
// left) to max(that, content size + inset (bottom or right) − bounds size).
// Code may put the offset anywhere (setContentOffset is not limited).
//
// Zooming. The delegate's viewForZoomingInScrollView names the view that
// zooms. Setting the zoom scale (kept within the minimum and maximum) scales
// that view by its transform, puts its frame's origin at (0, 0), makes the
// content size its frame's size, keeps the point at the centre of the bounds
// where it was (the offset then kept within the resting range) and tells the
// delegate scrollViewDidZoom. Without a zooming view the scale is only
// stored.
//
// The user, as tests play it:
// - simulateDrag(translation, velocity): the finger moves the content by
//   `translation` (down and right are positive, so the offset decreases), in
//   steps: scrollViewWillBeginDragging, one scrollViewDidScroll per step
//   (beyond the resting range only when the view bounces), then
//   scrollViewWillEndDragging with the target offset and
//   scrollViewDidEndDragging(willDecelerate). It decelerates when the finger
//   leaves with a velocity (of the content offset, points per second; the
//   delegate hears it in points per millisecond, and the offset travels
//   v / 1000 × rate / (1 − rate) further) or when the content lies outside
//   its resting range (it bounces back); then scrollViewWillBeginDecelerating
//   follows at once, and on the next main run-loop turn the offset moves to
//   the target, kept within the resting range as it is then (so insets set in
//   scrollViewDidEndDragging count), with scrollViewDidScroll and
//   scrollViewDidEndDecelerating. With paging the target is a whole page.
// - simulatePinch(scale): scrollViewWillBeginZooming, the scale changes in
//   steps with scrollViewDidZoom each (beyond the limits only when zoom
//   bounces), then scrollViewDidEndZooming; a scale beyond the limits first
//   bounces back on the next turn (scrollViewDidZoom) and
//   scrollViewDidEndZooming follows with the scale it came back to.
// Main thread only.
#pragma once

#include <memory>

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/View.h"

namespace platform {

class ScrollView;

inline constexpr double kScrollViewDecelerationRateNormal = 0.998;
inline constexpr double kScrollViewDecelerationRateFast = 0.99;

// Every operation optional.
class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView& scrollView) { (void)scrollView; }
    virtual void scrollViewDidZoom(ScrollView& scrollView) { (void)scrollView; }
    virtual void scrollViewWillBeginDragging(ScrollView& scrollView) { (void)scrollView; }
    // Velocity in points per millisecond; the delegate may change the target.
    virtual void scrollViewWillEndDragging(ScrollView& scrollView, Point velocity, Point& targetContentOffset) {
        (void)scrollView, (void)velocity, (void)targetContentOffset;
    }
    virtual void scrollViewDidEndDragging(ScrollView& scrollView, bool willDecelerate) {
        (void)scrollView, (void)willDecelerate;
    }
    virtual void scrollViewWillBeginDecelerating(ScrollView& scrollView) { (void)scrollView; }
    virtual void scrollViewDidEndDecelerating(ScrollView& scrollView) { (void)scrollView; }
    virtual void scrollViewDidEndScrollingAnimation(ScrollView& scrollView) { (void)scrollView; }
    virtual std::shared_ptr<View> viewForZoomingInScrollView(ScrollView& scrollView) {
        (void)scrollView;
        return nullptr;
    }
    virtual void scrollViewWillBeginZooming(ScrollView& scrollView, const std::shared_ptr<View>& view) {
        (void)scrollView, (void)view;
    }
    virtual void scrollViewDidEndZooming(ScrollView& scrollView, const std::shared_ptr<View>& view, double scale) {
        (void)scrollView, (void)view, (void)scale;
    }
    virtual bool scrollViewShouldScrollToTop(ScrollView& scrollView) {
        (void)scrollView;
        return true;
    }
    virtual void scrollViewDidScrollToTop(ScrollView& scrollView) { (void)scrollView; }
};

class ScrollView : public View {
public:
    // Clips to its bounds.
    explicit ScrollView(const Rect& frame = {});

    std::weak_ptr<ScrollViewDelegate> delegate;

    Point contentOffset() const { return bounds().origin; }
    // Animated: the offset is set at once and scrollViewDidEndScrollingAnimation
    // follows on the next run-loop turn.
    void setContentOffset(Point offset, bool animated = false);
    Size contentSize;
    EdgeInsets contentInset;
    EdgeInsets scrollIndicatorInsets;

    bool scrollEnabled = true;
    bool pagingEnabled = false;
    bool bounces = true;
    bool alwaysBounceVertical = false;
    bool alwaysBounceHorizontal = false;
    bool showsHorizontalScrollIndicator = true;
    bool showsVerticalScrollIndicator = true;
    bool scrollsToTop = true;
    bool directionalLockEnabled = false;
    bool delaysContentTouches = true;
    bool canCancelContentTouches = true;
    double decelerationRate = kScrollViewDecelerationRateNormal;

    double zoomScale() const { return zoomScale_; }
    void setZoomScale(double scale, bool animated = false);
    double minimumZoomScale = 1;
    double maximumZoomScale = 1;
    bool bouncesZoom = true;
    // Zooms so the rect (of the zooming view's unzoomed coordinates) fills
    // the bounds as far as the limits allow, and scrolls to it.
    void zoomToRect(const Rect& rect, bool animated);
    // Scrolls the least needed to show the rect (content coordinates).
    void scrollRectToVisible(const Rect& rect, bool animated);
    void flashScrollIndicators() {}

    bool isTracking() const { return tracking_; }
    bool isDragging() const { return dragging_; }
    bool isDecelerating() const { return decelerating_; }
    bool isZooming() const { return zooming_; }
    bool isZoomBouncing() const { return zoomBouncing_; }

    // The scroll view's own recognizers (attached to it; playing the user is
    // done by simulateDrag and simulatePinch).
    std::shared_ptr<PanGestureRecognizer> panGestureRecognizer();
    std::shared_ptr<PinchGestureRecognizer> pinchGestureRecognizer();

    // The user, as described above. False (and nothing happens) when
    // scrolling is off, or, for a pinch, when there is no zooming view or the
    // limits leave no room to zoom.
    bool simulateDrag(Point translation, Point velocity = {}, int steps = 4);
    bool simulatePinch(double scale, int steps = 4);

protected:
    void boundsDidChange(const Rect& oldBounds) override;

private:
    std::shared_ptr<View> zoomingView();
    void applyZoom(double scale);
    Point restingMinimum() const;
    Point restingMaximum() const;
    Point clampToRestingRange(Point p) const;
    std::shared_ptr<ScrollViewDelegate> liveDelegate() const { return delegate.lock(); }

    double zoomScale_ = 1;
    bool tracking_ = false;
    bool dragging_ = false;
    bool decelerating_ = false;
    bool zooming_ = false;
    bool zoomBouncing_ = false;
    uint64_t settleGeneration_ = 0;
    std::shared_ptr<PanGestureRecognizer> pan_;
    std::shared_ptr<PinchGestureRecognizer> pinch_;
};

}  // namespace platform

/*
 * Moves content by rewriting the origin of the view's bounds, and plays drags and pinches step by
 * step. Offset changes go through setContentOffset and are reported from boundsDidChange; scale
 * changes go through applyZoom, which with a zooming view also moves the offset. Whatever ends
 * later (deceleration, a zoom bounce, an animated scroll) is queued on the main run loop with weak
 * references. The delegate is locked anew for each callback, so it may go away between two of
 * them.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/threads/RunLoop.h"

namespace platform {

ScrollView::ScrollView(const Rect& frame) : View(frame) { setClipsToBounds(true); }

void ScrollView::setContentOffset(Point offset, bool animated) {
    Rect b = bounds();
    b.origin = offset;
    setBounds(b);
    if (!animated) return;
    std::weak_ptr<View> weak = weak_from_this();
    RunLoop::main()->perform([weak] {
        auto self = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!self) return;
        if (auto d = self->liveDelegate()) d->scrollViewDidEndScrollingAnimation(*self);
    });
}

void ScrollView::boundsDidChange(const Rect& oldBounds) {
    // A resize that leaves the origin alone is not a scroll, and neither is setting the same
    // offset again.
    if (bounds().origin == oldBounds.origin) return;
    // The subviews move with the offset: lay them out again.
    setNeedsLayout();
    if (auto d = liveDelegate()) d->scrollViewDidScroll(*this);
}

Point ScrollView::restingMinimum() const { return {-contentInset.left, -contentInset.top}; }

Point ScrollView::restingMaximum() const {
    const Size b = bounds().size;
    const Point min = restingMinimum();
    // Content 300 high in bounds 480 high, without insets, gives −180, raised to 0: short content
    // rests at the top. This also keeps the maximum from falling below the minimum, which
    // std::clamp requires.
    return {std::max(min.x, contentSize.width + contentInset.right - b.width),
            std::max(min.y, contentSize.height + contentInset.bottom - b.height)};
}

Point ScrollView::clampToRestingRange(Point p) const {
    const Point lo = restingMinimum(), hi = restingMaximum();
    return {std::clamp(p.x, lo.x, hi.x), std::clamp(p.y, lo.y, hi.y)};
}

std::shared_ptr<View> ScrollView::zoomingView() {
    auto d = liveDelegate();
    return d ? d->viewForZoomingInScrollView(*this) : nullptr;
}

void ScrollView::applyZoom(double scale) {
    auto view = zoomingView();
    const double old = zoomScale_;
    zoomScale_ = scale;
    if (!view) return;
    // The bounds size, unlike the frame, does not include the transform, so repeated zooms do not
    // compound.
    const Size unscaled = view->bounds().size;
    view->setTransform(AffineTransform::makeScale(scale, scale));
    view->setCenter({unscaled.width * scale / 2, unscaled.height * scale / 2});
    contentSize = {unscaled.width * scale, unscaled.height * scale};
    const Size b = bounds().size;
    const Point offset = contentOffset();
    const double ratio = old > 0 ? scale / old : 1;
    // With bounds 320 wide, offset 0 and a zoom from 1 to 2, x becomes (0 + 160) × 2 − 160 = 160.
    // The content point once at 160 now lies at 320, still in the middle.
    const Point centre{(offset.x + b.width / 2) * ratio - b.width / 2, (offset.y + b.height / 2) * ratio - b.height / 2};
    setContentOffset(clampToRestingRange(centre));
    if (auto d = liveDelegate()) d->scrollViewDidZoom(*this);
}

void ScrollView::setZoomScale(double scale, bool animated) {
    (void)animated;
    // The limits are put in order first, since std::clamp needs the lower one first.
    const double lo = std::min(minimumZoomScale, maximumZoomScale);
    applyZoom(std::clamp(scale, lo, std::max(minimumZoomScale, maximumZoomScale)));
}

void ScrollView::zoomToRect(const Rect& rect, bool animated) {
    if (rect.isEmpty()) return;
    const Size b = bounds().size;
    // The smaller ratio lets the whole rect fit: 100 × 50 in bounds of 320 × 480 gives 3.2, not
    // 9.6.
    setZoomScale(std::min(b.width / rect.width(), b.height / rect.height()), animated);
    // Read back, because the limits may have cut the scale asked for.
    const double s = zoomScale_;
    setContentOffset(clampToRestingRange(
        {rect.midX() * s - b.width / 2, rect.midY() * s - b.height / 2}));
}

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
    const Rect visible = bounds();
    Point offset = visible.origin;
    if (rect.maxX() > visible.maxX()) offset.x += rect.maxX() - visible.maxX();
    // Checked after the far edge, so the near edge wins for a rect wider than the view: with 0 to
    // 320 visible, a rect from 300 to 700 first gives 380, then 300.
    if (rect.minX() < offset.x) offset.x = rect.minX();
    if (rect.maxY() > visible.maxY()) offset.y += rect.maxY() - visible.maxY();
    if (rect.minY() < offset.y) offset.y = rect.minY();
    offset = clampToRestingRange(offset);
    if (offset != visible.origin) setContentOffset(offset, animated);
}

std::shared_ptr<PanGestureRecognizer> ScrollView::panGestureRecognizer() {
    if (!pan_) {
        // Made on first use; in the constructor weak_from_this() is still empty, and the
        // recognizer would get no view.
        pan_ = std::make_shared<PanGestureRecognizer>();
        addGestureRecognizer(pan_);
    }
    return pan_;
}

std::shared_ptr<PinchGestureRecognizer> ScrollView::pinchGestureRecognizer() {
    if (!pinch_) {
        pinch_ = std::make_shared<PinchGestureRecognizer>();
        addGestureRecognizer(pinch_);
    }
    return pinch_;
}

bool ScrollView::simulateDrag(Point translation, Point velocity, int steps) {
    if (!scrollEnabled) return false;
    // Keeps the view alive if a delegate callback drops its last other owner.
    auto self = std::static_pointer_cast<ScrollView>(shared_from_this());
    // A finger on a decelerating view stops it where it is.
    ++settleGeneration_;
    decelerating_ = false;
    steps = std::max(1, steps);
    tracking_ = dragging_ = true;
    if (auto d = liveDelegate()) d->scrollViewWillBeginDragging(*this);
    const Point start = contentOffset();
    for (int i = 1; i <= steps; ++i) {
        // Counted from the start, not added up: 100 down in 4 steps from 0 gives −25, −50, −75,
        // −100.
        Point p{start.x - translation.x * i / steps, start.y - translation.y * i / steps};
        if (!bounces) p = clampToRestingRange(p);
        setContentOffset(p);
    }
    const Point released = contentOffset();
    // A rate of 0.998 gives 0.499, so 1000 points per second carry the offset 499 points. A rate
    // of 1 or more would break the division and adds no travel.
    const double k = decelerationRate < 1 ? decelerationRate / (1 - decelerationRate) / 1000 : 0;
    Point projected{released.x + velocity.x * k, released.y + velocity.y * k};
    if (pagingEnabled) {
        const Size b = bounds().size;
        auto page = [](double offset, double v, double size) {
            if (size <= 0) return offset;
            const double n = offset / size;
            // On pages 320 wide, offset 330 goes to 640 when moving forward, and to 320 when
            // moving back or at rest.
            return (v > 0 ? std::ceil(n) : v < 0 ? std::floor(n) : std::round(n)) * size;
        };
        projected = {page(released.x, velocity.x, b.width), page(released.y, velocity.y, b.height)};
    }
    Point target = clampToRestingRange(projected);
    const Point offered = target;
    if (auto d = liveDelegate()) d->scrollViewWillEndDragging(*this, {velocity.x / 1000, velocity.y / 1000}, target);
    const bool delegateChose = target != offered;
    tracking_ = dragging_ = false;
    const bool decelerate = target != released || clampToRestingRange(released) != released;
    if (auto d = liveDelegate()) d->scrollViewDidEndDragging(*this, decelerate);
    if (!decelerate) return true;
    decelerating_ = true;
    if (auto d = liveDelegate()) d->scrollViewWillBeginDecelerating(*this);
    const uint64_t generation = settleGeneration_;
    std::weak_ptr<View> weak = self;
    RunLoop::main()->perform([weak, generation, projected, target, delegateChose] {
        auto sv = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!sv || sv->settleGeneration_ != generation || !sv->decelerating_) return;
        // A target the delegate changed is used as it stands; otherwise the projection is limited
        // again with the insets of this moment.
        sv->setContentOffset(delegateChose ? target : sv->clampToRestingRange(projected));
        sv->decelerating_ = false;
        if (auto d = sv->liveDelegate()) d->scrollViewDidEndDecelerating(*sv);
    });
    return true;
}

bool ScrollView::simulatePinch(double scale, int steps) {
    auto view = zoomingView();
    const double lo = std::min(minimumZoomScale, maximumZoomScale);
    const double hi = std::max(minimumZoomScale, maximumZoomScale);
    if (!view || lo == hi) return false;
    auto self = std::static_pointer_cast<ScrollView>(shared_from_this());
    steps = std::max(1, steps);
    zooming_ = true;
    if (auto d = liveDelegate()) d->scrollViewWillBeginZooming(*this, view);
    const double start = zoomScale_;
    for (int i = 1; i <= steps; ++i) {
        double s = start + (scale - start) * i / steps;
        if (!bouncesZoom) s = std::clamp(s, lo, hi);
        applyZoom(s);
    }
    zooming_ = false;
    const double reached = zoomScale_;
    const double rest = std::clamp(reached, lo, hi);
    // Exact comparison works here: std::clamp returns a value within the limits unchanged.
    if (rest == reached) {
        if (auto d = liveDelegate()) d->scrollViewDidEndZooming(*this, view, reached);
        return true;
    }
    zoomBouncing_ = true;
    std::weak_ptr<View> weak = self;
    std::weak_ptr<View> weakView = view;
    RunLoop::main()->perform([weak, weakView, rest] {
        auto sv = std::static_pointer_cast<ScrollView>(weak.lock());
        if (!sv) return;
        sv->applyZoom(rest);
        sv->zoomBouncing_ = false;
        if (auto d = sv->liveDelegate()) d->scrollViewDidEndZooming(*sv, weakView.lock(), rest);
    });
    return true;
}

}  // namespace platform

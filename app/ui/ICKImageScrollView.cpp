/*
 * Shows one picture zoomed between limits taken from the bounds, and keeps the view's place when
 * the bounds change. displayImage swaps the zoom view and hands the picture's size to
 * configureForImageSize, which sets limits, zoom and offset in that order, each step using the one
 * before. setFrame wraps a change of size between prepareToResize and recoverFromResizing, which
 * pass the centre point and the scale through two fields.
 */
#include "app/ui/ICKImageScrollView.h"

#include <algorithm>
#include <cmath>

using namespace platform;

namespace tovaran {

namespace {

// How far above the minimum a zoom must be to count as zoomed in (the
// single-precision epsilon).
constexpr double kZoomEpsilon = 1.1920928955078125e-7;

}  // namespace

std::shared_ptr<ICKImageScrollView> ICKImageScrollView::create(const Rect& frame) {
    auto view = std::make_shared<ICKImageScrollView>(Private{}, frame);
    // Set here and not in the constructor, because no shared pointer to the view exists until
    // make_shared returns.
    view->delegate = std::static_pointer_cast<ScrollViewDelegate>(view);
    return view;
}

ICKImageScrollView::ICKImageScrollView(Private, const Rect& frame) : ScrollView(frame) {
    showsVerticalScrollIndicator = false;
    showsHorizontalScrollIndicator = false;
    bouncesZoom = true;
    scrollsToTop = false;
    decelerationRate = kScrollViewDecelerationRateFast;
}

std::shared_ptr<View> ICKImageScrollView::viewForZoomingInScrollView(ScrollView&) { return zoomView; }

void ICKImageScrollView::displayImage(const std::shared_ptr<const Image>& image) {
    if (zoomView) {
        zoomView->removeFromSuperview();
        zoomView.reset();
    }
    // Back to no zoom before the new view is measured.
    setZoomScale(1);
    // A null image leaves no zoom view; layout, resizing and the initial offset then return early.
    if (!image) return;
    zoomView = std::make_shared<ImageView>(image);
    addSubview(zoomView);
    configureForImageSize(image->size());
}

void ICKImageScrollView::configureForImageSize(Size size) {
    imageSize = size;
    contentSize = size;
    setMaxMinZoomScalesForCurrentBounds();
    setInitialZoomScale();
    setInitialContentOffset();
}

bool ICKImageScrollView::boundsScales(double& xs, double& ys) const {
    const Size bounds = this->bounds().size;
    // Written as negated comparisons so that a NaN size is refused along with zero and negative
    // ones.
    if (!(bounds.width > 0) || !(bounds.height > 0) || !(imageSize.width > 0) || !(imageSize.height > 0)) return false;
    xs = bounds.width / imageSize.width;
    ys = bounds.height / imageSize.height;
    return std::isfinite(xs) && std::isfinite(ys);
}

void ICKImageScrollView::setMaxMinZoomScalesForCurrentBounds() {
    double xs = 0, ys = 0;
    if (!boundsScales(xs, ys)) return;
    // For bounds 320 x 320 and a picture 640 x 480: xs = 0.5, ys = 0.667, so the minimum is 0.5,
    // fill is 0.667, imageScale is 640 x 0.667 / 320 = 1.333, and the maximum is 1.333.
    const double minScale = std::min(xs, ys);
    const double fill = std::max(xs, ys);
    const double imageScale = std::max(imageSize.width, imageSize.height) * fill / bounds().size.width;
    const double maxScale = std::max({fill, minScale, imageScale});
    maximumZoomScale = maxScale;
    minimumZoomScale = std::min(minScale, maxScale);
}

void ICKImageScrollView::setInitialZoomScale() {
    double xs = 0, ys = 0;
    if (!boundsScales(xs, ys)) return;
    setZoomScale(std::max(xs, ys));
}

void ICKImageScrollView::setInitialContentOffset() {
    if (!zoomView) return;
    const Size zoomed = zoomView->frame().size, bounds = this->bounds().size;
    setContentOffset({(zoomed.width - bounds.width) / 2, (zoomed.height - bounds.height) / 2});
}

void ICKImageScrollView::layoutSubviews() {
    ScrollView::layoutSubviews();
    if (!zoomView) return;
    const Size bounds = this->bounds().size;
    const Size size = zoomView->frame().size;
    // An axis that overflows the bounds starts at 0 so that all of it can be scrolled to. A 320 x
    // 240 zoomed picture in 320 x 320 gets x = 0, y = 40.
    const double x = size.width < bounds.width ? (bounds.width - size.width) / 2 : 0;
    const double y = size.height < bounds.height ? (bounds.height - size.height) / 2 : 0;
    // Placed by its centre: the zoom view carries the zoom as its transform,
    // and a frame set on a transformed view doesn't say where it goes.
    zoomView->setCenter({x + size.width / 2, y + size.height / 2});
}

void ICKImageScrollView::setFrame(const Rect& frame) {
    const bool sizeChanging = frame.size != this->frame().size;
    // Has to run before the base class takes the new frame, since it reads the old bounds and
    // zoom.
    if (sizeChanging) prepareToResize();
    ScrollView::setFrame(frame);
    if (sizeChanging) recoverFromResizing();
}

void ICKImageScrollView::prepareToResize() {
    if (!zoomView) return;
    const Rect b = bounds();
    // Kept in the zoom view's own coordinates, which stay the same for a spot in the picture
    // whatever the zoom becomes.
    pointToCenterAfterResize = convertPointToView({b.midX(), b.midY()}, zoomView);
    scaleToRestoreAfterResize = zoomScale();
    // At the minimum (or a hair above it) the picture keeps fitting the new
    // bounds rather than this scale.
    if (scaleToRestoreAfterResize <= minimumZoomScale + kZoomEpsilon) scaleToRestoreAfterResize = 0;
}

void ICKImageScrollView::recoverFromResizing() {
    if (!zoomView) return;
    setMaxMinZoomScalesForCurrentBounds();
    // Clamps to the limits just recomputed; a stored 0 comes out as the new minimum.
    setZoomScale(std::min(maximumZoomScale, std::max(minimumZoomScale, scaleToRestoreAfterResize)));
    // Converted back only after the zoom is set, as the same picture point now lies elsewhere in
    // the content.
    const Point center = convertPointFromView(pointToCenterAfterResize, zoomView);
    const Size bounds = this->bounds().size;
    Point offset{center.x - bounds.width / 2, center.y - bounds.height / 2};
    const Point maximum = maximumContentOffset(), minimum = minimumContentOffset();
    // The minimum is applied last: content 240 wide in bounds of 320 has a maximum of -80, and the
    // offset must still end at 0.
    offset.x = std::max(minimum.x, std::min(maximum.x, offset.x));
    offset.y = std::max(minimum.y, std::min(maximum.y, offset.y));
    setContentOffset(offset);
}

Point ICKImageScrollView::maximumContentOffset() const {
    const Size bounds = this->bounds().size;
    return {contentSize.width - bounds.width, contentSize.height - bounds.height};
}

Point ICKImageScrollView::minimumContentOffset() const { return Point::zero(); }

}  // namespace tovaran

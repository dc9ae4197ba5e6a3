// The crop screen's zooming scroll view: shows one picture (the zoom view)
// and keeps it zoomable between limits that depend on its bounds, so that
// the picture can fill the square at the least and be enlarged up to its
// own resolution at the most.
//
// Zoom limits, for bounds B x Bh and a picture iw x ih (points):
// xs = B / iw, ys = Bh / ih; minimum min(xs, ys); maximum the largest of
// max(xs, ys), the minimum and max(iw, ih) x max(xs, ys) / B. A new picture
// starts at max(xs, ys) (it fills the bounds), centred. A picture or bounds
// without area leave the limits, the zoom and the offset as they were.
//
// While the zoom view is smaller than the bounds on an axis it is centred on
// that axis. When the frame's size changes, the point at the centre and the
// zoom (or "at the minimum", when it was within 1.1920928955078125e-7 of it)
// are kept across the change, within the new limits and offsets.
//
// Its own delegate (it zooms its zoom view). Main thread only.
#pragma once

#include <memory>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"

namespace tovaran {

class ICKImageScrollView : public platform::ScrollView, public platform::ScrollViewDelegate {
    struct Private {
        explicit Private() = default;
    };

public:
    // initWithFrame: no scroll indicators, zoom bounces, no scroll to top,
    // fast deceleration, its own delegate. Made here (the delegate is the
    // view's own shared pointer).
    static std::shared_ptr<ICKImageScrollView> create(const platform::Rect& frame);
    ICKImageScrollView(Private, const platform::Rect& frame);

    // The view that zooms: the picture's view.
    std::shared_ptr<platform::ImageView> zoomView;
    // The picture's size (points).
    platform::Size imageSize;
    // What setFrame keeps across a change of size.
    platform::Point pointToCenterAfterResize;
    double scaleToRestoreAfterResize = 0;

    // Replaces the zoom view by one of the picture and configures for its size.
    void displayImage(const std::shared_ptr<const platform::Image>& image);
    // Stores the size, makes it the content size, sets the limits, the
    // initial zoom and the initial offset.
    void configureForImageSize(platform::Size size);
    void setMaxMinZoomScalesForCurrentBounds();
    // The larger of bounds/picture on the two axes: the picture fills the bounds.
    void setInitialZoomScale();
    // Centres the zoom view in the bounds.
    void setInitialContentOffset();
    void prepareToResize();
    void recoverFromResizing();
    // Content size less bounds size, and (0, 0).
    platform::Point maximumContentOffset() const;
    platform::Point minimumContentOffset() const;

    std::shared_ptr<platform::View> viewForZoomingInScrollView(platform::ScrollView& scrollView) override;
    void layoutSubviews() override;
    void setFrame(const platform::Rect& frame) override;

private:
    // The two axes' scales of the bounds over the picture; false when either
    // has no area.
    bool boundsScales(double& xs, double& ys) const;
};

}  // namespace tovaran

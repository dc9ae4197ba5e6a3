// Frame arithmetic and lookups on views for the Finch SDK's screens: the
// frame's edges, centre, origin and size read and set one at a time (every
// setter keeps the rest of the frame), positions summed up the superview
// chain, descendant and ancestor searches by class, the controller that
// shows a view, snapshots of a view's layer and grown rectangles.
//
// A missing view (nullptr) reads as zero or nothing and ignores a set, as a
// message to no object does. Main thread only, as views are.
#pragma once

#include <memory>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace finch {

// --- The frame ------------------------------------------------------------------

// Frame x and y.
double fnsdkLeft(const std::shared_ptr<const platform::View>& view);
void setFnsdkLeft(const std::shared_ptr<platform::View>& view, double x);
double fnsdkTop(const std::shared_ptr<const platform::View>& view);
void setFnsdkTop(const std::shared_ptr<platform::View>& view, double y);
// x + width; the setter moves x to right − width.
double fnsdkRight(const std::shared_ptr<const platform::View>& view);
void setFnsdkRight(const std::shared_ptr<platform::View>& view, double right);
// y + height; the setter moves y to bottom − height.
double fnsdkBottom(const std::shared_ptr<const platform::View>& view);
void setFnsdkBottom(const std::shared_ptr<platform::View>& view, double bottom);
// The centre's x and y (in the superview's coordinates).
double fnsdkCenterX(const std::shared_ptr<const platform::View>& view);
void setFnsdkCenterX(const std::shared_ptr<platform::View>& view, double centerX);
double fnsdkCenterY(const std::shared_ptr<const platform::View>& view);
void setFnsdkCenterY(const std::shared_ptr<platform::View>& view, double centerY);
// Frame width and height.
double fnsdkWidth(const std::shared_ptr<const platform::View>& view);
void setFnsdkWidth(const std::shared_ptr<platform::View>& view, double width);
double fnsdkHeight(const std::shared_ptr<const platform::View>& view);
void setFnsdkHeight(const std::shared_ptr<platform::View>& view, double height);
// Frame origin and size.
platform::Point fnsdkOrigin(const std::shared_ptr<const platform::View>& view);
void setFnsdkOrigin(const std::shared_ptr<platform::View>& view, platform::Point origin);
platform::Size fnsdkSize(const std::shared_ptr<const platform::View>& view);
void setFnsdkSize(const std::shared_ptr<platform::View>& view, platform::Size size);

// --- Positions up the superview chain --------------------------------------------------

// The sum of fnsdkLeft (fnsdkTop) of the view and all its ancestors.
double fnsdkAppScreenX(const std::shared_ptr<const platform::View>& view);
double fnsdkAppScreenY(const std::shared_ptr<const platform::View>& view);
// The same sums less the content offset x (y) of every scroll view on the
// way, the view itself included: where the view shows while scrolled.
double fnsdkScreenViewX(const std::shared_ptr<const platform::View>& view);
double fnsdkScreenViewY(const std::shared_ptr<const platform::View>& view);
// (fnsdkScreenViewX, fnsdkScreenViewY, width, height).
platform::Rect fnsdkScreenFrame(const std::shared_ptr<const platform::View>& view);
// (sum of left, sum of top) of the view and its ancestors up to, not
// including, `otherView`, or to the root when it is no ancestor; (0, 0)
// when the view is `otherView`.
platform::Point fnsdk_offsetFromView(const std::shared_ptr<const platform::View>& view,
                                     const std::shared_ptr<const platform::View>& otherView);
// The view's frame converted step by step into the coordinates of each
// ancestor, up to `view` (its coordinates are the result's) or the root.
platform::Rect fnsdk_convertFrameToWindow(const std::shared_ptr<const platform::View>& receiver,
                                          const std::shared_ptr<const platform::View>& view);

// --- Lookups ------------------------------------------------------------------------------

// The view itself when it is a T (or a subclass), else the first T found
// depth first through the subviews in order; nullptr when there is none.
template <class T>
std::shared_ptr<T> fnsdk_descendantOrSelfWithClass(const std::shared_ptr<platform::View>& view) {
    if (!view) return nullptr;
    if (auto match = std::dynamic_pointer_cast<T>(view)) return match;
    for (const auto& subview : view->subviews())
        if (auto match = fnsdk_descendantOrSelfWithClass<T>(subview)) return match;
    return nullptr;
}

// The view itself when it is a T, else its nearest ancestor that is;
// nullptr when there is none.
template <class T>
std::shared_ptr<T> fnsdk_ancestorOrSelfWithClass(const std::shared_ptr<platform::View>& view) {
    for (std::shared_ptr<platform::View> next = view; next; next = next->superview())
        if (auto match = std::dynamic_pointer_cast<T>(next)) return match;
    return nullptr;
}

// Removes the last subview until none is left.
void fnsdk_removeAllSubviews(const std::shared_ptr<platform::View>& view);

// Climbing from the superview: the controller of the first view that is a
// controller's view (its next responder); nullptr when the climb ends
// without one. The view's own controller is not looked at.
std::shared_ptr<platform::ViewController> fnsdk_viewController(const std::shared_ptr<const platform::View>& view);

// --- Snapshots -------------------------------------------------------------------------------

// The view's layer rendered into a transparent image of the view's size at
// the main screen's scale; nullptr when a side of the size is 0.
std::shared_ptr<platform::Image> fnsdk_imageFromView(const std::shared_ptr<const platform::View>& view);
// The same at scale 0.5 (nullptr when the view has no area).
std::shared_ptr<platform::Image> fnsdk_imageFromViewWithLowResolution(
    const std::shared_ptr<const platform::View>& view);
// The part of the layer inside the rect (the view's coordinates), in an
// image of the rect's size, at the main screen's scale or at 0.5.
std::shared_ptr<platform::Image> fnsdk_imageFromViewInRect(const std::shared_ptr<const platform::View>& view,
                                                           const platform::Rect& rect);
std::shared_ptr<platform::Image> fnsdk_imageFromViewWithLowResolutionInRect(
    const std::shared_ptr<const platform::View>& view, const platform::Rect& rect);

// --- Rectangles ---------------------------------------------------------------------------------

// The frame grown by the offset on all four sides, at the top and bottom
// only, or at the left and right only; the zero rect for an empty frame.
// (They read nothing of the view.)
platform::Rect fnsdk_expandedFrameWithOffset(const std::shared_ptr<const platform::View>& view,
                                             const platform::Rect& frame, double withOffset);
platform::Rect fnsdk_expandedFrameWithVerticalOffset(const std::shared_ptr<const platform::View>& view,
                                                     const platform::Rect& frame, double withVerticalOffset);
platform::Rect fnsdk_expandedFrameWithHorizontalOffset(const std::shared_ptr<const platform::View>& view,
                                                       const platform::Rect& frame, double withHorizontalOffset);

// No view takes part in the SDK's animations: nullptr for every view.
std::shared_ptr<platform::View> fnsdk_viewForAnimation(const std::shared_ptr<const platform::View>& view);

}  // namespace finch

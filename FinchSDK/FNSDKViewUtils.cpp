/*
 * Reads and writes single parts of a view's frame, adds up positions along the superview chain,
 * and renders layers into images. The frame setters go through changeFrame, which copies the
 * frame, lets a lambda alter one part and sets the whole frame back; the two centre setters use
 * the view's center instead. The position functions walk superview() links, and the snapshot
 * functions share renderLayer, which owns the begin and end of the image context. Nothing is
 * stored between calls, so each result reflects the view tree as it stands at that moment.
 */
#include "FinchSDK/FNSDKViewUtils.h"

#include "platform/graphics/BitmapContext.h"
#include "platform/ui/ScrollView.h"

namespace finch {

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::View;

namespace {

// Changes the view's frame in place (nothing without a view).
template <class Change>
void changeFrame(const std::shared_ptr<View>& view, Change&& change) {
    // This one test gives every setter built on changeFrame its null handling; the lambdas can
    // therefore assume a real frame.
    if (!view) return;
    // frame is a copy, so the change has no effect on the view until setFrame hands it back below.
    Rect frame = view->frame();
    change(frame);
    view->setFrame(frame);
}

// The sums of the frames' origins from the view up to the root, less the
// content offset of every scroll view met.
Point screenViewOrigin(const std::shared_ptr<const View>& view) {
    Point sum;
    // Starts at the view itself and ends after the root, whose superview is null. A null view
    // skips the loop and leaves the sum at its initial value.
    for (std::shared_ptr<const View> next = view; next; next = next->superview()) {
        const Point origin = next->frame().origin;
        sum.x += origin.x;
        sum.y += origin.y;
        // A scroll view shows its content shifted back by contentOffset, so that shift is taken
        // off. For a view at (10, 20) in a root scroll view at (0, 64) scrolled to (0, 100), the
        // sum is x = 10 and y = 20 + 64 - 100 = -16.
        if (auto scrollView = std::dynamic_pointer_cast<const platform::ScrollView>(next)) {
            sum.x -= scrollView->contentOffset().x;
            sum.y -= scrollView->contentOffset().y;
        }
    }
    return sum;
}

// The layer from the rect's origin on, in a transparent image of the rect's
// size at the scale (0: the main screen's).
std::shared_ptr<platform::Image> renderLayer(const View& view, const Rect& rect, double scale) {
    // When no context could be begun there is none to end, so this return comes before the paired
    // endImageContext.
    if (!platform::beginImageContextWithOptions(rect.size, /*opaque=*/false, scale)) return nullptr;
    auto context = platform::currentContext();
    // Moves the rect's origin to the image's corner: with a rect at (20, 30), the layer's point
    // (20, 30) lands on (0, 0). It has to precede renderInContext, since a transform affects only
    // what is drawn after it.
    context->translateCTM(-rect.origin.x, -rect.origin.y);
    view.layer()->renderInContext(*context);
    // The image must be taken while the context is still current, hence before endImageContext.
    auto image = platform::imageFromCurrentImageContext();
    platform::endImageContext();
    return image;
}

// Half a pixel per point: a 320 x 480 view gives an image of 160 x 240 pixels.
constexpr double kLowResolutionScale = 0.5;

}  // namespace

// --- The frame ------------------------------------------------------------------

double fnsdkLeft(const std::shared_ptr<const View>& view) { return view ? view->frame().origin.x : 0; }
void setFnsdkLeft(const std::shared_ptr<View>& view, double x) {
    changeFrame(view, [&](Rect& frame) { frame.origin.x = x; });
}

double fnsdkTop(const std::shared_ptr<const View>& view) { return view ? view->frame().origin.y : 0; }
void setFnsdkTop(const std::shared_ptr<View>& view, double y) {
    changeFrame(view, [&](Rect& frame) { frame.origin.y = y; });
}

double fnsdkRight(const std::shared_ptr<const View>& view) {
    if (!view) return 0;
    const Rect frame = view->frame();
    return frame.origin.x + frame.size.width;
}
void setFnsdkRight(const std::shared_ptr<View>& view, double right) {
    // The width stays and the whole view moves: right = 300 with a width of 120 gives x = 180.
    // When width and right edge both change, set the width first, because setFnsdkWidth keeps x
    // and so moves the right edge.
    changeFrame(view, [&](Rect& frame) { frame.origin.x = right - frame.size.width; });
}

double fnsdkBottom(const std::shared_ptr<const View>& view) {
    if (!view) return 0;
    const Rect frame = view->frame();
    return frame.origin.y + frame.size.height;
}
void setFnsdkBottom(const std::shared_ptr<View>& view, double bottom) {
    // As with the right edge, the height is read at the time of the call, so a later
    // setFnsdkHeight moves the bottom away from the value set here.
    changeFrame(view, [&](Rect& frame) { frame.origin.y = bottom - frame.size.height; });
}

double fnsdkCenterX(const std::shared_ptr<const View>& view) { return view ? view->center().x : 0; }
void setFnsdkCenterX(const std::shared_ptr<View>& view, double centerX) {
    // Writes the current y back unchanged, as setCenter takes both coordinates at once.
    if (view) view->setCenter({centerX, view->center().y});
}

double fnsdkCenterY(const std::shared_ptr<const View>& view) { return view ? view->center().y : 0; }
void setFnsdkCenterY(const std::shared_ptr<View>& view, double centerY) {
    if (view) view->setCenter({view->center().x, centerY});
}

double fnsdkWidth(const std::shared_ptr<const View>& view) { return view ? view->frame().size.width : 0; }
void setFnsdkWidth(const std::shared_ptr<View>& view, double width) {
    changeFrame(view, [&](Rect& frame) { frame.size.width = width; });
}

double fnsdkHeight(const std::shared_ptr<const View>& view) { return view ? view->frame().size.height : 0; }
void setFnsdkHeight(const std::shared_ptr<View>& view, double height) {
    changeFrame(view, [&](Rect& frame) { frame.size.height = height; });
}

Point fnsdkOrigin(const std::shared_ptr<const View>& view) { return view ? view->frame().origin : Point::zero(); }
void setFnsdkOrigin(const std::shared_ptr<View>& view, Point origin) {
    changeFrame(view, [&](Rect& frame) { frame.origin = origin; });
}

Size fnsdkSize(const std::shared_ptr<const View>& view) { return view ? view->frame().size : Size::zero(); }
void setFnsdkSize(const std::shared_ptr<View>& view, Size size) {
    changeFrame(view, [&](Rect& frame) { frame.size = size; });
}

// --- Positions up the superview chain --------------------------------------------------

double fnsdkAppScreenX(const std::shared_ptr<const View>& view) { return fnsdk_offsetFromView(view, nullptr).x; }
double fnsdkAppScreenY(const std::shared_ptr<const View>& view) { return fnsdk_offsetFromView(view, nullptr).y; }
double fnsdkScreenViewX(const std::shared_ptr<const View>& view) { return screenViewOrigin(view).x; }
double fnsdkScreenViewY(const std::shared_ptr<const View>& view) { return screenViewOrigin(view).y; }

Rect fnsdkScreenFrame(const std::shared_ptr<const View>& view) {
    // One walk up the chain serves both coordinates; calling fnsdkScreenViewX and fnsdkScreenViewY
    // would walk it twice.
    const Point origin = screenViewOrigin(view);
    return {origin, fnsdkSize(view)};
}

Point fnsdk_offsetFromView(const std::shared_ptr<const View>& view, const std::shared_ptr<const View>& otherView) {
    Point offset;
    // The views are compared by identity before their origin is added, so otherView's own origin
    // stays out. With a null otherView, as fnsdkAppScreenX and fnsdkAppScreenY pass, the second
    // test never stops the walk and it runs through the root. Scroll offsets are not taken off
    // here, unlike in screenViewOrigin.
    for (std::shared_ptr<const View> next = view; next && next != otherView; next = next->superview()) {
        offset.x += next->frame().origin.x;
        offset.y += next->frame().origin.y;
    }
    return offset;
}

Rect fnsdk_convertFrameToWindow(const std::shared_ptr<const View>& receiver, const std::shared_ptr<const View>& view) {
    if (!receiver) return Rect::zero();
    // A frame is already expressed in the superview's coordinates, which is why the loop starts at
    // the superview and not at the receiver. If `view` is the direct superview, the loop does not
    // run and the frame is returned as it is.
    Rect frame = receiver->frame();
    for (std::shared_ptr<const View> next = receiver->superview(); next && next != view; next = next->superview()) {
        // Into the next ancestor's coordinates; at the root that is the
        // root's own (the platform converts to the window there).
        frame = next->convertRectToView(frame, next->superview());
    }
    return frame;
}

// --- Lookups ------------------------------------------------------------------------------

void fnsdk_removeAllSubviews(const std::shared_ptr<View>& view) {
    if (!view) return;
    while (!view->subviews().empty()) view->subviews().back()->removeFromSuperview();
}

std::shared_ptr<platform::ViewController> fnsdk_viewController(const std::shared_ptr<const View>& view) {
    if (!view) return nullptr;
    // Starting one level up means that, for a controller's own root view, the result is the
    // controller of an enclosing view, if there is one.
    for (std::shared_ptr<View> next = view->superview(); next; next = next->superview())
        if (auto controller = next->viewController()) return controller;
    return nullptr;
}

// --- Snapshots -------------------------------------------------------------------------------

std::shared_ptr<platform::Image> fnsdk_imageFromView(const std::shared_ptr<const View>& view) {
    if (!view) return nullptr;
    const Size size = view->frame().size;
    // Checked before any context is begun; a single zero side is enough to give no image.
    if (size.width == 0 || size.height == 0) return nullptr;
    return renderLayer(*view, Rect(Point::zero(), size), 0);
}

std::shared_ptr<platform::Image> fnsdk_imageFromViewWithLowResolution(const std::shared_ptr<const View>& view) {
    if (!view) return nullptr;
    // No size test here: a size that beginImageContextWithOptions refuses comes back as nullptr
    // from renderLayer.
    return renderLayer(*view, Rect(Point::zero(), view->frame().size), kLowResolutionScale);
}

std::shared_ptr<platform::Image> fnsdk_imageFromViewInRect(const std::shared_ptr<const View>& view, const Rect& rect) {
    if (!view) return nullptr;
    // The rect is not clipped to the view. Parts of it outside what the layer draws stay
    // transparent in the image.
    return renderLayer(*view, rect, 0);
}

std::shared_ptr<platform::Image> fnsdk_imageFromViewWithLowResolutionInRect(const std::shared_ptr<const View>& view,
                                                                            const Rect& rect) {
    if (!view) return nullptr;
    return renderLayer(*view, rect, kLowResolutionScale);
}

// --- Rectangles ---------------------------------------------------------------------------------

Rect fnsdk_expandedFrameWithOffset(const std::shared_ptr<const View>&, const Rect& frame, double withOffset) {
    // Without this test an empty frame would grow into a visible one: a width of 0 and an offset
    // of 5 would give a width of 10.
    if (frame.isEmpty()) return Rect::zero();
    // The origin moves by one offset and the size grows by two, so the centre stays. (10, 10, 100,
    // 50) with 5 becomes (5, 5, 110, 60); a negative offset shrinks the frame instead.
    return {frame.origin.x - withOffset, frame.origin.y - withOffset, frame.size.width + 2 * withOffset,
            frame.size.height + 2 * withOffset};
}

Rect fnsdk_expandedFrameWithVerticalOffset(const std::shared_ptr<const View>&, const Rect& frame,
                                           double withVerticalOffset) {
    if (frame.isEmpty()) return Rect::zero();
    // With 5, (10, 10, 100, 50) becomes (10, 5, 100, 60): x and width are untouched.
    return {frame.origin.x, frame.origin.y - withVerticalOffset, frame.size.width,
            frame.size.height + 2 * withVerticalOffset};
}

Rect fnsdk_expandedFrameWithHorizontalOffset(const std::shared_ptr<const View>&, const Rect& frame,
                                             double withHorizontalOffset) {
    if (frame.isEmpty()) return Rect::zero();
    // With 5, (10, 10, 100, 50) becomes (5, 10, 110, 50): y and height are untouched.
    return {frame.origin.x - withHorizontalOffset, frame.origin.y, frame.size.width + 2 * withHorizontalOffset,
            frame.size.height};
}

std::shared_ptr<View> fnsdk_viewForAnimation(const std::shared_ptr<const View>&) { return nullptr; }

}  // namespace finch

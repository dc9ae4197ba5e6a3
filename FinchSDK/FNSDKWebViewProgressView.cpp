/*
 * Draws a progress bar from two stacked image views, the fill sized by a fraction between 0 and 1.
 * The setProgress overloads end in one view animation whose closure calls applyProgress, which
 * clamps and stores the value and gives the fill the frame that fillFrame computes; a reset, new
 * insets, a new bar frame and a layout pass recompute that frame too. Colours, images, borders and
 * shadows are kept in the two views and their layers, not in the bar. Instances have to come from
 * create(), since setUp makes the views that the other methods dereference.
 */
#include "FinchSDK/FNSDKWebViewProgressView.h"

#include <algorithm>
#include <utility>

#include "platform/ui/Layer.h"

namespace finch {

using platform::Rect;

FNSDKWebViewProgressView::FNSDKWebViewProgressView(Private, const Rect& frame) : View(frame) {}

std::shared_ptr<FNSDKWebViewProgressView> FNSDKWebViewProgressView::create(const Rect& frame) {
    auto view = std::make_shared<FNSDKWebViewProgressView>(Private{}, frame);
    view->setUp();
    return view;
}

void FNSDKWebViewProgressView::setUp() {
    userInteractionEnabled = false;
    container_ = std::make_shared<FNProgressComponentView>();
    container_->setBackgroundColor(platform::Color::clearColor());
    addSubview(container_);
    fillView_ = std::make_shared<FNProgressComponentView>();
    fillView_->setBackgroundColor(platform::Color::clearColor());
    fillView_->contentMode = platform::ViewContentMode::Redraw;
    addSubview(fillView_);
    // The insets and frames come last: fillFrame reads the insets, and with progress_ still 0 the
    // fill starts with no width.
    progressEdgeInsets_ = platform::EdgeInsets::zero();
    container_->setFrame(bounds());
    fillView_->setFrame(fillFrame());
}

// The insets come off before the progress is applied, so a full bar ends at the right inset. For
// bounds 320 wide with left and right insets of 10, progress 0.5 gives x 10 and width (320 - 20) *
// 0.5 = 150.
Rect FNSDKWebViewProgressView::fillFrame() const {
    const Rect b = bounds();
    const auto& in = progressEdgeInsets_;
    return {b.origin.x + in.left, b.origin.y + in.top, (b.size.width - (in.left + in.right)) * progress_,
            b.size.height - (in.top + in.bottom)};
}

void FNSDKWebViewProgressView::applyProgress(double progress) {
    // Not a number counts as none.
    progress_ = progress > 0 ? std::min(progress, 1.0) : 0.0;
    if (fillView_) fillView_->setFrame(fillFrame());
}

void FNSDKWebViewProgressView::setProgress(double progress) { setProgress(progress, true); }

void FNSDKWebViewProgressView::setProgress(double progress, bool animated, std::function<void()> completion) {
    setProgress(progress, animated ? 0.4 : 0.0, std::move(completion));
}

void FNSDKWebViewProgressView::setProgress(double progress, double animationDuration,
                                           std::function<void()> completion) {
    // The flag is read here but set inside the animation closure, so the first change after
    // creation or a reset goes without the begin-from-current option and later ones have it.
    platform::ViewAnimationOptions options = platform::kViewAnimationOptionAllowUserInteraction;
    if (animateFromCurrentState) options |= platform::kViewAnimationOptionBeginFromCurrentState;
    // The animation's closures hold the bar weakly: a bar that went away
    // meanwhile is left alone, though the caller's completion still runs.
    std::weak_ptr<FNSDKWebViewProgressView> weak =
        std::static_pointer_cast<FNSDKWebViewProgressView>(shared_from_this());
    platform::View::animateWithDuration(
        animationDuration, 0, options,
        [weak, progress] {
            auto self = weak.lock();
            if (!self) return;
            self->applyProgress(progress);
            self->animateFromCurrentState = true;
        },
        [completion = std::move(completion)](bool) {
            if (completion) completion();
        });
}

// The flag and the running animations go first, so that no earlier animation is left to play over
// the zero width.
void FNSDKWebViewProgressView::resetProgress() {
    animateFromCurrentState = false;
    layer()->removeAllAnimations();
    container_->layer()->removeAllAnimations();
    fillView_->layer()->removeAllAnimations();
    platform::Transaction::begin();
    platform::Transaction::flush();
    applyProgress(0);
    platform::Transaction::commit();
}

// Stored as given and held to half the height only in layoutSubviews, so the radius shows after
// the next layout; with autoSetCornerRadiusToHalfHeight that pass replaces it.
void FNSDKWebViewProgressView::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    setNeedsLayout();
}

void FNSDKWebViewProgressView::setProgressEdgeInsets(const platform::EdgeInsets& insets) {
    progressEdgeInsets_ = insets;
    applyProgress(progress_);
}

double FNSDKWebViewProgressView::borderWidth() const { return container_->layer()->borderWidth; }
void FNSDKWebViewProgressView::setBorderWidth(double width) { container_->layer()->borderWidth = width; }
std::optional<platform::Color> FNSDKWebViewProgressView::borderColor() const {
    return container_->layer()->borderColor;
}
void FNSDKWebViewProgressView::setBorderColor(std::optional<platform::Color> color) {
    container_->layer()->borderColor = color;
}
std::optional<platform::Color> FNSDKWebViewProgressView::containerColor() const {
    return container_->backgroundColor();
}
void FNSDKWebViewProgressView::setContainerColor(std::optional<platform::Color> color) {
    container_->setBackgroundColor(color);
}
std::shared_ptr<const platform::Image> FNSDKWebViewProgressView::containerImage() const { return container_->image; }
void FNSDKWebViewProgressView::setContainerImage(std::shared_ptr<const platform::Image> image) {
    container_->image = std::move(image);
    container_->setNeedsDisplay();
}
std::optional<platform::Color> FNSDKWebViewProgressView::progressColor() const { return fillView_->backgroundColor(); }
void FNSDKWebViewProgressView::setProgressColor(std::optional<platform::Color> color) {
    fillView_->setBackgroundColor(color);
}
std::shared_ptr<const platform::Image> FNSDKWebViewProgressView::progressImage() const { return fillView_->image; }
void FNSDKWebViewProgressView::setProgressImage(std::shared_ptr<const platform::Image> image) {
    fillView_->image = std::move(image);
    fillView_->setNeedsDisplay();
}

namespace {
void setShadow(platform::Layer& layer, const platform::Color& color, platform::Size offset, double radius,
               float opacity) {
    layer.shadowColor = color;
    layer.shadowOffset = offset;
    layer.shadowRadius = radius;
    layer.shadowOpacity = opacity;
}
}  // namespace

void FNSDKWebViewProgressView::setProgressShadowColor(const platform::Color& color, platform::Size offset,
                                                      double radius, float opacity) {
    setShadow(*fillView_->layer(), color, offset, radius, opacity);
}

void FNSDKWebViewProgressView::setContainerShadowColor(const platform::Color& color, platform::Size offset,
                                                       double radius, float opacity) {
    setShadow(*container_->layer(), color, offset, radius, opacity);
}

// Only the fill is resized at once; the container follows in layoutSubviews. The check allows for
// a call before setUp has made the fill view.
void FNSDKWebViewProgressView::setFrame(const Rect& frame) {
    View::setFrame(frame);
    if (fillView_) fillView_->setFrame(fillFrame());
}

void FNSDKWebViewProgressView::layoutSubviews() {
    View::layoutSubviews();
    if (autoSetCornerRadiusToHalfHeight) cornerRadius_ = bounds().size.height / 2;
    container_->setFrame(bounds());
    fillView_->setFrame(fillFrame());
    for (const auto& view : {container_, fillView_}) {
        // Each view has its own limit: a radius of 10 becomes 1.5 on a view 3 high. The max keeps
        // the upper limit from falling below 0, since std::clamp needs its limits in order.
        const double half = std::max(0.0, view->bounds().size.height / 2);
        view->layer()->cornerRadius = std::clamp(cornerRadius_, 0.0, half);
    }
}

}  // namespace finch

/*
 * Lets the user move and zoom a picture under a round hole and hands the chosen part to the
 * delegate. viewDidLoad stacks the parts, which are made on first use; each layout pass then sizes
 * the scroll view, the overlay and the mask before the label and buttons are placed. The picture
 * goes in after the first layout pass, because its zoom depends on the view's size. Choosing reads
 * the scroll view's zoom and offset on the main thread, crops in the background and reports back
 * on the main queue.
 */
#include "app/ICKImageCropViewController.h"

#include <algorithm>
#include <cmath>

#include "app/ImageFixOrientation.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/graphics/Path.h"
#include "platform/threads/Dispatch.h"

using namespace platform;

namespace tovaran {

// The image may be null: the screen then shows no picture, and choosing still answers the
// delegate, with nullptr.
ICKImageCropViewController::ICKImageCropViewController(std::shared_ptr<const Image> image)
    : originalImage(std::move(image)) {}

ICKImageCropViewController::~ICKImageCropViewController() = default;

// Works only once a shared_ptr owns the controller, so it can't be called from the constructor;
// the buttons and the recognizer, which need it as their target, are made later for that reason.
std::shared_ptr<ICKImageCropViewController> ICKImageCropViewController::self() {
    return std::static_pointer_cast<ICKImageCropViewController>(shared_from_this());
}

bool ICKImageCropViewController::isLandscape() const {
    // Any orientation other than the two landscape ones counts as portrait.
    const InterfaceOrientation orientation = interfaceOrientation();
    return orientation == InterfaceOrientation::LandscapeLeft || orientation == InterfaceOrientation::LandscapeRight;
}

// --- Parts, made on first use -------------------------------------------------------------

std::shared_ptr<ICKImageScrollView> ICKImageCropViewController::imageScrollView() {
    if (!imageScrollView_) {
        imageScrollView_ = ICKImageScrollView::create({});
        // The frame is only the hole's square; unclipped, the rest of the picture stays visible
        // beneath the dark mask.
        imageScrollView_->setClipsToBounds(false);
    }
    return imageScrollView_;
}

std::shared_ptr<ICKTouchView> ICKImageCropViewController::overlayView() {
    if (!overlayView_) {
        overlayView_ = std::make_shared<ICKTouchView>();
        // The overlay lies above the scroll view and would otherwise keep the touches meant for
        // moving and zooming the picture.
        overlayView_->receiver = imageScrollView();
        overlayView_->layer()->addSublayer(maskLayer());
    }
    return overlayView_;
}

std::shared_ptr<ShapeLayer> ICKImageCropViewController::maskLayer() {
    if (!maskLayer_) {
        maskLayer_ = ShapeLayer::layer();
        // updateMaskPath puts an ellipse inside a rectangle. Under this rule a point inside both
        // is enclosed twice, an even count, and stays unfilled, which makes the hole; a point
        // inside the rectangle alone is enclosed once and is filled.
        maskLayer_->fillRule = FillRule::EvenOdd;
        maskLayer_->fillColor = kCropMaskColor;
    }
    return maskLayer_;
}

std::shared_ptr<Label> ICKImageCropViewController::moveAndScaleLabel() {
    if (!moveAndScaleLabel_) {
        moveAndScaleLabel_ = std::make_shared<Label>();
        // Keeps the autoresizing mask from being turned into constraints that would clash with
        // those made in updateViewConstraints; the same goes for both buttons.
        moveAndScaleLabel_->translatesAutoresizingMaskIntoConstraints = false;
        moveAndScaleLabel_->text = "";
        moveAndScaleLabel_->textColor = Color::whiteColor();
        moveAndScaleLabel_->setBackgroundColor(Color::clearColor());
        moveAndScaleLabel_->opaque = false;
    }
    return moveAndScaleLabel_;
}

std::shared_ptr<Button> ICKImageCropViewController::cancelButton() {
    if (!cancelButton_) {
        cancelButton_ = Button::buttonWithType(ButtonType::Custom);
        cancelButton_->translatesAutoresizingMaskIntoConstraints = false;
        cancelButton_->setTitle("取消", kControlStateNormal);
        cancelButton_->addTarget(self(), &ICKImageCropViewController::onCancelButtonTouch,
                                 kControlEventTouchUpInside);
        cancelButton_->opaque = false;
    }
    return cancelButton_;
}

std::shared_ptr<Button> ICKImageCropViewController::chooseButton() {
    if (!chooseButton_) {
        chooseButton_ = Button::buttonWithType(ButtonType::Custom);
        chooseButton_->translatesAutoresizingMaskIntoConstraints = false;
        chooseButton_->setTitle("选择", kControlStateNormal);
        chooseButton_->addTarget(self(), &ICKImageCropViewController::onChooseButtonTouch,
                                 kControlEventTouchUpInside);
        chooseButton_->opaque = false;
    }
    return chooseButton_;
}

std::shared_ptr<TapGestureRecognizer> ICKImageCropViewController::doubleTapGestureRecognizer() {
    if (!doubleTapGestureRecognizer_) {
        doubleTapGestureRecognizer_ =
            std::make_shared<TapGestureRecognizer>(self(), &ICKImageCropViewController::handleDoubleTap);
        // A touch's end reaches the views at once instead of being held back while a second tap is
        // still possible, so the buttons answer without delay.
        doubleTapGestureRecognizer_->delaysTouchesEnded = false;
        doubleTapGestureRecognizer_->numberOfTapsRequired = 2;
    }
    return doubleTapGestureRecognizer_;
}

// --- Life cycle -------------------------------------------------------------------------------

void ICKImageCropViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    edgesForExtendedLayout = kRectEdgeNone;
    // Automatic insets would shift the content offset, which cropRect reads as the picture's
    // position.
    automaticallyAdjustsScrollViewInsets = false;
    auto root = view();
    root->setBackgroundColor(Color::blackColor());
    root->setClipsToBounds(true);

    auto application = Application::sharedApplication();
    // Read before the bar is hidden, since viewWillDisappear puts this value back; the navigation
    // bar's state below is saved the same way.
    originalStatusBarHidden = application->statusBarHidden;
    application->setStatusBarHidden(true, StatusBarAnimation::None);
    if (auto navigation = navigationController()) {
        originalNavigationControllerNavigationBarHidden = navigation->isNavigationBarHidden();
        navigation->setNavigationBarHidden(true, false);
    }

    // The order is the stacking order: the overlay must cover the picture to darken it, and the
    // label and buttons must lie above the overlay, which would otherwise take their touches.
    root->addSubview(imageScrollView());
    root->addSubview(overlayView());
    root->addSubview(moveAndScaleLabel());
    root->addSubview(cancelButton());
    root->addSubview(chooseButton());
    root->addGestureRecognizer(doubleTapGestureRecognizer());
    root->setNeedsLayout();
}

void ICKImageCropViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (auto navigation = navigationController()) {
        // Saved before it is replaced, for viewWillDisappear to restore.
        originalNavigationControllerViewBackgroundColor = navigation->view()->backgroundColor();
        navigation->view()->setBackgroundColor(Color::blackColor());
    }
}

void ICKImageCropViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    Application::sharedApplication()->setStatusBarHidden(originalStatusBarHidden, StatusBarAnimation::None);
    if (auto navigation = navigationController()) {
        navigation->setNavigationBarHidden(originalNavigationControllerNavigationBarHidden, animated);
        navigation->view()->setBackgroundColor(originalNavigationControllerViewBackgroundColor);
    }
}

void ICKImageCropViewController::viewWillLayoutSubviews() {
    ViewController::viewWillLayoutSubviews();
    layoutImageScrollView();
    layoutOverlayView();
    // Must come after layoutOverlayView, as the mask's outer rectangle is the overlay's frame.
    updateMaskPath();
    // The stand-in updates constraints only before a layout pass, so the
    // update asked for here is made at once.
    view()->setNeedsUpdateConstraints();
    // Leads to updateViewConstraints, and through it to placeControls, so the controls follow the
    // view's new size in the same pass.
    view()->updateConstraintsIfNeeded();
}

void ICKImageCropViewController::viewDidLayoutSubviews() {
    ViewController::viewDidLayoutSubviews();
    // By now the scroll view has its frame. Once it holds a zoom view, later layout passes skip
    // this, so they don't put the picture in again and undo the user's zoom.
    if (!imageScrollView()->zoomView) displayImage();
}

void ICKImageCropViewController::updateViewConstraints() {
    ViewController::updateViewConstraints();
    auto root = view();
    const bool landscape = isLandscape();
    const double labelTop = landscape ? kCropLabelTopLandscape : kCropLabelTopPortrait;
    const double buttonBottom = landscape ? kCropButtonBottomLandscape : kCropButtonBottomPortrait;
    // The constraints are added once; later passes change only the constants, so a turn of the
    // screen adds no duplicates.
    if (!didSetupConstraints) {
        // The first pass keeps the portrait distances, as the screen starts.
        auto label = moveAndScaleLabel();
        root->addConstraint(LayoutConstraint::constraintWithItem(label, LayoutAttribute::CenterX, LayoutRelation::Equal,
                                                                 root, LayoutAttribute::CenterX, 1, 0));
        moveAndScaleLabelTopConstraint = LayoutConstraint::constraintWithItem(
            label, LayoutAttribute::Top, LayoutRelation::Equal, root, LayoutAttribute::Top, 1, kCropLabelTopPortrait);
        root->addConstraint(moveAndScaleLabelTopConstraint);
        root->addConstraint(LayoutConstraint::constraintWithItem(cancelButton(), LayoutAttribute::Left,
                                                                 LayoutRelation::Equal, root, LayoutAttribute::Left, 1,
                                                                 kCropButtonSideMargin));
        // The root is the first item, so the positive constant is a distance upwards: root bottom
        // = button bottom + 21, which in a view 568 high puts the button's lower edge at 547.
        cancelButtonBottomConstraint = LayoutConstraint::constraintWithItem(
            root, LayoutAttribute::Bottom, LayoutRelation::Equal, cancelButton(), LayoutAttribute::Bottom, 1,
            kCropButtonBottomPortrait);
        root->addConstraint(cancelButtonBottomConstraint);
        // The root comes first here too: root right = button right + 13, so in a view 320 wide the
        // button ends at 307.
        root->addConstraint(LayoutConstraint::constraintWithItem(root, LayoutAttribute::Right, LayoutRelation::Equal,
                                                                 chooseButton(), LayoutAttribute::Right, 1,
                                                                 kCropButtonSideMargin));
        chooseButtonBottomConstraint = LayoutConstraint::constraintWithItem(
            root, LayoutAttribute::Bottom, LayoutRelation::Equal, chooseButton(), LayoutAttribute::Bottom, 1,
            kCropButtonBottomPortrait);
        root->addConstraint(chooseButtonBottomConstraint);
        didSetupConstraints = true;
    } else {
        moveAndScaleLabelTopConstraint->constant = labelTop;
        cancelButtonBottomConstraint->constant = buttonBottom;
        chooseButtonBottomConstraint->constant = buttonBottom;
    }
    // Comes after both branches because it reads the three stored constraints, which the first
    // pass has just made.
    placeControls();
}

void ICKImageCropViewController::placeControls() {
    // Needs the constraints from updateViewConstraints, whose constants it reads, so the frames
    // and the constraints can't disagree. In a 320 x 568 view in portrait, buttons of 40 x 30 are
    // put at y = 568 - 21 - 30 = 517, with "取消" at x = 13 and "选择" at x = 320 - 13 - 40 = 267.
    const Size size = view()->bounds().size;
    auto place = [](const std::shared_ptr<View>& v) {
        v->sizeToFit();
        return v->frame().size;
    };
    const Size label = place(moveAndScaleLabel());
    moveAndScaleLabel()->setFrame(
        {(size.width - label.width) / 2, moveAndScaleLabelTopConstraint->constant, label.width, label.height});
    const Size cancel = place(cancelButton());
    cancelButton()->setFrame({kCropButtonSideMargin,
                              size.height - cancelButtonBottomConstraint->constant - cancel.height, cancel.width,
                              cancel.height});
    const Size choose = place(chooseButton());
    chooseButton()->setFrame({size.width - kCropButtonSideMargin - choose.width,
                              size.height - chooseButtonBottomConstraint->constant - choose.height, choose.width,
                              choose.height});
}

// --- Actions ------------------------------------------------------------------------------------

void ICKImageCropViewController::onCancelButtonTouch(Control&) { cancelCrop(); }

void ICKImageCropViewController::onChooseButtonTouch(Control&) { cropImage(); }

void ICKImageCropViewController::handleDoubleTap(GestureRecognizer&) {
    // The zoom goes first, because resetContentOffset centres the picture by its zoomed frame.
    resetZoomScale(true);
    resetContentOffset(true);
}

void ICKImageCropViewController::cancelCrop() {
    // The delegate is held weakly and may be gone, in which case nothing happens. The screen
    // doesn't close itself after a cancel or a crop; that is left to the delegate.
    auto answerer = delegate.lock();
    if (answerer && answerer->respondsToImageCropViewControllerDidCancelCrop())
        answerer->imageCropViewControllerDidCancelCrop(*this);
}

void ICKImageCropViewController::cropImage() {
    // The scroll view is read here, on the main thread; only the pixels are
    // worked on in the background.
    const Rect rect = cropRect();
    // The job holds its own reference to the picture, so it stays alive and unchanged for this
    // crop even if the screen goes away or originalImage is replaced.
    auto image = originalImage;
    // Held weakly, so a running crop doesn't keep a closed screen alive; its result is then
    // dropped.
    std::weak_ptr<ICKImageCropViewController> weak = self();
    DispatchQueue::global()->async([weak, image, rect] {
        auto cropped = croppedImage(image, rect);
        DispatchQueue::main()->async([weak, cropped] {
            auto screen = weak.lock();
            if (!screen) return;
            // Looked up on delivery, so the answer goes to whoever is the delegate when the crop
            // ends.
            auto answerer = screen->delegate.lock();
            if (answerer && answerer->respondsToDidCropImage()) answerer->didCropImage(*screen, cropped);
        });
    });
}

// --- Geometry -------------------------------------------------------------------------------------

Rect ICKImageCropViewController::maskRect() {
    const Rect bounds = view()->bounds();
    const double inset = isLandscape() ? kCropMaskInsetLandscape : kCropMaskInsetPortrait;
    // The shorter side decides, so the square fits either way. A 320 x 568 portrait view gives
    // side 290 at (15, 139); turned to 568 x 320 it gives side 230 at (169, 45).
    const double side = std::min(bounds.width(), bounds.height()) - inset;
    return {(bounds.width() - side) / 2, (bounds.height() - side) / 2, side, side};
}

Rect ICKImageCropViewController::cropRect() {
    // Without a picture there is no size or orientation to map by; croppedImage returns nullptr
    // for a null image whatever the rect.
    if (!originalImage) return Rect::null();
    auto scroll = imageScrollView();
    // Points of the zoomed picture to its points, in single precision as the
    // platform's float scale gives it; then points to stored pixels.
    const double s = double(float(1.0 / scroll->zoomScale()));
    const Point offset = scroll->contentOffset();
    const Size bounds = scroll->bounds().size;
    // At zoom 0.5, s is 2: offset (100, 50) and a square of 290 give x = 200, y = 100 and w = h =
    // 580. The offset is negative where the picture doesn't reach the square's left or top edge,
    // and the rect then starts outside the picture.
    const double x = s * offset.x, y = s * offset.y, w = s * bounds.width, h = s * bounds.height;
    const Size size = originalImage->size();
    const double W = size.width, H = size.height;
    Rect rect;
    // Upright (x, y, w, h) mapped back to the stored bitmap by the orientation.
    switch (originalImage->orientation()) {
        // W and H are the upright size. With the rect above and a picture of 3000 x 4000, Up keeps
        // (200, 100), while Down counts from the opposite corner: 3000 - 580 - 200 = 2220 and 4000
        // - 580 - 100 = 3320.
        case ImageOrientation::Up: rect = {x, y, w, h}; break;
        case ImageOrientation::UpMirrored: rect = {W - w - x, y, w, h}; break;
        case ImageOrientation::Down: rect = {W - w - x, H - h - y, w, h}; break;
        case ImageOrientation::DownMirrored: rect = {x, H - h - y, w, h}; break;
        // In the last four cases the bitmap is stored on its side, H wide and W high, so x and y
        // change places and so do w and h. For Right, the same rect starts at (y, W - w - x) =
        // (100, 2220).
        case ImageOrientation::Left: rect = {H - h - y, x, h, w}; break;
        case ImageOrientation::LeftMirrored: rect = {y, x, h, w}; break;
        case ImageOrientation::Right: rect = {y, W - w - x, h, w}; break;
        case ImageOrientation::RightMirrored: rect = {H - h - y, W - w - x, h, w}; break;
    }
    // Up to here the rect is in the picture's points; the bitmap is cut in pixels. At scale 2, a
    // side of 580 points becomes 1160 pixels.
    const double scale = originalImage->scale();
    return {rect.origin.x * scale, rect.origin.y * scale, rect.size.width * scale, rect.size.height * scale};
}

// Static and working only from its arguments, so the background queue can run it without touching
// the screen or its views.
std::shared_ptr<const Image> ICKImageCropViewController::croppedImage(const std::shared_ptr<const Image>& image,
                                                                      const Rect& cropRect) {
    if (!image) return nullptr;
    // The part of the bitmap a cut-out would hold, turned upright without a
    // copy of the cut-out of its own.
    const auto part = image->bitmapPart(cropRect);
    return part ? fixOrientationOfPart(image, *part) : nullptr;
}

void ICKImageCropViewController::displayImage() {
    if (!originalImage) return;
    imageScrollView()->displayImage(originalImage);
    // Not animated, so the picture takes its starting zoom directly instead of visibly moving to
    // it.
    resetZoomScale(false);
}

// The frame must equal the hole's square: cropRect takes the scroll view's bounds as the chosen
// part, so another frame would crop something other than what the hole shows.
void ICKImageCropViewController::layoutImageScrollView() { imageScrollView()->setFrame(maskRect()); }

void ICKImageCropViewController::layoutOverlayView() {
    const Rect bounds = view()->bounds();
    // A 320 x 568 view gets an overlay of 640 x 1136, which still covers it when it turns to 568 x
    // 320. The root clips what sticks out.
    overlayView()->setFrame({0, 0, bounds.width() * 2, bounds.height() * 2});
}

void ICKImageCropViewController::updateMaskPath() {
    // The overlay starts at the root's origin, so its frame and maskRect, both in root
    // coordinates, also fit the layer inside it. With another origin the hole would no longer lie
    // over the scroll view.
    Path path = Path::withRect(overlayView()->frame());
    path.addEllipseInRect(maskRect());
    auto layer = maskLayer();
    auto animation = BasicAnimation::animationWithKeyPath("path");
    // Duration and timing come from the current transaction, so the hole changes in step with an
    // animation already under way, such as a rotation.
    animation->duration = Transaction::animationDuration();
    animation->timingFunction = Transaction::animationTimingFunction();
    // The old path must be read before it is replaced below. On the first pass there is none, so
    // no start value is set.
    if (layer->path) animation->fromValue = *layer->path;
    animation->toValue = path;
    // Set on the layer as well, because the animation affects only what is shown while it runs;
    // without this the mask would fall back to the old path afterwards.
    layer->path = path;
    // Using one key means a new animation replaces one still running.
    layer->addAnimation(animation, "path");
}

void ICKImageCropViewController::resetZoomScale(bool animated) {
    if (!originalImage) return;
    const Size bounds = view()->bounds().size, image = originalImage->size();
    // Measured against the whole view, not the hole. A 3000 x 4000 picture in a 320 x 568 view
    // gets 320 / 3000, about 0.107, and shows at 320 x 427; in a 568 x 320 view it gets 320 / 4000
    // = 0.08 and shows at 240 x 320.
    const double zoom = bounds.width > bounds.height ? bounds.height / image.height : bounds.width / image.width;
    // A picture with a zero side gives infinity or NaN, and a view without a size gives 0; the
    // zoom is then left as it was.
    if (!std::isfinite(zoom) || !(zoom > 0)) return;
    imageScrollView()->setZoomScale(zoom, animated);
}

void ICKImageCropViewController::resetContentOffset(bool animated) {
    auto scroll = imageScrollView();
    // There is nothing to centre until a picture has been put in.
    if (!scroll->zoomView) return;
    const Size zoomed = scroll->zoomView->frame().size, bounds = scroll->bounds().size;
    // A zoomed picture of 320 x 427 over a square of 290 gets the offset (15, 68.5). Where the
    // picture is smaller than the square the offset is negative, such as (240 - 290) / 2 = -25,
    // which centres it with equal gaps.
    scroll->setContentOffset({(zoomed.width - bounds.width) / 2, (zoomed.height - bounds.height) / 2}, animated);
}

}  // namespace tovaran

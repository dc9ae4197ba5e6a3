// The image crop screen: a picture behind a dark mask with a circular hole;
// the user moves and zooms the picture under the hole and chooses, and the
// delegate gets the part of the picture inside the square that bounds the
// hole, upright, at the picture's own resolution.
//
// Layout, for a view of W x H points: the hole's square (maskRect) is
// centred, its side min(W, H) - 30 in portrait and min(W, H) - 90 in
// landscape; the picture's scroll view (app/ui/ICKImageScrollView.h) has the
// square's frame and does not clip; the overlay covers 2W x 2H from the
// origin and passes every touch to the scroll view; the (empty) label sits
// centred 64 points below the top (12 in landscape), the buttons "取消" and
// "选择" 13 points from the left and right edges and 21 points above the
// bottom (12 in landscape). The rules are kept as layout constraints and the
// frames are set to match them (the stand-in doesn't solve constraints).
//
// While shown it hides the status bar and the navigation bar and makes the
// navigation view black; it restores all three as it disappears.
//
// The crop: the visible part of the scroll view, in the picture's stored
// pixels (cropRect), is cut out of the bitmap (rounded out to whole pixels
// and cut to the bitmap, so a picture zoomed out to less than the square
// gives only what there is of it) and turned upright (fixOrientation). It
// is computed on a global background queue; the delegate hears it on the
// main queue, with nullptr when nothing of the picture was inside.
//
// Main thread only, apart from the crop itself.
#pragma once

#include <memory>
#include <optional>

#include "app/ui/ICKImageScrollView.h"
#include "app/ui/ICKTouchView.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ViewController.h"

namespace tovaran {

class ICKImageCropViewController;

// Both optional: the screen calls a method only when the delegate says it
// answers it.
class ICKImageCropViewControllerDelegate {
public:
    virtual ~ICKImageCropViewControllerDelegate() = default;
    virtual void imageCropViewControllerDidCancelCrop(ICKImageCropViewController& controller) { (void)controller; }
    virtual bool respondsToImageCropViewControllerDidCancelCrop() const { return false; }
    // The cropped picture; nullptr when the crop left nothing.
    virtual void didCropImage(ICKImageCropViewController& controller,
                              const std::shared_ptr<const platform::Image>& croppedImage) {
        (void)controller, (void)croppedImage;
    }
    virtual bool respondsToDidCropImage() const { return false; }
};

// The hole's margin in portrait and landscape, and the controls' distances
// from the edges, in points.
inline constexpr double kCropMaskInsetPortrait = 30;
inline constexpr double kCropMaskInsetLandscape = 90;
inline constexpr double kCropLabelTopPortrait = 64;
inline constexpr double kCropLabelTopLandscape = 12;
inline constexpr double kCropButtonBottomPortrait = 21;
inline constexpr double kCropButtonBottomLandscape = 12;
inline constexpr double kCropButtonSideMargin = 13;
// The mask's colour.
inline constexpr platform::Color kCropMaskColor = platform::Color::blackColor().withAlpha(0.7);

class ICKImageCropViewController : public platform::ViewController {
public:
    // initWithImage:
    explicit ICKImageCropViewController(std::shared_ptr<const platform::Image> image);
    ~ICKImageCropViewController() override;

    std::weak_ptr<ICKImageCropViewControllerDelegate> delegate;
    std::shared_ptr<const platform::Image> originalImage;
    std::optional<platform::Color> originalNavigationControllerViewBackgroundColor;
    bool originalNavigationControllerNavigationBarHidden = false;
    bool originalStatusBarHidden = false;

    // Made on first use.
    std::shared_ptr<ICKImageScrollView> imageScrollView();
    std::shared_ptr<ICKTouchView> overlayView();
    std::shared_ptr<platform::ShapeLayer> maskLayer();
    std::shared_ptr<platform::Label> moveAndScaleLabel();
    std::shared_ptr<platform::Button> cancelButton();
    std::shared_ptr<platform::Button> chooseButton();
    std::shared_ptr<platform::TapGestureRecognizer> doubleTapGestureRecognizer();

    bool didSetupConstraints = false;
    std::shared_ptr<platform::LayoutConstraint> moveAndScaleLabelTopConstraint;
    std::shared_ptr<platform::LayoutConstraint> cancelButtonBottomConstraint;
    std::shared_ptr<platform::LayoutConstraint> chooseButtonBottomConstraint;

    // --- Life cycle ----------------------------------------------------------------
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewWillLayoutSubviews() override;
    void viewDidLayoutSubviews() override;
    void updateViewConstraints() override;

    // --- Actions -----------------------------------------------------------------------
    void onCancelButtonTouch(platform::Control& sender);
    void onChooseButtonTouch(platform::Control& sender);
    // Zoom reset, then offset reset, both animated.
    void handleDoubleTap(platform::GestureRecognizer& sender);
    // Tells the delegate imageCropViewControllerDidCancelCrop when it answers it.
    void cancelCrop();
    // Crops on a global queue and tells the delegate didCropImage on the main
    // queue when it answers it.
    void cropImage();

    // --- Geometry ----------------------------------------------------------------------
    platform::Rect maskRect();
    // The visible part of the picture in its stored pixels (see the top).
    platform::Rect cropRect();
    // The rect cut out of the picture's bitmap and turned upright; nullptr
    // when nothing of the bitmap is inside the rect.
    static std::shared_ptr<const platform::Image> croppedImage(const std::shared_ptr<const platform::Image>& image,
                                                               const platform::Rect& cropRect);
    void displayImage();
    void layoutImageScrollView();
    void layoutOverlayView();
    void updateMaskPath();
    // Zoom: the view's height over the picture's when the view is wider than
    // tall, else its width over the picture's (within the scroll view's limits).
    void resetZoomScale(bool animated);
    // Centres the zoom view in the scroll view.
    void resetContentOffset(bool animated);

private:
    std::shared_ptr<ICKImageCropViewController> self();
    bool isLandscape() const;
    // Places the label and the buttons as the constraints say.
    void placeControls();

    std::shared_ptr<ICKImageScrollView> imageScrollView_;
    std::shared_ptr<ICKTouchView> overlayView_;
    std::shared_ptr<platform::ShapeLayer> maskLayer_;
    std::shared_ptr<platform::Label> moveAndScaleLabel_;
    std::shared_ptr<platform::Button> cancelButton_;
    std::shared_ptr<platform::Button> chooseButton_;
    std::shared_ptr<platform::TapGestureRecognizer> doubleTapGestureRecognizer_;
};

}  // namespace tovaran

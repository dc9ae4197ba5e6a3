/*
 * Builds a panel of an image, a text label and a retry button, and stacks them as one vertically
 * centred group. setUp creates the parts once; layout then places them with the frame setters of
 * FNSDKViewUtils. Both showError and layoutSubviews run layout, so it computes every position
 * afresh and gives the same result when repeated.
 */
#include "FinchSDK/FNSDKWebViewErrorView.h"

#include "FinchSDK/FNSDKImageUtils.h"
#include "FinchSDK/FNSDKViewUtils.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"

namespace finch {

using platform::Color;
using platform::Rect;

FNSDKWebViewErrorView::FNSDKWebViewErrorView(Private, const Rect& frame) : View(frame) {}

std::shared_ptr<FNSDKWebViewErrorView> FNSDKWebViewErrorView::create(const Rect& frame) {
    auto view = std::make_shared<FNSDKWebViewErrorView>(Private{}, frame);
    // Must run before the view is used: layout dereferences imageView_ without a test.
    view->setUp();
    return view;
}

void FNSDKWebViewErrorView::setUp() {
    setBackgroundColor(Color::fromWhite(248 / 255.0));

    imageView_ = std::make_shared<platform::ImageView>(platform::Image::imageNamed(kFNSDKErrorImageName));
    // Gives the image view its width; layout later changes only its height, top and centre.
    imageView_->sizeToFit();
    // Keeps the proportions when layout halves the height in landscape but leaves the width alone.
    imageView_->contentMode = platform::ViewContentMode::ScaleAspectFit;
    imageView_->tag = kFNSDKErrorImageViewTag;
    addSubview(imageView_);

    descriptionLabel_ = std::make_shared<platform::Label>(Rect{0, 0, 260, 40});
    // 0 means no limit on the number of lines.
    descriptionLabel_->numberOfLines = 0;
    descriptionLabel_->font = platform::Font::systemFontOfSize(16);
    descriptionLabel_->textColor = Color::fromWhite(189 / 255.0);
    descriptionLabel_->shadowColor = Color::whiteColor();
    descriptionLabel_->shadowOffset = {0, 1};
    descriptionLabel_->setBackgroundColor(Color::clearColor());
    addSubview(descriptionLabel_);

    buttonsContainer_ = std::make_shared<platform::View>(Rect{0, 0, 260, 41});
    addSubview(buttonsContainer_);

    retryButton_ = std::make_shared<platform::Button>(Rect{0, 0, 120, 41});
    // Uses the container's bounds because the button is its subview: the centre (130, 20.5) puts
    // the 120 wide button at x 70 to 190.
    retryButton_->setCenter({buttonsContainer_->bounds().size.width / 2, buttonsContainer_->bounds().size.height / 2});
    retryButton_->setTitle(kFNSDKWebViewRetryTitle, platform::kControlStateNormal);
    retryButton_->setBackgroundImage(fnsdk_stretchableImageByCenter(platform::Image::imageNamed(kFNSDKButtonImageName)),
                                     platform::kControlStateNormal);
    retryButton_->setBackgroundImage(
        fnsdk_stretchableImageByCenter(platform::Image::imageNamed(kFNSDKButtonHighlightedImageName)),
        platform::kControlStateHighlighted);
    const Color titleGrey = Color::fromWhite(93 / 255.0);
    retryButton_->setTitleColor(titleGrey, platform::kControlStateNormal);
    retryButton_->setTitleColor(titleGrey, platform::kControlStateHighlighted);
    retryButton_->titleLabel()->shadowOffset = {0, 1};
    retryButton_->titleLabel()->font = platform::Font::systemFontOfSize(16);
    buttonsContainer_->addSubview(retryButton_);
}

void FNSDKWebViewErrorView::showError(const platform::Error& error) {
    (void)error;
    descriptionLabel_->text = kFNSDKWebViewErrorText;
    // Placed before it is shown, so the panel never appears with its parts in their initial
    // positions.
    layout();
    setHidden(false);
}

void FNSDKWebViewErrorView::hide() { setHidden(true); }

void FNSDKWebViewErrorView::layout() {
    const platform::Size size = bounds().size;
    // A square view counts as portrait.
    const bool landscape = size.height < size.width;
    const double centerX = landscape ? 240 : 160;
    const double gap = landscape ? 20 : 30;

    // Taken from the image and not from the view's frame: the frame may already be halved by an
    // earlier pass, and halving it again would shrink the image on each layout.
    const double imageHeight = imageView_->image ? imageView_->image->size().height : 0;
    setFnsdkHeight(imageView_, landscape ? imageHeight / 2 : imageHeight);
    const std::shared_ptr<platform::View> group[] = {imageView_, descriptionLabel_, buttonsContainer_};
    for (const auto& view : group) setFnsdkCenterX(view, centerX);
    // Stacks from 0 downwards, each top relying on the bottom set just before, so the order
    // matters. In portrait an image 100 high gives 0 to 100, the label 130 to 170 and the
    // container 200 to 241.
    setFnsdkTop(imageView_, 0);
    setFnsdkTop(descriptionLabel_, fnsdkBottom(imageView_) + gap);
    setFnsdkTop(buttonsContainer_, fnsdkBottom(descriptionLabel_) + gap);

    // Half of the free height: with the group ending at 241 in a view 480 high, each part moves
    // down by 119.5. The value is negative when the group is taller than the view, which then
    // overflows equally at top and bottom.
    const double shift = (size.height - fnsdkBottom(buttonsContainer_)) / 2;
    for (const auto& view : group) setFnsdkTop(view, fnsdkTop(view) + shift);
}

void FNSDKWebViewErrorView::layoutSubviews() {
    View::layoutSubviews();
    // Centres the group again for the current bounds, whether or not the panel is showing.
    layout();
}

}  // namespace finch

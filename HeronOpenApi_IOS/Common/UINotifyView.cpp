/*
 * Builds a small notice box with an icon and a text beside it, and runs its fade-in, stay and
 * fade-out. The factory gets box, icon and label from getters that create each view on first use
 * and read one another's frames, then lays them out once more in a single place. Later changes of
 * image or text update the stored value and, when the view exists, repeat that layout. Showing
 * runs from presentWithDuration to fadeAfter, and both change the look through setCurrentOpacity
 * inside animation blocks.
 */
#include "HeronOpenApi_IOS/Common/UINotifyView.h"

#include <utility>

#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"

namespace otter {

using platform::Color;
using platform::Rect;
using platform::Size;

UINotifyView::UINotifyView(Token, std::shared_ptr<const platform::Image> image, const std::optional<std::string>& text)
    : platform::View(defaultFrame()), image_(std::move(image)), text_(text) {}

std::shared_ptr<UINotifyView> UINotifyView::notifyViewWithImage(std::shared_ptr<const platform::Image> image,
                                                                const std::optional<std::string>& text) {
    auto view = std::make_shared<UINotifyView>(Token{}, std::move(image), text);
    // The box goes in first so that icon and label are drawn above it.
    view->addSubview(view->backgroundView());
    view->addSubview(view->imageView());
    view->addSubview(view->textLabel());
    view->ajustTextAndImagePosition();
    return view;
}

Size UINotifyView::textSize() const {
    // A const method cannot make the box, so until it exists the view's own height stands in; the
    // box is created with these same bounds.
    double boxHeight = backgroundView_ ? backgroundView_->bounds().size.height : bounds().size.height;
    return platform::textSize(text_.value_or(""), textFont(), {platform::kTextUnlimited, boxHeight});
}

const std::shared_ptr<platform::View>& UINotifyView::backgroundView() {
    if (!backgroundView_) {
        backgroundView_ = std::make_shared<platform::View>(bounds());
        const auto& layer = backgroundView_->layer();
        layer->cornerRadius = roundness_;
        layer->borderWidth = 1.0;
        layer->borderColor = borderColor_;
        backgroundView_->setBackgroundColor(Color::blackColor().withAlpha(0));
    }
    return backgroundView_;
}

const std::shared_ptr<platform::ImageView>& UINotifyView::imageView() {
    if (!imageView_) {
        // A 40 × 40 image gives a 20 × 20 icon. Without an image the icon is a view of size zero,
        // which takes no room in the layout.
        Size half = image_ ? Size{image_->size().width * 0.5, image_->size().height * 0.5} : Size{};
        imageView_ = std::make_shared<platform::ImageView>(Rect{{0, 0}, half});
        imageView_->setBackgroundColor(Color::clearColor());
        if (image_) {
            imageView_->image = image_;
            Rect box = backgroundView()->bounds();
            imageView_->setFrame({(box.size.width - half.width - textSize().width) * 0.5,
                                  (box.size.height - half.height) * 0.5, half.width, half.height});
            imageView_->setAlpha(0);
        }
    }
    return imageView_;
}

const std::shared_ptr<platform::Label>& UINotifyView::textLabel() {
    if (!textLabel_) {
        // The label starts at the icon's right edge, so asking for the label makes the icon first
        // if needed.
        Rect icon = imageView()->frame();
        double boxHeight = backgroundView()->bounds().size.height;
        textLabel_ = std::make_shared<platform::Label>(
            Rect{icon.origin.x + icon.size.width, 0, textSize().width, boxHeight});
        textLabel_->font = textFont();
        textLabel_->textColor = Color::whiteColor();
        textLabel_->setAlpha(0);
        textLabel_->setBackgroundColor(Color::clearColor());
        textLabel_->textAlignment = platform::TextAlignment::Center;
        textLabel_->numberOfLines = 0;
        if (text_) textLabel_->text = *text_;
    }
    return textLabel_;
}

void UINotifyView::ajustTextAndImagePosition() {
    Size text = textSize();
    Rect box = backgroundView()->bounds();
    Size icon = imageView()->frame().size;
    // With a 20 × 20 icon and a text 100 wide in the 280 × 45 box, the icon sits at x = (280 − 20
    // − 100) / 2 = 80 and y = 12.5, and the label starts at x = 100. A text too wide for the box
    // makes x negative, so the content sticks out evenly on both sides.
    Rect iconFrame{(box.size.width - icon.width - text.width) * 0.5, (box.size.height - icon.height) * 0.5,
                   icon.width, icon.height};
    imageView()->setFrame(iconFrame);
    textLabel()->setFrame({iconFrame.origin.x + iconFrame.size.width, 0, text.width, box.size.height});
}

void UINotifyView::setCurrentOpacity(double opacity) {
    double contentAlpha = opacity > 0 ? 1.0 : 0.0;
    // The fields are tested instead of calling the getters, which would create the views.
    if (imageView_) imageView_->setAlpha(contentAlpha);
    if (textLabel_) textLabel_->setAlpha(contentAlpha);
    backgroundView()->setBackgroundColor(Color::blackColor().withAlpha(opacity));
    currentOpacity_ = opacity;
}

void UINotifyView::setImage(std::shared_ptr<const platform::Image> image) {
    image_ = std::move(image);
    // An icon made later picks up image_ in its getter, so storing it is enough here.
    if (!imageView_) return;
    imageView_->image = image_;
    // The icon takes the new image's half size, so that an image given after
    // the notice was made shows at all (the icon of a notice made without one
    // has no size).
    Size half = image_ ? Size{image_->size().width * 0.5, image_->size().height * 0.5} : Size{};
    imageView_->setFrame({imageView_->frame().origin, half});
    ajustTextAndImagePosition();
}

void UINotifyView::setText(const std::optional<std::string>& text) {
    text_ = text;
    if (!textLabel_) return;
    textLabel_->text = text_.value_or("");
    ajustTextAndImagePosition();
}

void UINotifyView::setRoundness(double roundness) {
    roundness_ = roundness;
    if (backgroundView_) backgroundView_->layer()->cornerRadius = roundness;
}

void UINotifyView::setBorderColor(const Color& color) {
    borderColor_ = color;
    // This getter call makes the box when there is none, whereas setRoundness leaves the stored
    // value for the getter to apply.
    backgroundView()->layer()->borderColor = color;
}

void UINotifyView::presentWithDuration(double duration, double speed, const std::shared_ptr<platform::View>& inView,
                                       std::function<void()> completion) {
    (void)inView;
    isAnimating_ = true;
    // Captured by the blocks, this pointer keeps the notice alive between the steps even if its
    // superview lets it go.
    auto self = std::static_pointer_cast<UINotifyView>(shared_from_this());
    platform::View::animateWithDuration(
        speed, [self] { self->setCurrentOpacity(self->destinationOpacity); },
        [self, duration, speed, completion = std::move(completion)](bool finished) mutable {
            // The stay counts from the end of the fade-in: a duration of 1 and a speed of 0.5 take
            // 0.5 + 1 + 0.5 = 2 s. An interrupted fade-in starts no fade-out.
            if (finished) self->fadeAfter(duration, speed, std::move(completion));
        });
}

void UINotifyView::fadeAfter(double delay, double speed, std::function<void()> completion) {
    auto self = std::static_pointer_cast<UINotifyView>(shared_from_this());
    performBlock(
        [self, speed, completion = std::move(completion)] {
            platform::View::animateWithDuration(
                speed, [self] { self->setCurrentOpacity(0); },
                [self, completion](bool finished) {
                    if (!finished) return;
                    // Cleared before the completion runs, so code in the completion already sees
                    // the notice as idle.
                    self->isAnimating_ = false;
                    if (completion) completion();
                });
        },
        delay);
}

}  // namespace otter

#include "app/ui/ButtonView.h"

#include <algorithm>

#include "app/ui/ShareActivityView.h"

using namespace platform;

namespace tovaran {

ButtonView::ButtonView(Private, std::string text, std::shared_ptr<const Image> image, Handler handler)
    : View({0, 0, kButtonViewSide, kButtonViewSide}), text(std::move(text)), image(std::move(image)) {
    if (handler) this->handler = std::move(handler);
}

std::shared_ptr<ButtonView> ButtonView::create(std::string text, std::shared_ptr<const Image> image, Handler handler) {
    auto view = std::make_shared<ButtonView>(Private(), std::move(text), std::move(image), std::move(handler));
    view->setUp();
    return view;
}

void ButtonView::setUp() {
    imageButton = Button::buttonWithType(ButtonType::Custom);
    imageButton->setImage(image, kControlStateNormal);
    // The button belongs to this widget, so it never outlives it.
    imageButton->addTarget(
        this, [this](Control& sender) { buttonClicked(sender); }, kControlEventTouchUpInside);
    addSubview(imageButton);

    textLabel = std::make_shared<Label>();
    textLabel->setBackgroundColor(Color::clearColor());
    textLabel->font = Font::systemFontOfSize(kButtonViewFontSize);
    textLabel->textAlignment = TextAlignment::Center;
    textLabel->text = text;
    addSubview(textLabel);

    setNeedsLayout();
    layoutIfNeeded();
}

ButtonView::~ButtonView() = default;

void ButtonView::layoutSubviews() {
    const Rect b = bounds();
    // The image button at the top, 10 points from each side; the label below
    // it across the whole width; both centred horizontally.
    const double side = kButtonViewImageSide;
    imageButton->setFrame({b.origin.x + (b.size.width - side) / 2, b.origin.y, side, side});
    textLabel->setFrame({b.origin.x, b.origin.y + side, b.size.width, std::max(0.0, b.size.height - side)});
}

void ButtonView::buttonClicked(Control&) {
    // The handler or the hiding may drop the last other reference.
    auto keep = shared_from_this();
    if (handler) handler(*this);
    if (auto panel = activityView.lock()) panel->hide();
}

}  // namespace tovaran

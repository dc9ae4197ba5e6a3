#include "app/ui/ShareActivityView.h"

#include <algorithm>
#include <cmath>

using namespace platform;

namespace tovaran {

namespace {

using Attribute = LayoutAttribute;

std::shared_ptr<LayoutConstraint> equal(const std::shared_ptr<View>& first, Attribute firstAttribute,
                                        const std::shared_ptr<View>& second, Attribute secondAttribute,
                                        double constant = 0) {
    return LayoutConstraint::constraintWithItem(first, firstAttribute, LayoutRelation::Equal, second, secondAttribute,
                                                1, constant);
}

std::shared_ptr<LayoutConstraint> fixed(const std::shared_ptr<View>& view, Attribute attribute, double constant) {
    return LayoutConstraint::constraintWithItem(view, attribute, LayoutRelation::Equal, nullptr,
                                                Attribute::NotAnAttribute, 1, constant);
}

// Leading and trailing edges of the view on those of its container.
void spanWidth(std::vector<std::shared_ptr<LayoutConstraint>>& out, const std::shared_ptr<View>& view,
               const std::shared_ptr<View>& container) {
    out.push_back(equal(view, Attribute::Leading, container, Attribute::Leading));
    out.push_back(equal(view, Attribute::Trailing, container, Attribute::Trailing));
}

void setFrameIfChanged(View& view, const Rect& frame) {
    if (view.frame() != frame) view.setFrame(frame);
}

}  // namespace

ShareActivityView::ShareActivityView(Private, std::string title, const std::shared_ptr<View>& referView)
    : title(std::move(title)), referView(referView) {}

std::shared_ptr<ShareActivityView> ShareActivityView::create(std::string title,
                                                             const std::shared_ptr<View>& referView) {
    auto panel = std::make_shared<ShareActivityView>(Private(), std::move(title), referView);
    panel->setUp();
    return panel;
}

void ShareActivityView::setUp() {
    translatesAutoresizingMaskIntoConstraints = false;
    setBackgroundColor(Color::blackColor().withAlpha(0.3));

    contentView = std::make_shared<View>();
    contentView->translatesAutoresizingMaskIntoConstraints = false;

    closeButton = Button::buttonWithType(ButtonType::Custom);
    closeButton->translatesAutoresizingMaskIntoConstraints = false;
    closeButton->setBackgroundColor(Color::clearColor());
    // The panel owns its controls, so they never outlive it.
    closeButton->addTarget(
        this, [this](Control& sender) { closeButtonClicked(sender); }, kControlEventTouchUpInside);
    addSubview(closeButton);
    addSubview(contentView);

    titleLabel = std::make_shared<Label>();
    titleLabel->translatesAutoresizingMaskIntoConstraints = false;
    titleLabel->setBackgroundColor(Color::clearColor());
    titleLabel->textAlignment = TextAlignment::Center;
    titleLabel->font = Font::systemFontOfSize(kShareActivityTitleFontSize);
    titleLabel->text = title;
    contentView->addSubview(titleLabel);

    cancelButton = Button::buttonWithType(ButtonType::System);
    cancelButton->translatesAutoresizingMaskIntoConstraints = false;
    cancelButton->setTitle("取 消", kControlStateNormal);
    cancelButton->setTitleColor(Color::fromWhite(192.0 / 255), kControlStateNormal);
    cancelButton->addTarget(
        this, [this](Control& sender) { closeButtonClicked(sender); }, kControlEventTouchUpInside);
    contentView->addSubview(cancelButton);

    iconView = std::make_shared<View>();
    iconView->translatesAutoresizingMaskIntoConstraints = false;
    contentView->addSubview(iconView);

    setBgColor(Color::whiteColor().withAlpha(0.95));
    setNumberOfButtonPerLine(kShareActivityDefaultButtonsPerLine);

    auto swipe = std::make_shared<SwipeGestureRecognizer>(
        this, [this](GestureRecognizer& recognizer) { swipeHandler(recognizer); });
    swipe->direction = kSwipeGestureRecognizerDirectionDown;
    addGestureRecognizer(swipe);
}

ShareActivityView::~ShareActivityView() { NotificationCenter::defaultCenter()->removeObserver(this); }

void ShareActivityView::setBgColor(std::optional<Color> color) {
    bgColor_ = color;
    contentView->setBackgroundColor(color);
}

void ShareActivityView::setNumberOfButtonPerLine(int32_t numberOfButtonPerLine) {
    numberOfButtonPerLine_ = numberOfButtonPerLine;
    calculateButtonSpaceWithNumberOfButtonPerLine(numberOfButtonPerLine);
}

void ShareActivityView::calculateButtonSpaceWithNumberOfButtonPerLine(int32_t n) {
    auto refer = referView.lock();
    const double width = refer ? refer->bounds().size.width : 0;
    double space = n >= 1 ? (width - kButtonViewSide * n) / (n + 1) : -1;
    if (space < 0 && n != kShareActivityDefaultButtonsPerLine) {
        calculateButtonSpaceWithNumberOfButtonPerLine(kShareActivityDefaultButtonsPerLine);
        return;
    }
    if (space < 0) {
        // Not even four fit: as many as fit, at least one, never a negative gap.
        n = std::max(1, int32_t(std::floor(width / kButtonViewSide)));
        space = std::max(0.0, (width - kButtonViewSide * n) / (n + 1));
    }
    workingNumberOfButtonPerLine = n;
    buttonSpace = space;
}

void ShareActivityView::addButtonView(const std::shared_ptr<ButtonView>& buttonView) {
    if (!buttonView) return;
    buttonArray.push_back(buttonView);
    buttonView->activityView = std::static_pointer_cast<ShareActivityView>(shared_from_this());
}

double ShareActivityView::iconViewHeight(int32_t lines) {
    return kButtonViewSide * lines + kShareActivityMargin * (lines + 1);
}

double ShareActivityView::contentViewHeight(int32_t lines) {
    return kShareActivityMargin + kShareActivityTitleHeight + kShareActivityMargin + iconViewHeight(lines) +
           kShareActivityMargin + kShareActivityCancelHeight + kShareActivityMargin;
}

// --- Constraints ----------------------------------------------------------------------------------

void ShareActivityView::makeFixedConstraints() {
    auto self = shared_from_this();
    auto refer = referView.lock();
    if (refer && referConstraints_.empty() && superview() == refer) {
        referConstraints_ = {equal(self, Attribute::Width, refer, Attribute::Width),
                             equal(self, Attribute::Height, refer, Attribute::Height),
                             equal(self, Attribute::Leading, refer, Attribute::Leading),
                             equal(self, Attribute::Top, refer, Attribute::Top)};
        refer->addConstraints(referConstraints_);
    }
    if (fixedConstraintsMade_) return;
    fixedConstraintsMade_ = true;

    std::vector<std::shared_ptr<LayoutConstraint>> own;
    spanWidth(own, closeButton, self);
    spanWidth(own, contentView, self);
    own.push_back(equal(closeButton, Attribute::Top, self, Attribute::Top));
    auto closeHeight = equal(closeButton, Attribute::Height, self, Attribute::Height);
    closeHeight->priority = 999;
    own.push_back(closeHeight);
    own.push_back(equal(contentView, Attribute::Top, closeButton, Attribute::Bottom));
    addConstraints(own);

    std::vector<std::shared_ptr<LayoutConstraint>> content;
    for (const auto& view :
         {std::static_pointer_cast<View>(titleLabel), iconView, std::static_pointer_cast<View>(cancelButton)})
        spanWidth(content, view, contentView);
    content.push_back(equal(titleLabel, Attribute::Top, contentView, Attribute::Top, kShareActivityMargin));
    content.push_back(fixed(titleLabel, Attribute::Height, kShareActivityTitleHeight));
    content.push_back(equal(iconView, Attribute::Top, titleLabel, Attribute::Bottom, kShareActivityMargin));
    content.push_back(equal(cancelButton, Attribute::Top, iconView, Attribute::Bottom, kShareActivityMargin));
    content.push_back(fixed(cancelButton, Attribute::Height, kShareActivityCancelHeight));
    content.push_back(equal(contentView, Attribute::Bottom, cancelButton, Attribute::Bottom, kShareActivityMargin));
    contentView->addConstraints(content);
}

void ShareActivityView::replaceIconViewHeightConstraint() {
    if (iconViewHeightConstraint) iconView->removeConstraint(iconViewHeightConstraint);
    iconViewHeightConstraint = fixed(iconView, Attribute::Height, iconViewHeight(lines));
    iconView->addConstraint(iconViewHeightConstraint);
}

void ShareActivityView::updateConstraints() {
    makeFixedConstraints();
    replaceIconViewHeightConstraint();
    View::updateConstraints();
}

void ShareActivityView::removeButtonConstraints() {
    iconView->removeConstraints(buttonConstraintsArray);
    buttonConstraintsArray.clear();
}

// --- Layout ------------------------------------------------------------------------------------------

void ShareActivityView::layoutSubviews() {
    // The panel covers the view whole.
    if (auto refer = referView.lock(); refer && superview() == refer) setFrameIfChanged(*this, refer->bounds());
    const Rect b = bounds();
    const double width = b.size.width;
    const double contentHeight = contentViewHeight(lines);
    // While showing, the content area's bottom is the panel's and the close
    // area gives way above it; otherwise the close area is as tall as the
    // panel and the content area waits below the bottom edge.
    const double closeHeight =
        contentViewAndViewConstraint ? std::max(0.0, b.size.height - contentHeight) : b.size.height;
    const double contentTop = contentViewAndViewConstraint ? b.size.height - contentHeight : b.size.height;
    setFrameIfChanged(*closeButton, {b.origin.x, b.origin.y, width, closeHeight});
    setFrameIfChanged(*contentView, {b.origin.x, b.origin.y + contentTop, width, contentHeight});

    double y = kShareActivityMargin;
    setFrameIfChanged(*titleLabel, {0, y, width, kShareActivityTitleHeight});
    y += kShareActivityTitleHeight + kShareActivityMargin;
    setFrameIfChanged(*iconView, {0, y, width, iconViewHeight(lines)});
    y += iconViewHeight(lines) + kShareActivityMargin;
    setFrameIfChanged(*cancelButton, {0, y, width, kShareActivityCancelHeight});

    const int32_t perLine = std::max(1, workingNumberOfButtonPerLine);
    for (size_t i = 0; i < buttonArray.size(); ++i) {
        const auto row = int32_t(i) / perLine;
        const auto column = int32_t(i) % perLine;
        setFrameIfChanged(*buttonArray[i],
                          {kButtonViewSide * column + (column + 1) * buttonSpace,
                           kButtonViewSide * row + kShareActivityMargin * (row + 1), kButtonViewSide, kButtonViewSide});
    }
}

void ShareActivityView::prepareForShow() {
    const int32_t perLine = std::max(1, workingNumberOfButtonPerLine);
    lines = int32_t((buttonArray.size() + perLine - 1) / perLine);
    removeButtonConstraints();
    for (size_t i = 0; i < buttonArray.size(); ++i) {
        const auto& button = buttonArray[i];
        button->translatesAutoresizingMaskIntoConstraints = false;
        if (button->superview() != iconView) iconView->addSubview(button);
        const auto row = int32_t(i) / perLine;
        const auto column = int32_t(i) % perLine;
        auto top = equal(button, Attribute::Top, iconView, Attribute::Top,
                         kButtonViewSide * row + kShareActivityMargin * (row + 1));
        auto leading = equal(button, Attribute::Leading, iconView, Attribute::Leading,
                             kButtonViewSide * column + (column + 1) * buttonSpace);
        buttonConstraintsArray.push_back(top);
        buttonConstraintsArray.push_back(leading);
    }
    iconView->addConstraints(buttonConstraintsArray);
    updateConstraintsIfNeeded();
    setNeedsLayout();
    layoutIfNeeded();
}

// --- Showing and hiding ------------------------------------------------------------------------------

void ShareActivityView::show() {
    if (show_) return;
    auto refer = referView.lock();
    if (!refer) return;
    auto self = std::static_pointer_cast<ShareActivityView>(shared_from_this());
    refer->addSubview(self);
    setNeedsUpdateConstraints();
    setAlpha(0);
    prepareForShow();
    contentViewAndViewConstraint = equal(contentView, Attribute::Bottom, self, Attribute::Bottom);
    addConstraint(contentViewAndViewConstraint);
    View::animateWithDuration(kShareActivityAnimationDuration, [self] {
        self->setAlpha(1);
        self->setNeedsLayout();
        self->layoutIfNeeded();
    });
    show_ = true;
}

void ShareActivityView::hide() {
    if (!show_) return;
    auto self = std::static_pointer_cast<ShareActivityView>(shared_from_this());
    View::animateWithDuration(
        kShareActivityAnimationDuration,
        [self] {
            self->setAlpha(0);
            if (self->contentViewAndViewConstraint) self->removeConstraint(self->contentViewAndViewConstraint);
            self->contentViewAndViewConstraint.reset();
            self->setNeedsLayout();
            self->layoutIfNeeded();
        },
        [self](bool) {
            self->show_ = false;
            if (auto refer = self->superview()) refer->removeConstraints(self->referConstraints_);
            self->referConstraints_.clear();
            self->removeFromSuperview();
        });
}

void ShareActivityView::closeButtonClicked(Control&) { hide(); }

void ShareActivityView::swipeHandler(GestureRecognizer&) {
    if (useGesturer) hide();
}

void ShareActivityView::deviceRotate(const Notification&) {
    removeButtonConstraints();
    calculateButtonSpaceWithNumberOfButtonPerLine(numberOfButtonPerLine_);
    prepareForShow();
    replaceIconViewHeightConstraint();
}

}  // namespace tovaran

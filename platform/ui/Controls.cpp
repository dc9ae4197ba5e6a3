/*
 * Runs the user-facing behaviour of the ready-made views: control state and events, text
 * measuring, button layout, editing focus and bar items. A control's state setters call
 * stateDidChange on a real change, and Button answers by recomputing what its label and image view
 * show. Simulated input comes in through tap, typeText and pressReturn and ends in the action
 * lists, with a text field's delegate asked before its text changes. Text fields share one
 * process-wide weak reference to the field being edited, so the old holder has to resign before a
 * new one takes over. Controls must be owned by a shared_ptr before they send events.
 */
#include "platform/ui/Controls.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Text.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Timer.h"

namespace platform {

// --- Control -------------------------------------------------------------------------

void Control::sendActionsForControlEvents(ControlEvents controlEvents) {
    // Keeps the control alive while its actions run, since an action may drop the last other
    // reference to it. shared_from_this throws when no shared_ptr owns the control, so events
    // can't be sent from a constructor or for a control on the stack.
    auto keep = shared_from_this();
    actions_.send(*this, controlEvents);
}

// Setting the value it already has ends early, so stateDidChange marks a real change. The field is
// written before the hook because overrides such as Button's read state() from it.
void Control::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    stateDidChange();
}

void Control::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    stateDidChange();
}

void Control::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    stateDidChange();
}

// Flags combine: highlighted and selected give 1 | 4 = 5. Normal is 0, the absence of flags, so it
// can't be tested with &.
ControlState Control::state() const {
    ControlState s = kControlStateNormal;
    if (highlighted_) s |= kControlStateHighlighted;
    if (!enabled_) s |= kControlStateDisabled;
    if (selected_) s |= kControlStateSelected;
    return s;
}

// Touch-down actions see the control highlighted and tracking; both are cleared before
// touch-up-inside, so those actions see it at rest. The conditions are tested once, before
// touch-down.
bool Control::tap() {
    if (!enabled_ || !userInteractionEnabled || isHidden()) return false;
    // sendActionsForControlEvents holds the control for its own call; this reference also covers
    // the steps between the two sends, should a touch-down action release the control.
    auto keep = shared_from_this();
    tracking_ = true;
    setHighlighted(true);
    sendActionsForControlEvents(kControlEventTouchDown);
    setHighlighted(false);
    tracking_ = false;
    sendActionsForControlEvents(kControlEventTouchUpInside);
    return true;
}

// --- Label ------------------------------------------------------------------------------

Label::Label(const Rect& frame) : View(frame) { userInteractionEnabled = false; }

// The height offered plays no part: the text is measured with unlimited height, and numberOfLines
// is what bounds it.
Size Label::sizeThatFits(Size size) const {
    const double width = size.width > 0 ? size.width : kTextUnlimited;
    return textSize(text, font, {width, kTextUnlimited}, lineBreakMode, numberOfLines);
}

// Wraps at preferredMaxLayoutWidth and not at the current bounds, so the answer doesn't change
// when layout resizes the label.
Size Label::intrinsicContentSize() const {
    const double width = preferredMaxLayoutWidth > 0 ? preferredMaxLayoutWidth : kTextUnlimited;
    return textSize(text, font, {width, kTextUnlimited}, lineBreakMode, numberOfLines);
}

std::vector<std::string> Label::displayedLines() const {
    const Rect b = bounds();
    auto lines = textLines(text, font, b.size.width > 0 ? b.size.width : kTextUnlimited, lineBreakMode);
    size_t count = lines.size();
    if (numberOfLines > 0) count = std::min(count, size_t(numberOfLines));
    const double lh = font.lineHeight();
    // Whole lines that fit the height, but at least one: with a line height of 18, a height of 50
    // gives floor(2.78) = 2 lines and a height of 10 still gives 1. A height of 0 sets no limit.
    if (lh > 0 && b.size.height > 0) count = std::min(count, size_t(std::max(1.0, std::floor(b.size.height / lh))));
    lines.resize(std::min(count, lines.size()));
    return lines;
}

// --- ImageView -----------------------------------------------------------------------------

ImageView::ImageView(const Rect& frame) : View(frame) { userInteractionEnabled = false; }

// The base class is initialised before the members, so img still holds the image when its size is
// read; the move into image comes after.
ImageView::ImageView(std::shared_ptr<const Image> img, std::shared_ptr<const Image> highlighted)
    : View(img ? Rect{{0, 0}, img->size()} : Rect{}), image(std::move(img)), highlightedImage(std::move(highlighted)) {
    userInteractionEnabled = false;
}

void ImageView::startAnimating() {
    if (animationImages.empty()) return;
    animating_ = true;
    // Each start and stop takes a new number. The end timer of an earlier start then finds a
    // different number and leaves the newer animation running.
    const uint64_t generation = ++animationGeneration_;
    if (animationRepeatCount <= 0) return;
    // With 15 images and no duration a pass takes 15 / 30 = 0.5 s, so a repeat count of 3 ends the
    // animation after 1.5 s.
    const double pass = animationDuration > 0 ? animationDuration : double(animationImages.size()) / 30.0;
    // Held weakly so that the pending timer doesn't keep the view alive. For a view no shared_ptr
    // owns this is empty, and the timer then does nothing.
    std::weak_ptr<View> weak = weak_from_this();
    performAfterDelay(
        this,
        [weak, generation] {
            auto view = std::static_pointer_cast<ImageView>(weak.lock());
            if (view && view->animationGeneration_ == generation) view->animating_ = false;
        },
        pass * double(animationRepeatCount), {}, {kRunLoopCommonModes});
}

void ImageView::stopAnimating() {
    animating_ = false;
    ++animationGeneration_;
}

Size ImageView::sizeThatFits(Size size) const {
    (void)size;
    return image ? image->size() : bounds().size;
}

// Without an image it reports no intrinsic metric, while sizeThatFits falls back to the current
// size.
Size ImageView::intrinsicContentSize() const {
    return image ? image->size() : Size{kViewNoIntrinsicMetric, kViewNoIntrinsicMetric};
}

// --- Button ------------------------------------------------------------------------------

Button::Button(const Rect& frame)
    : Control(frame), titleLabel_(std::make_shared<Label>()), imageView_(std::make_shared<ImageView>()) {
    // The two views are made here but not added: no shared_ptr owns the button during
    // construction, so refresh() or buttonWithType adds them later. Both stay hidden until
    // refresh() finds something to show.
    titleLabel_->font = Font::systemFontOfSize(15);
    titleLabel_->textAlignment = TextAlignment::Center;
    titleLabel_->setHidden(true);
    imageView_->setHidden(true);
    imageView_->contentMode = ViewContentMode::Center;
}

// The type is set before refresh() because the default title colour depends on it.
std::shared_ptr<Button> Button::buttonWithType(ButtonType type) {
    auto b = std::make_shared<Button>();
    b->type_ = type;
    b->addSubview(b->imageView_);
    b->addSubview(b->titleLabel_);
    b->refresh();
    return b;
}

// Tries the exact state, then selected if that flag is set, then normal: state 5 (highlighted and
// selected) looks up 5, 4 and 0, and state 2 (disabled) looks up 2 and 0. An empty optional or
// null image counts as unset, so storing one restores the fallback. An empty string is a set value
// and stops the search.
template <class V>
V Button::lookup(const std::map<ControlState, V>& values, ControlState state) {
    auto it = values.find(state);
    if (it != values.end() && it->second) return it->second;
    // A highlighted selected button falls back to selected, then normal.
    if (state & kControlStateSelected) {
        it = values.find(kControlStateSelected);
        if (it != values.end() && it->second) return it->second;
    }
    it = values.find(kControlStateNormal);
    return it != values.end() ? it->second : V{};
}

void Button::setTitle(std::optional<std::string> title, ControlState state) {
    titles_[state] = std::move(title);
    refresh();
}
std::optional<std::string> Button::titleForState(ControlState state) const { return lookup(titles_, state); }

void Button::setTitleColor(std::optional<Color> color, ControlState state) {
    titleColors_[state] = color;
    refresh();
}
std::optional<Color> Button::titleColorForState(ControlState state) const { return lookup(titleColors_, state); }

void Button::setTitleShadowColor(std::optional<Color> color, ControlState state) {
    titleShadowColors_[state] = color;
    refresh();
}
std::optional<Color> Button::titleShadowColorForState(ControlState state) const {
    return lookup(titleShadowColors_, state);
}

void Button::setImage(std::shared_ptr<const Image> image, ControlState state) {
    images_[state] = std::move(image);
    refresh();
}
std::shared_ptr<const Image> Button::imageForState(ControlState state) const { return lookup(images_, state); }

void Button::setBackgroundImage(std::shared_ptr<const Image> image, ControlState state) {
    backgroundImages_[state] = std::move(image);
    refresh();
}
std::shared_ptr<const Image> Button::backgroundImageForState(ControlState state) const {
    return lookup(backgroundImages_, state);
}

Color Button::currentTitleColor() const {
    if (auto c = titleColorForState(state())) return *c;
    return type_ == ButtonType::Custom ? Color::whiteColor() : tintColor();
}

// Copies the values for the current state into the label and image view. Text, colours or an image
// set directly on those views last until the next refresh, which each setter here and each state
// change triggers.
void Button::refresh() {
    // The label and image view join the button the first time they are needed.
    if (!titleLabel_->superview() && weak_from_this().lock()) {
        addSubview(imageView_);
        addSubview(titleLabel_);
    }
    const auto title = currentTitle();
    titleLabel_->text = title.value_or("");
    titleLabel_->setHidden(!title || title->empty());
    titleLabel_->textColor = currentTitleColor();
    titleLabel_->shadowColor = currentTitleShadowColor();
    imageView_->image = currentImage();
    imageView_->setHidden(!imageView_->image);
    // Title and image sizes may differ between states, so the frames have to be worked out again
    // in layoutSubviews.
    setNeedsLayout();
}

Size Button::sizeThatFits(Size size) const {
    (void)size;
    const auto title = currentTitle();
    const Size t = title ? textSize(*title, titleLabel_->font) : Size{};
    const auto image = currentImage();
    const Size i = image ? image->size() : Size{};
    Size s{t.width + i.width, std::max(t.height, i.height)};
    // The background sets a minimum and isn't added on: a 60 × 18 title and a 20 × 24 image need
    // 80 × 24, a 100 × 30 background raises that to 100 × 30, and content insets of 5 on each side
    // make it 110 × 40.
    if (auto bg = currentBackgroundImage()) {
        s.width = std::max(s.width, bg->size().width);
        s.height = std::max(s.height, bg->size().height);
    }
    return {s.width + contentEdgeInsets.left + contentEdgeInsets.right,
            s.height + contentEdgeInsets.top + contentEdgeInsets.bottom};
}

void Button::layoutSubviews() {
    const Rect content = insetRect(bounds(), contentEdgeInsets);
    const auto title = currentTitle();
    const Size t = title ? textSize(*title, titleLabel_->font) : Size{};
    const auto image = currentImage();
    const Size i = image ? image->size() : Size{};
    // Left edge of the image and title taken as one block. In a content rect from 0 to 100, a 20
    // wide image and a 60 wide title start at 50 - 40 = 10: the image spans 10 to 30, the title 30
    // to 90.
    const double x0 = content.midX() - (t.width + i.width) / 2;
    // The image and title insets are applied after both are placed, so changing one view's insets
    // doesn't move the other.
    imageView_->setFrame(insetRect({x0, content.midY() - i.height / 2, i.width, i.height}, imageEdgeInsets));
    titleLabel_->setFrame(
        insetRect({x0 + i.width, content.midY() - t.height / 2, t.width, t.height}, titleEdgeInsets));
}

// --- ActivityIndicatorView ------------------------------------------------------------------

namespace {

Size indicatorSize(ActivityIndicatorViewStyle style) {
    return style == ActivityIndicatorViewStyle::WhiteLarge ? Size{37, 37} : Size{20, 20};
}

}  // namespace

// Starts hidden because it isn't animating and hidesWhenStopped_ begins true. The frame takes its
// size from the style here; assigning another style later changes sizeThatFits but not the frame.
ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorViewStyle style)
    : View({{0, 0}, indicatorSize(style)}), activityIndicatorViewStyle(style) {
    setHidden(true);
}

ActivityIndicatorView::ActivityIndicatorView(const Rect& frame) : View(frame) { setHidden(true); }

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
    hidesWhenStopped_ = hides;
    // Applies at once to a stopped indicator, so passing false shows it. While animating, the new
    // value waits for stopAnimating.
    if (!animating_) setHidden(hides);
}

void ActivityIndicatorView::startAnimating() {
    animating_ = true;
    setHidden(false);
}

void ActivityIndicatorView::stopAnimating() {
    animating_ = false;
    if (hidesWhenStopped_) setHidden(true);
}

Size ActivityIndicatorView::sizeThatFits(Size size) const {
    (void)size;
    return indicatorSize(activityIndicatorViewStyle);
}

// --- TextField -------------------------------------------------------------------------------

namespace {

// Never destroyed, like the UI's other process-wide state.
std::weak_ptr<TextField>& firstResponder() {
    // The weak reference expires with its field, so destroying a field that is being edited leaves
    // no first responder and needs no clean-up in the destructor.
    static auto& responder = *new std::weak_ptr<TextField>;
    return responder;
}

}  // namespace

TextField::~TextField() = default;

bool TextField::isFirstResponder() const { return firstResponder().lock().get() == this; }

// The field's own delegate is asked first, so its refusal leaves the previous field editing. The
// previous field must then resign, which its delegate may refuse too; its did-end callbacks
// therefore run before this field's did-begin ones.
bool TextField::becomeFirstResponder() {
    if (isFirstResponder()) return true;
    auto self = std::static_pointer_cast<TextField>(shared_from_this());
    if (auto d = delegate.lock(); d && !d->textFieldShouldBeginEditing(*self)) return false;
    if (auto other = firstResponder().lock(); other && !other->resignFirstResponder()) return false;
    // Set before the callbacks, so that isEditing() is already true inside them.
    firstResponder() = self;
    if (auto d = delegate.lock()) d->textFieldDidBeginEditing(*self);
    sendActionsForControlEvents(kControlEventEditingDidBegin);
    return true;
}

bool TextField::resignFirstResponder() {
    // A field that isn't being edited has nothing to give up, so this counts as success and calls
    // no one.
    if (!isFirstResponder()) return true;
    auto self = std::static_pointer_cast<TextField>(shared_from_this());
    if (auto d = delegate.lock(); d && !d->textFieldShouldEndEditing(*self)) return false;
    // Cleared before the callbacks, so a did-end handler that makes another field first responder
    // finds no holder to resign.
    firstResponder().reset();
    if (auto d = delegate.lock()) d->textFieldDidEndEditing(*self);
    sendActionsForControlEvents(kControlEventEditingDidEnd);
    return true;
}

bool TextField::typeText(const std::string& typed) {
    // Focus is taken before the change is offered to the delegate, so a field whose typing is
    // refused there stays first responder.
    if (!isEnabled() || !becomeFirstResponder()) return false;
    auto self = std::static_pointer_cast<TextField>(shared_from_this());
    // Typing is a zero-length replacement at the end: for the text "ab" and a typed "c" the
    // delegate gets location 2, length 0. The location counts UTF-16 units and can differ from
    // text.size() when the text isn't ASCII.
    if (auto d = delegate.lock(); d && !d->shouldChangeCharactersInRange(*self, utf16Length(text), 0, typed))
        return false;
    text += typed;
    sendActionsForControlEvents(kControlEventEditingChanged);
    return true;
}

bool TextField::pressReturn() {
    if (!isFirstResponder()) return false;
    auto self = std::static_pointer_cast<TextField>(shared_from_this());
    // True without a delegate. The answer is passed back to the caller but doesn't hold back the
    // event below, and the field stays first responder unless a handler resigns it.
    const bool ok = !delegate.lock() || delegate.lock()->textFieldShouldReturn(*self);
    sendActionsForControlEvents(kControlEventEditingDidEndOnExit);
    return ok;
}

// --- Bar items -------------------------------------------------------------------------------

BarButtonItem::BarButtonItem(std::string t, BarButtonItemStyle s, const void* target, Action action)
    : title(std::move(t)), style(s) {
    // Without an action the target is dropped as well: target() stays nullptr, hasAction() is
    // false, and tap() goes on to the custom view.
    if (action) setAction(target, std::move(action));
}

BarButtonItem::BarButtonItem(std::shared_ptr<const Image> img, BarButtonItemStyle s, const void* target, Action action)
    : image(std::move(img)), style(s) {
    if (action) setAction(target, std::move(action));
}

BarButtonItem::BarButtonItem(BarButtonSystemItem systemItem, const void* target, Action action)
    : systemItem_(systemItem) {
    if (action) setAction(target, std::move(action));
}

BarButtonItem::BarButtonItem(std::shared_ptr<View> view) : customView(std::move(view)) {}

void BarButtonItem::setAction(const void* target, Action action) {
    // The list would otherwise keep the earlier action next to the new one, and a tap would send
    // both.
    actions_ = {};
    target_ = target;
    // The item has a single event, bit 1. This mask, the one in the template overload of setAction
    // and the one tap() sends must stay the same.
    actions_.add(target, std::move(action), 1);
}

// Looks up the exact state, with no fallback to normal such as Button's lookup has.
std::optional<TextAttributes> BarButtonItem::titleTextAttributesForState(ControlState state) const {
    auto it = titleAttributes_.find(state);
    if (it == titleAttributes_.end()) return std::nullopt;
    return it->second;
}

bool BarButtonItem::tap() {
    if (!enabled) return false;
    // Uses weak_from_this and not shared_from_this, so an item that no shared_ptr owns can still
    // be tapped; an owned one is kept alive while its action runs.
    auto keep = weak_from_this().lock();
    if (!actions_.empty()) {
        actions_.send(*this, 1);
        return true;
    }
    // Reached when the item has no action of its own. The control applies its own checks, so a
    // disabled or hidden one makes this answer false.
    if (auto control = std::dynamic_pointer_cast<Control>(customView)) return control->tap();
    return false;
}

std::shared_ptr<BarButtonItem> NavigationItem::leftBarButtonItem() const {
    return leftBarButtonItems.empty() ? nullptr : leftBarButtonItems.front();
}

void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item, bool animated) {
    (void)animated;
    leftBarButtonItems.clear();
    if (item) leftBarButtonItems.push_back(std::move(item));
}

void NavigationItem::setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated) {
    (void)animated;
    leftBarButtonItems = std::move(items);
}

std::shared_ptr<BarButtonItem> NavigationItem::rightBarButtonItem() const {
    return rightBarButtonItems.empty() ? nullptr : rightBarButtonItems.front();
}

void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item, bool animated) {
    (void)animated;
    rightBarButtonItems.clear();
    if (item) rightBarButtonItems.push_back(std::move(item));
}

void NavigationItem::setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated) {
    (void)animated;
    rightBarButtonItems = std::move(items);
}

// --- Bars ------------------------------------------------------------------------------------

void NavigationBar::setBackgroundImage(std::shared_ptr<const Image> image, BarMetrics barMetrics) {
    // Null removes the entry, so the map holds no null images.
    if (image)
        backgroundImages_[barMetrics] = std::move(image);
    else
        backgroundImages_.erase(barMetrics);
}

std::shared_ptr<const Image> NavigationBar::backgroundImageForBarMetrics(BarMetrics barMetrics) const {
    auto it = backgroundImages_.find(barMetrics);
    return it == backgroundImages_.end() ? nullptr : it->second;
}

void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool animated) {
    (void)animated;
    items_ = std::move(items);
}

void NavigationBar::pushNavigationItem(std::shared_ptr<NavigationItem> item, bool animated) {
    (void)animated;
    if (item) items_.push_back(std::move(item));
}

std::shared_ptr<NavigationItem> NavigationBar::popNavigationItemAnimated(bool animated) {
    (void)animated;
    if (items_.empty()) return nullptr;
    // Copied before pop_back, which destroys the element in the vector. The last remaining item
    // can be popped too.
    auto item = items_.back();
    items_.pop_back();
    return item;
}

std::shared_ptr<NavigationItem> NavigationBar::topItem() const { return items_.empty() ? nullptr : items_.back(); }

std::shared_ptr<NavigationItem> NavigationBar::backItem() const {
    // The size is tested first because it is unsigned: with fewer than two items, size() - 2 would
    // wrap to a huge index. For items A, B, C the answer is B.
    return items_.size() < 2 ? nullptr : items_[items_.size() - 2];
}

Size NavigationBar::sizeThatFits(Size size) const {
    return {size.width > 0 ? size.width : bounds().size.width, kNavigationBarHeight};
}

void Toolbar::setBackgroundImage(std::shared_ptr<const Image> image, BarPosition position, BarMetrics barMetrics) {
    // Null has to erase and not be stored: a stored null would be found by the lookup below and
    // block its fallback to BarPosition::Any.
    if (image)
        backgroundImages_[{position, barMetrics}] = std::move(image);
    else
        backgroundImages_.erase({position, barMetrics});
}

std::shared_ptr<const Image> Toolbar::backgroundImageForToolbarPosition(BarPosition position,
                                                                        BarMetrics barMetrics) const {
    auto it = backgroundImages_.find({position, barMetrics});
    // Falls back on the position but not on the metrics: Top with Compact tries (Top, Compact),
    // then (Any, Compact), and then answers nullptr.
    if (it == backgroundImages_.end()) it = backgroundImages_.find({BarPosition::Any, barMetrics});
    return it == backgroundImages_.end() ? nullptr : it->second;
}

Size Toolbar::sizeThatFits(Size size) const {
    return {size.width > 0 ? size.width : bounds().size.width, kToolbarHeight};
}

}  // namespace platform

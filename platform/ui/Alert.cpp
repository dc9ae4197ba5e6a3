/*
 * Keeps the state of alerts and action sheets and reports it to their delegates; nothing is drawn
 * here. Showing one marks it visible, puts it in a process-wide list and reports will-present at
 * once, leaving did-present to a later turn of the main run loop. Taps and direct dismissals meet
 * in dismissModal(), which takes it off the list again. No lock guards the lists or flags, so
 * calls have to stay on one thread, the one that runs the main loop.
 */
#include "platform/ui/Alert.h"

#include <algorithm>

#include "platform/threads/RunLoop.h"
#include "platform/ui/Controls.h"

namespace platform {

namespace {

// The lists, like all the UI's process-wide state, are never destroyed: what
// they hold stays until the process has ended rather than going away while
// other threads still post to it.
std::vector<std::shared_ptr<AlertView>>& visibleAlerts() {
    static auto& list = *new std::vector<std::shared_ptr<AlertView>>;
    return list;
}

std::vector<std::shared_ptr<ActionSheet>>& visibleSheets() {
    static auto& list = *new std::vector<std::shared_ptr<ActionSheet>>;
    return list;
}

std::optional<std::string> titleAt(const std::vector<std::string>& buttons, int64_t index) {
    if (index < 0 || index >= int64_t(buttons.size())) return std::nullopt;
    return buttons[size_t(index)];
}

}  // namespace

// Dismissal shared by alerts and action sheets: the delegate hears
// will-dismiss at once, then did-dismiss at once or, when animated, on the
// next turn of the main run loop.
template <class Modal>
void dismissModal(const std::shared_ptr<Modal>& self, bool& visible, std::vector<std::shared_ptr<Modal>>& shown,
                  int64_t buttonIndex, bool animated) {
    if (!visible) return;
    // The delegate hears will-dismiss while the modal is still visible and listed, and did-dismiss
    // after both have been undone, so it may show the same modal again from did-dismiss.
    if (auto d = self->delegate.lock()) d->willDismissWithButtonIndex(*self, buttonIndex);
    visible = false;
    std::erase(shown, self);
    // Holds the modal strongly, since the list may have had the last other reference and an
    // animated did-dismiss runs later. The delegate is looked up only when this runs.
    auto didDismiss = [self, buttonIndex] {
        if (auto d = self->delegate.lock()) d->didDismissWithButtonIndex(*self, buttonIndex);
    };
    if (animated)
        RunLoop::main()->perform(std::move(didDismiss));
    else
        didDismiss();
}

// A tap on a visible button: the delegate hears the click, then the modal is
// dismissed with that index, animated.
template <class Modal>
bool tapModal(Modal& modal, bool visible, int64_t buttonIndex) {
    if (!visible || buttonIndex < 0 || buttonIndex >= modal.numberOfButtons()) return false;
    // The click handler may dismiss the modal and let go of it, yet it is still used below.
    auto keepAlive = modal.shared_from_this();
    if (auto d = modal.delegate.lock()) d->clickedButtonAtIndex(modal, buttonIndex);
    // Does nothing when the click handler has already dismissed the modal, so the index the
    // handler chose is the one reported.
    modal.dismissWithClickedButtonIndex(buttonIndex, true);
    return true;
}

// --- AlertView ----------------------------------------------------------------------

AlertView::AlertView(std::string t, std::string m, const std::shared_ptr<AlertViewDelegate>& d,
                     std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : title(std::move(t)), message(std::move(m)), delegate(d) {
    // Cancel comes first here: with a cancel title and two others, cancel gets index 0 and the
    // others 1 and 2. Without a cancel title the others start at 0.
    if (cancelButtonTitle) cancelButtonIndex = addButtonWithTitle(std::move(*cancelButtonTitle));
    for (auto& other : otherButtonTitles) addButtonWithTitle(std::move(other));
}

AlertView::~AlertView() = default;

int64_t AlertView::firstOtherButtonIndex() const {
    for (int64_t i = 0; i < numberOfButtons(); ++i)
        if (i != cancelButtonIndex) return i;
    return -1;
}

int64_t AlertView::addButtonWithTitle(std::string t) {
    buttons_.push_back(std::move(t));
    return int64_t(buttons_.size()) - 1;
}

std::optional<std::string> AlertView::buttonTitleAtIndex(int64_t buttonIndex) const {
    return titleAt(buttons_, buttonIndex);
}

std::shared_ptr<TextField> AlertView::textFieldAtIndex(int64_t textFieldIndex) {
    const int64_t count = alertViewStyle == AlertViewStyle::Default                 ? 0
                          : alertViewStyle == AlertViewStyle::LoginAndPasswordInput ? 2
                                                                                    : 1;
    if (textFieldIndex < 0 || textFieldIndex >= count) return nullptr;
    // The first valid request makes all the fields of the style, so asking for index 1 of a login
    // alert creates both, the second one secure. Later calls return the same objects.
    while (int64_t(textFields_.size()) < count) {
        auto field = std::make_shared<TextField>();
        field->secureTextEntry = alertViewStyle == AlertViewStyle::SecureTextInput ||
                                 (alertViewStyle == AlertViewStyle::LoginAndPasswordInput && textFields_.size() == 1);
        textFields_.push_back(std::move(field));
    }
    return textFields_[size_t(textFieldIndex)];
}

void AlertView::show() {
    if (visible_) return;
    auto self = std::static_pointer_cast<AlertView>(shared_from_this());
    visible_ = true;
    // The list shares ownership while the alert is shown, so the caller needn't keep it.
    visibleAlerts().push_back(self);
    if (auto d = delegate.lock()) d->willPresentAlertView(*this);
    // Held weakly, so the pending call doesn't prolong the alert's life; one that is gone or not
    // visible when the loop gets here is skipped.
    std::weak_ptr<AlertView> weak = self;
    RunLoop::main()->perform([weak] {
        auto alert = weak.lock();
        if (!alert || !alert->visible_) return;
        if (auto d = alert->delegate.lock()) d->didPresentAlertView(*alert);
    });
}

void AlertView::dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated) {
    dismissModal(std::static_pointer_cast<AlertView>(shared_from_this()), visible_, visibleAlerts(), buttonIndex,
                 animated);
}

bool AlertView::tapButtonAtIndex(int64_t buttonIndex) { return tapModal(*this, visible_, buttonIndex); }

std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlertViews() { return visibleAlerts(); }

void AlertView::dismissAllVisible() {
    // A copy, because each dismissal erases from the live list. An alert first shown by a delegate
    // meanwhile stays up, and one that a delegate has already dismissed is skipped through its
    // visible flag.
    const auto alerts = visibleAlerts();
    for (const auto& a : alerts) a->dismissWithClickedButtonIndex(a->cancelButtonIndex, false);
}

// --- ActionSheet ---------------------------------------------------------------------

ActionSheet::ActionSheet(std::string t, const std::shared_ptr<ActionSheetDelegate>& d,
                         std::optional<std::string> cancelButtonTitle, std::optional<std::string> destructiveButtonTitle,
                         std::vector<std::string> otherButtonTitles)
    : title(std::move(t)), delegate(d) {
    // The order differs from alerts: destructive first, cancel last. With both and two others,
    // destructive gets index 0, the others 1 and 2, and cancel 3.
    if (destructiveButtonTitle) destructiveButtonIndex = addButtonWithTitle(std::move(*destructiveButtonTitle));
    for (auto& other : otherButtonTitles) addButtonWithTitle(std::move(other));
    if (cancelButtonTitle) cancelButtonIndex = addButtonWithTitle(std::move(*cancelButtonTitle));
}

ActionSheet::~ActionSheet() = default;

int64_t ActionSheet::firstOtherButtonIndex() const {
    for (int64_t i = 0; i < numberOfButtons(); ++i)
        if (i != cancelButtonIndex && i != destructiveButtonIndex) return i;
    return -1;
}

int64_t ActionSheet::addButtonWithTitle(std::string t) {
    buttons_.push_back(std::move(t));
    return int64_t(buttons_.size()) - 1;
}

std::optional<std::string> ActionSheet::buttonTitleAtIndex(int64_t buttonIndex) const {
    return titleAt(buttons_, buttonIndex);
}

// Common end of the show methods, which differ only in the view they pass on. The sheet must be
// owned by a shared_ptr, or shared_from_this() throws before any state has changed.
void ActionSheet::present(const std::shared_ptr<View>& view) {
    if (visible_) return;
    auto self = std::static_pointer_cast<ActionSheet>(shared_from_this());
    shownIn_ = view;
    visible_ = true;
    visibleSheets().push_back(self);
    if (auto d = delegate.lock()) d->willPresentActionSheet(*this);
    std::weak_ptr<ActionSheet> weak = self;
    RunLoop::main()->perform([weak] {
        auto sheet = weak.lock();
        if (!sheet || !sheet->visible_) return;
        if (auto d = sheet->delegate.lock()) d->didPresentActionSheet(*sheet);
    });
}

void ActionSheet::showInView(const std::shared_ptr<View>& view) { present(view); }

void ActionSheet::showFromToolbar(const std::shared_ptr<Toolbar>& toolbar) { present(toolbar); }

void ActionSheet::showFromBarButtonItem(const std::shared_ptr<BarButtonItem>& item, bool animated) {
    (void)animated;
    // A null item, or one without a custom view, passes null, and the sheet is shown all the same.
    present(item ? item->customView : nullptr);
}

void ActionSheet::showFromRect(const Rect& rect, const std::shared_ptr<View>& view, bool animated) {
    (void)rect;
    (void)animated;
    present(view);
}

void ActionSheet::dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated) {
    dismissModal(std::static_pointer_cast<ActionSheet>(shared_from_this()), visible_, visibleSheets(), buttonIndex,
                 animated);
}

bool ActionSheet::tapButtonAtIndex(int64_t buttonIndex) { return tapModal(*this, visible_, buttonIndex); }

std::vector<std::shared_ptr<ActionSheet>> ActionSheet::visibleActionSheets() { return visibleSheets(); }

void ActionSheet::dismissAllVisible() {
    // Copied for the same reason as the alerts. Nothing is queued, so each sheet's did-dismiss
    // comes before the next one's will-dismiss.
    const auto sheets = visibleSheets();
    for (const auto& s : sheets) s->dismissWithClickedButtonIndex(s->cancelButtonIndex, false);
}

}  // namespace platform

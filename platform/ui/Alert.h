// Alert views and action sheets, with buttons the user (a test) taps.
//
// Button indexes are those the platform gives:
//   - an alert made with a cancel button has it at index 0, the other buttons
//     follow in order; without one the others start at 0;
//   - an action sheet lists its destructive button first (index 0), then the
//     other buttons, then the cancel button last.
// addButtonWithTitle appends and answers the new index.
//
// show() (showInView for a sheet) puts the alert in the process-wide list of
// visible alerts (visibleAlertViews(), visibleActionSheets()), which holds it
// until it is dismissed; the delegate hears willPresent at once and
// didPresent on the next turn of the main run loop. A tap on a button
// (tapButtonAtIndex) tells the delegate clickedButtonAtIndex, then dismisses
// the alert with that index, animated. Dismissing tells the delegate
// willDismissWithButtonIndex and takes the alert off the list at once;
// didDismissWithButtonIndex follows on the next turn when animated, at once
// when not. A dismissal by code (dismissWithClickedButtonIndex) doesn't call
// clickedButtonAtIndex. An alert without buttons (a toast) only goes away by
// code. Delegates are held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace platform {

class AlertView;
class ActionSheet;
class TextField;
class Toolbar;
class BarButtonItem;

// Every operation optional.
class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void clickedButtonAtIndex(AlertView& alertView, int64_t buttonIndex) {
        (void)alertView, (void)buttonIndex;
    }
    virtual void willPresentAlertView(AlertView& alertView) { (void)alertView; }
    virtual void didPresentAlertView(AlertView& alertView) { (void)alertView; }
    virtual void willDismissWithButtonIndex(AlertView& alertView, int64_t buttonIndex) {
        (void)alertView, (void)buttonIndex;
    }
    virtual void didDismissWithButtonIndex(AlertView& alertView, int64_t buttonIndex) {
        (void)alertView, (void)buttonIndex;
    }
    virtual void alertViewCancel(AlertView& alertView) { (void)alertView; }
    virtual bool alertViewShouldEnableFirstOtherButton(AlertView& alertView) {
        (void)alertView;
        return true;
    }
};

enum class AlertViewStyle : int64_t {
    Default = 0,
    SecureTextInput = 1,
    PlainTextInput = 2,
    LoginAndPasswordInput = 3,
};

class AlertView : public View {
public:
    AlertView() = default;
    AlertView(std::string title, std::string message, const std::shared_ptr<AlertViewDelegate>& delegate,
              std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});
    ~AlertView() override;

    std::string title;
    std::string message;
    std::weak_ptr<AlertViewDelegate> delegate;
    // -1: none.
    int64_t cancelButtonIndex = -1;
    // The first button that isn't the cancel button; -1 when none.
    int64_t firstOtherButtonIndex() const;
    int64_t numberOfButtons() const { return int64_t(buttons_.size()); }
    int64_t addButtonWithTitle(std::string title);
    std::optional<std::string> buttonTitleAtIndex(int64_t buttonIndex) const;
    const std::vector<std::string>& buttonTitles() const { return buttons_; }

    AlertViewStyle alertViewStyle = AlertViewStyle::Default;
    // The input fields of the style (one, or two for login and password);
    // nullptr past them.
    std::shared_ptr<TextField> textFieldAtIndex(int64_t textFieldIndex);

    // Does nothing when it is visible already.
    void show();
    // Does nothing when it isn't visible.
    void dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated);
    bool isVisible() const { return visible_; }

    // The user taps a button; false when the alert isn't visible or has no
    // such button.
    bool tapButtonAtIndex(int64_t buttonIndex);

    // The alerts shown and not yet dismissed, in the order they were shown.
    static std::vector<std::shared_ptr<AlertView>> visibleAlertViews();
    // Dismisses every visible alert (with its cancel index, not animated):
    // for tests that leave alerts behind.
    static void dismissAllVisible();

private:
    std::vector<std::string> buttons_;
    std::vector<std::shared_ptr<TextField>> textFields_;
    bool visible_ = false;
};

class ActionSheetDelegate {
public:
    virtual ~ActionSheetDelegate() = default;
    virtual void clickedButtonAtIndex(ActionSheet& actionSheet, int64_t buttonIndex) {
        (void)actionSheet, (void)buttonIndex;
    }
    virtual void willPresentActionSheet(ActionSheet& actionSheet) { (void)actionSheet; }
    virtual void didPresentActionSheet(ActionSheet& actionSheet) { (void)actionSheet; }
    virtual void willDismissWithButtonIndex(ActionSheet& actionSheet, int64_t buttonIndex) {
        (void)actionSheet, (void)buttonIndex;
    }
    virtual void didDismissWithButtonIndex(ActionSheet& actionSheet, int64_t buttonIndex) {
        (void)actionSheet, (void)buttonIndex;
    }
    virtual void actionSheetCancel(ActionSheet& actionSheet) { (void)actionSheet; }
};

enum class ActionSheetStyle : int64_t { Automatic = -1, Default = 0, BlackTranslucent = 2, BlackOpaque = 1 };

class ActionSheet : public View {
public:
    ActionSheet() = default;
    ActionSheet(std::string title, const std::shared_ptr<ActionSheetDelegate>& delegate,
                std::optional<std::string> cancelButtonTitle, std::optional<std::string> destructiveButtonTitle,
                std::vector<std::string> otherButtonTitles = {});
    ~ActionSheet() override;

    std::string title;
    std::weak_ptr<ActionSheetDelegate> delegate;
    ActionSheetStyle actionSheetStyle = ActionSheetStyle::Automatic;
    // -1: none.
    int64_t cancelButtonIndex = -1;
    int64_t destructiveButtonIndex = -1;
    // The first button that is neither the cancel nor the destructive one.
    int64_t firstOtherButtonIndex() const;
    int64_t numberOfButtons() const { return int64_t(buttons_.size()); }
    int64_t addButtonWithTitle(std::string title);
    std::optional<std::string> buttonTitleAtIndex(int64_t buttonIndex) const;
    const std::vector<std::string>& buttonTitles() const { return buttons_; }

    // Shows the sheet over the view (kept weakly: shownInView()). Does
    // nothing when it is visible already.
    void showInView(const std::shared_ptr<View>& view);
    void showFromToolbar(const std::shared_ptr<Toolbar>& toolbar);
    void showFromBarButtonItem(const std::shared_ptr<BarButtonItem>& item, bool animated);
    void showFromRect(const Rect& rect, const std::shared_ptr<View>& view, bool animated);
    std::shared_ptr<View> shownInView() const { return shownIn_.lock(); }
    void dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated);
    bool isVisible() const { return visible_; }

    bool tapButtonAtIndex(int64_t buttonIndex);

    static std::vector<std::shared_ptr<ActionSheet>> visibleActionSheets();
    static void dismissAllVisible();

private:
    void present(const std::shared_ptr<View>& view);

    std::vector<std::string> buttons_;
    std::weak_ptr<View> shownIn_;
    bool visible_ = false;
};

}  // namespace platform

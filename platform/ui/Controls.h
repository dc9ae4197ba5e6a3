// Controls and the other ready-made views: Control (targets and actions per
// control event), Button, Label, ImageView, ActivityIndicatorView, TextField,
// the bar items (BarButtonItem, NavigationItem) and the bars (NavigationBar,
// Toolbar).
//
// Tests act as the user with tap(): Control::tap sends touch-down and
// touch-up-inside to an enabled control that takes touches and shows, and
// BarButtonItem::tap sends an enabled item's action. sendActionsForControlEvents
// sends whatever it is asked, as on the platform (enabled or not).
//
// Text is measured by the model of Font.h. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Font.h"
#include "platform/ui/TargetAction.h"
#include "platform/ui/View.h"

namespace platform {

class Image;

// --- Control -------------------------------------------------------------------------

using ControlEvents = uint64_t;
inline constexpr ControlEvents kControlEventTouchDown = 1 << 0;
inline constexpr ControlEvents kControlEventTouchDownRepeat = 1 << 1;
inline constexpr ControlEvents kControlEventTouchDragInside = 1 << 2;
inline constexpr ControlEvents kControlEventTouchDragOutside = 1 << 3;
inline constexpr ControlEvents kControlEventTouchDragEnter = 1 << 4;
inline constexpr ControlEvents kControlEventTouchDragExit = 1 << 5;
inline constexpr ControlEvents kControlEventTouchUpInside = 1 << 6;
inline constexpr ControlEvents kControlEventTouchUpOutside = 1 << 7;
inline constexpr ControlEvents kControlEventTouchCancel = 1 << 8;
inline constexpr ControlEvents kControlEventValueChanged = 1 << 12;
inline constexpr ControlEvents kControlEventEditingDidBegin = 1 << 16;
inline constexpr ControlEvents kControlEventEditingChanged = 1 << 17;
inline constexpr ControlEvents kControlEventEditingDidEnd = 1 << 18;
inline constexpr ControlEvents kControlEventEditingDidEndOnExit = 1 << 19;
inline constexpr ControlEvents kControlEventAllTouchEvents = 0x00000FFF;
inline constexpr ControlEvents kControlEventAllEditingEvents = 0x000F0000;
inline constexpr ControlEvents kControlEventAllEvents = 0xFFFFFFFF;

using ControlState = uint64_t;
inline constexpr ControlState kControlStateNormal = 0;
inline constexpr ControlState kControlStateHighlighted = 1 << 0;
inline constexpr ControlState kControlStateDisabled = 1 << 1;
inline constexpr ControlState kControlStateSelected = 1 << 2;

enum class ControlContentHorizontalAlignment : int64_t { Center = 0, Left = 1, Right = 2, Fill = 3 };
enum class ControlContentVerticalAlignment : int64_t { Center = 0, Top = 1, Bottom = 2, Fill = 3 };

class Control : public View {
public:
    using Action = std::function<void(Control& sender)>;

    explicit Control(const Rect& frame = {}) : View(frame) {}

    // A target known by its address (not retained) with a closure, or a
    // shared target held weakly with its method (taking Control& or nothing).
    void addTarget(const void* target, Action action, ControlEvents controlEvents) {
        actions_.add(target, std::move(action), controlEvents);
    }
    template <class T, class Method>
    void addTarget(const std::shared_ptr<T>& target, Method method, ControlEvents controlEvents) {
        addWeakTarget(actions_, target, method, controlEvents);
    }
    // nullptr removes every target's actions for the events.
    void removeTarget(const void* target, ControlEvents controlEvents) { actions_.remove(target, controlEvents); }
    std::vector<const void*> allTargets() const { return actions_.targets(); }
    ControlEvents allControlEvents() const { return actions_.events(); }

    // For each event, lowest bit first, the actions added for it, in order.
    void sendActionsForControlEvents(ControlEvents controlEvents);

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted);
    ControlState state() const;
    bool isTracking() const { return tracking_; }
    ControlContentHorizontalAlignment contentHorizontalAlignment = ControlContentHorizontalAlignment::Center;
    ControlContentVerticalAlignment contentVerticalAlignment = ControlContentVerticalAlignment::Center;

    // The user taps the control: when it is enabled, takes user interaction
    // and is not hidden, it is highlighted, gets touch-down, is un-highlighted
    // and gets touch-up-inside. Answers whether it was tapped.
    virtual bool tap();

protected:
    // After enabled, selected or highlighted changed.
    virtual void stateDidChange() {}

private:
    TargetActionList<Control> actions_;
    bool enabled_ = true;
    bool selected_ = false;
    bool highlighted_ = false;
    bool tracking_ = false;
};

// --- Label ----------------------------------------------------------------------------

class Label : public View {
public:
    // Takes no user interaction.
    explicit Label(const Rect& frame = {});

    std::string text;
    Font font = Font::systemFontOfSize(kSystemFontSize);
    Color textColor = Color::blackColor();
    TextAlignment textAlignment = TextAlignment::Left;
    // 0: as many as the text needs.
    int64_t numberOfLines = 1;
    LineBreakMode lineBreakMode = LineBreakMode::TruncateTail;
    std::optional<Color> shadowColor;
    Size shadowOffset{0, -1};
    std::optional<Color> highlightedTextColor;
    bool highlighted = false;
    bool enabled = true;
    bool adjustsFontSizeToFitWidth = false;
    double minimumScaleFactor = 0;
    double preferredMaxLayoutWidth = 0;

    // The text measured in the font within the width offered (none when the
    // width is 0 or less) and numberOfLines.
    Size sizeThatFits(Size size) const override;
    Size intrinsicContentSize() const override;
    // The lines the label shows in its bounds.
    std::vector<std::string> displayedLines() const;
};

// --- ImageView -------------------------------------------------------------------------

class ImageView : public View {
public:
    // Takes no user interaction.
    explicit ImageView(const Rect& frame = {});
    // The frame is (0, 0) and the image's size.
    explicit ImageView(std::shared_ptr<const Image> image, std::shared_ptr<const Image> highlightedImage = nullptr);

    std::shared_ptr<const Image> image;
    std::shared_ptr<const Image> highlightedImage;
    bool highlighted = false;
    std::vector<std::shared_ptr<const Image>> animationImages;
    std::vector<std::shared_ptr<const Image>> highlightedAnimationImages;
    // 0: one thirtieth of a second per image.
    double animationDuration = 0;
    // 0: repeats until stopped.
    int64_t animationRepeatCount = 0;

    // Does nothing without animation images. With a repeat count the
    // animation stops by itself after that many passes, by the replaceable
    // clock on the main run loop.
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }

    // The image's size (the current size without an image).
    Size sizeThatFits(Size size) const override;
    Size intrinsicContentSize() const override;

private:
    bool animating_ = false;
    uint64_t animationGeneration_ = 0;
};

// --- Button ----------------------------------------------------------------------------

enum class ButtonType : int64_t {
    Custom = 0,
    System = 1,
    DetailDisclosure = 2,
    InfoLight = 3,
    InfoDark = 4,
    ContactAdd = 5,
    RoundedRect = System,
};

// A button keeps a title, title colour, title shadow colour, image and
// background image per control state; what shows (current...) is the value
// for the button's state, else the value for the normal state. Its title label
// and image view (subviews) follow what shows.
class Button : public Control {
public:
    // A custom button.
    explicit Button(const Rect& frame = {});
    static std::shared_ptr<Button> buttonWithType(ButtonType type);
    ButtonType buttonType() const { return type_; }

    void setTitle(std::optional<std::string> title, ControlState state);
    std::optional<std::string> titleForState(ControlState state) const;
    void setTitleColor(std::optional<Color> color, ControlState state);
    std::optional<Color> titleColorForState(ControlState state) const;
    void setTitleShadowColor(std::optional<Color> color, ControlState state);
    std::optional<Color> titleShadowColorForState(ControlState state) const;
    void setImage(std::shared_ptr<const Image> image, ControlState state);
    std::shared_ptr<const Image> imageForState(ControlState state) const;
    void setBackgroundImage(std::shared_ptr<const Image> image, ControlState state);
    std::shared_ptr<const Image> backgroundImageForState(ControlState state) const;

    std::optional<std::string> currentTitle() const { return titleForState(state()); }
    // Without any colour set: white for a custom button, the tint otherwise.
    Color currentTitleColor() const;
    std::optional<Color> currentTitleShadowColor() const { return titleShadowColorForState(state()); }
    std::shared_ptr<const Image> currentImage() const { return imageForState(state()); }
    std::shared_ptr<const Image> currentBackgroundImage() const { return backgroundImageForState(state()); }

    const std::shared_ptr<Label>& titleLabel() const { return titleLabel_; }
    const std::shared_ptr<ImageView>& imageView() const { return imageView_; }

    EdgeInsets contentEdgeInsets;
    EdgeInsets titleEdgeInsets;
    EdgeInsets imageEdgeInsets;
    bool adjustsImageWhenHighlighted = true;
    bool adjustsImageWhenDisabled = true;
    bool showsTouchWhenHighlighted = false;
    bool reversesTitleShadowWhenHighlighted = false;

    // Image and title side by side, plus the content insets.
    Size sizeThatFits(Size size) const override;
    Size intrinsicContentSize() const override { return sizeThatFits({}); }
    // Centres image and title (side by side) in the content rect.
    void layoutSubviews() override;

protected:
    void stateDidChange() override { refresh(); }

private:
    template <class V>
    static V lookup(const std::map<ControlState, V>& values, ControlState state);
    void refresh();

    ButtonType type_ = ButtonType::Custom;
    std::map<ControlState, std::optional<std::string>> titles_;
    std::map<ControlState, std::optional<Color>> titleColors_;
    std::map<ControlState, std::optional<Color>> titleShadowColors_;
    std::map<ControlState, std::shared_ptr<const Image>> images_;
    std::map<ControlState, std::shared_ptr<const Image>> backgroundImages_;
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<ImageView> imageView_;
};

// --- ActivityIndicatorView ------------------------------------------------------------------

enum class ActivityIndicatorViewStyle : int64_t { WhiteLarge = 0, White = 1, Gray = 2 };

// 37 × 37 points for the large style, 20 × 20 otherwise. Hidden while
// stopped when hidesWhenStopped (the default).
class ActivityIndicatorView : public View {
public:
    explicit ActivityIndicatorView(ActivityIndicatorViewStyle style = ActivityIndicatorViewStyle::White);
    explicit ActivityIndicatorView(const Rect& frame);

    ActivityIndicatorViewStyle activityIndicatorViewStyle = ActivityIndicatorViewStyle::White;
    std::optional<Color> color;
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool hides);

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }

    Size sizeThatFits(Size size) const override;

private:
    bool hidesWhenStopped_ = true;
    bool animating_ = false;
};

// --- TextField -------------------------------------------------------------------------------

enum class TextBorderStyle : int64_t { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };
enum class TextFieldViewMode : int64_t { Never = 0, WhileEditing = 1, UnlessEditing = 2, Always = 3 };

class TextField;

// Every operation optional; the answers default to yes.
class TextFieldDelegate {
public:
    virtual ~TextFieldDelegate() = default;
    virtual bool textFieldShouldBeginEditing(TextField& textField) {
        (void)textField;
        return true;
    }
    virtual void textFieldDidBeginEditing(TextField& textField) { (void)textField; }
    virtual bool textFieldShouldEndEditing(TextField& textField) {
        (void)textField;
        return true;
    }
    virtual void textFieldDidEndEditing(TextField& textField) { (void)textField; }
    // The range is in UTF-16 units.
    virtual bool shouldChangeCharactersInRange(TextField& textField, size_t location, size_t length,
                                               const std::string& replacementString) {
        (void)textField, (void)location, (void)length, (void)replacementString;
        return true;
    }
    virtual bool textFieldShouldClear(TextField& textField) {
        (void)textField;
        return true;
    }
    virtual bool textFieldShouldReturn(TextField& textField) {
        (void)textField;
        return true;
    }
};

class TextField : public Control {
public:
    explicit TextField(const Rect& frame = {}) : Control(frame) {}
    ~TextField() override;

    std::string text;
    std::string placeholder;
    Font font = Font::systemFontOfSize(kSystemFontSize);
    std::optional<Color> textColor;
    TextAlignment textAlignment = TextAlignment::Left;
    TextBorderStyle borderStyle = TextBorderStyle::None;
    TextFieldViewMode clearButtonMode = TextFieldViewMode::Never;
    bool secureTextEntry = false;
    int64_t keyboardType = 0;
    int64_t returnKeyType = 0;
    std::weak_ptr<TextFieldDelegate> delegate;

    // Editing starts when the delegate lets it (editing-did-begin is sent).
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    bool isEditing() const { return isFirstResponder(); }

    // The user types at the end of the text: the field becomes first
    // responder when it isn't, the delegate may refuse the change, then the
    // text changes and editing-changed is sent. Answers whether it changed.
    bool typeText(const std::string& typed);
    // The user presses the return key: asks textFieldShouldReturn and sends
    // editing-did-end-on-exit.
    bool pressReturn();
};

// --- Bar items ----------------------------------------------------------------------------------

enum class BarButtonItemStyle : int64_t { Plain = 0, Bordered = 1, Done = 2 };

enum class BarButtonSystemItem : int64_t {
    Done = 0,
    Cancel = 1,
    Edit = 2,
    Save = 3,
    Add = 4,
    FlexibleSpace = 5,
    FixedSpace = 6,
    Compose = 7,
    Reply = 8,
    Action = 9,
    Organize = 10,
    Bookmarks = 11,
    Search = 12,
    Refresh = 13,
    Stop = 14,
    Camera = 15,
    Trash = 16,
    Play = 17,
    Pause = 18,
    Rewind = 19,
    FastForward = 20,
    Undo = 21,
    Redo = 22,
    PageCurl = 23,
};

// An item of a navigation bar or toolbar: a title, an image, a system item
// or a custom view, with one target and action.
class BarButtonItem : public std::enable_shared_from_this<BarButtonItem> {
public:
    using Action = std::function<void(BarButtonItem& sender)>;

    BarButtonItem() = default;
    BarButtonItem(std::string title, BarButtonItemStyle style, const void* target = nullptr, Action action = {});
    template <class T, class Method>
    BarButtonItem(std::string title, BarButtonItemStyle style, const std::shared_ptr<T>& target, Method method)
        : title(std::move(title)), style(style) {
        setAction(target, method);
    }
    BarButtonItem(std::shared_ptr<const Image> image, BarButtonItemStyle style, const void* target = nullptr,
                  Action action = {});
    BarButtonItem(BarButtonSystemItem systemItem, const void* target = nullptr, Action action = {});
    template <class T, class Method>
    BarButtonItem(BarButtonSystemItem systemItem, const std::shared_ptr<T>& target, Method method)
        : systemItem_(systemItem) {
        setAction(target, method);
    }
    explicit BarButtonItem(std::shared_ptr<View> customView);
    virtual ~BarButtonItem() = default;
    BarButtonItem(const BarButtonItem&) = delete;
    BarButtonItem& operator=(const BarButtonItem&) = delete;

    std::string title;
    std::shared_ptr<const Image> image;
    BarButtonItemStyle style = BarButtonItemStyle::Plain;
    double width = 0;
    std::shared_ptr<View> customView;
    bool enabled = true;
    int64_t tag = 0;
    std::optional<Color> tintColor;
    EdgeInsets imageInsets;
    std::optional<BarButtonSystemItem> systemItem() const { return systemItem_; }

    void setTitleTextAttributes(TextAttributes attributes, ControlState state) {
        titleAttributes_[state] = std::move(attributes);
    }
    std::optional<TextAttributes> titleTextAttributesForState(ControlState state) const;

    // The one target and action (replacing the previous ones).
    void setAction(const void* target, Action action);
    template <class T, class Method>
    void setAction(const std::shared_ptr<T>& target, Method method) {
        actions_ = {};
        addWeakTarget(actions_, target, method, 1);
        target_ = target.get();
    }
    const void* target() const { return target_; }
    bool hasAction() const { return !actions_.empty(); }

    // The user taps the item: an enabled item sends its action; an item
    // without one whose custom view is a control taps that control.
    // Answers whether anything was sent.
    bool tap();

private:
    std::optional<BarButtonSystemItem> systemItem_;
    TargetActionList<BarButtonItem> actions_;
    const void* target_ = nullptr;
    std::map<ControlState, TextAttributes> titleAttributes_;
};

// What a view controller shows in a navigation bar.
class NavigationItem {
public:
    explicit NavigationItem(std::string title = {}) : title(std::move(title)) {}

    std::string title;
    std::shared_ptr<View> titleView;
    std::string prompt;
    // The item the next controller's back button shows.
    std::shared_ptr<BarButtonItem> backBarButtonItem;
    bool hidesBackButton = false;
    void setHidesBackButton(bool hides, bool animated) {
        (void)animated;
        hidesBackButton = hides;
    }
    std::vector<std::shared_ptr<BarButtonItem>> leftBarButtonItems;
    std::vector<std::shared_ptr<BarButtonItem>> rightBarButtonItems;
    bool leftItemsSupplementBackButton = false;

    // The first of the items; setting one replaces them all (nullptr: none).
    std::shared_ptr<BarButtonItem> leftBarButtonItem() const;
    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item, bool animated = false);
    void setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);
    std::shared_ptr<BarButtonItem> rightBarButtonItem() const;
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item, bool animated = false);
    void setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);
};

// --- Bars ------------------------------------------------------------------------------------------

enum class BarStyle : int64_t { Default = 0, Black = 1, BlackOpaque = 1, BlackTranslucent = 2 };
enum class BarMetrics : int64_t { Default = 0, Compact = 1, DefaultPrompt = 101, CompactPrompt = 102 };
enum class BarPosition : int64_t { Any = 0, Bottom = 1, Top = 2, TopAttached = 3 };

// The bar of a navigation controller: the items of its stack (the top item
// last) and its appearance.
class NavigationBar : public View {
public:
    explicit NavigationBar(const Rect& frame = {}) : View(frame) {}

    BarStyle barStyle = BarStyle::Default;
    bool translucent = true;
    std::optional<Color> barTintColor;
    TextAttributes titleTextAttributes;
    std::shared_ptr<const Image> shadowImage;
    std::shared_ptr<const Image> backIndicatorImage;
    void setBackgroundImage(std::shared_ptr<const Image> image, BarMetrics barMetrics);
    std::shared_ptr<const Image> backgroundImageForBarMetrics(BarMetrics barMetrics) const;

    const std::vector<std::shared_ptr<NavigationItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<NavigationItem>> items, bool animated = false);
    void pushNavigationItem(std::shared_ptr<NavigationItem> item, bool animated = false);
    std::shared_ptr<NavigationItem> popNavigationItemAnimated(bool animated = false);
    std::shared_ptr<NavigationItem> topItem() const;
    // The item below the top one.
    std::shared_ptr<NavigationItem> backItem() const;

    // (the width offered, or the current width; 44)
    Size sizeThatFits(Size size) const override;

private:
    std::map<BarMetrics, std::shared_ptr<const Image>> backgroundImages_;
    std::vector<std::shared_ptr<NavigationItem>> items_;
};

class Toolbar : public View {
public:
    explicit Toolbar(const Rect& frame = {}) : View(frame) {}

    std::vector<std::shared_ptr<BarButtonItem>> items;
    void setItems(std::vector<std::shared_ptr<BarButtonItem>> newItems, bool animated = false) {
        (void)animated;
        items = std::move(newItems);
    }
    BarStyle barStyle = BarStyle::Default;
    bool translucent = false;
    std::optional<Color> barTintColor;
    void setBackgroundImage(std::shared_ptr<const Image> image, BarPosition position, BarMetrics barMetrics);
    std::shared_ptr<const Image> backgroundImageForToolbarPosition(BarPosition position, BarMetrics barMetrics) const;

    // (the width offered, or the current width; 44)
    Size sizeThatFits(Size size) const override;

private:
    std::map<std::pair<BarPosition, BarMetrics>, std::shared_ptr<const Image>> backgroundImages_;
};

}  // namespace platform

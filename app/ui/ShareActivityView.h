// The share panel: a dimmed cover over a view (the page's web view) with a
// content area that slides up from the bottom edge, holding a title, rows of
// target widgets (ButtonView) and a cancel button. Tapping the dimmed area,
// the cancel button, a target or swiping down closes it.
//
// Geometry, in points (W the covered view's width):
// - the panel covers the view whole; the close area fills the panel above
//   the content area;
// - content area, top to bottom: 8, the title 30 high, 8, the icon area,
//   8, the cancel button 30 high, 8; all across the whole width;
// - icon area: 70 x lines + 8 x (lines + 1) high; widget i sits at row
//   i / perLine, column i mod perLine, 70 x row + 8 x (row + 1) from the
//   icon area's top and 70 x column + (column + 1) x spacing from its
//   leading edge;
// - spacing (W - 70 x n) / (n + 1) for n widgets per row; when that is
//   negative four per row are tried, and when four don't fit either, as
//   many as fit (at least one) with a spacing of at least 0.
//
// The layout rules are also kept as layout constraints (the content area's
// bottom to the panel's while showing, the icon area's height, each widget's
// top and leading edge); the frames are set to match them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/ButtonView.h"
#include "platform/graphics/Color.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/View.h"

namespace tovaran {

// The show and hide animations' duration, in seconds.
inline constexpr double kShareActivityAnimationDuration = 0.25;
// The fixed parts of the layout, in points.
inline constexpr double kShareActivityMargin = 8;
inline constexpr double kShareActivityTitleHeight = 30;
inline constexpr double kShareActivityCancelHeight = 30;
inline constexpr double kShareActivityTitleFontSize = 18;
// The widgets per row at set-up.
inline constexpr int32_t kShareActivityDefaultButtonsPerLine = 4;

class ShareActivityView : public platform::View {
public:
    // initWithTitle:referView: (the view may be nullptr; such a panel never
    // shows). A view takes its subviews through its shared pointer, so the
    // panel is made here rather than by its constructor alone.
    static std::shared_ptr<ShareActivityView> create(std::string title,
                                                     const std::shared_ptr<platform::View>& referView);
    struct Private {
        explicit Private() = default;
    };
    ShareActivityView(Private, std::string title, const std::shared_ptr<platform::View>& referView);
    ~ShareActivityView() override;

    // The content area's colour (white at alpha 0.95 at set-up); setting it
    // also colours the content area.
    std::optional<platform::Color> bgColor() const { return bgColor_; }
    void setBgColor(std::optional<platform::Color> color);
    std::shared_ptr<platform::Label> titleLabel;
    std::shared_ptr<platform::Button> cancelButton;
    // Widgets per row asked for; setting it recomputes the spacing.
    int32_t numberOfButtonPerLine() const { return numberOfButtonPerLine_; }
    void setNumberOfButtonPerLine(int32_t numberOfButtonPerLine);
    // Whether a downward swipe closes the panel.
    bool useGesturer = true;
    bool isShowing() const { return show_; }
    std::string title;
    // The view the panel covers (not retained).
    std::weak_ptr<platform::View> referView;
    std::shared_ptr<platform::View> contentView;
    std::shared_ptr<platform::Button> closeButton;
    std::shared_ptr<platform::View> iconView;
    std::vector<std::shared_ptr<ButtonView>> buttonArray;
    // Rows of widgets.
    int32_t lines = 0;
    // Widgets per row in use.
    int32_t workingNumberOfButtonPerLine = 0;
    // Horizontal gap between widgets.
    double buttonSpace = 0;
    std::shared_ptr<platform::LayoutConstraint> contentViewAndViewConstraint;
    std::shared_ptr<platform::LayoutConstraint> iconViewHeightConstraint;
    std::vector<std::shared_ptr<platform::LayoutConstraint>> buttonConstraintsArray;

    // Appends the widget and makes this panel its panel.
    void addButtonView(const std::shared_ptr<ButtonView>& buttonView);
    // Puts the panel over the covered view and slides the content area up
    // (nothing when showing already, or when the covered view is gone).
    void show();
    // Slides the content area down and takes the panel away when that ends
    // (nothing when not showing).
    void hide();
    void calculateButtonSpaceWithNumberOfButtonPerLine(int32_t numberOfButtonPerLine);
    // Counts the rows and places the widgets in the icon area.
    void prepareForShow();
    void closeButtonClicked(platform::Control& sender);
    void swipeHandler(platform::GestureRecognizer& recognizer);
    // Places the widgets again for the covered view's current width.
    void deviceRotate(const platform::Notification& notification);

    void updateConstraints() override;
    void layoutSubviews() override;

    // The icon area's height for the rows.
    static double iconViewHeight(int32_t lines);
    // The content area's height for the rows.
    static double contentViewHeight(int32_t lines);

private:
    void setUp();
    void makeFixedConstraints();
    void replaceIconViewHeightConstraint();
    void removeButtonConstraints();

    std::optional<platform::Color> bgColor_;
    // The panel's size and place relative to the covered view (kept there
    // while the panel is in it).
    std::vector<std::shared_ptr<platform::LayoutConstraint>> referConstraints_;
    int32_t numberOfButtonPerLine_ = 0;
    bool show_ = false;
    bool fixedConstraintsMade_ = false;
};

}  // namespace tovaran

// One target of the share panel: a 70 x 70 point widget with a 50 x 50 image
// button at the top and its label below. A tap runs the handler with the
// widget, then hides the panel the widget sits in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/graphics/Image.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace tovaran {

class ShareActivityView;

// The widget's side, and its image button's side and margins, in points.
inline constexpr double kButtonViewSide = 70;
inline constexpr double kButtonViewImageSide = 50;
inline constexpr double kButtonViewImageMargin = 10;
inline constexpr double kButtonViewFontSize = 13;

class ButtonView : public platform::View {
public:
    using Handler = std::function<void(ButtonView& buttonView)>;

    // initWithText:image:handler: sets the text, the image and (when given)
    // the handler, and lays the widget out. A view takes its subviews through
    // its shared pointer, so the widget is made here rather than by its
    // constructor alone.
    static std::shared_ptr<ButtonView> create(std::string text, std::shared_ptr<const platform::Image> image,
                                              Handler handler = {});
    struct Private {
        explicit Private() = default;
    };
    ButtonView(Private, std::string text, std::shared_ptr<const platform::Image> image, Handler handler);
    ~ButtonView() override;

    std::shared_ptr<platform::Label> textLabel;
    std::shared_ptr<platform::Button> imageButton;
    // The panel the widget sits in (not retained).
    std::weak_ptr<ShareActivityView> activityView;
    std::string text;
    std::shared_ptr<const platform::Image> image;
    Handler handler;

    // The image button's touch-up-inside.
    void buttonClicked(platform::Control& sender);

    void layoutSubviews() override;

private:
    void setUp();
};

}  // namespace tovaran

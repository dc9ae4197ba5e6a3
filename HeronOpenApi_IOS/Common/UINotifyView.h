// UINotifyView: the SDK's small transient notice. A rounded, semi-transparent
// dark box with an optional icon and one line of white bold text that fades
// in, stays for a given time and fades out. The view only animates itself:
// the caller positions it, adds it to a superview and removes it afterwards.
//
// Geometry: the default frame is (0, 0, 280, 45); the text is measured in the
// bold system font of size 14 with no width limit and the box's height as the
// height limit; the icon is drawn at half the image's point size. Icon and
// text together are centred horizontally in the box, the icon vertically.
//
// Time: the stay between fade-in and fade-out is delayed work on the main run
// loop (performBlock), so it follows the replaceable clock. A pending fade
// keeps the notice alive until it has run. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace platform {
class Image;
}

namespace otter {

class UINotifyView : public platform::View {
public:
    // Only notifyViewWithImage makes notices: adding the subviews needs the
    // notice's own shared pointer, which a constructor does not have yet.
    class Token {
        Token() = default;
        friend class UINotifyView;
    };
    UINotifyView(Token, std::shared_ptr<const platform::Image> image, const std::optional<std::string>& text);

    // A notice of the default frame with the icon `image` (none for nullptr)
    // and the message `text`; box, icon and label added in this order and
    // laid out; fully transparent.
    static std::shared_ptr<UINotifyView> notifyViewWithImage(std::shared_ptr<const platform::Image> image,
                                                             const std::optional<std::string>& text);
    static platform::Rect defaultFrame() { return {0, 0, 280, 45}; }

    // Fades in over `speed` seconds, stays `duration` seconds and fades out
    // over `speed` seconds; then `completion` (when given) runs. `inView` is
    // not used: the caller adds the notice to its superview first.
    void presentWithDuration(double duration, double speed, const std::shared_ptr<platform::View>& inView,
                             std::function<void()> completion);
    // After `delay` seconds, fades out over `speed` seconds; at the end
    // isAnimating() turns false and `completion` (when given) runs.
    void fadeAfter(double delay, double speed, std::function<void()> completion);

    // Stored only.
    bool bordered = false;
    // The background opacity when fully shown.
    double destinationOpacity = 0.75;

    bool isAnimating() const { return isAnimating_; }
    void setIsAnimating(bool animating) { isAnimating_ = animating; }

    // The present background opacity: the box is black with this alpha; icon
    // and label are fully visible when it is above 0, else invisible.
    double currentOpacity() const { return currentOpacity_; }
    void setCurrentOpacity(double opacity);

    const std::shared_ptr<const platform::Image>& image() const { return image_; }
    // Puts the image in the icon, sized to half the image, and lays out again.
    void setImage(std::shared_ptr<const platform::Image> image);
    const std::optional<std::string>& text() const { return text_; }
    void setText(const std::optional<std::string>& text);
    double roundness() const { return roundness_; }
    void setRoundness(double roundness);
    const platform::Color& borderColor() const { return borderColor_; }
    void setBorderColor(const platform::Color& color);

    // The box, the icon and the label; each made on first request.
    const std::shared_ptr<platform::View>& backgroundView();
    const std::shared_ptr<platform::ImageView>& imageView();
    const std::shared_ptr<platform::Label>& textLabel();

    // Centres icon and text in the box (see the top of this file).
    void ajustTextAndImagePosition();

private:
    static platform::Font textFont() { return platform::Font::boldSystemFontOfSize(14); }
    platform::Size textSize() const;

    bool isAnimating_ = false;
    double currentOpacity_ = 0.0;
    std::shared_ptr<const platform::Image> image_;
    std::optional<std::string> text_;
    double roundness_ = 10.0;
    platform::Color borderColor_ = platform::Color::clearColor();
    std::shared_ptr<platform::View> backgroundView_;
    std::shared_ptr<platform::ImageView> imageView_;
    std::shared_ptr<platform::Label> textLabel_;
};

}  // namespace otter

// The panel the SDK's web pages show over a page whose load failed: the
// failure picture of the SDK's bundle ("FinchSDK.bundle/images/
// empty_failed.png", tag 10), one fixed line of text whatever the error, and
// a retry button ("重新加载"), grouped and centred in the panel. FNSDKWebView
// (FNSDKWebView.h) owns one, hidden until a load fails, and wires the retry
// button to its delegate.
//
// Made through create() (the panel adds its views through its own shared
// pointer). Main thread only.
#pragma once

#include <memory>

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace finch {

// The text the panel shows for every failure.
inline constexpr const char* kFNSDKWebViewErrorText = "网络出错啦，请点击按钮重新加载";
// The retry button's title.
inline constexpr const char* kFNSDKWebViewRetryTitle = "重新加载";
// The images of the SDK's bundle the panel shows.
inline constexpr const char* kFNSDKErrorImageName = "FinchSDK.bundle/images/empty_failed.png";
inline constexpr const char* kFNSDKButtonImageName = "FinchSDK.bundle/images/common_button_white.png";
inline constexpr const char* kFNSDKButtonHighlightedImageName =
    "FinchSDK.bundle/images/common_button_white_highlighted.png";
// The failure picture's tag.
inline constexpr int64_t kFNSDKErrorImageViewTag = 10;

class FNSDKWebViewErrorView : public platform::View {
    struct Private {
        explicit Private() = default;
    };

public:
    // initWithFrame: background grey 248/255; the failure picture (sized to
    // the image, aspect-fit, tag 10); the description label (260 × 40, any
    // number of lines, system font 16, grey 189/255, white shadow offset
    // (0, 1), clear background); the buttons container (260 × 41) with the
    // retry button (120 × 41, centred in it, the bundle's two button images
    // stretched about their centre, title grey 93/255 in the normal and the
    // highlighted state, title shadow offset (0, 1), system font 16).
    static std::shared_ptr<FNSDKWebViewErrorView> create(const platform::Rect& frame);
    FNSDKWebViewErrorView(Private, const platform::Rect& frame);

    // Sets the fixed text (kFNSDKWebViewErrorText, whatever the error), lays
    // out and shows the panel.
    void showError(const platform::Error& error);
    // Hides the panel.
    void hide();
    // Landscape when the panel is wider than high. The picture's height
    // becomes the image's (half of it in landscape); picture, label and
    // buttons container are centred at x 160 (240 in landscape), stacked from
    // y 0 with a gap of 30 (20 in landscape), then moved down by half of what
    // is left below the container, which centres the group.
    void layout();
    void layoutSubviews() override;

    const std::shared_ptr<platform::Button>& retryButton() const { return retryButton_; }
    const std::shared_ptr<platform::View>& buttonsContainer() const { return buttonsContainer_; }
    // Declared for a close button the panel never makes: always nullptr.
    const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }
    const std::shared_ptr<platform::Label>& descriptionLabel() const { return descriptionLabel_; }
    const std::shared_ptr<platform::ImageView>& imageView() const { return imageView_; }

private:
    void setUp();

    std::shared_ptr<platform::Button> retryButton_;
    std::shared_ptr<platform::View> buttonsContainer_;
    std::shared_ptr<platform::Button> closeButton_;
    std::shared_ptr<platform::Label> descriptionLabel_;
    std::shared_ptr<platform::ImageView> imageView_;
};

}  // namespace finch

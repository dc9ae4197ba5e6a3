// The thin progress bar of the SDK's web pages: a container view with a fill
// view over it whose width is the progress (0 to 1) of the container's width,
// less the edge insets. FNSDKWebView (FNSDKWebView.h) shows one at the top
// of its page while a load is under way.
//
// Progress is clamped to [0, 1]. The animated setters run a platform view
// animation (no time passes on screen: the end state is set at once and the
// completion runs on a later turn of the main run loop); from the second
// animated change on, an animation begins from the current state.
//
// Made through create() (the bar adds its two views through its own shared
// pointer). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace finch {

// One of the bar's two parts: a plain image view.
class FNProgressComponentView : public platform::ImageView {
public:
    using platform::ImageView::ImageView;
};

class FNSDKWebViewProgressView : public platform::View {
    struct Private {
        explicit Private() = default;
    };

public:
    // initWithFrame: no user interaction; the container, then the fill view
    // (each a FNProgressComponentView with a clear background); the fill
    // view redraws on bounds changes; zero insets; progress 0.
    static std::shared_ptr<FNSDKWebViewProgressView> create(const platform::Rect& frame);
    FNSDKWebViewProgressView(Private, const platform::Rect& frame);

    // With it, layout makes the corner radius half the bounds' height.
    bool autoSetCornerRadiusToHalfHeight = false;
    // Set by the first animated change; cleared by resetProgress().
    bool animateFromCurrentState = false;

    double progress() const { return progress_; }
    // Animated (0.4 s).
    void setProgress(double progress);
    // 0.4 s when animated, else a zero-length animation; the completion (when
    // given) runs once the animation ended.
    void setProgress(double progress, bool animated, std::function<void()> completion = {});
    // A platform view animation of the duration, no delay, allowing user
    // interaction (and beginning from the current state once
    // animateFromCurrentState is set): the progress is set, then
    // animateFromCurrentState; the completion (when given) runs afterwards.
    void setProgress(double progress, double animationDuration, std::function<void()> completion);
    // Clears animateFromCurrentState, removes the layers' animations and sets
    // progress 0, inside a flushed and committed layer transaction.
    void resetProgress();

    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    platform::EdgeInsets progressEdgeInsets() const { return progressEdgeInsets_; }
    void setProgressEdgeInsets(const platform::EdgeInsets& insets);

    // The container's layer border.
    double borderWidth() const;
    void setBorderWidth(double width);
    std::optional<platform::Color> borderColor() const;
    void setBorderColor(std::optional<platform::Color> color);
    // The container's background colour and image.
    std::optional<platform::Color> containerColor() const;
    void setContainerColor(std::optional<platform::Color> color);
    std::shared_ptr<const platform::Image> containerImage() const;
    void setContainerImage(std::shared_ptr<const platform::Image> image);
    // The fill view's background colour and image.
    std::optional<platform::Color> progressColor() const;
    void setProgressColor(std::optional<platform::Color> color);
    std::shared_ptr<const platform::Image> progressImage() const;
    void setProgressImage(std::shared_ptr<const platform::Image> image);

    // Shadow colour, offset, radius and opacity of the fill view's layer, or
    // of the container's.
    void setProgressShadowColor(const platform::Color& color, platform::Size offset, double radius, float opacity);
    void setContainerShadowColor(const platform::Color& color, platform::Size offset, double radius, float opacity);

    const std::shared_ptr<FNProgressComponentView>& container() const { return container_; }
    const std::shared_ptr<FNProgressComponentView>& fillView() const { return fillView_; }

    // Re-sets the fill frame.
    void setFrame(const platform::Rect& frame) override;
    // The corner radius (half the height when asked), the container over the
    // bounds, the fill frame, and each view's corner radius held to
    // [0, half its height].
    void layoutSubviews() override;

private:
    void setUp();
    // Clamps, stores and sets the fill frame, without animation.
    void applyProgress(double progress);
    // x, y: the bounds' origin plus the left and top insets; height: the
    // bounds' less the top and bottom insets; width: the bounds' less the
    // left and right insets, times the progress.
    platform::Rect fillFrame() const;

    std::shared_ptr<FNProgressComponentView> container_;
    std::shared_ptr<FNProgressComponentView> fillView_;
    double cornerRadius_ = 0;
    double progress_ = 0;
    platform::EdgeInsets progressEdgeInsets_;
};

}  // namespace finch

// SetHeadImageViewController: the SDK's head-picture screen. The user moves
// and scales an image under a square frame and taps "选取"; the screen cuts
// the square out of the image (scaled down when large), hands it to its
// delegate (the sign-in object, which uploads it), and shows the outcome as
// a short notice. After a success the end of the notice asks the delegate to
// close the screen; after a failure the screen stays with "重试".
//
// Geometry, in points: W is the shorter and H the longer side of the main
// screen's bounds; T = (H − W) / 2 (single precision). The image zooms in a
// scroll view filling (0, 0, W, H); dark bands cover (0, 0, W, T) and
// (0, T + W, W, T), leaving the W × W square between them, outlined by a
// DestRectView. The bottom band holds the toolbar ("取消", "选取") with the
// hint "移动和缩放"; the top band the nick name beside the Otter icon.
//
// Time: the cut runs from a 0.01 s timer after the tap and the notice ends
// from a 1.1 s timer; both are run-loop timers on the replaceable clock.
// Images "ottericon", "success" and "error" come from the SDK resource
// bundle "HeronOpenApi_IOS_Bundle.bundle" in the main bundle; a missing one
// shows nothing.
//
// Usage reports (HRDataReport, value 0, the screen's appId): "10654" when the
// user starts dragging, "10655" (with the time since the screen loaded) when
// "选取" is tapped, "10657" when "重试" is tapped, "10656" (with the time) on
// cancel, "10658" for an accepted upload and "10660" for a failed one.
//
// Main thread only. The delegate is held weakly; both of its methods are
// optional and asked for with their responds...() queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/Timer.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"

namespace platform {
class Image;
}

namespace otter {

class APIResponse;
class DestRectView;
class SetHeadImageViewController;
class UINotifyView;

// What the SDK's screens take from the window manager (HRUiKit). Both
// optional: the window manager asks the responds...() query first.
class HRUiViewControllerPro {
public:
    virtual ~HRUiViewControllerPro() = default;
    // Data for the screen; whether the screen took it.
    virtual bool setViewControllerData(const platform::Value::Dictionary& data) {
        (void)data;
        return false;
    }
    // An answer for the screen; whether the screen took it.
    virtual bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
        (void)response;
        return false;
    }
    virtual bool respondsToSetViewControllerData() const { return false; }
    virtual bool respondsToSetViewControllerResponse() const { return false; }
};

// The one the head-picture screen hands its cut to. Both optional.
class setHeadImageDelegate {
public:
    virtual ~setHeadImageDelegate() = default;
    // The cut (nullptr when nothing could be cut) and its file name; answers
    // the sequence number of the started upload, or -1 when none started.
    virtual int32_t didFinishedSetUserLocalPic(const std::shared_ptr<SetHeadImageViewController>& controller,
                                               const std::shared_ptr<const platform::Image>& image,
                                               const std::optional<std::string>& fileName) {
        (void)controller, (void)image, (void)fileName;
        return -1;
    }
    // The screen is done (cancelled, or its success notice ended); `seq` is
    // the upload in flight, -1 when none.
    virtual bool didCancelled(int32_t seq) {
        (void)seq;
        return false;
    }
    virtual bool respondsToDidFinishedSetUserLocalPic() const { return false; }
    virtual bool respondsToDidCancelled() const { return false; }
};

inline constexpr const char* kHeronSDKBundleName = "HeronOpenApi_IOS_Bundle";
// The file name an upload gets when none was given.
inline constexpr const char* kHeronDefaultPicFileName = "otterPic";

class SetHeadImageViewController : public platform::ViewController,
                                   public platform::ScrollViewDelegate,
                                   public HRUiViewControllerPro {
public:
    SetHeadImageViewController();
    ~SetHeadImageViewController() override;

    // --- Set by the window manager ------------------------------------------------
    // (with wantsFullScreenLayout, in this order: fileName, nick, delegate,
    // appId; then, a moment later, setNick and setImage)

    std::optional<std::string> fileName;
    std::optional<std::string> appId;
    std::weak_ptr<setHeadImageDelegate> delegate;
    // The busy spinner while the image is awaited or an upload runs.
    std::shared_ptr<platform::ActivityIndicatorView> activityView;
    // The screen's one timer: the cut after a tap, or the end of the notice.
    std::shared_ptr<platform::Timer> timer;

    // The nick name shown in the top band, truncated to 24 (see
    // stringByHROSDKTruncateWithDotAtLimit); none clears it and leaves the
    // label as it is.
    const std::optional<std::string>& nick() const { return nick_; }
    void setNick(const std::optional<std::string>& nick);
    // The image to cut. One larger than 2048 × 2048 points in area, or with a
    // side longer than 2048, is redrawn with its longer side 2048. Fits the image under the square and stops
    // the spinner.
    void setImage(const std::shared_ptr<const platform::Image>& image);
    const std::shared_ptr<const platform::Image>& image() const { return image_; }

    // --- HRUiViewControllerPro ------------------------------------------------------

    // Takes a non-empty text under "nick" as the nick name.
    bool setViewControllerData(const platform::Value::Dictionary& data) override;
    // Takes any answer to setUserHeadPicResponse.
    bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response) override;
    bool respondsToSetViewControllerData() const override { return true; }
    bool respondsToSetViewControllerResponse() const override { return true; }

    // The upload's answer: "设置成功" for a server "ret" of 0 (the end of the
    // notice then closes the screen); "设置出错了，请重新登录再尝试下呢:)" for
    // another "ret" and "网络有问题，检查一下网络再重试:)" for a failed call,
    // both leaving "重试"; an answer whose "ret" is not a number shows an
    // empty notice.
    void setUserHeadPicResponse(const std::shared_ptr<APIResponse>& response);

    // --- The notice -------------------------------------------------------------------

    // Shows (or updates) the notice at the view's centre; it fades in and out
    // over 2 s and is taken away by a 1.1 s timer (onTimerNotifyView).
    void showNotify(const std::shared_ptr<const platform::Image>& image, const std::optional<std::string>& text);
    // Takes the notice away; when the screen is done (a success), tells the
    // delegate didCancelled.
    void removeNotifyView();
    void onTimerNotifyView();
    const std::shared_ptr<UINotifyView>& notifyView() const { return notify_; }

    // --- Actions ------------------------------------------------------------------------

    // "选取" (or "重试"): disables the button and cuts on a 0.01 s timer.
    void selectBtnClick();
    // "取消" (also on a memory warning): tells the delegate didCancelled. An
    // upload in flight goes on.
    void cancelBtnClick();
    // The cut and the hand-over (see the .cpp).
    void onTimer();
    // The application became active again: an upload that was under way is
    // started again; else a notice still showing is shown again and then
    // taken away.
    void onClickApp(const platform::Notification& notification);

    // --- Geometry and images --------------------------------------------------------------

    // Puts the image under the square at its display size (the shorter side
    // 320) with its zoom limits; nothing without an image.
    void resetImage();
    // The size with its shorter side 320, keeping the aspect ratio.
    static platform::Size ajustDisplaySize(platform::Size size);
    // The image drawn into a new image context of the size (scale 1).
    static std::shared_ptr<const platform::Image> imageWithImage(const std::shared_ptr<const platform::Image>& image,
                                                                 platform::Size scaledToSize);
    // The part of the image's stored bitmap inside the rect (bitmap pixels,
    // orientation and scale not applied), clipped to the bitmap; nullptr
    // when nothing of the bitmap is inside. The screen's cuts (onTimer) are
    // measured in points of the picture as shown, so they are taken from its
    // upright pixels with the rect scaled by the picture's scale.
    static std::shared_ptr<const platform::Image> getSubImage(const std::shared_ptr<const platform::Image>& image,
                                                              const platform::Rect& subRect);
    // The text cut to `limit`, where a UTF-16 unit up to U+00FF costs 1 and
    // any other 2: at the first unit that no longer fits, the units before
    // the one before it are kept and "…" is added. A cut never splits a
    // surrogate pair. None for none.
    static std::optional<std::string> stringByHROSDKTruncateWithDotAtLimit(uint32_t limit,
                                                                           const std::optional<std::string>& string);
    // (W, H): the main screen's shorter and longer side.
    static platform::Size screenSizeOrientationIndependent();

    // --- The controller ---------------------------------------------------------------------

    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    void didReceiveMemoryWarning() override;
    platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
    bool shouldAutorotate() const override { return false; }
    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation) const override { return false; }

    // --- The scroll view's delegate ------------------------------------------------------------

    std::shared_ptr<platform::View> viewForZoomingInScrollView(platform::ScrollView& scrollView) override;
    void scrollViewWillBeginDragging(platform::ScrollView& scrollView) override;

    // --- The views (for the window manager and tests) -----------------------------------------

    const std::shared_ptr<platform::ScrollView>& scrollView() const { return scrollView_; }
    const std::shared_ptr<platform::ImageView>& headImageView() const { return headImage_; }
    const std::shared_ptr<platform::ImageView>& otterImageView() const { return otterImage_; }
    const std::shared_ptr<DestRectView>& destRectView() const { return destRectView_; }
    const std::shared_ptr<platform::View>& topView() const { return topView_; }
    const std::shared_ptr<platform::View>& bottomView() const { return bottomView_; }
    const std::shared_ptr<platform::Label>& nickLabel() const { return nickLabel_; }
    const std::shared_ptr<platform::Toolbar>& toolbar() const { return toolbar_; }
    const std::shared_ptr<platform::BarButtonItem>& cancelButton() const { return cancelBtn_; }
    const std::shared_ptr<platform::BarButtonItem>& selectButton() const { return selectBtn_; }
    const std::shared_ptr<platform::Label>& hintLabel() const { return lable_; }

    // The upload in flight (-1 when none), and the flags of the screen's state.
    int32_t seq() const { return seq_; }
    bool isSetUserPic() const { return isSetUserPic_; }
    bool isCancelled() const { return isCancelled_; }

    // An image of the SDK resource bundle by name (type "png"); nullptr when
    // the bundle or the image is not there.
    static std::shared_ptr<const platform::Image> sdkBundleImage(const std::string& name);

private:
    std::shared_ptr<SetHeadImageViewController> self();
    // Stops and takes away a notice showing, without telling anybody.
    void dropNotice();
    // A new large white spinner at (the view's centre x, 240), turning.
    void startNewActivityView();
    void stopActivityView();
    // Asks the delegate for an upload of the cut; whether it answers.
    bool handOver(const std::shared_ptr<const platform::Image>& cut);
    void replaceTimer(double interval, void (SetHeadImageViewController::*method)());

    std::shared_ptr<platform::ScrollView> scrollView_;
    std::shared_ptr<platform::ImageView> headImage_;
    std::shared_ptr<platform::ImageView> otterImage_;
    std::shared_ptr<DestRectView> destRectView_;
    std::shared_ptr<platform::View> topView_;
    std::shared_ptr<platform::View> bottomView_;
    std::shared_ptr<platform::Label> nickLabel_;
    std::shared_ptr<platform::Toolbar> toolbar_;
    std::shared_ptr<platform::BarButtonItem> cancelBtn_;
    std::shared_ptr<platform::BarButtonItem> selectBtn_;
    std::shared_ptr<platform::Label> lable_;
    std::shared_ptr<const platform::Image> image_;
    std::shared_ptr<UINotifyView> notify_;
    std::optional<std::string> nick_;
    bool isCancelled_ = false;
    bool isSetUserPic_ = false;
    bool lastControllerStatusBarHidden_ = false;
    bool observing_ = false;
    int32_t seq_ = -1;
    double enterTime_ = 0;
    double clickTime_ = 0;
};

}  // namespace otter

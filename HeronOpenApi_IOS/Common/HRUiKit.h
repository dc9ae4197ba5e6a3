// HRUiKit: the SDK's window manager. It shows the SDK's own screens for the
// sign-in object: the head-picture screen (SetHeadImageViewController), in a
// full-screen window of its own or as a controller handed to the app, and the
// web dialogs, which it leaves to one HRWebViewKit.
//
// While its own window shows, every other window of the application is moved
// off the screen (to the right, by its width), except the system's keyboard
// and alert windows and the windows that already lay wholly off the screen;
// doClose brings them back and makes the earlier key window key again.
//
// Usage reports (HRDataReport, value 0, appId): "10653" when the head-picture
// screen opens; "10659" (a nick name was shown) or "10661" (none) when its
// window closes.
//
// The image and nick name reach the screen a moment after it opens, from a
// one-shot run-loop timer (0.01 s for the window, 0.1 s for the embedded
// screen): nick first, then the image.
//
// Main thread only. Going away closes the window without moving the other
// windows back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/threads/Timer.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

namespace platform {
class Image;
}

namespace otter {

class APIResponse;
class HeronLoginDelegate;
class HRLoginViewDelegate;
class HRLoginViewKit;
class HRWebViewKit;
class HRWebViewKitDelegate;
class setHeadImageDelegate;

class HRUiKit : public std::enable_shared_from_this<HRUiKit> {
public:
    // Stores the app id; every other field starts empty. Make it with
    // std::make_shared: its timers reach it through its shared pointer.
    explicit HRUiKit(const std::optional<std::string>& appId);
    virtual ~HRUiKit();
    HRUiKit(const HRUiKit&) = delete;
    HRUiKit& operator=(const HRUiKit&) = delete;

    // What the hand-over timer carries: the image to edit and the nick name
    // (none when none was given).
    struct PicHandOver {
        std::shared_ptr<const platform::Image> image;
        std::optional<std::string> nick;
    };

    // The SDK's window while the head-picture screen shows in it.
    std::shared_ptr<platform::Window> window;
    // The application's key window when the SDK window opened.
    std::shared_ptr<platform::Window> keywindow;
    // The one-shot timer that hands the image and nick to the screen, and
    // what it carries (none when it carries nothing).
    std::shared_ptr<platform::Timer> timer;
    std::optional<PicHandOver> timerUserInfo;
    // The windows the window moves leave alone: those wholly off the screen
    // when the SDK window opened, then the SDK window; none when there is no
    // list.
    std::optional<std::vector<std::shared_ptr<platform::Window>>> windowsArray;
    // The head-picture screen handed to the app (embedded variant).
    std::shared_ptr<platform::ViewController> headImageViewController;
    // The kit that shows the web dialogs.
    std::shared_ptr<HRWebViewKit> webViewKit;
    // Kept for the web sign-in kit; nothing here reads or writes it.
    std::shared_ptr<HRLoginViewKit> loginViewKit;
    std::optional<std::string> appId;

    // --- The head-picture screen ------------------------------------------------------

    // Opens the screen in the SDK's own window above the other windows
    // (moved off the screen). False, changing nothing, without an image or
    // while the window is open. An empty file name becomes "otterPic".
    bool popSetHeadImageViewWnd(const std::shared_ptr<setHeadImageDelegate>& delegate,
                                const std::shared_ptr<const platform::Image>& image,
                                const std::optional<std::string>& fileName,
                                const std::optional<std::string>& userNick);
    // A new screen for the app to present itself (kept as
    // headImageViewController, replacing an earlier one); no window is made
    // or moved. nullptr without an image.
    std::shared_ptr<platform::ViewController> getHeadImageViewController(
        const std::shared_ptr<setHeadImageDelegate>& delegate, const std::shared_ptr<const platform::Image>& image,
        const std::optional<std::string>& fileName, const std::optional<std::string>& userNick);

    // The timer's target: hands the nick, then the image, to the screen.
    void onTimerSetPic();

    // Hand data ({"nick": name}) or an upload answer to the head-picture
    // screen (the window's first, else the embedded one) when it takes that
    // method; the screen's answer, or false when none took it (or for none).
    bool setViewControllerData(const std::optional<platform::Value::Dictionary>& data);
    bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response);

    // Moves the other windows back and closes the window (when open), then
    // drops the embedded screen.
    void doClose();
    // Adds the windows lying wholly off the screen to windowsArray, then moves
    // every other window (but the system's) off the screen at once.
    void MoveOtherWindowOutOfFrame();
    // Moves the windows back (but those in windowsArray) and drops the list.
    void MoveOhterWindowIntoFrame();
    // Closes the window: the close report, the screen taken out, the window
    // hidden, the earlier key window key again; nothing without a window.
    void closeWindow();
    // The end of a slide: "moveOutOfFrame", finished, closes the window.
    void animationFinished(const std::string& animationID, bool finished, void* context);

    // --- Web dialogs -------------------------------------------------------------------

    // Shows the page in the web view kit's window: the kit there opens it,
    // else a new kit is made for it. Always true.
    bool popWebViewWnd(const std::optional<std::string>& url, const std::optional<std::string>& webTitle,
                       const std::shared_ptr<HRWebViewKitDelegate>& delegate);
    // A page screen for the app to present: an earlier kit is closed and
    // dropped, a new one made and asked for its screen.
    std::shared_ptr<platform::ViewController> getWebViewController(
        const std::optional<std::string>& url, const std::optional<std::string>& webTitle,
        const std::shared_ptr<HRWebViewKitDelegate>& delegate);

    // --- Web sign-in (reached through HRLoginViewKit instead) ----------------------------

    // Nothing; nullptr.
    std::shared_ptr<platform::ViewController> getLoginViewController(
        const std::optional<std::string>& appId, const std::optional<std::vector<std::string>>& permissions,
        const std::optional<std::string>& serial, const std::optional<platform::Value::Dictionary>& extraParams,
        const std::shared_ptr<HeronLoginDelegate>& newloginDelegate,
        const std::shared_ptr<HRLoginViewDelegate>& loginDelegate);
    // Nothing; true.
    bool popLoginWnd(const std::optional<std::string>& appId,
                     const std::optional<std::vector<std::string>>& permissions,
                     const std::optional<std::string>& serial,
                     const std::optional<platform::Value::Dictionary>& extraParams,
                     const std::shared_ptr<HeronLoginDelegate>& newloginDelegate,
                     const std::shared_ptr<HRLoginViewDelegate>& loginDelegate);

private:
    // A head-picture screen set up as the window manager hands it over.
    std::shared_ptr<platform::ViewController> makeHeadImageScreen(
        const std::shared_ptr<setHeadImageDelegate>& delegate, const std::optional<std::string>& fileName,
        const std::optional<std::string>& userNick);
    void scheduleHandOver(double interval, const std::shared_ptr<const platform::Image>& image,
                          const std::optional<std::string>& userNick);
};

}  // namespace otter

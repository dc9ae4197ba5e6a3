// HRWebViewKit shows one web page of the SDK in a full-screen window of its
// own, above the app's windows, and slides it away again on close.
//
// Opening makes the kit's window (parked one screen width left of the
// screen), makes it key and slides it onto the screen; inside it a
// HRWebNavigationController holds the page screen (HRWebViewController)
// with the page's title and a "关闭" (close) button. Closing slides the
// window out to the left and then drops it, and makes the window that was
// key at opening key again. The slides are the platform's view animations:
// the end frame is set at once and the slide counts as stopped on the next
// turn of the main run loop, when the window is dropped. A page screen's own
// close (its close button, or the screen leaving) is told to the delegate
// and closes the kit.
//
// The delegate (held weakly) hears each close with the page's last load
// error, every failed load (a cancelled load as a content error, an
// interrupted one not at all, any other as a network error) and every load
// decision of a request that is not a page call; every method is optional.
//
// Page calls. A page calls a method of the kit by navigating to
// "HRWebViewKit://<method name, "-" for each ":">/<argument>/..." (see
// internal/HRWebViewKitBridge.h); such a navigation is never loaded. Pages
// reach only the methods of the page method table (pageMethods()): the
// navigation title and buttons, the bar's visibility and the two closes.
// A subclass offers more by answering a table of its own that holds the
// kit's (kitPageMethods()) and its additions. A name that is not in the
// table does nothing and is logged. Arguments arrive as strings (nullopt
// when missing); a method that needs a number or a flag converts it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/HRWebViewController.h"
#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace otter {

class HRWebViewKit;

// What the kit tells its user. Every method is optional; the kit asks the
// responds...() query before each call and uses the stated default without it.
class HRWebViewKitDelegate {
public:
    virtual ~HRWebViewKitDelegate() = default;

    // The page screen closed; `error` is its last load error.
    virtual void didFinishedWithError(const std::shared_ptr<HRWebViewKit>& kit,
                                      const std::optional<platform::Error>& error) {
        (void)kit, (void)error;
    }
    // A load was cancelled.
    virtual void didLoadWithContentError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) {
        (void)kit, (void)error;
    }
    // Any other failed load.
    virtual void didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>& kit, const platform::Error& error) {
        (void)kit, (void)error;
    }
    // Whether the page may load a request that is not a page call (yes
    // without the method).
    virtual bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>& kit,
                                            const platform::URLRequest& request,
                                            platform::WebViewNavigationType navigationType) {
        (void)kit, (void)request, (void)navigationType;
        return true;
    }
    virtual bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewKit>& kit,
                                                        platform::InterfaceOrientation orientation) {
        (void)kit, (void)orientation;
        return true;
    }
    virtual platform::InterfaceOrientationMask supportedInterfaceOrientationsWithWebkit(
        const std::shared_ptr<HRWebViewKit>& kit) {
        (void)kit;
        return platform::kInterfaceOrientationMaskAll;
    }
    virtual bool shouldAutorotateWithWebkit(const std::shared_ptr<HRWebViewKit>& kit) {
        (void)kit;
        return true;
    }

    // Whether this delegate implements the method (false unless overridden).
    virtual bool respondsToDidFinishedWithError() const { return false; }
    virtual bool respondsToDidLoadWithContentError() const { return false; }
    virtual bool respondsToDidLoadWithNetworkError() const { return false; }
    virtual bool respondsToWebViewKitShouldStartLoadWithRequest() const { return false; }
    virtual bool respondsToWebViewKitShouldAutorotateToInterfaceOrientation() const { return false; }
    virtual bool respondsToSupportedInterfaceOrientationsWithWebkit() const { return false; }
    virtual bool respondsToShouldAutorotateWithWebkit() const { return false; }
};

// One method pages may call: its name as the kit spells it, one ":" per
// parameter ("setNavigationTitle:"), and what it does. The handler gets
// exactly one argument per parameter (nullopt for those the page left out).
struct HRWebViewKitPageMethod {
    using Arguments = std::vector<std::optional<std::string>>;
    std::string name;
    std::function<void(HRWebViewKit& kit, const Arguments& arguments)> handler;
};
using HRWebViewKitPageMethods = std::vector<HRWebViewKitPageMethod>;

class HRWebViewKit : public HRWebViewControllerDelegate, public std::enable_shared_from_this<HRWebViewKit> {
public:
    // Make kits with std::make_shared: the window's buttons, the slide's end
    // and the delegate calls reach the kit through its shared pointer.
    HRWebViewKit();
    HRWebViewKit(const std::optional<std::string>& url, const std::optional<std::string>& webTitle,
                 const std::shared_ptr<HRWebViewKitDelegate>& delegate);
    ~HRWebViewKit() override;
    HRWebViewKit(const HRWebViewKit&) = delete;
    HRWebViewKit& operator=(const HRWebViewKit&) = delete;

    // The page screen; nullptr while no page shows.
    std::shared_ptr<HRWebViewController> webViewController;
    // Kept for the kit's users; nothing here reads it.
    bool isStatusBarHidden = false;
    // From the start of a close until the window is gone.
    bool isClosing = false;
    // The address and title of the page to show.
    std::optional<std::string> requestUrl;
    std::optional<std::string> webTitle;
    // Not retained.
    std::weak_ptr<HRWebViewKitDelegate> delegate;
    // The kit's own window; nullptr while closed.
    std::shared_ptr<platform::Window> window;
    // The windows the window moves leave alone (the kit's window once open);
    // nullopt when there is no list.
    std::optional<std::vector<std::shared_ptr<platform::Window>>> windowsArray;
    // The window that was key when the kit opened.
    std::shared_ptr<platform::Window> keywindow;

    // --- Opening ----------------------------------------------------------------

    // Shows `requestUrl` in the kit's window (a window still open from before
    // is closed at once first). Always true. A page address with the host
    // "localhost" and the last path component "local.html" (a page shipped
    // with the app) shows without the navigation bar.
    virtual bool open();
    // Stores the three values, then open().
    virtual void openWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& title,
                             const std::shared_ptr<HRWebViewKitDelegate>& newDelegate);
    // Stores the three values; with no page screen, open(); with one, the
    // screen loads the new address in the open window.
    virtual void loadReqURL(const std::optional<std::string>& url, const std::optional<std::string>& title,
                            const std::shared_ptr<HRWebViewKitDelegate>& newDelegate);
    // A new page screen for the caller to present itself, without the kit's
    // window (the one made before is dropped).
    std::shared_ptr<HRWebViewController> getViewControllerWithUrl(
        const std::optional<std::string>& url, const std::optional<std::string>& title,
        const std::shared_ptr<HRWebViewKitDelegate>& newDelegate);

    // --- Closing ----------------------------------------------------------------

    // Slides the window out (animated / at once) and closes it; nothing with
    // no window or while a close runs.
    void doClose();
    void doCloseWithNotAnimation();
    // Drops the window at once: the earlier key window becomes key again, the
    // window is hidden and the page screen and window list are dropped.
    void closeWindow();
    // The close button: the page screen closes (telling the kit), then the kit.
    void onClickClose();

    // --- Navigation bar (on the page screen's navigation item) ------------------

    // "取消" gives the system Cancel item, "完成" the system Done item, any
    // other title a bordered item with it. A tap evaluates `bindingJS` in the
    // page (nothing without a script).
    std::shared_ptr<platform::BarButtonItem> createNavigationBarButton(const std::optional<std::string>& title,
                                                                       const std::optional<std::string>& bindingJS);
    void setLeftNavigationBarButton(const std::optional<std::string>& title,
                                    const std::optional<std::string>& bindingJS);
    void setRightNavigationBarButton(const std::optional<std::string>& title,
                                     const std::optional<std::string>& bindingJS);
    void setNavigationTitle(const std::optional<std::string>& text);
    // Each argument is read as the platform reads a text as a flag ("1",
    // "YES", "true" are yes; "0", "NO", missing are no).
    void setNavigationBarHidden(const std::optional<std::string>& hidden, const std::optional<std::string>& animated);
    // Evaluates a bar button's script in the page.
    void onClickBarButton(const std::optional<std::string>& bindingJS);

    // --- Geometry and window moves ------------------------------------------------

    // The main screen's bounds with the shorter side as the width.
    platform::Rect screenRectOrientationIndependent() const;
    // The main screen's bounds (flag 0) or the window's frame (any other
    // flag), moved left by its own width: the window's parking place.
    platform::Rect calcFrameByOrientation(int64_t flag) const;
    // Slides the window onto the screen ("moveIntoFrame", 0.3 s).
    void MoveWindowIntoFrame();
    // Slides the window out ("moveOutOfFrame", 0.3 s) and closes it when the
    // slide stops; without animation moves and closes it at once.
    void MoveWindowOutOfFrame(bool animated);
    // The slide's end: "moveOutOfFrame" closes the window.
    void animationFinished(const std::string& animationID, bool finished, void* context);
    // Adds every app window lying wholly off the screen to windowsArray, then
    // slides every other app window off the screen.
    void MoveOtherWindowOutOfFrame();
    // Moves the windows back (except those in windowsArray) and drops the list.
    void MoveOhterWindowIntoFrame(bool animated);

    // --- Page calls -----------------------------------------------------------------

    // The methods pages may call on this kit. A subclass that offers more
    // answers a table of its own made of kitPageMethods() and its additions.
    virtual const HRWebViewKitPageMethods& pageMethods() const;
    // The kit's own page methods: "setNavigationTitle:",
    // "setLeftNavigationBarButton:bindingJS:",
    // "setRightNavigationBarButton:bindingJS:",
    // "setNavigationBarHidden:animated:", "doClose" and
    // "doCloseWithNotAnimation".
    static const HRWebViewKitPageMethods& kitPageMethods();

    // --- The page screen's delegate -------------------------------------------------

    void didCloseWithLastError(const std::shared_ptr<HRWebViewController>& controller,
                               const std::optional<platform::Error>& error) override;
    void didFailLoadWithError(const std::shared_ptr<HRWebViewController>& controller,
                              const platform::Error& error) override;
    // A page call runs the method (see above) and is refused; any other
    // request is the delegate's to decide.
    bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewController>& controller,
                                    const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewController>& controller,
                                                platform::InterfaceOrientation orientation) override;
    platform::InterfaceOrientationMask supportedInterfaceOrientationsWithWebVC(
        const std::shared_ptr<HRWebViewController>& controller) override;
    bool shouldAutorotateWithWebVC(const std::shared_ptr<HRWebViewController>& controller) override;

    bool respondsToDidCloseWithLastError() const override { return true; }
    bool respondsToDidFailLoadWithError() const override { return true; }
    bool respondsToWebViewControllerShouldStartLoadWithRequest() const override { return true; }
    bool respondsToWebViewControllerShouldAutorotateToInterfaceOrientation() const override { return true; }
    bool respondsToSupportedInterfaceOrientationsWithWebVC() const override { return true; }
    bool respondsToShouldAutorotateWithWebVC() const override { return true; }

private:
    // Runs the page call of a bridge URL.
    void performPageCall(const platform::URL& url);
    void storePage(const std::optional<std::string>& url, const std::optional<std::string>& title,
                   const std::shared_ptr<HRWebViewKitDelegate>& newDelegate);
};

}  // namespace otter

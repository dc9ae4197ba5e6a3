// The SDK's web page screen and its helpers.
//
// HRWebViewController shows one web page: at view load it makes a web view
// filling its view and a grey busy spinner, and loads `requestURLStr` (a
// remote address, or a page shipped with the app, see loadReqURL). It keeps
// the page's title, and tells its delegate (the SDK web view kit) every load
// decision, every load failure and its close. Failures are shown to nobody
// here: the error is kept in `error` and handed to the delegate.
//
// HRWebNavigationController is the navigation controller the kit wraps around
// the screen: its bar is painted with the app's SDK navigation-bar image when
// there is one, and its top screen decides about rotation.
//
// DestRectView outlines its own bounds with a thin white frame (the crop
// frame of the head-picture screen).
//
// Delegates are held weakly, and every delegate method is optional: the
// controller calls one only when the matching responds...() query says the
// delegate has it. A screen tells its delegate about its close once: the
// close (doClose, or leaving the screen) clears the delegate after telling it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace otter {

class HRWebViewController;

// What the page screen tells the one who opened it. Every method is
// optional; the screen asks the responds...() query before each call.
class HRWebViewControllerDelegate {
public:
    virtual ~HRWebViewControllerDelegate() = default;

    // The screen closed; `error` is its last load error (none when every load
    // went well).
    virtual void didCloseWithLastError(const std::shared_ptr<HRWebViewController>& controller,
                                       const std::optional<platform::Error>& error) {
        (void)controller, (void)error;
    }
    // A load of the page failed.
    virtual void didFailLoadWithError(const std::shared_ptr<HRWebViewController>& controller,
                                      const platform::Error& error) {
        (void)controller, (void)error;
    }
    // Whether the page may load the request.
    virtual bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewController>& controller,
                                            const platform::URLRequest& request,
                                            platform::WebViewNavigationType navigationType) {
        (void)controller, (void)request, (void)navigationType;
        return true;
    }
    virtual bool shouldAutorotateToInterfaceOrientation(const std::shared_ptr<HRWebViewController>& controller,
                                                        platform::InterfaceOrientation orientation) {
        (void)controller, (void)orientation;
        return true;
    }
    virtual platform::InterfaceOrientationMask supportedInterfaceOrientationsWithWebVC(
        const std::shared_ptr<HRWebViewController>& controller) {
        (void)controller;
        return platform::kInterfaceOrientationMaskAll;
    }
    virtual bool shouldAutorotateWithWebVC(const std::shared_ptr<HRWebViewController>& controller) {
        (void)controller;
        return true;
    }

    // Whether this delegate implements the method (false unless overridden).
    virtual bool respondsToDidCloseWithLastError() const { return false; }
    virtual bool respondsToDidFailLoadWithError() const { return false; }
    virtual bool respondsToWebViewControllerShouldStartLoadWithRequest() const { return false; }
    virtual bool respondsToWebViewControllerShouldAutorotateToInterfaceOrientation() const { return false; }
    virtual bool respondsToSupportedInterfaceOrientationsWithWebVC() const { return false; }
    virtual bool respondsToShouldAutorotateWithWebVC() const { return false; }
};

class HRWebViewController : public platform::ViewController, public platform::WebViewDelegate {
public:
    HRWebViewController();
    ~HRWebViewController() override;

    // Load counter: 0 at creation, view load and close; nothing reads it.
    int32_t nloadCount = 0;
    // Set by doClose.
    bool finished = false;
    // Made at view load.
    std::shared_ptr<platform::WebView> webview;
    std::shared_ptr<platform::ActivityIndicatorView> activityIndicatorView;
    // The screen's title as the kit gave it; else, once a page has loaded,
    // the page's own title ("document.title").
    std::optional<std::string> webTitle;
    // The address to load; set before the view loads.
    std::optional<std::string> requestURLStr;
    // The last load error; none while every load went well.
    std::optional<platform::Error> error;
    // Not retained.
    std::weak_ptr<HRWebViewControllerDelegate> delegate;
    // Not used by the screen itself.
    platform::Data theData;

    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;

    // Loads `requestURLStr` into the web view; nothing before the view has
    // loaded. An address with the host "localhost" whose last path component
    // is "local.html" names a page file shipped with the app: its bytes are
    // loaded as UTF-8 HTML with the base address http://<SDK web page
    // host>/?<the address's query>, so the page's scripts run as if it came
    // from the SDK's web host and see the query (a file that cannot be read
    // gives an empty page). Any other address is requested ignoring cached
    // data, with a 30-second time-out; one that is no URL loads nothing.
    void loadReqURL();
    // Stops the web view's loading.
    void stopLoad();
    // Tells the delegate the screen closed (with `error`) and forgets the
    // delegate. Takes the screen off nothing: the caller does that.
    void doClose();

    // Rotation: the delegate's answers; without them yes, all four
    // orientations, yes.
    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const override;
    platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
    bool shouldAutorotate() const override;

    // The web view's delegate.
    bool shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                    const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    void webViewDidStartLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView, const platform::Error& error) override;

private:
    std::shared_ptr<HRWebViewController> self() const;
    // Tells the delegate the close and forgets it.
    void reportClose();
};

// The navigation controller around the page screen.
class HRWebNavigationController : public platform::NavigationController {
public:
    HRWebNavigationController() = default;
    explicit HRWebNavigationController(std::shared_ptr<platform::ViewController> rootViewController)
        : platform::NavigationController(std::move(rootViewController)) {}

    // Paints the navigation bar: the image named by the "NavigationBar"
    // entry of the app's SDK resource settings (Info.plist
    // "heronSDKResource"): a name holding ".bundle" is a path inside the
    // app's resources, another name a resource of the app; without the entry
    // the SDK bundle's "heronSDKNavigationBar.png". The image is stretched
    // over the bar; a missing or unreadable image leaves the bar as it is.
    void viewDidLoad() override;

    // The top screen's answers (the platform's defaults without one).
    platform::InterfaceOrientationMask supportedInterfaceOrientations() const override;
    bool shouldAutorotate() const override;
};

// A view that strokes its bounds, 1 point wide, in opaque white.
class DestRectView : public platform::View {
public:
    explicit DestRectView(const platform::Rect& frame = {}) : platform::View(frame) {}
    void drawRect(const platform::Rect& rect) override;
};

// The navigation bar's image in the SDK resource bundle, relative to the
// app's resources.
inline constexpr const char* kHeronSDKNavigationBarImagePath = "HeronOpenApi_IOS_Bundle.bundle/heronSDKNavigationBar.png";

}  // namespace otter

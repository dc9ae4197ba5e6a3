// The screen every web page of the SDK is built on (the sign-in page, the
// share composer, the browsing page): it holds one Finch request, shows a
// navigation bar with a close button ("关闭") and a FNSDKWebView filling its
// view, and loads the first request that its subclass builds from the Finch
// request.
//
// The caller makes the screen with the request, puts it into a navigation
// controller and presents that on the key window's root view controller.
// View set-up (viewDidLoad): from system version 7.0 on the navigation bar's
// bar tint is the tint colour, below it the bar's tint colour; the close
// button (style done, tinted with the button colour) is the left item; the
// title shows in the title colour without a text shadow; the web view is
// added; startWebViewRequest().
//
// The close button dismisses the screen (animated) and hands nothing back.
// Subclasses that end with a response dismiss through finishWithDismissal(),
// whose closure never refers to the screen.
//
// The web view is held strongly, its delegate (this screen) weakly. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FNSDKWebView.h"
#include "platform/core/Value.h"
#include "platform/graphics/Color.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/ViewController.h"

namespace finch {

// The defaults of the screen's bar.
inline constexpr const char* kFNSDKDefaultNavigationBarTitle = "雀博登录";
inline constexpr const char* kFNSDKCloseButtonTitle = "关闭";
// The addresses a page navigates to to talk to the SDK (compared ignoring
// case, as prefixes): the end of its flow, and values it passes back.
inline constexpr const char* kFNSDKBrowserCloseURL = "finchapp://browser/close";
inline constexpr const char* kFNSDKBrowserDataTransferURL = "finchapp://browser/datatransfer";
// The header every request of the pages that talk to Finch's pages carries.
inline constexpr const char* kFNSDKXUserAgentHeader = "X-User-Agent";

class FNSDKBasicWebViewController : public platform::ViewController, public FNSDKWebViewDelegate {
public:
    // initWithFinchSDKRequest: keeps the request.
    explicit FNSDKBasicWebViewController(std::shared_ptr<FNBaseRequest> finchsdkRequest);
    ~FNSDKBasicWebViewController() override;

    // Each made on first read when unset: the title "雀博登录"; the title
    // colour grey (82/255 each); the button colour orange (250/255, 130/255,
    // 0); the tint colour white. A setter ignores a value equal to the
    // current one; otherwise it stores it and applies it at once: the tint
    // colour as the navigation bar's bar tint, the title colour as the tint
    // of the navigation item's title view, the button colour as the tint of
    // the left bar button, the title as the navigation item's title. The
    // tint colour follows the version rule of the set-up (the bar tint from
    // 7.0 on, the bar's tint colour below), which has no bar tint to set.
    const std::string& navigationBarTitle();
    void setNavigationBarTitle(const std::string& title);
    const platform::Color& navigationBarTitleColor();
    void setNavigationBarTitleColor(const platform::Color& color);
    const platform::Color& navigationBarButtonColor();
    void setNavigationBarButtonColor(const platform::Color& color);
    const platform::Color& navigationBarTintColor();
    void setNavigationBarTintColor(const platform::Color& color);

    const std::shared_ptr<FNBaseRequest>& finchsdkRequest() const { return finchsdkRequest_; }
    // Made on first use: the view's bounds, flexible width and height,
    // resizing its subviews, this screen its delegate.
    const std::shared_ptr<FNSDKWebView>& webView();

    // The page's first request, built from the Finch request; the extra
    // parameters are always none here. None in this class.
    virtual std::optional<platform::URLRequest> urlRequestFromFinchSDKRequest(
        const std::shared_ptr<FNBaseRequest>& request, const std::optional<platform::Value::Dictionary>& andExtraPara);
    // Loads the first request into the web view (nothing when there is none).
    virtual void startWebViewRequest();
    // Reloads the web view's current request when it has one with a
    // non-empty URL text; otherwise starts the first request again.
    void reload();
    // Dismisses the presented screen, animated; no response.
    virtual void closeBtnClicked();

    void viewDidLoad() override;

    // FNSDKWebViewDelegate: should-start answers yes; start, finish and
    // failure do nothing; the retry button reloads.
    bool fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                          const platform::URLRequest& request,
                                          platform::WebViewNavigationType navigationType) override;
    void fnsdk_webViewDidStartLoad(const std::shared_ptr<FNSDKWebView>& webView) override;
    void fnsdk_webViewDidFinishLoad(const std::shared_ptr<FNSDKWebView>& webView) override;
    void fnsdk_didFailLoadWithError(const std::shared_ptr<FNSDKWebView>& webView,
                                    const platform::Error& error) override;
    void fnsdk_didPressErrorViewReloadButton(const std::shared_ptr<FNSDKWebView>& webView,
                                             platform::Button& button) override;
    bool respondsToShouldStartLoadWithRequest() const override { return true; }
    bool respondsToWebViewDidStartLoad() const override { return true; }
    bool respondsToWebViewDidFinishLoad() const override { return true; }
    bool respondsToDidFailLoadWithError() const override { return true; }
    bool respondsToDidPressErrorViewReloadButton() const override { return true; }

    // Whether the screen has closed itself (close button or a finished flow);
    // what a page still does after that (a late upload answer, a second
    // result) is ignored.
    bool isClosing() const { return closing_; }

protected:
    // Closes the screen for good: marks it closing, dismisses it (animated)
    // and runs `after` once the dismissal is done. `after` must not refer to
    // the screen, which may be gone by then.
    void finishWithDismissal(std::function<void()> after);

    // The user-agent rule of the pages that load Finch's pages (the share
    // composer, the browsing page): a request that carries "X-User-Agent"
    // may load (true); any other is refused (false) and issued again as a
    // copy with "X-User-Agent" = FNSDKUserAgentString(), after a hop through
    // a background queue back to the main queue, so each navigation is
    // re-issued once. The hop holds the screen weakly: a screen that went,
    // or closed meanwhile, loads nothing.
    bool loadsWithUserAgentHeader(const platform::URLRequest& request);

    template <class T>
    std::shared_ptr<T> selfAs() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

private:
    void applyTintColor(platform::NavigationBar& bar);

    std::optional<std::string> navigationBarTitle_;
    std::optional<platform::Color> navigationBarTitleColor_;
    std::optional<platform::Color> navigationBarButtonColor_;
    std::optional<platform::Color> navigationBarTintColor_;
    std::shared_ptr<FNBaseRequest> finchsdkRequest_;
    std::shared_ptr<FNSDKWebView> webView_;
    bool closing_ = false;
};

}  // namespace finch

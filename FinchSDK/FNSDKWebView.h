// The web view of the SDK's own pages (sign-in, share composer, browsing):
// the platform's web view with a thin progress bar on top of it and an error
// panel with a retry button, and a delegate of its own (FNSDKWebViewDelegate)
// that hears the load events and the retry.
//
// Load events of the inner web view:
// - started: the error panel hides; the bar goes to 0 (shown once that is
//   done), is animated to 0.8 over 1 s and then to 0.9 over 10 s;
// - finished: the bar is animated to 1.0 over 0.4 s and hidden 0.3 s after
//   that animation ended (on the main queue), unless another load started
//   meanwhile;
// - failed: the bar goes to 0 and hides; the error panel shows its fixed
//   text whatever the error.
// Each is then passed on to the delegate. The deferred steps hold the view
// weakly: a view that went away meanwhile is left alone.
//
// The progress bar is 3 points high, as wide as the view; its y is 64 in
// portrait (the view not wider than high) and 32 in landscape from system
// version 7.0 on (the page runs under the status and navigation bars), 0
// below 7.0. The version is the current device's.
//
// When the view goes away, the inner web view loses its delegate and is made
// to load "about:blank", so a page still loading or running its scripts stops
// even if the inner view outlives this one.
//
// Made through create(). The delegate is held weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKWebViewErrorView.h"
#include "FinchSDK/FNSDKWebViewProgressView.h"
#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/web/WebView.h"

namespace finch {

class FNSDKWebView;

// What FNSDKWebView tells its delegate. Every method is optional: the view
// calls one only when the matching responds...() query says the delegate has
// it.
class FNSDKWebViewDelegate {
public:
    virtual ~FNSDKWebViewDelegate() = default;

    // The inner web view asks whether to load a request; the answer is used
    // (the request loads when the delegate has no such method).
    virtual bool fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                                  const platform::URLRequest& request,
                                                  platform::WebViewNavigationType navigationType) {
        (void)webView, (void)request, (void)navigationType;
        return true;
    }
    virtual void fnsdk_webViewDidStartLoad(const std::shared_ptr<FNSDKWebView>& webView) { (void)webView; }
    virtual void fnsdk_webViewDidFinishLoad(const std::shared_ptr<FNSDKWebView>& webView) { (void)webView; }
    virtual void fnsdk_didFailLoadWithError(const std::shared_ptr<FNSDKWebView>& webView,
                                            const platform::Error& error) {
        (void)webView, (void)error;
    }
    // The error panel's retry button was tapped.
    virtual void fnsdk_didPressErrorViewReloadButton(const std::shared_ptr<FNSDKWebView>& webView,
                                                     platform::Button& button) {
        (void)webView, (void)button;
    }

    // Whether this delegate implements the method (false unless overridden).
    virtual bool respondsToShouldStartLoadWithRequest() const { return false; }
    virtual bool respondsToWebViewDidStartLoad() const { return false; }
    virtual bool respondsToWebViewDidFinishLoad() const { return false; }
    virtual bool respondsToDidFailLoadWithError() const { return false; }
    virtual bool respondsToDidPressErrorViewReloadButton() const { return false; }
};

// The progress bar's height.
inline constexpr double kFNSDKWebViewProgressHeight = 3;

class FNSDKWebView : public platform::View, public platform::WebViewDelegate {
    struct Private {
        explicit Private() = default;
    };

public:
    // initWithFrame: adds the inner web view (the view's bounds, flexible
    // width and height, shown, opaque, this view its delegate), then the
    // error panel (the bounds, flexible width and height, hidden, its retry
    // button wired to errorViewRetryButtonPressed on touch-up-inside), then
    // the progress bar (see above; flexible width and bottom margin, no
    // border, clear container, corner radius 0, fill colour 77/144/254).
    static std::shared_ptr<FNSDKWebView> create(const platform::Rect& frame);
    FNSDKWebView(Private, const platform::Rect& frame);
    ~FNSDKWebView() override;

    // Not retained.
    std::weak_ptr<FNSDKWebViewDelegate> delegate;

    // Forwarded to the inner web view.
    void loadRequest(const platform::URLRequest& request);
    void loadHTMLString(const std::string& string, const std::shared_ptr<const platform::URL>& baseURL);
    void reload();
    // The inner web view's current request (nullopt before the first load).
    std::optional<platform::URLRequest> request() const;

    // The parts, each made on first use.
    const std::shared_ptr<platform::WebView>& internalWebView();
    const std::shared_ptr<FNSDKWebViewProgressView>& progressView();
    const std::shared_ptr<FNSDKWebViewErrorView>& errorView();

    // The retry button's action: tells the delegate (the sender is the
    // error panel's retry button).
    void errorViewRetryButtonPressed(platform::Control& sender);

    // The inner web view's events (platform::WebViewDelegate).
    bool shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                    const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    void webViewDidStartLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView, const platform::Error& error) override;

private:
    void setUp();
    std::shared_ptr<FNSDKWebView> self();

    std::shared_ptr<platform::WebView> internalWebView_;
    std::shared_ptr<FNSDKWebViewProgressView> progressView_;
    std::shared_ptr<FNSDKWebViewErrorView> errorView_;
    // Loads started so far: the hide after a finished load leaves the bar of
    // a load started since alone.
    uint64_t loadsStarted_ = 0;
};

}  // namespace finch

// The web sign-in: when the application asks for Pigeon sign-in and the
// Pigeon app is not on the device, the sign-in runs in a web page shown
// modally inside the application.
//
// Flow. beginWapAuth ends any earlier flow, presents the page controller
// (PGUIWebViewControll, titled "鸽信登录", left button "取消") in a navigation
// controller from the given view controller, and 0.1 s later (the replaceable
// clock) loads Pigeon's mobile-number check page. That page returns to the
// application with "<app id>://wapoauth?<remainder>"; the application hands
// the URL to PGApi::handleOpenURL, which gives it to handleWapOAuthOpenUrl:
// the SMS authorisation page is loaded in the same page with the remainder
// appended. That page finally opens "<app id>://oauth?code=...&state=...",
// which PGApi::handleOpenURL turns into a SendAuthResp; it ends the flow with
// endWapAuth (the page is dismissed) and hands the answer to its delegate.
// The cancel button answers errCode -2 to the flow's delegate, then ends
// the flow. An address holding "#hide" takes the cancel button away; the next
// other address puts it back.
//
// Both pages are HTTPS on Pigeon's open-platform web host: the main bundle's
// Info.plist entry kPGOpenWebHostInfoKey ("host" or "host:port"), else
// kPGOpenWebDefaultHost. The request's scope and state go into the SMS
// page's address escaped as query arguments.
//
// Failures of the pages' loads are not handled: the page stays and the user
// can cancel. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pigeon/PGApi.h"
#include "pigeon/PGApiObject.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace pigeon {

// The Info.plist key of the web sign-in's host, and the host without it.
inline constexpr const char* kPGOpenWebHostInfoKey = "PGOpenWebHost";
inline constexpr const char* kPGOpenWebDefaultHost = "127.0.0.1:8443";

// The page controller's delegate: told before each load whether the cancel
// button goes ("#hide" in the address) or comes back. Both are optional;
// the controller calls a method only when the matching responds...() query
// says the delegate has it.
class PGUIWebViewControllDelegate {
public:
    virtual ~PGUIWebViewControllDelegate() = default;

    virtual void onHiddenLeftBar() {}
    virtual void onShowLeftBar() {}

    virtual bool respondsToOnHiddenLeftBar() const { return false; }
    virtual bool respondsToOnShowLeftBar() const { return false; }
};

// The sign-in page's controller: a web view the size of the main screen,
// whose every load is allowed and first reported to the delegate.
class PGUIWebViewControll : public platform::ViewController, public platform::WebViewDelegate {
public:
    // initWithDelegate: the delegate is not retained.
    explicit PGUIWebViewControll(const std::shared_ptr<PGUIWebViewControllDelegate>& delegate);

    // Adds the web view, with this controller as its delegate.
    void viewDidLoad() override;
    // Loads the address in the web view (loading the controller's view first
    // when needed); an address that is not a URL is ignored.
    void refresh(const std::string& url);
    // The page's web view; nullptr until the view is loaded.
    std::shared_ptr<platform::WebView> webView() const { return webView_; }

    // "#hide" anywhere in the address: onHiddenLeftBar; else onShowLeftBar.
    // Always true.
    bool shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                    const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;

private:
    std::shared_ptr<platform::WebView> webView_;
    std::weak_ptr<PGUIWebViewControllDelegate> delegate_;
};

class WapAuthHandler : public PGUIWebViewControllDelegate, public std::enable_shared_from_this<WapAuthHandler> {
public:
    // The one handler of the process, made on first use; never destroyed.
    static std::shared_ptr<WapAuthHandler> shareWapAuthHandlerInstance();

    // Starts a flow (see the top of this file). The view controller may be
    // nullptr: the page is then made but not shown. Always true.
    bool beginWapAuth(const std::shared_ptr<SendAuthReq>& req,
                      const std::shared_ptr<platform::ViewController>& currentVC, const std::string& appId,
                      const std::shared_ptr<PGApiDelegate>& delegate);
    // While a flow runs, a URL whose text begins with "<app id>://wapoauth?"
    // and goes on after it: loads the SMS authorisation page with that
    // remainder; true. Otherwise false.
    bool handleWapOAuthOpenUrl(const std::shared_ptr<const platform::URL>& url);
    // Ends a running flow: dismisses the page (animated) and forgets its
    // controller; true. False when no flow runs.
    bool endWapAuth();
    // The cancel button: a SendAuthResp with errCode -2 to the flow's
    // delegate (when it is there and has onResp), then endWapAuth.
    void cancelWapOAuth();
    // Ends the flow without answering anyone.
    void onCancelOAuthWebView();

    // "https://<host>/connect/mobilecheck?appid=<app id>&uid=<uid>".
    std::string getMobileCheckUrl() const;
    // The SMS authorisation page's address with the remainder of the check
    // page's redirect appended.
    std::string getSmsAuthorizeUrl(const std::string& remainder) const;
    // The page's controller, made on first need in a flow.
    std::shared_ptr<PGUIWebViewControll> getWebViewController();
    // A query's parameters: pieces between "&", each split at its first "="
    // into key and value, both as they stand (not decoded); a later key
    // replaces an earlier one; a piece without "=" is left out.
    static platform::Value::Dictionary parseURLParams(const std::string& query);

    // The cancel button leaves / comes back.
    void onHiddenLeftBar() override;
    void onShowLeftBar() override;
    bool respondsToOnHiddenLeftBar() const override { return true; }
    bool respondsToOnShowLeftBar() const override { return true; }

    // Whether a flow is under way.
    bool isRunning() const { return running_; }

    // Made by shareWapAuthHandlerInstance() only.
    struct Private {
        explicit Private() = default;
    };
    explicit WapAuthHandler(Private) {}

private:
    // The host of both pages, from the main bundle.
    static std::string webHost();

    std::shared_ptr<PGUIWebViewControll> webViewController_;
    // The cancel button of the current page; kept while "#hide" takes it away.
    std::shared_ptr<platform::BarButtonItem> cancelButton_;
    std::string appId_;
    uint64_t timeStamp_ = 0;
    std::shared_ptr<SendAuthReq> sendAuthReq_;
    std::weak_ptr<PGApiDelegate> delegate_;
    bool running_ = false;
};

}  // namespace pigeon

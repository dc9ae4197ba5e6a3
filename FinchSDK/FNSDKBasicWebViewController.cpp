/*
 * Runs a screen that shows a web page under a navigation bar and can close itself. The first
 * access to the view triggers viewDidLoad, which dresses the bar, makes the web view through
 * webView() and loads what the virtual urlRequestFromFinchSDKRequest returns. The bar's text and
 * colours sit in optionals, so a value set before the view loads is kept until viewDidLoad reads
 * it. Both ways of closing set closing_ before the dismissal starts, and the delayed load in
 * loadsWithUserAgentHeader checks that flag. A shared_ptr must own the object before its view
 * loads, because selfAs relies on shared_from_this.
 */
#include "FinchSDK/FNSDKBasicWebViewController.h"

#include <utility>

#include "FinchSDK/internal/FNSDKSystemVersion.h"
#include "platform/core/URL.h"
#include "platform/graphics/Font.h"
#include "platform/threads/Dispatch.h"

namespace finch {

using platform::Color;

FNSDKBasicWebViewController::FNSDKBasicWebViewController(std::shared_ptr<FNBaseRequest> finchsdkRequest)
    : finchsdkRequest_(std::move(finchsdkRequest)) {}

FNSDKBasicWebViewController::~FNSDKBasicWebViewController() = default;

// An empty optional means "not set", so the default is written on the first read and kept. The
// reference points into the field and shows what a later setter stores.
const std::string& FNSDKBasicWebViewController::navigationBarTitle() {
    if (!navigationBarTitle_) navigationBarTitle_ = kFNSDKDefaultNavigationBarTitle;
    return *navigationBarTitle_;
}

const Color& FNSDKBasicWebViewController::navigationBarTitleColor() {
    // Components run from 0 to 1, so 82 / 255.0 gives about 0.32; with integers the division would
    // give 0.
    if (!navigationBarTitleColor_) navigationBarTitleColor_ = Color(82 / 255.0, 82 / 255.0, 82 / 255.0, 1);
    return *navigationBarTitleColor_;
}

const Color& FNSDKBasicWebViewController::navigationBarButtonColor() {
    if (!navigationBarButtonColor_) navigationBarButtonColor_ = Color(250 / 255.0, 130 / 255.0, 0, 1);
    return *navigationBarButtonColor_;
}

const Color& FNSDKBasicWebViewController::navigationBarTintColor() {
    if (!navigationBarTintColor_) navigationBarTintColor_ = Color::whiteColor();
    return *navigationBarTintColor_;
}

void FNSDKBasicWebViewController::setNavigationBarTitle(const std::string& title) {
    // An unset optional differs from every string, so even the default title is stored and applied
    // when it is set before the first read.
    if (navigationBarTitle_ == title) return;
    navigationBarTitle_ = title;
    navigationItem()->title = title;
}

void FNSDKBasicWebViewController::setNavigationBarTitleColor(const Color& color) {
    if (navigationBarTitleColor_ == color) return;
    navigationBarTitleColor_ = color;
    if (const auto& titleView = navigationItem()->titleView) titleView->setTintColor(color);
}

void FNSDKBasicWebViewController::setNavigationBarButtonColor(const Color& color) {
    if (navigationBarButtonColor_ == color) return;
    navigationBarButtonColor_ = color;
    // With no left item yet the colour is just stored, and viewDidLoad reads it when it makes the
    // close button.
    if (auto item = navigationItem()->leftBarButtonItem()) item->tintColor = color;
}

void FNSDKBasicWebViewController::setNavigationBarTintColor(const Color& color) {
    if (navigationBarTintColor_ == color) return;
    navigationBarTintColor_ = color;
    if (auto navigation = navigationController()) applyTintColor(*navigation->navigationBar());
}

void FNSDKBasicWebViewController::applyTintColor(platform::NavigationBar& bar) {
    // The bar tint exists from system version 7.0 on; older bars take the
    // colour as their tint.
    if (fnsdk_systemVersionIsAtLeast7())
        bar.barTintColor = navigationBarTintColor();
    else
        bar.setTintColor(navigationBarTintColor());
}

const std::shared_ptr<FNSDKWebView>& FNSDKBasicWebViewController::webView() {
    // Loading the view first: its set-up makes the web view when it runs now.
    const platform::Rect bounds = view()->bounds();
    // The test has to follow the view access: on a first call viewDidLoad can run inside it, call
    // webView() again and fill webView_, which this outer call then returns. Tested earlier, a
    // second web view would replace the one already added to the view.
    if (!webView_) {
        webView_ = FNSDKWebView::create(bounds);
        webView_->autoresizingMask =
            platform::kViewAutoresizingFlexibleWidth | platform::kViewAutoresizingFlexibleHeight;
        webView_->autoresizesSubviews = true;
        webView_->delegate = selfAs<FNSDKBasicWebViewController>();
    }
    return webView_;
}

void FNSDKBasicWebViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    if (auto navigation = navigationController()) applyTintColor(*navigation->navigationBar());

    // The action is a pointer to a virtual member, so a subclass's closeBtnClicked is what a tap
    // runs.
    auto close = std::make_shared<platform::BarButtonItem>(kFNSDKCloseButtonTitle, platform::BarButtonItemStyle::Done,
                                                           selfAs<FNSDKBasicWebViewController>(),
                                                           &FNSDKBasicWebViewController::closeBtnClicked);
    close->tintColor = navigationBarButtonColor();
    navigationItem()->setLeftBarButtonItem(close);

    navigationItem()->title = navigationBarTitle();
    if (auto navigation = navigationController()) {
        platform::TextAttributes attributes;
        attributes.foregroundColor = navigationBarTitleColor();
        attributes.shadow = platform::Shadow{std::nullopt, {0, 0}, 0};
        navigation->navigationBar()->titleTextAttributes = attributes;
    }

    view()->addSubview(webView());
    // Comes last so that the web view is in place before anything loads. A subclass that calls
    // this version first finds the first request already started.
    startWebViewRequest();
}

std::optional<platform::URLRequest> FNSDKBasicWebViewController::urlRequestFromFinchSDKRequest(
    const std::shared_ptr<FNBaseRequest>& request, const std::optional<platform::Value::Dictionary>& andExtraPara) {
    (void)request, (void)andExtraPara;
    // Without an override nothing loads, since startWebViewRequest skips an empty optional.
    return std::nullopt;
}

void FNSDKBasicWebViewController::startWebViewRequest() {
    if (auto request = urlRequestFromFinchSDKRequest(finchsdkRequest_, std::nullopt)) webView()->loadRequest(*request);
}

void FNSDKBasicWebViewController::reload() {
    // A web view that never got a URL has nothing to repeat, so the request is then built afresh
    // from finchsdkRequest_.
    const auto current = webView()->request();
    if (current && current->URL && !current->URL->absoluteString().empty())
        webView()->reload();
    else
        startWebViewRequest();
}

void FNSDKBasicWebViewController::closeBtnClicked() {
    // Set ahead of the animated dismissal, so a load still waiting in the queues sees it and is
    // dropped. Nothing here clears the flag again.
    closing_ = true;
    dismissViewControllerAnimated(true);
}

void FNSDKBasicWebViewController::finishWithDismissal(std::function<void()> after) {
    closing_ = true;
    dismissViewControllerAnimated(true, std::move(after));
}

bool FNSDKBasicWebViewController::loadsWithUserAgentHeader(const platform::URLRequest& request) {
    // The header's presence is enough; its value is not compared. This also ends the cycle: a link
    // without the header is refused, its copy gets the header, and the copy passes when it comes
    // through this test.
    if (request.valueForHTTPHeaderField(kFNSDKXUserAgentHeader)) return true;
    platform::URLRequest withAgent = request;
    withAgent.setValue(FNSDKUserAgentString(), kFNSDKXUserAgentHeader);
    std::weak_ptr<FNSDKBasicWebViewController> weak = selfAs<FNSDKBasicWebViewController>();
    // The closure is mutable so that the request can be moved on into the inner one; a const
    // capture would be copied instead.
    platform::DispatchQueue::global()->async([weak, withAgent = std::move(withAgent)]() mutable {
        platform::DispatchQueue::main()->async([weak, withAgent = std::move(withAgent)] {
            // The strong pointer is taken on the main queue alone, so the background block cannot
            // end up releasing the last reference to the screen.
            auto page = weak.lock();
            if (page && !page->isClosing()) page->webView()->loadRequest(withAgent);
        });
    });
    return false;
}

bool FNSDKBasicWebViewController::fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>& webView,
                                                                   const platform::URLRequest& request,
                                                                   platform::WebViewNavigationType navigationType) {
    (void)webView, (void)request, (void)navigationType;
    return true;
}

void FNSDKBasicWebViewController::fnsdk_webViewDidStartLoad(const std::shared_ptr<FNSDKWebView>& webView) {
    (void)webView;
}

void FNSDKBasicWebViewController::fnsdk_webViewDidFinishLoad(const std::shared_ptr<FNSDKWebView>& webView) {
    (void)webView;
}

void FNSDKBasicWebViewController::fnsdk_didFailLoadWithError(const std::shared_ptr<FNSDKWebView>& webView,
                                                             const platform::Error& error) {
    (void)webView, (void)error;
}

void FNSDKBasicWebViewController::fnsdk_didPressErrorViewReloadButton(const std::shared_ptr<FNSDKWebView>& webView,
                                                                      platform::Button& button) {
    (void)webView, (void)button;
    // Serves a failed later page as well as a first request that never got going, as reload()
    // picks between the two.
    reload();
}

}  // namespace finch

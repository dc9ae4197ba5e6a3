/*
 * Wraps a platform web view and turns its load events into changes of a progress bar and an error
 * panel. The inner view reports to this object, which updates its own parts first and then passes
 * the event to the outer delegate if that says it responds. The parts are built lazily by their
 * accessors, and create() triggers all three through setUp. The counter loadsStarted_ links the
 * start and finish handlers, so that a delayed hide can tell whether its load is still the latest.
 */
#include "FinchSDK/FNSDKWebView.h"

#include <utility>

#include "FinchSDK/internal/FNSDKSystemVersion.h"
#include "platform/graphics/Color.h"
#include "platform/threads/Dispatch.h"

namespace finch {

using platform::Rect;

FNSDKWebView::FNSDKWebView(Private, const Rect& frame) : View(frame) {}

std::shared_ptr<FNSDKWebView> FNSDKWebView::create(const Rect& frame) {
    auto view = std::make_shared<FNSDKWebView>(Private{}, frame);
    // Cannot move into the constructor: the accessors call self(), and shared_from_this works only
    // once a shared_ptr owns the object.
    view->setUp();
    return view;
}

FNSDKWebView::~FNSDKWebView() {
    if (!internalWebView_) return;
    // Detached before the blank page is loaded, so that load calls no handler here. The handlers
    // use self(), which can no longer yield a shared_ptr during destruction.
    internalWebView_->delegate.reset();
    internalWebView_->loadRequest(platform::URLRequest(platform::URL::create("about:blank")));
}

std::shared_ptr<FNSDKWebView> FNSDKWebView::self() {
    return std::static_pointer_cast<FNSDKWebView>(shared_from_this());
}

void FNSDKWebView::setUp() {
    // Later subviews lie above earlier ones: the error panel covers the page, and the bar stays
    // visible over both.
    addSubview(internalWebView());
    addSubview(errorView());
    addSubview(progressView());
}

const std::shared_ptr<platform::WebView>& FNSDKWebView::internalWebView() {
    if (!internalWebView_) {
        // Placed at (0, 0) with the bounds' size, since a subview's frame is in this view's
        // coordinates; frame() would bring in this view's own offset.
        internalWebView_ = std::make_shared<platform::WebView>(Rect{{0, 0}, bounds().size});
        internalWebView_->autoresizingMask =
            platform::kViewAutoresizingFlexibleWidth | platform::kViewAutoresizingFlexibleHeight;
        internalWebView_->setHidden(false);
        internalWebView_->setAlpha(1);
        internalWebView_->opaque = true;
        internalWebView_->delegate = self();
    }
    return internalWebView_;
}

const std::shared_ptr<FNSDKWebViewErrorView>& FNSDKWebView::errorView() {
    if (!errorView_) {
        errorView_ = FNSDKWebViewErrorView::create(bounds());
        errorView_->autoresizingMask =
            platform::kViewAutoresizingFlexibleWidth | platform::kViewAutoresizingFlexibleHeight;
        // Stays hidden until didFailLoadWithError calls showError; the next load start hides it
        // again.
        errorView_->setHidden(true);
        errorView_->retryButton()->addTarget(self(), &FNSDKWebView::errorViewRetryButtonPressed,
                                             platform::kControlEventTouchUpInside);
    }
    return errorView_;
}

const std::shared_ptr<FNSDKWebViewProgressView>& FNSDKWebView::progressView() {
    if (!progressView_) {
        const platform::Size size = frame().size;
        double y = 0;
        // A 320 x 480 view gets 64, a 480 x 320 view 32, and a square one counts as portrait. The
        // choice is made once, when the bar is built.
        if (fnsdk_systemVersionIsAtLeast7()) y = size.width <= size.height ? 64 : 32;
        progressView_ = FNSDKWebViewProgressView::create({0, y, size.width, kFNSDKWebViewProgressHeight});
        progressView_->autoresizingMask =
            platform::kViewAutoresizingFlexibleWidth | platform::kViewAutoresizingFlexibleBottomMargin;
        progressView_->setHidden(false);
        progressView_->setBorderWidth(0);
        progressView_->setContainerColor(platform::Color::clearColor());
        progressView_->setCornerRadius(0);
        progressView_->setProgressColor(platform::Color(77 / 255.0, 144 / 255.0, 254 / 255.0, 1));
    }
    return progressView_;
}

void FNSDKWebView::loadRequest(const platform::URLRequest& request) { internalWebView()->loadRequest(request); }

void FNSDKWebView::loadHTMLString(const std::string& string, const std::shared_ptr<const platform::URL>& baseURL) {
    internalWebView()->loadHTMLString(string, baseURL);
}

void FNSDKWebView::reload() { internalWebView()->reload(); }

std::optional<platform::URLRequest> FNSDKWebView::request() const {
    // Reads the member and not the accessor, which is non-const and would build the web view just
    // to answer.
    return internalWebView_ ? internalWebView_->request() : std::nullopt;
}

void FNSDKWebView::errorViewRetryButtonPressed(platform::Control& sender) {
    // The locked pointer keeps the delegate alive for the length of the call; the other handlers
    // do the same.
    auto receiver = delegate.lock();
    // The pointer form of the cast gives null for a sender that is no Button, and the press is
    // then dropped.
    auto* button = dynamic_cast<platform::Button*>(&sender);
    if (receiver && button && receiver->respondsToDidPressErrorViewReloadButton())
        receiver->fnsdk_didPressErrorViewReloadButton(self(), *button);
}

bool FNSDKWebView::shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                              const platform::URLRequest& request,
                                              platform::WebViewNavigationType navigationType) {
    (void)webView;
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToShouldStartLoadWithRequest())
        return receiver->fnsdk_shouldStartLoadWithRequest(self(), request, navigationType);
    // Without a delegate that answers, every request is let through.
    return true;
}

void FNSDKWebView::webViewDidStartLoad(const std::shared_ptr<platform::WebView>& webView) {
    (void)webView;
    // Counted first, so a hide still pending from an earlier finished load no longer matches.
    ++loadsStarted_;
    errorView()->hide();
    std::weak_ptr<FNSDKWebView> weak = self();
    // Unhiding waits for the reset to complete, so the bar does not reappear with the fill of the
    // previous load.
    progressView()->setProgress(0, false, [weak] {
        if (auto view = weak.lock()) view->progressView()->setHidden(false);
    });
    // The slow second stage is chained in the completion and stops at 0.9; only
    // webViewDidFinishLoad takes the bar to 1.0.
    progressView()->setProgress(0.8, 1.0, [weak] {
        if (auto view = weak.lock()) view->progressView()->setProgress(0.9, 10.0, {});
    });
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToWebViewDidStartLoad()) receiver->fnsdk_webViewDidStartLoad(self());
}

void FNSDKWebView::webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) {
    (void)webView;
    std::weak_ptr<FNSDKWebView> weak = self();
    // The hide is for this load only: a load started since keeps its bar.
    const uint64_t load = loadsStarted_;
    progressView()->setProgress(1.0, 0.4, [weak, load] {
        // The delay begins when the animation completes, so the bar goes about 0.4 + 0.3 = 0.7 s
        // after the load finished.
        platform::DispatchQueue::main()->asyncAfter(0.3, [weak, load] {
            auto view = weak.lock();
            // If load 1 finishes, the lambda holds 1; should load 2 start within the wait, the
            // counter is 2 and the bar is left showing.
            if (view && view->loadsStarted_ == load) view->progressView()->setHidden(true);
        });
    });
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToWebViewDidFinishLoad()) receiver->fnsdk_webViewDidFinishLoad(self());
}

void FNSDKWebView::didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView,
                                        const platform::Error& error) {
    (void)webView;
    // No completion is passed, as the bar is hidden straight away by the next call.
    progressView()->setProgress(0, false);
    progressView()->setHidden(true);
    errorView()->showError(error);
    // The delegate hears of the failure last, when the bar is hidden and the error panel is
    // already up.
    auto receiver = delegate.lock();
    if (receiver && receiver->respondsToDidFailLoadWithError()) receiver->fnsdk_didFailLoadWithError(self(), error);
}

}  // namespace finch
